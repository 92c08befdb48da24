# SPDX-License-Identifier: Apache-2.0
"""Nagios 4 on the monitoring host, nrpe and vorn-relay-sim on the relay host: the packaged
NRPE snippet's fixed commands, asked for by the packaged check_vorn_nrpe command through
check_nrpe with Debian's default TLS. States, outputs and perfdata come from status.dat."""

import os
import pwd
import shutil
import tempfile
import unittest

from fake_relay import NOT_CONNECTED_TEXT, SEND_ERROR, requires, timeout_text
from multihost import AGENT_IP, MASTER_IP, RelayHost, stop, wait_until
from package_root import PackageRoot
from nagios import NAGIOS, Nagios

NRPE = shutil.which("nrpe") or "/usr/sbin/nrpe"
CHECK_NRPE = "/usr/lib/nagios/plugins/check_nrpe"
INSTALLED_PLUGIN = "/usr/lib/nagios/plugins/check_vorn"

# service: (check_command, state, plugin_output, long_plugin_output, performance_data)
SERVICES = {
    "ok": ("check_vorn_nrpe!vorn_demo_ok", 0, "OK - all services running", "", ""),
    "warning": ("check_vorn_nrpe!vorn_demo_disk", 1, "WARNING - /data is 91% full", "",
                "data=91%;85;95;0;100"),
    "critical": ("check_vorn_nrpe!vorn_demo_temp", 2, "CRITICAL - board temperature 84 C", "",
                 "temp=84;70;80"),
    "not connected": ("check_vorn_nrpe!vorn_demo_offline", 3, NOT_CONNECTED_TEXT, "", ""),
    # The limits along the chain are right: the check's own timeout text reaches Nagios.
    "slow": ("check_vorn_nrpe!vorn_demo_slow", 3, timeout_text(1), "", ""),
}
RELAY_STOPPED = {
    "relay stopped": ("check_vorn_nrpe!vorn_demo_ok", 3, SEND_ERROR + "Bad Connection", "", ""),
}

NRPE_CFG = """pid_file=%(d)s/nrpe.pid
server_address=%(agent_ip)s
server_port=5666
nrpe_user=%(user)s
nrpe_group=%(user)s
allowed_hosts=%(master_ip)s
dont_blame_nrpe=0
allow_bash_command_substitution=0
command_timeout=60
connection_timeout=300
include=%(snippet)s
"""


class ThroughNrpe(unittest.TestCase):
    @requires(os.path.exists(NAGIOS), "nagios4-core")
    @requires(os.path.exists(NRPE) and os.path.exists(CHECK_NRPE),
              "nagios-nrpe-server and nagios-nrpe-plugin")
    @requires(os.geteuid() == 0, "root (network namespaces)")
    def test_nagios_asks_nrpe_on_the_relay_host(self):
        pkg = PackageRoot()
        self.addCleanup(pkg.cleanup)
        os.chmod(pkg.root, 0o755)
        work = tempfile.TemporaryDirectory(prefix="vorn-nrpe-")
        self.addCleanup(work.cleanup)
        d = work.name
        os.chmod(d, 0o755)
        # The snippet as installed, but for where this package root holds the plugin.
        with open(pkg.nrpe_cfg) as f:
            snippet = f.read()
        self.assertIn(INSTALLED_PLUGIN, snippet)
        self.assertNotIn("$ARG", snippet, "the shipped commands take no arguments")
        with open(os.path.join(d, "check_vorn.cfg"), "w") as f:
            f.write(snippet.replace(INSTALLED_PLUGIN, pkg.check_vorn))
        user = "nagios" if "nagios" in {p.pw_name for p in pwd.getpwall()} else "root"
        with open(os.path.join(d, "nrpe.cfg"), "w") as f:
            f.write(NRPE_CFG % {"d": d, "agent_ip": AGENT_IP, "master_ip": MASTER_IP,
                                "user": user, "snippet": os.path.join(d, "check_vorn.cfg")})

        nagios = Nagios(self, os.path.join(d, "nagios"), os.path.dirname(CHECK_NRPE),
                        pkg.nagios_cfg, {**SERVICES, **RELAY_STOPPED}, address=AGENT_IP)
        with RelayHost() as relay_host:
            sim = relay_host.start([pkg.relay_sim, "--quiet"])
            relay_host.start([NRPE, "-c", os.path.join(d, "nrpe.cfg"), "-f"])
            wait_until("the relay and nrpe on the relay host",
                       lambda: relay_host.listens(3080) and relay_host.listens(5666))
            nagios.start()
            self.addCleanup(nagios.stop)
            found = nagios.check(SERVICES)
            stop(sim)
            found.update(nagios.check(RELAY_STOPPED))
        nagios.assert_services({**SERVICES, **RELAY_STOPPED}, found)


if __name__ == "__main__":
    unittest.main()
