"""A read of the state database that the disk cuts short, through the C
functions in a process whose reads of chosen pages answer no bytes once (a
preloaded shim): SQLite takes it for the end of the file and caches a page of
zeros, which reads as damaged; the runtime reads the page from the file again
rather than meet those zeros at every later read while no other connection
writes the file."""

import os
import sqlite3
import unittest

import host_case
from host_case import query, stored_failures, stored_status
import vey_host

TIMEOUT = 3.0


def waiting(workflow_id, value, timeout=TIMEOUT):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": timeout, "allowed_roles": ["x"]}],
        ["Tool_call", {"tool_name": "add", "input": {"x": value}}]]]}


class Short_reads(host_case.Runtime_case):
    def test_a_text_page_read_as_nothing_at_take_up_is_read_again(self):
        db = os.path.realpath(self.database())
        flag = db + ".failing"
        runtime = self.lib.init(vey_host.config(db))
        self.assertTrue(runtime)
        runs = [self.submit(runtime, waiting("w", "v")) for _ in range(5)]
        approved, runs = runs[0], runs[1:]
        self.lib.shutdown(runtime)
        # Another definition of the id since: a runtime taking the runs up
        # reads their text.
        with sqlite3.connect(db) as other:
            other.execute("""UPDATE workflow_definitions SET def_json = replace(def_json, '"v"', '"since"')""")
        [(page_size,)] = query(db, "PRAGMA page_size")
        pages = [page for (page,) in query(db, "SELECT pageno FROM dbstat WHERE name = 'workflow_definition_texts'")]
        open(flag, "w").close()
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        env = dict(os.environ, LD_PRELOAD=preload, VEY_FAIL_WRITES_TO=db, VEY_FAIL_READS_WHILE=flag,
                   VEY_FAIL_READS_PAGES="%d:%s" % (page_size, ",".join(map(str, pages))),
                   VEY_FAIL_READS_ERRNO="0", VEY_FAIL_READS_TIMES="1")
        # The first read of the text's pages, at take-up, answers no bytes;
        # every later one reads the file. A definition of a new id, submitted
        # after, writes its text through those pages (its run waits past the
        # end); one run is approved.
        seen = vey_host.run_host("""
import ctypes, os, time
import host_case
shim = ctypes.CDLL(os.environ["VEY_FAILING_WRITES"])
shim.failing_reads_counted.restype = ctypes.c_long
runtime = lib.init(vey_host.config(%(db)r))
assert runtime
taken_up = time.monotonic()
failed = shim.failing_reads_counted(0)
lib.store_handler(21, lambda _id, _request: "1")
lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 21)
lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"]))
time.sleep(1.0)
submitted = lib.json("vey_submit_workflow", runtime, %(new)r)
approved = lib.call("vey_approve_workflow", runtime, %(approved)r, "x")
ended = host_case.ended_runs(%(db)r, %(runs)r, taken_up, 15)
lib.shutdown(runtime)
print(json.dumps({"failed": failed, "passed": shim.failing_reads_counted(1), "submitted": submitted,
                  "approved": approved, "ended": ended}))
""" % {"db": db, "new": waiting("new", "n", 600.0), "runs": runs, "approved": approved}, env=env)
        self.assertEqual(seen["failed"], 1)
        self.assertGreater(seen["passed"], 0)
        self.assertEqual(seen["approved"], 0)
        self.assertEqual(stored_status(db, approved), "completed")
        self.assertEqual(sorted(seen["ended"]), sorted(runs), seen)
        for run, (status, seconds) in seen["ended"].items():
            self.assertEqual(status, "failed", run)
            self.assertGreater(seconds, TIMEOUT - 0.5, run)
        self.assertEqual(stored_failures(db), {run: ["Timeout"] for run in runs})
        self.assertEqual(seen["submitted"]["status"], "ok", seen)
        self.assertEqual(stored_status(db, seen["submitted"]["workflow_run_id"]), "suspended")
        self.assertEqual(len(query(db, "SELECT 1 FROM workflow_definitions WHERE workflow_id = 'new'")), 1)
        self.assertEqual(query(db, "PRAGMA integrity_check"), [("ok",)])


if __name__ == "__main__":
    unittest.main()
