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

# Texts that sites and log parsers match, pinned byte for byte as src/core/check_texts.hpp keeps
# them (it says why); written out here, not taken from there, so that a change fails.
SEND_ERROR = "ENDPOINT SOCKET: Error sending message: "
NOT_CONNECTED_TEXT = "The VORN is not connected to the WebSocket server"
BAD_STATUS_TEXT = "CHECK_VORN: Bad status returning by ivraxServer"


def timeout_text(t):
    return "WEBSOCKET %d second timeout: the execution of the service lasted too long" % t


def relay_closed_text(code, reason=""):
    return "WEBSOCKET connection closed by the relay before its answer: %d%s" % (
        code, " " + reason if reason else "")


def check_closed_text(code, reason=""):
    return ("WEBSOCKET connection closed by check_vorn, the relay's message refused: %d%s"
            % (code, " " + reason if reason else ""))


def link_lost_text(error):
    return "WEBSOCKET connection to the relay lost before its answer: " + error


# The largest message the client takes (the library's limit): a long output comes through
# whole up to it.
MAX_MESSAGE = 32000000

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

    def send_and_end(self, data, how=socket.SHUT_RDWR):
        """Sends `data` and ends the TCP connection (shutdown's `how`) in one segment. Sent
        apart, the end can wait for a retransmission timer: under TCP memory pressure (another
        test's floods on the same kernel), Linux puts the FIN on the last segment sent when
        that one is still unacknowledged, and the FIN goes out only when the segment is sent
        again, 200 ms or more later. Corked, the data waits for the FIN and both go at once."""
        if data:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            self.send_raw(data)
        self.sock.shutdown(how)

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
                self.send_and_end(frame(OP_CLOSE, payload[:2]), socket.SHUT_WR)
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


def closing_after_request(code, reason=b"", tail=b"", then=b"", keep_open=False):
    """Reads the request, then closes with `code` and `reason` (code None: a close frame
    without a code) instead of answering, with `tail` (raw bytes) in the same write. Once the
    client has answered the close, sends `then` and ends the TCP connection; with
    keep_open=True it keeps the TCP connection open until the client ends it."""
    def script(c):
        c.open()
        c.read_data()
        payload = b"" if code is None else struct.pack("!H", code) + reason
        c.send_raw(frame(OP_CLOSE, payload) + tail)
        c.serve_close(answer=False)
        if keep_open:
            c.send_raw(then)
            hold(c, 15)
        else:
            c.send_and_end(then)
    return script


def closing_and_dropping_after_request(code, reason=b""):
    """Reads the request, then sends a close frame and ends the TCP connection at once, without
    waiting for the client's answer to the close."""
    def script(c):
        c.open()
        c.read_data()
        c.send_frame(OP_CLOSE, struct.pack("!H", code) + reason)
        c.sock.close()
    return script


def dropping_after_request(reset=False):
    """Reads the request, then ends the TCP connection: a FIN, or with reset=True a RST."""
    def script(c):
        c.open()
        c.read_data()
        if reset:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sock.close()
    return script


LONG_OUTPUT_HEAD = b'{"status":0,"return":0,"output":"'


def long_output_length(size=MAX_MESSAGE, piece=1):
    """The length of the output of "x"s in an answer of at most `size` bytes, made of pieces
    of `piece` bytes."""
    return (size - len(LONG_OUTPUT_HEAD) - 2) // piece * piece


def escaped_output_count(size=MAX_MESSAGE):
    """How many "\\u0000x" the output of huge_answer("escapes") holds."""
    return (size - len(LONG_OUTPUT_HEAD) - 2) // len(ESCAPED_PIECE)


ESCAPED_PIECE = b"\\u0000x"


