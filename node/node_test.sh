#!/usr/bin/env bash
# The Node.js package: a shared build of the library installed into a folder
# of the test's own, the package installed from a copy of node/ with npm ci
# (its addon built by node-gyp against that install, found through
# pkg-config), its tests run with Node's own test runner, and its TypeScript
# declarations checked by tsc.
#   node_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
skip() {
  [ "${CI:-}" = true ] && { echo "$1"; exit 1; }
  echo "$1: skipped"
  exit 77
}
command -v node >/dev/null && command -v npm >/dev/null || skip "node or npm is not installed"
# node-gyp builds against the headers of the Node.js that runs it, installed
# beside it (Debian's libnode-dev), and downloads none.
nodedir=$(cd "$(dirname "$(readlink -f "$(command -v node)")")/.." && pwd)
[ -f "$nodedir/include/node/node_api.h" ] || skip "no Node.js headers in $nodedir/include/node"
command -v pkg-config >/dev/null || skip "pkg-config is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/tests/support/shared_library.sh"
install_shared_library "$source" "$work/build" "$work/prefix" || { echo "the library did not install"; exit 1; }
cp -r "$source/node" "$work/package"
rm -rf "$work/package/build" "$work/package/node_modules"
cd "$work/package"
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig npm_config_nodedir=$nodedir
npm ci --no-audit --no-fund >"$work/npm.log" 2>&1 || { cat "$work/npm.log"; echo "npm ci failed"; exit 1; }
[ -f build/Release/fenlock.node ] || { cat "$work/npm.log"; echo "npm ci built no addon"; exit 1; }
# The addon finds the library where it was installed, by its run path.
linked=$(ldd build/Release/fenlock.node)
grep -q "libfenlock.so.* => $work/prefix/" <<<"$linked" ||
  { echo "$linked"; echo "the addon does not find the installed library"; exit 1; }
npx tsc --noEmit --strict --types node test/types.ts
node --test test/
