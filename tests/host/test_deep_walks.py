"""Values and step trees as deep as the library admits, through the C
functions, in host processes started with a stack limit of 1 MiB or none:
the library's threads take a stack of the library's own size, and its deep
walks keep to a bounded part of whatever stack they run on."""

import json
import os
import resource
import subprocess
import sys
import unittest

import vey_host
from test_workflows import busy_processes

# A process takes its threads' default stack size from the limit it was
# started with: the limit is set before the host program is executed.
LIMITS = {"1 MiB": 1 << 20, "unlimited": resource.RLIM_INFINITY}

LIMITED = ("import os, resource, sys\n"
           "resource.setrlimit(resource.RLIMIT_STACK, (%d, %d))\n"
           "os.execv(sys.executable, sys.argv[1:])\n")

# What the host programs share: a directory for their state, on a memory file
# system where there is one (the Sequentials store a checkpoint per step, each
# synced), and the handler 11 recording the tags it is given.
RECORD = r"""
directory = tempfile.mkdtemp(prefix="vey_host_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
recorded = []
lock = threading.Lock()


def note(_id, request):
    with lock:
        recorded.append(json.loads(request)["tag"])
    return request


lib.store_handler(11, note)
"""

# The host program: `rounds` rounds, each submitting every shape on each of
# `runtimes` runtimes while host threads keep the others busy, then prints
# what the tools recorded, the runs' statuses and the failures stored.
CHILD = r"""
import os, shutil, sqlite3, tempfile, threading
rounds, runtimes = %d, %d
LEVELS = 9990  # the definition's object and variables make 9,992


def nested(open_, inner, close, levels):
    return open_ * levels + inner + close * levels


def record(tag):
    return ["Tool_call", {"tool_name": "record", "input": {"tag": tag}}]


def conditional(tag, condition):
    return ["Conditional", {"condition": condition, "then_step": record(tag), "else_step": record(tag + ": else")}]


deep = {"a": nested("[", "1", "]", LEVELS), "b": nested("[", "1", "]", LEVELS), "c": nested("[", "2", "]", LEVELS),
        "v": nested('{"k": ', "[7, 8]", "}", LEVELS)}
deep["list"] = "[2, %%s]" %% deep["b"]
variables = "{" + ", ".join('"%%s": %%s' %% item for item in deep.items()) + "}"
path = "v" + ".k" * LEVELS + ".1"
branches = [
    conditional("equal", ["Equals", ["Variable", "a"], ["Variable", "b"]]),
    conditional("not equal", ["Not_equals", ["Variable", "a"], ["Variable", "c"]]),
    conditional("contained", ["Contains", ["Variable", "list"], ["Variable", "a"]]),
    conditional("path", ["Equals", ["Variable", path], ["Literal", 8]]),
] * 2
# Outputs nested 9,000 levels, the most frequent compared with a literal as deep.
majority = ('{"id": "majority", "name": "n", "variables": {"xs": ["x", "y", "z", "y"]}, "steps": ["Sequential", ['
            + json.dumps(["Map_reduce", {"over": "xs", "reduce": ["Majority"],
                                         "step": ["Tool_call", {"tool_name": "deep", "input": {"tag": "{{xs}}"}}]}])
            + ', ["Conditional", {"condition": ["Equals", ["Variable", "result"], ["Literal", %%s]], '
              '"then_step": %%s, "else_step": %%s}]]]}'
            %% (nested("[", '"y"', "]", 9000), json.dumps(record("majority")), json.dumps(record("majority: else"))))
approval = ["Human_approval", {"prompt_template": "ok?", "timeout": 600.0, "allowed_roles": ["lead"]}]
shapes = {
    "deep values": '{"id": "values", "name": "n", "parallel_limit": 4, "variables": %%s, "steps": %%s}'
                   %% (variables, json.dumps(["Parallel", branches])),
    "majority": majority,
    "255 Sequentials": json.dumps({"id": "seq", "name": "n", "variables": {}})[:-1] + ', "steps": %%s}'
                       %% nested('["Sequential", [', json.dumps(record("255 Sequentials")), "]]", 255),
    "255 Parallels": json.dumps({"id": "par", "name": "n", "variables": {}})[:-1] + ', "steps": %%s}'
                     %% nested('["Parallel", [', json.dumps(record("255 Parallels")), "]]", 255),
    "256 Sequentials": json.dumps({"id": "seq256", "name": "n", "variables": {}})[:-1] + ', "steps": %%s}'
                       %% nested('["Sequential", [', json.dumps(record("256 Sequentials")), "]]", 256),
    "approval under 250 Sequentials": json.dumps({"id": "approval", "name": "n", "variables": {}})[:-1]
                       + ', "steps": %%s}' %% nested('["Sequential", [', json.dumps(approval) + ", "
                                                    + json.dumps(record("approved")), "]]", 250),
}

""" + RECORD + r"""lib.store_handler(12, lambda _id, request: nested("[", json.dumps(json.loads(request)["tag"]), "]", 9000))
statuses = {}
databases = []


def serve(k):
    db = os.path.join(directory, "state_%%d.db" %% k)
    databases.append(db)
    runtime = lib.init(vey_host.config(db))
    assert runtime
    assert lib.call("vey_register_tool_with_handler", runtime, "record", "notes", "{}", 11) == 0
    assert lib.call("vey_register_tool_with_handler", runtime, "deep", "nests", "{}", 12) == 0
    assert lib.call("vey_register_agent", runtime, json.dumps(vey_host.agent(tools=["record", "deep"]))) == 0
    for _ in range(rounds):
        for name, text in shapes.items():
            reply = lib.json("vey_submit_workflow", runtime, text)
            run_id = reply["workflow_run_id"]
            if name.startswith("approval"):
                assert lib.call("vey_approve_workflow", runtime, run_id, "lead") == 0
            with sqlite3.connect(db) as c:
                status = c.execute("SELECT status FROM workflow_states WHERE id = ?", (run_id,)).fetchone()[0]
            with lock:
                statuses.setdefault(name, set()).add(status)
    lib.shutdown(runtime)


hosts = [threading.Thread(target=serve, args=(k,)) for k in range(runtimes)]
for h in hosts:
    h.start()
for h in hosts:
    h.join()
failures = []
for db in databases:
    with sqlite3.connect(db) as c:
        for (payload,) in c.execute("SELECT payload FROM events"):
            event = json.loads(payload)
            if event[0] == "Workflow_failed":
                failures.append(json.dumps(event)[:400])
shutil.rmtree(directory, ignore_errors=True)
print(json.dumps({"counts": {t: recorded.count(t) for t in set(recorded)},
                  "statuses": {k: sorted(v) for k, v in statuses.items()}, "failures": failures}))
"""


