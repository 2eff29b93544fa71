"""Writes that the machine refuses for a while, with the real faults, through
the C functions: every free descriptor taken (dups up to RLIMIT_NOFILE, then
the soft limit lowered to 0 so that none closed meanwhile can be had), a
disk out of inodes, the state file's folder made immutable, the state file
renamed and renamed back, an I/O error that lifts while the descriptors are
taken, and a folder that takes no journal from before vey_init. SQLite
refuses the writes with CANTOPEN or READONLY; each run answered "ok" is kept
and stored once the fault passes, `vey_health` says false while it lasts,
and each step runs once. So does an approval whose own tool takes the
descriptors: its run's end is stored once they are given back, and no later
runtime runs the step again.

Each case runs in a child process, on a tmpfs of its own in a mount
namespace of its own (unshare -m as root, else unshare -Urm), so that a
fault never outlives it; a case the machine refuses is skipped, saying why."""

import errno
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import vey_host

BEFORE, DURING = 3, 5
LIMIT = 1024  # the descriptor limit the descriptor faults run under
SKIP = 77     # a child's exit code for a fault the machine refuses


def flow(i):
    return {"id": "n%d" % i, "name": "n", "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}],
        ["Tool_call", {"tool_name": "add", "input": {"x": i}}]]]}


class Fault:
    """A fault of the machine in `directory`, where the state database lies."""

    def __init__(self, directory, db):
        self.directory, self.db = directory, db
        self.held = []
        self.limit = None  # RLIMIT_NOFILE before the descriptors were taken
        self.null = os.open("/dev/null", os.O_RDONLY)

    def take_descriptors(self):
        try:
            while True:
                self.held.append(os.dup(self.null))
        except OSError as e:
            assert e.errno == errno.EMFILE, e
        # A descriptor that another thread (the library's own) had open during
        # the take and closes after it would be free again: with the soft
        # limit at 0 no number can be had, whatever is closed, and every open
        # fails with the same EMFILE as a full table.
        self.limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (0, self.limit[1]))

    def give_descriptors_back(self):
        if self.limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, self.limit)
            self.limit = None
        while self.held:
            os.close(self.held.pop())

    def fill_inodes(self):
        i = 0
        try:
            while True:
                open(os.path.join(self.directory, "filler%d" % i), "w").close()
                i += 1
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        return i

    def free_inodes(self):
        for name in os.listdir(self.directory):
            if name.startswith("filler"):
                os.unlink(os.path.join(self.directory, name))

    def chattr(self, flag):
        done = subprocess.run(["chattr", flag, self.directory], capture_output=True, text=True)
        if done.returncode != 0:
            print("chattr %s refused: %s" % (flag, done.stderr.strip()))
            sys.exit(SKIP)

    def io_errors(self, on):
        flag = self.db + ".failing"
        if on:
            open(flag, "w").close()
        else:
            os.unlink(flag)


# case: (what turns the fault on, what turns it off, whether it is on from
# before vey_init, the mount options of its tmpfs)
CASES = {
    "descriptors": (Fault.take_descriptors, Fault.give_descriptors_back, False, "size=16m"),
    "inodes": (Fault.fill_inodes, Fault.free_inodes, False, "size=16m,nr_inodes=64"),
    "immutable folder": (lambda f: f.chattr("+i"), lambda f: f.chattr("-i"), False, "size=16m"),
    "renamed and back": (lambda f: os.rename(f.db, f.db + ".away"), lambda f: os.rename(f.db + ".away", f.db),
                         False, "size=16m"),
    # The writes kept for an I/O error meet CANTOPEN as the error lifts: the
    # descriptors are taken for 2.5 s from then, a retry or two.
    "I/O error, then no descriptors": (
        lambda f: f.io_errors(True),
        lambda f: (f.take_descriptors(), f.io_errors(False), time.sleep(2.5), f.give_descriptors_back()),
        False, "size=16m"),
    "a folder that takes no journal from the start": (lambda f: f.chattr("+i"), lambda f: f.chattr("-i"), True,
                                                      "size=16m"),
    # The approval of the first run: its tool takes the descriptors, given
    # back once the approval has answered and health has been asked.
    "the approved step's tool takes the descriptors": (None, None, False, "size=16m"),
}
NEEDS_TMPFS = {"inodes"}
NEEDS_ROOT = {"immutable folder", "a folder that takes no journal from the start"}


