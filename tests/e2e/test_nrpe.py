# SPDX-License-Identifier: Apache-2.0
"""Nagios 4 on the monitoring host, nrpe and the relay on the relay host, set up by the
README's "Relays on other hosts" blocks as printed on hosts of their own (Debian's nagios4 and
nrpe configurations, the package installed): the site's fixed commands in a file of its own
under nrpe.d, one Nagios service per device through the packaged check_vorn_nrpe command,
checked by hand with check_nrpe and forced into Nagios' status. Then the relay stopped and
started again: one notification for the relay service and its recovery, none for the device
services that depend on it. Then the simulator package's vorn_demo_* commands for every kind
of answer. States, outputs and perfdata come from status.dat; notifications from a command
the test gives Debian's contact template, which writes each one to a file.

VORN_RELAY_ROOT makes the relay host a root of its own, of another release or architecture
(scripts/release-root --arch ARCH --include nagios-nrpe-server,iproute2), where the package of
that root's release and architecture, VORN_RELAY_DEB, is installed: its nrpe, simulator and
check_vorn then run there, under qemu-user for another architecture, while Nagios and
check_nrpe are the machine's own."""

import os
import re
import shutil
import subprocess
import time
import unittest

from fake_relay import NOT_CONNECTED_TEXT, SEND_ERROR, requires, timeout_text
from multihost import AGENT_IP, MASTER_IP, FreshHost, RelayHost, stop, wait_until, work_folder
from nagios import NAGIOS, force_and_wait, read_status
from package_root import DEB, PackageRoot
from readme_blocks import blocks_for

RELAY_ROOT = os.environ.get("VORN_RELAY_ROOT") or None
RELAY_DEB = os.environ.get("VORN_RELAY_DEB") or DEB
NRPE = shutil.which("nrpe") or "/usr/sbin/nrpe"
CHECK_NRPE = "/usr/lib/nagios/plugins/check_nrpe"
MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
STATUS = "/var/lib/nagios4/status.dat"
COMMAND_FILE = "/var/lib/nagios4/rw/nagios.cmd"

# What the README's simulated relay answers, by service: (state, output, perfdata)
README_RESULTS = {
    "vorn-disk-0042": (1, "WARNING - /data is 91% full", "data=91%;85;95;0;100"),
    "vorn-fan-0043": (0, "OK - fan at 40%", "fan=40%;70;90"),
    "vorn-disk-0044": (3, NOT_CONNECTED_TEXT, ""),
}

# The package's vorn_demo_* commands, from the built-in devices:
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
# The relay service's probe on the README's relay.
RELAY_OK = re.compile(r"TCP OK - \d+\.\d{3} second response time on 127\.0\.0\.1 port 3080$")
RELAY_STOPPED = {
    "relay stopped": ("check_vorn_nrpe!vorn_demo_ok", 3, SEND_ERROR + "Bad Connection", "", ""),
}

# The test's own services beside the README's, checked only when forced, and silent.
TEST_SERVICE = """define service {
    use                    generic-service
    host_name              %s
    service_description    %s
    check_command          %s
    active_checks_enabled  0
    max_check_attempts     1
    notifications_enabled  0
}
"""

# Each notification a line of the file: type, host, service (or "host"), state.
NOTIFICATIONS = "/var/lib/nagios4/vorn-test-notifications"
NOTIFY = """define command {
    command_name  vorn-test-notify-service
    command_line  /bin/echo "$NOTIFICATIONTYPE$ $HOSTNAME$ $SERVICEDESC$ $SERVICESTATE$" >> %(file)s
}
define command {
    command_name  vorn-test-notify-host
    command_line  /bin/echo "$NOTIFICATIONTYPE$ $HOSTNAME$ host $HOSTSTATE$" >> %(file)s
}
""" % {"file": NOTIFICATIONS}
# Debian's contact template (nagiosadmin's, whom generic-service notifies) notifies through
# the test's commands instead of mail. The unit of every interval is 10 s instead of 60 s:
# all the shipped templates' intervals shrink alike, so their order stays theirs, and the
# outage takes seconds, not minutes. The status file is written every second.
SECONDS_PER_INTERVAL = 10
MASTER_SET_UP = (
    "sed -i 's/notify-service-by-email/vorn-test-notify-service/; "
    "s/notify-host-by-email/vorn-test-notify-host/' /etc/nagios4/objects/templates.cfg && "
    "grep -q vorn-test-notify-service /etc/nagios4/objects/templates.cfg && "
    "sed -i 's/^interval_length=60$/interval_length=%d/; "
    "s/^status_update_interval=.*/status_update_interval=1/' /etc/nagios4/nagios.cfg && "
    "grep -qx interval_length=%d /etc/nagios4/nagios.cfg" % ((SECONDS_PER_INTERVAL,) * 2))
