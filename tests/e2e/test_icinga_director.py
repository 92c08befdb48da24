# SPDX-License-Identifier: Apache-2.0
"""The package's Director basket on a fresh Icinga Director, as docs/icinga-director.md sets
it up, its blocks run as printed on two hosts (multihost.FreshHost): an Icinga 2 master with
Director, its MariaDB database and Icinga Web 2's command line, and an agent on the relay
host joined with a ticket. The basket is restored whole into an empty Director that knows
only what its kickstart read from the master, the relay host's checks are data on its Host,
and Director's deployment is the master's only configuration of services: each device's
service runs on the agent and its state reaches the master, read back through the master's
API as the page reads it."""

import glob
import json
import os
import re
import shutil
import socket
import time
import unittest

import mariadb
from fake_relay import NOT_CONNECTED_TEXT, requires
from multihost import AGENT_IP, MASTER_IP, FreshHost, IcingaApi, RelayHost, forced_results, stop, \
    wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for

MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
# The master resolves its own host name, as Debian's installer has a host do (127.0.1.1):
# Icinga Web 2 looks its name up when Director's daemon starts, and PHP 8.4 (Debian 13) ends
# the daemon on a name that does not resolve. The hosts share the machine's host name; a root
# of another release (CI's) has an /etc/hosts without it.
OWN_NAME = {socket.gethostname(): "127.0.1.1"}
PAGE = "icinga-director.md"
ICINGACLI = shutil.which("icingacli") or "/usr/bin/icingacli"
DIRECTOR = "/usr/share/icingaweb2/modules/director"
BASKET = "/usr/share/monitoring-plugin-vorn/icinga2/director-basket.json"
BASKET_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist",
                             "icinga2", "director-basket.json")
# The basket the file defines for itself, so that Director can export its objects again.
BASKET_NAME = "check_vorn"
PACKAGE_COMMAND = "/usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf"
NETRC = "/etc/icinga2/director.netrc"
# The main log of Debian's icinga2, where the page has the admin look for the agent's reload.
ICINGA_LOG = "/var/log/icinga2/icinga2.log"
# Director's daemon, which collects what Icinga 2 did with a deployment (the page's `config
# deploy --wait` waits for it), as Debian's service runs it; the page restarts it once the
# settings it reads are written.
DIRECTOR_CONFIG = "/etc/icingaweb2/modules/director/config.ini"
DIRECTOR_DAEMON = ["setpriv", "--reuid=_director", "--regid=icingaweb2", "--clear-groups",
                   ICINGACLI, "director", "daemon", "run"]
# A block that writes icinga2's configuration on its host: the page (re)starts icinga2 there
# after it, before the next block that is not one of those.
SETS_UP_ICINGA = re.compile(r"^icinga2 node setup |> /etc/icinga2/", re.M)
USES_DATABASE = re.compile(r"^mariadb ", re.M)

# What the relay of docs/relay-hosts.md answers, by service of the host's vars.vorn_checks:
# (state, output, perfdata)
RESULTS = {
    "vorn-disk-0042": (1, "WARNING - /data is 91% full", ["data=91%;85;95;0;100"]),
    "vorn-fan-0043": (0, "OK - fan at 40%", ["fan=40%;70;90"]),
    "vorn-disk-0044": (3, NOT_CONNECTED_TEXT, []),
}
# The options each service's check ran with, from its entry, written out by hand. An entry
# without arguments passes an empty -A, which the check reads as none.
OPTIONS = {
    "vorn-disk-0042": {"-G": "VRN-0042", "-C": "check_disk", "-A": ""},
    "vorn-fan-0043": {"-G": "VRN-0043", "-C": "check_fan", "-A": "-w 70 -c 90"},
    "vorn-disk-0044": {"-G": "VRN-0044", "-C": "check_disk", "-A": ""},
}
PLUGIN = "/usr/lib/nagios/plugins/check_vorn"
# The change of the host's data after the first deployment.
REMOVED = "vorn-disk-0044"
ADDED = {"name": "vorn-fan-0043-high", "sn": "VRN-0043", "command": "check_fan",
         "arguments": "-w 80 -c 95"}


def icinga_daemon(host, log):
    """Starts icinga2 on `host` as Debian's service does, once its configuration is valid."""
    host.run("icinga2 daemon -C")
    return host.start(["sh", "-c", "/usr/lib/icinga2/prepare-dirs /usr/lib/icinga2/icinga2 && "
                       "exec icinga2 daemon"], log)


def config_taken(log):
    """Whether the icinga2 whose main log is `log` has had a configuration sync from its parent
    and runs what every sync brought: an agent reloads, seconds later, once a sync brings
    files that differ from its own (its first one brings the global zone's), and that reload
    drops its connections. The process that takes over logs its start in the same file."""
    if not os.path.exists(log):
        return False
    with open(log, errors="replace") as f:
        text = f.read()
    if "Received configuration updates" not in text:
        return False
    different = text.rfind("are different to production")
    return different < 0 or text.find("Activated all objects", different) >= 0


