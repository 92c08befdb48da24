# SPDX-License-Identifier: Apache-2.0
"""How check_vorn reads the relay's answer, written out in Python on top of the json module, and
a seeded generator of answers to hold the check to it.

The model (`expected`) takes an answer's bytes and gives the check's exit status and standard
output. It walks the text with json.JSONDecoder(strict=False).raw_decode one scalar at a time
and follows the structure (objects, arrays, names, colons, commas, white space) itself. What it
needs from the text:

- the break place: the first byte where the text stops being (a prefix of) JSON, or the start
  of a value JsonCpp refuses (a string with a lone high surrogate escape; on JsonCpp before
  1.9.6 a number beyond double's range). A cut text breaks at its end; a text that is one
  complete value, then only white space and comments, has none.
- the top-level members whose names lie wholly before the break place, each with its value
  (when the value lies wholly before it) and whether the `,` or `}` after it does too.

Comments (/* */ and //) stand wherever white space may; the generator records where it put
each one (Answer.comments) and the model blanks them out by that record instead of looking for
them itself. Strings are decoded the way JsonCpp does it (surrogate escapes included), not the
way Python does.

The generator (`generate`) makes answers of named shape families (FAMILIES) from a seed.
"""

import json
import math
import random
import re

from kept_texts import KEPT

BAD_STATUS = KEPT["badStatus"].encode()
NOT_CONNECTED = KEPT["notConnected"].encode()
EMPTY_STDOUT = KEPT["emptyStdout"].encode()
# A number token longer than this is not converted: the state is BAD.
NUMBER_LIMIT = 4096

INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
WHITE = " \t\n\r"
HEX4 = re.compile(rb"[0-9A-Fa-f]{4}")


def newer_jsoncpp(version):
    """Whether JsonCpp `version` ("1.9.5") takes numbers beyond double's range as infinity."""
    release = tuple(int(p) for p in re.findall(r"\d+", version or "")[:3])
    return release >= (1, 9, 6)


# -- the answers ----------------------------------------------------------------------------

class Answer:
    """An answer's bytes, the comments in them as (start, end, kind) byte spans with kind "/*"
    or "//", and the shape family it was made by. A comment whose end lies beyond the bytes was
    cut off with them."""

    __slots__ = ("data", "comments", "family")

    def __init__(self, data, comments=(), family=""):
        self.data = bytes(data)
        self.comments = tuple(comments)
        self.family = family

    def cut(self, n, family=None):
        return Answer(self.data[:n], [c for c in self.comments if c[0] < n],
                      family or self.family)

    def __repr__(self):
        return "Answer(%s, %r%s)" % (self.family, shorten(self.data),
                                      ", comments=%r" % (self.comments,) if self.comments else "")


