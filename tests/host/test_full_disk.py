"""A state database on a file system that fills, through the C functions:
runs submitted while nothing can be written answer ok, and once space comes
back each is stored with the definition it resumes into, so that after a
reopen every run is approvable once and its step runs once.

The database lies on a 3 MiB tmpfs mounted in a mount namespace of the test's
own (unshare -Urm), where a child process drives the library."""

import errno
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import vey_host

RUNS = 20


def flow(workflow_id, value):
    return {"id": workflow_id, "name": workflow_id, "variables": {},
            "steps": ["Sequential", [
                ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}],
                ["Tool_call", {"tool_name": "add", "input": {"x": value}}]]]}


def count(db, sql):
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
        return conn.execute(sql).fetchone()[0]


def fill(directory):
    """Writes a file until the file system is full; its path."""
    path = os.path.join(directory, "filler")
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as out:
        try:
            while True:
                out.write(chunk)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        try:
            while True:
                out.write(b"\0")
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return path


def child(directory):
    """Runs in the namespace, `directory` a fresh tmpfs; prints what it saw."""
    db = os.path.join(directory, "state.db")
    lib = vey_host.Library()
    calls = []

    def add(_id, request):
        calls.append(json.loads(request)["x"])
        return "1"

    lib.store_handler(21, add)

    def runtime():
        return lib.init_with_tool(db, "add", 21)

    seen = {}
    first = runtime()
    filler = fill(directory)
    runs = []
    for i in range(RUNS):
        reply = lib.json("vey_submit_workflow", first, flow("n%d" % i, i))
        runs.append(reply.get("workflow_run_id") if reply.get("status") == "ok" else reply)
    seen["submitted"] = runs
    seen["stored while full"] = [count(db, "SELECT count(*) FROM workflow_states"),
                                 count(db, "SELECT count(*) FROM workflow_definitions")]
    os.unlink(filler)
    deadline = time.monotonic() + 60
    # The runs' writes and the definitions' land in turn, each on its own.
    while ((count(db, "SELECT count(*) FROM workflow_states WHERE status = 'suspended'") < RUNS
            or count(db, "SELECT count(*) FROM workflow_definitions") < RUNS)
           and time.monotonic() < deadline):
        time.sleep(0.1)
    seen["stored once space came back"] = [
        count(db, "SELECT count(*) FROM workflow_states WHERE status = 'suspended'"),
        count(db, "SELECT count(*) FROM workflow_definitions")]
    lib.shutdown(first)

    again = runtime()
    seen["first approvals"] = [lib.call("vey_approve_workflow", again, run, "x") for run in runs]
    seen["second approvals"] = [lib.call("vey_approve_workflow", again, run, "x") for run in runs]
    lib.shutdown(again)
    seen["calls"] = sorted(calls)
    print(json.dumps(seen))


def in_a_namespace(directory, *command):
    script = 'set -e; mount -t tmpfs -o size=3m tmpfs "$1"; shift; exec "$@"'
    return ["unshare", "-Urm", "sh", "-c", script, "sh", directory] + list(command)


def namespace_works():
    directory = tempfile.mkdtemp(prefix="vey_full_")
    try:
        return subprocess.run(in_a_namespace(directory, "true"), capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class Full_disk(unittest.TestCase):
    def test_runs_submitted_on_a_full_disk_are_stored_with_their_definitions_once_space_comes_back(self):
        if not namespace_works():
            self.skipTest("a mount namespace with a tmpfs cannot be made here")
        directory = tempfile.mkdtemp(prefix="vey_full_")
        self.addCleanup(shutil.rmtree, directory, True)
        done = subprocess.run(in_a_namespace(directory, sys.executable, "-B", os.path.abspath(__file__), "--child",
                                             directory),
                              capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr[-4000:])
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertTrue(all(isinstance(run, str) for run in seen["submitted"]), seen["submitted"])
        self.assertEqual(seen["stored while full"], [0, 0])
        self.assertEqual(seen["stored once space came back"], [RUNS, RUNS])
        self.assertEqual(seen["first approvals"], [0] * RUNS)
        self.assertEqual(seen["second approvals"], [-1] * RUNS)
        self.assertEqual(seen["calls"], list(range(RUNS)))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2])
    else:
        unittest.main()
