// SM3 (GB/T 32905-2016): compression, streaming and state texts.
#include "libpal/hash/sm3.h"

#include <array>

#include "libpal/hash/hash_util.h"

using namespace pl_hash;

namespace {

// The shift count is masked on both sides so that s = 0 gives (v << 0) | (v >> 0) = v instead of a
// shift by 32, which C++ leaves undefined.
constexpr uint32_t rotl(uint32_t v, int s) {
    return (v << (s & 31)) | (v >> ((32 - s) & 31));
}

// The step constants already rotated by their step number.
constexpr std::array<uint32_t, 64> k_sm3_t = [] {
    std::array<uint32_t, 64> t{};
    // Steps 0–15 use the first constant and steps 16–63 use the second, each rotated left by j mod
    // 32; for example, step 33 uses the second constant rotated by 1. Precomputing the table
    // removes one rotate from every step's ss1 sum.
    for (int j = 0; j < 64; ++j) t[j] = rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

// p0 mixes tt2 into the new E in each step; p1 is used only by the message expansion.
inline uint32_t p0(uint32_t x) {
    return x ^ rotl(x, 9) ^ rotl(x, 17);
}
inline uint32_t p1(uint32_t x) {
    return x ^ rotl(x, 15) ^ rotl(x, 23);
}

// Inlined into one function per instruction level below, each compiled for its own level.
[[gnu::always_inline]] inline void sm3_blocks_at(uint32_t v[8], const uint8_t *p, size_t n) {
    // Each pass compresses one whole 64-byte block into v, so n counts blocks, not bytes; any
    // partial tail stays with the caller.
    for (; n != 0; --n, p += 64) {
        // Holds the 68 expanded words: 16 loaded here and 52 written by SM3_EXPAND. Step j reads
        // w[j] and w[j+4], so step 63 needs w[67].
        uint32_t w[68];
        for (int j = 0; j < 16; ++j) w[j] = load_be<uint32_t>(p + 4 * j);
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        // One step with the register renaming folded into the argument order: the new A
        // lands in D's slot, the new E in H's, so four steps bring the names back. The
        // message expansion runs four words ahead inside the steps: as a loop of its own
        // the compiler vectorises it into stores and overlapping reloads that stall.
#define SM3_EXPAND(k) \
    (w[(k)] = p1(w[(k)-16] ^ w[(k)-9] ^ rotl(w[(k)-3], 15)) ^ rotl(w[(k)-13], 7) ^ w[(k)-6])
// Expansion starts at step 12, which writes w[16] just before this step reads it. w[j] ^ w[j+4] is
// the W' word. The assoc barriers keep each ss-independent sum grouped as written. Only b, d, f
// and h are assigned: B and F are rotated in place to become the new C and G.
#define SM3_STEP(a, b, c, d, e, f, g, h, j, FF, GG)                                                \
    do {                                                                                           \
        if constexpr ((j) + 4 >= 16) SM3_EXPAND((j) + 4);                                          \
        const uint32_t a12 = rotl(a, 12);                                                          \
        const uint32_t ss1 = rotl(a12 + e + k_sm3_t[j], 7);                                        \
        const uint32_t ss2 = ss1 ^ a12;                                                            \
        const uint32_t tt1 = __builtin_assoc_barrier(FF(a, b, c) + d + (w[j] ^ w[(j) + 4])) + ss2; \
        const uint32_t tt2 = __builtin_assoc_barrier(GG(e, f, g) + h + w[j]) + ss1;                \
        b = rotl(b, 9);                                                                            \
        d = tt1;                                                                                   \
        f = rotl(f, 19);                                                                           \
        h = p0(tt2);                                                                               \
    } while (0)
// FF0 is the plain XOR used for both FF and GG in steps 0–15. FF1 is majority in a cheaper form.
// GG1 picks y where x has a 1 bit and z where it has a 0 bit: x = 1 gives (y^z)^z = y.
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define SM3_4(j, FF, GG)                               \
    SM3_STEP(a, b, c, d, e, f, g, h, (j), FF, GG);     \
    SM3_STEP(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
    SM3_STEP(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
    SM3_STEP(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)
        // Every group of four steps ends with the names back in their own slots, so the next group
        // can start from a..h again.
        SM3_4(0, FF0, FF0);
        SM3_4(4, FF0, FF0);
        SM3_4(8, FF0, FF0);
        SM3_4(12, FF0, FF0);
        SM3_4(16, FF1, GG1);
        SM3_4(20, FF1, GG1);
        SM3_4(24, FF1, GG1);
        SM3_4(28, FF1, GG1);
        SM3_4(32, FF1, GG1);
        SM3_4(36, FF1, GG1);
        SM3_4(40, FF1, GG1);
        SM3_4(44, FF1, GG1);
        SM3_4(48, FF1, GG1);
        SM3_4(52, FF1, GG1);
        SM3_4(56, FF1, GG1);
        SM3_4(60, FF1, GG1);
#undef SM3_4
#undef GG1
#undef FF1
#undef FF0
#undef SM3_STEP
#undef SM3_EXPAND
        // The feed-forward is XOR, not addition, and it leaves v ready for the next block.
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
    }
}

// Built for the baseline processor and for one with AVX2 and BMI2 (rotates without flags);
// cpu_level picks one at run time.
void sm3_blocks_v1(uint32_t v[8], const uint8_t *p, size_t n) {
    sm3_blocks_at(v, p, n);
}
#if defined(__x86_64__)
[[PL_HASH_TARGET_V3]] void sm3_blocks_v3(uint32_t v[8], const uint8_t *p, size_t n) {
    sm3_blocks_at(v, p, n);
}
#endif

// When cpu_level() reports 3 or more, the v3 build runs. Otherwise, or off x86-64, the baseline
// build runs.
void sm3_blocks(uint32_t v[8], const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    if (cpu_level() >= 3) return sm3_blocks_v3(v, p, n);
#endif
    sm3_blocks_v1(v, p, n);
}

}  // namespace

void pl_sm3_init(pl_sm3_ctx *ctx) {
    // Zeroing clears both count halves and the block buffer, so a fresh context has fill 0.
    memset(ctx, 0, sizeof(*ctx));
    static constexpr uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                       0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    memcpy(ctx->v, iv, sizeof(iv));
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    // The byte count is 64 bits split into two halves. fill is taken before len is added: for
    // example, 70 bytes fed gives fill 6, the bytes already waiting in block.
    uint64_t count = (uint64_t{ctx->count_hi} << 32) | ctx->count_lo;
    const size_t fill = count & 63;
    count += len;
    ctx->count_lo = static_cast<uint32_t>(count);
    ctx->count_hi = static_cast<uint32_t>(count >> 32);
    // The lambda compresses whole blocks straight into ctx->v.
    feed_blocks<64>(ctx->block, fill, static_cast<const uint8_t *>(data), len,
                    [ctx](const uint8_t *p, size_t n) { sm3_blocks(ctx->v, p, n); });
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t *digest) {
    const uint64_t count = (uint64_t{ctx->count_hi} << 32) | ctx->count_lo;
    // fill is at most 63, so the 0x80 marker always fits.
    size_t fill = count & 63;
    ctx->block[fill++] = 0x80;
    // The 8-byte length must fit after the marker. With 60 bytes buffered, fill becomes 61, so a
    // zero-padded extra block is compressed first. With 55 bytes, fill is 56 and one block
    // suffices.
    if (fill > 56) {
        memset(ctx->block + fill, 0, 64 - fill);
        sm3_blocks(ctx->v, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, 56 - fill);
    // The length is written in bits, wrapping modulo 2^64.
    store_be<uint64_t>(ctx->block + 56, count << 3);
    sm3_blocks(ctx->v, ctx->block, 1);
    // The digest is the eight v words in big-endian order.
    for (int i = 0; i < 8; ++i) store_be<uint32_t>(digest + 4 * i, ctx->v[i]);
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *out, size_t size) {
    // The items are written in the same order that pl_sm3_set_ctx reads them: count halves,
    // v0..v7, then 64 block bytes.
    state_writer w(out, size);
    w.word32(ctx->count_lo);
    w.word32(ctx->count_hi);
    for (uint32_t x : ctx->v) w.word32(x);
    w.bytes(ctx->block);
    return 0;
}

int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text) {
    state_reader r;
    // Every item goes into the local t, and ok() is checked only after all reads, so a bad text
    // leaves ctx unchanged.
    if (!r.open(text, 74)) return -1;
    pl_sm3_ctx t{};
    t.count_lo = r.word32();
    t.count_hi = r.word32();
    for (uint32_t &x : t.v) x = r.word32();
    r.bytes(t.block);
    if (!r.ok()) return -1;
    *ctx = t;
    return 0;
}

void pl_sm3(const void *data, size_t len, uint8_t *digest) {
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, digest);
}
