# SPDX-License-Identifier: Apache-2.0
"""zabbix_database.py FOLDER: makes FOLDER a PostgreSQL cluster with Zabbix's database and
schema imported, as zabbix.py's tests set it up, stopped cleanly so that a copy of it starts
as it is. A build's Zabbix tests start their servers on copies of it (VORN_ZABBIX_DATABASE)
instead of each importing the schema again. Its server listens on a socket in a folder of its
own only (no TCP), and is stopped also when the import fails."""

import os
import shutil
import subprocess
import sys
import tempfile

from zabbix import IMPORT, INITDB, POSTGRES, POSTGRES_SETTINGS, SCHEMA


def sh(command, *args):
    subprocess.run(["sh", "-c", command, "sh", *args], check=True, timeout=300)


def make(folder):
    """Made in a temporary folder, where the postgres user reaches it (a build folder may lie
    under a home folder it may not enter), then moved to `folder`, which only root copies."""
    programs = os.path.dirname(POSTGRES[-1])
    sockets = tempfile.mkdtemp(prefix="vorn-zabbix-database-")
    os.chmod(sockets, 0o755)
    part = os.path.join(sockets, "cluster")
    try:
        sh(INITDB, part, programs)
        sh('chown postgres:postgres "$1"', sockets)
        as_postgres = ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"]
        pg_ctl = as_postgres + [os.path.join(programs, "pg_ctl"), "-D", part, "-w"]
        subprocess.run(pg_ctl + ["-l", os.path.join(sockets, "log"), "-o",
                                 POSTGRES_SETTINGS.format(sockets=sockets), "start"],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        try:
            sh(IMPORT, sockets, SCHEMA)
        finally:
            subprocess.run(pg_ctl + ["-m", "fast", "stop"], check=True, timeout=60,
                           stdout=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(folder + ".part", ignore_errors=True)
        sh('cp -a "$1" "$2"', part, folder + ".part")
        os.rename(folder + ".part", folder)
    finally:
        shutil.rmtree(sockets, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: zabbix_database.py FOLDER")
    if not POSTGRES or not os.path.isdir(SCHEMA):
        # The Zabbix tests skip themselves there, or fail under CI=true.
        print("zabbix_database.py: no PostgreSQL or no %s: nothing made" % SCHEMA)
        sys.exit(1 if os.environ.get("CI") == "true" else 0)
    make(os.path.abspath(sys.argv[1]))
