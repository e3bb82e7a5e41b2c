#!/usr/bin/env bash
# The libyal image driver on the mixed 1 GiB corpus, timed as whole processes next to the
# tools a user would otherwise pick, each pair in turn three times, which one goes first
# changing every round, keeping the best time of each (JT_BENCH_ROUNDS=n: n times):
#   EWF writing (`jtdd if=corpus of=x.E01?pack_level=N bs=2M`, MD5 and SHA-1 stored) against
#   ewfacquirestream with the same library and the same two digests:
#     pack_level=0 vs `ewfacquirestream -c empty-block -d sha1`   target >= 1.3
#     pack_level=1 vs `ewfacquirestream -c fast -d sha1`          target >= 0.95
#   E01 reading (`jtdd if=x.E01 of=/dev/null bs=2M`) against `ewfexport -u -f raw -t -`
#                                                                        target >= 0.9
#   VMDK, VHD, VHDX and QCOW2 reading into a raw file (`jtdd if=img of=x.raw bs=2M`) against
#   `qemu-img convert -O raw img y.raw` (target >= 1.0), both writing to memory; beside it
#   bench/libyal_read.c, a plain reader calling the same library with 2 MiB reads and dropping
#   the bytes: what the library alone allows. Split raw against libyal_read (target >= 0.9).
# Rates are MB/s of the corpus's bytes (10^6). JT_BENCH_BUILD sets another build directory;
# the corpus comes from bench/make_corpus.sh (JT_BENCH_CORPUS_MIB, JT_BENCH_CORPUS_DIR).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd libyal_read
rounds=${JT_BENCH_ROUNDS:-3}
corpus=$("$top/bench/make_corpus.sh")
bytes=$(stat -c %s "$corpus")
# Images and outputs in memory: the disk under a busy machine would time itself.
bench_memory_workdir smif_vs_peers
jtdd="$build/src/jtdd"
# One jtdd copy as a command line, its lines kept out of the table.
copy() { echo "'$jtdd' if='$1' of='$2' bs=2M status=none"; }
reader="$build/bench/libyal_read"

mbs() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b * 1000 / ns }'; }
sizes() { du -cb "$@" | tail -1 | cut -f1; }

echo "corpus: $corpus ($((bytes >> 20)) MiB), best of $rounds in turn, $(nproc) processors," \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "EWF writing (MD5 and SHA-1 stored)"
ratio_head 30 "pack level"
for level in 0 1; do
  case $level in
    0) peer_c=empty-block ;;
    1) peer_c=fast ;;
  esac
  read -r ours peer < <(best_pair_ns \
    "rm -f '$work'/ours$level.E*; $(copy "$corpus" "$work/ours$level.E01?pack_level=$level")" \
    "rm -f '$work'/peer$level.E*; ewfacquirestream -q -c $peer_c -d sha1 -t '$work/peer$level' < '$corpus'")
  target=$([ "$level" = 0 ] && echo 1.3 || echo 0.95)
  ratio_line 30 "pack_level=$level" "$(mbs "$ours")" "$(mbs "$peer")" "$target" \
    "ewfacquirestream -c $peer_c -d sha1"
  echo "  image bytes: ours $(sizes "$work"/ours"$level".E*) peer $(sizes "$work"/peer"$level".E*)"
done
# The images must be what they claim before their speed counts.
for img in "$work/ours0.E01" "$work/ours1.E01"; do
  ewfverify -q -d sha1 "$img" >"$work/verify.txt" 2>&1 || {
    cat "$work/verify.txt" >&2
    echo "ewfverify failed on $img" >&2
    exit 1
  }
done
echo "  ewfverify -d sha1: both images pass"

echo
echo "Reading to the end"
ratio_head 30 image
read -r ours peer < <(best_pair_ns "$(copy "$work/peer1.E01" /dev/null)" \
  "ewfexport -q -u -f raw -t - '$work/peer1.E01' >/dev/null")
ratio_line 30 "E01 (deflate fast)" "$(mbs "$ours")" "$(mbs "$peer")" 0.9 "ewfexport -u -f raw -t -"
rm -f "$work"/ours*.E* "$work"/peer0.E*

make_image() {
  case $1 in
    vmdk) qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$corpus" "$work/img.vmdk" ;;
    vhd) qemu-img convert -f raw -O vpc -o subformat=dynamic "$corpus" "$work/img.vhd" ;;
    vhdx) qemu-img convert -f raw -O vhdx "$corpus" "$work/img.vhdx" ;;
    qcow2) qemu-img convert -f raw -O qcow2 "$corpus" "$work/img.qcow2" ;;
    000) (cd "$work" && split -d -a 3 -b 256M "$corpus" img.) ;;
  esac
}
for fmt in vmdk vhd vhdx qcow2 000; do
  make_image "$fmt"
  img="$work/img.$fmt"
  case $fmt in
    vmdk) lib=vmdk ;; vhd | vhdx) lib=vhdi ;; qcow2) lib=qcow ;; 000) lib=smraw ;;
  esac
  if [ "$fmt" = 000 ]; then
    read -r ours alone < <(best_pair_ns "$(copy "$img" /dev/null)" "'$reader' $lib '$img'")
    ratio_line 30 "$fmt" "$(mbs "$ours")" "$(mbs "$alone")" 0.9 "libyal_read $lib (to nothing)"
  else
    alone=$(best_ns "$reader" "$lib" "$img")
    # Each side writes its raw file over its last one, in memory.
    read -r ours qemu < <(best_pair_ns "$(copy "$img" "$work/ours.raw")" \
      "qemu-img convert -O raw '$img' '$work/qemu.raw'")
    rm -f "$work/ours.raw" "$work/qemu.raw"
    ratio_line 30 "$fmt" "$(mbs "$ours")" "$(mbs "$qemu")" 1.0 \
      "qemu-img convert -O raw; libyal_read $lib alone $(mbs "$alone") MB/s"
  fi
  rm -f "$work"/img.*
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
