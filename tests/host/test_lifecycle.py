"""Starting and stopping runtimes: the configuration, the id counter, unknown
handles and NULL arguments, and a shutdown that leaves nothing running."""

import ctypes
import json
import os
import threading
import time
import unittest

import host_case
import vey_host

NO_RESPONSE = {"error": "internal: no response from worker"}
INVALID_HANDLE = {"error": "Invalid runtime handle"}


def thread_count(leaving=None):
    """The threads of the process; `leaving`: a joined host thread, which the
    system may list for a moment after join() has returned."""
    tasks = set(os.listdir("/proc/self/task"))
    if leaving is not None:
        tasks.discard(str(leaving.native_id))
    return len(tasks)


def fd_count():
    return len(os.listdir("/proc/self/fd"))


class Ids(unittest.TestCase):
    def test_lazy_start_and_one_counter(self):
        # In a fresh process: vey_init starts the library; ids come from one
        # counter shared with subscriptions; a configuration that does not
        # read uses up no id, a start that fails later uses one up.
        code = """
import ctypes
def config(**extra):
    return vey_host.config(":memory:", [], **extra)
ids = []
first = lib.init(config())
ids.append(ctypes.c_int.from_address(first).value)
ids.append(lib.event_subscribe(first))
ids.append(lib.init("not json"))
ids.append(lib.init(dict(config(), default_quota=None)))
ids.append(lib.init(config(vector_store={"backend": "hnsw"})))
second = lib.init(config())
ids.append(ctypes.c_int.from_address(second).value)
lib.shutdown(first)
lib.shutdown(second)
third = lib.init(config())
ids.append(ctypes.c_int.from_address(third).value)
lib.shutdown(third)
print(json.dumps(ids))
"""
        self.assertEqual(vey_host.run_host(code), [1, 2, None, None, None, 4, 5])


class Configuration(host_case.Runtime_case):
    def base(self, **extra):
        return vey_host.config(":memory:", [("main", host_case.PROVIDERS["openai"](self.fake))], **extra)

    def test_refused(self):
        missing_dir = os.path.join(self.directory, "no", "such", "dir", "state.db")
        cases = [
            ("not JSON", "{"),
            ("not an object", "[1, 2]"),
            ("a string", '"config"'),
            ("a base key missing", {k: v for k, v in self.base().items() if k != "eval_limits"}),
            ("state database cannot be opened", vey_host.config(missing_dir, [])),
            ("memory not an object", self.base(memory=[1])),
            ("memory backend not a text", self.base(memory={"backend": 7, "path": "m.db"})),
            ("memory path not a text", self.base(memory={"backend": "sqlite", "path": 1})),
            ("vector_store not an object", self.base(vector_store="hnsw")),
            ("vector_store backend not a text", self.base(vector_store={"backend": 1})),
            ("hnsw without dimension", self.base(vector_store={"backend": "hnsw"})),
            ("hnsw with null dimension", self.base(vector_store={"backend": "hnsw", "dimension": None})),
            ("hnsw with fractional dimension", self.base(vector_store={"backend": "hnsw", "dimension": 8.5})),
            ("hnsw with textual m", self.base(vector_store={"backend": "hnsw", "dimension": 8, "m": "16"})),
            ("runtime refuses an empty key", self.base(llm_providers=[
                ["main", vey_host.openai_provider(self.fake.url("/v1"), api_key="")]])),
            ("runtime refuses the quota", self.base(default_quota={
                "max_concurrent_tasks": 0, "max_concurrent_tools_per_agent": 5,
                "max_tokens_per_turn": None, "max_total_tokens": None})),
        ]
        for name, config in cases:
            with self.subTest(name):
                self.assertIsNone(self.lib.init(config))

    def test_accepted(self):
        cases = [
            ("no provider", vey_host.config(":memory:", [])),
            ("unknown keys", self.base(other={"x": 1})),
            ("memory null", self.base(memory=None)),
            ("memory empty", self.base(memory={})),
            ("memory without backend", self.base(memory={"path": "m.db"})),
            ("memory backend spelled with capitals", self.base(memory={"backend": "SQLite", "path": "m.db"})),
            ("memory sqlite", self.base(memory={"backend": "sqlite", "path": os.path.join(self.directory, "m.db")})),
            ("vector_store null", self.base(vector_store=None)),
            ("vector_store default backend", self.base(vector_store={"dimension": "ignored"})),
            ("hnsw spelled with capitals", self.base(vector_store={"backend": "HNSW", "dimension": 8})),
            ("hnsw with every setting", self.base(vector_store={
                "backend": "hnsw", "dimension": 4, "m": 8, "ef_construction": 64, "ef_search": 16,
                "persist_path": os.path.join(self.directory, "index.bin")})),
            ("hnsw with a number as persist_path", self.base(vector_store={
                "backend": "hnsw", "dimension": 4, "persist_path": 3})),
        ]
        for name, config in cases:
            with self.subTest(name):
                runtime = self.lib.init(config)
                self.assertTrue(runtime)
                self.assertEqual(self.lib.json("vey_list_llm_providers", runtime), ["default"])
                self.lib.shutdown(runtime)

    def test_without_provider_nothing_answers(self):
        runtime = self.start(providers=[])
        self.register_agent(runtime)
        self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi"),
                         {"error": 'Invoke failed: ["Internal","LLM not initialized"]'})
        self.assertEqual(self.lib.json("vey_embed", runtime, '"hi"'),
                         {"error": "embed failed: Internal: Embeddings not initialized"})
        self.assertEqual(self.fake.requests(), [])

    def test_only_the_first_provider_serves(self):
        self.answers("anthropic", {"text": "from the first"})
        runtime = self.start(providers=[("a", host_case.PROVIDERS["anthropic"](self.fake)),
                                        ("b", host_case.PROVIDERS["openai"](self.fake))])
        self.register_agent(runtime, provider="anthropic")
        self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi")["content"]["text"], "from the first")
        self.assertEqual([r["target"] for r in self.fake.requests()], ["/v1/messages"])
        self.assertEqual(self.lib.json("vey_list_llm_providers", runtime), ["default"])


