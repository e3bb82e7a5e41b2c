// The RC4 stream cipher: key schedule and keystream XOR.
#include "libpal/hash/rc4.h"

#include <utility>

#include "libpal/os/os_assert.h"

// Builds the permutation from the identity: for each of the 256 positions, j moves by the current
// entry plus the next key byte, and entries i and j swap. The key repeats, so with a 5-byte key
// position 7 uses k[2]. uint8_t arithmetic keeps j in 0..255.
void pl_rc4_init(pl_rc4_ctx *ctx, const void *key, size_t key_len) {
    PL_CHK_ASSERT_VOID(ctx && key && key_len > 0);
    const auto *k = static_cast<const uint8_t *>(key);
    for (int i = 0; i < 256; ++i) ctx->state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + ctx->state[i] + k[i % key_len]);
        std::swap(ctx->state[i], ctx->state[j]);
    }
    ctx->x = 0;
    ctx->y = 0;
}

void pl_rc4_crypt(pl_rc4_ctx *ctx, const void *in, void *out, size_t n) {
    const auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);
    uint8_t *s = ctx->state;
    uint8_t i = 0, j = 0;
    for (size_t k = 0; k < n; ++k) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        // Each output byte is the entry at index s[i] + s[j] mod 256, read after the swap, XORed
        // with the input byte.
        dst[k] = src[k] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
}