# The host program for an address-space limit: `branches` branches, each
# reducing by majority the 9,000-deep replies of a tool over `items` items
# and recording "majority" when the reduce chose the right one. With a
# `headroom` in bytes, the run is submitted under a soft RLIMIT_AS that much
# above what the process holds, then once more with the limit lifted; else
# under a limit of `limit` bytes throughout. Prints the runs' statuses, the
# failures stored and what the tool recorded.
LIMITED_AS = r"""
import os, resource, shutil, sqlite3, tempfile, threading
branches, items, limit, headroom = %d, %d, %d, %d
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
deep = "[" * 9000 + '"y"' + "]" * 9000
replies = {tag: "[" * 9000 + json.dumps(tag) + "]" * 9000 for tag in "xyz"}
record = ["Tool_call", {"tool_name": "record", "input": {"tag": "majority"}}]
branch = ('["Sequential", [' + json.dumps(["Map_reduce", {"over": "xs", "reduce": ["Majority"], "step": [
              "Tool_call", {"tool_name": "deep", "input": {"tag": "{{xs}}"}}]}])
          + ', ["Conditional", {"condition": ["Equals", ["Variable", "result"], ["Literal", %%s]], "then_step": %%s, '
            '"else_step": ["Parallel", []]}]]]' %% (deep, json.dumps(record)))
xs = (["x", "y", "z", "y"] * items)[:items] if items > 1 else ["y"]
text = ('{"id": "m", "name": "n", "parallel_limit": 64, "variables": {"xs": %%s}, "steps": ["Parallel", [%%s]]}'
        %% (json.dumps(xs), ", ".join([branch] * branches)))
""" + RECORD + r"""db = os.path.join(directory, "state.db")
lib.store_handler(12, lambda _id, request: replies[json.loads(request)["tag"]])
runtime = lib.init(vey_host.config(db))
assert runtime
assert lib.call("vey_register_tool_with_handler", runtime, "record", "notes", "{}", 11) == 0
assert lib.call("vey_register_tool_with_handler", runtime, "deep", "nests", "{}", 12) == 0
assert lib.call("vey_register_agent", runtime, json.dumps(vey_host.agent(tools=["record", "deep"]))) == 0
statuses = []
for lifted in ([False, True] if headroom else [False]):
    if headroom and not lifted:
        with open("/proc/self/status") as status:
            held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (held + headroom, resource.RLIM_INFINITY))
    if lifted:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    reply = lib.json("vey_submit_workflow", runtime, text)
    if "workflow_run_id" not in reply:
        statuses.append(reply)
        continue
    with sqlite3.connect(db) as c:
        statuses.append(c.execute("SELECT status FROM workflow_states WHERE id = ?",
                                  (reply["workflow_run_id"],)).fetchone()[0])
lib.shutdown(runtime)
with sqlite3.connect(db) as c:
    failures = [payload[:400] for (payload,) in c.execute("SELECT payload FROM events") if "Workflow_failed" in payload]
shutil.rmtree(directory, ignore_errors=True)
print(json.dumps({"statuses": statuses, "failures": failures, "recorded": len(recorded)}))
"""

