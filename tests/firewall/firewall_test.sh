#!/usr/bin/env bash
# End to end against the real sudo, ufw and iptables.
#
#   firewall_test.sh DRIVER SCENARIO [root|user]
#
# SCENARIO is one of
#   ipv4, ipv6  a peer that the library bans can no longer reach a service the
#               firewall allows, another peer still can, and once the ban is
#               lifted the first peer can again;
#   mapped      the same for an IPv4 peer of a dual-stack listener, reported as
#               the listener saw it (::ffff:192.0.2.2);
#   twice       an address banned twice stays blocked until its later ban ends;
#   repair      a listed ban whose rule "ufw --force reset" or a delete by hand
#               took away gets it back at the next sweep's check;
#   managers    two managers banning at the same moment lose no rule;
#   sweep       bans made while the worker lifts others lose neither;
#   password    with a sudo rule that wants a password and a terminal to ask
#               on, a ban fails at once instead of waiting;
#   established a connection open before the ban goes on exchanging data
#               after it (ufw passes established traffic before its rules),
#               while new connections of that peer are dropped;
#   burst       50 addresses banned from 8 threads while a bystander logs in
#               every 20 ms: its calls never wait for a command, and every
#               rule lands;
#   lock        with ufw's lock file held, a ban ends at the command time
#               limit with no ufw left running, and the next ban, with the
#               lock free, lands;
#   operator    an operator's own "ufw deny from" outlives the library's ban
#               and lift of that address, and a ban of an address with an
#               operator's "allow from" rule is left to that rule;
#   never       a peer in a never-ban network fails many times and is never
#               banned;
#   lift        lifting a ban now lets the peer in at once;
#   inactive    a ban made while ufw is disabled is written, applies once ufw
#               is enabled, and is lifted in time by a later start;
#   prefix      failures from twelve addresses of one IPv6 /64 ban the /64: a
#               peer at another address of it is dropped, a peer in the next
#               /64 still connects, and lifting the /64 lets the first in;
#               with a never-ban address inside it, no /64 is banned;
#   control     the fenlock command, through a running manager's control
#               socket, bans a peer (its DROP rule stands, it cannot connect)
#               and lifts it (it connects again);
#   crash       a service killed with SIGKILL at a random moment of a burst
#               of bans: the next start lists every rule the burst made and
#               every ban it had decided (FENLOCK_CRASH_ROUNDS rounds, 2 by
#               default, of FENLOCK_CRASH_BURST addresses, 12 by default).
#
# Everything happens inside a network and mount namespace made here, with a
# private copy of /etc/ufw and a private /run (private_firewall.sh); with
# "user", the library runs as an ordinary user who may only run the two
# firewall commands through sudo. Exits 77 (skipped) without root or
# namespaces, except under CI=true.
set -euo pipefail

driver=$1 scenario=$2 mode=${3:-root}
[ "$scenario" = password ] && mode=user
port=2222
user=fenlock-e2e uid=64123
if [ "$scenario" = ipv6 ]; then
  host=2001:db8::1 banned=2001:db8::2 other=2001:db8::3 prefix=64
elif [ "$scenario" = prefix ]; then
  host=2001:db8:1:1::1 banned=2001:db8:1:2::2 other=2001:db8:1:3::3 prefix=48
else
  host=192.0.2.1 banned=192.0.2.2 other=192.0.2.3 prefix=24
fi

fail() { echo "FAILED: $*"; exit 1; }

needs=(ip nsenter setpriv visudo timeout script /usr/bin/python3)
source "$(dirname "$0")/private_firewall.sh"
private_firewall "$0" "$@"

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

cp "$driver" /run/e2e/driver
# The fenlock command, for "control": FENLOCK_COMMAND names it.
[ -z "${FENLOCK_COMMAND:-}" ] || cp "$FENLOCK_COMMAND" /run/e2e/fenlock
db=/run/e2e/data/bans.db
mkdir /run/e2e/data

