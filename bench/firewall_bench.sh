#!/usr/bin/env bash
# The library against the real sudo, ufw and iptables: prints the tables of
# docs/performance.md ("At the real firewall").
#
#   bench/firewall_bench.sh PROGRAM [short|attack|nftables]     (as root)
#
# PROGRAM is the built fenlock-firewall-bench. Everything runs inside a
# network and mount namespace made here, with a private copy of /etc/ufw and
# a private /run, so the host's firewall is never touched; the ban-list files
# lie in a temporary folder on the disk (TMPDIR, else /var/tmp), removed
# afterwards. The full run takes about fifteen minutes; "short" makes a few
# bans only and checks that every table is printed; "attack" prints the
# "Under attack" table alone, in about three minutes; "nftables" the table
# of the nftables path beside ufw alone.
set -euo pipefail
program=$1 form=${2:-}

fail() { echo "FAILED: $*"; exit 1; }

needs=(nft ip)
source "$(dirname "$0")/../tests/firewall/private_firewall.sh"
private_firewall "$0" "$@"

# Inside the namespaces from here on.
data=$(mktemp -d "${TMPDIR:-/var/tmp}/fenlock-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT
ufw --force enable >/dev/null
cp "$(dirname "$0")/../nft/fenlock.nft" /run/e2e/fenlock.nft
export FENLOCK_NFT_SETUP=/run/e2e/fenlock.nft
# A peer to open connections from, on a bridge to this namespace.
pids=()
trap 'rm -rf "$data"; kill "${pids[@]}" 2>/dev/null || true' EXIT
private_bridge 2001:db8:ff::1 64
private_peer 2001:db8:ff::2 64
export FENLOCK_BENCH_HOST=2001:db8:ff::1 FENLOCK_BENCH_PEER=/proc/${peer[2001:db8:ff::2]}/ns/net

echo "ufw $(ufw version | head -1 | cut -d' ' -f2), $(nft --version), $(sudo -V | head -1), kernel $(uname -r)"
echo "$(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "ban-list files on $(df --output=fstype "$data" | tail -1); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
out=$("$program" "$data" $form) || { echo "$out"; fail "the benchmark stopped"; }
echo "$out"
tables=("1. One ban and one lift" "2. The tool's cost" "3. Ban throughput" "4. What waits"
        "5. The sweep" "6. Under attack" "7. The nftables path")
[ "$form" = attack ] && tables=("6. Under attack")
[ "$form" = nftables ] && tables=("7. The nftables path")
for table in "${tables[@]}"; do
  grep -q "^## $table" <<<"$out" || fail "no table \"$table\""
done
