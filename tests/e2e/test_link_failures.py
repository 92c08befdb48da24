# SPDX-License-Identifier: Apache-2.0
"""check_vorn against relays that fail or misbehave on the WebSocket link."""

import unittest

from fake_relay import (OP_CLOSE, OP_TEXT, SEND_ERROR, FakeRelay, answer_with, bad_reply,
                        close_after_opening, delayed_opening, drop_after_opening, frame,
                        never_answers_close, raw_reply, run_check, silent_accept, startup_time,
                        timeout_text)

# The request pause is 600 ms. A check that must not wait it out has to end this much sooner
# than that past its own start-up time: enough to catch the pause on a busy machine.
QUICK = 0.45

class OpeningFailures(unittest.TestCase):
    def test_nothing_listening(self):
        r = run_check("-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (3, SEND_ERROR + "Bad Connection\n"), r)
        self.assertEqual(r.stderr, "")
        self.assertLess(r.elapsed - startup_time(), QUICK,
                        "the pause ends as soon as the connection failed")

    def test_opening_failures(self):
        # (name, script, expected line, whether the whole pause is waited out)
        cases = [
            ("silent after accept", silent_accept, "invalid state", True),
            ("not 101", bad_reply(status="403 Forbidden"), "Bad Connection", False),
            ("wrong accept", bad_reply(accept="AAAAAAAAAAAAAAAAAAAAAAAAAAA="), "Bad Connection",
             False),
            ("garbage reply", raw_reply(b"SSH-2.0-OpenSSH\r\n\r\n"), "Bad Connection", False),
            ("reply without upgrade", raw_reply(b"HTTP/1.1 101 OK\r\n\r\n"), "Bad Connection",
             False),
            ("half a reply", raw_reply(b"HTTP/1.1 101 Switching"), "invalid state", True),
            ("opening after 900 ms", delayed_opening(0.9), "invalid state", True),
        ]
        for name, script, error, whole_pause in cases:
            with self.subTest(name):
                with FakeRelay(script) as relay:
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (3, SEND_ERROR + error + "\n"), r)
                self.assertEqual(r.stderr, "")
                if whole_pause:
                    # The pause, and no second try of it.
                    self.assertGreaterEqual(r.elapsed, 0.6, r)
                    self.assertLess(r.elapsed - startup_time(), 1.15, r)
                else:
                    self.assertLess(r.elapsed - startup_time(), QUICK, r)
                self.assertEqual(len(relay.connections), 1)

    def test_opening_within_the_pause_is_waited_for(self):
        with FakeRelay(delayed_opening(0.15)):
            r = run_check("-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (1, "slow opening"), r)
        self.assertGreaterEqual(r.elapsed, 0.15)
        self.assertLess(r.elapsed - startup_time(), 0.15 + QUICK,
                        "the pause ends when the connection opens")

    def test_relay_ends_right_after_opening(self):
        # Whether the close is read before the request goes out is a race; both ends are
        # UNKNOWN: the send error, or two expired waits.
        for name, script in [("close frame", close_after_opening),
                             ("TCP end", drop_after_opening)]:
            with self.subTest(name):
                with FakeRelay(script):
                    r = run_check("-G", "S", "-C", "c", "-t", "0")
                self.assertEqual(r.status, 3, r)
                self.assertRegex(r.stdout, "^(%s(invalid state|Bad Connection)\n|%s)$"
                                 % (SEND_ERROR, timeout_text(0)))
                self.assertLess(r.elapsed, 6, r)


class AnswerFailures(unittest.TestCase):
    def test_answers_the_library_refuses(self):
        # Never handed to the response handler: both waits run out.
        cases = [
            ("invalid UTF-8", frame(OP_TEXT, b'{"status":0,"output":"\xff\xfe"}'), 1007),
            ("over 32000000 bytes", frame(OP_TEXT, b"{", length=32000001), 1009),
            ("masked server frame", frame(OP_TEXT, b'{"status":0}', mask=True), 1002),
        ]
        for name, data, code in cases:
            with self.subTest(name):
                with FakeRelay(answer_with(data)) as relay:
                    r = run_check("-G", "S", "-C", "c", "-t", "0")
                self.assertEqual((r.status, r.stdout), (3, timeout_text(0)), r)
                self.assertEqual(len(relay.connections), 2)
                self.assertEqual(relay.connections[0].close_code, code)
                self.assertLess(r.elapsed, 4, r)

    def test_relay_never_answers_the_close(self):
        with FakeRelay(never_answers_close) as relay:
            r = run_check("-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (0, "ok"), r)
        self.assertEqual(relay.connections[0].close_code, 1000)
        self.assertGreaterEqual(r.elapsed, 4.9, "the client waits its closing time limit")
        self.assertLess(r.elapsed, 7, r)

    def test_relay_ends_after_the_request(self):
        def drop(c):
            c.open()
            c.read_data()
            c.sock.close()
        with FakeRelay(drop) as relay:
            r = run_check("-G", "S", "-C", "c", "-t", "0")
        self.assertEqual((r.status, r.stdout), (3, timeout_text(0)), r)
        self.assertEqual(len(relay.connections), 2)


class EarlyEnds(unittest.TestCase):
    def test_early_end_is_clean_every_time(self):
        # The event-loop thread is still running when the process ends: never a crash, a
        # hang or a stray line.
        for i in range(60):
            r = run_check("-G", "S", "-C", "c", timeout=10)
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (3, SEND_ERROR + "Bad Connection\n", ""), "run %d: %r" % (i, r))

    def test_early_end_while_the_connection_is_opening(self):
        # The library still works on the connection when the send is refused.
        with FakeRelay(silent_accept):
            for i in range(15):
                r = run_check("-G", "S", "-C", "c", timeout=10)
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (3, SEND_ERROR + "invalid state\n", ""), "run %d: %r" % (i, r))

if __name__ == "__main__":
    unittest.main()