run=()
if [ "$mode" = user ]; then
  private_user "$user" "$uid"
  # The rule the operating guide recommends: exactly the two firewall commands; for
  # "password", the same rule without NOPASSWD.
  nopasswd="NOPASSWD: "
  [ "$scenario" = password ] && nopasswd=""
  cat >/etc/sudoers.d/fenlock <<RULE
$user ALL=(root) $nopasswd/usr/sbin/ufw ^prepend deny from [0-9A-Fa-f.:]+(/64|/56|/48)? to any\$, /usr/sbin/ufw ^delete deny from [0-9A-Fa-f.:]+(/64|/56|/48)? to any\$, /usr/sbin/ufw status
RULE
  chmod 0440 /etc/sudoers.d/fenlock
  visudo -cqf /etc/sudoers.d/fenlock || fail "the sudo rule does not parse"
  chown "$uid:$uid" /run/e2e/data
  run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  for denied in "status verbose" "status numbered" "allow 22/tcp" "prepend deny from $other to any port 22" \
                "prepend deny from 2001:db8::/32 to any" "prepend deny from 192.0.2.0/24 to any" \
                "delete deny from ::/0 to any" \
                "prepend allow from $other to any" "delete allow $port/tcp" "disable"; do
    if "${run[@]}" sudo -n /usr/sbin/ufw $denied >/dev/null 2>&1; then
      fail "the sudo rule let the user run: ufw $denied"
    fi
  done
  echo "ok: the sudo rule refuses every other ufw command tried"
fi

# The network: this namespace is the host, with a bridge to two peers.
private_bridge "$host" "$prefix"
private_peer "$banned" "$prefix"
private_peer "$other" "$prefix"

# A dual-stack listener, as most servers have: IPv4 peers reach it as
# ::ffff:a.b.c.d. It writes each peer's address, as it saw it, to a file.
/usr/bin/python3 - "$port" /run/e2e/peers <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(16)
with open(sys.argv[2], "a") as peers:
    while True:
        c, address = s.accept()
        print(address[0], file=peers, flush=True)
        c.close()
PY
pids+=($!)

# Whether a peer connects to the service.
connects() { private_connects "$1" "$host" "$port"; }

drive() {
  local out
  out=$("${run[@]}" /run/e2e/driver "$@")
  [ -z "$out" ] || fail "the library printed: $out"
}

# The firewall's deny rules for an address, as ufw lists them and as they
# stand in iptables.
ufw_denies() { ufw status | grep -c "DENY *$1 *\$" || true; }
live_denies() {
  { iptables -S ufw-user-input; ip6tables -S ufw6-user-input 2>/dev/null; } |
    grep -c -- "-s $1/[0-9]* -j DROP\$" || true
}

# Waits for the driver's step N ("escalate"), which it holds until
# release N.
at_step() {
  for try in $(seq 200); do [ -f "/run/e2e/data/step.$1.ready" ] && return; sleep 0.05; done
  fail "the driver did not reach step $1: $(cat /run/e2e/driver.log)"
}
release() { touch "/run/e2e/data/step.$1"; }

ufw --force enable >/dev/null
ufw allow "$port/tcp" >/dev/null
for try in $(seq 50); do connects "$banned" && break; sleep 0.1; done
connects "$banned" || fail "$banned cannot reach the allowed service before any ban"
connects "$other" || fail "$other cannot reach the allowed service before any ban"
echo "ok: both peers reach $port/tcp, which the firewall allows"

