# SPDX-License-Identifier: Apache-2.0
"""The Debian packages, the check's and the simulator's: their control data, what each holds,
what their maintainer scripts do, the source packages they name, and the installed programs
and man pages working."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fake_relay
from package_root import CHECK_PACKAGE, DEB, SIM_DEB, SIM_PACKAGE, PackageRoot, contents
from simulator import Simulator

OS_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "os-release")

# What each package holds, by the path an admin or a scheduler looks for.
CHECK_FILES = ["/usr/lib/nagios/plugins/check_vorn",
               "/etc/nagios-plugins/config/check_vorn.cfg",
               "/usr/share/icinga2/include/plugins-contrib.d/check_vorn.conf",
               "/etc/nagios/nrpe.d/check_vorn_relay.cfg",
               "/etc/zabbix/zabbix_agent2.d/check_vorn.conf",
               "/usr/libexec/check_vorn/zabbix-check",
               "/usr/share/monitoring-plugin-vorn/template_check_vorn.yaml",
               "/usr/share/man/man1/check_vorn.1.gz",
               "/usr/share/doc/monitoring-plugin-vorn/copyright",
               "/usr/share/doc/monitoring-plugin-vorn/changelog.Debian.gz",
               "/usr/share/lintian/overrides/monitoring-plugin-vorn"]
SIM_FILES = ["/usr/bin/vorn-relay-sim", "/usr/share/man/man1/vorn-relay-sim.1.gz",
             "/etc/nagios/nrpe.d/vorn-relay-sim.cfg",
             "/usr/share/doc/vorn-relay-sim/copyright",
             "/usr/share/doc/vorn-relay-sim/changelog.Debian.gz",
             "/usr/share/lintian/overrides/vorn-relay-sim"]
# What a maintainer script would run to start, stop, restart or reload a daemon.
DAEMON_COMMANDS = re.compile(r"\b(invoke-rc\.d|systemctl|deb-systemd-invoke|deb-systemd-helper|"
                             r"service|start-stop-daemon|update-rc\.d|kill|pkill|killall)\b")


def maintainer_scripts(deb):
    """A package's maintainer scripts, by name, without their comment lines."""
    with tempfile.TemporaryDirectory(prefix="vorn-control-") as folder:
        subprocess.run(["dpkg-deb", "-e", deb, folder], check=True)
        scripts = {}
        for name in ("preinst", "postinst", "prerm", "postrm", "config"):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path) as f:
                    scripts[name] = "".join(line for line in f
                                            if not line.lstrip().startswith("#"))
        return scripts


def relations(text):
    """{source: version} of a field of `source (= version)` clauses."""
    found = {}
    for clause in text.split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9.+-]+) \(= ([^ ()]+)\)\s*", clause)
        if not m:
            raise AssertionError("not a `source (= version)` clause: %r" % clause)
        found[m.group(1)] = m.group(2)
    return found


