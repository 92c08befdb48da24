# SPDX-License-Identifier: Apache-2.0
"""Zabbix end to end on two hosts, each with the package installed (multihost.FreshHost): the
README's Zabbix blocks as printed, then the checks' states and texts as the Zabbix server keeps
them, in its database.

The relay host runs the README's relay, and the release's zabbix_agent2 as Debian's service
runs it (its own configuration with the README's site file, as the zabbix user; a /tmp of its
own, where it keeps its control socket). The monitoring host runs what Zabbix's documentation
has an admin set up: PostgreSQL with Zabbix's schema, zabbix_server on Debian's configuration
as the README leaves it (plus a file of the test's that names the database's socket), and the
frontend, served by PHP's built-in server at the address Debian's web server would give it,
its zabbix.conf.php written by the test. The README's API block gets an API token of the
frontend's first user (the default one of a new installation, made by the test as an admin
would in the frontend).

The template's intervals are set short on the host (host macros) and the server told to read
its configuration again (zabbix_server -R config_cache_reload), as an admin who does not
want to wait for the schedule would; the checks' interval and the relay probe's keep the
ratio the template ships with. Everything else is the template as shipped.

Then the relay dies on the relay host: the relay's problem opens, and no check's problem opens
or closes, though every check turns UNKNOWN; the relay started again, its problem is
resolved and every check is back in its state, with the problems it had before."""


import os
import re
import shutil
import time
import unittest

from fake_relay import requires
from multihost import AGENT_IP, MASTER_IP, FreshHost, RelayHost, wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for
from zabbix import (AGENT2, CHECKS, FRONTEND, MASTER, PHP, PHP_PGSQL, POSTGRES, PROBLEMS,
                    RELAY, SERVER, SITE_CONF, WAIT, ZabbixServer, api, setting)

NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
# The problem the template raises when the relay does not answer its probe.
RELAY_PROBLEM = "check_vorn: relay down"


