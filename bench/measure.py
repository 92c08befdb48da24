#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Side-by-side measurement of whole check processes (start, connection, answer, exit).

Each round runs every command once, in an order shuffled anew for every round (a seeded
random permutation; the seed is in the results), so that the machine's noise falls on all of
them alike. Per run, measured by the small spawn_measure launcher: wall time (fork to
reaped), user+sys CPU time and peak RSS of the child (wait4). Then batches of 1, 10 and 50
concurrent checks, the contenders' batches interleaved in the same shuffled way. Every run's
exit status is checked. Every ratio is a ratio of medians from this one run. Writes
results.md, results.json and the data for the chart into the results folder.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time


def spawn(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        return os.posix_spawn(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
    finally:
        os.close(devnull)


MEASURE = None  # the spawn_measure launcher
SAMPLES = {}  # every run's wall and CPU time, by command


def ratio_interval(a, b, rng, draws=1000):
    """The 95 % bootstrap interval of median(a) / median(b): how far this run's noise alone
    moves the ratio of two contenders."""
    ratios = sorted(statistics.median(rng.choices(a, k=len(a))) /
                    statistics.median(rng.choices(b, k=len(b))) for _ in range(draws))
    return ratios[int(draws * 0.025)], ratios[int(draws * 0.975) - 1]


def run_once(argv):
    out = subprocess.run([MEASURE, *argv], capture_output=True, text=True, check=True).stdout
    wall, cpu, rss, status = out.split()
    return {"wall": float(wall), "cpu": float(cpu), "rss_kib": int(rss), "status": int(status)}


def quantiles(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=20)
    return {"median": statistics.median(values), "p5": q[0], "p95": q[-1]}


def sequential(commands, rounds, warmup, rng):
    names = list(commands)
    samples = {n: [] for n in names}
    for r in range(warmup + rounds):
        order = rng.sample(names, len(names))
        for n in order:
            s = run_once(commands[n]["argv"])
            if r >= warmup:
                samples[n].append(s)
    out = {}
    for n in names:
        runs = samples[n]
        SAMPLES[n] = {"wall": [s["wall"] for s in runs], "cpu": [s["cpu"] for s in runs]}
        expected = commands[n].get("status", 0)
        out[n] = {"wall": quantiles([s["wall"] for s in runs]),
                  "cpu": quantiles([s["cpu"] for s in runs]),
                  "rss_kib": quantiles([s["rss_kib"] for s in runs]),
                  "failures": sum(s["status"] != expected for s in runs), "runs": len(runs)}
    return out


def batch(argv, expected, at_once):
    """Runs `at_once` processes together; returns the seconds until the last is reaped and
    how many ended with another status than `expected`."""
    start = time.perf_counter()
    pids = [spawn(argv) for _ in range(at_once)]
    failures = 0
    for pid in pids:
        _, status, _ = os.wait4(pid, 0)
        failures += os.waitstatus_to_exitcode(status) != expected
    return time.perf_counter() - start, failures


def concurrent(commands, names, total, rng):
    """Batches of 1, 10 and 50 at once for each contender, `total` checks each (200 one at a
    time), the contenders' batches in a shuffled order round by round."""
    out = {n: {} for n in names}
    for at_once in (1, 10, 50):
        checks = total if at_once > 1 else 200
        seconds = {n: 0.0 for n in names}
        failures = {n: 0 for n in names}
        for _ in range(checks // at_once):
            for n in rng.sample(names, len(names)):
                took, failed = batch(commands[n]["argv"], commands[n].get("status", 0), at_once)
                seconds[n] += took
                failures[n] += failed
        for n in names:
            done = (checks // at_once) * at_once
            out[n][at_once] = {"checks": done, "seconds": seconds[n],
                               "per_second": done / seconds[n], "failures": failures[n]}
    return out


def ms(x):
    return "%.2f" % (x * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("config", help="JSON: {name: {argv: [...], status: N}}, check_vorn first; "
                    "variant builds of check_vorn named \"check_vorn (NAME)\"")
    ap.add_argument("results")
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--concurrent", default="check_vorn,check_nrpe -n,check_tcp")
    ap.add_argument("--concurrent-total", type=int, default=500)
    ap.add_argument("--callgrind", default="{}", help="JSON: {name: instructions}")
    ap.add_argument("--launcher", required=True, help="the built spawn_measure")
    ap.add_argument("--seed", type=int, default=None,
                    help="seed of the shuffled orders (default: from the clock)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else time.time_ns() % 2**32
    rng = random.Random(seed)
    global MEASURE
    MEASURE = args.launcher
    with open(args.config) as f:
        commands = json.load(f)

    seq = sequential(commands, args.rounds, args.warmup, rng)
    names = [n for n in args.concurrent.split(",") if n in commands]
    conc = concurrent(commands, names, args.concurrent_total, rng)
    callgrind = json.loads(args.callgrind)

    vorn = seq["check_vorn"]
    floor = seq.get("floor")
    lines = ["# check_vorn benchmark", "",
             "Loopback, one machine, one run; each round runs every command once in an order "
             "shuffled anew each round (%d rounds after %d warm-up rounds; seed %d). Wall: "
             "spawn to reaped. CPU: user+sys of the process. RSS: peak resident set. Every "
             "figure is a median of this run." % (args.rounds, args.warmup, seed), "",
             "| command | wall median ms | wall p5-p95 ms | CPU median ms | peak RSS KiB "
             "| wall / floor | CPU / floor | check_vorn wall / this | failures |",
             "|---|---|---|---|---|---|---|---|---|"]

    def per(a, b, key):
        return "%.2f" % (a[key]["median"] / b[key]["median"]) if b and b[key]["median"] else "-"

    for name, r in seq.items():
        lines.append("| %s | %s | %s-%s | %s | %d | %s | %s | %s | %d/%d |" % (
            name, ms(r["wall"]["median"]), ms(r["wall"]["p5"]), ms(r["wall"]["p95"]),
            ms(r["cpu"]["median"]), r["rss_kib"]["median"], per(r, floor, "wall"),
            per(r, floor, "cpu"), per(vorn, r, "wall"), r["failures"], r["runs"]))
    lines += ["", "Commands:", ""]
    lines += ["- %s: `%s`" % (n, " ".join(c["argv"])) for n, c in commands.items()]
    lines += ["", "## Concurrency", "",
              "| command | at once | checks | seconds | checks/s | failures |",
              "|---|---|---|---|---|---|"]
    for name, by in conc.items():
        for k, r in by.items():
            lines.append("| %s | %d | %d | %.2f | %.0f | %d |" % (
                name, k, r["checks"], r["seconds"], r["per_second"], r["failures"]))
    if callgrind:
        lines += ["", "## Instructions (callgrind, one run, machine-independent)", "",
                  "| command | instructions |", "|---|---|"]
        lines += ["| %s | %s |" % (n, format(v, ",")) for n, v in callgrind.items()]

    # Targets
    def ratio(a, b):
        return seq[a]["wall"]["median"] / seq[b]["wall"]["median"]

    targets = []
    if floor:
        targets.append(("wall <= 1.3 x the floor", ratio("check_vorn", "floor"), 1.3))
        targets.append(("CPU <= 1.3 x the floor", vorn["cpu"]["median"] /
                        floor["cpu"]["median"], 1.3))
    if "/bin/true" in seq:
        targets.append(("wall <= 2.5 x /bin/true", ratio("check_vorn", "/bin/true"), 2.5))
    if "check_tcp" in seq:
        targets.append(("wall <= 0.8 x check_tcp", ratio("check_vorn", "check_tcp"), 0.8))
        targets.append(("CPU <= check_tcp", vorn["cpu"]["median"] /
                        seq["check_tcp"]["cpu"]["median"], 1.0))
    if "check_nrpe -n" in seq:
        targets.append(("wall <= 0.5 x check_nrpe -n", ratio("check_vorn", "check_nrpe -n"), 0.5))
    targets.append(("peak RSS <= 4 MiB (KiB)", vorn["rss_kib"]["median"], 4096))
    if "check_vorn" in conc and "check_tcp" in conc:
        targets.append(("50 at once: no failures", conc["check_vorn"][50]["failures"], 0))
        targets.append(("50 at once: batch time <= check_tcp's",
                        conc["check_vorn"][50]["seconds"] / conc["check_tcp"][50]["seconds"],
                        1.0))
    failed = sum(r["failures"] for r in seq.values()) + sum(
        r["failures"] for by in conc.values() for r in by.values())
    lines += ["", "## Targets", "", "| target | measured | limit | met |", "|---|---|---|---|"]
    for name, value, limit in targets:
        lines.append("| %s | %s | %s | %s |" % (name, "%.2f" % value if isinstance(value, float)
                                                 else value, limit,
                                                 "yes" if value <= limit else "NO"))
    lines += ["", "Runs with another exit status than expected: %d." % failed]

    # Variant builds of check_vorn ("check_vorn (NAME)"), each against the README's build.
    variants = [n for n in seq if n.startswith("check_vorn (")]
    if variants:
        boot = random.Random(seed)
        lines += ["", "## Variant builds against check_vorn", "",
                  "In brackets: the 95 % bootstrap interval of the ratio (resampled runs of "
                  "this run), the noise a difference must clear.", "",
                  "| build | wall median ms | CPU median ms | wall / check_vorn "
                  "| CPU / check_vorn | instructions | instructions - check_vorn's |",
                  "|---|---|---|---|---|---|---|"]

        def against_vorn(n, key):
            value = seq[n][key]["median"] / vorn[key]["median"]
            if n == "check_vorn":
                return "%.3f" % value
            low, high = ratio_interval(SAMPLES[n][key], SAMPLES["check_vorn"][key], boot)
            return "%.3f [%.3f, %.3f]" % (value, low, high)

        for n in ["check_vorn"] + variants:
            r = seq[n]
            count = callgrind.get(n)
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                n, ms(r["wall"]["median"]), ms(r["cpu"]["median"]),
                against_vorn(n, "wall"), against_vorn(n, "cpu"),
                format(count, ",") if count is not None else "-",
                format(count - callgrind["check_vorn"], "+,")
                if count is not None and "check_vorn" in callgrind else "-"))

    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(args.results, "results.json"), "w") as f:
        json.dump({"seed": seed, "sequential": seq, "concurrent": conc, "callgrind": callgrind},
                  f, indent=1)
    with open(os.path.join(args.results, "chart.dat"), "w") as f:
        for name, r in seq.items():
            f.write('"%s" %s %s\n' % (name, ms(r["wall"]["median"]), ms(r["cpu"]["median"])))
    print("\n".join(lines))
    # A benchmark measures: targets not met are results, not a failure. A run with another
    # exit status than expected measured another path, so the figures cannot stand.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
