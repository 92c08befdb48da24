# SPDX-License-Identifier: Apache-2.0
"""The package's Director basket on a fresh Icinga Director, as docs/icinga-director.md sets
it up, its blocks run as printed on two hosts (multihost.FreshHost): an Icinga 2 master with
Director, its MariaDB database and Icinga Web 2's command line, and an agent on the relay
host joined with a ticket. The basket is restored whole into an empty Director that knows
only what its kickstart read from the master, the relay host's checks are data on its Host,
and Director's deployment is the master's only configuration of services: each device's
service runs on the agent and its state reaches the master, read back through the master's
API as the page reads it."""

import json
import os
import re
import shutil
import time
import unittest

import mariadb
from fake_relay import NOT_CONNECTED_TEXT, requires
from multihost import AGENT_IP, MASTER_IP, FreshHost, IcingaApi, RelayHost, stop, wait_until, \
    work_folder
from package_root import DEB
from readme_blocks import blocks_for

MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
PAGE = "icinga-director.md"
ICINGACLI = shutil.which("icingacli") or "/usr/bin/icingacli"
DIRECTOR = "/usr/share/icingaweb2/modules/director"
BASKET = "/usr/share/monitoring-plugin-vorn/icinga2/director-basket.json"
NETRC = "/etc/icinga2/director.netrc"
# Director's daemon, which collects what Icinga 2 did with a deployment (the page's `config
# deploy --wait` waits for it), as Debian's service runs it; the page restarts it once the
# settings it reads are written.
DIRECTOR_CONFIG = "/etc/icingaweb2/modules/director/config.ini"
DIRECTOR_DAEMON = ["setpriv", "--reuid=_director", "--regid=icingaweb2", "--clear-groups",
                   ICINGACLI, "director", "daemon", "run"]
# A block that writes icinga2's configuration on its host: the page (re)starts icinga2 there
# after it, before the next block that is not one of those.
SETS_UP_ICINGA = re.compile(r"^icinga2 node setup |> /etc/icinga2/", re.M)
USES_DATABASE = re.compile(r"^mysql ", re.M)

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


def icinga_daemon(host, log):
    """Starts icinga2 on `host` as Debian's service does, once its configuration is valid."""
    host.run("icinga2 daemon -C")
    return host.start(["sh", "-c", "/usr/lib/icinga2/prepare-dirs /usr/lib/icinga2/icinga2 && "
                       "exec icinga2 daemon"], log)


def tail(path, size=6000):
    if not os.path.exists(path):
        return "(none)"
    with open(path, errors="replace") as f:
        return f.read()[-size:]


class UnderIcingaDirector(unittest.TestCase):
    @requires(shutil.which("icinga2"), "icinga2-bin")
    @requires(os.path.exists(ICINGACLI) and os.path.isdir(DIRECTOR),
              "icingaweb2-module-director")
    @requires(mariadb.installed(), "mariadb-server")
    @requires(shutil.which("curl"), "curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_basket_restored_and_deployed_runs_the_hosts_checks_on_its_agent(self):
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = blocks_for(PAGE)
        self.assertIn(BASKET, "".join(block.text for block in blocks))
        started = time.monotonic()
        with RelayHost() as relay_host, \
                FreshHost(MASTER, work.name, DEB, NAMES) as master, \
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
                    api.wait_connected(RELAY)
                    forced = time.time()
                try:
                    out = hosts[block.host].run(block.text, env, seconds=180)
                except AssertionError as e:
                    raise AssertionError("%s\n--- icinga2 on the master:\n%s" % (
                        e, tail(os.path.join(work.name, MASTER + ".log")))) from None
                if sets_up:
                    changed.add(block.host)
                if DIRECTOR_CONFIG in block.text and director is None:
                    director = master.start(DIRECTOR_DAEMON, os.path.join(work.name,
                                                                           "director.log"))
                if "icinga2 pki ticket" in block.text:
                    env["TICKET"] = out.strip().splitlines()[-1]
            self.assertIsNotNone(forced, "no block forces the checks")

            def read_back():
                found = {}
                out = hosts[readback.host].run(readback.text)
                if "results" not in json.loads(out):
                    raise AssertionError("the page's read-back answered: " + out)
                for item in json.loads(out)["results"]:
                    name = item["name"].split("!", 1)[1]
                    result = item["attrs"]["last_check_result"]
                    if name in RESULTS and result and result["execution_end"] >= forced:
                        found[name] = result
                return found if len(found) == len(RESULTS) else None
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
            print("two hosts set up and checked in %.1f s" % (time.monotonic() - started))

    def api(self, master, daemon):
        """The master's API as the page's Director user, from the file the page keeps for
        curl."""
        with open(master.path(NETRC)) as f:
            password = f.read().split(" password ", 1)[1].strip()
        return IcingaApi(MASTER_IP, master.path("/var/lib/icinga2/certs/ca.crt"), "director",
                         password, daemon)


if __name__ == "__main__":
    unittest.main()
