#!/usr/bin/env python3
"""Templates and result names through vey_submit_workflow, each case in a
fresh process: a Tool_call whose input is a large template (1 MB with 1,000
variables, 16 MB with 10,000, half of its placeholders naming no variable),
a template of "{{a{i}" pieces with variables named "a{i" (0.25 MB with 250
up to 16 MB with 10,000: every stretch of every name is in the text, no
placeholder is), a chain of eight variables each holding ten placeholders of
the next (10^8 bytes if expanded), 16.6 MB of "a{" built from a 3 KB
definition (runs of one byte), a fan-in of 512 rows of 4,096 one-byte cells
(2.1 million replacements), a table of 1,000 rows of 1,000 cells, and a
Sequential whose step echoes a large object (4,000 levels deep with 100-byte
keys; an array of 200,000 records of five fields), whose result names the
engine then builds. Prints one line per case:

    workflows text <case>: text <MB> seconds <s> cpu <s> added <MB> [result <status>]

text: the definition's JSON text (MB = 10^6 bytes); seconds: wall time of
the submit call; cpu: the CPU time of the process's threads meanwhile; added:
how far the process's peak resident memory rose above what it held before
the call; result: the state of the run afterwards. A case still running
after 600 s prints "stopped after 600 s".

Run through benchmarks/workflows-vey.py: scripts/bench workflows [CASE...].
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

MB = 1e6
LIMIT = 600.0


def template(size, variables):
    """About `size` bytes of lines, each with one placeholder of a variable
    (in turn) and one of a name that has none."""
    lines, total, i = [], 0, 0
    while total < size:
        line = "Line %d says {{v%d}} and leaves {{unknown}} as it is.\n" % (i, i % variables)
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines)


def template_definition(size, variables):
    names = {"v%d" % i: "value %d" % i for i in range(variables)}
    step = ["Tool_call", {"tool_name": "echo", "input": template(size, variables)}]
    return json.dumps({"id": "text", "name": "Text", "variables": names, "steps": ["Sequential", [step]]})


def braced_definition(size, variables, piece_format="{{a{%d}"):
    names = {"a{%d" % i: "x" for i in range(variables)}
    pieces, total, i = [], 0, 0
    while total < size:
        piece = piece_format % (i % variables)
        pieces.append(piece)
        total += len(piece)
        i += 1
    step = ["Tool_call", {"tool_name": "echo", "input": "".join(pieces)}]
    return json.dumps({"id": "braced", "name": "Braced", "variables": names, "steps": ["Sequential", [step]]})


def chain_definition():
    names = {"a%d" % i: "{{a%d}}" % (i + 1) * 10 for i in range(8)}
    step = ["Tool_call", {"tool_name": "echo", "input": "{{a0}}"}]
    return json.dumps({"id": "chain", "name": "Chain", "variables": names, "steps": ["Sequential", [step]]})


def runs_definition():
    """"{{w}}" * 83, w = "{{v}}" * 100, v = "a{" * 1000: 16.6 MB of one-byte runs."""
    step = ["Tool_call", {"tool_name": "echo", "input": "{{w}}" * 83}]
    return json.dumps({"id": "runs", "name": "Runs", "variables": {"w": "{{v}}" * 100, "v": "a{" * 1000},
                       "steps": ["Sequential", [step]]})


def cells_definition(rows, columns, separator, value):
    """`rows` rows of `columns` placeholders of c0 ... each, joined by
    `separator`; variable cj holds value(j)."""
    row = separator.join("{{c%d}}" % j for j in range(columns)) + "\n"
    step = ["Tool_call", {"tool_name": "echo", "input": row * rows}]
    return json.dumps({"id": "cells", "name": "Cells", "variables": {"c%d" % j: value(j) for j in range(columns)},
                       "steps": ["Sequential", [step]]})


def echo_definition(output_text):
    """A Sequential of one step echoing the JSON value `output_text`."""
    return ('{"id": "names", "name": "Names", "variables": {}, "steps": ["Sequential", '
            '[["Tool_call", {"tool_name": "echo", "input": %s}]]]}' % output_text)


def deep_object(levels, key_bytes):
    keys = [("k%d" % i).ljust(key_bytes, "x") for i in range(levels)]
    return "".join('{"%s": ' % k for k in keys) + '"leaf"' + "}" * levels


def wide_array(records):
    return json.dumps([{"a": i % 10, "b": i % 7, "c": i % 3, "d": i % 5, "e": i % 9} for i in range(records)],
                      separators=(",", ":"))


DEFINITIONS = {
    "template-1mb": lambda: template_definition(1_000_000, 1_000),
    "template-16mb": lambda: template_definition(16_000_000, 10_000),
    "braced-0.25mb": lambda: braced_definition(250_000, 250),
    "braced-0.5mb": lambda: braced_definition(500_000, 500),
    "braced-1mb": lambda: braced_definition(1_000_000, 1_000),
    "braced-2mb": lambda: braced_definition(2_000_000, 2_000),
    "braced-16mb": lambda: braced_definition(16_000_000, 10_000),
    "braced-hits-2mb": lambda: braced_definition(2_000_000, 2_000, "{{a{%d}}}"),
    "template-chain": chain_definition,
    "template-runs": runs_definition,
    "template-fan-in": lambda: cells_definition(512, 4096, "", lambda j: "x"),
    "template-table": lambda: cells_definition(1000, 1000, ",", lambda j: "%d.5" % j),
    "names-deep": lambda: echo_definition(deep_object(4_000, 100)),
    "names-wide": lambda: echo_definition(wide_array(200_000)),
}


def run_here(library, name):
    lib = vey_host.Library(library)
    directory = tempfile.mkdtemp(prefix="vey_bench_text_")
    db = os.path.join(directory, "state.db")
    runtime = lib.init(vey_host.config(db))
    try:
        if not runtime:
            raise RuntimeError("vey_init failed")
        schema = {"type": "object"}
        if (lib.call("vey_register_tool", runtime, "echo", "answers its input", schema) != 0
                or lib.call("vey_register_agent", runtime, vey_host.agent("bench", tools=("echo",))) != 0):
            raise RuntimeError("registration failed")
        text = DEFINITIONS[name]().encode()
        seconds, cpu, added, reply = vey_host.measured(lambda: lib.json("vey_submit_workflow", runtime, text))
        if reply.get("status") != "ok":
            raise RuntimeError("submission refused: %r" % reply)
        with sqlite3.connect(db) as connection:
            row = connection.execute("SELECT status FROM workflow_states WHERE id = ?",
                                      (reply["workflow_run_id"],)).fetchone()
        return {"text": len(text) / MB, "seconds": seconds, "cpu": cpu, "added": added / MB,
                "result": row[0] if row else "none"}
    finally:
        if runtime:
            lib.shutdown(runtime)
        shutil.rmtree(directory, ignore_errors=True)


def summary(name, found):
    return "workflows text %s: %s" % (name, " ".join(
        "%s %s" % (key, ("%.2f" % value) if isinstance(value, float) else value) for key, value in found.items()))


def run_case(library, name, limit=LIMIT):
    """The figures of one case, measured in a fresh interpreter."""
    try:
        result = subprocess.run([sys.executable, "-B", os.path.abspath(__file__), library, name],
                                capture_output=True, check=False, timeout=limit)
    except subprocess.TimeoutExpired:
        return "workflows text %s: stopped after %.0f s" % (name, limit)
    if result.returncode != 0:
        raise RuntimeError("case %s failed: %s" % (name, result.stderr.decode()[-2000:]))
    return summary(name, json.loads(result.stdout.decode().splitlines()[-1]))


def case_function(name):
    return lambda library: run_case(library, name)


CASES = [(name, case_function(name)) for name in DEFINITIONS]


if __name__ == "__main__":
    # One case, in the fresh interpreter run_case started.
    print(json.dumps(run_here(sys.argv[1], sys.argv[2])))
