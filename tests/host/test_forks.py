"""A runtime belongs to the process that made it. In a child made by fork(),
every call through a handle of its parent's answers at once, as for a runtime
whose worker gives no reply, and leaves the parent's runtime, its database
and its claims as they are, also when another thread of the parent was inside
a call at the fork (holding the interface lock). Runtimes of the child's own,
on files the parent does not have open, work in a child forked while no other
thread was inside the library, and in a program that a child forked while one
was execs. Real processes, through the C functions."""

import json
import os
import re
import unittest

import host_case
import vey_host

NO_RESPONSE = {"error": "internal: no response from worker"}

# What the host processes below share: a runtime with the tool "add"
# (handler 7), a flow that waits for approval and then adds, and the use of a
# runtime of the process's own.
SHARED = r"""
import ctypes, os


def start(db, url):
    runtime = lib.init(vey_host.config(db, [("main", vey_host.openai_provider(url))]))
    assert runtime
    assert lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7) == 0
    assert lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"])) == 0
    return runtime


def flow(name, x):
    return {"id": name, "name": "Flow", "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}],
        ["Tool_call", {"tool_name": "add", "input": {"x": x}}]]]}


def submit(runtime, name, x):
    return lib.json("vey_submit_workflow", runtime, flow(name, x))["workflow_run_id"]


def fds():
    return len(os.listdir("/proc/self/fd"))


def tasks():
    return len(os.listdir("/proc/self/task"))


def own_runtime(command, parent_id=None):
    # A runtime of its own, on a database of its own: once it is shut down,
    # the process holds the descriptors it held before (its parent's among
    # them).
    seen = {}
    before = fds()
    own = start(command["own_db"], command["url"])
    if parent_id is not None:
        seen["own id above the parent's"] = ctypes.c_int.from_address(own).value > parent_id
    seen["own invoke"] = lib.json("vey_invoke", own, "helper", "hi")["content"]["text"]
    run = submit(own, "own", 9)
    seen["own approvals"] = [lib.call("vey_approve_workflow", own, run, "x"),
                             lib.call("vey_approve_workflow", own, run, "x")]
    lib.shutdown(own)
    seen["descriptors around its own runtime"] = [before, fds()]
    seen["calls in the child"] = child_calls
    return seen
"""

# A program that a forked child execs, given `command`: its own runtime, what
# it saw printed.
OWN = r"""
child_calls = []


def add(_id, request):
    x = json.loads(request)["x"]
    child_calls.append(x)
    return json.dumps(x + 1)


lib.store_handler(7, add)
""" + SHARED + r"""
print(json.dumps(own_runtime(command)))
"""

