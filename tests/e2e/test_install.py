# SPDX-License-Identifier: Apache-2.0
"""`cmake --install` with a prefix: every file lands under it (the command definitions an
admin edits under its etc/), and the prefix /usr gives the package's layout, conffiles in
/etc. Installed under a scratch DESTDIR, so that a destination that ignores the prefix
shows up there instead of in the machine's own /etc or /usr."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VORN_BUILD_DIR", "")

# Relative to the prefix; entries from etc/ go to the sysconfdir. Both packages' files: the
# check's, then the simulator's.
FILES = ["lib/nagios/plugins/check_vorn", "libexec/check_vorn/zabbix-check",
         "share/man/man1/check_vorn.1.gz",
         "share/icinga2/include/plugins-contrib.d/check_vorn.conf",
         "share/doc/monitoring-plugin-vorn/README.md",
         "share/doc/monitoring-plugin-vorn/copyright",
         "share/doc/monitoring-plugin-vorn/changelog.Debian.gz",
         "share/lintian/overrides/monitoring-plugin-vorn",
         "share/monitoring-plugin-vorn/template_check_vorn.yaml",
         "etc/nagios-plugins/config/check_vorn.cfg", "etc/nagios/nrpe.d/check_vorn_relay.cfg",
         "etc/zabbix/zabbix_agent2.d/check_vorn.conf",
         "bin/vorn-relay-sim", "share/man/man1/vorn-relay-sim.1.gz",
         "share/doc/vorn-relay-sim/copyright", "share/doc/vorn-relay-sim/changelog.Debian.gz",
         "share/lintian/overrides/vorn-relay-sim", "etc/nagios/nrpe.d/vorn-relay-sim.cfg"]
# The files an admin copies or includes (examples, templates) lie in this folder, beside the
# Zabbix template; their names are the business of the docs that use them.
EXAMPLES = "share/monitoring-plugin-vorn/"


def installed(prefix):
    """Every file `cmake --install --prefix PREFIX` writes, as absolute paths."""
    with tempfile.TemporaryDirectory(prefix="vorn-install-") as stage:
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           env=dict(os.environ, DESTDIR=stage), capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        return sorted("/" + os.path.relpath(os.path.join(top, name), stage)
                      for top, _, names in os.walk(stage) for name in names)


class InstallPrefix(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(os.path.join(BUILD, "cmake_install.cmake")):
            self.fail("no build at VORN_BUILD_DIR=%r" % BUILD)

    def test_every_file_lands_where_the_prefix_says(self):
        def at(prefix, etc):
            return sorted(os.path.join(etc, f[4:]) if f.startswith("etc/")
                          else os.path.join(prefix, f) for f in FILES)
        for prefix, etc in [("/opt/vorn", "/opt/vorn/etc"),
                            ("/tmp/vorn-prefix/deep", "/tmp/vorn-prefix/deep/etc"),
                            ("/usr/local", "/usr/local/etc"),
                            ("/usr", "/etc")]:  # the package's layout
            with self.subTest(prefix=prefix):
                examples = os.path.join(prefix, EXAMPLES)
                files = installed(prefix)
                self.assertEqual([f for f in files if not f.startswith(examples)],
                                 [f for f in at(prefix, etc) if not f.startswith(examples)])
                self.assertLessEqual(set(at(prefix, etc)), set(files))


if __name__ == "__main__":
    unittest.main()
