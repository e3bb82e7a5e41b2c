#!/usr/bin/env bash
# jtdd writing and reading the tool's own virtual-disk images (whole runs, bs=2M) against
# qemu-img convert on the 1 GiB mixed corpus, each
# pair taking turns three times in one run; prints the best time of each and the ratios of
# speed (qemu-img time / ours; targets: VMDK at pack_level=6 >= 1.0 and at the default
# pack_level=0 >= 10 against qemu-img's streamOptimized output at zlib's default level, VDI
# to a raw file >= 0.9, a dynamic VHD to a raw file >= 1.0), with the output sizes of the two
# VMDK writers at the same level; and a VMDK written from a 5 GiB sparse file holding 30 MiB of
# the corpus (its holes found with SEEK_DATA/SEEK_HOLE, not read; targets: speed >= 1.0 and size
# no larger than qemu-img's at pack_level=6, speed >= 1.0 at the default level); and VMDK and
# JTZ images of sparse files of 256 GiB and 3 TiB holding 1 MiB each (target: speed >= 1.0 of
# qemu-img's streamOptimized VMDK of the same file). A JTZ image keeps a record for every block,
# a block of zeros too (about 1/255 of it with LZ4): its 3 TiB image takes 13 GB and is written
# only with JT_BENCH_JTZ_3T=1. Each line gives the best wall time and the best CPU time (user +
# system) of the turns.
# JT_BENCH_BUILD sets another build directory; the corpus comes from bench/make_corpus.sh
# (JT_BENCH_CORPUS_MIB, JT_BENCH_CORPUS_DIR); JT_BENCH_REPS another number of turns.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
corpus=$("$top/bench/make_corpus.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/jt_image_vs_qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT
qemu-img convert -f raw -O vdi "$corpus" "$work/in.vdi"
qemu-img convert -f raw -O vpc -o subformat=dynamic "$corpus" "$work/in.vhd"

python3 - "$build/src/jtdd" "$corpus" "$work" "${JT_BENCH_REPS:-3}" "${JT_BENCH_JTZ_3T:-0}" <<'PY'
import filecmp, os, resource, subprocess, sys, time
jtdd, corpus, work, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
jtz_3t = sys.argv[5] == "1"
sparse = work + "/sparse.raw"
with open(corpus, "rb") as src, open(sparse, "wb") as out:
    out.truncate(5 << 30)
    for i in range(30):
        out.seek(i * (170 << 20) + (i * 4096) % (1 << 20))
        out.write(src.read(1 << 20))
# Sparse files of 256 GiB and 3 TiB, 1 MiB of the corpus in each.
holes = {}
for name, size in (("256G", 256 << 30), ("3T", 3 << 40)):
    holes[name] = work + "/holes" + name + ".raw"
    with open(corpus, "rb") as src, open(holes[name], "wb") as out:
        out.truncate(size)
        out.seek(size // 3)
        out.write(src.read(1 << 20))
run = lambda src, dst: [jtdd, "if=" + src, "of=" + dst, "bs=2M", "status=none"]
qemu_stream = lambda src, dst: ["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                                "subformat=streamOptimized", src, dst]
jobs = {
    "qemu vmdk": ["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                  "subformat=streamOptimized", corpus, work + "/q.vmdk"],
    "ours vmdk 6": run(corpus, work + "/o6.vmdk?pack_level=6"),
    "ours vmdk 0": run(corpus, work + "/o0.vmdk?pack_level=0"),
    "qemu vdi": ["qemu-img", "convert", "-f", "vdi", "-O", "raw", work + "/in.vdi",
                 work + "/q.raw"],
    "ours vdi": run(work + "/in.vdi", work + "/o.raw"),
    "qemu vhd": ["qemu-img", "convert", "-f", "vpc", "-O", "raw", work + "/in.vhd",
                 work + "/qh.raw"],
    "ours vhd": run(work + "/in.vhd", work + "/oh.raw"),
    "qemu sparse": ["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                    "subformat=streamOptimized", sparse, work + "/qs.vmdk"],
    "ours sparse 6": run(sparse, work + "/os6.vmdk?pack_level=6"),
    "ours sparse 0": run(sparse, work + "/os0.vmdk"),
    "qemu 256G": qemu_stream(holes["256G"], work + "/q256.vmdk"),
    "ours vmdk 256G": run(holes["256G"], work + "/o256.vmdk"),
    "ours jtz 256G": run(holes["256G"], work + "/o256.jtz"),
    "qemu 3T": qemu_stream(holes["3T"], work + "/q3t.vmdk"),
    "ours vmdk 3T": run(holes["3T"], work + "/o3t.vmdk"),
}
if jtz_3t:
    jobs["ours jtz 3T"] = run(holes["3T"], work + "/o3t.jtz")
best = {}
cpu = {}
for _ in range(reps):
    for name, cmd in jobs.items():
        for old in (work + "/o256.jtz", work + "/o3t.jtz"):
            if os.path.exists(old):
                os.remove(old)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)
        best[name] = min(best.get(name, 1e9), time.perf_counter() - t)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        cpu[name] = min(cpu.get(name, 1e9), used)
if not filecmp.cmp(work + "/q.raw", work + "/o.raw", shallow=False):
    sys.exit("the VDI conversions differ")
if not filecmp.cmp(work + "/qh.raw", work + "/oh.raw", shallow=False):
    sys.exit("the VHD conversions differ")
mib = os.path.getsize(corpus) >> 20
size = lambda n: os.path.getsize(work + "/" + n) / (1 << 20)
print(f"{mib} MiB mixed corpus, best of {reps}; load average {os.getloadavg()[0]:.1f}")
for name, t in best.items():
    print(f"  {name:14s} {t:8.2f} s {mib / t:8.1f} MiB/s (of the corpus) cpu {cpu[name]:6.2f} s")
print(f"  VMDK sizes: qemu-img {size('q.vmdk'):.1f} MiB, ours at level 6 {size('o6.vmdk'):.1f} MiB,"
      f" at level 0 {size('o0.vmdk'):.1f} MiB")
q = best["qemu vmdk"]
print(f"  ratio VMDK level 6 = {q / best['ours vmdk 6']:.2f} (target >= 1.0)")
print(f"  ratio VMDK level 0 = {q / best['ours vmdk 0']:.2f} (target >= 10)")
print(f"  ratio VDI to raw   = {best['qemu vdi'] / best['ours vdi']:.2f} (target >= 0.9)")
print(f"  ratio VHD to raw   = {best['qemu vhd'] / best['ours vhd']:.2f} (target >= 1.0)")
qs = best["qemu sparse"]
print(f"  sparse VMDK sizes: qemu-img {size('qs.vmdk'):.1f} MiB, ours at level 6"
      f" {size('os6.vmdk'):.1f} MiB, at level 0 {size('os0.vmdk'):.1f} MiB")
print(f"  ratio sparse VMDK level 6 = {qs / best['ours sparse 6']:.2f} (target >= 1.0)")
print(f"  ratio sparse VMDK level 0 = {qs / best['ours sparse 0']:.2f} (target >= 1.0)")
for size in ("256G", "3T"):
    q = best["qemu " + size]
    for kind in ("vmdk", "jtz"):
        name = "ours " + kind + " " + size
        if name in best:
            print(f"  ratio {kind.upper()} of {size} holding 1 MiB = {q / best[name]:.2f}, cpu "
                  f"{cpu['qemu ' + size] / max(cpu[name], 1e-3):.2f} (target >= 1.0)")
PY
