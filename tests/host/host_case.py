"""A test case base for host tests against the fake model server.

One fake server per process, shared by the test classes of a module; each
test starts from a reset server, scripts it and starts its runtimes with
start(), which shuts them down when the test ends.
"""

import atexit
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import vey_host

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from fake_client import FakeModelServer  # noqa: E402

PROVIDERS = {
    "openai": lambda fake: vey_host.openai_provider(fake.url("/v1")),
    "anthropic": lambda fake: vey_host.anthropic_provider(fake.url()),
    "ollama": lambda fake: vey_host.ollama_provider(fake.url()),
    "custom": lambda fake: vey_host.custom_provider(fake.url("/v1")),
}

# The API each provider kind speaks to the fake server.
FLAVOUR = {"openai": "openai", "anthropic": "anthropic", "ollama": "openai", "custom": "openai"}


_shared = {}


def shared_fake():
    """The fake server of this process (one per test module run), started on
    first use and stopped when the process exits."""
    if "fake" not in _shared:
        _shared["fake"] = FakeModelServer()
        atexit.register(_shared["fake"].close)
    return _shared["fake"]


class Runtime_case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = vey_host.Library()
        cls.fake = shared_fake()
        cls.directory = tempfile.mkdtemp(prefix="vey_host_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def setUp(self):
        self.fake.reset()
        self._databases = 0

    def database(self):
        """A fresh state database path."""
        self._databases += 1
        return os.path.join(self.directory, "%s_%d.db" % (self.id().rsplit(".", 1)[-1], self._databases))

    def start(self, kind="openai", state_db=":memory:", providers=None, **extra):
        """A runtime served by the fake server through a provider of `kind`,
        with a state database of its own (in memory unless a path is given)."""
        if providers is None:
            providers = [("main", PROVIDERS[kind](self.fake))]
        runtime = self.lib.init(vey_host.config(state_db, providers, **extra))
        self.assertTrue(runtime, "vey_init failed")
        self.addCleanup(self.lib.shutdown, runtime)
        return runtime

    def answers(self, kind, *answers, **response):
        """Scripts one response per answer in the API of `kind`, in order."""
        flavour = FLAVOUR[kind]
        self.fake.script({"responses": [dict({flavour: answer}, **response) for answer in answers]})

    def register_agent(self, runtime, **settings):
        self.assertEqual(self.lib.call("vey_register_agent", runtime, vey_host.agent(**settings)), 0)

    def bodies(self):
        """The JSON bodies of the recorded requests, in order."""
        return [json.loads(r["body"]) for r in self.fake.requests()]

    def submit(self, runtime, definition):
        """vey_submit_workflow, which must answer ok: the run's id."""
        reply = self.lib.json("vey_submit_workflow", runtime, definition)
        self.assertEqual(reply.get("status"), "ok", reply)
        return reply["workflow_run_id"]

    def wait_for(self, condition, seconds=60.0):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain")
            time.sleep(0.05)


def query(path, sql, *args):
    with sqlite3.connect(path) as db:
        return db.execute(sql, args).fetchall()


def stored_status(path, run_id):
    """The status stored for the workflow run, None when it has no row."""
    rows = query(path, "SELECT status FROM workflow_states WHERE id = ?", run_id)
    return rows[0][0] if rows else None


def ended_runs(path, runs, since, seconds):
    """Waits until every run of `runs` has left "suspended" in the state
    database at `path`, or `seconds` have passed since `since` (a reading of
    time.monotonic()); for each run that left it, its status then and the
    seconds from `since`."""
    ended = {}
    while len(ended) < len(runs) and time.monotonic() < since + seconds:
        for run in runs:
            status = stored_status(path, run)
            if status != "suspended" and run not in ended:
                ended[run] = [status, time.monotonic() - since]
        time.sleep(0.05)
    return ended


def stored_failures(path):
    """The workflow runs whose failure is stored, with their errors."""
    failed = [json.loads(payload)[1] for (payload,) in query(
        path, """SELECT payload FROM events WHERE payload LIKE '["Workflow_failed"%'""")]
    return {f["workflow_run_id"]: f["error"] for f in failed}
