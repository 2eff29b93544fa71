#!/usr/bin/env python3
"""Soak of the C boundary: many runtimes streaming, cancelling, freeing and
shutting down at once, against the fake model server, for a given time.

    VEY_CAPI_PATH=build-asan/lib/ffi/vey_capi.so tests/soak/soak.py --seconds 600

Run by scripts/soak (which builds the sanitized library and preloads its
runtime). The host keeps `--runtimes` runtimes, each with its own state
database and a host tool that never calls back into the library, and about
`--queued` background streams queued on each (vey_stream_start). Poller
threads take the chunks and final replies; starter threads top the queues up
and randomly cancel and free streams (running ones too); chaos threads shut
runtimes down at random, after which a starter makes a new one. It fails on:
  - a vey_* call that does not return within `--call-limit` seconds (every
    thread's stack is dumped first: Python's, then gdb's or eu-stack's);
  - a reply, chunk or final text that is not JSON, or a final reply that is
    neither ok, cancelled nor an error expected of a stopped run;
  - a completed stream whose polled chunks differ from its final reply's;
  - a stored event whose payload is not JSON (each database is read after
    its runtime's shutdown);
  - a stream still without its final reply once every runtime is shut down;
  - open file descriptors or threads not back to their count before the first
    runtime once all are shut down (the fiber layer's idle threads are given
    time to end).
A leak is reported by the address sanitizer at exit (a non-zero exit).
Standard library only.
"""

import argparse
import contextlib
import ctypes
import faulthandler
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
import vey_host  # noqa: E402

FAKE_SERVER = os.path.join(HERE, "..", "fakes", "fake_model_server.py")
TOOL = "soak_tool"
HANDLER_SLOT = 7
ANSWER_CHUNKS = ["The tool ", "said ", "what it ", "was told", "."]


# ---------------------------------------------------------------------------
# Every call under a watchdog

class Watchdog:
    """Times every library call; a call that outlasts the limit ends the soak
    with every thread's stack."""

    def __init__(self, limit):
        self.limit = limit
        self.lock = threading.Lock()
        self.running = {}      # token -> (name, start, thread name)
        self.token = 0
        self.slowest = {}      # name -> longest seconds
        self.calls = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, name="watchdog", daemon=True)

    def call(self, name, function, *args):
        start = time.monotonic()
        with self.lock:
            self.token += 1
            token = self.token
            self.running[token] = (name, start, threading.current_thread().name)
        try:
            return function(*args)
        finally:
            elapsed = time.monotonic() - start
            with self.lock:
                del self.running[token]
                self.calls += 1
                if elapsed > self.slowest.get(name, 0.0):
                    self.slowest[name] = elapsed

    def max_latency(self):
        with self.lock:
            if not self.slowest:
                return ("-", 0.0)
            name = max(self.slowest, key=self.slowest.get)
            return name, self.slowest[name]

    def watch(self):
        while not self.stop.wait(0.5):
            now = time.monotonic()
            with self.lock:
                stuck = [(now - start, name, thread) for name, start, thread in self.running.values()
                         if now - start > self.limit]
            if stuck:
                self.fail(stuck)

    def fail(self, stuck):
        for seconds, name, thread in sorted(stuck, reverse=True):
            print("soak: FAIL %s on thread %s has not returned after %.1f s" % (name, thread, seconds),
                  file=sys.stderr, flush=True)
        print("soak: Python stacks:", file=sys.stderr, flush=True)
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        dump_native_stacks()
        os._exit(3)


def dump_native_stacks():
    """Every thread's native stack, by gdb or eu-stack when installed."""
    pid = str(os.getpid())
    # Without this process's preloaded sanitizer runtime.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    for command in (["gdb", "-p", pid, "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt"],
                    ["eu-stack", "-p", pid]):
        if shutil.which(command[0]):
            print("soak: native stacks (%s):" % command[0], file=sys.stderr, flush=True)
            try:
                subprocess.run(command, stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr, env=env,
                               timeout=300, check=False)
            except (OSError, subprocess.SubprocessError) as e:
                print("soak: %s failed: %s" % (command[0], e), file=sys.stderr, flush=True)
            return
    print("soak: neither gdb nor eu-stack is installed: no native stacks", file=sys.stderr, flush=True)


