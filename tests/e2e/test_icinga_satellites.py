# SPDX-License-Identifier: Apache-2.0
"""The packaged check_vorn under Icinga 2 in three tiers, running for real: a master, a
satellite zone of two endpoints and two agents on relay hosts, five hosts on one bridge, set
up by docs/icinga2-satellites.md's blocks as printed (Icinga's own node setup and tickets).
The checks run on the agents, scheduled by the satellites, and their results reach the
master. Then one satellite stops: the other takes the whole zone over, and no service goes
unchecked for longer than the page says; started again, the two share the zone as before."""

import json
import os
import re
import secrets
import shutil
import time
import unittest

from fake_relay import NOT_CONNECTED_TEXT, requires
from fleet import Fleet, start_icinga
from multihost import IcingaApi, stop, wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for

MASTER = "master.example.org"
SAT1, SAT2 = "satellite1.example.org", "satellite2.example.org"
RELAY1, RELAY2 = "relay1.example.org", "relay2.example.org"
SATELLITES = (SAT1, SAT2)
# The last byte of each host's address on the bridge.
HOSTS = {MASTER: 1, SAT1: 11, SAT2: 12, RELAY1: 21, RELAY2: 22}
# A block that configures icinga2 on its host: the test (re)starts icinga2 there before any
# block on another host, as the page says.
SETS_UP_ICINGA = re.compile(r"^icinga2 node setup |^(cat|mkdir|install) .*/etc/icinga2/zones",
                            re.M)
TICKET_LINE = re.compile(r"^(\S+) (\S+)$", re.M)

# What the page's simulated relays answer, by host and service of its apply rule:
# (state, output, perfdata)
RESULTS = {
    RELAY1 + "!vorn-disk-0042": (1, "WARNING - /data is 91% full", ["data=91%;85;95;0;100"]),
    RELAY1 + "!vorn-fan-0043": (0, "OK - fan at 40%", ["fan=40%;70;90"]),
    RELAY1 + "!vorn-disk-0044": (3, NOT_CONNECTED_TEXT, []),
    RELAY2 + "!vorn-disk-0051": (0, "OK - /data is 40% full", ["data=40%;85;95;0;100"]),
    RELAY2 + "!vorn-fan-0052": (2, "CRITICAL - fan stopped", ["fan=0%;70;90"]),
    RELAY2 + "!vorn-disk-0053": (3, NOT_CONNECTED_TEXT, []),
}
# The page's bound: a service goes unchecked at most its check interval plus the 10 s in
# which the remaining satellite takes the zone over. The page's services: a minute.
CHECK_INTERVAL = 60
TAKE_OVER = 10
# What a check and its way to the master add: the plugin's run on the agent against the
# simulator (milliseconds), the cluster messages over the bridge, the scheduler's wake-up.
SLACK = 3
# How long before a check is due the test stops its satellite: icinga2 takes a moment to end.
STOP_LEAD = 3


