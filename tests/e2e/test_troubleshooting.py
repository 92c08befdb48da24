# SPDX-License-Identifier: Apache-2.0
"""The troubleshooting tables (the README's and the man page's DIAGNOSTICS) against the texts
the check can print: every text of check_texts.hpp that can end a check or that an admin
meets has a row in both, so that a text added to the code without a row fails here; and each
row's literal words are words the code has, so that no row describes a line that cannot
appear. The trace and help texts that need no explanation are named once below."""

import os
import re
import unittest

TOP = os.environ.get("VORN_SOURCE_DIR",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TEXTS = os.path.join(TOP, "src/core/check_texts.hpp")
README = os.path.join(TOP, "README.md")
MAN_PAGE = os.path.join(TOP, "dist/man/check_vorn.1")
MARK = "<!-- troubleshooting -->"

# Texts with no row: the trace's own steps (seen only with -D, each saying what it does), the
# help text's lines and the pieces that join a line together.
NO_ROW = {
    "kTracePrefix", "kStateSeparator", "kHelpSerial", "kHelpCommand", "kHelpArguments",
    "kHelpTimeout", "kHelpHelp", "kTraceDebugOn", "kTraceTarget", "kTraceCreation",
    "kTraceConnection", "kTraceAnswered", "kTraceLinkEnded", "kTraceTimeout", "kTraceOutput",
    "kTraceRule", "kTraceCode", "kStartConnect", "kConnectError", "kEndConnect", "kSend",
    "kCloseError", "kStartClosing", "kMessage", "kMessageEnd",
}
# Words of a row that stand for what the line holds, not for text of the check's.
PLACEHOLDER = re.compile(r"\b(?:N|ERROR|TEXT|CODE|REASON)\b")
# The library's own error texts that a row names as its example.
LIBRARY_ERRORS = ("invalid state",)
CONSTANT = re.compile(r'inline constexpr char (k\w+)\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')


def code_texts(path=TEXTS):
    """The header's texts by name, C escapes read."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    texts = {}
    for name, literal in CONSTANT.findall(source):
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', literal)
        texts[name] = "".join(p.encode().decode("unicode_escape") for p in pieces)
    return texts


def readme_rows(path=README):
    """The first column of the README's troubleshooting table: its code span."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text[text.index(MARK):].split("\n")[1:]
    table = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        table.append(line.strip().strip("|").split("|")[0].strip())
    return [re.findall(r"`([^`]*)`", cell)[0] for cell in table if "`" in cell]


def man_rows(path=MAN_PAGE):
    """The tags of the man page's DIAGNOSTICS list, as they print."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(".SH DIAGNOSTICS"):]
    section = section[:section.index("\n.SH", 1)]
    tags = re.findall(r"^\.TP\n(.*)$", section, re.MULTILINE)
    rows = []
    for tag in tags:
        found = re.findall(r"\\fB(.*?)\\fR", tag)
        if found:
            rows.append(found[0].replace("\\-", "-").replace("\\e", "\\"))
    return rows


def missing(texts, rows):
    """The names of the texts that no row holds."""
    return sorted(name for name, text in texts.items()
                  if name not in NO_ROW and not any(text.strip() in row for row in rows))


def foreign(texts, rows):
    """The rows with literal words that no text of the code holds. The state line's head
    ("UNKNOWN : ") and an option's name are put together by the code, not kept as text."""
    known = "\n".join(texts.values())
    found = []
    for row in rows:
        body = re.sub(r"^UNKNOWN : (-[A-Z] )?", "", row)
        for error in LIBRARY_ERRORS:
            body = body.replace(error, "ERROR")
        for piece in PLACEHOLDER.split(body):
            if len(piece.strip()) >= 4 and piece.strip() not in known:
                found.append(row)
                break
    return found


class Troubleshooting(unittest.TestCase):
    def test_every_text_the_check_prints_has_a_row_in_both_tables(self):
        texts = code_texts()
        self.assertIn("kNotConnected", texts)
        for place, rows in (("README.md", readme_rows()), ("check_vorn.1", man_rows())):
            with self.subTest(place=place):
                self.assertEqual(missing(texts, rows), [])
                self.assertEqual(foreign(texts, rows), [])

    def test_both_tables_have_the_same_rows(self):
        self.assertEqual(readme_rows(), man_rows())

    def test_a_text_without_a_row_or_a_row_without_a_text_is_found(self):
        texts = {"kSendError": "ENDPOINT SOCKET: Error sending message: ",
                 "kBadStatus": "CHECK_VORN: Bad status returning by ivraxServer",
                 "kTraceRule": "======"}
        rows = ["ENDPOINT SOCKET: Error sending message: ERROR",
                "CHECK_VORN: Bad status returned by ivraxServer"]
        self.assertEqual(missing(texts, rows), ["kBadStatus"])
        self.assertEqual(foreign(texts, rows), ["CHECK_VORN: Bad status returned by ivraxServer"])


if __name__ == "__main__":
    unittest.main()
