"""Loading documents through links that climb with ".." out of a directory
that another thread keeps moving to another parent inside the workspace and
back. A path names what its resolution looked up: a load is admitted as the
link's real target (outside the workspace, so refused) or refused because the
path changed while it was resolved, never admitted under a name whose link
was never read."""

import os
import shutil
import tempfile
import threading
import unittest

import host_case

LOADS = 3000


class Moved_while_resolved(host_case.Runtime_case):
    def setUp(self):
        super().setUp()
        base = os.path.realpath(tempfile.mkdtemp(prefix="moved_", dir=self.directory))
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        workspace = os.path.join(base, "w")
        self.here, self.there = os.path.join(workspace, "m"), os.path.join(workspace, "deep", "deeper", "m")
        os.makedirs(self.here)
        os.makedirs(os.path.dirname(self.there))
        os.makedirs(os.path.join(base, "outside"))
        with open(os.path.join(base, "outside", "f.txt"), "w") as out:
            out.write("OUTSIDE")
        # J and K climb out of m to s; s leads out of the workspace.
        os.symlink("../outside", os.path.join(workspace, "s"))
        os.symlink("m\\..\\s", os.path.join(workspace, "J"))
        os.symlink("m/../s", os.path.join(workspace, "K"))
        previous = os.getcwd()
        os.chdir(workspace)
        try:
            self.runtime = self.start()
        finally:
            os.chdir(previous)

    def test_loads_name_only_what_they_looked_up(self):
        stopping = threading.Event()
        moves = [0]

        def mover():
            while not stopping.is_set():
                os.rename(self.here, self.there)
                os.rename(self.there, self.here)
                moves[0] += 1

        thread = threading.Thread(target=mover, daemon=True)
        thread.start()
        try:
            replies = [self.lib.text("vey_load_document", self.runtime, ("J/f.txt", "K/f.txt")[i % 2])
                       for i in range(LOADS)]
        finally:
            stopping.set()
            thread.join(30)
        self.assertGreater(moves[0], 0)
        for reply in replies:
            self.assertRegex(reply, r'^\{"error": "Workspace rejected: invalid input: (absolute path not under any '
                                    r'workspace root|path cannot be resolved: (the path changed while it was '
                                    r'resolved|No such file or directory))"\}$')


if __name__ == "__main__":
    unittest.main()
