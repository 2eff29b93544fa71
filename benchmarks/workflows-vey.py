#!/usr/bin/env python3
"""The workflows benchmark's driver: large workflows submitted through
vey_submit_workflow by a Python host over ctypes, each case on a runtime of its
own (a new state database), timed from the submit call until its reply. A
watcher thread samples the process's thread count from /proc/self/status
meanwhile. Cases:

    parallel-host  a Parallel of N Tool_call branches (default 2,000) calling a
                   Python host tool at parallel_limit 4; reference: the same
                   handler function called N times by 4 Python threads
    parallel-cheap a Parallel of N branches (default 100,000) calling a tool
                   that the library answers itself, at parallel_limit 4
    map-reduce     a Map_reduce over N elements (default 100,000) with that
                   tool, Collect_all
    sequential     a Sequential of N steps (default 600), each answering a
                   100 KB string

Each case prints one line "<case> n <N> wall <s> threads <peak> [...]". Then
every sibling module benchmarks/workflows_<topic>.py that defines
CASES = [(name, function)] is imported and its cases run in order: each
function gets the library's path and answers a text of figures, printed after
its name.
The last line compares parallel-host with its reference:

    workflows: vey <s> s | python threads <s> s | ratio <reference / vey>

    workflows-vey.py LIBRARY [CASE[=N] ...]     (default: every case)
"""

import concurrent.futures
import contextlib
import glob
import importlib.util
import json
import os
import sqlite3
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "host"))
import vey_host  # noqa: E402

HANDLER_SLOT = 11
PROVIDER = ("main", vey_host.openai_provider("http://127.0.0.1:1/v1"))


def add_one(arguments):
    return {"x": arguments["x"] + 1}


def host_handler(_handler_id, request):
    return json.dumps(add_one(json.loads(request)))


class Bench:
    """What a case needs: `lib` (a vey_host.Library), runtimes, submitting and
    timing with the peak thread count."""

    def __init__(self, library):
        self.path = library
        self.lib = vey_host.Library(library)
        self.lib.store_handler(HANDLER_SLOT, host_handler)
        self.workdir = tempfile.mkdtemp(prefix="vey-workflows-")
        self.databases = 0

    @contextlib.contextmanager
    def runtime(self, **extra):
        """A fresh runtime on a new state database, with the host tool "add"
        (x + 1), the tool "echo" that the library answers itself, and an agent
        that knows both (workflow tool steps find tools through the agents).
        Yields (runtime, database path); shut down afterwards."""
        self.databases += 1
        db = os.path.join(self.workdir, "state-%d.db" % self.databases)
        runtime = self.lib.init(vey_host.config(db, [PROVIDER], **extra))
        if not runtime:
            sys.exit("workflows-vey: vey_init failed")
        schema = {"type": "object"}
        ok = (self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds one", schema, HANDLER_SLOT) == 0
              and self.lib.call("vey_register_tool", runtime, "echo", "answers its input", schema) == 0
              and self.lib.call("vey_register_agent", runtime,
                                vey_host.agent("bench", provider="main", tools=("add", "echo"))) == 0)
        if not ok:
            sys.exit("workflows-vey: registration failed")
        try:
            yield runtime, db
        finally:
            self.lib.shutdown(runtime)

    def timed(self, function):
        """(wall seconds, peak threads, value) of function()."""
        return vey_host.with_peak_threads(function)

    def submit(self, runtime, db, steps, variables=None, parallel_limit=4):
        """Runs a definition to its end; (wall seconds, peak threads). Exits
        unless the run completed."""
        definition = {"id": "bench", "name": "bench", "variables": variables or {}, "steps": steps,
                      "parallel_limit": parallel_limit}
        text = json.dumps(definition)
        wall, peak, reply = self.timed(lambda: self.lib.json("vey_submit_workflow", runtime, text))
        if reply.get("status") != "ok":
            sys.exit("workflows-vey: submit failed: %r" % reply)
        with sqlite3.connect(db) as c:
            status = c.execute("SELECT status FROM workflow_states WHERE id = ?",
                               (reply["workflow_run_id"],)).fetchone()
        if not status or status[0] != "completed":
            sys.exit("workflows-vey: the run ended %r" % (status,))
        return wall, peak


def parallel_host(bench, n):
    with bench.runtime() as (runtime, db):
        branches = [["Tool_call", {"tool_name": "add", "input": {"x": i}}] for i in range(n)]
        wall, peak = bench.submit(runtime, db, ["Parallel", branches])

    def reference():
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(lambda i: host_handler(HANDLER_SLOT, json.dumps({"x": i})), range(n)))

    ref_wall, _, answers = bench.timed(reference)
    assert json.loads(answers[-1]) == {"x": n}
    return wall, peak, ref_wall


def parallel_cheap(bench, n):
    with bench.runtime() as (runtime, db):
        branches = [["Tool_call", {"tool_name": "echo", "input": i}] for i in range(n)]
        return bench.submit(runtime, db, ["Parallel", branches])


def map_reduce(bench, n):
    with bench.runtime() as (runtime, db):
        step = ["Map_reduce", {"over": "items", "step": ["Tool_call", {"tool_name": "echo", "input": "{{items}}"}],
                               "reduce": ["Collect_all"]}]
        return bench.submit(runtime, db, step, variables={"items": list(range(n))})


def sequential(bench, n):
    with bench.runtime() as (runtime, db):
        steps = [["Tool_call", {"tool_name": "echo", "input": "{{big}}"}] for _ in range(n)]
        return bench.submit(runtime, db, ["Sequential", steps], variables={"big": "x" * 100_000})


def sibling_cases():
    cases = []
    for path in sorted(glob.glob(os.path.join(HERE, "workflows_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cases.extend(getattr(module, "CASES", []))
    return cases


OURS = {"parallel-host": 2000, "parallel-cheap": 100_000, "map-reduce": 100_000, "sequential": 600}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = Bench(sys.argv[1])
    chosen = {}
    for arg in sys.argv[2:]:
        name, _, size = arg.partition("=")
        chosen[name] = int(size) if size else None
    summary = None
    for name, default in OURS.items():
        if chosen and name not in chosen:
            continue
        n = chosen.get(name) or default
        if name == "parallel-host":
            wall, peak, ref_wall = parallel_host(bench, n)
            print("%s n %d wall %.3f threads %d reference %.3f" % (name, n, wall, peak, ref_wall), flush=True)
            summary = (wall, ref_wall)
        else:
            wall, peak = {"parallel-cheap": parallel_cheap, "map-reduce": map_reduce,
                          "sequential": sequential}[name](bench, n)
            print("%s n %d wall %.3f threads %d" % (name, n, wall, peak), flush=True)
    for name, function in sibling_cases():
        if chosen and name not in chosen:
            continue
        print("%s %s" % (name, function(bench.path)), flush=True)
    if summary:
        wall, ref_wall = summary
        print("workflows: vey %.3f s | python threads %.3f s | ratio %.2f" % (wall, ref_wall, ref_wall / wall))


if __name__ == "__main__":
    main()
