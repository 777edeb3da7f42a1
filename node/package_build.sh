# Sourced by the Node.js package's test and trial.
#
#   build_node_package SOURCE_DIR WORK_DIR
#
# installs a shared build of the library into WORK_DIR/prefix and the
# package from a copy of node/ into WORK_DIR/node_modules/fenlock with npm ci,
# its addon built by node-gyp against that install (found through
# pkg-config) and the headers of the Node.js that runs it (none downloaded).
# Exits 77 (skipped) when Node.js, npm, its headers or pkg-config are
# missing, or the registry cannot be reached for what npm's cache lacks,
# except under CI=true, where that fails.
build_node_package() {
  local source=$1 work=$2 nodedir
  node_skip() {
    [ "${CI:-}" = true ] && { echo "$1"; exit 1; }
    echo "$1: skipped"
    exit 77
  }
  command -v node >/dev/null && command -v npm >/dev/null || node_skip "node or npm is not installed"
  nodedir=$(cd "$(dirname "$(readlink -f "$(command -v node)")")/.." && pwd)
  [ -f "$nodedir/include/node/node_api.h" ] || node_skip "no Node.js headers in $nodedir/include/node"
  command -v pkg-config >/dev/null || node_skip "pkg-config is not installed"
  source "$source/tests/support/shared_library.sh"
  install_shared_library "$source" "$work/build" "$work/prefix" ||
    { echo "the library did not install"; exit 1; }
  mkdir -p "$work/node_modules"
  cp -r "$source/node" "$work/node_modules/fenlock"
  rm -rf "$work/node_modules/fenlock/build" "$work/node_modules/fenlock/node_modules"
  (cd "$work/node_modules/fenlock" &&
    PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig npm_config_nodedir=$nodedir \
      npm ci --no-audit --no-fund --prefer-offline --fetch-retries=1 --fetch-timeout=20000 \
        >"$work/npm.log" 2>&1) || {
    # What npm's cache lacks comes from the registry: without it, a skip.
    if grep -Eq 'ENOTFOUND|EAI_AGAIN|ETIMEDOUT|ENETUNREACH|ECONNREFUSED|ECONNRESET' "$work/npm.log"; then
      node_skip "the npm registry cannot be reached and npm's cache lacks the package's dependencies"
    fi
    cat "$work/npm.log"
    echo "npm ci failed"
    exit 1
  }
  [ -f "$work/node_modules/fenlock/build/Release/fenlock.node" ] ||
    { cat "$work/npm.log"; echo "npm ci built no addon"; exit 1; }
}
