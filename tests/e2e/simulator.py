# SPDX-License-Identifier: Apache-2.0
"""vorn-relay-sim run by the tests: started on the fixed port, its log read as it comes,
stopped (or killed) at the end; and device tables written to scratch files."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

from fake_relay import HANG_GUARD_SCALE, HOST, PORT, RELAY_SIM, run_check


def wait_for_port(proc, deadline=10.0 * HANG_GUARD_SCALE, log=lambda: ""):
    """Waits until the simulator listens: a guard against a hang, no bound on its start (the
    largest table the limits allow takes seconds to load under qemu-user beside a hog)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("vorn-relay-sim ended: %r" % (log(),))
        try:
            socket.create_connection((HOST, PORT), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("vorn-relay-sim does not listen on %s:%d" % (HOST, PORT))


class Simulator:
    """vorn-relay-sim running until stop(); its log is read as it comes, so that a long log
    never fills the pipe and holds the simulator up."""

    def __init__(self, *args, program=RELAY_SIM):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stderr),
                                       daemon=True)
        self.reader.start()
        try:
            wait_for_port(self.proc, log=self.log)
        except Exception:
            self.__exit__()
            raise

    @classmethod
    def at(cls, program, *args):
        return cls(*args, program=program)

    def log(self):
        self.reader.join(0 if self.proc.poll() is None else 5)
        return "".join(self.lines)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        return self.proc.returncode, self.log()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()


def write_table(table):
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(table, f) if not isinstance(table, str) else f.write(table)
    f.close()
    return f.name


MOST_AT_ONCE = 50
LEAST_AT_ONCE = 4
# The CPU time, per core, that one wave of checks started together may take: well within the
# 600 ms that a check waits for its connection to open.
WAVE_SECONDS = 0.25


def checks_at_once(least=LEAST_AT_ONCE):
    """How many checks this machine runs at once within the opening pause. A check whose
    connection is not open 600 ms after it asked ends with the send error, as it must; fifty
    at once of a sanitizer build (about 90 ms of CPU each, against 5 ms) leave some of them
    there on two cores. That is the machine, not the fault a load test looks for, so the load
    follows what a check takes here, one after another, hogs and all. The timed checks ask
    for a device the table lacks: the simulator answers "not connected" at once, so each
    makes both attempts and no device's request count changes."""
    one = sum(run_check("-G", "PROBE", "-C", "c").elapsed for _ in range(5)) / 5
    cores = len(os.sched_getaffinity(0))
    return max(least, min(MOST_AT_ONCE, int(cores * WAVE_SECONDS / one)))
