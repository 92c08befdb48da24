# SPDX-License-Identifier: Apache-2.0
"""The check's worst case as the README, the man page and the scheduler configurations under
dist/ print it: the formula in words, each bound in it, the figures for a given -t, and the
scheduler limits said to be above it, all against the function the check takes its bounds
from (check_bounds.bounds). A place that no longer reads as its pattern fails too, so that a
reworded figure cannot drop out of the test unnoticed."""

import os
import re
import unittest

from check_bounds import bounds

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
NUMBER = r"(\d+(?:\.\d+)?)"


def plain(path):
    """The text of a document with its markup and comment leaders gone and every run of
    white space one space: a figure reads the same whether or not a line ends inside it."""
    with open(os.path.join(TOP, path)) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        if path.endswith(".1"):
            line = re.sub(r"^\.(B|I|RI|BR|IR)\s+", "", line).replace("\\-", "-")
            if line.startswith("."):
                continue
        line = re.sub(r"^\s*(#|//|/\*|\*/|\*)", "", line)
        out.append(line.replace("`", "").replace("( ", "("))
    return re.sub(r"\s+", " ", " ".join(out))


# The formula in words, and in the Icinga 2 definition as the check_timeout to set.
# (path, pattern, how many times the path states it); the pattern's groups are attempts (a
# word or a number), pause, extra (what the answer wait adds to -t) and close.
FORMULAS = [
    ("README.md", r"(?P<attempts>two) attempts of (?P<pause>{n}) \+ \(-t \+ (?P<extra>{n})\) "
                  r"(?:s|seconds)(?: each)?, plus up to (?P<close>{n}) s each", 3),
    ("dist/man/check_vorn.1", r"(?P<attempts>two) attempts of (?P<pause>{n}) \+ \(SECONDS \+ "
                              r"(?P<extra>{n})\) seconds, plus up to (?P<close>{n}) seconds each",
     1),
    ("dist/nagios/check_vorn.cfg", r"(?P<attempts>two) attempts of (?P<pause>{n}) \+ "
                                   r"\(SECONDS \+ (?P<extra>{n})\) s, plus up to (?P<close>{n}) "
                                   r"s each", 1),
    ("dist/icinga2/check_vorn.conf", r"(?P<attempts>two) attempts of (?P<pause>{n}) \+ "
                                     r"\(-t \+ (?P<extra>{n})\) s, plus up to (?P<close>{n}) s "
                                     r"each", 1),
    ("dist/nrpe/check_vorn.cfg", r"(?P<attempts>2) x \((?P<pause>{n}) \+ \(-t \+ "
                                 r"(?P<extra>{n})\)\) s, plus up to (?P<close>{n}) s twice", 1),
]
# 2 * (vorn_timeout + PER_ATTEMPT) + CLOSES s: the same sum, gathered.
ICINGA_CHECK_TIMEOUT = (r"(?P<attempts>\d+) \* \(vorn_timeout \+ (?P<per>{n})\) \+ "
                        r"(?P<closes>{n}) s")

# Figures for one -t: (path, pattern, how many times), with the groups t, and without (no
# close limit) and worst (with it) where the place gives them.
FIGURES = [
    ("README.md", r"default -t (?P<t>\d+) that is over two minutes \((?P<without>{n}) s, up to "
                  r"(?P<worst>{n}) s\)", 1),
    ("README.md", r"with -t (?P<t>\d+), (?P<without>{n}) s \(up to (?P<worst>{n}) s\) is the "
                  r"worst case", 1),
    ("README.md", r"\| (?P<t>\d+)(?: \(default\))? \| (?P<without>{n}) s \((?P<worst>{n}) s\) \|",
     3),
    ("README.md", r"(?P<worst>{n}) s with -t (?P<t>\d+)", 2),
    ("dist/man/check_vorn.1", r"default -t (?P<t>\d+) over two minutes \((?P<without>{n}) s, up "
                              r"to (?P<worst>{n}) s\)", 1),
    ("dist/nagios/check_vorn.cfg", r"(?P<without>{n}) s \((?P<worst>{n}) s\) with the default "
                                   r"of (?P<t>\d+) s", 1),
    ("dist/nagios/check_vorn.cfg", r"worst case of the snippet's -t (?P<t>\d+) checks "
                                   r"\((?P<worst>{n}) s\)", 1),
    ("dist/icinga2/check_vorn.conf", r"(?P<worst>{n}) s with -t (?P<t>\d+)", 1),
    ("dist/nrpe/check_vorn.cfg", r"(?P<worst>{n}) s with -t (?P<t>\d+) \(a -t (?P<t2>\d+) check "
                                 r"would need (?P<worst2>{n}) s\)", 1),
]

