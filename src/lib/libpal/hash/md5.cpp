// MD5 (RFC 1321): compression, streaming, state texts and helpers.
#include "libpal/hash/md5.h"

#include <cstring>

#include "libpal/hash/hash_util.h"
#include "libpal/string/str_base64.h"

using namespace pl_hash;

namespace {

// Every caller here passes a shift between 4 and 23. A shift of 0 would make v >> 32, which the
// language leaves undefined.
constexpr uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// The round functions in the forms with the shortest dependency chain on b: F and I as
// selections, G split into two ANDs so that the part without b can start early.
#define MD5_F(a, b, c, d, x, t, s)                \
    a += ((((c) ^ (d)) & (b)) ^ (d)) + (x) + (t); \
    a = rotl(a, s) + (b)
// The standard G is (b & d) | (c & ~d). The two parts never share a set bit, so adding them
// separately gives the same value as the OR.
#define MD5_G(a, b, c, d, x, t, s) \
    a += (x) + (t) + (~(d) & (c)); \
    a += ((d) & (b));              \
    a = rotl(a, s) + (b)
#define MD5_H(a, b, c, d, x, t, s)      \
    a += ((b) ^ (c) ^ (d)) + (x) + (t); \
    a = rotl(a, s) + (b)
// This is the standard I, c ^ (b | ~d), written with the operands reordered.
#define MD5_I(a, b, c, d, x, t, s)           \
    a += (((~(d)) | (b)) ^ (c)) + (x) + (t); \
    a = rotl(a, s) + (b)

// Compresses n consecutive 64-byte blocks. The four state words stay in locals across all blocks
// and are written back once at the end.
void md5_blocks(pl_md5_ctx *ctx, const uint8_t *p, size_t n) {
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        // The static_assert after this function makes the direct copy equal to little-endian word
        // loads.
        memcpy(x, p, 64);  // little-endian host: the words as they stand
        // These saved copies are the feed-forward values added back after the 64 steps.
        const uint32_t sa = a, sb = b, sc = c, sd = d;
        // The F round reads message words 0 to 15 in order. Each step rotates which of a, b, c, d
        // is written.
        MD5_F(a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_F(c, d, a, b, x[2], 0x242070db, 17);
        MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_F(d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_F(c, d, a, b, x[6], 0xa8304613, 17);
        MD5_F(b, c, d, a, x[7], 0xfd469501, 22);
        MD5_F(a, b, c, d, x[8], 0x698098d8, 7);
        MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_F(b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_F(a, b, c, d, x[12], 0x6b901122, 7);
        MD5_F(d, a, b, c, x[13], 0xfd987193, 12);
        MD5_F(c, d, a, b, x[14], 0xa679438e, 17);
        MD5_F(b, c, d, a, x[15], 0x49b40821, 22);
        // The G round reads words from 1 onward in steps of 5, modulo 16: 1, 6, 11, 0 and so on.
        MD5_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);
        // The H round reads words from 5 onward in steps of 3, modulo 16.
        MD5_H(a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_H(d, a, b, c, x[8], 0x8771f681, 11);
        MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_H(b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_H(a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_H(b, c, d, a, x[6], 0x04881d05, 23);
        MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23);
        MD5_I(a, b, c, d, x[0], 0xf4292244, 6);
        MD5_I(d, a, b, c, x[7], 0x432aff97, 10);
        MD5_I(c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_I(b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_I(a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_I(c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_I(b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_I(c, d, a, b, x[6], 0xa3014314, 15);
        MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_I(a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_I(d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_I(b, c, d, a, x[9], 0xeb86d391, 21);
        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
}

static_assert(std::endian::native == std::endian::little, "MD5 word loads assume little-endian");

}  // namespace

void pl_md5_init(pl_md5_ctx *ctx) {
    // Zeroing clears the bit count and the block before the initial words are set.
    memset(ctx, 0, sizeof(*ctx));
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
}

void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len) {
    if (len == 0) return;
    // The two halves form one 64-bit bit count. It wraps modulo 2^64, as the length field MD5 pads
    // with does.
    uint64_t bits = (uint64_t{ctx->count_hi} << 32) | ctx->count_lo;
    // fill is taken before the count grows: it is the number of bytes already waiting. Example:
    // after 100 bytes, count_lo is 800, 800 >> 3 is 100, and 100 & 63 gives 36.
    const size_t fill = (ctx->count_lo >> 3) & 63;
    bits += uint64_t{len} << 3;
    ctx->count_lo = static_cast<uint32_t>(bits);
    ctx->count_hi = static_cast<uint32_t>(bits >> 32);
    // feed_blocks tops up the 36 waiting bytes, compresses whole blocks straight from data and
    // keeps the tail in block.
    feed_blocks<64>(ctx->block, fill, static_cast<const uint8_t *>(data), len,
                    [ctx](const uint8_t *p, size_t n) { md5_blocks(ctx, p, n); });
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t *digest) {
    size_t fill = (ctx->count_lo >> 3) & 63;
    // fill is below 64 here, because update compresses a block as soon as it is full. The 0x80
    // byte is the padding marker.
    ctx->block[fill++] = 0x80;
    // After the marker there must be 8 bytes left for the length. With 60 bytes waiting, fill
    // becomes 61: three zero bytes complete that block, and a second block holds only zeros and
    // the length. With 55 waiting, the marker ends at 56 and one block suffices.
    if (fill > 56) {
        memset(ctx->block + fill, 0, 64 - fill);
        md5_blocks(ctx, ctx->block, 1);
        fill = 0;
    }
    memset(ctx->block + fill, 0, 56 - fill);
    // The length is stored in bits, little-endian, low word first.
    store_le<uint32_t>(ctx->block + 56, ctx->count_lo);
    store_le<uint32_t>(ctx->block + 60, ctx->count_hi);
    md5_blocks(ctx, ctx->block, 1);
    store_le<uint32_t>(digest, ctx->a);
    store_le<uint32_t>(digest + 4, ctx->b);
    store_le<uint32_t>(digest + 8, ctx->c);
    store_le<uint32_t>(digest + 12, ctx->d);
    // The context is zero-filled, so reusing it requires pl_md5_init first.
    memset(ctx, 0, sizeof(*ctx));
}

int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *out, size_t size) {
    // Items are written in field order: four words, two count halves, then all 64 block bytes,
    // including stale ones beyond fill.
    state_writer w(out, size);
    w.word32(ctx->a);
    w.word32(ctx->b);
    w.word32(ctx->c);
    w.word32(ctx->d);
    w.word32(ctx->count_lo);
    w.word32(ctx->count_hi);
    w.bytes(ctx->block);
    return 0;
}

int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text) {
    state_reader r;
    // 70 items are the 4 state words, 2 count halves and 64 block bytes.
    if (!r.open(text, 70)) return -1;
    // Parsing into a local means a rejected text leaves *ctx as it was.
    pl_md5_ctx t;
    t.a = r.word32();
    t.b = r.word32();
    t.c = r.word32();
    t.d = r.word32();
    t.count_lo = r.word32();
    t.count_hi = r.word32();
    // After the first bad item, later reads give 0 and ok() stays false, so one check after all
    // reads covers every item.
    r.bytes(t.block);
    // Only whole bytes are ever fed, so a bit count that is no multiple of 8 is no state.
    if (!r.ok() || (t.count_lo & 7) != 0) return -1;
    *ctx = t;
    return 0;
}

void pl_md5(const void *data, size_t len, uint8_t *digest) {
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, digest);
}

void pl_md5_str(const char *text, char *out) {
    out[0] = '\0';
    // A null or empty text yields "", not the digest of zero bytes.
    if (text == nullptr || text[0] == '\0') return;
    uint8_t digest[PL_MD5_DIGEST_SIZE];
    pl_md5(text, strlen(text), digest);
    // The output takes 32 hex characters plus the NUL: 33 bytes.
    str_bin_to_hex(digest, PL_MD5_DIGEST_SIZE, out, 2 * PL_MD5_DIGEST_SIZE + 1);
}

int pl_md5_file(const char *path, uint8_t *digest) {
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    auto feed = [](void *arg, const uint8_t *piece, size_t len) {
        pl_md5_update(static_cast<pl_md5_ctx *>(arg), piece, len);
    };
    // On failure the partly fed context is dropped and digest is not touched.
    if (pl_hash::feed_file(path, feed, &ctx) != 0) return -1;
    pl_md5_final(&ctx, digest);
    return 0;
}

int pl_md5_file_str(const char *path, char *out) {
    // out is cleared first, so every failure path returns "".
    out[0] = '\0';
    uint8_t digest[PL_MD5_DIGEST_SIZE];
    if (pl_md5_file(path, digest) != 0) return -1;
    str_bin_to_hex(digest, PL_MD5_DIGEST_SIZE, out, 2 * PL_MD5_DIGEST_SIZE + 1);
    return 0;
}
