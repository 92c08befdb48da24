# SPDX-License-Identifier: Apache-2.0
"""A relay server for the end-to-end tests that does exactly what each test tells it to,
down to the byte, and records what check_vorn sent it.

A scenario is a list of scripts, one per accepted connection (the last one serves any
further connections). A script is a function taking a Conn; it drives the connection with
the Conn's primitives (read the opening request, send a reply or raw bytes, read and send
frames, serve the close) and may misbehave anywhere along the way.

Each connection's record holds when its events happened, on time.monotonic's clock, so that a
test times the check between two events instead of timing its whole process. What the relay
receives carries the kernel's stamp of its arrival (SO_TIMESTAMPNS), and what it sends the
kernel's stamp of its leaving (SO_TIMESTAMPING on that one send): a relay thread that a busy
machine runs late moves neither. The events: "opening" (the opening request read), "reply"
(the opening reply sent), "request" (the first data frame read), "answer" (a script's answer
sent), "close" (the client's first close frame read), "relayclose" (the relay's close frame
sent); stamped by the relay thread itself, since the kernel stamps no such moment: "accept",
"ended" (the relay ended the TCP connection) and "fin" (the client's TCP end read). The Wire
stamps the check's connection attempts (their SYN) also where nothing listens, and
run_check_stamped the arrival of the check's output.
"""

import base64
import contextlib
import ctypes
import errno
import functools
import hashlib
import os
import select
import selectors
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from kept_texts import KEPT

HOST = "127.0.0.1"
PORT = 3080
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

# The kernel's socket stamps (<linux/net_tstamp.h>, <asm-generic/socket.h>): a received
# segment's arrival, and a sent one's passage through the loopback device.
SO_TIMESTAMPNS = 35
SO_TIMESTAMPING = 37
SO_ATTACH_FILTER = 26
SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1
SOF_TIMESTAMPING_SOFTWARE = 1 << 4
SOF_TIMESTAMPING_OPT_TSONLY = 1 << 11
# How long a sent segment's stamp may take to come back on the error queue: on loopback it is
# there when the send returns, unless the segment waits for the peer's window.
TX_STAMP_WAIT = 2


def clock_offset():
    """The real-time clock less the monotonic one, now: read between two readings of the
    monotonic clock, the closest pair of a few, since a thread preempted between its readings
    would shift every stamp it converts by as long."""
    best = None
    for _ in range(5):
        before = time.monotonic()
        real = time.clock_gettime(time.CLOCK_REALTIME)
        after = time.monotonic()
        if best is None or after - before < best[0]:
            best = (after - before, real - (before + after) / 2)
        if best[0] < 20e-6:
            break
    return best[1]


def kernel_time(data):
    """A timespec of the kernel's (64-bit, or the 32-bit one of an old ABI) on time.monotonic's
    clock: the kernel stamps sockets on the real-time clock."""
    sec, nsec = struct.unpack("qq", data[:16]) if len(data) >= 16 else struct.unpack(
        "ii", data[:8])
    return sec + nsec * 1e-9 - clock_offset()


