# SPDX-License-Identifier: Apache-2.0
"""MariaDB on a test host (multihost.FreshHost), started as Debian's service starts it: the
package's configuration and data folder, as the package's installation left them, seen
through the host's overlays, so that what the server writes stays in the test's folder. The
socket is the package's, /run/mysqld/mysqld.sock, in the host's own /run; the TCP port
(127.0.0.1:3306) is in the host's network namespace."""

import os
import shutil

from multihost import wait_until

MARIADBD = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
SOCKET = "/run/mysqld/mysqld.sock"


def installed():
    return os.path.exists(MARIADBD) and os.path.isdir("/var/lib/mysql/mysql")


def start(host, log, seconds=60):
    """Starts the server on `host` and waits until it takes a query on its socket. It runs
    in the host's sessions, which the host's close() ends."""
    host.run("install -d -o mysql -g mysql /run/mysqld")
    proc = host.start([MARIADBD, "--user=mysql"], log)

    def answers():
        if proc.poll() is not None:
            with open(log, errors="replace") as f:
                raise AssertionError("mariadbd ended:\n%s" % f.read()[-3000:])
        try:
            host.run("mariadb --protocol=socket -S %s -e 'SELECT 1' >/dev/null" % SOCKET,
                     seconds=10)
        except AssertionError:
            return False
        return True
    wait_until("MariaDB on %s" % host.name, answers, seconds=seconds, interval=0.5)
    return proc
