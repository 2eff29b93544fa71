"""The long-term memory store of vey_init's "memory" key, reached by the
memory tools, with the stored rows read back through Python's sqlite3."""

import json
import os
import stat
import time

import host_case
import vey_host

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
VEC_EXTENSION = os.path.join(SOURCE, "node_modules", "sqlite-vec-linux-x64", "vec0.so")

MEMORY_TOOLS = [
    {"name": "remember_memory", "description": "store",
     "input_schema": {"type": "object", "properties": {"content": {"type": "string"},
                                                       "categories": {"type": "array",
                                                                      "items": {"type": "string"}}},
                      "required": ["content"]}},
    {"name": "recall_memory", "description": "recall",
     "input_schema": {"type": "object", "properties": {"query": {"type": "string"},
                                                       "limit": {"type": "integer"}},
                      "required": ["query"]}},
]


def tool_call(name, arguments, call_id="call_1"):
    return {"tool_calls": [{"id": call_id, "name": name, "input": arguments}]}


class Memory(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(VEC_EXTENSION), VEC_EXTENSION + " is missing: run scripts/setup")
        os.environ["VEY_VEC_EXTENSION_PATH"] = VEC_EXTENSION
        self.addCleanup(os.environ.pop, "VEY_VEC_EXTENSION_PATH", None)

    def memory_path(self):
        return self.database() + ".memory"

    def memory_agent(self, runtime):
        descriptor = vey_host.agent()
        descriptor["tools"] = MEMORY_TOOLS
        self.assertEqual(self.lib.call("vey_register_agent", runtime, descriptor), 0)

    def last_tool_result(self):
        message = self.bodies()[-1]["messages"][-1]
        self.assertEqual(message["role"], "tool")
        return json.loads(message["content"])

    def test_remember_then_recall(self):
        path = self.memory_path()
        # Shut down by the test itself, to read the file after the store closed.
        runtime = self.lib.init(vey_host.config(":memory:", [("main", host_case.PROVIDERS["openai"](self.fake))],
                                                memory={"backend": "sqlite", "path": path}))
        self.assertTrue(runtime)
        try:
            self.memory_agent(runtime)
            session = self.lib.text("vey_get_session_id", runtime)

            self.answers("openai", tool_call("remember_memory", {"content": "The user drinks green tea",
                                                                  "categories": ["prefs"]}),
                         {"text": "noted"})
            self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "remember")["content"]["text"], "noted")
            stored = self.last_tool_result()
            self.assertEqual(stored["content"], "The user drinks green tea")
            self.assertEqual(stored["scope"], session)
            self.assertEqual(stored["source"], "tool")
            self.assertEqual(list(stored), ["id", "content", "summary", "scope", "metadata", "categories",
                                            "created_at", "updated_at", "last_used_at", "usage_count", "source"])

            self.fake.reset()
            self.answers("openai", tool_call("recall_memory", {"query": "drinking? tea"}), {"text": "green tea"})
            self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "what tea?")["content"]["text"],
                             "green tea")
            recalled = self.last_tool_result()
            self.assertEqual(recalled["count"], 1)
            self.assertEqual(recalled["results"][0]["id"], stored["id"])
        finally:
            self.lib.shutdown(runtime)
        # Closed at shutdown: the last connection's close folds the log back.
        self.assertFalse(os.path.exists(path + "-wal"))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        rows = host_case.query(path, "SELECT ext_id, content, scope, categories, source, usage_count, "
                                     "last_used_at IS NOT NULL FROM memory_entries")
        self.assertEqual(rows, [(stored["id"], "The user drinks green tea", session, '["prefs"]', "tool", 1, 1)])
        self.assertEqual(host_case.query(path, "PRAGMA journal_mode"), [("wal",)])
        # The vector table exists because the extension loaded; its dimension
        # is the default.
        self.assertIn("float[1536]", host_case.query(
            path, "SELECT sql FROM sqlite_master WHERE name = 'memory_entries_vec'")[0][0])

    def test_a_new_file_that_is_also_the_state_database_starts_at_once_with_memory(self):
        # The state database's tables must be committed before the memory
        # store opens the same file, or the store waits for the lock and fails.
        path = self.database()
        started = time.monotonic()
        runtime = self.start(state_db=path, memory={"backend": "sqlite", "path": path})
        # Short of the store's 5 s wait for a lock.
        self.assertLess(time.monotonic() - started, 4.5)
        self.memory_agent(runtime)
        self.answers("openai", tool_call("remember_memory", {"content": "shared file"}), {"text": "noted"})
        self.lib.json("vey_invoke", runtime, "helper", "remember")
        self.assertEqual(self.last_tool_result()["content"], "shared file")
        tables = {name for (name,) in host_case.query(path, "SELECT name FROM sqlite_master WHERE type = 'table'")}
        self.assertLessEqual({"events", "approvals", "memory_entries"}, tables)

    def test_recall_queries_the_model_may_write(self):
        runtime = self.start(memory={"backend": "sqlite", "path": self.memory_path()})
        self.memory_agent(runtime)
        for content in ("The user drinks green tea", "Tea at five, never coffee"):
            self.answers("openai", tool_call("remember_memory", {"content": content}), {"text": "noted"})
            self.lib.json("vey_invoke", runtime, "helper", "remember")

        def recall(query):
            self.fake.reset()
            self.answers("openai", tool_call("recall_memory", {"query": query, "limit": 50}), {"text": "done"})
            _, cpu, _, _ = vey_host.measured(lambda: self.lib.json("vey_invoke", runtime, "helper", "recall"))
            content = self.bodies()[-1]["messages"][-1]["content"]
            return (sorted(m["content"] for m in json.loads(content)["results"])
                    if content.startswith("{") else content), cpu

        both = ["Tea at five, never coffee", "The user drinks green tea"]
        self.assertEqual(recall("tea")[0], both)
        cases = [
            ("a dash", "tea \u2014", both),
            ("an ellipsis and guillemets", "\u00ab tea \u00bb \u2026", both),
            ("one word over 400 KB", "tea " * 100000, both),
            ("1001 distinct terms", " ".join("tea%d" % i for i in range(1001)), "Memory search failed"),
            ("one term of 100,000 words", "-".join(["tea"] * 100000), "Memory search failed"),
        ]
        for name, query, found in cases:
            with self.subTest(name):
                answer, cpu = recall(query)
                self.assertEqual(answer, found)
                self.assertLess(cpu, vey_host.slowed(2))

    def test_configurations_that_start_without_memory(self):
        cases = [
            ("backend in capitals", {"backend": "SQLite", "path": None}),
            ("no backend", {"path": None}),
            ("sqlite without path", {"backend": "sqlite"}),
            ("unopenable path", {"backend": "sqlite", "path": os.path.join(self.directory, "no", "dir", "m.db")}),
        ]
        for name, memory in cases:
            with self.subTest(name):
                self.fake.reset()
                path = self.memory_path()
                if "path" in memory and memory["path"] is None:
                    memory = dict(memory, path=path)
                runtime = self.start(memory=memory)
                self.memory_agent(runtime)
                self.answers("openai", tool_call("recall_memory", {"query": "tea"}), {"text": "done"})
                self.lib.json("vey_invoke", runtime, "helper", "recall")
                # Without a store the tool has no handler.
                self.assertNotIn('"count"', self.bodies()[-1]["messages"][-1]["content"])
                self.assertFalse(os.path.exists(path))

    def test_malformed_memory_settings_fail_the_start(self):
        for memory in (5, {"backend": 1, "path": "x"}, {"backend": "sqlite", "path": ["x"]}):
            with self.subTest(memory=memory):
                self.assertFalse(self.lib.init(vey_host.config(":memory:", [], memory=memory)))


if __name__ == "__main__":
    import unittest
    unittest.main()
