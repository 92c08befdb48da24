# SPDX-License-Identifier: Apache-2.0
"""The Debian package: its control data, and the installed programs and man pages working."""

import os
import shutil
import subprocess
import unittest

import fake_relay
import package_root
from package_root import PackageRoot
from simulator import Simulator

OS_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "os-release")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = PackageRoot()

    @classmethod
    def tearDownClass(cls):
        cls.pkg.cleanup()

    def test_control_data(self):
        self.assertEqual(self.pkg.field("Package"), "monitoring-plugin-vorn")
        self.assertRegex(self.pkg.field("Depends"), r"\blibc6 \(>= ")
        self.assertEqual(self.pkg.field("Suggests"),
                         "icinga2, nagios4, nagios-nrpe-server, zabbix-agent2")
        # One package per Debian release, in one repository: the release is in the version.
        release = subprocess.run([OS_RELEASE, "VERSION_ID"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        self.assertEqual(self.pkg.field("Version"), "1.0.0-1~deb%su1" % release)
        self.assertEqual(self.pkg.control_file("conffiles").split(),
                         ["/etc/nagios-plugins/config/check_vorn.cfg",
                          "/etc/nagios/nrpe.d/check_vorn.cfg",
                          "/etc/zabbix/zabbix_agent2.d/check_vorn.conf"])

    @fake_relay.requires(shutil.which("lintian"), "lintian")
    def test_lintian_finds_no_error_and_no_warning(self):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", package_root.DEB],
                           capture_output=True, text=True, timeout=300)
        tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_files_are_where_monitoring_engineers_look(self):
        for path in [self.pkg.check_vorn, self.pkg.relay_sim, self.pkg.nagios_cfg,
                     "usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf",
                     "usr/share/man/man1/check_vorn.1.gz",
                     "usr/share/man/man1/vorn-relay-sim.1.gz", self.pkg.nrpe_cfg,
                     self.pkg.zabbix_conf, self.pkg.zabbix_check,
                     "usr/share/monitoring-plugin-vorn/template_check_vorn.yaml",
                     "usr/share/doc/monitoring-plugin-vorn/copyright",
                     "usr/share/doc/monitoring-plugin-vorn/changelog.Debian.gz"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.pkg.root, path)))
        for program in [self.pkg.check_vorn, self.pkg.zabbix_check]:
            with self.subTest(program=program):
                self.assertTrue(os.access(program, os.X_OK))

    def test_man_pages_render_without_warnings(self):
        for page, heading in [("check_vorn.1.gz", "EXIT STATUS"),
                              ("vorn-relay-sim.1.gz", "DEVICE TABLE")]:
            with self.subTest(page=page):
                r = subprocess.run(["man", "--warnings", "-l",
                                    os.path.join(self.pkg.root, "usr/share/man/man1", page)],
                                   capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80", MANPAGER="cat",
                                            PAGER="cat"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertIn(heading, r.stdout)

    def test_installed_check_against_installed_simulator(self):
        with Simulator.at(self.pkg.relay_sim, "--quiet"):
            for command, status, start in [("check_ok", 0, "OK - "),
                                           ("check_temp", 2, "CRITICAL - ")]:
                r = fake_relay.run_check_with(self.pkg.check_vorn, "-G", "VRN-DEMO-0001",
                                              "-C", command)
                self.assertEqual(r.status, status, r)
                self.assertTrue(r.stdout.startswith(start), r)


if __name__ == "__main__":
    unittest.main()
