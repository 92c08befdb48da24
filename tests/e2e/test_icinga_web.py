# SPDX-License-Identifier: Apache-2.0
"""What an admin sees of check_vorn's services in Icinga DB Web, in a real browser. One host
with the packages installed (multihost.FreshHost), set up by the blocks of docs/icinga-web.md
as printed: Icinga 2 with its icingadb feature, Redis, MariaDB with Icinga DB's and Icinga Web
2's schemas, the Icinga DB daemon, Apache with Icinga Web 2 and Icinga DB Web configured by
their files, the admin's login, and a service per demo device of the simulator. The daemons
run as Debian's services run them: MariaDB and Redis from the start (their packages start
them when they are installed), Icinga 2, Icinga DB and Apache once the blocks have set them
up.

Headless Chromium logs in as the page's admin, with the password the page made, and reads
from each service's page its state, its text and its perfdata table, and from the host's list
of services each one's state and text. The list and one service's page are the docs'
pictures (LIST_PICTURE, SERVICE_PICTURE): the test takes them into its own folder on every run, and into the
folder VORN_SCREENSHOTS too when that is set."""

import os
import re
import secrets
import shutil
import socket
import time
import unittest
import urllib.parse

from browser import AVAILABLE, MISSING, Browser
from fake_relay import NOT_CONNECTED_TEXT, requires
from multihost import FreshHost, IcingaApi, wait_until, work_folder
from package_root import DEB
from readme_blocks import page_blocks

PAGE = "icinga-web.md"
HOST = "master.example.org"
# The host's own address: Icinga Web 2 is opened by its name, which the browser maps there.
ADDRESS = "127.0.0.1"
WEB = "http://%s/icingaweb2" % HOST
ADMIN, ADMIN_PASSWORD = "vorn-admin", "/etc/icingaweb2/vorn-admin.password"
DAEMONS = ("mariadbd", "redis-server", "icinga2", "icingadb", "apache2")
# How long the checks' results may take from Icinga 2 through Redis and the Icinga DB daemon
# into the database Icinga DB Web reads: the daemon's first sync of the objects, then the
# states.
SYNC_SECONDS = 90
# What the Icinga DB daemon logs once its first sync is done and Icinga 2's runtime updates
# reach it.
ICINGADB_SYNCED = ("Finished initial state sync", "Finished config sync",
                   "Starting state runtime updates sync", "Starting config runtime updates sync")

# service: (state, text with every line, perfdata as the table shows it: label, value,
# min, max, warning, critical), from the simulator's built-in devices. A figure is compared
# as its number and unit ("4.00" is 4), an empty cell as None.
SERVICES = {
    "vorn-ok-0001": ("ok", "OK - all services running", []),
    "vorn-disk-0001": ("warning", "WARNING - /data is 91% full",
                       [("data", "91%", None, None, "85%", "95%")]),
    "vorn-temp-0001": ("critical", "CRITICAL - board temperature 84 C",
                       [("temp", "84", None, None, "70", "80")]),
    "vorn-load-0001": ("ok", "OK - load average 0.42, 0.37, 0.30\ncpu0: 12%\ncpu1: 9%",
                       [("load1", "0.42", "0", None, "4", "8"),
                        ("load5", "0.37", "0", None, "4", "8"),
                        ("load15", "0.30", "0", None, "4", "8")]),
    "vorn-ok-0002": ("unknown", NOT_CONNECTED_TEXT.strip(), []),
}
STATES = ("ok", "warning", "critical", "unknown")
# Who may ping without privileges: every group, as systemd sets it at boot on Debian 12 and
# 13 (its sysctl.d/50-default.conf), so that the host's check_ping runs as Icinga 2's user
# also where ping has no capability of its own (a minimal root has no setcap at its install).
PING_GROUPS = "/proc/sys/net/ipv4/ping_group_range"
ALL_GROUPS = "0 2147483647"
# The docs' pictures: the host's list of services, and the page of the service whose perfdata
# has a unit (shown as a pie), tall enough for its perfdata table.
LIST_PICTURE, SERVICE_PICTURE = "icingadb-web.png", "icingadb-web-service.png"
PICTURED, PICTURED_HEIGHT = "vorn-disk-0001", 1400
PERFDATA_COLUMNS = ("label", "value", "min", "max", "warning", "critical")
FIGURE = re.compile(r"(-?[0-9.]+)\s*(\S*)")


def figure(text):
    """A perfdata cell as (number, unit), the label as it is, an empty cell as None."""
    if text in (None, "", "None"):
        return None
    match = FIGURE.fullmatch(text)
    return (float(match.group(1)), match.group(2)) if match else text


def perfdata_figures(rows):
    return [tuple(figure(cell) for cell in row) for row in rows]


