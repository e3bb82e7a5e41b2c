#!/usr/bin/env bash
# Builds jtdd's tests with ThreadSanitizer in their own build directory and runs the given
# GoogleTest filters (default: the synchronisation tests) there.
#   scripts/tsan.sh 'Pcond*' 'Mutex*:ThreadName*'
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps"
build="${JT_TSAN_BUILD:-$top/build-tsan}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJT_TSAN=ON
fi
cmake --build "$build"
# A report is a failure; a second run of the same test would only repeat it.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
[ $# -eq 0 ] && set -- 'LockoutThreads*:FlogTest.EntriesOfFourThreads*:LogBsvUdp*:Mutex*:Pcond*:ThreadName*:ThreadIds*:TimeText.StaticBuffersArePerThread:LoggerTest.LinesOfEightThreads*:Queue*:OsThread*:Lbuf*:ArrayPtrMtThreads*:SlotArrayThreads*:RbufThreads*:Rbuf.Wait*:QexprThreads*:BsvReaderThreads*:PollerThreads*:SockEvent*:FileHashThreads*:Ways/FileHashRuns.*workers_read*:ThreadPool*:PackAhead*:SmifWrite.DigestsTakePieces*:JtsdLayer.TwoThreads*:Progress.MessagesOfOtherThreads*'
status=0
for filter in "$@"; do
  for prog in "$build"/tests/*_test; do
    [ -x "$prog" ] || continue
    # Only programs that hold a test matching the filter.
    if "$prog" --gtest_list_tests --gtest_filter="$filter" | grep -q '^  '; then
      echo "tsan: $(basename "$prog") --gtest_filter=$filter" >&2
      "$prog" --gtest_filter="$filter" --gtest_brief=1 --gtest_death_test_style=threadsafe || status=1
    fi
  done
done
exit $status
