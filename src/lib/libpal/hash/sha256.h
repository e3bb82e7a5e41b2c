// SHA-256 (FIPS 180-4): streaming context, resumable state text and one-shot.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SHA256_DIGEST_SIZE = 32;

// The running state; the field order is also the order of its state text.
struct pl_sha256_ctx {
    uint64_t count;  // bits fed so far
    uint32_t h[8];
    uint32_t fill;  // bytes waiting in block, below 64
    uint8_t block[64];
};
static_assert(sizeof(pl_sha256_ctx) == 112);

void pl_sha256_init(pl_sha256_ctx *ctx);
// Feeds len bytes (any length; 0 does nothing).
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len);
// Pads and writes the 32-byte digest. A context is finished once.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t *digest);
// State text of 74 items (count, h0..h7, fill, 64 block bytes); see pl_md5_get_ctx.
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *out, size_t size);
// 0, or -1 with the context untouched when the text is not a SHA-256 state (wrong items,
// a fill of 64 or more, or a fill that disagrees with the count).
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
void pl_sha256(const void *data, size_t len, uint8_t *digest);