case $scenario in
ipv4 | ipv6 | mapped)
  reported=$banned
  if [ "$scenario" = mapped ]; then
    reported=$(grep -m1 -x "::ffff:$banned" /run/e2e/peers) ||
      fail "the listener did not see $banned as ::ffff:$banned: $(cat /run/e2e/peers)"
  fi
  drive fail "$db" "$reported"
  status=$(ufw status numbered)
  echo "$status"
  grep -Eq "^$reported-[0-9]+\$" "$db" || fail "the ban-list file does not hold the ban: $(cat "$db")"
  [ "$(wc -l <"$db")" = 1 ] || fail "the ban-list file holds more than the ban"
  deny_line=$(echo "$status" | grep -n "DENY IN *$banned *\$" | cut -d: -f1 || true)
  if [ "$scenario" = ipv6 ]; then allow="$port/tcp (v6)"; else allow="$port/tcp  "; fi
  allow_line=$(echo "$status" | grep -n "^\[ *[0-9]*\] $allow" | cut -d: -f1 || true)
  [ -n "$deny_line" ] && [ -n "$allow_line" ] || fail "no deny rule for $banned or no allow rule"
  [ "$deny_line" -lt "$allow_line" ] || fail "the deny rule stands below the allow rule"
  if connects "$banned"; then fail "$banned still connects after its ban"; fi
  connects "$other" || fail "$other no longer connects, though it was not banned"
  echo "ok: $banned (reported as $reported) is dropped, $other still connects, the rule stands first and the file lists it"

  # Lift: the ban is made a minute old, and the manager's stop sweeps once.
  echo "$reported-1" >"$db"
  drive fail "$db"
  status=$(ufw status numbered)
  if grep -q "$banned" <<<"$status"; then fail "the rule for $banned is still there: $status"; fi
  [ -f "$db" ] && [ ! -s "$db" ] || fail "the ban-list file still lists: $(cat "$db")"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: after the lift $banned connects again, the rule is gone and the file is empty"
  ;;

control)
  [ -x /run/e2e/fenlock ] || fail "FENLOCK_COMMAND does not name the fenlock command"
  sock=/run/e2e/data/control.sock
  "${run[@]}" /run/e2e/driver serve "$db" "$sock" /run/e2e/data/step 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  at_step 1
  out=$(/run/e2e/fenlock --socket "$sock" ban "$banned" 2>&1) || fail "fenlock ban: $out"
  [ "$(live_denies "$banned")" = 1 ] || fail "no DROP for $banned after fenlock ban: $(ufw status)"
  if connects "$banned"; then fail "$banned connects after fenlock ban"; fi
  connects "$other" || fail "$other no longer connects, though it was not banned"
  out=$(/run/e2e/fenlock --socket "$sock" list 2>&1) || fail "fenlock list: $out"
  grep -q "^$banned " <<<"$out" || fail "fenlock list does not show $banned: $out"
  echo "ok: fenlock ban $banned made its DROP rule; it is dropped, $other still connects"
  out=$(/run/e2e/fenlock --socket "$sock" lift "$banned" 2>&1) || fail "fenlock lift: $out"
  [ "$(live_denies "$banned")" = 0 ] || fail "the rule for $banned outlived fenlock lift: $(ufw status)"
  connects "$banned" || fail "$banned cannot connect after fenlock lift"
  echo "ok: fenlock lift $banned deleted the rule; it connects again"
  release 1
  wait "$holder" || fail "the driver failed: $(cat /run/e2e/driver.log)"
  [ ! -e "$sock" ] || fail "the control socket outlived its manager"
  ;;

