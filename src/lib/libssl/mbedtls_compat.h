// The differences between the mbedTLS 2.28 we build against and the 3.x line, in one place.
//
// The TLS code calls only functions that both lines have, or the wrappers below; it never
// reads or writes a field of an mbedTLS record (3.x makes them private). Every call goes
// through g_mbedtls (mbedtls_lib.h): the library is loaded when TLS is first used.
#pragma once

#include "libssl/mbedtls_lib.h"  // the configuration header, the headers and g_mbedtls

#if !(MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_AESNI_C)) && \
    (defined(__x86_64__) || defined(__i386__))
#include <sys/platform/x86.h>
#endif

using jt_rng_fn = int (*)(void *ctx, unsigned char *out, size_t len);

// Parses a private key file; 3.x takes the random generator (blinding of RSA keys).
inline int jt_pk_parse_keyfile(mbedtls_pk_context *pk, const char *path, const char *password,
                               jt_rng_fn f_rng, void *p_rng) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return g_mbedtls.pk_parse_keyfile(pk, path, password, f_rng, p_rng);
#else
    (void)f_rng;
    (void)p_rng;
    return g_mbedtls.pk_parse_keyfile(pk, path, password);
#endif
}

// Refuses every protocol below TLS 1.2 (2.28 also enables TLS 1.0 and 1.1 by default).
inline void jt_ssl_conf_min_tls12(mbedtls_ssl_config *conf) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    g_mbedtls.ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// The curves a configuration allows, as its setter takes them: group ids in 2.28, TLS group
// numbers in 3.x; a list ends with jt_curve_end.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
using jt_curve_id = uint16_t;
inline constexpr jt_curve_id jt_curve_end = 0;
inline jt_curve_id jt_curve_of(const mbedtls_ecp_curve_info *info) {
    return info->tls_id;
}
inline void jt_ssl_conf_curves(mbedtls_ssl_config *conf, const jt_curve_id *curves) {
    g_mbedtls.ssl_conf_groups(conf, curves);
}
#else
using jt_curve_id = mbedtls_ecp_group_id;
inline constexpr jt_curve_id jt_curve_end = MBEDTLS_ECP_DP_NONE;
inline jt_curve_id jt_curve_of(const mbedtls_ecp_curve_info *info) {
    return info->grp_id;
}
inline void jt_ssl_conf_curves(mbedtls_ssl_config *conf, const jt_curve_id *curves) {
    g_mbedtls.ssl_conf_curves(conf, curves);
}
#endif

// True when the library runs AES-GCM on the CPU's AES and carry-less multiply instructions
// (then faster than ChaCha20-Poly1305). 3.x keeps its own check internal: the CPU is asked.
inline bool jt_aes_gcm_in_hardware() {
#if MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_AESNI_C)
    return g_mbedtls.aesni_has_support(MBEDTLS_AESNI_AES) != 0 &&
           g_mbedtls.aesni_has_support(MBEDTLS_AESNI_CLMUL) != 0;
#elif defined(__x86_64__) || defined(__i386__)
    return CPU_FEATURE_ACTIVE(AES) && CPU_FEATURE_ACTIVE(PCLMULQDQ);
#else
    return false;
#endif
}

// The subject alternative names of a certificate, every kind of entry with its tag.
inline const mbedtls_x509_sequence *jt_x509_crt_alt_names(const mbedtls_x509_crt *crt) {
    return &crt->subject_alt_names;
}
