"""The library exports exactly the functions its public header declares."""

import os
import re
import subprocess
import unittest

import vey_host

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "vey_capi.h")


class Exports(unittest.TestCase):
    def test_exports_match_the_header(self):
        listing = subprocess.run(["nm", "-D", "--defined-only", vey_host.library_path()],
                                 capture_output=True, text=True, check=True).stdout
        # Lower-case types are local entries the linker keeps in the dynamic
        # table (copies of C++ runtime type data a linked library also
        # defines): nothing a host can bind to.
        exported = {fields[-1] for fields in map(str.split, listing.splitlines())
                    if len(fields) >= 3 and fields[-2].isupper()}
        with open(HEADER) as f:
            declared = set(re.findall(r"^VEY_EXPORT\b[^;]*?\b(vey_\w+)\s*\(", f.read(), re.M))
        self.assertTrue(declared)
        self.assertEqual(exported, declared)


if __name__ == "__main__":
    unittest.main()