def child(case, directory):
    """Runs one case in `directory`; prints what it saw."""
    fault_on, fault_off, from_start, _ = CASES[case]
    db = os.path.join(directory, "state.db")
    fault = Fault(directory, db)
    lib = vey_host.Library()
    calls = []
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(LIMIT, soft), hard))

    def add(_id, request):
        x = json.loads(request)["x"]
        calls.append(x)
        if case.startswith("the approved step's tool") and x == 0:
            fault.take_descriptors()  # given back once the approval has answered
        return "1"

    lib.store_handler(21, add)

    def runtime():
        return lib.init_with_tool(db, "add", 21)

    def statuses(runs):
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            stored = dict(conn.execute("SELECT id, status FROM workflow_states"))
        return [stored.get(run) for run in runs]

    lib.shutdown(runtime())  # the file with its whole schema
    seen = {}
    if from_start:
        fault_on(fault)
    first = runtime()
    health = lambda: lib.json("vey_health", first)["persistence_ok"]
    runs = [] if from_start else [lib.json("vey_submit_workflow", first, flow(i)) for i in range(BEFORE)]
    seen["health before"] = health()
    if fault_on and not from_start:
        fault_on(fault)
    if fault_on:
        polls = []
        for i in range(len(runs), len(runs) + DURING):
            runs.append(lib.json("vey_submit_workflow", first, flow(i)))
            polls.append(health())
        # Nothing runs while the file takes no write: the claim is refused.
        seen["first approval"] = lib.call("vey_approve_workflow", first, runs[0]["workflow_run_id"], "x")
        polls.append(health())
        seen["health during"] = polls
        fault_off(fault)
    else:
        seen["first approval"] = lib.call("vey_approve_workflow", first, runs[0]["workflow_run_id"], "x")
        seen["health during"] = [health()]
        fault.give_descriptors_back()
    # Every kept write lands within a pass or two of the timer.
    since = time.monotonic()
    while not health() and time.monotonic() < since + 30:
        time.sleep(0.05)
    seen["healthy after"] = round(time.monotonic() - since, 2)
    seen["submitted"] = [r.get("status") for r in runs]
    ids = [r.get("workflow_run_id") for r in runs]
    seen["stored"] = statuses(ids)
    lib.shutdown(first)

    again = runtime()
    seen["approved"] = [0 if i == 0 and seen["first approval"] == 0 else
                        lib.call("vey_approve_workflow", again, run, "x") for i, run in enumerate(ids)]
    seen["approved again"] = [lib.call("vey_approve_workflow", again, run, "x") for run in ids]
    lib.shutdown(again)
    seen["ids"] = ids
    seen["calls"] = sorted(calls)
    print(json.dumps(seen))


def namespace_command(options):
    """The command prefix that runs a child in a mount namespace of its own
    with a tmpfs on its directory, and whether it runs as root there; None
    when the machine makes none."""
    script = 'set -e; mount -t tmpfs -o "$1" tmpfs "$2"; shift; shift; exec "$@"'
    for flags, root in (("-m", os.geteuid() == 0), ("-Urm", False)):
        prefix = ["unshare", flags, "sh", "-c", script, "sh", options]
        probe = tempfile.mkdtemp(prefix="vey_refusals_")
        try:
            if subprocess.run(prefix + [probe, "true"], capture_output=True, timeout=30).returncode == 0:
                return prefix, root
        except (OSError, subprocess.TimeoutExpired):
            pass
        finally:
            shutil.rmtree(probe, ignore_errors=True)
    return None, False


class Refusals_that_pass(unittest.TestCase):
    def test_runs_answered_ok_are_stored_once_the_fault_passes_and_each_step_runs_once(self):
        for case, (_, _, _, options) in CASES.items():
            with self.subTest(case):
                prefix, root = namespace_command(options)
                if prefix is None and case in NEEDS_TMPFS | NEEDS_ROOT:
                    self.skipTest("no mount namespace with a tmpfs can be made here")
                if case in NEEDS_ROOT and not root:
                    self.skipTest("chattr needs root in the initial user namespace")
                directory = tempfile.mkdtemp(prefix="vey_refusals_")
                self.addCleanup(shutil.rmtree, directory, True)
                env = dict(os.environ)
                if case.startswith("I/O error"):
                    db = os.path.join(directory, "state.db")
                    env.update(LD_PRELOAD=" ".join(p for p in (env.get("LD_PRELOAD"), env["VEY_FAILING_WRITES"]) if p),
                               VEY_FAIL_WRITES_TO=db, VEY_FAIL_WRITES_WHILE=db + ".failing")
                command = [sys.executable, "-B", os.path.abspath(__file__), "--child", case, directory]
                done = subprocess.run((prefix + [directory] if prefix else []) + command, capture_output=True,
                                      text=True, timeout=240, env=env)
                if done.returncode == SKIP:
                    self.skipTest(done.stdout.strip())
                self.assertEqual(done.returncode, 0, done.stderr[-4000:])
                seen = json.loads(done.stdout.strip().splitlines()[-1])
                runs = len(seen["ids"])
                self.assertEqual(seen["health before"], True, seen)
                self.assertEqual(seen["submitted"], ["ok"] * runs, seen)
                self.assertEqual(seen["health during"], [False] * len(seen["health during"]), seen)
                self.assertLess(seen["healthy after"], 30, seen)
                # Stored, each: waiting at its approval, or completed where an
                # approval answered 0 during the fault.
                completed = seen["first approval"] == 0
                self.assertEqual(seen["stored"], ["completed" if completed else "suspended"]
                                 + ["suspended"] * (runs - 1), seen)
                self.assertEqual(seen["approved"], [0] * runs, seen)
                self.assertEqual(seen["approved again"], [-1] * runs, seen)
                self.assertEqual(seen["calls"], list(range(runs)), seen)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