escalate)
  # The same address banned three times on the test clock: a minute, two,
  # then until lifted; the sweeps a minute apart lift each at its own end.
  "${run[@]}" /run/e2e/driver escalate "$db" /run/e2e/data/step "$banned" 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  expect() {  # STEP RULES: the deny rules for $banned in iptables at STEP
    at_step "$1"
    [ "$(live_denies "$banned")" = "$2" ] || fail "step $1: $(live_denies "$banned") rules for $banned, not $2: $(ufw status)"
    if [ "$2" = 1 ] && connects "$banned"; then fail "step $1: $banned connects while banned"; fi
    if [ "$2" = 0 ]; then connects "$banned" || fail "step $1: $banned cannot connect while not banned"; fi
  }
  expect 1 1
  grep -Eqx "$banned-[0-9]+" "$db" || fail "the first ban is not listed as usual: $(cat "$db")"
  release 1
  expect 2 0  # the sweep a minute on lifted the first
  release 2
  expect 3 1
  grep -Eqx "$banned-[0-9]+-120" "$db" || fail "the second ban is not listed for 120 s: $(cat "$db")"
  release 3
  expect 4 1  # a minute on: the second stays
  release 4
  expect 5 0  # two minutes on: lifted
  release 5
  expect 6 1
  grep -Eqx "$banned-[0-9]+-permanent" "$db" || fail "the third ban is not listed as permanent: $(cat "$db")"
  release 6
  wait "$holder" || fail "the driver failed: $(cat /run/e2e/driver.log)"
  [ "$(live_denies "$banned")" = 1 ] || fail "the rule until lifted went with the manager's stop"
  echo "ok: the first rule went at the sweep a minute on, the second stood a minute and went at two, the third stays after the stop"
  ;;

prefix)
  # Each failure from a new address of the /64, none of them the peer's own.
  attack=()
  for i in $(seq 1 12); do attack+=("2001:db8:1:2::a:$i"); done
  drive rotate "$db" - "${attack[@]}"
  status=$(ufw status)
  [ "$(ufw_denies 2001:db8:1:2::/64)" = 1 ] || fail "no rule for the /64: $status"
  [ "$(live_denies 2001:db8:1:2::)" = 1 ] || fail "no DROP for the /64: $(ip6tables -S ufw6-user-input)"
  grep -Eq "^2001:db8:1:2::/64-[0-9]+\$" "$db" || fail "the file does not list the /64: $(cat "$db")"
  [ "$(wc -l <"$db")" = 1 ] || fail "the file lists more than the /64: $(cat "$db")"
  if connects "$banned"; then fail "$banned, of the banned /64 but never failed, still connects"; fi
  connects "$other" || fail "$other, in the next /64, no longer connects"
  echo "ok: the /64 is banned: $banned is dropped, $other still connects, the file lists the /64"
  drive lift "$db" 2001:db8:1:2::/64
  [ "$(live_denies 2001:db8:1:2::)" = 0 ] || fail "the /64's rule outlived its lift: $(ufw status)"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: after the lift of the /64 $banned connects again"
  drive rotate "$db" 2001:db8:1:2::7/128 "${attack[@]}"
  [ "$(live_denies 2001:db8:1:2::)" = 0 ] || fail "a /64 holding a never-ban address was banned"
  connects "$banned" || fail "$banned cannot connect though nothing holding it was banned"
  echo "ok: with a never-ban address inside it, the /64 is not banned"
  # A peer rotating through its /48, one /64 after another.
  wide=()
  for i in $(seq 1 12); do wide+=("$(printf '2001:db8:1:%x::a' $((i + 256)))"); done
  drive rotate48 "$db" "${wide[@]}"
  [ "$(ufw_denies 2001:db8:1::/48)" = 1 ] || fail "no rule for the /48: $(ufw status)"
  [ "$(live_denies 2001:db8:1::)" = 1 ] || fail "no DROP for the /48: $(ip6tables -S ufw6-user-input)"
  if connects "$banned"; then fail "$banned, of the banned /48, still connects"; fi
  if connects "$other"; then fail "$other, of the banned /48, still connects"; fi
  drive lift "$db" 2001:db8:1::/48
  [ "$(live_denies 2001:db8:1::)" = 0 ] || fail "the /48's rule outlived its lift: $(ufw status)"
  connects "$other" || fail "$other cannot connect after the lift of the /48"
  echo "ok: a rotation through the /48 bans it whole, on the sudo rule's lengths, until it is lifted"
  ;;

