# SPDX-License-Identifier: Apache-2.0
"""The check's worst case where the docs state it, held to the function the check takes its
bounds from (check_bounds.bounds). Each audience has one table of it: the README's, in the
section on how long a check can take, and the man page's, in ATTEMPTS AND TIME LIMITS. Both
are read row by row: the formula row (the -t column names a variable, the others are sums in
it) and one row per -t with its figures. The time figures in the prose around each table must
be the check's bounds, and every time-out setting of the scheduler configurations under dist/
and of the README's two-host set-ups must be above the worst case it waits for. Every other
place refers to the tables: one of their figures found elsewhere fails, so that a second copy
cannot drift from the first. The sentences around the figures may say anything."""

import ast
import operator
import os
import re
import unittest

from check_bounds import bounds
from readme_blocks import all_blocks

TOP = os.environ.get("VORN_SOURCE_DIR",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(TOP, "README.md")
MAN_PAGE = os.path.join(TOP, "dist/man/check_vorn.1")
MAN_SECTION = "ATTEMPTS AND TIME LIMITS"
NAGIOS = os.path.join(TOP, "dist/nagios/check_vorn.cfg")
ICINGA = os.path.join(TOP, "dist/icinga2/check_vorn.conf")
NRPE_DIR = os.path.join(TOP, "dist/nrpe")
ZABBIX = os.path.join(TOP, "dist/zabbix/check_vorn.conf")

# The check's default -t, as its usage table and man page state it (the command line's unit
# table holds the check to it).
DEFAULT_T = 60
# The schedulers' own limits as Debian ships them (DebianDefaults holds each to the installed
# file): Nagios 4 ends a check after service_check_timeout and calls it CRITICAL; nrpe ends
# a command after command_timeout; Zabbix agent 2 gives an item Timeout seconds, 3 unless
# set, at most 30.
DEBIAN_DEFAULTS = {
    "nagios": ("/etc/nagios4/nagios.cfg", r"^service_check_timeout=(\d+)$", 60),
    "nrpe": ("/etc/nagios/nrpe.cfg", r"^command_timeout=(\d+)$", 60),
    "zabbix agent": ("/etc/zabbix/zabbix_agent2.conf", r"^# Timeout=(\d+)$", 3),
}
NAGIOS_SERVICE_CHECK_TIMEOUT = DEBIAN_DEFAULTS["nagios"][2]
NRPE_COMMAND_TIMEOUT = DEBIAN_DEFAULTS["nrpe"][2]
ZABBIX_AGENT_TIMEOUT = DEBIAN_DEFAULTS["zabbix agent"][2]
ZABBIX_TIMEOUT_MAX = 30

# The -t values the formula rows are evaluated at: none, the tables' usual ones, a long one.
FORMULA_TS = (0, 1, 5, 20, 60, 300)

# A time figure in prose: a number and its unit.
TIME_FIGURE = re.compile(r"(?<![\w.,])(\d+(?:\.\d+)?) ?(ms|s|seconds?)\b")
UNIT = {"ms": 0.001, "s": 1, "second": 1, "seconds": 1}
# A duration in a time-out setting or a cell that names one: 150 s, 3m, 150 (seconds).
DURATION = re.compile(r"(?<![\w.])(\d+(?:\.\d+)?) ?(s|m)?\b(?!['\w])")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def seconds(number, unit):
    return float(number) * (60 if unit == "m" else 1)


def figure(value):
    """A figure as the tables print it: seconds to one decimal."""
    return "%.1f" % value


class Table:
    """A worst-case table: the header, the formula row and the rows by -t, each a list of
    cell texts without markup; `lines` is where it stands in its file (start, end)."""

    def __init__(self, rows, lines):
        self.header, body = rows[0], rows[1:]
        self.lines = lines
        formulas = [r for r in body if not re.match(r"\d", r[0])]
        if len(formulas) != 1:
            raise AssertionError("a worst-case table has one formula row, not %r" % formulas)
        self.formula = formulas[0]
        self.by_t = {}
        self.default_t = []
        for row in body:
            m = re.match(r"(\d+)( \(default\))?$", row[0])
            if m:
                self.by_t[int(m[1])] = row
                if m[2]:
                    self.default_t.append(int(m[1]))
            elif row is not self.formula:
                raise AssertionError("a row that is neither the formula nor a -t: %r" % row)


def readme_table():
    """The README's one table whose first column is -t, and the section it stands in (the
    text from the heading above it to the next heading, the table left out)."""
    lines = read(README).split("\n")
    found = [i for i, line in enumerate(lines)
             if line.startswith("|") and cells(line)[0] == "-t"]
    if len(found) != 1:
        raise AssertionError("README.md has %d tables headed by -t, not one: the worst-case "
                             "table is the README's only statement of the worst case"
                             % len(found))
    start = found[0]
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    rows = [cells(line) for line in lines[start:end] if not re.match(r"\|[-| :]+\|$", line)]
    marks = headings(lines)
    first = max(i for i in marks if i < start)
    last = min([i for i in marks if i > end] + [len(lines)])
    prose = "\n".join(lines[first + 1:start] + lines[end:last])
    return Table(rows, (start, end)), prose


def headings(lines):
    """The indices of a markdown text's headings, fenced blocks left out."""
    found, fenced = [], False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#+ ", line):
            found.append(i)
    return found


def cells(line):
    """A markdown table row's cells, without code and emphasis marks."""
    return [c.strip().replace("`", "").replace("*", "") for c in line.strip().strip("|").split("|")]


def roff_text(text):
    """Roff to plain text: font changes gone, escapes as the characters they print."""
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\(mu", "×").replace("\\&", "")


def man_table():
    """The man page's table in ATTEMPTS AND TIME LIMITS, and the section's prose (the text
    of its lines, requests' arguments included, the table left out)."""
    lines = read(MAN_PAGE).split("\n")
    heading = '.SH "%s"' % MAN_SECTION
    if heading not in lines:
        raise AssertionError("check_vorn.1 has no section %s" % heading)
    first = lines.index(heading) + 1
    last = next(i for i in range(first, len(lines) + 1)
                if i == len(lines) or lines[i].startswith(".SH "))
    starts = [i for i in range(first, last) if lines[i] == ".TS"]
    if len(starts) != 1:
        raise AssertionError("%s has %d tables, not one" % (MAN_SECTION, len(starts)))
    start = starts[0]
    end = lines.index(".TE", start)
    options = lines[start + 1]
    tab = re.search(r"tab\((.)\)", options)
    tab = tab[1] if tab else "\t"
    body = lines[start + 2:end]
    # The format lines end with a full stop; the data follow.
    data = body[next(i for i, line in enumerate(body) if line.rstrip().endswith(".")) + 1:]
    rows = [[roff_text(c).strip() for c in line.split(tab)] for line in data
            if line and not line.startswith((".", "_", "="))]
    prose = []
    for line in lines[first:start] + lines[end + 1:last]:
        if line.startswith((".", "'")):
            m = re.match(r"\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)", line)
            if not m:
                continue
            line = m[2].replace('"', "")
        prose.append(roff_text(line))
    return Table(rows, (start, end + 1)), " ".join(prose)


def evaluate(sum_text, name, t):
    """The sum in a formula cell ("2 × (0.6 + t + 1) s") with `name` set to t, in seconds;
    only numbers, + - × and brackets are allowed."""
    m = re.fullmatch(r"(.*\S) s", sum_text)
    if not m:
        raise AssertionError("a formula cell that is no sum in seconds: %r" % sum_text)
    expression = re.sub(r"\b%s\b" % re.escape(name), str(t), m[1]).replace("×", "*")
    ops = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul}

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)):
            return node.value
        if isinstance(node, ast.BinOp) and type(node.op) in ops:
            return ops[type(node.op)](value(node.left), value(node.right))
        raise AssertionError("a formula cell with more than numbers, + - × and brackets: %r"
                             % sum_text)

    return value(ast.parse(expression, mode="eval").body)


