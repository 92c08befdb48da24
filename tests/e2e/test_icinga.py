# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Icinga 2, running for real. Two hosts set up by the README's
"Relays on other hosts" blocks as printed: a master made by `icinga2 node setup --master`, an
agent on the relay host joined by `icinga2 node setup` with a ticket, the apply rule's
services over three devices, forced and read back with the README's commands as the README's
ApiUser. Then the results of every kind of answer through the agent; the outages of the
relay and of the agent, which the doc's example of dependencies turns into one notification
each; and a single node that runs the plugin itself. Checks are forced through the master's
REST API."""

import json
import os
import re
import secrets
import shlex
import shutil
import time
import unittest

from fake_relay import NOT_CONNECTED_TEXT, SEND_ERROR, requires, timeout_text
from multihost import (AGENT_IP, MASTER_IP, FreshHost, Icinga, IcingaApi, RelayHost,
                       forced_results, stop, wait_until, work_folder)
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

# The relay probe's command line as decided for every scheduler, written out by hand.
RELAY_PROBE = shlex.split(
    "/usr/lib/nagios/plugins/check_tcp -H 127.0.0.1 -p 3080 -E -s 'GET / HTTP/1.1\\r\\n"
    "Host: 127.0.0.1:3080\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
    "Sec-WebSocket-Key: dm9ybi1yZWxheS1wcm9iZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n"
    "Sec-WebSocket-Protocol: IVRAX-check\\r\\n\\r\\n' -e 'HTTP/1.1 101' -M crit -j -t 10")
# The example the doc copies into zones.d/master/, there with its intervals shortened FASTER
# times: which parent reaches HARD before which child comes from the ratios of its intervals
# and attempts, and those stay.
DEPENDENCIES = "/etc/icinga2/zones.d/master/vorn-relay-dependencies.conf"
FASTER = 10
INTERVAL = re.compile(r"^(\s*(?:check|retry)_interval = )(\d+)([smh])$", re.M)
SECONDS = {"s": 1, "m": 60, "h": 3600}
# Each notification as one line, appended by the master's icinga2 (as the nagios user).
NOTIFIED = "/var/lib/icinga2/test-notifications.log"
NOTIFICATIONS = """object User "test" { }
object NotificationCommand "test-record" {
  command = [ "/bin/sh", "-c", "printf '%%s %%s %%s\\\\n' \\"$$1\\" \\"$$2\\" \\"$$3\\" >> %s",
              "sh", "$notification.type$", "$host.name$", "$test_object$" ]
}
apply Notification "test" to Host {
  command = "test-record"
  users = [ "test" ]
  interval = 0
  vars.test_object = "-"
  assign where true
}
apply Notification "test" to Service {
  command = "test-record"
  users = [ "test" ]
  interval = 0
  vars.test_object = "$service.name$"
  assign where true
}
""" % NOTIFIED
# The relay of the outage, with every device of the doc's host answering OK.
ALL_OK = "/etc/vorn-relay-sim-ok.json"
ALL_OK_TABLE = {"devices": {
    sn: {"commands": {command: {"return": 0, "output": "OK - %s\n" % sn}}}
    for sn, command in (("VRN-0042", "check_disk"), ("VRN-0043", "check_fan"),
                        ("VRN-0044", "check_disk"))}}
PARENTS = ("vorn-relay", "agent-health")
HARD = 1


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


def faster(text):
    """The example's intervals FASTER times shorter, in seconds."""
    def shortened(match):
        seconds = int(match.group(2)) * SECONDS[match.group(3)]
        return "%s%g" % (match.group(1), seconds / FASTER)
    return INTERVAL.subn(shortened, text)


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
                                   '  permissions = [ "*" ]\n}\n%s%sEND\n' % (
                                       test_api.password,
                                       service_objects({**SERVICES, **RELAY_STOPPED}, RELAY,
                                                       RELAY), NOTIFICATIONS))
                        master.run("icinga2 feature enable notification")
                    if name in daemons:
                        stop(daemons[name])
                    daemons[name] = icinga_daemon(
                        hosts[name], os.path.join(self.work.name, name + ".log"))
                    wait_until("icinga2 on %s" % name, lambda: hosts[name].listens(5665),
                               seconds=60, interval=0.2)
                    changed.discard(name)

            readback = blocks[-1]
            shortened = False
            for block in blocks[:-1]:
                sets_up = SETS_UP_ICINGA.search(block.text)
                start_changed(but=block.host if sets_up else None)
                if RELAY in daemons and "reschedule-check" in block.text:
                    test_api.proc = daemons[MASTER]
                    test_api.wait_connected(RELAY)
                    forced = time.time()
                out = hosts[block.host].run(block.text, env)
                if os.path.basename(DEPENDENCIES) in block.text:
                    text, count = faster(master.run('cat "$1"', args=[DEPENDENCIES]))
                    self.assertGreaterEqual(count, 6, text)
                    master.run('printf %s "$1" > "$2"', args=[text, DEPENDENCIES])
                    shortened = True
                if sets_up:
                    changed.add(block.host)
                if "icinga2 pki ticket" in block.text:
                    env["TICKET"] = out.strip().splitlines()[-1]

            def read_back():
                return forced_results(hosts[readback.host].run(readback.text), README_RESULTS,
                                      forced)
            self.assertTrue(shortened, "no block copies %s" % DEPENDENCIES)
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

            self.one_alert_per_outage(master, agent, daemons[RELAY], test_api)

    def one_alert_per_outage(self, master, agent, agent_daemon, api):
        """The example's dependencies on the real daemons: a relay that dies pages once, for
        vorn-relay, and once more when it is back; an agent that is gone pages once, for
        agent-health. None of the device services notifies."""
        devices = list(README_RESULTS)
        marks = []

        def services():
            return {item["attrs"]["name"]: item["attrs"]
                    for item in api.api("GET", "/v1/objects/services")["results"]
                    if item["attrs"]["host_name"] == RELAY}

        def force(names):
            for name in names:
                api.api("POST", "/v1/actions/reschedule-check",
                        {"type": "Service", "force": True,
                         "filter": 'service.name == "%s"' % name})

        # Each service's parents, by the example's dependencies.
        parents = {}
        for item in api.api("GET", "/v1/objects/dependencies")["results"]:
            attrs = item["attrs"]
            if attrs["child_host_name"] == RELAY:
                parents.setdefault(attrs["child_service_name"], []).append(
                    attrs["parent_service_name"])

        def settled(states, since):
            """The services' attributes once each is in its HARD `states[name]` by a check
            that ended after `since`.

            Icinga 2 schedules the next attempt of a check run on an agent only when its result
            comes in; until then it holds the check back for the command's time limit and 30 s
            more (3.5 min for a device, 1 min for vorn-relay, against retries of 6 s and 4.5 s
            here). It sets that hold after sending the check, so a result that is processed
            before the hold is set leaves it in place, and no attempt follows for the whole
            hold. A service whose next attempt Icinga holds back past the attempt's due time
            (its last result's end and its interval) is forced then, as Icinga schedules it
            otherwise: never earlier, and only once its parents are settled (in their HARD
            `states`, or HARD): the order of the parents' and the children's HARD states is
            decided by the example's intervals, not by these forced attempts."""
            seen, forced_at = {}, {}

            def is_settled(name):
                attrs = seen[name]
                result = attrs["last_check_result"]
                if name not in states:
                    return attrs["state_type"] == HARD
                return bool(result and result["execution_end"] >= since and
                            (attrs["state"], attrs["state_type"]) == (states[name], HARD))

            def held_back(name, now):
                attrs = seen[name]
                result = attrs["last_check_result"]
                if not result or forced_at.get(name) == result["execution_end"]:
                    return False
                interval = attrs["retry_interval" if attrs["state_type"] != HARD
                                 else "check_interval"]
                due = result["execution_end"] + interval
                return now > due + 1 and attrs["next_check"] > due + 2

            def ready():
                seen.update(services())
                now = time.time()
                pending = [name for name in states if not is_settled(name)]
                for name in pending:
                    if held_back(name, now) and all(is_settled(p) for p in parents.get(name, [])):
                        forced_at[name] = seen[name]["last_check_result"]["execution_end"]
                        force([name])
                return None if pending else dict(seen)
            try:
                return wait_until("HARD states %s" % states, ready, seconds=90, interval=0.5)
            except AssertionError as e:
                raise AssertionError("%s; forced when held back: %s; they are %s" % (
                    e, sorted(forced_at), {
                        name: {key: seen[name][key] for key in (
                            "state", "state_type", "check_attempt", "max_check_attempts",
                            "last_reachable", "next_check", "last_check_result")}
                        for name in states})) from None

        def sent():
            path = master.path(NOTIFIED)
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return [tuple(line.split(" ", 2)) for line in f.read().splitlines()]

        def notified():
            """The notifications (type, object) sent since the last call, in order. A custom
            notification of every object of the relay host marks where they end: Icinga 2
            keeps each object's notifications in order, also those it keeps back in its first
            half minute, until it knows that no other master sends them."""
            for kind in ("Host", "Service"):
                api.api("POST", "/v1/actions/send-custom-notification",
                        {"type": kind, "filter": 'host.name == "%s"' % RELAY, "force": True,
                         "author": "test", "comment": "mark"})
            marks.append(len(api.api("GET", "/v1/objects/notifications")["results"]))

            def marked():
                lines = sent()
                return lines if sum(kind == "CUSTOM" for kind, *_ in lines) == sum(marks) else None
            lines = wait_until("the marks of every object", marked, seconds=60, interval=0.5)
            since = notified.seen
            notified.seen = len(lines)
            return [(kind, name) for kind, _host, name in lines[since:] if kind != "CUSTOM"]
        notified.seen = 0

        def relay():
            agent.start(["vorn-relay-sim", "--devices", ALL_OK, "--quiet"],
                        os.path.join(self.work.name, "sim-ok.log"))
            wait_until("the relay", lambda: agent.listens(3080))

        # Every service OK and HARD, and what the set-up sent is behind the first mark.
        agent.run('printf %s "$1" > "$2"', args=[json.dumps(ALL_OK_TABLE), ALL_OK])
        started = time.time()
        relay()
        force(devices + list(PARENTS))
        found = settled({name: 0 for name in devices + list(PARENTS)}, started)
        with self.subTest(probe="vorn-relay's command line"):
            result = found["vorn-relay"]["last_check_result"]
            self.assertEqual((result["command"], result["check_source"]), (RELAY_PROBE, RELAY),
                             result)
            self.assertRegex(result["output"], r"^TCP OK - [0-9.]+ second response time on "
                             r"127\.0\.0\.1 port 3080$", result)
        with self.subTest(check="agent-health on the master"):
            self.assertEqual(found["agent-health"]["last_check_result"]["check_source"],
                             MASTER)
        notified()

        # The relay dies. The devices are checked at once, their worst case: the first of
        # their attempts comes before vorn-relay's check.
        outage = time.time()
        agent.stop_listener(3080)
        force(devices)
        found = settled({"vorn-relay": 2, **{name: 3 for name in devices}}, outage)
        self.assertEqual(found["vorn-relay"]["last_check_result"]["output"],
                         "connect to address 127.0.0.1 and port 3080: Connection refused")
        with self.subTest(outage="the relay stopped"):
            self.assertEqual(notified(), [("PROBLEM", "vorn-relay")])
        restarted = time.time()
        relay()
        settled({"vorn-relay": 0}, restarted)
        force(devices)
        settled({name: 0 for name in devices}, restarted)
        with self.subTest(outage="the relay started again"):
            self.assertEqual(notified(), [("RECOVERY", "vorn-relay")])

        # The agent is gone. In its first 5 minutes the master makes no result of a check whose
        # agent is not connected (later an UNKNOWN at once, vorn-relay's first attempt): here
        # vorn-relay and the devices stay as they were, and agent-health alone notifies.
        gone = time.time()
        stop(agent_daemon)
        settled({"agent-health": 2}, gone)
        force(devices + ["vorn-relay"])
        with self.subTest(outage="the agent"):
            self.assertEqual(notified(), [("PROBLEM", "agent-health")])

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
