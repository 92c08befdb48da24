# SPDX-License-Identifier: Apache-2.0
"""The hosts of bench/fleet: tests/e2e's fleet (a network namespace per host on one bridge,
each a FreshHost with the packages installed through overlays), made in parallel, with every
process of a host in a cgroup of that host's own, so that its CPU time and peak memory can be
read; and what the run reads while it goes: Icinga 2's event stream, each relay host's TCP
connections, the machine's load average."""

import json
import os
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import fleet
from multihost import FreshHost, IcingaApi, wait_until

# cgroup v1 hierarchies the run makes its folders in: memory below the run's own memory
# cgroup (so that the machine's accounting of this session still holds what the hosts use),
# cpuacct below the root of its hierarchy.
MEMORY_ROOT = "/sys/fs/cgroup/memory"
CPUACCT_ROOT = "/sys/fs/cgroup/cpuacct"
# Hosts made at once: each one is a dpkg run of two packages in its overlays.
PARALLEL_SETUP = 8
# The relay port, in /proc/net/tcp's hexadecimal.
RELAY_PORT_HEX = "%04X" % 3080
TCP_STATES = {"01": "ESTAB", "02": "SYN-SENT", "03": "SYN-RECV", "04": "FIN-WAIT-1",
              "05": "FIN-WAIT-2", "06": "TIME-WAIT", "07": "CLOSE", "08": "CLOSE-WAIT",
              "09": "LAST-ACK", "0A": "LISTEN", "0B": "CLOSING"}


def _own_cgroup(controller):
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if controller in names.split(","):
                return path
    raise RuntimeError("no %s cgroup of this process" % controller)


