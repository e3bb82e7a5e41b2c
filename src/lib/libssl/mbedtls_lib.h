// The mbedTLS functions the TLS code calls, loaded with the library when TLS is first used: a
// run without TLS does not pay for loading libmbedtls, libmbedx509 and libmbedcrypto.
#pragma once

#include <mbedtls/version.h>  // MBEDTLS_VERSION_NUMBER; includes the configuration header

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <mbedtls/build_info.h>
#else
#include <mbedtls/config.h>
#endif

#include <mbedtls/chachapoly.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#if MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_AESNI_C)
#include <mbedtls/aesni.h>
#endif

// Each slot typed as the library's header declares the function named after "mbedtls_".
struct mbedtls_fns {
    decltype(&mbedtls_ssl_init) ssl_init;
    decltype(&mbedtls_ssl_free) ssl_free;
    decltype(&mbedtls_ssl_setup) ssl_setup;
    decltype(&mbedtls_ssl_session_reset) ssl_session_reset;
    decltype(&mbedtls_ssl_set_hostname) ssl_set_hostname;
    decltype(&mbedtls_ssl_set_verify) ssl_set_verify;
    decltype(&mbedtls_ssl_set_bio) ssl_set_bio;
    decltype(&mbedtls_ssl_handshake) ssl_handshake;
    decltype(&mbedtls_ssl_get_version) ssl_get_version;
    decltype(&mbedtls_ssl_get_ciphersuite) ssl_get_ciphersuite;
    decltype(&mbedtls_ssl_get_verify_result) ssl_get_verify_result;
    decltype(&mbedtls_ssl_read) ssl_read;
    decltype(&mbedtls_ssl_write) ssl_write;
    decltype(&mbedtls_ssl_close_notify) ssl_close_notify;
    decltype(&mbedtls_ssl_config_init) ssl_config_init;
    decltype(&mbedtls_ssl_config_free) ssl_config_free;
    decltype(&mbedtls_ssl_config_defaults) ssl_config_defaults;
    decltype(&mbedtls_ssl_conf_ciphersuites) ssl_conf_ciphersuites;
    decltype(&mbedtls_ssl_conf_rng) ssl_conf_rng;
    decltype(&mbedtls_ssl_conf_ca_chain) ssl_conf_ca_chain;
    decltype(&mbedtls_ssl_conf_authmode) ssl_conf_authmode;
    decltype(&mbedtls_ssl_conf_own_cert) ssl_conf_own_cert;
    decltype(&mbedtls_ssl_conf_dhm_min_bitlen) ssl_conf_dhm_min_bitlen;
#if MBEDTLS_VERSION_NUMBER < 0x03000000
    decltype(&mbedtls_ssl_conf_min_version) ssl_conf_min_version;
    decltype(&mbedtls_ssl_conf_curves) ssl_conf_curves;
#else
    decltype(&mbedtls_ssl_conf_groups) ssl_conf_groups;
#endif
    decltype(&mbedtls_ssl_list_ciphersuites) ssl_list_ciphersuites;
    decltype(&mbedtls_ssl_get_ciphersuite_name) ssl_get_ciphersuite_name;
    decltype(&mbedtls_ecp_grp_id_list) ecp_grp_id_list;
    decltype(&mbedtls_ecp_curve_info_from_grp_id) ecp_curve_info_from_grp_id;
    decltype(&mbedtls_ctr_drbg_init) ctr_drbg_init;
    decltype(&mbedtls_ctr_drbg_free) ctr_drbg_free;
    decltype(&mbedtls_ctr_drbg_seed) ctr_drbg_seed;
    decltype(&mbedtls_ctr_drbg_random) ctr_drbg_random;
    decltype(&mbedtls_entropy_init) entropy_init;
    decltype(&mbedtls_entropy_free) entropy_free;
    decltype(&mbedtls_entropy_func) entropy_func;
    decltype(&mbedtls_x509_crt_init) x509_crt_init;
    decltype(&mbedtls_x509_crt_free) x509_crt_free;
    decltype(&mbedtls_x509_crt_parse_file) x509_crt_parse_file;
    decltype(&mbedtls_x509_crt_verify_info) x509_crt_verify_info;
    decltype(&mbedtls_pk_init) pk_init;
    decltype(&mbedtls_pk_free) pk_free;
    decltype(&mbedtls_pk_parse_keyfile) pk_parse_keyfile;
    decltype(&mbedtls_gcm_init) gcm_init;
    decltype(&mbedtls_gcm_free) gcm_free;
    decltype(&mbedtls_gcm_setkey) gcm_setkey;
    decltype(&mbedtls_gcm_crypt_and_tag) gcm_crypt_and_tag;
    decltype(&mbedtls_chachapoly_init) chachapoly_init;
    decltype(&mbedtls_chachapoly_free) chachapoly_free;
    decltype(&mbedtls_chachapoly_setkey) chachapoly_setkey;
    decltype(&mbedtls_chachapoly_encrypt_and_tag) chachapoly_encrypt_and_tag;
    decltype(&mbedtls_rsa_public) rsa_public;
    decltype(&mbedtls_rsa_private) rsa_private;
    decltype(&mbedtls_rsa_get_len) rsa_get_len;
    decltype(&mbedtls_platform_zeroize) platform_zeroize;
    decltype(&mbedtls_strerror) strerror;
#if MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_AESNI_C)
    decltype(&mbedtls_aesni_has_support) aesni_has_support;
#endif
};

// Filled by the first successful mbedtls_lib_load; read only after it.
extern mbedtls_fns g_mbedtls;

// Loads libmbedtls (and the two libraries behind it) on the first call, from any thread, and
// binds g_mbedtls; a failed load is not tried again. 0, or -1 with *why (when why is given)
// pointing at the reason, which names the library (a text that lives as long as the process).
int mbedtls_lib_load(const char **why = nullptr);
