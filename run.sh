#!/usr/bin/env bash
# Builds the release jtdd when it is out of date and runs it with the given operands.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/deps" >&2
build="$top/build-release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_TESTS=OFF >&2
fi
cmake --build "$build" --target jtdd >/dev/null
exec "$build/src/jtdd" "$@"
