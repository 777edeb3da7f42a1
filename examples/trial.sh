#!/usr/bin/env bash
# fenlock at work, in one command: the login service of this folder, an
# attacker and a user, the real ufw, all inside private network and mount
# namespaces (the host's firewall and files are never touched).
#
#   examples/trial.sh [--nftables] [SERVICE]   (as root; about two and a half minutes)
#
# SERVICE is the built fenlock-login-service (by default
# build/default/examples/fenlock-login-service). With --nftables the service
# bans through fenlock's own nftables sets instead of ufw's rules, while ufw
# stays enabled beside them. It tells what happens as it
# happens and exits 0 when every step went as told. Exits 77 (skipped)
# without root or namespaces, except under CI=true.
set -euo pipefail
# (With pipefail, a pipe into `grep -q` can fail by luck: grep ends at its
# first match and the writer may die of SIGPIPE. Checks of a program's output
# let grep read it whole.)

nftables=
if [ "${1:-}" = --nftables ]; then
  nftables=1
  shift
fi
service=$(realpath "${1:-build/default/examples/fenlock-login-service}")
port=2222 host=192.0.2.1 attacker=192.0.2.66 user=192.0.2.77

fail() { echo "FAILED: $*"; exit 1; }

if [ "${FENLOCK_INSIDE:-}" != 1 ]; then
  [ -x "$service" ] || fail "no service at $service (cmake --build --preset default first)"
fi
needs=(ip nsenter timeout /usr/bin/python3)
here=$(dirname "$0")
helper=$here/private_firewall.sh
[ -f "$helper" ] || helper=$here/../tests/firewall/private_firewall.sh
setup=$here/../nft/fenlock.nft                        # in the source tree
[ -f "$setup" ] || setup=$here/../../../fenlock/fenlock.nft  # installed
if [ -n "$nftables" ]; then
  needs+=(nft)
  [ -f "$setup" ] || fail "no fenlock.nft beside the trial"
fi
source "$helper"
private_firewall "$0" ${nftables:+--nftables} "$service"

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
began=${EPOCHREALTIME/./}
say() {  # a line of the story, with the seconds since the start
  local tenths=$(((${EPOCHREALTIME/./} - began) / 100000))
  printf '[%3d.%ds] %s\n' $((tenths / 10)) $((tenths % 10)) "$*"
}
steps=0 passed=0
check() {  # check WHAT COMMAND...: one step of the story
  local what=$1
  shift
  steps=$((steps + 1))
  if "$@"; then
    passed=$((passed + 1))
    say "ok: $what"
  else
    say "NOT AS TOLD: $what"
  fi
}

# The network: this namespace is the server, with a bridge to two peers.
private_bridge "$host" 24
private_peer "$attacker" 24
private_peer "$user" 24

# A peer's side: one login on a new connection ("login USER PASSWORD"), or
# wrong passwords on one open connection until the service closes it
# ("attack N").
cat >/run/e2e/client.py <<'PY'
import socket, sys
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    c = socket.create_connection((host, port), timeout=3)
except OSError as e:
    print("no connection:", "timed out" if isinstance(e, socket.timeout) else e)
    sys.exit(0)
f = c.makefile("rw")
if mode == "login":
    f.write(sys.argv[4] + " " + sys.argv[5] + "\n"); f.flush()
    print(f.readline().strip() or "closed")
else:
    for n in range(int(sys.argv[4])):
        f.write("alice guess%d\n" % n); f.flush()
        print(f.readline().strip() or "closed", flush=True)
    c.settimeout(10)
    try:
        rest = f.read()
        print(rest.strip().replace("\n", " ") + (" " if rest.strip() else "") + "closed")
    except OSError:
        print("still open")
PY
client() {  # client PEER ARGS...
  local who=$1
  shift
  nsenter --net=/proc/${peer[$who]}/ns/net timeout 20 /usr/bin/python3 /run/e2e/client.py "$host" "$port" "$@"
}