class New_state_database(host_case.Runtime_case):
    def test_tables_are_stored_before_the_first_call_or_the_shutdown_returns(self):
        for then in ("a call", "a shutdown", "a second start on the file"):
            with self.subTest(then):
                path = self.database()
                runtime = self.lib.init(vey_host.config(path, []))
                self.assertTrue(runtime)
                if then == "a call":
                    self.assertEqual(self.lib.json("vey_list_llm_providers", runtime), ["default"])
                else:
                    self.lib.shutdown(runtime)
                if then == "a second start on the file":
                    runtime = self.lib.init(vey_host.config(path, []))
                    self.assertTrue(runtime)
                self.assertEqual(host_case.query(path, "SELECT count(*) FROM sqlite_master"), [(23,)])
                if then != "a shutdown":
                    self.lib.shutdown(runtime)


class Shutdown(host_case.Runtime_case):
    def test_nothing_left_running(self):
        self.answers("openai", {"text": "done"}, repeat=True)
        before = thread_count()
        runtimes = [self.lib.init(vey_host.config(":memory:", [("m", host_case.PROVIDERS["openai"](self.fake))]))
                    for _ in range(3)]
        for runtime in runtimes:
            self.register_agent(runtime)
            self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi")["status"], "ok")
            stream = self.lib.stream_start(runtime, "helper", "hi")
            self.lib.stream_free(stream)  # released while its run may still be going
        self.assertGreater(thread_count(), before)
        for runtime in runtimes:
            self.lib.shutdown(runtime)
        self.assertEqual(thread_count(), before)

    def test_last_shutdown_leaves_the_counts_before_the_first_runtime(self):
        # In a fresh process, with runs of several runtimes at once: each
        # running request holds descriptors of its own.
        self.answers("openai", {"text": "abcdef", "text_chunks": list("abcdef")}, delay=0.05, repeat=True)
        code = """
import os, time
def counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))
before = counts()
runtimes = [lib.init(%s) for _ in range(4)]
for runtime in runtimes:
    lib.call("vey_register_agent", runtime, vey_host.agent())
streams = [lib.stream_start(runtime, "helper", "hi") for runtime in runtimes]
finals = [json.loads(lib.drain(stream)[1])["status"] for stream in streams]
for stream in streams:
    lib.stream_free(stream)
for runtime in runtimes:
    lib.shutdown(runtime)
deadline = time.monotonic() + 10  # idle fiber threads end after 2 s
while counts() != before and time.monotonic() < deadline:
    time.sleep(0.1)
print(json.dumps({"finals": finals, "before": before, "after": counts()}))
""" % repr(vey_host.config(":memory:", [("m", host_case.PROVIDERS["openai"](self.fake))]))
        result = vey_host.run_host(code)
        self.assertEqual(result["finals"], ["ok"] * 4)
        self.assertEqual(result["after"], result["before"])

    def test_null_handles(self):
        self.lib.shutdown(None)
        self.assertIsNone(self.lib.text("vey_invoke_stream", None, "a", "b", vey_host.CHUNK_CALLBACK(), None))
        self.assertIsNone(self.lib.stream_start(None, "a", "b"))
        self.assertIsNone(self.lib.init(None))


