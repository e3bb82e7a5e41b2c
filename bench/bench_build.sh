# Sourced by the benchmark scripts: installs what is missing, then builds the named targets in
# the optimised benchmark build ($JT_BENCH_BUILD, default build-bench) and sets $build to it.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/deps" >&2
build="${JT_BENCH_BUILD:-$top/build-bench}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_TESTS=OFF -DJT_BENCH=ON >&2
fi
cmake --build "$build" --target "$@" >&2
