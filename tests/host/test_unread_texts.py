"""Runs taken up while the text of their definition cannot be read, through
the C functions in a process whose reads of the text's pages fail as a
failing disk's do (a preloaded shim): an EIO, which SQLite reports as a
damaged page, is read again like any I/O error, and the runs' deadlines count
from take-up once the text reads; the timer's reads of many such texts under
another connection's exclusive lock hold up no shutdown."""

import errno
import os
import sqlite3
import time
import unittest

import host_case
from host_case import query, stored_failures, stored_status
import vey_host

def waiting(workflow_id, timeout):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": timeout, "allowed_roles": ["x"]}],
        ["Tool_call", {"tool_name": "add", "input": {"x": "v"}}]]]}


class Unread_texts(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.db = os.path.realpath(self.database())
        self.flag = self.db + ".failing"

    def stored_runs(self, ids, timeout):
        """One run of each workflow id, waiting at an approval of `timeout`
        seconds, stored by a runtime that has closed; each id's stored
        definition is another since, so that a runtime taking the runs up
        reads their texts. The runs."""
        runtime = self.lib.init(vey_host.config(self.db))
        self.assertTrue(runtime)
        runs = [self.submit(runtime, waiting(workflow_id, timeout)) for workflow_id in ids]
        self.lib.shutdown(runtime)
        with sqlite3.connect(self.db) as db:
            db.execute("""UPDATE workflow_definitions SET def_json = replace(def_json, '"x":"v"', '"x":"since"')""")
        return runs

    def in_failing_process(self, code, error):
        """Runs `code` (see vey_host.run_host) in a process whose reads of the
        pages of the definition texts fail with `error` while self.flag
        exists (made here); what it printed."""
        [(page_size,)] = query(self.db, "PRAGMA page_size")
        pages = [page for (page,) in query(
            self.db, "SELECT pageno FROM dbstat WHERE name = 'workflow_definition_texts'")]
        open(self.flag, "w").close()
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        env = dict(os.environ, LD_PRELOAD=preload, VEY_FAIL_WRITES_TO=self.db, VEY_FAIL_READS_WHILE=self.flag,
                   VEY_FAIL_READS_PAGES="%d:%s" % (page_size, ",".join(map(str, pages))),
                   VEY_FAIL_READS_ERRNO=str(error))
        return vey_host.run_host(code % {"db": self.db, "flag": self.flag}, env=env)

    def test_runs_whose_text_a_disk_fails_to_read_time_out_from_take_up(self):
        runs = self.stored_runs(["w"] * 3, 6.0)
        # The text's pages fail until 3 s after vey_init; each run's 6 s
        # count from take-up.
        ended = self.in_failing_process("""
import os, time
import host_case
runtime = lib.init(vey_host.config(%(db)r))
assert runtime
taken_up = time.monotonic()
time.sleep(3.0)
os.unlink(%(flag)r)
ended = host_case.ended_runs(%(db)r, %(runs)r, taken_up, 30)
lib.shutdown(runtime)
print(json.dumps(ended))
""".replace("%(runs)r", repr(runs)), errno.EIO)
        self.assertEqual(sorted(ended), sorted(runs), ended)
        for run, (status, seconds) in ended.items():
            self.assertEqual(status, "failed", run)
            self.assertGreater(seconds, 5.0, run)
            self.assertLess(seconds, 15.0, run)
        self.assertEqual(stored_failures(self.db), {run: ["Timeout"] for run in runs})

    def test_a_shutdown_under_another_connections_lock_waits_for_no_read(self):
        runs = self.stored_runs(["w%d" % i for i in range(200)], 600.0)
        # Taken up while their texts' pages fail (ESTALE: an I/O error), the
        # runs wait for their texts; then another connection holds the file
        # exclusively, and every read of the timer meets its lock.
        took = self.in_failing_process("""
import os, sqlite3, time
runtime = lib.init(vey_host.config(%(db)r))
assert runtime
lock = sqlite3.connect(%(db)r, isolation_level=None, timeout=5)
lock.execute("BEGIN EXCLUSIVE")
os.unlink(%(flag)r)
time.sleep(2.5)
start = time.monotonic()
lib.shutdown(runtime)
took = time.monotonic() - start
lock.execute("ROLLBACK")
print(json.dumps(took))
""", errno.ESTALE)
        self.assertLess(took, 2.5)
        self.assertEqual({stored_status(self.db, run) for run in runs}, {"suspended"})


if __name__ == "__main__":
    unittest.main()
