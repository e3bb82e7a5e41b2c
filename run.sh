#!/usr/bin/env bash
# Builds the release jtdd when it is out of date and runs it with the given operands.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/deps" >&2
build="$top/build-release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_TESTS=OFF >&2
fi
# Quiet when the build succeeds (the standard output belongs to jtdd); a failed build shows
# the compiler's messages on the standard error stream.
log=$(mktemp)
if ! cmake --build "$build" --target jtdd >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
exec "$build/src/jtdd" "$@"
