// TLS over channels against real peers: openssl s_server and s_client, stunnel in front of an
// echo and of a scripted server, with a CA and certificates made by openssl for the suite.
#include "libssl/polarssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "support/run_cmd.h"
#include "support/tls_peer.h"

namespace {

using jt_test::ClientCaFile;
using jt_test::LogCapture;
using jt_test::ScriptPeer;
using jt_test::TlsCert;
using clock_type = std::chrono::steady_clock;
using jt_test::elapsed_ms;

// A channel connected to 127.0.0.1:port that tried a client handshake for host.
struct TlsChan {
    TlsChan(uint16_t port, const char *host, const char *cipher = "RC4-SHA",
            int32_t read_timeout_ms = 5000)
        : c(std::make_unique<net_chan>()) {
        auto opts = std::make_unique<net_open_opts>();
        opts->connect_timeout = 5000;
        pl_error err{};
        c->type = NET_TCP_TYPE;
        c->read_timeout = read_timeout_ms;
        c->handle = sock_tcp_init("127.0.0.1", port, opts.get(), &err);
        EXPECT_NE(c->handle, nullptr) << errp_get_str(&err);
        if (c->handle != nullptr)
            c->ssl = ssl_cli_connect2(nullptr, c.get(), cipher, 0, &result, host, why, sizeof(why));
    }
    ~TlsChan() { net_close(c.get()); }
    bool ok() const { return c->ssl != nullptr; }
    std::string suite() const {
        return mbedtls_ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(c->ssl));
    }
    // Sends a line to a reversing s_server and returns what comes back.
    std::string rev(const std::string &line) {
        EXPECT_EQ(net_write(c.get(), line.data(), line.size()), static_cast<long>(line.size()));
        std::string back(line.size(), '\0');
        const long n = net_read(c.get(), back.data(), back.size());
        return back.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
    }
    std::unique_ptr<net_chan> c;
    int result = 12345;
    char why[512] = "unset";
};

// The certificates and every server of the suite, started once.
struct TlsServers {
    jt_test::TlsFiles files;
    uint16_t good = jt_test::free_tcp_port();
    uint16_t wrong_name = jt_test::free_tcp_port();
    uint16_t ip_only = jt_test::free_tcp_port();
    uint16_t foreign = jt_test::free_tcp_port();
    uint16_t dns_only = jt_test::free_tcp_port();
    uint16_t wrong_ip = jt_test::free_tcp_port();
    uint16_t tls11 = jt_test::free_tcp_port();
    uint16_t echo_plain = jt_test::free_tcp_port();
    uint16_t echo = jt_test::free_tcp_port();
    uint16_t sixty = jt_test::free_tcp_port();
    // Sends 60 bytes and then nothing, until the client goes.
    ScriptPeer sixty_plain{[](ScriptPeer &p, int fd) {
        ScriptPeer::write_all(fd, std::string(60, 'x'));
        p.hold(fd);
    }};
    jt_test::PeerSet procs{files.dir().path()};

    TlsServers() {
        procs.start("openssl", jt_test::s_server_args(files.good, good));
        procs.start("openssl", jt_test::s_server_args(files.wrong_name, wrong_name));
        procs.start("openssl", jt_test::s_server_args(files.ip_only, ip_only));
        procs.start("openssl", jt_test::s_server_args(files.foreign, foreign));
        procs.start("openssl", jt_test::s_server_args(files.dns_only, dns_only));
        procs.start("openssl", jt_test::s_server_args(files.wrong_ip, wrong_ip));
        std::vector<std::string> legacy = {"OPENSSL_CONF=" + files.legacy_conf, "openssl"};
        for (auto &a : jt_test::s_server_args(files.good, tls11, {"-tls1_1"})) {
            legacy.push_back(a);
        }
        procs.start("env", legacy);
        procs.start("socat", jt_test::socat_echo_args(echo_plain));
        files.dir().put("stunnel.conf",
                        "foreground = yes\npid =\ndebug = 4\ncert = " + files.good.pem +
                            "\nkey = " + files.good.key +
                            "\n[echo]\naccept = 127.0.0.1:" + std::to_string(echo) +
                            "\nconnect = 127.0.0.1:" + std::to_string(echo_plain) +
                            "\n[sixty]\naccept = 127.0.0.1:" + std::to_string(sixty) +
                            "\nconnect = 127.0.0.1:" + std::to_string(sixty_plain.port()) + "\n");
        procs.start("stunnel4", {files.dir() / "stunnel.conf"});
        for (uint16_t port : {good, wrong_name, ip_only, foreign, dns_only, wrong_ip, tls11,
                              echo_plain, echo, sixty}) {
            EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no peer on port " << port;
        }
    }
};

