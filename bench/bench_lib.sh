# Shared pieces of the benchmark scripts that time jtdd's code next to peer tools; sourced.
#   bench_build TARGET...  configures build-bench (or $JT_BENCH_BUILD) once and builds targets,
#                          leaving the build directory in $build
#   best_ns CMD...         best wall time in nanoseconds of CMD over $rounds runs
#   best A B               the larger of two numbers
#   ratio_head WIDTH TITLE                             the heading of the rows below
#   ratio_line WIDTH NAME OURS PEER TARGET PEER_TEXT   one row of throughputs and their ratio
#   mib_s NS               MiB/s of $size_mib MiB in NS nanoseconds
#   bench_pair NAME TARGET PEER_TEXT -- OURS... -- PEER...
#                          both commands in turn $rounds times (bench_reset, when defined,
#                          before each run), the row of the best time of each
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_build() {
  "$top/scripts/deps" >&2
  build="${JT_BENCH_BUILD:-$top/build-bench}"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_BENCH=ON -DJT_TESTS=OFF >&2
  fi
  cmake --build "$build" --target "$@" >&2
}

best_ns() {
  local best=0 t0 t1 d
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    d=$((t1 - t0))
    if [ "$best" -eq 0 ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

ratio_line() {
  local r
  r=$(awk -v o="$3" -v p="$4" 'BEGIN { if (p > 0) printf "%.2f", o / p; else print "n/a" }')
  printf "%-${1}s %10s %10s %7s %7s   %s\n" "$2" "$3" "$4" "$r" "$5" "$6"
}

ratio_head() {
  printf "%-${1}s %10s %10s %7s %7s   %s\n" "$2" "ours MB/s" "peer MB/s" ratio target peer
}

mib_s() { awk -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", m / (t / 1e9) }'; }

bench_pair() {
  local name=$1 target=$2 peer_text=$3
  shift 4
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local best_o=0 best_p=0 t0 t1 d
  for _ in $(seq "$rounds"); do
    if declare -F bench_reset >/dev/null; then bench_reset; fi
    t0=$(date +%s%N); "${peer[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
    d=$((t1 - t0)); if [ "$best_p" -eq 0 ] || [ "$d" -lt "$best_p" ]; then best_p=$d; fi
    if declare -F bench_reset >/dev/null; then bench_reset; fi
    t0=$(date +%s%N); "${ours[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
    d=$((t1 - t0)); if [ "$best_o" -eq 0 ] || [ "$d" -lt "$best_o" ]; then best_o=$d; fi
  done
  ratio_line 34 "$name" "$(mib_s "$best_o")" "$(mib_s "$best_p")" "$target" "$peer_text"
}
