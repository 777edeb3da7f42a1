#!/usr/bin/env bash
# fail() and is_banned() through each binding, in one run on one machine:
# the C++ call and the C interface's (the benchmark binary's fail_counting
# and is_banned pairs, one thread), then the Python package's and the
# Node.js package's, each beside its binding's own floor. Prints the table
# of docs/performance.md ("Through C, Python and Node.js").
#
#   bench/binding_bench.sh BENCH_BINARY
#
# BENCH_BINARY is the built fenlock_bench (build/bench). The Python and
# Node.js managers are dry runs on a shared build of the library installed
# into a temporary folder; the C++ ones have the benchmark's fake sudo.
set -euo pipefail
bench=$(realpath "$1")
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/node/package_build.sh"
build_node_package "$source" "$work" >/dev/null
"$bench" --benchmark_filter='^(fail_counting|fail_counting_c)/distinct:0/real_time/threads:1$|^(is_banned_library|is_banned_c)/real_time/threads:1$' \
  --benchmark_repetitions=5 --benchmark_out="$work/cpp.json" --benchmark_out_format=json >/dev/null 2>&1
FENLOCK_LIBRARY=$work/prefix/lib/libfenlock.so PYTHONPATH=$source/python \
  /usr/bin/python3 "$source/bench/binding_bench.py" "$work" >"$work/python.json"
NODE_PATH=$work/node_modules node "$source/bench/binding_bench.js" "$work" >"$work/node.json"
/usr/bin/python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
best = {}
for b in json.load(open(f"{work}/cpp.json"))["benchmarks"]:
    if b.get("run_type") == "iteration":
        name = b["run_name"].split("/")[0]
        best[name] = min(best.get(name, float("inf")), b["real_time"])
py, js = json.load(open(f"{work}/python.json")), json.load(open(f"{work}/node.json"))
print("| call | C++ | C | C / C++ | Python | its floor | Python / floor | Node.js | its floor | Node.js / floor |")
print("|---|---|---|---|---|---|---|---|---|---|")
rows = [("fail, one address", "fail_counting", "fail_counting_c", "fail"),
        ("is_banned, a hit and a miss", "is_banned_library", "is_banned_c", "is_banned")]
for what, cpp, c, key in rows:
    f = lambda ns: f"{ns:.0f} ns"
    print(f"| {what} | {f(best[cpp])} | {f(best[c])} | {best[c] / best[cpp]:.2f} | "
          f"{f(py[key])} | {f(py[key + '_floor'])} | {py[key] / py[key + '_floor']:.2f} | "
          f"{f(js[key])} | {f(js[key + '_floor'])} | {js[key] / js[key + '_floor']:.2f} |")
PY
