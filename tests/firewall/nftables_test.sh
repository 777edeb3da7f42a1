#!/usr/bin/env bash
# End to end against the real sudo and nft, the library on its nftables path.
#
#   nftables_test.sh DRIVER SETUP SCENARIO [root|user]
#
# SETUP is the project's setup file. SCENARIO is one of
#   ipv4, ipv6  a banned peer can no longer connect while another peer can,
#               its address is an element of the set and the file lists it,
#               its dropped packets are counted and health reads the count;
#               lifting the ban now lets it in again;
#   mapped      the same for an IPv4 peer of a dual-stack listener, reported as
#               the listener saw it (::ffff:192.0.2.2);
#   expire      a listed ban with five seconds left, added back at start,
#               ends by itself in the kernel at its time;
#   established a connection open before the ban stops getting replies;
#   prefix      failures from twelve addresses of one IPv6 /64 ban the /64 (an
#               element of net6): a peer at another address of it is dropped,
#               its open connection too, a peer in the next /64 still
#               connects, and lifting the /64 lets the first in;
#   burst       10,000 addresses banned from 16 threads all land in the set
#               and the file;
#   crash       a service killed with SIGKILL at a random moment of a burst
#               whose batches go in several commands at once: after the
#               next start every element in the set is listed, and no
#               decided ban is lost;
#   managers    two managers banning at the same moment lose nothing;
#   sweep       bans made while the worker lifts others lose neither;
#   flush       after "nft flush ruleset" (what a reboot or a ruleset reload
#               does) the next ban, and the next start, put every listed ban
#               back;
#   ufw         "ufw reload" and "ufw disable" leave the bans in force;
#   broken      (as the user) with no sudo rule, and with nft missing, a ban
#               fails with sudo's reason in health, and is still listed;
#   fleet       two hosts (network namespaces of their own) of one fleet,
#               sharing a redis-server: a peer banned through the first
#               cannot reach the second;
#   repair      six changes of the table under a running manager (a ruleset
#               flush, Debian's reload, the table deleted, an element
#               deleted, the input chain flushed, another manager's element
#               added), each put right by the next sweep's check; then four
#               put right by the listener alone, timed;
#   check       (as the user) fenlock check passes a good set-up and names
#               the fault of four broken ones;
#   forward     with fenlock-forward.nft, a banned peer's traffic routed
#               through the host (as to a container's published port) is
#               dropped too, another peer's is not;
#   helper      (with the helper) requests outside its grammar are refused
#               and change nothing; the helper killed again and again during
#               a burst of 10,000 bans loses none of them.
#
# With FENLOCK_E2E_HELPER set to the built fenlock-nft-helper, the library
# carries out every command through it (the setting nft_helper); as the
# user, the helper's sudo rule is then the user's only one, but for the
# helper scenario, which has the per-command rule beside it to fall back on.
#
# Everything happens inside a network and mount namespace made here
# (private_firewall.sh); with "user", the library runs as an ordinary user
# who holds only the sudo rule the project ships, and the rule is first
# checked to refuse every other nft command tried. Exits 77 (skipped) without
# root, nft or namespaces, except under CI=true.
set -euo pipefail
# (With pipefail, a pipe into `grep -q` can fail by luck: grep ends at its
# first match and the writer may die of SIGPIPE. Checks of a program's output
# let grep read it whole.)

driver=$1 setup=$2 scenario=$3 mode=${4:-root}
port=2222
user=fenlock-e2e uid=64123
if [ "$scenario" = ipv6 ]; then
  host=2001:db8::1 banned=2001:db8::2 other=2001:db8::3 prefix=64 set=ban6
elif [ "$scenario" = prefix ]; then
  host=2001:db8:1:1::1 banned=2001:db8:1:2::2 other=2001:db8:1:3::3 prefix=48 set=net6
else
  host=192.0.2.1 banned=192.0.2.2 other=192.0.2.3 prefix=24 set=ban4
fi

fail() { echo "FAILED: $*"; exit 1; }

needs=(nft ip nsenter setpriv visudo timeout /usr/bin/python3)
[ "$scenario" = fleet ] && needs+=(redis-server redis-cli)
source "$(dirname "$0")/private_firewall.sh"
private_firewall "$0" "$@"

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

cp "$driver" /run/e2e/driver
if [ -n "${FENLOCK_E2E_HELPER:-}" ]; then
  install -o root -g root -m 0755 "$FENLOCK_E2E_HELPER" /run/e2e/fenlock-nft-helper
  export FENLOCK_NFT_HELPER=/run/e2e/fenlock-nft-helper
fi
# Both setup files beside each other, as an install puts them in /etc/fenlock.
cp "$(dirname "$setup")/fenlock.nft" "$(dirname "$setup")/fenlock-forward.nft" /run/e2e/
export FENLOCK_NFT_SETUP=/run/e2e/fenlock.nft
[ "$scenario" = forward ] && FENLOCK_NFT_SETUP=/run/e2e/fenlock-forward.nft
db=/run/e2e/data/bans.db
mkdir /run/e2e/data

