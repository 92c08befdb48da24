# SPDX-License-Identifier: Apache-2.0
"""The guides to relays on other hosts (docs/relay-hosts.md and a page per scheduler): every
fenced block names its host and is run by one of the two-host tests (e2e_icinga, e2e_nrpe,
e2e_zabbix_server), so none can go stale untested; and a block that names no host is refused,
not skipped. And the links between the README and the docs: each
lands on a file of the tree and, where it names one, on a heading of that file."""

import glob
import os
import re
import tempfile
import unittest

from readme_blocks import PAGES, all_blocks, blocks_for, page_blocks

HOSTS = {"master.example.org", "proxy.example.org", "relay1.example.org", "relay2.example.org",
         "satellite1.example.org", "satellite2.example.org"}
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(TOP, "README.md")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchor(heading):
    """The anchor a heading gets on the project's web pages: lower case, punctuation other than
    hyphens gone, each space a hyphen."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def outside_fences(text):
    lines, fenced = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            lines.append(line)
    return lines


def broken_links(path):
    """The links of a markdown file that land on no file, or on no heading of their file."""
    with open(path, encoding="utf-8") as f:
        lines = outside_fences(f.read())
    broken = []
    for target in LINK.findall("\n".join(lines)):
        if re.match(r"[a-z]+:", target):
            continue
        name, _, fragment = target.partition("#")
        landing = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(landing):
            broken.append(target)
        elif fragment:
            with open(landing, encoding="utf-8") as f:
                marks = {anchor(re.sub(r"^#+ ", "", line)) for line in outside_fences(f.read())
                         if re.match(r"#+ ", line)}
            if fragment not in marks:
                broken.append(target)
    return broken


class RelaysOnOtherHosts(unittest.TestCase):
    def test_every_block_runs_on_a_named_host_in_one_of_the_two_host_tests(self):
        blocks = all_blocks()
        run = [b for page in PAGES for b in blocks_for(page)]
        self.assertEqual({(b.page, b.line) for b in blocks}, {(b.page, b.line) for b in run})
        self.assertEqual({b.host for b in blocks}, HOSTS)

    def test_a_block_without_its_host_is_refused(self):
        for text, refused in [("```sh\n# on relay1.example.org\ntrue\n```\n", False),
                              ("```sh\ntrue\n```\n", True),
                              ("```sh\n# on relay1.example.org\ntrue\n", True)]:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "page.md"), "w") as f:
                    f.write("# x\n\n%s\n## Next\n" % text)
                if refused:
                    with self.assertRaises(AssertionError):
                        page_blocks("page.md", d)
                else:
                    self.assertEqual([b.host for b in page_blocks("page.md", d)],
                                     ["relay1.example.org"])


class Links(unittest.TestCase):
    def test_every_link_of_the_readme_and_the_docs_lands(self):
        paths = [README] + sorted(glob.glob(os.path.join(TOP, "docs", "*.md")))
        self.assertGreater(len(paths), 1)
        for path in paths:
            with self.subTest(path=os.path.relpath(path, TOP)):
                self.assertEqual(broken_links(path), [])

    def test_a_link_to_a_missing_file_or_heading_is_found(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "docs"))
            with open(os.path.join(d, "docs", "dev.md"), "w") as f:
                f.write("# Dev\n\n## Tests, and CI\n\n```\n## Not a heading\n```\n")
            path = os.path.join(d, "README.md")
            with open(path, "w") as f:
                f.write("# x\n\n## What one check does, and how long\n\n"
                        "[a](#what-one-check-does-and-how-long) [b](docs/dev.md#tests-and-ci) "
                        "[c](docs/dev.md#not-a-heading) [d](docs/gone.md) [e](#gone) "
                        "[f](https://example.org/#x)\n")
            self.assertEqual(broken_links(path),
                             ["docs/dev.md#not-a-heading", "docs/gone.md", "#gone"])


if __name__ == "__main__":
    unittest.main()
