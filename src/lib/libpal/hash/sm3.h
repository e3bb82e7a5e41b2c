// SM3 (GB/T 32905-2016): streaming context, resumable state text and one-shot.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_SM3_DIGEST_SIZE = 32;

// The running state; the field order is also the order of its state text.
struct pl_sm3_ctx {
    uint32_t count_lo, count_hi;  // bytes fed so far; count % 64 bytes wait in block
    uint32_t v[8];
    uint8_t block[64];
};
static_assert(sizeof(pl_sm3_ctx) == 104);

void pl_sm3_init(pl_sm3_ctx *ctx);
// Feeds len bytes (any length; 0 does nothing).
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len);
// Pads and writes the 32-byte digest. A context is finished once.
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t *digest);
// State text of 74 items (count low, high, v0..v7, 64 block bytes); see pl_md5_get_ctx.
int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *out, size_t size);
// 0, or -1 with the context untouched when the text is not an SM3 state.
int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
void pl_sm3(const void *data, size_t len, uint8_t *digest);
