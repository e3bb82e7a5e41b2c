// Channels: the opener's refusals and time-outs, the memory channel, dispatch and close by type,
// named-pipe and serial channels, TLS channels against openssl s_server, channels through
// tinyproxy, round-trip measurement.
#include "libnet/libnet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/os/posix/os_name_pipe.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_url.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/net_peer.h"
#include "support/pty_pair.h"
#include "support/tls_peer.h"

namespace {

using jt_test::EnvVar;
using jt_test::LogCapture;
using jt_test::PeerProcess;
using jt_test::ScopedLogLevel;
using jt_test::ScriptPeer;
using clock_type = std::chrono::steady_clock;
using jt_test::elapsed_ms;

// A channel record with its own error record for the opener, closed when it goes.
struct Chan {
    Chan() : c(std::make_unique<net_chan>()), err(std::make_unique<pl_error>()) {}
    ~Chan() { net_close(c.get()); }
    int open(const std::string &url) { return net_open3(c.get(), url.c_str(), nullptr, err.get()); }
    std::string read(size_t n) {
        std::string buf(n, '\0');
        const long got = net_read(c.get(), buf.data(), n);
        return buf.substr(0, got > 0 ? static_cast<size_t>(got) : 0);
    }
    long write(const std::string &s) { return net_write(c.get(), s.data(), s.size()); }
    net_chan *operator->() { return c.get(); }
    std::unique_ptr<net_chan> c;
    std::unique_ptr<pl_error> err;
};

std::string port_url(const char *scheme, uint16_t port, const std::string &rest = "/") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + rest;
}

// Holds every connection open without a word, until the client goes.
ScriptPeer::Handler silent() {
    return [](ScriptPeer &p, int fd) { p.hold(fd); };
}

// ---- Memory channel ------------------------------------------------------------------------

