// SHA-1 (FIPS 180-4): streaming context, resumable state text and one-shot.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA1_DIGEST_SIZE = 20;

// The running state; the field order is also the order of its state text.
struct alignas(8) pl_sha1_ctx {
    uint32_t h[5];
    uint32_t count_lo, count_hi;  // bits fed so far; (count_lo / 8) % 64 bytes wait in block
    uint8_t block[64];
};
static_assert(sizeof(pl_sha1_ctx) == 96);

void pl_sha1_init(pl_sha1_ctx *ctx);
// Feeds len bytes (any length; 0 does nothing).
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len);
// Pads, writes the 20-byte digest and zero-fills the context. A context is finished once.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t *digest);
// State text of 71 items (h0..h4, count low, high, 64 block bytes); see pl_md5_get_ctx.
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *out, size_t size);
// 0, or -1 with the context untouched when the text is not a SHA-1 state.
int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
void pl_sha1(const void *data, size_t len, uint8_t *digest);
