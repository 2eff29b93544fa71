"""Health and its status texts, metrics, steering, the workflow status, the
version and embeddings."""

import json
import unittest

import host_case
import vey_host


class Health(host_case.Runtime_case):
    def test_before_any_call(self):
        runtime = self.start(state_db=self.database())
        self.assertEqual(self.lib.text("vey_health", runtime),
                         '{"status": "ok", "runtime_alive": true, "persistence_ok": true, '
                         '"last_llm_call_at": null, "last_llm_call_status": "Never_called"}')

    def test_status_of_the_last_call(self):
        # (what the server answers, the status text after the call)
        cases = [
            ({"openai": {"text": "fine"}}, "Success"),
            ({"status": 429, "error": {"type": "rate_limit_error", "message": "slow down"}}, "Error.Rate_limited"),
            ({"status": 504, "error": {"type": "timeout", "message": "late"}}, "Error.Timeout"),
            ({"status": 400, "error": {"type": "invalid_request_error", "message": "bad"}}, "Error.Invalid_input"),
            ({"status": 401, "error": {"type": "invalid_api_key", "message": "who"}}, "Error.Permission_denied"),
            ({"status": 500, "error": {"type": "server_error", "message": "down"}}, "Error.External_failure"),
        ]
        runtime = self.start()
        self.register_agent(runtime)
        for response, status in cases:
            with self.subTest(status):
                self.fake.script({"responses": [response]})
                self.lib.text("vey_invoke", runtime, "helper", "hi")
                health = self.lib.text("vey_health", runtime)
                self.assertRegex(health, r'"last_llm_call_at": \d+\.\d{6}, ')
                self.assertEqual(json.loads(health)["last_llm_call_status"], status)

    def test_internal_error(self):
        runtime = self.start(providers=[])
        self.register_agent(runtime)
        self.lib.text("vey_invoke", runtime, "helper", "hi")
        self.assertEqual(self.lib.json("vey_health", runtime)["last_llm_call_status"], "Error.Internal")


class Metrics(host_case.Runtime_case):
    def test_reply(self):
        self.answers("openai", {"text": "a"}, {"text": "b"})
        runtime = self.start()
        self.register_agent(runtime)
        self.lib.text("vey_invoke", runtime, "helper", "1")
        self.lib.text("vey_invoke", runtime, "helper", "2")
        reply = self.lib.text("vey_metrics", runtime)
        self.assertRegex(reply, r'^\{"status": "ok", "metrics": \{("[a-z_]+": \d+(, |\}\}$))+')
        self.assertEqual(json.loads(reply)["metrics"]["llm_requests_total"], 2)


class Steering(host_case.Runtime_case):
    def test_queued_texts_reach_no_invocation(self):
        self.answers("openai", {"text": "a"})
        runtime = self.start()
        self.register_agent(runtime)
        self.assertEqual(self.lib.call("vey_steer", runtime, "turn left"), 0)
        self.assertEqual(self.lib.call("vey_follow_up", runtime, "and then?"), 0)
        self.lib.text("vey_invoke", runtime, "helper", "go")
        self.assertEqual([m["content"] for m in self.bodies()[0]["messages"]], ["You are terse.", "go"])


class Small_replies(host_case.Runtime_case):
    def test_workflow_status(self):
        runtime = self.start()
        for run_id in ["run-1", 'with "quote"', "tab\tand\\"]:
            with self.subTest(run_id):
                self.assertEqual(self.lib.json("vey_workflow_status", runtime, run_id),
                                 {"run_id": run_id, "status": "unknown"})
        self.assertEqual(self.lib.text("vey_workflow_status", runtime, "r"), '{"run_id":"r","status":"unknown"}')

    def test_version(self):
        self.assertEqual(self.lib.version(), "0.9.1-beta.20260811")


class Embeddings(host_case.Runtime_case):
    VECTORS = [[0.5, -1.0], [0.25, 2.0]]

    def test_texts(self):
        self.fake.script({"default": {"embeddings": {"vectors": self.VECTORS}}})
        runtime = self.start(providers=[("m", vey_host.openai_provider(self.fake.url("/v1"),
                                                                       embedding_model="embed-small"))])
        cases = [
            ("one string", '"alpha"', ["alpha"]),
            ("array", '["alpha", 5, null]', ["alpha", "", ""]),
            ("empty object", "{}", []),
        ]
        for name, texts, sent in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.script({"default": {"embeddings": {"vectors": self.VECTORS}}})
                self.assertEqual(self.lib.text("vey_embed", runtime, texts), "[[0.5,-1.0],[0.25,2.0]]")
                [request] = self.fake.requests()
                self.assertEqual(request["target"], "/v1/embeddings")
                self.assertEqual(json.loads(request["body"]), {"model": "embed-small", "input": sent})

    def test_failures(self):
        self.fake.script({"default": {"status": 500, "body": 'broken "badly"'}})
        runtime = self.start()
        reply = self.lib.json("vey_embed", runtime, '"x"')
        self.assertEqual(reply, {"error": 'embed failed: External_failure: Server error 500: broken "badly"'})
        reply = self.lib.json("vey_embed", runtime, "not json")
        self.assertTrue(reply["error"].startswith("exception: JSON parse error"), reply)

    def test_services_by_provider(self):
        self.fake.script({"default": {"embeddings": {"dimension": 3}}})
        runtime = self.start("ollama")
        self.assertEqual(len(self.lib.json("vey_embed", runtime, '"x"')[0]), 3)
        self.assertEqual(json.loads(self.fake.requests()[0]["body"])["model"], "text-embedding-3-small")
        self.assertEqual(self.fake.requests()[0]["target"], "/v1/embeddings")
        for kind in ("anthropic", "custom"):
            with self.subTest(kind):
                runtime = self.start(kind)
                self.assertEqual(self.lib.json("vey_embed", runtime, '"x"'),
                                 {"error": "embed failed: Internal: Embeddings not initialized"})


if __name__ == "__main__":
    unittest.main()
