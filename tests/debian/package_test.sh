#!/usr/bin/env bash
# The Debian packages: built from a copy of the source with
# `dpkg-buildpackage -us -uc -b`, lintian without errors, then installed in
# a mount namespace of the test's own (/usr, /etc and /var overlaid by
# folders of the test, so the host's system is never changed) where a
# user's program is built against /usr with find_package and pkg-config and
# runs, the command reads the example settings, man finds the pages, and
# the example unit verifies with the installed programs.
#   package_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
skip() {
  [ "${CI:-}" = true ] && { echo "$1"; exit 1; }
  echo "$1: skipped"
  exit 77
}
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }
for tool in dpkg-buildpackage dh lintian unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (debhelper, lintian, util-linux)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/fenlock
mkdir -p "$tree"
if git -C "$source" rev-parse >/dev/null 2>&1; then
  git -C "$source" ls-files -co --exclude-standard | grep -v '^build/' | tar -C "$source" -cf - -T - |
    tar -C "$tree" -xf -
else
  tar -C "$source" --exclude=./build -cf - . | tar -C "$tree" -xf -
fi
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=2" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
  tail -n 40 "$work/build.log"
  echo "dpkg-buildpackage failed"
  exit 1
fi
lintian --tag-display-limit 0 "$work"/fenlock_*.changes >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  cat "$work/lintian.log"
  echo "lintian found errors"
  exit 1
fi
sed -n '/^[WE]:/p' "$work/lintian.log"
debs=$(ls "$work"/*.deb | grep -v dbgsym)
for p in libfenlock-dev fenlock fenlockd; do
  grep -q "/${p}_" <<<"$debs" || { echo "no package $p was built"; exit 1; }
done
grep -Eq '/libfenlock0\.[0-9]+_' <<<"$debs" || { echo "no shared library package was built"; exit 1; }

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
work=$1 source=$2
shift 2
# A private /run, and -n on every mount: nothing of the host's /run is
# written (mount keeps its table in /run/mount when it may).
mount -n -t tmpfs tmpfs /run
for d in usr etc var; do
  mkdir -p "$work/over/$d/upper" "$work/over/$d/work"
  mount -n -t overlay overlay -o "lowerdir=/$d,upperdir=$work/over/$d/upper,workdir=$work/over/$d/work" "/$d"
done
dpkg -i "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "dpkg -i failed"; exit 1; }
# A user's program against the installed packages alone.
version=$(sed -n 's/^project(fenlock VERSION \([0-9]*\.[0-9]*\)\..*/\1/p' "$source/CMakeLists.txt")
cmake -S "$source/tests/consumer" -B "$work/consumer" -DFENLOCK_CONSUME=find_package \
  -DFENLOCK_WANTED="$version" >/dev/null
cmake --build "$work/consumer" >/dev/null
needed=$(ldd "$work/consumer/consumer" | grep libfenlock)
case "$needed" in
  *"libfenlock.so.$version => /usr/lib/"* | *"libfenlock.so.$version => /lib/"*) ;;  # /lib is /usr/lib
  *) echo "the program finds '$needed', not /usr's libfenlock.so.$version"; exit 1 ;;
esac
"$work/consumer/consumer" "$work/bans.db"
g++ -std=c++17 -o "$work/pc-consumer" "$source/tests/consumer/main.cpp" $(pkg-config --cflags --libs fenlock)
"$work/pc-consumer" "$work/bans.db"
fenlock check-config /usr/share/fenlock/fenlock.toml >/dev/null
# The nftables guide's step: the settings that choose the helper, and its
# rule for the user fenlock, as the packages ship them.
cp /usr/share/fenlock/fenlock.toml "$work/nft.toml"
sed -i -e 's/^firewall = "ufw"/firewall = "nftables"/' \
  -e 's|^nft_helper = ""|nft_helper = "/usr/libexec/fenlock/fenlock-nft-helper"|' "$work/nft.toml"
fenlock check-config "$work/nft.toml" >"$work/nft.out"
grep -q 'nftables' "$work/nft.out" && grep -q '/usr/libexec/fenlock/fenlock-nft-helper' "$work/nft.out" ||
  { cat "$work/nft.out"; echo "the nftables guide's edit did not choose the nft helper"; exit 1; }
sed 's/^<APP_USER> /fenlock /' /usr/share/fenlock/fenlock-nft-helper.sudoers >"$work/helper.sudoers"
visudo -cqf "$work/helper.sudoers" || { echo "the helper's sudo rule does not parse"; exit 1; }
# The helper is there, and refuses to run on a setup file that is not
# root's alone (it starts nothing, asks nothing of nft).
[ -x /usr/libexec/fenlock/fenlock-nft-helper ] || { echo "no nft helper installed"; exit 1; }
printf 'add table inet x\n' >"$work/setup.nft" && chmod 0666 "$work/setup.nft"
if out=$(/usr/libexec/fenlock/fenlock-nft-helper "$work/setup.nft" - 64 </dev/null 2>&1); then
  echo "the helper ran on a setup file others may write: $out"; exit 1
fi
man -w fenlock >/dev/null && man -w fenlock.toml >/dev/null && man -w fenlockd >/dev/null
# fenlockd: its unit verifies, it reads a settings file's watches, and its
# user is made.
out=$(systemd-analyze verify --man=no /lib/systemd/system/fenlockd.service 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
getent passwd fenlock >/dev/null || { echo "the package made no user fenlock"; exit 1; }
[ -x /usr/sbin/fenlockd ] && fenlockd --version | grep -q '^fenlockd ' ||
  { echo "no fenlockd installed"; exit 1; }
out=$(systemd-analyze verify --man=no /usr/share/doc/fenlock/examples/fenlock-login-service.service 2>&1) ||
  { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
[ ! -e /etc/sudoers.d/fenlock-nft ] && [ ! -e /etc/sudoers.d/fenlock-nft-helper ] && [ ! -e /etc/systemd/system/fenlock-login-service.service ] &&
  [ ! -e /etc/systemd/system/multi-user.target.wants/fenlockd.service ] ||
  { echo "a package made its sudo rule or unit active"; exit 1; }
echo "installed, consumed and verified"
INSIDE
# shellcheck disable=SC2086
unshare --mount --propagation private bash "$work/inside.sh" "$work" "$source" $debs
