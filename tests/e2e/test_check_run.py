# SPDX-License-Identifier: Apache-2.0
"""check_vorn against the fake relay: the wire, the answers, the attempts and the trace."""

import json
import random
import re
import time
import unittest

from check_bounds import bounds
from fake_relay import (BAD_STATUS_TEXT, NOT_CONNECTED, NOT_CONNECTED_TEXT, OP_BINARY,
                        OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, FakeRelay, answer_with,
                        answering, answers_twice, frame, run_check, run_timed,
                        silent_after_request, status0, timeout_text)
from kept_texts import KEPT, trace
from link_cases import answer_waited, quick, span_failures

class Wire(unittest.TestCase):
    def test_opening_request_request_frame_and_close(self):
        with FakeRelay(status0(0, "fine")) as relay:
            r = run_check("-G", 'SN"\\1', "-C", "check_x", "-A", "-w 1", "-t", "9", "-p", "0")
        self.assertEqual((r.status, r.stdout), (0, "fine"), r)
        self.assertEqual(relay.errors, [])
        self.assertEqual(len(relay.connections), 1)
        con = relay.connections[0]
        lines = con.request_lines
        self.assertEqual(len(lines), 9, lines)
        self.assertEqual(lines[0], "GET / HTTP/1.1")
        self.assertEqual(lines[1], "Connection: Upgrade")
        self.assertEqual(lines[2], "Host: 127.0.0.1:3080")
        self.assertRegex(lines[3], r"^Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==$")
        self.assertEqual(lines[4:8], ["Sec-WebSocket-Protocol: IVRAX-check",
                                      "Sec-WebSocket-Version: 13", "Upgrade: websocket",
                                      "User-Agent: WebSocket++/0.8.2"])
        self.assertEqual(lines[8], "")
        # One masked, final text frame with the five members, then the close with 1000.
        data = [(op, p, m) for op, p, m in con.frames if op != OP_CLOSE]
        self.assertEqual(len(data), 1)
        opcode, payload, masked = data[0]
        self.assertEqual(opcode, OP_TEXT)
        self.assertTrue(masked)
        self.assertEqual(json.loads(payload), {"vorn_sn": 'SN"\\1', "command": "check_x",
                                               "options": "-w 1", "timeout": 9, "priority": 0})
        self.assertEqual(con.close_code, 1000)
        self.assertTrue(con.tcp_closed_by_client)

    def test_settings_reach_the_relay_as_written_or_not_at_all(self):
        # Python's own UTF-8 decoder is the model: what it takes reaches the relay byte for
        # byte; what it refuses ends the check as UNKNOWN before anything is sent.
        samples = [
            "caf\u00e9 au lait", "\u03b1\u03b2\u03b3", "\u043f\u0440\u0438\u0432\u0435\u0442",
            "\u0645\u0631\u062d\u0628\u0627", "\u05e9\u05dc\u05d5\u05dd", "\u0928\u092e\u0938\u094d\u0924\u0947",
            "\u6f22\u5b57", "\ud55c\uae00", "e\u0301", "\U0001f600", "\U0010ffff", "\uffff",
            "\ufeffbom", "\u0080\u07ff\u0800\ud7ff\ue000\U00010000",
        ]
        cases = [s.encode() for s in samples] + [
            b"-w 70\xb0 -c 90", b"caf\xe9 au lait", b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf",
            b"\xc2", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
            b"\xef\xbf", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
            b"\xfe", b"\xff", b"a\xf0\x9f\x98",
        ]
        # And bytes at random from those that start, continue or break a sequence.
        rng = random.Random(21)
        alphabet = b"a \x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xed\xee\xef\xf0\xf1\xf4\xf5\xff"
        cases += [bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
                  for _ in range(120)]
        for i, setting in enumerate(cases):
            option = ("-G", "-C", "-A")[i % 3]
            words = {"-G": b"S", "-C": b"c", "-A": b"a"}
            words[option] = setting
            try:
                expected = setting.decode("utf-8")
            except UnicodeDecodeError:
                expected = None
            with self.subTest(setting=setting, option=option):
                with FakeRelay(status0(0, "fine")) as relay:
                    r = run_check(*[w for pair in words.items() for w in pair])
                if expected is None:
                    self.assertEqual((r.status, r.stdout),
                                     (3, "UNKNOWN%s%s is not valid UTF-8\n"
                                      % (KEPT["stateSeparator"], option)), r)
                    self.assertEqual(relay.connections, [])
                    continue
                self.assertEqual((r.status, r.stdout), (0, "fine"), r)
                request = json.loads(relay.connections[0].frames[0][1])
                name = {"-G": "vorn_sn", "-C": "command", "-A": "options"}[option]
                self.assertEqual(request[name].encode("utf-8"), setting)

    def test_keys_and_masks_are_new_each_time(self):
        with FakeRelay(NOT_CONNECTED) as relay:
            run_check("-G", "S", "-C", "c")
        keys = [c.request_lines[3] for c in relay.connections]
        self.assertEqual(len(keys), 2)
        self.assertNotEqual(keys[0], keys[1])
        # A request and a close on each of the two connections, each with a mask of its own.
        masks = [m for c in relay.connections for m in c.mask_keys]
        self.assertEqual(len(masks), 4, masks)
        self.assertEqual(len(set(masks)), 4, masks)

    def test_subprotocol_in_the_reply_does_not_matter(self):
        for protocol in ("IVRAX-check", None, "other-proto"):
            with self.subTest(protocol=protocol):
                with FakeRelay(answering('{"status":0,"return":1,"output":"w"}',
                                         protocol=protocol)):
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (1, "w"), r)


