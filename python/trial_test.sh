#!/usr/bin/env bash
# The trial of examples/trial.sh with the asyncio login service of
# examples/login_service.py, on a shared build of the library and this
# folder's package: the attacker banned at the real firewall, the user
# served throughout, the ban lifted after its minute.
#   trial_test.sh SOURCE_DIR [--nftables]
set -euo pipefail
source=$(cd "$1" && pwd)
shift
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/tests/support/shared_library.sh"
library=$(build_shared_library "$source" "$work/build")
# The service runs with Debian's python3, whatever python3 is first on PATH.
cat >"$work/login-service" <<SERVICE
#!/bin/sh
export FENLOCK_LIBRARY=$library PYTHONPATH=$source/python
exec /usr/bin/python3 $source/examples/login_service.py "\$@"
SERVICE
chmod +x "$work/login-service"
bash "$source/examples/trial.sh" "$@" "$work/login-service"
