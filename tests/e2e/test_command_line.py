# SPDX-License-Identifier: Apache-2.0
"""The built check_vorn on its early paths: no relay is involved."""

import unittest

from fake_relay import run_check
from kept_texts import KEPT, trace

# The usage line, the help text ("runned" and all) and the state line stay byte for byte:
# src/core/check_texts.hpp says why. They come from the tests' table (kept_texts.py).
USAGE = KEPT["usage"] + "\n"
HELP = (USAGE + "\n" + KEPT["helpSerial"] + "\n" + KEPT["helpCommand"] + "\n"
        + KEPT["helpArguments"] + "\n" + KEPT["helpTimeout"] + "\n\n" + KEPT["helpHelp"] + "\n")
MISSING = "UNKNOWN" + KEPT["stateSeparator"] + KEPT["missingTarget"] + "\n"
TRACE_START = trace(KEPT["traceDebugOn"]) + trace(KEPT["traceTarget"])

class EarlyPaths(unittest.TestCase):
    def test_early_paths(self):
        # (words, standard output, exit status, getopt diagnostic expected on stderr)
        cases = [
            ([], HELP, 3, False),
            (["-x"], HELP, 3, True),
            (["-G", "S", "-C", "c", "-x"], HELP, 3, True),
            (["-C", "c", "-G"], HELP, 3, True),
            (["-D", "-x"], HELP, 3, True),
            (["--vorn=S", "--bogus", "-C", "c"], HELP, 3, True),
            (["--time=5", "-G", "S", "-C", "c"], HELP, 3, True),
            (["--vorn=", "-C", "c"], HELP + MISSING, 3, False),
            (["-h"], USAGE + HELP + MISSING, 3, False),
            (["--help", "-h"], USAGE + USAGE + HELP + MISSING, 3, False),
            (["-h", "-x"], USAGE + HELP, 3, True),
            (["-D", "-G", "S"], TRACE_START + HELP + MISSING, 3, False),
            (["-G", "S"], HELP + MISSING, 3, False),
            (["-G", "", "-C", "c"], HELP + MISSING, 3, False),
            (["-G", "-C", "x"], HELP + MISSING, 3, False),
        ]
        for words, stdout, status, diagnostic in cases:
            with self.subTest(words=words):
                r = run_check(*words)
                self.assertEqual(r.stdout, stdout)
                self.assertEqual(r.status, status)
                if diagnostic:
                    self.assertRegex(r.stderr, r"^\S*check_vorn: (invalid|unrecognized|option)")
                else:
                    self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
