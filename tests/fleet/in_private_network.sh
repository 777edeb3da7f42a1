#!/usr/bin/env bash
# Runs PROGRAM ARGS... in a network namespace of its own with loopback up,
# for a test that listens on fixed TCP ports. Needs root; exits 77
# (skipped) without, except under CI=true.
#   in_private_network.sh PROGRAM ARGS...
set -euo pipefail
skip() {
  [ "${CI:-}" = true ] && { echo "cannot run under CI: $1"; exit 1; }
  echo "SKIPPED: $1"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
unshare --net true 2>/dev/null || skip "cannot create a network namespace here"
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
