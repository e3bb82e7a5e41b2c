// SHA-1 (FIPS 180-4): portable compression, SHA-extension compression, streaming, state texts.
#include "libpal/hash/sha1.h"

#include <immintrin.h>

#include <utility>

#include "libpal/hash/hash_util.h"

using namespace pl_hash;

namespace {

// s must stay within 1..31, because at 0 the right shift by 32 is undefined for uint32_t. The
// callers here pass only 1, 5 and 30.
constexpr uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Compresses n consecutive 64-byte blocks into h. a..e carry from one block into the next, so h is
// read once before the first block and written once after the last.
void sha1_blocks_portable(uint32_t h[5], const uint8_t *p, size_t n) {
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
        // The block's inputs, added back after the 80 rounds as the SHA-1 feed-forward.
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
        // W[t] for t >= 16 lives in w[t & 15]; computed just before its round.
#define SHA1_W(t) \
    (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// One round with the variables renamed instead of moved: only e takes a new value and b is rotated
// by 30. Each call passes the names shifted by one place, so after five rounds they line up again.
#define SHA1_R(a, b, c, d, e, f, k, wt) \
    e += rotl(a, 5) + (f) + (k) + (wt); \
    b = rotl(b, 30)
// F0 is the choose function (c where a bit of b is 1, d elsewhere) for rounds 0..19. F1 is parity,
// used for rounds 20..39 and 60..79. F2 is majority, used for rounds 40..59.
#define F0(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define F1(b, c, d) ((b) ^ (c) ^ (d))
#define F2(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
// Five rounds over one full cycle of the names, so R5 can repeat with no moves between variables.
// W(t) is evaluated per round, in round order.
#define R5(t, F, k, W)                                \
    SHA1_R(a, b, c, d, e, F(b, c, d), k, W(t));       \
    SHA1_R(e, a, b, c, d, F(a, b, c), k, W((t) + 1)); \
    SHA1_R(d, e, a, b, c, F(e, a, b), k, W((t) + 2)); \
    SHA1_R(c, d, e, a, b, F(d, e, a), k, W((t) + 3)); \
    SHA1_R(b, c, d, e, a, F(c, d, e), k, W((t) + 4))
#define WIN(t) w[t]
        // Rounds 0..15 use the loaded words as they stand. Round 15 is written out because R5
        // would otherwise span rounds 15..19, whose last four must expand the schedule.
        R5(0, F0, 0x5a827999, WIN);
        R5(5, F0, 0x5a827999, WIN);
        R5(10, F0, 0x5a827999, WIN);
        SHA1_R(a, b, c, d, e, F0(b, c, d), 0x5a827999, w[15]);
        // W[t] overwrites slot t & 15, which held W[t-16]. The expansion reads only W[t-3],
        // W[t-8], W[t-14] and W[t-16], all still inside the 16-word window.
        SHA1_R(e, a, b, c, d, F0(a, b, c), 0x5a827999, SHA1_W(16));
        SHA1_R(d, e, a, b, c, F0(e, a, b), 0x5a827999, SHA1_W(17));
        SHA1_R(c, d, e, a, b, F0(d, e, a), 0x5a827999, SHA1_W(18));
        SHA1_R(b, c, d, e, a, F0(c, d, e), 0x5a827999, SHA1_W(19));
        R5(20, F1, 0x6ed9eba1, SHA1_W);
        R5(25, F1, 0x6ed9eba1, SHA1_W);
        R5(30, F1, 0x6ed9eba1, SHA1_W);
        R5(35, F1, 0x6ed9eba1, SHA1_W);
        R5(40, F2, 0x8f1bbcdc, SHA1_W);
        R5(45, F2, 0x8f1bbcdc, SHA1_W);
        R5(50, F2, 0x8f1bbcdc, SHA1_W);
        R5(55, F2, 0x8f1bbcdc, SHA1_W);
        R5(60, F1, 0xca62c1d6, SHA1_W);
        R5(65, F1, 0xca62c1d6, SHA1_W);
        R5(70, F1, 0xca62c1d6, SHA1_W);
        R5(75, F1, 0xca62c1d6, SHA1_W);
#undef WIN
#undef R5
#undef F0
#undef F1
#undef F2
#undef SHA1_R
#undef SHA1_W
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
    h[4] = e;
}

// Lets only these functions use the SHA, SSE4.1 and SSSE3 instructions. They may run only after
// use_sha_ext() reports support, which sha1_blocks checks.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds of the SHA-extension compression. The message words rotate
// through m[0..3]; e0/e1 alternate as the "E" input, so group g uses m[g % 4].
template <int G>
SHA_TARGET __attribute__((always_inline)) inline void sha1_group(__m128i &abcd, __m128i &e0,
                                                                 __m128i &e1, __m128i (&m)[4],
                                                                 const uint8_t *p, __m128i mask) {
    __m128i &cur = m[G % 4];
    __m128i &ea = (G % 2 == 0) ? e0 : e1;
    __m128i &eb = (G % 2 == 0) ? e1 : e0;
    // Groups 0..3 load the block's four 16-byte chunks. Later groups find their words already made
    // in place by the schedule steps of earlier groups.
    if constexpr (G < 4) {
        cur =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * G)), mask);
    }
    // Group 0 adds the incoming E straight to its words. Later groups use sha1nexte, which rotates
    // the A held from the previous group by 30 before adding it, as the next E.
    if constexpr (G == 0) {
        ea = _mm_add_epi32(ea, cur);
    } else {
        ea = _mm_sha1nexte_epu32(ea, cur);
    }
    // The other E register keeps abcd from before these four rounds, so the next group's sha1nexte
    // can derive its E from this A.
    eb = abcd;
    // msg2 finishes the next group's words, while msg1 and the XOR start words three and two
    // groups ahead. The G ranges stop each step once no group up to 19 still needs it.
    if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], cur);
    // G / 5 picks the round function and constant: groups 0..4 use 0, groups 5..9 use 1, and
    // groups 15..19 use 3.
    abcd = _mm_sha1rnds4_epu32(abcd, ea, G / 5);
    if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], cur);
    if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], cur);
}

