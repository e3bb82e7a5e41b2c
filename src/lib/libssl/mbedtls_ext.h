// Small functions beside the TLS library: the ciphersuite names to the log, a random-byte
// callback for it over the kernel's generator, and RSA with PKCS#1 v1.5 padding (type 2 for
// the public-key encryption, type 1 for the private-key one) for callers that hold an mbedTLS
// RSA context.
//
// The RSA operations take moduli of at most 512 bytes (4096 bits) and refuse longer ones with
// -1. Both decryptions want an input of exactly the modulus length and check the padding
// without branching on its bytes: every bad layout gives the same -1, so an answer does not
// tell which part of the padding was wrong.
#pragma once

#include <cstddef>

struct mbedtls_rsa_context;

// Logs every ciphersuite name the TLS library offers, in its order of preference, as "[name]"
// at dbg level with the tag "tag".
void mbedtls_ssl_ciphersuite_dump();

// The TLS library's random callback: fills out with len bytes of the kernel's generator. ctx
// is not used. 0, or an mbedTLS error code when the kernel cannot deliver.
int pl_rand_fill(void *ctx, unsigned char *out, size_t len);

// Encryptions: in (in_len at most k - 11 bytes, k the modulus length) padded and raised with
// the public key (type 2, random non-zero padding) or the private key (type 1, 0xFF padding,
// blinded with pl_rand_fill). *out_len must be at least k; on success it is set to k and out
// holds k bytes. 0, -1 for refused lengths, else the mbedTLS error of the key operation.
int rsa_public_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                       const unsigned char *in, size_t in_len);
int rsa_private_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                        const unsigned char *in, size_t in_len);

// Decryptions: in must hold exactly k bytes and *out_len be at least k. The block raised with
// the public key must carry type 1 (0xFF padding), the one raised with the private key type 2
// (non-zero padding), each with at least 8 padding bytes before the zero separator. On success
// the message is copied to out and *out_len set to its length. 0, -1 for refused lengths or a
// bad layout, else the mbedTLS error of the key operation.
int rsa_public_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                       const unsigned char *in, size_t in_len);
int rsa_private_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len,
                        const unsigned char *in, size_t in_len);
