// Sector cipher and byte-count kernels: XTS over 2 MiB buffers on one worker and on a pool of
// one worker per processor, a 64 KiB buffer on the calling thread, and the byte counter over
// random and uniform data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "libcrypt/crypt_bs2.h"
#include "libpal/memory/memory.h"
#include "libpal/tframe/file_bcount.h"

namespace {

// Encrypts a buffer of state.range(0) bytes at a moving offset with range(1) workers (0: one
// per processor).
void BM_xts_encrypt(benchmark::State &state) {
    const auto len = static_cast<size_t>(state.range(0));
    cipher_bs_ctx *ctx = cipher_bs_open_workers("aes", static_cast<int32_t>(state.range(1)));
    uint8_t key[CIPHER_BS_KEY_SIZE];
    memory_random(key, sizeof key);
    if (ctx == nullptr || cipher_setkey(ctx, key) != 0) {
        state.SkipWithError("cipher_bs_open failed");
        return;
    }
    std::vector<uint8_t> buf(len);
    memory_random(buf.data(), len);
    int64_t off = 0;
    for (auto _ : state) {
        if (cipher_bs_encrypt(ctx, off, buf.data(), len) != 0) state.SkipWithError("failed");
        off += static_cast<int64_t>(len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    state.counters["workers"] = ctx->workers;
    cipher_bs_close(ctx);
}
BENCHMARK(BM_xts_encrypt)
    ->Args({2 << 20, 1})
    ->Args({2 << 20, 2})
    ->Args({2 << 20, 4})
    ->Args({2 << 20, 0})
    // Larger buffers show how much of the pool's cost is the hand-over to its workers.
    ->Args({16 << 20, 1})
    ->Args({16 << 20, 0})
    ->Args({64 << 10, 1})
    ->UseRealTime();

void BM_bcount_add(benchmark::State &state) {
    std::vector<uint8_t> buf(2 << 20, 0);
    if (state.range(0) != 0) memory_random(buf.data(), buf.size());
    uint64_t counts[256] = {};
    for (auto _ : state) {
        file_bcount_add(counts, buf.data(), buf.size());
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_bcount_add)->Arg(1)->Arg(0)->ArgName("random");

}  // namespace
