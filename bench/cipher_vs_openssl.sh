#!/usr/bin/env bash
# Measures the sector cipher (AES-256-XTS per 512-byte unit, 2 MiB buffers) on one worker and
# on its pool of one worker per processor, next to `openssl speed -evp aes-256-xts` on one core
# in the same run, and prints the throughputs and the ratios with their targets:
#   one worker            vs openssl aes-256-xts, one core   target >= 0.8
#   pool                  vs one worker                      target >= 5 (on 8 processors)
#   pool beside one busy thread per processor (yes > /dev/null)
#                         vs one worker beside them          target >= 1.0
# Each side is measured several times, alternating, and keeps its best figure, so that a busy
# machine disturbs both alike. The load before and after is printed too.
# Usage: bench/cipher_vs_openssl.sh [seconds per measurement, default 1] [rounds, default 3]
set -euo pipefail
secs="${1:-1}"
rounds="${2:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build cipher_bench
bench="$build/bench/cipher_bench"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

# Our throughput in MB/s (10^6 bytes) for one benchmark name.
ours() {
  "$bench" --benchmark_filter="^$1\$" --benchmark_min_time="$secs" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"$1\"" '$1 == n { printf "%.1f", $6 / 1e6 }'
}
# openssl's throughput in MB/s: it prints thousands of bytes per second. Timed by the wall
# clock (-elapsed), as our side is, not by its processor time.
theirs() {
  openssl speed -elapsed -evp aes-256-xts -bytes 2097152 -seconds "$secs" 2>/dev/null |
    awk '$1 == "aes-256-xts" || $1 == "AES-256-XTS" { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }'
}

one=0 pool=0 peer=0
for _ in $(seq "$rounds"); do
  one=$(best "$one" "$(ours BM_xts_encrypt/2097152/1/real_time)")
  peer=$(best "$peer" "$(theirs)")
  pool=$(best "$pool" "$(ours BM_xts_encrypt/2097152/0/real_time)")
done
ratio_head 22 "xts, 2 MiB buffers"
ratio_line 22 "one worker" "$one" "$peer" 0.8 "openssl speed -evp aes-256-xts (one core)"
ratio_line 22 "pool ($(nproc) workers)" "$pool" "$one" 5.0 "one worker"
busy=()
for _ in $(seq "$(nproc)"); do
  yes >/dev/null &
  busy+=($!)
done
one_busy=0 pool_busy=0
for _ in $(seq "$rounds"); do
  one_busy=$(best "$one_busy" "$(ours BM_xts_encrypt/2097152/1/real_time)")
  pool_busy=$(best "$pool_busy" "$(ours BM_xts_encrypt/2097152/0/real_time)")
done
kill "${busy[@]}"
ratio_line 22 "pool, $(nproc) busy threads" "$pool_busy" "$one_busy" 1.0 "one worker beside them"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
