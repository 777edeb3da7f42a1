#!/usr/bin/env bash
# How long the real ufw takes for the library's two commands, on an empty rule
# set and on one that already holds many deny rules.
#
#   bench/ufw_timing.sh [RULES] [RUNS]     (as root; default 2000 rules, 10 runs)
#
# Runs in a network and mount namespace of its own, with a private copy of
# /etc/ufw and a private /run, so the host's firewall is never touched. The
# rules are written straight into the copy's user.rules and loaded with one
# `ufw reload`. Prints the median and the slowest of RUNS deny and delete
# commands for each size.
set -euo pipefail
rules=${1:-2000} runs=${2:-10}
if [ "${FENLOCK_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
  exec env FENLOCK_INSIDE=1 unshare --net --mount --propagation private bash "$0" "$@"
fi
mount -n -t tmpfs tmpfs /run
mkdir /run/timing
cp -a /etc/ufw /run/timing/ufw
mount -n --bind /run/timing/ufw /etc/ufw
ufw --force enable >/dev/null

# Prints "median slowest" of the runs' seconds for VERB on fresh addresses.
measure() {
  local times=() i start end
  for i in $(seq "$runs"); do
    start=$(date +%s%N)
    sudo -n ufw prepend deny from "203.0.113.$i" to any >/dev/null
    end=$(date +%s%N)
    times+=("deny $(((end - start) / 1000000))")
    start=$(date +%s%N)
    sudo -n ufw delete deny from "203.0.113.$i" to any >/dev/null
    end=$(date +%s%N)
    times+=("delete $(((end - start) / 1000000))")
  done
  for verb in deny delete; do
    printf '%s\n' "${times[@]}" | awk -v v="$verb" '$1 == v { print $2 }' | sort -n |
      awk -v v="$verb" '{ t[NR] = $1 } END { printf "  %-6s median %.2f s, slowest %.2f s\n", v, t[int((NR + 1) / 2)] / 1000, t[NR] / 1000 }'
  done
}

echo "ufw $(ufw version | head -1 | cut -d' ' -f2), $runs runs of each command"
echo "empty rule set:"
measure

# The rules come from the documentation ranges: IPv4 ones first (192.0.2.0/24,
# 198.51.100.0/24 and 203.0.113.100 up), IPv6 ones from 2001:db8:1::/64 for
# the rest.
python3 - "$rules" <<'PY'
import sys
n = int(sys.argv[1])
v4 = ["192.0.2.%d" % i for i in range(1, 255)] + ["198.51.100.%d" % i for i in range(1, 255)]
v4 += ["203.0.113.%d" % i for i in range(100, 255)]
v4 = v4[:n]
v6 = ["2001:db8:1::%x" % i for i in range(1, n - len(v4) + 1)]
def add(path, rules):
    text = open(path).read()
    text = text.replace("### RULES ###\n", "### RULES ###\n\n" + "".join(rules), 1)
    open(path, "w").write(text)
add("/etc/ufw/user.rules", ["### tuple ### deny any any 0.0.0.0/0 any %s in\n"
                            "-A ufw-user-input -s %s -j DROP\n\n" % (a, a) for a in v4])
add("/etc/ufw/user6.rules", ["### tuple ### deny any any ::/0 any %s in\n"
                             "-A ufw6-user-input -s %s -j DROP\n\n" % (a, a) for a in v6])
PY
ufw reload >/dev/null
echo "$(ufw status | grep -c DENY) deny rules in place:"
measure
