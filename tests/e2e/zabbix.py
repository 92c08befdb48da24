# SPDX-License-Identifier: Apache-2.0
"""What the Zabbix tests share: the monitoring host as Zabbix's documentation has an admin set
it up (PostgreSQL with Zabbix's schema in the test's folder, zabbix_server on Debian's
configuration, the frontend served by PHP's built-in server at the address Debian's web server
would give it), the relay host's zabbix_agent2 as Debian's service runs it, the frontend's API,
and the checks' states and texts as the server keeps them in its database. The monitoring
host's address is the test's `master_ip`: multihost's MASTER_IP on two hosts, a bridge's
address on more."""

import glob
import json
import os
import re
import shutil
import urllib.request

import yaml

from fake_relay import NOT_CONNECTED_TEXT
from multihost import MASTER_IP, wait_until

SERVER = shutil.which("zabbix_server") or "/usr/sbin/zabbix_server"
AGENT2 = shutil.which("zabbix_agent2") or "/usr/sbin/zabbix_agent2"
FRONTEND = "/usr/share/zabbix"
SCHEMA = "/usr/share/zabbix-server-pgsql"
POSTGRES = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
PHP = shutil.which("php") or "/usr/bin/php"
PHP_PGSQL = glob.glob("/usr/lib/php/*/pgsql.so")
MASTER, RELAY = "master.example.org", "relay1.example.org"
ZABBIX_API = "http://%s/zabbix/api_jsonrpc.php" % MASTER
SITE_CONF = "/etc/zabbix/zabbix_agent2.d/site.conf"
TEMPLATE = "/usr/share/monitoring-plugin-vorn/template_check_vorn.yaml"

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
# A cluster in folder $1 with PostgreSQL's programs of folder $2; Zabbix's database and user
# made, and its schema imported, by the server on socket folder $1 from folder $2.
INITDB = ('mkdir -p "$1" && chown postgres:postgres "$1" && setpriv --reuid=postgres '
          '--regid=postgres --init-groups "$2/initdb" -D "$1" -A trust -U postgres -E UTF8 '
          '--locale=C.UTF-8 >/dev/null')
IMPORT = ('psql -h "$1" -U postgres -q -c "create role zabbix login" '
          '-c "create database zabbix owner zabbix encoding \'UTF8\'" && '
          'for f in schema images data; do zcat "$2/$f.sql.gz"; done | '
          'psql -h "$1" -U zabbix -d zabbix -q -1 -v ON_ERROR_STOP=1 >/dev/null')
# The cluster with Zabbix's database imported, made once for a build's Zabbix tests by
# zabbix_database.py (the ctest fixture zabbix_database): each test starts its server on a
# copy of it instead of importing the schema again. Unset (a test run by hand), a test makes
# its own.
DATABASE = os.environ.get("VORN_ZABBIX_DATABASE")
if DATABASE and not os.path.isdir(DATABASE):
    DATABASE = None  # the fixture found no PostgreSQL or no Zabbix schema to make it from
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



def api(method, params, auth=None, address=MASTER_IP):
    """A call of the frontend's API from the test, as the frontend's first user: its result,
    or an AssertionError with the API's error. `address` is the monitoring host's."""
    body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
    if auth:
        body["auth"] = auth
    request = urllib.request.Request(ZABBIX_API.replace(MASTER, address),
                                     json.dumps(body).encode(),
                                     {"Content-Type": "application/json-rpc"})
    with urllib.request.urlopen(request, timeout=60) as r:
        answer = json.load(r)
    if "result" not in answer:
        raise AssertionError("%s: %r" % (method, answer))
    return answer["result"]