def received_stamp(ancillary):
    """The arrival stamp among a recvmsg's ancillary data, or None."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            return kernel_time(data)
    return None

# Texts that sites and log parsers match, from the tests' table (kept_texts.py), not from
# src/core/check_texts.hpp, so that a change of the program's text fails.
SEND_ERROR = KEPT["sendError"]
NOT_CONNECTED_TEXT = KEPT["notConnected"]
BAD_STATUS_TEXT = KEPT["badStatus"]


def timeout_text(t):
    return "%s%d%s" % (KEPT["timeoutHead"], t, KEPT["timeoutTail"])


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
        self.events = {}  # name: when it first happened (see the module's docstring)

    def stamp(self, name, when):
        self.events.setdefault(name, when)

    def end(self, before=None):
        """When the connection ended as the check met it: its last event that the check may
        have waited for, among those the kernel stamped and the relay's TCP end when the relay
        ended it first. With `before` (the check's next step: its next connection's SYN, its
        output), only what happened before that counts: the check had gone on without what
        came later (it leaves a connection whose message it refused without waiting for the
        relay's end, say)."""
        stamped = [t for name, t in self.events.items()
                   if name not in ("accept", "ended", "fin")]
        ended, fin = self.events.get("ended"), self.events.get("fin")
        if ended is not None and (fin is None or ended < fin):
            stamped.append(ended)
        return max((t for t in stamped if before is None or t <= before), default=None)


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.buf = b""
        self.key = None
        self.received = 0  # bytes received on the connection so far
        self.taken = 0  # bytes of them read out of the buffer
        self.arrivals = []  # (bytes received up to the end of a segment read, its stamp)
        sock.settimeout(15)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING,
                        SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY)

    # -- receiving -------------------------------------------------------------------
    def recv(self):
        """What the next read brings, b"" at the client's TCP end (stamped "fin")."""
        chunk, ancillary, _, _ = self.sock.recvmsg(65536, 256)
        if not chunk:
            self.record.stamp("fin", time.monotonic())
            return chunk
        stamp = received_stamp(ancillary)
        self.received += len(chunk)
        self.arrivals.append((self.received, stamp if stamp is not None else time.monotonic()))
        return chunk

    def _arrived(self, name):
        """Stamps `name` with the arrival of the last byte read out of the buffer."""
        while self.arrivals and self.arrivals[0][0] < self.taken:
            self.arrivals.pop(0)
        if self.arrivals:
            self.record.stamp(name, self.arrivals[0][1])

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.recv()
            if not chunk:
                raise EOFError("client closed the TCP connection")
            self.buf += chunk

    def _take(self, n):
        self._fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        self.taken += n
        return out

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.recv()
            if not chunk:
                raise EOFError("no opening request")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.taken += len(head) + 4
        self._arrived("opening")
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
        if opcode in (OP_TEXT, OP_BINARY):
            self._arrived("request")
        elif opcode == OP_CLOSE:
            self._arrived("close")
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
    def send_raw(self, data, event=None):
        """Sends `data`; with `event`, stamps it with the kernel's time of the send."""
        if event is None:
            self.sock.sendall(data)
            return
        self._send_stamped(data)
        self._sent(event)

    def _send_stamped(self, data):
        view = memoryview(data)
        stamp_it = [(socket.SOL_SOCKET, SO_TIMESTAMPING,
                     struct.pack("I", SOF_TIMESTAMPING_TX_SOFTWARE))]
        while view:
            view = view[self.sock.sendmsg([view], stamp_it):]

    def _sent(self, event):
        """Stamps `event` with the time the kernel sent the last stamped segment, read from the
        error queue. Read at once: a stamp left there marks the socket in error for poll, and a
        read with a time-out would spin on it."""
        poller = select.poll()
        poller.register(self.sock, select.POLLERR)
        deadline = time.monotonic() + TX_STAMP_WAIT
        while time.monotonic() < deadline:
            if not poller.poll(max(0, deadline - time.monotonic()) * 1000):
                continue
            _, ancillary, _, _ = self.sock.recvmsg(1, 512,
                                                   socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPING:
                    self.record.stamp(event, kernel_time(data))
                    return
        raise RuntimeError("no send stamp for %r within %d s" % (event, TX_STAMP_WAIT))

    def end(self, how=None):
        """Ends the TCP connection: a shutdown of `how`, or without it a close. Stamped right
        before: the FIN cannot leave earlier, and the check may answer it before this thread
        runs again."""
        self.record.stamp("ended", time.monotonic())
        if how is None:
            self.sock.close()
        else:
            self.sock.shutdown(how)

    def send_frame(self, opcode, payload=b"", event=None, **kw):
        self.send_raw(frame(opcode, payload, **kw), event)

    def send_and_end(self, data, how=socket.SHUT_RDWR, event=None):
        """Sends `data` and ends the TCP connection (shutdown's `how`) in one segment. Sent
        apart, the end can wait for a retransmission timer: under TCP memory pressure (another
        test's floods on the same kernel), Linux puts the FIN on the last segment sent when
        that one is still unacknowledged, and the FIN goes out only when the segment is sent
        again, 200 ms or more later. Corked, the data waits for the FIN and both go at once;
        an `event` is stamped when they went."""
        if data:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            if event is None:
                self.send_raw(data)
            else:
                self._send_stamped(data)
        self.end(how)
        if data and event is not None:
            self._sent(event)

    def reply(self, protocol="IVRAX-check", accept=None, status="101 Switching Protocols",
              extra_headers=(), tail=b""):
        """The opening reply; `tail` is written in the same send, right behind it."""
        lines = ["HTTP/1.1 " + status, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Accept: " + (accept if accept is not None else
                                             accept_for(self.key))]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        lines.extend(extra_headers)
        self.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode() + tail, "reply")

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
                self.send_and_end(frame(OP_CLOSE, payload[:2]), socket.SHUT_WR, "relayclose")
            else:
                return
            while self.recv():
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
        c.send_frame(opcode, text, "answer")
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
        while c.recv():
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
        c.send_frame(OP_TEXT, '{"status":0,"return":1,"output":"slow opening"}', "answer")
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
        c.send_raw(data, "reply")
        hold(c, 3)
    return script


