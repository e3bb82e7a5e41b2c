// TLS over a channel's TCP socket with mbedTLS: configurations, handshakes, record transfers.
#include "libssl/polarssl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "libssl/mbedtls_compat.h"  // first: the mbedTLS configuration

#include <mbedtls/asn1.h>

#include "libjtcli/client.h"
#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_sock.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

#define SSL_LOG(level, ...) \
    log2_printf(nullptr, (level), "sslcli", __FILE__, __LINE__, __func__, __VA_ARGS__)

// What the client and the server configurations share: the random generator over the entropy
// source, and the TLS settings that use it.
struct ssl_base_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
};

struct ssl_cli_conf {
    ssl_base_conf base;
    mbedtls_x509_crt ca;
    int ca_status;  // 0 or more: the CA file was read; else the mbedTLS error of the attempt
    char ca_file[4096];
};

struct ssl_srv_conf {
    ssl_base_conf base;
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
};

namespace {

// Personalization texts of the random generators (any fixed bytes do).
constexpr unsigned char k_cli_pers[10] = {'j', 't', 'd', 'd', '_', 't', 'l', 's', 'c', 'l'};
constexpr unsigned char k_srv_pers[8] = {'j', 't', 'd', 'd', '_', 's', 'r', 'v'};
// TLS_RSA_WITH_AES_256_CBC_SHA, the forced one-suite list.
constexpr int k_forced_suite = 0x35;
constexpr int k_forced_suites[] = {k_forced_suite, 0};
constexpr size_t k_err_text_size = 512;

struct err_text {
    char text[k_err_text_size];
    explicit err_text(int code) { g_mbedtls.strerror(code, text, sizeof(text)); }
};

void ssl_ctx_free(mbedtls_ssl_context *ssl) {
    g_mbedtls.ssl_free(ssl);
    os_free_align(ssl);
}
using ssl_ptr = c_ptr<mbedtls_ssl_context, ssl_ctx_free>;
using cli_conf_ptr = c_ptr<ssl_cli_conf, ssl_cli_conf_free>;
using srv_conf_ptr = c_ptr<ssl_srv_conf, ssl_srv_conf_free>;

ssl_ptr new_context() {
    auto *ssl =
        static_cast<mbedtls_ssl_context *>(os_malloc0_align(sizeof(mbedtls_ssl_context), 8));
    if (ssl != nullptr) g_mbedtls.ssl_init(ssl);
    return ssl_ptr(ssl);
}

// Transport of a TLS context: the channel's socket reads and writes, bounded by its time-out.
// mbedTLS takes 0 from a read as the end of the stream and 0 from a write as success, so a
// transfer that timed out with nothing moved is "try again" instead (the record stays
// buffered and a later call resumes it). A read that ended otherwise with nothing (the peer
// closed or reset the connection) stays the end of the stream.
int bio_send(void *ctx, const unsigned char *data, size_t len) {
    const int n = net_sock_bio_write(static_cast<net_chan *>(ctx), data, len);
    return n == 0 && len != 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : n;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *chan = static_cast<net_chan *>(ctx);
    const int n = net_sock_bio_read(chan, buf, len);
    if (n == 0 && len != 0 && chan->peer_closed == 0 && chan->err.code == VERR_TIMEOUT) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    return n;
}

bool try_again(int r) {
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

bool timed_out(const net_chan *chan, uint64_t start) {
    return os_get_mono_ms() - start >= static_cast<uint64_t>(std::max(chan->read_timeout, 0));
}

// Moves len bytes record by record with op (g_mbedtls.ssl_write or g_mbedtls.ssl_read) until all
// went through or chan's read time-out passed since the start; the count. A TLS failure gives
// the count so far when bytes went through (they left or were taken out of their records),
// else -1.
template <typename Byte>
long record_loop(net_chan *chan, Byte *p, size_t len,
                 int (*op)(mbedtls_ssl_context *, Byte *, size_t), const char *name) {
    auto *ssl = static_cast<mbedtls_ssl_context *>(chan->ssl);
    const uint64_t start = os_get_mono_ms();
    size_t done = 0;
    while (done < len) {
        const int r = op(ssl, p + done, len - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && !try_again(r)) {
            SSL_LOG(LOG2_VERB, "%s = %d\n", name, r);
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (done < len && timed_out(chan, start)) break;
    }
    return static_cast<long>(done);
}

void base_init(ssl_base_conf *b) {
    g_mbedtls.ssl_config_init(&b->conf);
    g_mbedtls.ctr_drbg_init(&b->drbg);
    g_mbedtls.entropy_init(&b->entropy);
}

void base_free(ssl_base_conf *b) {
    g_mbedtls.ssl_config_free(&b->conf);
    g_mbedtls.ctr_drbg_free(&b->drbg);
    g_mbedtls.entropy_free(&b->entropy);
}

// Seeds the generator with the personalization text and sets the endpoint's defaults, the
// library's default suites, TLS 1.2 at least and the generator. false (logged) on failure.
template <size_t N>
bool base_setup(ssl_base_conf *b, int endpoint, const unsigned char (&pers)[N]) {
    if (g_mbedtls.ctr_drbg_seed(&b->drbg, g_mbedtls.entropy_func, &b->entropy, pers, N) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed\n");
        return false;
    }
    if (g_mbedtls.ssl_config_defaults(&b->conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed\n");
        return false;
    }
    g_mbedtls.ssl_conf_ciphersuites(&b->conf, g_mbedtls.ssl_list_ciphersuites());
    jt_ssl_conf_min_tls12(&b->conf);
    g_mbedtls.ssl_conf_rng(&b->conf, g_mbedtls.ctr_drbg_random, &b->drbg);
    return true;
}

// ---- Suites -------------------------------------------------------------------------------

// The smallest elliptic curve and Diffie-Hellman group a server may choose, in bits.
constexpr uint16_t k_min_curve_bits = 256;
constexpr unsigned k_min_dh_bits = 2048;

bool is_aes_gcm(int id) {
    const char *name = g_mbedtls.ssl_get_ciphersuite_name(id);
    return name != nullptr && strstr(name, "-AES-") != nullptr && strstr(name, "-GCM-") != nullptr;
}

// Whether the client offers a suite: a key exchange with ephemeral keys (ECDHE or DHE, signed
// by the server's certificate), so that a key learnt later opens no recorded session, and an
// AEAD cipher, AES-GCM or ChaCha20-Poly1305. TLS 1.3 suites, where the library has them, all
// exchange ephemeral keys.
bool is_offered(int id) {
    const char *name = g_mbedtls.ssl_get_ciphersuite_name(id);
    if (name == nullptr) return false;
    const std::string_view n(name);
    const bool ephemeral = n.starts_with("TLS-ECDHE-ECDSA-WITH-") ||
                           n.starts_with("TLS-ECDHE-RSA-WITH-") ||
                           n.starts_with("TLS-DHE-RSA-WITH-") || n.starts_with("TLS1-3-");
    const bool aead = n.find("-AES-128-GCM-") != std::string_view::npos ||
                      n.find("-AES-256-GCM-") != std::string_view::npos ||
                      n.find("-CHACHA20-POLY1305-") != std::string_view::npos;
    return ephemeral && aead;
}

// What the client offers, made once and kept for the life of the process: the suites of the
// library's default list that is_offered takes, in its order, and the same with the AES-GCM
// suites moved to the front (their order kept); the library's curves of at least
// k_min_curve_bits, in its order.
struct offer_lists {
    std::vector<int> suites;
    std::vector<int> aes_gcm_first;
    std::vector<jt_curve_id> curves;
    offer_lists() {
        for (const int *id = g_mbedtls.ssl_list_ciphersuites(); *id != 0; ++id)
            if (is_offered(*id)) suites.push_back(*id);
        std::copy_if(suites.begin(), suites.end(), std::back_inserter(aes_gcm_first), is_aes_gcm);
        std::copy_if(suites.begin(), suites.end(), std::back_inserter(aes_gcm_first),
                     [](int id) { return !is_aes_gcm(id); });
        suites.push_back(0);
        aes_gcm_first.push_back(0);
        for (const mbedtls_ecp_group_id *g = g_mbedtls.ecp_grp_id_list();
             *g != MBEDTLS_ECP_DP_NONE; ++g) {
            const mbedtls_ecp_curve_info *info = g_mbedtls.ecp_curve_info_from_grp_id(*g);
            if (info != nullptr && info->bit_size >= k_min_curve_bits)
                curves.push_back(jt_curve_of(info));
        }
        curves.push_back(jt_curve_end);
    }
};

const offer_lists &offers() {
    static const offer_lists lists;
    return lists;
}

// Nanoseconds of the fastest of three passes of op over a few TLS records' worth of bytes.
template <typename Op>
uint64_t best_ns(Op op) {
    uint64_t best = UINT64_MAX;
    for (int pass = 0; pass < 3; ++pass) {
        const uint64_t start = os_get_mono_ns();
        for (int record = 0; record < 4; ++record) op();
        best = std::min(best, os_get_mono_ns() - start);
    }
    return best;
}

// Whether this library's AES-GCM outruns its ChaCha20-Poly1305 here, measured once on 64 KiB
// each. The CPU's AES instructions alone do not decide it: mbedTLS 2.28 runs GCM one block
// at a time through them, which comes out slower than its portable ChaCha20 on a recent x86.
bool aes_gcm_measured_faster() {
    std::vector<unsigned char> in(16384, 0x5a);
    std::vector<unsigned char> out(in.size());
    const unsigned char key[32] = {1};
    const unsigned char iv[12] = {2};
    unsigned char tag[16];
    mbedtls_gcm_context gcm;
    g_mbedtls.gcm_init(&gcm);
    mbedtls_chachapoly_context chacha;
    g_mbedtls.chachapoly_init(&chacha);
    bool faster = false;
    if (g_mbedtls.gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256) == 0 &&
        g_mbedtls.chachapoly_setkey(&chacha, key) == 0) {
        const uint64_t gcm_ns = best_ns([&] {
            g_mbedtls.gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, in.size(), iv, sizeof(iv),
                                        nullptr, 0, in.data(), out.data(), sizeof(tag), tag);
        });
        const uint64_t chacha_ns = best_ns([&] {
            g_mbedtls.chachapoly_encrypt_and_tag(&chacha, in.size(), iv, nullptr, 0, in.data(),
                                                 out.data(), tag);
        });
        faster = gcm_ns < chacha_ns;
        SSL_LOG(LOG2_DBG, "aes-256-gcm %" PRIu64 " ns, chacha20-poly1305 %" PRIu64 " ns\n", gcm_ns,
                chacha_ns);
    }
    g_mbedtls.gcm_free(&gcm);
    g_mbedtls.chachapoly_free(&chacha);
    return faster;
}

// ---- Server names that are addresses ------------------------------------------------------

// A host given as an IPv4 or IPv6 address (brackets allowed), as the bytes of a certificate's
// IP entry; len 0 for a name.
struct ip_literal {
    unsigned char bytes[16];
    size_t len;
};

ip_literal ip_of(const char *host) {
    ip_literal ip{};
    char bare[INET6_ADDRSTRLEN + 1];
    const size_t n = strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        if (str_safecopy_n(bare, sizeof(bare), host + 1, n - 2) != 0) return ip;
        host = bare;
    }
    if (inet_pton(AF_INET, host, ip.bytes) == 1) {
        ip.len = 4;
    } else if (inet_pton(AF_INET6, host, ip.bytes) == 1) {
        ip.len = 16;
    }
    return ip;
}

// Verifies a server named by its address: mbedTLS compares DNS entries only, so no name is set
// for it and the server's own certificate (depth 0) must carry the address as an IP entry,
// byte for byte; anything else counts as a name that does not match.
int verify_ip(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
    if (depth != 0) return 0;
    const auto *ip = static_cast<const ip_literal *>(ctx);
    constexpr int k_ip_tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;
    for (const mbedtls_x509_sequence *s = jt_x509_crt_alt_names(crt); s != nullptr; s = s->next) {
        if (s->buf.tag == k_ip_tag && s->buf.p != nullptr && s->buf.len == ip->len &&
            memcmp(s->buf.p, ip->bytes, ip->len) == 0)
            return 0;
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// Why a handshake failed, in words for the user: the refusal of the server's certificate, or
// the library's text.
void handshake_reason(const mbedtls_ssl_context *ssl, int ret, const char *host,
                      const char *ca_file, char *why, size_t size) {
    if (why == nullptr || size == 0) return;
    why[0] = '\0';
    const uint32_t flags = g_mbedtls.ssl_get_verify_result(ssl);
    if (ret != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || flags == 0 || flags == UINT32_MAX) {
        if (ret == MBEDTLS_ERR_SSL_CONN_EOF) {
            str_safecopy_trunc(why, size, "the server closed the connection in the handshake");
        } else {
            str_sprintf_s2(why, size, "handshake failed: %s", err_text(ret).text);
        }
        return;
    }
    uint32_t rest = flags;
    auto add = [&](const char *text) {
        if (why[0] != '\0') str_safecat_trunc(why, size, "; ");
        str_safecat_trunc(why, size, text);
    };
    char part[k_err_text_size];
    if (rest & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
        str_sprintf_s2(part, sizeof(part), "certificate not signed by a CA in %s", ca_file);
        add(part);
        rest &= ~uint32_t{MBEDTLS_X509_BADCERT_NOT_TRUSTED};
    }
    if (rest & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
        str_sprintf_s2(part, sizeof(part), "certificate name does not match %s", host);
        add(part);
        rest &= ~uint32_t{MBEDTLS_X509_BADCERT_CN_MISMATCH};
    }
    if (rest != 0) {
        // The library's lines for the other reasons, joined.
        g_mbedtls.x509_crt_verify_info(part, sizeof(part), "", rest);
        for (char *nl; (nl = strchr(part, '\n')) != nullptr;) *nl = nl[1] != '\0' ? ';' : '\0';
        add(part);
    }
}

// ---- Configurations -----------------------------------------------------------------------

// Whether mbedTLS is loaded (loading it on the first call); a failure is logged.
bool lib_loaded() {
    const char *why = nullptr;
    if (mbedtls_lib_load(&why) == 0) return true;
    SSL_LOG(LOG2_ERR, "%s\n", why);
    return false;
}

ssl_cli_conf *make_cli_conf(const int *suites) {
    SSL_LOG(LOG2_VERB, "==>\n");
    if (!lib_loaded()) return nullptr;
    cli_conf_ptr c(static_cast<ssl_cli_conf *>(os_malloc0(sizeof(ssl_cli_conf))));
    if (!c) return nullptr;
    base_init(&c->base);
    g_mbedtls.x509_crt_init(&c->ca);
    if (!base_setup(&c->base, MBEDTLS_SSL_IS_CLIENT, k_cli_pers)) return nullptr;
    g_mbedtls.ssl_conf_ciphersuites(&c->base.conf, suites);
    jt_ssl_conf_curves(&c->base.conf, offers().curves.data());
    g_mbedtls.ssl_conf_dhm_min_bitlen(&c->base.conf, k_min_dh_bits);
    if (jt_conf_ca_file(c->ca_file, sizeof(c->ca_file)) != 0) {
        c->ca_status = MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    } else {
        // A positive count names certificates of a bundle that were passed over.
        c->ca_status = g_mbedtls.x509_crt_parse_file(&c->ca, c->ca_file);
    }
    if (c->ca_status < 0) {
        SSL_LOG(LOG2_ERR, "CA file [%s] cannot be read: %s\n", c->ca_file,
                err_text(c->ca_status).text);
    } else {
        g_mbedtls.ssl_conf_ca_chain(&c->base.conf, &c->ca, nullptr);
    }
    g_mbedtls.ssl_conf_authmode(&c->base.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    return c.release();
}

// The process-wide client configurations: [0] with the client's suites, [1] with the forced
// one-suite list. Made once each; written again only by libssl_exit.
struct shared_cli_conf {
    std::once_flag once;
    ssl_cli_conf *conf = nullptr;
};
shared_cli_conf g_cli[2];

ssl_cli_conf *shared_conf(bool forced) {
    shared_cli_conf &s = g_cli[forced ? 1 : 0];
    std::call_once(s.once, [&s, forced] {
        s.conf = make_cli_conf(forced ? k_forced_suites : ssl_cli_suites(ssl_cli_aes_gcm_first()));
        if (s.conf == nullptr) SSL_LOG(LOG2_ERR, "ssl_cli_conf_new failed\n");
    });
    return s.conf;
}

}  // namespace

int libssl_init(void *, void *) {
    shared_conf(false);
    return 0;
}

int libssl_exit() {
    for (shared_cli_conf &s : g_cli) {
        ssl_cli_conf_free(s.conf);
        // A new once flag, so that a later connect makes the configuration again.
        std::destroy_at(&s);
        std::construct_at(&s);
    }
    return 0;
}

bool ssl_cli_aes_gcm_first() {
    static const bool first = lib_loaded() && jt_aes_gcm_in_hardware() && aes_gcm_measured_faster();
    return first;
}

const int *ssl_cli_suites(bool aes_gcm_first) {
    static constexpr int k_none[] = {0};
    if (!lib_loaded()) return k_none;
    return aes_gcm_first ? offers().aes_gcm_first.data() : offers().suites.data();
}

ssl_cli_conf *ssl_cli_conf_new() {
    return make_cli_conf(ssl_cli_suites(ssl_cli_aes_gcm_first()));
}

int ssl_cli_conf_free(ssl_cli_conf *conf) {
    if (conf == nullptr) return 0;
    base_free(&conf->base);
    g_mbedtls.x509_crt_free(&conf->ca);
    os_free(conf);
    return 0;
}

mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_chan *chan, const char *cipher, int,
                                      int *result, const char *host, char *why, size_t why_size) {
    if (why != nullptr && why_size > 0) why[0] = '\0';
    auto say = [&](const char *fmt, auto... args) {
        if (why != nullptr && why_size > 0) str_sprintf_s2(why, why_size, fmt, args...);
    };
    const bool forced = cipher != nullptr && strcasecmp(cipher, SSL_FORCE_CIPHER) == 0;
    if (forced) SSL_LOG(LOG2_DBG, "force_ciphersuite=%d\n", k_forced_suite);
    if (conf == nullptr) {
        const char *lib_why = nullptr;
        if (mbedtls_lib_load(&lib_why) != 0) {
            SSL_LOG(LOG2_DBG, "%s\n", lib_why);
            say("%s", lib_why);
            return nullptr;
        }
        if ((conf = shared_conf(forced)) == nullptr) {
            say("%s", "no TLS client configuration");
            return nullptr;
        }
    }
    int dummy = 0;
    int &res = result != nullptr ? *result : dummy;
    res = -1;
    // Without the name any certificate of a trusted CA would pass for any server.
    if (host == nullptr || host[0] == '\0') {
        SSL_LOG(LOG2_ERR, "no host name to check the server's certificate against\n");
        say("%s", "no host name to check the server's certificate against");
        return nullptr;
    }
    if (conf->ca_status < 0) {
        const err_text text(conf->ca_status);
        SSL_LOG(LOG2_ERR, "CA file [%s] cannot be read: %s\n", conf->ca_file, text.text);
        say("CA file %s cannot be read: %s", conf->ca_file, text.text);
        return nullptr;
    }
    ssl_ptr ssl = new_context();
    if (!ssl || g_mbedtls.ssl_setup(ssl.get(), &conf->base.conf) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup failed\n");
        say("%s", "mbedtls_ssl_setup failed");
        return nullptr;
    }
    // An address is no name for SNI, and mbedTLS would compare it with DNS entries only: it is
    // checked against the certificate's IP entries instead.
    const ip_literal ip = ip_of(host);
    if (g_mbedtls.ssl_set_hostname(ssl.get(), ip.len != 0 ? nullptr : host) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_set_hostname failed\n");
        say("%s", "mbedtls_ssl_set_hostname failed");
        return nullptr;
    }
    if (ip.len != 0) g_mbedtls.ssl_set_verify(ssl.get(), verify_ip, const_cast<ip_literal *>(&ip));
    g_mbedtls.ssl_set_bio(ssl.get(), chan, bio_send, bio_recv, nullptr);
    const int ret = g_mbedtls.ssl_handshake(ssl.get());
    // The address lives on this stack; the handshake is the only verification.
    if (ip.len != 0) g_mbedtls.ssl_set_verify(ssl.get(), nullptr, nullptr);
    if (ret != 0) {
        res = ret == MBEDTLS_ERR_SSL_CONN_EOF ? SSL_CONNECT_PEER_CLOSED : -1;
        SSL_LOG(LOG2_DBG, "mbedtls_ssl_handshake eno=%d err=[%s]\n", ret, err_text(ret).text);
        handshake_reason(ssl.get(), ret, host, conf->ca_file, why, why_size);
        if (why != nullptr && why_size > 0) SSL_LOG(LOG2_DBG, "%s: %s\n", host, why);
        return nullptr;
    }
    SSL_LOG(LOG2_VERB, "Proto=[%s] Cipher=[%s]\n", g_mbedtls.ssl_get_version(ssl.get()),
            g_mbedtls.ssl_get_ciphersuite(ssl.get()));
    net_set_ssl_proc(chan, ssl_recv_proc, ssl_send_proc);
    res = 0;
    return ssl.release();
}

mbedtls_ssl_context *ssl_cli_connect(ssl_cli_conf *conf, net_chan *chan, const char *cipher,
                                     int timeout_ms, const char *host) {
    return ssl_cli_connect2(conf, chan, cipher, timeout_ms, nullptr, host);
}

void ssl_cli_close(mbedtls_ssl_context *ssl) {
    if (ssl == nullptr) return;
    g_mbedtls.ssl_close_notify(ssl);
    ssl_ctx_free(ssl);
}

long ssl_send_proc(net_chan *chan, const void *data, size_t len) {
    return record_loop(chan, static_cast<const unsigned char *>(data), len, g_mbedtls.ssl_write,
                       "mbedtls_ssl_write");
}

long ssl_recv_proc(net_chan *chan, void *buf, size_t len) {
    return record_loop(chan, static_cast<unsigned char *>(buf), len, g_mbedtls.ssl_read,
                       "mbedtls_ssl_read");
}

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file) {
    SSL_LOG(LOG2_VERB, "==>\n");
    if (!lib_loaded()) return nullptr;
    srv_conf_ptr c(static_cast<ssl_srv_conf *>(os_malloc0(sizeof(ssl_srv_conf))));
    if (!c) return nullptr;
    base_init(&c->base);
    g_mbedtls.x509_crt_init(&c->crt);
    g_mbedtls.pk_init(&c->key);
    if (!base_setup(&c->base, MBEDTLS_SSL_IS_SERVER, k_srv_pers)) return nullptr;
    if (cert_file == nullptr || g_mbedtls.x509_crt_parse_file(&c->crt, cert_file) < 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_x509_crt_parse_file %s failed\n", cert_file ? cert_file : "");
        return nullptr;
    }
    if (key_file == nullptr || jt_pk_parse_keyfile(&c->key, key_file, nullptr,
                                                   g_mbedtls.ctr_drbg_random, &c->base.drbg) < 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_pk_parse_keyfile %s failed\n", key_file ? key_file : "");
        return nullptr;
    }
    g_mbedtls.ssl_conf_ca_chain(&c->base.conf, c->crt.next, nullptr);
    const int ret = g_mbedtls.ssl_conf_own_cert(&c->base.conf, &c->crt, &c->key);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_conf_own_cert returned %d\n", ret);
        return nullptr;
    }
    g_mbedtls.ssl_conf_authmode(&c->base.conf, MBEDTLS_SSL_VERIFY_NONE);
    return c.release();
}

