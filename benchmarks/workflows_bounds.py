#!/usr/bin/env python3
"""Runaway and deeply nested workflows through vey_submit_workflow, each on a
runtime of its own, timed from the submit call until its reply, with the
process's peak thread count sampled meanwhile:

    recursion  Y = Parallel[Tool_call, Sub_workflow Y, Sub_workflow Y] with a
               Python host tool: the run fails at the bound of runs of a
               workflow already on its own call stack; then the wall time of
               vey_shutdown
    fan        F_k = Parallel[Sub_workflow F_(k-1), Sub_workflow F_(k-1)],
               F_0 a Python host tool, 14 levels (16,384 host calls) at
               parallel_limit 4: completes
    fan20      the same fan 20 levels deep with a tool that the library
               answers itself: fails at the bound of steps
    chain      4,990 one-branch Parallels around a tool: refused by the depth
               guard

Prints one line per case:

    workflows bounds <case>: wall <s> threads <peak> status <status> [calls <n>] [shutdown <s>]

    workflows_bounds.py LIBRARY [CASE ...]
"""

import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "host"))
import vey_host  # noqa: E402

HANDLER_SLOT = 12


def sub(workflow_id):
    return ["Sub_workflow", {"workflow_id": workflow_id, "variables": []}]


def tool(name):
    return ["Tool_call", {"tool_name": name, "input": {"x": 1}}]


class Runner:
    def __init__(self, library):
        self.lib = vey_host.Library(library)
        self.calls = 0
        self.lib.store_handler(HANDLER_SLOT, self.handler)
        self.directory = tempfile.mkdtemp(prefix="vey_bench_bounds_")
        self.databases = 0

    def handler(self, _handler_id, request):
        self.calls += 1
        return json.dumps({"x": json.loads(request)["x"] + 1})

    def runtime(self):
        self.databases += 1
        self.db = os.path.join(self.directory, "state-%d.db" % self.databases)
        runtime = self.lib.init(vey_host.config(self.db))
        schema = {"type": "object"}
        ok = (runtime
              and self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds one", schema,
                                HANDLER_SLOT) == 0
              and self.lib.call("vey_register_tool", runtime, "echo", "answers its input", schema) == 0
              and self.lib.call("vey_register_agent", runtime, vey_host.agent("bench", tools=("add", "echo"))) == 0)
        if not ok:
            sys.exit("workflows_bounds: runtime set-up failed")
        return runtime

    def submit(self, runtime, workflow_id, steps):
        """(wall seconds, peak threads, stored status) of one submission;
        `steps` is a step or its JSON text."""
        steps_text = steps if isinstance(steps, str) else json.dumps(steps)
        text = '{"id": %s, "name": %s, "variables": {}, "steps": %s}' % (
            json.dumps(workflow_id), json.dumps(workflow_id), steps_text)
        wall, peak, reply = vey_host.with_peak_threads(lambda: self.lib.json("vey_submit_workflow", runtime, text))
        if reply.get("status") != "ok":
            sys.exit("workflows_bounds: submit refused: %r" % reply)
        with sqlite3.connect(self.db) as c:
            row = c.execute("SELECT status FROM workflow_states WHERE id = ?", (reply["workflow_run_id"],)).fetchone()
        return wall, peak, row[0] if row else None

    def shutdown(self, runtime):
        start = time.perf_counter()
        self.lib.shutdown(runtime)
        return time.perf_counter() - start

    def fan(self, runtime, levels, leaf):
        """Registers F_0 .. F_levels from the top down (each submission finds
        no F below it yet and ends at once, F_0 makes one call), then runs
        F_levels."""
        definitions = {"F0": tool(leaf)}
        for k in range(1, levels + 1):
            definitions["F%d" % k] = ["Parallel", [sub("F%d" % (k - 1)), sub("F%d" % (k - 1))]]
        for k in range(levels, -1, -1):
            self.submit(runtime, "F%d" % k, definitions["F%d" % k])
        self.calls = 0
        return self.submit(runtime, "F%d" % levels, definitions["F%d" % levels])


def recursion(r):
    runtime = r.runtime()
    wall, peak, status = r.submit(runtime, "Y", ["Parallel", [tool("add"), sub("Y"), sub("Y")]])
    return "wall %.3f threads %d status %s calls %d shutdown %.3f" % (wall, peak, status, r.calls, r.shutdown(runtime))


def fan(r):
    runtime = r.runtime()
    wall, peak, status = r.fan(runtime, 14, "add")
    return "wall %.3f threads %d status %s calls %d shutdown %.3f" % (wall, peak, status, r.calls, r.shutdown(runtime))


def fan20(r):
    runtime = r.runtime()
    wall, peak, status = r.fan(runtime, 20, "echo")
    return "wall %.3f threads %d status %s shutdown %.3f" % (wall, peak, status, r.shutdown(runtime))


def chain(r):
    runtime = r.runtime()
    steps = '["Parallel", [' * 4990 + json.dumps(tool("echo")) + "]]" * 4990
    wall, peak, status = r.submit(runtime, "chain", steps)
    return "wall %.3f threads %d status %s shutdown %.3f" % (wall, peak, status, r.shutdown(runtime))


OURS = [("recursion", recursion), ("fan", fan), ("fan20", fan20), ("chain", chain)]


def run_case(function):
    def case(library):
        r = Runner(library)
        try:
            return function(r)
        finally:
            shutil.rmtree(r.directory, ignore_errors=True)
    return case


CASES = [("bounds-" + name, run_case(function)) for name, function in OURS]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    chosen = set(sys.argv[2:])
    for name, function in OURS:
        if not chosen or name in chosen:
            print("workflows bounds %s: %s" % (name, run_case(function)(sys.argv[1])), flush=True)
