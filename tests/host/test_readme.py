"""The programs a newcomer runs first: the Python block of README.md and
examples/quickstart.py, each run as written (only the library path is the
build under test) against the bundled fake model service."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import vey_host

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README_LIBRARY = '"build/lib/ffi/vey_capi.so"'


def readme_program():
    """The README's first Python block: the complete program (later blocks are
    fragments that build on it)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)
    if not blocks:
        raise AssertionError("README.md holds no Python block")
    return blocks[0]


def run(arguments, env=None):
    return subprocess.run(arguments, cwd=ROOT, capture_output=True, text=True, timeout=120, env=env, check=False)


class Readme(unittest.TestCase):
    def test_the_python_block_runs_as_written(self):
        program = readme_program()
        self.assertIn(README_LIBRARY, program)
        program = program.replace(README_LIBRARY, repr(vey_host.library_path()))
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(program)
        self.addCleanup(os.unlink, f.name)
        result = run([sys.executable, "-B", f.name])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Hello! I am the bundled fake model.\n")

    def test_the_quickstart_shows_tool_results_and_turn_usage(self):
        fake = subprocess.Popen([sys.executable, "tests/fakes/fake_model_server.py", "--watch-stdin",
                                 "--scenario", "examples/quickstart_fake.json"],
                                cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(fake.stdout.close)
        self.addCleanup(fake.wait)
        self.addCleanup(fake.stdin.close)
        port = int(fake.stdout.readline().split()[1])
        env = dict(os.environ, VEY_DEMO_PROVIDER="openai", VEY_DEMO_BASE_URL="http://127.0.0.1:%d/v1" % port,
                   VEY_DEMO_API_KEY="demo-key", VEY_DEMO_MODEL="demo-model", VEY_CAPI_PATH=vey_host.library_path())
        result = run([sys.executable, "-B", "examples/quickstart.py"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertIn('tool get_weather {"city": "Paris"} -> {"city": "Paris", "sky": "sunny", "temperature_c": 21}',
                      lines)
        self.assertIn('tool get_weather {"city": "Tokyo"} -> {"city": "Tokyo", "sky": "light rain", '
                      '"temperature_c": 14}', lines)
        # The host tool answered: its results reached the model as results, not as failures.
        events = next(line for line in lines if line.startswith("events in the state database: "))
        self.assertIn("Tool_completed 2", events)
        self.assertNotIn("Tool_failed", events)
        usage = '2 model calls, total usage {"prompt_tokens": 20, "completion_tokens": 10, "total_tokens": 30}'
        self.assertEqual(lines[-2:], ["turn 1: " + usage, "turn 2: " + usage])


if __name__ == "__main__":
    unittest.main()
