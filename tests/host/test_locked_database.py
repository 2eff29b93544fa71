"""A state database whose write lock another connection holds past the busy
timeout of 5 s, through the C functions: a run whose checkpoint cannot be
stored fails where it suspends and holds up no other run's writes; a resumed
run's end is written once the lock is gone, and its next step never runs
twice; a second submission waits no longer than the first; a shutdown waits
at most one busy timeout for the file, however many writes and event batches
it has left."""

import json
import sqlite3
import time
import unittest

import host_case
from host_case import query, stored_failures, stored_status
import vey_host

BUSY_TIMEOUT = 5.0

UNSTORABLE = ("Workflow checkpoint at step_path [1] holds a non-finite number at /variables/result, which a stored "
              "checkpoint cannot hold")


def approval():
    return ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}]


def tool_step(name, value):
    return ["Tool_call", {"tool_name": name, "input": {"x": value}}]


def flow(workflow_id, *steps):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", list(steps)]}


class Locked_database(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.calls = []
        self.take_lock_at = None  # the value of "add" whose call takes the write lock
        self.lock = None
        self.lib.store_handler(21, self.add)
        self.lib.store_handler(22, lambda _id, _request: "1e400")
        self.addCleanup(self.release_lock)

    def add(self, _id, request):
        x = json.loads(request)["x"]
        self.calls.append(x)
        if x == self.take_lock_at:
            self.hold_lock()
        return json.dumps(x + 1)

    def hold_lock(self):
        """Another connection takes the database's write lock and holds it
        until release_lock."""
        self.lock = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
        self.lock.execute("BEGIN IMMEDIATE")

    def release_lock(self):
        if self.lock is not None:
            self.lock.execute("ROLLBACK")
            self.lock.close()
            self.lock = None

    def runtime(self, **extra):
        runtime = self.lib.init(vey_host.config(self.db, **extra))
        self.assertTrue(runtime)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 21), 0)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "overflow", "1e400", "{}", 22), 0)
        self.register_agent(runtime, tools=["add", "overflow"])
        return runtime

    def test_an_unstorable_run_beside_a_resumed_run_whose_end_meets_a_long_lock(self):
        self.db = self.database()
        runtime = self.runtime()
        waiting = self.submit(runtime, flow("waiting", approval(), tool_step("add", 77)))
        # Runs whose tool answers a number JSON cannot carry: each fails where
        # it would wait for its approval, and its next step never runs.
        unstorable = [self.submit(runtime, flow("overflows", tool_step("overflow", 0), approval(), tool_step("add", 5)))
                      for _ in range(3)]
        self.assertEqual([stored_status(self.db, run) for run in unstorable], ["failed"] * 3)
        self.wait_for(lambda: len(stored_failures(self.db)) == 3)  # stored before the lock is taken
        self.assertEqual(stored_failures(self.db), {run: ["Invalid_input", UNSTORABLE] for run in unstorable})
        # The approved run's step takes the lock: its end is refused past the
        # busy timeout; the approval answers as ever and the run stays held.
        self.take_lock_at = 77
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, waiting, "x"), 0)
        self.assertEqual(self.lock.execute("SELECT status, claim_holder IS NOT NULL FROM workflow_states WHERE id = ?",
                                           (waiting,)).fetchall(), [("running", 1)])
        self.release_lock()
        self.wait_for(lambda: stored_status(self.db, waiting) == "completed")
        self.lib.shutdown(runtime)

        again = self.runtime()
        for run in [waiting] + unstorable:
            self.assertEqual(self.lib.call("vey_approve_workflow", again, run, "x"), -1)
        self.lib.shutdown(again)
        self.assertEqual(self.calls, [77])

    def test_submissions_and_a_shutdown_under_a_lock_held_past_the_busy_timeout(self):
        self.db = self.database()
        runtime = self.runtime(shutdown={"drain_timeout": 2.0, "cancel_grace_period": 1.0, "flush_batch_size": 100})
        self.hold_lock()
        # Each submission waits for the file for its own writes (the
        # definition, the suspension), whatever the runtime still retries.
        took, runs = [], []
        for _ in range(2):
            start = time.monotonic()
            runs.append(self.submit(runtime, flow("waits", approval())))
            took.append(time.monotonic() - start)
        self.assertLessEqual(took[1], 1.3 * took[0], took)
        # Both suspensions and the events of both runs are still to be
        # written: close waits for the file at most one busy timeout in all.
        start = time.monotonic()
        self.lib.shutdown(runtime)
        self.assertLess(time.monotonic() - start, 2 * BUSY_TIMEOUT)
        self.release_lock()
        # Never stored, the runs are gone: no runtime knows them.
        self.assertEqual([stored_status(self.db, run) for run in runs], [None, None])
        again = self.runtime()
        self.assertEqual([self.lib.call("vey_approve_workflow", again, run, "x") for run in runs], [-1, -1])
        self.lib.shutdown(again)


if __name__ == "__main__":
    unittest.main()