run=()
if [ "$mode" = user ]; then
  private_user "$user" "$uid"
  # The rule the project ships, for this user and these setup files. Not
  # yet filled in, it must not parse.
  cp "$(dirname "$setup")/fenlock-nft.sudoers" /run/e2e/unfilled
  if visudo -cqf /run/e2e/unfilled 2>/dev/null; then
    fail "the sudo rule parses with its placeholder not replaced"
  fi
  rules=("$(dirname "$setup")/fenlock-nft.sudoers")
  if [ -n "${FENLOCK_E2E_HELPER:-}" ]; then
    rules=("$(dirname "$setup")/fenlock-nft-helper.sudoers")
    [ "$scenario" = helper ] && rules+=("$(dirname "$setup")/fenlock-nft.sudoers")
    cp "${rules[0]}" /run/e2e/unfilled
    if visudo -cqf /run/e2e/unfilled 2>/dev/null; then
      fail "the helper's sudo rule parses with its placeholder not replaced"
    fi
  fi
  cat "${rules[@]}" | sed -e "s/^<APP_USER> /$user /" -e "s#/etc/fenlock/#/run/e2e/#" \
    -e "s#/usr/libexec/fenlock/#/run/e2e/#" >/etc/sudoers.d/fenlock
  chmod 0440 /etc/sudoers.d/fenlock
  visudo -cqf /etc/sudoers.d/fenlock || fail "the sudo rule does not parse"
  chown "$uid:$uid" /run/e2e/data
  run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  if [ -n "${FENLOCK_E2E_HELPER:-}" ]; then
    # The helper only on a setup file the project ships, with network bans
    # of the counted lengths.
    for d in "/etc/nftables.conf - -" "/run/e2e/fenlock.nft 8 -" "/run/e2e/fenlock.nft - 1" \
             "/run/e2e/fenlock.nft - 64 x" "/run/e2e/../e2e/fenlock.nft - -" ""; do
      # shellcheck disable=SC2086 # split into words, as the library passes them
      if "${run[@]}" sudo -n "$FENLOCK_NFT_HELPER" $d </dev/null >/dev/null 2>&1; then
        fail "the sudo rule let the user run: fenlock-nft-helper $d"
      fi
    done
  fi
  nft -f "$FENLOCK_NFT_SETUP"
  nft add table inet other
  nft add set inet other ban4 '{ type ipv4_addr; flags timeout; }'
  denied=(
    "list ruleset" "flush ruleset" "delete table inet fenlock" "flush set inet fenlock ban4"
    "reset counter inet fenlock dropped" "list counters" "delete counter inet fenlock dropped"
    "delete table inet other" "add element inet other ban4 { 192.0.2.9 timeout 60s }"
    "add element inet fenlock ban4 { 192.0.2.0/24 timeout 60s }"
    "add element inet fenlock ban4 { 192.0.2.1-192.0.2.9 timeout 60s }"
    "add element inet fenlock ban6 { 2001:db8::/32 timeout 60s }"
    "add element inet fenlock net6 { 2001:db8::/32 timeout 60s }"
    "add element inet fenlock net6 { ::/0 timeout 60s }"
    "add element inet fenlock net4 { 192.0.2.0/24 timeout 60s }"
    "delete element inet fenlock net6 { ::/0 }"
    "add element inet fenlock ban4 { cafe timeout 60s }"
    "add element inet fenlock ban4 { 192.0.2.9 timeout 0s }"
    "add element inet fenlock ban4 { 192.0.2.9 timeout 60s } ; flush ruleset"
    "delete element inet fenlock ban4 { 192.0.2.9 } ; flush ruleset ; add element inet fenlock ban4 { 192.0.2.9 timeout 60s }"
    "-f /etc/nftables.conf" "-f /dev/stdin" "-e add element inet fenlock ban4 { 192.0.2.9 timeout 60s }"
    "-I /tmp -f $FENLOCK_NFT_SETUP"
    "-j list ruleset" "-j list table inet other" "list table inet fenlock" "monitor"
    "monitor new" "monitor destroy tables"
  )
  for d in "${denied[@]}"; do
    # shellcheck disable=SC2086 # split into words, as the library passes them
    if "${run[@]}" sudo -n /usr/sbin/nft $d </dev/null >/dev/null 2>&1; then
      fail "the sudo rule let the user run: nft $d"
    fi
  done
  # One argument holding a ';' or a line feed, as a caller other than the
  # library could pass it.
  for d in "add element inet fenlock ban4 { 192.0.2.9 timeout 60s }; flush ruleset" \
           $'add element inet fenlock ban4 { 192.0.2.9 timeout 60s }\nflush ruleset'; do
    if "${run[@]}" sudo -n /usr/sbin/nft "$d" </dev/null >/dev/null 2>&1; then
      fail "the sudo rule let the user run: nft $d"
    fi
  done
  nft list table inet other >/dev/null || fail "a refused command removed another table"
  nft delete table inet other
  nft delete table inet fenlock  # the library makes it itself
  echo "ok: the sudo rule refuses every other nft command tried"
fi

# The network: this namespace is the host, with a bridge to two peers.
private_bridge "$host" "$prefix"
private_peer "$banned" "$prefix"
private_peer "$other" "$prefix"

# A dual-stack listener that writes each peer's address, as it saw it, to a
# file; and an echo service on the next port.
/usr/bin/python3 - "$port" /run/e2e/peers <<'PY' &
import socket, sys, threading
def serve(port, handle):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    s.listen(64)
    while True:
        c, address = s.accept()
        threading.Thread(target=handle, args=(c, address), daemon=True).start()
peers = open(sys.argv[2], "a")
def note(c, address):
    print(address[0], file=peers, flush=True)
    c.close()
def echo(c, address):
    while True:
        data = c.recv(64)
        if not data:
            break
        c.sendall(data)
threading.Thread(target=serve, args=(int(sys.argv[1]) + 1, echo), daemon=True).start()
serve(int(sys.argv[1]), note)
PY
pids+=($!)

# Whether a peer connects to the service.
connects() { private_connects "$1" "$host" "$port"; }

drive() {
  local out
  out=$("${run[@]}" /run/e2e/driver "$@")
  [ -z "$out" ] || fail "the library printed: $out"
}

