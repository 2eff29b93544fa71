"""Runs waiting at their approvals share their definition: in a fresh
process, 100 runs of one 1 MB definition, each suspended at its approval,
grow the process by no more than a few copies of the definition beyond 100
runs of the same shape with a 1 KB definition (each run once held its own
two copies, some 190 MB here)."""

import unittest

import vey_host

GROWTH = """
import gc, os, tempfile
directory = tempfile.TemporaryDirectory(prefix="vey_memory_")
runtime = lib.init(vey_host.config(os.path.join(directory.name, "state.db")))
flow = json.dumps({"id": "large", "name": "Large", "variables": {}, "steps": ["Sequential", [
    ["Human_approval", {"prompt_template": "ok?", "timeout": 3600.0, "allowed_roles": ["lead"]}],
    ["Tool_call", {"tool_name": "report", "input": {"text": "x" * %d}}]]]})
def submit():
    reply = lib.json("vey_submit_workflow", runtime, flow)
    assert reply.get("status") == "ok", reply
submit()
gc.collect()
before = vey_host.status_kib("VmRSS")
for _ in range(%d):
    submit()
gc.collect()
print(json.dumps({"grew": (vey_host.status_kib("VmRSS") - before) * 1024}))
lib.shutdown(runtime)
directory.cleanup()
"""

RUNS = 100
MB = 1 << 20


def growth(size):
    """How far the resident memory of a fresh process grew over RUNS waiting
    runs of a definition holding `size` bytes."""
    return vey_host.run_host(GROWTH % (size, RUNS))["grew"]


@unittest.skipIf(vey_host.sanitized(), "the address sanitizer's figures say nothing of the library's own memory")
class Definition_memory(unittest.TestCase):
    def test_waiting_runs_of_one_large_definition_share_it(self):
        small, large = growth(1000), growth(1000000)
        self.assertLess(large - small, 8 * MB, (small, large))


if __name__ == "__main__":
    unittest.main()
