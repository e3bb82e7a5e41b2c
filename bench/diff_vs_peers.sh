#!/usr/bin/env bash
# Times the two-sided modes against the tools a user would otherwise pick, in one run, on two
# files in memory (2 GiB unless JT_BENCH_MIB says otherwise) that differ in a few 64 KiB
# blocks: diff_mode=bs against `cmp -l` (plain cmp stops at the first difference; target
# >= 0.5, as it digests both sides), also on the first 64 MiB of the files; diff_mode=bin
# against the same (target >= 1.0), also on files that differ in 64 single bytes spread over
# them, each of which both list; and sync_mode against `rsync --inplace --no-whole-file`
# bringing a copy of the second file up to date from the first. Each pair runs in turn
# JT_BENCH_ROUNDS times (default 3); the best time of each counts. Throughput is the bytes of
# one file per second. Then the peak resident memory of each (target: at most 32 MiB).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"

bench_memory_workdir diff_vs_peers
size_mib=${JT_BENCH_MIB:-2048}
rounds=${JT_BENCH_ROUNDS:-3}
head -c $((size_mib << 20)) /dev/urandom >"$work/a"
cp "$work/a" "$work/b"
# A few differing blocks, spread over the file.
for at in 1 $((size_mib / 3)) $((size_mib / 2)) $((size_mib - 1)); do
  head -c 65536 /dev/urandom | dd of="$work/b" bs=64k seek=$((at * 16)) conv=notrunc status=none
done

# The target of sync starts as the second file before every run, untimed.
bench_reset() { cp "$work/b" "$work/c"; }
# cmp -l given /dev/null as its output stops at the first difference: it writes to a file.
# Both tools end with a non-zero status for files that differ: their answer, not a failure.
cmp_l() { cmp -l "$1" "$2" >"$work/cmp.out" || true; }
jtdd_diff() { "$jtdd" "$@" || true; }

echo "$size_mib MiB in memory, 4 differing 64 KiB blocks, best of $rounds in turn," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
ratio_head 34 "jtdd"
bench_pair "if=A of=B diff_mode=bs" 0.5 "cmp -l A B" -- \
  jtdd_diff if="$work/a" of="$work/b" diff_mode=bs -- cmp_l "$work/a" "$work/b"
# The byte-by-byte mode for comparison: reading both sides is all it does.
bench_pair "if=A of=B diff_mode=bin" 1.0 "cmp -l A B" -- \
  jtdd_diff if="$work/a" of="$work/b" diff_mode=bin -- cmp_l "$work/a" "$work/b"
# 64 single bytes differ: both list each of them (diff_max_count= lets jtdd list all 64).
cp "$work/a" "$work/d"
python3 - "$work/d" <<'EOF'
import os, sys
f = os.open(sys.argv[1], os.O_RDWR)
n = os.fstat(f).st_size
for i in range(64):
    at = (i * 16769023 + 12345) % n
    os.pwrite(f, bytes([os.pread(f, 1, at)[0] ^ 0xff]), at)
EOF
bench_pair "if=A of=D diff_mode=bin, 64 bytes" 1.0 "cmp -l A D" -- \
  jtdd_diff if="$work/a" of="$work/d" diff_mode=bin diff_max_count=64 -- cmp_l "$work/a" "$work/d"
listed=$(jtdd_diff if="$work/a" of="$work/d" diff_mode=bin diff_max_count=64 2>/dev/null |
  grep -c $'^0x.*:\t')
echo "bytes listed: jtdd $listed, cmp -l $(wc -l <"$work/cmp.out")"
bench_pair "if=A of=C sync_mode=auto" 1.0 "rsync --inplace --no-whole-file A C" -- \
  "$jtdd" if="$work/a" of="$work/c" sync_mode=auto -- \
  rsync --inplace --no-whole-file "$work/a" "$work/c"
# Small files: start-up and set-up count as much as the data.
head -c $((64 << 20)) "$work/a" >"$work/a64"
head -c $((64 << 20)) "$work/b" >"$work/b64"
big_mib=$size_mib
size_mib=64
bench_pair "64 MiB: diff_mode=bs" 0.5 "cmp -l A B" -- \
  jtdd_diff if="$work/a64" of="$work/b64" diff_mode=bs -- cmp_l "$work/a64" "$work/b64"
size_mib=$big_mib
# Peak resident memory in KiB of one run of a command.
# (the diffs end non-zero when the files differ: their answer, not a failure)
peak_kib() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -1; }
bench_reset
printf "%-34s %10s %10s %7s   %s\n" "peak memory, MiB" ours peer target peer
for row in "diff_mode=bs|cmp -l" "sync_mode=auto|rsync --inplace --no-whole-file"; do
  mode=${row%%|*} peer=${row#*|}
  if [ "$mode" = diff_mode=bs ]; then
    o=$(peak_kib "$jtdd" if="$work/a" of="$work/b" "$mode")
    p=$(peak_kib cmp -l "$work/a" "$work/b")
  else
    o=$(peak_kib "$jtdd" if="$work/a" of="$work/c" "$mode")
    bench_reset
    p=$(peak_kib rsync --inplace --no-whole-file "$work/a" "$work/c")
  fi
  printf "%-34s %10.1f %10.1f %7s   %s\n" "$mode" "$(awk -v k="$o" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$p" 'BEGIN { print k / 1024 }')" "<= 32" "$peer"
done
# The synchronised copy is the input again.
cp "$work/b" "$work/c"
"$jtdd" if="$work/a" of="$work/c" sync_mode=auto >/dev/null 2>&1
cmp "$work/a" "$work/c" >/dev/null && echo "sync result: equal" || echo "sync result: DIFFERENT"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
