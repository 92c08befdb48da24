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

import glob
import json
import os
import re
import shutil
import time
import unittest
import urllib.request

import yaml

from fake_relay import NOT_CONNECTED_TEXT, requires
from multihost import AGENT_IP, MASTER_IP, FreshHost, RelayHost, wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for

SERVER = shutil.which("zabbix_server") or "/usr/sbin/zabbix_server"
AGENT2 = shutil.which("zabbix_agent2") or "/usr/sbin/zabbix_agent2"
FRONTEND = "/usr/share/zabbix"
SCHEMA = "/usr/share/zabbix-server-pgsql"
POSTGRES = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
PHP = shutil.which("php") or "/usr/bin/php"
PHP_PGSQL = glob.glob("/usr/lib/php/*/pgsql.so")
MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
ZABBIX_API = "http://%s/zabbix/api_jsonrpc.php" % MASTER
SITE_CONF = "/etc/zabbix/zabbix_agent2.d/site.conf"
TEMPLATE = "/usr/share/monitoring-plugin-vorn/template_check_vorn.yaml"
# The problem the template raises when the relay does not answer its probe.
RELAY_PROBLEM = "check_vorn: relay down"

# What the README's relay answers, by serial number, command and arguments: the check's state
# and text.
README_RESULTS = {
    ("VRN-0042", "check_disk", ""): (1, "WARNING - /data is 91% full|data=91%;85;95;0;100\n"),
    ("VRN-0043", "check_fan", "-w 70 -c 90"): (0, "OK - fan at 40%|fan=40%;70;90\n"),
    ("VRN-0044", "check_disk", ""): (3, NOT_CONNECTED_TEXT),
}
# The states the README's relay leaves out, from devices the test adds to its table and to
# the list of checks: (serial number, command, arguments), its state and text.
TEST_CHECKS = {
    ("VRN-TEST-1", "check_temp", "-c 80"): (2, "CRITICAL - board at 84 C|temp=84;70;80\n"),
    ("VRN-TEST-2", "check_raid", ""): (7, "RAID degraded, code of the device's own\nline 2"),
}
# The problem each state raises, as the template has it: its name's end and Zabbix's
# severity (2 warning, 3 average, 4 high); none for OK.
PROBLEMS = {0: None, 1: ("WARNING", 2), 2: ("CRITICAL", 4), 3: ("UNKNOWN", 3), 7: ("code 7", 3)}
CHECKS = {**README_RESULTS, **TEST_CHECKS}
# How long the test waits for the server to discover the checks and for their values: a few
# of the intervals the test sets, and the server's start.
INTERVAL = 5
WAIT = 120
# What the test sets {$VORN.INTERVAL} to (INTERVAL seconds) stands in for the template's value;
# the relay probe's interval, and how long it must be good to close its problem, are scaled
# down alike.
RELAY_MACROS = ("{$VORN.RELAY.INTERVAL}", "{$VORN.RELAY.RECOVERY}")

# The database the way Zabbix's documentation sets it up for the server and the frontend: a
# user zabbix owns the database zabbix, reached through the local socket. The cluster is the
# test's own, in its folder; it keeps nothing for a crash (the test throws it away).
POSTGRES_SETTINGS = ("-c listen_addresses= -c unix_socket_directories={sockets} -c fsync=off "
                     "-c synchronous_commit=off -c full_page_writes=off")
FRONTEND_CONF = """<?php
$DB['TYPE'] = 'POSTGRESQL';
$DB['SERVER'] = '{sockets}';
$DB['PORT'] = '0';
$DB['DATABASE'] = 'zabbix';
$DB['USER'] = 'zabbix';
$DB['PASSWORD'] = '';
$DB['SCHEMA'] = '';
$ZBX_SERVER_NAME = 'test';
$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
"""


def frontend_conf_path():
    """Where this release's frontend reads its zabbix.conf.php (Debian's is in /etc)."""
    with open(FRONTEND + "/include/classes/core/CConfigFile.php") as f:
        return re.search(r"CONFIG_FILE_PATH = '([^']+)'", f.read())[1]


def seconds(duration):
    """A Zabbix time suffix's seconds: 30s, 5m, 1h."""
    number, unit = re.fullmatch(r"(\d+)([smhd]?)", duration).groups()
    return int(number) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[unit]


def setting(name, text):
    """A setting's value in a Zabbix configuration file's text."""
    return re.search(r"^%s=(.*)$" % name, text, re.MULTILINE)[1]


def api(method, params, auth=None):
    """A call of the frontend's API from the test, as the frontend's first user: its result,
    or an AssertionError with the API's error."""
    body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
    if auth:
        body["auth"] = auth
    request = urllib.request.Request(ZABBIX_API.replace(MASTER, MASTER_IP),
                                     json.dumps(body).encode(),
                                     {"Content-Type": "application/json-rpc"})
    with urllib.request.urlopen(request, timeout=60) as r:
        answer = json.load(r)
    if "result" not in answer:
        raise AssertionError("%s: %r" % (method, answer))
    return answer["result"]


