// Proxy handshakes against real proxies (tinyproxy, dante, microsocks) in front of a socat echo
// target, and against a scripted peer for replies no real proxy sends.
#include "libnet/sock_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "libpal/comm/verrmsg.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/net_peer.h"

namespace {

using jt_test::LogCapture;
using jt_test::ScratchDir;
using jt_test::ScriptPeer;

std::unique_ptr<net_open_opts> proxy_opts(int32_t id, uint16_t port, const std::string &user = "",
                                          const std::string &pwd = "") {
    auto o = std::make_unique<net_open_opts>();
    o->connect_timeout = 3000;
    o->proxy.id = id;
    strcpy(o->proxy.ip, "127.0.0.1");
    o->proxy.port = port;
    snprintf(o->proxy.user, sizeof(o->proxy.user), "%s", user.c_str());
    snprintf(o->proxy.pwd, sizeof(o->proxy.pwd), "%s", pwd.c_str());
    return o;
}

// A channel over the socket that the handshake handed back.
struct Tunnel {
    // Takes over the socket returned by a successful handshake and wraps it in a TCP channel, so
    // reads and writes go through the ordinary channel calls.
    explicit Tunnel(os_socket s) : c(std::make_unique<net_chan>()) {
        c->type = NET_TCP_TYPE;
        c->handle = s;
        c->read_timeout = 3000;
    }
    // The Tunnel owns the socket from here on: the channel is closed when the Tunnel goes away,
    // including when a test returns early after a failed ASSERT.
    ~Tunnel() { net_close(c.get()); }
    std::string read(size_t n) {
        std::string buf(n, '\0');
        // Makes one net_read call only. A short read gives a shorter string, and an error or a
        // close gives an empty one, so the caller's comparison fails instead of reading past the
        // data.
        const long got = net_read(c.get(), buf.data(), n);
        return buf.substr(0, got > 0 ? static_cast<size_t>(got) : 0);
    }
    bool write(const std::string &s) {
        // Counts as success only when the whole string went out in a single net_write call.
        return net_write(c.get(), s.data(), s.size()) == static_cast<long>(s.size());
    }
    std::unique_ptr<net_chan> c;
};

// ---- Real proxies ------------------------------------------------------------------------

// One echo target (on 127.0.0.1 and ::1, port shared) that greets each connection with
// "HELLO", and the proxies in front of it, started once for the suite.
struct ProxyPeers {
    // Declared before procs because members are built in declaration order, and procs needs
    // dir.path() to exist.
    ScratchDir dir;
    // Each port is picked once, when the peers are built; every proxy config and test case uses
    // these values.
    uint16_t target = jt_test::free_tcp_port();
    uint16_t http = jt_test::free_tcp_port();
    uint16_t http_auth = jt_test::free_tcp_port();
    uint16_t socks = jt_test::free_tcp_port();
    uint16_t socks_auth = jt_test::free_tcp_port();
    jt_test::PeerSet procs{dir.path()};

    ProxyPeers() {
        // Two socat listeners share the target port. The flag selects the IPv6 one, which the wait
        // with true below checks.
        procs.start("socat", jt_test::socat_echo_args(target, false, "HELLO"));
        procs.start("socat", jt_test::socat_echo_args(target, true, "HELLO"));
        // tinyproxy is given the target port. The second instance adds a BasicAuth line whose user
        // and password match the HTTP login cases.
        jt_test::write_tinyproxy_conf(dir / "tinyproxy_plain.conf", http, target);
        procs.start("tinyproxy", {"-d", "-c", dir / "tinyproxy_plain.conf"});
        jt_test::write_tinyproxy_conf(dir / "tinyproxy_auth.conf", http_auth, target,
                                      "BasicAuth user s3cret\n");
        procs.start("tinyproxy", {"-d", "-c", dir / "tinyproxy_auth.conf"});
        // danted without a login serves every SOCKS4 case and the SOCKS5 cases without
        // credentials. microsocks, started with -u/-P, demands the login used by the SOCKS5 login
        // cases.
        jt_test::write_danted_conf(dir / "danted.conf", socks);
        procs.start("danted", {"-f", dir / "danted.conf", "-N", "1", "-p", dir / "danted.pid"});
        procs.start("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socks_auth), "-u",
                                   "user", "-P", "pw0rd"});
        // EXPECT rather than ASSERT, so every port that never opened is reported, not just the
        // first.
        for (uint16_t port : {target, http, http_auth, socks, socks_auth}) {
            EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no peer on port " << port;
        }
        EXPECT_TRUE(jt_test::wait_tcp_port(target, 10000, true)) << "no IPv6 target";
    }
};