class TlsPeers : public jt_test::SharedPeers<TlsServers> {};

// The server's certificate must lead to the CA and name the host asked for: a name among its
// DNS entries, an address (IPv4 or IPv6) among its IP entries, byte for byte. A refusal says
// why.
TEST_F(TlsPeers, ServerCertificateMustLeadToTheCaAndNameTheHost) {
    TlsServers &p = peers();
    ClientCaFile ca(p.files.ca.c_str());
    const std::string untrusted = "certificate not signed by a CA in " + p.files.ca;
    struct Case {
        const char *why;
        uint16_t port;
        const char *host;
        std::string refusal;  // "" accepted
    };
    const Case cases[] = {
        {"name and address: the address", p.good, "127.0.0.1", ""},
        {"name and address: the name", p.good, "localhost", ""},
        {"name and address: the IPv6 address", p.good, "::1", ""},
        {"name and address: the IPv6 address in brackets", p.good, "[::1]", ""},
        {"name and address: another name", p.good, "other.example",
         "certificate name does not match other.example"},
        {"name and address: another address", p.good, "127.0.0.2",
         "certificate name does not match 127.0.0.2"},
        {"no host to check", p.good, "", "no host name to check the server's certificate against"},
        {"address only: the address", p.ip_only, "127.0.0.1", ""},
        {"address only: a name", p.ip_only, "localhost",
         "certificate name does not match localhost"},
        {"names only: the name", p.dns_only, "localhost", ""},
        // An address is checked against IP entries only, as curl and libcurl do.
        {"names only, the address among them: the address", p.dns_only, "127.0.0.1",
         "certificate name does not match 127.0.0.1"},
        {"wrong address: the address asked", p.wrong_ip, "127.0.0.1",
         "certificate name does not match 127.0.0.1"},
        {"wrong name: the address", p.wrong_name, "127.0.0.1",
         "certificate name does not match 127.0.0.1"},
        {"wrong name: a name", p.wrong_name, "localhost",
         "certificate name does not match localhost"},
        {"chain of another CA", p.foreign, "127.0.0.1", untrusted},
        {"server speaking TLS 1.1 only", p.tls11, "127.0.0.1", "handshake failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TlsChan t(c.port, c.host);
        EXPECT_EQ(t.ok(), c.refusal.empty());
        EXPECT_EQ(t.result, c.refusal.empty() ? 0 : -1);
        if (t.ok()) {
            EXPECT_STREQ(t.why, "");
            EXPECT_EQ(t.rev("ping\n"), "gnip\n");
        } else {
            EXPECT_EQ(std::string(t.why).rfind(c.refusal, 0), 0u) << t.why;
        }
    }
    // The TLS 1.1 server works for a client that accepts TLS 1.1: the refusal is the minimum.
    const jt_test::CmdResult r =
        jt_test::run_cmd("/usr/bin/openssl",
                         {"s_client", "-connect", "127.0.0.1:" + std::to_string(p.tls11), "-tls1_1",
                          "-CAfile", p.files.ca, "-verify_return_error", "-brief"},
                         {"OPENSSL_CONF=" + p.files.legacy_conf}, "x\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("TLSv1.1"), std::string::npos) << r.err;
}

TEST_F(TlsPeers, CaFileComesFromTheClientConfiguration) {
    TlsServers &p = peers();
    {
        // No key: the system's bundle, which does not hold the test CA.
        ClientCaFile ca(nullptr);
        LogCapture log;
        TlsChan t(p.good, "127.0.0.1");
        EXPECT_FALSE(t.ok());
        EXPECT_FALSE(log.has(LOG2_ERR, "CA file")) << log.dump();
    }
    {
        const std::string missing = p.files.dir() / "no_such_ca.pem";
        ClientCaFile ca(missing.c_str());
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            TlsChan t(p.good, "127.0.0.1");
            EXPECT_FALSE(t.ok());
            EXPECT_EQ(t.result, -1);
        }
        // Once when the configuration is made, then once per handshake.
        EXPECT_EQ(log.count(LOG2_ERR, "CA file [" + missing + "] cannot be read"), 3) << log.dump();
    }
}

// The ClientHello the client sends for host, taken by a server that answers nothing: the
// handshake message without its record head.
std::string client_hello(const char *host) {
    std::promise<std::string> hello;
    ScriptPeer peer([&hello](ScriptPeer &sp, int fd) {
        const std::string head = sp.read_exact(fd, 5);
        const size_t len = head.size() == 5 ? (static_cast<unsigned char>(head[3]) << 8) |
                                                  static_cast<unsigned char>(head[4])
                                            : 0;
        hello.set_value(sp.read_exact(fd, len));
    });
    TlsChan t(peer.port(), host);
    EXPECT_FALSE(t.ok());
    return hello.get_future().get();
}

// An address is no server name: the ClientHello names a host only when it is a name.
TEST_F(TlsPeers, AnAddressIsNotSentAsTheServerName) {
    ClientCaFile ca(peers().files.ca.c_str());
    for (const char *host : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const std::string sent = client_hello(host);
        ASSERT_GT(sent.size(), 40u);
        EXPECT_EQ(sent.find(host) != std::string::npos, std::string(host) == "localhost");
    }
}

// The TLS 1.2 suites with an ephemeral key exchange (ECDHE or DHE) and an AEAD cipher (AES-GCM
// or ChaCha20-Poly1305), by their numbers.
const std::set<int> k_strong_suites = {
    0xC02B, 0xC02C, 0xCCA9,  // ECDHE-ECDSA: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
    0xC02F, 0xC030, 0xCCA8,  // ECDHE-RSA
    0x009E, 0x009F, 0xCCAA,  // DHE-RSA
};

// The client's suites are the library's strong ones in its order, or with the AES-GCM suites
// first where those ran faster; the forced suite has a configuration of its own.
TEST_F(TlsPeers, StrongSuitesInTheirOrderAndTheForcedSuiteHasItsOwnConfiguration) {
    std::vector<int> strong;
    for (const int *id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id)
        if (k_strong_suites.count(*id) != 0) strong.push_back(*id);
    EXPECT_EQ(strong.size(), k_strong_suites.size());
    strong.push_back(0);
    const size_t n = strong.size();
    EXPECT_EQ(std::vector<int>(ssl_cli_suites(false), ssl_cli_suites(false) + n), strong);
    const std::vector<int> moved(ssl_cli_suites(true), ssl_cli_suites(true) + n);
    EXPECT_EQ(moved.back(), 0);
    EXPECT_TRUE(std::is_permutation(moved.begin(), moved.end(), strong.begin()));
    auto aes_gcm = [](int id) {
        const std::string name = mbedtls_ssl_get_ciphersuite_name(id);
        return name.find("-WITH-AES-") != std::string::npos &&
               name.find("-GCM-") != std::string::npos;
    };
    const auto last_gcm = std::find_if_not(moved.begin(), moved.end() - 1, aes_gcm);
    EXPECT_EQ(last_gcm - moved.begin(), 6) << "AES-GCM suites come first";
    EXPECT_TRUE(std::none_of(last_gcm, moved.end() - 1, aes_gcm)) << "and only there";

    TlsServers &p = peers();
    ClientCaFile ca(p.files.ca.c_str());
    // Without the CPU's AES instructions AES-GCM is never the first offer.
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("pclmul")) {
        EXPECT_FALSE(ssl_cli_aes_gcm_first());
    }
    const char *fastest = ssl_cli_aes_gcm_first() ? "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"
                                                  : "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256";
    struct Case {
        const char *cipher;
        const char *suite;
    };
    const Case cases[] = {
        {"RC4-SHA", fastest},
        {"AES_256_ECB", "TLS-RSA-WITH-AES-256-CBC-SHA"},
        {nullptr, fastest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher != nullptr ? c.cipher : "null");
        TlsChan t(p.good, "localhost", c.cipher);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.suite(), c.suite);
        EXPECT_EQ(t.rev("suite\n"), "etius\n");
    }
}

