"""Workflows, approvals and parallel invocations through the C functions,
against the fake model server, with the state database read back."""

import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import host_case
from host_case import query
import vey_host


def approval(timeout=600.0, roles=()):
    return ["Human_approval", {"prompt_template": "approve {{who}}?", "timeout": timeout,
                               "allowed_roles": list(roles)}]


def tool_step(name, value):
    return ["Tool_call", {"tool_name": name, "input": {"x": value}}]


def workflow(steps, workflow_id="flow", **extra):
    result = {"id": workflow_id, "name": "Flow", "variables": {"who": "Ann"}, "steps": steps}
    result.update(extra)
    return result


def message(role, text=None, tool_calls=None, tool_call_id=None):
    blocks = [["Text_block", {"text": text, "cache_control": None}]] if text else []
    return {"role": [role], "content_blocks": blocks, "tool_calls": tool_calls, "tool_call_id": tool_call_id,
            "name": None, "reasoning_content": None}


class Workflows(host_case.Runtime_case):
    def runtime(self, db=None, owned=True):
        """A runtime with an agent that knows the host tool "add" (x + 1);
        shut down when the test ends unless not `owned`."""
        if owned:
            runtime = self.start(state_db=db or self.database())
        else:
            runtime = self.lib.init(vey_host.config(db, [("main", host_case.PROVIDERS["openai"](self.fake))]))
            self.assertTrue(runtime)
        self.lib.store_handler(7, lambda _id, request: json.dumps(json.loads(request)["x"] + 1))
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7), 0)
        self.register_agent(runtime, tools=["add"])
        return runtime

    def status(self, db, run_id):
        rows = query(db, "SELECT status, checkpoint FROM workflow_states WHERE id = ?", run_id)
        return rows[0] if rows else None

    def submit(self, runtime, definition):
        reply = self.lib.json("vey_submit_workflow", runtime, definition)
        self.assertEqual(reply.get("status"), "ok", reply)
        return reply["workflow_run_id"]

    def test_a_run_calls_tools_and_agents_and_is_stored(self):
        db = self.database()
        runtime = self.runtime(db)
        self.answers("openai", {"text": "it is 3"})
        run_id = self.submit(runtime, workflow(["Sequential", [
            tool_step("add", 2),
            ["Agent_call", {"agent_id": "helper", "prompt_template": "{{who}}: what is {{result}}?"}]]]))
        self.assertEqual(self.status(db, run_id)[0], "completed")
        self.assertEqual(self.status(db, run_id)[1], None)
        user = [m for m in self.bodies()[0]["messages"] if m["role"] == "user"]
        self.assertEqual(user[-1]["content"], "Ann: what is 3?")
        stored = query(db, "SELECT def_json FROM workflow_definitions WHERE workflow_id = 'flow'")
        self.assertEqual(json.loads(stored[0][0])["id"], "flow")

    def test_reading_the_definition(self):
        runtime = self.runtime()
        cases = [
            ("not JSON", "{", "error"),
            ("no variables", {"id": "w", "name": "n"}, "error"),
            ("integer timeout", dict(workflow(["Sequential", []]), timeout=3600), "error"),
            ("float timeout", dict(workflow(["Sequential", []]), timeout=3600.0), "ok"),
            ("no steps", {"id": "w", "name": "n", "variables": {}}, "ok"),
            ("unknown step", workflow(["Teleport", {}]), "error"),
            ("zero parallel limit", workflow(["Sequential", []], parallel_limit=0), "error"),
            ("approval in a parallel", workflow(["Parallel", [approval()]]), "error"),
        ]
        for name, definition, expected in cases:
            with self.subTest(name):
                reply = self.lib.json("vey_submit_workflow", runtime, definition)
                self.assertIn(expected, reply.get("status", "error"), reply)
        refused = self.lib.json("vey_submit_workflow", runtime, workflow(["Parallel", [approval()]]))
        self.assertTrue(refused["error"].startswith("submit_workflow failed: [\"Invalid_input\""), refused)

    def test_runaway_nesting_fails_the_run(self):
        db = self.database()
        runtime = self.runtime(db)
        deep = '["Sequential",[' * 4990 + ']]' * 4990  # as deep as the JSON reader admits
        cases = [
            ("sub-workflow calling itself",
             json.dumps(workflow(["Sub_workflow", {"workflow_id": "flow", "variables": []}]))),
            ("deep sequence", '{"id": "flow", "name": "Flow", "variables": {}, "steps": %s}' % deep),
        ]
        for name, definition in cases:
            with self.subTest(name):
                run_id = self.submit(runtime, definition)
                self.assertEqual(self.status(db, run_id), ("failed", None))
        after = self.submit(runtime, workflow(["Sequential", [tool_step("add", 1)]], workflow_id="other"))
        self.assertEqual(self.status(db, after)[0], "completed")

    def test_a_long_condition_pattern_is_decided_quickly(self):
        db = self.database()
        runtime = self.runtime(db)
        for last, status in (("n", "completed"), ("x", "failed")):
            with self.subTest(last=last):
                # "A" followed by 65534 stacked operators and one letter: the
                # longest pattern the dialect admits, compared with "Ann".
                step = ["Conditional", {"condition": ["Matches", ["Variable", "who"], "A" + "*" * 65534 + last],
                                        "then_step": tool_step("add", 1),
                                        "else_step": tool_step("missing", 1)}]
                _, cpu, _, run_id = vey_host.measured(
                    lambda: self.submit(runtime, workflow(step, workflow_id="long-" + last)))
                self.assertLess(cpu, vey_host.slowed(2.0))
                self.assertEqual(self.status(db, run_id)[0], status)

    def test_large_variables_cost_in_proportion(self):
        # Two variables of 1,000,000 integers each: submitted, suspended at an
        # approval, approved and compared by an Equals condition. Each call
        # adds a small multiple of the text, where copies of the values once
        # added seventy times it.
        code = "db = %r\n" % self.database() + r"""
import sqlite3
runtime = lib.init(vey_host.config(db))
values = list(range(1000000))
definition = {"id": "big", "name": "Big", "variables": {"a": values, "b": values}, "steps": ["Sequential", [
    ["Human_approval", {"prompt_template": "ok?", "timeout": 600.0, "allowed_roles": ["lead"]}],
    ["Conditional", {"condition": ["Equals", ["Variable", "a"], ["Variable", "b"]],
                     "then_step": ["Sequential", []],
                     "else_step": ["Tool_call", {"tool_name": "missing", "input": None}]}]]]}
text = json.dumps(definition).encode()
_, _, submitted, reply = vey_host.measured(lambda: lib.json("vey_submit_workflow", runtime, text))
run_id = reply["workflow_run_id"]
def state():
    with sqlite3.connect(db) as c:
        status, checkpoint = c.execute("SELECT status, checkpoint FROM workflow_states WHERE id = ?", (run_id,)).fetchone()
    return status, checkpoint and json.loads(checkpoint)["variables"][:2] == [["a", values], ["b", values]]
suspended = state()
_, _, approved, code = vey_host.measured(lambda: lib.call("vey_approve_workflow", runtime, run_id, "lead"))
lib.shutdown(runtime)
print(json.dumps({"text": len(text), "submitted": submitted, "approved": approved, "code": code,
                  "suspended": suspended, "completed": state()}))
"""
        figures = vey_host.run_host(code)
        self.assertEqual(figures["suspended"], ["suspended", True])
        self.assertEqual((figures["code"], figures["completed"]), (0, ["completed", None]))
        if not vey_host.sanitized():
            for call in ("submitted", "approved"):
                self.assertLess(figures[call], 20 * figures["text"], call)

    def test_approval_after_a_restart(self):
        db = self.database()
        runtime = self.runtime(db, owned=False)
        run_id = self.submit(runtime, workflow(["Sequential", [
            tool_step("add", 1), approval(roles=["lead", "ops"]), tool_step("add", 10)]]))
        status, checkpoint = self.status(db, run_id)
        self.assertEqual(status, "suspended")
        self.assertEqual(json.loads(checkpoint)["step_path"], [1])
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, run_id, "dev"), -1)
        resumed = self.lib.json("vey_resume_workflow", runtime, run_id)
        self.assertIn("Permission_denied", resumed["error"])
        self.lib.shutdown(runtime)

        again = self.runtime(db)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "ops"), 0)
        self.assertEqual(self.status(db, run_id), ("completed", None))
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "ops"), -1)
        # The same run id is still unknown elsewhere; the legacy status and
        # cancel functions stay as they were.
        self.assertEqual(self.lib.json("vey_workflow_status", again, run_id), {"run_id": run_id, "status": "unknown"})
        self.assertEqual(self.lib.call("vey_workflow_cancel", again, run_id), -1)

    def test_resume_without_roles_and_suspending_again(self):
        db = self.database()
        runtime = self.runtime(db)
        run_id = self.submit(runtime, workflow(["Sequential", [approval(), approval(), tool_step("add", 4)]]))
        first = self.lib.json("vey_resume_workflow", runtime, run_id)
        self.assertEqual(first, {"status": "ok", "result": None})
        status, checkpoint = self.status(db, run_id)
        self.assertEqual((status, json.loads(checkpoint)["step_path"]), ("suspended", [1]))
        done = self.lib.json("vey_resume_workflow", runtime, run_id)
        self.assertEqual(done["result"]["outputs"], [["result", [5]]])
        self.assertEqual(done["result"]["status"], ["Success"])
        missing = self.lib.json("vey_resume_workflow", runtime, "nope")
        self.assertEqual(missing["error"], 'resume_workflow failed: ["Invalid_input","Workflow not found"]')

    def test_deadlines_fire_between_calls(self):
        db = self.database()
        runtime = self.runtime(db)
        run_id = self.submit(runtime, workflow(["Sequential", [approval(timeout=0.3)]]))
        self.assertEqual(self.status(db, run_id)[0], "suspended")
        for _ in range(100):
            if self.status(db, run_id)[0] != "suspended":
                break
            time.sleep(0.05)
        self.assertEqual(self.status(db, run_id)[0], "failed")
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, run_id, "x"), -1)
        # A deadline already past when the run suspends arms nothing: the run
        # waits, and an approval continues it.
        past = self.submit(runtime, workflow(["Sequential", [approval(timeout=0.0, roles=["x"]), tool_step("add", 1)]],
                                             workflow_id="past"))
        time.sleep(0.2)
        self.assertEqual(self.status(db, past)[0], "suspended")
        self.assertEqual(self.lib.call("vey_approve_workflow", runtime, past, "x"), 0)
        self.assertEqual(self.status(db, past), ("completed", None))
        # A very long deadline does not keep the runtime from closing.
        self.submit(runtime, workflow(["Sequential", [approval(timeout=1e300)]], workflow_id="long"))

    def events(self, db):
        return [json.loads(payload)[0] for (payload,) in query(db, "SELECT payload FROM events ORDER BY timestamp")]

    def test_an_approval_refused_before_the_run_is_taken_grants_nothing(self):
        db = self.database()
        runtime = self.runtime(db, owned=False)
        run_id = self.submit(runtime, workflow(["Sequential", [approval(roles=["lead"]), tool_step("add", 1)]]))
        self.lib.shutdown(runtime)
        # A row of an older file, naming no definition of its own, whose id's
        # stored definition no longer decodes: the reloaded run cannot resume.
        with sqlite3.connect(db) as c:
            c.execute("UPDATE workflow_states SET definition_digest = NULL")
            c.execute("UPDATE workflow_definitions SET def_json = '{}'")
        again = self.runtime(db, owned=False)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "dev"), -1)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "lead"), -1)
        self.assertEqual(self.status(db, run_id)[0], "suspended")
        self.lib.shutdown(again)
        self.assertEqual(self.events(db).count("Approval_granted"), 0)

    def test_two_runtimes_on_one_database_resume_a_run_once(self):
        db = self.database()
        first = self.runtime(db, owned=False)
        runs = [self.submit(first, workflow(["Sequential", [approval(roles=["x"]), tool_step("add", 1)]]))
                for _ in range(2)]
        second = self.runtime(db, owned=False)
        added = []
        self.lib.store_handler(7, lambda _id, request: added.append(1) or json.dumps(json.loads(request)["x"] + 1))
        # Approved in one, then approved or resumed in the other: one answer
        # of success, one continuation.
        self.assertEqual(self.lib.call("vey_approve_workflow", first, runs[0], "x"), 0)
        self.assertEqual(self.lib.call("vey_approve_workflow", second, runs[0], "x"), -1)
        self.assertEqual(self.lib.call("vey_approve_workflow", second, runs[1], "x"), 0)
        refused = self.lib.json("vey_resume_workflow", first, runs[1])
        self.assertEqual(refused["error"], 'resume_workflow failed: ["Invalid_input","Workflow is not suspended"]')
        self.assertEqual(len(added), 2)
        for run_id in runs:
            self.assertEqual(self.status(db, run_id), ("completed", None))
        self.lib.shutdown(first)
        self.lib.shutdown(second)
        kinds = self.events(db)
        self.assertEqual((kinds.count("Approval_granted"), kinds.count("Workflow_completed")), (2, 2))

    def test_a_changed_definition_does_not_reach_a_suspended_run(self):
        db = self.database()
        runtime = self.runtime(db, owned=False)
        self.answers("openai", {"text": "old answer"})
        waits = workflow(["Sequential", [approval(roles=["x"]), ["Agent_call", {"agent_id": "helper", "prompt_template": "old"}]]],
                         workflow_id="same")
        changed = workflow(["Sequential", [approval(roles=["x"]), ["Agent_call", {"agent_id": "helper", "prompt_template": "new"}]]],
                           workflow_id="same")
        run_id = self.submit(runtime, waits)
        self.submit(runtime, waits)  # the same definition again is accepted
        refusal = ('submit_workflow failed: ["Invalid_input","Workflow \'same\' has suspended runs, which resume into '
                   'its registered definition; a changed definition needs another id"]')
        self.assertEqual(self.lib.json("vey_submit_workflow", runtime, changed), {"error": refusal})
        self.lib.shutdown(runtime)
        # After a restart too; another id takes the changed definition.
        again = self.runtime(db)
        self.assertEqual(self.lib.json("vey_submit_workflow", again, changed), {"error": refusal})
        self.submit(again, dict(changed, id="same-v2"))
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "x"), 0)
        user = [m for m in self.bodies()[0]["messages"] if m["role"] == "user"]
        self.assertEqual(user[-1]["content"], "old")
        stored = query(db, "SELECT def_json FROM workflow_definitions WHERE workflow_id = 'same'")
        self.assertEqual(json.loads(stored[0][0])["steps"][1][1][1]["prompt_template"], "old")

    def recording_runtime(self, db, owned=True):
        """A runtime whose host tool "record" notes each input and answers it."""
        runtime = self.runtime(db, owned)
        calls = []
        self.lib.store_handler(8, lambda _id, request: calls.append(json.loads(request)) or request)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "record", "notes", "{}", 8), 0)
        self.register_agent(runtime, tools=["add", "record"])
        return runtime, calls

    def test_templates_that_would_expand_past_the_limit_fail_the_run(self):
        db = self.database()
        runtime, calls = self.recording_runtime(db, owned=False)
        # Each variable holds ten placeholders of the next: 10^8 bytes in all.
        tenfold = {"a%d" % i: "{{a%d}}" % (i + 1) * 10 for i in range(8)}
        tenfold["a8"] = "x"
        steps = [
            ["Tool_call", {"tool_name": "record", "input": {"v": "{{a0}}"}}],
            ["Human_approval", {"prompt_template": "{{a0}}", "timeout": 60.0, "allowed_roles": []}],
        ]
        for index, step in enumerate(steps):
            with self.subTest(step[0]):
                definition = dict(workflow(step, workflow_id="grow-%d" % index), variables=tenfold)
                _, _, added, run_id = vey_host.measured(lambda: self.submit(runtime, definition))
                self.assertEqual(self.status(db, run_id), ("failed", None))
                if not vey_host.sanitized():
                    # Refused before the chain is built: its last 6 MB took 118 MB.
                    self.assertLess(added, 16 << 20)
        self.assertEqual(calls, [])
        self.lib.shutdown(runtime)
        payloads = [p for (p,) in query(db, "SELECT payload FROM events")]
        failures = [json.loads(p) for p in payloads if json.loads(p)[0] == "Workflow_failed"]
        self.assertEqual(len(failures), 2)
        self.assertIn('Template \\"{{a0}}\\" expands past the limit of 16777216 bytes (16 MiB)', json.dumps(failures))
        self.assertLess(max(len(p) for p in payloads), 100_000)

    def test_branches_and_elements_take_their_turns_in_order(self):
        runtime, calls = self.recording_runtime(self.database())
        branches = ["Parallel", [["Tool_call", {"tool_name": "record", "input": {"i": i}}] for i in range(8)]]
        for _ in range(50):
            del calls[:]
            self.submit(runtime, workflow(branches, parallel_limit=1))
            self.assertEqual([c["i"] for c in calls], list(range(8)))
        del calls[:]
        each = ["Map_reduce", {"over": "items", "step": ["Tool_call", {"tool_name": "record", "input": {"i": "{{items}}"}}],
                               "reduce": ["Collect_all"]}]
        self.submit(runtime, dict(workflow(each), variables={"items": list(range(8))}))
        self.assertEqual([c["i"] for c in calls], [str(i) for i in range(8)])

    def test_a_long_sequential_sees_every_earlier_output_and_stores_each_step(self):
        db = self.database()
        runtime, calls = self.recording_runtime(db)
        rows = []

        def record(_id, request):
            calls.append(json.loads(request))
            rows.extend(query(db, "SELECT status, checkpoint FROM workflow_states"))
            return request

        self.lib.store_handler(8, record)
        self.assertEqual(self.lib.call("vey_register_tool", runtime, "echo", "echoes", "{}"), 0)
        self.register_agent(runtime, tools=["add", "record", "echo"])
        big = "b" * 100_000
        steps = [["Tool_call", {"tool_name": "echo", "input": "{{big}}%d" % i}] for i in range(300)]
        steps.append(["Tool_call", {"tool_name": "record",
                                    "input": {"first": "{{result}}", "last": "{{result_299}}", "n": "{{result_300}}"}}])
        run_id = self.submit(runtime, dict(workflow(["Sequential", steps]), variables={"big": big}))
        self.assertEqual(self.status(db, run_id), ("completed", None))
        self.assertEqual(calls, [{"first": big + "0", "last": big + "299", "n": "{{result_300}}"}])
        # The last step found the run stored after the one before it: the run's
        # own variables and that step's output, not the outputs before.
        [(status, checkpoint)] = rows
        self.assertEqual(status, "running")
        self.assertEqual(json.loads(checkpoint), {"workflow_id": "flow", "step_path": [299],
                                                  "variables": [["big", big]], "step_results": [big + "299"],
                                                  "allowed_roles": None})