TEST(MemoryChannel, IsALoopback) {
    struct Step {
        char op;  // 'w' writes text; 'r' reads up to n bytes and expects text
        size_t n;
        std::string text;
    };
    struct Case {
        const char *why;
        std::vector<Step> steps;
    };
    const std::string big = jt_test::random_string(10000, 7);
    const Case cases[] = {
        {"bytes back in order", {{'w', 0, "hello "}, {'w', 0, "world"}, {'r', 100, "hello world"}}},
        {"nothing left reads 0", {{'w', 0, "ab"}, {'r', 2, "ab"}, {'r', 5, ""}}},
        {"reads in pieces", {{'w', 0, "abcdef"}, {'r', 2, "ab"}, {'r', 2, "cd"}, {'r', 9, "ef"}}},
        {"a write after a partial read drops the rest",
         {{'w', 0, "abcdef"}, {'r', 2, "ab"}, {'w', 0, "XY"}, {'r', 9, "XY"}}},
        {"a write after a whole read starts afresh",
         {{'w', 0, "abc"}, {'r', 3, "abc"}, {'w', 0, "d"}, {'r', 9, "d"}}},
        {"the buffer grows past 4096 bytes", {{'w', 0, big}, {'r', big.size() + 1, big}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Chan ch;
        ASSERT_EQ(ch.open("net://mem"), 0) << errp_get_str(ch.err.get());
        EXPECT_EQ(ch->type, NET_MEM_TYPE);
        for (const Step &s : c.steps) {
            if (s.op == 'w') {
                EXPECT_EQ(ch.write(s.text), static_cast<long>(s.text.size()));
            } else {
                EXPECT_EQ(ch.read(s.n), s.text);
            }
        }
        EXPECT_EQ(net_close(ch.c.get()), 0);
        EXPECT_EQ(ch->handle, nullptr);
    }
}

TEST(MemoryChannel, ReadsNoQueryValue) {
    LogCapture log;
    Chan ch;
    ASSERT_EQ(ch.open("net://mem?read_timeout=601&proxy_url=%%%"), 0);
    EXPECT_EQ(ch->read_timeout, 0);
    EXPECT_FALSE(log.has(LOG2_WARN, "read_timeout")) << log.dump();
}

// ---- Opener --------------------------------------------------------------------------------

TEST(NetOpen, RefusalsLeaveNoSocketAndMaskTheUrl) {
    EnvVar no_proxy("http_proxy", nullptr);
    const uint16_t closed = jt_test::free_tcp_port();
    struct Case {
        std::string url;
        int32_t code;  // 0: any
        const char *text;
        uint32_t level;
        const char *logged;
    };
    const Case cases[] = {
        {"jtp://user:s3cret@127.0.0.1/data", VERR_INVALID_PARAMETER, "needs to specify the port",
         LOG2_ERR, "needs to specify the port"},
        {"jtps://127.0.0.1", VERR_INVALID_PARAMETER, "needs to specify the port", LOG2_ERR,
         "needs to specify the port"},
        {"ftp://user:s3cret@127.0.0.1:21/", VERR_NOT_SUPPORTED, "unkouwn protocol", LOG2_ERR,
         "unkouwn protocol [ftp]"},
        {"TCP://127.0.0.1:21/", VERR_NOT_SUPPORTED, "unkouwn protocol", LOG2_ERR,
         "unkouwn protocol [TCP]"},
        {"jtp://user:s3cret@127.0.0.1:99999/", VERR_INVALID_PARAMETER, "url syntax error", LOG2_ERR,
         "url [url parser error] syntax error"},
        {std::string("jtp://127.0.0.1:1/") + std::string(9000, 'a'), VERR_INVALID_PARAMETER,
         "url syntax error", LOG2_ERR, "syntax error"},
        {port_url("jtp", closed, "/?x=1").replace(6, 0, "user:s3cret@"),
         VERR_NET_CONNECTION_REFUSED, nullptr, LOG2_DBG, "tcp_connect jtp://user:pwd@host:port/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        Chan ch;
        EXPECT_EQ(ch.open(c.url), -1);
        EXPECT_EQ(ch.err->code, c.code);
        if (c.text != nullptr) {
            EXPECT_STREQ(errp_get_str(ch.err.get()), c.text);
        }
        EXPECT_EQ(ch->handle, nullptr);
        EXPECT_TRUE(log.has(c.level, c.logged)) << log.dump();
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
        }
    }
}

TEST(NetOpen, ErrorRecordIsRequired) {
    auto ch = std::make_unique<net_chan>();
    EXPECT_DEATH(net_open3(ch.get(), "net://mem", nullptr, nullptr), "errp!=NULL");
}

TEST(NetOpen, ReadTimeoutComesFromTheFirstOpen) {
    EnvVar no_proxy("http_proxy", nullptr);
    ScriptPeer peer(silent());
    struct Case {
        const char *query;
        int32_t read_timeout;
        bool warned;
    };
    const Case cases[] = {
        {"", 15000, false},
        {"?read_timeout=7", 7000, false},
        {"?read_timeout=600", 600000, false},
        {"?read_timeout=0", 15000, true},
        {"?read_timeout=601", 15000, true},
        {"?read_timeout=-3", 15000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        Chan ch;
        ASSERT_EQ(ch.open(port_url("tcp", peer.port(), std::string("/") + c.query)), 0)
            << errp_get_str(ch.err.get());
        EXPECT_EQ(ch->read_timeout, c.read_timeout);
        EXPECT_EQ(log.has(LOG2_WARN, "[read_timeout]="), c.warned) << log.dump();
    }
    // A reopen of the same record keeps the first time-out, whatever the new URL says.
    Chan ch;
    ASSERT_EQ(ch.open(port_url("tcp", peer.port(), "/?read_timeout=1")), 0);
    EXPECT_EQ(net_close(ch.c.get()), 0);
    EXPECT_EQ(ch->handle, nullptr);
    ASSERT_EQ(ch.open(port_url("tcp", peer.port(), "/?read_timeout=9")), 0);
    EXPECT_EQ(ch->read_timeout, 1000);
    // ... and reads are bounded by it.
    const auto start = clock_type::now();
    EXPECT_EQ(ch.read(1), "");
    EXPECT_GE(elapsed_ms(start), 1000);
    EXPECT_STREQ(net_error_str(ch.c.get()), verr2str(VERR_TIMEOUT));
}

TEST(NetOpen, GivenOptionsAreUsedAndLeftAsTheyWere) {
    EnvVar no_proxy("http_proxy", nullptr);
    ScriptPeer peer(silent());
    auto opts = std::make_unique<net_open_opts>();
    opts->connect_timeout = 3000;
    Chan ch;
    ch->read_timeout = 2000;
    ASSERT_EQ(net_open3(ch.c.get(),
                        port_url("tcp", peer.port(), "/?proxy_url=http://127.0.0.1:1").c_str(),
                        opts.get(), ch.err.get()),
              -1);
    // The query's proxy went into the opener's copy, not into the caller's options.
    EXPECT_EQ(opts->proxy.id, PROXY_NONE);
    EXPECT_EQ(opts->connect_timeout, 3000);
    ASSERT_EQ(net_open3(ch.c.get(), port_url("tcp", peer.port()).c_str(), opts.get(), ch.err.get()),
              0);
    EXPECT_EQ(ch->read_timeout, 2000);
}

TEST(NetOpen, OpenWithConnectTimeout) {
    EnvVar no_proxy("http_proxy", nullptr);
    ScriptPeer peer(silent());
    Chan ch;
    EXPECT_EQ(net_open_timeout(ch.c.get(),
                               port_url("tcp", peer.port(), "/?connect_timeout=0").c_str(), 5000),
              0);
    EXPECT_NE(ch->handle, nullptr);
    Chan bad;
    EXPECT_EQ(net_open_timeout(bad.c.get(), "tcp://127.0.0.1/", 5000), -1);
    EXPECT_EQ(bad->handle, nullptr);
}

// ---- Dispatch and close --------------------------------------------------------------------

TEST(NetClose, ByType) {
    struct Case {
        uint32_t type;
        int result;
        bool keeps_handle;
    };
    const Case cases[] = {
        {NET_STD_TYPE, 0, true},
        {NET_PIPE_SRV_TYPE, 0, true},
        {NET_PIPE_CLI_TYPE, 0, true},
        {NET_SERIAL_TYPE, -1, true},
        {77, -1, true},
    };
    int dummy = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        auto ch = std::make_unique<net_chan>();
        ch->type = c.type;
        ch->handle = &dummy;
        ch->peer_closed = 1;
        ch->stop = 1;
        EXPECT_EQ(net_close(ch.get()), c.result);
        EXPECT_EQ(ch->handle != nullptr, c.keeps_handle);
        EXPECT_EQ(ch->peer_closed, 0);
        EXPECT_EQ(ch->stop.load(), 0u);
        // Length 0 is answered without touching the channel; unknown types refuse transfers.
        EXPECT_EQ(net_write(ch.get(), "x", 0), 0);
        if (c.type == 77) {
            char b;
            EXPECT_EQ(net_read(ch.get(), &b, 1), -1);
            EXPECT_EQ(net_write(ch.get(), "x", 1), -1);
        }
    }
    auto closed = std::make_unique<net_chan>();
    EXPECT_EQ(net_write(closed.get(), "x", 0), 0);
    EXPECT_EQ(net_close(closed.get()), 0);
}

// ---- Named pipes and serial ports ----------------------------------------------------------

// A channel over a pipe end or a port, made as their owners make them: type and handle set.
std::unique_ptr<net_chan> chan_over(uint32_t type, void *handle, int32_t read_timeout_ms) {
    auto ch = std::make_unique<net_chan>();
    ch->type = type;
    ch->handle = handle;
    ch->read_timeout = read_timeout_ms;
    return ch;
}

TEST(NetPipeChannels, ServerAndClientEndsCarryBothWays) {
    const std::string name = "jt_np_chan_" + std::to_string(getpid());
    struct Unlink {
        std::string base;
        ~Unlink() {
            unlink((base + "_0").c_str());
            unlink((base + "_1").c_str());
        }
    } fifos{std::string(os_name_pipe_dir) + "/" + name};
    os_name_pipe_srv *srv = os_name_pipe_srv_new(name.c_str());
    ASSERT_NE(srv, nullptr);
    auto sc = chan_over(NET_PIPE_SRV_TYPE, srv, 1000);

    // A server end that no client reached: its failed read counts as nothing read.
    {
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        char b;
        EXPECT_EQ(net_read(sc.get(), &b, 1), 0);
        EXPECT_TRUE(log.has(LOG2_VERB, "os_name_pipe_srv_read error: ")) << log.dump();
    }

    std::string srv_got;
    std::thread server([&] {
        ASSERT_EQ(os_name_pipe_srv_wait_connect(srv, 0, 0), 0);
        char buf[8] = {};
        const long n = net_read(sc.get(), buf, 4);
        if (n > 0) srv_got.assign(buf, static_cast<size_t>(n));
        EXPECT_EQ(net_write(sc.get(), "pong!", 5), 5);
    });
    os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
    ASSERT_NE(cli, nullptr);
    auto cc = chan_over(NET_PIPE_CLI_TYPE, cli, 1000);
    EXPECT_EQ(net_write(cc.get(), "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(net_read(cc.get(), buf, 5), 5);
    server.join();
    EXPECT_EQ(srv_got, "ping");
    EXPECT_EQ(std::string(buf, 5), "pong!");

    // Closing a channel leaves the pipe end to whoever opened it.
    EXPECT_EQ(net_close(sc.get()), 0);
    EXPECT_EQ(net_close(cc.get()), 0);
    EXPECT_EQ(sc->handle, srv);
    EXPECT_EQ(cc->handle, cli);
    os_name_pipe_srv_free(srv);
    EXPECT_EQ(net_read(cc.get(), buf, 1), 0);  // the server's end is closed
    os_name_pipe_cli_close(cli);
}

TEST(NetSerialChannel, ReadsWithTheReadTimeOutAndWrites) {
    jt_test::PtyPair pty;
    const int fd = os_serial_open(pty.a().c_str(), 9600);
    ASSERT_GT(fd, 2);
    const int peer = jt_test::open_tty(pty.b());
    auto ch = chan_over(NET_SERIAL_TYPE, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), 300);

    EXPECT_EQ(net_write(ch.get(), "to the line", 11), 11);
    EXPECT_EQ(jt_test::tty_read(peer, 11, 2000), "to the line");
    // Ten bytes of a hundred asked for: they come back once the channel's time-out ended.
    jt_test::tty_write(peer, "0123456789");
    char buf[100];
    EXPECT_EQ(net_read(ch.get(), buf, sizeof(buf)), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(net_read(ch.get(), buf, sizeof(buf)), 0);

    // A serial channel is not closed by the channel layer.
    EXPECT_EQ(net_close(ch.get()), -1);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    os_serial_close(fd);
    close(peer);
}

long fake_read(net_chan *, void *buf, size_t len) {
    memset(buf, 'g', len);
    return static_cast<long>(len);
}
long fake_write(net_chan *, const void *, size_t len) {
    return static_cast<long>(len) + 1000;
}
long own_read(net_chan *, void *buf, size_t len) {
    memset(buf, 'o', len);
    return static_cast<long>(len);
}

TEST(NetTlsProcedures, ChannelsOwnFirstThenTheProcessWideOnes) {
    auto ch = std::make_unique<net_chan>();
    int fake_ctx = 0;
    ch->type = NET_TCP2_TYPE;
    ch->ssl = &fake_ctx;
    EXPECT_DEATH(net_read(ch.get(), nullptr, 1), "g_ssl_read_proc!=NULL");
    EXPECT_DEATH(net_write(ch.get(), "x", 1), "g_ssl_write_proc!=NULL");
    net_set_ssl_global_proc(fake_read, fake_write);
    char b = 0;
    EXPECT_EQ(net_read(ch.get(), &b, 1), 1);
    EXPECT_EQ(b, 'g');
    EXPECT_EQ(net_write(ch.get(), "x", 1), 1001);
    net_set_ssl_proc(ch.get(), own_read, nullptr);
    EXPECT_EQ(net_read(ch.get(), &b, 1), 1);
    EXPECT_EQ(b, 'o');
    net_set_ssl_global_proc(nullptr, nullptr);
    ch->ssl = nullptr;
}

// ---- Round trips ---------------------------------------------------------------------------

TEST(NetRtt, BlockSizeOfTheMean) {
    struct Case {
        double mean;
        int size;
        int via_proxy;  // through a proxy only a slow link shrinks the blocks
    };
    const Case cases[] = {
        {-0.5, -1, -1},         {0, 0x200000, 0x200000},  {1.99, 0x200000, 0x200000},
        {2, 0x10000, 0x200000}, {100, 0x10000, 0x200000}, {100.01, 0x4000, 0x4000},
        {5000, 0x4000, 0x4000}};
    for (const Case &c : cases) {
        EXPECT_EQ(net_rtt_block_size(c.mean), c.size) << c.mean;
        EXPECT_EQ(net_rtt_block_size(c.mean, true), c.via_proxy) << c.mean << " via a proxy";
    }
}

struct Probe {
    int fail_on = 0;  // 1-based call that fails; 0: none
    int sleep_ms = 0;
    std::vector<clock_type::time_point> calls;
    static int run(void *ctx) {
        auto *p = static_cast<Probe *>(ctx);
        p->calls.push_back(clock_type::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
        return static_cast<int>(p->calls.size()) == p->fail_on ? -1 : 0;
    }
};

TEST(NetRtt, ThreeProbesWithPauses) {
    Probe slow{0, 120, {}};
    double mean = 0;
    EXPECT_EQ(net_measure_rtt(Probe::run, &slow, &mean), 0x4000);
    EXPECT_GE(mean, 120);
    ASSERT_EQ(slow.calls.size(), 3u);
    EXPECT_GE(slow.calls[2] - slow.calls[1], std::chrono::milliseconds(220));

    Probe second{2, 0, {}};
    mean = -7;
    EXPECT_EQ(net_measure_rtt(Probe::run, &second, &mean), -1);
    ASSERT_EQ(second.calls.size(), 2u);
    EXPECT_GE(second.calls[1] - second.calls[0], std::chrono::milliseconds(100));
    EXPECT_EQ(mean, -7);

    Probe first{1, 0, {}};
    EXPECT_EQ(net_measure_rtt(Probe::run, &first, nullptr), -1);
    EXPECT_EQ(first.calls.size(), 1u);
}

// ---- TLS channels --------------------------------------------------------------------------

// An openssl s_server with the good certificate, answering each line reversed.
struct TlsChannelPeers {
    jt_test::TlsFiles files;
    uint16_t port = jt_test::free_tcp_port();
    PeerProcess server{"openssl", jt_test::s_server_args(files.good, port),
                       files.dir() / "s_server.log"};
    TlsChannelPeers() { EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no s_server"; }
};

class TlsChannels : public jt_test::SharedPeers<TlsChannelPeers> {
  protected:
    EnvVar no_proxy_{"http_proxy", nullptr};
};

TEST_F(TlsChannels, SecureSchemesRunTls) {
    jt_test::ClientCaFile ca(peers().files.ca.c_str());
    for (const char *scheme : {"tcps", "jtps", "https"}) {
        SCOPED_TRACE(scheme);
        Chan ch;
        ASSERT_EQ(ch.open(port_url(scheme, peers().port, "/?read_timeout=5")), 0)
            << errp_get_str(ch.err.get());
        EXPECT_NE(ch->ssl, nullptr);
        EXPECT_EQ(ch.write("channel\n"), 8);
        EXPECT_EQ(ch.read(8), "lennahc\n");
        EXPECT_EQ(net_close(ch.c.get()), 0);
        EXPECT_EQ(ch->ssl, nullptr);
        EXPECT_EQ(ch->handle, nullptr);
    }
}

TEST_F(TlsChannels, UntrustedServerFailsWithoutRetry) {
    jt_test::ClientCaFile ca(nullptr);  // the system's bundle
    Chan ch;
    EXPECT_EQ(ch.open(port_url("jtps", peers().port)), -1);
    // The reason goes with the failure, at the level every user sees.
    const std::string why = errp_get_str(ch.err.get());
    EXPECT_EQ(why.rfind("ssl connection failed: certificate not signed by a CA in /", 0), 0u)
        << why;
    EXPECT_EQ(ch->handle, nullptr);
    EXPECT_EQ(ch->ssl, nullptr);
}

TEST_F(TlsChannels, ServerClosingDuringTheHandshakeGetsOneMoreConnect) {
    jt_test::ClientCaFile ca(peers().files.ca.c_str());
    ScriptPeer closing([](ScriptPeer &, int) {});
    LogCapture log;
    ScopedLogLevel level(LOG2_DBG);
    Chan ch;
    EXPECT_EQ(ch.open(port_url("jtps", closing.port())), -1);
    EXPECT_STREQ(errp_get_str(ch.err.get()),
                 "ssl connection failed: the server closed the connection in the handshake");
    EXPECT_EQ(ch->handle, nullptr);
    EXPECT_EQ(log.count(LOG2_DBG, "ssl_cli_connect aggin"), 1) << log.dump();
    for (int i = 0; i < 200 && closing.accepted() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closing.accepted(), 2);
}

// ---- Channels through a proxy --------------------------------------------------------------

// An echo target and a tinyproxy in front of it.
struct ProxyChannelPeers {
    jt_test::ScratchDir dir;
    uint16_t target = jt_test::free_tcp_port();
    uint16_t proxy = jt_test::free_tcp_port();
    jt_test::PeerSet procs{dir.path()};
    ProxyChannelPeers() {
        procs.start("socat", jt_test::socat_echo_args(target));
        jt_test::write_tinyproxy_conf(dir / "tinyproxy.conf", proxy, target);
        procs.start("tinyproxy", {"-d", "-c", dir / "tinyproxy.conf"});
        for (uint16_t port : {target, proxy}) {
            EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no peer on " << port;
        }
    }
};

class ProxyChannels : public jt_test::SharedPeers<ProxyChannelPeers> {
  protected:
    EnvVar no_proxy_{"http_proxy", nullptr};
};

// The target's URL with proxy_url as the copy engine writes it (Base64url with its NUL).
std::string with_encoded_proxy(uint16_t target, const std::string &proxy_url) {
    std::vector<char> url(STR_URL_BUF_SIZE);
    snprintf(url.data(), url.size(), "tcp://127.0.0.1:%u/", target);
    EXPECT_EQ(url_set_query_base64url(url.data(), "proxy_url", proxy_url.c_str()), 0);
    return url.data();
}

TEST_F(ProxyChannels, ProxyUrlFromTheQuery) {
    ProxyChannelPeers &p = peers();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(p.proxy);
    const std::string dead = "http://127.0.0.1:" + std::to_string(jt_test::free_tcp_port());
    char b64[64];
    str_base64_encode_buf("no scheme here", b64, sizeof(b64));
    struct Case {
        const char *why;
        std::string url;
        const char *error;  // null: the echo answers through the proxy
    };
    const Case cases[] = {
        {"Base64url as the copy engine writes it", with_encoded_proxy(p.target, proxy), nullptr},
        {"Base64url of a URL with a login",
         with_encoded_proxy(p.target, "http://user:pw0rd@127.0.0.1:" + std::to_string(p.proxy)),
         nullptr},
        {"a plain URL", port_url("tcp", p.target, "/?proxy_url=" + proxy), nullptr},
        {"the proxy is in the path", with_encoded_proxy(p.target, dead), ""},
        {"neither a URL nor Base64", port_url("tcp", p.target, "/?proxy_url=not*base64"),
         "proxy_url is neither a URL nor Base64 of one"},
        {"Base64 of a text without a scheme",
         port_url("tcp", p.target, std::string("/?proxy_url=") + b64),
         "proxy_url is neither a URL nor Base64 of one"},
        {"longer than 255 characters",
         port_url("tcp", p.target, "/?proxy_url=http://" + std::string(300, 'h')),
         "query value proxy_url longer than 255 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        Chan ch;
        if (c.error == nullptr) {
            ASSERT_EQ(ch.open(c.url), 0) << errp_get_str(ch.err.get());
            EXPECT_EQ(ch->via_proxy, 1);
            EXPECT_EQ(ch.write("ping"), 4);
            EXPECT_EQ(ch.read(4), "ping");
            // Open again without the proxy: the mark goes.
            net_close(ch.c.get());
            ASSERT_EQ(ch.open(port_url("tcp", p.target, "/")), 0) << errp_get_str(ch.err.get());
            EXPECT_EQ(ch->via_proxy, 0);
        } else {
            EXPECT_EQ(ch.open(c.url), -1);
            EXPECT_EQ(ch->handle, nullptr);
            if (c.error[0] != '\0') {
                EXPECT_STREQ(errp_get_str(ch.err.get()), c.error);
            }
        }
        for (const auto &l : log.lines()) {
            EXPECT_EQ(l.text.find("pw0rd"), std::string::npos) << l.text;
        }
    }
}

}  // namespace