class HostCgroups:
    """A memory and a cpuacct cgroup for each host of the run, made and removed by it."""

    def __init__(self, run_name):
        for root in (MEMORY_ROOT, CPUACCT_ROOT):
            if not os.path.isdir(root):
                raise RuntimeError("no cgroup v1 hierarchy at %s" % root)
        self.memory = os.path.join(MEMORY_ROOT, _own_cgroup("memory").lstrip("/"), run_name)
        self.cpuacct = os.path.join(CPUACCT_ROOT, run_name)
        self.made = []
        for folder in (self.memory, self.cpuacct):
            os.mkdir(folder)
            self.made.append(folder)

    def add(self, host):
        folders = (os.path.join(self.memory, host), os.path.join(self.cpuacct, host))
        for folder in folders:
            os.mkdir(folder)
            self.made.append(folder)
        return folders

    def mark(self, host):
        """Starts a host's measured time: its peak memory from now, its CPU time so far."""
        with open(os.path.join(self.memory, host, "memory.max_usage_in_bytes"), "w") as f:
            f.write("0")
        return self.cpu_seconds(host)

    def cpu_seconds(self, host):
        with open(os.path.join(self.cpuacct, host, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9

    def memory_figures(self, host):
        folder = os.path.join(self.memory, host)
        with open(os.path.join(folder, "memory.max_usage_in_bytes")) as f:
            peak = int(f.read())
        stat = {}
        with open(os.path.join(folder, "memory.stat")) as f:
            for line in f:
                key, value = line.split()
                stat[key] = int(value)
        return {"peak": peak, "rss": stat.get("total_rss", 0), "cache": stat.get("total_cache", 0)}

    def close(self):
        # A cgroup is removed once it holds no process; the hosts' processes have ended by
        # now, the last ones maybe a moment ago.
        for folder in reversed(self.made):
            deadline = time.monotonic() + 10
            while os.path.isdir(folder):
                try:
                    os.rmdir(folder)
                except OSError:
                    if time.monotonic() > deadline:
                        print("fleet: could not remove cgroup %s" % folder)
                        break
                    time.sleep(0.2)


class CgroupHost(FreshHost):
    """A FreshHost whose every process (daemons, scripts, the package's installation) starts
    in the host's own cgroups."""

    def __init__(self, name, work, deb, names, netns, cgroups):
        self.procs_files = [os.path.join(folder, "cgroup.procs") for folder in cgroups]
        super().__init__(name, work, deb, names, netns)

    def enter(self, command):
        return ["sh", "-c", 'for f in "$1" "$2"; do echo $$ > "$f"; done && shift 2 && '
                'exec "$@"', "sh", *self.procs_files, *super().enter(command)]

    @property
    def holder_pid(self):
        return self.holder.pid


class CgroupFleet(fleet.Fleet):
    """tests/e2e's Fleet of CgroupHosts, its hosts made PARALLEL_SETUP at a time."""

    def __init__(self, work, deb, hosts, cgroups, setup_sysctl=()):
        self.cgroups = cgroups
        super().__init__(work, deb, hosts, netns_commands=setup_sysctl, link_seconds=20)

    def _make_hosts(self, work, deb, with_sim):
        def make(item):
            number, name = item
            return name, CgroupHost(name, work, deb, self.names, self.namespaces[number],
                                    self.cgroups.add(name))
        with ThreadPoolExecutor(PARALLEL_SETUP) as pool:
            futures = [pool.submit(make, item) for item in enumerate(self.names)]
            for future in futures:
                try:
                    name, host = future.result()
                    self.hosts[name] = host
                except BaseException:
                    for other in futures:
                        other.cancel()
                    raise


def relay_connections(host):
    """A host's TCP sockets to or from the relay port, by state, read from its network
    namespace's /proc/net/tcp through a process in it (no program started)."""
    counts = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (host.holder_pid, table)) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if local.endswith(":" + RELAY_PORT_HEX) or remote.endswith(":" + RELAY_PORT_HEX):
                if state == "0A":
                    continue
                name = TCP_STATES.get(state, state)
                counts[name] = counts.get(name, 0) + 1
    return counts


class Sampler(threading.Thread):
    """Calls `sample` every `every` seconds until stopped; keeps what it returns with the
    time."""

    def __init__(self, sample, every):
        super().__init__(daemon=True)
        self.sample, self.every = sample, every
        self.samples = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.samples.append((time.time(), self.sample()))
            except Exception as error:  # a sample missed is said, not fatal
                self.samples.append((time.time(), {"error": str(error)}))
            self.stopping.wait(self.every)

    def stop(self):
        self.stopping.set()
        self.join(self.every + 5)


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


class EventStream(threading.Thread):
    """The master's /v1/events stream of CheckResult events, each written with the time it
    arrived to `path` and kept in `events`. Reconnects when the stream breaks (the gap is
    written down as such)."""

    # The API sends nothing while no check ends; at this size of fleet a minute without a
    # result is a broken stream.
    SILENCE = 60

    def __init__(self, api, path, queue):
        super().__init__(daemon=True)
        self.api, self.path, self.queue = api, path, queue
        self.events, self.breaks = [], []
        self.stopping = threading.Event()
        self.connected = threading.Event()

    def _open(self):
        import base64
        import http.client
        import ssl
        context = ssl.create_default_context(cafile=self.api.cafile)
        context.check_hostname = False
        context.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
        connection = http.client.HTTPSConnection(self.api.address, 5665, context=context,
                                                 timeout=self.SILENCE)
        body = json.dumps({"queue": self.queue, "types": ["CheckResult"]})
        auth = base64.b64encode(("%s:%s" % (self.api.user, self.api.password)).encode())
        connection.request("POST", "/v1/events", body=body, headers={
            "Accept": "application/json", "Content-Type": "application/json",
            "Authorization": "Basic " + auth.decode()})
        response = connection.getresponse()
        if response.status != 200:
            raise RuntimeError("/v1/events answered %d: %s" % (response.status,
                                                             response.read()[:500]))
        return connection, response

    def run(self):
        with open(self.path, "a") as out:
            while not self.stopping.is_set():
                try:
                    connection, response = self._open()
                    self.connected.set()
                    while not self.stopping.is_set():
                        line = response.readline()
                        if not line:
                            raise OSError("the stream ended")
                        if not line.strip():
                            continue
                        event = json.loads(line)
                        event["received"] = time.time()
                        self.events.append(event)
                        out.write(json.dumps(event) + "\n")
                    connection.close()
                except (OSError, ValueError, RuntimeError) as error:
                    if self.stopping.is_set():
                        break
                    self.breaks.append((time.time(), str(error)))
                    out.write(json.dumps({"stream_break": time.time(), "why": str(error)}) +
                              "\n")
                    self.stopping.wait(1)

    def stop(self):
        self.stopping.set()
        self.join(self.SILENCE + 5)


def api_of(fleet_hosts, name, cafile, user, password):
    return IcingaApi(fleet_hosts.names[name], cafile, user, password)


def sim_table(serial, devices, delay_ms):
    """A device table of `devices` devices, each answering check_disk: every tenth WARNING,
    the others OK, after delays spread evenly from 0 to `delay_ms`."""
    table = {}
    for i in range(devices):
        full = 91 if i % 10 == 9 else 40
        code, word = (1, "WARNING") if full == 91 else (0, "OK")
        table[serial(i)] = {"connected": True, "commands": {"check_disk": {
            "return": code, "output": "%s - /data is %d%% full|data=%d%%;85;95;0;100\n" % (
                word, full, full),
            "delay_ms": delay_ms * i // max(devices - 1, 1)}}}
    return {"devices": table}


def wait_port(host, port, seconds):
    wait_until("port %d on %s" % (port, host.name), lambda: host.listens(port), seconds=seconds,
               interval=0.5)


def tcp_open(address, port):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


def quiet(*args):
    subprocess.run(list(args), capture_output=True)