# Whether ADDRESS is an element of the library's set for its family.
in_set() {
  local s=ban4
  case $1 in *:*) s=ban6 ;; esac
  nft list set inet fenlock "$s" 2>/dev/null | tr ',{}' '\n\n\n' | grep -E "^[[:space:]]*$1( |\$)" >/dev/null
}
# Waits for the driver's step N ("escalate"), which it holds until
# release N.
at_step() {
  for try in $(seq 200); do [ -f "/run/e2e/data/step.$1.ready" ] && return; sleep 0.05; done
  fail "the driver did not reach step $1: $(cat /run/e2e/driver.log)"
}
release() { touch "/run/e2e/data/step.$1"; }
# How many elements the set holds.
elements() { nft list set inet fenlock "$1" | tr ',' '\n' | grep -c " expires " || true; }

# A connection of the peer $banned to the echo service, open once this
# returns; after /run/e2e/banned appears it sends once more and writes to
# /run/e2e/client.log whether a reply came. closed_after_ban checks that it
# got its echo before and none after.
open_connection() {
  nsenter --net=/proc/${peer[$banned]}/ns/net timeout 30 /usr/bin/python3 -c '
import os, socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
c.sendall(b"before"); print("before:", c.recv(64).decode(), flush=True)
open("/run/e2e/connected", "w").close()
while not os.path.exists("/run/e2e/banned"):
    time.sleep(0.05)
c.sendall(b"after")
try:
    print("after:", c.recv(64).decode(), flush=True)
except socket.timeout:
    print("no reply", flush=True)' "$host" "$((port + 1))" >/run/e2e/client.log 2>&1 &
  client=$!
  for try in $(seq 100); do [ -f /run/e2e/connected ] && break; sleep 0.05; done
  [ -f /run/e2e/connected ] || fail "the client did not connect: $(cat /run/e2e/client.log)"
}
closed_after_ban() {
  wait "$client" || true
  grep -qx "before: before" /run/e2e/client.log || fail "no echo before the ban: $(cat /run/e2e/client.log)"
  grep -qx "no reply" /run/e2e/client.log || fail "the open connection still got replies: $(cat /run/e2e/client.log)"
}

for try in $(seq 50); do connects "$banned" && break; sleep 0.1; done
connects "$banned" || fail "$banned cannot reach the service before any ban"
connects "$other" || fail "$other cannot reach the service before any ban"
echo "ok: both peers reach the service"

case $scenario in
ipv4 | ipv6 | mapped)
  reported=$banned
  if [ "$scenario" = mapped ]; then
    reported=$(grep -m1 -x "::ffff:$banned" /run/e2e/peers) ||
      fail "the listener did not see $banned as ::ffff:$banned: $(cat /run/e2e/peers)"
  fi
  drive fail "$db" "$reported"
  in_set "$banned" || fail "$banned is not in the set: $(nft list table inet fenlock)"
  listing=$(nft list set inet fenlock $set)
  grep -q "$banned timeout 1m" <<<"$listing" || fail "not a one-minute timeout: $listing"
  grep -Eq "^$reported-[0-9]+\$" "$db" || fail "the ban-list file does not hold the ban: $(cat "$db")"
  if connects "$banned"; then fail "$banned still connects after its ban"; fi
  connects "$other" || fail "$other no longer connects, though it was not banned"
  echo "ok: $banned (reported as $reported) is dropped, $other still connects, the set and the file hold it"
  # The tries dropped are counted, and a sweep reads the count into health.
  counted=$(nft list counter inet fenlock dropped | awk '$1 == "packets" { print $2 }')
  [ "${counted:-0}" -gt 0 ] || fail "no dropped packet counted: $(nft list counter inet fenlock dropped)"
  read_count=$("${run[@]}" /run/e2e/driver dropped "$db") || fail "the driver failed: $read_count"
  [ "$read_count" = "$counted" ] || fail "health read $read_count dropped packets, nft counts $counted"
  echo "ok: the table counted $counted dropped packets, and health read as many"
  drive lift "$db" "$reported"
  ! in_set "$banned" || fail "$banned is still in the set"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: after the lift $banned connects again, the element is gone and the file is empty"
  ;;

expire)
  echo "$banned-$(($(date +%s) - 55))" >"$db"
  started=$(date +%s%N)
  "${run[@]}" /run/e2e/driver hold "$db" 1 /run/e2e/data/release 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  for try in $(seq 100); do [ -f /run/e2e/data/release.ready ] && break; sleep 0.05; done
  [ -f /run/e2e/data/release.ready ] || fail "the driver did not start: $(cat /run/e2e/driver.log)"
  in_set "$banned" || fail "the listed ban was not added back at start"
  if connects "$banned"; then fail "$banned connects while its ban has time left"; fi
  for try in $(seq 100); do connects "$banned" && break; sleep 0.1; done
  took=$(awk -v a="$started" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  connects "$banned" || fail "$banned still dropped after its ban's time"
  ! in_set "$banned" || fail "the element outlived its timeout"
  touch /run/e2e/data/release
  wait "$holder" || fail "the driver failed: $(cat /run/e2e/driver.log)"
  echo "ok: the ban with 5 s left was added back at start and ended by itself after ${took} s"
  ;;

escalate)
  # What this kernel does when an element is added again: the library's
  # renewals must be right either way.
  nft add table inet probe
  nft add set inet probe s '{ type ipv4_addr; flags timeout; }'
  nft add element inet probe s '{ 192.0.2.99 timeout 100s }'
  nft add element inet probe s '{ 192.0.2.99 timeout 10s }'
  if grep -q "192.0.2.99 timeout 10s" <<<"$(nft list set inet probe s)"; then
    echo "this kernel ($(uname -r)): adding an element again sets its new timeout"
  else
    echo "this kernel ($(uname -r)): adding an element again keeps its old timeout"
  fi
  nft delete table inet probe
  # The same address banned three times: a minute, two, then until lifted.
  "${run[@]}" /run/e2e/driver escalate "$db" /run/e2e/data/step "$banned" 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  at_step 1
  listing=$(nft list set inet fenlock $set)
  grep -q "$banned timeout 1m expires" <<<"$listing" || fail "not a one-minute timeout: $listing"
  grep -Eqx "$banned-[0-9]+" "$db" || fail "the first ban is not listed as usual: $(cat "$db")"
  release 1
  at_step 2
  listing=$(nft list set inet fenlock $set)
  grep -q "$banned timeout 2m expires" <<<"$listing" || fail "not a two-minute timeout: $listing"
  grep -Eq "^$banned-[0-9]+-120\$" "$db" || fail "the second ban is not listed for 120 s: $(cat "$db")"
  release 2
  at_step 3
  listing=$(nft list set inet fenlock $set)
  in_set "$banned" || fail "$banned is not in the set: $listing"
  ! grep -q "$banned timeout" <<<"$listing" || fail "the ban until lifted has a timeout: $listing"
  grep -Eq "^$banned-[0-9]+-permanent\$" "$db" || fail "the third ban is not listed as permanent: $(cat "$db")"
  if connects "$banned"; then fail "$banned connects during its ban until lifted"; fi
  release 3
  wait "$holder" || fail "the driver failed: $(cat /run/e2e/driver.log)"
  in_set "$banned" || fail "the element until lifted went with the manager's stop"
  drive lift "$db" "$banned"
  ! in_set "$banned" || fail "the lift left the element until lifted"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: the second ban's element times out in 2m, the first's in 1m; the third has none, stays after the stop and goes with lift"
  ;;