class ThroughZabbixServer(ZabbixServer, unittest.TestCase):
    @requires(os.path.exists(SERVER) and os.path.isdir(FRONTEND) and POSTGRES and
              os.path.exists(PHP) and PHP_PGSQL, "zabbix-server-pgsql, zabbix-frontend-php, "
              "php-cli, php-pgsql and postgresql")
    @requires(os.path.exists(AGENT2), "zabbix-agent2")
    @requires(shutil.which("jq") and shutil.which("curl"), "jq and curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_readme_set_up_brings_the_states_into_zabbix(self):
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = blocks_for("zabbix.md")
        with RelayHost() as relay_host, \
                FreshHost(MASTER, work.name, DEB, NAMES) as master, \
                FreshHost(RELAY, work.name, DEB, NAMES, relay_host.name) as relay:
            self.master = master
            hosts = {MASTER: master, RELAY: relay}
            self.sockets = os.path.join(work.name, "db")

            session, _ = self.run_blocks(blocks, hosts, work.name)
            self.add_test_checks(relay, work.name)
            self.start_agent(relay, work.name)

            # The template's intervals short on the relay host's host, the relay probe's
            # shortened in the same ratio as the checks', then the server told.
            hostid = api("host.get", {"filter": {"host": [RELAY]}}, session)[0]["hostid"]
            self.short_intervals(hostid, session)
            self.reload()
            try:
                wait_until("the checks discovered",
                           lambda: len(self.check_items(hostid)) == len(CHECKS),
                           seconds=WAIT, interval=1)
                self.reload()
                found = wait_until("the states and texts in the server's database",
                                   lambda: self.results(hostid), seconds=WAIT, interval=1)
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (e, self.diagnosis(work.name, hostid)))
            # The time limits along the chain: before 7.0 the agent's Timeout (the guide's
            # site file) and the server's (the guide's), from 7.0 on each item's own, which
            # must be the agent's of 6.0, above the check's worst case.
            with open(relay.path(SITE_CONF)) as f:
                timeout = setting("Timeout", f.read())
            if int(api("apiinfo.version", {}).split(".")[0]) >= 7:
                self.assertEqual({r["timeout"] for r in self.check_items(hostid)},
                                 {timeout + "s"})
            else:
                with open(master.path("/etc/zabbix/zabbix_server.conf")) as f:
                    self.assertEqual(setting("Timeout", f.read()), timeout)
            for (sn, command, arguments), (state, text) in CHECKS.items():
                with self.subTest(device=sn, command=command):
                    # The problem's name: the serial number, the command with its arguments,
                    # the state. Its operational data: the text.
                    name = "check_vorn %s %s: " % (sn, (command + " " + arguments).strip())
                    problems = [(name + PROBLEMS[state][0], PROBLEMS[state][1], True)
                                ] if PROBLEMS[state] else []
                    self.assertEqual(found[sn, command, arguments], (state, text, problems))
            self.relay_outage(relay, hostid, work.name)

    def relay_outage(self, relay, hostid, work):
        """The relay stopped on the relay host, and started again as the guide starts it."""
        before = self.open_problems(hostid)
        self.assertNotIn(RELAY_PROBLEM, before.values())
        last = self.sql("select coalesce(max(eventid), 0) as e from events")[0]["e"]
        relay.stop_listener(3080)
        # A value stamped from the next second on comes from a check run after the stop.
        since = int(time.time()) + 1

        def outage_seen():
            # The relay's problem open, and every check's state twice since the stop: each
            # check's problem would have opened, or closed, by now without the relay's.
            values = self.states_since(hostid, since)
            return (RELAY_PROBLEM in self.open_problems(hostid).values() and
                    all(len(values.get(check, [])) >= 2 for check in CHECKS) and values)
        values = wait_until("the relay's problem, and two runs of every check",
                            outage_seen, seconds=WAIT, interval=1)
        self.assertEqual({check: set(states) for check, states in values.items()},
                         {check: {3} for check in CHECKS}, "every check UNKNOWN")
        during = self.open_problems(hostid)
        diagnosis = self.outage_diagnosis(hostid, last)
        self.assertEqual({e: n for e, n in during.items() if n != RELAY_PROBLEM}, before,
                         diagnosis)
        self.assertEqual(self.events_since(hostid, last), [(RELAY_PROBLEM, 1)], diagnosis)

        relay.start(["vorn-relay-sim", "--devices", "/etc/vorn-relay-sim.json", "--quiet"],
                    os.path.join(work, "relay-again.log"))
        wait_until("the relay on %s again" % RELAY, lambda: relay.listens(3080))
        since = int(time.time()) + 1

        def back():
            # The relay's problem resolved, and every check's last two states its own again.
            values = self.states_since(hostid, since)
            return (RELAY_PROBLEM not in self.open_problems(hostid).values() and
                    all(values.get(check, [])[-2:] == [state, state]
                        for check, (state, _) in CHECKS.items()))
        wait_until("the relay's problem resolved, and every check in its state",
                   back, seconds=WAIT, interval=1)
        diagnosis = self.outage_diagnosis(hostid, last)
        self.assertEqual(self.open_problems(hostid), before, diagnosis)
        self.assertEqual(self.events_since(hostid, last), [(RELAY_PROBLEM, 1), (RELAY_PROBLEM, 0)],
                         diagnosis)

    def outage_diagnosis(self, hostid, eventid):
        """The host's trigger events since the outage, and its items' numeric values, each
        with its time stamp."""
        events = self.sql("select name, value, clock, ns from events where source=0 and "
                          "object=0 and eventid > %d and objectid in (%s) order by eventid"
                          % (eventid, self.host_triggers(hostid)))
        start = min([e["clock"] for e in events] or [0]) - 10
        values = self.sql("select i.key_, h.value, h.clock, h.ns from history_uint h join "
                          "items i on i.itemid=h.itemid where i.hostid=%s and h.clock >= %d "
                          "order by h.clock, h.ns" % (hostid, start))
        return "events: %r\nvalues: %r" % (events, values)

    def host_triggers(self, hostid):
        return ("select f.triggerid from functions f join items i on i.itemid=f.itemid "
                "where i.hostid=%s" % hostid)

    def open_problems(self, hostid):
        """{event id: name} of the host's open problems."""
        return {r["eventid"]: r["name"] for r in self.sql(
            "select eventid, name from problem where source=0 and object=0 and r_eventid is "
            "null and objectid in (%s)" % self.host_triggers(hostid))}

    def events_since(self, hostid, eventid):
        """[(name, value: 1 problem, 0 resolved)] of the host's trigger events after one."""
        return [(r["name"], r["value"]) for r in self.sql(
            "select name, value from events where source=0 and object=0 and eventid > %d and "
            "objectid in (%s) order by eventid" % (eventid, self.host_triggers(hostid)))]

    def states_since(self, hostid, clock):
        """{(serial number, command, arguments): [each state stamped from `clock` on]}."""
        found = {}
        for row in self.sql("select i.key_, h.value from history_uint h join items i on "
                            "i.itemid=h.itemid where i.hostid=%s and i.flags=4 and i.key_ like "
                            "'vorn.state[%%' and h.clock >= %d order by h.clock, h.ns"
                            % (hostid, clock)):
            check = re.fullmatch(r'vorn\.state\["(.*)","(.*)","(.*)"\]', row["key_"]).groups()
            found.setdefault(check, []).append(row["value"])
        return found


if __name__ == "__main__":
    unittest.main()
