#!/usr/bin/env bash
# The JTZ driver's byte paths (bench/jtz_bench.cpp: one thread, 2 MiB blocks, through the
# drivers' slots) next to the tools a user would take instead, on the mixed 1 GiB corpus in
# the page cache, each pair taking turns three times in one run; prints the best rate of each
# and their ratios:
#   plain -> new .jtz     vs  lz4 --fast=17 --no-frame-crc -c F > F.lz4   (target >= 1.0)
#   .jtz -> /dev/null     vs  lz4 -d -c F.lz4 > /dev/null                 (target >= 1.0)
#   .jtz -> file          vs  lz4 -d -c F.lz4 > file                      (target >= 1.0)
#   .jtz -> new .jtz      vs  dd bs=2M of the image file                  (target >= 0.8)
# and the mean time of 1000 random 4 KiB reads of a 4 GiB sparse image per quarter of it.
# JT_BENCH_BUILD sets another build directory; the corpus comes from bench/make_corpus.sh.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh" jtz_bench
corpus=$("$top/bench/make_corpus.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/jt_jtz_vs_lz4.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat "$corpus" >/dev/null

# The start and end of one command line, by the shell's own clock.
seconds() {
  local t0=$EPOCHREALTIME
  bash -c "$1"
  echo "$t0 $EPOCHREALTIME"
}

load0=$(cut -d' ' -f1-3 /proc/loadavg)
for rep in 1 2 3; do
  seconds "lz4 -q --fast=17 --no-frame-crc -c '$corpus' > '$work/c.lz4'" >>"$work/lz4_pack"
  seconds "lz4 -q -d -c '$work/c.lz4' > /dev/null" >>"$work/lz4_null"
  seconds "lz4 -q -d -c '$work/c.lz4' > '$work/d.raw'" >>"$work/lz4_file"
  JT_BENCH_CORPUS="$corpus" JT_BENCH_DIR="$work" "$build/bench/jtz_bench" \
    --benchmark_format=json --benchmark_out="$work/jtz.$rep.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/jtz.$rep.log" ||
    { tail -20 "$work/jtz.$rep.log" >&2; exit 1; }
  seconds "dd if='$work/bench.jtz' of='$work/dd.jtz' bs=2M status=none" >>"$work/dd_copy"
done

python3 - "$work" "$corpus" "$(nproc)" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import glob, json, os, sys
work, corpus, cores, load0, load1 = sys.argv[1:6]
size = os.path.getsize(corpus)
image = os.path.getsize(work + "/bench.jtz")
def best(name, nbytes):
    runs = [line.split() for line in open(work + "/" + name)]
    return nbytes / 1e6 / min(float(t1) - float(t0) for t0, t1 in runs)
lz4_pack, lz4_null, lz4_file = (best(n, size) for n in ("lz4_pack", "lz4_null", "lz4_file"))
dd = best("dd_copy", image)
ours, quarters = {}, None
for path in glob.glob(work + "/jtz.*.json"):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(b["name"] + ": " + b.get("error_message", ""))
        name = b["name"].split("/")[0]
        if name == "BM_jtz_random_reads":
            quarters = [b["q%d_us" % q] for q in range(1, 5)]
        else:
            ours[name] = max(ours.get(name, 0.0), b["bytes_per_second"] / 1e6)
print(f"{size >> 20} MiB corpus in 2 MiB blocks, image {image / size:.3f} of it; best of 3, one thread")
print(f"cores {cores}, load average {load0} before, {load1} after")
rows = [
    ("plain -> new .jtz", "BM_jtz_pack_new", "lz4 --fast=17", lz4_pack, 1.0),
    (".jtz -> /dev/null", "BM_jtz_read_null", "lz4 -d > /dev/null", lz4_null, 1.0),
    (".jtz -> file", "BM_jtz_read_file", "lz4 -d > file", lz4_file, 1.0),
    (".jtz -> new .jtz", "BM_jtz_pass", "dd bs=2M", dd, 0.8),
]
print(f"  {'path':20} {'MB/s':>9}   {'peer':20} {'MB/s':>9}   ratio (target)")
for label, key, peer, rate, target in rows:
    print(f"  {label:20} {ours[key]:9.1f}   {peer:20} {rate:9.1f}   {ours[key] / rate:.3f} (>= {target})")
print("  1000 random 4 KiB reads of a 4 GiB image, mean us per read by quarter: "
      + "  ".join(f"{q:.1f}" for q in quarters))
PY
