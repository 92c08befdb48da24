# SPDX-License-Identifier: Apache-2.0
"""The link failures of check_vorn against the fake relay, one table for the end-to-end tests
and the fault soak: what the relay does, the outcomes allowed, and how long a check may take.

A check takes at least `least` seconds, and at most `most` seconds above its own start-up time
(fake_relay.startup_time(): what a busy machine or a sanitizer adds to every run).
"""

import re
import time
from collections import namedtuple

import fake_relay as fr
from check_bounds import ATTEMPTS, CLOSE_LIMIT, REQUEST_PAUSE, bounds

# A check that must not wait out the request pause (600 ms) has to end this much sooner than
# that past its own start-up time: enough to catch the pause on a busy machine.
QUICK = 0.45
# What a check that waits out the request pause may take beyond it.
PAUSE_MARGIN = 0.55

T = 0  # -t for every case: each answer wait lasts 1 s
ANSWER_WAIT = bounds(T).answer_wait
OK = '{"status":0,"return":0,"output":"ok"}'
FIRST = '{"status":0,"return":1,"output":"first"}'
SECOND = '{"status":0,"return":2,"output":"second"}'


def send_error(*errors):
    return (3, re.escape(fr.SEND_ERROR) + "(%s)\n" % "|".join(errors))


def text(status, line):
    return (status, re.escape(line))


TIMEOUT = text(3, fr.timeout_text(T))

# name: the relay script (None: nothing listens), the (status, stdout pattern) pairs allowed,
# the least and the most time, the close code of the relay's first connection (None: not
# checked) and the number of connections the relay sees (None: not checked).
Case = namedtuple("Case", "script outcomes least most close_code connections")

