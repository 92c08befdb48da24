# SPDX-License-Identifier: Apache-2.0
"""The set-up scripts: the JsonCpp source fetch and the other release's root take the
machine's own archive from its apt configuration, in both source-list formats, name no
archive of their own, and change nothing of an entry but its type and its release."""

import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FETCH = os.path.join(ROOT, "scripts", "fetch-jsoncpp-source")
APT_SOURCES = os.path.join(ROOT, "scripts", "apt-sources")
CODENAME = subprocess.run([os.path.join(ROOT, "scripts", "os-release"), "VERSION_CODENAME"],
                          capture_output=True, text=True, check=True).stdout.strip()

# {suite} is the machine's own release; bullseye stands for a release it does not run.
ONE_LINE = """\
deb http://mirror.test/debian {suite} main
# deb http://commented.test/debian {suite} main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] \
http://mirror.test/debian-security {suite}-security main
deb https://vendor.test/apt vendor-{suite} main
  deb http://old.test/debian bullseye main
""".format(suite=CODENAME)
DEB822 = """\
Types: deb
URIs: http://proxy.test/debian
Suites: {suite} {suite}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: https://vendor.test/node
Suites: nodistro
Components: main
""".format(suite=CODENAME)


def entries(kind, suite):
    """What the fixtures above become: their entries of the machine's release, as KIND
    entries of release SUITE."""
    return [
        "%s http://mirror.test/debian %s main" % (kind, suite),
        "%s [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
        "http://mirror.test/debian-security %s-security main" % (kind, suite),
        "Types: %s" % kind,
        "URIs: http://proxy.test/debian",
        "Suites: %s %s-updates" % (suite, suite),
        "Components: main",
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"]


class AptSources(unittest.TestCase):
    def run_with_sources(self, command, one_line="", deb822=""):
        """Runs COMMAND(DIR) with apt reading the given sources; returns the result and
        what the script left in DIR."""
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
            out = os.path.join(d, "out")
            r = subprocess.run(command(out), capture_output=True, text=True, env=env,
                               timeout=60)
            written = ""
            for name in ["sources.list", "sources.list.d/1.sources"]:
                if os.path.exists(os.path.join(out, name)):
                    with open(os.path.join(out, name)) as f:
                        written += f.read() + "\n"
            return r, written

    def lines(self, text):
        return [line for line in text.splitlines() if line.strip()]

    def test_the_jsoncpp_fetch_asks_the_machines_archive_for_sources(self):
        r, _ = self.run_with_sources(lambda d: ["sh", FETCH, d], ONE_LINE, DEB822)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.lines(r.stdout), entries("deb-src", CODENAME))
        self.assertNotIn("vendor.test", r.stdout)
        self.assertNotIn("old.test", r.stdout)

    def test_another_release_differs_only_in_its_name(self):
        for kind, release in [("deb", "forky"), ("deb-src", "forky"), ("deb", CODENAME)]:
            with self.subTest(kind=kind, release=release):
                r, written = self.run_with_sources(
                    lambda d: [APT_SOURCES, "--type", kind, "--release", release, d],
                    ONE_LINE, DEB822)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.lines(written), entries(kind, release))

    def test_no_debian_archive_is_a_clear_failure(self):
        for command in [lambda d: ["sh", FETCH, d], lambda d: [APT_SOURCES, d]]:
            r, _ = self.run_with_sources(command, "deb https://vendor.test/apt vendor main\n")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "")
            self.assertIn("no Debian", r.stderr)


def load_apt_sources():
    """scripts/apt-sources as a module (its name has no .py), for its parsers alone."""
    loader = importlib.machinery.SourceFileLoader("apt_sources", APT_SOURCES)
    spec = importlib.util.spec_from_loader("apt_sources", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class AptSourceFormats(unittest.TestCase):
    """The two formats' parsers on what apt accepts beyond the fixtures above; each case's
    result written by hand. The machine runs "old" here, and "new" is the release asked for."""

    def test_one_line_entries(self):
        parse = load_apt_sources().one_line_entries
        cases = [
            ("options with blanks", "deb [ arch=amd64 trusted=no ] http://m.test/d old main\n",
             ["deb-src [ arch=amd64 trusted=no ] http://m.test/d new main"]),
            ("tabs and a leading blank kept", " deb\thttp://m.test/d\told-updates main contrib\n",
             [" deb-src\thttp://m.test/d\tnew-updates main contrib"]),
            ("a suite that only contains the name", "deb http://m.test/d xold main\n", []),
            ("source entries, comments, other releases",
             "deb-src http://m.test/d old main\n#deb http://m.test/d old main\n"
             "deb http://m.test/d other main\n", []),
            ("a folder suite", "deb http://m.test/d old/updates main\n",
             ["deb-src http://m.test/d new/updates main"]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(parse(text, "old", "new", "deb-src"), expected)

    def test_deb822_entries(self):
        parse = load_apt_sources().deb822_entries
        key = ("Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n abc\n"
               " -----END PGP PUBLIC KEY BLOCK-----\n")
        cases = [
            ("field names in any case, both types", "types: deb deb-src\nURIs: http://m.test/d\n"
             "suites: old other old-security\n",
             "Types: deb-src\nURIs: http://m.test/d\nSuites: new other new-security\n"),
            ("an embedded key and a comment stay", "Types: deb\n# mirror\nSuites: old\n" + key,
             "Types: deb-src\n# mirror\nSuites: new\n" + key),
            ("a disabled stanza", "Types: deb\nSuites: old\nEnabled: no\n", ""),
            ("sources only, another release, a blank-only separator",
             "Types: deb-src\nSuites: old\n \t\nTypes: deb\nSuites: other\n", ""),
            ("two stanzas kept", "Types: deb\nSuites: old\n\n\nTypes: deb\nSuites: old-updates\n",
             "Types: deb-src\nSuites: new\n\nTypes: deb-src\nSuites: new-updates\n"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(parse(text, "old", "new", "deb-src"), expected)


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


class MovedBuildFolder(unittest.TestCase):
    def test_a_folder_configured_elsewhere_starts_afresh_but_keeps_the_fetched_source(self):
        fresh = os.path.join(ROOT, "scripts", "fresh-build-folder")
        with tempfile.TemporaryDirectory() as d:
            source, build, elsewhere = (os.path.join(d, n) for n in ("src", "build", "old"))
            os.makedirs(os.path.join(build, "_deps", "libjsoncpp-1.9.5"))
            os.makedirs(source)
            # (where the cache was made: build folder, source folder, emptied)
            for made_in, made_from, emptied in [(build, source, False), (elsewhere, source, True),
                                                (build, elsewhere, True)]:
                with self.subTest(made_in=made_in, made_from=made_from):
                    with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
                        f.write("CMAKE_CACHEFILE_DIR:INTERNAL=%s\n"
                                "CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % (made_in, made_from))
                    os.makedirs(os.path.join(build, "CMakeFiles"), exist_ok=True)
                    r = subprocess.run([fresh, build, source], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    left = sorted(os.listdir(build))
                    if emptied:
                        self.assertEqual(left, ["_deps"])
                        self.assertIn("starting it afresh", r.stderr)
                    else:
                        self.assertEqual(left, ["CMakeCache.txt", "CMakeFiles", "_deps"])
                        self.assertEqual(r.stderr, "")
                    self.assertTrue(os.path.isdir(os.path.join(build, "_deps",
                                                               "libjsoncpp-1.9.5")))


if __name__ == "__main__":
    unittest.main()