SECOND = '{"status":0,"return":2,"output":"second"}'


class Answers(unittest.TestCase):
    def test_exit_status_follows_the_code(self):
        # code in the answer -> exit status; outside 0..255 is UNKNOWN: a line that says so,
        # then the answer's text
        for code, status in [(0, 0), (1, 1), (2, 2), (3, 3), (7, 7), (254, 254), (255, 255),
                             (256, 3), (-1, 3), (2147483647, 3), (-2147483648, 3)]:
            with self.subTest(code=code):
                with FakeRelay(status0(code, "text %d\n" % code)):
                    r = run_check("-G", "S", "-C", "c")
                why = ("" if 0 <= code <= 255 else
                       "CHECK_VORN: the relay's code %d lies outside 0..255\n" % code)
                self.assertEqual((r.status, r.stdout), (status, why + "text %d\n" % code), r)
                self.assertEqual(r.stderr, "")

    def test_answer_forms(self):
        ok = '{"status":0,"return":2,"output":"CRIT|t=1"}'

        def fragmented(c):
            c.open()
            c.read_data()
            c.send_frame(OP_TEXT, ok[:5], fin=False)
            c.send_frame(OP_CONT, ok[5:20], fin=False)
            c.send_frame(OP_CONT, ok[20:])
            c.serve_close()

        def after_ping(c):
            c.open()
            c.read_data()
            c.send_frame(OP_PING, b"hb")
            c.send_frame(OP_TEXT, ok)
            c.serve_close()

        def byte_by_byte(c):
            c.read_request()
            c.reply()
            c.read_data()
            for b in frame(OP_TEXT, ok):
                c.send_raw(bytes([b]))
                time.sleep(0.001)
            c.serve_close()

        for name, script in [("binary", answering(ok, opcode=OP_BINARY)),
                             ("fragmented", fragmented), ("after a ping", after_ping),
                             ("byte by byte", byte_by_byte)]:
            with self.subTest(name):
                with FakeRelay(script) as relay:
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (2, "CRIT|t=1"), r)
                if name == "after a ping":
                    self.assertIn((OP_PONG, b"hb", True), relay.connections[0].frames)

    def test_answer_table_end_to_end(self):
        for answer, status, stdout in [
            ('{"status":0}', 0, KEPT["emptyStdout"]),
            ('{"status":0,"return":7,"output":""}', 7, ""),
            ('{"status":1,"return":0,"output":"x"}', 3, BAD_STATUS_TEXT),
            ("", 3, BAD_STATUS_TEXT),
            ("not json", 3, BAD_STATUS_TEXT),
            ('[1,2]', 3, BAD_STATUS_TEXT),
            ('{"status":"0"}', 3, BAD_STATUS_TEXT),
            ('{"status":0,"output":["x"]}', 3, BAD_STATUS_TEXT),
            ("[" * 50000, 3, BAD_STATUS_TEXT),
            # A code that could not be read is no state, least of all OK.
            ('{"status":0,"output":"CRITICAL - disk full","return":1e999}', 3, BAD_STATUS_TEXT),
            ('{"status":0,"output":"CRITICAL - disk full","return":1', 3, BAD_STATUS_TEXT),
        ]:
            with self.subTest(answer=answer[:40]):
                with FakeRelay(answering(answer)) as relay:
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (status, stdout), r)
                self.assertEqual(len(relay.connections), 1)

    def test_message_with_the_opening_reply_is_not_the_answer(self):
        # A greeting or a stale answer in the same write as the 101 came before the request:
        # the check must report the answer to its own request.
        for greeting in ('{"status":0,"return":0,"output":"stale"}', "hello"):
            def script(c, greeting=greeting):
                c.read_request()
                c.reply(tail=frame(OP_TEXT, greeting))
                c.read_data()
                c.send_frame(OP_TEXT, '{"status":0,"return":2,"output":"the answer"}')
                c.serve_close()

            with self.subTest(greeting=greeting):
                with FakeRelay(script) as relay:
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (2, "the answer"), r)
                self.assertEqual((relay.errors, len(relay.connections)), ([], 1))

    def test_second_message_cannot_tear_the_answer(self):
        # Two answers back to back: the check reports the first, its code with its text, and
        # nothing of the second.
        first = '{"status":0,"return":1,"output":"first"}'
        second = '{"status":0,"return":2,"output":"second"}'

        for i in range(20):
            with FakeRelay(answers_twice(first, second)):
                r = run_check("-G", "S", "-C", "c")
            self.assertEqual((r.status, r.stdout), (1, "first"), "run %d: %r" % (i, r))

    def test_the_first_answer_is_the_answer(self):
        # Whatever follows the answer in the same write, however the two threads meet, the
        # check reports the first answer and nothing of what came after it.
        first = '{"status":0,"return":1,"output":"first"}'
        followers = [("second answer", [SECOND]), ("stray text", ["x"]),
                     ("bad status", ['{"status":1}']),
                     ("three more", ["x", '{"status":0}', '{"status":3}'])]
        for name, follower in followers:
            # The answer and its followers go out in one write.
            data = b"".join(frame(OP_TEXT, text) for text in [first] + follower)
            with self.subTest(name):
                for i in range(25):
                    with FakeRelay(answer_with(data)) as relay:
                        traced = i % 5 == 0  # the trace must not change the outcome
                        r = run_check("-G", "S", "-C", "c", *(["-D"] if traced else []))
                    # Traced, the output stands between the two "======" lines.
                    rule = trace(KEPT["traceRule"])
                    stdout = r.stdout.partition(rule)[2] if traced else r.stdout
                    expected = ("first" + rule + trace(KEPT["traceCode"] + "1") if traced
                                else "first")
                    self.assertEqual((r.status, stdout), (1, expected), "run %d: %r" % (i, r))
                    self.assertEqual((relay.errors, len(relay.connections)), ([], 1))


