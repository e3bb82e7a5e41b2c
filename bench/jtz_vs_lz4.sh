#!/usr/bin/env bash
# Whole jtdd runs with bs=2M into and out of JTZ images next to the tools a user would take
# instead, on the mixed 1 GiB corpus, each pair taking turns three times in one run; prints the
# best rate of each and their ratios. The corpus and every output live in memory (a tmpfs,
# /dev/shm, or JT_BENCH_DIR): both sides read from and write to the page cache, and no disk
# write-back (nor jtdd's sync of its output) is timed.
#   plain -> new .jtz     vs  lz4 --fast=17 --no-frame-crc -c F > F.lz4   pool on: target
#                             >= 3.0 on 8 cores or more, else >= 0.8 x cores x the pool-off
#                             rate; pool off (disable_pack_ahead=1): target >= 1.0
#   .jtz -> /dev/null     vs  lz4 -d -c F.lz4 > /dev/null                 (target >= 1.0)
#   .jtz -> file          vs  lz4 -d -c F.lz4 > file                      (target >= 1.0)
#   .jtz -> new .jtz      vs  dd bs=2M of the image file                  (target >= 0.8)
#   plain -> new .jtz beside one busy thread per processor (yes > /dev/null): pool on vs pool
#                             off, in turn                                (target >= 1.0)
# and the mean time of 1000 random 4 KiB reads of a 4 GiB sparse image per quarter of it
# (bench/jtz_bench.cpp, through the driver's slots).
# JT_BENCH_BUILD sets another build directory; the corpus comes from bench/make_corpus.sh.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtz_bench jtdd
jtdd="$build/src/jtdd"
bench_memory_workdir jtz_vs_lz4
cp "$("$top/bench/make_corpus.sh")" "$work/corpus"
corpus="$work/corpus"

# The start and end of one command line, by the shell's own clock.
seconds() {
  local t0=$EPOCHREALTIME
  bash -c "$1" || { echo "failed: $1" >&2; exit 1; }
  echo "$t0 $EPOCHREALTIME"
}

# One jtdd copy as a command line.
copy() { echo "'$jtdd' if='$1' of='$2' bs=2M status=none ${3:-} 2>/dev/null"; }

