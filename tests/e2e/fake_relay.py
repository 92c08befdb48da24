# SPDX-License-Identifier: Apache-2.0
"""A relay server for the end-to-end tests that does exactly what each test tells it to,
down to the byte, and records what check_vorn sent it.

A scenario is a list of scripts, one per accepted connection (the last one serves any
further connections). A script is a function taking a Conn; it drives the connection with
the Conn's primitives (read the opening request, send a reply or raw bytes, read and send
frames, serve the close) and may misbehave anywhere along the way.
"""

import base64
import errno
import functools
import hashlib
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

HOST = "127.0.0.1"
PORT = 3080
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

SEND_ERROR = "ENDPOINT SOCKET: Error sending message: "
NOT_CONNECTED_TEXT = "The VORN is not connected to the WebSocket server"
BAD_STATUS_TEXT = "CHECK_VORN: Bad status returning by ivraxServer"


def timeout_text(t):
    return "WEBSOCKET %d second timeout: the execution of the service lasted too long" % t

CHECK_VORN = os.environ.get("CHECK_VORN", "check_vorn")
RELAY_SIM = os.environ.get("VORN_RELAY_SIM", "vorn-relay-sim")


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(opcode, payload=b"", fin=True, mask=False, length=None):
    """One WebSocket frame; `length` lies about the payload length when given."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


class ConnectionRecord:
    def __init__(self):
        self.request_lines = []  # the opening request, without the CR LF
        self.frames = []  # (opcode, payload, masked) of each frame received
        self.mask_keys = []  # the masking key of each masked frame received
        self.close_code = None  # status code of the client's close frame
        self.tcp_closed_by_client = False


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.buf = b""
        self.key = None
        sock.settimeout(15)

    # -- receiving -------------------------------------------------------------------
    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed the TCP connection")
            self.buf += chunk

    def _take(self, n):
        self._fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("no opening request")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.record.request_lines = lines + [""]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "sec-websocket-key":
                self.key = value.strip()
        return lines

    def read_frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._take(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._take(8))
        masked = bool(b1 & 0x80)
        key = self._take(4) if masked else b"\0\0\0\0"
        if masked:
            self.record.mask_keys.append(key)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(self._take(n)))
        opcode = b0 & 0x0F
        self.record.frames.append((opcode, payload, masked))
        if opcode == OP_CLOSE and self.record.close_code is None:
            self.record.close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
        return opcode, payload

    def read_data(self):
        """The next data frame's payload, answering pings on the way."""
        while True:
            opcode, payload = self.read_frame()
            if opcode in (OP_TEXT, OP_BINARY):
                return payload
            if opcode == OP_CLOSE:
                raise EOFError("close instead of a request")

    # -- sending ---------------------------------------------------------------------
    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", **kw):
        self.send_raw(frame(opcode, payload, **kw))

    def reply(self, protocol="IVRAX-check", accept=None, status="101 Switching Protocols",
              extra_headers=(), tail=b""):
        """The opening reply; `tail` is written in the same send, right behind it."""
        lines = ["HTTP/1.1 " + status, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Accept: " + (accept if accept is not None else
                                             accept_for(self.key))]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        lines.extend(extra_headers)
        self.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode() + tail)

    def open(self, **kw):
        self.read_request()
        self.reply(**kw)

    def serve_close(self, answer=True):
        """Reads until the client's close; answers it and waits for the client's TCP end, or,
        with answer=False, returns as soon as the close has been read."""
        try:
            while True:
                opcode, payload = self.read_frame()
                if opcode == OP_CLOSE:
                    break
            if answer:
                # As the server, the relay ends the TCP connection first.
                self.send_frame(OP_CLOSE, payload[:2])
                self.sock.shutdown(socket.SHUT_WR)
            else:
                return
            while self.sock.recv(65536):
                pass
            self.record.tcp_closed_by_client = True
        except (EOFError, OSError):
            self.record.tcp_closed_by_client = True


# -- ready-made scripts -------------------------------------------------------------------

def answering(text, opcode=OP_TEXT, **reply_kw):
    """A well-behaved relay that answers `text` to the request."""
    def script(c):
        c.open(**reply_kw)
        c.read_data()
        c.send_frame(opcode, text)
        c.serve_close()
    return script


def status0(code, output):
    import json
    return answering(json.dumps({"status": 0, "return": code, "output": output}))


NOT_CONNECTED = answering('{"status": 3}')


