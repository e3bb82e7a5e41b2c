#!/usr/bin/env bash
# Copies a 1 GiB file in 2 MiB blocks through the platform file API and with GNU dd bs=2M,
# on the same files in the same run, and prints the ratio of the median times
# (platform / dd; below 1.05 is within the target of 5 %).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build os_file_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/jt_file_vs_dd.XXXXXX")
trap 'rm -rf "$work"' EXIT
size_mib=${JT_BENCH_MIB:-1024}
head -c $((size_mib << 20)) /dev/urandom >"$work/src"
export JT_BENCH_SRC="$work/src" JT_BENCH_DST="$work/dst"

"$build/bench/os_file_bench" --benchmark_format=json --benchmark_out="$work/out.json" \
  --benchmark_out_format=json --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true >/dev/null

python3 - "$work/out.json" "$size_mib" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
dd = med["BM_dd_copy/iterations:1/repeats:5/real_time"]
pf = med["BM_os_file_copy/iterations:1/repeats:5/real_time"]
mib = int(sys.argv[2])
print(f"copy of {mib} MiB in 2 MiB blocks, median of 5")
print(f"  GNU dd bs=2M     {dd:9.1f} ms  {mib / dd * 1000:8.1f} MiB/s")
print(f"  platform files   {pf:9.1f} ms  {mib / pf * 1000:8.1f} MiB/s")
print(f"  ratio platform/dd = {pf / dd:.3f} (target <= 1.05)")
PY
