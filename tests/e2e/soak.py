#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fault soak: every link failure of link_cases.py (the table the end-to-end tests use too),
many rounds each.

Each round must end with exactly the expected exit status and output, by exit and not by a
signal, with each span of the case's timing (between two events of the run) within its
bounds, leaving no process behind; no round runs again. Scenarios run side by side, each in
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
from link_cases import CASES, check_args, outcome_allowed, span_failures

# A round that takes longer than this has hung: the longest case takes two close limits.
HANG_GUARD = 30


def one_round(case):
    """One check against a fresh relay: its time (None if it hung), the spans measured and
    what went wrong."""
    try:
        r, relay, timeline = fr.run_timed(case.script and [case.script], *check_args(),
                                          timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        return None, [], ["hung"]
    failures = []
    if r.status < 0:
        failures.append("killed by signal %d" % -r.status)
    elif not outcome_allowed(case, r.status, r.stdout):
        failures.append("status %d, output %r" % (r.status, r.stdout))
    if r.stderr:
        failures.append("stderr %r" % r.stderr[:300])
    if r.left_behind:
        failures.append("a process was left behind")
    if relay is not None and relay.errors:
        failures.append("relay script: %s" % relay.errors)
    broken, measured = span_failures(case.spans, timeline)
    return r.elapsed, measured, failures + broken


def one_scenario(name, rounds):
    """Runs in the scenario's own namespace; returns a summary dict."""
    case = CASES[name]
    failures = []
    times = []
    spans = {}  # "first -> then": [the longest measured, its least, its most]
    for i in range(rounds):
        elapsed, measured, failed = one_round(case)
        if elapsed is not None:
            times.append(elapsed)
        for span, seconds in measured:
            key = "%s -> %s" % (span.first, span.then)
            longest = spans.setdefault(key, [seconds, span.least, span.most])
            longest[0] = max(longest[0], seconds)
        failures += ["round %d: %s" % (i, f) for f in failed]
    return {"scenario": name, "rounds": rounds, "failures": failures, "spans": spans,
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
                    "spans": {}, "failures": ["worker failed: %s" % proc.stderr[-2000:]]}

    started = time.monotonic()
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(spawn, CASES))
    failed = 0
    print("%-32s %6s %8s %8s  %s" % ("scenario", "rounds", "min s", "max s", "result"))
    for r in results:
        ok = not r["failures"]
        failed += 0 if ok else 1
        fmt = lambda v: "%.3f" % v if v is not None else "-"
        print("%-32s %6d %8s %8s  %s" % (r["scenario"], r["rounds"], fmt(r["min"]),
                                         fmt(r["max"]), "ok" if ok else "FAILED"))
        # Each span's longest measured interval against its bounds.
        for key, (longest, least, most) in sorted(r["spans"].items()):
            print("    %-28s longest %.3f s, allowed %.2f..%.2f" % (key, longest, least, most))
        for f in r["failures"][:10]:
            print("    " + f)
    total = sum(r["rounds"] for r in results)
    print("%d scenarios, %d checks, %d failed scenarios, %.1f s" % (
        len(results), total, failed, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
