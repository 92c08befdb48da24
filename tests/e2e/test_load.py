# SPDX-License-Identifier: Apache-2.0
"""Load: 500 checks, 50 at a time, against the relay simulator. Every device answers with
its own code and text, so a crossed or lost answer shows; some commands stall past the
request's time limit, and those checks must end on time with the timeout text."""

import json
import os
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from fake_relay import run_check, timeout_text
from simulator import Simulator

CHECKS = int(os.environ.get("VORN_LOAD_CHECKS", "500"))
AT_ONCE = 50
STALL_EVERY = 25  # every 25th check asks for a command that never finishes in time
T = 1


class Load(unittest.TestCase):
    def test_every_check_gets_its_own_answer(self):
        devices = {}
        for i in range(CHECKS):
            devices["SN-%04d" % i] = {"commands": {
                "c": {"return": i % 5, "output": "device %d says %d|n=%d\n" % (i, i % 5, i),
                      "delay_ms": (i * 13) % 40},
                "stall": {"return": 0, "output": "never", "delay_ms": 60000}}}
        with tempfile.NamedTemporaryFile("w", suffix=".json") as table:
            json.dump({"devices": devices}, table)
            table.flush()
            with Simulator("--devices", table.name, "--quiet") as sim:
                def one(i):
                    command = "stall" if i % STALL_EVERY == 0 else "c"
                    return i, run_check("-G", "SN-%04d" % i, "-C", command, "-t", str(T),
                                        timeout=60)
                started = time.monotonic()
                with ThreadPoolExecutor(AT_ONCE) as pool:
                    results = list(pool.map(one, range(CHECKS)))
                wall = time.monotonic() - started
                self.assertEqual(sim.stop()[0], 0)

        # the longest a stalled check may take: two waits of -t + 1 s, two pauses, slack
        limit = 2 * (T + 1 + 0.6) + 2.0
        stalled = 0
        for i, r in results:
            self.assertEqual(r.stderr, "", r)
            if i % STALL_EVERY == 0:
                stalled += 1
                self.assertEqual((r.status, r.stdout), (3, timeout_text(T)), r)
                self.assertGreaterEqual(r.elapsed, 2 * (T + 1), r)
                self.assertLess(r.elapsed, limit, r)
            else:
                self.assertEqual((r.status, r.stdout),
                                 (i % 5, "device %d says %d|n=%d\n" % (i, i % 5, i)), r)
        print("\n%d checks (%d stalled), %d at once, %.1f s" % (CHECKS, stalled, AT_ONCE, wall))


if __name__ == "__main__":
    unittest.main()
