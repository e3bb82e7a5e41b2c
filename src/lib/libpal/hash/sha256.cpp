// SHA-256 (FIPS 180-4): portable compression, SHA-extension compression, streaming, state texts.
#include "libpal/hash/sha256.h"

#include <immintrin.h>

#include <utility>

#include "libpal/hash/hash_util.h"

using namespace pl_hash;

namespace {

// The 64 round constants of FIPS 180-4. alignas(64) allows the aligned _mm_load_si128 of four
// constants at k_sha256 + 4 * G, which advances 16 bytes per group.
alignas(64) constexpr uint32_t k_sha256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// s must stay within 1..31. The rotates here use 2 to 25.
constexpr uint32_t rotr(uint32_t v, int s) {
    return (v >> s) | (v << (32 - s));
}

// Each block works on a 16-word ring of schedule words and eight working variables. h is updated
// after every block.
void sha256_blocks_portable(uint32_t h[8], const uint8_t *p, size_t n) {
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // Eight rounds per pass with the variables renamed, so after eight rounds the names line
        // up again and no moves are needed.
        for (int t = 0; t < 64; t += 8) {
// For t below 16 the loaded word is used as it stands. From 16 on, slot i held W[t-16] and becomes
// W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16]. Slots i+14, i+9 and i+1 (mod 16)
// hold those words.
#define SHA256_W(i)                                                                     \
    (t < 16 ? w[(i)]                                                                    \
            : (w[(i)] += (rotr(w[((i) + 14) & 15], 17) ^ rotr(w[((i) + 14) & 15], 19) ^ \
                          (w[((i) + 14) & 15] >> 10)) +                                 \
                         w[((i) + 9) & 15] +                                            \
                         (rotr(w[((i) + 1) & 15], 7) ^ rotr(w[((i) + 1) & 15], 18) ^    \
                          (w[((i) + 1) & 15] >> 3))))
// (t & 8) + i picks slot 0..7 on even passes and 8..15 on odd ones. h first takes T1 (Sigma1, Ch,
// constant, word), d += T1 makes the new e, and h += Sigma0 + Maj makes the new a.
#define SHA256_R(a, b, c, d, e, f, g, h, i)                                                       \
    do {                                                                                          \
        const uint32_t w_ = SHA256_W((t & 8) + (i));                                              \
        h += (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (((f ^ g) & e) ^ g) + k_sha256[t + (i)] + \
             w_;                                                                                  \
        d += h;                                                                                   \
        h += (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | ((a | b) & c));                \
    } while (0)
            SHA256_R(a, b, c, d, e, f, g, hh, 0);
            SHA256_R(hh, a, b, c, d, e, f, g, 1);
            SHA256_R(g, hh, a, b, c, d, e, f, 2);
            SHA256_R(f, g, hh, a, b, c, d, e, 3);
            SHA256_R(e, f, g, hh, a, b, c, d, 4);
            SHA256_R(d, e, f, g, hh, a, b, c, 5);
            SHA256_R(c, d, e, f, g, hh, a, b, 6);
            SHA256_R(b, c, d, e, f, g, hh, a, 7);
#undef SHA256_R
#undef SHA256_W
        }
        // Feed-forward of this block into the chaining value.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of the SHA-extension compression; the message words rotate through m[0..3],
// group g using m[g % 4]. msg1 prepares a word group three groups ahead, msg2 finishes the
// next one.
template <int G>
SHA_TARGET __attribute__((always_inline)) inline void sha256_group(__m128i &s0, __m128i &s1,
                                                                   __m128i (&m)[4],
                                                                   const uint8_t *p, __m128i mask) {
    __m128i &cur = m[G % 4];
    if constexpr (G < 4) {
        cur =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * G)), mask);
    }
    // Each group covers rounds 4G..4G+3, so 16 groups make 64 rounds. The four constants are added
    // to the words here.
    __m128i msg =
        _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(k_sha256 + 4 * G)));
    // sha256rnds2 runs two rounds on the low two words of msg. The shuffle below moves the high
    // two words down for the next two rounds.
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    // Groups 3..14 finish the words of group G+1. Group 15 is the last, so no words are made after
    // it.
    if constexpr (G >= 3 && G <= 14) {
        __m128i &next = m[(G + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[(G + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, cur);
    }
    msg = _mm_shuffle_epi32(msg, 0x0e);
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    // Uses the slot of group G-1, no longer needed, to start the words of group G+3. Group 12
    // starts group 15, the last one.
    if constexpr (G >= 1 && G <= 12) m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], cur);
}

