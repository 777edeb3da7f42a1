#!/usr/bin/env bash
# Builds the C++ blocks of the README and the guides: each block that
# switches over the event kinds is built and called with each kind there is,
# under AddressSanitizer and UndefinedBehaviorSanitizer (a block that reads
# past a table of names, or does not build, fails); each whole program (a
# block with its own main) is compiled against the headers.
#
#   events_snippets_test.sh INCLUDE_DIR CXX DOC...
set -euo pipefail
include=$1 cxx=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The kinds, as the header declares them.
kinds=$(sed -n '/^enum class _event_kind {/,/^};/p' "$include/fenlock/settings.hpp" |
  grep -oE '^  [a-z_]+,' | tr -d ' ,')
[ -n "$kinds" ] || { echo "FAILED: no kinds found in settings.hpp"; exit 1; }
# Each block: from a line "```cpp" to the next "```", named after its file.
for doc in "$@"; do
  awk -v dir="$dir" -v doc="$(basename "$doc" .md)" '
    /^```cpp$/ { n++; inside = 1; file = dir "/" doc "-block" n ".cpp"; next }
    /^```$/ { inside = 0; next }
    inside { print > file }
  ' "$doc"
done
built=0 programs=0
for block in "$dir"/*-block*.cpp; do
  if grep -q '^int main(' "$block"; then
    "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$include" "$block" ||
      { echo "FAILED: the program of $(basename "$block") does not build"; exit 1; }
    programs=$((programs + 1))
    continue
  fi
  grep -q 'switch (e.kind)' "$block" || continue
  name=$(grep -oE '^void [a-z_]+\(const vornik::_event& e\)' "$block" | head -1 | cut -d' ' -f2 | cut -d'(' -f1)
  [ -n "$name" ] || { echo "FAILED: a block switches over the kinds outside a function of an event:"; cat "$block"; exit 1; }
  {
    echo '#include <fenlock/fenlock.hpp>'
    cat "$block"
    echo 'int main() {'
    for k in $kinds; do
      echo "  { vornik::_event e; e.kind = vornik::_event_kind::$k; e.ip = \"192.0.2.1\"; $name(e); }"
    done
    echo '}'
  } >"$block.main.cpp"
  "$cxx" -std=c++17 -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all \
    -I"$include" "$block.main.cpp" -o "$block.bin" || { echo "FAILED: $name does not build"; exit 1; }
  "$block.bin" || { echo "FAILED: $name failed with one of the kinds"; exit 1; }
  echo "ok: $name takes each of the $(wc -w <<<"$kinds") kinds"
  built=$((built + 1))
done
[ "$built" -gt 0 ] || { echo "FAILED: no block of the guides switches over the kinds"; exit 1; }
[ "$programs" -gt 0 ] || { echo "FAILED: no block of the README or the guides is a whole program"; exit 1; }
echo "ok: $programs whole programs build"
