# SPDX-License-Identifier: Apache-2.0
"""More than two hosts on one machine: a network namespace for each host, each joined by a
veth pair to one bridge in the test's own network namespace, with addresses from
198.18.0.0/15, the range set aside for network tests (198.18.1.0/24 here; the bridge itself
has 198.18.1.254, so that the test reaches every host). Nothing is routed anywhere else. On
each, a multihost.FreshHost: the machine's file system seen through overlays, the package
installed by dpkg, /etc/hosts naming every host. Everything started is ended, and the
namespaces and the bridge deleted, also when a test fails; namespaces that a killed run left
behind are removed by the next one."""

import os
import re
import socket
import subprocess

from multihost import FreshHost, _remove_namespace, run, wait_until

SUBNET = "198.18.1.%d"
BRIDGE_IP = SUBNET % 254
PREFIX = "vorn-fleet-"
# The simulator's package, where it is one of its own: installed on the hosts that name it.
SIM_DEB = os.environ.get("VORN_SIM_DEB", "")


def _remove_stale():
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name, pid in re.findall(r"^(%s(\d+)-\d+)\b" % PREFIX, listed, re.M):
        if not os.path.exists("/proc/%s" % pid):
            _remove_namespace(name)


def _refused_or_open(address):
    """Whether a host's address answers: a connection to a closed port is refused, not lost."""
    try:
        socket.create_connection((address, 9), timeout=0.5).close()
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    return True


def start_icinga(host, log):
    """Starts icinga2 on `host` as Debian's service does, once its configuration is valid."""
    host.run("icinga2 daemon -C")
    return host.start(["sh", "-c", "/usr/lib/icinga2/prepare-dirs /usr/lib/icinga2/icinga2 && "
                       "exec icinga2 daemon"], log)


class Fleet:
    """Hosts on one bridge: `hosts` maps each name to the last byte of its address. `hosts`
    of `with_sim` also get the simulator's package. `netns_commands` run in each host's
    network namespace once its link is up; `link_seconds` bound the wait for each link. Use
    as a context manager."""

    def __init__(self, work, deb, hosts, with_sim=(), netns_commands=(), link_seconds=10):
        _remove_stale()
        self.names = {name: SUBNET % last for name, last in hosts.items()}
        self.namespaces, self.hosts = [], {}
        self.bridge = "vbr%d" % os.getpid()
        try:
            self._make_network(netns_commands, link_seconds)
            self._make_hosts(work, deb, with_sim)
        except BaseException:
            self.close()
            raise

    def _make_network(self, netns_commands, link_seconds):
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "name", self.bridge, "type", "bridge")
        run("ip", "addr", "add", BRIDGE_IP + "/24", "dev", self.bridge)
        run("ip", "link", "set", self.bridge, "up")
        for number, (name, address) in enumerate(self.names.items()):
            netns = "%s%d-%d" % (PREFIX, os.getpid(), number)
            run("ip", "netns", "add", netns)
            self.namespaces.append(netns)
            near = "vf%dh%d" % (os.getpid(), number)
            run("ip", "link", "add", near, "type", "veth", "peer", "name", "eth0", "netns",
                netns)
            run("ip", "link", "set", near, "master", self.bridge, "up")
            for command in (["ip", "link", "set", "lo", "up"],
                            ["ip", "addr", "add", address + "/24", "dev", "eth0"],
                            ["ip", "link", "set", "eth0", "up"], *netns_commands):
                run("ip", "netns", "exec", netns, *command)
        for address in self.names.values():
            wait_until("the bridge's link to %s" % address,
                       lambda: _refused_or_open(address), seconds=link_seconds)

    def _make_hosts(self, work, deb, with_sim):
        for number, name in enumerate(self.names):
            self.hosts[name] = FreshHost(name, work, deb, self.names, self.namespaces[number])
            if name in with_sim:
                self._with_sim(self.hosts[name])

    @staticmethod
    def _with_sim(host):
        if host.run("command -v vorn-relay-sim || true").strip():
            return
        if not SIM_DEB or not os.path.exists(SIM_DEB):
            raise RuntimeError("no simulator package at VORN_SIM_DEB=%r" % SIM_DEB)
        host.run('dpkg -i "$1"', args=[os.path.abspath(SIM_DEB)])

    def __getitem__(self, name):
        return self.hosts[name]

    def close(self):
        for host in reversed(list(self.hosts.values())):
            host.close()
        for netns in self.namespaces:
            _remove_namespace(netns)
        subprocess.run(["ip", "link", "delete", self.bridge], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