# A host process with one runtime on a state database. Its tool "add"
# answers x + 1, waiting while the gate is shut. "fork" forks a child that
# calls through the runtime, then makes and uses a runtime of its own, and
# answers what it saw; with "busy", another thread is inside
# vey_approve_workflow at the fork, its step waiting at the gate, and the
# child uses its own runtime in a program it execs, never in itself.
PARENT = SHARED + r"""
import select, signal, sqlite3, threading, time, traceback

in_child = False
gate = threading.Event()
gate.set()
entered = threading.Event()
calls = []
child_calls = []


def add(_id, request):
    x = json.loads(request)["x"]
    if in_child:
        child_calls.append(x)
    else:
        calls.append(x)
        entered.set()
        gate.wait(120)
    return json.dumps(x + 1)


lib.store_handler(7, add)


def through_inherited(command):
    # Each call once, with its own trace (see VEY_FFI_DEBUG) in a file.
    trace = os.path.join(command["dir"], "trace-%d" % os.getpid())
    descriptor = os.open(trace, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(descriptor, 2)
    os.environ["VEY_FFI_DEBUG"] = ""
    seen = {}
    seen["vey_approve_workflow"] = lib.call("vey_approve_workflow", runtime, runs["waiting"], "x")
    seen["vey_invoke"] = lib.json("vey_invoke", runtime, "helper", "hi")
    seen["vey_generate_ext"] = lib.json("vey_generate_ext", runtime, "helper", "hi", 1, 1)
    seen["vey_submit_workflow"] = lib.json("vey_submit_workflow", runtime, flow("child", 1))
    seen["vey_resume_workflow"] = lib.json("vey_resume_workflow", runtime, runs["waiting"])
    seen["vey_invoke_parallel"] = lib.json("vey_invoke_parallel", runtime, {"specs": []})
    seen["vey_health"] = lib.json("vey_health", runtime)
    seen["vey_embed"] = lib.json("vey_embed", runtime, '"x"')
    seen["vey_load_document"] = lib.json("vey_load_document", runtime, "missing.txt")
    seen["vey_workflow_status"] = lib.json("vey_workflow_status", runtime, "r")
    seen["vey_list_skills"] = lib.text("vey_list_skills", runtime)
    seen["vey_get_session_id"] = lib.text("vey_get_session_id", runtime)
    seen["vey_register_agent"] = lib.call("vey_register_agent", runtime, vey_host.agent("other"))
    seen["vey_save_conversation"] = lib.call("vey_save_conversation", runtime, None)
    seen["vey_steer"] = lib.call("vey_steer", runtime, "faster")
    seen["vey_add_documents"] = lib.call("vey_add_documents", runtime, '["a"]')
    seen["vey_resume_approval"] = lib.call("vey_resume_approval", runtime, "k", '"Approved"')
    seen["vey_set_session_id"] = lib.call("vey_set_session_id", runtime, "s")
    seen["vey_invoke_stream"] = json.loads(lib.invoke_stream(runtime, "helper", "hi"))
    stream = lib.stream_start(runtime, "helper", "hi")
    chunks, final = lib.drain(stream, limit=5.0)
    seen["vey_stream_start"] = [chunks, json.loads(final), lib.stream_take_final(stream)]
    lib.stream_free(stream)
    # The stream the parent started: its run is the parent's.
    polled = lib.stream_poll(parents_stream, 60000)
    seen["a stream of the parent"] = [polled == vey_host.STREAM_FINISHED,
                                      json.loads(lib.stream_take_final(parents_stream)),
                                      lib.stream_take_final(parents_stream)]
    lib.stream_free(parents_stream)
    # A text the parent had not released yet, and a call that takes the lock.
    lib.lib.vey_result_free(parents_text)
    seen["vey_version"] = lib.version()
    before = [fds(), tasks()]
    lib.shutdown(runtime)
    seen["descriptors and threads around vey_shutdown"] = [before, [fds(), tasks()]]
    del os.environ["VEY_FFI_DEBUG"]
    os.dup2(saved_stderr, 2)
    with open(trace) as lines:
        seen["trace"] = lines.read().splitlines()
    if not command["busy"]:
        seen.update(own_runtime(command, parent_id))
        return seen
    # Another thread was inside the library at the fork: what it held (SQLite's
    # and the allocator's own locks among them) may stay held here, so the
    # library is used only in a program this child execs.
    given = {"own_db": command["own_db"], "url": command["url"]}
    own = vey_host.run_host("command = %r\n" % given + command["own_code"])
    own["calls in the child"] = child_calls + own["calls in the child"]
    seen.update(own)
    return seen


def settle(db):
    # What a fork leaves held in SQLite's own process-wide locks, the child
    # finds held (no library can mend that): the fork waits until the
    # runtime's event writer has stored what was published, and so is idle.
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) > 1:
        with sqlite3.connect(db, timeout=30) as raw:
            counts.append(raw.execute("SELECT count(*) FROM events").fetchone()[0])
        time.sleep(0.05)


def fork_child(command):
    global in_child
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        in_child = True
        try:
            os.close(r)
            try:
                seen = through_inherited(command)
            except BaseException:
                seen = {"exception": traceback.format_exc()}
            data = json.dumps(seen).encode()
            while data:
                data = data[os.write(w, data):]
        finally:
            os._exit(0)
    os.close(w)
    # A child that does not answer is ended: it has not been waited for, so
    # its pid is still its own.
    data, deadline = b"", time.monotonic() + 90
    while time.monotonic() < deadline:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        piece = os.read(r, 65536)
        if not piece:
            break
        data += piece
    os.close(r)
    if not data or time.monotonic() >= deadline:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    return {"seen": json.loads(data) if data else None, "status": status}


saved_stderr = os.dup(2)
db = runtime = runs = parents_stream = parents_text = parent_id = None
busy = None
answers = []

for line in sys.stdin:
    command = json.loads(line)
    op = command["op"]
    if op == "start":
        db = command["db"]
        runtime = start(db, command["url"])
        parent_id = ctypes.c_int.from_address(runtime).value
        runs = {"waiting": submit(runtime, "waiting", 5), "held": submit(runtime, "held", 77)}
        reply = {"runs": runs}
    elif op == "fork":
        # A stream run to its end, its final reply not taken, and a text not
        # released yet.
        parents_stream = lib.stream_start(runtime, "helper", "hi")
        while lib.stream_poll(parents_stream, 100) != vey_host.STREAM_FINISHED:
            pass
        parents_text = lib.lib.vey_version()
        if command["busy"]:
            entered.clear()
            gate.clear()
            busy = threading.Thread(target=lambda: answers.append(
                lib.call("vey_approve_workflow", runtime, runs["held"], "x")))
            busy.start()
            assert entered.wait(60)
        settle(db)
        reply = fork_child(command)
    elif op == "release":
        gate.set()
        if busy:
            busy.join(60)
        reply = {"answers": answers}
    elif op == "approve":
        reply = {"code": lib.call("vey_approve_workflow", runtime, command["run"], "x")}
    elif op == "finish":
        chunks, final = lib.drain(parents_stream, limit=60.0)
        lib.stream_free(parents_stream)
        lib.lib.vey_result_free(parents_text)
        reply = {"stream": json.loads(final)["status"], "calls": sorted(calls)}
    elif op == "shutdown":
        lib.shutdown(runtime)
        reply = {}
    print(json.dumps(reply), flush=True)
"""

