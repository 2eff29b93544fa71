"""Starting a runtime beside another process's connection to its state
database, through the C functions: a lock held past the busy timeout fails
vey_init, one let go of sooner is waited for, and one that keeps out only
writers holds up nothing, since a file that holds the whole schema is only
read; a file the process may only read starts without persistence, as
before."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import host_case
from host_case import stored_status
from test_claims import read_only_view, read_only_view_works
import vey_host

BUSY_TIMEOUT = 5.0

# Holds a lock (argv[2]) on the file argv[1] for argv[3] seconds, or, for 0,
# until a line comes on its standard input.
HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute(sys.argv[2])
print("held", flush=True)
if float(sys.argv[3]) > 0:
    time.sleep(float(sys.argv[3]))
else:
    sys.stdin.readline()
db.execute("ROLLBACK")
"""


def waiting(workflow_id):
    return {"id": workflow_id, "name": workflow_id, "variables": {}, "steps": ["Sequential", [
        ["Human_approval", {"prompt_template": "go?", "timeout": 600.0, "allowed_roles": ["x"]}]]]}


class Locked_start(host_case.Runtime_case):
    def existing(self):
        """A state database that a runtime made and closed."""
        path = self.database()
        runtime = self.lib.init(vey_host.config(path))
        self.assertTrue(runtime)
        self.lib.shutdown(runtime)
        return path

    def hold(self, path, lock, seconds=0):
        """Another process holds `lock` on the file from now for `seconds`, or
        until release(it)."""
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, lock, str(seconds)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.release, holder)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    @staticmethod
    def release(holder):
        if holder.poll() is None:
            holder.communicate("\n")

    def started(self, path):
        """vey_init on `path`: the handle (None when it failed) and the
        seconds it took."""
        start = time.monotonic()
        runtime = self.lib.init(vey_host.config(path))
        took = time.monotonic() - start
        if runtime:
            self.addCleanup(self.lib.shutdown, runtime)
        return runtime, took

    def start_counting_refused_locks(self, path):
        """vey_init on `path` in a fresh process: whether it started, and how
        many of its requests for the file's locks another process refused."""
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), os.environ["VEY_FAILING_WRITES"]) if p)
        return vey_host.run_host("""
import ctypes, os
shim = ctypes.CDLL(os.environ["VEY_FAILING_WRITES"])
shim.refused_locks_counted.restype = ctypes.c_long
runtime = lib.init(vey_host.config(%r))
refused = shim.refused_locks_counted()
lib.shutdown(runtime)
print(json.dumps({"started": bool(runtime), "refused": refused}))
""" % path, env=dict(os.environ, LD_PRELOAD=preload))

    def assert_stores(self, runtime, path):
        self.assertTrue(self.lib.json("vey_health", runtime)["persistence_ok"])
        run = self.submit(runtime, waiting("w"))
        self.assertEqual(stored_status(path, run), "suspended")

    def test_a_start_beside_another_processs_lock(self):
        writers_kept_out, all_kept_out, briefly_kept_out = self.existing(), self.existing(), self.existing()
        immediate = self.hold(writers_kept_out, "BEGIN IMMEDIATE")
        exclusive = self.hold(all_kept_out, "BEGIN EXCLUSIVE")
        # Writers kept out: the file holds the whole schema and no event old
        # enough to go, so the start writes nothing and waits for no lock: it
        # asks for none that the other process's lock refuses.
        self.assertEqual(self.start_counting_refused_locks(writers_kept_out), {"started": True, "refused": 0})
        reader, _ = self.started(writers_kept_out)
        self.assertTrue(reader)
        # Everyone kept out past the busy timeout: the start fails.
        runtime, took = self.started(all_kept_out)
        self.assertIsNone(runtime)
        self.assertGreater(took, BUSY_TIMEOUT - 0.5)
        self.release(exclusive)
        # Kept out for less than the busy timeout: the start waits for it.
        self.hold(briefly_kept_out, "BEGIN EXCLUSIVE", 2.0)
        waiter, took = self.started(briefly_kept_out)
        self.assertTrue(waiter)
        self.assertGreater(took, 1.0)
        self.release(immediate)
        self.assert_stores(reader, writers_kept_out)
        self.assert_stores(waiter, briefly_kept_out)

    def test_a_file_that_may_only_be_read_starts_without_persistence(self):
        if not read_only_view_works():
            self.skipTest("no user and mount namespace for a read-only mount")
        directory = tempfile.mkdtemp(prefix="vey_readonly_", dir=self.directory)
        path = os.path.join(directory, "state.db")
        runtime = self.lib.init(vey_host.config(path))
        self.assertTrue(runtime)
        self.lib.shutdown(runtime)
        health = vey_host.run_host("""
runtime = lib.init(vey_host.config(%r))
assert runtime
print(json.dumps(lib.json("vey_health", runtime)))
lib.shutdown(runtime)
""" % path, prefix=read_only_view(directory, []))
        self.assertFalse(health["persistence_ok"])


if __name__ == "__main__":
    unittest.main()
