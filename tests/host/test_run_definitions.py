"""A workflow run resumes into the definition it was submitted with, whatever
its id holds by then, in the runtime that ran it and in any other after a
reopen: two processes on one state database submit their own definitions of
the same ids while a run still runs, while one process's writes fail (its
suspension kept, or its definition kept over a basis that a resubmission of
the old definition keeps in place), and for a hundred ids at once under I/O
errors and a flapping lock. Every tool call is checked against the definition
its run was submitted with. A file written before runs named their definition
resumes its runs into their ids' definitions."""

import os
import random
import sqlite3
import threading
import time
import unittest

from host_case import query, stored_failures, stored_status
from test_definition_races import Two_processes, flow


class Run_definitions(Two_processes):
    def submit_a(self, definition):
        reply = self.ask_a("submit", definition)
        self.assertEqual(reply.get("status"), "ok", reply)
        return reply["workflow_run_id"]

    def run_their_own(self, runs, b, in_place):
        """Approves each run (run id, its process "a" or "b", the value its
        definition hands the tool after the approval), in its own runtime or,
        with `in_place` false, in a runtime opened after both closed; each runs
        its own definition's tool once, and no run is approvable again."""
        if in_place:
            for run, process, value in runs:
                if process == "a":
                    before = len(self.ask_a("calls"))
                    self.assertEqual(self.ask_a("approve", run), 0, run)
                    self.assertEqual(self.ask_a("calls")[before:], [value], run)
                else:
                    before = len(self.calls)
                    self.assertEqual(self.lib.call("vey_approve_workflow", b, run, "x"), 0, run)
                    self.assertEqual(self.calls[before:], [value], run)
        self.end_a()
        self.lib.shutdown(b)
        again = self.runtime()
        for run, _, value in runs:
            before = len(self.calls)
            self.assertEqual(self.lib.call("vey_approve_workflow", again, run, "x"), -1 if in_place else 0, run)
            self.assertEqual(self.calls[before:], [] if in_place else [value], run)
            self.assertEqual(self.lib.call("vey_approve_workflow", again, run, "x"), -1, run)
        self.lib.shutdown(again)
        self.assertEqual({run: stored_status(self.db, run) for run, _, _ in runs},
                         {run: "completed" for run, _, _ in runs})

    # ---- A run still running when another process changes its id

    def still_running(self, ours, theirs, in_place):
        self.start_a()
        self.tell_a("submit", flow(ours, pre="pre-" + ours, sleep=2.0))
        self.wait_for(lambda: os.path.exists(self.db + ".sleeping"))
        b = self.runtime()
        run_b = self.submit(b, flow(theirs, pre="pre-" + theirs))
        reply = self.answer_of_a()
        self.assertEqual(reply.get("status"), "ok", reply)
        run_a = reply["workflow_run_id"]
        self.assertEqual(stored_status(self.db, run_a), "suspended")
        self.assertEqual(self.ask_a("calls"), ["pre-" + ours])
        self.run_their_own([(run_a, "a", ours), (run_b, "b", theirs)], b, in_place)
        self.assertEqual(stored_failures(self.db), {})

    def test_a_running_run_resumes_into_its_own_definition_in_its_runtime(self):
        self.still_running("v1", "v2", True)

    def test_a_running_run_resumes_into_its_own_definition_after_a_reopen(self):
        self.still_running("v1", "v2", False)

    def test_identical_definitions_from_two_processes_approve_once_each(self):
        self.still_running("v1", "v1", False)

    # ---- A suspension kept while A's writes fail

    def kept_suspension(self, in_place):
        flag = self.io_errors()
        self.tell_a("submit", flow("v1", pre="pre-v1", sleep=1.0))
        self.wait_for(lambda: os.path.exists(self.db + ".sleeping"))
        open(flag, "w").close()
        reply = self.answer_of_a()
        self.assertEqual(reply.get("status"), "ok", reply)
        run_a = reply["workflow_run_id"]
        self.assertIsNone(stored_status(self.db, run_a))
        b = self.runtime()
        run_b = self.submit(b, flow("v2", pre="pre-v2"))
        os.unlink(flag)
        self.wait_for(lambda: stored_status(self.db, run_a) == "suspended")
        self.run_their_own([(run_a, "a", "v1"), (run_b, "b", "v2")], b, in_place)

    def test_a_kept_suspension_resumes_into_its_own_definition_in_its_runtime(self):
        self.kept_suspension(True)

    def test_a_kept_suspension_resumes_into_its_own_definition_after_a_reopen(self):
        self.kept_suspension(False)

    # ---- A definition kept over a basis that stays in place

    def stale_basis(self, in_place):
        flag = self.io_errors()
        b = self.runtime()
        first = self.submit(b, flow("v1", pre="pre-v1"))
        self.assertEqual(self.lib.call("vey_approve_workflow", b, first, "x"), 0)
        open(flag, "w").close()
        run_a = self.submit_a(flow("v2", pre="pre-v2"))
        run_b = self.submit(b, flow("v1", pre="pre-v1"))
        self.assertEqual(stored_status(self.db, run_b), "suspended")
        os.unlink(flag)
        self.wait_for(lambda: stored_status(self.db, run_a) == "suspended" and '"x":"v2"' in query(
            self.db, "SELECT def_json FROM workflow_definitions WHERE workflow_id = 'w'")[0][0])
        self.calls.clear()
        self.run_their_own([(run_a, "a", "v2"), (run_b, "b", "v1")], b, in_place)

    def test_a_run_over_a_stale_basis_resumes_into_its_own_definition_in_its_runtime(self):
        self.stale_basis(True)

    def test_a_run_over_a_stale_basis_resumes_into_its_own_definition_after_a_reopen(self):
        self.stale_basis(False)

    # ---- A hundred ids at once under I/O errors and a flapping lock

    def test_many_ids_from_two_processes_under_faults_each_run_their_own(self):
        ids = 100
        flag = self.io_errors()
        b = self.runtime()
        stop = threading.Event()

        def flap():
            chance = random.Random(67)
            lock = sqlite3.connect(self.db, isolation_level=None, timeout=10)
            while not stop.is_set():
                if chance.random() < 0.5:
                    open(flag, "w").close()
                elif os.path.exists(flag):
                    os.unlink(flag)
                try:
                    lock.execute("BEGIN IMMEDIATE")
                    time.sleep(chance.uniform(0.005, 0.05))
                    lock.execute("ROLLBACK")
                except sqlite3.OperationalError:
                    pass
                time.sleep(chance.uniform(0.005, 0.05))
            lock.close()

        flapper = threading.Thread(target=flap)
        flapper.start()
        try:
            self.tell_a("submit_each", [flow("a%d" % i, workflow_id="w%d" % i) for i in range(ids)])
            replies_b = [self.lib.json("vey_submit_workflow", b, flow("b%d" % i, workflow_id="w%d" % i))
                         for i in range(ids)]
            replies_a = self.answer_of_a()
        finally:
            stop.set()
            flapper.join()
        if os.path.exists(flag):
            os.unlink(flag)
        runs = [(reply["workflow_run_id"], process, "%s%d" % (process, i))
                for process, replies in (("a", replies_a), ("b", replies_b))
                for i, reply in enumerate(replies) if reply.get("status") == "ok"]
        self.assertTrue(any(p == "a" for _, p, _ in runs) and any(p == "b" for _, p, _ in runs), runs)
        # A's own reads may meet its failing writes too: a transaction whose
        # rollback failed leaves a journal that the next read must roll back.
        for process, replies in (("a", replies_a), ("b", replies_b)):
            refusals = ("has suspended runs", "BUSY") + (("IOERR",) if process == "a" else ())
            for reply in replies:
                if reply.get("status") != "ok":
                    self.assertTrue(any(r in reply["error"] for r in refusals), (process, reply))
        self.wait_for(lambda: all(stored_status(self.db, run) == "suspended" for run, _, _ in runs))
        self.run_their_own(runs, b, False)
        self.assertEqual(stored_failures(self.db), {})

    # ---- A file from before runs named their definition

    def test_rows_of_an_older_file_resume_into_their_ids_definition(self):
        b = self.runtime()
        runs = [self.submit(b, flow(v, pre="pre-" + v, workflow_id=v)) for v in ("v1", "v2")]
        self.lib.shutdown(b)
        with sqlite3.connect(self.db) as db:
            db.executescript("""
                ALTER TABLE workflow_states DROP COLUMN definition_digest;
                DROP TABLE workflow_definition_texts;
                UPDATE workflow_definitions SET def_json = replace(def_json, '"x":"v2"', '"x":"v2 since"');
            """)
        self.calls.clear()
        again = self.runtime()
        self.assertEqual([self.lib.call("vey_approve_workflow", again, run, "x") for run in runs], [0, 0])
        self.assertEqual(self.calls, ["v1", "v2 since"])
        self.lib.shutdown(again)
        self.assertEqual([stored_status(self.db, run) for run in runs], ["completed", "completed"])

    def test_a_run_whose_definition_text_is_missing_fails_as_it_is_taken_up(self):
        b = self.runtime()
        run = self.submit(b, flow("v1", pre="pre-v1"))
        self.lib.shutdown(b)
        [(digest,)] = query(self.db, "SELECT definition_digest FROM workflow_states WHERE id = ?", run)
        # Its text gone, and its id holding another definition since.
        with sqlite3.connect(self.db) as db:
            db.execute("DELETE FROM workflow_definition_texts")
            db.execute("""UPDATE workflow_definitions SET def_json = replace(def_json, '"x":"v1"', '"x":"v2"')""")
        why = ("Workflow run %s of 'w': the definition it was submitted with (text %s) is missing from the state "
               "database" % (run, digest))
        again = self.runtime()
        self.assertEqual(stored_status(self.db, run), "failed")
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run, "x"), -1)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run, "x"), -1)
        self.lib.shutdown(again)
        self.assertEqual(stored_status(self.db, run), "failed")
        self.assertEqual(stored_failures(self.db), {run: ["Internal", why]})
        self.assertEqual(self.calls, ["pre-v1"])


if __name__ == "__main__":
    unittest.main()
