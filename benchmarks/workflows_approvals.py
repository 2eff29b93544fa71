#!/usr/bin/env python3
"""Many runs waiting for a human approval: a few hundred runs submitted
through vey_submit_workflow, each suspended at an approval step with an
hour's timeout; then the runtime shut down, the database grown to N waiting
runs by copying those rows under new run ids, and vey_init started on it,
which reloads every waiting run with its deadline. Prints one line:

    workflows approvals: runs <N> submitted <K> submit_each_ms <ms> threads_idle <n> threads_submitted <n> init <s> threads_reloaded <n>

submit_each_ms: mean wall time of one of the K submissions; threads_idle:
the process's threads with one idle runtime on an empty database;
threads_submitted: with the K runs waiting in that runtime; init: wall time
of vey_init on the database of the N runs; threads_reloaded: the process's
threads with that runtime and its N waiting runs. There is no plain-loop
reference: nothing outside the library waits for approvals.

    workflows_approvals.py LIBRARY [N [K]]
"""

import os
import shutil
import sqlite3
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "host"))
import vey_host  # noqa: E402

DEFAULT_RUNS = 10000
DEFAULT_SUBMITTED = 200

DEFINITION = {"id": "review", "name": "Review", "variables": {},
              "steps": ["Sequential", [["Human_approval", {"prompt_template": "ok?", "timeout": 3600.0,
                                                          "allowed_roles": ["lead"]}]]]}


def settled_threads():
    # Threads that a call left behind end a moment after it returns.
    time.sleep(0.2)
    return vey_host.threads()


def grow(db, runs):
    """Copies the stored waiting runs under new ids until `runs` wait."""
    with sqlite3.connect(db) as c:
        columns = ("status", "checkpoint", "updated_at", "suspension", "definition_id")
        stored = c.execute("SELECT %s FROM workflow_states" % ", ".join(columns)).fetchall()
        rows = []
        for i in range(runs - len(stored)):
            new_id = str(uuid.uuid4())
            rows.append((new_id, new_id) + stored[i % len(stored)])
        c.executemany("INSERT INTO workflow_states (id, workflow_id, %s) VALUES (?, ?, %s)"
                      % (", ".join(columns), ", ".join("?" * len(columns))), rows)


def waiting_approvals(library, runs=DEFAULT_RUNS, submitted=DEFAULT_SUBMITTED):
    """The figures of N waiting runs, as a dict."""
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_approvals_")
    try:
        db = os.path.join(directory, "waiting.db")
        idle = lib.init(vey_host.config(os.path.join(directory, "idle.db")))
        threads_idle = settled_threads()
        lib.shutdown(idle)

        runtime = lib.init(vey_host.config(db))
        start = time.monotonic()
        for _ in range(submitted):
            reply = lib.json("vey_submit_workflow", runtime, DEFINITION)
            if reply.get("status") != "ok":
                raise RuntimeError("submission refused: %r" % reply)
        submit_each_ms = (time.monotonic() - start) * 1000.0 / submitted
        threads_submitted = settled_threads()
        lib.shutdown(runtime)

        grow(db, runs)
        start = time.monotonic()
        reloaded = lib.init(vey_host.config(db))
        init = time.monotonic() - start
        threads_reloaded = settled_threads()
        lib.shutdown(reloaded)
        return {"runs": runs, "submitted": submitted, "submit_each_ms": submit_each_ms, "threads_idle": threads_idle,
                "threads_submitted": threads_submitted, "init": init, "threads_reloaded": threads_reloaded}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def summary(figures):
    return ("runs {runs} submitted {submitted} submit_each_ms {submit_each_ms:.1f} threads_idle {threads_idle} "
            "threads_submitted {threads_submitted} init {init:.3f} threads_reloaded {threads_reloaded}").format(**figures)


def waiting_approvals_case(library):
    return summary(waiting_approvals(library))


CASES = [("approvals", waiting_approvals_case)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: workflows_approvals.py LIBRARY [N [K]]")
    arguments = [int(a) for a in sys.argv[2:4]]
    print("workflows approvals: " + summary(waiting_approvals(sys.argv[1], *arguments)))
