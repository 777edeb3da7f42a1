#!/usr/bin/env bash
# fenlockd's reading beside the bare floors: fenlock-log-bench (its own
# replay, the memchr line count, lines per CPU-second and the worst line),
# then grep -E -c of the same patterns over the same replay in the C locale
# (grep's faster one), in CPU seconds.
#   bench/log_bench.sh BUILD_DIR [LINES]
set -euo pipefail
build=$1 lines=${2:-10000000}
bench=$build/bench/fenlock-log-bench
replay=/tmp/fenlock-log-bench.log
"$bench" "$lines" "$replay"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --ere >"$work/patterns"
TIMEFORMAT='%3U %3S'
# (grep stops at the first match when its output is /dev/null.)
{ time LC_ALL=C grep -E -c -f "$work/patterns" "$replay" >"$work/count"; } 2>"$work/time"
read -r user sys <"$work/time"
python3 -c "import sys; s = $user + $sys; print('grep -E -c: %.3f CPU s: %.0f lines per CPU-second' % (s, $lines / s))"
