#!/usr/bin/env bash
# The trial of examples/trial.sh with the login service of
# examples/login_service.js on the Node.js package: the attacker banned at
# the real firewall, the user served throughout, the ban lifted after its
# minute.
#   trial_test.sh SOURCE_DIR [--nftables]
set -euo pipefail
source=$(cd "$1" && pwd)
shift
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/node/package_build.sh"
build_node_package "$source" "$work"
cat >"$work/login-service" <<SERVICE
#!/bin/sh
export NODE_PATH=$work/node_modules
exec $(command -v node) $source/examples/login_service.js "\$@"
SERVICE
chmod +x "$work/login-service"
bash "$source/examples/trial.sh" "$@" "$work/login-service"
