#!/usr/bin/env python3
"""vey quickstart: a Python host driving the agent runtime through ctypes.

It starts a runtime with a SQLite state database, registers a Python tool and
an agent, asks the agent a question (the model calls the tool, then answers),
then streams a second answer chunk by chunk. It shows each tool call with its
result, and at the end what each turn cost: the usage of all its model calls,
as the runtime recorded it in the state database.

    scripts/demo                  # builds the library, runs this against a local fake model
    python3 examples/quickstart.py

The model service comes from the environment:
    VEY_DEMO_PROVIDER   openai | anthropic | ollama      (default: openai)
    VEY_DEMO_BASE_URL   the service's base URL           (default: the provider's public one;
                                                          ollama: http://localhost:11434)
    VEY_DEMO_API_KEY    the key (openai, anthropic)
    VEY_DEMO_MODEL      the model name
    VEY_CAPI_PATH       the library (default: build/lib/ffi/vey_capi.so)

Standard library only.
"""

import collections
import contextlib
import ctypes
import json
import os
import sqlite3
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------
# The C interface. Every text the library returns is the caller's and goes back
# through vey_result_free, so text results are declared as raw pointers
# (c_void_p): with c_char_p ctypes would copy the text and lose the pointer.

# const char *handler(int handler_id, const char *request): the returned text
# must stay valid until the library has copied it (we keep it until the next call).
HOST_HANDLER = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
STREAM_FINISHED = 1  # what vey_stream_poll answers once the stream has nothing more

