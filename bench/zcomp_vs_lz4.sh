#!/usr/bin/env bash
# Packing and unpacking speed of zcomp_pack/zcomp_unpack (LZ4, acceleration 17) on 2 MiB
# blocks of the mixed 1 GiB corpus, next to `lz4 -b --fast=17 -B2097152` on the same corpus,
# the two taking turns three times in one run; prints the best rate of each and their ratios
# (target: at least 0.95). The lz4 command's --fast=N packs as the library's acceleration
# N + 1 (the packed sizes agree), so --fast=16 is printed beside it as the same acceleration
# as ours. JT_BENCH_BUILD sets another build directory; the corpus comes from
# bench/make_corpus.sh (JT_BENCH_CORPUS_MIB, JT_BENCH_CORPUS_DIR).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build zcomp_bench
corpus=$("$top/bench/make_corpus.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/jt_zcomp_vs_lz4.XXXXXX")
trap 'rm -rf "$work"' EXIT

for rep in 1 2 3; do
  lz4 -b --fast=17 -B2097152 "$corpus" >"$work/lz4_17.$rep" 2>&1
  lz4 -b --fast=16 -B2097152 "$corpus" >"$work/lz4_16.$rep" 2>&1
  JT_BENCH_CORPUS="$corpus" "$build/bench/zcomp_bench" --benchmark_format=json \
    --benchmark_out="$work/zcomp.$rep.json" --benchmark_out_format=json >/dev/null
done

python3 - "$work" "$corpus" <<'PY'
import glob, json, os, re, sys
work, corpus = sys.argv[1], sys.argv[2]
# lz4 reports MB/s of 10^6 bytes; its last progress line holds the fastest of its runs.
def lz4_rates(level):
    c = d = 0.0
    for path in glob.glob(work + "/lz4_%d.*" % level):
        text = open(path, errors="replace").read()
        m = re.findall(r"([\d.]+) MB/s ,\s*([\d.]+) MB/s", text)
        if not m:
            sys.exit("lz4 -b printed no rates: " + text[-300:])
        c, d = max(c, float(m[-1][0])), max(d, float(m[-1][1]))
    return c, d
lz4_c, lz4_d = lz4_rates(17)
same_c, same_d = lz4_rates(16)
ours = {"BM_zcomp_pack": 0.0, "BM_zcomp_unpack": 0.0}
ratio = 0.0
for path in glob.glob(work + "/zcomp.*.json"):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(b["name"] + ": " + b.get("error_message", ""))
        name = b["name"].split("/")[0]
        ours[name] = max(ours[name], b["bytes_per_second"] / 1e6)
        ratio = b.get("ratio", ratio)
pc, pd = ours["BM_zcomp_pack"], ours["BM_zcomp_unpack"]
mib = os.path.getsize(corpus) >> 20
print(f"{mib} MiB corpus in 2 MiB blocks, LZ4 acceleration 17 (packs to 1/{ratio:.3f}), best of 3")
print(f"                      pack MB/s   unpack MB/s")
print(f"  lz4 -b --fast=17   {lz4_c:10.1f}   {lz4_d:11.1f}")
print(f"  lz4 -b --fast=16   {same_c:10.1f}   {same_d:11.1f}   (acceleration 17)")
print(f"  zcomp              {pc:10.1f}   {pd:11.1f}")
print(f"  ratio zcomp/lz4    {pc / lz4_c:10.3f}   {pd / lz4_d:11.3f}   (--fast=17, target >= 0.95)")
print(f"  ratio zcomp/lz4    {pc / same_c:10.3f}   {pd / same_d:11.3f}   (--fast=16)")
PY
