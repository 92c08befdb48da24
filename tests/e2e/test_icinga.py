# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Icinga 2, running for real. Two hosts set up by the README's
"Relays on other hosts" blocks as printed: a master made by `icinga2 node setup --master`, an
agent on the relay host joined by `icinga2 node setup` with a ticket, the apply rule's
services over three devices, forced and read back with the README's commands as the README's
ApiUser. Then the results of every kind of answer through the agent, and a single node that
runs the plugin itself. Checks are forced through the master's REST API."""

import json
import os
import re
import secrets
import shutil
import time
import unittest

from fake_relay import NOT_CONNECTED_TEXT, SEND_ERROR, requires, timeout_text
from multihost import (AGENT_IP, MASTER_IP, FreshHost, Icinga, IcingaApi, RelayHost, stop,
                       wait_until, work_folder)
from package_root import DEB, PackageRoot
from readme_blocks import blocks_for
from simulator import Simulator

MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
# A block that configures icinga2 on its host. The README (re)starts icinga2 on a host after
# those, before any other block: a ticket needs the master's running configuration.
SETS_UP_ICINGA = re.compile(r"^icinga2 node setup |/etc/icinga2/", re.M)
GLOBAL_ZONES = {"global-templates", "director-global"}
# `object list` reads what validation wrote: Icinga 2.14 (Debian 13) writes it only when
# asked to, 2.13 (Debian 12) always does and knows no such option.
LIST_ZONES = ("{ icinga2 daemon -C --dump-objects >/dev/null 2>&1 ||"
              " icinga2 daemon -C >/dev/null; } && icinga2 object list --type Zone")

# What the README's simulated relay answers, by service of its apply rule:
# (state, output, perfdata)
README_RESULTS = {
    "vorn-disk-0042": (1, "WARNING - /data is 91% full", ["data=91%;85;95;0;100"]),
    "vorn-fan-0043": (0, "OK - fan at 40%", ["fan=40%;70;90"]),
    "vorn-disk-0044": (3, NOT_CONNECTED_TEXT, []),
}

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


def service_objects(services, host="relay-host", endpoint=None):
    text = ""
    for name, (variables, *_rest) in services.items():
        variables = {"vorn_sn": "VRN-DEMO-0001", **variables}
        lines = ['  vars.%s = %s' % (k, '"%s"' % v if isinstance(v, str) else v)
                 for k, v in variables.items()]
        if endpoint:
            # The master's zone schedules them and the endpoint runs them.
            lines += ['  command_endpoint = "%s"' % endpoint, '  zone = "master"']
        text += ('object Service "%s" {\n  host_name = "%s"\n  check_command = "vorn"\n'
                 '  enable_active_checks = false\n%s\n}\n' % (name, host, "\n".join(lines)))
    return text


def icinga_daemon(host, log):
    """Starts icinga2 on `host` as Debian's service does, once its configuration is valid."""
    host.run("icinga2 daemon -C")
    return host.start(["sh", "-c", "/usr/lib/icinga2/prepare-dirs /usr/lib/icinga2/icinga2 && "
                       "exec icinga2 daemon"], log)


COMMON = """const NodeName = "%(node)s"
const ZoneName = "%(node)s"
const PluginDir = "%(plugins)s"
include <itl>
include "%(conf)s"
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
    @requires(shutil.which("curl"), "curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_readme_set_up_runs_checks_on_the_agent_of_the_relay_host(self):
        blocks = blocks_for("icinga2-agents.md")
        with RelayHost() as relay_host, \
                FreshHost(MASTER, self.work.name, DEB, NAMES) as master, \
                FreshHost(RELAY, self.work.name, DEB, NAMES, relay_host.name) as agent:
            hosts = {MASTER: master, RELAY: agent}
            daemons, changed, env = {}, set(), {}
            test_api = IcingaApi(MASTER_IP, master.path("/var/lib/icinga2/certs/ca.crt"),
                                 "test", None)

            def start_changed(but):
                for name in sorted(changed - {but}):
                    if name == MASTER:
                        # The test's own objects beside the README's: an ApiUser that may
                        # see the endpoints, and services for every kind of answer.
                        test_api.password = secrets.token_urlsafe(24)
                        master.run("cat > /etc/icinga2/zones.d/master/test.conf <<'END'\n"
                                   'object ApiUser "test" {\n  password = "%s"\n'
                                   '  permissions = [ "*" ]\n}\n%sEND\n' % (
                                       test_api.password,
                                       service_objects({**SERVICES, **RELAY_STOPPED}, RELAY,
                                                       RELAY)))
                    if name in daemons:
                        stop(daemons[name])
                    daemons[name] = icinga_daemon(
                        hosts[name], os.path.join(self.work.name, name + ".log"))
                    wait_until("icinga2 on %s" % name, lambda: hosts[name].listens(5665),
                               seconds=60, interval=0.2)
                    changed.discard(name)

            readback = blocks[-1]
            for block in blocks[:-1]:
                sets_up = SETS_UP_ICINGA.search(block.text)
                start_changed(but=block.host if sets_up else None)
                if RELAY in daemons and "reschedule-check" in block.text:
                    test_api.proc = daemons[MASTER]
                    test_api.wait_connected(RELAY)
                    forced = time.time()
                out = hosts[block.host].run(block.text, env)
                if sets_up:
                    changed.add(block.host)
                if "icinga2 pki ticket" in block.text:
                    env["TICKET"] = out.strip().splitlines()[-1]

            def read_back():
                found = {}
                out = hosts[readback.host].run(readback.text)
                if "results" not in json.loads(out):
                    raise AssertionError("the README's read-back answered: " + out)
                for item in json.loads(out)["results"]:
                    name = item["name"].split("!", 1)[1]
                    result = item["attrs"]["last_check_result"]
                    if name in README_RESULTS and result and result["execution_end"] >= forced:
                        found[name] = result
                return found if len(found) == len(README_RESULTS) else None
            results = wait_until("the README's read-back of the forced checks", read_back,
                                 seconds=60, interval=1)
            for name, (state, output, perfdata) in README_RESULTS.items():
                with self.subTest(service=name):
                    result = results[name]
                    self.assertEqual((result["state"], result["output"],
                                      result["performance_data"] or [],
                                      result["check_source"]),
                                     (state, output, perfdata, RELAY), result)
            for name, host in hosts.items():
                with self.subTest(zones_of=name):
                    zones = re.findall(r"^Object '(.+)' of type 'Zone':$",
                                       host.run(LIST_ZONES), re.M)
                    self.assertLessEqual(GLOBAL_ZONES | {"master", RELAY}, set(zones))

            # Every kind of answer through the agent, from the built-in devices.
            agent.stop_listener(3080)
            sim = agent.start(["vorn-relay-sim", "--quiet"],
                              os.path.join(self.work.name, "sim.log"))
            wait_until("the built-in relay", lambda: agent.listens(3080))
            results = test_api.check_services(list(SERVICES))
            self.assert_results(SERVICES, results, RELAY)
            stop(sim)
            results = test_api.check_services(list(RELAY_STOPPED))
            self.assert_results(RELAY_STOPPED, results, RELAY)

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
            api = node.rest("127.0.0.1")
            api.wait_for_api()
            results = api.check_services(list(services))
        self.assert_results(services, results, "single")


if __name__ == "__main__":
    unittest.main()
