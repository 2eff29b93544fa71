"""Faults found by driving the library as hostile model servers, hosts and
disks would: each class is named after the fault it keeps away."""

import json
import os
import random
import sqlite3
import threading
import time
import unittest

import host_case
import vey_host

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


TOO_LARGE = 'Invoke_stream failed: ["Invalid_input","HTTP response body exceeds 104857600 bytes"]'


class Endless_stream_grows_the_host(host_case.Runtime_case):
    def test_stream_ends_at_the_body_limit(self):
        for kind in ("openai", "anthropic"):
            with self.subTest(kind):
                self.fake.script({"responses": [{"endless": {kind: "x" * 1000}}]})
                runtime = self.start(kind)
                self.register_agent(runtime, provider=kind)
                self.assertEqual(json.loads(self.lib.invoke_stream(runtime, "helper", "talk")), {"error": TOO_LARGE})

    def test_polling_host_sees_the_end(self):
        self.fake.script({"responses": [{"endless": {"openai": "x" * 4000}}]})
        runtime = self.start()
        self.register_agent(runtime)
        stream = self.lib.stream_start(runtime, "helper", "talk")
        polled, final = 0, None
        deadline = time.monotonic() + 120
        while final is None and time.monotonic() < deadline:
            chunk = self.lib.stream_poll(stream, 50)
            polled += chunk is not None and chunk != vey_host.STREAM_FINISHED
            if chunk == vey_host.STREAM_FINISHED:
                final = self.lib.stream_take_final(stream)
        self.lib.stream_free(stream)
        self.assertGreater(polled, 10000)
        self.assertEqual(json.loads(final), {"error": TOO_LARGE})


