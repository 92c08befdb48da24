# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Debian's Nagios 4, headless: the shipped command definitions,
forced checks, and what Nagios records in its status file, with Nagios' own time limits at
their defaults. The relay probe on a relay that answers, on none, and on one that accepts and
says nothing; the check on a relay that takes its requests and never answers them."""

import os
import re
import tempfile
import unittest

from fake_relay import (NOT_CONNECTED_TEXT, OP_CLOSE, SEND_ERROR, FakeRelay, hold, requires,
                        timeout_text)
from nagios import MAIN, NAGIOS, SERVICE_CHECK_TIMEOUT, Nagios
from package_root import PackageRoot
from simulator import Simulator

# service: (check_command, state, plugin_output, long_plugin_output, performance_data)
SERVICES = {
    "vorn ok": ("check_vorn!VRN-DEMO-0001!check_ok!", 0, "OK - all services running", "", ""),
    "vorn critical": ("check_vorn_timeout!VRN-DEMO-0001!check_temp!-w 70!20", 2,
                      "CRITICAL - board temperature 84 C", "", "temp=84;70;80"),
    "vorn multi-line": ("check_vorn!VRN-DEMO-0001!check_load!", 0,
                        "OK - load average 0.42, 0.37, 0.30", "cpu0: 12%\\ncpu1: 9%",
                        "load1=0.42;4;8;0 load5=0.37;4;8;0 load15=0.30;4;8;0"),
    "vorn not connected": ("check_vorn!VRN-OFFLINE-0002!check_ok!", 3,
                           # Pinned byte for byte: src/core/check_texts.hpp says why.
                           NOT_CONNECTED_TEXT, "", ""),
}
# Checked once the relay simulator has stopped.
RELAY_DOWN = {
    "vorn relay down": ("check_vorn!VRN-DEMO-0001!check_ok!", 3,
                        SEND_ERROR + "Bad Connection", "", ""),
    "relay probe, none": ("check_vorn_relay", 2,
                          "connect to address 127.0.0.1 and port 3080: Connection refused", "",
                          ""),
}
# The relay probe on the simulator: check_tcp's line, its time measured.
PROBE = {"relay probe": ("check_vorn_relay", 0)}
PROBE_OK = re.compile(r"TCP OK - \d+\.\d{3} second response time on 127\.0\.0\.1 port 3080$")
PROBE_PERFDATA = re.compile(r"time=\d+\.\d+s;;;0\.000000;10\.000000$")

# A relay stuck on its devices: it takes the check's opening and request, then answers
# neither the request nor the close, so that the check waits out its answer wait and its close
# limit, twice: its worst case for the command's -t.
STUCK = {
    "vorn stuck relay": ("check_vorn!VRN-DEMO-0001!check_ok!", 3, timeout_text(20), "", ""),
    # An empty time limit: -t '', read as 0, as the command's comment says.
    "vorn empty time limit": ("check_vorn_timeout!VRN-DEMO-0001!check_ok!!", 3,
                              timeout_text(0), "", ""),
}
# A relay that accepts and says nothing, not even to the opening: the probe gives up after its
# -t 10.
SILENT = {
    "relay probe, silent": ("check_vorn_relay", 2, "CRITICAL - Socket timeout after 10 seconds",
                            "", ""),
}
# What each wait may take beyond the worst case: Nagios' scheduling and its status file.
SLACK = 30


def stuck(c):
    c.sock.settimeout(120)
    c.open()
    c.read_data()
    while c.read_frame()[0] != OP_CLOSE:
        pass
    hold(c, 120)


def silent(c):
    hold(c, 120)


class UnderNagios(unittest.TestCase):
    @requires(os.path.exists(NAGIOS), "nagios4-core")
    def test_states_outputs_and_perfdata_in_the_status_file(self):
        pkg = PackageRoot()
        self.addCleanup(pkg.cleanup)
        work = tempfile.TemporaryDirectory(prefix="vorn-nagios-")
        self.addCleanup(work.cleanup)
        nagios = Nagios(self, work.name, pkg.plugin_dir, pkg.nagios_cfg,
                        {**SERVICES, **PROBE, **RELAY_DOWN})
        self.addCleanup(nagios.stop)
        nagios.start()
        with Simulator.at(pkg.relay_sim, "--quiet"):
            found = nagios.check({**SERVICES, **PROBE})
        found.update(nagios.check(RELAY_DOWN))
        nagios.assert_services({**SERVICES, **RELAY_DOWN}, found)
        probe = found["relay probe"]
        self.assertEqual(probe["current_state"], "0", probe)
        self.assertRegex(probe["plugin_output"], PROBE_OK)
        self.assertRegex(probe["performance_data"], PROBE_PERFDATA)

    @requires(os.path.exists(NAGIOS), "nagios4-core")
    def test_a_relay_that_never_answers_ends_as_the_checks_unknown_within_nagios_time_out(self):
        # Nagios kills a check after service_check_timeout and reports its own text; with the
        # default left, the shipped command's worst case must come in under it.
        self.assertNotIn("service_check_timeout", MAIN)
        pkg = PackageRoot()
        self.addCleanup(pkg.cleanup)
        work = tempfile.TemporaryDirectory(prefix="vorn-nagios-")
        self.addCleanup(work.cleanup)
        nagios = Nagios(self, work.name, pkg.plugin_dir, pkg.nagios_cfg, {**STUCK, **SILENT})
        self.addCleanup(nagios.stop)
        nagios.start()
        with FakeRelay(stuck) as relay:
            found = nagios.check(STUCK, seconds=SERVICE_CHECK_TIMEOUT + SLACK)
        self.assertEqual(relay.errors, [])
        # Two attempts of each check, each of which closed and was left unanswered.
        self.assertEqual(len(relay.connections), 2 * len(STUCK))
        for record in relay.connections:
            self.assertEqual(record.close_code, 1000)
        with FakeRelay(silent) as relay:
            found.update(nagios.check(SILENT, seconds=10 + SLACK))
        nagios.assert_services({**STUCK, **SILENT}, found)
        for name in STUCK:
            self.assertLess(float(found[name]["check_execution_time"]), SERVICE_CHECK_TIMEOUT,
                            found[name])


if __name__ == "__main__":
    unittest.main()
