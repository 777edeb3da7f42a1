#!/usr/bin/env bash
# End to end against the real sudo, ufw and iptables: a peer that the library
# bans can no longer reach a service the firewall allows, another peer still
# can, and once the ban is lifted the first peer can again.
#
#   firewall_test.sh DRIVER ipv4|ipv6 [user]
#
# Everything happens inside a network and mount namespace made here, with a
# private copy of /etc/ufw and a private /run; with "user", the library runs
# as an ordinary user who may only run the two firewall commands through sudo.
# Exits 77 (skipped) without root or namespaces, except under CI=true.
set -euo pipefail

driver=$1 family=$2 mode=${3:-root}
port=2222
user=fenlock-e2e uid=64123
if [ "$family" = ipv4 ]; then
  host=192.0.2.1 banned=192.0.2.2 other=192.0.2.3 prefix=24
else
  host=2001:db8::1 banned=2001:db8::2 other=2001:db8::3 prefix=64
fi

fail() { echo "FAILED: $*"; exit 1; }

if [ "${FENLOCK_INSIDE:-}" != 1 ]; then
  skip() {
    [ "${CI:-}" = true ] && fail "cannot run under CI: $*"
    echo "SKIPPED: $*"
    exit 77
  }
  [ "$(id -u)" = 0 ] || skip "needs root"
  for tool in sudo ufw iptables ip6tables ip unshare nsenter setpriv visudo timeout /usr/bin/python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net --mount true 2>/dev/null || skip "cannot create network and mount namespaces here"

  # What the host must still look like afterwards.
  snapshot() {
    iptables -S; ip6tables -S
    find /etc/ufw /etc/sudoers.d -type f -exec sha256sum {} + | sort
    sha256sum /etc/passwd /etc/group /etc/shadow
    # What ufw, sudo and mount would leave in /run if they wrote the host's.
    ls -d /run/ufw.lock /run/mount /run/netns 2>/dev/null || true
    ls -aR /run/sudo 2>/dev/null || true
  }
  before=$(snapshot)
  status=0
  FENLOCK_INSIDE=1 unshare --net --mount --propagation private bash "$0" "$@" || status=$?
  after=$(snapshot)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "the host's firewall or files changed"
  fi
  exit "$status"
fi

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

mount -n -t tmpfs tmpfs /run  # ufw's lock, sudo's state and the private copies
mkdir /run/e2e
cp -a /etc/ufw /run/e2e/ufw
mount -n --bind /run/e2e/ufw /etc/ufw
cp "$driver" /run/e2e/driver
db=/run/e2e/data/bans.db
mkdir /run/e2e/data

run=()
if [ "$mode" = user ]; then
  for f in passwd group shadow; do
    cp /etc/$f /run/e2e/$f
    mount -n --bind /run/e2e/$f /etc/$f
  done
  cp -a /etc/sudoers.d /run/e2e/sudoers.d
  mount -n --bind /run/e2e/sudoers.d /etc/sudoers.d
  echo "$user:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  echo "$user:x:$uid:" >>/etc/group
  echo "$user:*:19000:0:99999:7:::" >>/etc/shadow
  # The rule the README recommends: exactly the two firewall commands.
  cat >/etc/sudoers.d/fenlock <<RULE
$user ALL=(root) NOPASSWD: /usr/sbin/ufw ^prepend deny from [0-9A-Fa-f.:]+ to any\$, /usr/sbin/ufw ^delete deny from [0-9A-Fa-f.:]+ to any\$
RULE
  chmod 0440 /etc/sudoers.d/fenlock
  visudo -cqf /etc/sudoers.d/fenlock || fail "the sudo rule does not parse"
  chown "$uid:$uid" /run/e2e/data
  run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  for denied in "status" "allow 22/tcp" "prepend deny from $other to any port 22" \
                "prepend allow from $other to any" "delete allow $port/tcp" "disable"; do
    if "${run[@]}" sudo -n /usr/sbin/ufw $denied >/dev/null 2>&1; then
      fail "the sudo rule let the user run: ufw $denied"
    fi
  done
  echo "ok: the sudo rule refuses every other ufw command tried"
fi

# The network: this namespace is the host, with a bridge to two peers.
ip link set lo up
ip link add br0 type bridge
ip link set br0 up
ip addr add "$host/$prefix" dev br0 nodad 2>/dev/null || ip addr add "$host/$prefix" dev br0
declare -A peer
for address in "$banned" "$other"; do
  unshare --net sleep 600 &
  pid=$!
  pids+=("$pid")
  while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  name=veth${#pids[@]}
  ip link add "$name" type veth peer name eth0 netns "$pid"
  ip link set "$name" master br0 up
  nsenter --net=/proc/$pid/ns/net sh -c "ip link set lo up && ip link set eth0 up &&
    { ip addr add $address/$prefix dev eth0 nodad 2>/dev/null || ip addr add $address/$prefix dev eth0; }"
  peer[$address]=$pid
done

/usr/bin/python3 - "$port" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.close()
PY
pids+=($!)

# Connects from a peer to the service with a short timeout (a dropped SYN
# would otherwise be waited on for minutes).
connects() {
  nsenter --net=/proc/${peer[$1]}/ns/net timeout 5 /usr/bin/python3 -c '
import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()' "$host" "$port" 2>/dev/null
}

ufw --force enable >/dev/null
ufw allow "$port/tcp" >/dev/null
for try in $(seq 50); do connects "$banned" && break; sleep 0.1; done
connects "$banned" || fail "$banned cannot reach the allowed service before any ban"
connects "$other" || fail "$other cannot reach the allowed service before any ban"
echo "ok: both peers reach $port/tcp, which the firewall allows"

out=$("${run[@]}" /run/e2e/driver "$db" "$banned")
[ -z "$out" ] || fail "the library printed: $out"
status=$(ufw status numbered)
echo "$status"
grep -Eq "^$banned-[0-9]+\$" "$db" || fail "the ban-list file does not hold the ban: $(cat "$db")"
[ "$(wc -l <"$db")" = 1 ] || fail "the ban-list file holds more than the ban"
deny_line=$(echo "$status" | grep -n "DENY IN *$banned *\$" | cut -d: -f1)
if [ "$family" = ipv4 ]; then allow="$port/tcp  "; else allow="$port/tcp (v6)"; fi
allow_line=$(echo "$status" | grep -n "^\[ *[0-9]*\] $allow" | cut -d: -f1)
[ -n "$deny_line" ] && [ -n "$allow_line" ] || fail "no deny rule for $banned or no allow rule"
[ "$deny_line" -lt "$allow_line" ] || fail "the deny rule stands below the allow rule"
if connects "$banned"; then fail "$banned still connects after its ban"; fi
connects "$other" || fail "$other no longer connects, though it was not banned"
echo "ok: $banned is dropped, $other still connects, the rule stands first and the file lists it"

# Lift: the ban is made a minute old, and the manager's stop sweeps once.
echo "$banned-1" >"$db"
out=$("${run[@]}" /run/e2e/driver "$db")
[ -z "$out" ] || fail "the library printed: $out"
status=$(ufw status numbered)
if echo "$status" | grep -q "$banned"; then fail "the rule for $banned is still there: $status"; fi
[ -f "$db" ] && [ ! -s "$db" ] || fail "the ban-list file still lists: $(cat "$db")"
connects "$banned" || fail "$banned cannot connect after the lift"
echo "ok: after the lift $banned connects again, the rule is gone and the file is empty"
