"""Inputs of unusual width and depth through the C functions: one model answer
asking for very many tool calls."""

import unittest

import host_case
import vey_host

# The threads a parallel batch may add: the helpers a runtime's lines may hold
# (64), with room for the sampling's own and the runtime's daemons.
LINE_THREADS = 64
SLACK = 8


class Wide_batches(host_case.Runtime_case):
    def test_one_answer_with_very_many_tool_calls(self):
        cases = [
            # (calls, parallel, host handler)
            (100000, False, False),
            (100000, True, False),
            (3000, True, True),
        ]
        for count, parallel, handler in cases:
            with self.subTest(calls=count, parallel=parallel, handler=handler):
                self.fake.reset()
                calls = [{"id": "call_%d" % k, "name": "add", "input": {"x": k}} for k in range(count)]
                self.answers("openai", {"tool_calls": calls}, {"text": "done"})
                runtime = self.start(parallel_tool_execution=parallel)
                if handler:
                    self.lib.store_handler(5, lambda _hid, request: request)
                    self.addCleanup(self.lib.store_handler, 5, None)
                    self.assertEqual(
                        self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 5), 0)
                else:
                    # Without a handler the tool answers its input.
                    self.assertEqual(self.lib.call("vey_register_tool", runtime, "add", "adds", "{}"), 0)
                self.register_agent(runtime, tools=["add"])
                before = vey_host.threads()
                _, peak, reply = vey_host.with_peak_threads(
                    lambda: self.lib.json("vey_invoke", runtime, "helper", "add them"))
                self.assertEqual(reply["content"]["text"], "done", str(reply)[:300])
                # Every result, in call order, reached the model.
                messages = self.bodies()[1]["messages"]
                results = [(m["tool_call_id"], m["content"]) for m in messages if m["role"] == "tool"]
                self.assertEqual(results, [("call_%d" % k, '{"x":%d}' % k) for k in range(count)])
                # Not a thread per call.
                self.assertLessEqual(peak, before + (LINE_THREADS if parallel else 0) + SLACK)


if __name__ == "__main__":
    unittest.main()
