#!/usr/bin/env python3
"""Many runs waiting for approval, by the definitions they name: N runs
(default 2,000) of one workflow whose definition is about S bytes (default
1 MB, held by a tool step after the approval), and N runs of N distinct small
definitions (one id each, about 300 bytes), each submitted through
vey_submit_workflow and suspended at its approval, so that every run's row
names the definition it runs. Prints one line per case:

    workflows definitions: runs <N> definition_mb <MB> seconds <s> cpu <s> peak_mb <MB> added_mb <MB> written_mb <MB> writes <n> file_mb <MB> texts <n>
    workflows definitions-distinct: runs <N> definition_kb <KB> seconds <s> cpu <s> peak_mb <MB> added_mb <MB> written_mb <MB> writes <n> file_mb <MB> texts <n>

seconds: wall time of the N submissions; cpu: the processor time of the
process's threads meanwhile; peak_mb: the process's peak resident memory
meanwhile, and added_mb how far it rose above what the process held before
the first submission; written_mb and writes: what the process wrote
meanwhile (/proc/self/io: bytes handed to write calls, and the number of
those calls); file_mb: the state database's size afterwards; texts: the
definition texts stored for runs (absent from a library that stores none).
There is no plain-loop reference: the figures compare libraries.

    workflows_definitions.py LIBRARY [N [S]]         (the one large definition)
    workflows_definitions.py LIBRARY distinct [N]    (distinct small ones)
"""

import gc
import json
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


def definition(size, workflow_id="large", name="Large"):
    return {"id": workflow_id, "name": name, "variables": {},
            "steps": ["Sequential", [
                ["Human_approval", {"prompt_template": "ok?", "timeout": 3600.0, "allowed_roles": ["lead"]}],
                ["Tool_call", {"tool_name": "report", "input": {"text": "x" * size}}]]]}


def io_counters():
    with open("/proc/self/io") as io:
        fields = dict(line.split(": ") for line in io.read().splitlines())
    return int(fields["wchar"]), int(fields["syscw"])


def waiting_runs(library, definitions):
    """Submits each definition of the list (JSON texts) once; the figures."""
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_definitions_")
    try:
        path = os.path.join(directory, "state.db")
        runtime = lib.init(vey_host.config(path))
        gc.collect()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from the present size
        resident = vey_host.status_kib("VmRSS")
        written, writes = io_counters()
        cpu = time.process_time()
        start = time.monotonic()
        for flow in definitions:
            reply = lib.json("vey_submit_workflow", runtime, flow)
            if reply.get("status") != "ok":
                raise RuntimeError("submission refused: %r" % reply)
        seconds = time.monotonic() - start
        cpu = time.process_time() - cpu
        after_written, after_writes = io_counters()
        peak = vey_host.status_kib("VmHWM")
        lib.shutdown(runtime)
        with sqlite3.connect(path) as db:
            tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            texts = (db.execute("SELECT count(*) FROM workflow_definition_texts").fetchone()[0]
                     if "workflow_definition_texts" in tables else None)
        return {"runs": len(definitions), "seconds": seconds, "cpu": cpu, "peak_mb": peak * 1024 / MB,
                "added_mb": max(0, peak - resident) * 1024 / MB, "written_mb": (after_written - written) / MB,
                "writes": after_writes - writes, "file_mb": os.path.getsize(path) / MB,
                "texts": "-" if texts is None else texts}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def many_runs(library, runs=DEFAULT_RUNS, size=DEFAULT_SIZE):
    figures = waiting_runs(library, [json.dumps(definition(size))] * runs)
    figures["definition_mb"] = size / MB
    return figures


def distinct_runs(library, runs=DEFAULT_RUNS):
    flows = [json.dumps(definition(100, "small-%d" % i, "Small %d" % i)) for i in range(runs)]
    figures = waiting_runs(library, flows)
    figures["definition_kb"] = sum(len(f) for f in flows) / len(flows) / 1000
    return figures


FIGURES = ("seconds {seconds:.1f} cpu {cpu:.1f} peak_mb {peak_mb:.0f} added_mb {added_mb:.0f} written_mb {written_mb:.0f} "
           "writes {writes} file_mb {file_mb:.1f} texts {texts}")


def summary(figures):
    return ("runs {runs} definition_mb {definition_mb:.1f} " + FIGURES).format(**figures)


def distinct_summary(figures):
    return ("runs {runs} definition_kb {definition_kb:.2f} " + FIGURES).format(**figures)


def many_runs_case(library):
    return summary(many_runs(library))


def distinct_runs_case(library):
    return distinct_summary(distinct_runs(library))


CASES = [("definitions", many_runs_case), ("definitions-distinct", distinct_runs_case)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: workflows_definitions.py LIBRARY [N [S]] | LIBRARY distinct [N]")
    if sys.argv[2:3] == ["distinct"]:
        arguments = [int(a) for a in sys.argv[3:4]]
        print("workflows definitions-distinct: " + distinct_summary(distinct_runs(sys.argv[1], *arguments)))
    else:
        arguments = [int(a) for a in sys.argv[2:4]]
        print("workflows definitions: " + summary(many_runs(sys.argv[1], *arguments)))
