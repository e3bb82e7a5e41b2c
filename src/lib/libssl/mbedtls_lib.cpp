// Loading mbedTLS when TLS is first used, and its function table.
#include "libssl/mbedtls_lib.h"

#include <mutex>

#include "libpal/os/os_dlopen.h"

// Has static storage, so every slot starts null; the functions in this library call
// mbedtls_lib_load before they read a slot.
mbedtls_fns g_mbedtls;

namespace {

// libmbedtls needs libmbedx509 and libmbedcrypto: the loader brings them, and lookups in the
// handle reach them.
os_dl_lib g_lib{.file = "libmbedtls.so.14"};
// Guards the one run of load. g_lib.handle and g_lib.why are written inside it, and
// mbedtls_lib_load then reads them from any thread without a lock.
std::once_flag g_once;

// Runs under g_once only. It pairs each slot of the table with the library symbol of the same name
// after "mbedtls_" and hands the list and g_lib to os_dl_load.
void load() {
    mbedtls_fns &f = g_mbedtls;
    // The #if branches match those in mbedtls_fns, so each slot the struct has for the build's
    // mbedTLS version also has an entry here. Versions below 3 add min_version, curves and, with
    // AES-NI, aesni_has_support; version 3 and above add groups instead.
    const os_dl_sym syms[] = {
        OS_DL_SYM(f.ssl_init, mbedtls_ssl_init),
        OS_DL_SYM(f.ssl_free, mbedtls_ssl_free),
        OS_DL_SYM(f.ssl_setup, mbedtls_ssl_setup),
        OS_DL_SYM(f.ssl_session_reset, mbedtls_ssl_session_reset),
        OS_DL_SYM(f.ssl_set_hostname, mbedtls_ssl_set_hostname),
        OS_DL_SYM(f.ssl_set_verify, mbedtls_ssl_set_verify),
        OS_DL_SYM(f.ssl_set_bio, mbedtls_ssl_set_bio),
        OS_DL_SYM(f.ssl_handshake, mbedtls_ssl_handshake),
        OS_DL_SYM(f.ssl_get_version, mbedtls_ssl_get_version),
        OS_DL_SYM(f.ssl_get_ciphersuite, mbedtls_ssl_get_ciphersuite),
        OS_DL_SYM(f.ssl_get_verify_result, mbedtls_ssl_get_verify_result),
        OS_DL_SYM(f.ssl_read, mbedtls_ssl_read),
        OS_DL_SYM(f.ssl_write, mbedtls_ssl_write),
        OS_DL_SYM(f.ssl_close_notify, mbedtls_ssl_close_notify),
        OS_DL_SYM(f.ssl_config_init, mbedtls_ssl_config_init),
        OS_DL_SYM(f.ssl_config_free, mbedtls_ssl_config_free),
        OS_DL_SYM(f.ssl_config_defaults, mbedtls_ssl_config_defaults),
        OS_DL_SYM(f.ssl_conf_ciphersuites, mbedtls_ssl_conf_ciphersuites),
        OS_DL_SYM(f.ssl_conf_rng, mbedtls_ssl_conf_rng),
        OS_DL_SYM(f.ssl_conf_ca_chain, mbedtls_ssl_conf_ca_chain),
        OS_DL_SYM(f.ssl_conf_authmode, mbedtls_ssl_conf_authmode),
        OS_DL_SYM(f.ssl_conf_own_cert, mbedtls_ssl_conf_own_cert),
        OS_DL_SYM(f.ssl_conf_dhm_min_bitlen, mbedtls_ssl_conf_dhm_min_bitlen),
#if MBEDTLS_VERSION_NUMBER < 0x03000000
        OS_DL_SYM(f.ssl_conf_min_version, mbedtls_ssl_conf_min_version),
        OS_DL_SYM(f.ssl_conf_curves, mbedtls_ssl_conf_curves),
#else
        OS_DL_SYM(f.ssl_conf_groups, mbedtls_ssl_conf_groups),
#endif
        OS_DL_SYM(f.ssl_list_ciphersuites, mbedtls_ssl_list_ciphersuites),
        OS_DL_SYM(f.ssl_get_ciphersuite_name, mbedtls_ssl_get_ciphersuite_name),
        OS_DL_SYM(f.ecp_grp_id_list, mbedtls_ecp_grp_id_list),
        OS_DL_SYM(f.ecp_curve_info_from_grp_id, mbedtls_ecp_curve_info_from_grp_id),
        OS_DL_SYM(f.ctr_drbg_init, mbedtls_ctr_drbg_init),
        OS_DL_SYM(f.ctr_drbg_free, mbedtls_ctr_drbg_free),
        OS_DL_SYM(f.ctr_drbg_seed, mbedtls_ctr_drbg_seed),
        OS_DL_SYM(f.ctr_drbg_random, mbedtls_ctr_drbg_random),
        OS_DL_SYM(f.entropy_init, mbedtls_entropy_init),
        OS_DL_SYM(f.entropy_free, mbedtls_entropy_free),
        OS_DL_SYM(f.entropy_func, mbedtls_entropy_func),
        OS_DL_SYM(f.x509_crt_init, mbedtls_x509_crt_init),
        OS_DL_SYM(f.x509_crt_free, mbedtls_x509_crt_free),
        OS_DL_SYM(f.x509_crt_parse_file, mbedtls_x509_crt_parse_file),
        OS_DL_SYM(f.x509_crt_verify_info, mbedtls_x509_crt_verify_info),
        OS_DL_SYM(f.pk_init, mbedtls_pk_init),
        OS_DL_SYM(f.pk_free, mbedtls_pk_free),
        OS_DL_SYM(f.pk_parse_keyfile, mbedtls_pk_parse_keyfile),
        OS_DL_SYM(f.gcm_init, mbedtls_gcm_init),
        OS_DL_SYM(f.gcm_free, mbedtls_gcm_free),
        OS_DL_SYM(f.gcm_setkey, mbedtls_gcm_setkey),
        OS_DL_SYM(f.gcm_crypt_and_tag, mbedtls_gcm_crypt_and_tag),
        OS_DL_SYM(f.chachapoly_init, mbedtls_chachapoly_init),
        OS_DL_SYM(f.chachapoly_free, mbedtls_chachapoly_free),
        OS_DL_SYM(f.chachapoly_setkey, mbedtls_chachapoly_setkey),
        OS_DL_SYM(f.chachapoly_encrypt_and_tag, mbedtls_chachapoly_encrypt_and_tag),
        OS_DL_SYM(f.rsa_public, mbedtls_rsa_public),
        OS_DL_SYM(f.rsa_private, mbedtls_rsa_private),
        OS_DL_SYM(f.rsa_get_len, mbedtls_rsa_get_len),
        OS_DL_SYM(f.platform_zeroize, mbedtls_platform_zeroize),
        OS_DL_SYM(f.strerror, mbedtls_strerror),
#if MBEDTLS_VERSION_NUMBER < 0x03000000 && defined(MBEDTLS_AESNI_C)
        OS_DL_SYM(f.aesni_has_support, mbedtls_aesni_has_support),
#endif
    };
    // The result is not taken here. mbedtls_lib_load tells success from g_lib.handle alone, so a
    // later call sees the same outcome without running load again.
    os_dl_load(&g_lib, syms);
}

}  // namespace

// Any number of callers may arrive at once. The first runs load and the others wait inside
// call_once until it returns, so none reads a half-bound table.
int mbedtls_lib_load(const char **why) {
    // The table is written inside the once only, before any caller reads it.
    std::call_once(g_once, load);
    // A non-null handle means success. The same answer holds for the first call and for every
    // later one, since load never runs twice.
    if (g_lib.handle != nullptr) return 0;
    // The reason comes from g_lib, whose text lives as long as the process. A caller may keep the
    // pointer.
    if (why != nullptr) *why = g_lib.why;
    return -1;
}
