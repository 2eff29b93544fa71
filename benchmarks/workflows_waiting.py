#!/usr/bin/env python3
"""Submitting beside many waiting runs: N runs (default 1,000) submitted
through vey_submit_workflow, each with a variable of 100 KB and each
suspended at an approval step; then submissions of definitions with new ids,
which ask whether a run of their id waits, timed on that database and on an
empty one. Prints one line:

    workflows waiting: runs <N> variable_kb <K> fill <s> empty_ms <ms> waiting_ms <ms> ratio <waiting / empty>

fill: wall time of the N submissions; empty_ms and waiting_ms: the median
wall time of one new-id submission on an empty database and beside the N
waiting runs. There is no plain-loop reference: the figure compares the
library with itself.

    workflows_waiting.py LIBRARY [N]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "host"))
import vey_host  # noqa: E402

DEFAULT_RUNS = 1000
VARIABLE_BYTES = 100_000
PROBES = 25

WAITING = {"id": "review", "name": "Review", "variables": {"blob": "x" * VARIABLE_BYTES},
           "steps": ["Sequential", [["Human_approval", {"prompt_template": "ok?", "timeout": 3600.0,
                                                       "allowed_roles": ["lead"]}]]]}


def submit(lib, runtime, definition):
    reply = lib.json("vey_submit_workflow", runtime, definition)
    if reply.get("status") != "ok":
        raise RuntimeError("submission refused: %r" % reply)


def new_id_submit_ms(lib, runtime, prefix):
    """The median wall time of submitting definitions of ids not seen before."""
    times = []
    for i in range(PROBES):
        definition = {"id": "%s-%d" % (prefix, i), "name": "Probe", "variables": {}, "steps": ["Sequential", []]}
        start = time.monotonic()
        submit(lib, runtime, definition)
        times.append((time.monotonic() - start) * 1000.0)
    return statistics.median(times)


def waiting_runs(library, runs=DEFAULT_RUNS):
    """The figures of a new-id submission beside `runs` waiting runs, as a dict."""
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_waiting_")
    try:
        empty = lib.init(vey_host.config(os.path.join(directory, "empty.db")))
        empty_ms = new_id_submit_ms(lib, empty, "empty")
        lib.shutdown(empty)

        runtime = lib.init(vey_host.config(os.path.join(directory, "waiting.db")))
        start = time.monotonic()
        for _ in range(runs):
            submit(lib, runtime, WAITING)
        fill = time.monotonic() - start
        waiting_ms = new_id_submit_ms(lib, runtime, "beside")
        lib.shutdown(runtime)
        return {"runs": runs, "variable_kb": VARIABLE_BYTES // 1000, "fill": fill, "empty_ms": empty_ms,
                "waiting_ms": waiting_ms, "ratio": waiting_ms / empty_ms}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def summary(figures):
    return ("runs {runs} variable_kb {variable_kb} fill {fill:.1f} empty_ms {empty_ms:.2f} "
            "waiting_ms {waiting_ms:.2f} ratio {ratio:.2f}").format(**figures)


def waiting_runs_case(library):
    return summary(waiting_runs(library))


CASES = [("waiting", waiting_runs_case)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: workflows_waiting.py LIBRARY [N]")
    arguments = [int(a) for a in sys.argv[2:3]]
    print("workflows waiting: " + summary(waiting_runs(sys.argv[1], *arguments)))
