#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fault soak: every link failure of link_cases.py (the table the end-to-end tests use too),
many rounds each.

Each round must end with exactly the expected exit status and output, by exit and not by a
signal, within the time that the settings allow, leaving no process behind; a round over a
quick bound runs again (the table says after how long). Scenarios run side by side, each in
a network namespace of its own (see ./isolated).

    soak.py [--rounds N] [--jobs J]      # all scenarios (CI runs a few rounds; the long
                                         # soak is --rounds 50)
"""

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import fake_relay as fr
from link_cases import CASES, check_args, most_allowed, outcome_allowed, run_again_while


def one_round(case, most):
    """One check against a fresh relay: its time (None if it hung) and what went wrong."""
    relay = fr.FakeRelay(case.script) if case.script else None
    failures = []
    elapsed = None
    try:
        started = time.monotonic()
        proc = subprocess.Popen([fr.CHECK_VORN, *check_args()],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=most + 10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.communicate()
            return None, ["hung"]
        elapsed = time.monotonic() - started
        out = out.decode("utf-8", "replace")
        left = True
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            left = False
        if proc.returncode < 0:
            failures.append("killed by signal %d" % -proc.returncode)
        elif not outcome_allowed(case, proc.returncode, out):
            failures.append("status %d, output %r" % (proc.returncode, out))
        if err:
            failures.append("stderr %r" % err[:300])
        if left:
            failures.append("a process was left behind")
        if not case.least <= elapsed <= most:
            failures.append("took %.3f s, allowed %.2f..%.2f" % (elapsed, case.least, most))
    finally:
        if relay:
            relay.close()
            if relay.errors:
                failures.append("relay script: %s" % relay.errors)
    return elapsed, failures


def one_scenario(name, rounds):
    """Runs in the scenario's own namespace; returns a summary dict."""
    case = CASES[name]
    # The table's times are above the check's own start-up time, measured here, beside the
    # other scenarios.
    most = most_allowed(case) + fr.startup_time()
    failures = []
    times = []
    stalls = []  # the times of the runs that were run again, which the summary shows
    for i in range(rounds):
        runs = []

        def run():
            runs.append(one_round(case, most))
            return runs[-1]
        # A round over a quick bound and right in every other way runs again (see
        # run_again_while): the scenarios run beside the suite's longest tests, and a
        # ThreadSanitizer check of 0.4 s took 1.5 s there.
        elapsed, failed = run_again_while(
            run, lambda result: case.most <= 1 and result[0] is not None and result[0] > most
            and len(result[1]) == 1)
        stalls += [r[0] for r in runs[:-1]]
        if elapsed is not None:
            times.append(elapsed)
        failures += ["round %d: %s" % (i, f) for f in failed]
    return {"scenario": name, "rounds": rounds, "failures": failures, "stalls": stalls,
            "min": min(times) if times else None, "max": max(times) if times else None}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--scenario", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.scenario:
        print(json.dumps(one_scenario(args.scenario, args.rounds)))
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        args.jobs = 1  # no private namespaces: the scenarios share the relay port

    def spawn(name):
        proc = subprocess.run([os.path.join(here, "isolated"), sys.executable, __file__,
                               "--scenario", name, "--rounds", str(args.rounds)],
                              capture_output=True, text=True)
        try:
            return json.loads(proc.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"scenario": name, "rounds": args.rounds, "min": None, "max": None,
                    "stalls": [], "failures": ["worker failed: %s" % proc.stderr[-2000:]]}

    started = time.monotonic()
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(spawn, CASES))
    failed = 0
    print("%-32s %6s %8s %8s  %s" % ("scenario", "rounds", "min s", "max s", "result"))
    for r in results:
        ok = not r["failures"]
        failed += 0 if ok else 1
        fmt = lambda v: "%.3f" % v if v is not None else "-"
        again = ", run again after %s s" % " s, ".join("%.3f" % t for t in r["stalls"]) \
            if r["stalls"] else ""
        print("%-32s %6d %8s %8s  %s%s" % (r["scenario"], r["rounds"], fmt(r["min"]),
                                            fmt(r["max"]), "ok" if ok else "FAILED", again))
        for f in r["failures"][:10]:
            print("    " + f)
    total = sum(r["rounds"] for r in results)
    print("%d scenarios, %d checks, %d failed scenarios, %.1f s" % (
        len(results), total, failed, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
