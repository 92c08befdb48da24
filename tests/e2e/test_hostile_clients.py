# SPDX-License-Identifier: Apache-2.0
"""vorn-relay-sim against clients that misbehave on purpose. Anyone on the host can connect to
it, so after each of them an ordinary check must still get its answer, and the simulator must
still be running with a log that no client could forge."""

import base64
import itertools
import json
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from fake_relay import (HOST, OP_BINARY, OP_CLOSE, OP_PING, OP_TEXT, PORT, RELAY_SIM,
                        SEND_ERROR, EMULATED, HANG_GUARD_SCALE, ConnectionRecord, Conn, frame,
                        memory_of, peak_rss, run_check)
from simulator import Simulator, write_table

TABLE = {"devices": {
    "VRN-1": {"commands": {
        "check_ok": {"return": 1, "output": "WARNING - fine|w=1\n"},
        "big": {"return": 0, "output": "x" * 60000},
        "slow": {"return": 0, "output": "late", "delay_ms": 4000}}}}}


class Client:
    """A WebSocket client that says exactly what a test tells it to. Its Conn stamps what the
    simulator sends as the kernel received it: "opening" (the opening reply), "request" (the
    first answer) and "close" (the close frame); "fin" is when this client saw the TCP end."""

    def __init__(self, handshake=True, timeout=10):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.conn = Conn(self.sock, ConnectionRecord())
        self.sock.settimeout(timeout)
        if handshake:
            key = base64.b64encode(os.urandom(16)).decode()
            self.sock.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Protocol: IVRAX-check\r\n\r\n"
                               % (HOST, PORT, key)).encode())
            lines = self.conn.read_request()  # the reply's head, read as a request's
            assert lines[0].startswith("HTTP/1.1 101"), lines

    def send(self, payload, opcode=OP_TEXT):
        self.sock.sendall(frame(opcode, payload, mask=True))

    def answer(self):
        opcode, payload = self.conn.read_frame()
        assert opcode in (OP_TEXT, OP_BINARY), (opcode, payload)
        return json.loads(payload)

    def ask(self, payload):
        """Sends the first request of this client and reads its answer: the answer, and the
        seconds from the request's leaving this socket to the answer's arrival there."""
        assert "request" not in self.conn.record.events, "an answer was read before"
        self.conn.send_raw(frame(OP_TEXT, payload, mask=True), event="asked")
        return self.answer(), self.between("asked", "request")

    def between(self, first, then):
        events = self.conn.record.events
        return events[then] - events[first]

    def close_code(self):
        """Reads until the relay's close frame and returns its code (None: TCP ended)."""
        try:
            while True:
                opcode, payload = self.conn.read_frame()
                if opcode == OP_CLOSE:
                    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
        except (EOFError, OSError):
            return None

    def ended(self):
        """True once the relay has ended the TCP connection (after any close frame). A reset
        ends it too: a relay that closes its socket while bytes the client sent are still
        unread there (a refused opening with more after it) makes the kernel send RST, not
        FIN. Only the socket's time limit means the connection stayed open."""
        try:
            while self.conn.recv():
                pass
            return True
        except ConnectionResetError:
            self.conn.record.stamp("fin", time.monotonic())
            return True
        except OSError:
            return False

    def close(self):
        self.sock.close()


def request(serial, command="check_ok", timeout=60):
    return json.dumps({"vorn_sn": serial, "command": command, "options": "",
                       "timeout": timeout, "priority": 5})


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ordinary_check_works(test, within=0.0):
    """An ordinary check gets its answer; `within` allows the relay that long to free what the
    hostile client held (a connection slot, say)."""
    deadline = time.monotonic() + within
    while True:
        r = run_check("-G", "VRN-1", "-C", "check_ok", "-t", "5")
        if (r.status, r.stdout) == (1, "WARNING - fine|w=1\n") or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    test.assertEqual((r.status, r.stdout), (1, "WARNING - fine|w=1\n"), r)
    return r


# -- the hostile clients: each returns once it has seen the relay deal with it ------------

def nested_arrays(test):
    c = Client()
    c.send("[" * 4096)
    test.assertEqual(c.answer()["status"], 1)
    c.close()


