#!/usr/bin/env python3
"""The scale benchmark's vey side: N concurrent turns, one runtime per turn
(each on a new state database file), every turn started with
vey_stream_start and its handle polled, as a host would, by a few polling
threads that sleep a little between rounds. TOOL is "host" (the weather tool
is a Python handler) or "native" (the tool is registered without a host
handler and answers from the library). Prints one line:

    n <N> start <s> start_cpu <s> wall <s> cpu <s> maxrss <KiB> threads <peak> idle_threads <per runtime>

start: wall time to start the N runtimes (start_cpu their CPU time); wall and
cpu: from the first vey_stream_start until every final reply is taken; maxrss:
peak resident memory of the process; threads: the most threads the process had
while the turns ran; idle_threads: threads per runtime once all are started
and idle.

    scale-vey.py [--switch-interval SECONDS] LIBRARY PORT N TOOL

--switch-interval sets the interpreter's switch interval
(sys.setswitchinterval) before the first runtime starts: how long a thread
waits for the interpreter's lock before it asks the holder to let go.
"""

import argparse
import ctypes
import json
import os
import resource
import sys
import tempfile
import threading
import time

parser = argparse.ArgumentParser(description="The scale benchmark's vey side.")
parser.add_argument("--switch-interval", type=float, metavar="SECONDS")
parser.add_argument("library")
parser.add_argument("port", type=int)
parser.add_argument("count", type=int)
parser.add_argument("tool", choices=("host", "native"))
options = parser.parse_args()
library, port, count, tool = options.library, options.port, options.count, options.tool
if options.switch_interval is not None:
    sys.setswitchinterval(options.switch_interval)
os.environ["VEY_CAPI_PATH"] = library
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import quickstart  # noqa: E402 - loads the library named above
from quickstart import lib, take  # noqa: E402

lib.vey_register_tool.restype = ctypes.c_int
lib.vey_register_tool.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]

EXPECTED = "It is sunny in Paris, 21 degrees."
QUESTION = b"What is the weather in Paris right now?"
POLLERS = 4
POLL_SLEEP = 0.005


def get_weather(arguments):
    return {"city": arguments["city"], "sky": "sunny", "temperature_c": 21}


def threads():
    # The kernel's count, read in constant time: listing /proc/self/task costs
    # in proportion to the threads, and the watcher's CPU is counted with the
    # run's.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def start_runtimes(workdir, provider):
    runtimes = []
    for i in range(count):
        config = quickstart.runtime_config(os.path.join(workdir, "state-%d.db" % i), provider)
        runtime = lib.vey_init(json.dumps(config).encode())
        if not runtime:
            sys.exit("scale-vey: vey_init failed")
        runtimes.append(runtime)
    return runtimes


def register(runtime, agent):
    schema = json.dumps(quickstart.WEATHER_SCHEMA).encode()
    if tool == "host":
        status = lib.vey_register_tool_with_handler(runtime, b"get_weather", b"Current weather of a city", schema, 0)
    else:
        status = lib.vey_register_tool(runtime, b"get_weather", b"Current weather of a city", schema)
    if status != 0 or lib.vey_register_agent(runtime, agent) != 0:
        sys.exit("scale-vey: registration failed")


def poll(streams, finals):
    """Polls its share of the handles until each has given its final reply."""
    open_streams = list(streams)
    while open_streams:
        still = []
        for stream in open_streams:
            while True:
                chunk = lib.vey_stream_poll(stream, 0)
                if chunk == quickstart.STREAM_FINISHED or not chunk:
                    break
                take(chunk)
            final = take(lib.vey_stream_take_final(stream)) if chunk == quickstart.STREAM_FINISHED else None
            if final is None:
                still.append(stream)
            else:
                finals.append(final)
        open_streams = still
        if open_streams:
            time.sleep(POLL_SLEEP)


def run_turns(runtimes):
    peak = [threads()]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], threads())
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    finals = []
    cpu = cpu_seconds()
    start = time.perf_counter()
    streams = [lib.vey_stream_start(runtime, b"assistant", QUESTION) for runtime in runtimes]
    pollers = [threading.Thread(target=poll, args=(streams[k::POLLERS], finals)) for k in range(POLLERS)]
    for poller in pollers:
        poller.start()
    for poller in pollers:
        poller.join()
    wall = time.perf_counter() - start
    cpu = cpu_seconds() - cpu
    done.set()
    watcher.join()
    for stream in streams:
        lib.vey_stream_free(stream)
    for final in finals:
        reply = json.loads(final)
        if reply.get("status") != "ok" or reply["content"]["text"] != EXPECTED:
            sys.exit("scale-vey: unexpected reply %r" % reply)
    if len(finals) != count:
        sys.exit("scale-vey: %d of %d turns ended" % (len(finals), count))
    return wall, cpu, peak[0]


def main():
    provider = ["Openai", {"api_key": "bench-key", "base_url": "http://127.0.0.1:%d/v1" % port,
                           "organization": None, "embedding_model": None, "prompt_cache_key": None}]
    handler = quickstart.HostHandler(get_weather)
    lib.vey_store_python_handler(0, handler.c_function)
    agent = json.dumps(quickstart.agent_of("openai", "bench-model")).encode()
    with tempfile.TemporaryDirectory(prefix="vey-scale-") as workdir:
        base_threads = threads()
        cpu = cpu_seconds()
        start = time.perf_counter()
        runtimes = start_runtimes(workdir, provider)
        start_wall = time.perf_counter() - start
        start_cpu = cpu_seconds() - cpu
        for runtime in runtimes:
            register(runtime, agent)
        time.sleep(0.2)
        idle_threads = (threads() - base_threads) / count
        try:
            wall, cpu, peak = run_turns(runtimes)
        finally:
            for runtime in runtimes:
                lib.vey_shutdown(runtime)
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("n %d start %.3f start_cpu %.3f wall %.3f cpu %.3f maxrss %d threads %d idle_threads %.2f"
          % (count, start_wall, start_cpu, wall, cpu, maxrss, peak, idle_threads))


if __name__ == "__main__":
    main()
