# SPDX-License-Identifier: Apache-2.0
"""The built .deb unpacked into a scratch root, as dpkg would install it."""

import os
import subprocess
import tempfile

DEB = os.environ.get("VORN_DEB", "")


class PackageRoot:
    def __init__(self):
        if not DEB or not os.path.exists(DEB):
            raise RuntimeError("no package at VORN_DEB=%r: build it with cpack -G DEB" % DEB)
        self.tmp = tempfile.TemporaryDirectory(prefix="vorn-root-")
        self.root = self.tmp.name
        subprocess.run(["dpkg-deb", "-x", DEB, self.root], check=True)
        self.plugin_dir = os.path.join(self.root, "usr/lib/nagios/plugins")
        self.check_vorn = os.path.join(self.plugin_dir, "check_vorn")
        self.relay_sim = os.path.join(self.root, "usr/bin/vorn-relay-sim")
        self.nagios_cfg = os.path.join(self.root, "etc/nagios-plugins/config/check_vorn.cfg")
        self.nrpe_cfg = os.path.join(self.root, "etc/nagios/nrpe.d/check_vorn.cfg")
        self.zabbix_conf = os.path.join(self.root, "etc/zabbix/zabbix_agent2.d/check_vorn.conf")
        self.zabbix_check = os.path.join(self.root, "usr/libexec/check_vorn/zabbix-check")
        self.icinga2_conf = os.path.join(self.root,
                                         "usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf")

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def control_file(self, name):
        return subprocess.run(["dpkg-deb", "-I", DEB, name], capture_output=True, text=True,
                              check=True).stdout

    def cleanup(self):
        self.tmp.cleanup()