def tail(path, size=6000):
    if not os.path.exists(path):
        return "(none)"
    with open(path, errors="replace") as f:
        return f.read()[-size:]


def with_logs(error, work, logs):
    """`error`'s text and the end of each log of `logs` (what: file in the test's folder)."""
    return "%s%s" % (error, "".join("\n--- %s:\n%s" % (what, tail(os.path.join(work, name)))
                                    for what, name in logs.items()))


class UnderIcingaDirector(unittest.TestCase):
    @requires(shutil.which("icinga2"), "icinga2-bin")
    @requires(os.path.exists(ICINGACLI) and os.path.isdir(DIRECTOR),
              "icingaweb2-module-director")
    @requires(mariadb.installed() and glob.glob("/usr/lib/php/*/pdo_mysql.so"),
              "mariadb-server and php-mysql")
    @requires(shutil.which("curl"), "curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_basket_restored_and_deployed_runs_the_hosts_checks_on_its_agent(self):
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = blocks_for(PAGE)
        self.assertIn(BASKET, "".join(block.text for block in blocks))
        with RelayHost() as relay_host, \
                FreshHost(MASTER, work.name, DEB, OWN_NAME | NAMES) as master, \
                FreshHost(RELAY, work.name, DEB, NAMES, relay_host.name) as agent:
            hosts = {MASTER: master, RELAY: agent}
            daemons, changed, env = {}, set(), {}
            database = director = None

            def start_changed(but):
                for name in sorted(changed - {but}):
                    if name in daemons:
                        stop(daemons[name])
                    daemons[name] = icinga_daemon(
                        hosts[name], os.path.join(work.name, name + ".log"))
                    wait_until("icinga2 on %s" % name, lambda: hosts[name].listens(5665),
                               seconds=60, interval=0.2)
                    changed.discard(name)

            readback = blocks[-1]
            forced = None
            for block in blocks[:-1]:
                sets_up = SETS_UP_ICINGA.search(block.text)
                start_changed(but=block.host if sets_up else None)
                if USES_DATABASE.search(block.text) and database is None:
                    # Running as the package's installation leaves it on a fresh host.
                    database = mariadb.start(master, os.path.join(work.name, "mariadb.log"))
                if "reschedule-check" in block.text:
                    api = self.api(master, daemons[MASTER])
                    wait_until("the agent running what its master synced", lambda: config_taken(
                        agent.path(ICINGA_LOG)), seconds=60, interval=0.2)
                    api.wait_connected(RELAY)
                    forced = time.time()
                try:
                    out = hosts[block.host].run(block.text, env, seconds=180)
                except AssertionError as e:
                    raise AssertionError(with_logs(e, work.name, {
                        "icinga2 on the master": MASTER + ".log",
                        "Director's daemon": "director.log"})) from None
                if sets_up:
                    changed.add(block.host)
                if DIRECTOR_CONFIG in block.text and director is None:
                    director = master.start(DIRECTOR_DAEMON, os.path.join(work.name,
                                                                           "director.log"))
                if "icinga2 pki ticket" in block.text:
                    env["TICKET"] = out.strip().splitlines()[-1]
            self.assertIsNotNone(forced, "no block forces the checks")

            def read_back():
                return forced_results(hosts[readback.host].run(readback.text), RESULTS,
                                      forced)
            results = wait_until("the page's read-back of the forced checks", read_back,
                                 seconds=60, interval=1)
            for name, (state, output, perfdata) in RESULTS.items():
                with self.subTest(service=name):
                    result = results[name]
                    command = result["command"]
                    self.assertEqual((result["state"], result["output"],
                                      result["performance_data"] or [],
                                      result["check_source"], command[0],
                                      dict(zip(command[1::2], command[2::2]))),
                                     (state, output, perfdata, RELAY, PLUGIN, OPTIONS[name]),
                                     result)
                    self.assertEqual(len(command) % 2, 1, command)

            # Every service of the relay host is one of its entries, made by Director's
            # deployment from the basket's service set and template.
            services = {item["attrs"]["name"]: item["attrs"] for item in api.api(
                "GET", "/v1/objects/services")["results"]
                if item["attrs"]["host_name"] == RELAY}
            self.assertEqual(set(services), set(RESULTS))
            for name, attrs in services.items():
                with self.subTest(made_by=name):
                    self.assertEqual((attrs["package"], attrs["check_command"],
                                      attrs["command_endpoint"], attrs["zone"]),
                                     ("director", "vorn", RELAY, "master"), attrs)
                    self.assertIn("vorn-device-check", attrs["templates"])

            # The command the agent ran is the package's own: Director deployed none.
            command = api.api("GET", "/v1/objects/checkcommands?joins=&attrs=package&attrs="
                                     "source_location")["results"]
            vorn = [item["attrs"] for item in command if item["name"] == "vorn"]
            self.assertEqual([(a["package"], a["source_location"]["path"]) for a in vorn],
                             [("_etc", PACKAGE_COMMAND)])

            # What Director exports of the basket's objects is the shipped file: its own
            # format, every field attached where the file attaches it.
            with open(BASKET_SOURCE) as f:
                shipped = json.load(f)
            dumped = json.loads(master.run('"$1" director basket dump --name "$2"',
                                           args=[ICINGACLI, BASKET_NAME]))
            self.assert_exported(shipped, dumped)

            # Restored again, as after an upgrade of the package: nothing to deploy.
            out = master.run('"$1" director basket restore < "$2" && "$1" director config '
                             'deploy', args=[ICINGACLI, BASKET])
            self.assertEqual(out.splitlines()[-1], "Config matches last deployed one", out)

            # The host's data changed, an entry gone and one added: the deployment follows
            # the data, and the new entry's service runs its own device and command.
            host = json.loads(master.run('"$1" director host show "$2" --json',
                                         args=[ICINGACLI, RELAY]))
            entries = [entry for entry in host["vars"]["vorn_checks"]
                       if entry["name"] != REMOVED] + [ADDED]
            master.run('"$1" director host set "$2" --json "$3" && '
                       '"$1" director config deploy --wait 60',
                       args=[ICINGACLI, RELAY, json.dumps({"vars": {"vorn_checks": entries}})])
            names = set(RESULTS) - {REMOVED} | {ADDED["name"]}

            def changed_services():
                try:
                    found = api.api("GET", "/v1/objects/services")["results"]
                except OSError:
                    return False  # the deployment restarts the master's icinga2
                return names == {item["attrs"]["name"] for item in found
                                 if item["attrs"]["host_name"] == RELAY}
            wait_until("the services of the changed entries", changed_services, seconds=30,
                       interval=0.5)
            # The deployment restarted the master's icinga2, which connects to the agent
            # afresh. A check forced before that runs nowhere: within its first 5 minutes
            # icinga2 leaves a check of an unconnected command endpoint without a result
            # and moves it to the next check interval.
            api.wait_connected(RELAY)
            try:
                result = api.check_services([ADDED["name"]])[ADDED["name"]]
            except AssertionError as e:
                raise AssertionError(with_logs(e, work.name, {
                    "icinga2 on the master": MASTER + ".log",
                    "icinga2 on the agent": RELAY + ".log"})) from None
            result = result["last_check_result"]
            command = result["command"]
            self.assertEqual((result["state"], result["output"], result["check_source"],
                              dict(zip(command[1::2], command[2::2]))),
                             (0, "OK - fan at 40%", RELAY,
                              {"-G": "VRN-0043", "-C": "check_fan", "-A": "-w 80 -c 95"}),
                             result)

    def assert_exported(self, shipped, dumped):
        """Each object of the shipped basket as Director exports it, on the properties the
        file gives; the data fields by name (Director numbers them itself)."""
        def by_name(fields):
            return {fields[key]["varname"]: fields[key] for key in fields}
        shipped_fields, dumped_fields = by_name(shipped["Datafield"]), by_name(
            dumped["Datafield"])

        def attached(fields, numbered):
            names = {key: numbered[key]["varname"] for key in numbered}
            return sorted((names[str(f["datafield_id"])], f["is_required"], f["var_filter"])
                          for f in fields)
        for name, field in shipped_fields.items():
            with self.subTest(field=name):
                self.assertEqual({k: dumped_fields[name].get(k) for k in field}, field)
        for kind, objects in shipped.items():
            if kind in ("Datafield", "Basket"):
                continue
            for name, plain in objects.items():
                with self.subTest(object="%s %s" % (kind, name)):
                    exported = dumped[kind][name]
                    if "services" in exported:
                        # Director 1.11 (Debian 13) exports a set's services as a list, each
                        # with the uuid it made; the file has 1.10's form, keyed by name,
                        # which both restore.
                        services = exported["services"]
                        if isinstance(services, dict):
                            services = services.values()
                        exported["services"] = {
                            service["object_name"]: {k: v for k, v in service.items()
                                                     if k != "uuid"} for service in services}
                    for key, value in plain.items():
                        if key == "fields":
                            self.assertEqual(attached(exported[key], dumped["Datafield"]),
                                             attached(value, shipped["Datafield"]))
                        else:
                            self.assertEqual(exported.get(key), value, key)
        self.assertEqual(set(dumped) - {"Datafield"}, set(shipped) - {"Datafield", "Basket"})

    def api(self, master, daemon):
        """The master's API as the page's Director user, from the file the page keeps for
        curl."""
        with open(master.path(NETRC)) as f:
            password = f.read().split(" password ", 1)[1].strip()
        return IcingaApi(MASTER_IP, master.path("/var/lib/icinga2/certs/ca.crt"), "director",
                         password, daemon)


if __name__ == "__main__":
    unittest.main()
