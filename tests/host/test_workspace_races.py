"""Loading documents while something else changes the workspace: directories
swapped for symbolic links to a directory outside it, and back, over and over
while vey_load_directory and vey_load_document read. What the loads answer
may change with the timing; a document read from outside never comes back."""

import itertools
import json
import os
import shutil
import tempfile
import threading
import time
import unittest

import host_case
import vey_host

# Directories, files in each, and those the swapper replaces (the upper half).
DIRECTORIES, FILES = 40, 300
SWAPPED = range(DIRECTORIES // 2, DIRECTORIES)


class Swapper(threading.Thread):
    """Replaces each directory of `swapped` by a link to `outside` and puts it
    back, round after round, until stopped."""

    def __init__(self, root, outside, aside, swapped):
        super().__init__(daemon=True)
        self.root, self.outside, self.aside = root, outside, aside
        self.names = ["s%02d" % i for i in swapped]
        self.stopping = threading.Event()
        self.rounds = 0

    def run(self):
        while not self.stopping.is_set():
            for name in self.names:
                os.rename(os.path.join(self.root, name), os.path.join(self.aside, name))
                os.symlink(self.outside, os.path.join(self.root, name))
            for name in self.names:
                os.unlink(os.path.join(self.root, name))
                os.rename(os.path.join(self.aside, name), os.path.join(self.root, name))
            self.rounds += 1

    def stop(self):
        self.stopping.set()
        self.join(30)


class Workspace_races(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        base = os.path.realpath(tempfile.mkdtemp(prefix="races_", dir=self.directory))
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        self.workspace = os.path.join(base, "w")
        self.tree = os.path.join(self.workspace, "d")
        outside = os.path.join(base, "outside")
        aside = os.path.join(base, "aside")
        for directory in (outside, aside):
            os.makedirs(directory)
        for f in range(FILES):
            with open(os.path.join(outside, "f%03d.txt" % f), "w") as out:
                out.write("OUTSIDE %d" % f)
        for d in range(DIRECTORIES):
            directory = os.path.join(self.tree, "s%02d" % d)
            os.makedirs(directory)
            for f in range(FILES):
                with open(os.path.join(directory, "f%03d.txt" % f), "w") as out:
                    out.write("inside %d %d" % (d, f))
        # The runtime's workspace is the current directory when it starts.
        previous = os.getcwd()
        os.chdir(self.workspace)
        try:
            self.runtime = self.start()
        finally:
            os.chdir(previous)
        self.swapper = lambda swapped: Swapper(self.tree, outside, aside, swapped)

    def racing(self, swapped, load, loads):
        """The replies of `loads` calls of `load` made while the directories
        `swapped` are swapped."""
        self.swapper = self.swapper(swapped)
        self.swapper.start()
        try:
            return [json.loads(load()) for _ in range(loads)]
        finally:
            self.swapper.stop()

    def assert_inside(self, document):
        """A document's content is the one its source holds inside."""
        d, f = document["source"].split("/")[-2:]
        self.assertEqual(document["content"], "inside %d %d" % (int(d[1:]), int(f[1:4])), document["source"])

    def test_directory_loads_never_read_outside(self):
        replies = self.racing(SWAPPED, lambda: self.lib.text("vey_load_directory", self.runtime, "d", None), 6)
        self.assertGreater(self.swapper.rounds, 0)
        for reply in replies:
            self.assertIsInstance(reply, list, reply)
            for document in reply:
                self.assert_inside(document)
            # The directories left alone load whole every time.
            kept = [d for d in reply if int(d["source"].split("/")[-2][1:]) not in SWAPPED]
            self.assertEqual(len(kept), FILES * (DIRECTORIES - len(SWAPPED)))

    def test_document_loads_never_read_outside(self):
        # One directory swapped as fast as the swapper can: the window between
        # a load's check and its open is short.
        names = itertools.cycle(["d/s20/f%03d.txt" % f for f in (0, 76, 299)])
        replies = self.racing([20], lambda: self.lib.text("vey_load_document", self.runtime, next(names)), 20000)
        self.assertGreater(self.swapper.rounds, 0)
        refused = 0
        for reply in replies:
            if isinstance(reply, list):
                self.assertEqual(len(reply), 1)
                self.assert_inside(reply[0])
                continue
            # Refused at the check (the path leads outside, or an entry on
            # the way changed kind again while it was looked up once more),
            # or at the open (a link came to stand in it after the check).
            refused += 1
            self.assertRegex(reply["error"], r"^(Workspace rejected: invalid input: absolute path not under any "
                                             r"workspace root|Workspace rejected: invalid input: path cannot be "
                                             r"resolved: (Not a directory|Too many levels of symbolic links|"
                                             r"Invalid argument)|File not found: .*|.*: a symbolic link stands in it "
                                             r"\(it changed since it was checked\)|.*: No such file or directory)$")
        self.assertGreater(refused, 0)


if __name__ == "__main__":
    unittest.main()