def control_characters(test):
    c = Client()
    c.send(request("VRN-1\n2026-01-01T00:00:00Z sn=forged\x1b[2J", "check_\r\x00ok"))
    test.assertEqual(c.answer()["status"], 3)
    c.close()


def not_a_request(test):
    c = Client()
    for payload, opcode in [(b"\xff\xfe{", OP_BINARY), ("", OP_TEXT), ("null", OP_TEXT),
                            (request("VRN-1")[:-1], OP_TEXT)]:
        c.send(payload, opcode)
        test.assertEqual(c.answer()["status"], 1, payload)
    c.close()


def oversized_request(test):
    # The frame's header announces its length, and the relay refuses on the header. Only
    # the header and the start of the payload are sent: had the relay closed its socket while
    # the rest was still on its way, the kernel would answer that rest with RST, which can
    # discard the close frame before this client reads it.
    c = Client()
    c.sock.sendall(frame(OP_TEXT, '{"vorn_sn":"' + "x" * 70000 + '"}', mask=True)[:1024])
    test.assertEqual(c.close_code(), 1009)
    c.close()


def elf_bits(path):
    """32 or 64: the word size of an ELF program, from its header's class byte."""
    with open(path, "rb") as f:
        return {1: 32, 2: 64}[f.read(5)[4]]


def protocol_errors(test):
    for name, data in [("unmasked frame", frame(OP_TEXT, request("VRN-1"))),
                       ("reserved opcode", frame(3, b"x", mask=True)),
                       ("length past 2^63", b"\x81\xff" + b"\xff" * 8 + b"\0\0\0\0")]:
        c = Client()
        c.sock.sendall(data)
        # A 32-bit simulator (armhf) cannot hold a frame of 4 GiB or more: WebSocket++ refuses
        # its length at once, as "requires 64-bit", which it closes with 1011.
        refusals = (1002, 1009, None) + ((1011,) if name.startswith("length") and
                                         elf_bits(shutil.which(RELAY_SIM)) == 32 else ())
        test.assertIn(c.close_code(), refusals, name)
        test.assertTrue(c.ended(), name)
        c.close()


def not_websocket(test):
    for data in [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(300),
                 b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                 b"GET / HTTP/1.1\r\n" + b"X-Long: " + b"a" * 100000 + b"\r\n\r\n"]:
        c = Client(handshake=False)
        try:
            c.sock.sendall(data)
        except OSError:
            pass  # the relay may end the connection before all of it is written
        test.assertTrue(c.ended())
        c.close()


# The simulator's time limits that idle_connections waits out: the idle time given to this
# table's simulator (--idle-timeout), and the opening handshake's 5 s (the library's, which the
# help text states).
IDLE = 1
OPENING_LIMIT = 5
# How long past such a limit the simulator may take to end a connection, as this test's socket
# sees it: the simulator's timer wake-up and its close, and for the half-open connection its
# accept and this process's wake-up, a few milliseconds, on a 2-core machine with a CPU hog on
# each core or under a sanitizer; under qemu-user, where every step is translated, the hang
# guards' multiple. It stays below the idle time, so that a client closed only after a second
# idle period fails, and so below the opening's 5 s, so that a half-open connection ended at a
# later limit (the closing handshake's 5 s on top, or the default idle time of 30 s) fails.
LATE = 0.2 * HANG_GUARD_SCALE


def idle_connections(test):
    clients = []
    try:
        clients += [Client() for _ in range(3)]
        test.assertEqual([c.close_code() for c in clients], [1008] * 3)
        # From the opening reply's arrival to the close frame's, both as the kernel stamped
        # them: the simulator starts a client's idle time once the reply has gone, so not
        # before that time (less 10 ms: the stamps are on the real-time clock, which may be
        # slewed meanwhile).
        idle = [c.between("opening", "close") for c in clients]
        for seconds in idle:
            test.assertGreater(seconds, IDLE - 0.01, idle)
            test.assertLess(seconds, IDLE + LATE, idle)
        # From before the connect to the TCP end this client saw: the opening's time limit
        # starts once the simulator has accepted the connection. Its socket waits longer than
        # the bound, so that a later end is measured too.
        started = time.monotonic()
        clients.append(Client(handshake=False, timeout=3 * OPENING_LIMIT))
        half_open = clients[-1]
        half_open.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        test.assertTrue(half_open.ended(), "the opening handshake has its time limit")
        seconds = half_open.conn.record.events["fin"] - started
        print("\nidle clients closed after %s s, the half-open one ended after %.4f s"
              % (", ".join("%.4f" % t for t in idle), seconds), file=sys.stderr)
        test.assertGreaterEqual(seconds, OPENING_LIMIT)
        test.assertLess(seconds, OPENING_LIMIT + LATE)
    finally:
        for c in clients:
            c.close()


