"""Registering tools and agents, and tool calls that go to the host."""

import contextlib
import io
import json
import re
import subprocess
import threading
import unittest

import host_case
import vey_host

CALL = {"tool_calls": [{"id": "call_1", "name": "add", "input": {"x": 2}}]}


class Registration(host_case.Runtime_case):
    def test_tool_codes(self):
        runtime = self.start()
        cases = [
            ("empty name, schema no JSON", "", "{", -3),
            ("empty name", "", "{}", -3),
            ("schema no JSON", "a", "{", -2),
            ("schema an array", "a", "[]", -2),
            ("schema a number", "a", "3", -2),
            ("empty object", "a", "{}", 0),
            ("name taken", "a", "{}", -4),
            ("name taken, other schema", "a", '{"type":"object"}', -4),
            ("another name", "b", '{"type":"object"}', 0),
        ]
        for name, tool, schema, code in cases:
            with self.subTest(name):
                self.assertEqual(self.lib.call("vey_register_tool", runtime, tool, "d", schema), code)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "b", "d", "{}", 3), -4)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "c", "d", "{}", 3), 0)

    def test_agent_codes(self):
        runtime = self.start()
        base = vey_host.agent()
        model = dict(base["model"])

        def variant(**changes):
            result = dict(base)
            result.update(changes)
            return {k: v for k, v in result.items() if v is not None}

        cases = [
            ("plain", base, 0),
            ("not JSON", "{", -1),
            ("not an object", [base], -1),
            ("without tools", variant(tools=None), -1),
            ("without id", variant(id=None), -1),
            ("empty id (refused by the runtime)", variant(id=""), -1),
            ("without system prompt", variant(system_prompt=None), -1),
            ("model without name", variant(model={"provider": "openai"}), -1),
            ("integer temperature", variant(model=dict(model, temperature=1)), -1),
            ("fractional temperature", variant(model=dict(model, temperature=1.0)), 0),
            ("unknown provider in capitals", variant(model=dict(model, provider="MyHost")), 0),
            ("fractional max_iterations", variant(max_iterations=3.0), -1),
            ("zero max_iterations", variant(max_iterations=0), -1),
            ("on_max_tokens in capitals", variant(on_max_tokens="RETRY"), -1),
            ("on_max_tokens", variant(on_max_tokens="return_partial"), 0),
            ("context strategy tag in lower case", variant(context_strategy={"tag": "truncate_oldest"}), -1),
            ("context strategy without tag", variant(context_strategy={"keep_system": True}), -1),
            ("context strategy not an object", variant(context_strategy="Summarize"), 0),
            ("cache strategy", variant(cache_strategy=["WITH_CACHE_OF", "One_Hour"]), 0),
            ("cache strategy without ttl", variant(cache_strategy=["with_cache_of"]), -1),
            ("tool without description", variant(tools=[{"name": "t"}]), -1),
            ("duplicate tools", variant(tools=[{"name": "t", "description": "d"}] * 2), -1),
            ("template", variant(system_prompt_template={"template": "Hi {{x}}", "variables": ["x"],
                                                         "required": []}), 0),
        ]
        for name, agent, code in cases:
            with self.subTest(name):
                self.assertEqual(self.lib.call("vey_register_agent", runtime, agent), code)


