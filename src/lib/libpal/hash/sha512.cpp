// SHA-512 (FIPS 180-4): compression, streaming and state texts.
#include "libpal/hash/sha512.h"

#include "libpal/hash/hash_util.h"

using namespace pl_hash;

namespace {

// The 80 round constants of FIPS 180-4, one per round. Each is added to its schedule word before
// the rounds.
constexpr uint64_t k_sha512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// s must stay within 1..63. The rounds use 14, 18, 41, 28, 34 and 39.
constexpr uint64_t rotr(uint64_t v, int s) {
    return (v >> s) | (v << (64 - s));
}

// The message schedule runs on the vector unit while the rounds keep the integer units busy:
// two words of one block per 128-bit vector, or the same two words of two blocks per 256-bit
// vector. GCC's vector extensions let each clone below pick its own instructions (single
// rotates where AVX-512 has them). Macros rather than functions keep the 256-bit values out of
// any call boundary of the baseline clone.
using v2u64 = uint64_t __attribute__((vector_size(16)));
using v4u64 = uint64_t __attribute__((vector_size(32)));

// Rotates every 64-bit lane of a vector. s must stay within 1..63.
#define VROTR(x, s) (((x) >> (s)) | ((x) << (64 - (s))))
// The schedule functions sigma0 and sigma1, applied lane by lane.
#define VSIGMA0(x) (VROTR(x, 1) ^ VROTR(x, 8) ^ ((x) >> 7))
#define VSIGMA1(x) (VROTR(x, 19) ^ VROTR(x, 61) ^ ((x) >> 6))
// The pair that starts in the upper half of a (of each 128-bit half): {a[1], b[0]}.
#define VMID2(a, b) __builtin_shufflevector(a, b, 1, 2)
// The same pairing inside each 128-bit half, {a[1], b[0], a[3], b[2]}, so each block's words stay
// in its own half.
#define VMID4(a, b) __builtin_shufflevector(a, b, 1, 4, 3, 6)
// Schedule pair k: x[k] holds W[2k], W[2k+1].
#define VSCHED(x, k, MID) \
    (VSIGMA1(x[(k)-1]) + MID(x[(k)-4], x[(k)-3]) + VSIGMA0(MID(x[(k)-8], x[(k)-7])) + x[(k)-8])

// One round. The critical path runs from e to the next e: the sums that do not need
// Sigma1(e) are formed first, and the barrier keeps the compiler from reordering them.
// Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the previous round's a ^ b.
#define SHA512_R(a, b, c, d, e, f, g, h, t)                               \
    do {                                                                  \
        h = __builtin_assoc_barrier(h + wk[t] + (((f ^ g) & e) ^ g)) +    \
            (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41));                    \
        d += h;                                                           \
        const uint64_t ab = a ^ b;                                        \
        h += (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((ab & bc) ^ b); \
        bc = ab;                                                          \
    } while (0)

// The 80 rounds over wk into hv; STEP(k) works out schedule pair k (16 rounds ahead) between
// them, so that its chain of dependencies overlaps with theirs.
#define SHA512_ROUNDS(hv, STEP)                                                               \
    do {                                                                                      \
        uint64_t a = hv[0], b = hv[1], c = hv[2], d = hv[3], e = hv[4], f = hv[5], g = hv[6], \
                 hh = hv[7];                                                                  \
        uint64_t bc = b ^ c;                                                                  \
        for (size_t t = 0; t < 80; t += 16) {                                                 \
            const size_t k = t / 2 + 8;                                                       \
            const bool more = t < 64;                                                         \
            SHA512_R(a, b, c, d, e, f, g, hh, t);                                             \
            SHA512_R(hh, a, b, c, d, e, f, g, t + 1);                                         \
            STEP(k);                                                                          \
            SHA512_R(g, hh, a, b, c, d, e, f, t + 2);                                         \
            SHA512_R(f, g, hh, a, b, c, d, e, t + 3);                                         \
            STEP(k + 1);                                                                      \
            SHA512_R(e, f, g, hh, a, b, c, d, t + 4);                                         \
            SHA512_R(d, e, f, g, hh, a, b, c, t + 5);                                         \
            STEP(k + 2);                                                                      \
            SHA512_R(c, d, e, f, g, hh, a, b, t + 6);                                         \
            SHA512_R(b, c, d, e, f, g, hh, a, t + 7);                                         \
            STEP(k + 3);                                                                      \
            SHA512_R(a, b, c, d, e, f, g, hh, t + 8);                                         \
            SHA512_R(hh, a, b, c, d, e, f, g, t + 9);                                         \
            STEP(k + 4);                                                                      \
            SHA512_R(g, hh, a, b, c, d, e, f, t + 10);                                        \
            SHA512_R(f, g, hh, a, b, c, d, e, t + 11);                                        \
            STEP(k + 5);                                                                      \
            SHA512_R(e, f, g, hh, a, b, c, d, t + 12);                                        \
            SHA512_R(d, e, f, g, hh, a, b, c, t + 13);                                        \
            STEP(k + 6);                                                                      \
            SHA512_R(c, d, e, f, g, hh, a, b, t + 14);                                        \
            SHA512_R(b, c, d, e, f, g, hh, a, t + 15);                                        \
            STEP(k + 7);                                                                      \
            (void)more;                                                                       \
            (void)k;                                                                          \
        }                                                                                     \
        hv[0] += a;                                                                           \
        hv[1] += b;                                                                           \
        hv[2] += c;                                                                           \
        hv[3] += d;                                                                           \
        hv[4] += e;                                                                           \
        hv[5] += f;                                                                           \
        hv[6] += g;                                                                           \
        hv[7] += hh;                                                                          \
    } while (0)

// Inlined into one function per instruction level below, each compiled for its own level.
[[gnu::always_inline]] inline void sha512_blocks_at(uint64_t h[8], const uint8_t *p, size_t n) {
    // Two blocks at a time: the first block's rounds carry the schedule of both, the
    // second's run on a finished schedule.
    for (; n >= 2; n -= 2, p += 256) {
        // x[k] holds pair k (W[2k], W[2k+1]) of the first block in its low half and of the second
        // block in its high half. 40 pairs cover the 80 words.
        v4u64 x[40];
        // Each holds W[t] + K[t] for one block, so a round adds one ready value.
        uint64_t wk_a[80], wk_b[80];
        // Loads words 0..15 of the first block from p and of the second block from p + 128.
        for (int k = 0; k < 8; ++k) {
            x[k] =
                v4u64{load_be<uint64_t>(p + 16 * k), load_be<uint64_t>(p + 16 * k + 8),
                      load_be<uint64_t>(p + 128 + 16 * k), load_be<uint64_t>(p + 128 + 16 * k + 8)};
        }
        // Both halves get the same constant pair. The low 16 bytes of v go to wk_a and the high 16
        // bytes to wk_b.
        for (int k = 0; k < 8; ++k) {
            const v4u64 v = x[k] + v4u64{k_sha512[2 * k], k_sha512[2 * k + 1], k_sha512[2 * k],
                                         k_sha512[2 * k + 1]};
            memcpy(wk_a + 2 * k, &v, 16);
            memcpy(wk_b + 2 * k, reinterpret_cast<const char *>(&v) + 16, 16);
        }
// Makes pair k for both blocks during the first block's rounds, 16 rounds before it is used. In
// the last pass (t = 64), k would run 40..47, past the end of x, so more is false and nothing is
// made.
#define STEP2(k)                                                                    \
    do {                                                                            \
        if (more) {                                                                 \
            x[k] = VSCHED(x, k, VMID4);                                             \
            const v4u64 v = x[k] + v4u64{k_sha512[2 * (k)], k_sha512[2 * (k) + 1],  \
                                         k_sha512[2 * (k)], k_sha512[2 * (k) + 1]}; \
            memcpy(wk_a + 2 * (k), &v, 16);                                         \
            memcpy(wk_b + 2 * (k), reinterpret_cast<const char *>(&v) + 16, 16);    \
        }                                                                           \
    } while (0)
// The second block's wk_b is already complete when its rounds start, so they schedule nothing.
#define NO_STEP(k) \
    do {           \
    } while (0)
        {
            // The first block's rounds finish both schedules. The second block then chains on h as
            // the first left it, which keeps the blocks in message order.
            const uint64_t *wk = wk_a;
            SHA512_ROUNDS(h, STEP2);
        }
        {
            const uint64_t *wk = wk_b;
            SHA512_ROUNDS(h, NO_STEP);
        }
#undef NO_STEP
#undef STEP2
    }
    // A block left over when n was odd, 1 included, runs alone with 128-bit pairs.
    if (n != 0) {
        // Pair k again holds W[2k] and W[2k+1], now of one block only. 40 pairs cover 80 words.
        v2u64 x[40];
        uint64_t wk[80];
        for (int k = 0; k < 8; ++k) {
            x[k] = v2u64{load_be<uint64_t>(p + 16 * k), load_be<uint64_t>(p + 16 * k + 8)};
            const v2u64 v = x[k] + v2u64{k_sha512[2 * k], k_sha512[2 * k + 1]};
            memcpy(wk + 2 * k, &v, sizeof(v));
        }
// Schedules pair k for the single block. As in the two-block loop, more skips pairs 40..47.
#define STEP1(k)                                                                    \
    do {                                                                            \
        if (more) {                                                                 \
            x[k] = VSCHED(x, k, VMID2);                                             \
            const v2u64 v = x[k] + v2u64{k_sha512[2 * (k)], k_sha512[2 * (k) + 1]}; \
            memcpy(wk + 2 * (k), &v, sizeof(v));                                    \
        }                                                                           \
    } while (0)
        // Each STEP runs between two rounds, so the vector schedule overlaps the integer round
        // chain.
        SHA512_ROUNDS(h, STEP1);
#undef STEP1
    }
}

// Built for the baseline processor, for one with AVX2 and BMI2 (rotates without flags), and
// for one with AVX-512 (vector rotates); cpu_level picks one at run time.
void sha512_blocks_v1(uint64_t h[8], const uint8_t *p, size_t n) {
    // The baseline build, used whenever no higher level is selected.
    sha512_blocks_at(h, p, n);
}
#if defined(__x86_64__)
[[PL_HASH_TARGET_V3]] void sha512_blocks_v3(uint64_t h[8], const uint8_t *p, size_t n) {
    sha512_blocks_at(h, p, n);
}
[[PL_HASH_TARGET_V4]] void sha512_blocks_v4(uint64_t h[8], const uint8_t *p, size_t n) {
    sha512_blocks_at(h, p, n);
}
#endif

// cpu_level 4 and 3 pick the builds above. Any other value, and every build not for x86-64, uses
// the baseline.
void sha512_blocks(uint64_t h[8], const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    switch (cpu_level()) {
        case 4:
            return sha512_blocks_v4(h, p, n);
        case 3:
            return sha512_blocks_v3(h, p, n);
        default:
            break;
    }
#endif
    sha512_blocks_v1(h, p, n);
}

#undef SHA512_ROUNDS
#undef SHA512_R
#undef VSCHED
#undef VMID4
#undef VMID2
#undef VSIGMA1
#undef VSIGMA0
#undef VROTR

}  // namespace

