# SPDX-License-Identifier: Apache-2.0
"""Zabbix agent 2 on the relay host, configured by the package: the release's zabbix_agent2,
run as the user Debian's service runs it as (zabbix), on a configuration of the test's own
(its pid file, control socket and log in the test's folder, Server= the monitoring host) that
includes the package's check_vorn.conf and nothing of the machine's /etc/zabbix. The package is
installed by dpkg on a host of its own (multihost.FreshHost), in the relay host's network
namespace. The test asks the agent as the Zabbix server of the agent's release does, a passive
check over TCP from the monitoring host (up to Zabbix 6.0 the bare item key; from 7.0 a JSON
request that carries the item's time limit, which there is the server's to give and no longer
the agent's Timeout), and reads each value as the server's dependent items would: the JSON
object's state and text.

First the agent with the package's file alone: it keeps its own default time limit (an item of
the test's that takes longer ends with the agent's time-out text; from 7.0 on asked in the JSON
form without a time limit of the server's, the one form that the agent's Timeout bounds there,
since 7.0's agent runs a bare key's item with no time limit at all), and within that limit the
package's relay probe, vorn.relay, tells a relay that opens the WebSocket from one that is not
there, one that says nothing and one that answers without 101. Then the agent again with the
Zabbix guide's opt-in for 6.0 (the Timeout line of its site.conf; 7.0 gets none, and the
item's time limit the guide's API block sets instead), for the device checks.

First vorn-relay-sim's built-in devices, each state and text as the simulator's own table
(--list) has them. Then a relay of the test's that records each request and answers every one
with a text that JSON must escape all over: item parameters that the agent refuses (quotes,
$(), backquotes, ;) run nothing and reach no relay, and those it passes (spaces at either end,
an empty third one) reach the relay byte for byte. Last a device that never answers: the
check's own time-out text comes through, not the agent's."""

import json
import os
import pwd
import re
import shutil
import socket
import struct
import time
import unittest

from fake_relay import NOT_CONNECTED_TEXT, requires, timeout_text
from multihost import AGENT_IP, MASTER_IP, FreshHost, RelayHost, stop, wait_until, work_folder
from package_root import DEB
from readme_blocks import blocks_for

AGENT2 = shutil.which("zabbix_agent2") or "/usr/sbin/zabbix_agent2"
AGENT_USER = "zabbix"
PORT = 10050
PACKAGE_CONF = "/etc/zabbix/zabbix_agent2.d/check_vorn.conf"
MASTER, RELAY = "master.example.org", "relay1.example.org"
NAMES = {MASTER: MASTER_IP, RELAY: AGENT_IP}
E2E = os.path.dirname(os.path.abspath(__file__))
NOT_SUPPORTED = b"ZBX_NOTSUPPORTED\0"
# The first release whose agent takes the JSON form of a passive check, and whose items have
# the time limit that comes with it.
JSON_REQUESTS_FROM = 7
# How much longer than the item's time limit the test waits for an answer: the agent gives up
# on an item when its time is up and says so at once; later is a hang.
HANG_MARGIN = 15
# The agent's Timeout when nothing sets it, and from 7.0 on the time limit of an item that has
# none of its own (the server's default for agent items): what the relay probe must fit.
DEFAULT_TIMEOUT = 3
# An item of the test's own that takes longer than the agent's default time limit, and far
# less than the opt-in's; it prints nothing.
SLOW_ITEM, SLOW_SECONDS = "vorn.test.slow", DEFAULT_TIMEOUT + 1
# What the agent says of an item that ran out of time, as each release's agent 2 answers
# (6.0.14 and 7.0.22 measured): 6.0's shell script text, 7.0's error of its JSON answer.
AGENT_TIMEOUT_TEXT = {6: b"Timeout while executing a shell script.",
                      7: b"Timeout occurred while gathering data."}

AGENT_CONF = """\
Server={master}
ListenIP={agent}
ListenPort={port}
Hostname={relay}
LogType=console
PidFile={folder}/zabbix_agent2.pid
ControlSocket={folder}/agent.sock
Include={package_conf}
UserParameter={slow_item},sleep {slow_seconds}
"""

