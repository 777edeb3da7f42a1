#!/usr/bin/env bash
# The example login services under a login flood, at the real ufw inside
# private network and mount namespaces: the C++ service, the asyncio one on
# the Python package and the net one on the Node.js package, in turn. For
# each: a user logs in on a new connection every 50 ms, first alone for
# QUIET seconds, then for FLOOD seconds while an attacker namespace of 200
# addresses (203.0.113.1 to .200) sends wrong passwords from all of them
# at once, 32 connections side by side, so that every address is banned
# within the flood. Prints, per service, the user's logins, refusals and
# p50/p99/largest time of a login in each phase, and the bans in ufw's list.
#
#   bench/login_flood.sh CPP_SERVICE [QUIET FLOOD]   (as root; defaults 5 and 20)
#
# CPP_SERVICE is the built fenlock-login-service. The Python and Node.js
# services run on a shared build of the library installed into a temporary
# folder (node/package_build.sh). FLOOD_SERVICES=Python,Node.js (say) runs
# only those.
set -euo pipefail
fail() { echo "FAILED: $*"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
needs=(ip nsenter timeout /usr/bin/python3 node)
source "$source/tests/firewall/private_firewall.sh"

if [ "${FENLOCK_INSIDE:-}" != 1 ]; then
  cpp=$(realpath "$1")
  quiet=${2:-5} flood=${3:-20}
  [ -x "$cpp" ] || fail "no service at $cpp"
  [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  source "$source/node/package_build.sh"
  build_node_package "$source" "$work" >/dev/null
  cat >"$work/python-service" <<SERVICE
#!/bin/sh
export FENLOCK_LIBRARY=$work/prefix/lib/libfenlock.so PYTHONPATH=$source/python
exec /usr/bin/python3 $source/examples/login_service.py "\$@"
SERVICE
  cat >"$work/node-service" <<SERVICE
#!/bin/sh
export NODE_PATH=$work/node_modules
exec $(command -v node) $source/examples/login_service.js "\$@"
SERVICE
  chmod +x "$work/python-service" "$work/node-service"
  # private_firewall runs this script again inside the namespaces and exits
  # with its status; the trap removes the folder afterwards.
  (private_firewall "$0" "$work" "$quiet" "$flood" "C++=$cpp" "Python=$work/python-service" \
    "Node.js=$work/node-service") || exit $?
  exit 0
fi

# Inside the namespaces from here on: a private /run and a private copy of
# /etc/ufw, which every ufw command below writes.
private_firewall "$0"
mountpoint -q /etc/ufw || fail "/etc/ufw is not the private copy"
work=$1 quiet=$2 flood=$3
shift 3
port=2222 host=192.0.2.1 user=192.0.2.77 attacker=203.0.113.1
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
private_bridge "$host" 24
ip addr add 203.0.113.254/24 dev br0
private_peer "$user" 24
private_peer "$attacker" 24
for i in $(seq 2 200); do
  nsenter --net=/proc/${peer[$attacker]}/ns/net ip addr add "203.0.113.$i/24" dev eth0
done
ufw --force enable >/dev/null
ufw allow "$port/tcp" >/dev/null

cat >/run/e2e/user.py <<'PY'
# Logs in every 50 ms until the file STOP exists; one line per login:
# "SECONDS_SINCE_START MILLISECONDS REPLY".
import os, socket, sys, time
host, port, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
began = time.monotonic()
while not os.path.exists(stop):
    start = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=5) as c:
            c.sendall(b"alice wonderland\n")
            reply = c.makefile().readline().strip() or "closed"
    except OSError as e:
        reply = "error:" + type(e).__name__
    end = time.monotonic()
    print(f"{start - began:.3f} {(end - start) * 1000:.3f} {reply}", flush=True)
    time.sleep(max(0.0, 0.05 - (end - start)))
PY
cat >/run/e2e/attacker.py <<'PY'
# For SECONDS, 32 threads side by side, each taking the next of the 200
# addresses in turn: a connection from it with wrong passwords until the
# service closes it. Prints how many connections were answered and how many
# were dropped or refused.
import itertools, socket, sys, threading, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
addresses = itertools.cycle([f"203.0.113.{i}" for i in range(1, 201)])
lock = threading.Lock()
counts = {"answered": 0, "dropped": 0}
end = time.monotonic() + seconds
def attack():
    while time.monotonic() < end:
        with lock:
            source = next(addresses)
        try:
            with socket.create_connection((host, port), timeout=1, source_address=(source, 0)) as c:
                f = c.makefile("rw")
                for n in range(4):
                    f.write(f"alice guess{n}\n"); f.flush()
                    if not f.readline():
                        break
            outcome = "answered"
        except OSError:
            outcome = "dropped"
        with lock:
            counts[outcome] += 1
threads = [threading.Thread(target=attack) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{counts['answered']} {counts['dropped']}")
PY

summary() {  # summary FILE FROM TO: the logins that began in [FROM, TO)
  /usr/bin/python3 - "$@" <<'PY'
import sys
path, low, high = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
times, refused = [], 0
for line in open(path):
    began, ms, reply = line.split(" ", 2)
    if not low <= float(began) < high:
        continue
    times.append(float(ms))
    refused += reply.strip() != "OK"
times.sort()
if not times:
    print("no logins"); sys.exit()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"{len(times)} logins, {refused} refused, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, "
      f"largest {times[-1]:.2f} ms")
PY
}

echo "$(ufw version | head -1), $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC'); quiet ${quiet} s, flood ${flood} s"
for named in "$@"; do
  name=${named%%=*} service=${named#*=}
  [ -z "${FLOOD_SERVICES:-}" ] || [[ ",$FLOOD_SERVICES," == *",$name,"* ]] || continue
  rm -f /run/e2e/bans.db* /run/e2e/stop
  "$service" "$port" /run/e2e/bans.db 10 >/run/e2e/service.log 2>&1 &
  spid=$!
  pids+=("$spid")
  for try in $(seq 200); do grep -q listening /run/e2e/service.log && break; sleep 0.05; done
  grep -q listening /run/e2e/service.log || fail "$name: the service did not start: $(cat /run/e2e/service.log)"
  nsenter --net=/proc/${peer[$user]}/ns/net /usr/bin/python3 /run/e2e/user.py "$host" "$port" \
    /run/e2e/stop >/run/e2e/user.log &
  upid=$!
  pids+=("$upid")
  sleep "$quiet"
  attacked=$(nsenter --net=/proc/${peer[$attacker]}/ns/net timeout $((flood + 30)) /usr/bin/python3 \
    /run/e2e/attacker.py 203.0.113.254 "$port" "$flood")
  touch /run/e2e/stop
  wait "$upid"
  kill -0 "$spid" 2>/dev/null ||
    fail "$name: the service ended under the flood: $(tail -n 20 /run/e2e/service.log)"
  decided=$(grep -c "ban decided for" /run/e2e/service.log || true)
  kill -TERM "$spid"
  wait "$spid" || true
  listed=$(ufw status)
  banned=$(grep -cE "DENY +203\.0\.113\.[0-9]+ *$" <<<"$listed" || true)
  network=$(grep -qE "DENY +203\.0\.113\.0/24" <<<"$listed" && echo ", and their /24" || true)
  echo "$name:"
  echo "  alone:        $(summary /run/e2e/user.log 0 "$quiet")"
  echo "  under flood:  $(summary /run/e2e/user.log "$quiet" 100000)"
  echo "  the attacker: ${attacked% *} connections answered, ${attacked#* } dropped; $decided bans decided, $banned of its 200 addresses in ufw's list$network"
  ufw --force reset >/dev/null
  ufw --force enable >/dev/null
  ufw allow "$port/tcp" >/dev/null
done
