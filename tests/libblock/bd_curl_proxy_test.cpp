// The URL driver through proxies: tinyproxy (HTTP and CONNECT, with a login), dante (SOCKS4 and
// SOCKS5) and microsocks (a login, IPv6), named in the proxy file or given as proxy_url.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "libblock/curl_test_util.h"
#include "libjtcli/client.h"
#include "liblog/liblog.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_url.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/net_peer.h"
#include "support/url_peers.h"

namespace {

using curl_test::CurlDev;
using curl_test::CurlDriver;
using curl_test::dd_slice;
using curl_test::HttpPeers;
using curl_test::peers_of;
using curl_test::SshPeers;
using curl_test::url;
using jt_test::EnvVar;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

struct ProxyPeers {
    ScratchDir dir;
    uint16_t tiny = jt_test::free_tcp_port();
    uint16_t tiny_auth = jt_test::free_tcp_port();
    uint16_t socks = jt_test::free_tcp_port();
    uint16_t socks_auth = jt_test::free_tcp_port();
    uint16_t socks_v6 = jt_test::free_tcp_port(true);
    jt_test::PeerSet procs{dir.path()};
    ProxyPeers() {
        const uint16_t https = peers_of<HttpPeers>().nginx->https_port;
        const uint16_t ssh = peers_of<SshPeers>().sshd->port;
        const std::string connect = "ConnectPort " + std::to_string(ssh) + "\n";
        jt_test::write_tinyproxy_conf(dir / "tiny.conf", tiny, https, connect);
        jt_test::write_tinyproxy_conf(dir / "tiny_auth.conf", tiny_auth, https,
                                      connect + "BasicAuth user s3cret\n");
        jt_test::write_danted_conf(dir / "danted.conf", socks);
        procs.start("tinyproxy", {"-d", "-c", dir / "tiny.conf"});
        procs.start("tinyproxy", {"-d", "-c", dir / "tiny_auth.conf"});
        procs.start("danted", {"-f", dir / "danted.conf", "-N", "1", "-p", dir / "danted.pid"});
        procs.start("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socks_auth), "-u",
                                   "user", "-P", "pw0rd"});
        procs.start("microsocks", {"-i", "::1", "-p", std::to_string(socks_v6)});
        for (uint16_t port : {tiny, tiny_auth, socks, socks_auth})
            EXPECT_TRUE(jt_test::wait_tcp_port(port, 10000)) << "no proxy on port " << port;
        EXPECT_TRUE(jt_test::wait_tcp_port(socks_v6, 10000, true)) << "no proxy on [::1]";
    }
    // The proxies' logs, in the order started.
    std::string log(int index) const {
        const char *names[] = {"tinyproxy0", "tinyproxy1", "danted2", "microsocks3"};
        return read_file(dir / (std::string(names[index]) + ".log"));
    }
};

// The proxy file of the client configuration, hexadecimal passwords as the file keeps them.
void write_proxy_file(const ProxyPeers &x) {
    auto section = [](const char *name, const char *proto, uint16_t port, const char *user,
                      const char *pwd) {
        char hex[64] = "";
        for (size_t i = 0; pwd[i]; ++i)
            snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(pwd[i]));
        return std::string("[") + name + "]\nproto = " + proto +
               "\nip = 127.0.0.1\nport = " + std::to_string(port) + "\nuser = " + user +
               "\npwd = " + hex + "\n";
    };
    write_file(jt_conf_proxy_path(),
               section("tiny", "http", x.tiny, "", "") +
                   section("tiny_auth", "http", x.tiny_auth, "user", "s3cret") +
                   section("dante4", "socks4", x.socks, "", "") +
                   section("dante5", "socks5", x.socks, "", "") +
                   section("micro", "socks5", x.socks_auth, "user", "pw0rd") +
                   section("micro_bad", "socks5", x.socks_auth, "user", "wrong"));
    chmod(jt_conf_proxy_path(), 0600);
}

// "proxy_url" as the copy engine writes it: Base64 (or Base64url) of the URL with its NUL.
std::string proxy_url(const std::string &name, const std::string &proxy, bool url_alphabet) {
    char buf[STR_URL_BUF_SIZE];
    snprintf(buf, sizeof(buf), "%s", name.c_str());
    EXPECT_EQ(url_alphabet ? url_set_query_base64url(buf, "proxy_url", proxy.c_str())
                           : url_set_query_base64(buf, "proxy_url", proxy.c_str()),
              0);
    return buf;
}