template <int... G>
SHA_TARGET __attribute__((always_inline)) inline void sha1_groups(std::integer_sequence<int, G...>,
                                                                  __m128i &abcd, __m128i &e0,
                                                                  __m128i &e1, __m128i (&m)[4],
                                                                  const uint8_t *p, __m128i mask) {
    (sha1_group<G>(abcd, e0, e1, m, p, mask), ...);
}

// Keeps A..D in one vector in reversed word order and E in the top word of e0 across all n blocks.
// They go back into h order only once, after the last block.
SHA_TARGET void sha1_blocks_ext(uint32_t h[5], const uint8_t *p, size_t n) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    // Needs no start value: group 0 writes e1 before group 1 reads it. The groups 0..3 loads also
    // fill m before use.
    __m128i e1;
    __m128i m[4];
    for (; n != 0; --n, p += 64) {
        const __m128i abcd_save = abcd;
        const __m128i e0_save = e0;
        sha1_groups(std::make_integer_sequence<int, 20>{}, abcd, e0, e1, m, p, mask);
        // After group 19, e0 holds abcd from before the last four rounds. sha1nexte turns that A,
        // rotated by 30, plus the saved E into the new E.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1b));
    // E sits in the top 32-bit word, so it is extracted from index 3.
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

void sha1_blocks(uint32_t h[5], const uint8_t *p, size_t n) {
    if (use_sha_ext()) {
        sha1_blocks_ext(h, p, n);
    } else {
        sha1_blocks_portable(h, p, n);
    }
}

}  // namespace

// Zeroing clears the count and block. The five words are the initial hash values of FIPS 180-4.
void pl_sha1_init(pl_sha1_ctx *ctx) {
    memset(ctx, 0, sizeof(*ctx));
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xefcdab89;
    ctx->h[2] = 0x98badcfe;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    // The two 32-bit halves are joined so that a carry out of count_lo reaches count_hi.
    uint64_t bits = (uint64_t{ctx->count_hi} << 32) | ctx->count_lo;
    // Read before the count grows. It gives the bytes already waiting in block, for example 100
    // bytes fed is 800 bits, and 800 >> 3 = 100, and 100 & 63 = 36.
    const size_t fill = (ctx->count_lo >> 3) & 63;
    bits += uint64_t{len} << 3;
    ctx->count_lo = static_cast<uint32_t>(bits);
    ctx->count_hi = static_cast<uint32_t>(bits >> 32);
    feed_blocks<64>(ctx->block, fill, static_cast<const uint8_t *>(data), len,
                    [ctx](const uint8_t *p, size_t n) { sha1_blocks(ctx->h, p, n); });
}

// Pads with 0x80, zeros and the 64-bit bit count in the last 8 bytes. fill is at most 63, so 0x80
// always fits. If more than 56 bytes are then in use, the count cannot fit: with fill 60, for
// example, the padded block is compressed and a second all-zero block carries the count.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t *digest) {
    size_t fill = (ctx->count_lo >> 3) & 63;
    ctx->block[fill++] = 0x80;
    if (fill > 56) {
        memset(ctx->block + fill, 0, 64 - fill);
        sha1_blocks(ctx->h, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, 56 - fill);
    store_be<uint32_t>(ctx->block + 56, ctx->count_hi);
    store_be<uint32_t>(ctx->block + 60, ctx->count_lo);
    sha1_blocks(ctx->h, ctx->block, 1);
    for (int i = 0; i < 5; ++i) store_be<uint32_t>(digest + 4 * i, ctx->h[i]);
    // The context must be set up again with pl_sha1_init before it is reused.
    memset(ctx, 0, sizeof(*ctx));
}

// Writes the items in struct order, which pl_sha1_set_ctx reads back in the same order.
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *out, size_t size) {
    state_writer w(out, size);
    for (uint32_t v : ctx->h) w.word32(v);
    w.word32(ctx->count_lo);
    w.word32(ctx->count_hi);
    w.bytes(ctx->block);
    return 0;
}

int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text) {
    state_reader r;
    // 71 items = 5 hash words + 2 count halves + 64 block bytes.
    if (!r.open(text, 71)) return -1;
    // Read into a temporary so that a rejected text leaves *ctx untouched.
    pl_sha1_ctx t{};
    for (uint32_t &v : t.h) v = r.word32();
    t.count_lo = r.word32();
    t.count_hi = r.word32();
    r.bytes(t.block);
    // update only ever adds whole bytes, so a count with low bits set cannot be a real state. fill
    // comes from count_lo masked to 0..63, so it needs no further check.
    if (!r.ok() || (t.count_lo & 7) != 0) return -1;
    *ctx = t;
    return 0;
}

void pl_sha1(const void *data, size_t len, uint8_t *digest) {
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, digest);
}
