# SPDX-License-Identifier: Apache-2.0
"""vorn-relay-sim run by the tests: started on the fixed port, its log read as it comes,
stopped (or killed) at the end; and device tables written to scratch files."""

import json
import signal
import socket
import subprocess
import tempfile
import threading
import time

from fake_relay import HOST, PORT, RELAY_SIM


def wait_for_port(proc, deadline=5.0, log=lambda: ""):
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
