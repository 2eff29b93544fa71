"""Two processes on one state database, through the C functions: process A
submits a workflow while its writes fail (the file locked by another
connection past the busy timeout, or I/O errors in A alone), so that A keeps
the definition and the run's suspension to store later; process B then
submits the same workflow id. A definition of B's that differs wins the id:
A's kept one never lands over it. Each run resumes into its own definition
all the same and runs its tool once: B's in B, A's in A and, after a restart,
neither again. An identical definition lands from both, and each run is
approvable once."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

import host_case
from host_case import query, stored_failures, stored_status
import vey_host

def flow(value, pre=None, sleep=0.0, workflow_id="w"):
    """Workflow `workflow_id` whose tool gets `value` after an approval; with
    `pre`, a first tool step gets that (and sleeps `sleep` seconds)."""
    steps = [["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}],
             ["Tool_call", {"tool_name": "add", "input": {"x": value}}]]
    if pre is not None:
        steps.insert(0, ["Tool_call", {"tool_name": "add", "input": {"x": pre, "sleep": sleep}}])
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", steps]}


def serve(db):
    """Process A: a runtime on `db` driven by JSON commands on standard input,
    one reply a line on standard output. A tool call asked to sleep makes the
    file `db` + ".sleeping" first."""
    lib = vey_host.Library()
    calls = []

    def add(_id, request):
        request = json.loads(request)
        if request.get("sleep"):
            open(db + ".sleeping", "w").close()
            time.sleep(request["sleep"])
        calls.append(request["x"])
        return "1"

    lib.store_handler(21, add)
    runtime = lib.init(vey_host.config(db))
    assert runtime, "vey_init failed"
    assert lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 21) == 0
    assert lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"])) == 0
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        if command[0] == "submit":
            reply = lib.json("vey_submit_workflow", runtime, command[1])
        elif command[0] == "submit_each":
            reply = [lib.json("vey_submit_workflow", runtime, definition) for definition in command[1]]
        elif command[0] == "resume":
            reply = lib.json("vey_resume_workflow", runtime, command[1])
        elif command[0] == "approve":
            reply = lib.call("vey_approve_workflow", runtime, command[1], "x")
        elif command[0] == "calls":
            reply = calls
        else:
            break
        print(json.dumps(reply), flush=True)
    lib.shutdown(runtime)


class Two_processes(host_case.Runtime_case):
    """Process A (a child, served by serve()) and process B (this one) on one
    state database."""

    def setUp(self):
        super().setUp()
        self.db = os.path.realpath(self.database())
        self.calls = []
        self.lib.store_handler(21, self.add)
        self.lock = None
        self.a = None
        self.addCleanup(self.end_a)
        self.addCleanup(self.release_lock)

    def add(self, _id, request):
        self.calls.append(json.loads(request)["x"])
        return "1"

    # ---- Process A

    def start_a(self, **env):
        self.a = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), "--serve", self.db],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, **env))
        self.assertEqual(json.loads(self.a.stdout.readline()), "ready")

    def ask_a(self, *command):
        self.tell_a(*command)
        return self.answer_of_a()

    def tell_a(self, *command):
        self.a.stdin.write(json.dumps(command) + "\n")
        self.a.stdin.flush()

    def answer_of_a(self):
        line = self.a.stdout.readline()
        self.assertTrue(line, "process A ended")
        return json.loads(line)

    def end_a(self):
        if self.a is None:
            return
        os.kill(self.a.pid, signal.SIGCONT)
        self.a.stdin.close()
        self.assertEqual(self.a.wait(timeout=60), 0)
        self.a.stdout.close()
        self.a = None

    # ---- The file

    def hold_lock(self):
        self.lock = sqlite3.connect(self.db, isolation_level=None, timeout=0)
        self.lock.execute("BEGIN IMMEDIATE")

    def release_lock(self):
        if self.lock is not None:
            self.lock.execute("ROLLBACK")
            self.lock.close()
            self.lock = None

    def a_stopped(self):
        """Whether every thread of process A has stopped."""
        tasks = "/proc/%d/task" % self.a.pid
        states = []
        for task in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, task, "stat")) as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return all(state in ("T", "t") for state in states)

    def stop_a_holding_no_lock(self):
        """Stops process A at a moment it holds no lock on the file (its retries
        take one briefly), and lets go of the test's own lock."""
        for _ in range(200):
            os.kill(self.a.pid, signal.SIGSTOP)
            self.wait_for(self.a_stopped)
            self.lock.execute("ROLLBACK")
            try:
                self.lock.execute("BEGIN EXCLUSIVE")
                self.lock.execute("ROLLBACK")
                self.lock.close()
                self.lock = None
                return
            except sqlite3.OperationalError:
                self.lock.execute("BEGIN IMMEDIATE")
                os.kill(self.a.pid, signal.SIGCONT)
                time.sleep(0.01)
        self.fail("process A kept a lock on the file")

    # ---- Process B (this one)

    def io_errors(self):
        """Starts A with writes that fail while the file whose path is answered
        exists (from the moment it is made)."""
        flag = self.db + ".failing"
        self.addCleanup(lambda: os.path.exists(flag) and os.unlink(flag))
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        self.start_a(LD_PRELOAD=preload, VEY_FAIL_WRITES_TO=self.db, VEY_FAIL_WRITES_WHILE=flag)
        return flag

    def runtime(self):
        runtime = self.lib.init(vey_host.config(self.db))
        self.assertTrue(runtime)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 21), 0)
        self.register_agent(runtime, tools=["add"])
        return runtime