def connection_flood(test):
    # The simulator allows 20 connections; beyond that it closes them at once.
    held = []
    try:
        for _ in range(20):
            held.append(Client())
        extra = [Client(handshake=False) for _ in range(10)]
        for c in extra:
            test.assertTrue(c.ended(), "a connection past the limit is closed at once")
            c.close()
    finally:
        for c in held:
            c.close()


# The README's limits: delayed answers waiting at once, over all clients and for one.
PENDING_LIMIT = 1000
PENDING_SHARE = 100
BUSY = "relay: busy, too many answers pending"
BUSY_CONNECTION = "relay: busy, too many answers pending for this connection"


def slow_requests(n):
    return b"".join(frame(OP_TEXT, request("VRN-1", "slow"), mask=True) for _ in range(n))


def one_client_cannot_take_every_delayed_answer(test):
    c = Client(timeout=20)
    n = 1000
    c.sock.sendall(slow_requests(n))
    # Its share waits for the device; the rest is turned down at once.
    turned_down = [c.answer() for _ in range(n - PENDING_SHARE)]
    test.assertEqual({(a["status"], a["output"]) for a in turned_down},
                     {(1, BUSY_CONNECTION)})
    # Another client's delayed answer still comes.
    r = run_check("-G", "VRN-1", "-C", "slow", "-t", "10")
    test.assertEqual((r.status, r.stdout), (0, "late"), r)
    late = [c.answer() for _ in range(PENDING_SHARE)]
    test.assertEqual({(a["status"], a["output"]) for a in late}, {(0, "late")})
    c.close()


def delayed_answers_beyond_the_limit(test):
    # Ten clients take their share each, all the slots together: the request of each past
    # its share, and every request of an eleventh client, is turned down at once. Each
    # client connects just before it asks, within the relay's idle time of 1 s.
    clients = []
    try:
        for _ in range(PENDING_LIMIT // PENDING_SHARE):
            clients.append(Client(timeout=20))
            clients[-1].sock.sendall(slow_requests(PENDING_SHARE + 1))
            answer = clients[-1].answer()
            test.assertEqual((answer["status"], answer["output"]), (1, BUSY_CONNECTION))
        clients.append(Client(timeout=20))
        n = 5
        clients[-1].sock.sendall(slow_requests(n))
        busy = [clients[-1].answer() for _ in range(n)]
        test.assertEqual({(a["status"], a["output"]) for a in busy}, {(1, BUSY)})
    finally:
        for c in clients:
            c.close()


def does_not_read_its_answers(test):
    c = Client(timeout=20)
    # 100 answers of 60 kB, none read: past 1 MiB queued the relay gives up on the client.
    c.sock.sendall(frame(OP_TEXT, request("VRN-1", "big"), mask=True) * 100)
    test.assertEqual(c.close_code(), 1008)
    c.close()


def kept_alive_without_answers(test):
    # Pings (their pongs read) and requests that get no answer are no reason to stay open:
    # the relay's --idle-timeout of 1 s closes the client all the same.
    c = Client()
    started = time.monotonic()
    c.sock.settimeout(0.2)
    code = None
    while code is None and time.monotonic() - started < 6:
        c.send(b"are you there", OP_PING)
        c.send(request("VRN-1", "slow", timeout=1))
        try:
            while code is None:
                opcode, payload = c.conn.read_frame()
                if opcode == OP_CLOSE:
                    code = struct.unpack("!H", payload[:2])[0]
        except socket.timeout:
            pass
    test.assertEqual(code, 1008, "still open after %.1f s" % (time.monotonic() - started))
    c.close()


# Openings the relay turns down, as raw request heads: (name, request, status line, header).
OLD_KEY = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
REFUSED_OPENINGS = [
    ("draft-76, no version",
     b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
     b"Origin: http://x\r\n\r\n^n:ds[4U" + b"\x00" + b"x" * 100000,
     "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"),
    ("version 8", ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   + OLD_KEY + "Sec-WebSocket-Version: 8\r\n\r\n").encode(),
     "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"),
    ("version 7", ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   + OLD_KEY + "Sec-WebSocket-Version: 7\r\n\r\n").encode(),
     "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"),
    ("HTTP request with a body",
     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n\r\n" + b"y" * 100000,
     "HTTP/1.1 413 ", None),
]


