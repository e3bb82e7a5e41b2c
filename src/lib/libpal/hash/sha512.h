// SHA-512 (FIPS 180-4): streaming context, resumable state text and one-shot.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA512_DIGEST_SIZE = 64;

// The running state; the field order is also the order of its state text.
struct pl_sha512_ctx {
    uint64_t h[8];
    uint64_t count_lo, count_hi;  // bits fed so far; (count_lo / 8) % 128 bytes wait in block
    uint8_t block[128];
};
static_assert(sizeof(pl_sha512_ctx) == 208);

// Sets the initial values; a null context is ignored.
void pl_sha512_init(pl_sha512_ctx *ctx);
// Feeds len bytes (any length; 0 does nothing).
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len);
// Pads and writes the 64-byte digest; the h words are left in big-endian byte order, so the
// context is finished.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t *digest);
// State text of 138 items (h0..h7, count low, high, 128 block bytes); see pl_md5_get_ctx.
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *out, size_t size);
// 0, or -1 with the context untouched when the text is not a SHA-512 state.
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
void pl_sha512(const void *data, size_t len, uint8_t *digest);