class Api:
    """The library's functions, each call timed by the watchdog."""

    def __init__(self, library, watchdog):
        self.library = library
        self.raw = library.lib
        self.watchdog = watchdog

    def __call__(self, name, *args):
        return self.watchdog.call(name, getattr(self.raw, name), *args)

    def take(self, pointer):
        """The text at `pointer` (None for NULL), its copy released."""
        if not pointer:
            return None
        try:
            return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")
        finally:
            self("vey_result_free", pointer)

    def text(self, name, *args):
        return self.take(self(name, *args))


# ---------------------------------------------------------------------------
# Book-keeping

class Stats:
    FIELDS = ("runtimes_created", "init_refused", "streams_started", "streams_completed", "streams_cancelled",
              "streams_stopped_by_shutdown", "streams_freed_early", "stream_cancels", "chunks", "tool_calls",
              "shutdowns", "databases_checked", "events_checked", "replies_checked")

    def __init__(self):
        self.lock = threading.Lock()
        self.values = dict.fromkeys(self.FIELDS, 0)
        self.failures = []

    def add(self, field, n=1):
        with self.lock:
            self.values[field] += n

    def fail(self, text):
        with self.lock:
            self.failures.append(text)
        print("soak: FAIL " + text, file=sys.stderr, flush=True)

    def __getitem__(self, field):
        with self.lock:
            return self.values[field]


class Stream:
    def __init__(self, handle, slot):
        self.handle = handle
        self.slot = slot
        self.lock = threading.Lock()   # serialises the handle's uses and its free
        self.chunks = []
        self.finished = False          # poll answered the finished marker
        self.cancelled = False         # the host asked it to stop
        self.closed = False            # the handle was freed
        self.final = None              # the final reply when taken before the finished marker


class Slot:
    def __init__(self, index, directory):
        self.index = index
        self.directory = directory
        self.lock = threading.Lock()   # the runtime handle: its creation, use and shutdown
        self.runtime = None
        self.database = None
        self.generation = 0
        self.streams = []              # the streams of the current runtime not yet freed

    def new_database(self, reuse):
        if not (reuse and self.database):
            self.generation += 1
            self.database = os.path.join(self.directory, "slot%02d_%d.db" % (self.index, self.generation))
        return self.database


def counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def open_files():
    """What the open file descriptors are: target -> how many."""
    kinds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        target = target.split(":[")[0] + ":[...]" if ":[" in target else target
        kinds[target] = kinds.get(target, 0) + 1
    return kinds


def parse(text, what, stats):
    """`text` read as JSON; None (and a failure) when it is not JSON."""
    stats.add("replies_checked")
    try:
        return json.loads(text)
    except (TypeError, ValueError) as e:
        stats.fail("%s is not JSON (%s): %r" % (what, e, (text or "")[:300]))
        return None


# ---------------------------------------------------------------------------
# The soak