def shorten(data, keep=300):
    """`data` (bytes or str) with its middle left out when it is longer than `keep`."""
    if len(data) <= keep:
        return data
    middle = "...<%d left out>..." % (len(data) - keep)
    return data[:keep // 2] + (middle.encode() if isinstance(data, bytes) else middle) + \
        data[-keep // 2:]


class Comment:
    """A comment piece for `text()`: body is what stands between /* and */, or after //."""

    def __init__(self, kind, body=b" c "):
        self.kind = kind
        self.body = body.encode() if isinstance(body, str) else body

    def bytes(self):
        if self.kind == "/*":
            return b"/*" + self.body + b"*/"
        return b"//" + self.body


def text(*pieces, family="hand"):
    """An Answer from bytes/str pieces and Comment pieces, the comments recorded where they
    stand. A // comment is not followed by a line end here: the next piece brings it."""
    data = bytearray()
    comments = []
    for p in pieces:
        if isinstance(p, Comment):
            start = len(data)
            data += p.bytes()
            comments.append((start, len(data), p.kind))
        else:
            data += p.encode("utf-8", "surrogateescape") if isinstance(p, str) else p
    return Answer(data, comments, family)


# -- the model: values ----------------------------------------------------------------------

class Refused(Exception):
    """A value JsonCpp refuses: the text is not JSON from the start of its token."""


class Break(Exception):
    def __init__(self, pos):
        super().__init__(pos)
        self.pos = pos


class Str:
    __slots__ = ("bytes",)

    def __init__(self, b):
        self.bytes = b

    def __repr__(self):
        return "Str(%r)" % shorten(self.bytes)


class Num:
    """A number token. `integer` is its value when JsonCpp holds it as an integer (a token of
    digits and a leading minus that fits int64 or uint64), else None; `double` is its value as
    a double (infinite beyond the range)."""

    __slots__ = ("token", "integer", "double")

    def __init__(self, token):
        self.token = token
        self.integer = None
        # int() only on short tokens: Python's own limit on the digits it converts never bites.
        if not any(c in token for c in ".eE+") and len(token) <= 21:
            v = int(token)
            if -2 ** 63 <= v < 2 ** 64:
                self.integer = v
        self.double = float(token)

    def __repr__(self):
        return "Num(%s)" % shorten(self.token, 60)


class Compound:
    __slots__ = ("kind",)

    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return self.kind


def decode_string(raw):
    """The bytes JsonCpp makes of a string's raw contents (between the quotes, already checked
    by the json module); raises Refused for a high surrogate escape not followed by another
    \\u escape."""
    out = bytearray()
    i, n = 0, len(raw)
    simple = {0x22: 0x22, 0x5C: 0x5C, 0x2F: 0x2F, 0x62: 0x08, 0x66: 0x0C, 0x6E: 0x0A,
              0x72: 0x0D, 0x74: 0x09}
    while i < n:
        b = raw[i]
        if b != 0x5C:
            out.append(b)
            i += 1
            continue
        e = raw[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
            continue
        assert e == 0x75 and HEX4.fullmatch(raw, i + 2, i + 6), raw[i:i + 6]
        cp = int(raw[i + 2:i + 6], 16)
        i += 6
        if 0xD800 <= cp <= 0xDBFF:
            if raw[i:i + 2] != b"\\u" or not HEX4.fullmatch(raw, i + 2, i + 6):
                raise Refused("lone high surrogate")
            low = int(raw[i + 2:i + 6], 16)
            i += 6
            cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF)
        out += chr(cp).encode("utf-8", "surrogatepass")
    return bytes(out)


class Member:
    __slots__ = ("name", "value", "counts")

    def __init__(self, name):
        self.name = name
        self.value = None  # set once the value lies wholly before the break place
        self.counts = False

    def __repr__(self):
        return "%r=%r%s" % (self.name, self.value, "" if self.counts else "(not counted)")


class Reading:
    """What the model read: whether the top-level value is an object, its members (those whose
    names lie before the break place) in order, and the break place in bytes (None: complete)."""

    def __init__(self, top_object, members, break_at):
        self.top_object = top_object
        self.members = members
        self.break_at = break_at

    def last(self, name):
        found = [m for m in self.members if m.name == name]
        return found[-1] if found else None

    def __repr__(self):
        return "Reading(object=%s, break_at=%s, members=%r)" % (
            self.top_object, self.break_at, self.members)


class _Walker:
    def __init__(self, s, newer):
        self.s = s
        self.n = len(s)
        self.newer = newer
        self.decoder = json.JSONDecoder(strict=False, parse_float=self._number,
                                        parse_int=self._number,
                                        parse_constant=self._constant)

    def _number(self, token):
        try:
            num = Num(token)
        except ValueError:  # not expected: Num converts long tokens with float() only
            raise Refused(token[:40])
        if math.isinf(num.double) and not self.newer:
            raise Refused("beyond double's range")
        return num

    @staticmethod
    def _constant(name):
        raise Refused(name)

    def ws(self, pos):
        s, n = self.s, self.n
        while pos < n and s[pos] in WHITE:
            pos += 1
        return pos

    def value(self, pos):
        if pos >= self.n:
            raise Break(pos)
        c = self.s[pos]
        if c == "{":
            return self.object(pos)
        if c == "[":
            return self.array(pos)
        if c == '"':
            return self.string(pos)
        try:
            v, end = self.decoder.raw_decode(self.s, pos)
        except Refused:
            raise Break(pos)
        except json.JSONDecodeError as e:
            raise Break(max(pos, e.pos))
        return v, end

    def string(self, pos):
        try:
            _, end = self.decoder.raw_decode(self.s, pos)
        except json.JSONDecodeError as e:
            raise Break(max(pos, e.pos))
        raw = self.s[pos + 1:end - 1].encode("utf-8", "surrogateescape")
        try:
            return Str(decode_string(raw)), end
        except Refused:
            raise Break(pos)

    def expect(self, pos, char):
        if pos >= self.n or self.s[pos] != char:
            raise Break(pos)
        return pos + 1

    def array(self, pos):
        pos = self.ws(pos + 1)
        if pos < self.n and self.s[pos] == "]":
            return Compound("array"), pos + 1
        while True:
            _, pos = self.value(pos)
            pos = self.ws(pos)
            if pos < self.n and self.s[pos] == ",":
                pos = self.ws(pos + 1)
                continue
            return Compound("array"), self.expect(pos, "]")

    def object(self, pos, members=None):
        """An object from its `{`; with `members` (the top level), records each member."""
        pos = self.ws(pos + 1)
        if pos < self.n and self.s[pos] == "}":
            return Compound("object"), pos + 1
        while True:
            if pos >= self.n or self.s[pos] != '"':
                raise Break(pos)
            name, pos = self.string(pos)
            member = Member(name.bytes)
            if members is not None:
                members.append(member)
            pos = self.expect(self.ws(pos), ":")
            member.value, pos = self.value(self.ws(pos))
            pos = self.ws(pos)
            if pos < self.n and self.s[pos] == ",":
                member.counts = True
                pos = self.ws(pos + 1)
                continue
            pos = self.expect(pos, "}")
            member.counts = True
            return Compound("object"), pos

    def top(self):
        members = []
        top_object = False
        try:
            pos = self.ws(0)
            if pos < self.n and self.s[pos] == "{":
                top_object = True
                _, pos = self.object(pos, members)
            else:
                _, pos = self.value(pos)
            pos = self.ws(pos)
            if pos < self.n:
                raise Break(pos)
            brk = None
        except Break as b:
            brk = b.pos
        return top_object, members, brk


def read(answer, version):
    """The Reading of an Answer under JsonCpp `version`."""
    data = bytearray(answer.data)
    end = len(data)
    cut_at = None  # a cut /* comment or a lone /: the text breaks at its /
    for start, stop, kind in answer.comments:
        if start >= end:
            continue
        if stop <= end or (kind == "//" and end - start >= 2):
            stop = min(stop, end)  # a cut // comment runs to the end of the text
            data[start:stop] = b" " * (stop - start)
        elif cut_at is None or start < cut_at:
            cut_at = start
    if cut_at is not None:
        data = data[:cut_at]
    s = bytes(data).decode("utf-8", "surrogateescape")
    top_object, members, brk = _Walker(s, newer_jsoncpp(version)).top()
    if brk is not None:
        brk = len(s[:brk].encode("utf-8", "surrogateescape"))
    elif cut_at is not None:
        brk = cut_at
    return Reading(top_object, members, brk)


# -- the model: the state -------------------------------------------------------------------

class Fails(Exception):
    """A conversion JsonCpp refuses: the state is BAD."""


def _checked(value):
    if isinstance(value, Num) and len(value.token) > NUMBER_LIMIT:
        raise Fails("number token of %d bytes" % len(value.token))
    return value


def as_int(value):
    value = _checked(value)
    if value is None or value is False:
        return 0
    if value is True:
        return 1
    if isinstance(value, Num):
        if value.integer is not None:
            if INT32_MIN <= value.integer <= INT32_MAX:
                return value.integer
            raise Fails("integer outside int32")
        if INT32_MIN <= value.double <= INT32_MAX:
            return int(value.double)  # toward zero
    raise Fails("no int: %r" % (value,))


def integral_int32(value):
    """The code of an answer with a break place: a number whose value is a whole number in
    int32's range."""
    value = _checked(value)
    if not isinstance(value, Num):
        raise Fails("code not a number")
    v = value.integer if value.integer is not None else value.double
    if isinstance(v, float) and not v.is_integer():
        raise Fails("code not whole")
    if not INT32_MIN <= v <= INT32_MAX:
        raise Fails("code outside int32")
    return int(v)


class NotModelled(Exception):
    """A value whose text form is JsonCpp's own: the generator must not make it an output."""


def as_string(value):
    value = _checked(value)
    if isinstance(value, Str):
        return value.bytes
    if value is None:
        return b""
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, Num):
        if value.integer is None:
            raise NotModelled(value.token)
        return str(value.integer).encode()
    raise Fails("output is an %s" % value)


def state(reading):
    """(exit status, standard output bytes) for a Reading."""
    bad = (3, BAD_STATUS)
    status = reading.last(b"status") if reading.top_object else None
    if status is None or not status.counts:
        return bad
    try:
        st = as_int(status.value)
    except Fails:
        return bad
    if st == 3:
        return 3, NOT_CONNECTED
    if st != 0:
        return bad
    ret = reading.last(b"return")
    out = reading.last(b"output")
    try:
        if reading.break_at is None:
            code = 0 if ret is None else as_int(ret.value)
        elif ret is None or not ret.counts:
            return bad
        else:
            code = integral_int32(ret.value)
        if out is not None and out.counts:
            output = as_string(out.value)
        elif out is not None and isinstance(out.value, Str):
            output = out.value.bytes
        else:
            output = EMPTY_STDOUT
    except Fails:
        return bad
    if 0 <= code <= 255:
        return code, output
    return 3, b"CHECK_VORN: the relay's code %d lies outside 0..255\n" % code + output


def expected(answer, version):
    """What check_vorn prints and exits with for `answer` (an Answer or bytes)."""
    if not isinstance(answer, Answer):
        answer = Answer(answer)
    return state(read(answer, version))


# -- the generator --------------------------------------------------------------------------

# Pieces of string contents, raw JSON: plain, escaped, and bytes taken as they are.
PLAIN = [b"OK", b"CRITICAL - disk full", b"WARNING", b"load=0.5|l=1;2;3", b"a b  c", b"",
         b"x", b"100%", b"/var/log", b"{}", b"[1]", b":", b",", b"'", b"\\\\", b"\\\""]
ESCAPES = [b"\\n", b"\\t", b"\\r", b"\\b", b"\\f", b"\\/", b"\\\"", b"\\\\", b"\\u0041",
           b"\\u00e9", b"\\u00E9", b"\\u20ac", b"\\u0000", b"\\u001f", b"\\u007f", b"\\uffff",
           b"\\ufeff"]
SURROGATES = [b"\\ud83d\\ude00", b"\\uD83D\\uDE00", b"\\udbff\\udfff", b"\\ud800\\udc00",
              b"\\ud800\\u0041",  # high + any \u escape: taken as a pair
              b"\\ud800\\ud800", b"\\udbff\\uffff", b"\\udc00", b"\\udfff", b"\\ude00x"]
LONE_HIGH = [b"\\ud800", b"\\ud83dx", b"\\udbff\\n", b"\\ud800\\", b"\\ud800\\u12",
             b"\\ud800u0041", b"\\ud800\\ud800\\ud800", b"\\uD800 \\uDC00"]
RAW_BYTES = [b"\x00", b"\x01", b"\x09", b"\x0a", b"\x0d", b"\x1b", b"\x1f", b"\x7f",
             "\u00e9".encode(), "\u20ac".encode(), "\U0001f600".encode(), b"\x80", b"\xff",
             b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xe2\x82"]
# Not a string piece at all: breaks the string where it stands.
BROKEN_ESCAPES = [b"\\x41", b"\\u12G4", b"\\U0041", b"\\'", b"\\a", b"\\u 123", b"\\u+123",
                  b"\\u0_12"]


def string_body(rng, kinds=("plain", "escape", "surrogate", "raw"), length=None):
    pools = {"plain": PLAIN, "escape": ESCAPES, "surrogate": SURROGATES, "raw": RAW_BYTES,
             "lone": LONE_HIGH, "broken": BROKEN_ESCAPES}
    n = rng.randint(0, 6) if length is None else length
    return b"".join(rng.choice(pools[rng.choice(kinds)]) for _ in range(n))


def quoted(body):
    return b'"' + body + b'"'


# Spellings of the three names, and names that only look like them.
NAMES = {
    b"status": [b"status", b"\\u0073tatus", b"st\\u0061tus", b"statu\\u0073",
                b"\\u0073\\u0074\\u0061\\u0074\\u0075\\u0073", b"stat\\u0075s"],
    b"return": [b"return", b"\\u0072eturn", b"retur\\u006e", b"re\\u0074urn"],
    b"output": [b"output", b"\\u006futput", b"outpu\\u0074", b"o\\u0075tput"],
}
LOOKALIKES = [b"Status", b"STATUS", b"status ", b" status", b"statu", b"statuss",
              b"\\u0053tatus", b"status\\u0000", b"Return", b"returns", b"Output", b"out",
              b"output\\n", b"st\\u0061tu", b"stat\xc3\xbas", b"retu\\u0072n\\u0000", b""]

INT_EDGES = ["0", "1", "2", "3", "4", "255", "256", "-1", "-0", "2147483647", "-2147483648",
             "2147483648", "-2147483649", "4294967295", "4294967296", "9223372036854775807",
             "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
             "18446744073709551615", "18446744073709551616", "99999999999999999999999"]
DOUBLE_EDGES = ["0.0", "-0.0", "2.0", "2.5", "-2.5", "3.0", "3.9", "0.5", "-0.5", "-0.9",
                "2e0", "20e-1", "2E+0", "0.2e1", "0e0", "0E-5", "1e9", "1e10", "-1e10",
                "2147483647.0", "2147483647.5", "2147483648.0", "-2147483648.0",
                "-2147483648.5", "-2147483649.0", "1e308", "1.7976931348623157e308",
                "1.8e308", "1e999", "-1e999", "1E400", "255.0", "255.9", "256.0", "-1.0",
                "-0.5e1", "1.5e2", "1e2", "7e-0", "4e-324", "1e-10"]


def long_numbers():
    """Tokens at the number limit, around double's range, and beyond both."""
    return ["1" + "0" * 400,  # beyond double's range
            "-1" + "0" * 400,
            "2." + "0" * (NUMBER_LIMIT - 2),  # NUMBER_LIMIT bytes: converted
            "2." + "0" * (NUMBER_LIMIT - 1),  # one byte over: BAD
            "0." + "0" * (NUMBER_LIMIT - 3) + "1",
            "0." + "0" * (NUMBER_LIMIT - 2) + "1",
            "1" + "0" * 5000,
            "3." + "0" * 5000,
            "1" + "0" * 300 + "e-300",
            "0" + "e" + "0" * 4200 + "1"]


NUMBER_JUNK = ["0x2", "1_0", "0 2", "-", "1.", ".5", "+1", "01", "00", "-01", "1e", "1e+",
               "--1", "1.5.5", "1e5e5", "0b1", "- 1", "1-", "Infinity", "-Infinity", "NaN",
               "nan", "inf", "tru", "nul", "True", "NULL", "1/2", "0.", "-.5", "1e1.5", "0e",
               "2,", "1 ,", "0\x00", "2\xc2\xa0", "１", "0..1", "1ee2", "1E", "-0x1", "0xff"]
LITERALS = ["null", "true", "false", '"0"', '"2"', '""', "[]", "[0]", "{}", '{"a":1}',
            "[null]", '{"status":0}']


def number(rng):
    r = rng.random()
    if r < 0.45:
        return rng.choice(INT_EDGES)
    if r < 0.85:
        return rng.choice(DOUBLE_EDGES)
    return rng.choice(long_numbers())


def code_value(rng):
    r = rng.random()
    if r < 0.85:
        return str(rng.choice([0, 0, 1, 2, 3, rng.randint(0, 255)]))
    if r < 0.95:
        return number(rng)
    return rng.choice(LITERALS + ["-%d" % rng.randint(1, 300), str(rng.randint(256, 70000))])


def output_value(rng, kinds=("plain", "escape", "surrogate", "raw")):
    r = rng.random()
    if r < 0.8:
        return quoted(string_body(rng, kinds))
    if r < 0.85:
        return NOT_CONNECTED_JSON
    # Integers within int64 only: other numbers' text forms are JsonCpp's own.
    return rng.choice([b"null", b"true", b"false", b"0", b"-0", b"17", b"-5", b"[]",
                       b'["x"]', b"{}", b'{"output":"x"}', b"9223372036854775807",
                       b"-9223372036854775808"])


NOT_CONNECTED_JSON = quoted(NOT_CONNECTED)


def extra_value(rng, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.15:
        return b"[" + b",".join(extra_value(rng, depth + 1)
                                for _ in range(rng.randint(0, 3))) + b"]"
    if depth < 3 and r < 0.3:
        return b"{" + b",".join(quoted(string_body(rng)) + b":" + extra_value(rng, depth + 1)
                                for _ in range(rng.randint(0, 3))) + b"}"
    if r < 0.6:
        return quoted(string_body(rng))
    if r < 0.85:
        return (number(rng) if rng.random() < 0.2 else
                rng.choice(["0", "-1", "12", "0.25", "-3.5e2", "1E-3", "65536"])).encode()
    return rng.choice([b"null", b"true", b"false"])


def refused_value(rng):
    """A value JsonCpp refuses (or, beyond double's range, refuses before 1.9.6), maybe deep in
    an array or object."""
    inner = rng.choice([quoted(string_body(rng, ("plain",), 1) + rng.choice(LONE_HIGH)),
                        b"1e999", b"-1e999", b"1" + b"0" * 400, b"NaN", b"Infinity",
                        b"-Infinity"])
    return rng.choice([inner, b"[1," + inner + b"]", b'{"a":' + inner + b"}",
                       b'[{"b":[' + inner + b"]}]"])


class Builder:
    """Bytes with comments recorded where they stand."""

    def __init__(self, comments=0.0):
        self.data = bytearray()
        self.comments = []
        self.rate = comments  # how often a gap holds a comment

    def add(self, b):
        self.data += b.encode("utf-8", "surrogateescape") if isinstance(b, str) else b
        return self

    def comment(self, rng, kind=None, final=False):
        kind = kind or rng.choice(["/*", "//"])
        start = len(self.data)
        if kind == "/*":
            body = rng.choice([b"", b" c ", b"*", b"**", b"/", b"/ x ", b" \n\r ", b" // ",
                               b" /* ", b'"', b"}", b" \xc3\xa9\xff ", b" * / ", b"\x00"])
            self.data += b"/*" + body + b"*/"
        else:
            body = rng.choice([b"", b" c", b"/", b"*/", b"/*", b' "x":1 }', b"\t\xe2\x82",
                               b"\x00", b" status"])
            self.data += b"//" + body
        self.comments.append((start, len(self.data), kind))
        if kind == "//" and not final:
            self.data += rng.choice([b"\n", b"\r", b"\r\n"])

    def gap(self, rng):
        if self.rate and rng.random() < self.rate:
            if rng.random() < 0.5:
                self.data += rng.choice([b"", b" ", b"\n"])
            self.comment(rng)
            if rng.random() < 0.3:
                self.comment(rng)
        if rng.random() < 0.3:
            self.data += rng.choice([b" ", b"  ", b"\t", b"\n", b"\r\n", b" \r"])
        return self

    def answer(self, family):
        return Answer(self.data, self.comments, family)


def build_object(rng, members, comments=0.0, tail=b"}", after=b""):
    """An object of (raw name, raw value) members, white space and comments between its
    tokens. `tail` closes it (it may be anything)."""
    b = Builder(comments)
    b.gap(rng).add(b"{").gap(rng)
    for i, (name, value) in enumerate(members):
        if i:
            b.add(b",").gap(rng)
        b.add(quoted(name)).gap(rng).add(b":").gap(rng).add(value).gap(rng)
    b.add(tail).gap(rng).add(after)
    return b


def spelling(rng, name):
    return rng.choice(NAMES[name]) if rng.random() < 0.3 else name


def usual_members(rng, status=b"0"):
    members = [(spelling(rng, b"status"), status),
               (spelling(rng, b"return"), code_value(rng).encode()),
               (spelling(rng, b"output"), output_value(rng))]
    rng.shuffle(members)
    for _ in range(rng.choice([0, 0, 1, 2])):
        members.insert(rng.randint(0, len(members)),
                       (rng.choice(LOOKALIKES + [b"perf", b"x", b"ts"]), extra_value(rng)))
    if rng.random() < 0.15:  # without a code, or without an output
        members = [m for m in members if m[1] == status or rng.random() < 0.6]
    return members


def fam_valid(rng):
    status = rng.choice([b"0"] * 8 + [b"3"])
    return build_object(rng, usual_members(rng, status)).answer("valid")


def fam_comments(rng):
    b = build_object(rng, usual_members(rng), comments=0.6)
    if rng.random() < 0.3:
        b.comment(rng, final=True)  # runs to the end of the text
    return b.answer("comments")


def fam_comment_cuts(rng):
    """An answer that ends in a comment, cut anywhere in it: from a lone / to the whole."""
    b = build_object(rng, usual_members(rng), comments=0.2)
    b.comment(rng, final=rng.random() < 0.5)
    start, stop, _ = b.comments[-1]
    return b.answer("comment_cuts").cut(rng.randint(start + 1, stop))


def fam_number_edges(rng):
    which = rng.choice([b"status", b"return", b"return"])
    value = number(rng)
    if which == b"status" and rng.random() < 0.5:
        value = rng.choice(["0", "3", "0.0", "-0", "0.5", "-0.9", "3.0", "3.9", "30e-1", "2.9",
                            "0e0", "4e-324"] + long_numbers()[2:6])
    members = [(b"status", b"0"), (b"return", code_value(rng).encode()),
               (b"output", quoted(string_body(rng, ("plain",))))]
    members = [(n, value.encode() if n == which else v) for n, v in members]
    rng.shuffle(members)
    # Complete, or broken right after the value, or with junk after the object.
    shape = rng.choice(["complete", "complete", "cut after", "junk after"])
    if shape == "cut after":
        # Members up to and including the edge value, then a `,` or nothing.
        k = [n for n, _ in members].index(which)
        tail = rng.choice([b",", b"", b" ", b"}x", b"}{", b"} 1", b"}/"])
        return build_object(rng, members[:k + 1], tail=tail).answer("number_edges")
    after = b"" if shape == "complete" else rng.choice([b"x", b",", b"}", b"\x80"])
    return build_object(rng, members, after=after).answer("number_edges")


def fam_number_junk(rng):
    which = rng.choice([b"status", b"return", b"return", b"output", b"perf"])
    members = [(b"status", b"0"), (b"return", code_value(rng).encode()),
               (b"output", quoted(rng.choice(PLAIN)))]
    if which == b"perf":
        members.insert(rng.randint(0, 3), (b"perf", None))
    rng.shuffle(members)
    junk = rng.choice(NUMBER_JUNK).encode()
    members = [(n, junk if n == which else v) for n, v in members]
    return build_object(rng, members).answer("number_junk")


def fam_escapes(rng):
    kinds = ("plain", "escape", "surrogate", "raw")
    members = [(spelling(rng, b"status"), b"0"),
               (spelling(rng, b"return"), code_value(rng).encode()),
               (spelling(rng, b"output"), quoted(string_body(rng, kinds)))]
    # A name with escapes of all kinds.
    members.insert(rng.randint(0, 3), (string_body(rng, kinds, rng.randint(1, 3)),
                                       quoted(string_body(rng, kinds))))
    if rng.random() < 0.4:  # a refused or broken escape in a name or a value
        i = rng.randrange(4)
        name, value = members[i]
        bad = rng.choice(LONE_HIGH + BROKEN_ESCAPES)
        if rng.random() < 0.5 or not value.startswith(b'"'):
            members[i] = (name + bad, value)
        else:
            members[i] = (name, value[:-1] + bad + b'"')
    rng.shuffle(members)
    return build_object(rng, members).answer("escapes")


def breaking_value(rng, value):
    """`value` broken off or followed by something that breaks the text."""
    return rng.choice([value[:rng.randint(0, max(0, len(value) - 1))],
                       value + rng.choice([b" x", b"x", b" 1", b'"', b":"])])


def fam_duplicates(rng):
    members = [(b"status", b"0")]
    for name in (b"status", b"return", b"output"):
        for _ in range(rng.randint(0, 2)):
            value = {b"status": lambda: rng.choice([b"0", b"1", b"3", b"null", b'"0"']),
                     b"return": lambda: code_value(rng).encode(),
                     b"output": lambda: output_value(rng)}[name]()
            members.append((spelling(rng, name), value))
    members.append((b"return", code_value(rng).encode()))
    members.append((b"output", output_value(rng)))
    rng.shuffle(members)
    shape = rng.random()
    if shape < 0.5:
        return build_object(rng, members).answer("duplicates")
    # The last occurrence of one of them breaks off: cut in its name, after it, after the
    # colon, in its value, or followed by junk.
    name = rng.choice([b"status", b"return", b"output"])
    last = b'"' + spelling(rng, name) + b'"'
    value = dict(members).get(name, b"0") if rng.random() < 0.5 else output_value(rng)
    ends = [last[:rng.randint(1, len(last) - 1)], last, last + b":", last + b" : ",
            last + b":" + breaking_value(rng, value)]
    return build_object(rng, members, tail=b"," + rng.choice(ends)).answer("duplicates")


def fam_refused_members(rng):
    members = usual_members(rng)
    for _ in range(rng.randint(1, 2)):
        if rng.random() < 0.3:  # the name itself refused
            member = (b"x" + rng.choice(LONE_HIGH[:3]), b"1")
        else:
            member = (rng.choice([b"perf", b"x", b"status2"]), refused_value(rng))
        members.insert(rng.randint(0, len(members)), member)
    return build_object(rng, members).answer("refused_members")


def fam_control_chars(rng):
    kinds = ("plain", "raw")
    members = [(b"status", b"0"), (b"return", code_value(rng).encode()),
               (b"output", quoted(string_body(rng, kinds, rng.randint(1, 8))))]
    members.insert(rng.randint(0, 3), (string_body(rng, kinds, rng.randint(1, 4)), b"0"))
    if rng.random() < 0.2:  # a raw byte in a name of the three
        i = rng.randrange(3)
        members[i] = (members[i][0] + rng.choice(RAW_BYTES), members[i][1])
    rng.shuffle(members)
    return build_object(rng, members).answer("control_chars")


def fam_non_object(rng):
    tops = [b"", b" ", b"\n\t", b"[]", b'[{"status":0}]', b'"status"', b"0", b"3", b"null",
            b"true", b"{", b"}", b"x", b"[", b'"', b"\xef\xbb\xbf" + b'{"status":0}',
            b'\x80{"status":0}', b'\xc2\xa0{"status":0}', b'\x00{"status":0}',
            b'({"status":0})', b"'{}'", b'{"status":0', b'{status:0}', b"{'status':0}",
            b'{"status"=0}', b'{"status":0;"return":1}', b'{,"status":0}', b'{"status":0,}',
            b'{"status" 0}', b'{"status"::0}', b'{"status":0}}', b'{"status":0]',
            b'[1]{"status":0}', b'{"status":0,"output":"a" "b"}', b'{"status":0} x']
    return Answer(rng.choice(tops), (), "non_object")


def fam_odd_space(rng):
    """A byte that is white space elsewhere, but not in JSON, put between two tokens (or, by
    chance, into a string, where it is just a byte)."""
    b = build_object(rng, usual_members(rng))
    data = b.data
    spots = [i + 1 for i, c in enumerate(data) if c in b',:{"'] + [len(data)]
    at = rng.choice(spots)
    odd = rng.choice([b"\x0b", b"\x0c", b"\x00", b"\xa0", b"\xc2\xa0", b"\xc2\x85",
                      b"\xe2\x80\xa8", b"\xe3\x80\x80", b"\x1c"])
    return Answer(data[:at] + odd + data[at:], (), "odd_space")


def fam_junk_after(rng):
    junk = rng.choice([b"x", b"}", b"]", b"{}", b'{"status":0}', b",", b"/", b"\x80", b"0",
                       b'"s"', b"nul", b"\x00", b" 1", b"\xc3\xa9", b"#", b";"])
    members = usual_members(rng)
    b = build_object(rng, members, comments=0.2)
    b.add(junk)
    return b.answer("junk_after")


def fam_codes(rng):
    code = rng.choice(["256", "-1", "1000", "-255", "2147483647", "-2147483648", "65535",
                       "255.5", "-0.5", "-1.5", "256.0", "511", "-256", "1e3", "-1e0"])
    members = [(b"status", b"0"), (b"return", code.encode()), (b"output", output_value(rng))]
    rng.shuffle(members)
    if rng.random() < 0.3:  # with a break after the members that count
        return build_object(rng, members, after=rng.choice([b"x", b"{"])).answer("codes")
    return build_object(rng, members).answer("codes")


def fam_status3(rng):
    status = rng.choice([b"3", b"3.0", b"3.9", b"30e-1", b"3e0", b"2.9999999"])
    members = usual_members(rng, status)
    if rng.random() < 0.5:  # broken off, after status has counted
        b = build_object(rng, members, tail=b"", after=b"")
        cut = len(b.data) - rng.randint(0, 12)
        return b.answer("status3").cut(max(cut, 0))
    return build_object(rng, members).answer("status3")


def fam_literals(rng):
    which = rng.choice([b"status", b"return", b"output"])
    lit = rng.choice(LITERALS).encode()
    members = [(b"status", b"0"), (b"return", code_value(rng).encode()),
               (b"output", quoted(rng.choice(PLAIN)))]
    members = [(n, lit if n == which else v) for n, v in members]
    rng.shuffle(members)
    after = rng.choice([b"", b"", b"x"])
    return build_object(rng, members, after=after).answer("literals")


# Answers every run holds: a code or a state that cannot be read, each of them BAD.
TABLE = [
    b'{"status":0,"output":"CRITICAL - disk full","return":0x2}',
    b'{"status":0,"return":0x2,"output":"CRITICAL - disk full"}',
    b'{"status":0,"return":1_0,"output":"x"}',
    b'{"status":0,"return":0 2,"output":"x"}',
    b'{"status":0,"return":-,"output":"CRITICAL - disk full"}',
    b'{"status":-,"return":2,"output":"x"}',
    b'{"status":0,"return":2,"output":"x","return"',
]

# Families of whole answers, with their weights; `cut` cuts answers of these.
FAMILIES = {
    "valid": (fam_valid, 10),
    "comments": (fam_comments, 8),
    "comment_cuts": (fam_comment_cuts, 3),
    "number_edges": (fam_number_edges, 10),
    "number_junk": (fam_number_junk, 6),
    "escapes": (fam_escapes, 8),
    "duplicates": (fam_duplicates, 8),
    "refused_members": (fam_refused_members, 5),
    "control_chars": (fam_control_chars, 4),
    "non_object": (fam_non_object, 2),
    "junk_after": (fam_junk_after, 3),
    "odd_space": (fam_odd_space, 2),
    "codes": (fam_codes, 3),
    "status3": (fam_status3, 2),
    "literals": (fam_literals, 4),
}
CUT_SHARE = 0.35  # of the generated answers, how many are cut off


def cut_point(rng, answer):
    """A cut point: anywhere, or next to a token where a member ends or begins."""
    data = answer.data
    if rng.random() < 0.4 or not data:
        return rng.randint(0, len(data))
    marks = [i for i, c in enumerate(data) if c in b',:}"/*'] or [len(data)]
    return min(len(data), max(0, rng.choice(marks) + rng.choice([-1, 0, 0, 1, 1, 2])))


def fam_cut(rng, names, weights):
    name = rng.choices(names, weights)[0]
    whole = FAMILIES[name][0](rng)
    return whole.cut(cut_point(rng, whole), "cut/" + name)


def generate(seed, count):
    """`count` answers from `seed`: the table first, then the families at random."""
    rng = random.Random(seed)
    answers = [Answer(t, (), "table") for t in TABLE][:count]
    names = list(FAMILIES)
    weights = [FAMILIES[n][1] for n in names]
    while len(answers) < count:
        if rng.random() < CUT_SHARE:
            answers.append(fam_cut(rng, names, weights))
        else:
            answers.append(FAMILIES[rng.choices(names, weights)[0]][0](rng))
    return answers


def valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False
