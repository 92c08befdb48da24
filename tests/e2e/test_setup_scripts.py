# SPDX-License-Identifier: Apache-2.0
"""The set-up scripts: the JsonCpp source fetch takes the machine's own archive from its apt
configuration, in both source-list formats, and names no archive of its own."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FETCH = os.path.join(ROOT, "scripts", "fetch-jsoncpp-source")

ONE_LINE = """\
deb http://mirror.test/debian bookworm main
# deb http://commented.test/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] \
http://mirror.test/debian-security bookworm-security main
deb https://vendor.test/apt vendor-bookworm main
  deb http://old.test/debian bullseye main
"""
DEB822 = """\
Types: deb
URIs: http://proxy.test/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: https://vendor.test/node
Suites: nodistro
Components: main
"""


class JsonCppSources(unittest.TestCase):
    def sources(self, one_line="", deb822=""):
        with tempfile.TemporaryDirectory() as d:
            etc = os.path.join(d, "etc") + "/"
            os.makedirs(etc + "sources.list.d")
            with open(etc + "sources.list", "w") as f:
                f.write(one_line)
            if deb822:
                with open(etc + "sources.list.d/debian.sources", "w") as f:
                    f.write(deb822)
            with open(os.path.join(d, "apt.conf"), "w") as f:
                f.write('Dir::Etc "%s";\n' % etc)
            env = dict(os.environ, APT_CONFIG=os.path.join(d, "apt.conf"), VORN_SOURCES_ONLY="1")
            r = subprocess.run(["sh", FETCH, os.path.join(d, "deps")], capture_output=True,
                               text=True, env=env, timeout=60)
            return r

    def test_the_machines_debian_entries_become_deb_src(self):
        codename = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"],
                                  capture_output=True, text=True).stdout.strip()
        if codename != "bookworm":
            self.skipTest("the fixtures name bookworm's suites")
        r = self.sources(ONE_LINE, DEB822)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n\n")[0].strip().splitlines(), [
            "deb-src http://mirror.test/debian bookworm main",
            "deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
            "http://mirror.test/debian-security bookworm-security main",
            "Types: deb-src",
            "URIs: http://proxy.test/debian",
            "Suites: bookworm bookworm-updates",
            "Components: main",
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"])
        self.assertNotIn("vendor.test", r.stdout)
        self.assertNotIn("old.test", r.stdout)

    def test_no_debian_archive_is_a_clear_failure(self):
        r = self.sources("deb https://vendor.test/apt vendor main\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("no Debian", r.stderr)


class StaticNotice(unittest.TestCase):
    def test_said_only_for_the_shared_json_library(self):
        notice = os.path.join(ROOT, "scripts", "static-notice")
        for value, said in [("", True), ("/b/_deps/libjsoncpp-1.9.5", False)]:
            with self.subTest(value=value), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "CMakeCache.txt"), "w") as f:
                    f.write("VORN_JSONCPP_SOURCE_DIR:PATH=%s\n" % value)
                r = subprocess.run([notice, d], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0)
                self.assertEqual("shared JsonCpp" in r.stderr, said, r.stderr)


if __name__ == "__main__":
    unittest.main()
