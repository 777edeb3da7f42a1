#!/usr/bin/env bash
# fenlockd against real servers, on the nftables path, in namespaces of the
# test's own (private_firewall.sh): an attacker's peer fails against the
# server until fenlockd, reading the server's log, bans it; then its packets
# are dropped while an ordinary user's peer still logs in.
#
#   fenlockd_trial.sh FENLOCKD SETUP SCENARIO
#
# SCENARIO is one of
#   sshd   a real OpenSSH server, its log written as a syslog daemon writes
#          auth.log (a listener of the test's own on /dev/log, in a /dev of
#          the test's own); the attacker's ssh client gives wrong
#          passwords, the user logs in with a key;
#   nginx  a real nginx with basic auth; the attacker's curl gives wrong
#          passwords, the user's the right one.
#
# Exits 77 (skipped) without root, the servers or namespaces, except under
# CI=true.
set -euo pipefail

fenlockd=$1 setup=$2 scenario=$3
host=192.0.2.1 attacker=192.0.2.2 user=192.0.2.3

fail() { echo "FAILED: $*"; exit 1; }

needs=(nft ip nsenter timeout /usr/bin/python3)
case "$scenario" in
  sshd) needs+=(/usr/sbin/sshd ssh ssh-keygen) ;;
  nginx) needs+=(nginx curl openssl) ;;
  *) fail "no scenario $scenario" ;;
esac
source "$(dirname "$0")/private_firewall.sh"
private_firewall "$0" "$@"

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
e2e=/run/e2e
private_bridge "$host" 24
private_peer "$attacker" 24
private_peer "$user" 24
from() {  # from PEER COMMAND...: COMMAND in the peer's network namespace
  local p=$1
  shift
  nsenter --net=/proc/${peer[$p]}/ns/net "$@"
}

# Waits 20 s at most for COMMAND to succeed.
wait_until() {
  local try
  for try in $(seq 200); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

cp "$(dirname "$setup")/fenlock.nft" $e2e/fenlock.nft
mkdir -p $e2e/state $e2e/data
case "$scenario" in
  sshd) log=$e2e/auth.log rule=sshd ;;
  nginx) log=$e2e/nginx-error.log rule=nginx-auth ;;
esac
: >"$log"
cat >$e2e/fenlock.toml <<EOF
db_path = "$e2e/data/bans.db"
firewall = "nftables"
nft_setup = "$e2e/fenlock.nft"
limit = 5


[service]
state_directory = "$e2e/state"

[[watch]]
rule = "$rule"
file = "$log"
EOF
chmod 0600 $e2e/fenlock.toml

if [ "$scenario" = sshd ]; then
  # sshd gets a /dev of the test's own, in a mount namespace of its own,
  # whose log socket is a listener that writes each message as a syslog
  # daemon writes auth.log.
  mkdir $e2e/dev
  for n in null zero urandom random tty; do
    touch $e2e/dev/$n
    mount -n --bind /dev/$n $e2e/dev/$n
  done
  ln -s $e2e/log.sock $e2e/dev/log
  /usr/bin/python3 -c '
import re, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
out = open(sys.argv[2], "ab", 0)
while True:
    m = s.recv(65536).rstrip(b"\n")
    # "<PRI>Mmm dd hh:mm:ss ident[pid]: message" as syslog(3) sends it;
    # written with the host name as rsyslog does.
    m = re.sub(rb"^<[0-9]+>", b"", m)
    out.write(m[:15] + b" trialhost " + m[16:] + b"\n")
' $e2e/log.sock "$log" &
  pids+=($!)
  wait_until test -S $e2e/log.sock || fail "no syslog listener"
  mkdir -m 0700 $e2e/ssh
  ssh-keygen -q -t ed25519 -N '' -f $e2e/ssh/host
  ssh-keygen -q -t ed25519 -N '' -f $e2e/ssh/user
  cp $e2e/ssh/user.pub $e2e/ssh/authorized_keys
  mkdir -p /run/sshd
  cat >$e2e/ssh/sshd_config <<EOF
