"""Both ways of streaming: the blocking call with its chunk callback, and
stream handles polled in the background; stops, and many streams at once."""

import json
import threading
import time
import unittest

import host_case
import vey_host

PIECES = ["Once ", "upon ", "a ", "time."]
TEXT = "".join(PIECES)


def chunk_list(reply):
    return [json.dumps(c["chunk"], separators=(",", ":")) for c in json.loads(reply)["chunks"]]


def text_of(chunks):
    return "".join(json.loads(c)[1]["text"] for c in chunks if json.loads(c)[0] == "Text_delta")


class Blocking(host_case.Runtime_case):
    def stream(self, kind="openai", on_chunk=None, **response):
        self.answers(kind, {"text": TEXT, "text_chunks": PIECES}, **response)
        runtime = self.start(kind)
        self.register_agent(runtime, provider=kind)
        return self.lib.invoke_stream(runtime, "helper", "tell", on_chunk)

    def test_every_chunk_reaches_the_callback_and_the_reply(self):
        for kind in ("openai", "anthropic"):
            with self.subTest(kind):
                self.fake.reset()
                seen = []
                reply = self.stream(kind, seen.append)
                self.assertEqual(json.loads(reply)["status"], "ok")
                self.assertEqual(json.loads(reply)["content"]["text"], TEXT)
                self.assertEqual(chunk_list(reply), seen)
                self.assertEqual(text_of(seen), TEXT)
                self.assertTrue(json.loads(self.fake.requests()[0]["body"])["stream"])

    def test_without_callback(self):
        reply = self.stream()
        self.assertEqual(text_of(chunk_list(reply)), TEXT)

    def test_stop_ends_with_the_cancelled_reply(self):
        for kind in ("openai", "anthropic"):
            with self.subTest(kind):
                self.fake.reset()
                seen = []

                def on_chunk(chunk):
                    seen.append(chunk)
                    if len(seen) == 2:
                        self.lib.cancel_stream()  # takes no lock: allowed in a callback

                reply = self.stream(kind, on_chunk, delay=0.01)
                self.assertEqual(json.loads(reply)["status"], "cancelled")
                self.assertEqual(chunk_list(reply), seen)
                self.assertEqual(len(seen), 2)

    def test_a_stop_before_the_stream_does_not_stop_it(self):
        self.lib.cancel_stream()
        self.assertEqual(json.loads(self.stream())["status"], "ok")

    def test_after_a_stop_the_next_stream_runs(self):
        self.answers("openai", {"text": TEXT, "text_chunks": PIECES}, repeat=True)
        runtime = self.start()
        self.register_agent(runtime)
        reply = self.lib.invoke_stream(runtime, "helper", "a", lambda _chunk: self.lib.cancel_stream())
        first = {"chunk": ["Text_delta", {"text": ""}]}
        self.assertEqual(json.loads(reply), {"status": "cancelled", "chunks": [first]})
        self.assertEqual(json.loads(self.lib.invoke_stream(runtime, "helper", "b"))["status"], "ok")


class Handles(host_case.Runtime_case):
    def started(self, repeat=False, delay=None):
        response = {"repeat": True} if repeat else {}
        if delay:
            response["delay"] = delay
        self.answers("openai", {"text": TEXT, "text_chunks": PIECES}, **response)
        runtime = self.start()
        self.register_agent(runtime)
        return runtime

    def test_poll_and_take_final(self):
        runtime = self.started()
        stream = self.lib.stream_start(runtime, "helper", "tell")
        chunks, final = self.lib.drain(stream)
        self.assertEqual(json.loads(final)["content"]["text"], TEXT)
        self.assertEqual(chunks, chunk_list(final))
        self.assertEqual(self.lib.stream_poll(stream, 0), vey_host.STREAM_FINISHED)
        self.assertEqual(self.lib.stream_poll(stream, 10), vey_host.STREAM_FINISHED)
        self.assertIsNone(self.lib.stream_take_final(stream))
        self.lib.stream_free(stream)

    def test_running_stream(self):
        runtime = self.started(delay=0.1)
        stream = self.lib.stream_start(runtime, "helper", "tell")
        begun = time.monotonic()
        self.assertIsNone(self.lib.stream_poll(stream, 0))
        self.assertIsNone(self.lib.stream_take_final(stream))
        self.assertLess(time.monotonic() - begun, 5.0)
        chunks, final = self.lib.drain(stream)
        self.assertEqual(chunks, chunk_list(final))
        self.lib.stream_free(stream)

    def test_cancel(self):
        runtime = self.started(delay=0.05)
        stream = self.lib.stream_start(runtime, "helper", "tell")
        first = None
        while first is None:
            first = self.lib.stream_poll(stream, 1000)
        self.lib.stream_cancel(stream)
        chunks, final = self.lib.drain(stream)
        reply = json.loads(final)
        self.assertEqual(reply["status"], "cancelled")
        self.assertEqual(chunk_list(final), [first] + chunks)
        self.lib.stream_free(stream)

    def test_free_while_running(self):
        runtime = self.started(repeat=True, delay=0.02)
        for _ in range(3):
            self.lib.stream_free(self.lib.stream_start(runtime, "helper", "tell"))
        # The runs queue behind each other; a blocking call waits for them.
        self.assertEqual(json.loads(self.lib.text("vey_invoke", runtime, "helper", "x"))["status"], "ok")

    def test_many_streams_on_many_runtimes(self):
        self.answers("openai", {"text": TEXT, "text_chunks": PIECES}, repeat=True)
        runtimes = []
        for _ in range(4):
            runtime = self.start()
            self.register_agent(runtime)
            runtimes.append(runtime)
        failures = []

        def host(runtime, index):
            try:
                streams = [self.lib.stream_start(runtime, "helper", "tell %d" % k) for k in range(3)]
                if index % 2:
                    reply = json.loads(self.lib.text("vey_invoke", runtime, "helper", "blocking"))
                    if reply["content"]["text"] != TEXT:
                        failures.append(reply)
                for stream in streams:
                    chunks, final = self.lib.drain(stream, timeout_ms=20)
                    if chunks != chunk_list(final) or text_of(chunks) != TEXT:
                        failures.append((chunks, final))
                    self.lib.stream_free(stream)
            except Exception as e:  # reported below, on the test's thread
                failures.append(e)

        threads = [threading.Thread(target=host, args=(runtimes[i % 4], i)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(failures, [])
        self.assertEqual(len(self.fake.requests()), 8 * 3 + 4)


if __name__ == "__main__":
    unittest.main()
