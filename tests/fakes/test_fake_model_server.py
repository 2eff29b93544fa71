"""The fake model server's own rules: recording, scripting and the real APIs' refusals."""

import http.client
import json
import unittest

from fake_client import FakeModelServer
from fake_model_server import check_anthropic, check_openai


def post(port, path, body, headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", path, body=body, headers=dict(headers))
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, data


class Recording(unittest.TestCase):
    def test_requests_are_recorded_in_order_with_raw_headers_and_body(self):
        with FakeModelServer({"default": {"body": "ok"}}) as fake:
            post(fake.port, "/v1/raw?x=1", b"\xff\x00body", [("X-One", "1"), ("x-two", " spaced ")])
            post(fake.port, "/second", b"")
            first, second = fake.requests()
            self.assertEqual(first["request_line"], "POST /v1/raw?x=1 HTTP/1.1")
            self.assertEqual(first["body"], "\xff\x00body")
            self.assertEqual([h for h in first["headers"] if h[0].lower().startswith("x-")],
                             [["X-One", "1"], ["x-two", "spaced"]])
            self.assertIsNone(first["tls_server_name"])
            self.assertEqual(second["target"], "/second")
            fake.reset()
            self.assertEqual(fake.requests(), [])

    def test_responses_are_served_in_order_then_the_default(self):
        with FakeModelServer({"responses": [{"body": "one"}, {"status": 503, "body": "two"}],
                              "default": {"body": "rest"}}) as fake:
            answers = [post(fake.port, "/raw", b"") for _ in range(4)]
            self.assertEqual(answers, [(200, b"one"), (503, b"two"), (200, b"rest"), (200, b"rest")])

    def test_unscripted_request_is_a_clear_500(self):
        with FakeModelServer({}) as fake:
            status, body = post(fake.port, "/raw", b"")
            self.assertEqual(status, 500)
            self.assertIn("no scripted response", json.loads(body)["error"]["message"])

    def test_after_tool_answers_a_tool_result_and_record_false_keeps_nothing(self):
        turn = {"openai": {"tool_calls": [{"id": "c1", "name": "f", "input": {}}]},
                "after_tool": {"openai": {"text": "done"}}}
        asked = {"role": "assistant", "content": None,
                 "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]}
        user = {"role": "user", "content": "x"}
        with FakeModelServer({"default": turn, "record": False}) as fake:
            answers = []
            for messages in ([user], [user, asked, {"role": "tool", "tool_call_id": "c1", "content": "r"}]):
                status, body = post(fake.port, "/v1/chat/completions", json.dumps({"messages": messages}))
                self.assertEqual(status, 200)
                answers.append(json.loads(body)["choices"][0]["message"])
            self.assertEqual(answers[0]["tool_calls"][0]["function"]["name"], "f")
            self.assertEqual(answers[1]["content"], "done")
            self.assertEqual(fake.requests(), [])
            fake.reset()
            post(fake.port, "/raw", b"")
            self.assertEqual(len(fake.requests()), 1)


class Refusals(unittest.TestCase):
    def test_messages_pairing(self):
        use = {"type": "tool_use", "id": "t1", "name": "f", "input": {}}
        result = {"type": "tool_result", "tool_use_id": "t1", "content": "r"}
        cases = [
            ([{"role": "user", "content": "x"}, {"role": "assistant", "content": [use]},
              {"role": "user", "content": [result]}], None),
            ([{"role": "assistant", "content": [use]}], "messages.1: `tool_use` ids were found"),
            ([{"role": "assistant", "content": [use]}, {"role": "user", "content": "plain"}],
             "messages.1: `tool_use` ids were found"),
            ([{"role": "user", "content": [result]}], "messages.0.content.0: unexpected `tool_use_id`"),
            ([{"role": "assistant", "content": [use]}, {"role": "user", "content": [result]},
              {"role": "user", "content": [result]}], "messages.2.content.0: unexpected `tool_use_id`"),
        ]
        for messages, problem in cases:
            got = check_anthropic({"messages": messages})
            if problem is None:
                self.assertIsNone(got)
            else:
                self.assertTrue(got and got.startswith(problem), got)

    def test_chat_pairing(self):
        call = lambda i: {"id": i, "type": "function", "function": {"name": "f", "arguments": "{}"}}
        asked = {"role": "assistant", "content": None, "tool_calls": [call("a"), call("b")]}
        tool = lambda i: {"role": "tool", "tool_call_id": i, "content": "r"}
        user = {"role": "user", "content": "x"}
        cases = [
            ([user, asked, tool("b"), tool("a"), user], None),
            ([user, asked, tool("a"), user], "did not have response messages: b"),
            ([user, asked], "did not have response messages: a, b"),
            ([user, tool("a")], "must be a response to a preceeding message"),
            ([user, asked, tool("a"), tool("b"), user, tool("a")], "must be a response to a preceeding message"),
        ]
        for messages, problem in cases:
            got = check_openai({"messages": messages})
            if problem is None:
                self.assertIsNone(got)
            else:
                self.assertIn(problem, got[0])


if __name__ == "__main__":
    unittest.main()
