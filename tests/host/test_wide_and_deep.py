"""Inputs of unusual width and depth through the C functions: one model answer
asking for very many tool calls, a directory tree deeper than a path can name
beside ordinary files, and very many steps side by side where deep walks move
to another stack."""

import json
import os
import tempfile
import unittest

import host_case
import vey_host

# The threads a parallel batch may add: the helpers a runtime's lines may hold
# (64), with room for the sampling's own and the runtime's daemons.
LINE_THREADS = 64
SLACK = 8

# Calls in one answer: an 8 MB answer in Release; under the address sanitizer,
# which slows the fake server's JSON as much as the library, a tenth of it.
MANY = 10000 if vey_host.sanitized() else 100000


class Wide_batches(host_case.Runtime_case):
    def test_one_answer_with_very_many_tool_calls(self):
        cases = [
            # (calls, parallel, host handler)
            (MANY, False, False),
            (MANY, True, False),
            (3000, True, True),
        ]
        for count, parallel, handler in cases:
            with self.subTest(calls=count, parallel=parallel, handler=handler):
                self.fake.reset()
                calls = [{"id": "call_%d" % k, "name": "add", "input": {"x": k}} for k in range(count)]
                self.answers("openai", {"tool_calls": calls}, {"text": "done"})
                runtime = self.start(parallel_tool_execution=parallel)
                if handler:
                    self.lib.store_handler(5, lambda _hid, request: request)
                    self.addCleanup(self.lib.store_handler, 5, None)
                    self.assertEqual(
                        self.lib.call("vey_register_tool_with_handler", runtime, "add", "adds", "{}", 5), 0)
                else:
                    # Without a handler the tool answers its input.
                    self.assertEqual(self.lib.call("vey_register_tool", runtime, "add", "adds", "{}"), 0)
                self.register_agent(runtime, tools=["add"])
                before = vey_host.threads()
                _, peak, reply = vey_host.with_peak_threads(
                    lambda: self.lib.json("vey_invoke", runtime, "helper", "add them"))
                self.assertEqual(reply["content"]["text"], "done", str(reply)[:300])
                # Every result, in call order, reached the model.
                messages = self.bodies()[1]["messages"]
                results = [(m["tool_call_id"], m["content"]) for m in messages if m["role"] == "tool"]
                self.assertEqual(results, [("call_%d" % k, '{"x":%d}' % k) for k in range(count)])
                # Not a thread per call.
                self.assertLessEqual(peak, before + (LINE_THREADS if parallel else 0) + SLACK)


def make_chain(top, depth, files):
    """Levels 1..depth of directories named "a" below `top`, made through
    descriptors so that they may be deeper than a path can name; `files` maps
    a level to the name of a text file made there holding "level <n>"."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(1, depth + 1):
            os.mkdir("a", dir_fd=fd)
            deeper = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
            if level in files:
                out = os.open(files[level], os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
                os.write(out, b"level %d" % level)
                os.close(out)
    finally:
        os.close(fd)


def remove_chain(top):
    """Removes the chain below `top` with paths of constant length: top/a/a
    becomes top/a, one level at a time."""
    first, moved = os.path.join(top, "a"), os.path.join(top, "moved")
    while os.path.isdir(first):
        for name in os.listdir(first):
            if name != "a":
                os.unlink(os.path.join(first, name))
        deeper = os.path.isdir(os.path.join(first, "a"))
        if deeper:
            os.rename(os.path.join(first, "a"), moved)
        os.rmdir(first)
        if deeper:
            os.rename(moved, first)


class Deep_trees(host_case.Runtime_case):
    def test_tree_deeper_than_a_path_can_name_beside_ordinary_files(self):
        root = os.path.realpath(tempfile.mkdtemp(prefix="deep_", dir=self.directory))
        previous = os.getcwd()
        os.chdir(root)  # the runtime's workspace
        try:
            runtime = self.start()
        finally:
            os.chdir(previous)
        for name, text in [("d/top.txt", "top"), ("d/side/side.md", "# side"), ("d/zz/last.txt", "last")]:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        top = os.path.join(root, "d", "deep")
        os.mkdir(top)
        # Level n's directory has a path of len(top) + 2n bytes.
        nameable = (os.pathconf(top, "PC_PATH_MAX") - 1 - len(top)) // 2
        self.addCleanup(remove_chain, top)
        make_chain(top, nameable + 60, {1000: "mid.txt", nameable - 10: "low.txt", nameable + 50: "unnamed.txt"})

        reply = json.loads(self.lib.text("vey_load_directory", runtime, "d", None))
        self.assertIsInstance(reply, list, str(reply)[:300])
        self.assertEqual(sorted(d["content"] for d in reply),
                         ["last", "level 1000", "level %d" % (nameable - 10), "side", "top"])
        # An error names the directory as the host gave it.
        self.assertEqual(json.loads(self.lib.text("vey_load_directory", runtime, "none", None)),
                         {"error": "none: No such file or directory"})


# The processor time of a run whose 10,000 steps side by side are each
# entered where a walk moves to another stack: 255 Sequentials around them,
# each step a Parallel refused at parallel_limit 0.
SIBLINGS = r"""
import os, shutil, tempfile, time
steps = "[" + ", ".join(['["Parallel", []]'] * 10000) + "]"
text = ('{"id": "w", "name": "n", "variables": {}, "parallel_limit": 0, "failure_policy": ["Continue_on_failure"], '
        '"steps": ' + '["Sequential", [' * 255 + '["Sequential", ' + steps + "]" + "]]" * 255 + "}")
directory = tempfile.mkdtemp(prefix="vey_host_")
runtime = lib.init(vey_host.config(os.path.join(directory, "state.db")))
start = time.process_time()
reply = lib.json("vey_submit_workflow", runtime, text)
cpu = time.process_time() - start
lib.shutdown(runtime)
shutil.rmtree(directory, ignore_errors=True)
print(json.dumps({"reply": reply, "cpu": cpu}))
"""


class Wide_steps(unittest.TestCase):
    # The address sanitizer makes a stack of its own for each switch of stacks.
    @unittest.skipIf(vey_host.sanitized(), "the address sanitizer's cost of a switch of stacks is its own")
    def test_steps_side_by_side_where_walks_change_stacks(self):
        out = vey_host.run_host(SIBLINGS)
        self.assertIn("parallel_limit must be at least 1 (got 0)", out["reply"]["error"])
        # About 0.1 s; 5 to 10 s when each step mapped a stack of its own.
        self.assertLess(out["cpu"], 1.0)


if __name__ == "__main__":
    unittest.main()