class ThroughZabbixServer(unittest.TestCase):
    def sql(self, query):
        """The rows of a query in the server's database, each a dict (through JSON, which
        keeps a text's line ends and every other byte)."""
        out = self.master.run('psql -h "$1" -U zabbix -d zabbix -At -c "$2"',
                              args=[self.sockets, "select coalesce(json_agg(r), '[]') from "
                                    "(%s) r" % query])
        return json.loads(out)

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

            def start_relay_host():
                # The folder of the pid file and the control socket as a boot makes it
                # (Debian 13's file), and a /tmp private to the agent (Debian 12's file has
                # the socket there).
                relay.run("mkdir -p /run/zabbix && chown zabbix:zabbix /run/zabbix")
                relay.start(["unshare", "--mount", "sh", "-c",
                             "mount -t tmpfs -o mode=1777 tmp /tmp && exec setpriv "
                             "--reuid=zabbix --regid=zabbix --init-groups %s -foreground "
                             "-c /etc/zabbix/zabbix_agent2.conf" % AGENT2],
                            os.path.join(work.name, "agent.log"))
                wait_until("zabbix_agent2 on %s" % RELAY, lambda: relay.listens(10050))

            def start_monitoring_host():
                self.start_database(work.name)
                # The pid file's folder as a boot makes it; the database's socket, and the
                # server's own sockets in the test's folder (by default they go to /tmp,
                # which is the machine's).
                sockets = os.path.join(work.name, "server")
                master.run('mkdir -p /run/zabbix "$2" && chown zabbix:zabbix /run/zabbix "$2" '
                           '&& printf "DBHost=%s\\nSocketDir=%s\\n" "$1" "$2" > '
                           '/etc/zabbix/zabbix_server.conf.d/test.conf',
                           args=[self.sockets, sockets])
                server_log = os.path.join(work.name, "server.log")
                master.start(["setpriv", "--reuid=zabbix", "--regid=zabbix", "--init-groups",
                              SERVER, "--foreground"], server_log)
                conf = frontend_conf_path()
                master.run("mkdir -p %s && cat > %s <<'END'\n%sEND\n" % (
                    os.path.dirname(conf), conf, FRONTEND_CONF.replace("{sockets}",
                                                                      self.sockets)))
                master.start([PHP, "-S", "%s:80" % MASTER_IP, "-t", "/usr/share"],
                             os.path.join(work.name, "frontend.log"))
                wait_until("the frontend on %s" % MASTER, lambda: master.listens(80))

            # The README's blocks in order; the monitoring host's daemons start before the
            # first that uses the API, as the README has them set up by then.
            env = None
            for block in blocks:
                if "ZABBIX_API" in block.text and env is None:
                    start_monitoring_host()
                    # The frontend's first user makes the token, as an admin would.
                    session = api("user.login", {"username": "Admin", "password": "zabbix"})
                    tokenid = api("token.create", {"name": "check_vorn", "userid": "1"},
                                  session)["tokenids"][0]
                    env = {"ZABBIX_API": ZABBIX_API,
                           "ZABBIX_TOKEN": api("token.generate", [tokenid],
                                               session)[0]["token"]}
                hosts[block.host].run(block.text, env=env if "ZABBIX_API" in block.text
                                      else None)
            self.assertIsNotNone(env, "the README's blocks use the API")
            self.add_test_checks(relay, work.name)
            start_relay_host()

            # The template's intervals short on the relay host's host, the relay probe's
            # shortened in the same ratio as the checks', then the server told.
            with open(master.path(TEMPLATE)) as f:
                shipped = {m["macro"]: m["value"] for m in
                           yaml.safe_load(f)["zabbix_export"]["templates"][0]["macros"]}
            scaled = {macro: seconds(shipped[macro]) * INTERVAL // seconds(
                shipped["{$VORN.INTERVAL}"]) for macro in RELAY_MACROS}
            self.assertGreaterEqual(min(scaled.values()), 1)
            hostid = api("host.get", {"filter": {"host": [RELAY]}}, session)[0]["hostid"]
            for macro, value in (("{$VORN.DISCOVERY.INTERVAL}", INTERVAL),
                                 ("{$VORN.INTERVAL}", INTERVAL), *scaled.items()):
                api("usermacro.create", {"hostid": hostid, "macro": macro,
                                         "value": "%ds" % value}, session)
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

    def start_database(self, work):
        master = self.master
        data = os.path.join(work, "pgdata")
        master.run('mkdir -p "$1" "$2" && chown postgres:postgres "$1" "$2" && '
                   'setpriv --reuid=postgres --regid=postgres --init-groups '
                   '"$3/initdb" -D "$1" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >/dev/null',
                   args=[data, self.sockets, os.path.dirname(POSTGRES[-1])])
        master.start(["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                      POSTGRES[-1], "-D", data,
                      *POSTGRES_SETTINGS.format(sockets=self.sockets).split()],
                     os.path.join(work, "postgres.log"))
        wait_until("PostgreSQL", lambda: os.path.exists(
            os.path.join(self.sockets, ".s.PGSQL.5432")))
        master.run('psql -h "$1" -U postgres -q -c "create role zabbix login" '
                   '-c "create database zabbix owner zabbix encoding \'UTF8\'" && '
                   'for f in schema images data; do zcat "$2/$f.sql.gz"; done | '
                   'psql -h "$1" -U zabbix -d zabbix -q -1 -v ON_ERROR_STOP=1 >/dev/null',
                   args=[self.sockets, SCHEMA], seconds=300)

    def diagnosis(self, work, hostid):
        """What the server says of the host's items, and the ends of the daemons' logs."""
        lines = ["items: %r" % self.sql(
            "select i.key_, r.state, r.error from items i join item_rtdata r on "
            "r.itemid=i.itemid where i.hostid=%s" % hostid)]
        for log in ("server.log", "agent.log", "frontend.log",
                    self.master.path("/var/log/zabbix-server/zabbix_server.log")):
            with open(os.path.join(work, log), errors="replace") as f:
                lines.append("--- %s:\n%s" % (log, f.read()[-3000:]))
        return "\n".join(lines)

    def add_test_checks(self, relay, work):
        """The test's devices in the README's relay table and in the list of checks, and the
        relay started again on the table."""
        with open(relay.path("/etc/vorn-relay-sim.json")) as f:
            table = json.load(f)
        for (sn, command, _), (code, text) in TEST_CHECKS.items():
            table["devices"][sn] = {"commands": {command: {"return": code, "output": text}}}
        relay.run('printf %s "$1" > /etc/vorn-relay-sim.json && printf %s "$2" >> '
                  '/etc/zabbix/check_vorn-checks.csv',
                  args=[json.dumps(table), "".join("%s,%s,%s\n" % check
                                                   for check in TEST_CHECKS)])
        relay.stop_listener(3080)
        relay.start(["vorn-relay-sim", "--devices", "/etc/vorn-relay-sim.json", "--quiet"],
                    os.path.join(work, "relay.log"))
        wait_until("the relay on %s" % RELAY, lambda: relay.listens(3080))

    def check_items(self, hostid):
        """The host's discovered items vorn.check[...], with their time limits."""
        return self.sql("select itemid, timeout from items where hostid=%s and flags=4 and "
                        "key_ like 'vorn.check[%%'" % hostid)

    def reload(self):
        self.master.run("setpriv --reuid=zabbix --regid=zabbix --init-groups %s "
                        "-R config_cache_reload" % SERVER)

    def results(self, hostid):
        """{(serial number, command, arguments): (state, text, [(name, severity, whether its
        operational data is the text) of each open problem])} once every check has its state
        and text, and a problem if its state is not OK; else None."""
        items = {}
        for row in self.sql("select itemid, key_ from items where hostid=%s and flags=4 and "
                            "key_ ~ '^vorn[.](state|text)'" % hostid):
            kind, *check = re.fullmatch(r'vorn\.(state|text)\["(.*)","(.*)","(.*)"\]',
                                        row["key_"]).groups()
            items[kind, tuple(check)] = row["itemid"]
        # The open problems of the host's triggers, with the items of each trigger's
        # expression in their order there: {ITEM.LASTVALUE2} is the second one's last value.
        problems = {}
        for row in self.sql("select p.name, p.severity, t.expression, t.opdata, "
                            "json_object_agg(f.functionid, f.itemid) as functions from problem p "
                            "join triggers t on t.triggerid=p.objectid join functions f on "
                            "f.triggerid=t.triggerid join items i on i.itemid=f.itemid where "
                            "p.source=0 and p.object=0 and p.r_eventid is null and "
                            "i.hostid=%s group by p.eventid, t.triggerid" % hostid):
            order = [row["functions"][f] for f in re.findall(r"\{(\d+)\}", row["expression"])]
            self.assertEqual(row["opdata"], "{ITEM.LASTVALUE2}", row)
            problems.setdefault(order[0], []).append((row["name"], row["severity"], order[1]))
        # Each item's last value.
        last = {}
        for table in ("history_uint", "history_text"):
            for row in self.sql("select distinct on (itemid) itemid, value from %s where itemid "
                                "in (select itemid from items where hostid=%s) order by itemid, "
                                "clock desc, ns desc" % (table, hostid)):
                last[row["itemid"]] = row["value"]
        found = {}
        for check in CHECKS:
            state_item, text_item = items.get(("state", check)), items.get(("text", check))
            if state_item not in last or text_item not in last:
                return None
            raised = problems.get(state_item, [])
            if PROBLEMS.get(last[state_item]) and not raised:
                return None
            found[check] = (last[state_item], last[text_item],
                            [(name, severity, item == text_item)
                             for name, severity, item in raised])
        return found


if __name__ == "__main__":
    unittest.main()
