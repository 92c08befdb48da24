# SPDX-License-Identifier: Apache-2.0
"""The README's "Relays on other hosts" blocks, as printed: the two-host tests run them, so
that the set-up an admin copies is the one tested. Every fenced block of that section starts
with a line "# on HOST" naming the host it runs on; a block without one fails the test that
reads the section, so that no block goes untested."""

import os
import re

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SECTION = "## Relays on other hosts"
HOST_LINE = re.compile(r"# on (\S+)$")


class Block:
    def __init__(self, host, text, heading, line):
        self.host = host
        self.text = text
        self.heading = heading
        self.line = line

    def __repr__(self):
        return "README.md:%d (on %s)" % (self.line, self.host)


def section_blocks(path=README):
    """The section's fenced blocks in order, each with its host and the heading it is under
    ("" before the first ### heading)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(SECTION)
    blocks, heading, fence = [], "", None
    for number, line in enumerate(lines[start + 1:], start + 2):
        if fence is None and line.startswith("## "):
            break
        if fence is None and line.startswith("### "):
            heading = line[4:]
        elif fence is None and line.startswith("```"):
            fence, first, body = line, number, []
        elif fence is not None and line == "```":
            match = HOST_LINE.match(body[0]) if body else None
            if not match:
                raise AssertionError("README.md:%d: a block of %r without a first line "
                                     "'# on HOST'" % (first, SECTION))
            blocks.append(Block(match.group(1), "\n".join(body) + "\n", heading, first))
            fence = None
        elif fence is not None:
            body.append(line)
    if fence is not None:
        raise AssertionError("README.md:%d: a block that is not closed" % first)
    return blocks


def blocks_for(prefix, path=README):
    """The blocks before the first ### heading (the relay both set-ups use) and those under
    the ### heading that starts with `prefix`."""
    chosen = [b for b in section_blocks(path)
              if b.heading == "" or b.heading.startswith(prefix)]
    if not any(b.heading for b in chosen):
        raise AssertionError("README.md has no blocks under a heading %r in %r" % (prefix,
                                                                                 SECTION))
    return chosen
