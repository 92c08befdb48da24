# SPDX-License-Identifier: Apache-2.0
"""The link failures of check_vorn against the fake relay, one table for the end-to-end tests
and the fault soak: what the relay does, the outcomes allowed, and the spans of the check's
timing, each between two events of the run (fake_relay.Timeline), never a whole process.

Every run also keeps one rule: on each connection the request follows the opening reply
within QUICK, since the request pause ends when the connection opens.
"""

import os
import re
from collections import namedtuple

import fake_relay as fr
from check_bounds import CLOSE_LIMIT, REQUEST_PAUSE, bounds

# The most a check may take between two events where it must not wait out the request pause
# (600 ms): its work there takes milliseconds (sanitized builds on two cores, each with a CPU
# hog, at most 0.03 s), so 0.45 s leaves a loaded or emulated machine room, and a check that
# waits out the pause still takes longer.
QUICK = 0.45
# What a check may take beyond a wait it is meant to wait out (the request pause, the answer
# wait): the timer's wake-up and the step after it, on a loaded machine.
PAUSE_MARGIN = 0.55
# What a check may take beyond the closing handshake's time limit (5 s) when its close runs to
# the limit: the loop's end by its deadline and the step after it. A close that hangs past the
# limit meets the relay's own end of the connection after 10 s or more.
CLOSE_MARGIN = 1.6
# How much sooner than the close limit the connection may seem to end: the limit counts from
# the check's close request, the relay stamps the close frame when it arrives.
CLOSE_LEAD = 0.25

# How much sooner than the answer wait the check may seem to close: the wait counts from the
# check's send call, and the relay stamps the request when it arrives, once the event-loop
# thread has written it (5 ms after the wait began, for an armhf check under qemu-user).
SEND_LEAD = 0.1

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

# An interval of a run, from event `first` to event `then` (Timeline's names), of at least
# `least` and less than `most` seconds; an `optional` one counts only when both happened.
Span = namedtuple("Span", "first then least most optional", defaults=(False,))


def quick(first, then, optional=False):
    return Span(first, then, 0, QUICK, optional)


# The opening has no outcome within the pause: the check waits it out, then ends. Its SYN
# leaves in its connect call, before the pause begins.
PAUSED = [Span("syn1", "output", REQUEST_PAUSE, REQUEST_PAUSE + PAUSE_MARGIN)]
# The relay's reply refuses the opening: the check ends at once.
REFUSED = [quick("reply1", "output")]
# The link ends before the answer: the second attempt follows the first's end at once, and the
# check's line the second's.
ENDED = [quick("end1", "syn2"), quick("endN", "output")]
# The relay ends the link right after the opening: whether the request goes out first, and so
# whether a second attempt follows, is a race; the check may end on its send error before the
# relay's end reaches it, so its line follows the last reply.
ENDED_EARLY = [quick("end1", "syn2", optional=True), quick("replyN", "output")]
# The check refuses the relay's message: it closes at once, and the second attempt follows.
REFUSES = [quick("answer1", "close1"), quick("answer2", "close2")] + ENDED


def answer_waited(connection, wait):
    """An answer wait of `wait` seconds waited out on connection `connection` (1, 2 or N):
    from the request's arrival to the check's close."""
    return Span("request%s" % connection, "close%s" % connection, wait - SEND_LEAD,
                wait + PAUSE_MARGIN)


def waits_for_answers(wait):
    """Two attempts that each wait out an answer wait of `wait` seconds."""
    return [answer_waited(1, wait), quick("end1", "syn2"), answer_waited(2, wait),
            quick("endN", "output")]


# name: the relay script (None: nothing listens), the (status, stdout pattern) pairs allowed,
# the spans of its timing, the close code of the relay's first connection (None: not checked)
# and the number of connections the relay sees (None: not checked).
Case = namedtuple("Case", "script outcomes spans close_code connections")