class Shutdown_while_busy(host_case.Runtime_case):
    """vey_shutdown while the runtime works: it returns once the work queued
    before it has ended, every stream handle keeps its chunks and gets its
    final reply, and nothing of the runtime is left running."""

    STORY = {"text": "abcdefgh", "text_chunks": list("abcdefgh")}

    def first_chunk(self, stream):
        """Waits for the stream's first chunk (the run has begun)."""
        deadline = time.monotonic() + 30
        chunk = None
        while chunk is None and time.monotonic() < deadline:
            chunk = self.lib.stream_poll(stream, 100)
        return [chunk]

    def test_work_in_flight(self):
        entered = threading.Event()

        def slow_tool(_handler_id, _request):
            entered.set()
            time.sleep(0.3)
            return '{"sum": 4}'

        self.lib.store_handler(5, slow_tool)
        self.addCleanup(self.lib.store_handler, 5, None)
        self.addCleanup(self.lib.set_request_timeout, 60.0)
        story = dict(self.STORY)
        call = {"tool_calls": [{"id": "call_1", "name": "add", "input": {"x": 2}}]}

        def running(_runtime, streams):
            return self.first_chunk(streams[0])

        def cancelled(_runtime, streams):
            first = self.first_chunk(streams[0])
            self.lib.stream_cancel(streams[0])
            return first

        # A stream that never ends: the run can only end through the stop,
        # however late the host gets to ask it.
        endless = {"endless": {"openai": "x"}, "every": 0.05}

        def in_the_tool(_runtime, _streams):
            self.assertTrue(entered.wait(30))
            return []

        def nothing(_runtime, _streams):
            return []

        # (name, responses, request timeout, streams started, what the host
        # does before shutting down, the final status of each stream)
        cases = [
            ("a run streaming", [dict(openai=story, delay=0.02)], 60.0, 1, running, ["ok"]),
            ("runs queued behind it", [dict(openai=story, delay=0.02, repeat=True)], 60.0, 3, running,
             ["ok", "ok", "ok"]),
            ("a run asked to stop", [endless], 60.0, 1, cancelled, ["cancelled"]),
            ("a host handler at work", [dict(openai=call), dict(openai={"text": "done"})], 60.0, 1, in_the_tool,
             ["ok"]),
            ("a request that is never answered", [dict(hang=True)], 0.5, 1, nothing, ["error"]),
        ]
        for name, responses, timeout, count, before_shutdown, statuses in cases:
            with self.subTest(name):
                self.fake.script({"responses": responses})
                entered.clear()
                self.assertEqual(self.lib.set_request_timeout(timeout), 0)
                threads = thread_count()
                runtime = self.lib.init(vey_host.config(self.database(), [("m", host_case.PROVIDERS["openai"](
                    self.fake))]))
                self.register_agent(runtime, tools=["add"])
                self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 5), 0)
                streams = [self.lib.stream_start(runtime, "helper", "go %d" % k) for k in range(count)]
                seen = before_shutdown(runtime, streams)
                began = time.monotonic()
                self.lib.shutdown(runtime)
                # Well inside the drain time, after which the shutdown would
                # stop a run itself.
                self.assertLess(time.monotonic() - began, 20)
                self.assertEqual(thread_count(), threads)
                finals = []
                for k, stream in enumerate(streams):
                    chunks, final = self.lib.drain(stream, timeout_ms=10)
                    reply = json.loads(final)
                    finals.append(reply.get("status", "error"))
                    if "chunks" in reply:
                        got = (seen if k == 0 else []) + chunks
                        self.assertEqual(got, [json.dumps(c["chunk"], separators=(",", ":"))
                                               for c in reply["chunks"]])
                    self.assertEqual(self.lib.stream_poll(stream, 0), vey_host.STREAM_FINISHED)
                    self.lib.stream_free(stream)
                self.assertEqual(finals, statuses)

    def test_blocking_stream_of_another_host_thread(self):
        # The shutdown waits for the interface lock that the streaming thread
        # holds, then for the worker.
        self.answers("openai", self.STORY, delay=0.02)
        threads = thread_count()
        runtime = self.lib.init(vey_host.config(":memory:", [("m", host_case.PROVIDERS["openai"](self.fake))]))
        self.register_agent(runtime)
        begun = threading.Event()
        replies = []
        host = threading.Thread(target=lambda: replies.append(
            self.lib.invoke_stream(runtime, "helper", "go", lambda _chunk: begun.set())))
        host.start()
        self.assertTrue(begun.wait(30))
        self.lib.shutdown(runtime)
        host.join(30)
        self.assertFalse(host.is_alive())
        self.assertEqual(json.loads(replies[0])["content"]["text"], self.STORY["text"])
        self.assertEqual(thread_count(leaving=host), threads)

    def test_cycles_leave_no_thread_or_file_open(self):
        self.answers("openai", self.STORY, repeat=True)
        state_db = self.database()

        def cycle():
            runtime = self.lib.init(vey_host.config(state_db, [("m", host_case.PROVIDERS["openai"](self.fake))]))
            self.register_agent(runtime)
            self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi")["status"], "ok")
            self.assertEqual(json.loads(self.lib.invoke_stream(runtime, "helper", "hi"))["status"], "ok")
            self.lib.stream_free(self.lib.stream_start(runtime, "helper", "hi"))
            self.lib.shutdown(runtime)

        cycle()  # the first start makes what the process keeps (tables, the counter)
        before = (thread_count(), fd_count())
        for _ in range(10):
            cycle()
        self.assertEqual((thread_count(), fd_count()), before)