int ssl_srv_conf_free(ssl_srv_conf *conf) {
    if (conf == nullptr) return 0;
    base_free(&conf->base);
    g_mbedtls.x509_crt_free(&conf->crt);
    g_mbedtls.pk_free(&conf->key);
    os_free(conf);
    return 0;
}

mbedtls_ssl_context *ssl_srv_new(ssl_srv_conf *conf, net_chan *chan) {
    ssl_ptr ssl = new_context();
    if (!ssl) return nullptr;
    int ret = g_mbedtls.ssl_setup(ssl.get(), &conf->base.conf);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup returned %d\n", ret);
        return nullptr;
    }
    g_mbedtls.ssl_session_reset(ssl.get());
    g_mbedtls.ssl_set_bio(ssl.get(), chan, bio_send, bio_recv, nullptr);
    // A client that sends nothing must not hold the server here for ever.
    const uint64_t start = os_get_mono_ms();
    do {
        ret = g_mbedtls.ssl_handshake(ssl.get());
    } while (try_again(ret) && !timed_out(chan, start) &&
             chan->stop.load(std::memory_order_relaxed) == 0);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_handshake eno=%d err=[%s]\n", ret, err_text(ret).text);
        return nullptr;
    }
    SSL_LOG(LOG2_VERB, "Proto=[%s] Cipher=[%s]\n", g_mbedtls.ssl_get_version(ssl.get()),
            g_mbedtls.ssl_get_ciphersuite(ssl.get()));
    net_set_ssl_proc(chan, ssl_recv_proc, ssl_send_proc);
    return ssl.release();
}

void my_debug(void *, int, const char *file, int line, const char *text) {
    SSL_LOG(LOG2_DBG, "%s:%04d: %s", file, line, text);
}
