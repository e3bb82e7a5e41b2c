#!/usr/bin/env bash
# Measures each digest of the platform library next to `openssl speed -evp` (md5, sha1,
# sha256, sha512, sm3; target >= 0.9) and `xxhsum -b` (XXH128; target >= 1.0) on this machine,
# 2 MiB buffers in memory, and prints the throughputs and the ratios (ours / theirs) from the
# same run, with the load. Each side is measured several times, in turn, and keeps its best
# figure, so that a busy machine disturbs both alike; both are timed by the wall clock.
# Usage: bench/digest_vs_openssl.sh [seconds per measurement, default 1] [rounds, default 3]
set -euo pipefail
secs="${1:-1}"
rounds="${2:-3}"
source "$(dirname "$0")/bench_lib.sh"
bench_build digest_bench
bench="$build/bench/digest_bench"
buf=2097152

# Our throughput in MB/s (10^6 bytes) for one benchmark name.
ours() {
  "$bench" --benchmark_filter="^$1\$" --benchmark_min_time="$secs" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1 == n { printf "%.1f", $6 / 1e6 }'
}
# openssl's throughput in MB/s: it prints thousands of bytes per second.
theirs_openssl() {
  openssl speed -elapsed -evp "$1" -bytes "$buf" -seconds "$secs" 2>/dev/null |
    awk -v a="$1" '$1 == a { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }'
}
# xxhsum's throughput in MB/s: its "MB" is 2^20 bytes.
theirs_xxhsum() {
  xxhsum -q -b11 -B2M -i"$secs" 2>&1 | tr '\r' '\n' |
    awk '/XXH128/ && /it\/s/ { v = $0; sub(/.*\(/, "", v); sub(/ MB.*/, "", v); x = v } END { printf "%.1f", x * 1048576 / 1e6 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
ratio_head 8 digest
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  o=0 p=0
  for _ in $(seq "$rounds"); do
    if [ "$alg" = xxh3 ]; then
      peer="xxhsum -b11" target=1.0 pv=$(theirs_xxhsum)
    else
      peer="openssl speed -evp $alg" target=0.9 pv=$(theirs_openssl "$alg")
    fi
    o=$(best "$o" "$(ours "$alg")")
    p=$(best "$p" "$pv")
  done
  ratio_line 8 "$alg" "$o" "$p" "$target" "$peer"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -qw sha_ni /proc/cpuinfo; then
  echo "(SHA-1 and SHA-256 use the processor's SHA extensions)"
fi