def silent_after_request(c):
    c.open()
    c.read_data()
    c.serve_close()


def hold(c, seconds=8):
    """Keeps the TCP connection open and says nothing."""
    try:
        c.sock.settimeout(seconds)
        while c.sock.recv(65536):
            pass
    except OSError:
        pass


def silent_accept(c):
    hold(c)


def delayed_opening(delay):
    def script(c):
        c.read_request()
        time.sleep(delay)
        c.reply()
        c.read_data()
        c.send_frame(OP_TEXT, '{"status":0,"return":1,"output":"slow opening"}')
        c.serve_close()
    return script


def bad_reply(**kw):
    def script(c):
        c.read_request()
        c.reply(**kw)
        hold(c, 3)
    return script


def raw_reply(data):
    def script(c):
        c.read_request()
        c.send_raw(data)
        hold(c, 3)
    return script


def close_after_opening(c):
    """Closes in the same write as the opening reply, then ends the TCP connection once the
    client has answered the close."""
    c.read_request()
    c.reply(tail=frame(OP_CLOSE, b"\x03\xe8"))
    c.serve_close(answer=False)
    c.sock.shutdown(socket.SHUT_RDWR)


def drop_after_opening(c):
    c.open()
    c.sock.close()


def answer_with(data):
    """Opens, reads the request, then sends `data` as raw bytes."""
    def script(c):
        c.open()
        c.read_data()
        c.send_raw(data)
        c.serve_close()
    return script


def answers_twice(first, second):
    """Two answers back to back in one write, after the request."""
    def script(c):
        c.open()
        c.read_data()
        c.send_raw(frame(OP_TEXT, first) + frame(OP_TEXT, second))
        c.serve_close()
    return script


def never_answers_close(c):
    c.open()
    c.read_data()
    c.send_frame(OP_TEXT, '{"status":0,"return":0,"output":"ok"}')
    while c.read_frame()[0] != OP_CLOSE:
        pass
    hold(c, 10)


class FakeRelay:
    def __init__(self, *scripts):
        assert scripts
        self.scripts = list(scripts)
        self.connections = []
        self.errors = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind((HOST, PORT))
        except OSError as e:
            self.sock.close()
            if e.errno == errno.EADDRINUSE:
                raise RuntimeError(
                    "port %d on %s is taken by another process; these tests need it free "
                    "(as root each test runs in a private network namespace instead)"
                    % (PORT, HOST)) from None
            raise
        self.sock.listen(64)
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            record = ConnectionRecord()
            index = len(self.connections)
            self.connections.append(record)
            script = self.scripts[min(index, len(self.scripts) - 1)]
            t = threading.Thread(target=self._serve, args=(script, s, record), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, script, s, record):
        try:
            script(Conn(s, record))
        except (EOFError, OSError):
            pass
        except Exception as e:  # a broken script must fail its test, not vanish
            self.errors.append(repr(e))
        finally:
            s.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for t in self.threads:
            t.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Result:
    def __init__(self, proc, elapsed):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed

    def __repr__(self):
        return "status=%r elapsed=%.3f stdout=%r stderr=%r" % (
            self.status, self.elapsed, self.stdout[:2000], self.stderr[:2000])


def requires(available, what):
    """Skips a test when a tool it needs is missing, but under CI=true fails it instead: CI
    installs every tool, so a skip there would hide a broken install step."""
    def decorate(test):
        if available:
            return test
        if os.environ.get("CI") == "true":
            @functools.wraps(test)
            def missing(self, *args, **kwargs):
                self.fail("%s is missing under CI=true: the install step is broken" % what)
            return missing
        return unittest.skip("%s is not installed" % what)(test)
    return decorate


@functools.lru_cache(maxsize=None)
def startup_time():
    """The least time check_vorn takes to start and end on its usage path, with no network:
    what a busy machine or a sanitizer adds to every run. Time bounds that catch a fixed
    pause are set above it, not above zero."""
    return min(run_check().elapsed for _ in range(3))


def run_check(*args, timeout=30):
    """Runs check_vorn and returns its status, its output as text and the time it took."""
    return run_check_with(CHECK_VORN, *args, timeout=timeout)


def run_check_with(program, *args, timeout=30):
    started = time.monotonic()
    proc = subprocess.run([program, *args], capture_output=True, timeout=timeout)
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return Result(proc, time.monotonic() - started)
