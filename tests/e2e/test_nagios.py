# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Debian's Nagios 4, headless: the shipped command definition,
forced checks, and what Nagios records in its status file."""

import os
import tempfile
import unittest

from fake_relay import requires
from nagios import NAGIOS, Nagios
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
                           "The VORN is not connected to the WebSocket server", "", ""),
}
# Checked once the relay simulator has stopped.
RELAY_DOWN = {
    "vorn relay down": ("check_vorn!VRN-DEMO-0001!check_ok!", 3,
                        "ENDPOINT SOCKET: Error sending message: Bad Connection", "", ""),
}

class UnderNagios(unittest.TestCase):
    @requires(os.path.exists(NAGIOS), "nagios4-core")
    def test_states_outputs_and_perfdata_in_the_status_file(self):
        pkg = PackageRoot()
        self.addCleanup(pkg.cleanup)
        work = tempfile.TemporaryDirectory(prefix="vorn-nagios-")
        self.addCleanup(work.cleanup)
        nagios = Nagios(self, work.name, pkg.plugin_dir, pkg.nagios_cfg,
                        {**SERVICES, **RELAY_DOWN})
        self.addCleanup(nagios.stop)
        nagios.start()
        with Simulator.at(pkg.relay_sim, "--quiet"):
            found = nagios.check(SERVICES)
        found.update(nagios.check(RELAY_DOWN))
        nagios.assert_services({**SERVICES, **RELAY_DOWN}, found)


if __name__ == "__main__":
    unittest.main()