say "the server is $host, the attacker $attacker, the user $user; ufw is enabled and allows $port/tcp"
ufw --force enable >/dev/null
ufw allow "$port/tcp" >/dev/null
# Where a ban shows: a rule in ufw's list, or an element of fenlock's set.
if [ -n "$nftables" ]; then
  cp "$setup" /run/e2e/fenlock.nft
  "$service" "$port" /run/e2e/bans.db 1 /run/e2e/fenlock.nft >/run/e2e/service.log 2>&1 &
  where="fenlock's nftables set"
  shows() { nft list set inet fenlock ban4 2>/dev/null | grep " $1 timeout" >/dev/null; }
  listing() { nft list set inet fenlock ban4 | grep -o "$1 timeout [^,]*expires [^ ,]*"; }
else
  "$service" "$port" /run/e2e/bans.db 1 >/run/e2e/service.log 2>&1 &
  where="ufw's list"
  shows() { ufw status | grep "DENY *$1" >/dev/null; }
  listing() { ufw status | grep "$1" | tr -s ' ' | sed 's/ *$//'; }
fi
pids+=($!)
for try in $(seq 100); do grep -q listening /run/e2e/service.log && break; sleep 0.05; done
say "the login service runs: bans of 1 minute, 3 failures within 10 minutes ban${nftables:+; it bans through nftables}"
log_has() { grep -q "$1" /run/e2e/service.log; }
wait_log() {  # wait_log TEXT SECONDS
  for try in $(seq $(($2 * 10))); do log_has "$1" && return 0; sleep 0.1; done
  return 1
}

# The user logs in once a second throughout, on a new connection each time.
(
  while :; do
    client "$user" login alice wonderland >>/run/e2e/user.log
    sleep 1
  done
) &
pids+=($!)
sleep 1.5
check "the user logs in: $(tail -1 /run/e2e/user.log)" [ "$(tail -1 /run/e2e/user.log)" = OK ]

say "the attacker opens a connection and tries three wrong passwords on it"
mapfile -t replies < <(client "$attacker" attack 3)
say "the service answered: ${replies[*]}"
check "the three failures were counted, the third decided the ban" \
  log_has "fenlock: ban decided for ::ffff:$attacker"
check "the attacker's open connection was closed" \
  test "${replies[3]:-}" = "BANNED closed" -o "${replies[3]:-}" = "closed"
wait_log "fenlock: Ban ::ffff:$attacker" 10 || true
check "the ban is in $where: $(listing "$attacker")" shows "$attacker"
outcome=$(client "$attacker" login alice wonderland)
check "the attacker's new connection is dropped ($outcome), even with the right password" \
  test "$outcome" = "no connection: timed out"
sleep 1.5
check "the user still logs in: $(tail -1 /run/e2e/user.log)" [ "$(tail -1 /run/e2e/user.log)" = OK ]

say "waiting for the ban's minute to end and the next sweep to lift it (up to two minutes)"
wait_log "fenlock: Unban ::ffff:$attacker" 130 || true
check "the ban was lifted: $(grep "Unban" /run/e2e/service.log | head -1)" \
  log_has "fenlock: Unban ::ffff:$attacker"
check "the ban is gone from $where" eval '! shows "$attacker"'
outcome=$(client "$attacker" login alice wonderland)
check "the attacker is let in again: $outcome" test "$outcome" = OK
denied=$(grep -vc '^OK$' /run/e2e/user.log || true)
check "the user logged in $(grep -c '^OK$' /run/e2e/user.log) times throughout, refused $denied times" \
  test "$denied" = 0

echo
echo "the service's log:"
sed 's/^/  /' /run/e2e/service.log
echo
if [ "$passed" = "$steps" ]; then
  echo "trial passed: all $steps steps happened as told"
else
  echo "trial FAILED: $passed of $steps steps happened as told"
  exit 1
fi
