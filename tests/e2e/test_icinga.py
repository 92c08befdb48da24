# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Icinga 2, running for real: a master that schedules checks on
an agent on the relay host (command_endpoint), and a single node that runs the plugin itself.
Checks are forced through the master's REST API and their results read back from it."""

import os
import shutil
import unittest

from fake_relay import NOT_CONNECTED_TEXT, SEND_ERROR, requires, timeout_text
from multihost import AGENT_IP, MASTER_IP, Icinga, RelayHost, stop, wait_until, work_folder
from package_root import PackageRoot
from simulator import Simulator

# service: (vars, state, output, perfdata); output without the perfdata, as Icinga 2 keeps it
SERVICES = {
    "ok": ({"vorn_command": "check_ok"}, 0, "OK - all services running", []),
    "warning": ({"vorn_command": "check_disk"}, 1, "WARNING - /data is 91% full",
                ["data=91%;85;95;0;100"]),
    "critical": ({"vorn_command": "check_temp", "vorn_arguments": "-w 70"}, 2,
                 "CRITICAL - board temperature 84 C", ["temp=84;70;80"]),
    "multi-line": ({"vorn_command": "check_load"}, 0,
                   "OK - load average 0.42, 0.37, 0.30\ncpu0: 12%\ncpu1: 9%",
                   ["load1=0.42;4;8;0", "load5=0.37;4;8;0", "load15=0.30;4;8;0"]),
    "not connected": ({"vorn_sn": "VRN-OFFLINE-0002", "vorn_command": "check_ok"}, 3,
                      NOT_CONNECTED_TEXT, []),
    # Slower than -t 1: the check's own timeout text, well inside the command's time limit.
    "slow": ({"vorn_command": "check_slow", "vorn_timeout": 1}, 3, timeout_text(1), []),
}
RELAY_STOPPED = {
    "relay stopped": ({"vorn_command": "check_ok"}, 3, SEND_ERROR + "Bad Connection", []),
}


def service_objects(services, endpoint=None):
    text = ""
    for name, (variables, *_rest) in services.items():
        variables = {"vorn_sn": "VRN-DEMO-0001", **variables}
        lines = ['  vars.%s = %s' % (k, '"%s"' % v if isinstance(v, str) else v)
                 for k, v in variables.items()]
        if endpoint:
            # Objects outside zones.d belong to no zone unless told; the master's zone
            # schedules them and the endpoint runs them.
            lines += ['  command_endpoint = "%s"' % endpoint, '  zone = "master"']
        text += ('object Service "%s" {\n  host_name = "relay-host"\n  check_command = "vorn"\n'
                 '  enable_active_checks = false\n%s\n}\n' % (name, "\n".join(lines)))
    return text


COMMON = """const NodeName = "%(node)s"
const ZoneName = "%(node)s"
const PluginDir = "%(plugins)s"
include <itl>
include "%(conf)s"
"""
MASTER = """object Endpoint "master" { }
object Endpoint "agent" { host = "%(agent_ip)s" }
object Zone "master" { endpoints = [ "master" ] }
object Zone "agent" { endpoints = [ "agent" ]; parent = "master" }
object ApiListener "api" { bind_host = "%(master_ip)s" }
object CheckerComponent "checker" { }
object Host "relay-host" {
  check_command = "dummy"
  enable_active_checks = false
  zone = "master"
}
"""
AGENT = """object Endpoint "master" { }
object Endpoint "agent" { }
object Zone "master" { endpoints = [ "master" ] }
object Zone "agent" { endpoints = [ "agent" ]; parent = "master" }
object ApiListener "api" {
  bind_host = "%(agent_ip)s"
  accept_commands = true
  accept_config = true
}
"""
SINGLE = """object Endpoint "single" { }
object Zone "single" { endpoints = [ "single" ] }
object ApiListener "api" { bind_host = "127.0.0.1" }
object CheckerComponent "checker" { }
object Host "relay-host" { check_command = "dummy"; enable_active_checks = false }
"""


class UnderIcinga(unittest.TestCase):
    def setUp(self):
        self.pkg = PackageRoot()
        self.addCleanup(self.pkg.cleanup)
        os.chmod(self.pkg.root, 0o755)
        self.work = work_folder()
        self.addCleanup(self.work.cleanup)

    def common(self, node):
        return COMMON % {"node": node, "plugins": self.pkg.plugin_dir,
                         "conf": self.pkg.icinga2_conf}

    def assert_results(self, services, results, source):
        for name, (_vars, state, output, perfdata) in services.items():
            with self.subTest(service=name):
                result = results[name]["last_check_result"]
                self.assertEqual((result["state"], result["output"]), (state, output), result)
                self.assertEqual(result["performance_data"] or [], perfdata, result)
                self.assertEqual(result["check_source"], source, result)

    @requires(shutil.which("icinga2"), "icinga2-bin")
    @requires(os.geteuid() == 0, "root (network namespaces)")
    def test_master_runs_checks_on_the_agent_of_the_relay_host(self):
        master = Icinga("master", self.work.name)
        agent = Icinga("agent", self.work.name)
        master.make_ca()
        master.sign(master)
        master.sign(agent)
        values = {"agent_ip": AGENT_IP, "master_ip": MASTER_IP}
        master.configure(self.common("master") + MASTER % values + master.api_user() +
                         service_objects({**SERVICES, **RELAY_STOPPED}, endpoint="agent"))
        agent.configure(self.common("agent") + AGENT % values)
        with RelayHost() as relay_host:
            self.addCleanup(master.stop)
            # The relay runs on the relay host only: a check run on the master would end
            # with "Bad Connection", whatever its service.
            sim = relay_host.start([self.pkg.relay_sim, "--quiet"])
            wait_until("the relay on the relay host", lambda: relay_host.listens(3080))
            agent.start(relay_host)
            master.start()
            master.wait_for_api(MASTER_IP)
            wait_until("the master's connection to the agent", lambda: any(
                e["attrs"]["connected"] for e in master.api(
                    MASTER_IP, "GET", "/v1/objects/endpoints")["results"]
                if e["attrs"]["name"] == "agent"), seconds=60, interval=0.2)

            results = master.check_services(MASTER_IP, list(SERVICES))
            self.assert_results(SERVICES, results, "agent")
            stop(sim)
            results = master.check_services(MASTER_IP, list(RELAY_STOPPED))
            self.assert_results(RELAY_STOPPED, results, "agent")

    @requires(shutil.which("icinga2"), "icinga2-bin")
    def test_single_node_runs_the_plugin_itself(self):
        node = Icinga("single", self.work.name)
        node.make_ca()
        node.sign(node)
        services = {name: SERVICES[name] for name in ("ok", "warning", "multi-line")}
        node.configure(self.common("single") + SINGLE + node.api_user() +
                       service_objects(services))
        with Simulator.at(self.pkg.relay_sim, "--quiet"):
            node.start()
            self.addCleanup(node.stop)
            node.wait_for_api("127.0.0.1")
            results = node.check_services("127.0.0.1", list(services))
        self.assert_results(services, results, "single")


if __name__ == "__main__":
    unittest.main()