PEER = r"""
import os, time
calls = []
release = None


def add(_id, request):
    x = json.loads(request)["x"]
    calls.append(x)
    if x == 99:  # the host dies in the middle of a run
        os._exit(3)
    if x == 77:  # the host works until told to go on
        while not os.path.exists(release):
            time.sleep(0.01)
    return json.dumps(x + 1)


lib.store_handler(7, add)
runtime = None
for line in sys.stdin:
    command = json.loads(line)
    op = command["op"]
    if op == "init":
        release = command.get("release")
        runtime = lib.init(vey_host.config(command["db"]))
        lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7)
        lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"]))
        reply = {"ok": bool(runtime)}
    elif op == "approve":
        reply = {"code": lib.call("vey_approve_workflow", runtime, command["run"], command["approver"])}
    elif op == "submit":
        reply = lib.json("vey_submit_workflow", runtime, command["definition"])
    elif op == "calls":
        reply = {"calls": calls}
    elif op == "shutdown":
        lib.shutdown(runtime)
        reply = {}
    print(json.dumps(reply), flush=True)
"""


class Peer(vey_host.Host_process):
    """Another host process driving the library, one command at a time: its
    tool "add" (handler 7) answers x + 1, exits the process for 99 and waits
    for the file `release` given at init for 77."""

    def __init__(self, test):
        super().__init__(PEER)
        test.addCleanup(self.close)