CASES = {
    # The opening fails: the send error at once, or after the whole pause when the opening
    # has no outcome by then; never a second try of the pause. Where nothing listens no relay
    # stamps anything: the check's SYN, which it sends before its pause begins, is stamped by
    # the kernel on the loopback device (fake_relay.Wire), and the arrival of its line on its
    # standard output, a loopback socket, likewise. Neither stamp waits for a thread of the
    # test, so a loaded machine moves only the check's own steps between them, and the
    # process's start-up is outside the span.
    "nothing listening": Case(None, [send_error("Bad Connection")],
                              [quick("syn1", "output")], None, None),
    "silent after accept": Case(fr.silent_accept, [send_error("invalid state")], PAUSED,
                                None, 1),
    "not 101": Case(fr.bad_reply(status="403 Forbidden"), [send_error("Bad Connection")],
                    REFUSED, None, 1),
    "wrong accept": Case(fr.bad_reply(accept="AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
                         [send_error("Bad Connection")], REFUSED, None, 1),
    "garbage reply": Case(fr.raw_reply(b"SSH-2.0-OpenSSH\r\n\r\n"), [send_error("Bad Connection")],
                          REFUSED, None, 1),
    "reply without upgrade": Case(fr.raw_reply(b"HTTP/1.1 101 OK\r\n\r\n"),
                                  [send_error("Bad Connection")], REFUSED, None, 1),
    "half a reply": Case(fr.raw_reply(b"HTTP/1.1 101 Switching"), [send_error("invalid state")],
                         PAUSED, None, 1),
    "opening after 900 ms": Case(fr.delayed_opening(0.9), [send_error("invalid state")],
                                 PAUSED, None, 1),
    # The relay ends right after the opening: whether the request goes out first is a race,
    # and so is whether it reaches the closed socket (which answers it with a reset).
    "close after opening": Case(fr.close_after_opening,
                                [send_error("invalid state", "Bad Connection"),
                                 text(3, fr.relay_closed_text(1000))], ENDED_EARLY, None,
                                None),
    "TCP end after opening": Case(fr.drop_after_opening,
                                  [send_error("invalid state", "Bad Connection"),
                                   text(3, fr.link_lost_text("End of File")),
                                   text(3, fr.link_lost_text("Connection reset by peer"))],
                                  ENDED_EARLY, None, None),
    # The link ends after the request and before an answer: each attempt ends at once, with a
    # text that says how, and the second attempt follows as after an expired wait.
    "relay closes after the request": Case(
        fr.closing_after_request(1011, b"overloaded"),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], ENDED, 1011, 2),
    "relay closes without a code": Case(fr.closing_after_request(1000),
                                        [text(3, fr.relay_closed_text(1000))], ENDED, 1000,
                                        2),
    "close and TCP end at once": Case(fr.closing_and_dropping_after_request(1001, b"restarting"),
                                      [text(3, fr.relay_closed_text(1001, "restarting"))],
                                      ENDED, None, 2),
    # The relay's first close frame decides the line, whatever the relay does after it: a
    # second close frame, right behind the first or after the check's answer, or a TCP
    # connection kept open, which ends the answer wait at once all the same (the closing
    # handshake then runs to its own time limit).
    "second close after the answer": Case(
        fr.closing_after_request(1011, b"overloaded", then=fr.frame(fr.OP_CLOSE, b"\x03\xe8")),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], ENDED, 1011, 2),
    "two closes in one write": Case(
        fr.closing_after_request(1011, b"overloaded", tail=fr.frame(fr.OP_CLOSE, b"\x03\xe8")),
        [text(3, fr.relay_closed_text(1011, "overloaded"))], ENDED, 1011, 2),
    "close without a status": Case(fr.closing_after_request(None),
                                   [text(3, fr.relay_closed_text(1005))], ENDED, 1000, 2),
    "close, TCP kept open": Case(fr.closing_after_request(1011, b"overloaded", keep_open=True),
                                 [text(3, fr.relay_closed_text(1011, "overloaded"))],
                                 [Span("close1", "syn2", 0, CLOSE_LIMIT + CLOSE_MARGIN),
                                  Span("close2", "output", 0, CLOSE_LIMIT + CLOSE_MARGIN)],
                                 1011, 2),
    "TCP end after the request": Case(fr.dropping_after_request(),
                                      [text(3, fr.link_lost_text("End of File"))], ENDED,
                                      None, 2),
    "TCP reset after the request": Case(fr.dropping_after_request(reset=True),
                                        [text(3, fr.link_lost_text("Connection reset by peer"))],
                                        ENDED, None, 2),
    # Messages the library refuses: it closes with the code that says why, the attempt ends
    # with that, and the second attempt follows.
    "invalid UTF-8": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b'{"status":0,"output":"\xff\xfe"}')),
                          [text(3, fr.check_closed_text(1007, "Invalid UTF8 encoding"))],
                          REFUSES, 1007, 2),
    "over 32000000 bytes": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b"{",
                                                        length=fr.MAX_MESSAGE + 1)),
                                [text(3, fr.check_closed_text(1009, "A message was too large"))],
                                REFUSES, 1009, 2),
    "masked server frame": Case(fr.answer_with(fr.frame(fr.OP_TEXT, b'{"status":0}', mask=True)),
                                [text(3, fr.check_closed_text(
                                    1002, "Servers may not send masked frames"))], REFUSES,
                                1002, 2),
    # No answer at all: two whole waits.
    "silent after the request": Case(fr.silent_after_request, [TIMEOUT],
                                     waits_for_answers(ANSWER_WAIT), 1000, 2),
    "never answers the close": Case(fr.never_answers_close, [text(0, "ok")],
                                    [quick("answer1", "close1"),
                                     Span("close1", "output", CLOSE_LIMIT - CLOSE_LEAD,
                                          CLOSE_LIMIT + CLOSE_MARGIN)], 1000, 1),
    # The first answer is the answer; the second one in the same write changes nothing.
    "answers twice": Case(fr.answers_twice(FIRST, SECOND), [text(1, "first")],
                          [quick("answer1", "close1"), quick("end1", "output")], 1000, 1),
}


def check_args():
    return ["-G", "S", "-C", "c", "-t", str(T)]


def outcome_allowed(case, status, stdout):
    return any(status == s and re.fullmatch(p, stdout) for s, p in case.outcomes)


def span_failures(spans, timeline):
    """What a run's Timeline breaks of `spans` and of the rule every run keeps (the request
    follows the opening reply), as lines, and the intervals measured, as (span, seconds). A
    span from a SYN needs the Wire: without it (not root) it is left out, and under CI=true,
    where every test runs as root, it fails."""
    rules = list(spans) + [quick(name, "request" + name[5:], optional=True)
                           for name in sorted(timeline.events)
                           if re.fullmatch(r"reply\d+", name)]
    failures, measured = [], []
    for span in rules:
        seconds = timeline.between(span.first, span.then)
        if seconds is None:
            unwatched = not timeline.watched and "syn" in span.first + span.then
            if unwatched and os.environ.get("CI") == "true":
                failures.append("%s -> %s: no packet socket under CI=true" % span[:2])
            elif not span.optional and not unwatched:
                failures.append("%s -> %s: an event did not happen: %r" % (*span[:2], timeline))
            continue
        measured.append((span, seconds))
        if not span.least <= seconds < span.most:
            failures.append("%s -> %s took %.3f s, allowed %.2f..%.2f: %r"
                            % (span.first, span.then, seconds, span.least, span.most, timeline))
    return failures, measured
