// Logger throughput: lines dropped by the level test and lines written, per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "liblog/liblog.h"

namespace {

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

// A context set up as the command runs it: level "dbg", console at "err", default line format.
log2_ctx *command_ctx() {
    log2_ctx *c = log2_ctx_new();
    log2_set_level(c, LOG2_DBG);
    log2_ioctl(c, LOG2_IOC_CONSOLE_LEVEL_STR, const_cast<char *>("err"), 0);
    return c;
}

void BM_LineDroppedByLevel(benchmark::State &state) {
    log2_ctx *c = command_ctx();
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_VERB, "bench", __FILE__, __LINE__, __func__,
                                             "block %lu at %lu", static_cast<unsigned long>(n),
                                             static_cast<unsigned long>(n * 4096)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    log2_exit(c);
}
BENCHMARK(BM_LineDroppedByLevel);

// A debug line: built, kept in the recent lines, not printed (console at "err").
void BM_LineWrittenBelowConsole(benchmark::State &state) {
    log2_ctx *c = command_ctx();
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_DBG, "bench", __FILE__, __LINE__, __func__,
                                             "block %lu at %lu", static_cast<unsigned long>(n),
                                             static_cast<unsigned long>(n * 4096)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    log2_exit(c);
}
BENCHMARK(BM_LineWrittenBelowConsole);
BENCHMARK(BM_LineWrittenBelowConsole)->Threads(4);

// The same with every line format piece and the errno text.
void BM_LineWrittenAllPieces(benchmark::State &state) {
    log2_ctx *c = command_ctx();
    log2_ioctl(c, LOG2_IOC_FLAGS, as_value(0xff), 0);
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_DBG | LOG2_F_ERRNO, "bench", __FILE__,
                                             __LINE__, __func__,
                                             "block %lu: ", static_cast<unsigned long>(n)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    log2_exit(c);
}
BENCHMARK(BM_LineWrittenAllPieces);

}  // namespace
