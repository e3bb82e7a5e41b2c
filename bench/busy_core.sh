#!/usr/bin/env bash
# Copies at bs=512 into an E01 image, a JTZ image and a plain file, each pinned to one
# processor with taskset: once with the processor to itself and once sharing it with a busy
# loop (`sh -c 'while :; do :; done'` pinned to the same processor), in turn, best of three
# (JT_BENCH_ROUNDS=n: n). Prints each output's two times and their ratio (shared / idle)
# against the goal: at most 3.0 for the two images, whose writers hand work between threads
# (a job that gets half a processor needs twice its time: 2.0 is the floor). The plain file is
# the reference of a copy without such hand-overs.
#   JT_BENCH_CORE     the processor (default: the last one this script may run on)
#   JT_BENCH_MIB      the data size (default 64), the start of the mixed corpus of
#                     bench/make_corpus.sh
#   JT_BENCH_TIMEOUT  seconds after which one copy counts as failed (default 600)
# The data and the outputs live in memory (a tmpfs, /dev/shm, or JT_BENCH_DIR). JT_BENCH_BUILD
# sets another build directory.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
need_peers taskset ewfverify
jtdd="$build/src/jtdd"
rounds=${JT_BENCH_ROUNDS:-3}
size_mib=${JT_BENCH_MIB:-64}
limit=${JT_BENCH_TIMEOUT:-600}
core=${JT_BENCH_CORE:-$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')}
bench_memory_workdir busy_core
data="$work/data"
JT_BENCH_CORPUS_MIB=$size_mib "$top/bench/make_corpus.sh" >"$work/corpus_path"
cp "$(cat "$work/corpus_path")" "$data"

busy_pid=""
stop_busy() {
  if [ -n "$busy_pid" ]; then
    kill "$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
    busy_pid=""
  fi
}
trap 'stop_busy; rm -rf "$work"' EXIT

kinds=(e01 jtz raw)
out_of() {
  case $1 in
    e01) echo "$work/out.E01" ;;
    jtz) echo "$work/out.jtz" ;;
    raw) echo "$work/out.raw" ;;
  esac
}

# One pinned copy into the output of a kind: its wall time in seconds, or "timeout".
copy_s() {
  local out t0 t1
  out=$(out_of "$1")
  rm -f "$work"/out.*
  t0=$EPOCHREALTIME
  if ! timeout "$limit" taskset -c "$core" "$jtdd" if="$data" of="$out" bs=512 status=none \
    >/dev/null 2>&1; then
    echo timeout
    return
  fi
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# The smaller of two times, a timeout counting as none.
faster() {
  if [ "$1" = timeout ] || [ -z "$1" ]; then echo "$2"; return; fi
  if [ "$2" = timeout ] || [ -z "$2" ]; then echo "$1"; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'
}

# The outputs must be what they claim before their times count.
check_outputs() {
  local k out
  for k in "${kinds[@]}"; do
    out=$(out_of "$k")
    rm -f "$work"/out.*
    taskset -c "$core" "$jtdd" if="$data" of="$out" bs=512 status=none >/dev/null 2>&1 ||
      { echo "the copy into $out failed" >&2; exit 1; }
    case $k in
      e01) ewfverify -q "$out" >"$work/verify.txt" 2>&1 ||
        { cat "$work/verify.txt" >&2; echo "ewfverify failed on $out" >&2; exit 1; } ;;
      jtz) "$jtdd" if="$out" of="$work/back" bs=2M status=none >/dev/null 2>&1 &&
        cmp -s "$work/back" "$data" || { echo "$out does not read back as the data" >&2; exit 1; } ;;
      raw) cmp -s "$out" "$data" || { echo "$out differs from the data" >&2; exit 1; } ;;
    esac
  done
  rm -f "$work"/out.* "$work/back"
}

check_outputs
load0=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A idle busy
for _ in $(seq "$rounds"); do
  for k in "${kinds[@]}"; do idle[$k]=$(faster "${idle[$k]:-}" "$(copy_s "$k")"); done
  taskset -c "$core" sh -c 'while :; do :; done' &
  busy_pid=$!
  # The loop has the processor before the copies come.
  sleep 0.2
  for k in "${kinds[@]}"; do busy[$k]=$(faster "${busy[$k]:-}" "$(copy_s "$k")"); done
  stop_busy
done

echo "${size_mib} MiB of the mixed corpus, jtdd bs=512, pinned to processor $core of $(nproc);" \
  "best of $rounds in turn"
echo "load average $load0 before, $(cut -d' ' -f1-3 /proc/loadavg) after"
printf "  %-12s %10s %10s %8s %8s\n" output "idle s" "shared s" ratio goal
for k in "${kinds[@]}"; do
  case $k in
    e01) label=E01 goal="<= 3.0" ;;
    jtz) label=JTZ goal="<= 3.0" ;;
    raw) label="plain file" goal="(ref)" ;;
  esac
  i=${idle[$k]:-timeout} b=${busy[$k]:-timeout}
  if [ "$i" = timeout ] || [ "$b" = timeout ]; then
    ratio="n/a"
  else
    ratio=$(awk -v i="$i" -v b="$b" 'BEGIN { printf "%.2f", b / i }')
  fi
  printf "  %-12s %10s %10s %8s %8s\n" "$label" "$i" "$b" "$ratio" "$goal"
done
