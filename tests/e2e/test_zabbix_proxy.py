# SPDX-License-Identifier: Apache-2.0
"""Zabbix with a proxy between the server and the relay host, on three hosts on one bridge
(fleet.Fleet), each with the package installed: the agent page's blocks, then the proxy
page's, as printed; then the checks' states and texts as the Zabbix server keeps them, each
value asked of the relay host's agent by the proxy.

The monitoring host and the relay host run what the server test runs (zabbix.ZabbixServer).
The proxy host runs the release's zabbix_proxy with its SQLite database as Debian's service
runs it (Debian's configuration as the page leaves it, plus a file of the test's that puts
its sockets in the test's folder instead of the machine's /tmp). The template's intervals are
set short on the host, and the server and then the proxy told to read their configuration
again (-R config_cache_reload), as an admin who does not want to wait for the proxy's
ConfigFrequency would.

That the values came through the proxy: the host is monitored by the proxy the page
registered, the proxy has been seen by the server, the agent answers the proxy's host and
refuses the monitoring host's, and the proxy's own database holds the host's discovered
items."""

import glob
import os
import shutil
import sqlite3
import subprocess
import time
import unittest

from fake_relay import requires
from fleet import Fleet
from multihost import wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for, page_blocks
from zabbix import (AGENT2, CHECKS, FRONTEND, MASTER, PHP, PHP_PGSQL, POSTGRES, PROBLEMS,
                    RELAY, SERVER, SITE_CONF, WAIT, ZabbixServer, setting)

PROXY = "proxy.example.org"
PROXY_BINARY = "/usr/sbin/zabbix_proxy"
ZABBIX_GET = "/usr/bin/zabbix_get"
# Debian's Zabbix server and proxy packages conflict: one machine holds only one of them. The
# proxy host installs the proxy's package as a file, the release's own from apt's cache of
# downloaded packages (`apt-get install --download-only zabbix-proxy-sqlite3` leaves it
# there), in place of the server's that the machine has.
ARCHIVES = "/var/cache/apt/archives"
PROXY_CONF = "/etc/zabbix/zabbix_proxy.conf"
# The last byte of each host's address on the bridge.
HOSTS = {MASTER: 1, PROXY: 2, RELAY: 3}
# How often the test asks the proxy again for its configuration while it waits for the
# discovered checks to reach it: the server may take a moment to take in what the proxy asks
# for (7.0's proxy asks every 10 s by itself, 6.0's every hour).
PROXY_RELOAD = 5


def proxy_package():
    """The proxy's package file of the installed server's version, or None."""
    server = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "zabbix-server-pgsql"],
                            capture_output=True, text=True).stdout
    for path in sorted(glob.glob(os.path.join(ARCHIVES, "zabbix-proxy-sqlite3_*.deb"))):
        if server and subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True,
                                     text=True).stdout.strip() == server:
            return path
    return None


