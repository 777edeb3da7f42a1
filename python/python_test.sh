#!/usr/bin/env bash
# The Python package: a shared build of the library, the package installed
# offline with pip (no build isolation, no index) into a folder of the
# test's own, and its pytest suite run against them.
#   python_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
python=/usr/bin/python3
skip() {
  [ "${CI:-}" = true ] && { echo "$1"; exit 1; }
  echo "$1: skipped"
  exit 77
}
[ -x "$python" ] || skip "Debian's python3 is not installed"
"$python" -c 'import pytest, setuptools' 2>/dev/null || skip "python3-pytest or python3-setuptools is not installed"
"$python" -m pip --version >/dev/null 2>&1 || skip "python3-pip is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/tests/support/shared_library.sh"
library=$(build_shared_library "$source" "$work/build")
cp -r "$source/python" "$work/package"
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$work/site" \
  "$work/package" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; echo "pip install failed"; exit 1; }
[ -f "$work/site/fenlock/__init__.py" ] || { echo "pip installed no fenlock package"; exit 1; }
# The languages guide's recipe for a service of its own: a venv that sees Debian's
# setuptools and wheel, the package installed into it without the index.
"$python" -c 'import venv, wheel' 2>/dev/null || skip "python3-venv or python3-wheel is not installed"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/package" \
  >"$work/venv.log" 2>&1 || { cat "$work/venv.log"; echo "pip install into a venv failed"; exit 1; }
FENLOCK_LIBRARY=$library "$work/venv/bin/python" -c 'import fenlock; print(fenlock.__version__)' \
  >"$work/version" || { echo "the venv's python cannot import fenlock"; exit 1; }
grep -qx "$(sed -n 's/^version = "\(.*\)"/\1/p' "$source/python/pyproject.toml")" "$work/version" ||
  { echo "the venv's fenlock is version $(cat "$work/version")"; exit 1; }
cd "$work"
FENLOCK_LIBRARY=$library PYTHONPATH="$work/site" \
  "$python" -m pytest -q -p no:cacheprovider "$source/python/tests"
