# Sourced by the scripts that need a shared build of the library (the ABI
# check, the Python and Node.js packages' tests and trials).
#
#   build_shared_library SOURCE_DIR BUILD_DIR
#
# builds libfenlock.so alone, shared and with debugging information, into
# BUILD_DIR and prints the library's real path.
build_shared_library() {
  cmake -S "$1" -B "$2" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFENLOCK_BUILD_TESTS=OFF -DFENLOCK_BUILD_DEMO=OFF -DFENLOCK_BUILD_EXAMPLES=OFF \
    -DFENLOCK_BUILD_COMMAND=OFF -DFENLOCK_INSTALL=OFF >/dev/null &&
    cmake --build "$2" --target fenlock -j 2 >/dev/null &&
    readlink -e "$2/libfenlock.so"
}

#   install_shared_library SOURCE_DIR BUILD_DIR PREFIX
#
# the same build installed into PREFIX (headers, library, fenlock.pc), for
# what finds the library as its users do, through pkg-config.
install_shared_library() {
  cmake -S "$1" -B "$2" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFENLOCK_BUILD_TESTS=OFF -DFENLOCK_BUILD_DEMO=OFF -DFENLOCK_BUILD_EXAMPLES=OFF \
    -DFENLOCK_BUILD_COMMAND=OFF -DFENLOCK_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$3" \
    -DCMAKE_INSTALL_LIBDIR=lib >/dev/null &&
    cmake --build "$2" -j 2 >/dev/null &&
    cmake --install "$2" >/dev/null &&
    [ -f "$3/lib/pkgconfig/fenlock.pc" ] && [ -e "$3/lib/libfenlock.so" ]
}
