"""vey_health while writes are kept, through the C functions in processes
whose reads of chosen pages of the state database fail (a preloaded shim):
"persistence_ok" is false while a write the file refused waits to be tried
again, and true once it lands. A read of the freelist's first page cut short
during a write that takes a page from it damages the file for good: no write
that needs a new page lands again, and health stays false."""

import errno
import os
import sqlite3
import struct
import unittest

import host_case
from host_case import query, stored_status
import vey_host


def waiting(workflow_id, prompt="go?"):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": prompt, "timeout": 600.0, "allowed_roles": ["x"]}]]]}


def freelist(db):
    """The file's first freelist trunk page and its count of free pages, as
    its header says."""
    with open(db, "rb") as f:
        return struct.unpack(">II", f.read(100)[32:40])


# Starts a runtime, turns the fault on (another connection's write makes the
# runtime read the file again, not its cache) and submits `first`, then
# `second`: health before, between and after, and once the timer's retries
# have had two seconds.
SUBMISSIONS = """
import os, sqlite3, time
runtime = lib.init(vey_host.config(%(db)r))
assert runtime
health = lambda: lib.json("vey_health", runtime)["persistence_ok"]
seen = {"fresh": health()}
open(%(flag)r, "w").close()
with sqlite3.connect(%(db)r) as other:
    other.execute("PRAGMA user_version = 1")
seen["first"] = lib.json("vey_submit_workflow", runtime, %(first)r)
seen["after first"] = health()
seen["second"] = lib.json("vey_submit_workflow", runtime, %(second)r)
seen["after second"] = health()
time.sleep(2.0)
seen["retried"] = health()
%(then)s
lib.shutdown(runtime)
print(json.dumps(seen))
"""


class Health_of_kept_writes(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.db = os.path.realpath(self.database())
        self.flag = self.db + ".failing"
        runtime = self.lib.init(vey_host.config(self.db))
        self.assertTrue(runtime)
        self.lib.shutdown(runtime)

    def run_failing(self, pages, read_errno, then="", **submissions):
        """SUBMISSIONS in a process whose reads of `pages` fail with
        `read_errno` (0: no bytes, once) while self.flag exists; `then` runs
        before its runtime closes."""
        [(page_size,)] = query(self.db, "PRAGMA page_size")
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        env = dict(os.environ, LD_PRELOAD=preload, VEY_FAIL_WRITES_TO=self.db, VEY_FAIL_READS_WHILE=self.flag,
                   VEY_FAIL_READS_PAGES="%d:%s" % (page_size, ",".join(map(str, pages))),
                   VEY_FAIL_READS_ERRNO=str(read_errno))
        if read_errno == 0:
            env["VEY_FAIL_READS_TIMES"] = "1"
        return vey_host.run_host(SUBMISSIONS % dict(submissions, db=self.db, flag=self.flag, then=then), env=env)

    def test_a_short_read_of_the_freelist_damages_the_file_and_health_stays_false(self):
        # Free pages, the first of them a trunk listing the others.
        with sqlite3.connect(self.db) as db:
            db.execute("CREATE TABLE scratch (x)")
            db.execute("INSERT INTO scratch VALUES (zeroblob(100000))")
        with sqlite3.connect(self.db) as db:
            db.execute("DROP TABLE scratch")
        trunk, free = freelist(self.db)
        self.assertGreater(free, 2)
        # The definition's row takes one overflow page from the freelist, whose
        # trunk reads as no bytes: SQLite takes it for an empty trunk, hands out
        # the trunk itself, and commits; the run's row, whose definition text
        # needs a page too, then meets the damage. A small run needs no page.
        seen = self.run_failing([trunk], 0, first=waiting("big", "p" * 5000), second=waiting("small"))
        self.assertEqual((seen["first"]["status"], seen["second"]["status"]), ("ok", "ok"), seen)
        self.assertEqual(freelist(self.db), (0, free - 1))
        [(check,)] = query(self.db, "PRAGMA integrity_check")
        self.assertIn("freelist", check)
        self.assertEqual(stored_status(self.db, seen["second"]["workflow_run_id"]), "suspended")
        self.assertIsNone(stored_status(self.db, seen["first"]["workflow_run_id"]))
        self.assertEqual([seen[k] for k in ("fresh", "after first", "after second", "retried")],
                         [True, False, False, False], seen)

    def test_a_passing_fault_turns_health_false_until_the_writes_land(self):
        # Registered before: a runtime then takes the same definitions up
        # without reading the runs' rows.
        runtime = self.lib.init(vey_host.config(self.db))
        for workflow_id in ("one", "two"):
            self.submit(runtime, waiting(workflow_id))
        self.lib.shutdown(runtime)
        pages = [page for (page,) in query(self.db, """SELECT pageno FROM dbstat WHERE name IN
                 (SELECT name FROM sqlite_master WHERE tbl_name = 'workflow_states')""")]
        # The runs' rows fail to read until the flag goes; then every kept
        # write lands within a pass or two of the timer.
        seen = self.run_failing(pages, errno.EIO, first=waiting("one"), second=waiting("two"), then="""
os.unlink(%r)
landed = False
deadline = time.monotonic() + 60
while not landed and time.monotonic() < deadline:
    time.sleep(0.05)
    landed = health()
seen["landed"] = landed
""" % self.flag)
        self.assertEqual([seen[k] for k in ("fresh", "after first", "after second", "retried", "landed")],
                         [True, False, False, False, True], seen)
        for run in (seen["first"]["workflow_run_id"], seen["second"]["workflow_run_id"]):
            self.assertEqual(stored_status(self.db, run), "suspended")
        self.assertEqual(query(self.db, "PRAGMA integrity_check"), [("ok",)])


if __name__ == "__main__":
    unittest.main()
