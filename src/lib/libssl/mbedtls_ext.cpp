// Ciphersuite dump, the kernel-random callback and PKCS#1 v1.5 RSA over mbedTLS's raw key
// operations.
#include "libssl/mbedtls_ext.h"

#include <cstdint>
#include <cstring>

#include "libssl/mbedtls_compat.h"  // first: the mbedTLS configuration

#include "liblog/liblog.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"

namespace {

// The largest modulus in bytes: the block of every operation lives on the stack.
constexpr size_t k_block_max = 512;
// 00 type <padding> 00 around the message, with at least 8 padding bytes.
constexpr size_t k_min_padding = 8;
constexpr size_t k_overhead = k_min_padding + 3;

enum : unsigned char {
    k_type_private = 1,  // raised with the private key: 0xFF padding
    k_type_public = 2,   // raised with the public key: random non-zero padding
};

// The key operation of a block type: private for type 1, public for type 2 when encrypting;
// the other way round when decrypting.
int raise(mbedtls_rsa_context *rsa, bool with_private, const unsigned char *in,
          unsigned char *out) {
    return with_private ? g_mbedtls.rsa_private(rsa, pl_rand_fill, nullptr, in, out)
                        : g_mbedtls.rsa_public(rsa, in, out);
}

// Fills the padding with random non-zero bytes; a zero byte is drawn again.
int random_nonzero(unsigned char *p, size_t n) {
    if (int r = pl_rand_fill(nullptr, p, n); r != 0) return r;
    for (size_t i = 0; i < n; ++i) {
        while (p[i] == 0) {
            if (int r = pl_rand_fill(nullptr, p + i, 1); r != 0) return r;
        }
    }
    return 0;
}

int encrypt(mbedtls_rsa_context *rsa, unsigned char type, unsigned char *out, size_t *out_len,
            const unsigned char *in, size_t in_len) {
    PL_CHK_ASSERT_TAG(
        rsa != nullptr && out != nullptr && out_len != nullptr && (in != nullptr || in_len == 0),
        "rsa && out && olen && in", "ssl", -1);
    // A context made elsewhere: the table may not be bound yet.
    if (mbedtls_lib_load() != 0) return -1;
    const size_t k = g_mbedtls.rsa_get_len(rsa);
    if (k > k_block_max || in_len > k || k - in_len < k_overhead || *out_len < k) return -1;

    unsigned char block[k_block_max];
    const size_t ps = k - in_len - 3;
    block[0] = 0;
    block[1] = type;
    int r = 0;
    if (type == k_type_public)
        r = random_nonzero(block + 2, ps);
    else
        memset(block + 2, 0xFF, ps);
    if (r == 0) {
        block[2 + ps] = 0;
        if (in_len != 0) memcpy(block + 3 + ps, in, in_len);
        r = raise(rsa, type == k_type_private, block, out);
    }
    g_mbedtls.platform_zeroize(block, sizeof(block));
    if (r == 0) *out_len = k;
    return r;
}

// 1 when b is 0, else 0, without a branch (b is a byte).
unsigned is_zero(unsigned b) {
    return ((b - 1) >> 8) & 1;
}

int decrypt(mbedtls_rsa_context *rsa, unsigned char type, unsigned char *out, size_t *out_len,
            const unsigned char *in, size_t in_len) {
    PL_CHK_ASSERT_TAG(rsa != nullptr && out != nullptr && out_len != nullptr && in != nullptr,
                      "rsa && out && olen && in", "ssl", -1);
    if (mbedtls_lib_load() != 0) return -1;
    const size_t k = g_mbedtls.rsa_get_len(rsa);
    // The key operation reads k bytes and writes k bytes into the block.
    if (k > k_block_max || k < k_overhead || in_len != k || *out_len < k) return -1;

    unsigned char block[k_block_max];
    if (int r = raise(rsa, type == k_type_public, in, block); r != 0) {
        g_mbedtls.platform_zeroize(block, sizeof(block));
        return r;
    }
    // One pass over every byte whatever they hold: bad collects every fault, sep the position
    // of the first zero after the type byte, pad the bytes before it.
    unsigned bad = block[0] | (block[1] ^ type);
    unsigned looking = 1;
    size_t sep = 0;
    size_t pad = 0;
    for (size_t i = 2; i < k; ++i) {
        const unsigned b = block[i];
        const unsigned zero = is_zero(b);
        const unsigned hit = looking & zero;
        sep |= (size_t{0} - hit) & i;
        if (type == k_type_private) bad |= looking & (zero ^ 1) & (is_zero(b ^ 0xFF) ^ 1);
        looking &= zero ^ 1;
        pad += looking;
    }
    bad |= looking;
    bad |= static_cast<unsigned>((static_cast<uint64_t>(pad) - k_min_padding) >> 63);
    int r = -1;
    if (bad == 0) {
        const size_t n = k - sep - 1;
        memcpy(out, block + sep + 1, n);
        *out_len = n;
        r = 0;
    }
    g_mbedtls.platform_zeroize(block, sizeof(block));
    return r;
}

}  // namespace

void mbedtls_ssl_ciphersuite_dump() {
    if (mbedtls_lib_load() != 0) return;
    for (const int *id = g_mbedtls.ssl_list_ciphersuites(); *id != 0; ++id)
        PL_LOG(LOG2_DBG, "tag", "[%s]", g_mbedtls.ssl_get_ciphersuite_name(*id));
}

int pl_rand_fill(void *ctx, unsigned char *out, size_t len) {
    (void)ctx;
    // Padding and blinding must be unpredictable: the kernel's generator, never the fast one.
    return pl_random_secure(out, len) == 0 ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

int rsa_public_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                       const unsigned char *in, size_t in_len) {
    return encrypt(rsa, k_type_public, out, out_len, in, in_len);
}

int rsa_private_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                        const unsigned char *in, size_t in_len) {
    return encrypt(rsa, k_type_private, out, out_len, in, in_len);
}

int rsa_public_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                       const unsigned char *in, size_t in_len) {
    return decrypt(rsa, k_type_private, out, out_len, in, in_len);
}

int rsa_private_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                        const unsigned char *in, size_t in_len) {
    return decrypt(rsa, k_type_public, out, out_len, in, in_len);
}