established)
  open_connection
  drive fail "$db" "$banned"
  touch /run/e2e/banned
  closed_after_ban
  echo "ok: the connection open before the ban gets no reply after it"
  ;;

prefix)
  open_connection  # of the peer, which never fails itself
  attack=()
  for i in $(seq 1 12); do attack+=("2001:db8:1:2::a:$i"); done
  drive rotate "$db" - "${attack[@]}"
  touch /run/e2e/banned
  listing=$(nft list set inet fenlock net6)
  grep -q "2001:db8:1:2::/64 timeout 1h" <<<"$listing" || fail "no element of an hour for the /64: $listing"
  [ "$(elements ban6)" = 0 ] || fail "addresses were banned one by one: $(nft list set inet fenlock ban6)"
  grep -Eq "^2001:db8:1:2::/64-[0-9]+\$" "$db" || fail "the file does not list the /64: $(cat "$db")"
  closed_after_ban
  if connects "$banned"; then fail "$banned, of the banned /64 but never failed, still connects"; fi
  connects "$other" || fail "$other, in the next /64, no longer connects"
  echo "ok: the /64 is banned: $banned is dropped, its open connection too, $other still connects"
  drive lift "$db" 2001:db8:1:2::/64
  [ "$(elements net6)" = 0 ] || fail "the /64 is still in the set: $(nft list set inet fenlock net6)"
  [ ! -s "$db" ] || fail "the file still lists: $(cat "$db")"
  connects "$banned" || fail "$banned cannot connect after the lift"
  echo "ok: after the lift of the /64 $banned connects again"
  # A peer rotating through its /48, one /64 after another.
  wide=()
  for i in $(seq 1 12); do wide+=("$(printf '2001:db8:1:%x::a' $((i + 256)))"); done
  drive rotate48 "$db" "${wide[@]}"
  listing=$(nft list set inet fenlock net6)
  grep -q "2001:db8:1::/48 timeout 1h" <<<"$listing" || fail "no element of an hour for the /48: $listing"
  if connects "$banned"; then fail "$banned, of the banned /48, still connects"; fi
  if connects "$other"; then fail "$other, of the banned /48, still connects"; fi
  drive lift "$db" 2001:db8:1::/48
  [ "$(elements net6)" = 0 ] || fail "the /48 is still in the set: $(nft list set inet fenlock net6)"
  connects "$other" || fail "$other cannot connect after the lift of the /48"
  echo "ok: a rotation through the /48 bans it whole, on the sudo rule's lengths, until it is lifted"
  ;;

burst)
  ips=()
  for i in $(seq 1 10000); do ips+=("$(printf '2001:db8:b:%x::1' "$i")"); done
  drive burst "$db" 16 "${ips[@]}"
  [ "$(elements ban6)" = 10000 ] || fail "the set holds $(elements ban6) elements, not 10000"
  [ "$(wc -l <"$db")" = 10000 ] || fail "the file lists $(wc -l <"$db") bans, not 10000"
  [ "$(sort -u <"$db" | sed 's/-.*//' | sort -u | wc -l)" = 10000 ] || fail "the file repeats bans"
  echo "ok: 10,000 bans from 16 threads are all in the set and the file"
  ;;