# Scheduler limits said to hold a check's worst case: (path, pattern, how many times), with
# the groups t and limit (seconds, or minutes with an m).
LIMITS = [
    ("README.md", r"\| (?P<t>\d+) \| {n} s \({n} s\) \| (?P<limit>\d+) s \|", 2),
    ("README.md", r"\| (?P<t>\d+) \(default\) \| {n} s \({n} s\) \| Nagios "
                  r"service_check_timeout=(?P<limit>\d+); the Icinga 2 command already says "
                  r"timeout = (?P<limit2>\d+m) \|", 1),
    ("README.md", r"\| (?P<limit>\d+m|\d+ s)[^|]* \| the worst case: -t up to (?P<t>\d+) \|", 2),
    ("dist/icinga2/check_vorn.conf", r"(?P<limit>\d+m) covers vorn_timeout up to (?P<t>\d+)", 1),
    ("dist/nrpe/check_vorn.cfg", r"command_timeout: (?P<limit>\d+) s by default, so -t (?P<t>\d+) "
                                 r"at most", 1),
]

# The bounds one by one: (path, pattern, how many times, the bound in bounds(t), seconds per
# unit of the figure).
BOUNDS = [
    ("README.md", r"waits at most (?P<figure>{n}) ms for the WebSocket opening", 1,
     "request_pause", 0.001),
    ("dist/man/check_vorn.1", r"waits at most (?P<figure>{n}) ms for the WebSocket opening", 1,
     "request_pause", 0.001),
    ("README.md", r"within the (?P<figure>{n}) s closing time limit", 1, "close_limit", 1),
    ("README.md", r"the (?P<figure>{n}) s of the close count from", 1, "close_limit", 1),
    ("dist/man/check_vorn.1", r"the (?P<figure>{n}) seconds of the close count from", 1,
     "close_limit", 1),
]

WORDS = {"two": 2}


def number(text):
    return WORDS.get(text) or float(text)


def seconds(limit):
    limit = limit.strip()
    return 60 * float(limit[:-1]) if limit.endswith("m") else float(limit.rstrip(" s"))


def matches(path, pattern, times):
    found = list(re.finditer(pattern.format(n=NUMBER), plain(path)))
    if len(found) != times:
        raise AssertionError("%s states %r %d times, not %d: reworded? then update this table"
                             % (path, pattern, len(found), times))
    return found


class DocumentedWorstCase(unittest.TestCase):
    def test_the_formula_in_words_is_the_checks(self):
        for path, pattern, times in FORMULAS:
            for m in matches(path, pattern, times):
                with self.subTest(path=path, text=m.group(0)):
                    attempts = number(m["attempts"])
                    for t in (0, 20, 60):
                        stated = attempts * (float(m["pause"]) + t + float(m["extra"]) +
                                             float(m["close"]))
                        self.assertAlmostEqual(stated, bounds(t).worst_case, places=6)

    def test_the_icinga_check_timeout_rule_is_the_checks(self):
        path = "dist/icinga2/check_vorn.conf"
        m = matches(path, ICINGA_CHECK_TIMEOUT, 1)[0]
        for t in (0, 81, 300):
            stated = int(m["attempts"]) * (t + float(m["per"])) + float(m["closes"])
            self.assertAlmostEqual(stated, bounds(t).worst_case, places=6, msg=m.group(0))

    def test_each_bound_is_the_checks(self):
        for path, pattern, times, bound, unit in BOUNDS:
            for m in matches(path, pattern, times):
                with self.subTest(path=path, text=m.group(0)):
                    self.assertAlmostEqual(float(m["figure"]) * unit, getattr(bounds(0), bound),
                                           places=6)

    def test_the_figures_are_the_checks(self):
        for path, pattern, times in FIGURES:
            for m in matches(path, pattern, times):
                with self.subTest(path=path, text=m.group(0)):
                    b = bounds(int(m["t"]))
                    if m.groupdict().get("without"):
                        self.assertEqual(float(m["without"]), round(b.without_close, 1))
                    self.assertEqual(float(m["worst"]), round(b.worst_case, 1))
                    if m.groupdict().get("t2"):
                        self.assertEqual(float(m["worst2"]),
                                         round(bounds(int(m["t2"])).worst_case, 1))

    def test_the_scheduler_limits_hold_the_worst_case(self):
        for path, pattern, times in LIMITS:
            for m in matches(path, pattern, times):
                with self.subTest(path=path, text=m.group(0)):
                    worst = bounds(int(m["t"])).worst_case
                    for name in ("limit", "limit2"):
                        if m.groupdict().get(name):
                            self.assertGreater(seconds(m[name]), worst)


if __name__ == "__main__":
    unittest.main()