class Host_tools(host_case.Runtime_case):
    def run_tool(self, reply, handler_id=1, store=True):
        """Invokes an agent whose model calls `add` once; answers the request
        the host handler got and the tool result the model got back."""
        self.answers("openai", CALL, {"text": "done"})
        runtime = self.start()
        got = []
        if store:
            def handler(hid, request):
                got.append((hid, request))
                if isinstance(reply, Exception):
                    raise reply
                return reply

            self.lib.store_handler(handler_id, handler)
            self.addCleanup(self.lib.store_handler, handler_id, None)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", handler_id), 0)
        self.register_agent(runtime, tools=["add"])
        self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "2+2?")["content"]["text"], "done")
        tool_message = self.bodies()[1]["messages"][-1]
        self.assertEqual(tool_message["role"], "tool")
        return got, tool_message["content"]

    def test_replies(self):
        cases = [
            ("an object", '{"sum": 4}', '{"sum":4}'),
            ("a number", "42", "42"),
            ("a string", '"four"', '"four"'),
            # Longer than a reply buffer kept inside its ctypes object: the
            # buffer must outlive the callback until the library has copied it.
            ("a long object", '{"sum": "%s"}' % ("4" * 5000), '{"sum":"%s"}' % ("4" * 5000)),
            ("empty", "", "Python handler 1 returned empty"),
            ("NULL", None, "Python handler 1 returned empty"),
            ("not JSON", "{", "Python handler returned invalid JSON"),
            ("raises", ValueError("boom"), "Python handler 1 returned empty"),
        ]
        for name, reply, result in cases:
            with self.subTest(name), contextlib.redirect_stderr(io.StringIO()):
                self.fake.reset()
                got, content = self.run_tool(reply)
                self.assertEqual(got, [(1, '{"x":2}')])
                self.assertEqual(content, result)

    def test_missing_handlers(self):
        for name, handler_id in [("empty slot", 17), ("slot beyond the table", 256)]:
            with self.subTest(name):
                self.fake.reset()
                _, content = self.run_tool(None, handler_id=handler_id, store=False)
                self.assertEqual(content, "Python handler %d returned empty" % handler_id)

    def test_tool_without_handler_answers_its_input(self):
        self.answers("openai", CALL, {"text": "done"})
        runtime = self.start()
        self.assertEqual(self.lib.call("vey_register_tool", runtime, "add", "adds", "{}"), 0)
        self.register_agent(runtime, tools=["add"])
        self.lib.json("vey_invoke", runtime, "helper", "2+2?")
        self.assertEqual(self.bodies()[1]["messages"][-1]["content"], '{"x":2}')

    def test_handlers_during_a_background_run(self):
        # The host's thread goes on while the worker calls its handler.
        self.answers("openai", CALL, {"text": "done"})
        runtime = self.start()
        entered, release = threading.Event(), threading.Event()

        def handler(_hid, _request):
            entered.set()
            release.wait(10)
            return "1"

        self.lib.store_handler(2, handler)
        self.addCleanup(self.lib.store_handler, 2, None)
        self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 2)
        self.register_agent(runtime, tools=["add"])
        stream = self.lib.stream_start(runtime, "helper", "2+2?")
        self.assertTrue(entered.wait(10))
        self.assertEqual(self.lib.version(), "0.9.1-beta.20260811")  # the interface lock is free
        release.set()
        chunks, final = self.lib.drain(stream)
        self.lib.stream_free(stream)
        self.assertEqual(json.loads(final)["content"]["text"], "done")



def child_descriptors():
    """The descriptors above 2 of a child started with fork and exec that
    closes none, as {number: target}, its own listing's directory left out."""
    listing = subprocess.run(["ls", "-l", "/proc/self/fd"], close_fds=False, capture_output=True, text=True,
                             check=True).stdout
    found = {}
    for line in listing.splitlines():
        match = re.search(r" (\d+) -> (.*)$", line)
        if match and int(match.group(1)) > 2 and not re.fullmatch(r"/proc/\d+/fd", match.group(2)):
            found[int(match.group(1))] = match.group(2)
    return found


class Child_processes(host_case.Runtime_case):
    def test_children_inherit_no_descriptor_of_the_library(self):
        # The transfer handles kept between requests, their connections and the
        # state database are the library's: a child the host starts, during a
        # run (from a tool handler) or after three requests, holds none.
        before = child_descriptors()
        self.answers("openai", CALL, {"text": "done"}, {"text": "two"}, {"text": "three"})
        runtime = self.start(state_db=self.database())
        during = []

        def handler(_hid, _request):
            during.append(child_descriptors())
            return "4"

        self.lib.store_handler(3, handler)
        self.addCleanup(self.lib.store_handler, 3, None)
        self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 3)
        self.register_agent(runtime, tools=["add"])
        for text in ["done", "two", "three"]:
            self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "2+2?")["content"]["text"], text)
        self.assertEqual(during, [before])
        self.assertEqual(child_descriptors(), before)

if __name__ == "__main__":
    unittest.main()