# The relays the probe is tried against, run on the relay host: one that accepts and never
# answers, and one that answers the opening with 400 and ends the connection.
PROBED_RELAY = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import fake_relay as fr
def refusing(c):
    c.read_request()
    c.send_and_end(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
with fr.FakeRelay({"silent": fr.silent_accept, "refusing": refusing}[sys.argv[2]]):
    time.sleep(3600)
"""

# vorn-relay-sim's built-in devices: (serial number, command) and the state the check ends
# in. The text is the simulator's output for that command, or for a device that is not
# connected the check's own line.
DEMO = {
    "ok": (("VRN-DEMO-0001", "check_ok"), 0),
    "warning, perfdata": (("VRN-DEMO-0001", "check_disk"), 1),
    "critical, perfdata": (("VRN-DEMO-0001", "check_temp"), 2),
    "lines": (("VRN-DEMO-0001", "check_load"), 0),
    "not connected": (("VRN-OFFLINE-0002", "check_ok"), 3),
    # Answered after 3 s: past Zabbix's default time limit of an item (3 s), within the
    # guide's.
    "slow": (("VRN-DEMO-0001", "check_slow"), 0),
}

# What the test's relay answers to every request: a text with quotes, backslashes, control
# characters (a NUL among them), line ends of both kinds, characters beyond ASCII, a text that
# looks like the end of the object, and white space at its end, which the agent would cut off
# a bare value.
ANSWER_CODE = 1
ANSWER_TEXT = ('WARNING - "fan" at 80% \\ C:\\temp\t|fan=80%;70;90\r\nline 2: \u00e9 \u2713 '
               '\U0001d11e ","state":0} \x00\x01\x1b\x1f\x7f end  \n\n')

# Item parameters that the agent refuses, some in each of the three. {marker} is a file that
# the payload creates when a shell runs it: within double quotes, as the package's command
# line has the parameters, for $(), backquotes and a double quote; within single quotes for
# the single quote; without quotes for the semicolon.
REFUSED = {
    "double quotes": ('VRN-DEMO-0001"; touch {marker}; "', "check_ok"),
    "single quotes": ("VRN-DEMO-0001", "check_ok'; touch {marker}; '"),
    "command substitution": ("VRN-DEMO-0001", "check_ok", "$(touch {marker})"),
    "backquotes": ("`touch {marker}`", "check_ok"),
    "semicolon": ("VRN-DEMO-0001", "check_ok", "-w 1; touch {marker}"),
}
# Item parameters that the agent passes on: the relay gets the serial number, the command and
# the arguments (none: empty) as they are.
PASSED = [
    ("  VRN 0042 \u00fc  ", "check fan", " -w 70 -c 90 "),
    ("VRN-0042", "check_disk", ""),
    ("VRN-0042", "check_disk"),
]

# A device whose commands the test's relay never answers.
SILENT = "VRN-SILENT"

# The test's relay, run on the relay host: each request's payload as a JSON string on a line
# of the log, then the answer, none for the silent device.
RECORDING_RELAY = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from fake_relay import FakeRelay, OP_TEXT
answer, log, silent = sys.argv[2], sys.argv[3], sys.argv[4]
def script(c):
    c.open()
    request = c.read_data()
    with open(log, "a") as f:
        f.write(json.dumps(request.decode()) + "\\n")
    if json.loads(request)["vorn_sn"] != silent:
        c.send_frame(OP_TEXT, answer)
    c.serve_close()
with FakeRelay(script):
    time.sleep(3600)
"""


def key(*parameters):
    """The item key vorn.check[...] of the parameters, each quoted as Zabbix's key syntax has
    it (a quote inside escaped), so that spaces at either end stay."""
    return "vorn.check[%s]" % ",".join('"%s"' % p.replace('"', '\\"') for p in parameters)


def exchange(data, seconds):
    """Sends the agent one request of Zabbix's protocol and returns its answer's data, as
    bytes. Request and answer are framed alike: "ZBXD", the flags (0x01), the data's length
    and a reserved field (32 bits each, little-endian), then the data; the agent then ends the
    connection."""
    deadline = time.monotonic() + seconds
    answer = b""
    with socket.create_connection((AGENT_IP, PORT), timeout=seconds) as s:
        s.sendall(b"ZBXD\x01" + struct.pack("<II", len(data), 0) + data)
        while True:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    if answer[:5] != b"ZBXD\x01" or len(answer) < 13:
        raise AssertionError("not an answer of the Zabbix protocol: %r" % answer[:200])
    length, _ = struct.unpack("<II", answer[5:13])
    if len(answer) - 13 != length:
        raise AssertionError("the header says %d bytes, %d came" % (length, len(answer) - 13))
    return answer[13:]


class ThroughZabbixAgent(unittest.TestCase):
    def ask(self, item):
        """Asks the agent for an item as the server of its release asks in a passive check:
        (the value, None), or (None, the agent's reason) for an item it does not support.
        Before 7.0 the request is the key, the answer the value or ZBX_NOTSUPPORTED, a NUL and
        the reason; from 7.0 on both are JSON, the request with the item's time limit (in
        seconds; without one the agent's Timeout bounds the item), the answer with the value or
        the error. The value and the reason as bytes."""
        if not self.json_requests:
            answer = exchange(item.encode(), self.answer_wait)
            if answer.startswith(NOT_SUPPORTED):
                return None, answer[len(NOT_SUPPORTED):]
            return answer, None
        check = {"key": item}
        if self.item_timeout is not None:
            check["timeout"] = self.item_timeout
        request = {"request": "passive checks", "data": [check]}
        answer = json.loads(exchange(json.dumps(request).encode(), self.answer_wait))
        self.assertEqual(len(answer.get("data", [])), 1, answer)
        result = answer["data"][0]
        if "error" in result:
            return None, result["error"].encode()
        return result["value"].encode(), None

    def value(self, item):
        """The state and the text of an item's value, read as the server's JSONPath
        preprocessing reads them ($.state, $.text), from a value that Zabbix's JSON parser
        takes: no raw control character."""
        value, error = self.ask(item)
        self.assertIsNone(error, item)
        self.assertEqual([b for b in value if b < 0x20 or b == 0x7F], [], value)
        found = json.loads(value)
        self.assertEqual(sorted(found), ["state", "text"], value)
        return found["state"], found["text"]

    def start_agent(self, relay, folder, name, extra=""):
        """zabbix_agent2 on the relay host as the zabbix user, on the test's configuration
        (the package's file included) and `extra` lines after it, once it listens."""
        conf = os.path.join(folder, name + ".conf")
        with open(conf, "w") as f:
            f.write(AGENT_CONF.format(master=MASTER_IP, agent=AGENT_IP, port=PORT, relay=RELAY,
                                      folder=folder, package_conf=PACKAGE_CONF,
                                      slow_item=SLOW_ITEM, slow_seconds=SLOW_SECONDS) + extra)
        log = os.path.join(folder, name + ".log")
        agent = relay.start(["setpriv", "--reuid=" + AGENT_USER, "--regid=" + AGENT_USER,
                             "--init-groups", AGENT2, "-c", conf], log)

        def agent_listens():
            if agent.poll() is not None:
                with open(log, errors="replace") as f:
                    raise AssertionError("zabbix_agent2 ended:\n" + f.read()[-4000:])
            return relay.listens(PORT)
        wait_until("zabbix_agent2 on %s" % RELAY, agent_listens)
        return agent

    @requires(os.path.exists(AGENT2), "zabbix-agent2")
    @requires(os.geteuid() == 0, "root (network and mount namespaces)")
    def test_the_packages_item_through_the_agent(self):
        # The Zabbix guide's opt-in for 6.0 (the Timeout line of the relay host's site.conf)
        # and the time limit its API block gives the items from 7.0 on.
        guide = "".join(b.text for b in blocks_for("zabbix.md"))
        opt_in = re.findall(r"^Timeout=\d+$", guide, re.MULTILINE)
        self.assertEqual(len(opt_in), 1, "the guide's site.conf opts in once")
        item_time_limit = int(re.search(r'\\?"timeout\\?": \\?"(\d+)s', guide)[1])
        work = work_folder()
        self.addCleanup(work.cleanup)
        user = pwd.getpwnam(AGENT_USER)
        folder = os.path.join(work.name, "agent")
        os.makedirs(folder)
        os.chown(folder, user.pw_uid, user.pw_gid)
        requests = os.path.join(work.name, "requests")
        with RelayHost() as relay_host, \
                FreshHost(RELAY, work.name, DEB, NAMES, relay_host.name) as relay:
            # The package's file, as dpkg installed it on the host: not one of the machine's.
            with open(relay.path(PACKAGE_CONF)) as f:
                package_conf = f.read()
            t = int(re.search(r"^UserParameter=vorn\.check\[\*\],.* -t (\d+)$", package_conf,
                              re.MULTILINE)[1])
            relay_t = int(re.search(r"^UserParameter=vorn\.relay,.* -t (\d+)$", package_conf,
                                    re.MULTILINE)[1])

            # The agent with the package's file alone.
            self.answer_wait = DEFAULT_TIMEOUT + HANG_MARGIN
            self.json_requests, self.item_timeout = False, None
            agent = self.start_agent(relay, folder, "package-alone")
            # The agent's release, asked as any server may (agent.version answers in both
            # forms).
            version, error = self.ask("agent.version")
            self.assertIsNone(error)
            release = int(version.split(b".")[0])
            self.json_requests = release >= JSON_REQUESTS_FROM
            # Asked without a time limit of the server's, the test's slow item runs out of the
            # agent's own: the package's file left it at its default. (The slow item itself
            # answers once it has the time, below.)
            value, error = self.ask(SLOW_ITEM)
            self.assertIsNone(value, "an item longer than the agent's default time limit")
            self.assertEqual(error, AGENT_TIMEOUT_TEXT[min(release, 7)])
            if self.json_requests:
                self.item_timeout = DEFAULT_TIMEOUT
            # The relay probe within the agent's default time limit: its state and text as
            # vorn.check gives them, the text check_tcp's.
            probes = {
                "nothing listens": (None, 2, r"connect to address 127\.0\.0\.1 and port 3080: "
                                             r"Connection refused\n"),
                "silent": (["python3", "-c", PROBED_RELAY, E2E, "silent"], 2,
                           r"CRITICAL - Socket timeout after %d seconds\n" % relay_t),
                "no 101": (["python3", "-c", PROBED_RELAY, E2E, "refusing"], 2,
                           r"TCP CRITICAL - Unexpected response from host/socket on "
                           r"127\.0\.0\.1 port 3080\|time=.*\n"),
                "the simulator": (["vorn-relay-sim", "--quiet"], 0,
                                  r"TCP OK - [0-9.]+ second response time on 127\.0\.0\.1 "
                                  r"port 3080\|time=.*\n"),
            }
            for name, (command, state, text) in probes.items():
                with self.subTest(relay=name):
                    if command:
                        probed = relay.start(command, os.path.join(work.name, "probed.log"))
                        wait_until("the probed relay", lambda: relay.listens(3080))
                    try:
                        found = self.value("vorn.relay")
                        self.assertEqual(found[0], state, found)
                        self.assertRegex(found[1], "^%s$" % text)
                    finally:
                        if command:
                            stop(probed)
                            wait_until("port 3080 free", lambda: not relay.listens(3080))
            stop(agent)
            wait_until("port %d free" % PORT, lambda: not relay.listens(PORT))

            # The agent again, with the guide's opt-in on 6.0; from 7.0 on without it, each
            # item with the time limit the guide's API block gives it.
            if self.json_requests:
                self.item_timeout = item_time_limit
                self.answer_wait = item_time_limit + HANG_MARGIN
                self.start_agent(relay, folder, "guide")
            else:
                self.answer_wait = int(opt_in[0].split("=")[1]) + HANG_MARGIN
                self.start_agent(relay, folder, "guide", opt_in[0] + "\n")
            # With the guide's time limit the test's slow item gives its value (it prints
            # nothing): what ended it before was the agent's default time limit.
            self.assertEqual(self.ask(SLOW_ITEM), (b"", None))

            # The simulator's built-in devices.
            table = json.loads(relay.run("vorn-relay-sim --list"))["devices"]
            sim = relay.start(["vorn-relay-sim", "--quiet"], os.path.join(work.name, "sim.log"))
            wait_until("the built-in relay", lambda: relay.listens(3080))
            for name, ((sn, command), state) in DEMO.items():
                with self.subTest(device=name):
                    device = table[sn]
                    if device.get("connected", True):
                        answer = device["commands"][command]
                        expected = (answer["return"], answer["output"])
                    else:
                        expected = (3, NOT_CONNECTED_TEXT)
                    self.assertEqual(expected[0], state, "the simulator's table changed")
                    self.assertEqual(self.value(key(sn, command)), expected)
            stop(sim)
            wait_until("port 3080 free", lambda: not relay.listens(3080))

            # The test's relay, which records what reaches it.
            relay.start(["python3", "-c", RECORDING_RELAY, E2E,
                         json.dumps({"status": 0, "return": ANSWER_CODE, "output": ANSWER_TEXT}),
                         requests, SILENT], os.path.join(work.name, "relay.log"))
            wait_until("the test's relay", lambda: relay.listens(3080))
            markers = []
            for i, (name, parameters) in enumerate(REFUSED.items()):
                marker = os.path.join(folder, "ran-%d" % i)
                markers.append(marker)
                with self.subTest(refused=name):
                    value, error = self.ask(key(*(p.format(marker=marker) for p in parameters)))
                    self.assertIsNone(value)
                    self.assertTrue(error, "the agent says why")
            self.assertEqual([m for m in markers if os.path.exists(m)], [], "a payload ran")
            self.assertFalse(os.path.exists(requests), "a refused item reached the relay")

            for parameters in PASSED:
                with self.subTest(passed=parameters):
                    self.assertEqual(self.value(key(*parameters)), (ANSWER_CODE, ANSWER_TEXT))
            # The item's time limit is above the check's: its own UNKNOWN after two attempts.
            self.assertEqual(self.value(key(SILENT, "check_ok")), (3, timeout_text(t)))
            with open(requests) as f:
                got = [json.loads(json.loads(line)) for line in f]
            self.assertEqual([(r["vorn_sn"], r["command"], r["options"], r["timeout"])
                              for r in got],
                             [(*p[:2], p[2] if len(p) > 2 else "", t) for p in PASSED]
                             + [(SILENT, "check_ok", "", t)] * 2)


if __name__ == "__main__":
    unittest.main()
