#!/usr/bin/env bash
# Times whole jtdd hash runs against the tools a user would otherwise pick, on a file in memory
# (2 GiB unless JT_BENCH_MIB says otherwise), in one run, with the hash mode's defaults
# (blocks of 2 MiB, 32 per step):
#   hash_mode=md5,sha1,sha256   vs dc3dd hash=md5 hash=sha1 hash=sha256   target >= 1.7
#   hash_mode=xxh3              vs xxhsum -H2 (the same XXH3-128 digest)  target >= 1.0
#   hash_mode=pxxh3, psha256    vs the same on one thread (conv=cal_one_task): one digest per
#                               block spread over the processors          target >= 3.0
# Each pair is run in turn JT_BENCH_ROUNDS times (default 3) and the best time of each counts.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
need_peers dc3dd xxhsum
bench_build jtdd
jtdd="$build/src/jtdd"

bench_memory_workdir hash_mode_vs_peers
size_mib=${JT_BENCH_MIB:-2048}
rounds=${JT_BENCH_ROUNDS:-3}
head -c $((size_mib << 20)) /dev/urandom >"$work/src"
cat "$work/src" >/dev/null

echo "$size_mib MiB in memory, best of $rounds in turn, $(nproc) processors," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ratio_head 34 "jtdd if=F"
bench_pair "hash_mode=md5,sha1,sha256" 1.7 "dc3dd if=F hash=md5 hash=sha1 hash=sha256" -- \
  "$jtdd" if="$work/src" hash_mode=md5,sha1,sha256 -- \
  dc3dd if="$work/src" of=/dev/null hash=md5 hash=sha1 hash=sha256
bench_pair "hash_mode=xxh3" 1.0 "xxhsum -H2 F" -- \
  "$jtdd" if="$work/src" hash_mode=xxh3 -- xxhsum -H2 "$work/src"
for mode in pxxh3 psha256; do
  bench_pair "hash_mode=$mode" 3.0 "hash_mode=$mode conv=cal_one_task" -- \
    "$jtdd" if="$work/src" hash_mode=$mode -- "$jtdd" if="$work/src" hash_mode=$mode conv=cal_one_task
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
