#!/usr/bin/env bash
# The shared library's ABI against the one recorded for its soname: builds
# libfenlock.so with debugging information, reads its ABI with abidw (the
# installed headers' types alone) and compares it with abidiff to
# abi/SONAME.abi, the record of the release that gave the soname. A change
# that breaks the ABI under the same soname fails; under a new soname (the
# next minor version before 1.0) it is what the soname says, and the new
# soname's record is written with --write when that version is released.
#   abi_check.sh SOURCE_DIR [--write]
set -euo pipefail
source=$(cd "$1" && pwd)
write=${2:-}
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  [ "${CI:-}" = true ] && { echo "abidw and abidiff (abigail-tools) are not installed"; exit 1; }
  echo "abigail-tools is not installed: the ABI check is skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/tests/support/shared_library.sh"
library=$(build_shared_library "$source" "$work/build")
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
# Nothing of the inside parts is exported.
if grep -q 'vornik::internal' <<<"$(nm -DC --defined-only "$library")"; then
  echo "$soname exports symbols of vornik::internal:"
  nm -DC --defined-only "$library" | grep 'vornik::internal' | head
  exit 1
fi
abidw --headers-dir "$source/include/fenlock" --drop-private-types --drop-undefined-syms \
  --exported-interfaces-only --no-corpus-path --no-show-locs --no-comp-dir-path "$library" >"$work/now.abi"
record="$source/abi/$soname.abi"
if [ "$write" = --write ]; then
  cp "$work/now.abi" "$record"
  echo "wrote $record"
  exit 0
fi
if [ ! -f "$record" ]; then
  latest=$(ls "$source"/abi/*.abi 2>/dev/null | sort -V | tail -n 1 || true)
  echo "no record of $soname yet (the last release's: ${latest:-none}): a new soname may change the ABI"
  exit 0
fi
status=0
# New functions keep the ABI; any other change (a record's size or layout, a
# function gone or changed) breaks it.
abidiff --no-added-syms "$record" "$work/now.abi" >"$work/diff" || status=$?
if (( status != 0 )); then
  cat "$work/diff"
  echo "the ABI of $soname changed (abidiff's status $status): move the version's minor (the soname) first"
  exit 1
fi
echo "$soname: the ABI is the recorded one's"
