#!/usr/bin/env bash
# Makes the mixed corpus of the compression and image benchmarks: a tar of system directories
# (programs, headers, shared data with text, pictures and already compressed files, then
# libraries) cut to 1 GiB, and prints its path. A corpus of the right size is reused.
# JT_BENCH_CORPUS_MIB sets another size, JT_BENCH_CORPUS_DIR another directory.
set -euo pipefail
size_mib=${JT_BENCH_CORPUS_MIB:-1024}
dir=${JT_BENCH_CORPUS_DIR:-${TMPDIR:-/tmp}/jt_bench}
out="$dir/corpus_${size_mib}m.tar"
bytes=$((size_mib << 20))
if [ -f "$out" ] && [ "$(stat -c %s "$out")" -eq "$bytes" ]; then
  echo "$out"
  exit 0
fi
mkdir -p "$dir"
# tar stops with a broken pipe once head has its bytes.
(tar -cf - --ignore-failed-read /usr/bin /usr/include /usr/share /usr/lib /etc 2>/dev/null || true) |
  head -c "$bytes" >"$out.part"
got=$(stat -c %s "$out.part")
if [ "$got" -ne "$bytes" ]; then
  echo "make_corpus: the system directories gave only $got bytes" >&2
  rm -f "$out.part"
  exit 1
fi
mv "$out.part" "$out"
echo "$out"
