"""Templates and the names of step outputs through vey_submit_workflow,
against the fake model server, with the state database read back."""

import json
import time
import unittest

import host_case
from host_case import query
import vey_host


def deep_object_text(levels, key_bytes, leaf):
    """The JSON text of {"k0xx..": {"k1xx..": ... leaf}}, each key `key_bytes`
    long (deeper than Python's own writer goes)."""
    keys = [("k%d" % i).ljust(key_bytes, "x") for i in range(levels)]
    return "".join('{"%s": ' % k for k in keys) + leaf + "}" * levels, ".".join(keys)


class Templates_and_result_names(host_case.Runtime_case):
    def runtime(self, db, answer):
        """A runtime whose host tool "answer" replies with the JSON text
        answer(), and whose host tool "record" notes each input."""
        runtime = self.start(state_db=db)
        calls = []
        self.lib.store_handler(9, lambda _id, _request: answer())
        self.lib.store_handler(10, lambda _id, request: calls.append(json.loads(request)) or request)
        for name, slot in (("answer", 9), ("record", 10)):
            self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, name, name, "{}", slot), 0)
        self.register_agent(runtime, tools=["answer", "record"])
        return runtime, calls

    def run_steps(self, runtime, db, steps, variables=None):
        """The final status of a Sequential of `steps`, and the events of its
        failure (saved in the background: waited for a while)."""
        reply = self.lib.json("vey_submit_workflow", runtime, {"id": "names", "name": "Names",
                                                                "variables": variables or {},
                                                                "steps": ["Sequential", steps]})
        self.assertEqual(reply.get("status"), "ok", reply)
        status = query(db, "SELECT status FROM workflow_states WHERE id = ?", reply["workflow_run_id"])[0][0]
        deadline = time.monotonic() + (30 if status == "failed" else 0)
        while True:
            failed = [p for (p,) in query(db, "SELECT payload FROM events") if json.loads(p)[0] == "Workflow_failed"]
            if failed or time.monotonic() > deadline:
                return status, failed
            time.sleep(0.05)

    def test_outputs_of_host_tools_are_named_within_their_limit(self):
        deep, name = deep_object_text(4000, 100, '"leaf"')
        crowded, _ = deep_object_text(4000, 100, json.dumps(list(range(1000))))
        wide = json.dumps([{"a": i % 10, "b": i % 7, "c": i % 3, "d": i % 5, "e": i % 9} for i in range(200000)],
                          separators=(",", ":"))
        cases = [
            # 4,000 levels of 100-byte keys: names of 404 KB each.
            ("deep", deep, {"leaf": "{{result.%s}}" % name, "same": "{{result_0.%s}}" % name},
             {"leaf": "leaf", "same": "leaf"}),
            # 200,000 records of five fields: some 32 MB of names.
            ("wide", wide, {"last": "{{result_0.199999.e}}", "first": "{{result.0.a}}"}, {"last": "1", "first": "0"}),
            # 1,000 leaves under those 4,000 levels: 800 MB of names.
            ("crowded", crowded, None, None),
        ]
        for what, answer, template, expected in cases:
            with self.subTest(what):
                db = self.database()
                runtime, calls = self.runtime(db, lambda answer=answer: answer)
                status, failed = self.run_steps(runtime, db, [
                    ["Tool_call", {"tool_name": "answer", "input": {}}],
                    ["Tool_call", {"tool_name": "record", "input": template or {}}]])
                if expected is None:
                    self.assertEqual((status, calls), ("failed", []))
                    self.assertEqual(len(failed), 1)
                    self.assertIn("Result variable names of step 0 take more than", failed[0])
                    self.assertIn("bytes of the output's JSON plus 16 MiB", failed[0])
                else:
                    self.assertEqual((status, calls), ("completed", [expected]))

    def test_a_deep_output_costs_little_memory(self):
        code = "db = %r\n" % self.database() + r"""
runtime = lib.init(vey_host.config(db))
levels = 4000
text = "".join('{"%s": ' % ("k%d" % i).ljust(100, "x") for i in range(levels)) + '"leaf"' + "}" * levels
lib.store_handler(11, lambda _id, _request: text)
lib.call("vey_register_tool_with_handler", runtime, "answer", "answer", "{}", 11)
lib.call("vey_register_agent", runtime, vey_host.agent("a", tools=("answer",)))
definition = {"id": "deep", "name": "Deep", "variables": {},
              "steps": ["Sequential", [["Tool_call", {"tool_name": "answer", "input": {}}]]]}
_, _, added, reply = vey_host.measured(lambda: lib.json("vey_submit_workflow", runtime, definition))
lib.shutdown(runtime)
print(json.dumps({"added": added, "reply": reply}))
"""
        figures = vey_host.run_host(code)
        self.assertEqual(figures["reply"]["status"], "ok")
        if not vey_host.sanitized():
            # Names built level by level from their parents' took 1 GB.
            self.assertLess(figures["added"], 100 << 20)

    def test_parallel_branches_of_one_byte_runs_hold_what_the_rule_says(self):
        # Each branch expands "{{w}}" * 83 to 16.6 MB of "a{": runs of one
        # byte, which took 32 bytes each (6 GB for 16 branches, unfinished).
        branches = 4 if vey_host.sanitized() else 16
        code = "db = %r\n" % self.database() + r"""
import sqlite3
runtime = lib.init(vey_host.config(db))
lib.store_handler(12, lambda _id, _request: '"taken"')
lib.call("vey_register_tool_with_handler", runtime, "take", "take", "{}", 12)
lib.call("vey_register_agent", runtime, vey_host.agent("a", tools=("take",)))
branches = %d
step = ["Tool_call", {"tool_name": "take", "input": {"t": "{{w}}" * 83}}]
definition = {"id": "runs", "name": "Runs", "variables": {"w": "{{v}}" * 100, "v": "a{" * 1000},
              "steps": ["Parallel", [step] * branches], "parallel_limit": branches}
_, _, added, reply = vey_host.measured(lambda: lib.json("vey_submit_workflow", runtime, definition))
with sqlite3.connect(db) as connection:
    row = connection.execute("SELECT status FROM workflow_states WHERE id = ?", (reply["workflow_run_id"],)).fetchone()
lib.shutdown(runtime)
print(json.dumps({"added": added, "status": row and row[0]}))
""" % branches
        figures = vey_host.run_host(code)
        self.assertEqual(figures["status"], "completed")
        if not vey_host.sanitized():
            # Each branch's expansion holds at most ten times 16 MiB besides
            # the text it makes; the branch holds that text a few times over
            # (its input, the request to the host). Measured: 45 MB each.
            text = 83 * 100 * 2000
            self.assertLess(figures["added"], branches * (10 * (16 << 20) + 4 * text))

    def test_names_holding_a_brace_search_within_their_limit(self):
        db = self.database()
        runtime, calls = self.runtime(db, lambda: "{}")
        names = {"a{%d" % i: "x" for i in range(2000)}
        # Every stretch of every name is in the text, no placeholder is: a
        # search of 2 MB per name.
        missed = "".join("{{a{%d}" % (i % 2000) for i in range(300_000))[:2_000_000]
        lines = "".join("Line %d says {{a{%d}} here.\n" % (i, i % 3) for i in range(10_000))
        status, failed = self.run_steps(runtime, db, [["Tool_call", {"tool_name": "record",
                                                                      "input": {"lines": lines, "missed": missed}}]],
                                        names)
        self.assertEqual((status, calls), ("failed", []))
        self.assertEqual(len(failed), 1)
        self.assertIn('would be searched past the limit of 1073741824 bytes for variable names holding a '
                      'brace', failed[0])
        # A few such names in a large text, each found.
        status, _ = self.run_steps(runtime, db, [["Tool_call", {"tool_name": "record", "input": {"lines": lines}}]],
                                   {"a{%d" % i: "x" for i in range(3)})
        self.assertEqual((status, calls), ("completed", [{"lines": lines.replace("{{a{0}}", "x").replace(
            "{{a{1}}", "x").replace("{{a{2}}", "x")}]))

    def test_outputs_putting_back_placeholders_are_replaced_within_their_limit(self):
        # Each step's output puts back the placeholder of the other name of
        # the step before: every pair of names replaces the template again.
        db = self.database()
        runtime, calls = self.runtime(db, lambda: json.dumps({"a": "{{result.b}}", "b": "{{result.a}}"}))
        for steps, placeholders, expected in ((5, 1000, "completed"), (50, 100_000, "failed")):
            with self.subTest(steps=steps):
                del calls[:]
                template = "{{result.a}}" * placeholders
                status, failed = self.run_steps(runtime, db, [["Tool_call", {"tool_name": "answer", "input": {}}]] * steps
                                                + [["Tool_call", {"tool_name": "record", "input": {"t": template}}]])
                self.assertEqual(status, expected)
                if expected == "completed":
                    self.assertIn(calls, ([{"t": template}], [{"t": "{{result.b}}" * placeholders}]))
                else:
                    self.assertEqual((calls, len(failed)), ([], 1))
                    self.assertIn("would take more than 8388608 replacements of placeholders, past the limit", failed[0])

    def test_placeholders_that_inserted_values_form_are_replaced_by_later_pairs(self):
        db = self.database()
        runtime, calls = self.runtime(db, lambda: "{}")
        variables = {"a": "{{na", "name": "N", "first": "{{first}}"}
        variables.update({"v%d" % i: "<{{v%d}}>" % (i + 1) for i in range(999)})
        variables["v999"] = "last"
        template = {"joined": "{{a}}me}}", "own": "{{first}}", "unknown": "{{nobody}}", "chain": "{{v0}}",
                    "long": "{{name}} {{nobody}} " * 50000}
        status, _ = self.run_steps(runtime, db, [["Tool_call", {"tool_name": "record", "input": template}]],
                                   variables)
        self.assertEqual(status, "completed")
        self.assertEqual(calls, [{"joined": "N", "own": "{{first}}", "unknown": "{{nobody}}",
                                  "chain": "<" * 999 + "last" + ">" * 999, "long": "N {{nobody}} " * 50000}])


if __name__ == "__main__":
    unittest.main()
