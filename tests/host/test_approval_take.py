"""Pending tool approvals resumed by two processes at once, and workflow runs
whose checkpoints would nest too deep to be read back, through the C
functions against the fake model server."""

import json
import sqlite3
import threading
import time
import unittest

import host_case
from host_case import query
import vey_host

RACER = r"""
import time
runtime = None
for line in sys.stdin:
    command = json.loads(line)
    op = command["op"]
    if op == "init":
        runtime = lib.init(vey_host.config(command["db"], [("main", vey_host.openai_provider(command["url"]))]))
        reply = {"ok": bool(runtime) and lib.call("vey_register_agent", runtime, vey_host.agent(tools=["deploy"])) == 0}
    elif op == "resume":
        time.sleep(max(0.0, command["at"] - time.time()))
        reply = {"codes": [lib.call("vey_resume_approval", runtime, key, '"Approved"') for key in command["keys"]]}
    elif op == "shutdown":
        lib.shutdown(runtime)
        reply = {}
    print(json.dumps(reply), flush=True)
"""


class Racer(vey_host.Host_process):
    """Another host process with a runtime on the state database, resuming
    pending approvals when told to."""

    def __init__(self, test, db):
        super().__init__(RACER)
        test.addCleanup(self.close)
        test.assertEqual(self.ask(op="init", db=db, url=test.fake.url("/v1")), {"ok": True})


def message(role, text=None, tool_calls=None):
    blocks = [["Text_block", {"text": text, "cache_control": None}]] if text else []
    return {"role": [role], "content_blocks": blocks, "tool_calls": tool_calls, "tool_call_id": None,
            "name": None, "reasoning_content": None}


class Approval_take(host_case.Runtime_case):
    """Two processes resume the same pending approvals: each approval is
    continued by one of them, whose model call after it is made once."""

    def setUp(self):
        super().setUp()
        self.fake.script({"default": {"openai": {"text": "deployed"}}})
        self.db = self.database()
        # The schema is in place before the racers and the lock holder come.
        self.lib.shutdown(self.lib.init(vey_host.config(self.db)))
        self.racers = [Racer(self, self.db), Racer(self, self.db)]

    def pause(self, key):
        """Stores a paused call of "deploy" whose call id names the key, as a paused run leaves it."""
        conversation = {"messages": [message("User", "ship " + key),
                                     message("Assistant", tool_calls=[{"id": "call_" + key, "name": "deploy",
                                                                       "arguments": {"x": 1}}])],
                        "metadata": []}
        payload = {"persist_id": key, "runtime_run_id": "r", "agent_id": "helper", "tool_name": "deploy",
                   "tool_input": {"x": 1}, "conv_snapshot": conversation, "engine_pending_payload": {},
                   "expires_at": time.time() + 600, "created_at": time.time()}
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO approvals (run_id, agent_id, payload, created_at, expires_at) VALUES (?,?,?,?,?)",
                      ("k" + key, "helper", json.dumps(payload), time.time(), time.time() + 600))
        return "k" + key

    def race(self, keys):
        """Both racers resume `keys` in order, starting together: per key, the
        two codes sorted."""
        at = time.time() + 0.3
        for racer in self.racers:
            racer.send(op="resume", keys=keys, at=at)
        codes = [racer.reply()["codes"] for racer in self.racers]
        return {key: sorted(pair) for key, pair in zip(keys, zip(*codes))}

    def continued(self):
        """How many model calls followed each approval, by key."""
        counts = {}
        for request in self.fake.requests():
            for m in json.loads(request["body"])["messages"]:
                if m["role"] == "tool":
                    key = "k" + m["tool_call_id"][len("call_"):]
                    counts[key] = counts.get(key, 0) + 1
        return counts

    def granted(self):
        """The Approval_granted events both racers stored (after they closed)."""
        for racer in self.racers:
            racer.close()
        return query(self.db, """SELECT count(*) FROM events WHERE payload LIKE '["Approval_granted"%'""")[0][0]

    def hold_write_lock(self, seconds):
        """Another connection holds the database's write lock for `seconds`."""
        holder = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
        holder.execute("BEGIN IMMEDIATE")
        released = threading.Timer(seconds, lambda: (holder.execute("ROLLBACK"), holder.close()))
        released.start()
        self.addCleanup(released.join)

    def test_each_approval_is_continued_by_one_process(self):
        keys = [self.pause(str(i)) for i in range(100)]
        codes = self.race(keys)
        self.assertEqual(codes, {key: [-1, 0] for key in keys})
        self.assertEqual(self.continued(), {key: 1 for key in keys})
        self.assertEqual(query(self.db, "SELECT count(*) FROM approvals"), [(0,)])
        self.assertEqual(self.granted(), len(keys))

    def test_a_write_lock_held_a_while_is_waited_for_and_still_one_process_continues(self):
        keys = [self.pause(str(i)) for i in range(5)]
        self.hold_write_lock(2.0)
        codes = self.race(keys)
        continued = self.continued()
        left = {key for (key,) in query(self.db, "SELECT run_id FROM approvals")}
        for key in keys:
            with self.subTest(key=key):
                # Both may fail while the lock lasts; never do both continue.
                self.assertIn(codes[key], ([-1, -1], [-1, 0]))
                self.assertEqual(continued.get(key, 0), codes[key].count(0))
                self.assertEqual(key in left, codes[key] == [-1, -1])
        self.assertEqual(self.granted(), sum(c.count(0) for c in codes.values()))

    def test_a_write_lock_held_past_the_busy_timeout_takes_nothing(self):
        key = self.pause("held")
        # Held until both have answered, past the library's busy timeout of 5 s.
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        self.assertEqual(self.race([key]), {key: [-1, -1]})
        holder.execute("ROLLBACK")
        holder.close()
        self.assertEqual(self.continued(), {})
        self.assertEqual(query(self.db, "SELECT run_id FROM approvals"), [(key,)])
        # Once the lock is gone the approval is resumed, once.
        self.assertEqual(self.race([key]), {key: [-1, 0]})
        self.assertEqual(self.continued(), {key: 1})
        self.assertEqual(self.granted(), 1)