# Host stacks for the address-space limit: the usual 8 MiB, and 768 KiB.
HOST_STACKS = {"8 MiB": 8 << 20, "768 KiB": 768 << 10}


def run_limited(limit, code):
    """What `code` printed, run as a host program in a process started with
    RLIMIT_STACK at `limit`; fails the test when the process fails."""
    command = [sys.executable, "-B", "-c", LIMITED % (limit, limit)] + vey_host._host_command(code)
    result = subprocess.run(command, capture_output=True, timeout=600, check=False)
    if result.returncode != 0:
        raise AssertionError("host process failed (%d): %s" % (result.returncode, result.stderr.decode()[-2000:]))
    return json.loads(result.stdout.decode())


class Deep_walks(unittest.TestCase):
    def test_deep_values_and_steps_under_any_stack_limit(self):
        rounds, runtimes = 4, 3
        for name, limit in LIMITS.items():
            with self.subTest(name), busy_processes():
                out = run_limited(limit, CHILD % (rounds, runtimes))
                runs = rounds * runtimes
                self.assertEqual(out["counts"], {"equal": 2 * runs, "not equal": 2 * runs, "contained": 2 * runs,
                                                 "path": 2 * runs, "majority": runs, "255 Sequentials": runs,
                                                 "255 Parallels": runs, "approved": runs})
                self.assertEqual(out["statuses"], {
                    "deep values": ["completed"], "majority": ["completed"], "255 Sequentials": ["completed"],
                    "255 Parallels": ["completed"], "256 Sequentials": ["failed"],
                    "approval under 250 Sequentials": ["completed"]})
                self.assertEqual(len(out["failures"]), runs)
                for failure in out["failures"]:
                    self.assertIn("Workflow steps nested deeper than 256 levels at step_path [0.0.0.", failure)


    @unittest.skipIf(vey_host.sanitized(), "the address sanitizer reserves more address space than any limit")
    def test_deep_walks_under_an_address_space_limit(self):
        # 64 branches at once, each walking four replies 9,000 deep, within
        # 6 GiB of address space.
        for name, stack in HOST_STACKS.items():
            with self.subTest(name):
                out = run_limited(stack, LIMITED_AS % (64, 4, 6 << 30, 0))
                self.assertEqual(out, {"statuses": ["completed"], "failures": [], "recorded": 64})
        # A walk that cannot have the stack it needs fails its run, and the
        # next run, given room again, completes.
        for name, stack in HOST_STACKS.items():
            with self.subTest(name, headroom="16 MiB"):
                out = run_limited(stack, LIMITED_AS % (1, 1, 0, 16 << 20))
                self.assertEqual(out["statuses"], ["failed", "completed"], out)
                self.assertEqual(len(out["failures"]), 1)
                self.assertIn("no stack segment could be had", out["failures"][0])
                self.assertEqual(out["recorded"], 1)


if __name__ == "__main__":
    unittest.main()
