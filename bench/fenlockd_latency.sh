#!/usr/bin/env bash
# fenlockd's time from a failure written to a followed file (the second of
# its address, with a limit of 2) to its ban in the kernel's set (the manager's ban_in_place event, told once nft has
# answered), p50 and p99 over N bans, on the nftables path through the nft
# helper; and fenlockd's memory with 100 rules over 10 sources. As root, in
# a network and mount namespace of its own (a private /run); nothing of the
# host's is changed.
#   bench/fenlockd_latency.sh BUILD_DIR [N]
set -euo pipefail
build=$(cd "$1" && pwd) n=${2:-200}
source=$(cd "$(dirname "$0")/.." && pwd)
if [ "${FENLOCK_INSIDE:-}" != 1 ]; then
  FENLOCK_INSIDE=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi
mount -n -t tmpfs tmpfs /run
e=/run/bench
mkdir -p $e/state $e/data
cp "$source/nft/fenlock.nft" $e/
install -m 0755 "$build/fenlock-nft-helper" $e/fenlock-nft-helper
: >$e/auth.log
cat >$e/fenlock.toml <<EOT
db_path = "$e/data/bans.db"
firewall = "nftables"
nft_setup = "$e/fenlock.nft"
nft_helper = "$e/fenlock-nft-helper"
limit = 2
[service]
state_directory = "$e/state"
[[watch]]
rule = "sshd"
file = "$e/auth.log"
EOT
chmod 0600 $e/fenlock.toml
timeout 120 python3 - "$build/fenlockd" $e "$n" <<'PY'
import os, subprocess, sys, time
fenlockd, e, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
p = subprocess.Popen([fenlockd, "--config", f"{e}/fenlock.toml"], stderr=subprocess.PIPE, text=True)
def wait_for(word):
    while True:
        line = p.stderr.readline()
        if not line: sys.exit("fenlockd ended")

        if word in line: return
wait_for("following")
log = open(f"{e}/auth.log", "a")
times = []
for i in range(n):
    address = f"203.0.{113 + i // 250}.{i % 250 + 1}"
    line = f"Jan  3 07:18:19 host sshd[42]: Failed password for root from {address} port 4000 ssh2\n"
    # The first failure opens the address's window; the second bans it.
    log.write(line)
    log.flush()
    time.sleep(0.005)
    t0 = time.monotonic()
    log.write(line)
    log.flush()
    wait_for(f"ban_in_place {address} ")
    times.append(time.monotonic() - t0)
p.terminate(); p.wait()
times.sort()
ms = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
print(f"failure written to ban in the set, {n} bans through the nft helper: "
      f"p50 {ms(0.5):.2f} ms, p99 {ms(0.99):.2f} ms, most {times[-1] * 1000:.2f} ms")
PY
# Memory: 100 rules over 10 followed files, each rule its own two patterns.
{
  echo "db_path = \"$e/data/mem.db\""
  echo "dry_run = true"
  echo "[service]"
  echo "state_directory = \"$e/state\""
  for w in $(seq 10); do
    : >$e/app$w.log
    for r in $(seq 10); do
      echo "[[rule]]"
      echo "name = \"r$w-$r\""
      echo "failures = ['^app$w rule $r: login refused for .* from <ADDRESS> port [0-9]+\$', '^app$w rule $r: token [a-f0-9]{8,64} refused from <ADDRESS>\$']"
    done
  done
  for w in $(seq 10); do
    echo "[[watch]]"
    echo "name = \"app$w\""
    printf 'rules = ['
    for r in $(seq 10); do printf '"r%s-%s"%s' $w $r "$([ $r = 10 ] || echo ', ')"; done
    echo "]"
    echo "file = \"$e/app$w.log\""
  done
} >$e/mem.toml
chmod 0600 $e/mem.toml
"$build/fenlockd" --config $e/mem.toml 2>$e/mem.err &
pid=$!
for _ in $(seq 100); do [ "$(grep -c following $e/mem.err)" = 10 ] && break; sleep 0.1; done
rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
hwm=$(awk '/^VmHWM/ {print $2}' /proc/$pid/status)
threads=$(awk '/^Threads/ {print $2}' /proc/$pid/status)
kill $pid; wait $pid || true
echo "100 rules (200 patterns) over 10 followed files: resident $((rss / 1024)) MiB (peak $((hwm / 1024)) MiB), $threads threads"
