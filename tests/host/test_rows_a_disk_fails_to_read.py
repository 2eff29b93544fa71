"""Runs submitted while the disk fails to read the pages of the runs' rows,
through the C functions in processes whose reads of those pages fail as a
failing disk's do (a preloaded shim): SQLite reports such a read (EIO) as a
damaged page, and the run's write is kept and tried again like an I/O
error's, so that a run answered "ok" is stored once the disk reads again."""

import errno
import json
import os
import random
import sqlite3
import subprocess
import time
import unittest

import host_case
from host_case import query, stored_status
import vey_host


def waiting(workflow_id):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}]]]}


class Rows_a_disk_fails_to_read(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.db = os.path.realpath(self.database())
        self.flag = self.db + ".failing"

    def failing_env(self, pages):
        """The environment of a process whose reads of `pages` of the state
        database fail with EIO while self.flag exists."""
        [(page_size,)] = query(self.db, "PRAGMA page_size")
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        return dict(os.environ, LD_PRELOAD=preload, VEY_FAIL_WRITES_TO=self.db, VEY_FAIL_READS_WHILE=self.flag,
                    VEY_FAIL_READS_PAGES="%d:%s" % (page_size, ",".join(map(str, pages))),
                    VEY_FAIL_READS_ERRNO=str(errno.EIO))

    def state_pages(self):
        """The pages the table of runs' rows and its indexes take."""
        return [page for (page,) in query(self.db, """SELECT pageno FROM dbstat WHERE name IN
                (SELECT name FROM sqlite_master WHERE tbl_name = 'workflow_states')""")]

    def test_a_run_submitted_while_its_rows_pages_fail_is_stored_once_they_read(self):
        runtime = self.lib.init(vey_host.config(self.db))
        self.assertTrue(runtime)
        first = self.submit(runtime, waiting("w"))
        self.lib.shutdown(runtime)
        # The pages fail from 0.5 s to 2.5 s after vey_init; another
        # connection writes the file at 0.75 s, so that the runtime reads
        # them again; w is submitted again at 1 s.
        seen = vey_host.run_host("""
import os, sqlite3, time
started = time.monotonic()
def at(seconds):
    time.sleep(max(0.0, started + seconds - time.monotonic()))
runtime = lib.init(vey_host.config(%(db)r))
assert runtime
at(0.5)
open(%(flag)r, "w").close()
at(0.75)
with sqlite3.connect(%(db)r) as other:
    other.execute("PRAGMA user_version = 1")
at(1.0)
reply = lib.json("vey_submit_workflow", runtime, %(definition)r)
at(2.5)
os.unlink(%(flag)r)
run = reply.get("workflow_run_id")
stored = None
while time.monotonic() < started + 30:
    with sqlite3.connect(%(db)r) as db:
        rows = db.execute("SELECT status FROM workflow_states WHERE id = ?", (run,)).fetchall()
    stored = rows[0][0] if rows else None
    if stored == "suspended":
        break
    time.sleep(0.05)
stored_after = time.monotonic() - started
lib.shutdown(runtime)
print(json.dumps({"reply": reply.get("status"), "run": run, "stored": stored, "stored_after": stored_after}))
""" % {"db": self.db, "flag": self.flag, "definition": waiting("w")}, env=self.failing_env(self.state_pages()))
        self.assertEqual(seen["reply"], "ok", seen)
        self.assertEqual(seen["stored"], "suspended", seen)
        self.assertGreater(seen["stored_after"], 2.5, seen)
        runtime = self.start(state_db=self.db)
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, seen["run"], "x"), 0)
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, first, "x"), 0)
        self.assertEqual({stored_status(self.db, run) for run in (first, seen["run"])}, {"completed"})

    def test_every_run_answered_ok_in_three_processes_with_flapping_faults_is_stored(self):
        processes = 3
        runtime = self.lib.init(vey_host.config(self.db))
        self.assertTrue(runtime)
        for k in range(processes):
            self.submit(runtime, waiting("p%d" % k))
        self.lib.shutdown(runtime)
        # Every access to the runs' rows reads the roots of their table and
        # indexes, among these pages, however the table grows; nothing else
        # the processes do reads them.
        failed_reads = self.db + ".failed"
        env = dict(self.failing_env(self.state_pages()), VEY_FAIL_READS_COUNT=failed_reads)
        stop = self.db + ".stop"
        code = """
import os, time
runtime = lib.init(vey_host.config(%(db)r))
assert runtime and lib.json("vey_health", runtime)["persistence_ok"]
open(%(ready)r, "w").close()
while not os.path.exists(%(go)r):
    time.sleep(0.01)
ok, refused = [], 0
while not os.path.exists(%(stop)r):
    reply = lib.json("vey_submit_workflow", runtime, %(definition)r)
    if reply.get("status") == "ok":
        ok.append(reply["workflow_run_id"])
    else:
        refused += 1
# The faults have lifted: kept writes land within a second or two, and
# close tries each once more.
time.sleep(2.5)
lib.shutdown(runtime)
print(json.dumps({"ok": ok, "refused": refused}))
"""
        go = self.db + ".go"
        children = []
        self.addCleanup(lambda: [child.kill() for child in children if child.poll() is None])
        # One start after another, none beside another's writes.
        for k in range(processes):
            ready = "%s.ready%d" % (self.db, k)
            children.append(subprocess.Popen(
                vey_host._host_command(code % {"db": self.db, "stop": stop, "ready": ready, "go": go,
                                               "definition": waiting("p%d" % k)}),
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            self.wait_for(lambda: os.path.exists(ready) or children[-1].poll() is not None)
        open(go, "w").close()
        faults = random.Random(80)
        until = time.monotonic() + 4.0
        while time.monotonic() < until:
            open(self.flag, "w").close()
            time.sleep(faults.uniform(0.05, 0.3))
            os.unlink(self.flag)
            time.sleep(faults.uniform(0.05, 0.3))
        open(stop, "w").close()
        answered = []
        for child in children:
            out, err = child.communicate(timeout=120)
            self.assertEqual(child.returncode, 0, err[-3000:])
            answered += json.loads(out)["ok"]
        failed = os.path.getsize(failed_reads) if os.path.exists(failed_reads) else 0
        self.assertGreater(failed, 0, "no write met a failed read")
        with sqlite3.connect(self.db) as db:
            stored = dict(db.execute("""SELECT id, status FROM workflow_states
                                        WHERE definition_digest IN (SELECT digest FROM workflow_definition_texts)"""))
        lost = [run for run in answered if stored.get(run) != "suspended"]
        self.assertEqual(lost, [], "%d of %d runs answered ok are not stored (%d reads failed)" % (
            len(lost), len(answered), failed))


if __name__ == "__main__":
    unittest.main()
