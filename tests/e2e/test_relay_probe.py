# SPDX-License-Identifier: Apache-2.0
"""The relay probe as each scheduler's shipped file defines it (Nagios, NRPE, Icinga 2,
Zabbix agent 2): the same check_tcp arguments everywhere, with -E before -s so that check_tcp
turns the \\r\\n of the send string into CR LF, and a send string that is a WebSocket
opening of the check's own subprotocol, read by Python's HTTP parser and checked against
RFC 6455's rules for a client's opening, not against any code of ours."""

import base64
import email.parser
import os
import re
import shlex
import unittest

TOP = os.environ.get("VORN_SOURCE_DIR",
                     os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK_TCP = "/usr/lib/nagios/plugins/check_tcp"


def read(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def shell_probes():
    """The probe's argument list from each file that gives it as a command line."""
    lines = {
        "dist/nagios/check_vorn.cfg": r"command_line\s+(\S*check_tcp .*)",
        "dist/nrpe/check_vorn_relay.cfg": r"^command\[vorn_relay\]=(.*)$",
        "dist/zabbix/check_vorn.conf": r"^UserParameter=vorn\.relay,.*?(\S*check_tcp .*)$",
    }
    probes = {}
    for path, pattern in lines.items():
        found = re.findall(pattern, read(path), re.MULTILINE)
        if len(found) != 1:
            raise AssertionError("%s: %d relay probes, not one" % (path, len(found)))
        probes[path] = shlex.split(found[0])
    return probes


def icinga_probe():
    """The vorn-relay CheckCommand's command line as Icinga 2 builds it: arguments in their
    `order`, each key then its value (strings in the config's escapes, joined by +)."""
    text = read("dist/icinga2/check_vorn.conf")
    start = text.index('object CheckCommand "vorn-relay"')
    body = text[start:text.index("\n}\n", start)]
    command = re.search(r'command = \[ PluginDir \+ "(/\w+)" \]', body)[1]
    arguments = []
    for key, attributes in re.findall(r'"(-\w)" = \{(.*?)\}', body, re.DOTALL):
        order = int(re.search(r"order = (\d+)", attributes)[1])
        # A value is a string, or a sum of strings in parentheses.
        value = re.search(r'value = (\(.*?\)|"(?:[^"\\]|\\.)*")', attributes, re.DOTALL)
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', value[1]) if value else []
        words = [key] + (["".join(p.encode().decode("unicode_escape") for p in pieces)]
                         if value else [])
        arguments.append((order, words))
    line = ["/usr/lib/nagios/plugins" + command]
    for _, words in sorted(arguments):
        line += words
    return line


def check_tcp_escapes(text):
    """check_tcp's -E: \\r, \\n, \\t and \\\\ in the send string become the characters."""
    return re.sub(r"\\([rnt\\])",
                  lambda m: {"r": "\r", "n": "\n", "t": "\t", "\\": "\\"}[m[1]], text)


def opening_faults(request):
    """What makes `request` no client opening of RFC 6455 (section 4.1) asking for the
    subprotocol IVRAX-check on 127.0.0.1:3080."""
    faults = []
    if not request.endswith("\r\n\r\n"):
        faults.append("does not end with an empty line")
    head, _, _ = request.partition("\r\n\r\n")
    first, _, rest = head.partition("\r\n")
    if first != "GET / HTTP/1.1":
        faults.append("request line %r" % first)
    headers = email.parser.Parser().parsestr(rest.replace("\r\n", "\n"))
    want = {"Host": "127.0.0.1:3080", "Upgrade": "websocket", "Connection": "Upgrade",
            "Sec-WebSocket-Version": "13", "Sec-WebSocket-Protocol": "IVRAX-check"}
    for name, value in want.items():
        if (headers.get(name) or "").lower() != value.lower():
            faults.append("%s: %r" % (name, headers.get(name)))
    try:
        key = base64.b64decode(headers.get("Sec-WebSocket-Key", ""), validate=True)
    except ValueError:
        key = b""
    if len(key) != 16:
        faults.append("Sec-WebSocket-Key is not 16 bytes in base64")
    return faults


class RelayProbe(unittest.TestCase):
    def test_every_scheduler_sends_the_same_probe(self):
        probes = dict(shell_probes())
        probes["dist/icinga2/check_vorn.conf"] = icinga_probe()
        reference = probes["dist/nagios/check_vorn.cfg"]
        for path, args in probes.items():
            with self.subTest(path=path):
                self.assertEqual(args[0], CHECK_TCP)
                self.assertLess(args.index("-E"), args.index("-s"), "-E must come first")
                # Only the time limit may differ: the Zabbix agent's default is shorter.
                strip = [a for i, a in enumerate(args) if "-t" not in args[i - 1:i + 1]]
                ref = [a for i, a in enumerate(reference)
                       if "-t" not in reference[i - 1:i + 1]]
                self.assertEqual(strip, ref)
                self.assertEqual(args[args.index("-e") + 1], "HTTP/1.1 101")
                self.assertEqual(args[args.index("-M") + 1], "crit")

    def test_the_send_string_is_a_websocket_opening(self):
        args = shell_probes()["dist/nagios/check_vorn.cfg"]
        request = check_tcp_escapes(args[args.index("-s") + 1])
        self.assertEqual(opening_faults(request), [])

    def test_a_wrong_opening_is_found(self):
        good = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:3080\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dm9ybi1yZWxheS1wcm9iZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: IVRAX-check\r\n\r\n")
        self.assertEqual(opening_faults(good), [])
        for bad in (good[:-2], good.replace("13", "8"), good.replace("IVRAX-check", "x"),
                    good.replace("dm9ybi1yZWxheS1wcm9iZQ==", "dm9ybg=="),
                    good.replace("\r\n", "\\r\\n")):
            with self.subTest(bad=bad):
                self.assertNotEqual(opening_faults(bad), [])


if __name__ == "__main__":
    unittest.main()