def refused_openings(test):
    for name, data, status, header in REFUSED_OPENINGS:
        with test.subTest(name):
            c = Client(handshake=False)
            try:
                c.sock.sendall(data)
            except OSError:
                pass  # the relay may end the connection before all of it is written
            reply = b""
            try:
                while b"\r\n\r\n" not in reply:
                    chunk = c.sock.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            except OSError:
                pass
            lines = reply.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            test.assertTrue(lines[0].startswith(status), lines)
            if header:
                test.assertIn(header, lines[1:])
            test.assertTrue(c.ended(), "the connection ends after the refusal")
            c.close()


HOSTILE = [nested_arrays, control_characters, not_a_request, oversized_request,
           protocol_errors, not_websocket, idle_connections, connection_flood,
           one_client_cannot_take_every_delayed_answer, delayed_answers_beyond_the_limit,
           does_not_read_its_answers, kept_alive_without_answers, refused_openings]


class HostileClients(unittest.TestCase):
    def test_each_hostile_client_leaves_the_simulator_serving(self):
        table = write_table(TABLE)
        try:
            with Simulator("--devices", table, "--idle-timeout", str(IDLE),
                           "--max-connections", "20") as sim:
                for hostile in HOSTILE:
                    with self.subTest(hostile.__name__):
                        hostile(self)
                        self.assertIsNone(sim.proc.poll(), "the simulator ended")
                        ordinary_check_works(self, within=3 if hostile is connection_flood
                                             else 0)
                status, log = sim.stop()
        finally:
            os.unlink(table)
        self.assertEqual(status, 0, log)
        lines = log.splitlines()
        # Every line is the simulator's own: a time stamp first, nothing a client wrote raw.
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \S", line)
            self.assertNotIn("\x1b", line)
        self.assertIn("sn=VRN-1\\n2026-01-01T00:00:00Z\\x20sn=forged\\x1b[2J "
                      "command=check_\\r\\x00ok status=3", log)
        self.assertIn("sn=- command=- status=1 code=3", log)  # an unreadable request
        self.assertIn("at the limit of 20 open connections", log)
        self.assertIn("connections were refused", log)
        self.assertIn("closed: 1008 no answered request within %d s\n" % IDLE, log)
        self.assertIn("closed: 1008 over 1 MiB queued: not reading\n", log)
        self.assertIn("closed: 1009", log)

    def test_out_of_file_descriptors_is_no_busy_loop(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

        if os.environ.get("VORN_SANITIZED"):
            # UBSan's vptr check opens a pipe to probe memory: with no descriptor left it
            # reports every virtual call. The default build runs this test.
            self.skipTest("a sanitizer runtime needs descriptors of its own")
        table = write_table(TABLE)
        sim = subprocess.Popen([RELAY_SIM, "--devices", table], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, preexec_fn=few_descriptors)
        held = []
        try:
            deadline = time.monotonic() + 5
            while not held:
                try:
                    held.append(socket.create_connection((HOST, PORT)))
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the simulator did not listen")
                    time.sleep(0.05)
            # More connections than descriptors: the rest wait in the listen queue.
            held += [socket.create_connection((HOST, PORT)) for _ in range(40)]
            time.sleep(0.3)
            before = cpu_seconds(sim.pid)
            time.sleep(1.0)
            spent = cpu_seconds(sim.pid) - before
            self.assertLess(spent, 0.3, "a busy loop: %.2f s of CPU in 1 s" % spent)
            for s in held:
                s.close()
            held = []
            ordinary_check_works(self, within=5)
            self.assertIsNone(sim.poll())
        finally:
            for s in held:
                s.close()
            sim.terminate()
            _, log = sim.communicate(timeout=10)
            os.unlink(table)
        self.assertEqual(sim.returncode, 0, log)  # stopped by the test's SIGTERM, not a fault
        self.assertIn("cannot accept connections: Too many open files", log)
        self.assertIn("accepting connections again", log)


# -- a burst of pipelined requests: the simulator's work is shared between clients -------

DEMO = "VRN-DEMO-0001"
# The built-in table's answer to the checks started in the burst; the burst asks check_ok.
DEMO_DISK = (1, "WARNING - /data is 91% full|data=91%;85;95;0;100\n")
DEMO_TEMP = (2, "CRITICAL - board temperature 84 C|temp=84;70;80\n")
BURST_CLIENTS = 200
BURST_REQUESTS = 300


class PipelinedBurst(unittest.TestCase):
    def test_checks_started_in_a_burst_get_their_answers(self):
        """200 clients each write 300 requests in one go; once a third of them is answered,
        a new connection of the test's own asks one request and must be answered while the
        burst is still being answered, not after it; then three ordinary checks, one after
        another, each a new connection with its opening and one request, must get their
        answers within the check's 600 ms opening pause and its time limit. By then the
        simulator has read the burst (an opening also waits for the reads of what came
        before it: 9 MB took an unoptimised build a quarter of a second). The order is
        asked of the test's connection, not of the checks: a check's process start-up on a
        loaded machine can outlast the rest of the burst. Under a sanitizer the opening pause
        measures the sanitizer more than the simulator, so there the checks may end at it;
        every request of the burst is answered all the same."""
        total = BURST_CLIENTS * BURST_REQUESTS
        with Simulator() as sim:
            clients = [Client(timeout=30 * HANG_GUARD_SCALE) for _ in range(BURST_CLIENTS)]

            def answered_reach(count):
                def answered():
                    return sum("command=check_ok" in line and "answered in" in line
                               for line in list(sim.lines))
                deadline = time.monotonic() + 60 * HANG_GUARD_SCALE
                while answered() < count and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(answered(), count)
            try:
                burst = frame(OP_TEXT, request(DEMO, "check_ok"), mask=True) * BURST_REQUESTS
                for c in clients:
                    c.sock.sendall(burst)
                answered_reach(total // 3)
                probe = Client(timeout=30 * HANG_GUARD_SCALE)
                clients.append(probe)
                probe_answer, _ = probe.ask(request(DEMO, "check_temp"))
                checks = [run_check("-G", DEMO, "-C", "check_disk", "-t", "5")
                          for _ in range(3)]
                answered_reach(total)
            finally:
                for c in clients:
                    c.close()
            status, log = sim.stop()
        self.assertEqual(status, 0, log[-2000:])
        print("\nchecks in the burst: %s s" % ", ".join("%.2f" % r.elapsed for r in checks),
              file=sys.stderr)
        outcomes = {DEMO_DISK}
        if os.environ.get("VORN_SANITIZED"):
            outcomes.add((3, SEND_ERROR + "invalid state\n"))
        for r in checks:
            self.assertIn((r.status, r.stdout), outcomes, r)
        self.assertEqual((probe_answer["return"], probe_answer["output"]), DEMO_TEMP)
        # The test's connection was answered while the burst was being worked through.
        lines = log.splitlines()
        probed = [i for i, line in enumerate(lines) if "command=check_temp" in line]
        self.assertEqual(len(probed), 1, probed)
        self.assertTrue(any("command=check_ok" in line for line in lines[probed[0]:]),
                        "the burst was over before the new connection was answered")


# -- memory: many clients at once, none of which reads -----------------------------------

MiB = 1024 * 1024
# What one connection may make the simulator hold: 1 MiB queued for it, a request of up to
# 64 KiB being received and the connection's own buffers (the README's bound).
PER_CONNECTION = 1.1 * MiB
# An answer larger than 1 MiB is held whole for a client with nothing else held: that client
# may hold it on top of the figure above. Building it from the table (the answer's JSON and
# its frame) takes a few copies of it for a moment, once at a time for the whole simulator:
# the README's bound allows six.
ANSWER_BUILDING = 6
# How long the simulator may take, right after an attack, to answer a request for a command
# without a delay: from the request's leaving the client's socket to the answer's arrival
# there, both as the kernel stamped them. Its read, the table's answer and its write take a
# millisecond or so, also on a 2-core machine with a CPU hog on each core or under a
# sanitizer; under qemu-user, where every step is translated, the hang guards' multiple. It
# stays below the closing handshake's 5 s, the time limit on which the simulator drops the
# attack's clients, so that a simulator still held up by them fails, as does one that pauses
# half a second before it answers (2 s under qemu-user).
PROMPT_ANSWER = 0.5 * HANG_GUARD_SCALE


def largest_answer(table):
    """The bytes of the largest answer the table gives, as the relay writes it."""
    return max(len(json.dumps({"output": command["output"], "return": command["return"],
                               "status": 0}, separators=(",", ":")))
               for device in table["devices"].values()
               for command in device.get("commands", {}).values())


def largest_answer_table():
    """TABLE with a command whose output is as large as the table file limit allows."""
    table = json.loads(json.dumps(TABLE))
    table["devices"]["VRN-1"]["commands"]["huge"] = {"return": 0, "output": ""}
    table["devices"]["VRN-1"]["commands"]["huge"]["output"] = \
        "h" * (TABLE_BYTES - len(json.dumps(table)))
    return table


def rss(pid):
    return memory_of(pid, "VmRSS")


def opening_bytes():
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()


def pings(n):
    return frame(OP_PING, b"p" * 125, mask=True) * n


def requests(command, n):
    return frame(OP_TEXT, request("VRN-1", command), mask=True) * n


# (name, connections, what each sends first, what it then sends over and over, the table).
# None of them reads: each must be ended by the simulator within its limits.
MEMORY_ATTACKS = [
    ("pings, at the connection limit", 1000, opening_bytes, lambda: pings(256), lambda: TABLE),
    ("requests", 100, opening_bytes, lambda: requests("check_ok", 256), lambda: TABLE),
    ("delayed answers", 100, opening_bytes, lambda: requests("slow", 64) + pings(64),
     lambda: TABLE),
    ("draft-76 frames", 100, lambda: REFUSED_OPENINGS[0][1], lambda: b"x" * 65536,
     lambda: TABLE),
    ("HTTP bodies", 100, lambda: REFUSED_OPENINGS[3][1], lambda: b"y" * 65536, lambda: TABLE),
    # The worst request: the largest answer a table can hold, asked for once by each client;
    # the pong to its next ping no longer fits.
    ("the largest answer, asked once", 20, lambda: opening_bytes() + requests("huge", 1),
     lambda: pings(64), largest_answer_table),
]


class RssWatch:
    """Samples the simulator's RSS every 20 ms; `over` is set once it passes `limit`, so that
    an attack that would take the machine's memory stops early."""

    def __init__(self, pid, limit):
        self.pid, self.limit, self.peak = pid, limit, 0
        self.over = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, rss(self.pid))
            except (OSError, RuntimeError):
                return
            if self.peak > self.limit:
                self.over.set()
            self.done.wait(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def attack(connections, first, again, watch, deadline):
    """Opens the connections and writes to each until the simulator ends it; returns how
    many were still open when the deadline passed or the RSS limit was crossed."""
    open_ = []
    refused = {opening for _, opening, *_ in REFUSED_OPENINGS}
    for _ in range(connections):
        s = socket.socket()
        # A small window: the kernel takes in little of what the simulator sends.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((HOST, PORT))
        opening = first()
        try:
            s.sendall(opening)
        except OSError:
            # A refused opening is answered and closed at once: the rest of it, still being
            # written, can meet the reset. Any other opening must be taken in.
            s.close()
            if opening not in refused:
                raise
            continue
        s.setblocking(False)
        open_.append(s)
    data = again()
    end = time.monotonic() + deadline
    while open_ and time.monotonic() < end and not watch.over.is_set():
        _, writable, _ = select.select([], open_, [], 0.1)
        for s in writable:
            try:
                s.send(data)
            except BlockingIOError:
                pass
            except OSError:
                open_.remove(s)
                s.close()
    for s in open_:
        s.close()
    return len(open_)


class MemoryUnderAttack(unittest.TestCase):
    def test_clients_that_never_read_are_held_to_their_limits(self):
        # The sanitizers' shadow memory and quarantine are no part of the bound: on those
        # builds the attacks run for the rest (every connection ended, checks answered).
        sanitized = os.environ.get("VORN_SANITIZED")
        for name, connections, first, again, contents in MEMORY_ATTACKS:
            table = write_table(contents())
            try:
                with self.subTest(name), Simulator("--devices", table, "--quiet") as sim:
                    ordinary_check_works(self)
                    base = rss(sim.proc.pid)
                    answer = largest_answer(contents())
                    held = answer if answer > MiB else 0
                    bound = (base + ANSWER_BUILDING * held
                             + connections * (PER_CONNECTION + held))
                    watch = RssWatch(sim.proc.pid, float("inf") if sanitized else bound)
                    try:
                        # A client closed for not reading is ended after the closing
                        # handshake's 5 s; the deadline only bounds the wait for a fault.
                        left = attack(connections, first, again, watch,
                                      deadline=120 * HANG_GUARD_SCALE)
                    finally:
                        peak = watch.stop()
                    print("\n%s: %d connections, RSS %.1f MiB at most, %.1f MiB at start, "
                          "bound %.1f MiB" % (name, connections, peak / MiB, base / MiB,
                                              bound / MiB))
                    self.assertFalse(watch.over.is_set(),
                                     "RSS %.1f MiB, over %.1f MiB" % (peak / MiB, bound / MiB))
                    self.assertEqual(left, 0, "connections the simulator did not end")
                    self.assertIsNone(sim.proc.poll(), "the simulator ended")
                    c = Client()
                    try:
                        answer, seconds = c.ask(request("VRN-1"))
                    finally:
                        c.close()
                    print("%s: a request answered in %.1f ms after it" % (name, seconds * 1000),
                          file=sys.stderr)
                    self.assertEqual(answer, {"status": 0, "return": 1,
                                              "output": "WARNING - fine|w=1\n"})
                    self.assertLess(seconds, PROMPT_ANSWER)
                    ordinary_check_works(self)
                    # What the attack held is given back to the system. Not measured under a
                    # sanitizer, nor under qemu-user: there the kernel's figure is the
                    # emulator's too, and after the largest answer's attack it stayed at its
                    # peak (68 MiB, 26 at start) in a CI run beside a CPU hog and in one of two
                    # runs by hand, where the native simulator gave it back in every run.
                    if not sanitized and not EMULATED:
                        deadline = time.monotonic() + 5
                        while rss(sim.proc.pid) > base + 16 * MiB and \
                                time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertLess(rss(sim.proc.pid), base + 16 * MiB)
                    self.assertEqual(sim.stop()[0], 0)
            finally:
                os.unlink(table)


# The README's limits on a device table file, and what the simulator may take for one at
# those limits, serving it, listing it or refusing it.
TABLE_BYTES = 8 * MiB
TABLE_VALUES = 100000
TABLE_MEMORY = 64 * MiB


def short_names():
    """Distinct serial numbers, as short as printable ASCII allows."""
    alphabet = [chr(c) for c in range(33, 127) if chr(c) not in '"\\']
    for length in itertools.count(1):
        for name in itertools.product(alphabet, repeat=length):
            yield "".join(name)


def tiny_devices(n=None):
    """n tiny devices, or as many as fit in the file limit."""
    items, size = [], len('{"devices":{}}')
    for name in short_names():
        item = '"%s":{}' % name
        size += len(item) + (1 if items else 0)
        if len(items) == n or size > TABLE_BYTES:
            break
        items.append(item)
    return '{"devices":{%s}}' % ",".join(items)


def commands(n):
    # The top level, "devices", the device and "commands", then three values a command.
    output = "y" * ((TABLE_BYTES - 100) // n - 40)
    return '{"devices":{"D":{"commands":{%s}}}}' % ",".join(
        '"c%d":{"return":0,"output":"%s"}' % (i, output) for i in range(n))


def filled(template):
    """The template with its %s filled to the file limit."""
    return template % ("x" * (TABLE_BYTES - len(template) + 2))


# (name, table text, text that the refusal names, or None). The usable ones sit at both
# limits at once where their shape allows: the JSON reader's cost grows with the values,
# the table's and the answers' with the bytes.
def tables_at_the_limits():
    return [
        ("tiny devices, as many as the values allow", tiny_devices(TABLE_VALUES - 2), None),
        ("commands at both limits", commands((TABLE_VALUES - 4) // 3), None),
        ("one serial number of 8 MiB", filled('{"devices":{"%s":{}}}'), None),
        ("one output of 8 MiB",
         filled('{"devices":{"D":{"commands":{"c":{"return":0,"output":"%s"}}}}}'), None),
        ("long names in an unknown member",
         '{"devices":{},"x":{%s}}' % ",".join('"%076d":{}' % i for i in range(TABLE_VALUES - 3)),
         'top level["x"]: unknown member'),
        ("an unknown member after the devices",
         tiny_devices(TABLE_VALUES - 4)[:-2] + ',"VRN-Z":{"bogus":1}}}',
         'devices["VRN-Z"]["bogus"]: unknown member'),
        ("8 MiB of tiny devices, past the values", tiny_devices(),
         "more than %d JSON values" % TABLE_VALUES),
    ]


# Runs a program and prints its exit status and peak RSS in KiB. A program's peak RSS, as
# wait4 gives it, starts from its parent's RSS at the fork: this small parent keeps that
# floor low, where the test's own process holds its tables.
PEAK_RSS_RUNNER = """
import os, subprocess, sys
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
proc.returncode = os.waitstatus_to_exitcode(status)
print(proc.returncode, usage.ru_maxrss)
"""


def peak_rss_of_run(*args):
    """Runs the simulator to its end: its exit status, standard error and peak RSS."""
    r = subprocess.run([sys.executable, "-c", PEAK_RSS_RUNNER, RELAY_SIM, *args],
                       capture_output=True, text=True, timeout=60)
    status, kib = r.stdout.split()
    return int(status), r.stderr, int(kib) * 1024


class HostileDeviceTables(unittest.TestCase):
    def test_tables_at_the_limits_stay_within_the_stated_memory(self):
        # The sanitizers' shadow memory is no part of the bound: on those builds the tables
        # are served, listed and refused as on any other.
        sanitized = os.environ.get("VORN_SANITIZED")
        for name, text, refusal in tables_at_the_limits():
            self.assertLessEqual(len(text), TABLE_BYTES, name)
            path = write_table(text)
            try:
                with self.subTest(name):
                    peaks = {}
                    status, stderr, peaks["--list"] = peak_rss_of_run("--devices", path,
                                                                      "--list")
                    if refusal:
                        self.assertEqual(status, 2, stderr)
                        self.assertIn("vorn-relay-sim: device table %s: " % path, stderr)
                        self.assertIn(refusal, stderr)
                        _, _, peaks["refused"] = peak_rss_of_run("--devices", path)
                    else:
                        self.assertEqual(status, 0, stderr)
                        with Simulator("--devices", path, "--quiet") as sim:
                            peaks["serving"] = peak_rss(sim.proc.pid)
                            self.assertEqual(sim.stop()[0], 0)
                    print("\n%s: %s" % (name, ", ".join("%s %.1f MiB" % (k, v / MiB)
                                                        for k, v in peaks.items())))
                    if not sanitized:
                        for what, peak in peaks.items():
                            self.assertLess(peak, TABLE_MEMORY, "%s: %.1f MiB" % (what,
                                                                                 peak / MiB))
            finally:
                os.unlink(path)

    def test_unusable_files_end_at_once_with_status_2(self):
        nested = write_table('{"devices": ' + "[" * 5000)
        try:
            for path, reason in [(nested, "not valid JSON: "),
                                 ("/dev/zero", "cannot be read: not a regular file"),
                                 ("/", "cannot be read: not a regular file")]:
                with self.subTest(path=path):
                    # The file is refused while the simulator starts, so no event of its own
                    # comes between the start and the end to time; what this guards against
                    # is a read that never ends (of /dev/zero, say), which a hang guard
                    # catches: a refusal takes milliseconds.
                    try:
                        r = subprocess.run([RELAY_SIM, "--devices", path], capture_output=True,
                                           text=True, timeout=10 * HANG_GUARD_SCALE)
                    except subprocess.TimeoutExpired:
                        self.fail("the simulator did not end in %d s" % (10 * HANG_GUARD_SCALE))
                    self.assertEqual(r.returncode, 2, r)
                    self.assertIn("device table %s: %s" % (path, reason), r.stderr)
        finally:
            os.unlink(nested)


if __name__ == "__main__":
    unittest.main()