twice)
  drive fail "$db" "$banned"
  drive fail "$db" "$banned"  # the tool answers "Skipping inserting existing rule"
  [ "$(grep -c "^$banned-" "$db")" = 2 ] || fail "the file does not list both bans: $(cat "$db")"
  # The first ban ends.
  sed -i "1s/-.*/-1/" "$db"
  drive fail "$db"
  [ "$(grep -c "^$banned-" "$db")" = 1 ] || fail "the file does not list the later ban alone: $(cat "$db")"
  [ "$(ufw_denies "$banned")" = 1 ] || fail "the rule went with the first ban: $(ufw status)"
  if connects "$banned"; then fail "$banned connects while its later ban runs"; fi
  echo "ok: after the first of two bans ends, $banned is still dropped and listed once"
  # The later ban ends.
  sed -i "1s/-.*/-1/" "$db"
  drive fail "$db"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  [ "$(ufw_denies "$banned")" = 0 ] || fail "the rule outlived both bans: $(ufw status)"
  connects "$banned" || fail "$banned cannot connect after its later ban ended"
  echo "ok: after the later ban ends, $banned connects again"
  ;;

managers)
  ips=()
  for i in $(seq 11 20); do ips+=("198.51.100.$i"); done
  db2=/run/e2e/data/bans2.db
  drive managers "$db" "$db2" "${ips[@]}"
  lost=()
  for i in "${!ips[@]}"; do
    ip=${ips[$i]}
    if [ $((i % 2)) = 0 ]; then file=$db; else file=$db2; fi
    grep -q "^$ip-" "$file" || lost+=("$ip (file)")
    [ "$(ufw_denies "$ip")" = 1 ] || lost+=("$ip (ufw)")
    [ "$(live_denies "$ip")" = 1 ] || lost+=("$ip (iptables)")
  done
  [ ${#lost[@]} = 0 ] || fail "lost: ${lost[*]}; ufw lists $(ufw status | grep -c DENY) deny rules of 10"
  echo "ok: two managers banning at once: all 10 rules stand and each file lists its 5"
  ;;

sweep)
  old=() new=()
  for i in $(seq 31 36); do old+=("198.51.100.$i"); done
  for i in $(seq 41 48); do new+=("203.0.113.$i"); done
  : >"$db"
  for ip in "${old[@]}"; do
    ufw prepend deny from "$ip" to any >/dev/null
    echo "$ip-1" >>"$db"
  done
  drive sweep "$db" "${new[@]}"
  lost=()
  for ip in "${old[@]}"; do
    ! grep -q "^$ip-" "$db" || lost+=("$ip still listed")
    [ "$(ufw_denies "$ip")" = 0 ] || lost+=("$ip still in ufw")
    [ "$(live_denies "$ip")" = 0 ] || lost+=("$ip still in iptables")
  done
  for ip in "${new[@]}"; do
    grep -q "^$ip-" "$db" || lost+=("$ip not listed")
    [ "$(ufw_denies "$ip")" = 1 ] || lost+=("$ip not in ufw")
    [ "$(live_denies "$ip")" = 1 ] || lost+=("$ip not in iptables")
  done
  [ ${#lost[@]} = 0 ] || fail "${lost[*]}"
  echo "ok: 6 bans lifted while 8 were made: the 6 rules are gone, the 8 stand, the file lists the 8"
  ;;

password)
  # sudo would ask on the terminal that `script` gives the library, whose
  # input stays open and silent.
  exec 3< <(sleep 60)
  pids+=($!)
  started=$(date +%s)
  status=0
  timeout 10 script -qec "$(printf '%q ' "${run[@]}" /run/e2e/driver fail "$db" "$banned")" \
    /dev/null <&3 >/run/e2e/tty.log 2>&1 || status=$?
  took=$(($(date +%s) - started))
  [ "$status" != 124 ] || fail "the ban was still waiting after 10 s: $(cat /run/e2e/tty.log)"
  [ "$status" = 0 ] || fail "the driver ended with status $status: $(cat /run/e2e/tty.log)"
  [ "$took" -le 5 ] || fail "the ban took $took s"
  ! grep -q "password for" /run/e2e/tty.log || fail "sudo asked for a password: $(cat /run/e2e/tty.log)"
  [ ! -s "$db" ] || fail "a failed ban was written: $(cat "$db")"
  [ "$(ufw_denies "$banned")" = 0 ] || fail "a rule was added"
  connects "$banned" || fail "$banned cannot connect"
  echo "ok: with a sudo rule that wants a password, the ban failed in $took s without a prompt"
  ;;

established)
  # An echo service on the next port, and a client in the banned peer that
  # echoes once, waits for the ban, then echoes again on the same connection.
  ufw allow "$((port + 1))/tcp" >/dev/null
  /usr/bin/python3 - "$((port + 1))" <<'PY' &
import socket, sys, threading
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(4)
def echo(c):
    while True:
        data = c.recv(64)
        if not data:
            break
        c.sendall(data)
while True:
    threading.Thread(target=echo, args=(s.accept()[0],), daemon=True).start()
PY
  pids+=($!)
  sleep 0.3
  nsenter --net=/proc/${peer[$banned]}/ns/net timeout 30 /usr/bin/python3 -c '
import os, socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
c.sendall(b"before"); print("before:", c.recv(64).decode(), flush=True)
open("/run/e2e/connected", "w").close()
while not os.path.exists("/run/e2e/banned"):
    time.sleep(0.05)
c.sendall(b"after"); print("after:", c.recv(64).decode(), flush=True)' "$host" "$((port + 1))" \
    >/run/e2e/client.log 2>&1 &
  client=$!
  for try in $(seq 100); do [ -f /run/e2e/connected ] && break; sleep 0.05; done
  [ -f /run/e2e/connected ] || fail "the client did not connect: $(cat /run/e2e/client.log)"
  drive fail "$db" "$banned"
  [ "$(ufw_denies "$banned")" = 1 ] || fail "no rule for $banned"
  touch /run/e2e/banned
  wait "$client" || fail "the open connection broke after the ban: $(cat /run/e2e/client.log)"
  grep -qx "after: after" /run/e2e/client.log || fail "no echo after the ban: $(cat /run/e2e/client.log)"
  if connects "$banned"; then fail "$banned opened a new connection after its ban"; fi
  echo "ok: the connection open before the ban still echoes after it; new ones are dropped"
  ;;

crash)
  rounds=${FENLOCK_CRASH_ROUNDS:-2} per=${FENLOCK_CRASH_BURST:-12}
  n=0 orphans=() lost=() rules=0
  for round in $(seq "$rounds"); do
    ips=()
    for i in $(seq "$per"); do
      n=$((n + 1))
      if [ "$n" -le 254 ]; then ips+=("198.51.100.$n"); else ips+=("203.0.113.$((n - 254))"); fi
    done
    "${run[@]}" /run/e2e/driver decide "$db" "${ips[@]}" >/run/e2e/decided 2>/dev/null &
    pid=$!
    pids+=("$pid")
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.05 + r % 400 / 100 }')"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    private_wait_gone /usr/sbin/ufw || true  # the commands in flight
    drive restart "$db"  # the next start, and its stop
    for ip in "${ips[@]}"; do
      [ "$(ufw_denies "$ip")" = 0 ] && continue
      rules=$((rules + 1))
      grep -q "^$ip-" "$db" || orphans+=("$ip")
    done
    while read -r ip _; do grep -q "^$ip-" "$db" || lost+=("$ip"); done </run/e2e/decided
  done
  [ ${#orphans[@]} = 0 ] || fail "rules the next start does not list: ${orphans[*]}"
  [ ${#lost[@]} = 0 ] || fail "decided bans lost: ${lost[*]}"
  echo "ok: $rounds bursts of $per bans killed at random moments: $rules rules, each listed after the next start, and no decided ban lost"
  ;;

burst)
  ips=()
  for i in $(seq 1 50); do ips+=("198.51.100.$i"); done
  drive burst "$db" 8 "${ips[@]}"
  lost=()
  for ip in "${ips[@]}"; do
    grep -q "^$ip-" "$db" || lost+=("$ip (file)")
    [ "$(ufw_denies "$ip")" = 1 ] || lost+=("$ip (ufw)")
    [ "$(live_denies "$ip")" = 1 ] || lost+=("$ip (iptables)")
  done
  [ ${#lost[@]} = 0 ] || fail "lost: ${lost[*]}"
  [ "$(wc -l <"$db")" = 50 ] || fail "the file lists $(wc -l <"$db") bans, not 50"
  echo "ok: 50 bans from 8 threads all landed and are listed; the bystander never waited"
  ;;

lock)
  # Apart for each mode: the check for a ufw left running sees every
  # namespace's processes.
  if [ "$mode" = user ]; then first=198.51.100.63 second=198.51.100.64; else first=198.51.100.61 second=198.51.100.62; fi
  # Another holder of ufw's lock, as an operator's "ufw reset" left at its
  # prompt is; it lets go once the driver creates the release file.
  /usr/bin/python3 - /run/e2e/data/release <<'PY' &
import fcntl, os, sys, time
lock = open("/run/ufw.lock", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open("/run/e2e/held", "w").close()
deadline = time.time() + 60
while not os.path.exists(sys.argv[1]) and time.time() < deadline:
    time.sleep(0.02)
PY
  pids+=($!)
  for try in $(seq 100); do [ -f /run/e2e/held ] && break; sleep 0.05; done
  [ -f /run/e2e/held ] || fail "the lock holder did not start"
  drive lock "$db" "$first" "$second" /run/e2e/data/release
  if pgrep -f "ufw prepend deny from $first" >/dev/null; then
    fail "the ended command still runs: $(pgrep -af "ufw prepend deny from $first")"
  fi
  [ "$(ufw_denies "$second")" = 1 ] || fail "no rule for $second: $(ufw status)"
  [ "$(live_denies "$second")" = 1 ] || fail "no iptables rule for $second"
  grep -q "^$first-" "$db" && grep -q "^$second-" "$db" || fail "the file does not list both: $(cat "$db")"
  echo "ok: the ban behind the held lock ended at the limit, no ufw was left running ($first has $(ufw_denies "$first") rule), and the next ban landed"
  ;;

operator)
  # The operator's own deny, for good, ahead of the allow rule.
  ufw insert 1 deny from "$banned" >/dev/null
  if connects "$banned"; then fail "$banned connects through the operator's deny"; fi
  drive ban-and-lift "$db" "$banned" 2>/run/e2e/events
  grep -qx "event ban_left_to_operator $banned" /run/e2e/events ||
    fail "no event of a ban left to the operator's rule: $(cat /run/e2e/events)"
  grep -qx "event lift_done $banned" /run/e2e/events || fail "no lift: $(cat /run/e2e/events)"
  [ ! -s "$db" ] || fail "the file lists the operator's rule: $(cat "$db")"
  drive fail "$db"  # a restart and a sweep
  [ "$(ufw_denies "$banned")" = 1 ] || fail "the operator's deny rule is gone: $(ufw status)"
  if connects "$banned"; then fail "$banned connects although the operator denies it"; fi
  echo "ok: the operator's deny of $banned outlived the library's ban and lift of it and a restart"
  ufw allow from "$other" >/dev/null
  drive fail "$db" "$other" 2>/run/e2e/events
  grep -qx "event ban_left_to_operator $other" /run/e2e/events ||
    fail "the ban of $other was not left to the operator's allow rule: $(cat /run/e2e/events)"
  connects "$other" || fail "$other no longer connects through the operator's allow rule"
  [ "$(ufw_denies "$other")" = 0 ] || fail "a deny rule for $other appeared"
  echo "ok: a ban of $other, which the operator allows, is left to that rule and said so"
  ;;

never)
  drive never "$db" "${banned%.*}.0/$prefix" "$banned"
  [ "$(ufw_denies "$banned")" = 0 ] || fail "a rule for $banned appeared"
  connects "$banned" || fail "$banned cannot connect"
  echo "ok: $banned, in a never-ban network, failed 30 times and was never banned"
  ;;

lift)
  drive fail "$db" "$banned"
  if connects "$banned"; then fail "$banned connects after its ban"; fi
  drive lift "$db" "$banned"
  connects "$banned" || fail "$banned cannot connect right after the lift"
  [ "$(ufw_denies "$banned")" = 0 ] || fail "the rule is still there: $(ufw status)"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  echo "ok: lifting the ban of $banned now let it in at once"
  ;;

repair)
  # A listed ban whose rule another hand took away gets it back at the next
  # sweep's check; the operator's own rule is kept.
  ufw prepend deny from 198.51.100.9 to any >/dev/null
  "${run[@]}" /run/e2e/driver repair "$db" /run/e2e/data/step 2 0 "$banned" \
    >/run/e2e/checks 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  changes=("ufw --force reset" "ufw delete deny from $banned to any")
  for n in 1 2; do
    at_step "$n"
    ${changes[$((n - 1))]} >/dev/null
    # After a reset the operator enables ufw again and opens the port.
    ufw --force enable >/dev/null
    ufw allow "$port/tcp" >/dev/null
    [ "$(ufw_denies "$banned")" = 0 ] || fail "'${changes[$((n - 1))]}' left the rule"
    release "$n"
    for try in $(seq 1200); do grep -q "^check $n " /run/e2e/checks && break; sleep 0.05; done
    grep "^check $n " /run/e2e/checks || fail "no check $n: $(tail -5 /run/e2e/driver.log)"
    [ "$(ufw_denies "$banned")" = 1 ] || fail "after '${changes[$((n - 1))]}' the rule is not back: $(ufw status)"
    if connects "$banned"; then fail "$banned connects after its check"; fi
  done
  connects "$other" || fail "$other cannot connect"
  at_step 3
  release 3
  wait "$holder" || fail "the driver failed: $(tail -5 /run/e2e/driver.log)"
  echo "ok: a reset and a rule deleted by hand were each put right by the next check"
  ;;

inactive)
  ufw --force disable >/dev/null
  drive fail "$db" "$banned" 2>/run/e2e/events
  grep -qx "event ban_in_place $banned inactive" /run/e2e/events ||
    fail "no event of a ban stored while ufw is disabled: $(cat /run/e2e/events)"
  grep -Eq "^$banned-[0-9]+\$" "$db" || fail "the file does not list the ban: $(cat "$db")"
  # Waits for the driver's step N ("escalate"), which it holds until
# release N.
at_step() {
  for try in $(seq 200); do [ -f "/run/e2e/data/step.$1.ready" ] && return; sleep 0.05; done
  fail "the driver did not reach step $1: $(cat /run/e2e/driver.log)"
}
release() { touch "/run/e2e/data/step.$1"; }

ufw --force enable >/dev/null
  if connects "$banned"; then fail "$banned connects once ufw is enabled"; fi
  sed -i "s/-.*/-1/" "$db"  # the ban's minute is over; the next start lifts it
  drive fail "$db"
  [ "$(ufw_denies "$banned")" = 0 ] || fail "the stored rule outlived its ban: $(ufw status)"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: a ban made while ufw was disabled applied once it was enabled and was lifted in time"
  ;;

*) fail "unknown scenario $scenario" ;;
esac
