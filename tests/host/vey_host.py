"""Loads vey_capi.so with ctypes the way a host program does.

    lib = Library()                  # the library at $VEY_CAPI_PATH, or the path given
    lib.version()                    # text results come back as str; the library's copy is released
    lib.store_handler(3, lambda handler_id, request: '{"ok": true}')

Every text result is copied and released with vey_result_free; callbacks are
kept alive while the library may call them, and a handler's reply stays alive
until that thread's next call of a handler, after the library has copied it.
Standard library only.
"""

import ctypes
import json
import os
import subprocess
import sys
import threading

HOST_HANDLER = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
CHUNK_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

# What vey_stream_poll answers once the stream has nothing more.
STREAM_FINISHED = 1

_TEXT = ctypes.c_void_p  # text results are pointers, so that they can be released

# name: (restype, argtypes). A function the library does not export is skipped.
SIGNATURES = {
    "vey_version": (_TEXT, []),
    "vey_set_request_timeout": (ctypes.c_int, [ctypes.c_double]),
    "vey_set_vec_extension_path": (ctypes.c_int, [ctypes.c_char_p]),
    "vey_store_python_handler": (None, [ctypes.c_int, HOST_HANDLER]),
    "vey_result_free": (None, [ctypes.c_void_p]),
    "vey_event_subscribe": (ctypes.c_int, [ctypes.c_void_p]),
    "vey_cancel_stream": (None, []),
    "vey_stream_poll": (_TEXT, [ctypes.c_void_p, ctypes.c_int]),
    "vey_stream_cancel": (None, [ctypes.c_void_p]),
    "vey_stream_take_final": (_TEXT, [ctypes.c_void_p]),
    "vey_stream_free": (None, [ctypes.c_void_p]),
}


def library_path():
    path = os.environ.get("VEY_CAPI_PATH")
    if not path:
        raise RuntimeError("VEY_CAPI_PATH names no library")
    return path


def _encode(text):
    return None if text is None else text.encode("utf-8")


class Library:
    def __init__(self, path=None):
        self.path = path or library_path()
        self.lib = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in SIGNATURES.items():
            if hasattr(self.lib, name):
                function = getattr(self.lib, name)
                function.restype = restype
                function.argtypes = argtypes
        self._handlers = {}  # slot -> the ctypes function stored there
        self._replies = threading.local()

    def take_text(self, pointer):
        """The text at `pointer` (None for NULL); the library's copy is released."""
        if not pointer:
            return None
        try:
            return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")
        finally:
            self.lib.vey_result_free(pointer)

    def version(self):
        return self.take_text(self.lib.vey_version())

    def set_request_timeout(self, seconds):
        return self.lib.vey_set_request_timeout(seconds)

    def set_vec_extension_path(self, path):
        return self.lib.vey_set_vec_extension_path(_encode(path))

    def store_handler(self, index, handler):
        """Stores handler(handler_id, request_text) -> reply text or None in slot
        `index`; None empties the slot."""
        if handler is None:
            self.lib.vey_store_python_handler(index, HOST_HANDLER())
            self._handlers.pop(index, None)
            return

        def call(handler_id, request):
            reply = handler(handler_id, request.decode("utf-8", "surrogateescape"))
            if reply is None:
                return None
            buffer = ctypes.create_string_buffer(reply.encode("utf-8", "surrogateescape"))
            self._replies.last = buffer  # alive until the library has copied it
            return ctypes.addressof(buffer)

        function = HOST_HANDLER(call)
        self.lib.vey_store_python_handler(index, function)
        self._handlers[index] = function

    def event_subscribe(self, runtime):
        return self.lib.vey_event_subscribe(runtime)

    def cancel_stream(self):
        self.lib.vey_cancel_stream()

    def stream_poll(self, stream, timeout_ms):
        """A chunk text, None on a timeout, or STREAM_FINISHED."""
        pointer = self.lib.vey_stream_poll(stream, timeout_ms)
        if pointer == STREAM_FINISHED:
            return STREAM_FINISHED
        return self.take_text(pointer)

    def stream_cancel(self, stream):
        self.lib.vey_stream_cancel(stream)

    def stream_take_final(self, stream):
        return self.take_text(self.lib.vey_stream_take_final(stream))

    def stream_free(self, stream):
        self.lib.vey_stream_free(stream)


def run_host(code, env=None):
    """Runs `code` in a fresh interpreter (a process in which the library has
    not been loaded yet) with this module importable and `lib` loaded; answers
    what the code printed as one JSON value."""
    prelude = "import json, sys\nsys.path.insert(0, %r)\nimport vey_host\nlib = vey_host.Library(%r)\n" % (
        os.path.dirname(os.path.abspath(__file__)), library_path())
    result = subprocess.run([sys.executable, "-B", "-c", prelude + code], capture_output=True,
                            env=env, timeout=120, check=False)
    if result.returncode != 0:
        raise AssertionError("host process failed (%d): %s" % (result.returncode, result.stderr.decode()))
    return json.loads(result.stdout.decode())
