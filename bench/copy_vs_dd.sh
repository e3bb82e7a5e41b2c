#!/usr/bin/env bash
# Times whole jtdd runs against the tools a user would otherwise pick, on a file in the page
# cache (2 GiB unless JT_BENCH_MIB says otherwise), in one run: a copy to a file and to
# /dev/null against GNU dd bs=2M (target >= 1.0), and copies with status=md5 against the same
# work done by the tools: to /dev/null against md5sum reading the file, to a file against
# dd | tee G | md5sum, which writes the copy too (targets >= 1.0).
# Each pair is run in turn JT_BENCH_ROUNDS times (default 3) and the best time of each counts.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"

bench_memory_workdir copy_vs_dd
size_mib=${JT_BENCH_MIB:-2048}
rounds=${JT_BENCH_ROUNDS:-3}
head -c $((size_mib << 20)) /dev/urandom >"$work/src"
cat "$work/src" >/dev/null

bench_reset() { rm -f "$work/dst"; }

echo "$size_mib MiB in memory, best of $rounds in turn, $(nproc) processors," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ratio_head 34 "jtdd"
bench_pair "if=F of=G bs=2M" 1.0 "dd if=F of=G bs=2M" -- \
  "$jtdd" if="$work/src" of="$work/dst" bs=2M -- dd if="$work/src" of="$work/dst" bs=2M
bench_pair "if=F of=/dev/null bs=2M" 1.0 "dd if=F of=/dev/null bs=2M" -- \
  "$jtdd" if="$work/src" of=/dev/null bs=2M -- dd if="$work/src" of=/dev/null bs=2M
bench_pair "if=F of=/dev/null bs=2M status=md5" 1.0 "md5sum F" -- \
  "$jtdd" if="$work/src" of=/dev/null bs=2M status=md5 -- md5sum "$work/src"
bench_pair "if=F of=G bs=2M status=md5" 1.0 "dd if=F bs=2M | tee G | md5sum" -- \
  "$jtdd" if="$work/src" of="$work/dst" bs=2M status=md5 -- \
  sh -c "dd if='$work/src' bs=2M status=none | tee '$work/dst' | md5sum"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