CASES = {
    # The opening fails: the send error at once, or after the whole pause when the opening
    # has no outcome by then; never a second try of the pause.
    "nothing listening": Case(None, [send_error("Bad Connection")], 0, QUICK, None, None),
    "silent after accept": Case(fr.silent_accept, [send_error("invalid state")], REQUEST_PAUSE,
                                REQUEST_PAUSE + PAUSE_MARGIN, None, 1),
    "not 101": Case(fr.bad_reply(status="403 Forbidden"), [send_error("Bad Connection")], 0,
                    QUICK, None, 1),
    "wrong accept": Case(fr.bad_reply(accept="AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
                         [send_error("Bad Connection")], 0, QUICK, None, 1),
    "garbage reply": Case(fr.raw_reply(b"SSH-2.0-OpenSSH\r\n\r\n"), [send_error("Bad Connection")],
                          0, QUICK, None, 1),
    "reply without upgrade": Case(fr.raw_reply(b"HTTP/1.1 101 OK\r\n\r\n"),
                                  [send_error("Bad Connection")], 0, QUICK, None, 1),
    "half a reply": Case(fr.raw_reply(b"HTTP/1.1 101 Switching"), [send_error("invalid state")],
                         REQUEST_PAUSE, REQUEST_PAUSE + PAUSE_MARGIN, None, 1),
    "opening after 900 ms": Case(fr.delayed_opening(0.9), [send_error("invalid state")],
                                 REQUEST_PAUSE, REQUEST_PAUSE + PAUSE_MARGIN, None, 1),
    # The relay ends right after the opening: whether the request goes out first is a race,
    # and so is whether it reaches the closed socket (which answers it with a reset).
    "close after opening": Case(fr.close_after_opening,
                                [send_error("invalid state", "Bad Connection"),
                                 text(3, fr.relay_closed_text(1000))], 0, 2 * QUICK, None, None),
    "TCP end after opening": Case(fr.drop_after_opening,
                                  [send_error("invalid state", "Bad Connection"),
                                   text(3, fr.link_lost_text("End of File")),
                                   text(3, fr.link_lost_text("Connection reset by peer"))], 0,
                                  2 * QUICK, None, None),
    # The link ends after the request and before an answer: each attempt ends at once, with a
    # text that says how, and the second attempt follows as after an expired wait.
    "relay closes after the request": Case(
        fr.closing_after_request(1011, b"overloaded"),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], 0, QUICK, 1011, 2),
    "relay closes without a code": Case(fr.closing_after_request(1000),
                                        [text(3, fr.relay_closed_text(1000))], 0, QUICK, 1000,
                                        2),
    "close and TCP end at once": Case(fr.closing_and_dropping_after_request(1001, b"restarting"),
                                      [text(3, fr.relay_closed_text(1001, "restarting"))], 0,
                                      QUICK, None, 2),
    # The relay's first close frame decides the line, whatever the relay does after it: a
    # second close frame, right behind the first or after the check's answer, or a TCP
    # connection kept open, which ends the answer wait at once all the same (the closing
    # handshake then runs to its own time limit).
    "second close after the answer": Case(
        fr.closing_after_request(1011, b"overloaded", then=fr.frame(fr.OP_CLOSE, b"\x03\xe8")),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], 0, QUICK, 1011, 2),
    "two closes in one write": Case(
        fr.closing_after_request(1011, b"overloaded", tail=fr.frame(fr.OP_CLOSE, b"\x03\xe8")),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], 0, QUICK, 1011, 2),
    "close without a status": Case(fr.closing_after_request(None),
                                   [text(3, fr.relay_closed_text(1005))], 0, QUICK, 1000, 2),
    "close, TCP kept open": Case(fr.closing_after_request(1011, b"overloaded", keep_open=True),
                                 [text(3, fr.relay_closed_text(1011, "overloaded"))], 0,
                                 ATTEMPTS * CLOSE_LIMIT + 1, 1011, 2),
    "TCP end after the request": Case(fr.dropping_after_request(),
                                      [text(3, fr.link_lost_text("End of File"))], 0, QUICK,
                                      None, 2),
    "TCP reset after the request": Case(fr.dropping_after_request(reset=True),
                                        [text(3, fr.link_lost_text("Connection reset by peer"))],
                                        0, QUICK, None, 2),
    # Messages the library refuses: it closes with the code that says why, the attempt ends
    # with that, and the second attempt follows.
    "invalid UTF-8": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b'{"status":0,"output":"\xff\xfe"}')),
                          [text(3, fr.check_closed_text(1007, "Invalid UTF8 encoding"))], 0,
                          QUICK, 1007, 2),
    "over 32000000 bytes": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b"{",
                                                        length=fr.MAX_MESSAGE + 1)),
                                [text(3, fr.check_closed_text(1009, "A message was too large"))],
                                0, QUICK, 1009, 2),
    "masked server frame": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b'{"status":0}', mask=True)),
                                [text(3, fr.check_closed_text(
                                    1002, "Servers may not send masked frames"))], 0, QUICK,
                                1002, 2),
    # No answer at all: two whole waits.
    "silent after the request": Case(fr.silent_after_request, [TIMEOUT], ATTEMPTS * ANSWER_WAIT,
                                     bounds(T).without_close + 1, 1000, ATTEMPTS),
    "never answers the close": Case(fr.never_answers_close, [text(0, "ok")], CLOSE_LIMIT - 0.1,
                                    CLOSE_LIMIT + 1.6, 1000, 1),
    # The first answer is the answer; the second one in the same write changes nothing.
    "answers twice": Case(fr.answers_twice(FIRST, SECOND), [text(1, "first")], 0, QUICK, 1000,
                          1),
}


def check_args():
    return ["-G", "S", "-C", "c", "-t", str(T)]


def most_allowed(case):
    """The most time a case may take above the start-up time. A bound of whole waits also gets
    what a busy machine adds to two attempts; a quick bound stays as it is, since it is there to
    catch a 600 ms pause that the check must not wait out."""
    return case.most + (fr.busy(ATTEMPTS) if case.most > 1 else 0)


def outcome_allowed(case, status, stdout):
    return any(status == s and re.fullmatch(p, stdout) for s, p in case.outcomes)


# A quick bound is there to catch the 600 ms request pause, which a check with that fault
# waits out every time: a case over it runs up to three times more, each a second later, so
# that a stall of a loaded machine is not taken for the fault.
QUICK_RETRIES = 3


def run_again_while(run, stalled):
    """What `run()` returns, run up to QUICK_RETRIES times more, a second apart, while
    `stalled` holds for it."""
    result = run()
    for _ in range(QUICK_RETRIES):
        if not stalled(result):
            break
        time.sleep(1)
        result = run()
    return result