// Fixture whose peers() hands each test the ProxyPeers instance shared across the suite.
class RealProxies : public jt_test::SharedPeers<ProxyPeers> {};

TEST_F(RealProxies, Handshakes) {
    ProxyPeers &p = peers();
    struct Case {
        const char *why;
        int32_t id;
        uint16_t proxy_port;
        const char *user, *pwd;
        const char *host;
        // Compared verbatim with the error string. HTTP and SOCKS paths word their messages
        // differently, including capitalisation.
        const char *error;  // null: the tunnel works
    };
    const Case cases[] = {
        {"HTTP CONNECT", PROXY_HTTP, p.http, "", "", "127.0.0.1", nullptr},
        {"HTTP CONNECT with login", PROXY_HTTP, p.http_auth, "user", "s3cret", "127.0.0.1",
         nullptr},
        {"HTTP wrong password", PROXY_HTTP, p.http_auth, "user", "nope", "127.0.0.1",
         "proxy user or pwd error"},
        {"HTTP login missing", PROXY_HTTP, p.http_auth, "", "", "127.0.0.1",
         "proxy user or pwd error"},
        {"SOCKS4", PROXY_SOCKS4, p.socks, "", "", "127.0.0.1", nullptr},
        {"SOCKS4 to IPv6", PROXY_SOCKS4, p.socks, "", "", "::1", "SOCK4 does not support IPv6"},
        {"SOCKS5 IPv4 address", PROXY_SOCKS5, p.socks, "", "", "127.0.0.1", nullptr},
        {"SOCKS5 host name", PROXY_SOCKS5, p.socks, "", "", "localhost", nullptr},
        {"SOCKS5 IPv6 address", PROXY_SOCKS5, p.socks, "", "", "::1", nullptr},
        {"SOCKS5 with login", PROXY_SOCKS5, p.socks_auth, "user", "pw0rd", "127.0.0.1", nullptr},
        {"SOCKS5 wrong password", PROXY_SOCKS5, p.socks_auth, "user", "nope", "127.0.0.1",
         "Proxy password or user name error"},
        {"SOCKS5 login missing", PROXY_SOCKS5, p.socks_auth, "", "", "127.0.0.1",
         "Proxy read return error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        auto opts = proxy_opts(c.id, c.proxy_port, c.user, c.pwd);
        pl_error err{};
        // Connects to the proxy from opts and runs its handshake toward host at the target port.
        // On failure it returns null and fills err.
        os_socket s = sock_tcp_init(c.host, p.target, opts.get(), &err);
        // Checks that the call does not rewrite the caller's proxy id.
        EXPECT_EQ(opts->proxy.id, c.id);  // the options are left as they were
        if (c.error != nullptr) {
            EXPECT_EQ(s, nullptr);
            EXPECT_STREQ(errp_get_str(&err), c.error);
            continue;
        }
        // A fatal failure here ends the whole test body, so the remaining cases are skipped.
        ASSERT_NE(s, nullptr) << errp_get_str(&err);
        Tunnel t(s);
        // The target's first bytes come first: nothing of them went to the handshake.
        EXPECT_EQ(t.read(5), "HELLO");
        // The bytes 0x80 and 0xff check that values above 0x7f pass through the tunnel and the
        // echo unchanged.
        ASSERT_TRUE(t.write("ping\x80\xff"));
        EXPECT_EQ(t.read(6), "ping\x80\xff");
    }
}

TEST_F(RealProxies, LoginNeverReachesTheLog) {
    // Verbose level, so the HTTP request headers are logged at LOG2_VERB.
    jt_test::ScopedLogLevel verbose(LOG2_VERB);
    LogCapture log;
    auto opts = proxy_opts(PROXY_HTTP, peers().http_auth, "user", "s3cret");
    pl_error err{};
    os_socket s = sock_tcp_init("127.0.0.1", peers().target, opts.get(), &err);
    ASSERT_NE(s, nullptr) << errp_get_str(&err);
    sock_close(s);
    // The Proxy-Authorization header is logged with its credential replaced by "_".
    EXPECT_TRUE(log.has(LOG2_VERB, "Proxy-Authorization: Basic _\r\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "proxy init ok!!")) << log.dump();
    // Every captured line is searched for both the plain password and its encoded form.
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("dXNlcjpzM2NyZXQ"), std::string::npos) << l.text;  // Base64
    }
}

TEST_F(RealProxies, ProxyThatDoesNotAnswer) {
    // Nothing listens on a fresh free port, so the proxy connection is refused and that error code
    // comes back.
    auto opts = proxy_opts(PROXY_SOCKS5, jt_test::free_tcp_port());
    pl_error err{};
    EXPECT_EQ(sock_tcp_init("127.0.0.1", peers().target, opts.get(), &err), nullptr);
    EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
    // Reuses the same options and err. A reachable proxy with type id 9, which matches none of the
    // proxy types, is reported with its number in the message.
    opts->proxy.id = 9;
    opts->proxy.port = peers().socks;
    EXPECT_EQ(sock_tcp_init("127.0.0.1", peers().target, opts.get(), &err), nullptr);
    EXPECT_STREQ(errp_get_str(&err), "Unsupported proxy type=9");
}

// ---- Scripted replies --------------------------------------------------------------------

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    // Each int is narrowed to char, so values such as 0xff or 0x90 become single raw bytes.
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Reads an HTTP request up to its empty line.
std::string read_request(ScriptPeer &p, int fd) {
    // Stops at the blank line, at an empty read (peer closed or failed), or when the peer is
    // stopping. It can therefore return an incomplete request. Bytes that came after the blank
    // line in the same read stay in the result.
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos && !p.stopping()) {
        const std::string more = p.read_some(fd);
        if (more.empty()) break;
        req += more;
    }
    return req;
}