class Definition_races(Two_processes):
    def race(self, ours, theirs, fail_a, let_b_write, let_a_write):
        """A submits `ours` while `fail_a()` makes its writes fail, B then
        submits `theirs` once `let_b_write()` has run, and A may write again
        once `let_a_write()` has. Answers A's run and B's."""
        fail_a()
        reply = self.ask_a("submit", flow(ours))
        self.assertEqual(reply.get("status"), "ok", reply)
        run_a = reply["workflow_run_id"]
        let_b_write()
        self.assertIsNone(stored_status(self.db, run_a))
        b = self.runtime()
        run_b = self.submit(b, flow(theirs))
        self.assertEqual(stored_status(self.db, run_b), "suspended")
        let_a_write()
        self.b = b
        return run_a, run_b


    def replaced_then_restarted(self, run_a, run_b):
        """B's definition stays stored under the id; A's run resumes into A's
        definition, B's into B's, each once."""
        self.wait_for(lambda: stored_status(self.db, run_a) == "suspended")
        self.assertEqual(self.lib.call("vey_approve_workflow", self.b, run_b, "x"), 0)
        self.assertEqual(self.ask_a("approve", run_a), 0)
        self.assertEqual(self.ask_a("calls"), [1])
        self.end_a()
        self.lib.shutdown(self.b)
        again = self.runtime()
        self.assertEqual([self.lib.call("vey_approve_workflow", again, run, "x") for run in (run_a, run_b)], [-1, -1])
        self.lib.shutdown(again)
        self.assertEqual(self.calls, [2])
        self.assertEqual(stored_failures(self.db), {})
        [(stored,)] = query(self.db, "SELECT def_json FROM workflow_definitions")
        self.assertIn('"x":2', stored)

    def test_a_definition_kept_under_a_lock_never_lands_over_a_newer_one(self):
        self.start_a()
        run_a, run_b = self.race(1, 2, self.hold_lock, self.stop_a_holding_no_lock,
                                 lambda: os.kill(self.a.pid, signal.SIGCONT))
        self.replaced_then_restarted(run_a, run_b)

    def test_a_definition_kept_under_io_errors_never_lands_over_a_newer_one(self):
        flag = self.io_errors()
        run_a, run_b = self.race(1, 2, lambda: open(flag, "w").close(), lambda: None, lambda: os.unlink(flag))
        self.replaced_then_restarted(run_a, run_b)

    def test_an_identical_definition_lands_from_both(self):
        flag = self.io_errors()
        run_a, run_b = self.race(2, 2, lambda: open(flag, "w").close(), lambda: None, lambda: os.unlink(flag))
        self.wait_for(lambda: stored_status(self.db, run_a) == "suspended")
        self.assertEqual(self.ask_a("approve", run_a), 0)
        self.assertEqual(self.lib.call("vey_approve_workflow", self.b, run_b, "x"), 0)
        self.assertEqual(self.ask_a("approve", run_a), -1)
        self.assertEqual(self.ask_a("calls"), [2])
        self.end_a()
        self.lib.shutdown(self.b)
        again = self.runtime()
        self.assertEqual([self.lib.call("vey_approve_workflow", again, run, "x") for run in (run_a, run_b)], [-1, -1])
        self.lib.shutdown(again)
        self.assertEqual(self.calls, [2])
        self.assertEqual([stored_status(self.db, run) for run in (run_a, run_b)], ["completed", "completed"])
        self.assertEqual(stored_failures(self.db), {})


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    else:
        unittest.main()