template <int... G>
SHA_TARGET __attribute__((always_inline)) inline void sha256_groups(
    std::integer_sequence<int, G...>, __m128i &s0, __m128i &s1, __m128i (&m)[4], const uint8_t *p,
    __m128i mask) {
    (sha256_group<G>(s0, s1, m, p, mask), ...);
}

SHA_TARGET void sha256_blocks_ext(uint32_t h[8], const uint8_t *p, size_t n) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The hash words are regrouped into the ABEF and CDGH pairs that sha256rnds2 takes, and they
    // stay in that form across all blocks.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xb1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1b);
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xf0);       // CDGH
    __m128i m[4];
    for (; n != 0; --n, p += 64) {
        const __m128i s0_save = s0;
        const __m128i s1_save = s1;
        sha256_groups(std::make_integer_sequence<int, 16>{}, s0, s1, m, p, mask);
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
    }
    // Undoes the ABEF/CDGH grouping back into h order, once after the last block.
    tmp = _mm_shuffle_epi32(s0, 0x1b);    // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);     // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xf0);  // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), s1);
}

void sha256_blocks(uint32_t h[8], const uint8_t *p, size_t n) {
    if (use_sha_ext()) {
        sha256_blocks_ext(h, p, n);
    } else {
        sha256_blocks_portable(h, p, n);
    }
}

}  // namespace

// Zeroing clears count, fill and block. The eight words are the FIPS 180-4 initial hash.
void pl_sha256_init(pl_sha256_ctx *ctx) {
    memset(ctx, 0, sizeof(*ctx));
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->h, iv, sizeof(iv));
}

// Unlike SHA-1, fill is stored and not derived from the count, so it must always equal (count >>
// 3) & 63. For example, fill 40 plus 30 bytes leaves (40 + 30) & 63 = 6.
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    const size_t fill = ctx->fill;
    ctx->count += uint64_t{len} << 3;
    ctx->fill = static_cast<uint32_t>((fill + len) & 63);
    feed_blocks<64>(ctx->block, fill, static_cast<const uint8_t *>(data), len,
                    [ctx](const uint8_t *p, size_t n) { sha256_blocks(ctx->h, p, n); });
}

// Same padding as SHA-1: 0x80, zeros, and the 64-bit bit count big-endian at byte 56. An extra
// block is compressed when fill passes 56.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t *digest) {
    size_t fill = ctx->fill;
    ctx->block[fill++] = 0x80;
    if (fill > 56) {
        memset(ctx->block + fill, 0, 64 - fill);
        sha256_blocks(ctx->h, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, 56 - fill);
    store_be<uint64_t>(ctx->block + 56, ctx->count);
    sha256_blocks(ctx->h, ctx->block, 1);
    for (int i = 0; i < 8; ++i) store_be<uint32_t>(digest + 4 * i, ctx->h[i]);
    // Only fill is reset, so h and block keep their values.
    ctx->fill = 0;
}

// Writes the count first, then h, fill and block, matching the order pl_sha256_set_ctx reads.
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *out, size_t size) {
    state_writer w(out, size);
    w.word64(ctx->count);
    for (uint32_t v : ctx->h) w.word32(v);
    w.word32(ctx->fill);
    w.bytes(ctx->block);
    return 0;
}

int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text) {
    state_reader r;
    // 74 items = 1 count + 8 hash words + 1 fill + 64 block bytes.
    if (!r.open(text, 74)) return -1;
    pl_sha256_ctx t{};
    t.count = r.word64();
    for (uint32_t &v : t.h) v = r.word32();
    t.fill = r.word32();
    r.bytes(t.block);
    // The fill indexes the block: out of range it would write past it. It must also agree
    // with the count, or the padding would encode a length that was never fed.
    if (!r.ok() || t.fill >= 64 || (t.count & 7) != 0 || ((t.count >> 3) & 63) != t.fill) {
        return -1;
    }
    *ctx = t;
    return 0;
}

void pl_sha256(const void *data, size_t len, uint8_t *digest) {
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, digest);
}