struct Scripted {
    const char *why;
    int32_t id;
    const char *user;
    std::string host;
    ScriptPeer::Handler peer;
    // On success the handshake must consume exactly the proxy's reply. The "DATA" sent in the same
    // write then has to be the first thing the tunnel reads.
    const char *error;  // null: success, and "DATA" follows on the socket
};

void run_scripted(const Scripted &c) {
    SCOPED_TRACE(c.why);
    ScriptPeer peer(c.peer);
    // A password "pw" goes with any non-empty user name. Without a user, both stay empty and no
    // login is offered.
    auto opts = proxy_opts(c.id, peer.port(), c.user, c.user[0] != '\0' ? "pw" : "");
    pl_error err{};
    // Port 9 is never connected to; it only shows up in the request bytes sent to the scripted
    // peer.
    os_socket s = sock_tcp_init(c.host.c_str(), 9, opts.get(), &err);
    if (c.error != nullptr) {
        EXPECT_EQ(s, nullptr);
        EXPECT_STREQ(errp_get_str(&err), c.error);
        return;
    }
    ASSERT_NE(s, nullptr) << errp_get_str(&err);
    Tunnel t(s);
    EXPECT_EQ(t.read(4), "DATA");
}

// Sends the reply; the connection stays open when the reply carries data for the client, and
// is closed otherwise, so that a client waiting for more fails at once.
void reply_and_end(ScriptPeer &p, int fd, const std::string &reply) {
    p.write_all(fd, reply);
    // Example: http_reply("") writes nothing and returns at once, which is what ends the
    // connection in the invalid-host case.
    if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "DATA") == 0) p.hold(fd);
}

ScriptPeer::Handler http_reply(const std::string &reply) {
    // The reply is captured by value because the handler runs after http_reply has returned.
    return [reply](ScriptPeer &p, int fd) {
        read_request(p, fd);
        reply_and_end(p, fd, reply);
    };
}

