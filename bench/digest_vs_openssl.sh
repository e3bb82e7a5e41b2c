#!/usr/bin/env bash
# Measures each digest of the platform library next to `openssl speed -evp` (md5, sha1,
# sha256, sha512, sm3) and `xxhsum -b` (XXH128) on this machine, 2 MiB buffers, and prints
# the throughputs and the ratios (ours / theirs) from the same run. Each side is measured
# several times, alternating, and keeps its best figure, so that a busy machine disturbs both
# alike.
# Usage: bench/digest_vs_openssl.sh [seconds per measurement, default 1] [rounds, default 3]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs="${1:-1}"
rounds="${2:-3}"
"$top/scripts/deps" >&2
build="$top/build-bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_BENCH=ON -DJT_TESTS=OFF >&2
fi
cmake --build "$build" --target digest_bench >/dev/null
bench="$build/bench/digest_bench"
buf=2097152

# Our throughput in MB/s (10^6 bytes) for one benchmark name.
ours() {
  "$bench" --benchmark_filter="^$1\$" --benchmark_min_time="$secs" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1 == n { printf "%.1f", $6 / 1e6 }'
}
# openssl's throughput in MB/s: it prints thousands of bytes per second.
theirs_openssl() {
  openssl speed -evp "$1" -bytes "$buf" -seconds "$secs" 2>/dev/null |
    awk -v a="$1" '$1 == a { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }'
}
# xxhsum's throughput in MB/s: its "MB" is 2^20 bytes.
theirs_xxhsum() {
  xxhsum -q -b11 -B2M -i"$secs" 2>&1 | tr '\r' '\n' |
    awk '/XXH128/ && /it\/s/ { v = $0; sub(/.*\(/, "", v); sub(/ MB.*/, "", v); x = v } END { printf "%.1f", x * 1048576 / 1e6 }'
}

printf '%-8s %12s %12s %8s   %s\n' digest "jtdd MB/s" "peer MB/s" ratio peer
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  o=0 p=0
  for _ in $(seq "$rounds"); do
    if [ "$alg" = xxh3 ]; then
      peer="xxhsum -b11"; pv=$(theirs_xxhsum)
    else
      peer="openssl speed -evp $alg"; pv=$(theirs_openssl "$alg")
    fi
    ov=$(ours "$alg")
    o=$(awk -v a="$o" -v b="$ov" 'BEGIN { print (b > a) ? b : a }')
    p=$(awk -v a="$p" -v b="$pv" 'BEGIN { print (b > a) ? b : a }')
  done
  r=$(awk -v o="$o" -v p="$p" 'BEGIN { if (p > 0) printf "%.2f", o / p; else print "n/a" }')
  printf '%-8s %12s %12s %8s   %s\n' "$alg" "$o" "$p" "$r" "$peer"
done
if grep -qw sha_ni /proc/cpuinfo; then
  echo "(SHA-1 and SHA-256 use the processor's SHA extensions)"
fi