class ZabbixServer:
    """For a unittest.TestCase whose `master` is the monitoring host (a FreshHost) and whose
    `sockets` is the folder of the database's socket; `master_ip` is the host's address."""

    master_ip = MASTER_IP

    def api(self, method, params, auth=None):
        return api(method, params, auth, self.master_ip)

    def start_agent(self, relay, work):
        """zabbix_agent2 on the relay host, as Debian's service runs it."""
        # The folder of the pid file and the control socket as a boot makes it (Debian 13's
        # file), and a /tmp private to the agent (Debian 12's file has the socket there).
        relay.run("mkdir -p /run/zabbix && chown zabbix:zabbix /run/zabbix")
        relay.start(["unshare", "--mount", "sh", "-c",
                     "mount -t tmpfs -o mode=1777 tmp /tmp && exec setpriv "
                     "--reuid=zabbix --regid=zabbix --init-groups %s -foreground "
                     "-c /etc/zabbix/zabbix_agent2.conf" % AGENT2],
                    os.path.join(work, "agent.log"))
        wait_until("zabbix_agent2 on %s" % RELAY, lambda: relay.listens(10050))

    def start_server(self, work):
        """The database, zabbix_server and the frontend on the monitoring host; then an API
        token of the frontend's first user, made as an admin would: (the frontend's session,
        the environment of the README's API blocks)."""
        master = self.master
        self.start_database(work)
        # The pid file's folder as a boot makes it; the database's socket, and the server's
        # own sockets in the test's folder (by default they go to /tmp, which is the
        # machine's).
        sockets = os.path.join(work, "server")
        master.run('mkdir -p /run/zabbix "$2" && chown zabbix:zabbix /run/zabbix "$2" '
                   '&& printf "DBHost=%s\\nSocketDir=%s\\n" "$1" "$2" > '
                   '/etc/zabbix/zabbix_server.conf.d/test.conf',
                   args=[self.sockets, sockets])
        master.start(["setpriv", "--reuid=zabbix", "--regid=zabbix", "--init-groups",
                      SERVER, "--foreground"], os.path.join(work, "server.log"))
        conf = frontend_conf_path()
        master.run("mkdir -p %s && cat > %s <<'END'\n%sEND\n" % (
            os.path.dirname(conf), conf, FRONTEND_CONF.replace("{sockets}", self.sockets)))
        master.start([PHP, "-S", "%s:80" % self.master_ip, "-t", "/usr/share"],
                     os.path.join(work, "frontend.log"))
        wait_until("the frontend on %s" % MASTER, lambda: master.listens(80))
        session = self.api("user.login", {"username": "Admin", "password": "zabbix"})
        tokenid = self.api("token.create", {"name": "check_vorn", "userid": "1"},
                           session)["tokenids"][0]
        return session, {"ZABBIX_API": ZABBIX_API,
                         "ZABBIX_TOKEN": self.api("token.generate", [tokenid],
                                                  session)[0]["token"]}

    def run_blocks(self, blocks, hosts, work):
        """The guides' blocks in order, each on its host (`hosts` maps a host's name to it);
        the monitoring host's daemons start before the first block that uses the API, as
        the guide has them set up by then. Returns start_server's (session, environment)."""
        session = env = None
        for block in blocks:
            uses_api = "ZABBIX_API" in block.text
            if uses_api and env is None:
                session, env = self.start_server(work)
            try:
                hosts[block.host].run(block.text, env=env if uses_api else None)
            except AssertionError as e:
                if not uses_api:
                    raise
                raise AssertionError("%s\n%s" % (e, self.log_ends(
                    work, ("postgres.log", "server.log", "frontend.log")))) from None
        if env is None:
            raise AssertionError("the guide's blocks use the API")
        return session, env

    def short_intervals(self, hostid, session):
        """The template's intervals short on the relay host's host (host macros), the relay
        probe's shortened in the same ratio as the checks'."""
        with open(self.master.path(TEMPLATE)) as f:
            shipped = {m["macro"]: m["value"] for m in
                       yaml.safe_load(f)["zabbix_export"]["templates"][0]["macros"]}
        scaled = {macro: seconds(shipped[macro]) * INTERVAL // seconds(
            shipped["{$VORN.INTERVAL}"]) for macro in RELAY_MACROS}
        self.assertGreaterEqual(min(scaled.values()), 1)
        for macro, value in (("{$VORN.DISCOVERY.INTERVAL}", INTERVAL),
                             ("{$VORN.INTERVAL}", INTERVAL), *scaled.items()):
            self.api("usermacro.create", {"hostid": hostid, "macro": macro,
                                          "value": "%ds" % value}, session)

    def sql(self, query):
        """The rows of a query in the server's database, each a dict (through JSON, which
        keeps a text's line ends and every other byte)."""
        out = self.master.run('psql -h "$1" -U zabbix -d zabbix -At -c "$2"',
                              args=[self.sockets, "select coalesce(json_agg(r), '[]') from "
                                    "(%s) r" % query])
        return json.loads(out)


    def start_database(self, work):
        """PostgreSQL on the monitoring host, on a copy of the database made once for the
        build's Zabbix tests (DATABASE), or on one made here."""
        master = self.master
        data = os.path.join(work, "pgdata")
        master.run('mkdir -p "$1" && chown postgres:postgres "$1"', args=[self.sockets])
        if DATABASE:
            master.run('cp -a "$1" "$2"', args=[DATABASE, data])
        else:
            master.run(INITDB, args=[data, os.path.dirname(POSTGRES[-1])])
        master.start(["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                      POSTGRES[-1], "-D", data,
                      *POSTGRES_SETTINGS.format(sockets=self.sockets).split()],
                     os.path.join(work, "postgres.log"))
        wait_until("PostgreSQL", lambda: os.path.exists(
            os.path.join(self.sockets, ".s.PGSQL.5432")))
        if not DATABASE:
            master.run(IMPORT, args=[self.sockets, SCHEMA], seconds=300)

    def diagnosis(self, work, hostid, logs=()):
        """What the server says of the host's items, and the ends of the daemons' logs (and
        of `logs`, paths in the test's folder or outside it)."""
        lines = ["items: %r" % self.sql(
            "select i.key_, r.state, r.error from items i join item_rtdata r on "
            "r.itemid=i.itemid where i.hostid=%s" % hostid)]
        return "\n".join(lines + [self.log_ends(work, ("postgres.log", "server.log", "agent.log",
                                                        "frontend.log", *logs))])

    def log_ends(self, work, logs):
        """The ends of `logs` (paths in the test's folder or outside it) and of the server's
        own log."""
        lines = []
        for log in (*logs, self.master.path("/var/log/zabbix-server/zabbix_server.log")):
            path = os.path.join(work, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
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
