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
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
import traceback

HOST_HANDLER = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
CHUNK_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

# What vey_stream_poll answers once the stream has nothing more.
STREAM_FINISHED = 1

_TEXT = ctypes.c_void_p  # text results are pointers, so that they can be released

_P = ctypes.c_void_p    # a runtime or stream handle
_S = ctypes.c_char_p    # a text argument
_I = ctypes.c_int

# name: (restype, argtypes). A function the library does not export is skipped.
SIGNATURES = {
    "vey_init": (_P, [_S]),
    "vey_shutdown": (None, [_P]),
    "vey_register_tool": (_I, [_P, _S, _S, _S]),
    "vey_register_tool_with_handler": (_I, [_P, _S, _S, _S, _I]),
    "vey_register_agent": (_I, [_P, _S]),
    "vey_register_skill": (_I, [_P, _S]),
    "vey_list_skills": (_TEXT, [_P]),
    "vey_set_user_activated_skills": (_I, [_P, _S]),
    "vey_get_user_activated_skills": (_TEXT, [_P]),
    "vey_list_llm_providers": (_TEXT, [_P]),
    "vey_set_default_llm_provider": (_I, [_P, _S]),
    "vey_set_session_id": (None, [_P, _S]),
    "vey_get_session_id": (_TEXT, [_P]),
    "vey_save_conversation": (_I, [_P, _S]),
    "vey_load_conversation": (_I, [_P, _S]),
    "vey_invoke": (_TEXT, [_P, _S, _S]),
    "vey_invoke_ext": (_TEXT, [_P, _S, _S, _I, _I]),
    "vey_generate": (_TEXT, [_P, _S, _S]),
    "vey_generate_ext": (_TEXT, [_P, _S, _S, _I, _I]),
    "vey_invoke_structured": (_TEXT, [_P, _S, _S, _S]),
    "vey_invoke_stream": (_TEXT, [_P, _S, _S, CHUNK_CALLBACK, ctypes.c_void_p]),
    "vey_stream_start": (_P, [_P, _S, _S]),
    "vey_health": (_TEXT, [_P]),
    "vey_metrics": (_TEXT, [_P]),
    "vey_steer": (_I, [_P, _S]),
    "vey_follow_up": (_I, [_P, _S]),
    "vey_workflow_status": (_TEXT, [_P, _S]),
    "vey_submit_workflow": (_TEXT, [_P, _S]),
    "vey_approve_workflow": (_I, [_P, _S, _S]),
    "vey_resume_workflow": (_TEXT, [_P, _S]),
    "vey_workflow_cancel": (_I, [_P, _S]),
    "vey_register_approval_handler": (_I, [_P, _S]),
    "vey_resume_approval": (_I, [_P, _S, _S]),
    "vey_invoke_parallel": (_TEXT, [_P, _S]),
    "vey_embed": (_TEXT, [_P, _S]),
    "vey_mcp_server": (_TEXT, [_P, _S]),
    "vey_mcp_list_tools": (_TEXT, [_P, _S]),
    "vey_load_document": (_TEXT, [_P, _S]),
    "vey_load_directory": (_TEXT, [_P, _S, _S]),
    "vey_add_documents": (_I, [_P, _S]),
    "vey_invoke_with_rag": (_TEXT, [_P, _S, _S, _S]),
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


def _argument(value):
    """A C argument: str encoded, dict and list as their JSON text, others as they are."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (dict, list)):
        return json.dumps(value).encode("utf-8")
    return value


def config(state_db, providers=(), **extra):
    """A runtime configuration: the state database at `state_db`, the provider
    entries given as (id, provider) pairs, the other base keys at ordinary
    values, then `extra` keys."""
    result = {
        "persistence": ["Sqlite", state_db],
        "event_bus": {"buffer_capacity": 10000,
                      "delivery": {"max_delivery_attempts": 5, "initial_retry_delay": 1.0,
                                   "retry_backoff": ["Exponential", {"base": 1.0, "max_delay": 30.0}],
                                   "delivery_timeout": 30.0},
                      "dlq_enabled": True, "dlq_max_size": 10, "critical_event_types": []},
        "default_quota": {"max_concurrent_tasks": 10, "max_concurrent_tools_per_agent": 5,
                          "max_tokens_per_turn": None, "max_total_tokens": None},
        "shutdown": {"drain_timeout": 30.0, "cancel_grace_period": 5.0, "flush_batch_size": 100},
        "llm_providers": [[pid, provider] for pid, provider in providers],
        "eval_limits": {"max_depth": 100, "max_node_visits": 10000},
        "parallel_tool_execution": False,
    }
    result.update(extra)
    return result


def openai_provider(base_url, api_key="sk-test", **settings):
    entry = {"api_key": api_key, "base_url": base_url, "organization": None, "embedding_model": None,
             "prompt_cache_key": None}
    entry.update(settings)
    return ["Openai", entry]


def anthropic_provider(base_url, api_key="sk-ant-test"):
    return ["Anthropic", {"api_key": api_key, "base_url": base_url}]


def ollama_provider(base_url):
    return ["Ollama", {"base_url": base_url}]


def custom_provider(base_url):
    return ["Custom", {"base_url": base_url, "headers": [["X-Ignored", "1"]],
                       "request_format": ["Anthropic_compatible"]}]


def agent(agent_id="helper", provider="openai", model="fake-model", tools=(), **extra):
    """An agent descriptor."""
    result = {"id": agent_id, "system_prompt": "You are terse.",
              "model": {"provider": provider, "model_name": model, "temperature": 0.0},
              "tools": [{"name": t, "description": "tool " + t,
                         "input_schema": {"type": "object", "properties": {"x": {"type": "integer"}}}}
                        for t in tools]}
    result.update(extra)
    return result


class Library:
    def __init__(self, path=None):
        self.path = path or library_path()
        self.lib = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in SIGNATURES.items():
            if hasattr(self.lib, name):
                function = getattr(self.lib, name)
                function.restype = restype
                function.argtypes = argtypes
        # Every ctypes function ever stored: a worker may still be inside one
        # that its slot no longer holds, so none is ever freed.
        self._handlers = []
        self._cells = []     # the cells of unknown_handle
        # OS thread id -> the last reply a handler gave on that thread. Not a
        # threading.local: on a library worker (a thread Python did not start)
        # every callback gets a fresh thread state, whose locals go when the
        # callback returns, before the library has copied the reply.
        self._replies = {}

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
        `index`; None empties the slot. A handler that raises answers NULL
        after its traceback is printed (through ctypes, a raising callback
        leaves the pointer it returns undefined)."""
        if handler is None:
            self.lib.vey_store_python_handler(index, HOST_HANDLER())
            return

        def call(handler_id, request):
            try:
                reply = handler(handler_id, request.decode("utf-8", "surrogateescape"))
            except BaseException:  # noqa: B036 - nothing may cross into C
                traceback.print_exc()
                return None
            if reply is None:
                return None
            buffer = ctypes.create_string_buffer(reply.encode("utf-8", "surrogateescape"))
            self._replies[threading.get_ident()] = buffer  # alive until the library has copied it
            return ctypes.addressof(buffer)

        function = HOST_HANDLER(call)
        self._handlers.append(function)
        self.lib.vey_store_python_handler(index, function)

    # ---- Calls by name

    def text(self, name, *args):
        """Calls the text function `name` with `args` (str arguments encoded, a
        dict or list written as JSON) and answers its reply as str (None for NULL)."""
        return self.take_text(getattr(self.lib, name)(*[_argument(a) for a in args]))

    def call(self, name, *args):
        """Calls a function that answers an integer or nothing."""
        return getattr(self.lib, name)(*[_argument(a) for a in args])

    def json(self, name, *args):
        """The reply of a text function read as JSON."""
        reply = self.text(name, *args)
        return None if reply is None else json.loads(reply)

    # ---- Runtimes

    def init(self, config):
        """A runtime handle (an int) or None; `config` a dict or a text."""
        return self.lib.vey_init(_argument(config))

    def init_with_tool(self, state_db, tool, handler_id):
        """A runtime on the state database `state_db` whose agent may call the
        host tool `tool`, served by the handler stored in slot `handler_id`;
        each step must succeed."""
        handle = self.init(config(state_db))
        assert handle, "vey_init failed"
        assert self.call("vey_register_tool_with_handler", handle, tool, tool, "{}", handler_id) == 0
        assert self.call("vey_register_agent", handle, agent(tools=[tool])) == 0
        return handle

    def shutdown(self, runtime):
        self.lib.vey_shutdown(runtime)

    def unknown_handle(self, runtime_id=2**31 - 1):
        """A handle holding a runtime id that no runtime has."""
        cell = ctypes.c_int(runtime_id)
        self._cells.append(cell)
        return ctypes.addressof(cell)

    def invoke_stream(self, runtime, agent_id, text, on_chunk=None):
        """vey_invoke_stream; on_chunk(text) gets each chunk. Answers the reply."""
        callback = CHUNK_CALLBACK(lambda chunk, _data: on_chunk(chunk.decode("utf-8", "surrogateescape"))) \
            if on_chunk else CHUNK_CALLBACK()
        return self.take_text(self.lib.vey_invoke_stream(runtime, _encode(agent_id), _encode(text), callback, None))

    def stream_start(self, runtime, agent_id, text):
        return self.lib.vey_stream_start(runtime, _encode(agent_id), _encode(text))

    def drain(self, stream, timeout_ms=100, limit=30.0):
        """Every chunk of a stream handle up to its finished marker, then its
        final reply (waited for; `limit` seconds at most)."""
        chunks = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            chunk = self.stream_poll(stream, timeout_ms)
            if chunk == STREAM_FINISHED:
                break
            if chunk is not None:
                chunks.append(chunk)
        final = None
        while final is None and time.monotonic() < deadline:
            final = self.stream_take_final(stream)
            if final is None:
                time.sleep(0.005)
        return chunks, final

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


def status_kib(field):
    """A figure of this process's /proc/self/status ("VmRSS", "VmHWM", "Threads"), 0 when absent."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads():
    """The process's threads, read from the kernel's count in constant time."""
    return status_kib("Threads")


def with_peak_threads(call, every=0.005):
    """(seconds, peak threads, result) of call(): its wall time and the most
    threads the process had, sampled every `every` seconds meanwhile."""
    peak = [threads()]
    done = threading.Event()

    def watch():
        while not done.wait(every):
            peak[0] = max(peak[0], threads())

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    try:
        result = call()
    finally:
        seconds = time.perf_counter() - start
        done.set()
        watcher.join()
    return seconds, max(peak[0], threads()), result


def measured(call):
    """(seconds, cpu, bytes, result) of call(): its wall time, the CPU time
    of this process's threads meanwhile, and how far the process's peak
    resident memory rose above what it held before the call."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak starts again from the present size
    before = status_kib("VmRSS")
    start, cpu = time.monotonic(), time.process_time()
    result = call()
    seconds, cpu = time.monotonic() - start, time.process_time() - cpu
    return seconds, cpu, max(0, status_kib("VmHWM") - before) * 1024, result


def sanitized():
    """Whether the library runs with the address sanitizer, whose memory
    figures say nothing about the library's own."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def least_pace(first, again, bound, tries=3):
    """The least of the ratio `first` and of up to `tries` - 1 more from
    again(), asked for only while none is under `bound`: a busy machine
    stretches one load's processor time, not all."""
    paces = [first]
    while min(paces) >= bound and len(paces) < tries:
        paces.append(again())
    return min(paces)


def slowed(bound):
    """A bound on time or memory set for the Release build, as it stands in
    this run: the address sanitizer slows the library down and enlarges it
    several times over."""
    return bound * (3 if sanitized() else 1)


def _host_command(code):
    """The command line of a fresh interpreter that runs `code` with this
    module importable, `json` and `sys` imported and `lib` loaded."""
    prelude = "import json, sys\nsys.path.insert(0, %r)\nimport vey_host\nlib = vey_host.Library(%r)\n" % (
        os.path.dirname(os.path.abspath(__file__)), library_path())
    return [sys.executable, "-B", "-c", prelude + code]


def run_host(code, env=None, stderr=False, prefix=()):
    """Runs `code` in a fresh interpreter (a process in which the library has
    not been loaded yet), started by the command `prefix` when given, with
    this module importable and `lib` loaded; answers what the code printed as
    one JSON value, and with `stderr` also what the process wrote to standard
    error, as a list of lines."""
    result = subprocess.run(list(prefix) + _host_command(code), capture_output=True, env=env, timeout=120,
                            check=False)
    if result.returncode != 0:
        raise AssertionError("host process failed (%d): %s" % (result.returncode, result.stderr.decode()))
    printed = json.loads(result.stdout.decode())
    return (printed, result.stderr.decode().splitlines()) if stderr else printed


def loads_in_fresh_process(root, names):
    """Loads each file of `names` (paths relative to `root`) with
    vey_load_document in a fresh process, one runtime for all: per name its
    CPU time, the memory its load added (see measured), the file's size and
    the first 300 characters of the reply."""
    code = """
import os
os.chdir(%r)
runtime = lib.init(vey_host.config(":memory:"))
figures = {}
for name in %r:
    _, cpu, added, reply = vey_host.measured(lambda: lib.text("vey_load_document", runtime, name))
    figures[name] = {"cpu": cpu, "added": added, "size": os.path.getsize(name), "reply": reply[:300]}
lib.shutdown(runtime)
print(json.dumps(figures))
""" % (root, list(names))
    return run_host(code)


class Line_peer:
    """Another process spoken to one JSON line at a time: a command goes to
    its standard input, its answer comes back on its standard output."""

    def __init__(self, argv, env=None):
        # A group of its own, so that stop() ends its forked children too.
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                        start_new_session=True)

    def send(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def reply(self, timeout=120):
        """The answer to the last command sent; None once the process has
        ended. A process that has not answered within `timeout` seconds is
        ended (see stop) and fails the test."""
        late = threading.Event()

        def give_up():
            late.set()
            self.stop()

        timer = threading.Timer(timeout, give_up)
        timer.start()
        try:
            line = self.process.stdout.readline()
        finally:
            timer.cancel()
        if late.is_set():
            raise AssertionError("no answer from %s within %d s" % (self.process.args[:3], timeout))
        return json.loads(line) if line else None

    def stop(self):
        """Ends the process and those it forked, until it has been waited for:
        till then its pid, and with it its group's id, cannot pass to another
        process."""
        if self.process.returncode is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def ask(self, **command):
        self.send(**command)
        return self.reply()


class Host_process(Line_peer):
    """Another host process running `code` (as run_host does) that reads one
    JSON command a line from its standard input and prints one JSON reply a
    line; close() asks it {"op": "shutdown"} while it runs."""

    def __init__(self, code):
        super().__init__(_host_command(code))

    def close(self):
        try:
            if self.process.poll() is None:
                self.ask(op="shutdown")
            self.process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        self.process.wait(timeout=60)
        self.process.stdout.close()
