"""The functions a host calls before, or without, any runtime."""

import os
import tempfile
import unittest

import vey_host

VERSION = "0.9.1-beta.20260811"


class FirstCall(unittest.TestCase):
    """Each starting function works as the very first call of a process."""

    def test_starting_functions(self):
        with tempfile.NamedTemporaryFile(suffix=".so") as extension:
            cases = [
                ("version", "lib.version()", VERSION),
                ("request timeout", "lib.set_request_timeout(5.0)", 0),
                ("vector extension file", "lib.set_vec_extension_path(%r)" % extension.name, 0),
                ("missing vector extension file", "lib.set_vec_extension_path('/nonexistent/vec0.so')", -1),
            ]
            for name, call, expected in cases:
                with self.subTest(name):
                    self.assertEqual(vey_host.run_host("print(json.dumps(%s))" % call), expected)

    def test_functions_that_need_no_start(self):
        code = """
lib.lib.vey_result_free(None)
for index in (0, 255, 256, -1, 2**31 - 1, -2**31):
    lib.store_handler(index, lambda handler_id, request: "{}")
    lib.store_handler(index, None)
lib.cancel_stream()
print(json.dumps([lib.stream_poll(None, 0), lib.stream_poll(None, 10), lib.stream_take_final(None),
                  lib.stream_cancel(None), lib.stream_free(None), lib.version()]))
"""
        self.assertEqual(vey_host.run_host(code), [None, None, None, None, None, VERSION])

    def test_ids_start_at_one(self):
        # Subscription ids come from the counter that numbers runtimes.
        code = "print(json.dumps([lib.event_subscribe(None) for _ in range(3)]))"
        self.assertEqual(vey_host.run_host(code), [1, 2, 3])


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = vey_host.Library()

    def test_version(self):
        self.assertEqual([self.lib.version(), self.lib.version()], [VERSION, VERSION])

    def test_request_timeout(self):
        for seconds in (0.25, 3600.0, 60.0):
            self.assertEqual(self.lib.set_request_timeout(seconds), 0)

    def test_vec_extension_path(self):
        with tempfile.TemporaryDirectory() as directory:
            extension = os.path.join(directory, "vec0.so")
            with open(extension, "w") as f:
                f.write("x")
            cases = [(extension, 0), (os.path.join(directory, "other.so"), -1), (directory, -1), (None, -1)]
            for path, expected in cases:
                with self.subTest(path=path):
                    self.assertEqual(self.lib.set_vec_extension_path(path), expected)


if __name__ == "__main__":
    unittest.main()