// Each case shows how the client reads the status line and header. It must accept bare LF, keep
// data that follows the header, and map status codes and malformed replies to their messages.
TEST(ProxyScripted, HttpReplies) {
    const Scripted cases[] = {
        {"header lines, then data in the same segment", PROXY_HTTP, "", "127.0.0.1",
         http_reply("HTTP/1.1 200 Connection established\r\nX-A: 1\r\nX-B: 2\r\n\r\nDATA"),
         nullptr},
        {"bare LF ends the header", PROXY_HTTP, "", "127.0.0.1",
         http_reply("HTTP/1.1 200 OK\r\n\nDATA"), nullptr},
        {"407", PROXY_HTTP, "", "127.0.0.1",
         http_reply("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
         "proxy user or pwd error"},
        {"500", PROXY_HTTP, "", "127.0.0.1", http_reply("HTTP/1.1 500 Oops\r\n\r\n"),
         "proxy read return error"},
        {"short status line", PROXY_HTTP, "", "127.0.0.1", http_reply("HTTP/1.1"),
         "proxy recv len error"},
        {"not HTTP", PROXY_HTTP, "", "127.0.0.1", http_reply("SSH-2.0-Open2SH\r\n\r\n"),
         "proxy read return error"},
        {"header cut off", PROXY_HTTP, "", "127.0.0.1",
         [](ScriptPeer &p, int fd) {
             read_request(p, fd);
             // The header never ends before the peer returns, so the client sees the connection
             // close mid-header.
             p.write_all(fd, "HTTP/1.1 200 OK\r\nX-A: 1\r\n");
         },
         "proxy read return error"},
        {"endless header", PROXY_HTTP, "", "127.0.0.1",
         [](ScriptPeer &p, int fd) {
             read_request(p, fd);
             p.write_all(fd, "HTTP/1.1 200 OK\r\n");
             // The header never ends while the peer runs, so the client must give up on its own
             // rather than read forever.
             p.write_forever(fd, "X-Pad: aaaaaaaaaaaaaaaa\r\n");
         },
         "proxy read return error"},
        {"line break in the target host", PROXY_HTTP, "", "h\r\nX-Evil: 1", http_reply(""),
         "proxy target host invalid"},
    };
    // run_scripted stops each case at its first fatal failure but still runs the later ones.
    for (const Scripted &c : cases) run_scripted(c);
}

// The requests a proxy receives, byte for byte.
TEST(ProxyScripted, RequestBytes) {
    struct Case {
        const char *why;
        int32_t id;
        const char *user;
        std::string host;
        std::string want;
    };
    // The HTTP form puts an IPv6 literal in brackets in both the CONNECT line and Host. SOCKS4
    // sends version 4, command 1, the port high byte first, the IPv4 address, the user id and a
    // NUL.
    const Case cases[] = {
        {"HTTP", PROXY_HTTP, "", "127.0.0.1",
         "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"},
        {"HTTP IPv6 target", PROXY_HTTP, "", "fe80::1",
         "CONNECT [fe80::1]:9 HTTP/1.1\r\nHost: [fe80::1]:9\r\n\r\n"},
        {"HTTP login", PROXY_HTTP, "u:x", "h",
         "CONNECT h:9 HTTP/1.1\r\nHost: h:9\r\nProxy-Authorization: Basic dTp4OnB3\r\n\r\n"},
        {"SOCKS4", PROXY_SOCKS4, "id", "127.0.0.1",
         bytes({4, 1, 0, 9, 127, 0, 0, 1}) + "id" + bytes({0})},
        {"SOCKS4a", PROXY_SOCKS4, "", "255.255.255.255",
         bytes({4, 1, 0, 9, 0, 0, 0, 1, 0}) + "255.255.255.255" + bytes({0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string got;
        ScriptPeer peer([&got, &c](ScriptPeer &p, int fd) {
            // SOCKS4 requests are read only to the expected length, so a longer request with the
            // right prefix would still match.
            got = c.id == PROXY_HTTP ? read_request(p, fd) : p.read_exact(fd, c.want.size());
        });
        auto opts = proxy_opts(c.id, peer.port(), c.user, c.user[0] != '\0' ? "pw" : "");
        pl_error err{};
        os_socket s = sock_tcp_init(c.host.c_str(), 9, opts.get(), &err);
        // The peer returns after reading without replying, so init fails and only the captured
        // bytes are checked.
        EXPECT_EQ(s, nullptr);  // the peer closes without an answer
        EXPECT_EQ(got, c.want);
    }

    // SOCKS5: greeting with both methods, the login, then each address type.
    struct Socks5 {
        std::string host;
        std::string address;
    };
    const Socks5 targets[] = {
        {"10.1.2.3", bytes({1, 10, 1, 2, 3})},
        {"::1", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"example.test", bytes({3, 12}) + "example.test"},
        {"255.255.255.255", bytes({3, 15}) + "255.255.255.255"},
    };
    for (const Socks5 &t : targets) {
        SCOPED_TRACE(t.host);
        std::string greeting, login, request;
        // The captured strings are declared before peer, so they outlive the peer object that
        // writes into them.
        ScriptPeer peer([&](ScriptPeer &p, int fd) {
            // Greeting: version 5, two methods, 0 (none) and 2 (user/password). The peer's reply
            // picks method 2.
            greeting = p.read_exact(fd, 4);
            p.write_all(fd, bytes({5, 2}));
            // Login is seven bytes: version 1, length 2, "ab", length 2, "pw". The reply 1,0
            // accepts it.
            login = p.read_exact(fd, 7);
            p.write_all(fd, bytes({1, 0}));
            // Request: version, command 1, reserved 0, the address, then the port. Here 0x1f90
            // goes out as 0x1f, 0x90.
            request = p.read_exact(fd, 3 + t.address.size() + 2);
        });
        auto opts = proxy_opts(PROXY_SOCKS5, peer.port(), "ab", "pw");
        pl_error err{};
        EXPECT_EQ(sock_tcp_init(t.host.c_str(), 0x1f90, opts.get(), &err), nullptr);
        EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
        EXPECT_EQ(login, bytes({1, 2}) + "ab" + bytes({2}) + "pw");
        EXPECT_EQ(request, bytes({5, 1, 0}) + t.address + bytes({0x1f, 0x90}));
    }
}

// A SOCKS5 peer that answers the greeting with greet_reply and the request with reply; with no
// reply it closes after the greeting.
ScriptPeer::Handler socks5_peer(const std::string &greet_reply, const std::string &reply) {
    return [greet_reply, reply](ScriptPeer &p, int fd) {
        // Reads version, method count and the first method. When two methods are offered it reads
        // one more byte, so greetings with and without login both fit.
        const std::string greeting = p.read_exact(fd, 3);
        if (greeting.size() == 3 && greeting[1] == 2) p.read_exact(fd, 1);
        p.write_all(fd, greet_reply);
        if (reply.empty()) return;
        // After choosing login, the peer reads whatever the client sends as credentials, without
        // checking the length, and accepts them.
        if (greet_reply == bytes({5, 2})) {
            p.read_some(fd);
            p.write_all(fd, bytes({1, 0}));
        }
        // Ten bytes is the request for an IPv4 target: 3 header bytes plus 1+4 address bytes plus
        // 2 port bytes. Every case using this peer targets 127.0.0.1.
        p.read_exact(fd, 10);
        reply_and_end(p, fd, reply);
    };
}

TEST(ProxyScripted, Socks5Replies) {
    const std::string ok = bytes({5, 0});
    const std::string v4_bound = bytes({1, 10, 0, 0, 1, 0, 80});
    // The bound-address cases check that the client skips exactly the bound address of each type
    // (4+2, 1+4+2 and 16+2 bytes) before "DATA".
    std::vector<Scripted> cases = {
        {"bound IPv4 address", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 0, 0}) + v4_bound + "DATA"), nullptr},
        {"bound host name", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 0, 0, 3, 4}) + "abcd" + bytes({0, 80}) + "DATA"), nullptr},
        {"bound IPv6 address", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 0, 0, 4}) + std::string(18, '\0') + "DATA"), nullptr},
        {"login accepted", PROXY_SOCKS5, "u", "127.0.0.1",
         socks5_peer(bytes({5, 2}), bytes({5, 0, 0}) + v4_bound + "DATA"), nullptr},
        {"login demanded of a client without one", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(bytes({5, 2}), ""), "Proxy read return error"},
        {"method not offered", PROXY_SOCKS5, "u", "127.0.0.1", socks5_peer(bytes({5, 1}), ""),
         "Proxy read return error"},
        {"no acceptable method", PROXY_SOCKS5, "", "127.0.0.1", socks5_peer(bytes({5, 0xff}), ""),
         "Proxy read return error"},
        {"wrong version", PROXY_SOCKS5, "", "127.0.0.1", socks5_peer(bytes({4, 0}), ""),
         "Proxy read return error"},
        {"greeting cut short", PROXY_SOCKS5, "", "127.0.0.1", socks5_peer(bytes({5}), ""),
         "Proxy read return error"},
        {"reply cut short", PROXY_SOCKS5, "", "127.0.0.1", socks5_peer(ok, bytes({5})),
         "proxy unkown error: 0"},
        {"bound address cut short", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 0, 0, 1, 10, 0})), "proxy read return error"},
        {"bound address of unknown type", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6})), "Address type not supported!"},
        {"unknown reply code", PROXY_SOCKS5, "", "127.0.0.1",
         socks5_peer(ok, bytes({5, 9, 0, 1}) + v4_bound), "proxy unkown error: 9"},
        {"host name over 255 bytes", PROXY_SOCKS5, "", std::string(256, 'h'), socks5_peer(ok, ""),
         "SOCKS5 host name empty or longer than 255 bytes"},
        {"SOCKS4 request rejected", PROXY_SOCKS4, "", "127.0.0.1",
         [](ScriptPeer &p, int fd) {
             // Nine bytes: the eight-byte SOCKS4 header plus the NUL after an empty user id. Reply
             // code 91 rejects the request and 90 grants it.
             p.read_exact(fd, 9);
             p.write_all(fd, bytes({0, 91, 0, 0, 0, 0, 0, 0}));
         },
         "proxy read return error"},
        {"SOCKS4 reply cut short", PROXY_SOCKS4, "", "127.0.0.1",
         [](ScriptPeer &p, int fd) {
             p.read_exact(fd, 9);
             p.write_all(fd, bytes({0, 90, 0}));
         },
         "proxy read return error"},
        {"SOCKS4 granted", PROXY_SOCKS4, "", "127.0.0.1",
         [](ScriptPeer &p, int fd) {
             p.read_exact(fd, 9);
             reply_and_end(p, fd, bytes({0, 90, 0, 9, 127, 0, 0, 1}) + "DATA");
         },
         nullptr},
    };
    const char *texts[] = {"General SOCKS server failure!", "Connection not allowed by ruleset!",
                           "Network unreachable!",          "Host unreachable!",
                           "Connection refused!",           "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!",  "Address type not supported!"};
    // Reply codes 1 to 8 each map to the text at the same position in texts, and the same text is
    // expected as the error.
    for (int rep = 1; rep <= 8; ++rep) {
        cases.push_back({texts[rep - 1], PROXY_SOCKS5, "", "127.0.0.1",
                         socks5_peer(ok, bytes({5, rep, 0, 1}) + v4_bound), texts[rep - 1]});
    }
    for (const Scripted &c : cases) run_scripted(c);

    // One length byte cannot carry a longer user name: refused before anything is sent.
    ScriptPeer peer([](ScriptPeer &p, int fd) { p.hold(fd); });
    // 256 bytes is one more than a single length byte can state, so the user name is refused.
    auto opts = proxy_opts(PROXY_SOCKS5, peer.port(), std::string(256, 'u'), "pw");
    pl_error err{};
    EXPECT_EQ(sock_tcp_init("127.0.0.1", 9, opts.get(), &err), nullptr);
    EXPECT_STREQ(errp_get_str(&err), "SOCKS5 user name or password longer than 255 bytes");
}

}  // namespace
