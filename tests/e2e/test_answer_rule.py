# SPDX-License-Identifier: Apache-2.0
"""How check_vorn reads the relay's answer, held to answer_model (a model of it written on
Python's json module) over thousands of generated answers, each sent by a relay to a real
check; and the model itself held to answers worked out by hand."""

import collections
import json
import os
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import answer_model
from answer_model import (BAD_STATUS, EMPTY_STDOUT, NOT_CONNECTED, NUMBER_LIMIT, TABLE, Answer,
                          Comment, expected, text)
from fake_relay import (CHECK_VORN, EMULATED, HANG_GUARD_SCALE, OP_BINARY, OP_TEXT, FakeRelay)

VERSION = os.environ.get("VORN_JSONCPP_VERSION", "1.9.5")
# Sanitized or emulated checks start and run many times slower: a seeded subset of the same
# answers. CMake passes the count (smaller for those builds and for -O0).
SLOW = bool(os.environ.get("VORN_SANITIZED") or EMULATED)
CASES = int(os.environ.get("VORN_ANSWER_RULE_CASES") or (1000 if SLOW else 10000))
TEXT_CASES = max(100, CASES // 20)
SEED = int(os.environ.get("VORN_ANSWER_RULE_SEED", "8259"))
# Checks at a time: two per processor this process may run on. On a 2-core machine 3 to 6
# at a time took about as long as each other, 8 longer; a check spends part of its life
# waiting on the relay, which runs in this process.
JOBS = int(os.environ.get("VORN_ANSWER_RULE_JOBS") or 2 * len(os.sched_getaffinity(0)))
CHECK_TIMEOUT = 30 * HANG_GUARD_SCALE
SHOWN = 25  # disagreements printed in full


def relay_for(sent):
    """A relay script: reads the request, answers it with sent[int(vorn_sn)], an (opcode,
    payload) pair, in one frame, then serves the close. A second attempt gets the same answer."""
    def script(c):
        c.open()
        request = json.loads(c.read_data())
        opcode, payload = sent[int(request["vorn_sn"])]
        c.send_frame(opcode, payload)
        c.serve_close()
    return script


def run_raw(index):
    """(exit status, standard output bytes) of a check whose request names answer `index`."""
    try:
        proc = subprocess.run([CHECK_VORN, "-G", str(index), "-C", "check_x"],
                              capture_output=True, timeout=CHECK_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return "no end within %d s" % CHECK_TIMEOUT, e.stdout or b""
    return proc.returncode, proc.stdout


def describe(answer, model, got):
    reading = answer_model.read(answer, VERSION)
    return ("  %r\n    break at %s, members %r\n    model: %r\n    check: %r"
            % (answer, reading.break_at, answer_model.shorten(repr(reading.members), 400),
               (model[0], answer_model.shorten(model[1])),
               (got[0], answer_model.shorten(got[1]))))


class Model(unittest.TestCase):
    """The model against answers worked out by hand."""

    def test_hand_worked_answers(self):
        bad = (3, BAD_STATUS)
        over = b"2." + b"0" * (NUMBER_LIMIT - 2)  # a whole number, NUMBER_LIMIT bytes long
        cases = [(Answer(t), bad) for t in TABLE] + [
            (b'{"status":0}', (0, EMPTY_STDOUT)),
            # Members that count before a break: the code and the output come through.
            (b'{"status":0,"return":2,"output":"x"} x', (2, b"x")),
            (b'{"status":0,"return":2.0,"output":"ab" x', (2, b"ab")),
            (b'{"status":0,"return":2,"output":"ab', (2, EMPTY_STDOUT)),
            (b'{"status":0,"return":2.5,"output":"ab"}', (2, b"ab")),
            (b'{"status":0,"return":2.5,"output":"ab"', bad),
            (b'{"status":0,"return":20e-1,"output":"ab"', (2, b"ab")),
            # The last of a name decides, broken or not.
            (b'{"status":0,"output":"a","return":1,"output":"b"', (1, b"b")),
            (b'{"status":0,"return":1,"output":"a","output":[', (1, EMPTY_STDOUT)),
            (b'{"status":3,"status":0,"return":1,"output":"a"}', (1, b"a")),
            (b'{"status":0,"return":1,"status":1}', bad),
            # Escapes as JsonCpp decodes them: a high surrogate takes any \u escape after it.
            (b'{"\\u0073tatus":0,"retur\\u006e":1,'
             b'"output":"\\ud83d\\ude00\\ud800\\u0041\\udc00\\u00e9"}',
             (1, b"\xf0\x9f\x98\x80\xf0\x90\x81\x81\xed\xb0\x80\xc3\xa9")),
            (b'{"x\\ud800":1,"status":0}', bad),
            (b'{"status":0,"return":3,"output":"o","x\\ud800y":1}', (3, b"o")),
            (b'{"status":0,"return":3,"output":"o\\ud800"}', (3, EMPTY_STDOUT)),
            (b'{"status":0,"output":"o\\ud800","return":3}', bad),
            (b'{"status":0,"output":"a\x00\n\x1f\xff\xc3"}', (0, b"a\x00\n\x1f\xff\xc3")),
            # The state, the code and the output converted.
            (b'{"status":3,"return":0,"output":"x"}', (3, NOT_CONNECTED)),
            (b'{"status":3.9}', (3, NOT_CONNECTED)),
            (b'{"status":null,"return":true,"output":-0}', (1, b"0")),
            (b'{"status":0,"return":false,"output":null}', (0, b"")),
            (b'{"status":"0","return":0,"output":"x"}', bad),
            (b'{"status":0,"return":-1,"output":"x"}',
             (3, b"CHECK_VORN: the relay's code -1 lies outside 0..255\nx")),
            (b'{"status":0,"return":2147483648,"output":"x"}', bad),
            (b'{"status":0,"return":-2147483647.9,"output":"x"}',
             (3, b"CHECK_VORN: the relay's code -2147483647 lies outside 0..255\nx")),
            (b'{"status":0,"return":-2147483648.9,"output":"x"}', bad),
            (b'{"status":0,"return":255.9,"output":"x"}', (255, b"x")),
            (b'{"status":0,"return":"2","output":"x"}', bad),
            (b'{"status":0,"return":1,"output":["x"]}', bad),
            (b'{"status":0,"return":' + over + b"}", (2, EMPTY_STDOUT)),
            (b'{"status":0,"return":' + over + b"0}", bad),
            (b'[{"status":0}]', bad),
            (b"", bad),
            # Comments stand for white space; a cut /* comment breaks the text at its /.
            (text('{"status"', Comment("/*", " c "), ':0,"return":', Comment("//", " */"),
                  '\n4,"output":"y"}', Comment("//", " end")), (4, b"y")),
            (Answer(b'{"status":0}/* c', [(12, 18, "/*")]), bad),
            (Answer(b'{"status":0,"return":5}/', [(23, 25, "/*")]), (5, EMPTY_STDOUT)),
            (Answer(b'{"status":0}//', [(12, 14, "//")]), (0, EMPTY_STDOUT)),
            (b'{"status":0}/', bad),
        ]
        for answer, result in cases:
            with self.subTest(answer=answer):
                self.assertEqual(expected(answer, "1.9.5"), result)

    def test_numbers_beyond_doubles_range_by_version(self):
        # Refused before 1.9.6, infinity since: a member holding one breaks an older reading.
        for answer, older, newer in [
            (b'{"status":0,"perf":1e999}', (3, BAD_STATUS), (0, EMPTY_STDOUT)),
            (b'{"status":0,"return":1,"output":"x","perf":[-1e400]}', (1, b"x"), (1, b"x")),
            (b'{"status":0,"return":1e999,"output":"x"}', (3, BAD_STATUS), (3, BAD_STATUS)),
            (b'{"status":1' + b"0" * 400 + b"}", (3, BAD_STATUS), (3, BAD_STATUS)),
        ]:
            with self.subTest(answer=answer):
                self.assertEqual((expected(answer, "1.9.5"), expected(answer, "1.9.6")),
                                 (older, newer))


class Differential(unittest.TestCase):
    """The check against the model, answer by answer."""

    def run_answers(self, sent, answers):
        """Runs a check for each answer (sent[i] is what the relay sends for answers[i]) and
        fails with every disagreement between the check and the model."""
        models = [expected(a, VERSION) for a in answers]
        started = time.monotonic()
        with FakeRelay(relay_for(sent)) as relay:
            with ThreadPoolExecutor(JOBS) as pool:
                results = list(pool.map(run_raw, range(len(answers))))
        elapsed = time.monotonic() - started
        self.assertEqual(relay.errors, [])
        wrong = [i for i, (m, r) in enumerate(zip(models, results)) if m != r]
        by_family = collections.Counter(answers[i].family for i in wrong)
        families = collections.Counter(a.family for a in answers)
        print("\n%d answers (JsonCpp %s) in %.1f s with %d checks at a time: %d disagreements"
              "\nfamilies: %s" % (len(answers), VERSION, elapsed, JOBS, len(wrong),
                                  ", ".join("%s %d" % f for f in sorted(families.items()))))
        if wrong:
            print("by family: %s" % dict(by_family.most_common()))
            for i in wrong[:SHOWN]:
                print(describe(answers[i], models[i], results[i]))
        self.assertEqual(len(wrong), 0, "%d of %d answers read otherwise than the model reads "
                         "them, first: %s" % (len(wrong), len(answers),
                                              describe(answers[wrong[0]], models[wrong[0]],
                                                       results[wrong[0]]) if wrong else ""))

    def test_binary_answers(self):
        answers = answer_model.generate(SEED, CASES)
        # The mix holds every family, and readable answers beside the BAD ones.
        families = {a.family.split("/")[-1] for a in answers}
        self.assertLessEqual(set(answer_model.FAMILIES), families)
        kinds = collections.Counter(expected(a, VERSION)[1] == BAD_STATUS for a in answers)
        self.assertGreater(min(kinds[True], kinds[False]), len(answers) // 5, kinds)
        self.run_answers([(OP_BINARY, a.data) for a in answers], answers)

    def test_text_answers(self):
        # As text frames, only answers that are valid UTF-8 (cuts at character boundaries).
        answers = [a for a in answer_model.generate(SEED + 1, 3 * TEXT_CASES)
                   if answer_model.valid_utf8(a.data)][:TEXT_CASES]
        self.assertEqual(len(answers), TEXT_CASES)
        self.run_answers([(OP_TEXT, a.data) for a in answers], answers)


if __name__ == "__main__":
    unittest.main()
