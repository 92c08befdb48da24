#!/usr/bin/env python3
"""Side-by-side measurement of whole check processes (start, connection, answer, exit).

Each round runs every command once, in a rotating order, so that the machine's noise falls
on all of them alike. Per run, measured by the small spawn_measure launcher: wall time
(fork to reaped), user+sys CPU time and peak RSS of the child (wait4). Then batches of 1, 10 and 50 concurrent checks. Writes results.md,
results.json and the data for the chart into the results folder.
"""

import argparse
import json
import os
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


def run_once(argv):
    out = subprocess.run([MEASURE, *argv], capture_output=True, text=True, check=True).stdout
    wall, cpu, rss, status = out.split()
    return {"wall": float(wall), "cpu": float(cpu), "rss_kib": int(rss), "status": int(status)}


def quantiles(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=20)
    return {"median": statistics.median(values), "p5": q[0], "p95": q[-1]}


def sequential(commands, rounds, warmup):
    names = list(commands)
    samples = {n: [] for n in names}
    for r in range(warmup + rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            s = run_once(commands[n]["argv"])
            if r >= warmup:
                samples[n].append(s)
    out = {}
    for n in names:
        runs = samples[n]
        expected = commands[n].get("status", 0)
        out[n] = {"wall": quantiles([s["wall"] for s in runs]),
                  "cpu": quantiles([s["cpu"] for s in runs]),
                  "rss_kib": quantiles([s["rss_kib"] for s in runs]),
                  "failures": sum(s["status"] != expected for s in runs), "runs": len(runs)}
    return out


def concurrent(argv, expected, at_once, total):
    done = 0
    failures = 0
    start = time.perf_counter()
    while done < total:
        batch = min(at_once, total - done)
        pids = [spawn(argv) for _ in range(batch)]
        for pid in pids:
            _, status, _ = os.wait4(pid, 0)
            failures += os.waitstatus_to_exitcode(status) != expected
        done += batch
    elapsed = time.perf_counter() - start
    return {"checks": total, "seconds": elapsed, "per_second": total / elapsed,
            "failures": failures}


def ms(x):
    return "%.2f" % (x * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("config", help="JSON: {name: {argv: [...], status: N}}, check_vorn first")
    ap.add_argument("results")
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--concurrent", default="check_vorn,check_nrpe -n,check_tcp")
    ap.add_argument("--concurrent-total", type=int, default=500)
    ap.add_argument("--callgrind", default="{}", help="JSON: {name: instructions}")
    ap.add_argument("--launcher", required=True, help="the built spawn_measure")
    args = ap.parse_args()
    global MEASURE
    MEASURE = args.launcher
    with open(args.config) as f:
        commands = json.load(f)

    seq = sequential(commands, args.rounds, args.warmup)
    conc = {}
    for name in args.concurrent.split(","):
        if name in commands:
            conc[name] = {k: concurrent(commands[name]["argv"], commands[name].get("status", 0),
                                        k, args.concurrent_total if k > 1 else 200)
                          for k in (1, 10, 50)}
    callgrind = json.loads(args.callgrind)

    vorn = seq["check_vorn"]
    lines = ["# check_vorn benchmark", "",
             "Loopback, one machine, one run; each round runs every command once in rotating "
             "order (%d rounds after %d warm-up rounds). Wall: spawn to reaped. CPU: user+sys "
             "of the process. RSS: peak resident set." % (args.rounds, args.warmup), "",
             "| command | wall median ms | wall p5-p95 ms | CPU median ms | peak RSS KiB "
             "| check_vorn wall / this | check_vorn CPU / this | failures |",
             "|---|---|---|---|---|---|---|---|"]
    for name, r in seq.items():
        lines.append("| %s | %s | %s-%s | %s | %d | %s | %s | %d/%d |" % (
            name, ms(r["wall"]["median"]), ms(r["wall"]["p5"]), ms(r["wall"]["p95"]),
            ms(r["cpu"]["median"]), r["rss_kib"]["median"],
            "%.2f" % (vorn["wall"]["median"] / r["wall"]["median"]),
            "%.2f" % (vorn["cpu"]["median"] / r["cpu"]["median"]) if r["cpu"]["median"] else "-",
            r["failures"], r["runs"]))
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
    lines += ["", "## Targets", "", "| target | measured | limit | met |", "|---|---|---|---|"]
    for name, value, limit in targets:
        lines.append("| %s | %s | %s | %s |" % (name, "%.2f" % value if isinstance(value, float)
                                                 else value, limit,
                                                 "yes" if value <= limit else "NO"))

    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(args.results, "results.json"), "w") as f:
        json.dump({"sequential": seq, "concurrent": conc, "callgrind": callgrind}, f, indent=1)
    with open(os.path.join(args.results, "chart.dat"), "w") as f:
        for name, r in seq.items():
            f.write('"%s" %s %s\n' % (name, ms(r["wall"]["median"]), ms(r["cpu"]["median"])))
    print("\n".join(lines))
    return 0 if all(v <= l for _, v, l in targets) else 1


if __name__ == "__main__":
    sys.exit(main())
