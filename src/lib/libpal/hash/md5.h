// MD5 (RFC 1321): streaming context, resumable state text, one-shot and file helpers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_MD5_DIGEST_SIZE = 16;

// The running state; the field order is also the order of its state text.
struct pl_md5_ctx {
    uint32_t a, b, c, d;
    uint32_t count_lo, count_hi;  // bits fed so far; (count_lo / 8) % 64 bytes wait in block
    uint8_t block[64];
};
static_assert(sizeof(pl_md5_ctx) == 88);

// Zero-fills the context and sets the initial values.
void pl_md5_init(pl_md5_ctx *ctx);
// Feeds len bytes (any length; 0 does nothing).
void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len);
// Pads, writes the 16-byte digest and zero-fills the context. A context is finished once.
void pl_md5_final(pl_md5_ctx *ctx, uint8_t *digest);
// Writes the state text (70 items: a, b, c, d, count low, high, 64 block bytes) into out.
// The buffer must hold the whole text (4096 bytes always do); a smaller one is a fatal stop.
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *out, size_t size);
// Reads a state text back: 0, or -1 with the context untouched when the text is not one.
int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);
void pl_md5(const void *data, size_t len, uint8_t *digest);

// MD5 of a NUL-terminated text as 32 lower-case hexadecimal characters (out: 33 bytes);
// an empty text gives an empty out.
void pl_md5_str(const char *text, char *out);
// MD5 of a whole file read through the platform file layer: 0, or -1 when the file does not
// open or a read fails (digest then not written).
int pl_md5_file(const char *path, uint8_t *digest);
// The same as 32 lower-case hexadecimal characters (out: 33 bytes); out is "" on failure (-1).
int pl_md5_file_str(const char *path, char *out);