crash)
  # A decision told less than `window` seconds before the kill may be lost:
  # the journal had not written and synced it yet.
  rounds=${FENLOCK_CRASH_ROUNDS:-4} per=${FENLOCK_CRASH_BURST:-4000} window=0.05
  export LC_ALL=C  # one order for sort, comm and join
  orphans=() lost=() report=() young=0 oldest=0
  # The table as a host that ran the service has it. A service killed
  # before its first setup leaves a monitor that only a deletion ends, and
  # the next start's setup deletes rules only where they were (seen: the
  # first round's kill before the setup, through the helper under ASan).
  nft -f "$FENLOCK_NFT_SETUP"
  for round in $(seq "$rounds"); do
    # A list and a set of its own each round.
    crash_db=/run/e2e/data/crash$round.db
    nft flush set inet fenlock ban6 2>/dev/null || true
    ips=()
    for i in $(seq "$per"); do ips+=("$(printf '2001:db8:c%x:%x::1' "$round" "$i")"); done
    "${run[@]}" /run/e2e/driver decide "$crash_db" "${ips[@]}" >/run/e2e/decided 2>/dev/null &
    pid=$!
    pids+=("$pid")
    # Within the burst: the start, the decisions and their commands take a
    # few tens of milliseconds.
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.005 + r % 60 / 1000 }')"
    killed=$(date +%s.%N)
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    # The commands in flight. The killed service's listener (nft monitor)
    # runs on until its next line finds no reader: the next start's setup
    # gives it one.
    private_wait_gone "/usr/sbin/nft (add|delete|-f|-j)" || true
    before=$(elements ban6)
    drive restart "$crash_db" 2>/dev/null  # the next start, and its stop
    private_wait_gone "nft monitor" || fail "a killed service's listener outlived the next start"
    touch "$crash_db"  # a start that found nothing to list writes no file
    sed 's/-.*//' "$crash_db" | sort -u >/run/e2e/listed
    nft list set inet fenlock ban6 | tr ',{}' '\n\n\n' | grep -o '2001:db8:c[0-9a-f:]*' |
      sort -u >/run/e2e/in-set || true
    orphans+=($(comm -23 /run/e2e/in-set /run/e2e/listed))
    # The decisions not listed: lost if told more than `window` before the
    # kill.
    while read -r ip told; do
      if awk -v k="$killed" -v t="$told" -v w="$window" 'BEGIN { exit !(k - t > w) }'; then
        lost+=("$ip (told $told, killed $killed)")
      else
        young=$((young + 1))
        oldest=$(awk -v k="$killed" -v t="$told" -v o="$oldest" 'BEGIN { a = (k - t) * 1000; printf "%.1f", (a > o ? a : o) }')
      fi
    done < <(sort /run/e2e/decided | join -v 1 - /run/e2e/listed)
    report+=("$(wc -l </run/e2e/decided) told, $before in the set at the kill")
  done
  [ ${#orphans[@]} = 0 ] || fail "elements the next start does not list: ${orphans[*]:0:5}"
  [ ${#lost[@]} = 0 ] || fail "decided bans lost: ${lost[*]:0:5}"
  echo "ok: $rounds bursts of $per bans killed at random moments ($(IFS=';'; echo "${report[*]}")): every element is listed after the next start; no decision told more than ${window} s before the kill lost; $young told within it not listed, the oldest $oldest ms before"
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
    in_set "$ip" || lost+=("$ip (set)")
  done
  [ ${#lost[@]} = 0 ] || fail "lost: ${lost[*]}"
  echo "ok: two managers banning at once: all 10 elements are in the set and each file lists its 5"
  ;;

sweep)
  old=() new=()
  for i in $(seq 31 36); do old+=("198.51.100.$i"); done
  for i in $(seq 41 48); do new+=("203.0.113.$i"); done
  : >"$db"
  for ip in "${old[@]}"; do echo "$ip-1" >>"$db"; done
  drive sweep "$db" "${new[@]}"
  lost=()
  for ip in "${old[@]}"; do ! grep -q "^$ip-" "$db" || lost+=("$ip still listed"); done
  for ip in "${new[@]}"; do
    grep -q "^$ip-" "$db" || lost+=("$ip not listed")
    in_set "$ip" || lost+=("$ip not in the set")
  done
  [ ${#lost[@]} = 0 ] || fail "${lost[*]}"
  echo "ok: 6 bans lifted while 8 were made: the file lists the 8 and the set holds them"
  ;;

check)
  # "fenlock check" as the service's user, against a good set-up and four
  # broken ones.
  cp "$FENLOCK_COMMAND" /run/e2e/fenlock
  # With the helper, its rule is checked and the table listed through it.
  through=() rule=fenlock-nft.sudoers first="/usr/sbin/nft -f $FENLOCK_NFT_SETUP"
  last="/usr/sbin/nft monitor destroy"
  if [ -n "${FENLOCK_NFT_HELPER:-}" ]; then
    through=(--helper "$FENLOCK_NFT_HELPER") rule=fenlock-nft-helper.sudoers
    first="$FENLOCK_NFT_HELPER $FENLOCK_NFT_SETUP - 64,56,48" last=$first
  fi
  checked() {
    "${run[@]}" /run/e2e/fenlock check --firewall nftables --setup "$FENLOCK_NFT_SETUP" \
      "${through[@]}" --file "$db" >/run/e2e/check.out 2>&1
  }
  drive fail "$db" "$banned"
  checked || fail "a good set-up has faults: $(cat /run/e2e/check.out)"
  grep -q "^ok     every ban the list holds is in the firewall (1 of 1)" /run/e2e/check.out ||
    fail "the list was not compared: $(cat /run/e2e/check.out)"
  nft delete element inet fenlock ban4 "{ $banned }"
  if checked; then fail "a list ahead of the firewall passed"; fi
  grep -q "^FAULT  every ban the list holds is in the firewall (0 of 1, missing $banned" \
    /run/e2e/check.out || fail "no fault for the missing ban: $(cat /run/e2e/check.out)"
  nft delete table inet fenlock
  if checked; then fail "a missing table passed"; fi
  grep -q "^FAULT  the table inet fenlock is there" /run/e2e/check.out ||
    fail "no fault for the missing table: $(cat /run/e2e/check.out)"
  grep -q "fix: apply the setup file: sudo nft -f $FENLOCK_NFT_SETUP" /run/e2e/check.out ||
    fail "no fix for the missing table: $(cat /run/e2e/check.out)"
  mv /etc/sudoers.d/fenlock /run/e2e/rule
  cp "$(dirname "$setup")/$rule" /etc/sudoers.d/fenlock  # <APP_USER> left in
  chmod 0440 /etc/sudoers.d/fenlock
  if checked; then fail "the placeholder user passed"; fi
  grep -qF "FAULT  sudo lets this user run: $first" /run/e2e/check.out ||
    fail "no fault for the placeholder user: $(cat /run/e2e/check.out)"
  rm /etc/sudoers.d/fenlock
  if checked; then fail "no sudo rule passed"; fi
  grep -qF "FAULT  sudo lets this user run: $last" /run/e2e/check.out ||
    fail "no fault for the missing sudo rule: $(cat /run/e2e/check.out)"
  mv /run/e2e/rule /etc/sudoers.d/fenlock
  echo "ok: fenlock check passes a good set-up and names the fault and its fix of four broken ones"
  ;;

repair)
  # The table changed under a running manager as others change it; each
  # sweep's check puts it right. As root with FENLOCK_REPAIR_COUNT listed
  # bans (100,000 where their check is timed), as the user with 1,000.
  count=${FENLOCK_REPAIR_COUNT:-100000}
  [ "$mode" = user ] && count=1000
  "${run[@]}" /run/e2e/driver repair "$db" /run/e2e/data/step 6 "$count" "$banned" \
    >/run/e2e/checks 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  for try in $(seq 2400); do [ -f /run/e2e/data/step.1.ready ] && break; sleep 0.05; done
  ban6() { nft list set inet fenlock ban6 2>/dev/null | tr ',' '\n' | grep -c ':' || true; }
  listed=$((count + 1))
  [ "$(( $(ban6) + 1 ))" = "$listed" ] || fail "the start did not add every ban: $(ban6) of $count"
  if connects "$banned"; then fail "$banned connects before any change"; fi
  # Debian's /etc/nftables.conf, as its nftables service reloads it.
  cat >/run/e2e/nftables.conf <<'CONF'
#!/usr/sbin/nft -f
flush ruleset
table inet filter {
	chain input { type filter hook input priority filter; }
}
CONF
  nft add table inet other
  changes=(
    "nft flush ruleset"
    "nft -f /run/e2e/nftables.conf"
    "nft delete table inet fenlock"
    "nft delete element inet fenlock ban6 { 2001:db8:ffff::0:7 }"
    "nft flush chain inet fenlock input"
    "nft add element inet fenlock ban6 { 2001:db8:ffff::9:9 }"  # another manager's
  )
  for n in 1 2 3 4 5 6; do
    at_step "$n"
    nft list table inet other >/dev/null 2>&1 || nft add table inet other
    # shellcheck disable=SC2086 # the change's words
    ${changes[$((n - 1))]}
    release "$n"
    for try in $(seq 2400); do grep -q "^check $n " /run/e2e/checks && break; sleep 0.05; done
    grep "^check $n " /run/e2e/checks || fail "no check $n: $(tail -5 /run/e2e/driver.log)"
    [ "$(( $(ban6) + ($(in_set "$banned" && echo 1 || echo 0)) - ($(in_set 2001:db8:ffff::9:9 && echo 1 || echo 0)) ))" = "$listed" ] ||
      fail "after '${changes[$((n - 1))]}' the check did not put back every ban: $(ban6)"
    if [ "$n" = 6 ]; then in_set 2001:db8:ffff::9:9 || fail "another manager's element was deleted"; fi
    if connects "$banned"; then fail "$banned connects after '${changes[$((n - 1))]}' and its check"; fi
  done
  nft list table inet other >/dev/null || fail "the check touched a table not its own"
  # Each element back with the rest of its own hour: the fifth check, five
  # minutes on on the manager's clock, added it back last.
  listing=$(nft list set inet fenlock ban4)
  grep -q "$banned timeout 55m" <<<"$listing" || fail "not the rest of its hour: $listing"
  # The clock still: the listener's checks alone, timed from the change to
  # every ban back in its set.
  at_step 7
  for change in "nft flush ruleset" "nft -f /run/e2e/nftables.conf" "nft delete table inet fenlock" \
                "nft delete element inet fenlock ban6 { 2001:db8:ffff::0:8 }"; do
    begun=$(date +%s.%N)
    # shellcheck disable=SC2086 # the change's words
    $change
    # Timed to the end of the repair, as the driver saw it; then every ban
    # is looked for in the set (a listing of 100,000 takes a second itself).
    repaired=""
    for try in $(seq 600); do
      repaired=$(awk -v b="$begun" '$1 == "repaired" && $2 > b { print $2; exit }' /run/e2e/checks)
      [ -n "$repaired" ] && break
      sleep 0.05
    done
    [ -n "$repaired" ] || fail "no repair after '$change': $(tail -3 /run/e2e/driver.log);" \
      "the last checks: $(tail -3 /run/e2e/checks | tr '\n' ';');" \
      "the monitors here: $(ps -eo pid,stat,cmd | grep '[n]ft monitor' | tr '\n' ';')"
    took=$(awk -v r="$repaired" -v b="$begun" 'BEGIN { printf "%.2f", r - b }')
    [ "$(( $(ban6) + 1 ))" = "$listed" ] && in_set "$banned" ||
      fail "the listener did not put back every ban after '$change': $(ban6)"
    echo "listener: every ban back $took s after '$change'"
  done
  release 7
  wait "$holder" || fail "the driver failed: $(tail -5 /run/e2e/driver.log)"
  echo "ok: each change of the table was put right by the next check ($count bans listed)"
  ;;

flush)
  "${run[@]}" /run/e2e/driver hold "$db" 60 /run/e2e/data/release "$banned" 2>/run/e2e/driver.log &
  holder=$!
  pids+=("$holder")
  for try in $(seq 100); do [ -f /run/e2e/data/release.ready ] && break; sleep 0.05; done
  [ -f /run/e2e/data/release.ready ] || fail "the driver did not start: $(cat /run/e2e/driver.log)"
  nft flush ruleset
  # (Whether the banned peer gets through now is a race with the listener,
  # which may set the table up again at once: only what follows is checked.)
  echo "$other" >/run/e2e/data/release.next
  mv /run/e2e/data/release.next /run/e2e/data/release
  wait "$holder" || fail "the driver failed: $(cat /run/e2e/driver.log)"
  grep -qx "event setup_done " /run/e2e/driver.log || fail "no setup event: $(cat /run/e2e/driver.log)"
  in_set "$banned" && in_set "$other" || fail "not both back in the set: $(nft list ruleset)"
  if connects "$banned"; then fail "$banned connects after the next ban set the table up again"; fi
  echo "ok: after a ruleset flush the next ban set the table up again with the listed ban"
  nft flush ruleset
  drive fail "$db"
  in_set "$banned" && in_set "$other" || fail "the start did not add back both: $(nft list ruleset)"
  if connects "$other"; then fail "$other connects after the start"; fi
  echo "ok: after another flush the next start added back both listed bans"
  ;;

ufw)
  ufw --force enable >/dev/null
  ufw allow "$port/tcp" >/dev/null
  connects "$banned" || fail "$banned cannot reach the service that ufw allows"
  drive fail "$db" "$banned"
  if connects "$banned"; then fail "$banned connects through ufw's allow rule"; fi
  ufw reload >/dev/null
  if connects "$banned"; then fail "$banned connects after ufw reload"; fi
  ufw --force disable >/dev/null
  if connects "$banned"; then fail "$banned connects after ufw disable"; fi
  connects "$other" || fail "$other cannot connect"
  echo "ok: the ban, ahead of ufw's allow rule, holds through ufw reload and ufw disable"
  ;;

forward)
  # A server on a second bridge, reached through the host's routing.
  server=198.51.100.2
  echo 1 >/proc/sys/net/ipv4/ip_forward
  ip link add br1 type bridge
  ip link set br1 up
  ip addr add 198.51.100.1/24 dev br1
  private_peer "$server" 24 br1
  for p in "$banned" "$other"; do nsenter --net=/proc/${peer[$p]}/ns/net ip route add default via "$host"; done
  nsenter --net=/proc/${peer[$server]}/ns/net ip route add default via 198.51.100.1
  nsenter --net=/proc/${peer[$server]}/ns/net /usr/bin/python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080))