Port 2222
ListenAddress $host
HostKey $e2e/ssh/host
PidFile $e2e/ssh/sshd.pid
AuthorizedKeysFile $e2e/ssh/authorized_keys
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM yes
MaxAuthTries 3
EOF
  unshare --mount --propagation private sh -c \
    "mount -n --bind $e2e/dev /dev && exec /usr/sbin/sshd -D -f $e2e/ssh/sshd_config" &
  pids+=($!)
  wait_until grep -q 'Server listening' "$log" || fail "sshd did not start: $(cat "$log")"
  printf '#!/bin/sh\necho wrong\n' >$e2e/ssh/askpass && chmod 0755 $e2e/ssh/askpass
  ssh_options=(-p 2222 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
               -o ConnectTimeout=3)
  attack() {
    SSH_ASKPASS=$e2e/ssh/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 from "$attacker" \
      timeout 20 setsid ssh "${ssh_options[@]}" -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=3 \
      root@$host true </dev/null >/dev/null 2>&1 || true
  }
  logs_in() {
    from "$user" timeout 20 ssh "${ssh_options[@]}" -o BatchMode=yes -o PasswordAuthentication=no \
      -i $e2e/ssh/user -o IdentitiesOnly=yes root@$host echo in </dev/null 2>/dev/null | grep -qx in
  }
  port=2222
else
  mkdir -p $e2e/nginx/www
  echo hello >$e2e/nginx/www/index.html
  printf 'alice:%s\n' "$(openssl passwd -apr1 rightpass)" >$e2e/nginx/users
  cat >$e2e/nginx/nginx.conf <<EOF
worker_processes 1;
pid $e2e/nginx/nginx.pid;
error_log $log info;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $e2e/nginx/body;
  proxy_temp_path $e2e/nginx/proxy;
  fastcgi_temp_path $e2e/nginx/fcgi;
  uwsgi_temp_path $e2e/nginx/uwsgi;
  scgi_temp_path $e2e/nginx/scgi;
  server {
    listen $host:8080;
    root $e2e/nginx/www;
    location / { auth_basic "trial"; auth_basic_user_file $e2e/nginx/users; }
  }
}
EOF
  nginx -c $e2e/nginx/nginx.conf -p $e2e/nginx -g 'daemon off;' &
  pids+=($!)
  attack() {  # three wrong passwords, as the ssh client's three tries
    local i
    for i in 1 2 3; do
      from "$attacker" curl -s -o /dev/null --max-time 3 -u alice:wrong "http://$host:8080/" || true
    done
  }
  logs_in() {
    from "$user" curl -sf --max-time 5 -u alice:rightpass "http://$host:8080/" | grep -qx hello
  }
  port=8080
  wait_until private_connects "$user" "$host" 8080 || fail "nginx did not start"
fi

"$fenlockd" --config $e2e/fenlock.toml 2>$e2e/fenlockd.err &
pids+=($!)
wait_until grep -q 'following' $e2e/fenlockd.err || fail "fenlockd did not start: $(cat $e2e/fenlockd.err)"

logs_in || fail "the user could not log in before any ban"
banned() { nft get element inet fenlock ban4 "{ $attacker }" >/dev/null 2>&1; }
tries=0
while ! banned; do
  tries=$((tries + 1))
  [ "$tries" -le 3 ] ||
    fail "$attacker not banned after $tries attacks: $(tail -n 8 "$log"; cat $e2e/fenlockd.err)"
  attack
  # Each attack is three or four failures; the second reaches the limit.
  [ "$tries" -lt 2 ] || wait_until banned || true
done
echo "banned after $tries attacks"
grep -q "^$attacker-" $e2e/data/bans.db || fail "the ban list does not hold $attacker"
if private_connects "$attacker" "$host" "$port"; then
  fail "the banned attacker still connects"
fi
logs_in || fail "the user could not log in after the attacker's ban"
nft get element inet fenlock ban4 "{ $user }" >/dev/null 2>&1 && fail "the user was banned"
echo "fenlockd trial ($scenario): the attacker banned and dropped, the user still in"
