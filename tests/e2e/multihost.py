# SPDX-License-Identifier: Apache-2.0
"""Two hosts on one machine for the remote set-ups: the test's own network namespace is the
monitoring host (the master), and a network namespace made here is the relay host, joined by
a veth pair with addresses from 198.18.0.0/15, the range set aside for network tests. Nothing
is routed anywhere else. Everything started is ended, and the namespace deleted, also when a
test fails; namespaces that a killed run left behind are removed by the next one."""

import base64
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

import package_root
from fake_relay import signal_group

MASTER_IP = "198.18.0.1"
AGENT_IP = "198.18.0.2"
PREFIX = "vorn-agent-"


def wait_until(what, ready, seconds=30, interval=0.1):
    """Polls `ready` until it returns something true, for at most `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        result = ready()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("not ready after %d s: %s" % (seconds, what))
        time.sleep(interval)


def forced_results(answer, names, forced):
    """The services' last check results in the master's answer to a read-back of
    /v1/objects/services (its JSON text), by service name, once each of `names` has a result
    that ended at `forced` or later; None before that."""
    if "results" not in json.loads(answer):
        raise AssertionError("the read-back answered: " + answer)
    found = {}
    for item in json.loads(answer)["results"]:
        name = item["name"].split("!", 1)[1]
        result = item["attrs"]["last_check_result"]
        if name in names and result and result["execution_end"] >= forced:
            found[name] = result
    return found if len(found) == len(names) else None


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kwargs)


def listens(on_host, port):
    """Whether a program listens on TCP `port` of a host; `on_host` makes a command run there."""
    out = subprocess.run(on_host(["ss", "-Hltn", "sport = :%d" % port]), capture_output=True,
                         text=True).stdout
    return bool(out.strip())


def _remove_namespace(name):
    pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                          text=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    subprocess.run(["ip", "netns", "delete", name], capture_output=True)


class RelayHost:
    """The relay host: a network namespace joined to this one by a veth pair."""

    def __init__(self):
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in re.findall(r"^(%s(\d+))\b" % PREFIX, listed, re.M):
            if not os.path.exists("/proc/%s" % name[1]):
                _remove_namespace(name[0])
        self.name = PREFIX + str(os.getpid())
        self.processes = []
        run("ip", "netns", "add", self.name)
        try:
            near, far = "vm%d" % os.getpid(), "va%d" % os.getpid()
            run("ip", "link", "add", near, "type", "veth", "peer", "name", far, "netns",
                self.name)
            run("ip", "link", "set", "lo", "up")
            run("ip", "addr", "add", MASTER_IP + "/30", "dev", near)
            run("ip", "link", "set", near, "up")
            for command in (["ip", "link", "set", "lo", "up"],
                            ["ip", "addr", "add", AGENT_IP + "/30", "dev", far],
                            ["ip", "link", "set", far, "up"]):
                run(*self.inside(command))
            # The link is up once a TCP connection to a closed port is refused, not lost.
            wait_until("the veth link", self._link_answers, seconds=10)
        except BaseException:
            self.close()
            raise

    def _link_answers(self):
        try:
            socket.create_connection((AGENT_IP, 9), timeout=0.5).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        return True

    def inside(self, command):
        return ["ip", "netns", "exec", self.name, *command]

    def start(self, command, **kwargs):
        """Starts a program on the relay host, in a session of its own so that it and its
        children can be ended together."""
        proc = subprocess.Popen(self.inside(command), start_new_session=True, **kwargs)
        self.processes.append(proc)
        return proc

    def listens(self, port):
        return listens(self.inside, port)

    def close(self):
        for proc in self.processes:
            stop(proc)
        _remove_namespace(self.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop(proc, seconds=15):
    """Ends a process started in a session of its own, and its children: those left in its
    process group, long after it ended too, and never the group of a new program that has
    been given its pid since (signal_group)."""
    if proc.poll() is None:
        signal_group(proc, signal.SIGTERM)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            pass
    signal_group(proc, signal.SIGKILL)
    proc.wait()


class Icinga:
    """One Icinga 2 instance with folders of its own: nothing of the machine's /etc/icinga2
    or /var/lib/icinga2 is read or written."""

    def __init__(self, node, work):
        self.node = node
        self.dir = os.path.join(work, node)
        self.dirs = {}
        for const, sub in [("ConfigDir", "etc"), ("DataDir", "lib"), ("LogDir", "log"),
                           ("CacheDir", "cache"), ("SpoolDir", "spool"), ("InitRunDir", "run")]:
            self.dirs[const] = os.path.join(self.dir, sub)
            os.makedirs(self.dirs[const])
        os.makedirs(os.path.join(self.dirs["DataDir"], "certs"))
        self.proc = None
        self.password = None

    def defines(self):
        args = []
        for const, path in self.dirs.items():
            args += ["--define", "%s=%s" % (const, path)]
        return args + ["--define", "RunAsUser=root", "--define", "RunAsGroup=root"]

    def icinga2(self, *args):
        return run("icinga2", *args, *self.defines())

    def make_ca(self):
        self.icinga2("pki", "new-ca")
        return os.path.join(self.dirs["DataDir"], "ca", "ca.crt")

    def sign(self, other):
        """A certificate for `other`'s node name, signed by this instance's CA, in `other`'s
        certificate folder with the CA's certificate."""
        certs = os.path.join(other.dirs["DataDir"], "certs")
        key, csr, crt = (os.path.join(certs, other.node + ext) for ext in (".key", ".csr", ".crt"))
        self.icinga2("pki", "new-cert", "--cn", other.node, "--key", key, "--csr", csr)
        self.icinga2("pki", "sign-csr", "--csr", csr, "--cert", crt)
        with open(os.path.join(self.dirs["DataDir"], "ca", "ca.crt")) as src, \
                open(os.path.join(certs, "ca.crt"), "w") as dst:
            dst.write(src.read())

    def configure(self, text):
        self.config = os.path.join(self.dirs["ConfigDir"], "icinga2.conf")
        with open(self.config, "w") as f:
            f.write(text)

    def api_user(self):
        """The ApiUser object of a fresh password, made for this run only."""
        self.password = secrets.token_urlsafe(24)
        return 'object ApiUser "test" { password = "%s"\n permissions = [ "*" ] }\n' % (
            self.password)

    def start(self, host=None):
        command = ["icinga2", "daemon", "-c", self.config, *self.defines()]
        with open(os.path.join(self.dir, "daemon.log"), "w") as log:
            if host is None:
                self.proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                             start_new_session=True)
            else:
                self.proc = host.start(command, stdout=log, stderr=subprocess.STDOUT)

    def log(self):
        with open(os.path.join(self.dir, "daemon.log"), errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        if self.proc is not None:
            stop(self.proc)

    def rest(self, address):
        return IcingaApi(address, os.path.join(self.dirs["DataDir"], "certs", "ca.crt"), "test",
                         self.password, self.proc, self.log)


class IcingaApi:
    """Icinga 2's REST API at `address`, as an ApiUser, for a daemon `proc` whose log
    `log()` says why it ended."""

    def __init__(self, address, cafile, user, password, proc=None, log=lambda: ""):
        self.address, self.cafile, self.user, self.password = address, cafile, user, password
        self.proc, self.log = proc, log

    def api(self, method, path, body=None):
        context = ssl.create_default_context(cafile=self.cafile)
        context.check_hostname = False  # the address, not the node name; the CA is ours
        # Python 3.13's default context adds X.509 strict checks, which refuse Icinga's
        # certificates ("Missing Authority Key Identifier"); icinga2 and curl take them.
        context.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
        request = urllib.request.Request(
            "https://%s:5665%s" % (self.address, path), method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Accept": "application/json",
                     "Authorization": "Basic " + base64.b64encode(
                         ("%s:%s" % (self.user, self.password)).encode()).decode()})
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return json.load(response)

    def wait_for_api(self, seconds=60):
        def answers():
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("icinga2 ended:\n%s" % self.log())
            try:
                return self.api("GET", "/v1/status/IcingaApplication")
            except OSError:
                return None
        wait_until("the API at %s" % self.address, answers, seconds=seconds, interval=0.2)

    def wait_connected(self, endpoint, seconds=60):
        """Waits until `endpoint` is connected and its connection's first sync is over: while
        icinga2 still syncs an endpoint it drops the commands it sends there, and holds the
        check back as if one had gone out."""
        def connected():
            try:
                found = self.api("GET", "/v1/objects/endpoints")["results"]
            except OSError:
                return False  # icinga2 restarting (a deployment, a configuration change)
            return any(e["attrs"]["connected"] and not e["attrs"]["syncing"] for e in found
                       if e["attrs"]["name"] == endpoint)
        wait_until("the connection to %s" % endpoint, connected, seconds=seconds, interval=0.2)

    def check_services(self, names, seconds=60):
        """Forces a check of each service now and returns each one's attributes once its
        result is newer than the forcing."""
        forced = time.time()
        for name in names:
            self.api("POST", "/v1/actions/reschedule-check",
                     {"type": "Service", "force": True,
                      "filter": 'service.name == "%s"' % name})

        def done():
            found = {}
            for item in self.api("GET", "/v1/objects/services")["results"]:
                attrs = item["attrs"]
                result = attrs.get("last_check_result")
                if attrs["name"] in names and result and result["execution_end"] >= forced:
                    found[attrs["name"]] = attrs
            return found if len(found) == len(names) else None
        return wait_until("results of %s" % ", ".join(names), done, seconds=seconds,
                          interval=0.2)


