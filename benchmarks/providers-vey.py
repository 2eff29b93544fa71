#!/usr/bin/env python3
"""The providers benchmark's host-side reader: a Python host reads the
benchmark's event stream through the library as a user does, one runtime,
vey_stream_start and vey_stream_poll until the stream has finished, then
vey_stream_take_final. Reads once to warm up, then RUNS times, printing
"events <n> bytes <b> seconds <wall> cpu <cpu>" for each timed run (n: the
text chunks taken; CPU of this process, the library's threads included).

    providers-vey.py LIBRARY PORT RUNS
"""

import json
import os
import resource
import sys
import tempfile
import time

library, port, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.environ["VEY_CAPI_PATH"] = library
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import quickstart  # noqa: E402 - loads the library named above
from quickstart import lib, take  # noqa: E402


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def read(runtime):
    events = 0
    size = 0
    stream = lib.vey_stream_start(runtime, b"assistant", b"Count.")
    try:
        while True:
            pointer = lib.vey_stream_poll(stream, 100)
            if pointer == quickstart.STREAM_FINISHED:
                break
            if not pointer:
                continue
            kind, body = json.loads(take(pointer))
            if kind == "Text_delta":
                events += 1
                size += len(body["text"])
        final = None
        while final is None:
            final = take(lib.vey_stream_take_final(stream))
    finally:
        lib.vey_stream_free(stream)
    if json.loads(final).get("status") != "ok":
        sys.exit("providers-vey: the stream did not end well: %s" % final[:200])
    return events, size


def main():
    provider = ["Openai", {"api_key": "bench-key", "base_url": "http://127.0.0.1:%d/v1" % port,
                           "organization": None, "embedding_model": None, "prompt_cache_key": None}]
    with tempfile.TemporaryDirectory(prefix="vey-bench-") as workdir:
        config = quickstart.runtime_config(os.path.join(workdir, "state.db"), provider)
        runtime = lib.vey_init(json.dumps(config).encode())
        if not runtime:
            sys.exit("providers-vey: vey_init failed")
        try:
            agent = quickstart.agent_of("openai", "bench-model")
            agent["tools"] = []
            if lib.vey_register_agent(runtime, json.dumps(agent).encode()) != 0:
                sys.exit("providers-vey: agent registration failed")
            for run in range(runs + 1):
                cpu = cpu_seconds()
                start = time.perf_counter()
                events, size = read(runtime)
                seconds = time.perf_counter() - start
                cpu = cpu_seconds() - cpu
                if run > 0:
                    print("events %d bytes %d seconds %.6f cpu %.6f" % (events, size, seconds, cpu), flush=True)
        finally:
            lib.vey_shutdown(runtime)


if __name__ == "__main__":
    main()
