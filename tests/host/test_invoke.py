"""Invocation, structured output and generation through each provider kind:
the exact requests the fake server receives and the exact replies."""

import json
import unittest

import host_case
import vey_host

USAGE = ('"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_tokens":0,'
         '"cache_creation_input_tokens":0,"cache_read_input_tokens":0}')


def response_text(text):
    return ('{"text":%s,"reasoning_content":null,"tool_calls":null,"finish_reason":["Stop"],%s,"model":"fake-model"}'
            % (json.dumps(text), USAGE))


OPENAI_BODY = ('{"stop":[],"model":"fake-model","messages":[{"content":"You are terse.","role":"system"},'
               '{"content":"Say hello","role":"user"}],"temperature":0.0}')
ANTHROPIC_BODY = ('{"stop_sequences":[],"system":[{"type":"text","text":"You are terse."}],"model":"fake-model",'
                  '"messages":[{"role":"user","content":[{"type":"text","text":"Say hello"}]}],'
                  '"max_tokens":4096,"temperature":0.0}')

# kind: (request target, authentication header, body of "Say hello")
REQUESTS = {
    "openai": ("/v1/chat/completions", ("Authorization", "Bearer sk-test"), OPENAI_BODY),
    "anthropic": ("/v1/messages", ("x-api-key", "sk-ant-test"), ANTHROPIC_BODY),
    "ollama": ("/v1/chat/completions", ("Authorization", "Bearer local-keyless1"), OPENAI_BODY),
    "custom": ("/v1/chat/completions", ("Authorization", "Bearer vey-hosted-keyless"), OPENAI_BODY),
}

SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
SCHEMA_TEXT = '{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}'
# The structured request of each kind: a native schema where the provider has
# one, else the instruction in the system prompt.
STRUCTURED = {
    "openai": '"response_format":{"type":"json_schema","json_schema":{"name":"structured_output","schema":'
              '{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],'
              '"additionalProperties":false},"strict":true}}',
    "anthropic": '"output_config":{"format":{"type":"json_schema","schema":%s}}' % SCHEMA_TEXT,
    "ollama": ("You are terse.\n\nYou MUST respond with a valid JSON object matching this exact schema: %s\n"
               "Do not include any text outside the JSON object." % SCHEMA_TEXT),
}
STRUCTURED["custom"] = STRUCTURED["ollama"]


class Provider_kinds(host_case.Runtime_case):
    def test_invoke(self):
        for kind, (target, header, body) in REQUESTS.items():
            with self.subTest(kind):
                self.fake.reset()
                self.answers(kind, {"text": "Hello there."})
                runtime = self.start(kind)
                self.register_agent(runtime, provider=kind)
                self.assertEqual(self.lib.text("vey_invoke", runtime, "helper", "Say hello"),
                                 '{"status": "ok", "content": %s}' % response_text("Hello there."))
                [request] = self.fake.requests()
                self.assertEqual(request["target"], target)
                self.assertIn(list(header), request["headers"])
                self.assertEqual(request["body"], body)

    def test_structured(self):
        for kind, request_part in STRUCTURED.items():
            with self.subTest(kind):
                self.fake.reset()
                self.answers(kind, {"text": '{"n": 3}'})
                runtime = self.start(kind)
                self.register_agent(runtime, provider=kind)
                reply = self.lib.text("vey_invoke_structured", runtime, "helper", "count", SCHEMA)
                self.assertEqual(reply, '{"status": "ok", "value": {"n":3}, "raw": %s, "attempts": 1}'
                                 % response_text('{"n": 3}'))
                [request] = self.fake.requests()
                self.assertIn(request_part if kind in ("openai", "anthropic") else json.dumps(request_part),
                              request["body"])

    def test_generate(self):
        for kind in REQUESTS:
            with self.subTest(kind):
                self.fake.reset()
                self.answers(kind, {"text": "Generated."})
                runtime = self.start(kind)
                self.register_agent(runtime, provider=kind)
                reply = self.lib.json("vey_generate", runtime, "helper", "Say hello")
                result = reply["result"]
                self.assertEqual((reply["status"], result["text"], result["finish_reason"], result["continuations"],
                                  result["total_tokens"]), ("ok", "Generated.", ["Stop"], 0, 15))
                self.assertEqual(result["session_id"], self.lib.text("vey_get_session_id", runtime))
                self.assertEqual(self.fake.requests()[0]["body"], REQUESTS[kind][2])

    def test_ollama_base_url_gets_v1(self):
        self.answers("ollama", {"text": "x"})
        runtime = self.start(providers=[("o", vey_host.ollama_provider(self.fake.url("/")))])
        self.register_agent(runtime, provider="ollama")
        self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi")["status"], "ok")
        self.assertEqual(self.fake.requests()[0]["target"], "//v1/chat/completions")


class Failures(host_case.Runtime_case):
    def test_error_replies(self):
        runtime = self.start()
        self.register_agent(runtime)
        self.register_agent(runtime, agent_id="tooled", tools=["t"])
        self.fake.script({"default": {"status": 500, "error": {"type": "server_error", "message": "down"}}})
        cases = [
            ("unknown agent", "vey_invoke", ["nobody", "hi"],
             'Invoke failed: ["Invalid_input","Agent not found: nobody"]'),
            ("server error", "vey_invoke", ["helper", "hi"], None),
            ("generate with tools", "vey_generate", ["tooled", "hi"],
             'Generate failed: ["Invalid_input","Agent \'tooled\' has tools but generate mode requires tools=[]"]'),
            ("structured, unknown agent", "vey_invoke_structured", ["nobody", "hi", "{}"],
             'Invoke_structured failed: ["Invalid_input","Agent not found: nobody"]'),
        ]
        for name, function, args, message in cases:
            with self.subTest(name):
                reply = self.lib.json(function, runtime, *args)
                if message is None:
                    self.assertTrue(reply["error"].startswith('Invoke failed: ["External_failure",'), reply)
                else:
                    self.assertEqual(reply, {"error": message})

    def test_schema_that_is_no_json_sends_nothing(self):
        runtime = self.start()
        self.register_agent(runtime)
        reply = self.lib.json("vey_invoke_structured", runtime, "helper", "hi", "{")
        self.assertTrue(reply["error"].startswith("JSON parse error"), reply)
        self.assertEqual(self.fake.requests(), [])

    def test_texts_are_the_hosts(self):
        # Each reply is a heap copy of its own, valid JSON also for odd bytes.
        self.answers("openai", {"text": 'quote " and \\ and \u00e9 and \x01'})
        runtime = self.start()
        self.register_agent(runtime)
        reply = self.lib.json("vey_invoke", runtime, "helper", "hi")
        self.assertEqual(reply["content"]["text"], 'quote " and \\ and \u00e9 and \x01')


if __name__ == "__main__":
    unittest.main()