class Claims(host_case.Runtime_case):
    """Runtimes in one process and in two processes on one state database:
    each suspension is taken once, a locked database is waited for, and a
    run taken by a process that died waits again."""

    def setUp(self):
        super().setUp()
        self.open = []
        self.addCleanup(lambda: [self.close_runtime(r) for r in list(self.open)])
        self.calls = []  # the inputs of "add" in this process's runtimes
        self.lib.store_handler(7, lambda _id, request: self.calls.append(json.loads(request)["x"]) or
                               json.dumps(json.loads(request)["x"] + 1))

    def open_runtime(self, db):
        """A runtime on `db`, shut down by close_runtime or when the test ends."""
        runtime = self.lib.init(vey_host.config(db, [("main", host_case.PROVIDERS["openai"](self.fake))]))
        self.assertTrue(runtime)
        self.open.append(runtime)
        return runtime

    def close_runtime(self, runtime):
        self.open.remove(runtime)
        self.lib.shutdown(runtime)

    def counting_runtime(self, db):
        """A runtime with the tool "add" (x + 1), which notes its inputs in self.calls."""
        runtime = self.open_runtime(db)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7), 0)
        self.register_agent(runtime, tools=["add"])
        return runtime

    def submit(self, runtime, definition):
        reply = self.lib.json("vey_submit_workflow", runtime, definition)
        self.assertEqual(reply.get("status"), "ok", reply)
        return reply["workflow_run_id"]

    def wait_for(self, condition, seconds=30.0):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain")
            time.sleep(0.01)

    def stored(self, db, run_id):
        return query(db, "SELECT status FROM workflow_states WHERE id = ?", run_id)[0][0]

    def events(self, db, kind):
        return query(db, "SELECT count(*) FROM events WHERE payload LIKE ?", '["%s"%%' % kind)[0][0]

    def test_an_approval_of_an_earlier_suspension_runs_nothing(self):
        db = self.database()
        submitter = self.counting_runtime(db)
        run_id = self.submit(submitter, workflow(["Sequential", [
            approval(timeout=5.0, roles=["b"]), tool_step("add", 1), approval(roles=["c"]), tool_step("add", 10)]]))
        self.close_runtime(submitter)
        # A runtime in another process and two here hold the run at the first
        # approval, each with that approval's deadline armed when it opened
        # (the slow start of the other process first).
        peer = Peer(self)
        self.assertEqual(peer.ask(op="init", db=db), {"ok": True})
        second = self.counting_runtime(db)
        opened = time.monotonic()
        first = self.counting_runtime(db)
        self.assertEqual(self.lib.call("vey_approve_workflow", first, run_id, "b"), 0)
        self.assertEqual(self.calls, [1])
        self.assertEqual(self.lib.call("vey_approve_workflow", second, run_id, "b"), -1)
        self.assertEqual(peer.ask(op="approve", run=run_id, approver="b"), {"code": -1})
        self.assertEqual((self.calls, peer.ask(op="calls")), ([1], {"calls": []}))
        # Their deadlines of the first approval pass; the run waits at the second.
        # (The deadline leaves a busy machine time to open the runtimes.)
        time.sleep(max(0.0, opened + 6.0 - time.monotonic()))
        self.assertEqual(self.stored(db, run_id), "suspended")
        self.assertEqual(self.lib.call("vey_approve_workflow", first, run_id, "c"), 0)
        self.assertEqual(self.calls, [1, 10])
        self.assertEqual(self.stored(db, run_id), "completed")
        peer.close()
        self.close_runtime(second)
        self.close_runtime(first)
        self.assertEqual((self.events(db, "Approval_granted"), self.events(db, "Approval_timeout")), (2, 0))

    def test_a_locked_database_is_waited_for_and_each_run_is_taken_once(self):
        db = self.database()
        first = self.counting_runtime(db)
        definition = workflow(["Sequential", [approval(roles=["x"]), tool_step("add", 1)]])
        runs = [self.submit(first, definition) for _ in range(8)]
        second = self.counting_runtime(db)
        peer = Peer(self)
        self.assertEqual(peer.ask(op="init", db=db), {"ok": True})
        holder = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
        answers = []
        for index, run_id in enumerate(runs):
            # A backup holds the write lock a moment while the first runs are
            # approved here and in the other process at once.
            if index < 2:
                holder.execute("BEGIN IMMEDIATE")
                threading.Timer(0.3, holder.execute, ["ROLLBACK"]).start()
            peer.send(op="approve", run=run_id, approver="x")
            here = self.lib.call("vey_approve_workflow", first, run_id, "x")
            there = peer.reply()["code"]
            late = self.lib.call("vey_approve_workflow", second, run_id, "x")
            answers.append(sorted([here, there, late]))
            self.assertEqual(self.stored(db, run_id), "completed")
        holder.close()
        self.assertEqual(answers, [[-1, -1, 0]] * len(runs))
        self.assertEqual(len(self.calls) + len(peer.ask(op="calls")["calls"]), len(runs))
        peer.close()
        self.close_runtime(second)
        self.close_runtime(first)
        self.assertEqual(self.events(db, "Approval_granted"), len(runs))

    def test_a_run_taken_by_a_process_that_died_waits_again(self):
        db = self.database()
        release = os.path.join(self.directory, "release-" + os.path.basename(db))
        first = self.counting_runtime(db)
        dying = self.submit(first, workflow(["Sequential", [approval(roles=["x"]), tool_step("add", 99),
                                                            tool_step("add", 5)]]))
        working = self.submit(first, workflow(["Sequential", [approval(roles=["x"]), tool_step("add", 77)]],
                                              workflow_id="slow"))
        # Another process takes both: it dies inside the first and is still
        # at work on the second when a runtime opens the database here.
        survivor = Peer(self)
        self.addCleanup(lambda: open(release, "w").close())  # before the survivor is closed
        self.assertEqual(survivor.ask(op="init", db=db, release=release), {"ok": True})
        survivor.send(op="approve", run=working, approver="x")
        self.wait_for(lambda: self.stored(db, working) == "running")
        doomed = Peer(self)
        self.assertEqual(doomed.ask(op="init", db=db), {"ok": True})
        # A run never suspended, cut off after its first step, stays as it was.
        never = doomed.ask(op="submit", definition=workflow(["Sequential", [tool_step("add", 1), tool_step("add", 99)]],
                                                            workflow_id="never"))
        self.assertIsNone(never)
        doomed = Peer(self)
        self.assertEqual(doomed.ask(op="init", db=db), {"ok": True})
        self.assertIsNone(doomed.ask(op="approve", run=dying, approver="x"))
        doomed.process.wait(timeout=60)
        self.assertEqual(self.stored(db, dying), "running")
        self.assertEqual(self.lib.call("vey_approve_workflow", first, dying, "x"), -1)
        [(never_run,)] = query(db, "SELECT id FROM workflow_states WHERE status = 'running' AND claim_holder IS NULL")

        again = self.counting_runtime(db)
        self.assertEqual(self.stored(db, dying), "suspended")
        self.assertEqual(self.stored(db, working), "running")
        self.assertEqual(self.stored(db, never_run), "running")
        self.assertEqual(self.lib.call("vey_approve_workflow", again, working, "x"), -1)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, dying, "x"), 0)
        self.assertEqual(self.calls, [99, 5])
        self.assertEqual(self.stored(db, dying), "completed")
        with open(release, "w"):
            pass
        self.assertEqual(survivor.reply(), {"code": 0})
        self.assertEqual(self.stored(db, working), "completed")

    def test_a_run_as_deep_as_a_submit_accepts_is_approved_after_a_restart(self):
        db = self.database()
        deep = "[" * 9998 + "]" * 9998  # the definition's object and variables make 10,000 levels
        text = ('{"id": "deep", "name": "Deep", "variables": {"v": %s}, "steps": %s}'
                % (deep, json.dumps(["Sequential", [approval(roles=["x"]), tool_step("add", 1)]])))
        runtime = self.open_runtime(db)
        run_id = self.submit(runtime, text)
        self.close_runtime(runtime)
        again = self.counting_runtime(db)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, run_id, "x"), 0)
        self.assertEqual((self.calls, self.stored(db, run_id)), ([1], "completed"))


