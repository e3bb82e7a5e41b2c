// The RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_rc4_ctx {
    uint8_t state[256];  // the permutation
    uint32_t x, y;       // set to 0 by pl_rc4_init
};

// The key schedule over key_len bytes (at least 1; the key repeats).
void pl_rc4_init(pl_rc4_ctx *ctx, const void *key, size_t key_len);
// XORs n bytes with the keystream (out may equal in). Each call starts its keystream with
// both indices at 0 over the permutation as the previous call left it; key a fresh state
// with pl_rc4_init before each message to get standard RC4 from the start of the stream.
void pl_rc4_crypt(pl_rc4_ctx *ctx, const void *in, void *out, size_t n);
