#!/usr/bin/env bash
# Times jtdd reading a failing disk next to GNU ddrescue in one run: a disk of 256 MiB (unless
# JT_BENCH_MIB says otherwise) with 25 bad sectors spread over it (JT_BENCH_BAD), served by the
# tests' FUSE file system (tests/support/bad_disk.py, direct i/o, in memory), read with
#   jtdd if=D of=F iflag=direct [OPERANDS]  (bs=2M, the default), one row for each of: none
#                                           (the walk every copy makes), conv=bad_read, and
#                                           conv=bad_read bad_skip_sectors=1
#   ddrescue -d D F MAP                     (a new map each run)
# Both recover every good sector; each of jtdd's copies is checked against the disk's bytes with
# the bad sectors as zeros. Each pair is run in turn JT_BENCH_ROUNDS times (default 3), the best
# time of each counts. Target: at most 1.5 times ddrescue's time (a throughput ratio of 0.67).
# Then the failing reads themselves, counted in the disk's log, once each (they take long), on a
# loop device over the disk (whose reads fail whole, as a disk's do), for the disks of a failing
# disk's kinds:
#   isolated       8 bad sectors 1,024 apart whose reads fail after 0.5 s each (JT_BENCH_DELAY)
#   every other    every other sector bad over 400 sectors, 0.1 s a failure
#   every 8th      every 8th sector bad over 8,192 sectors (4 MiB), no delay
#   long bad run   20,000 bad sectors in a row (JT_BENCH_RUN), no delay
# each with jtdd's failing reads and time (through the system's cache, the default, and with
# iflag=direct) against ddrescue -d's; target: no more failing reads than ddrescue -d, and the
# same sectors recovered (jtdd's filled sectors are those ddrescue's map calls bad).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"

bench_memory_workdir bad_sectors
size_mib=${JT_BENCH_MIB:-256}
bad_count=${JT_BENCH_BAD:-25}
rounds=${JT_BENCH_ROUNDS:-3}
mnt="$work/mnt"
mkdir -p "$mnt"
trap 'fusermount3 -u "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT

