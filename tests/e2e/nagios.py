# SPDX-License-Identifier: Apache-2.0
"""Debian's Nagios 4, headless, on a configuration of the test's own: command definitions,
services on one host, forced checks and the status file they end in."""

import os
import shutil
import subprocess
import time

NAGIOS = shutil.which("nagios4") or "/usr/sbin/nagios4"
HOST = "relay-host"

OBJECTS = """
define timeperiod {
    timeperiod_name  always
    alias            always
    sunday 00:00-24:00
    monday 00:00-24:00
    tuesday 00:00-24:00
    wednesday 00:00-24:00
    thursday 00:00-24:00
    friday 00:00-24:00
    saturday 00:00-24:00
}
define command {
    command_name  no_op
    command_line  /bin/true
}
define contact {
    contact_name                   nobody
    host_notifications_enabled     0
    service_notifications_enabled  0
    host_notification_period       always
    service_notification_period    always
    host_notification_options      n
    service_notification_options   n
    host_notification_commands     no_op
    service_notification_commands  no_op
}
define host {
    host_name             %(host)s
    address               %(address)s
    check_command         no_op
    max_check_attempts    1
    check_period          always
    notification_period   always
    contacts              nobody
}
"""

# No check runs unless forced: a scheduled one could run a service before its phase.
SERVICE = """
define service {
    host_name             %(host)s
    service_description   %(name)s
    check_command         %(command)s
    active_checks_enabled 0
    max_check_attempts    1
    check_interval        60
    retry_interval        60
    check_period          always
    notification_period   always
    contacts              nobody
}
"""

# Nagios' own time limits stay at their defaults, service_check_timeout among them (its
# default, and the value Debian's nagios.cfg sets): the shipped commands must fit them as they
# are.
SERVICE_CHECK_TIMEOUT = 60
# Nagios' core workers are processes of their own (nagios4 --worker SOCKET) that register
# with whichever Nagios listens on the query socket. Debian's default socket,
# /var/lib/nagios4/rw/nagios.qh, is one path for every Nagios on the machine, whatever its
# network namespace: of two started together, one takes over workers of the other, and a
# check such a worker runs meets the other namespace's port 3080 (nothing there: the send
# error in a few milliseconds), while the other Nagios is left without workers to run its
# checks. Each Nagios here has a socket of its own, in its folder.
MAIN = """
log_file=%(d)s/nagios.log
cfg_file=%(plugin_cfg)s
cfg_file=%(d)s/objects.cfg
object_cache_file=%(d)s/objects.cache
precached_object_file=%(d)s/objects.precache
resource_file=%(d)s/resource.cfg
status_file=%(d)s/status.dat
status_update_interval=1
query_socket=%(d)s/nagios.qh
nagios_user=root
nagios_group=root
check_external_commands=1
command_file=%(d)s/nagios.cmd
lock_file=%(d)s/nagios.lock
temp_file=%(d)s/nagios.tmp
temp_path=%(d)s
check_result_path=%(d)s/checkresults
retain_state_information=0
use_syslog=0
enable_notifications=0
execute_host_checks=0
"""


def read_status(path):
    """The servicestatus blocks of a Nagios status file, by service description."""
    services = {}
    block = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.endswith("{"):
                block = {"_type": line.split()[0]}
            elif line.strip() == "}" and block is not None:
                if block["_type"] == "servicestatus":
                    services[block["service_description"]] = block
                block = None
            elif block is not None and "=" in line:
                key, _, value = line.strip().partition("=")
                block[key] = value
    return services


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def force_and_wait(test, status, command_file, services, host=HOST, write=write_file,
                   seconds=60):
    """Forces a check of each service of `host` and returns the status blocks once all have a
    result from after the forcing, within `seconds`. `write(command_file, text)` hands Nagios
    the commands."""
    # Nagios stamps a check with the whole second it started in. The forcing waits for the
    # second after the services' latest result, so that a result from before the forcing can
    # never pass for the forced one; at most a second.
    before = read_status(status)
    latest = max([int(before[n].get("last_check", "0")) for n in services if n in before],
                 default=0)
    wait_end = time.monotonic() + 2
    while int(time.time()) <= latest:
        test.assertLess(time.monotonic(), wait_end, "a result stamped ahead of the clock: %d"
                        % latest)
        time.sleep(0.05)
    forced = int(time.time())
    write(command_file, "".join("[%d] SCHEDULE_FORCED_SVC_CHECK;%s;%s;%d\n" % (
        forced, host, name, forced) for name in services))
    deadline = time.monotonic() + seconds
    while True:
        found = read_status(status)
        done = [n for n in services if n in found and found[n].get("has_been_checked") == "1"
                and int(found[n].get("last_check", "0")) >= forced]
        if len(done) == len(services):
            return found
        test.assertLess(time.monotonic(), deadline, "checked so far: %r" % done)
        time.sleep(0.2)


class Nagios:
    """Debian's Nagios 4, headless, on a configuration of its own in folder `d`: the given
    command definitions, and the services {name: (check_command, ...)} on one host."""

    def __init__(self, test, d, user1, plugin_cfg, services, address="127.0.0.1"):
        self.test = test
        self.proc = None
        os.makedirs(os.path.join(d, "checkresults"))
        with open(os.path.join(d, "resource.cfg"), "w") as f:
            f.write("$USER1$=%s\n" % user1)
        with open(os.path.join(d, "objects.cfg"), "w") as f:
            f.write(OBJECTS % {"host": HOST, "address": address})
            for name, (command, *_rest) in services.items():
                f.write(SERVICE % {"host": HOST, "name": name, "command": command})
        self.cfg = os.path.join(d, "nagios.cfg")
        with open(self.cfg, "w") as f:
            f.write(MAIN % {"d": d, "plugin_cfg": plugin_cfg})
        self.status = os.path.join(d, "status.dat")
        self.command_file = os.path.join(d, "nagios.cmd")
        self.query_socket = os.path.join(d, "nagios.qh")
        verify = subprocess.run([NAGIOS, "-v", self.cfg], capture_output=True, text=True)
        test.assertEqual(verify.returncode, 0, verify.stdout[-3000:])

    def start(self):
        self.proc = subprocess.Popen([NAGIOS, self.cfg], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not all(map(os.path.exists, (self.status, self.command_file, self.query_socket))):
            self.test.assertLess(time.monotonic(), deadline, "Nagios did not start")
            self.test.assertIsNone(self.proc.poll(), "Nagios ended")
            time.sleep(0.1)

    def check(self, services, seconds=60):
        return force_and_wait(self.test, self.status, self.command_file, services,
                              seconds=seconds)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def assert_services(self, services, found):
        for name, (_command, state, output, long_output, perfdata) in services.items():
            with self.test.subTest(service=name):
                s = found[name]
                self.test.assertEqual(s["current_state"], str(state), s)
                self.test.assertEqual(s["plugin_output"], output, s)
                self.test.assertEqual(s["long_plugin_output"], long_output, s)
                self.test.assertEqual(s["performance_data"], perfdata, s)
