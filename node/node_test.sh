#!/usr/bin/env bash
# The Node.js package: built by npm ci on an installed shared build of the
# library (package_build.sh), its tests run with Node's own test runner, and
# its TypeScript declarations checked by tsc.
#   node_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/node/package_build.sh"
build_node_package "$source" "$work"
cd "$work/node_modules/fenlock"
# The addon finds the library where it was installed, by its run path.
linked=$(ldd build/Release/fenlock.node)
grep -q "libfenlock.so.* => $work/prefix/" <<<"$linked" ||
  { echo "$linked"; echo "the addon does not find the installed library"; exit 1; }
npx tsc --noEmit --strict --types node test/types.ts
node --test test/
# Without the library where pkg-config looks, the install stops and names
# the package to install, not pkg-config's bare message.
if out=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$work/nowhere node lib/find_library.js 2>&1); then
  echo "the install went on without the library"; exit 1
fi
grep -q "install the libfenlock-dev package" <<<"$out" || { echo "$out"; exit 1; }
