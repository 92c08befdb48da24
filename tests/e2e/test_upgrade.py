# SPDX-License-Identifier: Apache-2.0
"""The upgrade from 1.0.0's one package to the check's and the simulator's, and a fresh
install of the check's package alone, by dpkg on hosts of their own (multihost.FreshHost: the
machine's /etc, /usr and /var seen through overlays in a private mount namespace, so that
neither the machine's files nor its dpkg database change). 1.0.0 is a stand-in built here
with dpkg-deb: 1.0.0's file list and its conffiles as 1.0.0 shipped them
(fixtures/package-1.0.0), its programs dummies."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from fake_relay import requires
from multihost import FreshHost, work_folder
from package_root import CHECK_PACKAGE, DEB, SIM_DEB, field

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "package-1.0.0")
OLD_NRPE = "/etc/nagios/nrpe.d/check_vorn.cfg"  # 1.0.0's conffile with the demo commands
ZABBIX_DIR = "/etc/zabbix/zabbix_agent2.d"
KEPT_TIMEOUT = ZABBIX_DIR + "/check_vorn-timeout.conf"
# A setting Zabbix agent 2 reads, and an NRPE command line: not commented out.
ACTIVE_TIMEOUT = re.compile(r"^[ \t]*Timeout[ \t]*=.*$", re.M)
DEMO_COMMAND = re.compile(r"^[ \t]*command\[vorn_demo_", re.M)


def stand_in_1_0_0(folder):
    """monitoring-plugin-vorn 1.0.0's package, of the new packages' release and architecture."""
    root = os.path.join(folder, "root")
    with open(os.path.join(FIXTURE, "files")) as f:
        files = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    for path in files:
        target = root + path
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.exists(FIXTURE + path):
            shutil.copy(FIXTURE + path, target)
        else:
            with open(target, "w") as f:
                f.write("#!/bin/sh\n# a stand-in of 1.0.0's %s\nexit 3\n" % path)
            os.chmod(target, 0o755)
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "conffiles"), "w") as f:
        f.write("".join(path + "\n" for path in files if path.startswith("/etc/")))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n"
                "Description: stand-in of monitoring-plugin-vorn 1.0.0 for the upgrade test\n"
                % (CHECK_PACKAGE, re.sub(r"^1\.1\.0-", "1.0.0-", field(DEB, "Version")),
                   field(DEB, "Architecture"), field(DEB, "Maintainer")))
    deb = os.path.join(folder, "monitoring-plugin-vorn_1.0.0.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, deb], check=True,
                   capture_output=True)
    return deb


def files_written(host, top):
    """{path: text} of every file the host's programs wrote under `top` (its overlay's upper
    layer: what dpkg and the maintainer scripts changed)."""
    found = {}
    for folder, _, names in os.walk(host.path(top)):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found["/" + os.path.relpath(path, host.path("/"))] = f.read().decode(
                        errors="replace")
    return found


ROOT = (os.geteuid() == 0, "root (mount namespaces, dpkg)")


class Upgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder()
        cls.old = stand_in_1_0_0(tempfile.mkdtemp(dir=cls.work.name))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def host(self, name, debs):
        host = FreshHost(name, self.work.name, debs, {})
        self.addCleanup(host.close)
        return host

    def upgraded(self, name, edit=""):
        """A host with 1.0.0 installed, then `edit` run there, then both new packages."""
        host = self.host(name, [self.old])
        self.assertIn("Timeout=30", host.run("cat %s/check_vorn.conf" % ZABBIX_DIR))
        if edit:
            host.run(edit)
        host.run('dpkg -i "$@"', args=[DEB, SIM_DEB])
        self.assertEqual(host.run("dpkg-query -W -f '${db:Status-Abbrev}${Version}\\n' "
                                  "monitoring-plugin-vorn vorn-relay-sim").split(),
                         ["ii", field(DEB, "Version"), "ii", field(SIM_DEB, "Version")])
        return host

    @requires(*ROOT)
    def test_the_upgrade_moves_the_simulator_and_keeps_the_agents_timeout(self):
        host = self.upgraded("upgraded")
        for path in ["/usr/bin/vorn-relay-sim", "/usr/share/man/man1/vorn-relay-sim.1.gz"]:
            with self.subTest(path=path):
                self.assertEqual(host.run("dpkg -S %s" % path), "vorn-relay-sim: %s\n" % path)
        # The unedited demo file is gone; the demo commands are the simulator's.
        nrpe = host.run("ls -a /etc/nagios/nrpe.d").split()
        self.assertNotIn("check_vorn.cfg", nrpe)
        self.assertNotIn("check_vorn.cfg.dpkg-bak", nrpe)
        demo = [name for name in nrpe if name.endswith(".cfg") and DEMO_COMMAND.search(
            host.run("cat /etc/nagios/nrpe.d/%s" % name))]
        self.assertEqual(demo, ["vorn-relay-sim.cfg"])
        # The 6.0 agent's time-out, set by 1.0.0's file, is kept beside the new file.
        self.assertEqual(ACTIVE_TIMEOUT.findall(host.run("cat %s" % KEPT_TIMEOUT)),
                         ["Timeout=30"])
        self.assertEqual(ACTIVE_TIMEOUT.findall(host.run("cat %s/check_vorn.conf" % ZABBIX_DIR)),
                         [])
        # What an admin asks of an installed host: the same sources the package file names.
        self.assertEqual(host.run("dpkg-query -W -f '${Static-Built-Using}\\n' "
                                  "monitoring-plugin-vorn").strip(),
                         field(DEB, "Static-Built-Using"))
        # The kept time-out is the package's business: purging the package removes it.
        host.run("dpkg --purge monitoring-plugin-vorn")
        self.assertNotIn("check_vorn-timeout.conf", host.run("ls -a %s" % ZABBIX_DIR).split())

    @requires(*ROOT)
    def test_an_edited_demo_file_is_kept_aside_where_nrpe_does_not_read_it(self):
        line = "command[site_disk]=/usr/lib/nagios/plugins/check_vorn -G VRN-0042 -C check_disk"
        host = self.upgraded("edited", "echo '%s' >> %s" % (line, OLD_NRPE))
        nrpe = host.run("ls -a /etc/nagios/nrpe.d").split()
        self.assertNotIn("check_vorn.cfg", nrpe)
        self.assertIn(line, host.run("cat %s.dpkg-bak" % OLD_NRPE))
        host.run("dpkg --purge monitoring-plugin-vorn")
        self.assertNotIn("check_vorn.cfg.dpkg-bak", host.run("ls -a /etc/nagios/nrpe.d").split())

    @requires(*ROOT)
    def test_a_fresh_install_of_the_check_sets_no_timeout_and_no_demo_command(self):
        host = self.host("fresh", [DEB])
        written = files_written(host, "/etc")
        self.assertIn(ZABBIX_DIR + "/check_vorn.conf", written)
        self.assertNotIn(KEPT_TIMEOUT, written)
        for path, text in written.items():
            with self.subTest(path=path):
                self.assertEqual(ACTIVE_TIMEOUT.findall(text), [])
                self.assertIsNone(DEMO_COMMAND.search(text))
        self.assertEqual([path for path in files_written(host, "/usr") if "relay-sim" in path],
                         [])


if __name__ == "__main__":
    unittest.main()