def sub_workflow(workflow_id):
    return ["Sub_workflow", {"workflow_id": workflow_id, "variables": []}]


@contextlib.contextmanager
def busy_processes(count=4):
    """Processes that keep cores busy while the block runs."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


class Workflow_bounds(host_case.Runtime_case):
    """The work one run may do and the threads its Parallels hold, through
    vey_submit_workflow."""

    LINE_THREADS = 64

    def runtime(self, db):
        """A runtime with the host tool "add" (x + 1, its calls counted in
        self.calls), the tool "echo" that the library answers, and the
        workflow step "record" noting its input in self.recorded."""
        runtime = self.lib.init(vey_host.config(db, [("main", host_case.PROVIDERS["openai"](self.fake))]))
        self.assertTrue(runtime)
        self.addCleanup(self.shutdown, runtime)
        self.calls = 0
        self.recorded = []

        def add(_id, request):
            self.calls += 1
            return json.dumps(json.loads(request)["x"] + 1)

        def record(_id, request):
            self.recorded.append(json.loads(request)["i"])
            return request

        self.lib.store_handler(9, add)
        self.lib.store_handler(10, record)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 9), 0)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "record", "notes", "{}", 10), 0)
        self.assertEqual(self.lib.call("vey_register_tool", runtime, "echo", "echoes", "{}"), 0)
        self.register_agent(runtime, tools=["add", "record", "echo"])
        return runtime

    def shutdown(self, runtime):
        """Shuts the runtime down, once."""
        if runtime not in getattr(self, "closed", []):
            self.closed = getattr(self, "closed", []) + [runtime]
            self.lib.shutdown(runtime)

    def submit(self, runtime, db, workflow_id, steps, **extra):
        """The stored status of a run of `steps` (a step, or its JSON text)."""
        steps_text = steps if isinstance(steps, str) else json.dumps(steps)
        definition = dict({"id": workflow_id, "name": workflow_id, "variables": {}}, **extra)
        text = json.dumps(definition)[:-1] + ', "steps": %s}' % steps_text
        reply = self.lib.json("vey_submit_workflow", runtime, text)
        self.assertEqual(reply.get("status"), "ok", reply)
        return query(db, "SELECT status FROM workflow_states WHERE id = ?", reply["workflow_run_id"])[0][0]

    def failures(self, db):
        """The errors of the Workflow_failed events stored (after a shutdown)."""
        payloads = [json.loads(p) for (p,) in query(db, "SELECT payload FROM events")]
        return [json.dumps(p) for p in payloads if p[0] == "Workflow_failed"]

    def fan(self, runtime, db, levels, leaf):
        """The status of F_levels, F_k being a Parallel of two runs of
        F_(k-1) and F_0 `leaf`. The definitions are registered from the top
        down: each of those runs ends at once, finding no F below it."""
        steps = {"F0": leaf}
        for k in range(1, levels + 1):
            steps["F%d" % k] = ["Parallel", [sub_workflow("F%d" % (k - 1))] * 2]
        for k in range(levels, -1, -1):
            self.submit(runtime, db, "F%d" % k, steps["F%d" % k])
        return self.submit(runtime, db, "F%d" % levels, steps["F%d" % levels])

    def test_a_workflow_running_itself_twice_in_parallel_fails_at_the_recursion_bound(self):
        db = self.database()
        runtime = self.runtime(db)
        status = self.submit(runtime, db, "Y", ["Parallel", [tool_step("add", 1), sub_workflow("Y"), sub_workflow("Y")]])
        self.assertEqual(status, "failed")
        # One call per run of Y; without the bound, 2^64 runs.
        self.assertGreater(self.calls, 0)
        self.assertLessEqual(self.calls, 10001)
        # Nothing of the run is left to wait for.
        start = time.monotonic()
        self.shutdown(runtime)
        self.assertLess(time.monotonic() - start, 30.0)
        [failure] = self.failures(db)
        self.assertIn("Workflow run exceeded the limit of 10000 runs of a workflow already on its own call stack "
                      "(sub-workflow 'Y')", failure)

    def test_nested_parallels_hold_a_bounded_number_of_threads(self):
        db = self.database()
        runtime = self.runtime(db)
        before = vey_host.threads()
        echo = ["Tool_call", {"tool_name": "echo", "input": 1}]
        chain = '["Parallel", [' * 4990 + json.dumps(echo) + "]]" * 4990
        # 16,384 tool calls; a thread per waiting branch would be 16,383.
        _, peak, statuses = vey_host.with_peak_threads(lambda: (
            self.fan(runtime, db, 14, echo), self.submit(runtime, db, "chain", chain),
            self.submit(runtime, db, "ordinary", tool_step("add", 1))), every=0.002)
        self.assertEqual(statuses, ("completed", "failed", "completed"))
        # A few more: the sampling thread, and daemons a runtime starts on use.
        self.assertLessEqual(peak, before + self.LINE_THREADS + 4, (before, peak))
        self.shutdown(runtime)
        failures = "\n".join(self.failures(db))
        self.assertIn("Workflow steps nested deeper than 256 levels", failures)

    def test_nested_branches_at_limit_one_run_in_order_under_load(self):
        db = self.database()
        runtime = self.runtime(db)
        leaves = iter(range(27))

        def tree(depth):
            if depth == 0:
                return ["Tool_call", {"tool_name": "record", "input": {"i": next(leaves)}}]
            return ["Parallel", [tree(depth - 1) for _ in range(3)]]

        nested = tree(3)
        with busy_processes():
            for repetition in range(20):
                del self.recorded[:]
                self.assertEqual(self.submit(runtime, db, "nested", nested, parallel_limit=1), "completed")
                self.assertEqual(self.recorded, list(range(27)), repetition)


class Approvals(host_case.Runtime_case):
    def pending(self, db, key, agent="helper"):
        """Stores a paused call of "deploy" in the approvals table, as a paused run leaves it."""
        conversation = {"messages": [
            message("System", "You are terse."), message("User", "ship it"),
            message("Assistant", tool_calls=[{"id": "call_9", "name": "deploy", "arguments": {"x": 1}}])],
            "metadata": []}
        payload = {"persist_id": key, "runtime_run_id": "r", "agent_id": agent, "tool_name": "deploy",
                   "tool_input": {"x": 1}, "conv_snapshot": conversation,
                   "engine_pending_payload": {}, "expires_at": time.time() + 600, "created_at": time.time()}
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO approvals (run_id, agent_id, payload, created_at, expires_at) VALUES (?,?,?,?,?)",
                      (key, agent, json.dumps(payload), time.time(), time.time() + 600))

    def test_resume_codes_and_the_continued_conversation(self):
        db = self.database()
        runtime = self.start(state_db=db)
        self.register_agent(runtime, tools=["deploy"])
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k", '"Maybe"'), -2)
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k", "not json"), -1)
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k", '"Approved"'), -1)

        self.pending(db, "k1")
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k1",
                                       {"tag": "Rejected", "reason": "no"}), 0)
        self.assertEqual(query(db, "SELECT count(*) FROM approvals"), [(0,)])
        self.assertEqual(self.fake.requests(), [])

        self.pending(db, "k2")
        self.answers("openai", {"text": "deployed"})
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k2", '"Approved"'), 0)
        messages = self.bodies()[0]["messages"]
        tool = [m for m in messages if m["role"] == "tool"]
        self.assertEqual(tool[0]["tool_call_id"], "call_9")
        self.assertEqual(json.loads(tool[0]["content"]),
                         {"status": "approved", "message": "approval granted for deploy"})
        self.assertEqual(messages[-1], {"role": "user", "content": "Approval resolved; please continue."})
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k2", '"Approved"'), -1)

    def test_register_approval_handler_codes(self):
        runtime = self.start()
        self.register_agent(runtime)
        cases = [
            ({"mode": "webhook", "url": "http://127.0.0.1:1/hook"}, 0),
            ({"mode": "sync_callback", "handler_id": 3}, 0),
            ({"mode": "Webhook", "url": "http://127.0.0.1:1/hook"}, -1),
            ({"mode": "webhook"}, -1),
            ({"mode": "webhook", "url": "u", "timeout_sec": 30}, -1),
            ({"mode": "sync_callback"}, -1),
            ("{", -1),
        ]
        for config, code in cases:
            with self.subTest(config):
                self.assertEqual(self.lib.call("vey_register_approval_handler", runtime, config), code)


class Parallel(host_case.Runtime_case):
    def test_policies_and_limits(self):
        runtime = self.start()
        self.register_agent(runtime, agent_id="a")
        self.register_agent(runtime, agent_id="b")
        self.fake.script({"default": {"openai": {"text": "hello"}}})
        specs = [{"agent_id": "a", "input": "one"}, {"agent_id": "ghost"}, {"agent_id": "b"}]
        go_on = self.lib.json("vey_invoke_parallel", runtime,
                              {"specs": specs, "failure_policy": "Continue_on_failure", "parallel_limit": 1})
        self.assertEqual(go_on["status"], "ok")
        self.assertEqual([s["agent_id"] for s in go_on["successes"]], ["a", "b"])
        self.assertEqual(go_on["successes"][0]["result"], {"text": "hello", "tool_calls": None})
        self.assertEqual(go_on["failures"], [{"agent_id": "ghost", "error": ["Invalid_input", "Agent not found: ghost"]}])
        self.assertIsNone(go_on["merged"])

        fast = self.lib.json("vey_invoke_parallel", runtime, {"specs": specs})
        self.assertEqual(fast, {"error": '["Invalid_input","Agent not found: ghost"]'})
        for limit in (0, -1):
            with self.subTest(limit=limit):
                refused = self.lib.json("vey_invoke_parallel", runtime, {"specs": specs, "parallel_limit": limit})
                self.assertIn("parallel_limit", refused["error"])
        self.assertIn("error", self.lib.json("vey_invoke_parallel", runtime, {"specs": [{"input": "x"}]}))
        self.assertEqual(self.lib.json("vey_invoke_parallel", runtime, {"specs": []}),
                         {"status": "ok", "successes": [], "failures": [], "merged": None})


def with_infinity(value):
    """The JSON text of `value` with the strings "INF" and "-INF" written as
    1e400 and -1e400, which read as infinite floats."""
    return json.dumps(value).replace('"INF"', "1e400").replace('"-INF"', "-1e400")


class Refused_inputs(host_case.Runtime_case):
    """Inputs that cannot be acted on are refused before anything is taken:
    a decision keeps its pending approval, a definition is neither stored nor
    run."""

    def test_a_refused_decision_leaves_the_pending_approval_in_place(self):
        db = self.database()
        runtime = self.lib.init(vey_host.config(db, [("main", host_case.PROVIDERS["openai"](self.fake))]))
        self.assertTrue(runtime)
        self.register_agent(runtime, tools=["deploy"])
        Approvals.pending(self, db, "k1")
        self.answers("openai", {"text": "deployed"})
        refused = [b'{"tag":"Escalated","target":"\xff\xfe"}', b'{"tag":"Rejected","reason":"\xc3"}',
                   b'{"tag":"Modified","new_input":{"x":1e400}}', b'{"tag":"Modified","new_input":["\xed\xa0\x80"]}']
        for decision in refused:
            with self.subTest(decision):
                self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k1", decision), -2)
                self.assertEqual(query(db, "SELECT count(*) FROM approvals"), [(1,)])
        self.assertEqual(self.fake.requests(), [])
        # A valid decision resumes the same pending approval afterwards.
        self.assertEqual(self.lib.call("vey_resume_approval", runtime, "k1",
                                       {"tag": "Escalated", "target": "ops"}), 0)
        self.assertEqual(query(db, "SELECT count(*) FROM approvals"), [(0,)])
        tool = [m for m in self.bodies()[0]["messages"] if m["role"] == "tool"]
        self.assertEqual(json.loads(tool[0]["content"]), {"status": "escalated", "target": "ops"})
        self.lib.shutdown(runtime)
        kinds = [json.loads(p)[0] for (p,) in query(db, "SELECT payload FROM events")]
        self.assertEqual([k for k in kinds if k.startswith("Approval_")], ["Approval_escalated"])

    def test_a_refused_decision_is_traced_as_one_that_does_not_read(self):
        code = "runtime = lib.init(json.loads(sys.argv[1]))\n" \
               "code = lib.call('vey_resume_approval', runtime, 'k', b'{\"tag\":\"Escalated\",\"target\":\"\\xff\"}')\n" \
               "lib.shutdown(runtime)\nprint(code)\n"
        env = dict(os.environ, VEY_FFI_DEBUG="1")
        code = "sys.argv[1:] = [%r]\n" % json.dumps(vey_host.config(":memory:")) + code
        answered, lines = vey_host.run_host(code, env=env, stderr=True)
        self.assertEqual(answered, -2)
        self.assertIn("[do_resume_approval] outcome parse error: approval outcome: target is not valid UTF-8", lines)

    def submit_refused(self, runtime, db, text):
        reply = self.lib.json("vey_submit_workflow", runtime, text)
        self.assertEqual(query(db, "SELECT count(*) FROM workflow_definitions"), [(0,)])
        self.assertEqual(query(db, "SELECT count(*) FROM workflow_states"), [(0,)])
        return reply.get("error")

    def test_steps_that_do_not_read_are_refused_rather_than_dropped(self):
        db = self.database()
        runtime = self.start(state_db=db)
        cases = [
            ("string timeout", ["Sequential", [approval(timeout="5.0")]], "Types.workflow_step.timeout"),
            ("null timeout", approval(timeout=None), "Types.workflow_step.timeout"),
            ("unknown constructor", ["Teleport", {}], "Types.workflow_step"),
            ("not a step", {"Sequential": []}, "Types.workflow_step"),
        ]
        for name, steps, why in cases:
            with self.subTest(name):
                self.assertEqual(self.submit_refused(runtime, db, workflow(steps)),
                                 'key "steps" is not a workflow step: ' + why)
        # Absent or null, the steps are an empty sequence, as before.
        for definition in ({"id": "w", "name": "n", "variables": {}},
                           {"id": "w", "name": "n", "variables": {}, "steps": None}):
            reply = self.lib.json("vey_submit_workflow", runtime, definition)
            self.assertEqual(reply.get("status"), "ok", reply)
            self.assertEqual(query(db, "SELECT status FROM workflow_states WHERE id = ?", reply["workflow_run_id"]),
                             [("completed",)])

    def test_non_finite_numbers_are_refused_where_they_are(self):
        db = self.database()
        runtime = self.start(state_db=db)
        cases = [
            ("timeout", dict(workflow(["Sequential", []]), timeout="INF"), "/timeout"),
            ("approval timeout", workflow(["Sequential", [approval(timeout="INF")]]), "/steps/1/0/1/timeout"),
            ("variable", dict(workflow(["Sequential", []]), variables={"who": "Ann", "n": [1, {"m": "-INF"}]}),
             "/variables/n/1/m"),
            ("tool input", workflow(["Tool_call", {"tool_name": "add", "input": {"x": "INF"}}]), "/steps/1/input/x"),
        ]
        for name, definition, where in cases:
            with self.subTest(name):
                error = self.submit_refused(runtime, db, with_infinity(definition))
                self.assertEqual(error, 'submit_workflow failed: ["Invalid_input","non-finite number at %s: '
                                        'a stored definition cannot hold one"]' % where)
        reply = self.lib.json("vey_submit_workflow", runtime, workflow(["Sequential", []], timeout=1e300))
        self.assertEqual(reply.get("status"), "ok", reply)


if __name__ == "__main__":
    unittest.main()
