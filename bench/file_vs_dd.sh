#!/usr/bin/env bash
# Copies a 1 GiB file in 2 MiB blocks through the platform file API and with GNU dd bs=2M,
# on the same files in the same run, the two taking turns five times, and prints the ratio of
# the median times (platform / dd; target <= 1.05) with the load.
# The files live in memory (a tmpfs, /dev/shm): what is timed is the file API over the page
# cache, not the write-back of a disk, which would throttle whichever copy comes second.
# JT_BENCH_DIR=DIR times a copy on the file system of DIR instead (a disk, say), and says so.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build os_file_bench

bench_memory_workdir file_vs_dd
size_mib=${JT_BENCH_MIB:-1024}
head -c $((size_mib << 20)) /dev/urandom >"$work/src"
export JT_BENCH_SRC="$work/src" JT_BENCH_DST="$work/dst"

"$build/bench/os_file_bench" --benchmark_format=json --benchmark_out="$work/out.json" \
  --benchmark_out_format=json --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true >/dev/null

where=$(df --output=fstype,target "$work" | tail -1)
python3 - "$work/out.json" "$size_mib" "$where" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
dd = med["BM_dd_copy/iterations:1/repeats:5/real_time"]
pf = med["BM_os_file_copy/iterations:1/repeats:5/real_time"]
mib = int(sys.argv[2])
print(f"copy of {mib} MiB in 2 MiB blocks on {sys.argv[3]}, median of 5 in turn")
print(f"{sys.argv[5]} processors, load average after: {sys.argv[4]}")
print(f"  GNU dd bs=2M     {dd:9.1f} ms  {mib / dd * 1000:8.1f} MiB/s")
print(f"  platform files   {pf:9.1f} ms  {mib / pf * 1000:8.1f} MiB/s")
print(f"  ratio platform/dd = {pf / dd:.3f} (target <= 1.05)")
PY
