#!/usr/bin/env bash
# Times the platform's hashing job over a file in memory, driven as the hash mode
# drives it (2 MiB blocks, 32 per batch), next to the tools a user would otherwise pick, all
# in the same run, and prints the throughputs and the ratios (ours / peer) with their targets:
#   md5,sha1,sha256            vs dc3dd with the same three hashes         target >= 1.7
#   each whole-range digest    vs `openssl speed -evp` (xxh3: xxhsum -H2)  target >= 0.9 (1.0)
#   psha256 on the pool        vs psha256 on one thread                    target >= 3
#   pxxh3 on the pool          vs pxxh3 on one thread                      target >= 3
# On the pool the workers read the file themselves, each through its own handle.
# The file lives in memory (a tmpfs). Each measurement is repeated in turn with its peer and
# keeps its best time, so that a busy machine disturbs both alike. The load before and after
# is printed too.
# Usage: bench/hash_vs_peers.sh [rounds, default 3]; JT_BENCH_MIB sets the file size (2048),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
rounds="${1:-3}"
bench_build file_hash_run
run="$build/bench/file_hash_run"
need_peers dc3dd openssl xxhsum

bench_memory_workdir hash_vs_peers
size_mib=${JT_BENCH_MIB:-2048}
data="$work/data"
head -c $((size_mib << 20)) /dev/urandom >"$data"
cat "$data" >/dev/null
bytes=$((size_mib << 20))

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"

# MB/s (10^6 bytes) of the file in a time in nanoseconds.
mbs() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b / ns * 1000 }'; }
# openssl's in-memory throughput in MB/s for 2 MiB buffers (it prints thousands of bytes/s),
# timed by the wall clock like the other side rather than by its own processor time.
openssl_mbs() {
  local best=0 v
  for _ in $(seq "$rounds"); do
    v=$(openssl speed -elapsed -evp "$1" -bytes 2097152 -seconds 1 2>/dev/null |
      awk -v a="$1" '$1 == a { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }')
    best=$(best "$best" "$v")
  done
  echo "$best"
}
line() { ratio_line 34 "$@"; }

ratio_head 34 "hash of ${size_mib} MiB"
read -r ours peer < <(best_pair_ns "'$run' md5,sha1,sha256 '$data'" \
  "dc3dd if='$data' of=/dev/null hash=md5 hash=sha1 hash=sha256")
line "md5,sha1,sha256" "$(mbs "$ours")" "$(mbs "$peer")" 1.7 "dc3dd hash=md5 hash=sha1 hash=sha256"
for alg in md5 sha1 sha256 sha512 sm3; do
  ours=$(mbs "$(best_ns "$run" "$alg" "$data")")
  line "$alg" "$ours" "$(openssl_mbs "$alg")" 0.9 "openssl speed -evp $alg"
done
read -r ours peer < <(best_pair_ns "'$run' xxh3 '$data'" "xxhsum -H2 '$data'")
line xxh3 "$(mbs "$ours")" "$(mbs "$peer")" 1.0 "xxhsum -H2"
for alg in psha256 pxxh3; do
  read -r pool one < <(best_pair_ns "'$run' $alg '$data'" "'$run' $alg '$data' 2097152 32 1")
  line "$alg pool" "$(mbs "$pool")" "$(mbs "$one")" 3.0 "$alg on one thread (cal_one_task)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -qw sha_ni /proc/cpuinfo; then
  echo "(SHA-1 and SHA-256 use the processor's SHA extensions)"
fi
