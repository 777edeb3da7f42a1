#!/usr/bin/env bash
# The operator's path of docs/operating.md's "Running it under systemd", as far as
# it goes without systemd, against the real sudo and ufw: the example
# settings edited as the guide says and checked with check-config, the
# guide's own sudo rule for the user fenlock, `fenlock check` as that user,
# the example service started as that user with --config, its folders made
# as the unit's StateDirectory and RuntimeDirectory make them; then `fenlock
# status`, a ban and a lift by a member of fenlock-admin, the ban's DROP rule
# standing, the list kept across a stop and a start, and a settings file with
# a fault ending the service with the fault's line and status 1.
#   operator_test.sh SOURCE_DIR SERVICE COMMAND
set -euo pipefail
source_dir=$1 service=$2 command=$3
fail() { echo "FAILED: $*"; exit 1; }

needs=(setpriv visudo timeout)
source "$(dirname "$0")/private_firewall.sh"
private_firewall "$0" "$@"

# Inside the namespaces from here on.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
cp "$service" /run/e2e/fenlock-login-service
cp "$command" /run/e2e/fenlock
fenlock=/run/e2e/fenlock

# The service's user, the group let in, and an operator in that group.
uid=64124 admin=64125 operator=64126
private_user fenlock "$uid"
# The service's user is a member too: only a member may give its socket the group.
echo "fenlock-admin:x:$admin:operator1,fenlock" >>/etc/group
echo "operator1:x:$operator:$operator::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "operator1:x:$operator:" >>/etc/group
echo "operator1:*:19000:0:99999:7:::" >>/etc/shadow
as_service=(setpriv --reuid="$uid" --regid="$uid" --init-groups)  # as systemd's User= does
as_operator=(setpriv --reuid="$operator" --regid="$operator" --groups="$admin")

# What the unit's StateDirectory=fenlock and RuntimeDirectory=fenlock make.
install -d -m 0700 -o "$uid" -g "$uid" /run/e2e/state
install -d -m 0755 -o "$uid" -g "$uid" /run/e2e/runtime

# The settings: the installed example with the guide's edit, and these
# folders in place of /var/lib/fenlock and /run/fenlock.
settings=/run/e2e/fenlock.toml
sed -e 's/^control_group = ""/control_group = "fenlock-admin"/' \
    -e 's|^db_path = "/var/lib/fenlock/bans"|db_path = "/run/e2e/state/bans"|' \
    -e 's|^control_socket = "/run/fenlock/control.sock"|control_socket = "/run/e2e/runtime/control.sock"|' \
    "$source_dir/config/fenlock.toml" >"$settings"
for line in 'control_group = "fenlock-admin"' 'db_path = "/run/e2e/state/bans"' \
    'control_socket = "/run/e2e/runtime/control.sock"'; do
  grep -qx "$line" "$settings" || fail "the example settings have no line to edit into: $line"
done
out=$("$fenlock" check-config "$settings" 2>&1) || fail "check-config: $out"
grep -qx 'control_group = "fenlock-admin"' <<<"$out" || fail "check-config printed: $out"
echo "ok: the example settings, edited as the guide says, pass check-config"

# The guide's sudo rule, as it stands there.
rule=$(sed -n "s|^printf '%s\\\\n' '\(fenlock ALL=.*\)' > /etc/sudoers.d/fenlock\$|\1|p" "$source_dir/docs/operating.md")
[ -n "$rule" ] || fail "docs/operating.md has no sudo rule for the user fenlock"
printf '%s\n' "$rule" >/etc/sudoers.d/fenlock
chmod 0440 /etc/sudoers.d/fenlock
visudo -cqf /etc/sudoers.d/fenlock || fail "the guide's sudo rule does not parse"

ufw --force enable >/dev/null
out=$("${as_service[@]}" "$fenlock" --config "$settings" check 2>&1) ||
  fail "fenlock check as the service's user: $out"
echo "ok: fenlock check as the service's user finds what the service needs"

start_service() {
  "${as_service[@]}" /run/e2e/fenlock-login-service --config "$settings" 2222 \
    >>/run/e2e/service.log 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  for try in $(seq 100); do
    [ -S /run/e2e/runtime/control.sock ] && return
    kill -0 "$service_pid" 2>/dev/null || fail "the service ended: $(cat /run/e2e/service.log)"
    sleep 0.1
  done
  fail "the service made no control socket: $(cat /run/e2e/service.log)"
}
stop_service() {
  kill -TERM "$service_pid"
  timeout 30 tail --pid="$service_pid" -f /dev/null || fail "the service did not stop on SIGTERM"
  wait "$service_pid" || fail "the service ended badly: $(cat /run/e2e/service.log)"
}
live_denies() { iptables -S ufw-user-input | grep -c -- "-s $1/32 -j DROP\$" || true; }
status() { "${as_operator[@]}" "$fenlock" --config "$settings" status; }

banned=203.0.113.5
start_service
out=$(status 2>&1) || fail "fenlock status as a member of fenlock-admin: $out"
grep -qx 'firewall path: ufw' <<<"$out" || fail "status: $out"
out=$("${as_operator[@]}" "$fenlock" --config "$settings" ban "$banned" 2>&1) || fail "fenlock ban: $out"
[ "$(live_denies "$banned")" = 1 ] || fail "no DROP rule for $banned: $(ufw status)"
out=$(status 2>&1) || fail "fenlock status after the ban: $out"
grep -qx 'bans listed: 1' <<<"$out" || fail "status after the ban: $out"
echo "ok: the service, started as its user with --config, bans through the operator's fenlock command"

stop_service
[ ! -e /run/e2e/runtime/control.sock ] || fail "the control socket outlived the service"
grep -q "^$banned-" /run/e2e/state/bans || fail "the list lost the ban: $(cat /run/e2e/state/bans)"
start_service
out=$(status 2>&1) || fail "fenlock status after a restart: $out"
grep -qx 'bans listed: 1' <<<"$out" || fail "status after a restart: $out"
out=$("${as_operator[@]}" "$fenlock" --config "$settings" lift "$banned" 2>&1) || fail "fenlock lift: $out"
[ "$(live_denies "$banned")" = 0 ] || fail "the DROP rule for $banned outlived the lift: $(ufw status)"
stop_service
echo "ok: the list outlives a stop and a start, and the lift deletes the rule"

# A fault in the settings: the service tells it and ends with status 1.
sed -i 's/^limit = 5$/limit = "5"/' "$settings"
grep -qx 'limit = "5"' "$settings" || fail "no limit line to break"
status=0
"${as_service[@]}" /run/e2e/fenlock-login-service --config "$settings" 2222 >/run/e2e/bad.log 2>&1 ||
  status=$?
[ "$status" = 1 ] || fail "a faulty settings file ended the service with $status: $(cat /run/e2e/bad.log)"
grep -q "$settings:[0-9]*: limit: must be a whole number" /run/e2e/bad.log ||
  fail "the service did not tell the fault: $(cat /run/e2e/bad.log)"
echo "ok: a faulty settings file ends the service with its line and status 1"
