#!/usr/bin/env bash
# Builds one libFuzzer harness of fuzz/ with clang (UBSan, and ASan unless JT_FUZZ_ASAN=0) in
# its own build directory and runs it for a while, starting from the committed seed corpus.
#   scripts/fuzz.sh value2 [seconds, default 60] [more libFuzzer options...]
# New inputs go to a scratch corpus; crashes are written into the current directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name="${1:?usage: scripts/fuzz.sh NAME [seconds] [libFuzzer options]}"
secs="${2:-60}"
shift $(( $# < 2 ? $# : 2 ))
"$top/scripts/deps"
build="${JT_FUZZ_BUILD:-$top/build-fuzz}"
if [ ! -f "$build/build.ninja" ]; then
  asan=ON
  [ "${JT_FUZZ_ASAN:-1}" = 0 ] && asan=OFF
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DJT_FUZZ=ON -DJT_SANITIZE="$asan" -DJT_TESTS=OFF
fi
cmake --build "$build" --target "${name}_fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top/fuzz/corpus/$name/." "$work/"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$build/fuzz/${name}_fuzz" -max_total_time="$secs" -max_len=4096 "$@" "$work"
