"""Who holds an approved workflow run, told by real processes: a holder that
still runs keeps its run, whatever it forked, whichever of its threads ended,
however many copies of the library it loaded and in whatever pid namespace it
runs; a holder that is gone (killed, closed, its machine restarted) leaves its
run to be approved again once. The step after an approval runs once in each
case. Also a database reached through a link or kept in a directory that
cannot be written, a database moved from its name while another file takes
it, and the end of a run that the file refuses for a while."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import host_case
from host_case import query
import vey_host

# A host process driving one runtime at a time, one command per line. Its
# tool "add" (handler 7) answers x + 1; for 99 it ends the process in the
# middle of the step; for 77 it waits until the file `release` exists.
PEER = r"""
import ctypes, json, os, sys, threading, time
settings = json.loads(sys.argv[1])
sys.path.insert(0, settings["host"])
import vey_host
lib = vey_host.Library(settings["library"])
calls = []
release = settings.get("release")


def add(_id, request):
    x = json.loads(request)["x"]
    calls.append(x)
    if x == 99:
        os._exit(3)
    if x == 77:
        while not os.path.exists(release):
            time.sleep(0.01)
    return json.dumps(x + 1)


lib.store_handler(7, add)
runtime = None


def start(db):
    global runtime
    runtime = lib.init(vey_host.config(db))
    if runtime:
        lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7)
        lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"]))
    return bool(runtime)