// The handshake's parameters, against servers that allow one choice each: a server that insists
// on a key exchange without ephemeral keys, a cipher other than AES-GCM and ChaCha20-Poly1305,
// a curve below 256 bits or a Diffie-Hellman group below 2048 bits finds nothing in common; a
// good choice is taken. The one suite a caller asks for by name stays.
TEST_F(TlsPeers, WeakKeyExchangesAndCiphersAreRefused) {
    const jt_test::TlsFiles &f = peers().files;
    ClientCaFile ca(f.ca.c_str());
    const std::string data = std::string(JT_SOURCE_DIR) + "/tests/libssl/data/";
    const std::vector<std::string> dh1024 = {"-dhparam", data + "dh1024.pem"};
    const std::vector<std::string> dh2048 = {"-dhparam", data + "ffdhe2048.pem"};
    auto with = [](std::string cipher, std::vector<std::string> more) {
        more.insert(more.begin(), {"-cipher", cipher + "@SECLEVEL=0"});
        return more;
    };
    struct Case {
        const char *why;
        std::vector<std::string> server;  // s_server's arguments after its certificate
        const TlsCert *cert;              // null: the RSA one
        const char *cipher;               // the caller's cipher text
        const char *suite;                // "" refused
    };
    const Case cases[] = {
        {"DHE with a 1024-bit group", with("DHE-RSA-AES128-GCM-SHA256", dh1024), nullptr,
         "RC4-SHA", ""},
        {"ECDHE over P-192", with("ECDHE-RSA-AES128-GCM-SHA256", {"-groups", "P-192"}), nullptr,
         "RC4-SHA", ""},
        {"ECDHE over P-224", with("ECDHE-RSA-AES128-GCM-SHA256", {"-groups", "P-224"}), nullptr,
         "RC4-SHA", ""},
        {"static RSA with AES-CBC and SHA-1", with("AES128-SHA", {}), nullptr, "RC4-SHA", ""},
        {"static RSA with AES-GCM", with("AES256-GCM-SHA384", {}), nullptr, "RC4-SHA", ""},
        {"ECDHE with AES-CBC", with("ECDHE-RSA-AES128-SHA256", {}), nullptr, "RC4-SHA", ""},
        {"DHE with AES-CCM", with("DHE-RSA-AES128-CCM", dh2048), nullptr, "RC4-SHA", ""},
        {"DHE with a 2048-bit group, AES-GCM", with("DHE-RSA-AES128-GCM-SHA256", dh2048), nullptr,
         "RC4-SHA", "TLS-DHE-RSA-WITH-AES-128-GCM-SHA256"},
        {"DHE with a 2048-bit group, ChaCha20", with("DHE-RSA-CHACHA20-POLY1305", dh2048), nullptr,
         "RC4-SHA", "TLS-DHE-RSA-WITH-CHACHA20-POLY1305-SHA256"},
        {"ECDHE over P-256", with("ECDHE-RSA-AES256-GCM-SHA384", {"-groups", "P-256"}), nullptr,
         "RC4-SHA", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
        {"ECDHE over P-521", with("ECDHE-RSA-AES128-GCM-SHA256", {"-groups", "P-521"}), nullptr,
         "RC4-SHA", "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256"},
        {"ECDHE over X25519", with("ECDHE-RSA-CHACHA20-POLY1305", {"-groups", "X25519"}), nullptr,
         "RC4-SHA", "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256"},
        {"ECDHE with an ECDSA certificate",
         with("ECDHE-ECDSA-AES256-GCM-SHA384", {"-groups", "P-384"}), &f.dns_only, "RC4-SHA",
         "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"},
        {"the suite asked for by name", with("AES256-SHA", {}), nullptr, "AES_256_ECB",
         "TLS-RSA-WITH-AES-256-CBC-SHA"},
    };
    jt_test::ScratchDir logs;
    jt_test::PeerSet servers(logs.path());
    std::vector<uint16_t> ports;
    for (const Case &c : cases) {
        ports.push_back(jt_test::free_tcp_port());
        servers.start("openssl", jt_test::s_server_args(c.cert ? *c.cert : f.good, ports.back(),
                                                        c.server));
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(jt_test::wait_tcp_port(ports[i], 10000));
        TlsChan t(ports[i], "localhost", c.cipher);
        EXPECT_EQ(t.ok(), c.suite[0] != '\0') << t.why;
        if (t.ok()) {
            EXPECT_EQ(t.suite(), c.suite);
            EXPECT_EQ(t.rev("ok\n"), "ko\n");
        } else {
            EXPECT_EQ(t.result, -1);
            EXPECT_EQ(std::string(t.why).rfind("handshake failed: ", 0), 0u) << t.why;
        }
    }
}

// The ClientHello itself: the strong suites (and the signalling value of secure renegotiation)
// only, and curves of 256 bits or more.
TEST_F(TlsPeers, TheClientHelloOffersStrongParametersOnly) {
    ClientCaFile ca(peers().files.ca.c_str());
    const std::string m = client_hello("localhost");
    size_t pos = 0;
    auto take = [&](size_t n) {
        if (pos + n > m.size()) ADD_FAILURE() << "ClientHello cut at " << pos;
        const size_t at = std::min(pos, m.size());
        pos = std::min(pos + n, m.size());
        return std::string_view(m).substr(at, pos - at);
    };
    auto u16 = [](std::string_view b, size_t i) {
        return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
    };
    ASSERT_GT(m.size(), 4u);
    ASSERT_EQ(m[0], 1) << "a ClientHello";
    take(4 + 2 + 32);                           // head, version, random
    take(static_cast<unsigned char>(take(1)[0]));  // session id
    const std::string_view suites = take(u16(take(2), 0));
    std::set<int> offered;
    for (size_t i = 0; i + 1 < suites.size(); i += 2) offered.insert(u16(suites, i));
    offered.erase(0x00FF);
    EXPECT_EQ(offered, k_strong_suites);
    take(static_cast<unsigned char>(take(1)[0]));  // compression methods
    const std::string_view exts = take(u16(take(2), 0));
    std::set<int> groups;
    for (size_t i = 0; i + 4 <= exts.size();) {
        const int type = u16(exts, i);
        const size_t len = u16(exts, i + 2);
        const std::string_view body = exts.substr(i + 4, len);
        if (type == 10)  // supported_groups
            for (size_t g = 2; g + 1 < body.size(); g += 2) groups.insert(u16(body, g));
        i += 4 + len;
    }
    // secp256r1, secp384r1, x25519; nothing of the sect, secp160 to secp224 families.
    for (int g : {23, 24, 29}) EXPECT_EQ(groups.count(g), 1u) << g;
    for (int g : groups) EXPECT_TRUE(g >= 22 && g <= 30) << g;
}

TEST_F(TlsPeers, PeerClosingDuringTheHandshakeIsReported) {
    ClientCaFile ca(peers().files.ca.c_str());
    ScriptPeer closing([](ScriptPeer &, int) {});
    TlsChan t(closing.port(), "127.0.0.1");
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.result, SSL_CONNECT_PEER_CLOSED);
}