def work_folder():
    folder = tempfile.TemporaryDirectory(prefix="vorn-hosts-")
    # icinga2 reads its files as root here; the package root must be readable all the same.
    os.chmod(folder.name, 0o755)
    return folder


class FreshHost:
    """A host of its own with the package installed, for the README's blocks as printed: a
    private mount namespace (in the relay host's network namespace, or the test's) in which
    /etc, /usr, /var and /run are the machine's seen through overlays, so that whatever the
    blocks and the daemons write (/etc/icinga2, /var/lib/icinga2, /etc/nagios/nrpe.d, ...)
    lands in the test's folder and nothing of the machine changes. The package is installed
    there by dpkg, as an admin installs it (its dependencies checked, its conffiles
    registered), and /etc/hosts names both hosts. `deb` is the check's package, installed with
    the simulator's package beside it (package_root.simulator_beside: the tests start the
    simulator on their hosts), or a list of the packages to install, those alone.

    With `root`, the host is that root file system instead of the machine's (a root of
    another Debian release or architecture, made by scripts/release-root): the overlays lie
    on its folders, it gets /proc, /sys, /dev and a /tmp of its own, and everything on the
    host runs chrooted there, its programs those of the root's architecture (under qemu-user
    for another one). The root itself is not changed."""

    OVERLAID = ("etc", "usr", "var", "run")
    MARK = "check_vorn-test-host"

    def __init__(self, name, work, deb, names, netns=None, root=None):
        self.name = name
        self.dir = os.path.join(work, name)
        base = os.path.abspath(root) if root else "/"
        upper = os.path.join(self.dir, "upper")
        for top in self.OVERLAID:
            os.makedirs(os.path.join(upper, top))
            os.makedirs(os.path.join(self.dir, "work", top))
        debs = [deb, package_root.simulator_beside(deb)] if isinstance(deb, str) else list(deb)
        if root:
            # The packages where the host sees them, put there before the overlays are made.
            os.makedirs(os.path.join(upper, "var/tmp"))
            for path in debs:
                shutil.copy(path, os.path.join(upper, "var/tmp"))
            debs = [os.path.join("/var/tmp", os.path.basename(path)) for path in debs]
        hosts_file = os.path.join(base, "etc/hosts")
        with open(hosts_file if os.path.exists(hosts_file) else "/etc/hosts") as f:
            hosts = f.read()
        # Seen only through the overlays: enter() runs nothing where it is missing.
        with open(os.path.join(upper, "etc", self.MARK), "w") as f:
            f.write(name + "\n")
        with open(os.path.join(upper, "etc", "hosts"), "w") as f:
            f.write(hosts + "".join("%s %s\n" % (ip, host) for host, ip in names.items()))
        mounts = " && ".join(
            "mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s" % (
                os.path.join(base, top), os.path.join(upper, top),
                os.path.join(self.dir, "work", top), os.path.join(base, top))
            for top in self.OVERLAID)
        hold = "echo ready && exec sleep infinity"
        if root:
            # The root a mount point of its own, as `ip netns exec` in it needs.
            mounts = ("mount --bind {0} {0} && {1} && mount -t proc proc {0}/proc && "
                      "mount --rbind /sys {0}/sys && mount --rbind /dev {0}/dev && "
                      "mount -t tmpfs -o mode=1777 tmp {0}/tmp").format(base, mounts)
            # Ready once chrooted: enter() takes the holder's root, and before the chroot
            # that is the machine's own.
            hold = "exec chroot %s sh -c '%s'" % (base, hold)
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   mounts + " && " + hold]
        if netns:
            command = ["ip", "netns", "exec", netns, *command]
        self.sessions = []
        # The holder keeps the namespace; everything else enters it by the holder's pid.
        self.holder = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                                       start_new_session=True)
        self.sessions.append(self.holder)
        if self.holder.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("the mounts of host %s could not be made" % name)
        try:
            if debs:
                self.run('dpkg -i "$@"', args=[os.path.abspath(path) for path in debs])
        except BaseException:
            self.close()
            raise

    def path(self, inside):
        """Where a file the host wrote is, seen from outside."""
        return os.path.join(self.dir, "upper", inside.lstrip("/"))

    def enter(self, command):
        # Entering a mount namespace puts a process at that namespace's root; -r keeps the
        # holder's root instead, so that in a chroot (CI's root of the other Debian release)
        # the host's programs are the chroot's, not the machine's. Scripts start in "/".
        # A command that found itself on the machine's own /etc would change the machine:
        # it does not start there.
        guard = ('cd / && test -f /etc/%s || { echo "not inside the test host %s" >&2; exit 97; }; '
                 'exec "$@"' % (self.MARK, self.name))
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "-r", "--", "sh", "-c", guard,
                "sh", *command]

    def run(self, script, env=None, seconds=120, args=()):
        """Runs a shell script on the host (sh -e, as root, `args` as $1...) and returns its
        standard output. Output goes to a file, not a pipe, so that a program the script
        leaves running in the background cannot hold the call up; it stays in the script's
        session, which close() ends."""
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            proc = subprocess.Popen(self.enter(["sh", "-e", "-c", script, "sh", *args]),
                                    stdout=out, stderr=err, env={**os.environ, **(env or {})},
                                    start_new_session=True)
            self.sessions.append(proc)
            try:
                proc.wait(seconds)
            except subprocess.TimeoutExpired:
                raise AssertionError("on %s, not done after %d s:\n%s" % (self.name, seconds,
                                                                       script))
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if proc.returncode != 0:
            raise AssertionError("on %s, exit status %d:\n%s\n--- stdout:\n%s\n--- stderr:\n%s"
                                 % (self.name, proc.returncode, script, stdout[-3000:],
                                    stderr[-3000:]))
        return stdout

    def start(self, command, log):
        """Starts a daemon on the host, in a session of its own, its output into `log`."""
        with open(log, "w") as f:
            proc = subprocess.Popen(self.enter(command), stdout=f, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        self.sessions.append(proc)
        return proc

    def listens(self, port):
        return listens(self.enter, port)

    def stop_listener(self, port):
        """Ends the program that listens on `port` on this host (one the README's blocks
        left running) and waits until the port is free."""
        out = subprocess.run(self.enter(["ss", "-Hltnp", "sport = :%d" % port]),
                             capture_output=True, text=True).stdout
        for pid in set(re.findall(r"pid=(\d+)", out)):
            os.kill(int(pid), signal.SIGTERM)
        wait_until("port %d free on %s" % (port, self.name), lambda: not self.listens(port))

    def close(self):
        for proc in reversed(self.sessions):
            stop(proc)
        self.holder.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
