// The libcurl calls whose form depends on the release we build against, in one place.
//
// Built against 7.88 (Debian 12); everything here exists from 7.85 on and in the 8.x line.
// The URL driver calls nothing newer than 7.88.
#pragma once

#include <curl/curl.h>

#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or newer is needed: protocols are named by text"
#endif

// The libcurl functions the URL driver calls, typed by libcurl's header, bound when the first
// URL opens (curl_global_once in bd_curl.cpp): libcurl and the libraries behind it are loaded
// only by a run that needs them. Calls go through g_curl; setopt and getinfo lose the header's
// compile-time check of the value's type.
struct curl_fns {
    decltype(&curl_global_init) global_init;
    decltype(&curl_global_cleanup) global_cleanup;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_pause) easy_pause;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_strerror) multi_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};
extern curl_fns g_curl;

// The protocols a transfer may use and those a redirect may lead to, as comma-separated
// scheme names ("http,https"). The bit masks these replace are deprecated since 7.85.
inline CURLcode jt_curl_protocols(CURL *curl, const char *allowed, const char *redirects) {
    CURLcode rc = g_curl.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed);
    if (rc == CURLE_OK) rc = g_curl.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirects);
    return rc;
}

// Servers are verified against the certificates of ca_file and nothing else: no directory of
// the build's default. Every TLS back end of these builds (OpenSSL here, mbedTLS elsewhere)
// reads a CA file, so it is always set; none of them is Schannel, which would use the
// system's store instead.
inline CURLcode jt_curl_ca_file(CURL *curl, const char *ca_file) {
    CURLcode rc = g_curl.easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    if (rc == CURLE_OK) rc = g_curl.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    return rc;
}

// The length of the body the server announced, -1 when it gave none. The double-valued form
// is deprecated since 7.55.
inline CURLcode jt_curl_content_length(CURL *curl, int64_t *len) {
    curl_off_t n = -1;
    const CURLcode rc = g_curl.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    *len = rc == CURLE_OK ? static_cast<int64_t>(n) : -1;
    return rc;
}
