# SPDX-License-Identifier: Apache-2.0
"""vorn-relay-sim on its own and check_vorn against it."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

from fake_relay import (BAD_STATUS_TEXT, EMULATED, HOST, NOT_CONNECTED_TEXT, PORT, RELAY_SIM,
                        requires, run_check, run_timed, timeout_text)
from simulator import Simulator, checks_at_once, write_table


class ChecksAgainstTheSimulator(unittest.TestCase):
    def test_built_in_table_shows_every_state(self):
        with Simulator() as sim:
            cases = [
                ("VRN-DEMO-0001", "check_ok", 0, "^OK - "),
                ("VRN-DEMO-0001", "check_disk", 1, r"^WARNING - .*\|data="),
                ("VRN-DEMO-0001", "check_temp", 2, r"^CRITICAL - .*\|temp="),
                ("VRN-DEMO-0001", "check_battery", 3, "^UNKNOWN - "),
                ("VRN-DEMO-0001", "check_load", 0, r"^OK - .*\|load1=.*\ncpu0: .*\ncpu1: .*\n$"),
                ("VRN-OFFLINE-0002", "check_ok", 3, "^" + NOT_CONNECTED_TEXT + "$"),
                ("VRN-NOBODY", "check_ok", 3, "^" + NOT_CONNECTED_TEXT + "$"),
                ("VRN-DEMO-0001", "no_such_command", 3, "^" + BAD_STATUS_TEXT + "$"),
            ]
            for serial, command, status, pattern in cases:
                with self.subTest(serial=serial, command=command):
                    r = run_check("-G", serial, "-C", command)
                    self.assertEqual(r.status, status, r)
                    self.assertRegex(r.stdout, pattern)
            status, log = sim.stop()
        self.assertEqual(status, 0, log)
        lines = log.splitlines()
        # One log line a request: the not-connected devices were asked twice.
        self.assertEqual(sum("sn=VRN-OFFLINE-0002" in line for line in lines), 2, log)
        self.assertEqual(sum("sn=VRN-NOBODY" in line for line in lines), 2, log)
        self.assertEqual(sum("command=no_such_command" in line for line in lines), 1, log)

    def test_slow_device_is_cut_off_by_the_request_timeout(self):
        table = write_table({"devices": {"S": {"commands": {
            "slow": {"return": 0, "output": "late", "delay_ms": 400},
            "quick": {"return": 2, "output": "CRIT", "delay_ms": 200}}}}})
        try:
            with Simulator("--devices", table, "--quiet") as sim:
                r = run_check("-G", "S", "-C", "slow", "-t", "0")
                self.assertEqual(r.status, 3, r)
                self.assertEqual(r.stdout, timeout_text(0))
                r, _, timeline = run_timed(None, "-G", "S", "-C", "quick", "-t", "1")
                self.assertEqual((r.status, r.stdout), (2, "CRIT"), r)
                # The device's 200 ms lie between the check's SYN and its line; where the wire
                # cannot be watched, within its whole run, which its start-up only lengthens.
                self.assertGreaterEqual(timeline.between("syn1", "output") if timeline.watched
                                        else r.elapsed, 0.2, timeline)
                status, log = sim.stop()
            self.assertEqual((status, log), (0, ""))
        finally:
            os.unlink(table)

    def test_an_answer_above_what_a_client_may_hold_comes_whole(self):
        # A client is held to 1 MiB queued, but one answer, however large, always goes out.
        output = "OK - big|" + "x" * (3 * 1024 * 1024)
        table = write_table({"devices": {"S": {"commands": {"big": {"return": 0,
                                                                    "output": output}}}}})
        try:
            with Simulator("--devices", table, "--quiet") as sim:
                r = run_check("-G", "S", "-C", "big")
                self.assertEqual((r.status, r.stdout == output), (0, True), r)
                self.assertEqual(sim.stop()[0], 0)
        finally:
            os.unlink(table)

    def test_many_checks_at_once_each_get_their_own_answer(self):
        devices = {"SN-%02d" % i: {"commands": {"c": {"return": i % 4, "output": "dev %d" % i,
                                                      "delay_ms": (i * 7) % 50}}}
                   for i in range(40)}
        table = write_table({"devices": devices})
        try:
            with Simulator("--devices", table, "--quiet") as sim:
                # Under an emulator a check's start alone takes a good part of the 600 ms a
                # check waits for its connection to open, and twenty at once on two cores
                # leave some of them past it, as they must: there, as many at once as the
                # machine opens within that pause, as the load test measures it, and at
                # least two.
                at_once = min(20, checks_at_once(least=2)) if EMULATED else 20
                with ThreadPoolExecutor(at_once) as pool:
                    results = list(pool.map(
                        lambda i: (i, run_check("-G", "SN-%02d" % i, "-C", "c")), range(40)))
                for i, r in results:
                    self.assertEqual((r.status, r.stdout), (i % 4, "dev %d" % i), r)
                self.assertEqual(sim.stop()[0], 0)
        finally:
            os.unlink(table)


class SimulatorItself(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([RELAY_SIM, *args], capture_output=True, text=True, timeout=10)

    def test_list_prints_a_table_it_can_read_back(self):
        r = self.run_sim("--list")
        self.assertEqual(r.returncode, 0, r)
        table = json.loads(r.stdout)
        self.assertFalse(table["devices"]["VRN-OFFLINE-0002"]["connected"])
        path = write_table(r.stdout)
        try:
            again = self.run_sim("--devices", path, "--list")
            self.assertEqual((again.returncode, again.stdout), (0, r.stdout))
        finally:
            os.unlink(path)

    def test_bad_table_files_end_with_status_2_and_name_the_place(self):
        cases = [
            ('{"devices": {"S": {"commands": {"c": {"return": "0", "output": ""}}}}}',
             r'devices\["S"\]\.commands\["c"\]\.return: expected an integer'),
            ('{"devices": {', "not valid JSON: Line 1, Column 14"),
            ("[]", "top level: expected an object"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = write_table(text)
                try:
                    r = self.run_sim("--devices", path)
                finally:
                    os.unlink(path)
                self.assertEqual(r.returncode, 2, r)
                self.assertRegex(r.stderr, "^vorn-relay-sim: device table " + path + ": " + message)
        r = self.run_sim("--devices", "/nonexistent/table.json")
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent/table.json: cannot be read", r.stderr)

    def test_bad_command_lines(self):
        for args in (["--listen", "127.0.0.1"], ["--listen", "localhost:80"],
                     ["--listen", "127.0.0.1:99999"], ["--bogus"], ["stray"]):
            with self.subTest(args=args):
                r = self.run_sim(*args)
                self.assertEqual(r.returncode, 1, r)
                self.assertNotEqual(r.stderr, "")

    def test_port_taken(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind((HOST, PORT))
        blocker.listen(1)
        try:
            r = self.run_sim()
        finally:
            blocker.close()
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("cannot listen on 127.0.0.1:3080", r.stderr)

    def test_stops_on_sigint_with_a_client_connected(self):
        with Simulator("--quiet") as sim:
            idle = socket.create_connection((HOST, PORT))
            sim.proc.send_signal(signal.SIGINT)
            # The client gets 2 s to answer the close, then the simulator ends; one that
            # waited for the client would wait out the 30 s idle limit. 15 s: a
            # ThreadSanitizer build beside a CPU hog on each core took more than 5.
            sim.proc.wait(timeout=15)
            idle.close()
        self.assertEqual(sim.proc.returncode, 0)

    @requires(shutil.which("strace"), "strace")
    def test_a_signal_as_soon_as_the_port_opens_stops_it_cleanly(self):
        # strace holds the simulator for two seconds right after its listen call: the port
        # already answers, and the signal comes before the simulator has gone any further.
        # (LeakSanitizer cannot inspect a process that strace traces.)
        asan = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        with Simulator("-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=" + asan, "-e",
                       "trace=listen", "-e", "inject=listen:delay_exit=2000000", RELAY_SIM,
                       "--quiet", program="strace") as traced:
            with open("/proc/%d/task/%d/children" % ((traced.proc.pid,) * 2)) as children:
                (simulator,) = children.read().split()
            os.kill(int(simulator), signal.SIGTERM)
            traced.proc.wait(timeout=10)
        self.assertEqual(traced.proc.returncode, 0, traced.log())

    def test_help(self):
        r = self.run_sim("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--devices FILE", r.stdout)

    def test_help_and_man_page_say_the_same_options_and_limits(self):
        help_text = self.run_sim("--help").stdout
        with open(MAN_PAGE) as f:
            man_page = f.read()
        for section in ("OPTIONS", "LIMITS"):
            with self.subTest(section):
                self.assertEqual(help_words(help_text, section), man_words(man_page, section))


MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "man",
                        "vorn-relay-sim.1")


def help_words(text, section):
    """The words of a section of --help: from its heading to the next heading."""
    lines = text.splitlines()
    start = lines.index(section) + 1
    end = next((i for i in range(start, len(lines)) if lines[i][:1] not in ("", " ")),
               len(lines))
    return " ".join(lines[start:end]).split()


def man_words(text, section):
    """The words of a section of a man page as a reader sees them: requests that only lay
    out the text give nothing, a bullet gives "-", font requests give their arguments (the
    alternating ones joined without a space), and escapes their characters."""
    words = []
    lines = text.splitlines()
    for line in lines[lines.index(".SH " + section) + 1:]:
        if line.startswith(".SH"):
            break
        if line.startswith("."):
            request, _, rest = line.partition(" ")
            args = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
            if request == ".IP":
                line = "-"
            elif request in (".B", ".I"):
                line = " ".join(args)
            elif request in (".BR", ".BI", ".IR", ".RB", ".RI", ".IB"):
                line = "".join(args)
            else:
                continue
        words += (line.replace("\\-", "-").replace("\\e", "\\").replace("\\(bu", "-")
                  .replace("\\&", "").split())
    return words


if __name__ == "__main__":
    unittest.main()
