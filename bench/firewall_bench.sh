#!/usr/bin/env bash
# The library against the real sudo, ufw and iptables: prints the tables of
# docs/performance.md ("At the real firewall").
#
#   bench/firewall_bench.sh PROGRAM [short|attack|nftables]     (as root)
#   bench/firewall_bench.sh PROGRAM helper|helper-short HELPER
#
# PROGRAM is the built fenlock-firewall-bench. Everything runs inside a
# network and mount namespace made here, with a private copy of /etc/ufw and
# a private /run, so the host's firewall is never touched; the ban-list files
# lie in a temporary folder on the disk (TMPDIR, else /var/tmp), removed
# afterwards. The full run takes about fifteen minutes; "short" makes a few
# bans only and checks that every table is printed; "attack" prints the
# "Under attack" table alone, in about three minutes; "nftables" the table
# of the nftables path beside ufw alone; "helper" the table of the nft
# helper HELPER (the built fenlock-nft-helper) beside the per-command path,
# sudo writing a line to a log file of its own for each command it runs
# (a private copy of /etc/sudoers.d); "helper-short" the same with a few
# bans.
set -euo pipefail
program=$1 form=${2:-} helper=${3:-}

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
if [ "$form" = helper ] || [ "$form" = helper-short ]; then
  [ -n "$helper" ] || fail "no helper given"
  install -o root -g root -m 0755 "$helper" /run/e2e/fenlock-nft-helper
  export FENLOCK_NFT_HELPER=/run/e2e/fenlock-nft-helper
  cp -a /etc/sudoers.d /run/e2e/sudoers.d
  mount -n --bind /run/e2e/sudoers.d /etc/sudoers.d
  printf '%s\n' 'Defaults logfile=/run/e2e/sudo.log' 'Defaults loglinelen=0' >/etc/sudoers.d/zz-bench-log
  chmod 0440 /etc/sudoers.d/zz-bench-log
  touch /run/e2e/sudo.log
  export FENLOCK_BENCH_SUDO_LOG=/run/e2e/sudo.log
fi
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
[ "$form" = helper ] || [ "$form" = helper-short ] && tables=("8. The nft helper")
for table in "${tables[@]}"; do
  grep -q "^## $table" <<<"$out" || fail "no table \"$table\""
done
