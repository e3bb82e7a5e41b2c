#!/usr/bin/env bash
# Builds jtdd and its tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/deps"
python3 "$top/scripts/check_layers.py"
build="${JT_TEST_BUILD:-$top/build-asan}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJT_SANITIZE=ON
fi
cmake --build "$build"
# The release binary is what ./run.sh builds: optimised builds warn where debug builds do not,
# so every library is built there too, also those the command does not link yet.
release="${JT_RELEASE_BUILD:-$top/build-release}"
if [ ! -f "$release/build.ninja" ]; then
  cmake -S "$top" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_TESTS=OFF
fi
cmake --build "$release"
# The fuzz harnesses are built with clang (scripts/fuzz.sh), which warns where gcc does not:
# they and the libraries under them are built here with clang too, without the address
# sanitizer or debug information, so that code clang refuses fails now and costs little.
fuzz_check="${JT_FUZZ_CHECK_BUILD:-$top/build-fuzz-check}"
if [ ! -f "$fuzz_check/build.ninja" ]; then
  cmake -S "$top" -B "$fuzz_check" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DJT_FUZZ=ON -DJT_TESTS=OFF
fi
cmake --build "$fuzz_check" --target fuzz_harnesses
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Every run takes the cases in a new order, so a test that leans on another's leftovers shows;
# a failing run prints its seed, and GTEST_RANDOM_SEED=<seed> repeats that order.
export GTEST_SHUFFLE="${GTEST_SHUFFLE:-1}"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