def stated_seconds(cell):
    m = re.fullmatch(r"(\d+(?:\.\d+)?) s", cell)
    if not m:
        raise AssertionError("a figure cell that is not seconds to one decimal: %r" % cell)
    return m[1]


class Tables(unittest.TestCase):
    """The README's worst-case table and the man page's."""

    def tables(self):
        return [("README.md", readme_table()[0]), ("check_vorn.1", man_table()[0])]

    def test_the_formula_row_is_the_checks_formula(self):
        for place, table in self.tables():
            with self.subTest(place=place):
                row = table.formula
                name = row[0]
                for t in FORMULA_TS:
                    b = bounds(t)
                    self.assertAlmostEqual(evaluate(row[1], name, t), b.without_close, places=6,
                                           msg="%s at %s = %d" % (row[1], name, t))
                    self.assertAlmostEqual(evaluate(row[2], name, t), b.worst_case, places=6,
                                           msg="%s at %s = %d" % (row[2], name, t))

    def test_each_rows_figures_are_the_checks(self):
        for place, table in self.tables():
            self.assertGreaterEqual(len(table.by_t), 2, "%s: rows by -t" % place)
            for t, row in table.by_t.items():
                with self.subTest(place=place, row=row):
                    b = bounds(t)
                    self.assertEqual(stated_seconds(row[1]), figure(b.without_close))
                    self.assertEqual(stated_seconds(row[2]), figure(b.worst_case))

    def test_the_default_row_is_the_checks_default(self):
        for place, table in self.tables():
            with self.subTest(place=place):
                self.assertEqual(table.default_t, [DEFAULT_T])

    def test_the_readme_and_the_man_page_give_the_same_rows(self):
        readme, man = readme_table()[0], man_table()[0]
        self.assertEqual(sorted(readme.by_t), sorted(man.by_t))

    def test_the_readmes_scheduler_time_outs_are_above_the_worst_case(self):
        table = readme_table()[0]
        self.assertGreaterEqual(len(table.header), 4, "the README table's time-out column")
        for t, row in table.by_t.items():
            with self.subTest(row=row):
                durations = [seconds(n, u) for n, u in DURATION.findall(row[3])]
                self.assertTrue(durations, "a time-out cell without a duration: %r" % row[3])
                for limit in durations:
                    self.assertGreater(limit, bounds(t).worst_case)