def reply(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


if settings.get("fork_after_start"):
    # A runtime made before the fork: the child makes its own, and the
    # parent closes its own and exits.
    start(settings["fork_after_start"])
    if os.fork():
        lib.shutdown(runtime)
        os._exit(0)
    runtime = None


def serve():
    while True:
        line = sys.stdin.readline()
        if not line:
            os._exit(0)
        command = json.loads(line)
        op = command["op"]
        if op == "init":
            reply({"ok": start(command["db"]), "pid": os.getpid()})
        elif op == "approve":
            reply({"code": lib.call("vey_approve_workflow", runtime, command["run"], "x")})
        elif op == "calls":
            reply({"calls": calls})
        elif op == "submit":
            reply(lib.json("vey_submit_workflow", runtime, command["definition"]))
        elif op == "health":
            reply(lib.json("vey_health", runtime))
        elif op == "shutdown":
            lib.shutdown(runtime)
            reply({})
        elif op == "end_main_thread":
            # The rest is served by another thread; this one ends while the
            # process goes on.
            reply({"ok": True})
            threading.Thread(target=serve).start()
            ctypes.CDLL(None).pthread_exit(None)


serve()
"""


class Peer(vey_host.Line_peer):
    """A process running PEER with `settings`, after the command `prefix`."""

    def __init__(self, test, prefix=(), env=None, **settings):
        settings.update(host=os.path.dirname(os.path.abspath(__file__)), library=vey_host.library_path(),
                        release=test.release)
        super().__init__(list(prefix) + [sys.executable, "-B", "-c", PEER, json.dumps(settings)], env)
        self.forked = None  # a pidfd of the child that serves, once the process has forked
        test.addCleanup(self.close)

    def init(self, db):
        """Starts a runtime on `db`; answers the pid of the process serving."""
        answer = self.ask(op="init", db=db)
        assert answer and answer["ok"], answer
        return answer["pid"]

    def follow(self, pid):
        """Ends the forked child `pid`, which answers now, with this peer. A
        pidfd names that very process: once it has ended, its pid may
        already belong to another."""
        self.forked = os.pidfd_open(pid)

    def stop(self):
        super().stop()
        if self.forked is not None:
            try:
                signal.pidfd_send_signal(self.forked, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        self.stop()
        self.process.wait(timeout=60)
        if self.forked is not None:
            os.close(self.forked)
            self.forked = None


def workflow(workflow_id, *values):
    """Waits for approval (role x), then calls "add" with each value."""
    steps = [["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}]]
    steps += [["Tool_call", {"tool_name": "add", "input": {"x": v}}] for v in values]
    return {"id": workflow_id, "name": "Flow", "variables": {}, "steps": ["Sequential", steps]}


def read_only_view(directory, writable):
    """The command prefix that runs a program in a user and mount namespace
    of its own, where `directory` is a read-only mount (nothing can be made or
    written in it, whoever asks) but for the files `writable`, bound writable
    on top of it."""
    script = ('set -e; d="$1"; n="$2"; shift 2; mount --bind "$d" "$d"; '
              'while [ "$n" -gt 0 ]; do mount --bind "$1" "$1"; shift; n=$((n - 1)); done; '
              'mount -o remount,bind,ro "$d" "$d"; exec "$@"')
    return ["unshare", "-Urm", "sh", "-c", script, "sh", directory, str(len(writable))] + list(writable)


def read_only_view_works():
    directory = tempfile.mkdtemp(prefix="vey_view_")
    try:
        writable = os.path.join(directory, "writable")
        open(writable, "w").close()
        probe = 'touch "$1/made" 2>/dev/null && exit 1; echo x >> "$1/writable"'
        return subprocess.run(read_only_view(directory, [writable]) + ["sh", "-c", probe, "sh", directory],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# The leak checker cannot stop the threads of a process in a pid namespace of
# its own.
IN_A_NAMESPACE = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def unshare_works():
    try:
        return subprocess.run(["unshare", "-Urpf", "true"], capture_output=True, timeout=30,
                              env=IN_A_NAMESPACE).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Holders(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        self.release = os.path.join(self.directory, "release-" + self.id().rsplit(".", 1)[-1])
        self.addCleanup(lambda: open(self.release, "w").close())  # before any peer is closed
        self.calls = []
        self.tool_may_end = threading.Event()
        self.tool_may_end.set()
        self.lib.store_handler(7, self.add)
        self.open = []
        self.addCleanup(lambda: [self.close_runtime(r) for r in list(self.open)])

    def add(self, _id, request):
        x = json.loads(request)["x"]
        self.calls.append(x)
        self.tool_may_end.wait(60)
        return json.dumps(x + 1)

    def runtime(self, db, lib=None):
        lib = lib or self.lib
        runtime = lib.init(vey_host.config(db))
        self.assertTrue(runtime)
        self.assertEqual(lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 7), 0)
        self.assertEqual(lib.call("vey_register_agent", runtime, vey_host.agent(tools=["add"])), 0)
        self.open.append((lib, runtime))
        return lib, runtime

    def close_runtime(self, opened):
        self.open.remove(opened)
        opened[0].shutdown(opened[1])

    def approve(self, opened, run_id):
        return opened[0].call("vey_approve_workflow", opened[1], run_id, "x")

    def submit(self, db, *definitions):
        """Runs of the definitions, submitted by a runtime that then closes."""
        opened = self.runtime(db)
        runs = []
        for definition in definitions:
            reply = self.lib.json("vey_submit_workflow", opened[1], definition)
            self.assertEqual(reply.get("status"), "ok", reply)
            runs.append(reply["workflow_run_id"])
        self.close_runtime(opened)
        return runs

    def stored(self, db, run_id):
        return query(db, "SELECT status FROM workflow_states WHERE id = ?", run_id)[0][0]

    def holder(self, db, run_id):
        [(text,)] = query(db, "SELECT claim_holder FROM workflow_states WHERE id = ?", run_id)
        return json.loads(text) if text else None

    def wait_for(self, condition, seconds=60.0):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain")
            time.sleep(0.01)

    def go_on(self):
        open(self.release, "w").close()

    def held_while_alive(self, db, holder, run_id, opened_since=None):
        """`holder` (a peer) approves the run, whose step waits: a runtime
        opened meanwhile leaves it held; then the step ends, once."""
        holder.send(op="approve", run=run_id)
        self.wait_for(lambda: self.stored(db, run_id) == "running")
        if opened_since:
            opened_since()
        here = self.runtime(db)
        self.assertEqual(self.stored(db, run_id), "running")
        self.assertEqual(self.approve(here, run_id), -1)
        self.go_on()
        self.assertEqual(holder.reply(), {"code": 0})
        self.assertEqual(self.stored(db, run_id), "completed")
        self.assertEqual(holder.ask(op="calls"), {"calls": [77]})
        self.assertEqual(self.calls, [])
        os.unlink(self.release)
        self.close_runtime(here)

    def approved_again_once(self, db, run_id, steps, racer=None):
        """The run waits again: of the approvals now, here and in `racer` (a
        peer), one runs its `steps`, once."""
        here = self.runtime(db)
        self.assertEqual(self.stored(db, run_id), "suspended")
        if racer:
            racer.send(op="approve", run=run_id)
        codes = [self.approve(here, run_id)] + ([racer.reply()["code"]] if racer else [])
        self.assertEqual(sorted(codes), [-1] * (len(codes) - 1) + [0])
        self.assertEqual(self.approve(here, run_id), -1)
        steps_there = racer.ask(op="calls")["calls"] if racer else []
        self.assertEqual(sorted(self.calls + steps_there), sorted(steps))
        self.assertEqual(self.stored(db, run_id), "completed")
        self.close_runtime(here)

    # ---- a live holder keeps its run; a dead one leaves it once

    @unittest.skipIf(vey_host.sanitized(), "this sanitizer's allocator keeps the locks that another thread held at "
                     "the fork, so a forked child of a process whose threads are allocating can wait for ever")
    def test_a_child_forked_after_its_parent_made_a_runtime(self):
        db = self.database()
        working, dying = self.submit(db, workflow("slow", 77), workflow("dies", 99, 5, 6))
        child = Peer(self, fork_after_start=db)
        forked = child.init(db)
        self.assertNotEqual(forked, child.process.pid)
        child.follow(forked)
        self.assertEqual(child.process.wait(timeout=60), 0)  # the parent has closed its runtime and exited
        self.held_while_alive(db, child, working)
        self.assertIsNone(child.ask(op="approve", run=dying))
        self.approved_again_once(db, dying, [99, 5, 6])

    def test_a_process_whose_main_thread_has_ended(self):
        db = self.database()
        working, dying = self.submit(db, workflow("slow", 77), workflow("dies", 99, 5, 6))
        peer = Peer(self)
        peer.init(db)
        self.assertEqual(peer.ask(op="end_main_thread"), {"ok": True})

        def leader_is_a_zombie():
            with open("/proc/%d/stat" % peer.process.pid) as line:
                return line.read().rsplit(")", 1)[1].split()[0] == "Z"
        self.wait_for(leader_is_a_zombie)
        self.held_while_alive(db, peer, working)
        self.assertIsNone(peer.ask(op="approve", run=dying))
        self.approved_again_once(db, dying, [99, 5, 6])

    def test_a_holder_in_a_pid_namespace_of_its_own(self):
        if not unshare_works():
            self.skipTest("unshare -Urpf is not allowed here")
        db = self.database()
        working, dying = self.submit(db, workflow("slow", 77), workflow("dies", 99, 5, 6))
        peer = Peer(self, prefix=["unshare", "-Urpf"], env=IN_A_NAMESPACE)
        self.assertEqual(peer.ask(op="init", db=db), {"ok": True, "pid": 1})
        self.held_while_alive(db, peer, working)
        self.assertIsNone(peer.ask(op="approve", run=dying))
        peer.process.wait(timeout=60)
        self.approved_again_once(db, dying, [99, 5, 6])

    def test_a_holder_killed_and_a_machine_restarted(self):
        db = self.database()
        killed, cut_off = self.submit(db, workflow("killed", 77, 5, 6), workflow("restart", 77, 5, 6))
        # Killed while its step runs: the next runtime to open the file lets
        # an approval have the run again, once, though two processes try.
        holder = Peer(self)
        holder.init(db)
        holder.send(op="approve", run=killed)
        self.wait_for(lambda: self.stored(db, killed) == "running")
        os.kill(holder.process.pid, signal.SIGKILL)
        holder.process.wait(timeout=60)
        racer = Peer(self)
        racer.init(db)
        self.go_on()
        self.approved_again_once(db, killed, [77, 5, 6], racer)
        os.unlink(self.release)
        # A restart of the machine leaves the rows as they were and no lock
        # held: what a copy of the file made now looks like, while the holder
        # still runs on the original.
        self.calls.clear()
        holder = Peer(self)
        holder.init(db)
        holder.send(op="approve", run=cut_off)
        self.wait_for(lambda: self.stored(db, cut_off) == "running")
        restarted = os.path.join(tempfile.mkdtemp(dir=self.directory), "state.db")
        with sqlite3.connect(db) as source, sqlite3.connect(restarted) as target:
            source.backup(target)
        self.assertEqual(self.stored(restarted, cut_off), "running")
        self.approved_again_once(restarted, cut_off, [77, 5, 6])
        self.assertEqual(self.stored(db, cut_off), "running")
        self.go_on()
        self.assertEqual(holder.reply(), {"code": 0})
        self.assertEqual(self.stored(db, cut_off), "completed")
        self.assertEqual(holder.ask(op="calls"), {"calls": [77, 5, 6]})

    def test_two_copies_of_the_library_in_one_process(self):
        db = self.database()
        working, taken = self.submit(db, workflow("slow", 1), workflow("taken", 5, 6))
        copy_path = os.path.join(self.directory, "copy-" + os.path.basename(vey_host.library_path()))
        shutil.copyfile(vey_host.library_path(), copy_path)
        other = vey_host.Library(copy_path)
        other_calls = []
        other.store_handler(7, lambda _id, request: other_calls.append(json.loads(request)["x"]) or
                            json.dumps(json.loads(request)["x"] + 1))
        first = self.runtime(db)
        # A run held by this copy's runtime while its step waits: a runtime
        # of the other copy leaves it held.
        self.tool_may_end.clear()
        answers = []
        approving = threading.Thread(target=lambda: answers.append(self.approve(first, working)))
        approving.start()
        self.wait_for(lambda: self.calls == [1])
        second = self.runtime(db, other)
        self.assertEqual(self.stored(db, working), "running")
        self.assertEqual(self.approve(second, working), -1)
        # The same holder on another run, as if its runtime had taken it too.
        holder = query(db, "SELECT claim_holder FROM workflow_states WHERE id = ?", working)[0][0]
        with sqlite3.connect(db) as raw:
            raw.execute("UPDATE workflow_states SET status = 'running', claim_holder = ? WHERE id = ?", (holder, taken))
        self.tool_may_end.set()
        approving.join()
        self.assertEqual((answers, self.calls, self.stored(db, working)), ([0], [1], "completed"))
        self.close_runtime(second)
        third = self.runtime(db, other)
        self.assertEqual(self.stored(db, taken), "running")
        self.close_runtime(third)
        # Closed: its claims are gone, though its process and copy live on.
        self.close_runtime(first)
        fourth = self.runtime(db, other)
        self.assertEqual(self.stored(db, taken), "suspended")
        self.assertEqual(self.approve(fourth, taken), 0)
        self.assertEqual(self.approve(fourth, taken), -1)
        self.assertEqual((other_calls, self.calls, self.stored(db, taken)), ([5, 6], [1], "completed"))

    # ---- the file reached through a link, or where it cannot be written

    def test_a_database_reached_through_a_link(self):
        db = self.database()
        working, dying = self.submit(db, workflow("slow", 77), workflow("dies", 99, 5, 6))
        link = os.path.join(self.directory, "link-" + os.path.basename(db))
        os.symlink(db, link)
        peer = Peer(self)
        peer.init(link)
        self.held_while_alive(db, peer, working)
        self.assertIsNone(peer.ask(op="approve", run=dying))
        # Opened through a relative spelling of the target.
        here = os.getcwd()
        os.chdir(self.directory)
        try:
            self.approved_again_once(os.path.basename(db), dying, [99, 5, 6])
        finally:
            os.chdir(here)
        self.assertFalse(os.path.exists(link + "-claims"))
        self.assertTrue(os.path.exists(db + "-claims"))

    def test_a_database_in_a_directory_that_cannot_be_written(self):
        if not read_only_view_works():
            self.skipTest("no user and mount namespace for a read-only mount")
        directory = tempfile.mkdtemp(prefix="vey_readonly_", dir=self.directory)
        db = os.path.join(directory, "state.db")
        lock = db + "-claims"
        held, dying, judged, released = self.submit(db, workflow("held", 77), workflow("dies", 99),
                                                    workflow("judged", 1), workflow("released", 77, 5, 6))
        os.unlink(lock)
        # Writable in place through its write-ahead log, which a connection
        # kept open here leaves beside it.
        keeper = sqlite3.connect(db)
        self.addCleanup(keeper.close)
        self.assertEqual(keeper.execute("PRAGMA journal_mode=WAL").fetchall(), [("wal",)])
        keeper.execute("SELECT count(*) FROM workflow_states").fetchall()
        # The peers below see the directory as a read-only mount, the
        # database's own files writable within it.
        view = read_only_view(directory, [db, db + "-wal", db + "-shm"])

        # No lock file can be made: runtimes start and act once, and their
        # claims name no slot, so that no one can tell them gone.
        holder = Peer(self, prefix=view)
        holder.init(db)
        self.assertFalse(os.path.exists(lock))
        holder.send(op="approve", run=held)
        self.wait_for(lambda: self.stored(db, held) == "running")
        self.assertEqual(list(self.holder(db, held)), ["token"])
        later = Peer(self, prefix=view)
        later.init(db)
        self.assertEqual(later.ask(op="approve", run=held), {"code": -1})
        self.go_on()
        self.assertEqual(holder.reply(), {"code": 0})
        self.assertEqual(self.stored(db, held), "completed")
        self.assertEqual(holder.ask(op="calls"), {"calls": [77]})
        os.unlink(self.release)
        self.assertIsNone(holder.ask(op="approve", run=dying))
        later.ask(op="shutdown")
        later.init(db)
        self.assertEqual(later.ask(op="approve", run=dying), {"code": -1})
        self.assertEqual(self.stored(db, dying), "running")
        later.ask(op="shutdown")
        self.assertFalse(os.path.exists(lock))

        # A lock file it can only read (made here, where the directory can be
        # written): it holds no slot, and still tells a live holder's slot
        # from a dead one's.
        keeper_of_slot = self.runtime(db)
        doomed = Peer(self)
        doomed.init(db)
        self.tool_may_end.clear()
        approving = threading.Thread(target=lambda: self.approve(keeper_of_slot, judged))
        approving.start()
        self.wait_for(lambda: self.calls == [1])
        later.init(db)
        self.assertEqual(later.ask(op="approve", run=judged), {"code": -1})
        self.tool_may_end.set()
        approving.join()
        self.assertEqual((self.calls, self.stored(db, judged)), ([1], "completed"))
        doomed.send(op="approve", run=released)
        self.wait_for(lambda: self.stored(db, released) == "running")
        os.kill(doomed.process.pid, signal.SIGKILL)
        doomed.process.wait(timeout=60)
        later.ask(op="shutdown")
        later.init(db)
        self.assertEqual(self.stored(db, released), "suspended")
        self.go_on()
        self.assertEqual(later.ask(op="approve", run=released), {"code": 0})
        self.assertEqual(later.ask(op="approve", run=released), {"code": -1})
        self.assertEqual(later.ask(op="calls"), {"calls": [77, 5, 6]})
        self.assertEqual(self.stored(db, released), "completed")

    # ---- the file moved from its name, another put there

    def test_a_file_put_at_the_name_of_the_one_opened_is_never_taken_for_it(self):
        """Two processes hold a waiting run when the file leaves its name and
        another takes it: a copy of it, or, the file deleted, a database made
        there by another runtime's vey_init. Neither process writes into it:
        runs submitted meanwhile are kept, health stays false, and the
        approval runs the step in neither. Renamed back, the same file takes
        the kept writes, health turns true and the run is approved once."""
        for case in ("renamed away, a copy at its name", "deleted, a database made anew at its name"):
            with self.subTest(case):
                db = self.database()
                [waiting] = self.submit(db, workflow("waits", 5))
                peer = Peer(self)
                peer.init(db)
                here = self.runtime(db)
                if case.startswith("renamed"):
                    os.rename(db, db + ".away")
                    shutil.copyfile(db + ".away", db)
                else:
                    os.unlink(db)
                    self.close_runtime(self.runtime(db))
                with open(db, "rb") as f:
                    at_the_name = f.read()
                kept = [peer.ask(op="submit", definition=workflow("kept1", 1)),
                        self.lib.json("vey_submit_workflow", here[1], workflow("kept2", 2))]
                self.assertEqual([k.get("status") for k in kept], ["ok", "ok"], kept)
                self.assertEqual([peer.ask(op="approve", run=waiting)["code"], self.approve(here, waiting)], [-1, -1])
                health = []
                for _ in range(10):
                    health.append((peer.ask(op="health")["persistence_ok"],
                                   self.lib.json("vey_health", here[1])["persistence_ok"]))
                    time.sleep(0.15)
                self.assertEqual(health, [(False, False)] * 10)
                self.assertEqual((peer.ask(op="calls")["calls"], self.calls), ([], []))
                with open(db, "rb") as f:
                    self.assertTrue(f.read() == at_the_name, "a write landed in the file at the name")
                if not os.path.exists(db + ".away"):
                    peer.ask(op="shutdown")
                    self.close_runtime(here)
                    continue
                os.rename(db + ".away", db)
                self.wait_for(lambda: peer.ask(op="health")["persistence_ok"] and
                              self.lib.json("vey_health", here[1])["persistence_ok"], 30)
                self.assertEqual([self.stored(db, k["workflow_run_id"]) for k in kept], ["suspended"] * 2)
                codes = [peer.ask(op="approve", run=waiting)["code"], self.approve(here, waiting)]
                self.assertEqual(sorted(codes), [-1, 0])
                self.assertEqual(sorted(peer.ask(op="calls")["calls"] + self.calls), [5])
                self.assertEqual(self.stored(db, waiting), "completed")
                peer.ask(op="shutdown")
                self.close_runtime(here)


class Unsaved_ends(host_case.Runtime_case):
    """The end of a resumed run that the file refuses (another connection
    holds its write lock past the busy timeout): the holder keeps trying and
    keeps its claim while it lives; if it closes first, the run waits at its
    approval again."""

    def setUp(self):
        super().setUp()
        self.release = os.path.join(self.directory, "release-" + self.id().rsplit(".", 1)[-1])
        self.addCleanup(lambda: open(self.release, "w").close())

    def test_a_completion_the_file_refuses_is_saved_later_or_left_with_its_holder(self):
        db = self.database()
        opened = self.lib.init(vey_host.config(db))
        self.assertTrue(opened)
        runs = [self.lib.json("vey_submit_workflow", opened, workflow(name, 77))["workflow_run_id"]
                for name in ("retried", "left")]
        self.lib.shutdown(opened)
        holder = Peer(self)
        holder.init(db)
        other = Peer(self)
        for run_id, closes in zip(runs, (False, True)):
            holder.send(op="approve", run=run_id)
            while query(db, "SELECT status FROM workflow_states WHERE id = ?", run_id)[0][0] != "running":
                time.sleep(0.01)
            lock = sqlite3.connect(db, isolation_level=None, timeout=30)
            lock.execute("BEGIN IMMEDIATE")
            open(self.release, "w").close()
            # The approval answers as ever, the run's end not stored yet.
            self.assertEqual(holder.reply(), {"code": 0})
            self.assertEqual(lock.execute("SELECT status, claim_holder IS NOT NULL FROM workflow_states WHERE id = ?",
                                          (run_id,)).fetchall(), [("running", 1)])
            if closes:
                self.assertEqual(holder.ask(op="shutdown"), {})
            lock.execute("ROLLBACK")
            lock.close()
            os.unlink(self.release)
            if not closes:
                # Another runtime leaves the run to its live holder, which
                # stores its end once the lock is gone.
                other.init(db)
                self.assertEqual(other.ask(op="approve", run=run_id), {"code": -1})
                deadline = time.monotonic() + 30
                while query(db, "SELECT status FROM workflow_states WHERE id = ?", run_id)[0][0] != "completed":
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                other.ask(op="shutdown")
                continue
            # Closed with its end unstored: approved again, once.
            other.init(db)
            open(self.release, "w").close()
            self.assertEqual(other.ask(op="approve", run=run_id), {"code": 0})
            self.assertEqual(other.ask(op="approve", run=run_id), {"code": -1})
            self.assertEqual(query(db, "SELECT status FROM workflow_states WHERE id = ?", run_id)[0][0], "completed")
        self.assertEqual(holder.ask(op="calls"), {"calls": [77, 77]})
        self.assertEqual(other.ask(op="calls"), {"calls": [77]})


if __name__ == "__main__":
    unittest.main()