// A null context is ignored. Only the fields the hash reads are set: the initial hash of FIPS
// 180-4, a zero count and a zeroed block.
void pl_sha512_init(pl_sha512_ctx *ctx) {
    if (ctx == nullptr) return;
    static constexpr uint64_t iv[8] = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    memcpy(ctx->h, iv, sizeof(iv));
    ctx->count_lo = 0;
    ctx->count_hi = 0;
    memset(ctx->block, 0, sizeof(ctx->block));
}

void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    // Bytes waiting in the 128-byte block, taken from the count before it grows.
    const size_t fill = (ctx->count_lo >> 3) & 127;
    const uint64_t add = uint64_t{len} << 3;
    // count_lo wraps, and it ends below add exactly when the addition carried. count_hi also takes
    // the top three bits of len that the shift by 3 pushed out. For example, count_lo = 2^64 - 8
    // plus add 16 gives 8, which is below 16, so one carry goes to count_hi.
    ctx->count_lo += add;
    ctx->count_hi += (uint64_t{len} >> 61) + (ctx->count_lo < add ? 1 : 0);
    feed_blocks<128>(ctx->block, fill, static_cast<const uint8_t *>(data), len,
                     [ctx](const uint8_t *p, size_t n) { sha512_blocks(ctx->h, p, n); });
}

