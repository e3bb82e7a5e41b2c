#!/usr/bin/env bash
# Start-up: copies a one-byte file with jtdd and with GNU dd, in memory (a tmpfs, /dev/shm),
# the two taking turns $JT_BENCH_ROUNDS times (default 200), and prints the best and the
# median wall time of each with the ratio jtdd/dd (target <= 2.0) and the load. Also times
# `jtdd -v` against `dd --version`. Each run is started straight (posix_spawn, no shell), so
# the times are the programs' own: loading, start-up, the copy and the exit.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bench_build jtdd

bench_memory_workdir startup_vs_dd
printf x >"$work/one"
rounds=${JT_BENCH_ROUNDS:-200}

python3 - "$build/src/jtdd" "$work" "$rounds" "$(nproc)" <<'PY'
import os, statistics, sys, time

jtdd, work, rounds, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
null = os.open(os.devnull, os.O_WRONLY)
fa = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]

def run(argv):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=fa)
    _, status = os.waitpid(pid, 0)
    t = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed")
    return t

def pair(ours, peer):
    a, b = [], []
    for r in range(rounds):
        # Each side goes first in every other round.
        if r % 2:
            a.append(run(ours)); b.append(run(peer))
        else:
            b.append(run(peer)); a.append(run(ours))
    return a, b

def row(name, a, b, peer_name):
    ma, mb = statistics.median(a) / 1e6, statistics.median(b) / 1e6
    ba, bb = min(a) / 1e6, min(b) / 1e6
    print(f"{name:<26} jtdd {ba:6.2f} / {ma:6.2f} ms   {peer_name:<12} {bb:6.2f} / {mb:6.2f} ms"
          f"   ratio best {ba / bb:4.2f} median {ma / mb:4.2f}   target <= 2.0")

dd = "/usr/bin/dd" if os.path.exists("/usr/bin/dd") else "/bin/dd"
one, out_a, out_b = f"{work}/one", f"{work}/out_a", f"{work}/out_b"
for argv in ([jtdd, f"if={one}", f"of={out_a}"], [dd, f"if={one}", f"of={out_b}"]):
    run(argv)  # the programs and libraries into the page cache
print(f"start-up: one-byte copy in {work}, {rounds} runs each in turn; best / median")
print(f"{cpus} processors, load average before: {open('/proc/loadavg').read().split()[:3]}")
row("one-byte copy", *pair([jtdd, f"if={one}", f"of={out_a}"],
                           [dd, f"if={one}", f"of={out_b}", "status=none"]), "GNU dd")
row("version (-v)", *pair([jtdd, "-v"], [dd, "--version"]), "dd --version")
print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
PY