DEEP_LIST = "[" * 9990 + "]" * 9990


def deep_wrapped(workflow_id, wrappers):
    """Sequential [`wrappers` Sequentials around the host tool "deep", an
    approval, the host tool "mark"]."""
    inner = ["Tool_call", {"tool_name": "deep", "input": None}]
    for _ in range(wrappers):
        inner = ["Sequential", [inner]]
    approval = ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}]
    return {"id": workflow_id, "name": workflow_id, "variables": {},
            "steps": ["Sequential", [inner, approval, ["Tool_call", {"tool_name": "mark", "input": None}]]]}


class Deep_checkpoints(host_case.Runtime_case):
    """A run whose checkpoint would nest past what a stored checkpoint reads
    back fails at once with the limit named, instead of waiting where no
    restart finds it; one within the limit is approved after a restart."""

    def runtime(self, db):
        runtime = self.lib.init(vey_host.config(db))
        self.assertTrue(runtime)
        self.marks = getattr(self, "marks", 0)

        def mark(_id, _request):
            self.marks += 1
            return "1"

        self.lib.store_handler(11, lambda _id, _request: DEEP_LIST)
        self.lib.store_handler(12, mark)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "deep", "deep", "{}", 11), 0)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "mark", "mark", "{}", 12), 0)
        self.register_agent(runtime, tools=["deep", "mark"])
        return runtime

    def test_a_checkpoint_too_deep_to_read_back_fails_the_run_where_it_is_made(self):
        db = self.database()
        runtime = self.runtime(db)
        runs = {}
        for wrappers in (9, 10, 12):
            reply = self.lib.json("vey_submit_workflow", runtime, deep_wrapped("deep%d" % wrappers, wrappers))
            self.assertEqual(reply.get("status"), "ok", reply)
            runs[wrappers] = reply["workflow_run_id"]
        self.lib.shutdown(runtime)
        status = {w: query(db, "SELECT status FROM workflow_states WHERE id = ?", r)[0][0] for w, r in runs.items()}
        self.assertEqual(status, {9: "suspended", 10: "failed", 12: "failed"})
        failures = [json.loads(p)[1] for (p,) in query(
            db, """SELECT payload FROM events WHERE payload LIKE '["Workflow_failed"%'""")]
        limit = ("Workflow checkpoint at step_path [%s] would nest 10004 levels of arrays and objects, past the "
                 "limit of 10003 that a stored checkpoint may hold")
        self.assertEqual(sorted((f["workflow_run_id"], f["error"]) for f in failures),
                         sorted([(runs[10], ["Invalid_input", limit % "1"]),
                                 (runs[12], ["Invalid_input", limit % "0"])]))

        again = self.runtime(db)
        for wrappers in (10, 12):
            self.assertEqual(self.lib.call("vey_approve_workflow", again, runs[wrappers], "x"), -1)
        self.assertEqual(self.lib.call("vey_approve_workflow", again, runs[9], "x"), 0)
        self.lib.shutdown(again)
        self.assertEqual(self.marks, 1)
        self.assertEqual(query(db, "SELECT status FROM workflow_states WHERE id = ?", runs[9]), [("completed",)])


if __name__ == "__main__":
    unittest.main()
