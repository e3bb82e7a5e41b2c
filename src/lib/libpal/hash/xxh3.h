// XXH3-128 over the xxHash library: streaming state, resumable state text and one-shot.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_XXH3_128_DIGEST_SIZE = 16;
constexpr size_t PL_XXH3_128_STATE_SIZE = 576;

// The library's streaming state as opaque bytes (64-byte aligned, 576 bytes).
struct alignas(64) pl_xxh3_128_ctx {
    unsigned char state[PL_XXH3_128_STATE_SIZE];
};

// A new reset state (from os_malloc0_align), or null when memory runs out.
pl_xxh3_128_ctx *pl_xxh3_128_new();
void pl_xxh3_128_free(pl_xxh3_128_ctx *ctx);
void pl_xxh3_128_update(pl_xxh3_128_ctx *ctx, const void *data, size_t len);
// Writes the 16-byte digest in the library's canonical (big-endian) order.
void pl_xxh3_128_final(pl_xxh3_128_ctx *ctx, uint8_t *digest);
// The state as 1152 lower-case hexadecimal characters (out needs 1153 bytes). The library's
// pointer to its secret is written as zero, so the text holds no address and is valid in any
// process. 0, or -1 (logged) when out is too small.
int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx *ctx, char *out, size_t size);
// Reads a state text back: 0, or -1 (context untouched) for a text that is not a state of
// this library layout (bad hexadecimal, wrong length, fields no reset state can reach).
int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx *ctx, const char *text);
void pl_xxh3_128(const void *data, size_t len, uint8_t *digest);