class ThroughZabbixProxy(ZabbixServer, unittest.TestCase):
    @requires(os.path.exists(SERVER) and os.path.isdir(FRONTEND) and POSTGRES and
              os.path.exists(PHP) and PHP_PGSQL, "zabbix-server-pgsql, zabbix-frontend-php, "
              "php-cli, php-pgsql and postgresql")
    @requires(proxy_package(), "zabbix-proxy-sqlite3's package file of the server's version "
              "in " + ARCHIVES)
    @requires(os.path.exists(AGENT2), "zabbix-agent2")
    @requires(shutil.which("jq") and shutil.which("curl"), "jq and curl")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_proxy_page_brings_the_states_into_zabbix_through_the_proxy(self):
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = blocks_for("zabbix.md") + page_blocks("zabbix-proxy.md")
        with Fleet(work.name, DEB, HOSTS) as fleet:
            master, proxy, relay = fleet[MASTER], fleet[PROXY], fleet[RELAY]
            # The proxy host: no Zabbix server, the proxy's package as apt installs it, its
            # service not started by the package (policy-rc.d, as in a chroot): the test
            # starts it once the page has set it up, as the page's restart does.
            # The file in the test's folder: apt's cache may be a mount of its own, which the
            # host's overlay of /var does not show.
            package = shutil.copy(proxy_package(), work.name)
            proxy.run('printf "#!/bin/sh\\nexit 101\\n" > /usr/sbin/policy-rc.d && '
                      'chmod +x /usr/sbin/policy-rc.d && dpkg -r zabbix-server-pgsql >/dev/null '
                      '&& dpkg -i "$1" >/dev/null', args=[package])
            self.master, self.master_ip = master, fleet.names[MASTER]
            self.sockets = os.path.join(work.name, "db")
            session, _ = self.run_blocks(blocks, fleet, work.name)
            version = int(self.api("apiinfo.version", {}).split(".")[0])
            hostid = self.api("host.get", {"filter": {"host": [RELAY]}}, session)[0]["hostid"]
            self.short_intervals(hostid, session)
            # The server takes in the proxy and the host's macros before the proxy first asks
            # for its configuration.
            self.reload()
            proxy_log = self.start_proxy(proxy, work.name)
            self.add_test_checks(relay, work.name)
            self.start_agent(relay, work.name)
            logs = (proxy_log, proxy.path("/var/log/zabbix-proxy/zabbix_proxy.log"))
            try:
                wait_until("the checks discovered",
                           lambda: len(self.check_items(hostid)) == len(CHECKS),
                           seconds=WAIT, interval=1)
                self.reload()
                reloaded = [time.monotonic()]

                def proxy_has_the_checks():
                    if time.monotonic() - reloaded[0] >= PROXY_RELOAD:
                        self.reload_proxy(proxy)
                        reloaded[0] = time.monotonic()
                    items = self.proxy_check_items(proxy)
                    return items is not None and len(items) == len(CHECKS)
                self.reload_proxy(proxy)
                wait_until("the discovered checks in the proxy's configuration",
                           proxy_has_the_checks, seconds=WAIT, interval=1)
                found = wait_until("the states and texts in the server's database",
                                   lambda: self.results(hostid), seconds=WAIT, interval=1)
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (e, self.diagnosis(work.name, hostid, logs)))

            # Through the proxy: the host is monitored by it, the server has heard from it,
            # and the agent answers its host alone.
            name, mode = ("name", "operating_mode") if version >= 7 else ("host", "status")
            registered = self.api("proxy.get", {"filter": {name: [PROXY]},
                                                "output": ["proxyid", mode, "lastaccess"]},
                                  session)
            self.assertEqual(len(registered), 1, registered)
            self.assertEqual(registered[0][mode], "0" if version >= 7 else "5", "active")
            self.assertGreater(int(registered[0]["lastaccess"]), 0, "the proxy seen")
            fields = ["proxyid", "monitored_by"] if version >= 7 else ["proxy_hostid"]
            host = self.api("host.get", {"hostids": [hostid], "output": fields}, session)[0]
            self.assertEqual({f: host[f] for f in fields},
                             {"proxyid": registered[0]["proxyid"], "monitored_by": "1"}
                             if version >= 7 else {"proxy_hostid": registered[0]["proxyid"]})
            self.assertEqual(self.ask_agent(proxy), (0, "1"), "the agent answers the proxy")
            status, out = self.ask_agent(master)
            self.assertNotEqual((status, out), (0, "1"), "the agent refuses the server")
            self.assertEqual(sorted(self.proxy_check_items(proxy)),
                             sorted(r["key_"] for r in self.sql(
                                 "select key_ from items where hostid=%s and flags=4 and key_ "
                                 "like 'vorn.check[%%'" % hostid)))

            # The time limits along the chain: before 7.0 the agent's Timeout and the proxy's
            # (the server no longer asks the agent), from 7.0 on each item's own.
            with open(relay.path(SITE_CONF)) as f:
                timeout = setting("Timeout", f.read())
            if version >= 7:
                self.assertEqual({r["timeout"] for r in self.check_items(hostid)},
                                 {timeout + "s"})
            else:
                with open(proxy.path(PROXY_CONF)) as f:
                    self.assertEqual(setting("Timeout", f.read()), timeout)
            for (sn, command, arguments), (state, text) in CHECKS.items():
                with self.subTest(device=sn, command=command):
                    name = "check_vorn %s %s: " % (sn, (command + " " + arguments).strip())
                    problems = [(name + PROBLEMS[state][0], PROBLEMS[state][1], True)
                                ] if PROBLEMS[state] else []
                    self.assertEqual(found[sn, command, arguments], (state, text, problems))

    def start_proxy(self, proxy, work):
        """zabbix_proxy on the proxy host, as Debian's service runs it; its output's path."""
        # The pid file's folder as a boot makes it, and the proxy's sockets in the test's
        # folder (by default they go to /tmp, which is the machine's).
        sockets = os.path.join(work, "proxy")
        proxy.run('mkdir -p /run/zabbix "$1" && chown zabbix:zabbix /run/zabbix "$1" && '
                  'printf "SocketDir=%s\\n" "$1" > /etc/zabbix/zabbix_proxy.conf.d/test.conf',
                  args=[sockets])
        log = os.path.join(work, "proxy.log")
        proxy.start(["setpriv", "--reuid=zabbix", "--regid=zabbix", "--init-groups",
                     PROXY_BINARY, "--foreground"], log)
        wait_until("zabbix_proxy on %s" % PROXY, lambda: proxy.listens(10051), seconds=60)
        return log

    def reload_proxy(self, proxy):
        proxy.run("setpriv --reuid=zabbix --regid=zabbix --init-groups %s "
                  "-R config_cache_reload" % PROXY_BINARY)

    def proxy_check_items(self, proxy):
        """The keys of the vorn.check[...] items in the proxy's own database (its copy of
        the server's configuration), or None while the proxy is still making it."""
        with open(proxy.path(PROXY_CONF)) as f:
            database = proxy.path(setting("DBName", f.read()))
        if not os.path.exists(database):
            return None
        connection = sqlite3.connect("file:%s?mode=ro" % database, uri=True, timeout=10)
        try:
            return [key for key, in connection.execute(
                "select key_ from items where key_ like 'vorn.check[%'")]
        except sqlite3.DatabaseError:
            return None
        finally:
            connection.close()

    def ask_agent(self, host):
        """What the relay host's agent answers `host` for agent.ping (1 when it answers): the
        exit status of zabbix_get and its output."""
        out = host.run('status=0 && %s -s %s -k agent.ping 2>&1 || status=$? && echo " $status"'
                       % (ZABBIX_GET, RELAY)).split()
        return int(out[-1]), " ".join(out[:-1])


if __name__ == "__main__":
    unittest.main()
