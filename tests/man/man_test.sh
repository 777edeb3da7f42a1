#!/usr/bin/env bash
# The man pages render without a warning, carry the project's version, and
# fenlock.toml(5) and the example settings file name every key that
# `fenlock check-config` writes.
#   man_test.sh SOURCE_DIR FENLOCK_COMMAND VERSION
set -euo pipefail
source=$1 command=$2 version=$3
if ! command -v man >/dev/null; then
  [ "${CI:-}" = true ] && { echo "man (man-db) is not installed"; exit 1; }
  echo "man is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for page in fenlock.1 fenlock.toml.5 fenlockd.8; do
  MANWIDTH=80 man --warnings -l "$source/man/$page" >"$work/out" 2>"$work/err" ||
    { echo "$page: man failed"; status=1; }
  if [ -s "$work/err" ]; then
    echo "$page: warnings:"; cat "$work/err"; status=1
  fi
  grep -q '^NAME' "$work/out" || { echo "$page: no NAME section rendered"; status=1; }
  grep -q "^\.TH .* \"fenlock $version\"" "$source/man/$page" ||
    { echo "$page: its .TH line does not name fenlock $version"; status=1; }
done
"$command" check-config "$source/config/fenlock.toml" >"$work/settings"
keys=$(sed -n 's/^\([a-z0-9_]*\) = .*/\1/p' "$work/settings")
[ "$(echo "$keys" | wc -l)" -gt 30 ] || { echo "check-config wrote too few keys: $keys"; exit 1; }
MANWIDTH=200 man -l "$source/man/fenlock.toml.5" 2>/dev/null >"$work/page"
for key in $keys; do
  grep -qw -- "$key" "$work/page" || { echo "fenlock.toml(5) does not tell $key"; status=1; }
  grep -q "^$key = " "$source/config/fenlock.toml" ||
    { echo "config/fenlock.toml does not set $key"; status=1; }
done
exit $status