class Prose(unittest.TestCase):
    """The text around each table: its time figures are the check's bounds."""

    def test_the_time_figures_beside_the_tables_are_the_checks_bounds(self):
        b = bounds(0)
        allowed = {"request pause": b.request_pause, "close limit": b.close_limit,
                   "answer wait beyond -t": b.answer_wait}
        for place, prose in [("README.md", readme_table()[1]), ("check_vorn.1", man_table()[1])]:
            stated = [(m[0], float(m[1]) * UNIT[m[2]]) for m in TIME_FIGURE.finditer(prose)]
            with self.subTest(place=place):
                for text, value in stated:
                    self.assertTrue(any(abs(value - v) < 1e-9 for v in allowed.values()),
                                    "%s: %r is none of the check's bounds %r"
                                    % (place, text, allowed))
                # The two bounds a reader cannot work out from -t are said in words.
                for name in ("request pause", "close limit"):
                    self.assertTrue(any(abs(v - allowed[name]) < 1e-9 for _, v in stated),
                                    "%s does not state the %s" % (place, name))

    def test_no_other_place_repeats_a_figure_of_the_tables(self):
        readme, _ = readme_table()
        man, _ = man_table()
        ts = set(readme.by_t) | set(man.by_t) | {DEFAULT_T}
        places = [(README, readme.lines), (MAN_PAGE, man.lines), (NAGIOS, None), (ICINGA, None),
                  (ZABBIX, None)] + [(path, None) for path in nrpe_files()]
        for path, _ in places:
            ts |= {int(t) for t in re.findall(r"-t '?(\d+)", read(path).replace("\\-", "-"))}
        figures = {figure(v) for t in ts for v in (bounds(t).without_close, bounds(t).worst_case)}
        for path, skip in places:
            lines = read(path).split("\n")
            if skip:
                lines = lines[:skip[0]] + lines[skip[1]:]
            text = "\n".join(lines)
            with self.subTest(path=os.path.relpath(path, TOP)):
                repeated = sorted(f for f in figures
                                  if re.search(r"(?<![\d.])%s(?![\d])" % re.escape(f), text))
                self.assertEqual(repeated, [], "refer to the worst-case table instead")


