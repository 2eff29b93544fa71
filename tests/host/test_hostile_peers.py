"""Faults found by driving the library as hostile model servers, hosts and
disks would: each class is named after the fault it keeps away."""

import json
import unittest

import host_case

SCHEMA = json.dumps({"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"]})


class Misleading_header(host_case.Runtime_case):
    def test_header_value_mentioning_chunked_keeps_the_reply(self):
        self.answers("openai", {"text": "plain"}, headers=[["X-Note", "transfer-encoding: chunked"]])
        runtime = self.start()
        self.register_agent(runtime)
        reply = self.lib.json("vey_invoke", runtime, "helper", "hi")
        self.assertEqual((reply.get("status"), reply.get("content", {}).get("text")), ("ok", "plain"), reply)


class Unreadable_tool_arguments(host_case.Runtime_case):
    def test_model_is_told_instead_of_a_silent_success(self):
        calls = {"tool_calls": [{"id": "call_1", "name": "add", "arguments": "{oops"}]}
        self.answers("openai", calls, {"text": "sorry"})
        runtime = self.start()
        handled = []
        self.lib.store_handler(5, lambda _hid, request: handled.append(request) or "1")
        self.addCleanup(self.lib.store_handler, 5, None)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", SCHEMA, 5), 0)
        self.register_agent(runtime, tools=["add"])
        reply = self.lib.json("vey_invoke", runtime, "helper", "2+2?")
        self.assertEqual(reply["content"]["text"], "sorry")
        self.assertEqual(handled, [])
        second = self.bodies()[1]["messages"]
        self.assertEqual([m["role"] for m in second[-2:]], ["assistant", "tool"])
        self.assertEqual(second[-1]["tool_call_id"], "call_1")
        self.assertTrue(second[-1]["content"], second[-1])


if __name__ == "__main__":
    unittest.main()
