#!/usr/bin/env bash
# Times JTI overlays against the plain files under them, in the same run:
#   copy of a 1 GiB file onto an overlay of a 1 GiB base (of='base.img?wcache=c.cache', a new
#   cache each round)  vs  GNU dd bs=2M conv=notrunc onto a plain copy of the base   target >= 0.8
#   read of an untouched overlay (base.img?wcache=u.cache)  vs  read of the base      target >= 0.9
# Both sides run in 2 MiB blocks through the block layer (bench/jti_run; dd for the plain copy),
# on files in the page cache. The overlay's cache is a new file, which costs the file system
# more than dd's overwrite of pages it holds already. Each measurement alternates with its peer over the rounds and
# keeps its best time; the load before and after is printed.
# Usage: bench/jti_vs_dd.sh [rounds, default 3]; JT_BENCH_MIB sets the sizes (1024),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
source "$(dirname "$0")/bench_lib.sh"
bench_build jti_run
run="$build/bench/jti_run"

work=$(mktemp -d "${TMPDIR:-/tmp}/jt_jti_vs_dd.XXXXXX")
trap 'rm -rf "$work"' EXIT
size_mib=${JT_BENCH_MIB:-1024}
bytes=$((size_mib << 20))
head -c "$bytes" /dev/urandom >"$work/base.img"
head -c "$bytes" /dev/urandom >"$work/in.img"
cp "$work/base.img" "$work/copy.img"
cat "$work/base.img" "$work/in.img" "$work/copy.img" >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

# Wall time in nanoseconds of one run of a command, after the dirty pages of earlier runs are
# written back (so that no run pays for another's); a failure ends the script.
time_ns() {
  local t0 t1
  sync
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}
min() { if [ "$1" -eq 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
mbs() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b / ns * 1000 }'; }

copy_ours=0 copy_dd=0 read_ours=0 read_base=0
for _ in $(seq "$rounds"); do
  rm -f "$work/c.cache" "$work/c.jti"
  copy_ours=$(min "$copy_ours" "$(time_ns "$run" copy "$work/in.img" "$work/base.img?wcache=$work/c.cache")")
  copy_dd=$(min "$copy_dd" "$(time_ns dd if="$work/in.img" of="$work/copy.img" bs=2M conv=notrunc status=none)")
  read_ours=$(min "$read_ours" "$(time_ns "$run" read "$work/base.img?wcache=$work/u.cache")")
  read_base=$(min "$read_base" "$(time_ns "$run" read "$work/base.img")")
done
# The overlay holds what was copied onto it, and the untouched one made no cache file.
: >"$work/check.img"
"$run" copy "$work/base.img?wcache=$work/c.cache" "$work/check.img"
cmp -s "$work/in.img" "$work/check.img" || { echo "the overlay differs from its input" >&2; exit 1; }
[ ! -e "$work/u.cache" ] || { echo "reading made a cache file" >&2; exit 1; }

ratio_head 40 "$size_mib MiB, best of $rounds"
ratio_line 40 "copy onto an overlay" "$(mbs "$copy_ours")" "$(mbs "$copy_dd")" ">= 0.8" \
  "dd bs=2M conv=notrunc onto a plain copy"
ratio_line 40 "read of an untouched overlay" "$(mbs "$read_ours")" "$(mbs "$read_base")" ">= 0.9" \
  "read of the base"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
