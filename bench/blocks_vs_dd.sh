#!/usr/bin/env bash
# Times jtdd copies of a file in the page cache at every block size from 512 bytes to 2 MiB
# against GNU dd with the same bs, in one run. Blocks below 4 KiB copy JT_BENCH_MIB (default
# 100) MiB, larger ones JT_BENCH_BIG_MIB (default 1024), so that the start of a process (timed
# on its own and printed first, tens of milliseconds on a busy machine) stays small beside the
# copy. Three targets:
#   file  a new file on a disk file system (JT_BENCH_DISK_DIR, default /var/tmp); jtdd fsyncs
#         a new regular file at its close, so the peer is dd conv=fsync
#   null  /dev/null, against plain dd
#   pipe  the standard output into a pipe that cat empties into /dev/null, against dd the same
#   >file the standard output redirected to a new file on the disk file system, against dd the
#         same (neither synchronises a standard output)
#   >null the standard output redirected to /dev/null, against dd the same
# Each pair runs in turn JT_BENCH_ROUNDS times (default 5; which side goes first alternates,
# the output is removed before each run, outside the time) and the best time of each counts.
# A row prints both throughputs, their ratio (jtdd / dd; target >= 1.0) and the 1-minute load
# average after the row. JT_BENCH_BS="512 4k" limits the block sizes, JT_BENCH_TARGETS="pipe" the
# targets (quoted: ">file").
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"

bench_memory_workdir blocks_vs_dd
small_mib=${JT_BENCH_MIB:-100}
big_mib=${JT_BENCH_BIG_MIB:-1024}
rounds=${JT_BENCH_ROUNDS:-5}
sizes=${JT_BENCH_BS:-"512 1k 2k 4k 8k 16k 32k 64k 128k 256k 512k 1M 2M"}
targets=${JT_BENCH_TARGETS:-"file null pipe >file >null"}
disk=$(mktemp -d "${JT_BENCH_DISK_DIR:-/var/tmp}/jt_blocks.XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
head -c $((big_mib << 20)) /dev/urandom >"$work/big"
head -c $((small_mib << 20)) "$work/big" >"$work/small"
printf x >"$work/one"
cat "$work/big" "$work/small" >/dev/null

# The output of the row goes before each run, and what it left in the page cache is written.
bench_reset() {
  rm -f "$out"
  sync -f "$disk" 2>/dev/null || true
}

load() { cut -d' ' -f1 /proc/loadavg; }

echo "from memory, best of $rounds in turn, $(nproc) processors," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: $(df --output=fstype,target "$disk" | tail -1 | tr -s ' ')"
out="$work/none"
read -r t_ours t_peer < <(best_pair_ns "'$jtdd' if='$work/one' of=/dev/null" \
  "dd if='$work/one' of=/dev/null")
echo "start-up (a 1-byte copy): jtdd $((t_ours / 1000)) us, dd $((t_peer / 1000)) us"
printf "%-6s %-5s %5s %10s %10s %7s %7s  %s\n" bs target MiB "jtdd MB/s" "dd MB/s" ratio target \
  load
for bs in $sizes; do
  bytes=$(numfmt --from=iec "${bs^^}")
  if [ "$bytes" -lt 4096 ]; then src="$work/small" size_mib=$small_mib; else
    src="$work/big" size_mib=$big_mib; fi
  for target in $targets; do
    if [ "$target" = file ]; then
      out="$disk/out"
      ours="'$jtdd' if='$src' of='$out' bs=$bs"
      peer="dd if='$src' of='$out' bs=$bs conv=fsync"
    elif [ "$target" = null ]; then
      out="$work/none"
      ours="'$jtdd' if='$src' of=/dev/null bs=$bs"
      peer="dd if='$src' of=/dev/null bs=$bs"
    elif [ "$target" = ">file" ]; then
      out="$disk/out"
      ours="'$jtdd' if='$src' bs=$bs 2>/dev/null >'$out'"
      peer="dd if='$src' bs=$bs 2>/dev/null >'$out'"
    elif [ "$target" = ">null" ]; then
      out="$work/none"
      ours="'$jtdd' if='$src' bs=$bs 2>/dev/null >/dev/null"
      peer="dd if='$src' bs=$bs 2>/dev/null >/dev/null"
    else
      out="$work/none"
      ours="'$jtdd' if='$src' bs=$bs 2>/dev/null | cat >/dev/null"
      peer="dd if='$src' bs=$bs 2>/dev/null | cat >/dev/null"
    fi
    read -r t_ours t_peer < <(best_pair_ns "$ours" "$peer")
    r=$(awk -v o="$t_ours" -v p="$t_peer" 'BEGIN { printf "%.2f", p / o }')
    printf "%-6s %-5s %5s %10s %10s %7s %7s  %s\n" "$bs" "$target" "$size_mib" \
      "$(mib_s "$t_ours")" "$(mib_s "$t_peer")" "$r" 1.0 "$(load)"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
