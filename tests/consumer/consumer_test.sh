#!/usr/bin/env bash
# Builds and runs a user's own program against the library in one of the ways
# a user takes it: the installed CMake package, add_subdirectory,
# FetchContent, pkg-config, or add_subdirectory of a shared build ("shared",
# whose program must need the library by a soname that carries VERSION).
# find_package asks for VERSION (MAJOR.MINOR), and must refuse the minor
# version before it, since before 1.0 a minor version may change behaviour.
#   consumer_test.sh MODE SOURCE_DIR BUILD_DIR CXX VERSION
set -euo pipefail
mode=$1 source=$2 build=$3 cxx=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$mode" in
  find_package|pkg-config)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    [ -f "$work/prefix/include/fenlock/exec.hpp" ] || { echo "headers not installed under include/fenlock"; exit 1; }
    [ ! -e "$work/prefix/include/exec.hpp" ] || { echo "a header landed loose in include/"; exit 1; }
    ;;
esac

case "$mode" in
  pkg-config)
    libdir=$(find "$work/prefix" -name fenlock.pc -printf '%h\n')
    export PKG_CONFIG_PATH=$libdir
    "$cxx" -std=c++17 -o "$work/consumer" "$here/main.cpp" $(pkg-config --cflags --libs fenlock)
    LD_LIBRARY_PATH=$(dirname "$libdir") "$work/consumer" "$work/bans.db"
    ;;
  *)
    if [ "$mode" = find_package ] && [ "${version#0.}" != "$version" ] && [ "${version#0.}" != 0 ]; then
      older=0.$((${version#0.} - 1))
      if cmake -S "$here" -B "$work/older" -DCMAKE_CXX_COMPILER="$cxx" -DFENLOCK_CONSUME="$mode" \
          -DFENLOCK_WANTED="$older" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null 2>&1; then
        echo "find_package(fenlock $older) accepted version $version"
        exit 1
      fi
    fi
    consume=$mode shared=OFF
    [ "$mode" = shared ] && consume=subdirectory shared=ON
    cmake -S "$here" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DFENLOCK_CONSUME="$consume" \
      -DFENLOCK_SOURCE_DIR="$source" -DFENLOCK_WANTED="$version" -DBUILD_SHARED_LIBS="$shared" \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/build" -j 2 >/dev/null
    if [ "$mode" = shared ]; then
      needed=$(readelf -d "$work/build/consumer" | grep NEEDED | grep -o 'libfenlock[^]]*' || true)
      [ "$needed" = "libfenlock.so.$version" ] ||
        { echo "the program needs '$needed', not libfenlock.so.$version"; exit 1; }
    fi
    "$work/build/consumer" "$work/bans.db"
    ;;
esac
[ ! -e "$work/bans.db" ] || { echo "the ban-list file was created though nothing was banned"; exit 1; }