def close_after_opening(c):
    """Closes in the same write as the opening reply, then ends the TCP connection once the
    client has answered the close."""
    c.read_request()
    c.reply(tail=frame(OP_CLOSE, b"\x03\xe8"))
    c.serve_close(answer=False)
    c.end(socket.SHUT_RDWR)


def drop_after_opening(c):
    c.open()
    c.end()


def answer_with(data):
    """Opens, reads the request, then sends `data` as raw bytes."""
    def script(c):
        c.open()
        c.read_data()
        c.send_raw(data, "answer")
        c.serve_close()
    return script


def answers_twice(first, second):
    """Two answers back to back in one write, after the request."""
    def script(c):
        c.open()
        c.read_data()
        c.send_raw(frame(OP_TEXT, first) + frame(OP_TEXT, second), "answer")
        c.serve_close()
    return script


def never_answers_close(c):
    c.open()
    c.read_data()
    c.send_frame(OP_TEXT, '{"status":0,"return":0,"output":"ok"}', "answer")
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
        c.send_raw(frame(OP_CLOSE, payload) + tail, "relayclose")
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
        c.send_frame(OP_CLOSE, struct.pack("!H", code) + reason, "relayclose")
        c.end()
    return script


def dropping_after_request(reset=False):
    """Reads the request, then ends the TCP connection: a FIN, or with reset=True a RST."""
    def script(c):
        c.open()
        c.read_data()
        if reset:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.end()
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
            record.stamp("accept", time.monotonic())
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
            record.stamp("ended", time.monotonic())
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


def run_check(*args, timeout=30):
    """Runs check_vorn and returns its status, its output as text and the time it took."""
    return run_check_with(CHECK_VORN, *args, timeout=timeout)


