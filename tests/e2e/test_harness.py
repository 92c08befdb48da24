# SPDX-License-Identifier: Apache-2.0
"""How the tests end the programs they start in sessions of their own (multihost.stop): what a
script left running in its session is ended even long after the script itself, and a program
that has since been given the script's pid, with a session of its own (a daemon of another
test, a PostgreSQL backend), is left alone."""
import os
import signal
import subprocess
import time
import unittest

from multihost import stop


def running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def ended_within(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class EndingASession(unittest.TestCase):
    def test_what_a_script_left_running_ends_with_its_session(self):
        script = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!"], stdout=subprocess.PIPE,
                                  text=True, start_new_session=True)
        left = int(script.stdout.readline())
        script.stdout.close()
        self.assertEqual(script.wait(10), 0)
        try:
            self.assertTrue(running(left))
            self.assertEqual(os.getpgid(left), script.pid)
            stop(script)
            self.assertTrue(ended_within(left), "the script's sleep still runs")
        finally:
            if running(left):
                os.kill(left, signal.SIGKILL)

    def test_a_program_given_an_ended_scripts_pid_is_left_alone(self):
        # The kernel gives an ended program's pid to a new process once its group has no
        # members left; here the ended script's record carries the pid of another session's
        # leader, as it would once the kernel had given it again.
        other = subprocess.Popen(["sleep", "60"], start_new_session=True)
        try:
            script = subprocess.Popen(["true"], start_new_session=True)
            self.assertEqual(script.wait(10), 0)
            script.pid = other.pid
            stop(script)
            time.sleep(0.2)
            self.assertIsNone(other.poll(), "the other session's program was ended")
        finally:
            other.kill()
            other.wait()


if __name__ == "__main__":
    unittest.main()