class BehindSatellites(unittest.TestCase):
    def setUp(self):
        self.work = work_folder()
        self.addCleanup(self.work.cleanup)

    @requires(shutil.which("icinga2"), "icinga2-bin")
    @requires(shutil.which("curl"), "curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_satellites_in_ha_schedule_the_agents_checks_and_take_over_for_each_other(self):
        started = time.monotonic()
        blocks = blocks_for("icinga2-satellites.md")
        with Fleet(self.work.name, DEB, HOSTS, with_sim=(RELAY1, RELAY2)) as fleet:
            daemons, changed, tickets = {}, set(), {}
            password = secrets.token_urlsafe(24)
            cafile = fleet[MASTER].path("/var/lib/icinga2/certs/ca.crt")
            api = {name: IcingaApi(fleet.names[name], cafile, "test", password)
                   for name in (MASTER, *SATELLITES)}

            def start(name):
                if name in daemons:
                    stop(daemons[name])
                daemons[name] = start_icinga(fleet[name],
                                             os.path.join(self.work.name, name + ".log"))
                wait_until("icinga2 on %s" % name, lambda: fleet[name].listens(5665),
                           seconds=60, interval=0.2)
                if name in api:
                    api[name].proc = daemons[name]
                    api[name].log = lambda: self.log_of(name)

            def start_changed(but):
                for name in sorted(changed - {but}):
                    if name == MASTER:
                        # The test's own ApiUser, synced with the satellite zone, so that the
                        # test may also ask each satellite what it holds.
                        fleet[MASTER].run(
                            "cat > /etc/icinga2/zones.d/satellite/test.conf <<'END'\n"
                            'object ApiUser "test" {\n  password = "%s"\n'
                            '  permissions = [ "*" ]\n}\nEND\n' % password)
                    start(name)
                    changed.discard(name)

            reschedule, readback = blocks[-2:]
            self.assertIn("/v1/actions/reschedule-check", reschedule.text)
            self.assertIn("/v1/objects/services", readback.text)
            for block in blocks[:-2]:
                sets_up = SETS_UP_ICINGA.search(block.text)
                start_changed(but=block.host if sets_up else None)
                if block.host in (RELAY1, RELAY2) and sets_up:
                    # The agent's certificate request goes through the satellite to the
                    # master: both satellites are connected to the master first, and each
                    # runs the master's configuration, not about to restart for it (a
                    # restart resets the agent's TLS handshake).
                    self.wait_connected(api[MASTER], SATELLITES)
                    for satellite in SATELLITES:
                        self.wait_synced(fleet, api[satellite], satellite)
                env = {"TICKET": tickets[block.host]} if block.host in tickets else {}
                try:
                    out = fleet[block.host].run(block.text, env)
                except AssertionError as e:
                    raise AssertionError("%s\n%s" % (e, "\n".join(
                        "--- icinga2 on %s:\n%s" % (name, self.log_of(name))
                        for name in (MASTER, *SATELLITES) if name in daemons))) from None
                if sets_up:
                    changed.add(block.host)
                if "icinga2 pki ticket" in block.text:
                    tickets = dict(TICKET_LINE.findall(out))
                    self.assertEqual(set(tickets), set(HOSTS) - {MASTER}, out)
            start_changed(but=None)
            for satellite in SATELLITES:
                self.wait_connected(api[satellite], {RELAY1, RELAY2, MASTER} |
                                    (set(SATELLITES) - {satellite}))
            split = self.wait_split(api)
            self.assertEqual(set(split), set(RESULTS), split)
            self.assertEqual(set(split.values()), set(SATELLITES), split)
            # A node takes another's schedule only for times a minute after its own start:
            # forced before that, the satellites would not take the master's new schedule.
            for satellite in SATELLITES:
                self.wait_first_minute(api[satellite])

            forced = time.time()
            fleet[MASTER].run(reschedule.text)

            def read_back():
                out = json.loads(fleet[MASTER].run(readback.text))
                if "results" not in out:
                    raise AssertionError("the page's read-back answered: %s" % out)
                done = {item["name"]: item["attrs"]["last_check_result"]
                        for item in out["results"] if item["attrs"]["last_check"] >= forced}
                return done if set(done) == set(RESULTS) else None
            results = wait_until("the page's read-back of the forced checks", read_back,
                                 seconds=30, interval=0.5)
            for name, (state, output, perfdata) in RESULTS.items():
                with self.subTest(service=name):
                    result = results[name]
                    self.assertEqual((result["state"], result["output"],
                                      result["performance_data"] or [],
                                      result["check_source"], result["scheduling_source"]),
                                     (state, output, perfdata, name.split("!")[0],
                                      split[name]), result)
            print("set up and first checks: %.1f s" % (time.monotonic() - started))

            # One satellite stops, as `systemctl stop icinga2` stops it: right before the next
            # check of one of its services is due, so that the check falls into the time in
            # which no satellite schedules it. Until it has ended, it still runs checks.
            # A check due too soon for that is due again a check interval later.
            soon = time.time() + STOP_LEAD
            due, due_at = min(((name, attrs["next_check"] + (
                                CHECK_INTERVAL if attrs["next_check"] <= soon else 0))
                               for name, attrs in self.services(api[SAT2]).items()
                               if split[name] == SAT2), key=lambda item: item[1])
            wait_until("the next check of %s" % due, lambda: time.time() >= due_at - STOP_LEAD,
                       seconds=CHECK_INTERVAL + SLACK)
            stopping = time.time()
            stop(daemons[SAT2])
            stopped = time.time()
            self.assertLess(stopped, due_at, "%s took %.1f s to end" % (SAT2, stopped - stopping))
            before = self.checked_after(api[MASTER], 0)
            taken = self.wait_split(api, [SAT1], seconds=TAKE_OVER + 2 * SLACK)
            take_over = time.time() - stopped
            self.assertEqual(set(taken.values()), {SAT1}, taken)
            self.assertLessEqual(take_over, TAKE_OVER + SLACK)
            after = self.wait_checked(api, [SAT1], "a check of every service after %s stopped"
                                      % SAT2, stopped, CHECK_INTERVAL + TAKE_OVER + 2 * SLACK)
            gaps = self.gaps(before, after)
            print("%s stopped: %s held the whole zone after %.1f s; the longest a service went "
                  "unchecked: %.1f s (%s), %.1f s past its check interval" % (
                      SAT2, SAT1, take_over, max(gaps.values()), max(gaps, key=gaps.get),
                      max(gaps.values()) - CHECK_INTERVAL))
            print("%s ended %.1f s after its SIGTERM; %s, due %.1f s after that, was checked "
                  "%.1f s after it" % (SAT2, stopped - stopping, due, due_at - stopped,
                                       after[due]["execution_start"] - stopped))
            for name in RESULTS:
                with self.subTest(unchecked=name):
                    self.assertEqual(after[name]["scheduling_source"], SAT1, after[name])
                    self.assertLessEqual(gaps[name], CHECK_INTERVAL + TAKE_OVER + SLACK)
            # Each service checked when due, or at once after the take-over when it fell due
            # before it: the check due right after the stop among them.
            for name in RESULTS:
                with self.subTest(when_due=name):
                    self.assertLessEqual(after[name]["execution_start"], SLACK + max(
                        before[name]["execution_start"] + CHECK_INTERVAL, stopped + take_over))

            # Started again: the two share the zone as before. The returning satellite
            # schedules the first checks of its share itself (when, depends on Icinga's
            # release: it is reported); the page's forced checks, once it has run a minute,
            # show each satellite running its share again.
            restarted = time.time()
            start(SAT2)
            self.wait_connected(api[SAT1], {SAT2})
            connected = time.time()
            shared = self.wait_split(api, seconds=TAKE_OVER + 2 * SLACK)
            share_back = time.time() - connected
            self.assertEqual(shared, split)
            self.assertLessEqual(share_back, TAKE_OVER + SLACK)
            own = self.services(api[SAT2])
            first = max(own[name]["next_check"] for name in RESULTS if split[name] == SAT2)
            print("%s started again: connected after %.1f s, its share back %.1f s later; the "
                  "last of its share's first checks due %.1f s after that" % (
                      SAT2, connected - restarted, share_back, first - connected - share_back))
            self.wait_first_minute(api[SAT2])
            forced = time.time()
            fleet[MASTER].run(reschedule.text)
            again = self.wait_checked(
                api, SATELLITES, "the forced checks, each by its satellite, after %s's return"
                % SAT2, forced, 30, lambda name, r: r["scheduling_source"] == split[name])
            for name, (state, output, _perfdata) in RESULTS.items():
                with self.subTest(again=name):
                    self.assertEqual((again[name]["state"], again[name]["output"]),
                                     (state, output), again[name])

            # The package's command a second time, in a global zone, as the page warns: the
            # configuration no longer validates.
            out = fleet[MASTER].run(
                "mkdir -p /etc/icinga2/zones.d/global-templates\n"
                "cp /usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf"
                " /etc/icinga2/zones.d/global-templates/\n"
                "icinga2 daemon -C 2>&1 && echo VALID || echo INVALID\n"
                "rm /etc/icinga2/zones.d/global-templates/check_vorn.conf\n")
            self.assertEqual(out.split()[-1], "INVALID", out)
            self.assertIn("Object 'vorn' of type 'CheckCommand' re-defined", out)
            print("whole test: %.1f s" % (time.monotonic() - started))

    def log_of(self, name):
        with open(os.path.join(self.work.name, name + ".log"), errors="replace") as f:
            return f.read()[-4000:]

    @staticmethod
    def services(api):
        """The page's services as a node's API shows them: name, attributes."""
        return {item["name"]: item["attrs"]
                for item in api.api("GET", "/v1/objects/services")["results"]
                if item["name"] in RESULTS}

    @staticmethod
    def checked_after(api, moment, counts=lambda name, result: True):
        """Each service's last result, once every one has a result that started after
        `moment` and that `counts`."""
        found = {}
        for name, attrs in BehindSatellites.services(api).items():
            result = attrs["last_check_result"]
            if result and result["execution_start"] >= moment and counts(name, result):
                found[name] = result
        return found if set(found) == set(RESULTS) else None

    def wait_checked(self, api, running, what, moment, seconds, counts=lambda name, r: True):
        """Waits for checked_after() on the master; when it does not come, says where each
        service stands: its last result on the master, its schedule on each running
        satellite."""
        try:
            return wait_until(what, lambda: self.checked_after(api[MASTER], moment, counts),
                              seconds=seconds, interval=0.5)
        except AssertionError as e:
            lines = [str(e), "(times from %.1f)" % moment]
            views = {satellite: self.services(api[satellite]) for satellite in running}
            for name, attrs in self.services(api[MASTER]).items():
                result = attrs["last_check_result"] or {"execution_start": 0}
                lines.append("%s: last check %.1f by %s; %s" % (
                    name, result["execution_start"] - moment, result.get("scheduling_source"),
                    ", ".join("on %s next %.1f%s" % (
                        satellite, view[name]["next_check"] - moment,
                        " paused" if view[name]["paused"] else "")
                        for satellite, view in views.items())))
            raise AssertionError("\n".join(lines)) from None

    @staticmethod
    def gaps(before, after):
        """How long each service went unchecked, between its result in `before` and the next
        one, in `after`."""
        return {name: after[name]["execution_start"] - before[name]["execution_start"]
                for name in RESULTS}

    @staticmethod
    def wait_first_minute(api):
        def started():
            status = api.api("GET", "/v1/status/IcingaApplication")["results"][0]["status"]
            return time.time() >= status["icingaapplication"]["app"]["program_start"] + 60
        wait_until("a minute of icinga2 at %s" % api.address, started, seconds=90, interval=0.5)

    @staticmethod
    def wait_connected(api, endpoints, seconds=60):
        def connected():
            try:
                found = api.api("GET", "/v1/objects/endpoints")["results"]
            except OSError:
                # A satellite knows the test's ApiUser only once the master's configuration
                # has reached it, and restarts itself to load it.
                return False
            return set(endpoints) <= {e["attrs"]["name"] for e in found if e["attrs"]["connected"]}
        wait_until("%s connected to %s" % (api.address, ", ".join(sorted(endpoints))),
                   connected, seconds=seconds, interval=0.2)

    @staticmethod
    def wait_synced(fleet, api, satellite, seconds=90):
        """Waits until `satellite` runs the master's configuration of its zone: each file of
        the master's zones.d/satellite arrived as it is there, and the satellite's icinga2
        started after the last of them arrived (it restarts itself to load what it
        receives)."""
        ours = fleet[MASTER].path("/etc/icinga2/zones.d/satellite")
        theirs = fleet[satellite].path("/var/lib/icinga2/api/zones/satellite/_etc")

        def synced():
            arrived = []
            for name in sorted(os.listdir(ours)) if os.path.isdir(ours) else ():
                path = os.path.join(theirs, name)
                if not os.path.exists(path):
                    return False
                with open(os.path.join(ours, name), "rb") as a, open(path, "rb") as b:
                    if a.read() != b.read():
                        return False
                arrived.append(os.stat(path).st_mtime)
            try:
                status = api.api("GET", "/v1/status/IcingaApplication")["results"][0]["status"]
            except OSError:
                return False  # restarting, or not yet knowing the test's ApiUser
            return status["icingaapplication"]["app"]["program_start"] > max(arrived, default=0)
        wait_until("%s running the master's configuration" % satellite, synced,
                   seconds=seconds, interval=0.5)

    @staticmethod
    def wait_split(api, running=SATELLITES, seconds=60):
        """Waits until each service is held by exactly one of the `running` satellites (not
        paused there: the endpoint of the zone that schedules it) and returns which."""
        def held():
            holders = {}
            for satellite in running:
                for name, attrs in BehindSatellites.services(api[satellite]).items():
                    if not attrs["paused"]:
                        holders.setdefault(name, []).append(satellite)
            if set(holders) == set(RESULTS) and all(len(h) == 1 for h in holders.values()):
                return {name: h[0] for name, h in holders.items()}
            return None
        return wait_until("each service held by one of %s" % ", ".join(running), held,
                          seconds=seconds, interval=0.2)


if __name__ == "__main__":
    unittest.main()