s.listen(16)
while True:
    s.accept()[0].close()' &
  pids+=($!)
  forwarded() { private_connects "$1" 198.51.100.2 8080; }
  for try in $(seq 50); do forwarded "$banned" && break; sleep 0.1; done
  forwarded "$banned" || fail "$banned cannot reach the routed server before its ban"
  drive fail "$db" "$banned"
  if forwarded "$banned"; then fail "$banned still reaches the routed server after its ban"; fi
  forwarded "$other" || fail "$other no longer reaches the routed server"
  echo "ok: with the forward drop, $banned's routed traffic is dropped, $other's passes"
  ;;

broken)
  [ "$mode" = user ] || fail "broken runs as the user"
  rm /etc/sudoers.d/fenlock
  "${run[@]}" /run/e2e/driver broken "$db" "$banned" 2>/run/e2e/driver.log ||
    fail "the driver failed: $(cat /run/e2e/driver.log)"
  grep -q "^health: 1 bans failed, 1 setups failed; last: sudo -n /usr/sbin/nft add element inet fenlock ban4 { $banned timeout 3600s }: sudo: a password is required\$" \
    /run/e2e/driver.log || fail "health does not say why: $(cat /run/e2e/driver.log)"
  echo "ok: without the sudo rule the ban fails, listed, and health says: sudo: a password is required"
  # nft missing: sudo finds no program at the rule's path.
  touch /run/e2e/no-nft
  mount -n --bind /run/e2e/no-nft /usr/sbin/nft
  echo "$user ALL=(root) NOPASSWD: ALL" >/etc/sudoers.d/fenlock
  chmod 0440 /etc/sudoers.d/fenlock
  : >"$db"
  rm -f "$db.journal"  # or the start tries the failed ban again
  "${run[@]}" /run/e2e/driver broken "$db" "$banned" 2>/run/e2e/driver.log ||
    fail "the driver failed: $(cat /run/e2e/driver.log)"
  grep -q "^health: 1 bans failed, 1 setups failed; last: .*: sudo: /usr/sbin/nft: command not found" \
    /run/e2e/driver.log || fail "health does not say why: $(cat /run/e2e/driver.log)"
  echo "ok: with nft missing the ban fails, listed, and health says: sudo: /usr/sbin/nft: command not found"
  ;;