// Pads like SHA-256 but in 128-byte blocks: 0x80, zeros, then the 128-bit count as high and low
// 64-bit halves at bytes 112 and 120.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t *digest) {
    size_t fill = (ctx->count_lo >> 3) & 127;
    ctx->block[fill++] = 0x80;
    // Past byte 112 there is no room for the 16-byte count, so this block is compressed and a
    // block of zeros carries it.
    if (fill > 112) {
        memset(ctx->block + fill, 0, 128 - fill);
        sha512_blocks(ctx->h, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, 112 - fill);
    store_be<uint64_t>(ctx->block + 112, ctx->count_hi);
    store_be<uint64_t>(ctx->block + 120, ctx->count_lo);
    sha512_blocks(ctx->h, ctx->block, 1);
    // Each word of h is written big-endian, 8 bytes per word. The context is not cleared.
    for (size_t i = 0; i < std::size(ctx->h); ++i) store_be<uint64_t>(digest + 8 * i, ctx->h[i]);
}

// Writes the items in struct order (h, count low, count high, block), which pl_sha512_set_ctx
// reads back the same way.
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *out, size_t size) {
    state_writer w(out, size);
    for (uint64_t v : ctx->h) w.word64(v);
    w.word64(ctx->count_lo);
    w.word64(ctx->count_hi);
    w.bytes(ctx->block);
    return 0;
}

int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text) {
    state_reader r;
    // 138 items = 8 hash words + 2 count halves + 128 block bytes.
    if (!r.open(text, 138)) return -1;
    pl_sha512_ctx t{};
    for (uint64_t &v : t.h) v = r.word64();
    t.count_lo = r.word64();
    t.count_hi = r.word64();
    r.bytes(t.block);
    // A count with low bits set cannot come from update. fill is count_lo masked to 0..127, so it
    // needs no further check.
    if (!r.ok() || (t.count_lo & 7) != 0) return -1;
    *ctx = t;
    return 0;
}

// One-shot: init, a single update and final on a context on the stack.
void pl_sha512(const void *data, size_t len, uint8_t *digest) {
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, digest);
}