class Soak:
    def __init__(self, args, api, fake_url, directory):
        self.args = args
        self.api = api
        self.fake_url = fake_url
        self.directory = directory
        self.stats = Stats()
        self.random_lock = threading.Lock()
        self.random = random.Random(args.seed)
        self.slots = [Slot(i, directory) for i in range(args.runtimes)]
        self.streams_lock = threading.Lock()
        self.streams = []              # every handle not yet freed
        self.ending = threading.Event()   # stop starting and shutting down
        self.pollers_end = threading.Event()

    def chance(self, p):
        with self.random_lock:
            return self.random.random() < p

    def pick(self, items):
        with self.random_lock:
            return self.random.choice(items) if items else None

    def uniform(self, a, b):
        with self.random_lock:
            return self.random.uniform(a, b)

    # ---- The host tool: answers at once, never calls the library.

    def tool(self, _handler_id, request):
        self.stats.add("tool_calls")
        try:
            value = json.loads(request)
        except ValueError:
            self.stats.fail("tool input is not JSON: %r" % request[:300])
            return None
        if self.chance(0.05):
            time.sleep(self.uniform(0.0, 0.2))   # now and then a shutdown finds a tool at work
        return json.dumps({"echo": value})

    # ---- Runtimes

    def config(self, database):
        drain = self.pick([0.1, 0.5, 1.0, 2.0])
        return vey_host.config(database, [("main", vey_host.openai_provider(self.fake_url + "/v1"))],
                               shutdown={"drain_timeout": drain, "cancel_grace_period": 2.0,
                                         "flush_batch_size": 100})

    def create(self, slot):
        database = slot.new_database(reuse=self.chance(0.5))
        runtime = self.api("vey_init", json.dumps(self.config(database)).encode())
        if not runtime:
            self.stats.add("init_refused")
            self.stats.fail("vey_init refused the runtime of slot %d" % slot.index)
            return
        self.stats.add("runtimes_created")
        slot.runtime = runtime
        schema = json.dumps({"type": "object", "properties": {"x": {"type": "integer"}}}).encode()
        code = self.api("vey_register_tool_with_handler", runtime, TOOL.encode(), b"soak tool", schema, HANDLER_SLOT)
        if code != 0:
            self.stats.fail("vey_register_tool_with_handler answered %d" % code)
        agent = vey_host.agent("soak", tools=(TOOL,))
        code = self.api("vey_register_agent", runtime, json.dumps(agent).encode())
        if code != 0:
            self.stats.fail("vey_register_agent answered %d" % code)
        health = parse(self.api.text("vey_health", runtime), "vey_health reply", self.stats)
        if health is not None and health.get("status") != "ok":
            self.stats.fail("vey_health: %r" % health)

    def shutdown(self, slot):
        runtime, slot.runtime = slot.runtime, None
        slot.streams = []
        self.api("vey_shutdown", runtime)
        self.stats.add("shutdowns")
        self.check_database(slot.database)

    def check_database(self, path):
        """Every stored event's payload (and actions) reads as JSON."""
        self.stats.add("databases_checked")
        try:
            with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30)) as db:
                rows = db.execute("SELECT id, payload, actions_json FROM events").fetchall()
        except sqlite3.Error as e:
            self.stats.fail("state database %s does not read: %s" % (path, e))
            return
        for event_id, payload, actions in rows:
            self.stats.add("events_checked")
            value = parse(payload, "stored event %s payload" % event_id, self.stats)
            if value is not None and not isinstance(value, (dict, list)):
                self.stats.fail("stored event %s payload is no event: %r" % (event_id, payload[:300]))
            if actions is not None:
                parse(actions, "stored event %s actions" % event_id, self.stats)

    # ---- Streams

    def start_stream(self, slot):
        handle = self.api("vey_stream_start", slot.runtime, b"soak", b"Call the tool, then answer.")
        if not handle:
            self.stats.fail("vey_stream_start answered NULL")
            return
        stream = Stream(handle, slot.index)
        slot.streams.append(stream)
        with self.streams_lock:
            self.streams.append(stream)
        self.stats.add("streams_started")

    def close(self, stream):
        """Frees the handle (the caller holds its lock)."""
        stream.closed = True
        self.api("vey_stream_free", stream.handle)
        with self.streams_lock:
            self.streams.remove(stream)

    def poll(self, stream):
        """Takes the chunks a stream has, and its final reply once it has
        ended; whether it gave anything."""
        with stream.lock:
            if stream.closed:
                return False
            gave = False
            if not stream.finished and stream.final is None and self.chance(0.01):
                # Asked early: none before the run has ended, then once.
                stream.final = self.api.text("vey_stream_take_final", stream.handle)
            # Now and then the first look waits a little.
            timeout = self.pick([5, 20]) if self.chance(0.02) else 0
            while not stream.finished:
                pointer = self.api("vey_stream_poll", stream.handle, timeout)
                timeout = 0
                if pointer == vey_host.STREAM_FINISHED:
                    stream.finished = True
                elif pointer:
                    text = self.api.take(pointer)
                    self.stats.add("chunks")
                    chunk = parse(text, "stream chunk", self.stats)
                    if chunk is not None:
                        stream.chunks.append(chunk)
                    gave = True
                else:
                    return gave
            final = self.api.text("vey_stream_take_final", stream.handle)
            if stream.final is not None:
                if final is not None:
                    self.stats.fail("the final reply was taken twice: %r" % final[:300])
                final = stream.final
            if final is None:
                return gave
            self.judge(stream, final)
            self.close(stream)
            return True

    def judge(self, stream, final):
        reply = parse(final, "final reply", self.stats)
        if reply is None:
            return
        status = reply.get("status")
        if status == "ok":
            self.stats.add("streams_completed")
            content = reply.get("content") or {}
            if content.get("text") != "".join(ANSWER_CHUNKS):
                self.stats.fail("completed stream answered %r" % final[:300])
            listed = [entry.get("chunk") for entry in reply.get("chunks", [])]
            if listed != stream.chunks:
                self.stats.fail("polled chunks differ from the final reply's: %d polled, %d listed"
                                % (len(stream.chunks), len(listed)))
        elif status == "cancelled":
            self.stats.add("streams_cancelled" if stream.cancelled else "streams_stopped_by_shutdown")
            listed = [entry.get("chunk") for entry in reply.get("chunks", [])]
            if stream.chunks != listed[:len(stream.chunks)]:
                self.stats.fail("polled chunks of a cancelled stream are no prefix of its reply's")
        else:
            self.stats.fail("stream of slot %d ended with %r" % (stream.slot, final[:300]))

    def poller(self, index, count):
        while not self.pollers_end.is_set():
            with self.streams_lock:
                mine = self.streams[index::count]
            busy = False
            for stream in mine:
                busy = self.poll(stream) or busy
            if not busy:
                time.sleep(0.005)

    # ---- Starters and chaos

    def tend(self, slot):
        """Makes the slot's runtime if it has none, tops its queue up, and
        cancels and frees some of its streams."""
        if slot.runtime is None:
            self.create(slot)
            if slot.runtime is None:
                return
        slot.streams = [s for s in slot.streams if not s.closed]
        while len(slot.streams) < self.args.queued and not self.ending.is_set():
            self.start_stream(slot)
        for stream in list(slot.streams):
            if self.chance(0.02):
                with stream.lock:
                    if not stream.closed:
                        stream.cancelled = True
                        self.api("vey_stream_cancel", stream.handle)
                        self.stats.add("stream_cancels")
            elif self.chance(0.01):
                with stream.lock:
                    if not stream.closed:
                        self.close(stream)
                        self.stats.add("streams_freed_early")
        if self.chance(0.01):
            self.api("vey_cancel_stream")   # no blocking stream runs: no effect on handles

    def starter(self):
        while not self.ending.is_set():
            slot = self.pick(self.slots)
            with slot.lock:
                if not self.ending.is_set():
                    self.tend(slot)
            time.sleep(0.01)

    def chaos(self):
        while not self.ending.wait(self.uniform(0.5, 2.0 * self.args.shutdown_every)):
            slot = self.pick(self.slots)
            with slot.lock:
                if slot.runtime is not None and not self.ending.is_set():
                    self.shutdown(slot)

    # ---- The run

    def run(self):
        args = self.args
        threads = [threading.Thread(target=self.starter, name="starter%d" % i) for i in range(args.starters)]
        threads += [threading.Thread(target=self.chaos, name="chaos%d" % i) for i in range(2)]
        pollers = [threading.Thread(target=self.poller, args=(i, args.pollers), name="poller%d" % i)
                   for i in range(args.pollers)]
        for t in threads + pollers:
            t.start()
        deadline = time.monotonic() + args.seconds
        next_report = time.monotonic() + args.report_every
        while time.monotonic() < deadline and len(self.stats.failures) == 0:
            time.sleep(0.5)
            if time.monotonic() >= next_report:
                next_report += args.report_every
                with self.streams_lock:
                    live = len(self.streams)
                print("soak: %4.0f s left: %d runtimes made, %d streams started, %d completed, %d live handles, "
                      "%d chunks, %d tool calls, %d shutdowns"
                      % (deadline - time.monotonic(), self.stats["runtimes_created"], self.stats["streams_started"],
                         self.stats["streams_completed"], live, self.stats["chunks"], self.stats["tool_calls"],
                         self.stats["shutdowns"]), flush=True)
        self.ending.set()
        for t in threads:
            t.join()
        for slot in self.slots:
            with slot.lock:
                if slot.runtime is not None:
                    self.shutdown(slot)
        # Every runtime is shut down: each stream has its final reply by now.
        limit = time.monotonic() + 30
        while time.monotonic() < limit:
            with self.streams_lock:
                if not self.streams:
                    break
            time.sleep(0.1)
        self.pollers_end.set()
        for t in pollers:
            t.join()
        with self.streams_lock:
            left = list(self.streams)
        for stream in left:
            self.stats.fail("stream of slot %d has no final reply after every shutdown (finished marker: %s)"
                            % (stream.slot, stream.finished))
            with stream.lock:
                self.close(stream)