# What the child saw through its parent's runtime: each function's answer for
# a runtime whose worker gives no reply, steering alone answering -1, since
# nothing was queued.
INHERITED = {
    "vey_approve_workflow": -1,
    "vey_invoke": NO_RESPONSE,
    "vey_generate_ext": NO_RESPONSE,
    "vey_submit_workflow": NO_RESPONSE,
    "vey_resume_workflow": NO_RESPONSE,
    "vey_invoke_parallel": NO_RESPONSE,
    "vey_health": NO_RESPONSE,
    "vey_embed": NO_RESPONSE,
    "vey_load_document": NO_RESPONSE,
    "vey_workflow_status": {"run_id": "r", "status": "unknown"},
    "vey_list_skills": None,
    "vey_get_session_id": None,
    "vey_register_agent": -1,
    "vey_save_conversation": -1,
    "vey_steer": -1,
    "vey_add_documents": -5,
    "vey_resume_approval": -1,
    "vey_set_session_id": None,
    "vey_invoke_stream": NO_RESPONSE,
    "vey_stream_start": [[], NO_RESPONSE, None],
    "a stream of the parent": [True, NO_RESPONSE, None],
}

CAUSE = re.compile(r"^\[(vey_\w+)\] (?:the stream of )?runtime (\d+) belongs to the process this one was forked "
                   r"from(?:: no worker answers here)?$")


@unittest.skipIf(vey_host.sanitized(), "this sanitizer's allocator keeps the locks that another thread held at the "
                 "fork, so a forked child of a process whose threads are allocating can wait for ever")
class Forked_children(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        # Every agent turn calls "add" with 77, then answers.
        self.fake.script({"responses": [{"openai": {"tool_calls": [{"id": "c1", "name": "add", "input": {"x": 77}}]},
                                         "after_tool": {"openai": {"text": "done"}}, "repeat": True}]})

    def test_calls_through_the_parents_runtime(self):
        for busy in (False, True):
            with self.subTest(busy=busy):
                db = self.database()
                parent = vey_host.Host_process(PARENT)
                self.addCleanup(parent.close)
                runs = parent.ask(op="start", db=db, url=self.fake.url("/v1"))["runs"]
                forked = parent.ask(op="fork", busy=busy, dir=self.directory, own_db=self.database(),
                                    url=self.fake.url("/v1"), own_code=OWN)
                self.assertEqual(forked["status"], 0)
                seen = forked["seen"]
                self.assertNotIn("exception", seen, seen.get("exception"))
                self.assertEqual({k: seen[k] for k in INHERITED}, INHERITED)
                self.assertEqual(seen["vey_version"], self.lib.version())
                # Its vey_shutdown closed no descriptor and joined no thread;
                # the child has only the thread that forked.
                self.assertEqual(seen["descriptors and threads around vey_shutdown"][0],
                                 seen["descriptors and threads around vey_shutdown"][1])
                self.assertEqual(seen["descriptors and threads around vey_shutdown"][0][1], 1)
                # Each call says why, and none went further.
                traced = [CAUSE.match(line) for line in seen["trace"]]
                self.assertTrue(all(traced), seen["trace"])
                self.assertEqual(sorted({m.group(1) for m in traced}),
                                 sorted(set(INHERITED) - {"a stream of the parent"} |
                                        {"vey_stream_poll", "vey_stream_take_final", "vey_stream_free",
                                         "vey_shutdown"}))
                # Its own runtime works.
                self.assertEqual("own id above the parent's" in seen, not busy)
                self.assertTrue(seen.get("own id above the parent's", True))
                self.assertEqual(seen["own invoke"], "done")
                self.assertEqual(seen["own approvals"], [0, -1])
                self.assertEqual(seen["descriptors around its own runtime"][0],
                                 seen["descriptors around its own runtime"][1])
                self.assertEqual(seen["calls in the child"], [77, 9])

                # The parent's claim on the run its busy thread approved is
                # still alive: a runtime here leaves the run to it.
                if busy:
                    here = self.lib.init(vey_host.config(db))
                    self.assertTrue(here)
                    self.assertEqual(host_case.query(db, "SELECT status FROM workflow_states WHERE id = ?",
                                                     runs["held"]), [("running",)])
                    self.assertEqual(self.lib.call("vey_approve_workflow", here, runs["held"], "x"), -1)
                    self.lib.shutdown(here)
                self.assertEqual(parent.ask(op="release"), {"answers": [0] if busy else []})
                # The parent's runtime goes on: its run is approved once.
                self.assertEqual(parent.ask(op="approve", run=runs["waiting"]), {"code": 0})
                self.assertEqual(parent.ask(op="approve", run=runs["waiting"]), {"code": -1})
                finished = parent.ask(op="finish")
                self.assertEqual(finished["stream"], "ok")
                self.assertEqual(finished["calls"], sorted([77, 5] + ([77] if busy else [])))
                statuses = dict(host_case.query(db, "SELECT id, status FROM workflow_states"))
                self.assertEqual(statuses[runs["waiting"]], "completed")
                self.assertEqual(statuses[runs["held"]], "completed" if busy else "suspended")
                parent.close()


if __name__ == "__main__":
    unittest.main()