def huge_answer(kind, size=MAX_MESSAGE):
    """The pieces, 64 KiB or so each, of an answer of at most `size` bytes whose bulk is of the
    given kind: "output" (one long string, a readable answer), "escapes" (a readable answer
    whose output is NULs and "x"s, escaped), "array" (a long array of numbers), "arrays" (a
    long array of empty arrays), "object" (an object of many members), "nested" (deep
    nestings, one after another), "name" (one long member name), "names" (members whose names
    are 640 bytes long), "two names" (an object in an object, each with a name half as long as
    the answer), "nested names" (objects in objects, 990 deep, each with a long name),
    "number" (one long number). Made piece by piece: a child's peak RSS as the kernel reports
    it is at least what its parent had held when it forked, so the relay's own memory stays
    small."""
    if kind == "output":
        yield LONG_OUTPUT_HEAD
        yield from _repeated(b"x", long_output_length(size))
        yield b'"}'
        return
    if kind == "escapes":
        yield LONG_OUTPUT_HEAD
        yield from _repeated(ESCAPED_PIECE, escaped_output_count(size))
        yield b'"}'
        return
    head = LONG_OUTPUT_HEAD + b'x","pad":'
    room = size - len(head) - 16
    yield head
    if kind == "array":
        yield b"["
        yield from _repeated(b"0,", room // 2)
        yield b"0]}"
    elif kind == "arrays":
        yield b"["
        yield from _repeated(b"[],", room // 3)
        yield b"[]]}"
    elif kind == "object":
        # 4096 members of eleven bytes ("%06x":0,) a piece, each piece with its own prefix.
        template = b"".join(b'"PPP%03x":0,' % i for i in range(4096))
        yield b"{"
        for prefix in range(room // len(template)):
            yield template.replace(b"PPP", b"%03x" % prefix)
        yield b'"end":0}}'
    elif kind == "nested":
        group = b"[" * 900 + b"]" * 900 + b","
        yield b"["
        yield from _repeated(group, room // len(group))
        yield b"0]}"
    elif kind == "name":
        yield b'{"'
        yield from _repeated(b"n", room)
        yield b'":0}}'
    elif kind == "names":
        yield b"{"
        for i in range(room // 650):
            yield b'"%08x%s":0,' % (i, b"n" * 632)
        yield b'"end":0}}'
    elif kind == "two names":
        half = room // 2
        yield b'{"'
        yield from _repeated(b"a", half)
        yield b'":{"'
        yield from _repeated(b"b", half)
        yield b'":0}}}'
    elif kind == "nested names":
        levels = 990
        name = b"n" * (room // levels - 8)
        for _ in range(levels):
            yield b'{"' + name + b'":'
        yield b"0" + b"}" * levels + b"}"
    elif kind == "number":
        yield b"1"
        yield from _repeated(b"0", room)
        yield b"}"
    else:
        raise ValueError(kind)


# Shapes of JSON that cost a reader more than their text, for the search of the memory bound:
# each family fills about `room` bytes, with its sizes drawn from `rng`.
SHAPE_FAMILIES = ("nested names", "many names", "long number", "escapes", "empty objects",
                  "deep arrays", "mixed")


def shaped_value(family, room, rng):
    """The pieces of one JSON value of about `room` bytes (never more) of the given family."""
    if family == "nested names":
        levels = min(rng.choice([2, 3, 40, 990, 20000]), room // 16)
        name = b"n" * (room // levels - 8)
        for _ in range(levels):
            yield b'{"' + name + b'":'
        yield b"0" + b"}" * levels
    elif family == "many names":
        length = rng.choice([1, 8, 640, 65536, 1 << 20])
        unit = b'"' + b"n" * length + b'":0,'
        yield b"{"
        yield from _repeated(unit, (room - 16) // len(unit))
        yield b'"end":0}'
    elif family == "long number":
        head = rng.choice([b"1", b"-0.", b"1."])
        tail = rng.choice([b"", b"e-5", b"e400"])
        yield head
        yield from _repeated(b"7", room - len(head) - len(tail))
        yield tail
    elif family == "escapes":
        unit = rng.choice([b"\\u0000", b"\\ud83d\\ude00", b"\\n", b"\\ud800\\u0041"])
        yield b'"'
        yield from _repeated(unit, (room - 2) // len(unit))
        yield b'"'
    elif family == "empty objects":
        yield b"["
        yield from _repeated(b"{},", (room - 4) // 3)
        yield b"{}]"
    elif family == "deep arrays":
        depth = (room - 1) // 2
        yield from _repeated(b"[", depth)
        yield from _repeated(b"]", depth)
    elif family == "mixed":
        parts = [f for f in SHAPE_FAMILIES if f != "mixed"]
        rng.shuffle(parts)
        share = (room - len(parts) - 2) // len(parts)
        yield b"["
        for i, part in enumerate(parts):
            yield from shaped_value(part, share, rng)
            yield b"," if i + 1 < len(parts) else b"]"
    else:
        raise ValueError(family)


def shaped_answer(family, member, seed, size=MAX_MESSAGE):
    """The pieces of an answer of at most `size` bytes whose bulk is a value of the family under
    `member`: "pad" (a member the check does not read, after status 0, code 0 and the output
    "x"), or "status" or "output" (read, and unreadable as a container or a long number)."""
    import random
    heads = {"pad": b'{"status":0,"return":0,"output":"x","pad":',
             "status": b'{"return":0,"output":"x","status":',
             "output": b'{"status":0,"return":0,"output":'}
    head = heads[member]
    yield head
    yield from shaped_value(family, size - len(head) - 1, random.Random(seed))
    yield b"}"


def sending_pieces(make):
    """Reads the request and answers it in one frame with the pieces `make()` yields (called
    twice: once to count them, once to send them)."""
    def script(c):
        c.open()
        c.read_data()
        c.send_raw(frame(OP_TEXT, length=sum(len(piece) for piece in make())))
        for piece in make():
            c.send_raw(piece)
        c.serve_close()
    return script


def _repeated(unit, count):
    per_piece = max(1, 65536 // len(unit))
    piece = unit * per_piece
    for _ in range(count // per_piece):
        yield piece
    yield unit * (count % per_piece)


def sending_huge(kind):
    """Reads the request and answers it with huge_answer(kind) in one frame."""
    def script(c):
        c.open()
        c.read_data()
        length = sum(len(piece) for piece in huge_answer(kind))
        c.send_raw(frame(OP_TEXT, length=length))
        for piece in huge_answer(kind):
            c.send_raw(piece)
        c.serve_close()
    return script


def fragmented_output(size=MAX_MESSAGE, piece=8):
    """A readable answer whose long output comes in fragments of `piece` bytes."""
    def script(c):
        count = long_output_length(size, piece) // piece
        fragments = frame(OP_CONT, b"x" * piece, fin=False)
        c.open()
        c.read_data()
        c.send_raw(frame(OP_TEXT, LONG_OUTPUT_HEAD, fin=False))
        for part in _repeated(fragments, count):
            c.send_raw(part)
        c.send_raw(frame(OP_CONT, b'"}'))
        c.serve_close()
    return script


def ping_flood(seconds=30):
    """Reads the request, then sends empty pings and never reads again, until the client
    ends the connection (or `seconds` pass)."""
    def script(c):
        c.open()
        c.read_data()
        pings = frame(OP_PING) * 32768
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            c.send_raw(pings)
    return script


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


# The architecture whose binaries run under qemu-user (a cross build's tests), or None.
EMULATED = os.environ.get("VORN_EMULATED") or None
# How many times longer the waits that only guard against a hang (never a bound a test
# holds a program to) may take under qemu-user, where every step of the check and the
# simulator is translated.
HANG_GUARD_SCALE = 4 if EMULATED else 1


@functools.lru_cache(maxsize=None)
def emulator_memory():
    """What the kernel counts in a check's peak memory that is not the check's: under
    qemu-user (EMULATED, a build for another architecture) the process is the emulator,
    and its own code, heap and translated code come on top of the check's. Measured as the
    least peak of the check's usage path under the emulator (the check's own start-up share
    in it is small); 0 for a native run. Measured first, while this process is still small:
    a child's figure is at least its parent's peak."""
    if not EMULATED:
        return 0
    return min(run_check_measured().maxrss for _ in range(3))


def busy(attempts=1):
    """What a busy machine or a sanitizer adds to a check of `attempts` attempts, beyond the
    margins an idle machine needs: ten start-up baselines per attempt, since the process,
    its thread hand-overs and each connection slow down together. A bound of the waits a
    check is meant to make, plus its margin, plus this, follows the machine the run is on."""
    return 10 * attempts * startup_time()


def run_check(*args, timeout=30):
    """Runs check_vorn and returns its status, its output as text and the time it took."""
    return run_check_with(CHECK_VORN, *args, timeout=timeout)


def run_check_measured(*args, timeout=60):
    """Runs check_vorn like run_check and adds its peak resident set size in bytes
    (`maxrss`), from the kernel's account of the child. A child starts with its parent's peak,
    so the figure is at least this process's own peak when it started the child (`floor`).
    Output goes through a file and is read a piece at a time, which keeps that peak small:
    `stdout` holds its first MiB, `stdout_length` its length and `stdout_x` how many "x"s it
    holds (the long outputs of huge_answer)."""
    import tempfile
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        with open("/proc/self/status") as status:
            floor = next(int(line.split()[1]) * 1024 for line in status
                         if line.startswith("VmHWM:"))
        started = time.monotonic()
        proc = subprocess.Popen([CHECK_VORN, *args], stdout=out, stderr=err)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        try:
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        elapsed = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        out.seek(0)
        err.seek(0)
        first = out.read(1 << 20)
        length, xs = len(first), first.count(b"x")
        for piece in iter(lambda: out.read(1 << 20), b""):
            length += len(piece)
            xs += piece.count(b"x")
        proc.stdout = first.decode("utf-8", "replace")
        proc.stderr = err.read().decode("utf-8", "replace")
    result = Result(proc, elapsed)
    result.stdout_length = length
    result.stdout_x = xs
    result.maxrss = usage.ru_maxrss * 1024  # kilobytes on Linux
    result.floor = floor
    return result


def run_check_with(program, *args, timeout=30):
    started = time.monotonic()
    proc = subprocess.run([program, *args], capture_output=True, timeout=timeout)
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return Result(proc, time.monotonic() - started)
