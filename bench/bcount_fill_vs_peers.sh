#!/usr/bin/env bash
# Times the byte-count job over a file in memory (2 MiB blocks, 32 per batch) next to reading
# the same file with GNU dd, and the fill writer's random fill next to `shred -n1`, both
# writing to /dev/null, all in the same run, and prints the throughputs and the ratios
# (ours / peer) with their targets:
#   byte counts on the pool         vs dd if=FILE of=/dev/null bs=2M   target >= 1.0
#   byte counts on bcount_cal       vs the same read                   (no target)
#   the pool beside one busy thread per processor (yes > /dev/null)
#                                   vs bcount_cal beside them          target >= 1.0
#   random fill                     vs shred -n1 -s SIZE /dev/null     target >= 1.0
# and whole jtdd runs of bcount_mode next to hash_mode=md5 with the same operands, at block
# sizes from 512 bytes to 64 MiB (256 MiB of the file) and at ibs=7 bs_count=1024 (9 MiB):
#   jtdd bcount_mode=1 OPS          vs jtdd hash_mode=md5 OPS          target >= 1.0
# with the processor time (user + system) of one run of each beside them.
# On the pool the workers read the file themselves, each through its own handle. Each
# measurement is repeated in turn with its peer and keeps its best time, so that a busy
# machine disturbs both alike. The load before and after is printed too.
# Usage: bench/bcount_fill_vs_peers.sh [rounds, default 3]; JT_BENCH_MIB sets the sizes (2048),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build jobs_run jtdd
run="$build/bench/jobs_run"
jtdd="$build/src/jtdd"

bench_memory_workdir bcount_fill
size_mib=${JT_BENCH_MIB:-2048}
bytes=$((size_mib << 20))
data="$work/data"
head -c "$bytes" /dev/urandom >"$data"
cat "$data" >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

# MB/s (10^6 bytes) of the data in a time in nanoseconds.
mbs() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b / ns * 1000 }'; }
# The job must count what a file holds: checked once against Python's count of 64 MiB.
head -c $((64 << 20)) "$data" >"$work/head"
want=$(python3 -c 'import sys,collections; c=collections.Counter(open(sys.argv[1],"rb").read()); print(",".join("%x" % c[v] for v in range(256)))' "$work/head")
[ "$("$run" count "$work/head")" = "$want" ] || { echo "byte counts differ from python's" >&2; exit 1; }
rm "$work/head"

ratio_head 28 "${size_mib} MiB"
read -r pool_ns read_ns < <(best_pair_ns "'$run' count '$data'" "dd if='$data' of=/dev/null bs=2M")
one_ns=$(best_ns "$run" count "$data" 2097152 32 1)
ratio_line 28 "byte counts, pool" "$(mbs "$pool_ns")" "$(mbs "$read_ns")" 1.0 "dd if=FILE of=/dev/null bs=2M (page cache)"
ratio_line 28 "byte counts, bcount_cal" "$(mbs "$one_ns")" "$(mbs "$read_ns")" - "the same read"
busy=()
for _ in $(seq "$(nproc)"); do
  yes >/dev/null &
  busy+=($!)
done
read -r pool_ns one_ns < <(best_pair_ns "'$run' count '$data'" "'$run' count '$data' 2097152 32 1")
kill "${busy[@]}"
ratio_line 28 "beside $(nproc) busy threads" "$(mbs "$pool_ns")" "$(mbs "$one_ns")" 1.0 "bcount_cal beside them"
shred_ns=$(best_ns shred -n1 -s "$bytes" /dev/null)
fill_ns=$(best_ns "$run" fill /dev/null "$bytes")
ratio_line 28 "random fill" "$(mbs "$fill_ns")" "$(mbs "$shred_ns")" 1.0 "shred -n1 -s SIZE /dev/null"

# Processor seconds (user + system) of one run of a command.
cpu_s() { /usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f", $1 + $2 }'; }
head -c $((256 << 20)) "$data" >"$work/small"
head -c $((9 << 20)) "$data" >"$work/tiny"
ratio_head 28 "jtdd bcount_mode=1 OPS"
for ops in "bs=512" "bs=4k" "bs=64k" "bs=2M" "bs=64M" "ibs=7 bs_count=1024"; do
  file="$work/small"
  [ "$ops" = "ibs=7 bs_count=1024" ] && file="$work/tiny"
  size=$(stat -c %s "$file")
  read -r count_ns md5_ns < <(best_pair_ns "'$jtdd' if='$file' bcount_mode=1 $ops status=none" \
    "'$jtdd' if='$file' hash_mode=md5 $ops status=none")
  # shellcheck disable=SC2086
  cpu="cpu $(cpu_s "$jtdd" if="$file" bcount_mode=1 $ops status=none)s vs $(cpu_s "$jtdd" \
    if="$file" hash_mode=md5 $ops status=none)s"
  ratio_line 28 "$ops" "$(awk -v b="$size" -v ns="$count_ns" 'BEGIN { printf "%.1f", b / ns * 1000 }')" \
    "$(awk -v b="$size" -v ns="$md5_ns" 'BEGIN { printf "%.1f", b / ns * 1000 }')" 1.0 \
    "hash_mode=md5 $ops ($cpu)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
