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
cmake -S "$source" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFENLOCK_BUILD_TESTS=OFF -DFENLOCK_BUILD_DEMO=OFF -DFENLOCK_BUILD_EXAMPLES=OFF \
  -DFENLOCK_BUILD_COMMAND=OFF -DFENLOCK_INSTALL=OFF >/dev/null
cmake --build "$work/build" --target fenlock -j 2 >/dev/null
# The service runs with Debian's python3, whatever python3 is first on PATH.
cat >"$work/login-service" <<SERVICE
#!/bin/sh
export FENLOCK_LIBRARY=$(readlink -f "$work/build/libfenlock.so") PYTHONPATH=$source/python
exec /usr/bin/python3 $source/examples/login_service.py "\$@"
SERVICE
chmod +x "$work/login-service"
bash "$source/examples/trial.sh" "$@" "$work/login-service"