def final_of(lib, stream, limit=10.0):
    """The final reply of a stream handle, waited for at most `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        final = lib.stream_take_final(stream)
        if final is not None:
            return json.loads(final)
        time.sleep(0.02)
    return None


class Stop_never_ends_an_endless_stream(host_case.Runtime_case):
    def test_handle_stop_ends_the_run(self):
        cases = [("keep-alives only", {"keep_alive": True}, 0), ("endless text", {"openai": "x"}, 1)]
        for name, endless, least_chunks in cases:
            with self.subTest(name):
                self.fake.script({"responses": [{"endless": endless, "every": 0.05}, {"openai": {"text": "next"}}]})
                runtime = self.start()
                self.register_agent(runtime)
                stream = self.lib.stream_start(runtime, "helper", "talk")
                delivered = []
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    chunk = self.lib.stream_poll(stream, 50)
                    if chunk is not None:
                        delivered.append(json.loads(chunk))
                self.lib.stream_cancel(stream)
                final = final_of(self.lib, stream)
                self.lib.stream_free(stream)
                self.assertEqual(final["status"], "cancelled", final)
                self.assertGreaterEqual(len(final["chunks"]), least_chunks)
                self.assertEqual(final["chunks"][:len(delivered)], [{"chunk": c} for c in delivered])
                # The worker is free again for the next call.
                self.assertEqual(self.lib.json("vey_invoke", runtime, "helper", "hi")["content"]["text"], "next")

    def test_blocking_stop_ends_the_run(self):
        self.fake.script({"responses": [{"endless": {"keep_alive": True}, "every": 0.05}]})
        runtime = self.start()
        self.register_agent(runtime)
        stopper = threading.Timer(0.5, self.lib.cancel_stream)
        stopper.start()
        started = time.monotonic()
        reply = json.loads(self.lib.invoke_stream(runtime, "helper", "talk"))
        stopper.join()
        self.assertEqual(reply, {"status": "cancelled", "chunks": []})
        self.assertLess(time.monotonic() - started, 20.0)


class Shutdown_waits_for_ever(host_case.Runtime_case):
    def test_shutdown_stops_a_stream_that_outlasts_the_drain(self):
        for free_first in (False, True):
            with self.subTest(free_first=free_first):
                self.fake.script({"default": {"endless": {"openai": "x"}, "every": 0.5}})
                path = self.database()
                runtime = self.lib.init(vey_host.config(
                    path, [("main", vey_host.openai_provider(self.fake.url("/v1")))],
                    shutdown={"drain_timeout": 2.0, "cancel_grace_period": 1.0, "flush_batch_size": 100}))
                self.assertTrue(runtime)
                self.register_agent(runtime)
                running = self.lib.stream_start(runtime, "helper", "talk")
                queued = self.lib.stream_start(runtime, "helper", "talk")
                self.assertNotIn(self.lib.stream_poll(running, 5000), (None, vey_host.STREAM_FINISHED))
                if free_first:
                    self.lib.stream_free(running)
                started = time.monotonic()
                self.lib.shutdown(runtime)
                self.assertLess(time.monotonic() - started, 30.0)
                # Freeing the first handle stopped its run, so the second one
                # ran into the drain time instead.
                final = final_of(self.lib, queued)
                self.assertEqual(final["status"], "cancelled", final)
                if not free_first:
                    self.assertEqual(final["chunks"], [])
                self.lib.stream_free(queued)
                if not free_first:
                    final = final_of(self.lib, running)
                    self.assertEqual(final["status"], "cancelled", final)
                    self.lib.stream_free(running)
                # The close still ran its steps: the run's events reached the database.
                kinds = [json.loads(p)[0] for (p,) in host_case.query(path, "SELECT payload FROM events")]
                self.assertIn("Llm_request_sent", kinds)


class Window_emptied_by_many_tool_calls(host_case.Runtime_case):
    def test_hundred_calls_in_one_answer_keep_the_question(self):
        calls = {"tool_calls": [{"id": "call_%d" % i, "name": "add", "input": {"x": i}} for i in range(100)]}
        self.answers("openai", calls, {"text": "all added"})
        runtime = self.start()
        self.lib.store_handler(6, lambda _hid, _request: "1")
        self.addCleanup(self.lib.store_handler, 6, None)
        self.assertEqual(self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", SCHEMA, 6), 0)
        self.register_agent(runtime, tools=["add"])
        reply = self.lib.json("vey_invoke", runtime, "helper", "add them all")
        self.assertEqual(reply.get("content", {}).get("text"), "all added", reply)
        messages = self.bodies()[1]["messages"]
        self.assertEqual([m["role"] for m in messages[:3]], ["system", "user", "assistant"])
        self.assertEqual(messages[1]["content"], "add them all")
        self.assertEqual(len(messages), 103)


class Damaged_state_database(host_case.Runtime_case):
    def make(self, name, how):
        path = os.path.join(self.directory, "%s_%s" % (self.id().rsplit(".", 1)[-1], name))
        if how == "random bytes":
            with open(path, "wb") as f:
                f.write(random.Random(7).randbytes(16384))
        elif how == "text behind a link":
            with open(path + ".txt", "w") as f:
                f.write("notes\n" * 1000)
            os.symlink(path + ".txt", path)
        elif how == "cut in half":
            with sqlite3.connect(path) as db:
                db.execute("CREATE TABLE filler (x TEXT)")
                db.executemany("INSERT INTO filler VALUES (?)", [("%04d" % i * 500,) for i in range(64)])
            os.truncate(path, os.path.getsize(path) // 2)
        elif how == "tables it cannot take":
            with sqlite3.connect(path) as db:
                db.executescript("CREATE VIEW conversations AS SELECT 1 AS x; CREATE TABLE events (x);")
        return path

    def test_damaged_file_fails_the_start(self):
        for how in ("random bytes", "text behind a link", "cut in half"):
            with self.subTest(how):
                path = self.make(how.replace(" ", "_"), how)
                self.assertFalse(self.lib.init(vey_host.config(path, [])))

    def test_health_tells_when_the_start_went_on_without_the_database(self):
        for how, ok in (("tables it cannot take", False), (None, True)):
            with self.subTest(how):
                path = self.make("db", how) if how else self.database()
                runtime = self.start(state_db=path)
                self.assertEqual(self.lib.json("vey_health", runtime)["persistence_ok"], ok)


if __name__ == "__main__":
    unittest.main()
