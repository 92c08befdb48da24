# SPDX-License-Identifier: Apache-2.0
"""Load: 500 checks, up to 50 at a time, against the relay simulator. Every device answers
with its own code and text, so a crossed or lost answer shows; some commands stall past the
request's time limit, and those checks must end on time with the timeout text."""

import json
import os
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from check_bounds import ATTEMPTS, bounds
from fake_relay import run_check, timeout_text
from simulator import Simulator, checks_at_once

CHECKS = int(os.environ.get("VORN_LOAD_CHECKS", "500"))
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
            with Simulator("--devices", table.name) as sim:
                at_once = checks_at_once()
                def one(i):
                    command = "stall" if i % STALL_EVERY == 0 else "c"
                    return i, run_check("-G", "SN-%04d" % i, "-C", command, "-t", str(T),
                                        timeout=60)
                started = time.monotonic()
                with ThreadPoolExecutor(at_once) as pool:
                    results = list(pool.map(one, range(CHECKS)))
                wall = time.monotonic() - started
                status, log = sim.stop()
                self.assertEqual(status, 0, log[-2000:])

        # What this load adds to a check on this machine, as the answered checks of the same
        # run measured it: a stalled check pays it once per attempt on top of its two waits
        # of -t + 1 s (and at most the two opening pauses). A fixed margin failed on a busy
        # machine (7.73 s against 7.2 s while two other builds ran).
        answered = [r.elapsed for i, r in results if i % STALL_EVERY]
        overhead = max(answered)
        limit = bounds(T).without_close + ATTEMPTS * overhead
        # A third attempt, or a second one for an answered check, shows in the simulator's
        # log whatever the load: one line per request.
        requests = {}
        for line in log.splitlines():
            if " sn=SN-" in line:
                serial = line.split(" sn=", 1)[1].split(" ", 1)[0]
                requests[serial] = requests.get(serial, 0) + 1
        stalled = 0
        for i, r in results:
            self.assertEqual(r.stderr, "", r)
            if i % STALL_EVERY == 0:
                stalled += 1
                self.assertEqual((r.status, r.stdout), (3, timeout_text(T)), r)
                self.assertEqual(requests.get("SN-%04d" % i), ATTEMPTS, r)
                self.assertGreaterEqual(r.elapsed, ATTEMPTS * bounds(T).answer_wait, r)
                self.assertLess(r.elapsed, limit, r)
            else:
                self.assertEqual((r.status, r.stdout),
                                 (i % 5, "device %d says %d|n=%d\n" % (i, i % 5, i)), r)
                self.assertEqual(requests.get("SN-%04d" % i), 1, r)
        print("\n%d checks (%d stalled), %d at once, %.1f s; answered checks took %.3f s at "
              "most, stalled ones %.3f s (allowed %.3f s)"
              % (CHECKS, stalled, at_once, wall, overhead,
                 max(r.elapsed for i, r in results if i % STALL_EVERY == 0), limit))


if __name__ == "__main__":
    unittest.main()