fleet)
  # Two hosts on the bridge, each with its own network namespace (so its
  # own nftables ruleset), and the fleet's Redis on a Unix socket here.
  redis-server --port 0 --unixsocket /run/e2e/redis.sock --save "" --appendonly no \
    --dir /run/e2e --loglevel warning >/run/e2e/redis.log 2>&1 &
  pids+=($!)
  for try in $(seq 100); do [ "$(redis-cli -s /run/e2e/redis.sock ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
  export FENLOCK_FLEET_SOCKET=/run/e2e/redis.sock
  first=192.0.2.10 second=192.0.2.11
  private_peer "$first" 24
  private_peer "$second" 24
  # (Started in the background, a function would leave its program behind
  # when the trap kills the function's subshell.)
  on() { local h=$1; shift; nsenter --net=/proc/${peer[$h]}/ns/net "$@"; }
  nsenter --net=/proc/${peer[$second]}/ns/net /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 2223))
s.listen(16)
while True:
    s.accept()[0].close()' &
  pids+=($!)
  reaches_second() { private_connects "$1" "$second" 2223; }
  for try in $(seq 50); do reaches_second "$banned" && break; sleep 0.1; done
  reaches_second "$banned" || fail "$banned cannot reach the second host"
  nsenter --net=/proc/${peer[$second]}/ns/net \
    /run/e2e/driver hold /run/e2e/data/second.db 60 /run/e2e/data/release 2>/run/e2e/second.log &
  holder=$!
  pids+=("$holder")
  for try in $(seq 100); do [ -f /run/e2e/data/release.ready ] && break; sleep 0.05; done
  [ -f /run/e2e/data/release.ready ] || fail "the second host did not start: $(cat /run/e2e/second.log)"
  for try in $(seq 100); do grep -q "event fleet_up" /run/e2e/second.log && break; sleep 0.05; done
  on "$first" /run/e2e/driver fail /run/e2e/data/first.db "$banned" 2>/run/e2e/first.log ||
    fail "the first host failed: $(cat /run/e2e/first.log)"
  for try in $(seq 100); do
    on "$second" nft list set inet fenlock ban4 2>/dev/null | grep " $banned timeout" >/dev/null && break
    sleep 0.05
  done
  on "$second" nft list set inet fenlock ban4 | grep " $banned timeout" >/dev/null ||
    fail "the ban did not reach the second host's set: $(cat /run/e2e/second.log)"
  if reaches_second "$banned"; then fail "$banned still reaches the second host"; fi
  reaches_second "$other" || fail "$other no longer reaches the second host"
  grep -q "^$banned-" /run/e2e/data/second.db || fail "the second host's file does not list the ban"
  touch /run/e2e/data/release
  wait "$holder" || fail "the second host failed: $(cat /run/e2e/second.log)"
  echo "ok: a peer banned through the first host cannot reach the second, whose set and file hold it"
  ;;