def icinga_limit():
    """The vorn CheckCommand's timeout in seconds, and the -t values its comment says it
    covers besides the check's default."""
    text = read(ICINGA)
    start = text.index('object CheckCommand "vorn" {')
    body = text[start:text.index("\n}\n", start)]
    found = re.findall(r"^\s*timeout\s*=\s*(\d+)([sm]?)\s*$", body, re.MULTILINE)
    if len(found) != 1:
        raise AssertionError("the vorn CheckCommand has %d timeout settings, not one"
                             % len(found))
    before = body[:re.search(r"^\s*timeout\s*=", body, re.MULTILINE).start()]
    comment = before[before.rindex("/*"):]
    return seconds(*found[0]), [int(t) for t in re.findall(r"up to (\d+)", comment)]


def nrpe_files():
    return sorted(os.path.join(NRPE_DIR, name) for name in os.listdir(NRPE_DIR))


def check_vorn_ts(text):
    """The -t of every check_vorn command line in a text."""
    return [int(t) for t in re.findall(r"check_vorn\b[^\n]*? -t '?(\d+)", text)]


def check_nrpe_ts(text):
    return [int(t) for t in re.findall(r"check_nrpe\b[^\n]*? -t '?(\d+)", text)]


class Settings(unittest.TestCase):
    """Every time-out along a chain is above what it waits for, from the inside out, with the
    schedulers' limits as Debian ships them: a device that does not answer reaches the
    scheduler as the check's own UNKNOWN line, not as the scheduler's time-out."""

    def setUp(self):
        self.blocks = "\n".join(b.text for b in all_blocks())

    def test_icinga_2s_command_timeout_holds_the_worst_case_it_covers(self):
        limit, covered = icinga_limit()
        self.assertTrue(covered, "the comment above the timeout says which -t it covers")
        for t in [DEFAULT_T] + covered:
            with self.subTest(t=t):
                self.assertGreater(limit, bounds(t).worst_case)

    def test_the_guides_icinga_2_services_fit_in_the_commands_timeout(self):
        limit, _ = icinga_limit()
        ts = [int(t) for t in re.findall(r"\btimeout = (\d+) \}", self.blocks)]
        self.assertTrue(ts, "the guide's Icinga 2 services with a time limit")
        for t in ts:
            with self.subTest(t=t):
                self.assertGreater(limit, bounds(t).worst_case)

    def test_every_nagios_command_of_the_package_fits_nagios_default(self):
        commands = re.findall(r"command_line\s+(.*)", read(NAGIOS))
        local = [c for c in commands if "/check_vorn " in c]
        self.assertTrue(local, "dist/nagios/check_vorn.cfg runs check_vorn")
        for line in local:
            with self.subTest(command=line):
                t = re.search(r" -t '?(\S+?)'?(?: |$)", line)
                if t and t[1].startswith("$ARG"):
                    continue  # the service's own time limit
                limit = int(t[1]) if t else DEFAULT_T
                self.assertLess(bounds(limit).worst_case, NAGIOS_SERVICE_CHECK_TIMEOUT)

    def test_the_nrpe_chain_fits_nrpes_and_nagios_defaults(self):
        nrpe = "\n".join(read(path) for path in nrpe_files())
        check_nrpe = check_nrpe_ts(read(NAGIOS)) + check_nrpe_ts(self.blocks)
        self.assertTrue(check_nrpe, "no check_nrpe -t")
        ts = check_vorn_ts(nrpe) + check_vorn_ts(self.blocks)
        self.assertTrue(ts, "no check_vorn command line with -t")
        for t in ts:
            with self.subTest(t=t):
                self.assertLess(bounds(t).worst_case, NRPE_COMMAND_TIMEOUT)
                for waited in check_nrpe:
                    self.assertLess(bounds(t).worst_case, waited)
        for waited in check_nrpe:
            self.assertLess(waited, NAGIOS_SERVICE_CHECK_TIMEOUT)

    def test_no_set_up_changes_nagios_time_out(self):
        self.assertNotIn("service_check_timeout", self.blocks)

    def test_the_zabbix_item_fits_the_agents_time_out_once_opted_in(self):
        text = read(ZABBIX)
        self.assertEqual(re.findall(r"^Timeout=.*$", text, re.MULTILINE), [],
                         "the package's agent file changes no setting of the agent's")
        ts = check_vorn_ts("\n".join(re.findall(r"^UserParameter=.*$", text, re.MULTILINE)))
        self.assertTrue(ts, "no user parameter that runs check_vorn with -t")
        opted = [int(n) for n in re.findall(r"^Timeout=(\d+)$", self.blocks, re.MULTILINE)]
        self.assertEqual(len(opted), 1, "the Zabbix guide's opt-in sets the agent's Timeout")
        self.assertLessEqual(opted[0], ZABBIX_TIMEOUT_MAX)
        for t in ts:
            with self.subTest(t=t):
                self.assertLess(bounds(t).worst_case, opted[0])


