// Throughput of every digest, CRC and RC4 over 2 MiB buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_util.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"

namespace {

constexpr size_t k_buf_size = 2 << 20;

// Built once on the first call and shared by every benchmark, so each one hashes the same 2 MiB. A
// xorshift32 generator with a fixed nonzero seed fills it (a zero state would stay zero), keeping
// the bytes identical across runs. Each byte is the low 8 bits of the state.
const std::vector<uint8_t> &buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(k_buf_size);
        uint32_t x = 2463534242u;
        for (auto &v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return buf;
}

// Creates a fresh context in each iteration, so every timed pass includes Init and Final as well
// as one Update over the whole buffer. D must be the digest length in bytes, because Final writes
// that many into out.
template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *), size_t D>
void bm_digest(benchmark::State &state) {
    const auto &buf = buffer();
    uint8_t out[D];
    for (auto _ : state) {
        Ctx ctx;
        Init(&ctx);
        Update(&ctx, buf.data(), buf.size());
        Final(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_buf_size);
}

// Once with the processor's own instructions (SHA extensions, AVX2, AVX-512 where it has them),
// once with the portable code.
template <auto Fn>
void bm_portable(benchmark::State &state) {
    // Saves the setting returned for -1, runs Fn with 0 so it uses the portable code, then passes
    // the saved value back. Without that restore, every benchmark run after this one in the same
    // process would also stay on the portable code.
    const int prev = pl_hash_cpu_ext(-1);
    pl_hash_cpu_ext(0);
    Fn(state);
    pl_hash_cpu_ext(prev);
}

// Frees and re-creates the context in each iteration, so the timing includes allocation. The free
// after the loop releases the last context, or the first one if the loop never ran.
void bm_xxh3(benchmark::State &state) {
    const auto &buf = buffer();
    uint8_t out[PL_XXH3_128_DIGEST_SIZE];
    pl_xxh3_128_ctx *ctx = pl_xxh3_128_new();
    for (auto _ : state) {
        pl_xxh3_128_free(ctx);
        ctx = pl_xxh3_128_new();
        pl_xxh3_128_update(ctx, buf.data(), buf.size());
        pl_xxh3_128_final(ctx, out);
        benchmark::DoNotOptimize(out);
    }
    pl_xxh3_128_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_buf_size);
}

// Makes one call over the whole buffer with a start value of 0. T is the width of the CRC and of
// its result.
template <typename T, T (*Fn)(const void *, size_t, T)>
void bm_crc(benchmark::State &state) {
    const auto &buf = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Fn(buf.data(), buf.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_buf_size);
}

void bm_rc4(benchmark::State &state) {
    const auto &buf = buffer();
    std::vector<uint8_t> out(buf.size());
    for (auto _ : state) {
        pl_rc4_ctx ctx;
        // Runs the key schedule in every iteration; 13 is the length of "benchmark key".
        pl_rc4_init(&ctx, "benchmark key", 13);
        pl_rc4_crypt(&ctx, buf.data(), out.data(), buf.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_buf_size);
}

// Each wrapper fixes the template arguments so the function can be named in BENCHMARK and in
// bm_portable. D matches each digest's size: 16, 20, 32, 64 and 32.
void md5(benchmark::State &s) {
    bm_digest<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, 16>(s);
}
void sha1(benchmark::State &s) {
    bm_digest<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, 20>(s);
}
void sha256(benchmark::State &s) {
    bm_digest<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, 32>(s);
}
void sha512(benchmark::State &s) {
    bm_digest<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, 64>(s);
}
void sm3(benchmark::State &s) {
    bm_digest<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, 32>(s);
}

}  // namespace

BENCHMARK(md5)->Name("md5");
BENCHMARK(sha1)->Name("sha1");
BENCHMARK(bm_portable<sha1>)->Name("sha1_portable");
BENCHMARK(sha256)->Name("sha256");
BENCHMARK(bm_portable<sha256>)->Name("sha256_portable");
BENCHMARK(sha512)->Name("sha512");
BENCHMARK(bm_portable<sha512>)->Name("sha512_portable");
BENCHMARK(sm3)->Name("sm3");
BENCHMARK(bm_portable<sm3>)->Name("sm3_portable");
BENCHMARK(bm_xxh3)->Name("xxh3");
BENCHMARK(bm_crc<uint8_t, hash_crc8>)->Name("crc8");
BENCHMARK(bm_crc<uint16_t, hash_crc16>)->Name("crc16");
BENCHMARK(bm_crc<uint32_t, hash_crc32>)->Name("crc32");
BENCHMARK(bm_crc<uint64_t, hash_crc64>)->Name("crc64");
BENCHMARK(bm_rc4)->Name("rc4");
