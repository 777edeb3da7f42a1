#!/usr/bin/env python3
"""Runs the benchmark and prints its figures as Markdown, each beside its baseline.

    bench/report.py BENCH_BINARY [benchmark arguments...]
"""
import json
import os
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
            print(f"| {name.replace('_library', '')} (bytes per record) | {lib:.1f} | {bare:.1f} | {lib / bare:.2f} |")
        else:
            print(f"| {name.replace('_library', '')} | {show(ns(b))} | {show(ns(base))} | {ns(b) / ns(base):.2f} |")

    print("\n| ban at list size | one ban | of which writing and syncing the file | share |")
    print("|---|---|---|---|")
    for name, b in runs.items():
        if name.startswith("ban_library/"):
            size = name.split("/")[1]
            rewrite = runs.get(f"ban_rewrite_only/{size}/real_time")
            if rewrite:
                print(f"| {size} | {show(ns(b))} | {show(ns(rewrite))} | {ns(rewrite) / ns(b):.0%} |")

    sweep = runs.get("fail_during_sweep/iterations:1/real_time")
    if sweep:
        print(f"\nLongest fail() wait while a sweep walks 1,000,000 records: "
              f"{sweep['longest_wait_ms']:.1f} ms")


if __name__ == "__main__":
    main()
