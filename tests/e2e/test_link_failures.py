# SPDX-License-Identifier: Apache-2.0
"""check_vorn against relays that fail or misbehave on the WebSocket link."""

import math
import os
import sys
import unittest

import fake_relay as fr
from fake_relay import (SEND_ERROR, FakeRelay, run_check, run_check_measured, run_timed,
                        silent_accept)
from check_bounds import bounds
from kept_texts import KEPT, trace
from link_cases import CASES, QUICK, check_args, outcome_allowed, quick, span_failures


class LinkFailures(unittest.TestCase):
    def test_link_failure_table(self):
        for name, case in CASES.items():
            with self.subTest(name):
                r, relay, timeline = run_timed(case.script and [case.script], *check_args(),
                                               timeout=30 * fr.HANG_GUARD_SCALE)
                self.assertTrue(outcome_allowed(case, r.status, r.stdout), r)
                self.assertEqual(r.stderr, "")
                if relay is not None:
                    self.assertEqual(relay.errors, [])
                    if case.connections is not None:
                        self.assertEqual(len(relay.connections), case.connections)
                    if case.close_code is not None:
                        self.assertEqual(relay.connections[0].close_code, case.close_code)
                failures, measured = span_failures(case.spans, timeline)
                print("%s: %s" % (name, ", ".join("%s -> %s %.4f s" % (span.first, span.then,
                                                                         seconds)
                                                  for span, seconds in measured)),
                      file=sys.stderr)
                self.assertEqual(failures, [], r)
                self.assertTrue(measured or not timeline.watched, timeline)

    def test_opening_within_the_pause_is_waited_for(self):
        # The relay replies 150 ms after the opening request; the pause ends when the
        # connection opens, not after its 600 ms (the rule every run keeps: the request
        # follows the reply at once).
        r, relay, timeline = run_timed([fr.delayed_opening(0.15)], "-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (1, "slow opening"), r)
        self.assertGreaterEqual(timeline.between("opening1", "request1"), 0.15, timeline)
        failures, measured = span_failures(
            [quick("reply1", "request1"), quick("answer1", "close1"), quick("end1", "output")],
            timeline)
        self.assertEqual(failures, [], r)


class LinkEnds(unittest.TestCase):
    def test_an_ended_link_counts_like_an_expired_wait(self):
        # The first attempt's link ends; the second attempt's answer is the result, and it
        # follows the first's end at once.
        r, relay, timeline = run_timed([fr.closing_after_request(1011, b"overloaded"),
                                        fr.status0(1, "second try")],
                                       "-G", "S", "-C", "c", "-t", "2")
        self.assertEqual((r.status, r.stdout), (1, "second try"), r)
        self.assertEqual(len(relay.connections), 2)
        failures, _ = span_failures([quick("end1", "syn2"), quick("answer2", "close2"),
                                     quick("end2", "output")], timeline)
        self.assertEqual(failures, [], r)

    def test_trace_of_an_ended_link(self):
        with FakeRelay(fr.dropping_after_request()):
            r = run_check("-D", "-G", "S", "-C", "c", "-t", "2")
        self.assertEqual(r.status, 3, r)
        self.assertEqual(r.stdout.count(trace("data link ended")), 2, r)
        self.assertNotIn(KEPT["tracePrefix"] + KEPT["traceTimeout"], r.stdout)
        rule = trace(KEPT["traceRule"])
        self.assertIn(rule + fr.link_lost_text("End of File") + rule, r.stdout)


# The memory bound of a check: three times the largest message the relay sends (the library
# holds the message, JsonCpp's tree a copy of a long output, and the output read from it), plus
# 16 MiB for the program, its two threads and the tree's nodes.
MESSAGE_COPIES = 3
MEMORY_ROOM = 16 << 20
# What a check may take beyond its worst case (two attempts of the request pause, the answer
# wait and the closing handshake's time limit), from the relay's first opening request to the
# check's exit: the wake-ups after each of those waits and the exit (a relay that floods pings
# and never reads takes each wait to its end), on a loaded machine; under qemu-user, where
# every step is translated, the hang guards' multiple of it.
WORST_CASE_SLACK = 1.5 * fr.HANG_GUARD_SCALE


class HostileRelays(unittest.TestCase):
    def test_memory_and_time_are_bounded_whatever_the_relay_sends(self):
        # (name, script, -t, largest message, status, stdout); a number for stdout is the
        # length of a long output of "x"s, which must come through whole. The kernel's figure
        # includes what the test itself held at its peak before (see run_check_measured): the
        # case with the smallest bound comes first.
        refused = (3, fr.BAD_STATUS_TEXT)
        cases = [
            ("pings without reading", fr.ping_flood(), "0", 0, 3, fr.timeout_text(0)),
            ("32 MB output", fr.sending_huge("output"), "10", fr.MAX_MESSAGE, 0,
             fr.long_output_length()),
            ("output in 64-byte fragments", fr.fragmented_output(piece=64), "10",
             fr.MAX_MESSAGE, 0, fr.long_output_length(piece=64)),
            ("32 MB output of escapes", fr.sending_huge("escapes"), "10", fr.MAX_MESSAGE, 0,
             (2 * fr.escaped_output_count(), fr.escaped_output_count())),
        ]
        # A search over the shapes that cost a JSON reader more than their text, each at the
        # message limit with sizes drawn from a seed: in a member the check does not read it
        # leaves the answer readable; as the status or the output (a container, a long number)
        # it is unreadable, or, as an output that holds a number this JsonCpp refuses, breaks
        # the answer off before the output ended. None may take the check past its bound.
        # Searched where the bound is measured as the check's own: not under a sanitizer (whose
        # memory is not the check's) nor under qemu-user (whose translation makes each 32 MB
        # answer cost far longer, and whose figure is the emulator's too).
        searched = not (os.environ.get("VORN_SANITIZED") or fr.EMULATED)
        for i, family in enumerate(fr.SHAPE_FAMILIES if searched else ()):
            for j, member in enumerate(("pad", "status", "output")):
                seed = 7 * i + j
                expected = {"pad": (0, "x"), "status": refused,
                            "output": {refused, (0, KEPT["emptyStdout"])}}[member]
                if member == "output" and family == "escapes":
                    continue  # a long output, above
                if isinstance(expected, set):
                    expected = (expected, None)
                # -t 20: the scan of 32 MB of brackets takes an unoptimised build seconds (4.7 s
                # for deep arrays at -O0 on an idle machine), and a busy machine some times that.
                cases.append(("%s as %s (seed %d)" % (family, member, seed),
                              fr.sending_pieces(lambda f=family, m=member, s=seed:
                                                fr.shaped_answer(f, m, s)),
                              "20", fr.MAX_MESSAGE, *expected))
        # A 32 MB answer must arrive within the answer wait for what its case tests (the
        # refusal, the memory) to be what happens: -t 2 leaves 3 s, which an unoptimised or
        # sanitized build on a busy machine can spend before the message is in. Those cases
        # wait at least as long as the whole 32 MB output (the first case) took to come in on
        # this machine, and are held to the worst case of the wait they were given. The long
        # outputs that must come through whole wait -t 10; under qemu-user, on a busy machine,
        # half a million fragments take longer than that, so there the wait that lets them in
        # allows for the emulator as the hang guards do.
        arrival = 0
        # Under qemu-user the kernel counts the emulator's own memory in the check's; measured
        # here, before the cases make this process large.
        emulator = fr.emulator_memory()
        for name, script, t, largest, status, stdout in cases:
            if largest and t == "2":
                t = str(max(2, math.ceil(arrival)))
            elif isinstance(stdout, (int, tuple)):
                t = str(int(t) * fr.HANG_GUARD_SCALE)
            with self.subTest(name):
                with FakeRelay(script) as relay:
                    r = run_check_measured("-G", "S", "-C", "c", "-t", t, timeout=120)
                if isinstance(stdout, int):
                    self.assertEqual((r.status, r.stdout_length, r.stdout_x),
                                     (status, stdout, stdout), r)
                    arrival = max(arrival, r.elapsed)
                elif isinstance(stdout, tuple):  # (length, "x"s)
                    self.assertEqual((r.status, r.stdout_length, r.stdout_x),
                                     (status, *stdout), r)
                elif isinstance(status, set):  # one of these outcomes
                    self.assertIn((r.status, r.stdout), status, r)
                else:
                    self.assertEqual((r.status, r.stdout), (status, stdout), r)
                self.assertEqual(relay.errors, [])
                # Every relay here opens at once: the request follows the reply at once.
                events = relay.connections[0].events
                most = bounds(int(t)).worst_case + WORST_CASE_SLACK
                print("%s: reply -> request %.4f s, opening -> exit %.3f s of %.1f s"
                      % (name, events["request"] - events["reply"],
                         r.exit_at - events["opening"], most), file=sys.stderr)
                self.assertLess(events["request"] - events["reply"], QUICK, events)
                self.assertLess(r.exit_at - events["opening"], most, r)
                if os.environ.get("VORN_SANITIZED"):
                    continue  # a sanitizer's shadow memory and quarantine are not the check's
                bound = MESSAGE_COPIES * largest + MEMORY_ROOM + emulator
                print("%s: peak RSS %.1f MiB, bound %.1f MiB"
                      % (name, r.maxrss / 2**20, bound / 2**20), file=sys.stderr)
                # The kernel reports at least what the test held when it started the check.
                self.assertLessEqual(r.maxrss, max(bound, r.floor),
                                     "peak RSS %.1f MiB, bound %.1f MiB: %r"
                                     % (r.maxrss / 2**20, bound / 2**20, r))


class EarlyEnds(unittest.TestCase):
    def test_early_end_is_clean_every_time(self):
        # The event-loop thread is still running when the process ends: never a crash, a
        # hang or a stray line.
        for i in range(60):
            r = run_check("-G", "S", "-C", "c", timeout=10)
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (3, SEND_ERROR + "Bad Connection\n", ""), "run %d: %r" % (i, r))

    def test_a_local_shortage_is_named(self):
        # With too few file descriptors the check cannot even make its socket: the line says
        # that this host ran out, not that the relay failed. How many a check needs depends on
        # the build (a sanitizer opens some of its own), so the limits run up to where the
        # check runs through.
        import subprocess
        if "undefined" in os.environ.get("VORN_SANITIZED", ""):
            # UBSan's check of a dynamic type makes a pipe of its own; without a descriptor
            # for it, it reports an "invalid vptr" in whatever the program does.
            self.skipTest("UBSan needs file descriptors of its own")
        shortages = 0
        with FakeRelay(fr.status0(0, "fine")):
            for limit in range(3, 40):
                p = subprocess.run(["sh", "-c", 'ulimit -n %d && exec "$0" -G S -C c' % limit,
                                    fr.CHECK_VORN], capture_output=True, text=True, timeout=30)
                if p.returncode == 127 or "shared librar" in p.stderr:
                    continue  # the loader itself ran out
                if fr.EMULATED and (p.returncode, p.stdout) == (1, ""):
                    continue  # qemu-user itself ran out before the check started
                if (p.returncode, p.stdout) == (0, "fine"):
                    break
                self.assertEqual((p.returncode, p.stdout),
                                 (3, "CHECK_VORN: out of a local resource: Too many open files\n"),
                                 (limit, p))
                shortages += 1
        self.assertGreater(shortages, 0, "no limit ran the check out of file descriptors")
        self.assertEqual((p.returncode, p.stdout), (0, "fine"), p)

    def test_early_end_while_the_connection_is_opening(self):
        # The library still works on the connection when the send is refused.
        with FakeRelay(silent_accept):
            for i in range(15):
                r = run_check("-G", "S", "-C", "c", timeout=10)
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (3, SEND_ERROR + "invalid state\n", ""), "run %d: %r" % (i, r))


if __name__ == "__main__":
    unittest.main()
