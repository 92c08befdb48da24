# SPDX-License-Identifier: Apache-2.0
"""The blocks of the guides to relays on other hosts (docs/relay-hosts.md and a page for each
scheduler), as printed: the two-host tests run them, so that the set-up an admin copies is
the one tested. Every fenced block of those pages starts with a line "# on HOST" naming the
host it runs on; a block without one fails the test that reads the page, so that no block
goes untested."""

import os
import re

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
# The page every walk-through starts from (the stand-in relay), and the walk-throughs.
COMMON = "relay-hosts.md"
PAGES = ("icinga2-agents.md", "icinga2-satellites.md", "icinga-director.md", "icinga-web.md",
         "nrpe.md", "zabbix.md", "zabbix-proxy.md")
HOST_LINE = re.compile(r"# on (\S+)$")


class Block:
    def __init__(self, host, text, page, line):
        self.host = host
        self.text = text
        self.page = page
        self.line = line

    def __repr__(self):
        return "docs/%s:%d (on %s)" % (self.page, self.line, self.host)


def page_blocks(page, docs=DOCS):
    """A page's fenced blocks in order, each with its host."""
    with open(os.path.join(docs, page), encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, fence = [], None
    for number, line in enumerate(lines, 1):
        if fence is None and line.startswith("```"):
            fence, first, body = line, number, []
        elif fence is not None and line == "```":
            match = HOST_LINE.match(body[0]) if body else None
            if not match:
                raise AssertionError("docs/%s:%d: a block without a first line '# on HOST'"
                                     % (page, first))
            blocks.append(Block(match.group(1), "\n".join(body) + "\n", page, first))
            fence = None
        elif fence is not None:
            body.append(line)
    if fence is not None:
        raise AssertionError("docs/%s:%d: a block that is not closed" % (page, first))
    return blocks


def blocks_for(page, docs=DOCS):
    """The common page's blocks (the relay every set-up uses), then the walk-through's."""
    chosen = page_blocks(page, docs)
    if not chosen:
        raise AssertionError("docs/%s has no blocks" % page)
    return page_blocks(COMMON, docs) + chosen


def all_blocks(docs=DOCS):
    return [b for page in (COMMON,) + PAGES for b in page_blocks(page, docs)]
