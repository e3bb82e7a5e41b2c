// TLS over channels against real peers: openssl s_server and s_client, stunnel in front of an
// echo and of a scripted server, with a CA and certificates made by openssl for the suite.
#include "libssl/polarssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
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
            c->ssl = ssl_cli_connect2(nullptr, c.get(), cipher, 0, &result, host);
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
};

// The certificates and every server of the suite, started once.
struct TlsServers {
    jt_test::TlsFiles files;
    uint16_t good = jt_test::free_tcp_port();
    uint16_t wrong_name = jt_test::free_tcp_port();
    uint16_t ip_only = jt_test::free_tcp_port();
    uint16_t foreign = jt_test::free_tcp_port();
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
        for (uint16_t port : {good, wrong_name, ip_only, foreign, tls11, echo_plain, echo, sixty}) {
            EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no peer on port " << port;
        }
    }
};

class TlsPeers : public jt_test::SharedPeers<TlsServers> {};

TEST_F(TlsPeers, ServerCertificateMustLeadToTheCaAndNameTheHost) {
    TlsServers &p = peers();
    ClientCaFile ca(p.files.ca.c_str());
    struct Case {
        const char *why;
        uint16_t port;
        const char *host;
        bool accepted;
    };
    const Case cases[] = {
        {"right CA and address", p.good, "127.0.0.1", true},
        {"right CA and name", p.good, "localhost", true},
        {"right CA, another host asked for", p.good, "other.example", false},
        {"no host to check", p.good, "", false},
        {"certificate for another name", p.wrong_name, "127.0.0.1", false},
        // mbedTLS matches DNS entries only: an address given only as an IP entry is refused.
        {"address only as an IP entry", p.ip_only, "127.0.0.1", false},
        {"chain of another CA", p.foreign, "127.0.0.1", false},
        {"server speaking TLS 1.1 only", p.tls11, "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        TlsChan t(c.port, c.host);
        EXPECT_EQ(t.ok(), c.accepted);
        EXPECT_EQ(t.result, c.accepted ? 0 : -1);
        if (t.ok()) {
            EXPECT_EQ(t.rev("ping\n"), "gnip\n");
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

TEST_F(TlsPeers, DefaultSuitesStayAndTheForcedSuiteHasItsOwnConfiguration) {
    TlsServers &p = peers();
    ClientCaFile ca(p.files.ca.c_str());
    struct Case {
        const char *cipher;
        const char *suite;
    };
    const Case cases[] = {
        {"RC4-SHA", "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256"},
        {"AES_256_ECB", "TLS-RSA-WITH-AES-256-CBC-SHA"},
        {nullptr, "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher != nullptr ? c.cipher : "null");
        TlsChan t(p.good, "localhost", c.cipher);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.suite(), c.suite);
        EXPECT_EQ(t.rev("suite\n"), "etius\n");
    }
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