class DebianDefaults(unittest.TestCase):
    """The schedulers' defaults above are those of Debian's packages, where installed."""

    def test_the_defaults_are_those_of_the_installed_files(self):
        for name, (path, pattern, value) in DEBIAN_DEFAULTS.items():
            with self.subTest(name=name):
                if not os.path.exists(path):
                    if os.environ.get("CI") == "true":
                        self.fail("%s is not installed" % path)
                    self.skipTest("%s is not installed" % path)
                found = re.findall(pattern, read(path), re.MULTILINE)
                self.assertEqual([int(v) for v in found], [value], path)


class Reading(unittest.TestCase):
    """The readers above on texts of their own: a wrong figure, a second table or a formula
    with more than a sum is found, not read past."""

    def test_a_formula_cell_is_evaluated_as_a_sum_only(self):
        self.assertAlmostEqual(evaluate("2 × (0.6 + t + 1 + 5) s", "t", 60), 133.2)
        self.assertAlmostEqual(evaluate("2 × (0.6 + SECONDS + 1) s", "SECONDS", 20), 43.2)
        for text in ["2 × (0.6 + t + 1)", "__import__('os') s", "2 ** t s", "t / 2 s"]:
            with self.subTest(text=text), self.assertRaises(AssertionError):
                evaluate(text, "t", 1)

    def test_a_row_that_is_no_figure_is_refused(self):
        with self.assertRaises(AssertionError):
            stated_seconds("about two minutes")
        for rows in ([["t", "t s", "t s"], ["sixty", "1 s", "2 s"]],
                     [["20", "1 s", "2 s"]],
                     [["t", "t s", "t s"], ["60s (default)", "1 s", "2 s"]]):
            with self.subTest(rows=rows), self.assertRaises(AssertionError):
                Table([["-t", "a", "b"]] + rows, (0, 0))
        table = Table([["-t", "a", "b"], ["t", "t s", "t s"], ["60 (default)", "1 s", "2 s"],
                       ["20", "3 s", "4 s"]], (0, 0))
        self.assertEqual((sorted(table.by_t), table.default_t), ([20, 60], [60]))

    def test_durations_are_read_from_a_time_out_cell(self):
        cell = cells("| 150 s: Nagios `service_check_timeout=150`; Icinga 2's `vorn` command "
                     "has `timeout = 3m` |")[0]
        self.assertEqual([seconds(n, u) for n, u in DURATION.findall(cell)], [150, 150, 180])


if __name__ == "__main__":
    unittest.main()