TEST_F(CurlDriver, ReadsThroughProxies) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    const ProxyPeers &x = peers_of<ProxyPeers>();
    write_proxy_file(x);
    EnvVar home("HOME", s.sshd->home);
    const std::string socks5_login =
        "socks5://user:pw0rd@127.0.0.1:" + std::to_string(x.socks_auth);
    struct Case {
        const char *what;
        std::string name;
        const std::string *file;
        int log;  // the proxy whose log must grow, -1 none
    };
    const Case cases[] = {
        {"http through tinyproxy", h.http("data.bin?proxy=tiny"), &h.file, 0},
        {"https through tinyproxy's CONNECT", h.https("data.bin?proxy=tiny"), &h.file, 0},
        {"sftp through tinyproxy's CONNECT", s.name("sftp", "?proxy=tiny"), &s.file, 0},
        {"http through tinyproxy with a login", h.http("data.bin?proxy=tiny_auth"), &h.file, 1},
        {"socks4 through dante", h.https("data.bin?proxy=dante4"), &h.file, 2},
        {"socks5 through dante", h.http("data.bin?proxy=dante5"), &h.file, 2},
        {"sftp through socks5", s.name("sftp", "?proxy=dante5"), &s.file, 2},
        {"socks5 with a login through microsocks", h.https("data.bin?proxy=micro"), &h.file, -1},
        {"proxy_url in Base64", proxy_url(h.https("data.bin"), socks5_login, false), &h.file, -1},
        {"proxy on an IPv6 address",
         proxy_url(h.http("data.bin"), "socks5://[::1]:" + std::to_string(x.socks_v6), false),
         &h.file, -1},
        {"proxy_url in Base64url",
         proxy_url(h.http("data.bin"), "http://127.0.0.1:" + std::to_string(x.tiny), true), &h.file,
         0},
    };
    for (const Case &c : cases) {
        const size_t before = c.log >= 0 ? x.log(c.log).size() : 0;
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << c.what << ": " << d.error();
        EXPECT_TRUE(d.read(777777, 5000) == dd_slice(*c.file, 777777, 5000)) << c.what;
        if (c.log >= 0) {
            EXPECT_GT(x.log(c.log).size(), before) << c.what;
        }
    }
    // A proxy that refuses the login refuses the transfer: the reads went through it.
    CurlDev d;
    EXPECT_FALSE(d.open(h.http("data.bin?proxy=micro_bad")));
    EXPECT_FALSE(d.open(h.http("data.bin?proxy=nosuchproxy")));
}

TEST_F(CurlDriver, ProxyLoginsStayOutOfTheDebugOutput) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const ProxyPeers &x = peers_of<ProxyPeers>();
    write_proxy_file(x);
    jt_test::ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    CurlDev d;
    ASSERT_TRUE(d.open(h.http("data.bin?proxy=tiny_auth&debug=1"))) << d.error();
    EXPECT_TRUE(log.has(LOG2_DBG, "> Proxy-Authorization: _")) << log.dump();
    char basic[64];
    str_base64_encode("user:s3cret", 11, basic, sizeof(basic));
    EXPECT_EQ(log.dump().find(basic), std::string::npos);
    EXPECT_EQ(log.dump().find("s3cret"), std::string::npos);
}

// http_proxy written without a scheme, "user:password@host:port", names an HTTP proxy, as curl
// takes it: the transfer goes through it with its login, which the log shows masked.
TEST_F(CurlDriver, TheEnvironmentsProxyWithoutASchemeIsAnHttpProxy) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const ProxyPeers &x = peers_of<ProxyPeers>();
    jt_test::ScopedLogLevel level(LOG2_DBG);
    const EnvVar env("http_proxy", ("user:s3cret@127.0.0.1:" + std::to_string(x.tiny_auth)).c_str());
    const size_t before = x.log(1).size();
    LogCapture log;
    CurlDev d;
    ASSERT_TRUE(d.open(h.http("data.bin?debug=1"))) << d.error();
    EXPECT_TRUE(d.read(777777, 5000) == dd_slice(h.file, 777777, 5000));
    EXPECT_GT(x.log(1).size(), before);
    EXPECT_TRUE(log.has(LOG2_DBG, "use http_proxy=http://user:pwd@host:port")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "> Proxy-Authorization: _")) << log.dump();
    EXPECT_EQ(log.dump().find("s3cret"), std::string::npos) << log.dump();
}

// A proxy that cannot be reached says that it is the proxy: libcurl's words name only an
// address, which a user would take for the server's. A proxy that is reached and refuses the
// way on (here a CONNECT to a port tinyproxy does not allow) is not said to be unreachable.
TEST_F(CurlDriver, AProxyThatCannotBeReachedSaysItIsTheProxy) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const ProxyPeers &x = peers_of<ProxyPeers>();
    const uint16_t closed = jt_test::free_tcp_port();
    const std::string at = "127.0.0.1:" + std::to_string(closed);
    const std::string unreached =
        "the proxy cannot be reached: Failed to connect to 127.0.0.1 port " +
        std::to_string(closed) + " ";
    struct Case {
        const char *what;
        std::string name;
        std::string error;  // the start of the message
    };
    const Case cases[] = {
        {"http", proxy_url(h.http("data.bin"), "http://" + at, false), unreached},
        {"CONNECT", proxy_url(h.https("data.bin"), "http://" + at, false), unreached},
        {"socks4", proxy_url(h.http("data.bin"), "socks4://" + at, false), unreached},
        {"socks5 with a login", proxy_url(h.https("data.bin"), "socks5://u:p@" + at, false),
         unreached},
        {"a tunnel the proxy refuses",
         proxy_url(url("https", closed, "data.bin"), "http://127.0.0.1:" + std::to_string(x.tiny),
                   false),
         "HTTP 403 Access violation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurlDev d;
        EXPECT_FALSE(d.open(c.name));
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
    }
}

}  // namespace
