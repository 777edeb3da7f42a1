# Sourced by the scripts that run the real sudo, ufw and iptables, so that
# they never touch the host's firewall.
#
#   private_firewall SCRIPT ARGS...
#
# Outside the namespaces it checks that the script can run here (root, the
# tools named in the array `needs`, namespaces; else it exits 77, skipped, or
# fails under CI=true), runs SCRIPT again inside a new network and mount
# namespace, fails if the host's firewall or files changed meanwhile, and
# exits with the script's status. Inside, it mounts a private /run (ufw's
# lock, sudo's state), makes /run/e2e and bind-mounts a private copy of
# /etc/ufw over /etc/ufw, its rules and settings as ufw ships them, then
# returns. The caller defines fail().
#
# Inside, private_user NAME UID adds an ordinary user to private copies of
# /etc/passwd, /etc/group and /etc/shadow, and makes /etc/sudoers.d a private
# empty folder, for the caller's sudo rule.
#
# Inside, private_bridge ADDRESS PREFIX brings up loopback and the bridge
# br0 with ADDRESS/PREFIX on it, this namespace's side of the peers, and
# declares the associative array `peer`.
#
# Inside, private_peer ADDRESS PREFIX [BRIDGE] makes a peer: a network
# namespace of its own, held by a process whose pid goes into the array
# `pids` and the associative array `peer` under ADDRESS, joined by a veth
# pair to BRIDGE (br0 unless given), which the caller has made.
#
# Inside, private_wait_gone PROGRAM waits, 30 s at most, until no process of
# this network namespace whose command line names PROGRAM (an extended
# regular expression) runs, and fails if one still does then: the commands
# a killed service left running in process groups of their own. Other
# tests' processes, in namespaces of their own, are not waited for.
#
# Inside, private_connects PEER HOST PORT tells whether the peer made under
# the address PEER opens a TCP connection to HOST PORT, waiting 2 s at most
# (a dropped SYN would otherwise be waited on for minutes).
private_firewall() {
  if [ "${FENLOCK_INSIDE:-}" = 1 ]; then
    readlink /proc/self/ns/net >"$FENLOCK_NETNS_FILE"
    mount -n -t tmpfs tmpfs /run
    mkdir /run/e2e
    cp -a /etc/ufw /run/e2e/ufw
    # From a known state, whatever the host's ufw holds: the rule files and
    # settings as the package ships them (an operator's own deny rule would
    # cover the tests' addresses).
    local f
    for f in ufw.conf before.init after.init before.rules before6.rules after.rules \
        after6.rules user.rules user6.rules; do
      [ -f "/usr/share/ufw/$f" ] || continue
      if [ -f "/run/e2e/ufw/$f" ]; then
        cat "/usr/share/ufw/$f" >"/run/e2e/ufw/$f"
      else
        cp -p "/usr/share/ufw/$f" "/run/e2e/ufw/$f"
      fi
    done
    mount -n --bind /run/e2e/ufw /etc/ufw
    return 0
  fi
  skip() {
    [ "${CI:-}" = true ] && fail "cannot run under CI: $*"
    echo "SKIPPED: $*"
    exit 77
  }
  [ "$(id -u)" = 0 ] || skip "needs root"
  local tool
  for tool in sudo ufw iptables ip6tables unshare "${needs[@]}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net --mount true 2>/dev/null || skip "cannot create network and mount namespaces here"

  # What the host must still look like afterwards.
  snapshot() {
    iptables -S; ip6tables -S
    if command -v nft >/dev/null; then nft list tables; fi
    find /etc/ufw /etc/sudoers.d -type f -exec sha256sum {} + | sort
    sha256sum /etc/passwd /etc/group /etc/shadow
    # What ufw, sudo and mount would leave in /run if they wrote the host's.
    ls -d /run/ufw.lock /run/mount /run/netns 2>/dev/null || true
    ls -aR /run/sudo 2>/dev/null || true
  }
  local before after status=0 netns="" inside pin="" try
  before=$(snapshot)
  FENLOCK_NETNS_FILE=$(mktemp)
  export FENLOCK_NETNS_FILE
  FENLOCK_INSIDE=1 unshare --net --mount --propagation private bash "$@" <&0 &
  inside=$!
  # The namespace held open from here on, so that its number is not given
  # to another test's new namespace before the end below (the kernel hands
  # a freed one out again).
  for try in $(seq 1000); do
    [ -s "$FENLOCK_NETNS_FILE" ] && break
    kill -0 "$inside" 2>/dev/null || break
    sleep 0.01
  done
  if [ -s "$FENLOCK_NETNS_FILE" ]; then
    netns=$(cat "$FENLOCK_NETNS_FILE")
    exec {pin}<"/proc/$inside/ns/net" 2>/dev/null || pin=""
    [ -n "$pin" ] && [ "$(readlink "/proc/$$/fd/$pin")" = "$netns" ] || netns=""
  fi
  wait "$inside" || status=$?
  rm -f "$FENLOCK_NETNS_FILE"
  # Whatever the test left running in its namespace (a listener's sudo and
  # nft of a manager that was never stopped, say) ends with it.
  if [ -n "$netns" ]; then
    local p left
    for try in $(seq 50); do
      left=0
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$netns" ] || continue
        left=1
        kill -KILL "${p#/proc/}" 2>/dev/null || true
      done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
  fi
  [ -n "$pin" ] && exec {pin}<&-
  after=$(snapshot)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "the host's firewall or files changed"
  fi
  exit "$status"
}

private_user() {
  local name=$1 uid=$2 f
  for f in passwd group shadow; do
    cp /etc/$f /run/e2e/$f
    mount -n --bind /run/e2e/$f /etc/$f
  done
  # An empty one: no rule of the host's (an installed fenlock rule, say,
  # whose alias a test's copy would define again) is seen.
  mkdir -m 0750 /run/e2e/sudoers.d
  mount -n --bind /run/e2e/sudoers.d /etc/sudoers.d
  echo "$name:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  echo "$name:x:$uid:" >>/etc/group
  echo "$name:*:19000:0:99999:7:::" >>/etc/shadow
}

private_bridge() {
  ip link set lo up
  ip link add br0 type bridge
  ip link set br0 up
  ip addr add "$1/$2" dev br0 nodad 2>/dev/null || ip addr add "$1/$2" dev br0
  declare -gA peer
}

private_peer() {
  local address=$1 prefix=$2 bridge=${3:-br0} pid name
  unshare --net sleep 600 &
  pid=$!
  pids+=("$pid")
  while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  name=veth${#pids[@]}
  ip link add "$name" type veth peer name eth0 netns "$pid"
  ip link set "$name" master "$bridge" up
  nsenter --net=/proc/$pid/ns/net sh -c "ip link set lo up && ip link set eth0 up &&
    { ip addr add $address/$prefix dev eth0 nodad 2>/dev/null || ip addr add $address/$prefix dev eth0; }"
  peer[$address]=$pid
}

private_wait_gone() {
  local try p running
  for try in $(seq 300); do
    running=0
    for p in $(pgrep -f "$1" || true); do
      [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] && running=1
    done
    [ "$running" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

private_connects() {
  nsenter --net=/proc/${peer[$1]}/ns/net timeout 5 /usr/bin/python3 -c '
import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()' "$2" "$3" 2>/dev/null
}