def memory_of(pid, field):
    """A memory figure of process `pid` in bytes, as the kernel keeps it in its status file:
    VmRSS (resident now), VmHWM (the peak of that)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s for %d" % (field, pid))


def peak_rss(pid):
    """The peak resident set size of process `pid` in bytes."""
    return memory_of(pid, "VmHWM")


def run_check_measured(*args, timeout=60):
    """Runs check_vorn like run_check and adds its peak resident set size in bytes
    (`maxrss`), from the kernel's account of the child. The kernel counts the child's copy of
    this process before it became the check, so the figure is at least what this process held
    when it started the child: `floor` is this process's own peak by the time the check ended,
    which is at least that (its peak read before the start can miss what its other threads
    took between the reading and the start).
    Output goes through a file and is read a piece at a time, which keeps that peak small:
    `stdout` holds its first MiB, `stdout_length` its length and `stdout_x` how many "x"s it
    holds (the long outputs of huge_answer), `exit_at` when this process saw the check end.
    """
    import tempfile
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        floor = peak_rss(os.getpid())
        started = time.monotonic()
        proc = subprocess.Popen([CHECK_VORN, *args], stdout=out, stderr=err)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        try:
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
        exit_at = time.monotonic()
        elapsed = exit_at - started
        floor = max(floor, peak_rss(os.getpid()))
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
    result.exit_at = exit_at
    return result


def run_check_with(program, *args, timeout=30):
    started = time.monotonic()
    proc = subprocess.run([program, *args], capture_output=True, timeout=timeout)
    proc.stdout = proc.stdout.decode("utf-8", "replace")
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return Result(proc, time.monotonic() - started)


# A classic BPF program for a packet socket of IPv4 packets (<linux/filter.h>): keeps the TCP
# segments to the relay port that open a connection (SYN without ACK), of unfragmented
# packets, and drops the rest in the kernel, so that a 32 MB answer costs the capture nothing.
_SYN_FILTER = [
    (0x30, 0, 0, 9),  # the IP protocol
    (0x15, 0, 9, socket.IPPROTO_TCP),
    (0x28, 0, 0, 6),  # the fragment offset
    (0x45, 7, 0, 0x1FFF),
    (0xB1, 0, 0, 0),  # X: the IP header's length
    (0x48, 0, 0, 2),  # the destination port
    (0x15, 0, 4, PORT),
    (0x50, 0, 0, 13),  # the TCP flags
    (0x54, 0, 0, 0x12),
    (0x15, 0, 1, 0x02),
    (0x06, 0, 0, 0x40000),
    (0x06, 0, 0, 0),
]


class Wire:
    """The SYN of each TCP connection to the relay port, as the kernel stamped it on the
    loopback device: when each of the check's attempts began, also when nothing listens. A
    packet socket needs CAP_NET_RAW, which root has in the test's network namespace."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        try:
            program = b"".join(struct.pack("HBBI", *op) for op in _SYN_FILTER)
            code = ctypes.create_string_buffer(program)
            self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                                 struct.pack("HL", len(_SYN_FILTER), ctypes.addressof(code)))
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            self.sock.bind(("lo", 0))
        except OSError:
            self.sock.close()
            raise

    def syns(self):
        """The stamps of the SYNs so far, first to last, one per connection (a SYN sent again
        has its connection's source port)."""
        seen = {}
        while True:
            try:
                packet, ancillary, _, _ = self.sock.recvmsg(64, 256, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            source = packet[(packet[0] & 0x0F) * 4:][:2]
            seen.setdefault(source, received_stamp(ancillary))
        return sorted(seen.values())

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def watched_wire():
    """A Wire for the block, or None where no packet socket can be had (not root, or a kernel
    without them)."""
    try:
        wire = Wire()
    except OSError:
        yield None
        return
    try:
        yield wire
    finally:
        wire.close()


def signal_group(proc, sig):
    """Sends `sig` to the process group of `proc`, a program started in a session of its own,
    and says whether the group was there to receive it. Once the program has been reaped, the
    kernel gives its pid, the group's number, to a new process as soon as the group has no
    members left: a live process with that pid is then another program, perhaps a new
    session's leader, whose group is left alone."""
    if proc.returncode is not None:
        try:
            os.kill(proc.pid, 0)
            return False
        except ProcessLookupError:
            pass
    try:
        os.killpg(proc.pid, sig)
        return True
    except ProcessLookupError:
        return False


def run_check_stamped(*args, timeout=30):
    """Runs check_vorn like run_check, its standard output a TCP connection on loopback whose
    segments the kernel stamps: the result's `output_at` is when the last of the output
    arrived (None without output), on time.monotonic's clock. The check runs in a session of
    its own; `left_behind` says whether a process of it outlived it."""
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(1)
    writer = socket.create_connection(listener.getsockname())
    reader, _ = listener.accept()
    listener.close()
    reader.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    started = time.monotonic()
    try:
        proc = subprocess.Popen([CHECK_VORN, *args], stdin=subprocess.DEVNULL,
                                stdout=writer.fileno(), stderr=subprocess.PIPE,
                                start_new_session=True)
    finally:
        writer.close()
    out, err, output_at = [], [], None
    with reader, proc, selectors.DefaultSelector() as streams:
        streams.register(reader, selectors.EVENT_READ)
        streams.register(proc.stderr, selectors.EVENT_READ)
        deadline = started + timeout
        while streams.get_map():
            ready = streams.select(deadline - time.monotonic())
            if not ready:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise subprocess.TimeoutExpired(proc.args, timeout)
            for key, _ in ready:
                if key.fileobj is reader:
                    chunk, ancillary, _, _ = reader.recvmsg(65536, 256)
                    if chunk:
                        out.append(chunk)
                        output_at = received_stamp(ancillary)
                else:
                    chunk = os.read(proc.stderr.fileno(), 65536)
                    err.append(chunk)
                if not chunk:
                    streams.unregister(key.fileobj)
        proc.wait(max(1, deadline - time.monotonic()))
    proc.stdout = b"".join(out).decode("utf-8", "replace")
    proc.stderr = b"".join(err).decode("utf-8", "replace")
    result = Result(proc, time.monotonic() - started)
    result.output_at = output_at
    result.left_behind = signal_group(proc, 0)
    return result


class Timeline:
    """The events of one check run by name, on time.monotonic's clock: "synK" (the SYN of the
    check's K-th connection, from the Wire), each event of the relay's K-th connection as
    "NAMEK" (see the module's docstring) and the last one's also as "NAMEN", "endK" its end
    before the check's next step (ConnectionRecord.end), and "output" (the check's output
    arrived)."""

    def __init__(self, result, relay=None, syns=None):
        self.watched = syns is not None
        self.events = {}
        for k, when in enumerate(syns or (), 1):
            self.events["syn%d" % k] = when
        if result.output_at is not None:
            self.events["output"] = result.output_at
        records = relay.connections if relay is not None else []
        for k, record in enumerate(records, 1):
            following = records[k].events.get("opening") if k < len(records) else None
            following = self.events.get("syn%d" % (k + 1) if k < len(records) else "output",
                                        following)
            for suffix in ["%d" % k] + (["N"] if k == len(records) else []):
                for name, when in record.events.items():
                    self.events[name + suffix] = when
                self.events["end" + suffix] = record.end(following)

    def between(self, first, then):
        """How long after `first` `then` happened; None if either did not happen."""
        a, b = self.events.get(first), self.events.get(then)
        return None if a is None or b is None else b - a

    def __repr__(self):
        start = min(self.events.values(), default=0)
        return "{%s}" % ", ".join("%s: +%.4f" % (name, when - start) for name, when in
                                  sorted(self.events.items(), key=lambda item: item[1]))


def run_timed(scripts, *args, timeout=30):
    """Runs check_vorn with `args` against a FakeRelay of `scripts` (None: nothing listens),
    the wire watched: (the result, the relay or None, the run's Timeline)."""
    with watched_wire() as wire:
        if scripts is None:
            relay = None
            result = run_check_stamped(*args, timeout=timeout)
        else:
            with FakeRelay(*scripts) as relay:
                result = run_check_stamped(*args, timeout=timeout)
        syns = wire.syns() if wire is not None else None
    return result, relay, Timeline(result, relay, syns)