def needed(program):
    """The shared objects an ELF program names (readelf -d), any architecture."""
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def installed_sources():
    """{source package: {versions}} of every package dpkg has installed on this machine."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${source:Package} "
                          "${source:Version}\n"], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        status, source, version = line.split()
        if status.startswith("ii"):
            found.setdefault(source, set()).add(version)
    return found


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = PackageRoot()

    @classmethod
    def tearDownClass(cls):
        cls.pkg.cleanup()

    def test_control_data(self):
        # One package per Debian release, in one repository: the release is in the version.
        release = subprocess.run([OS_RELEASE, "VERSION_ID"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        for deb, package, conffiles in [
                (DEB, CHECK_PACKAGE, ["/etc/nagios-plugins/config/check_vorn.cfg",
                                      "/etc/nagios/nrpe.d/check_vorn_relay.cfg",
                                      "/etc/zabbix/zabbix_agent2.d/check_vorn.conf"]),
                (SIM_DEB, SIM_PACKAGE, ["/etc/nagios/nrpe.d/vorn-relay-sim.cfg"])]:
            with self.subTest(package=package):
                self.assertEqual(self.pkg.field("Package", deb), package)
                self.assertEqual(self.pkg.field("Version", deb), "1.1.0-1~deb%su1" % release)
                self.assertRegex(self.pkg.field("Depends", deb), r"\blibc6 \(>= ")
                self.assertEqual(self.pkg.control_file("conffiles", deb).split(), conffiles)
        # check_tcp, the relay's probe.
        self.assertIn("monitoring-plugins-basic", self.pkg.field("Depends").split(", "))
        self.assertEqual(self.pkg.field("Suggests"),
                         "icinga2, nagios4, nagios-nrpe-server, zabbix-agent2, vorn-relay-sim")
        # The simulator and its man page belonged to the check's package up to 1.0.0.
        for name in ("Replaces", "Breaks"):
            with self.subTest(field=name):
                self.assertEqual(self.pkg.field(name, SIM_DEB),
                                 "monitoring-plugin-vorn (<< 1.1.0~)")

    def test_the_checks_package_holds_no_simulator_file_and_touches_no_daemon(self):
        check, sim = contents(DEB), contents(SIM_DEB)
        self.assertEqual(set(check) & set(sim), set())
        self.assertEqual([path for path in check if "relay-sim" in path], [])
        # No demo command in a file a daemon reads (the README and the examples may name them).
        for path in check:
            if path.startswith(("/etc/", "/usr/share/icinga2/")):
                with self.subTest(path=path), \
                        open(os.path.join(self.pkg.root, path.lstrip("/")), "rb") as f:
                    self.assertFalse(b"vorn_demo_" in f.read(), "a demo command")
        # Nothing that apt would install with it.
        for name in ("Pre-Depends", "Depends", "Recommends"):
            with self.subTest(field=name):
                self.assertNotIn(SIM_PACKAGE, self.pkg.field(name))
        for deb in (DEB, SIM_DEB):
            for name, script in maintainer_scripts(deb).items():
                with self.subTest(package=os.path.basename(deb), script=name):
                    self.assertIsNone(DAEMON_COMMANDS.search(script), script)
        self.assertEqual(sorted(maintainer_scripts(DEB)), ["postinst", "postrm", "preinst"])

    @fake_relay.requires(shutil.which("lintian"), "lintian")
    def test_lintian_finds_no_error_and_no_warning(self):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", DEB, SIM_DEB],
                           capture_output=True, text=True, timeout=300)
        tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_files_are_where_monitoring_engineers_look(self):
        for deb, files in [(DEB, CHECK_FILES), (SIM_DEB, SIM_FILES)]:
            held = contents(deb)
            for path in files:
                with self.subTest(path=path):
                    self.assertIn(path, held)
        for program in [self.pkg.check_vorn, self.pkg.zabbix_check, self.pkg.relay_sim]:
            with self.subTest(program=program):
                self.assertTrue(os.access(program, os.X_OK))

    def test_static_built_using_names_the_sources_each_package_carries(self):
        """Read independently of the build: which runtime libraries each program loads
        (readelf), and which source packages dpkg has installed at which versions."""
        installed = installed_sources()
        jsoncpp = set(subprocess.run(["dpkg-query", "-W", "-f", "${source:Version}\n",
                                      "libjsoncpp-dev"], capture_output=True, text=True,
                                     check=True).stdout.split())
        for deb, program in [(DEB, self.pkg.check_vorn), (SIM_DEB, self.pkg.relay_sim)]:
            with self.subTest(package=os.path.basename(deb)):
                sources = relations(self.pkg.field("Static-Built-Using", deb))
                libraries = needed(program)
                for source, version in sources.items():
                    self.assertIn(version, installed.get(source, set()), source)
                # Header-only, compiled into every program that speaks WebSocket.
                self.assertIn("websocketpp", sources)
                self.assertEqual(len([s for s in sources if re.fullmatch(r"boost1\.\d+", s)]),
                                 1, sources)
                gcc = [s for s in sources if re.fullmatch(r"gcc-\d+(-cross)?", s)]
                if any(lib.startswith("libstdc++.so") for lib in libraries):
                    self.assertEqual(gcc, [], "libstdc++ is shared")
                else:
                    self.assertEqual(len(gcc), 1, sources)
                if any(lib.startswith("libjsoncpp.so") for lib in libraries):
                    self.assertNotIn("libjsoncpp", sources)
                else:
                    self.assertIn(sources.get("libjsoncpp"), jsoncpp, sources)
                self.assertEqual(len(sources), 2 + len(gcc) + ("libjsoncpp" in sources),
                                 sources)

    def test_man_pages_render_without_warnings(self):
        for page, heading in [("check_vorn.1.gz", "EXIT STATUS"),
                              ("vorn-relay-sim.1.gz", "DEVICE TABLE")]:
            with self.subTest(page=page):
                r = subprocess.run(["man", "--warnings", "-l",
                                    os.path.join(self.pkg.root, "usr/share/man/man1", page)],
                                   capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80", MANPAGER="cat",
                                            PAGER="cat"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertIn(heading, r.stdout)
                # The footer names the version packaged, not one typed into the page.
                upstream = self.pkg.field("Version").split("-")[0]
                self.assertRegex(r.stdout, r"check_vorn %s\s" % re.escape(upstream))

    def test_installed_check_against_installed_simulator(self):
        with Simulator.at(self.pkg.relay_sim, "--quiet"):
            for command, status, start in [("check_ok", 0, "OK - "),
                                           ("check_temp", 2, "CRITICAL - ")]:
                r = fake_relay.run_check_with(self.pkg.check_vorn, "-G", "VRN-DEMO-0001",
                                              "-C", command)
                self.assertEqual(r.status, status, r)
                self.assertTrue(r.stdout.startswith(start), r)


if __name__ == "__main__":
    unittest.main()