def daemon_commands():
    """How each daemon starts on the host, as its Debian service starts it: the folders its
    unit makes, its user, the foreground."""
    return {
        "mariadbd": "install -d -o mysql -g mysql /run/mysqld && "
                    "exec setpriv --reuid=mysql --regid=mysql --init-groups mariadbd",
        "redis-server": "install -d -o redis -g redis /run/redis && exec setpriv "
                        "--reuid=redis --regid=redis --init-groups redis-server "
                        "/etc/redis/redis.conf --daemonize no",
        "icinga2": "icinga2 daemon -C >/dev/null && /usr/lib/icinga2/prepare-dirs "
                   "/usr/lib/icinga2/icinga2 && exec icinga2 daemon",
        "icingadb": "exec setpriv --reuid=icingadb --regid=icingadb --init-groups "
                    "icingadb --config /etc/icingadb/config.yml",
        # /run/lock as a boot makes it (/var/lock links there).
        "apache2": "install -d -m 1777 /run/lock && . /etc/apache2/envvars && install -d "
                   "\"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" && exec apache2 -D FOREGROUND",
    }


class InIcingaDbWeb(unittest.TestCase):
    @requires(AVAILABLE, MISSING)
    @requires(all(shutil.which(p) for p in ("icinga2", "icingadb", "redis-server", "mariadbd",
                                            "apache2", "php"))
              and os.path.isdir("/usr/share/icingaweb2/modules/icingadb"),
              "icinga2, icingadb, redis-server, mariadb-server, icingaweb2, icingadb-web, "
              "apache2, libapache2-mod-php and php-mysql")
    @requires(os.geteuid() == 0, "root (mount namespaces)")
    def test_each_demo_device_shows_its_state_text_and_perfdata(self):
        work = work_folder()
        self.addCleanup(work.cleanup)
        blocks = page_blocks(PAGE)
        self.assertEqual({b.host for b in blocks}, {HOST})
        commands = daemon_commands()
        # A setting of the network namespace: only the test's own (nothing but its loopback),
        # never the machine's.
        if [name for _index, name in socket.if_nameindex()] == ["lo"]:
            with open(PING_GROUPS, "w") as f:
                f.write(ALL_GROUPS)
        started = time.monotonic()
        with FreshHost(HOST, work.name, DEB, {HOST: ADDRESS}) as host:
            self.host, self.work = host, work.name

            def start(name, port):
                self.start_daemon(name, commands[name], port)

            start("mariadbd", 3306)
            start("redis-server", 6379)
            # Modules that other packages of the machine enabled (Director's, say) are not
            # on the page's host: its Icinga Web 2 starts from what its package ships.
            host.run("rm -rf /etc/icingaweb2/* /etc/icingaweb2/.[!.]*")
            for block in blocks:
                host.run(block.text)
            # An API user of the test's, to have the host and its services checked now
            # instead of within their first interval.
            api = IcingaApi(ADDRESS, host.path("/var/lib/icinga2/certs/ca.crt"), "test",
                            secrets.token_urlsafe(24))
            host.run("cat > /etc/icinga2/zones.d/master/test.conf <<END\n"
                     'object ApiUser "test" { password = "%s"; permissions = [ "*" ] }\n'
                     "END\n" % api.password)
            start("icinga2", 5665)
            api.wait_for_api()
            start("icingadb", None)
            # A state that changes while the Icinga DB daemon makes its first sync can stay
            # out of its database until the next check (a service PENDING in the page for
            # minutes, beside a CPU hog): the checks are forced once it has synced and reads
            # Icinga 2's runtime updates.
            try:
                wait_until("Icinga DB's first sync", lambda: all(
                    line in self.log("icingadb") for line in ICINGADB_SYNCED),
                    seconds=SYNC_SECONDS)
            except AssertionError as e:
                raise AssertionError("%s; its log:\n%s" % (e, self.log("icingadb")[-3000:]))
            start("apache2", 80)
            forced = time.time()
            api.api("POST", "/v1/actions/reschedule-check",
                    {"type": "Host", "force": True, "filter": 'host.name == "%s"' % HOST})
            results = api.check_services(list(SERVICES))
            for name, (state, text, _perfdata) in SERVICES.items():
                with self.subTest(in_icinga=name):
                    result = results[name]["last_check_result"]
                    self.assertEqual((STATES[int(result["state"])], result["output"]),
                                     (state, text), result)

            def host_checked():
                result = api.api("GET", "/v1/objects/hosts/" + HOST)["results"][0]["attrs"][
                    "last_check_result"]
                return result if result and result["execution_end"] >= forced else None
            result = wait_until("the host's check", host_checked)
            self.assertEqual(result["state"], 0, result)
            set_up = time.monotonic()
            with open(host.path(ADMIN_PASSWORD)) as f:
                password = f.read().strip()
            with Browser(hosts={HOST: ADDRESS}) as browser:
                self.browser = browser
                try:
                    self.log_in(password)
                    self.read_service_pages()
                    self.read_service_list()
                except BaseException:
                    print("--- the page at %s:\n%s" % (
                        browser.driver.current_url, self.page_text()))
                    raise
            print("set up in %.1f s, read in the browser in %.1f s" % (
                set_up - started, time.monotonic() - set_up))

    def start_daemon(self, name, command, port):
        log = os.path.join(self.work, name + ".log")
        proc = self.host.start(["sh", "-c", command], log)
        if port is None:
            return

        def listening():
            if proc.poll() is not None:
                raise AssertionError("%s ended:\n%s" % (name, self.log(name)[-3000:]))
            return self.host.listens(port)
        wait_until("%s on port %d" % (name, port), listening, seconds=60, interval=0.2)

    def log(self, name):
        """What daemon `name` wrote to its log so far."""
        with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
            return f.read()

    def page_text(self):
        try:
            return self.browser.element("body").text
        except Exception as e:  # the page itself is what failed
            return "(no page: %s)" % e

    def log_in(self, password):
        self.browser.open(WEB + "/authentication/login")
        self.browser.element("input[name=username]").send_keys(ADMIN)
        self.browser.element("input[name=password]").send_keys(password)
        self.browser.element("input[name=btn_submit]").click()
        self.browser.wait_for("the logged-in page", lambda d: "/authentication/login" not in
                              d.current_url and self.browser.elements("#menu"))

    def service_url(self, name):
        return WEB + "/icingadb/service?" + urllib.parse.urlencode(
            {"name": name, "host.name": HOST})

    def read_service_pages(self):
        for name, (state, text, perfdata) in SERVICES.items():
            with self.subTest(page=name):
                self.assertEqual(self.shown_state(name), state)
                # The header's caption, its lines run together on one, then the whole text
                # under "Plugin Output", line by line.
                outputs = [e.text for e in self.browser.elements("#col1 .plugin-output")]
                self.assertEqual(outputs, [text.replace("\n", " "), text])
                self.assertEqual(perfdata_figures(self.perfdata_rows()),
                                 perfdata_figures(perfdata))
                if name == PICTURED:
                    width, height = self.browser.size
                    self.browser.driver.set_window_size(width, PICTURED_HEIGHT)
                    self.picture(SERVICE_PICTURE)
                    self.browser.driver.set_window_size(width, height)

    def shown_state(self, name):
        """The service's state as its page's header says it, once Icinga DB has its result
        (pending before)."""
        def state():
            self.browser.open(self.service_url(name))
            shown = self.browser.element("#col1 .state-text").text.strip().lower()
            return shown if shown != "pending" else None
        return self.browser.wait_for("the state of %s" % name, lambda d: state(),
                                     seconds=SYNC_SECONDS)

    def perfdata_rows(self):
        """The perfdata table's rows, a cell per PERFDATA_COLUMNS, as the page shows them;
        none without a table."""
        tables = self.browser.elements("#col1 .performance-data-table")
        if not tables:
            return []
        heads = [th.text.strip().lower() for th in self.browser.elements("thead th", tables[0])]
        self.assertLessEqual(set(PERFDATA_COLUMNS), set(heads), heads)
        rows = []
        for tr in self.browser.elements("tbody tr", tables[0]):
            cells = dict(zip(heads, (td.text.strip() for td in
                                     self.browser.elements("td", tr))))
            rows.append(tuple(cells[column] for column in PERFDATA_COLUMNS))
        return rows

    def read_service_list(self):
        """The host's services as the list shows them, each with its state and its text,
        and the list's picture."""
        self.browser.open(WEB + "/icingadb/services?" + urllib.parse.urlencode(
            {"host.name": HOST}))
        items = self.browser.wait_for("a list of %d services" % len(SERVICES), lambda d: (
            lambda found: found if len(found) == len(SERVICES) else None)(
                self.browser.elements("#col1 .list-item")))
        shown = {}
        for item in items:
            name = self.browser.elements(".title a.subject", item)[0].text.strip()
            state = self.browser.elements(".title .state-text", item)[0].text.strip()
            caption = self.browser.elements(".caption .plugin-output", item)[0].text
            shown[name] = (state.lower(), caption)
        self.assertEqual(shown, {name: (state, text)
                                 for name, (state, text, _p) in SERVICES.items()})
        self.picture(LIST_PICTURE)

    def picture(self, name):
        path = os.path.join(self.work, name)
        self.browser.screenshot(path)
        wanted = os.environ.get("VORN_SCREENSHOTS")
        if wanted:
            shutil.copy(path, os.path.join(wanted, name))


if __name__ == "__main__":
    unittest.main()
