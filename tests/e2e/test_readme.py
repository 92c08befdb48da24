# SPDX-License-Identifier: Apache-2.0
"""The README's "Relays on other hosts": every fenced block names its host and is run by one
of the two-host tests (e2e_icinga, e2e_nrpe), so none can go stale untested; and a block that
names no host is refused, not skipped."""

import os
import tempfile
import unittest

from readme_blocks import SECTION, blocks_for, section_blocks

HOSTS = {"master.example.org", "relay1.example.org"}


class RelaysOnOtherHosts(unittest.TestCase):
    def test_every_block_runs_on_a_named_host_in_one_of_the_two_host_tests(self):
        blocks = section_blocks()
        run = blocks_for("Icinga 2") + blocks_for("Nagios")
        self.assertEqual({b.line for b in blocks}, {b.line for b in run})
        self.assertEqual({b.host for b in blocks}, HOSTS)

    def test_a_block_without_its_host_is_refused(self):
        for text, refused in [("```sh\n# on relay1.example.org\ntrue\n```\n", False),
                              ("```sh\ntrue\n```\n", True),
                              ("```sh\n# on relay1.example.org\ntrue\n", True)]:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "README.md")
                with open(path, "w") as f:
                    f.write("# x\n\n%s\n\n%s\n## Next\n" % (SECTION, text))
                if refused:
                    with self.assertRaises(AssertionError):
                        section_blocks(path)
                else:
                    self.assertEqual([b.host for b in section_blocks(path)],
                                     ["relay1.example.org"])


if __name__ == "__main__":
    unittest.main()