load0=$(cut -d' ' -f1-3 /proc/loadavg)
for rep in 1 2 3; do
  rm -f "$work"/*.jtz "$work"/*.jtz.*
  seconds "lz4 -q --fast=17 --no-frame-crc -c '$corpus' > '$work/c.lz4'" >>"$work/lz4_pack"
  seconds "$(copy "$corpus" "$work/bench.jtz")" >>"$work/jt_pack"
  seconds "$(copy "$corpus" "$work/serial.jtz" disable_pack_ahead=1)" >>"$work/jt_serial"
  seconds "lz4 -q -d -c '$work/c.lz4' > /dev/null" >>"$work/lz4_null"
  seconds "$(copy "$work/bench.jtz" /dev/null)" >>"$work/jt_null"
  seconds "lz4 -q -d -c '$work/c.lz4' > '$work/d.raw'" >>"$work/lz4_file"
  seconds "$(copy "$work/bench.jtz" "$work/bench.raw")" >>"$work/jt_file"
  seconds "dd if='$work/bench.jtz' of='$work/dd.jtz' bs=2M status=none" >>"$work/dd_copy"
  seconds "$(copy "$work/bench.jtz" "$work/pass.jtz")" >>"$work/jt_pass"
done
# The pool beside other work: one busy thread per processor.
busy=()
for _ in $(seq "$(nproc)"); do
  yes >/dev/null &
  busy+=($!)
done
load_busy=$(cut -d' ' -f1-3 /proc/loadavg)
for rep in 1 2 3; do
  rm -f "$work"/busy*.jtz*
  seconds "$(copy "$corpus" "$work/busy_pool.jtz")" >>"$work/jt_busy_pool"
  seconds "$(copy "$corpus" "$work/busy_serial.jtz" disable_pack_ahead=1)" >>"$work/jt_busy_serial"
done
kill "${busy[@]}"
rm -f "$work"/busy*.jtz*
cmp -s "$work/bench.raw" "$corpus" || { echo "the image does not read back as the corpus" >&2; exit 1; }
# The pool changes nothing in the image but its GUID (bytes 48 to 63).
cmp -s <(head -c 48 "$work/bench.jtz"; tail -c +65 "$work/bench.jtz") \
  <(head -c 48 "$work/serial.jtz"; tail -c +65 "$work/serial.jtz") ||
  { echo "the images packed with and without the pool differ" >&2; exit 1; }
threads=$("$jtdd" if="$corpus" of="$work/threads.jtz" bs=2M count=1 level=info 2>&1 |
  sed -n 's/.*pack ahead: \(.*\)$/\1/p')
JT_BENCH_DIR="$work" "$build/bench/jtz_bench" --benchmark_filter=BM_jtz_random_reads \
  --benchmark_format=json --benchmark_out="$work/jtz.json" \
  --benchmark_out_format=json >/dev/null 2>"$work/jtz.log" || { tail -20 "$work/jtz.log" >&2; exit 1; }

python3 - "$work" "$corpus" "$(nproc)" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)" "$threads" \
  "$load_busy" <<'PY'
import json, os, sys
work, corpus, cores, load0, load1, threads, load_busy = sys.argv[1:8]
size = os.path.getsize(corpus)
image = os.path.getsize(work + "/bench.jtz")
def best(name, nbytes):
    runs = [line.split() for line in open(work + "/" + name)]
    return nbytes / 1e6 / min(float(t1) - float(t0) for t0, t1 in runs)
lz4_pack, lz4_null, lz4_file = (best(n, size) for n in ("lz4_pack", "lz4_null", "lz4_file"))
dd = best("dd_copy", image)
ours = {"pack": best("jt_pack", size), "serial": best("jt_serial", size),
        "null": best("jt_null", size),
        "file": best("jt_file", size), "pass": best("jt_pass", image),
        "busy": best("jt_busy_pool", size)}
busy_serial = best("jt_busy_serial", size)
quarters = None
for b in json.load(open(work + "/jtz.json"))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(b["name"] + ": " + b.get("error_message", ""))
    quarters = [b["q%d_us" % q] for q in range(1, 5)]
print(f"{size >> 20} MiB corpus, jtdd bs=2M, image {image / size:.3f} of it; best of 3")
print(f"cores {cores} (pool: {threads or 'not used'}), load average {load0} before, {load1} after")
# The pool's target: 3 x lz4 on 8 cores; on fewer, 0.8 x cores x what one thread packs.
pool_target = 3.0 if int(cores) >= 8 else 0.8 * int(cores) * ours["serial"] / lz4_pack
rows = [
    ("plain -> new .jtz", "pack", "lz4 --fast=17", lz4_pack, round(pool_target, 2)),
    ("  pool off", "serial", "lz4 --fast=17", lz4_pack, 1.0),
    (".jtz -> /dev/null", "null", "lz4 -d > /dev/null", lz4_null, 1.0),
    (".jtz -> file", "file", "lz4 -d > file", lz4_file, 1.0),
    (".jtz -> new .jtz", "pass", "dd bs=2M", dd, 0.8),
]
print(f"  {'path':20} {'MB/s':>9}   {'peer':20} {'MB/s':>9}   ratio (target)")
for label, key, peer, rate, target in rows:
    print(f"  {label:20} {ours[key]:9.1f}   {peer:20} {rate:9.1f}   {ours[key] / rate:.3f} (>= {target})")
print(f"  beside {cores} busy threads (load average {load_busy} as they started):")
print(f"  {'plain -> new .jtz':20} {ours['busy']:9.1f}   {'pool off':20} {busy_serial:9.1f}   "
      f"{ours['busy'] / busy_serial:.3f} (>= 1.0)")
print("  1000 random 4 KiB reads of a 4 GiB image, mean us per read by quarter: "
      + "  ".join(f"{q:.1f}" for q in quarters))
PY