head -c $((size_mib << 20)) /dev/urandom >"$work/backing"
sectors=$(/usr/bin/python3 -c '
import random, sys
random.seed(48)
print(",".join(map(str, sorted(random.sample(range(int(sys.argv[1]) * 2048), int(sys.argv[2]))))))' \
  "$size_mib" "$bad_count")
# Mounts the disk with the bad sectors of $sectors (bad_disk.py's options as arguments),
# replacing the one mounted before.
mount_disk() {
  if [ -e "$mnt/disk" ]; then
    fusermount3 -u "$mnt"
    for _ in $(seq 100); do [ -e "$mnt/disk" ] || break; sleep 0.1; done
  fi
  /usr/bin/python3 "$top/tests/support/bad_disk.py" "$mnt" "$work/backing" "$sectors" "$@" \
    >"$work/fuse.log" 2>&1 &
  for _ in $(seq 100); do [ -e "$mnt/disk" ] && break; sleep 0.1; done
  if [ ! -e "$mnt/disk" ]; then
    echo "the FUSE disk did not mount:" >&2
    cat "$work/fuse.log" >&2
    exit 1
  fi
}
mount_disk

# Whichever tool opens the FUSE file first decides how fast it serves 2 MiB reads later: after
# ddrescue -d opened it first, every later reader of 2 MiB blocks (GNU dd too) gets about a
# twentieth of the speed. One block read first puts both tools on the same footing.
dd if="$mnt/disk" of=/dev/null bs=2M count=1 iflag=direct 2>/dev/null

# ddrescue goes on from an existing map: each of its runs starts with none (the last one's is
# kept for the summary).
bench_reset() {
  if [ -f "$work/map" ]; then mv "$work/map" "$work/map.last"; fi
  rm -f "$work/ours" "$work/peer"
}

echo "$size_mib MiB FUSE disk with $bad_count bad sectors, best of $rounds," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# The last copy holds every good sector; the bad ones are zeros (no fill text).
check_copy() {
  /usr/bin/python3 - "$work/backing" "$work/ours" "$sectors" <<'EOF'
import sys
want = bytearray(open(sys.argv[1], "rb").read())
for item in sys.argv[3].split(","):
    first, _, last = item.partition("-")
    for s in range(int(first), int(last or first) + 1):
        want[s * 512:(s + 1) * 512] = bytes(512)
if open(sys.argv[2], "rb").read() != want:
    sys.exit("jtdd's copy differs from the disk's good sectors")
EOF
}

times=""
ratio_head 34 "jtdd iflag=direct"
for operands in "" "conv=bad_read" "conv=bad_read bad_skip_sectors=1"; do
  name=${operands:-"(none)"}
  # shellcheck disable=SC2086 # the operands are separate words
  bench_pair "$name" 0.67 "ddrescue -d" -- \
    "$jtdd" if="$mnt/disk" of="$work/ours" iflag=direct $operands -- \
    ddrescue -d -q "$mnt/disk" "$work/peer" "$work/map"
  times+=$(awk -v n="$name" -v o="$bench_best_ours" -v p="$bench_best_peer" 'BEGIN {
    printf "time %-32s jtdd %.2f s, ddrescue %.2f s, %.2fx (target at most 1.5x)\n",
      n, o / 1e9, p / 1e9, o / p }')$'\n'
  check_copy
done
printf "%s" "$times"
echo "jtdd's copies: every good sector, the $bad_count bad ones as zeros;" \
  "ddrescue's map: $(grep -c '^0x.*  -$' "$work/map.last" || true) bad areas"

fails() { grep -ac '^fail ' "$work/fuse.log" || true; }

# One run of a command: its time in ns in $run_ns, the disk's failing reads in $run_fails.
run_once() {
  local f0 t0
  f0=$(fails)
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  run_ns=$(($(date +%s%N) - t0))
  run_fails=$(($(fails) - f0))
}

# The sectors of jtdd's last copy that differ from the disk, and the bad sectors of ddrescue's
# map: "same" when jtdd filled exactly what ddrescue could not read.
compare_map() {
  /usr/bin/python3 - "$work/backing" "$work/ours" "$work/map" <<'EOF2'
import sys
want = open(sys.argv[1], "rb").read()
got = open(sys.argv[2], "rb").read()
ours = [s for s in range(len(want) // 512) if got[s * 512:(s + 1) * 512] != want[s * 512:(s + 1) * 512]]
bad = []
table = False
for line in open(sys.argv[3]):
    if line.startswith("#      pos"):
        table = True
        continue
    if not table or line.startswith("#") or not line.strip():
        continue
    pos, size, status = line.split()[:3]
    if status != "+":
        bad += range(int(pos, 16) // 512, (int(pos, 16) + int(size, 16)) // 512)
print("same" if ours == bad else "DIFFERENT: jtdd filled %d sectors, ddrescue calls %d bad" % (len(ours), len(bad)))
EOF2
}

# A row of failing reads and time, jtdd through the cache and with iflag=direct against
# ddrescue -d, on a loop device over the disk mounted now.
fail_row() {
  local name=$1 loop cached_ns cached_fails direct_ns direct_fails same_cached same_direct
  loop=$(losetup -f --show -r "$mnt/disk")
  bench_reset
  run_once ddrescue -d -q "$loop" "$work/peer" "$work/map"
  local peer_ns=$run_ns peer_fails=$run_fails
  run_once "$jtdd" if="$loop" of="$work/ours"
  cached_ns=$run_ns cached_fails=$run_fails
  same_cached=$(compare_map)
  run_once "$jtdd" if="$loop" of="$work/ours" iflag=direct
  direct_ns=$run_ns direct_fails=$run_fails
  same_direct=$(compare_map)
  losetup -d "$loop"
  awk -v n="$name" -v c="$cached_ns" -v cf="$cached_fails" -v d="$direct_ns" -v df="$direct_fails" \
    -v p="$peer_ns" -v pf="$peer_fails" 'BEGIN {
    printf "%-13s ddrescue -d %4d failing reads %6.2f s | jtdd %4d (%.2fx) %6.2f s |" \
      " iflag=direct %4d (%.2fx) %6.2f s (target: at most 1.00x the failing reads)\n",
      n, pf, p / 1e9, cf, (pf > 0 ? cf / pf : 0), c / 1e9, df, (pf > 0 ? df / pf : 0), d / 1e9 }'
  echo "              sectors filled next to ddrescue's map: $same_cached; iflag=direct: $same_direct"
}

# Sector lists of the disks, from a first sector inside the disk.
disk_sectors() {
  /usr/bin/python3 -c '
import sys
kind, total = sys.argv[1], int(sys.argv[2])
first = total // 3 + 7
if kind == "isolated":
    s = [first + 1024 * k for k in range(8)]
elif kind == "other":
    s = [first + 2 * k for k in range(200)]
else:
    s = [first + 8 * k for k in range(1024)]
print(",".join(map(str, s)))' "$1" $((size_mib * 2048))
}

echo "failing reads on a loop device over the disk (reads fail whole), once each:"
sectors=$(disk_sectors isolated)
mount_disk --whole --delay="${JT_BENCH_DELAY:-0.5}"
fail_row "isolated"
sectors=$(disk_sectors other)
mount_disk --whole --delay=0.1
fail_row "every other"
sectors=$(disk_sectors eighth)
mount_disk --whole
fail_row "every 8th"
run_len=${JT_BENCH_RUN:-20000}
first=$((size_mib * 2048 / 3 + 5))
sectors="$first-$((first + run_len - 1))"
mount_disk --whole
fail_row "long bad run"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
