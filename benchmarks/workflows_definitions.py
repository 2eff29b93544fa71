#!/usr/bin/env python3
"""Many runs of one large definition: N runs (default 2,000) of one workflow
whose definition is about S bytes (default 1 MB, held by a tool step after
the approval), each submitted through vey_submit_workflow and suspended at
its approval, so that every run's row names the definition it runs. Prints
one line:

    workflows definitions: runs <N> definition_mb <MB> seconds <s> cpu <s> written_mb <MB> writes <n> file_mb <MB> texts <n>

seconds: wall time of the N submissions; cpu: the processor time of the
process's threads meanwhile; written_mb and writes: what the
process wrote meanwhile (/proc/self/io: bytes handed to write calls, and the
number of those calls); file_mb: the state database's size afterwards;
texts: the definition texts stored for runs (absent from a library that
stores none). There is no plain-loop reference: the figures compare
libraries.

    workflows_definitions.py LIBRARY [N [S]]
"""

import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "host"))
import vey_host  # noqa: E402

MB = 1e6
DEFAULT_RUNS = 2000
DEFAULT_SIZE = 1_000_000


def definition(size):
    return {"id": "large", "name": "Large", "variables": {},
            "steps": ["Sequential", [
                ["Human_approval", {"prompt_template": "ok?", "timeout": 3600.0, "allowed_roles": ["lead"]}],
                ["Tool_call", {"tool_name": "report", "input": {"text": "x" * size}}]]]}


def io_counters():
    with open("/proc/self/io") as io:
        fields = dict(line.split(": ") for line in io.read().splitlines())
    return int(fields["wchar"]), int(fields["syscw"])


def many_runs(library, runs=DEFAULT_RUNS, size=DEFAULT_SIZE):
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_definitions_")
    try:
        path = os.path.join(directory, "state.db")
        runtime = lib.init(vey_host.config(path))
        flow = definition(size)
        written, writes = io_counters()
        cpu = time.process_time()
        start = time.monotonic()
        for _ in range(runs):
            reply = lib.json("vey_submit_workflow", runtime, flow)
            if reply.get("status") != "ok":
                raise RuntimeError("submission refused: %r" % reply)
        seconds = time.monotonic() - start
        cpu = time.process_time() - cpu
        after_written, after_writes = io_counters()
        lib.shutdown(runtime)
        with sqlite3.connect(path) as db:
            tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            texts = (db.execute("SELECT count(*) FROM workflow_definition_texts").fetchone()[0]
                     if "workflow_definition_texts" in tables else None)
        return {"runs": runs, "definition_mb": size / MB, "seconds": seconds, "cpu": cpu,
                "written_mb": (after_written - written) / MB, "writes": after_writes - writes,
                "file_mb": os.path.getsize(path) / MB, "texts": "-" if texts is None else texts}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def summary(figures):
    return ("runs {runs} definition_mb {definition_mb:.1f} seconds {seconds:.1f} cpu {cpu:.1f} written_mb {written_mb:.0f} "
            "writes {writes} file_mb {file_mb:.1f} texts {texts}").format(**figures)


def many_runs_case(library):
    return summary(many_runs(library))


CASES = [("definitions", many_runs_case)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: workflows_definitions.py LIBRARY [N [S]]")
    arguments = [int(a) for a in sys.argv[2:4]]
    print("workflows definitions: " + summary(many_runs(sys.argv[1], *arguments)))
