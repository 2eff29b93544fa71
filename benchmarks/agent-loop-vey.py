#!/usr/bin/env python3
"""The agent-loop benchmark's vey side: a Python host drives the library
through ctypes with the pieces of examples/quickstart.py, against the local
chat-completions fake. Every turn is one vey_invoke: a model call that asks
for the tool, the Python tool handler, a model call that answers. Prints, after
WARMUP untimed turns, "turns <n> wall <s> cpu <s> maxrss <KiB>" for TURNS timed
turns (CPU and memory of this process, the library's worker thread included).

    agent-loop-vey.py LIBRARY PORT WARMUP TURNS
"""

import json
import os
import resource
import sys
import tempfile
import time

library, port, warmup, turns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.environ["VEY_CAPI_PATH"] = library
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import quickstart  # noqa: E402 - loads the library named above
from quickstart import lib, take  # noqa: E402

EXPECTED = "It is sunny in Paris, 21 degrees."
QUESTION = b"What is the weather in Paris right now?"
calls = 0


def get_weather(arguments):
    global calls
    calls += 1
    return {"city": arguments["city"], "sky": "sunny", "temperature_c": 21}


def turn(runtime):
    reply = json.loads(take(lib.vey_invoke(runtime, b"assistant", QUESTION)))
    if reply.get("status") != "ok" or reply["content"]["text"] != EXPECTED:
        sys.exit("agent-loop-vey: unexpected reply %r" % reply)


def measure(runtime):
    global calls
    for _ in range(warmup):
        turn(runtime)
    calls = 0
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    for _ in range(turns):
        turn(runtime)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    if calls != turns:
        sys.exit("agent-loop-vey: the tool ran %d times in %d turns" % (calls, turns))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return seconds, cpu, after.ru_maxrss


def main():
    provider = ["Openai", {"api_key": "bench-key", "base_url": "http://127.0.0.1:%d/v1" % port,
                           "organization": None, "embedding_model": None, "prompt_cache_key": None}]
    handler = quickstart.HostHandler(get_weather)
    lib.vey_store_python_handler(0, handler.c_function)
    with tempfile.TemporaryDirectory(prefix="vey-bench-") as workdir:
        config = quickstart.runtime_config(os.path.join(workdir, "state.db"), provider)
        runtime = lib.vey_init(json.dumps(config).encode())
        if not runtime:
            sys.exit("agent-loop-vey: vey_init failed")
        try:
            if lib.vey_register_tool_with_handler(runtime, b"get_weather", b"Current weather of a city",
                                                  json.dumps(quickstart.WEATHER_SCHEMA).encode(), 0) != 0:
                sys.exit("agent-loop-vey: tool registration failed")
            agent = quickstart.agent_of("openai", "bench-model")
            if lib.vey_register_agent(runtime, json.dumps(agent).encode()) != 0:
                sys.exit("agent-loop-vey: agent registration failed")
            seconds, cpu, maxrss = measure(runtime)
        finally:
            lib.vey_shutdown(runtime)
    print("turns %d wall %.6f cpu %.6f maxrss %d" % (turns, seconds, cpu, maxrss))


if __name__ == "__main__":
    main()