SIGNATURES = [
    ("vey_version", ctypes.c_void_p, []),
    ("vey_result_free", None, [ctypes.c_void_p]),
    ("vey_init", ctypes.c_void_p, [ctypes.c_char_p]),
    ("vey_shutdown", None, [ctypes.c_void_p]),
    ("vey_store_python_handler", None, [ctypes.c_int, HOST_HANDLER]),
    ("vey_register_tool_with_handler", ctypes.c_int,
     [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    ("vey_register_agent", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    ("vey_set_session_id", None, [ctypes.c_void_p, ctypes.c_char_p]),
    ("vey_invoke", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    ("vey_stream_start", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    ("vey_stream_poll", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]),
    ("vey_stream_take_final", ctypes.c_void_p, [ctypes.c_void_p]),
    ("vey_stream_free", None, [ctypes.c_void_p]),
]


def load(path):
    library = ctypes.CDLL(path)
    for name, restype, argtypes in SIGNATURES:
        function = getattr(library, name)
        function.restype, function.argtypes = restype, argtypes
    return library


lib = load(os.environ.get("VEY_CAPI_PATH") or os.path.join(ROOT, "build", "lib", "ffi", "vey_capi.so"))


def take(pointer):
    """Copies a text the library returned and releases the library's copy."""
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        lib.vey_result_free(pointer)


def json_reply(pointer):
    """A JSON reply of the library; an error reply ends the program."""
    text = take(pointer)
    reply = json.loads(text) if text else {"error": "no reply"}
    if "error" in reply:
        sys.exit("quickstart: " + reply["error"])
    return reply


# ---------------------------------------------------------------------------
# Configuration.

def provider_setting():
    """(the provider entry of the runtime configuration, the agent's provider name, model)."""
    kind = os.environ.get("VEY_DEMO_PROVIDER", "openai").lower()
    url = os.environ.get("VEY_DEMO_BASE_URL") or None
    key = os.environ.get("VEY_DEMO_API_KEY", "")
    model = os.environ.get("VEY_DEMO_MODEL")
    if not model:
        sys.exit("quickstart: set VEY_DEMO_MODEL to the model's name")
    if kind == "openai":
        setting = ["Openai", {"api_key": key, "base_url": url, "organization": None,
                              "embedding_model": None, "prompt_cache_key": None}]
    elif kind == "anthropic":
        setting = ["Anthropic", {"api_key": key, "base_url": url}]
    elif kind == "ollama":
        setting = ["Ollama", {"base_url": url or "http://localhost:11434"}]
    else:
        sys.exit("quickstart: VEY_DEMO_PROVIDER must be openai, anthropic or ollama, not %r" % kind)
    return setting, kind, model


def runtime_config(database, provider):
    # Every base key is required; these are the usual values.
    return {
        "persistence": ["Sqlite", database],
        "event_bus": {"buffer_capacity": 10000,
                      "delivery": {"max_delivery_attempts": 5, "initial_retry_delay": 1.0,
                                   "retry_backoff": ["Exponential", {"base": 1.0, "max_delay": 30.0}],
                                   "delivery_timeout": 30.0},
                      "dlq_enabled": True, "dlq_max_size": 1000, "critical_event_types": []},
        "default_quota": {"max_concurrent_tasks": 10, "max_concurrent_tools_per_agent": 5,
                          "max_tokens_per_turn": None, "max_total_tokens": None},
        "shutdown": {"drain_timeout": 30.0, "cancel_grace_period": 5.0, "flush_batch_size": 100},
        "llm_providers": [["main", provider]],
        "eval_limits": {"max_depth": 100, "max_node_visits": 10000},
        "parallel_tool_execution": True,
    }


WEATHER_SCHEMA = {"type": "object",
                  "properties": {"city": {"type": "string", "description": "Name of the city"}},
                  "required": ["city"]}


def agent_of(provider_name, model):
    # Fractional settings must be written as such: 0.0, not 0.
    return {
        "id": "assistant",
        "system_prompt": "You are a concise assistant. Use the get_weather tool for weather questions.",
        "model": {"provider": provider_name, "model_name": model, "temperature": 0.0, "max_tokens": 512},
        "tools": [{"name": "get_weather", "description": "Current weather of a city",
                   "input_schema": WEATHER_SCHEMA}],
        "max_iterations": 5,
    }


# ---------------------------------------------------------------------------
# The tool. The library calls it on the runtime's worker thread, while the
# thread that asked for the invocation may be waiting inside the library and
# holding its lock: a handler must therefore never call a vey_* function that
# takes that lock (vey_invoke, vey_result_free, ...), or it waits for ever.

FORECASTS = {"paris": ("sunny", 21), "tokyo": ("light rain", 14)}
tool_calls = []  # (what the model asked the tool, what the tool answered), in order


def get_weather(arguments):
    city = arguments.get("city", "")
    sky, celsius = FORECASTS.get(city.lower(), ("cloudy", 17))
    result = {"city": city, "sky": sky, "temperature_c": celsius}
    tool_calls.append((arguments, result))
    return result


def show_tool_calls():
    for arguments, result in tool_calls:
        print("tool get_weather %s -> %s" % (json.dumps(arguments), json.dumps(result)))


class HostHandler:
    """Wraps a Python function as a host handler of the library.

    Keeps the ctypes function object alive (the library holds only a raw
    pointer to it), keeps each reply buffer alive until the next call on the
    same thread, and never lets an exception escape into C. Several runtimes
    may call one handler at once, each from its own thread: one buffer per
    calling thread keeps one call's reply from being replaced before the
    library has copied it. The buffers are keyed by the OS thread id, not kept
    in a threading.local: the library's threads were not started by Python, so
    each callback runs in a fresh Python thread state whose locals are gone as
    soon as it returns, before the library has read the reply."""

    def __init__(self, function):
        self.function = function
        self.replies = {}  # OS thread id -> the last reply given on that thread
        self.replies_lock = threading.Lock()
        self.c_function = HOST_HANDLER(self._call)  # keep a reference: freeing it would crash the library

    def _call(self, _handler_id, request):
        try:
            reply = json.dumps(self.function(json.loads(request.decode("utf-8"))))
        except Exception as error:  # noqa: BLE001 - nothing may cross into C
            reply = json.dumps({"error": str(error)})
        buffer = ctypes.create_string_buffer(reply.encode("utf-8"))
        with self.replies_lock:
            self.replies[threading.get_ident()] = buffer
        return ctypes.addressof(buffer)


# ---------------------------------------------------------------------------

def show_chunk(text):
    kind, body = json.loads(text)  # ["Text_delta", {"text": "..."}], ["Tool_call_start", {...}], ...
    if kind == "Text_delta":
        print(body["text"], end="", flush=True)
    elif kind == "Tool_call_start":
        print("[model calls %s] " % body["name"], end="", flush=True)


USAGE_KEYS = ("prompt_tokens", "completion_tokens", "total_tokens")


def show_events(database):
    """What the runtime recorded: vey_shutdown has written every pending event.
    Each turn ran in a session of its own; the usage of every model call comes
    with an Llm_response_received event."""
    with contextlib.closing(sqlite3.connect(database)) as db:
        events = [(session, json.loads(payload))
                  for session, payload in db.execute("SELECT session_id, payload FROM events ORDER BY rowid")]
    kinds = collections.Counter(event[0] for _, event in events)
    print("\nevents in the state database: " + ", ".join("%s %d" % kind for kind in sorted(kinds.items())))
    turns = {}  # session -> [model calls, summed usage], in order of the first call
    for session, (kind, body) in events:
        if kind == "Llm_response_received":
            turn = turns.setdefault(session, [0, dict.fromkeys(USAGE_KEYS, 0)])
            turn[0] += 1
            for key in USAGE_KEYS:
                turn[1][key] += body["usage"][key]
    for session, (calls, usage) in turns.items():
        print("%s: %d model calls, total usage %s" % (session, calls, json.dumps(usage)))


def main():
    provider, provider_name, model = provider_setting()
    print("vey", take(lib.vey_version()))

    with tempfile.TemporaryDirectory(prefix="vey-quickstart-") as workdir:
        database = os.path.join(workdir, "state.db")
        runtime = lib.vey_init(json.dumps(runtime_config(database, provider)).encode())
        if not runtime:
            sys.exit("quickstart: vey_init failed (set VEY_FFI_DEBUG=1 to see why)")
        # The handler lives as long as the process: the library keeps only a
        # raw pointer to it, in a process-wide table shared by all runtimes.
        weather = HostHandler(get_weather)
        lib.vey_store_python_handler(0, weather.c_function)
        try:
            run(runtime, provider_name, model)
        finally:
            lib.vey_shutdown(runtime)
            lib.vey_store_python_handler(0, HOST_HANDLER())  # empty the slot before `weather` goes
        show_events(database)


def run(runtime, provider_name, model):
    # The tool runs the host handler in slot 0; the agent's tool list tells the
    # model about it.
    code = lib.vey_register_tool_with_handler(runtime, b"get_weather", b"Current weather of a city",
                                              json.dumps(WEATHER_SCHEMA).encode(), 0)
    if code != 0:
        sys.exit("quickstart: vey_register_tool_with_handler answered %d" % code)

    agent = agent_of(provider_name, model)
    if lib.vey_register_agent(runtime, json.dumps(agent).encode()) != 0:
        sys.exit("quickstart: vey_register_agent refused the agent")

    # 1. One invocation: the model calls the tool, reads its answer, replies.
    question = "What is the weather in Paris right now?"
    print("\n> " + question)
    lib.vey_set_session_id(runtime, b"turn 1")  # the events of this turn carry it
    answer = json_reply(lib.vey_invoke(runtime, b"assistant", question.encode()))["content"]
    show_tool_calls()
    print("answer: %s" % answer["text"])

    # 2. A streamed invocation: vey_stream_start returns at once and the run goes
    # on in the background (each invocation starts a new conversation); poll for
    # chunks until the finished marker. The interface lock is free meanwhile, so
    # releasing each chunk is fine here.
    question = "Do I need an umbrella in Tokyo today?"
    print("\n> " + question)
    del tool_calls[:]
    lib.vey_set_session_id(runtime, b"turn 2")
    stream = lib.vey_stream_start(runtime, b"assistant", question.encode())
    if not stream:
        sys.exit("quickstart: vey_stream_start failed")
    try:
        chunks = 0
        while True:
            pointer = lib.vey_stream_poll(stream, 200)
            if pointer == STREAM_FINISHED:  # no string: never released
                break
            if pointer:  # None: nothing arrived within 200 ms
                chunks += 1
                show_chunk(take(pointer))
        print()
        final = json_reply(lib.vey_stream_take_final(stream))
    finally:
        lib.vey_stream_free(stream)  # safe even if the run were still writing
    show_tool_calls()
    print("%d chunks streamed; final status: %s" % (chunks, final["status"]))


if __name__ == "__main__":
    main()