helper)
  [ -n "${FENLOCK_E2E_HELPER:-}" ] || fail "the helper scenario needs FENLOCK_E2E_HELPER"
  nft -f "$FENLOCK_NFT_SETUP"
  nft add element inet fenlock ban4 '{ 192.0.2.77 }'
  before=$(nft list ruleset)
  # Requests outside its grammar, as the service's user would send them:
  # each answered with a refusal, none applied.
  # Then the library's peer check, made again by the helper (loopback would
  # cut the host off from itself), and a line past the request bound (5 MiB
  # of one word): one refusal for it, and the next line its own answer.
  answers=$({ printf '%s\n' "flush ruleset" "-f /etc/nftables.conf" \
    "add element inet fenlock ban4 { 192.0.2.0/24 timeout 60s }" \
    "delete element inet fenlock ban4 { 192.0.2.77 } ; flush ruleset" \
    "add element inet fenlock ban4 { 192.0.2.9 timeout 60s } ; flush ruleset" \
    "list ruleset" "add element inet fenlock ban4 { 192.0.2.9 timeout 0s }" \
    "add element inet fenlock ban4 { 127.0.0.1 }" "add element inet fenlock ban6 { ::1 }"
    head -c 5242880 /dev/zero | tr '\0' x
    printf '\n%s\n' "add element inet fenlock ban4 { 224.0.0.1 }"; } |
    timeout 20 "${run[@]}" sudo -n "$FENLOCK_NFT_HELPER" "$FENLOCK_NFT_SETUP" - 64,56,48) ||
    fail "the helper failed: $answers"
  [ "$(head -n1 <<<"$answers")" = "0 0 0" ] || fail "the helper did not greet: $answers"
  refusals=$(grep -c "^Error: fenlock-nft-helper refused the request: " <<<"$answers" || true)
  [ "$refusals" = 11 ] || fail "$refusals of 11 requests refused: $answers"
  [ "$(grep -c "refused the request: not a peer's address" <<<"$answers")" = 3 ] ||
    fail "loopback or multicast was not refused as no peer's: $answers"
  [ "$(grep -c "refused the request: too long" <<<"$answers")" = 1 ] ||
    fail "the line past the bound was not refused once: $answers"
  [ "$(tail -n1 <<<"$answers")" = "Error: fenlock-nft-helper refused the request: not a peer's address: 224.0.0.1" ] ||
    fail "the request after the long line had no answer of its own: $(tail -n2 <<<"$answers")"
  [ "$(nft list ruleset)" = "$before" ] || fail "a refused request changed the ruleset: $(nft list ruleset)"
  echo "ok: the helper refuses 11 requests outside its grammar or its peer check and the ruleset is unchanged"
  nft delete table inet fenlock
  # Killed again and again during a burst: every decided ban ends in the set.
  ips=()
  for i in $(seq 1 10000); do ips+=("$(printf '2001:db8:d:%x::1' "$i")"); done
  "${run[@]}" /run/e2e/driver burst "$db" 16 "${ips[@]}" >/run/e2e/driver.log 2>/run/e2e/driver.err &
  burst=$!
  pids+=("$burst")
  kills=0
  while kill -0 "$burst" 2>/dev/null; do
    # Only this namespace's helper: other tests run theirs at the same time.
    for p in $(pgrep -f "^/run/e2e/fenlock-nft-helper " || true); do
      if [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] &&
        kill -KILL "$p" 2>/dev/null; then
        kills=$((kills + 1))
      fi
    done
    sleep 0.02
  done
  wait "$burst" || fail "the driver failed: $(cat /run/e2e/driver.log /run/e2e/driver.err)"
  [ ! -s /run/e2e/driver.log ] || fail "the library printed: $(cat /run/e2e/driver.log)"
  cat /run/e2e/driver.err
  [ "$kills" -gt 0 ] || fail "the helper was never killed during the burst"
  [ "$(elements ban6)" = 10000 ] || fail "the set holds $(elements ban6) elements, not 10000, after $kills kills"
  [ "$(wc -l <"$db")" = 10000 ] || fail "the file lists $(wc -l <"$db") bans, not 10000"
  echo "ok: the helper killed $kills times during a burst of 10,000 bans: all are in the set and the file"
  ;;

*) fail "unknown scenario $scenario" ;;
esac
