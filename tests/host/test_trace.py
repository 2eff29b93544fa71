"""The trace that VEY_FFI_DEBUG turns on: a start-up and a shutdown write
exactly the lines of their handlers, in each thread's order, and nothing
else; a refused configuration shows its reason."""

import os
import unittest

import vey_host

# The host thread's lines of a start-up, in order ({id} is the runtime id).
HOST_START = ["[do_init] enter", "[do_init] state_id={id} allocated", "[do_init] about to take init_slot",
              "[do_init] init slot Ok"]
# The worker thread's lines, in order, for one provider and a state database.
WORKER_START = ["[do_init] worker thread started", "[do_init] worker event loop running",
                "[do_init] providers=1", "[do_init] creating SQLite persistence at {db}",
                "[do_init] about to call Runtime.create", "[do_init] Runtime.create Ok, putting init slot",
                "[do_init] entering work_loop"]
SHUTDOWN = ["[work_loop] shutdown sentinel received, exiting"]

START_AND_STOP = """
runtime = lib.init(json.loads(sys.argv[1]))
lib.shutdown(runtime)
print(json.dumps(runtime is not None))
"""


def traced():
    env = dict(os.environ)
    env["VEY_FFI_DEBUG"] = ""  # set, even empty, turns the trace on
    return env


def in_order(lines, wanted):
    """Whether `wanted` occurs in `lines` as a subsequence."""
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


class Start_up_trace(unittest.TestCase):
    def run_start(self, config, env=None):
        """Whether a runtime started, and the trace of its start and shutdown."""
        code = "sys.argv[1:] = [%r]\n" % vey_host.json.dumps(config) + START_AND_STOP
        return vey_host.run_host(code, env=env or traced(), stderr=True)

    def test_start_and_shutdown_write_only_their_lines(self):
        db = ":memory:"
        config = vey_host.config(db, [("main", vey_host.openai_provider("http://127.0.0.1:9/v1"))])
        started, lines = self.run_start(config)
        self.assertTrue(started)
        host = [line.format(id=1) for line in HOST_START]
        # The worker's lines of start and shutdown; only the host's lines may
        # come between them.
        worker = [line.format(db=db) for line in WORKER_START] + SHUTDOWN
        self.assertEqual(sorted(lines), sorted(host + worker))
        self.assertTrue(in_order(lines, host), lines)
        self.assertTrue(in_order(lines, worker), lines)

    def test_refused_configuration_shows_its_reason(self):
        config = vey_host.config(":memory:")
        del config["event_bus"]
        started, lines = self.run_start(config)
        self.assertFalse(started)
        self.assertEqual(lines, ["[do_init] enter", "[do_init] config parse error: Types._runtime_config_base.event_bus"])

    def test_without_the_variable_nothing_is_written(self):
        env = dict(os.environ)
        env.pop("VEY_FFI_DEBUG", None)
        config = vey_host.config(":memory:", [("main", vey_host.openai_provider("http://127.0.0.1:9/v1"))])
        started, lines = self.run_start(config, env)
        self.assertTrue(started)
        self.assertEqual(lines, [])


if __name__ == "__main__":
    unittest.main()
