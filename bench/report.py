#!/usr/bin/env python3
"""Runs the benchmark and prints its figures as Markdown, each beside its baseline.

    bench/report.py BENCH_BINARY [benchmark arguments...]
"""
import collections
import json
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    binary, extra = sys.argv[1], sys.argv[2:]
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_out=" + out.name, "--benchmark_out_format=json",
                        "--benchmark_repetitions=5",
                        *extra], check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    ctx = data["context"]
    # The fastest of the repetitions: the least disturbed by the rest of the
    # machine.
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        best = runs.get(b["run_name"])
        if best is None or b["real_time"] < best["real_time"]:
            runs[b["run_name"]] = b

    def ns(b):
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b["real_time"] * scale

    def label(name):
        for noise in ("/real_time", "/iterations:1", "/repeats:1"):
            name = name.replace(noise, "")
        return name.replace("_library", "")

    def show(value):
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
            if value >= scale:
                return f"{value / scale:.3g} {unit}"
        return f"{value:.3g} ns"

    print(f"Machine: {ctx['num_cpus']} CPUs at {ctx['mhz_per_cpu']} MHz, "
          f"{ctx['date']}; the fastest of 5 runs of each.\n")
    print("| figure | library | baseline | ratio |")
    print("|---|---|---|---|")
    for name, b in runs.items():
        if "_library" not in name:
            continue
        base = runs.get(name.replace("_library", "_bare"))
        if base is None:
            continue
        if "bytes_per_record" in b:
            lib, bare = b["bytes_per_record"], base["bytes_per_record"]
            print(f"| {label(name)} (bytes per record) | {lib:.1f} | {bare:.1f} | {lib / bare:.2f} |")
        else:
            print(f"| {label(name)} | {show(ns(b))} | {show(ns(base))} | {ns(b) / ns(base):.2f} |")

    print("\n| ban at list size | one ban | of which writing and syncing the file | share |")
    print("|---|---|---|---|")
    for name, b in runs.items():
        if name.startswith("ban_library/"):
            size = name.split("/")[1]
            rewrite = runs.get(name.replace("ban_library", "ban_rewrite_only"))
            if rewrite:
                print(f"| {size} | {show(ns(b))} | {show(ns(rewrite))} | {ns(rewrite) / ns(b):.0%} |")

    for name, sweep in runs.items():
        if not name.startswith("fail_during_sweep"):
            continue
        print(f"\nLongest fail() wait while a sweep walks 1,000,000 records: "
              f"{sweep['longest_wait_ms']:.1f} ms")
    instructions_per_call(binary)


def instructions_per_call(binary):
    """fail(), unfail() and loading 100,000 lines on one thread under callgrind:
    instructions per call, which unlike times do not depend on what else the
    machine is doing."""
    if shutil.which("valgrind") is None:
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = tmp + "/callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
                        "--benchmark_filter=^((fail|unfail)_(library|bare)/distinct:0/real_time/threads:1"
                        "|load_(library|bare)/100000)$",
                        "--benchmark_min_time=0.2"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        names, cost, calls = {}, collections.Counter(), collections.Counter()
        callee = None
        for line in open(out):
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                callee = m.group(2) if m.group(1) == "cfn" else None
            elif line.startswith("calls=") and callee:
                calls[callee] += int(line.split("=")[1].split()[0])
            elif callee and re.match(r"(\*|[+-]?\d+) \d+", line):
                cost[callee] += int(line.split()[1])
                callee = None
    wanted = {"fail": (r"vornik::fenlock::fail\(", r"bare_table::fail\("),
              "unfail": (r"vornik::fenlock::unfail\(", r"bare_table::unfail\("),
              "load 100,000 lines": (r"load_with_library\(", r"load_plainly\(")}
    print("\n| one thread, instructions per call | library | baseline | ratio |")
    print("|---|---|---|---|")
    for what, (lib_re, bare_re) in wanted.items():
        per = []
        for pattern in (lib_re, bare_re):
            ids = [i for i, n in names.items() if re.search(pattern, n)]
            per.append(sum(cost[i] for i in ids) / max(1, sum(calls[i] for i in ids)))
        print(f"| {what} | {per[0]:.0f} | {per[1]:.0f} | {per[0] / per[1]:.2f} |")


if __name__ == "__main__":
    main()