class Attempts(unittest.TestCase):
    def test_not_connected_then_answer(self):
        with FakeRelay(NOT_CONNECTED, status0(1, "second try")) as relay:
            r = run_check("-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (1, "second try"), r)
        self.assertEqual(len(relay.connections), 2)
        requests = [[p for op, p, m in c.frames if op == OP_TEXT] for c in relay.connections]
        self.assertEqual(len(requests[0]), 1)
        self.assertEqual(requests[0], requests[1])
        self.assertEqual([c.close_code for c in relay.connections], [1000, 1000])

    def test_not_connected_twice(self):
        with FakeRelay(NOT_CONNECTED) as relay:
            r = run_check("-G", "S", "-C", "c")
        self.assertEqual((r.status, r.stdout), (3, NOT_CONNECTED_TEXT), r)
        self.assertEqual(len(relay.connections), 2)

    def test_not_connected_text_is_compared_whole(self):
        for output, attempts in [(NOT_CONNECTED_TEXT, 2), (NOT_CONNECTED_TEXT + "\n", 1),
                                 (NOT_CONNECTED_TEXT.upper(), 1)]:
            with self.subTest(output=output):
                with FakeRelay(status0(0, output)) as relay:
                    r = run_check("-G", "S", "-C", "c")
                self.assertEqual((r.status, r.stdout), (0, output), r)
                self.assertEqual(len(relay.connections), attempts)

    def test_timeouts(self):
        # (-t, scripts, status, stdout, the spans of each attempt): a wait of t + 1 s per
        # attempt, counted from the request to the check's close; an answer closed at once;
        # the second attempt right after the first.
        def waits(t, connection):
            return answer_waited(connection, bounds(int(t)).answer_wait)
        cases = [
            # Two waits of 1 s; a third attempt shows in the connection count.
            ("0", [silent_after_request], 3, timeout_text(0), [waits("0", 1), waits("0", 2)]),
            ("0", [silent_after_request, status0(2, "late ok")], 2, "late ok",
             [waits("0", 1), quick("answer2", "close2")]),
            ("0", [NOT_CONNECTED, silent_after_request], 3, timeout_text(0),
             [quick("answer1", "close1"), waits("0", 2)]),
            # No wait at all: a wait of a second per attempt would take 2 s.
            ("-1", [silent_after_request], 3, timeout_text(-1),
             [quick("request1", "close1"), quick("request2", "close2")]),
        ]
        for t, scripts, status, stdout, spans in cases:
            with self.subTest(t=t, n=len(scripts), stdout=stdout):
                r, relay, timeline = run_timed(scripts, "-G", "S", "-C", "c", "-t", t)
                self.assertEqual((r.status, r.stdout), (status, stdout), r)
                self.assertEqual(len(relay.connections), 2)
                self.assertEqual([c.close_code for c in relay.connections], [1000, 1000])
                failures, _ = span_failures(
                    spans + [quick("end1", "syn2"), quick("end2", "output")], timeline)
                self.assertEqual(failures, [], r)

    def test_late_answer_after_the_wait(self):
        # The answer comes half a second after the 1 s wait ended, while the check closes: it
        # must neither be taken nor hold up the teardown, which ends as soon as the relay
        # answers the close.
        def late(c):
            c.open()
            c.read_data()
            time.sleep(1.5)
            c.send_frame(OP_TEXT, '{"status":0,"return":0,"output":"late"}', "answer")
            c.serve_close()

        r, relay, timeline = run_timed([late], "-G", "S", "-C", "c", "-t", "0")
        self.assertEqual((r.status, r.stdout), (3, timeout_text(0)), r)
        wait = bounds(0).answer_wait
        failures, _ = span_failures(
            [answer_waited(1, wait), quick("end1", "syn2"), answer_waited(2, wait),
             quick("end2", "output")],
            timeline)
        self.assertEqual(failures, [], r)


class Trace(unittest.TestCase):
    def test_trace_order(self):
        # The trace texts, misspellings included, stay byte for byte: src/core/check_texts.hpp says
        # why; they come from the tests' table (kept_texts.py).
        answer = '{"status":0,"return":1,"output":"W|p=1"}'
        with FakeRelay(answering(answer)):
            r = run_check("-D", "-G", "S", "-C", "c")
        self.assertEqual(r.status, 1, r)
        request = ('{\n\t"command" : "c",\n\t"options" : "",\n\t"priority" : 5,\n'
                   '\t"timeout" : 60,\n\t"vorn_sn" : "S"\n}\n')
        uri = "ws://127.0.0.1:3080"
        expected = "".join(trace(text) for text in [
            KEPT["traceDebugOn"], KEPT["traceTarget"], KEPT["traceCreation"],
            KEPT["traceConnection"] + uri, KEPT["startConnect"] + uri, KEPT["endConnect"],
            KEPT["traceConnection"] + uri, KEPT["send"] + request, KEPT["message"] + answer,
            KEPT["messageEnd"], KEPT["traceAnswered"], KEPT["startClosing"],
            KEPT["closingError"] + "<closed>", KEPT["traceOutput"], KEPT["traceRule"]])
        expected += "W|p=1" + trace(KEPT["traceRule"]) + trace(KEPT["traceCode"] + "1")
        # The check run's close has already taken the connection out of the open state; by
        # the time the destructor closes, the library may also have discarded it.
        stdout = re.sub("(%s)(invalid state|Bad Connection)\n" % re.escape(KEPT["closingError"]),
                        r"\1<closed>\n", r.stdout)
        self.assertEqual(stdout, expected)

    def test_no_trace_without_d(self):
        with FakeRelay(answering('{"status":0,"return":0,"output":"x"}')):
            r = run_check("-G", "S", "-C", "c")
        self.assertEqual(r.stdout, "x")


if __name__ == "__main__":
    unittest.main()
