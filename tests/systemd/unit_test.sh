#!/usr/bin/env bash
# The example service's systemd unit, as installed: `systemd-analyze verify`
# finds nothing to say of it (its keys known, its programs installed where
# it names them), and it sets no directive under which systemd turns on
# NoNewPrivileges for a unit with User=, since sudo then refuses to run.
#   unit_test.sh BUILD_DIR INSTALL_PREFIX
set -euo pipefail
build=$1 prefix=$2
if ! command -v systemd-analyze >/dev/null; then
  [ "${CI:-}" = true ] && { echo "systemd-analyze (systemd) is not installed"; exit 1; }
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit=$work/fenlock-login-service.service
# The unit names the build's own prefix; here it lies under $work/prefix.
sed "s|$prefix/|$work/prefix/|g" "$work/prefix/share/doc/fenlock/examples/fenlock-login-service.service" >"$unit"
grep -q "^ExecStart=$work/prefix/libexec/fenlock/fenlock-login-service --config " "$unit" ||
  { echo "the unit's ExecStart is not the installed service:"; grep '^Exec' "$unit"; exit 1; }
status=0
# As root, systemd-analyze writes /run/systemd: it runs on a private /run.
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  out=$(unshare --mount --propagation private sh -c \
    'mount -n -t tmpfs tmpfs /run && exec systemd-analyze verify --man=no "$1"' sh "$unit" 2>&1) ||
    status=$?
else
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=$?
fi
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi
for key in NoNewPrivileges SystemCallFilter SystemCallArchitectures RestrictAddressFamilies \
    RestrictNamespaces PrivateDevices ProtectKernelTunables ProtectKernelModules \
    ProtectKernelLogs ProtectClock MemoryDenyWriteExecute RestrictRealtime RestrictSUIDSGID \
    DynamicUser LockPersonality CapabilityBoundingSet; do
  if grep -q "^$key=" "$unit"; then
    echo "the unit sets $key=, under which sudo -n cannot run the firewall commands"
    exit 1
  fi
done
grep -q '^User=fenlock$' "$unit" || { echo "the unit runs as no user of its own"; exit 1; }
for key in StateDirectory=fenlock RuntimeDirectory=fenlock; do
  grep -q "^$key$" "$unit" || { echo "the unit has no $key"; exit 1; }
done
echo "the unit verifies clean"