def start_fake(python):
    """The fake model server, without the sanitizer runtime this process has
    preloaded: one agent turn per request pair, a tool call then a streamed answer."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    process = subprocess.Popen([python, "-B", FAKE_SERVER, "--watch-stdin"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=env)
    line = process.stdout.readline().decode("ascii")
    if not line.startswith("PORT "):
        raise RuntimeError("fake model server did not start: %r" % line)
    url = "http://127.0.0.1:%d" % int(line.split()[1])
    turn = {"openai": {"tool_calls": [{"id": "call_soak", "name": TOOL, "input": {"x": 1}}], "args_chunks": 3},
            "delay": 0.01, "repeat": True,
            "after_tool": {"openai": {"text_chunks": ANSWER_CHUNKS, "text": "".join(ANSWER_CHUNKS)},
                           "delay": 0.01}}
    data = json.dumps({"responses": [], "default": turn, "record": False}).encode()
    import urllib.request
    with urllib.request.urlopen(urllib.request.Request(url + "/_fake/script", data=data, method="POST"),
                                timeout=10) as reply:
        reply.read()
    return process, url


def wait_for(target, seconds):
    """Counts of fds and threads, waited for until they reach `target` or the time is up."""
    limit = time.monotonic() + seconds
    now = counts()
    while now != target and time.monotonic() < limit:
        time.sleep(0.25)
        now = counts()
    return now


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--runtimes", type=int, default=50)
    parser.add_argument("--queued", type=int, default=20, help="streams kept queued per runtime")
    parser.add_argument("--starters", type=int, default=3)
    parser.add_argument("--pollers", type=int, default=4)
    parser.add_argument("--shutdown-every", type=float, default=2.0, help="mean seconds between a chaos thread's shutdowns")
    parser.add_argument("--call-limit", type=float, default=120, help="seconds a call may take")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--report-every", type=float, default=30, help="seconds between progress lines")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter of the fake server")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    print("soak: %d runtimes x %d queued streams for %.0f s (seed %d)" % (args.runtimes, args.queued, args.seconds,
                                                                       args.seed), flush=True)

    # A last resort if even the watchdog cannot run.
    faulthandler.dump_traceback_later(args.seconds + 4 * args.call_limit + 300, exit=True)

    library = vey_host.Library()
    watchdog = Watchdog(args.call_limit)
    api = Api(library, watchdog)
    fake, url = start_fake(args.python)
    directory = tempfile.mkdtemp(prefix="vey_soak_")
    watchdog.thread.start()
    soak = Soak(args, api, url, directory)
    try:
        library.store_handler(HANDLER_SLOT, soak.tool)
        before = counts()
        started = time.monotonic()
        soak.run()
        elapsed = time.monotonic() - started
        api("vey_store_python_handler", HANDLER_SLOT, vey_host.HOST_HANDLER())
        # The fiber layer's idle threads end after 2 s without work.
        after = wait_for(before, 15)
    finally:
        fake.stdin.close()
        fake.wait(timeout=30)
        fake.stdout.close()
        shutil.rmtree(directory, ignore_errors=True)
    stats = soak.stats
    if after[0] != before[0]:
        stats.fail("open file descriptors: %d before the first runtime, %d after the last shutdown: %s"
                   % (before[0], after[0], open_files()))
    if after[1] != before[1]:
        stats.fail("threads: %d before the first runtime, %d after the last shutdown" % (before[1], after[1]))
    watchdog.stop.set()
    watchdog.thread.join()
    faulthandler.cancel_dump_traceback_later()

    slowest, latency = watchdog.max_latency()
    values = stats.values
    print("soak summary (%.0f s, seed %d):" % (elapsed, args.seed))
    for line in [
        ("runtimes created", values["runtimes_created"]),
        ("shutdowns", values["shutdowns"]),
        ("streams started", values["streams_started"]),
        ("streams completed", values["streams_completed"]),
        ("streams cancelled (host cancel)", values["streams_cancelled"]),
        ("streams stopped by a shutdown", values["streams_stopped_by_shutdown"]),
        ("streams freed before their end", values["streams_freed_early"]),
        ("stream cancels asked", values["stream_cancels"]),
        ("chunks polled", values["chunks"]),
        ("tool calls", values["tool_calls"]),
        ("replies checked as JSON", values["replies_checked"]),
        ("state databases checked", values["databases_checked"]),
        ("stored events checked", values["events_checked"]),
        ("library calls", watchdog.calls),
        ("max call latency", "%.3f s (%s)" % (latency, slowest)),
        ("file descriptors before/after", "%d/%d" % (before[0], after[0])),
        ("threads before/after", "%d/%d" % (before[1], after[1])),
        ("failures", len(stats.failures)),
    ]:
        print("  %-34s %s" % line)
    for failure in stats.failures[:20]:
        print("  FAIL " + failure)
    sys.stdout.flush()
    return 1 if stats.failures else 0


if __name__ == "__main__":
    sys.exit(main())