class Unknown_handles(host_case.Runtime_case):
    """Every function given a handle of no runtime answers its own value and
    queues nothing."""

    def test_every_function(self):
        lib = self.lib
        h = lib.unknown_handle()
        text_cases = [
            ("vey_list_skills", [], []),
            ("vey_get_user_activated_skills", [], []),
            ("vey_list_llm_providers", [], []),
            ("vey_get_session_id", [], ""),
            ("vey_invoke", ["a", "b"], NO_RESPONSE),
            ("vey_invoke_ext", ["a", "b", 1, 1], NO_RESPONSE),
            ("vey_generate", ["a", "b"], NO_RESPONSE),
            ("vey_generate_ext", ["a", "b", 0, 0], NO_RESPONSE),
            ("vey_invoke_structured", ["a", "b", "{}"], NO_RESPONSE),
            ("vey_health", [], INVALID_HANDLE),
            ("vey_metrics", [], INVALID_HANDLE),
            ("vey_workflow_status", ["run"], INVALID_HANDLE),
            ("vey_embed", ['"x"'], {"error": "runtime handle not found"}),
        ]
        for name, args, expected in text_cases:
            with self.subTest(name):
                reply = lib.text(name, h, *args)
                self.assertEqual(reply if expected == "" else json.loads(reply), expected)
        code_cases = [
            ("vey_register_tool", ["t", "d", "{}"]),
            ("vey_register_tool_with_handler", ["t", "d", "{}", 1]),
            ("vey_register_agent", [vey_host.agent()]),
            ("vey_register_skill", [{"schema_version": 1, "id": "s", "description": "d"}]),
            ("vey_set_user_activated_skills", ["[]"]),
            ("vey_set_default_llm_provider", ["default"]),
            ("vey_save_conversation", [None]),
            ("vey_load_conversation", ["s"]),
            ("vey_steer", ["x"]),
            ("vey_follow_up", ["x"]),
        ]
        for name, args in code_cases:
            with self.subTest(name):
                self.assertEqual(lib.call(name, h, *args), -1)
        lib.call("vey_set_session_id", h, "s")
        self.assertEqual(json.loads(lib.invoke_stream(h, "a", "b")), INVALID_HANDLE)
        stream = lib.stream_start(h, "a", "b")
        self.assertTrue(stream)
        self.assertEqual(lib.stream_poll(stream, 0), vey_host.STREAM_FINISHED)
        self.assertEqual(json.loads(lib.stream_take_final(stream)), INVALID_HANDLE)
        lib.stream_free(stream)
        self.assertGreater(lib.event_subscribe(h), 0)
        self.assertEqual(self.fake.requests(), [])

    def test_after_shutdown_the_id_is_unknown(self):
        runtime = self.lib.init(vey_host.config(":memory:", []))
        runtime_id = ctypes.c_int.from_address(runtime).value
        self.lib.shutdown(runtime)
        stale = self.lib.unknown_handle(runtime_id)
        self.assertEqual(self.lib.json("vey_health", stale), INVALID_HANDLE)
        self.assertEqual(self.lib.call("vey_register_agent", stale, vey_host.agent()), -1)

    def test_null_text_arguments(self):
        runtime = self.start()
        self.assertIsNone(self.lib.text("vey_invoke", runtime, None, "x"))
        self.assertIsNone(self.lib.text("vey_embed", runtime, None))
        self.assertEqual(self.lib.call("vey_register_agent", runtime, None), -1)
        self.assertEqual(self.lib.call("vey_register_tool", runtime, None, "d", "{}"), -1)
        self.assertEqual(self.lib.call("vey_steer", runtime, None), -1)


if __name__ == "__main__":
    unittest.main()
