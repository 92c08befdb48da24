# SPDX-License-Identifier: Apache-2.0
"""vorn-relay-sim against clients that misbehave on purpose. Anyone on the host can connect to
it, so after each of them an ordinary check must still get its answer, and the simulator must
still be running with a log that no client could forge."""

import base64
import json
import os
import resource
import socket
import struct
import subprocess
import time
import unittest

from fake_relay import (HOST, OP_BINARY, OP_CLOSE, OP_TEXT, PORT, RELAY_SIM, ConnectionRecord,
                        Conn, frame, run_check)
from simulator import Simulator, write_table

TABLE = {"devices": {
    "VRN-1": {"commands": {
        "check_ok": {"return": 1, "output": "WARNING - fine|w=1\n"},
        "big": {"return": 0, "output": "x" * 60000},
        "slow": {"return": 0, "output": "late", "delay_ms": 4000}}}}}


class Client:
    """A WebSocket client that says exactly what a test tells it to."""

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
            while b"\r\n\r\n" not in self.conn.buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise EOFError("no opening reply")
                self.conn.buf += chunk
            head, self.conn.buf = self.conn.buf.split(b"\r\n\r\n", 1)
            assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, payload, opcode=OP_TEXT):
        self.sock.sendall(frame(opcode, payload, mask=True))

    def answer(self):
        opcode, payload = self.conn.read_frame()
        assert opcode in (OP_TEXT, OP_BINARY), (opcode, payload)
        return json.loads(payload)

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
        """True once the relay has ended the TCP connection (after any close frame)."""
        try:
            while self.sock.recv(65536):
                pass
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
    c = Client()
    c.send('{"vorn_sn":"' + "x" * 70000 + '"}')
    test.assertEqual(c.close_code(), 1009)
    c.close()


def protocol_errors(test):
    for name, data in [("unmasked frame", frame(OP_TEXT, request("VRN-1"))),
                       ("reserved opcode", frame(3, b"x", mask=True)),
                       ("length past 2^63", b"\x81\xff" + b"\xff" * 8 + b"\0\0\0\0")]:
        c = Client()
        c.sock.sendall(data)
        test.assertIn(c.close_code(), (1002, 1009, None), name)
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


def idle_connections(test):
    started = time.monotonic()
    clients = [Client() for _ in range(3)]
    # The relay's --idle-timeout is 1 s in this table's simulator.
    test.assertEqual([c.close_code() for c in clients], [1008] * 3)
    test.assertLess(time.monotonic() - started, 6)
    half_open = Client(handshake=False)
    half_open.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    test.assertTrue(half_open.ended(), "the opening handshake has its time limit")
    for c in clients + [half_open]:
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


def delayed_answers_beyond_the_limit(test):
    c = Client(timeout=20)
    n = 1005
    c.sock.sendall(b"".join(frame(OP_TEXT, request("VRN-1", "slow"), mask=True)
                            for _ in range(n)))
    # 1000 answers wait for the device; the rest are turned down at once.
    busy = [c.answer() for _ in range(n - 1000)]
    test.assertEqual({(a["status"], a["output"]) for a in busy},
                     {(1, "relay: busy, too many answers pending")})
    c.close()


def does_not_read_its_answers(test):
    c = Client(timeout=20)
    # 100 answers of 60 kB, none read: past 1 MiB queued the relay gives up on the client.
    c.sock.sendall(frame(OP_TEXT, request("VRN-1", "big"), mask=True) * 100)
    test.assertEqual(c.close_code(), 1008)
    c.close()


HOSTILE = [nested_arrays, control_characters, not_a_request, oversized_request,
           protocol_errors, not_websocket, idle_connections, connection_flood,
           delayed_answers_beyond_the_limit, does_not_read_its_answers]


class HostileClients(unittest.TestCase):
    def test_each_hostile_client_leaves_the_simulator_serving(self):
        table = write_table(TABLE)
        try:
            with Simulator("--devices", table, "--idle-timeout", "1",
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
        self.assertIn("closed: 1008 no request within 1 s\n", log)
        self.assertIn("closed: 1008 answers not read\n", log)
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


class HostileDeviceTables(unittest.TestCase):
    def test_unusable_files_end_at_once_with_status_2(self):
        nested = write_table('{"devices": ' + "[" * 5000)
        try:
            for path, reason in [(nested, "not valid JSON: "),
                                 ("/dev/zero", "cannot be read: not a regular file"),
                                 ("/", "cannot be read: not a regular file")]:
                with self.subTest(path=path):
                    started = time.monotonic()
                    r = subprocess.run([RELAY_SIM, "--devices", path], capture_output=True,
                                       text=True, timeout=10)
                    self.assertEqual(r.returncode, 2, r)
                    self.assertIn("device table %s: %s" % (path, reason), r.stderr)
                    self.assertLess(time.monotonic() - started, 5)
        finally:
            os.unlink(nested)


if __name__ == "__main__":
    unittest.main()
