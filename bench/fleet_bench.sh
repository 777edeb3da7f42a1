#!/usr/bin/env bash
# The fleet through a real redis-server: prints the table of
# docs/performance.md ("The fleet through one Redis").
#
#   bench/fleet_bench.sh PROGRAM [short]
#   bench/fleet_bench.sh PROGRAM scale HOSTS...   (the fan-out at each size)
#
# With FENLOCK_FLEET_SECRET_FILE set, every host signs with that secret.
#
# PROGRAM is the built fenlock-fleet-bench. The Redis listens on a Unix
# socket in a temporary folder, without persistence, and is stopped
# afterwards; the hosts' fake firewall tools and files lie there too. Every
# process of the benchmark has a fake sudo first on PATH; the script fails if
# the host's firewall rules or ufw's files changed all the same.
set -euo pipefail
program=$1 form=${2:-}
shift $(($# >= 2 ? 2 : 1))
fail() { echo "FAILED: $*"; exit 1; }
command -v redis-server >/dev/null || { echo "SKIPPED: redis-server is not installed"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/fenlock-fleet-bench.XXXXXX")
redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" \
  --appendonly no --dir "$dir" --loglevel warning >"$dir/redis.log" 2>&1 &
redis=$!
trap 'kill "$redis" 2>/dev/null || true; wait "$redis" 2>/dev/null || true; rm -rf "$dir"' EXIT
for try in $(seq 100); do [ "$(redis-cli -s "$dir/redis.sock" ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
host_firewall() {
  { iptables -S; ip6tables -S; } 2>/dev/null || true
  [ -d /etc/ufw ] && find /etc/ufw -type f -exec sha256sum {} + 2>/dev/null | sort || true
}
before=$(host_firewall)
echo "$(redis-server --version | cut -d' ' -f1-3), $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
out=$("$program" "$dir/redis.sock" "$dir" $form "$@") || { echo "$out"; fail "the benchmark stopped"; }
echo "$out"
[ "$(host_firewall)" = "$before" ] || fail "the host's firewall or ufw's files changed"
grep -q "^## The fleet" <<<"$out" || fail "no table"
