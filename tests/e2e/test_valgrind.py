# SPDX-License-Identifier: Apache-2.0
"""valgrind memcheck on a normal check and on a check with a second attempt."""

import shutil
import subprocess
import unittest

from fake_relay import CHECK_VORN, NOT_CONNECTED, FakeRelay, requires, status0


class Memcheck(unittest.TestCase):
    def run_memcheck(self, *args):
        return subprocess.run(
            ["valgrind", "--error-exitcode=99", "--leak-check=full",
             "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
             CHECK_VORN, *args], capture_output=True, text=True, timeout=120)

    @requires(shutil.which("valgrind"), "valgrind")
    def test_no_errors_and_no_definite_leaks(self):
        for name, scripts, status in [("one attempt", [status0(2, "CRIT|x=1\n")], 2),
                                      ("two attempts", [NOT_CONNECTED, status0(1, "W")], 1)]:
            with self.subTest(name):
                with FakeRelay(*scripts):
                    r = self.run_memcheck("-G", "S", "-C", "c")
                self.assertEqual(r.returncode, status, r.stderr[-3000:])
                self.assertIn("ERROR SUMMARY: 0 errors", r.stderr)
                self.assertRegex(r.stderr, r"definitely lost: 0 bytes|no leaks are possible")


if __name__ == "__main__":
    unittest.main()
