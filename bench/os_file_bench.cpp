// Copy speed through the platform file API against GNU dd on the same files (run by
// bench/file_vs_dd.sh, which names the files in JT_BENCH_SRC and JT_BENCH_DST).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"

extern char **environ;

namespace {

constexpr size_t kBlock = 2 << 20;

const char *env_or_skip(benchmark::State &state, const char *name) {
    const char *v = std::getenv(name);
    if (!v || !*v)
        state.SkipWithError((std::string(name) + " is not set; run bench/file_vs_dd.sh").c_str());
    return v;
}

// Reads the source and writes the destination in 2 MiB blocks at their offsets, as the copy
// loop does: one page-aligned buffer for the whole run.
void BM_os_file_copy(benchmark::State &state) {
    const char *src = env_or_skip(state, "JT_BENCH_SRC");
    const char *dst = env_or_skip(state, "JT_BENCH_DST");
    if (!src || !dst) return;
    void *buf = os_malloc_align(kBlock, 4096);
    for (auto _ : state) {
        os_file *in = os_file_open(src, OS_FILE_O_RDONLY);
        os_file *out = os_file_open(dst, OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC);
        if (!in || !out) {
            state.SkipWithError("open failed");
            break;
        }
        int64_t off = 0;
        for (;;) {
            int64_t n = os_file_pread(in, buf, kBlock, off);
            if (n <= 0) break;
            if (os_file_pwrit(out, buf, static_cast<size_t>(n), off) != n) {
                state.SkipWithError("write failed");
                break;
            }
            off += n;
        }
        os_file_close(in);
        os_file_close(out);
        state.SetBytesProcessed(state.bytes_processed() + off);
    }
    os_free_align(buf);
}

void BM_dd_copy(benchmark::State &state) {
    const char *src = env_or_skip(state, "JT_BENCH_SRC");
    const char *dst = env_or_skip(state, "JT_BENCH_DST");
    if (!src || !dst) return;
    std::string in = std::string("if=") + src;
    std::string out = std::string("of=") + dst;
    char *argv[] = {
        const_cast<char *>("dd"),          in.data(), out.data(), const_cast<char *>("bs=2M"),
        const_cast<char *>("status=none"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("dd did not start");
            break;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("dd failed");
            break;
        }
    }
}

}  // namespace

// The script interleaves the repetitions, so neither side always meets a warmer cache.
BENCHMARK(BM_dd_copy)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_os_file_copy)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