TEST_F(TlsPeers, ShortReadReturnsWhatArrivedOnceTheTimeOutPassed) {
    ClientCaFile ca(peers().files.ca.c_str());
    TlsChan t(peers().sixty, "127.0.0.1", "RC4-SHA", 1000);
    ASSERT_TRUE(t.ok());
    char buf[100];
    const auto start = clock_type::now();
    EXPECT_EQ(net_read(t.c.get(), buf, sizeof(buf)), 60);
    EXPECT_GE(elapsed_ms(start), 1000);
    EXPECT_EQ(t.c->err.code, VERR_TIMEOUT);
    EXPECT_EQ(std::string(buf, 60), std::string(60, 'x'));
    // The channel goes on working after the time-out.
    EXPECT_EQ(net_write(t.c.get(), "more", 4), 4);
}

TEST_F(TlsPeers, BulkDataArrivesIntactBothWays) {
    ClientCaFile ca(peers().files.ca.c_str());
    TlsChan t(peers().echo, "localhost");
    ASSERT_TRUE(t.ok());
    constexpr size_t k_total = 64u << 20, k_chunk = 1u << 20;
    const std::string data = jt_test::random_string(k_chunk * 2, 30);
    std::string back(k_chunk, '\0');
    for (size_t off = 0; off < k_total; off += k_chunk) {
        // Chunks taken from a sliding window, so a lost or repeated chunk shows.
        const char *chunk = data.data() + (off / k_chunk) % k_chunk;
        ASSERT_EQ(net_write(t.c.get(), chunk, k_chunk), static_cast<long>(k_chunk)) << off;
        ASSERT_EQ(net_read(t.c.get(), back.data(), k_chunk), static_cast<long>(k_chunk)) << off;
        ASSERT_EQ(memcmp(back.data(), chunk, k_chunk), 0) << "at " << off;
    }
}

