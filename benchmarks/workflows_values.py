#!/usr/bin/env python3
"""Large values through the workflow functions, each case in a fresh process:
a definition whose variables hold 5,000,000 integers submitted with
vey_submit_workflow; the same definition stopped at an approval step and
approved with vey_approve_workflow; a 10 MB approval decision read by
vey_resume_approval; an Equals condition over two variables of 1,000,000
integers each. Prints one line per case:

    workflows values <case>: text <MB> seconds <s> cpu <s> added <MB> ratio <x> [json_loads <s> json_loads_cpu <s> json_loads_added <MB>] [result <status>]

text: the JSON text handed to the library, as Python's json.dumps writes it
(MB = 10^6 bytes); seconds: wall time of the call; cpu: the CPU time of the
process's threads meanwhile (the figure to compare on a busy machine); added:
how far the process's peak resident memory rose above what it held before
the call (the host's own text and values are in neither); ratio: added /
text. json_loads: the same text read by Python's own reader in the same
process, a plain reference for the reading (its time, CPU time and added
memory, measured the same way). result: the state of the run afterwards.

    workflows_values.py LIBRARY [CASE...]
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "host"))
import vey_host  # noqa: E402

SUBMIT_INTEGERS = 5_000_000
DECISION_BYTES = 10_000_000
EQUALS_INTEGERS = 1_000_000
MB = 1e6


def figures(text, call):
    seconds, cpu, added, result = vey_host.measured(call)
    return {"text": len(text) / MB, "seconds": seconds, "cpu": cpu, "added": added / MB,
            "ratio": added / len(text)}, result


def with_reference(found, text):
    """The figures with those of Python's reader on the same text."""
    seconds, cpu, added, value = vey_host.measured(lambda: json.loads(text))
    del value
    found.update({"json_loads": seconds, "json_loads_cpu": cpu, "json_loads_added": added / MB})
    return found


class Case:
    def __init__(self, lib, runtime, db):
        self.lib, self.runtime, self.db = lib, runtime, db

    def state(self, run_id):
        with sqlite3.connect(self.db) as connection:
            row = connection.execute("SELECT status FROM workflow_states WHERE id = ?", (run_id,)).fetchone()
        return row[0] if row else "none"

    def submit(self, text):
        found, reply = figures(text, lambda: self.lib.text("vey_submit_workflow", self.runtime, text))
        if '"ok"' not in reply:
            raise RuntimeError("submission refused: " + reply[:200])
        return found, json.loads(reply)["workflow_run_id"]


def big_definition(first_step):
    return {"id": "big", "name": "Big", "variables": {"values": list(range(SUBMIT_INTEGERS))},
            "steps": ["Sequential", [first_step, ["Conditional", {"condition": ["Has_key", ["Literal", {}], "k"],
                                                                  "then_step": ["Sequential", []],
                                                                  "else_step": None}]]]}


def submit_case(case):
    text = json.dumps(big_definition(["Sequential", []])).encode()
    found, run_id = case.submit(text)
    found["result"] = case.state(run_id)
    return with_reference(found, text)


def approve_case(case):
    approval = ["Human_approval", {"prompt_template": "ok?", "timeout": 600.0, "allowed_roles": ["lead"]}]
    text = json.dumps(big_definition(approval)).encode()
    _, run_id = case.submit(text)
    found, code = figures(text, lambda: case.lib.call("vey_approve_workflow", case.runtime, run_id, "lead"))
    if code != 0:
        raise RuntimeError("approval refused: %d" % code)
    found["result"] = case.state(run_id)
    return found


def decision_case(case):
    # Small values, as a modified tool input holding a table would.
    rows = [[i, i % 97, "r%d" % i] for i in range(DECISION_BYTES // 22)]
    text = json.dumps({"tag": "Modified", "new_input": {"rows": rows}}).encode()
    del rows
    # No approval waits under this key: the decision is read, then refused.
    found, code = figures(text, lambda: case.lib.call("vey_resume_approval", case.runtime, "no-such-key", text))
    if code != -1:
        raise RuntimeError("unexpected code %d" % code)
    return with_reference(found, text)


def equals_case(case):
    values = list(range(EQUALS_INTEGERS))
    definition = {"id": "same", "name": "Same", "variables": {"a": values, "b": list(values)},
                  "steps": ["Sequential", [["Conditional", {
                      "condition": ["Equals", ["Variable", "a"], ["Variable", "b"]],
                      "then_step": ["Sequential", []],
                      "else_step": ["Tool_call", {"tool_name": "missing", "input": None}]}]]]}
    text = json.dumps(definition).encode()
    found, run_id = case.submit(text)
    found["result"] = case.state(run_id)  # completed only when Equals held
    return found


CASE_BODIES = {"submit": submit_case, "approve": approve_case, "decision": decision_case, "equals": equals_case}


def run_here(library, name):
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_values_")
    db = os.path.join(directory, "state.db")
    runtime = lib.init(vey_host.config(db))
    if not runtime:
        raise RuntimeError("vey_init failed")
    try:
        return CASE_BODIES[name](Case(lib, runtime, db))
    finally:
        lib.shutdown(runtime)
        shutil.rmtree(directory, ignore_errors=True)


def summary(name, found):
    return "workflows values %s: %s" % (name, " ".join(
        "%s %s" % (key, ("%.2f" % value) if isinstance(value, float) else value) for key, value in found.items()))


def run_case(library, name):
    """The figures of one case, measured in a fresh interpreter."""
    result = subprocess.run([sys.executable, "-B", os.path.abspath(__file__), "--here", library, name],
                            capture_output=True, check=False, timeout=1200)
    if result.returncode != 0:
        raise RuntimeError("case %s failed: %s" % (name, result.stderr.decode()[-2000:]))
    return json.loads(result.stdout.decode().splitlines()[-1])


def case_function(name):
    return lambda library: summary(name, run_case(library, name))


CASES = [(name, case_function(name)) for name in CASE_BODIES]


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--here":
        print(json.dumps(run_here(sys.argv[2], sys.argv[3])))
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit("usage: workflows_values.py LIBRARY [CASE...]")
    for case_name in sys.argv[2:] or list(CASE_BODIES):
        print(summary(case_name, run_case(sys.argv[1], case_name)), flush=True)
