# SPDX-License-Identifier: Apache-2.0
"""The built .debs unpacked into a scratch root, as dpkg would install them: the check's
package (VORN_DEB) and the simulator's (VORN_SIM_DEB; by default the one beside VORN_DEB, of
the same version and architecture)."""

import os
import subprocess
import tempfile

CHECK_PACKAGE, SIM_PACKAGE = "monitoring-plugin-vorn", "vorn-relay-sim"


def simulator_beside(deb):
    """The simulator's package built with the check's package `deb`, in the same folder."""
    folder, name = os.path.split(deb)
    return os.path.join(folder, SIM_PACKAGE + name[len(CHECK_PACKAGE):])


DEB = os.environ.get("VORN_DEB", "")
SIM_DEB = os.environ.get("VORN_SIM_DEB") or (simulator_beside(DEB) if DEB else "")


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def control_file(deb, name):
    return subprocess.run(["dpkg-deb", "-I", deb, name], capture_output=True, text=True,
                          check=True).stdout


def contents(deb):
    """The paths of the files and links a package holds, absolute, folders left out."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    return sorted(line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
                  for line in listing if not line.startswith("d"))


class PackageRoot:
    def __init__(self):
        for deb, variable in [(DEB, "VORN_DEB"), (SIM_DEB, "VORN_SIM_DEB")]:
            if not deb or not os.path.exists(deb):
                raise RuntimeError("no package at %s=%r: build it with cpack -G DEB"
                                   % (variable, deb))
        self.tmp = tempfile.TemporaryDirectory(prefix="vorn-root-")
        self.root = self.tmp.name
        for deb in (DEB, SIM_DEB):
            subprocess.run(["dpkg-deb", "-x", deb, self.root], check=True)
        self.plugin_dir = os.path.join(self.root, "usr/lib/nagios/plugins")
        self.check_vorn = os.path.join(self.plugin_dir, "check_vorn")
        self.relay_sim = os.path.join(self.root, "usr/bin/vorn-relay-sim")
        self.nagios_cfg = os.path.join(self.root, "etc/nagios-plugins/config/check_vorn.cfg")
        # The check's NRPE command (the relay's probe), and the simulator's demo commands.
        self.nrpe_cfg = os.path.join(self.root, "etc/nagios/nrpe.d/check_vorn_relay.cfg")
        self.sim_nrpe_cfg = os.path.join(self.root, "etc/nagios/nrpe.d/vorn-relay-sim.cfg")
        self.zabbix_conf = os.path.join(self.root, "etc/zabbix/zabbix_agent2.d/check_vorn.conf")
        self.zabbix_check = os.path.join(self.root, "usr/libexec/check_vorn/zabbix-check")
        self.icinga2_conf = os.path.join(self.root,
                                         "usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf")

    def field(self, name, deb=DEB):
        return field(deb, name)

    def control_file(self, name, deb=DEB):
        return control_file(deb, name)

    def cleanup(self):
        self.tmp.cleanup()