TEST_F(TlsPeers, ExitTwiceOrBeforeAnyConnectDoesNothing) {
    ClientCaFile ca(peers().files.ca.c_str());
    EXPECT_EQ(libssl_exit(), 0);
    EXPECT_EQ(libssl_exit(), 0);
    EXPECT_EQ(libssl_init(), 0);
    EXPECT_EQ(libssl_init(), 0);
    EXPECT_EQ(libssl_exit(), 0);
    EXPECT_EQ(libssl_exit(), 0);
    // The channel library's set-up and teardown go through the same.
    EXPECT_EQ(libnet_ssl_init(), 0);
    libnet_exit();
    libnet_exit();
    // The next connect makes the configuration again.
    TlsChan t(peers().good, "127.0.0.1");
    EXPECT_TRUE(t.ok());
}

TEST_F(TlsPeers, OwnClientConfigurationIsUsedAsGiven) {
    ClientCaFile ca(peers().files.ca.c_str());
    ssl_cli_conf *conf = ssl_cli_conf_new();
    ASSERT_NE(conf, nullptr);
    auto chan = std::make_unique<net_chan>();
    auto opts = std::make_unique<net_open_opts>();
    opts->connect_timeout = 5000;
    chan->type = NET_TCP_TYPE;
    chan->read_timeout = 5000;
    chan->handle = sock_tcp_init("127.0.0.1", peers().good, opts.get(), &chan->err);
    ASSERT_NE(chan->handle, nullptr);
    chan->ssl = ssl_cli_connect(conf, chan.get(), "RC4-SHA", 0, "localhost");
    EXPECT_NE(chan->ssl, nullptr);
    net_close(chan.get());
    EXPECT_EQ(ssl_cli_conf_free(conf), 0);
    EXPECT_EQ(ssl_cli_conf_free(nullptr), 0);
}