RELAY_SERVICE = "vorn-relay"
STATE_NAMES = {0: "OK", 1: "WARNING", 2: "CRITICAL", 3: "UNKNOWN"}
# Debian's linux-server host template checks a host with check_ping as the nagios user. Debian
# 13's ping has no file capability: it pings through ICMP datagram sockets, which the kernel
# allows the groups in net.ipv4.ping_group_range, the range linux-sysctl-defaults (which
# iputils-ping recommends) sets at boot. A new network namespace starts at "1 0", no group,
# and there the relay host turns DOWN: then its services turn HARD on their first failed check
# and Nagios sends none of their notifications, the relay service's included.
PING_GROUP_RANGE = "/proc/sys/net/ipv4/ping_group_range"
BOOTED_PING_GROUPS = "0 2147483647"


def in_network_of_its_own():
    """Whether this process runs in a network namespace that its parent does not (the isolated
    wrapper's, made for the test): one whose settings the test may change."""
    return os.stat("/proc/self/ns/net").st_ino != os.stat(
        "/proc/%d/ns/net" % os.getppid()).st_ino


def read_host_status(path, host):
    """The hoststatus block of a host in a Nagios status file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for block in re.findall(r"^hoststatus \{\n(.*?)^\s*\}$", f.read(), re.M | re.S):
            found = dict(line.strip().partition("=")[::2] for line in block.splitlines()
                         if "=" in line)
            if found.get("host_name") == host:
                return found
    raise AssertionError("no status of host %s" % host)

# A block that configures a daemon of its host (the README restarts it after those, before
# any other block), and how Debian's service starts it.
SETS_UP = re.compile(r"/etc/nagios4?/")
DAEMONS = {
    # Debian's unit removes a command pipe left behind; the lock file's folder is made here
    # as a boot would.
    MASTER: "mkdir -p /run/nagios4 && chown nagios:nagios /run/nagios4 && "
            "rm -f %s && exec %s /etc/nagios4/nagios.cfg" % (COMMAND_FILE, NAGIOS),
    # The pid file's folder as the package's tmpfiles.d entry makes it at boot (a root made
    # for the test has not booted).
    RELAY: "mkdir -p /run/nagios && chown nagios:nagios /run/nagios && "
           "exec %s -c /etc/nagios/nrpe.cfg -f" % NRPE,
}
CHECKS = {MASTER: (NAGIOS, "-v", "/etc/nagios4/nagios.cfg"), RELAY: None}
PORTS = {MASTER: None, RELAY: 5666}


class ThroughNrpe(unittest.TestCase):
    @requires(os.path.exists(NAGIOS), "nagios4-core")
    @requires(os.path.exists(NRPE) and os.path.exists(CHECK_NRPE),
              "nagios-nrpe-server and nagios-nrpe-plugin")
    @requires(RELAY_ROOT is None or os.path.exists(os.path.join(RELAY_ROOT, NRPE.lstrip("/"))),
              "nagios-nrpe-server in the relay host's root")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_readme_set_up_asks_nrpe_on_the_relay_host(self):
        pkg = PackageRoot()
        self.addCleanup(pkg.cleanup)
        with open(pkg.nrpe_cfg) as f:
            self.assertNotIn("$ARG", f.read(), "the shipped commands take no arguments")
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = blocks_for("nrpe.md")
        with RelayHost() as relay_host, \
                FreshHost(MASTER, work.name, DEB, NAMES) as master, \
                FreshHost(RELAY, work.name, RELAY_DEB, NAMES, relay_host.name,
                          RELAY_ROOT) as relay:
            hosts = {MASTER: master, RELAY: relay}
            # The monitoring host's network (the test's) as a booted Debian host has it, for
            # its host checks.
            if in_network_of_its_own():
                with open(PING_GROUP_RANGE, "w") as f:
                    f.write(BOOTED_PING_GROUPS + "\n")
            # Each host runs the package of its own architecture, installed by dpkg there.
            for host, deb in [(master, DEB), (relay, RELAY_DEB)]:
                arch = subprocess.run(["dpkg-deb", "-f", deb, "Architecture"], check=True,
                                      capture_output=True, text=True).stdout.strip()
                self.assertEqual(host.run("dpkg --print-architecture; dpkg-query -W -f "
                                          "'${Architecture}\\n' monitoring-plugin-vorn"),
                                 "%s\n%s\n" % (arch, arch))
            daemons, changed = {}, set()

            def start_changed(but):
                for name in sorted(changed - {but}):
                    host = hosts[name]
                    if name == MASTER:
                        host.run("cat > /etc/nagios4/conf.d/test.cfg <<'END'\n%s%sEND\n" % (
                            NOTIFY, "".join(TEST_SERVICE % (RELAY, service, command)
                                            for service, (command, *_)
                                            in {**SERVICES, **RELAY_STOPPED}.items())))
                        host.run(MASTER_SET_UP)
                    if CHECKS[name]:
                        host.run(" ".join(CHECKS[name]))
                    if name in daemons:
                        stop(daemons[name])
                    daemons[name] = host.start(["sh", "-c", DAEMONS[name]],
                                               os.path.join(work.name, name + ".log"))
                    if name == MASTER:
                        wait_until("Nagios on %s" % name, lambda: os.path.exists(
                            host.path(STATUS)) and os.path.exists(host.path(COMMAND_FILE)))
                    else:
                        wait_until("nrpe on %s" % name, lambda: host.listens(PORTS[name]))
                    changed.discard(name)

            by_hand = None
            for block in blocks:
                sets_up = SETS_UP.search(block.text)
                start_changed(but=block.host if sets_up else None)
                if "SCHEDULE_FORCED_SVC_CHECK" in block.text:
                    forced = int(time.time())
                out = hosts[block.host].run(block.text)
                if sets_up:
                    changed.add(block.host)
                if "check_nrpe" in block.text:
                    by_hand = out
            self.assertEqual(by_hand, "WARNING - /data is 91% full|data=91%;85;95;0;100\n"
                                      "exit status 1\n")

            def forced_results():
                found = read_status(master.path(STATUS))
                done = {n: found[n] for n in [RELAY_SERVICE, *README_RESULTS] if n in found
                        and int(found[n].get("last_check", "0")) >= forced}
                return done if len(done) == len(README_RESULTS) + 1 else None
            results = wait_until("the README's forced checks in Nagios' status",
                                 forced_results, seconds=60, interval=0.5)
            for name, (state, output, perfdata) in README_RESULTS.items():
                with self.subTest(service=name):
                    s = results[name]
                    self.assertEqual((s["current_state"], s["plugin_output"],
                                      s["performance_data"]), (str(state), output, perfdata), s)
            relay_result = results[RELAY_SERVICE]
            self.assertEqual(relay_result["current_state"], "0", relay_result)
            self.assertRegex(relay_result["plugin_output"], RELAY_OK)

            def write(path, text):
                # Into the pipe as the host sees it: the overlay's pipe is not the one in the
                # folder below it.
                master.run("cat > %s <<'END'\n%sEND\n" % (path, text))
            self.relay_outage(master, relay, blocks, write)

            # The simulator package's demo commands, from the built-in devices.
            relay.stop_listener(3080)
            sim = relay.start(["vorn-relay-sim", "--quiet"], os.path.join(work.name, "sim.log"))
            wait_until("the built-in relay", lambda: relay.listens(3080))
            status = master.path(STATUS)
            found = force_and_wait(self, status, COMMAND_FILE, SERVICES, RELAY, write)
            stop(sim)
            found.update(force_and_wait(self, status, COMMAND_FILE, RELAY_STOPPED, RELAY, write))
            for name, (_command, state, output, long_output, perfdata) in {
                    **SERVICES, **RELAY_STOPPED}.items():
                with self.subTest(service=name):
                    s = found[name]
                    self.assertEqual((s["current_state"], s["plugin_output"],
                                      s["long_plugin_output"], s["performance_data"]),
                                     (str(state), output, long_output, perfdata), s)

    def relay_outage(self, master, relay, blocks, write):
        """Stops the README's relay and starts it again as its block does; asserts the
        notifications of that time: the relay service's problem and recovery, no other."""
        status = master.path(STATUS)
        devices = list(README_RESULTS)

        def services():
            return read_status(status)

        def hard(found, names):
            return all(n in found and found[n]["state_type"] == "1" for n in names)

        def notifications():
            """The relay host's notifications (Debian's localhost services have their own)."""
            try:
                with open(master.path(NOTIFICATIONS)) as f:
                    lines = [line.split(" ", 2) for line in f]
            except FileNotFoundError:
                return []
            return [tuple([kind] + rest.split()) for kind, host, rest in lines if host == RELAY]

        # The README's forced checks leave the device services SOFT; their retries make them
        # HARD and send their notifications (the WARNING, the not connected): those come first.
        wait_until("the README's services in HARD states", lambda: hard(
            services(), [RELAY_SERVICE, *devices]), seconds=10 * SECONDS_PER_INTERVAL)
        before = len(notifications())

        def force(names):
            now = int(time.time())
            write(COMMAND_FILE, "".join("[%d] SCHEDULE_FORCED_SVC_CHECK;%s;%s;%d\n" % (
                now, RELAY, name, now) for name in names))

        relay.stop_listener(3080)
        stopped = int(time.time())
        # The device services that were OK, or UNKNOWN as the stop makes them, checked first,
        # at once: their first failed checks are SOFT, and the order of their HARD states and
        # the relay service's comes from the templates alone. A device service in a HARD
        # WARNING or CRITICAL state turns UNKNOWN as HARD at once (Nagios has no SOFT state
        # between two problem states), so only a check of the relay service before it keeps
        # its notification back: checked once the relay service is HARD.
        in_problem = [n for n, (state, *_) in README_RESULTS.items() if state in (1, 2)]
        force([n for n in devices if n not in in_problem])
        seen = {}

        def relay_down():
            seen.update(services()[RELAY_SERVICE])
            return int(seen["last_check"]) >= stopped and seen["current_state"] == "2"
        try:
            wait_until("the relay service HARD after the stop", relay_down,
                       seconds=5 * SECONDS_PER_INTERVAL, interval=0.5)
        except AssertionError as e:
            raise AssertionError("%s (stopped at %d); it is %r" % (e, stopped, seen)) from None
        force(in_problem)

        def down():
            found = services()
            done = all(int(found[n]["last_check"]) >= stopped for n in [RELAY_SERVICE, *devices])
            return found if done and hard(found, [RELAY_SERVICE, *devices]) else None
        found = wait_until("the relay service and the device services HARD after the stop", down,
                           seconds=10 * SECONDS_PER_INTERVAL, interval=0.5)
        # The relay host stayed UP (a failed service check has Nagios check its host): the
        # services' states and notifications are their own, not those of a host that is gone.
        host = read_host_status(status, RELAY)
        self.assertEqual((host["has_been_checked"], host["current_state"]), ("1", "0"), host)
        self.assertEqual((found[RELAY_SERVICE]["current_state"],
                          found[RELAY_SERVICE]["plugin_output"]),
                         ("2", "connect to address 127.0.0.1 and port 3080: Connection refused"))
        for name in devices:
            with self.subTest(service=name):
                s = found[name]
                self.assertEqual((s["current_state"], s["plugin_output"]),
                                 ("3", SEND_ERROR + "Bad Connection"), s)
                # The relay service reached its HARD state first (a device service already
                # UNKNOWN has no change of state).
                if int(s["last_hard_state_change"]) >= stopped:
                    self.assertLessEqual(int(found[RELAY_SERVICE]["last_hard_state_change"]),
                                         int(s["last_hard_state_change"]), s)
        problem = [("PROBLEM", RELAY_SERVICE, "CRITICAL")]
        self.assertEqual(notifications()[before:], problem)

        # Started again as the README starts it.
        for block in blocks:
            if block.page == "relay-hosts.md" and block.host == RELAY:
                relay.run(block.text)
        wait_until("the README's relay", lambda: relay.listens(3080))
        recovery = ("RECOVERY", RELAY_SERVICE, "OK")
        wait_until("the relay service's recovery", lambda: recovery in notifications()[before:],
                   seconds=5 * SECONDS_PER_INTERVAL, interval=0.5)
        found = force_and_wait(self, status, COMMAND_FILE, devices, RELAY, write)
        for name, (state, output, _perfdata) in README_RESULTS.items():
            with self.subTest(service=name):
                s = found[name]
                self.assertEqual((s["current_state"], s["plugin_output"]), (str(state), output),
                                 s)
        # One recovery, the relay's. A device service that was in a problem state before the
        # stop changes from UNKNOWN back to it, a new HARD state with the relay service OK
        # again: Nagios notifies it once more, as it notifies every change of a problem state.
        again = [("PROBLEM", n, STATE_NAMES[state]) for n, (state, *_) in README_RESULTS.items()
                 if n in in_problem]
        self.assertEqual(notifications()[before:], problem + [recovery] + again)


if __name__ == "__main__":
    unittest.main()