// ---- Server side ---------------------------------------------------------------------------

TEST_F(TlsPeers, ServerConfigurationNeedsCertificateAndKey) {
    const jt_test::TlsFiles &f = peers().files;
    f.dir().put("garbage.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    struct Case {
        std::string cert, key, logged;
    };
    const Case cases[] = {
        {f.dir() / "none.pem", f.good.key, "mbedtls_x509_crt_parse_file " + f.dir() / "none.pem"},
        {f.good.pem, f.dir() / "none.key", "mbedtls_pk_parse_keyfile " + f.dir() / "none.key"},
        {f.good.pem, f.dir() / "garbage.key", "mbedtls_pk_parse_keyfile"},
        {f.good.key, f.good.key, "mbedtls_x509_crt_parse_file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        LogCapture log;
        EXPECT_EQ(ssl_srv_conf_new(c.cert.c_str(), c.key.c_str()), nullptr);
        EXPECT_TRUE(log.has(LOG2_ERR, c.logged)) << log.dump();
    }
    EXPECT_EQ(ssl_srv_conf_free(nullptr), 0);
}

// Runs openssl s_client with args against a server of conf that reads a line and answers
// "pong"; the client's outcome, and whether the server's handshake passed and what it read.
struct ServerRun {
    jt_test::CmdResult client;
    bool handshake = false;
    std::string line;
};

ServerRun serve_one(ssl_srv_conf *conf, std::vector<std::string> args,
                    const std::vector<std::string> &env) {
    std::promise<ServerRun> done;
    auto result = done.get_future();
    ServerRun out;
    {
        ScriptPeer server([conf, &done](ScriptPeer &, int fd) {
            const int own = dup(fd);
            fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
            auto chan = std::make_unique<net_chan>();
            chan->type = NET_TCP_TYPE;
            chan->handle = os_socket_from_fd(own);
            chan->read_timeout = 5000;
            chan->ssl = ssl_srv_new(conf, chan.get());
            ServerRun r;
            r.handshake = chan->ssl != nullptr;
            if (r.handshake) {
                r.line.resize(5);
                const long n = net_read(chan.get(), r.line.data(), r.line.size());
                r.line.resize(n > 0 ? static_cast<size_t>(n) : 0);
                net_write(chan.get(), "pong\n", 5);
            }
            net_close(chan.get());
            done.set_value(r);
        });
        args.insert(args.begin(),
                    {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port())});
        out.client = jt_test::run_cmd("/usr/bin/openssl", args, env, "ping\n");
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            const ServerRun r = result.get();
            out.handshake = r.handshake;
            out.line = r.line;
        }
    }
    return out;
}

TEST_F(TlsPeers, ServerHandshakeAgainstOpenSslClients) {
    const jt_test::TlsFiles &f = peers().files;
    ssl_srv_conf *conf = ssl_srv_conf_new(f.good.pem.c_str(), f.good.key.c_str());
    ASSERT_NE(conf, nullptr);
    struct Case {
        const char *why;
        std::vector<std::string> args, env;
        bool accepted;
    };
    const Case cases[] = {
        {"client verifying chain and name",
         {"-CAfile", f.ca, "-verify_return_error", "-verify_hostname", "localhost", "-quiet",
          "-ign_eof"},
         {},
         true},
        {"TLS 1.1 client",
         {"-tls1_1", "-CAfile", f.ca, "-brief"},
         {"OPENSSL_CONF=" + f.legacy_conf},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const ServerRun r = serve_one(conf, c.args, c.env);
        EXPECT_EQ(r.handshake, c.accepted);
        EXPECT_EQ(r.client.status == 0, c.accepted) << r.client.err;
        if (c.accepted) {
            EXPECT_EQ(r.line, "ping\n");
            EXPECT_EQ(r.client.out, "pong\n");
        }
    }
    ssl_srv_conf_free(conf);
}

}  // namespace
