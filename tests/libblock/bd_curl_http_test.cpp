// The URL driver over HTTP and HTTPS: nginx over HTTP/1.1 and HTTP/2, Python handlers for
// answers nginx does not give (no ranges, capped ranges, redirects, cookies, passing
// failures), and a scripted server for hostile answers, validators, errors and time-outs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "libblock/curl_test_util.h"
#include "liblog/liblog.h"
#include "libblock/block.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_base64.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/net_peer.h"
#include "support/tls_peer.h"
#include "support/url_peers.h"

namespace {

using curl_test::CurlDev;
using curl_test::CurlDriver;
using curl_test::expect_slices;
using curl_test::expect_steps;
using curl_test::HttpPeers;
using curl_test::new_log_lines;
using curl_test::peers_of;
using curl_test::slices_of;
using curl_test::Step;
using curl_test::Tls;
using curl_test::url;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::ScriptPeer;
using jt_test::write_file;

// ---- HTTP and HTTPS against nginx -------------------------------------------------------------

TEST_F(CurlDriver, ReadsAreTheServedBytesAtEveryOffset) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const int64_t size = static_cast<int64_t>(p.data.size());
    for (const std::string &name :
         {p.http("data.bin"), p.https("data.bin"),
          "HTTP://127.0.0.1:" + std::to_string(p.nginx->http_port) + "/data.bin"}) {
        CurlDev d;
        ASSERT_TRUE(d.open(name)) << name << ": " << d.error();
        EXPECT_EQ(d.dev->size, size);
        EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), size);
        expect_slices(d, p.file, slices_of(size, 7), name);
        // At and past the end: nothing read and nothing asked.
        char b[16];
        EXPECT_EQ(d.read(size, b, sizeof(b)), 0);
        EXPECT_EQ(d.read(size + 5000, b, sizeof(b)), 0);
        EXPECT_EQ(d.read(0, b, 0), 0);
        // One more request, so the log holds every earlier one of this connection.
        EXPECT_EQ(d.read(0, b, sizeof(b)), 16);
    }
    EXPECT_TRUE(p.logged("\"bytes=" + std::to_string(size) + "-").empty());
    EXPECT_TRUE(p.logged("\"bytes=" + std::to_string(size + 5000) + "-").empty());
}

// nginx over HTTP/1.1 and HTTP/2 is asked one range to the end of the file, which the reads go
// on in, however small they are; a read behind it and one far ahead each ask one more. The
// requests in nginx's log, once the device is closed, are these three.
TEST_F(CurlDriver, NginxIsAskedOneRangeForAWholeFile) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const std::string data = jt_test::random_string((10u << 20) + 517, 44);
    const int64_t size = static_cast<int64_t>(data.size());
    const std::string tag = curl_test::run_tag();
    int row = 0;
    for (const auto &[scheme, port, version] :
         {std::tuple{"http", p.nginx->http_port, "HTTP/1.1"},
          std::tuple{"https", p.nginx->h2_port, "HTTP/2.0"}}) {
        SCOPED_TRACE(version);
        const std::string name = "whole_" + tag + "_" + std::to_string(row++) + ".bin";
        write_file(p.root + "/" + name, data);
        {
            CurlDev d;
            ASSERT_TRUE(d.open(url(scheme, port, name))) << d.error();
            std::string got(static_cast<size_t>(size), '\0');
            for (int64_t off = 0; off < size; off += 4096)
                ASSERT_EQ(d.read(off, got.data() + off, 4096), std::min<int64_t>(4096, size - off))
                    << "offset " << off << ": " << d.error();
            EXPECT_TRUE(got == data);
            EXPECT_TRUE(d.read(1000, 512) == data.substr(1000, 512)) << "behind";
            EXPECT_TRUE(d.read(9 << 20, 512) == data.substr(9 << 20, 512)) << "far ahead";
        }
        const std::vector<std::string> lines = p.logged("\"GET /" + name + " " + version, 3);
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string &from :
             {std::string("0"), std::string("1000"), std::to_string(9 << 20)}) {
            const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
                return l.find("\"bytes=" + from + "-\" 206 ") != std::string::npos;
            });
            EXPECT_EQ(n, 1) << "bytes=" << from << "-";
        }
    }
}

TEST_F(CurlDriver, OpensThatFail) {
    HttpPeers &p = peers_of<HttpPeers>();
    const Tls &tls = peers_of<Tls>();
    const uint16_t closed = jt_test::free_tcp_port();
    struct Case {
        const char *what;
        std::string name;
        uint32_t flags;
        std::string ca;  // "" the test CA
        const char *error;
    };
    const Case cases[] = {
        {"opened for writing", p.http("data.bin"), OS_FILE_O_RDWR, "",
         "Only read-only operations are supported"},
        {"opened write-only", p.http("data.bin"), OS_FILE_O_WRONLY | OS_FILE_O_CREAT, "",
         "Only read-only operations are supported"},
        {"missing file", p.http("missing.bin"), OS_FILE_O_RDONLY, "", "HTTP 404 Not Found"},
        // Only a 200 or a 206 carries the file: a 3xx that is not followed (without Location,
        // or a 300) is the server's words, and a 416 for the first bytes is what it says.
        {"302 without Location", url("http", p.py->port, "status/302/data.bin"), OS_FILE_O_RDONLY,
         "", "HTTP 302 Found"},
        {"301 without Location", url("http", p.py->port, "status/301/data.bin"), OS_FILE_O_RDONLY,
         "", "HTTP 301 Moved Permanently"},
        {"300", url("https", p.pys->port, "status/300/data.bin"), OS_FILE_O_RDONLY, "",
         "HTTP 300 Multiple Choices"},
        {"416 to the first request", url("http", p.py->port, "status/416/data.bin"),
         OS_FILE_O_RDONLY, "", "HTTP 416 Requested Range Not Satisfiable"},
        {"certificate of another CA", p.https("data.bin"), OS_FILE_O_RDONLY, tls.files.other_ca,
         "SSL peer certificate or SSH remote key was not OK"},
        {"redirect from https to http",
         url("https", p.pys->port, "redirect?to=" + p.http("data.bin")), OS_FILE_O_RDONLY, "",
         "redirect to http:// refused: redirects are followed only to https"},
        {"nothing listens", url("http", closed, "data.bin"), OS_FILE_O_RDONLY, "",
         "Couldn't connect to server"},
        {"proxy_url not Base64", p.http("data.bin?proxy_url=%25%25%25"), OS_FILE_O_RDONLY, "",
         "proxy_url is not Base64 text"},
        {"URL that does not parse", "http://127.0.0.1:99999/data.bin", OS_FILE_O_RDONLY, "",
         "invalid URL"},
    };
    for (const Case &c : cases) {
        use_ca(c.ca.empty() ? tls.files.ca : c.ca);
        CurlDev d;
        EXPECT_FALSE(d.open(c.name, c.flags)) << c.what;
        EXPECT_NE(d.error().find(c.error), std::string::npos) << c.what << ": " << d.error();
        EXPECT_NE(d.dev->err.code, 0) << c.what;
    }
}

TEST_F(CurlDriver, RedirectsAreFollowedUnlessTheyLeaveTls) {
    const HttpPeers &p = peers_of<HttpPeers>();
    // http to https, and https to https: followed for the size and for every read.
    for (const std::string &name :
         {url("http", p.py->port, "redirect?to=" + p.https("data.bin")),
          url("https", p.pys->port, "redirect?to=" + p.https("data.bin"))}) {
        CurlDev d;
        ASSERT_TRUE(d.open(name)) << name << ": " << d.error();
        EXPECT_EQ(d.dev->size, static_cast<int64_t>(p.data.size()));
        EXPECT_TRUE(d.read(12345, 4000) == p.data.substr(12345, 4000)) << name;
    }
}

// A redirect carries the cookie only where it keeps host name, port and scheme as named: the
// name is compared as written, so "localhost" is another host than 127.0.0.1 on the same server.
TEST_F(CurlDriver, TheCookieGoesOnlyToTheNamedHost) {
    const HttpPeers &p = peers_of<HttpPeers>();
    ScratchDir dir;
    const jt_test::PyHttpPeer other_port(dir, "py_other_port", p.root);
    const std::string named = "http://127.0.0.1:" + std::to_string(p.py->port);
    const std::string target = "/norange/data.bin";
    // Requests of an open (the size, whose transfer the first read goes on in) and of a read
    // behind it, as each server logs them: how many carried the cookie as given, and how many
    // carried no cookie at all.
    struct Seen {
        int with = 0;
        int without = 0;
    };
    struct Case {
        const char *what;
        std::string to;  // where the named server redirects
        Seen named, other;
    };
    const Case cases[] = {
        {"same host", named + target, {4, 0}, {0, 0}},
        {"another host name, same server",
         "http://localhost:" + std::to_string(p.py->port) + target,
         {2, 2},
         {0, 0}},
        {"another port",
         "http://127.0.0.1:" + std::to_string(other_port.port) + target,
         {2, 0},
         {0, 2}},
    };
    size_t named_seen = read_file(p.py->log).size();
    size_t other_seen = 0;
    int row = 0;
    for (const Case &c : cases) {
        const std::string secret = "jt_session=s3cr3t-" + std::to_string(++row) + "; theme=dark";
        CurlDev d;
        ASSERT_TRUE(d.open(named + "/redirect?to=" + c.to + "&cookie=jt_session%3Ds3cr3t-" +
                           std::to_string(row) + "%3B%20theme%3Ddark"))
            << c.what << ": " << d.error();
        EXPECT_TRUE(d.read(1000, 3000) == p.data.substr(1000, 3000)) << c.what;
        EXPECT_TRUE(d.read(0, 500) == p.data.substr(0, 500)) << c.what;
        auto count = [&](const std::string &log, size_t *seen) {
            Seen n;
            for (const std::string &line : new_log_lines(log, seen)) {
                // Only the request lines: a transfer that ends early leaves the server's
                // complaint about the closed connection in the log as well, written by another
                // thread in pieces that a request line may follow on the same line.
                if (line.find("\"GET ") == std::string::npos) continue;
                if (line.find("'Cookie': '" + secret + "'") != std::string::npos)
                    ++n.with;
                else if (line.find("Cookie") == std::string::npos)
                    ++n.without;
                else
                    ADD_FAILURE() << c.what << ": another cookie: " << line;
            }
            return n;
        };
        const Seen at_named = count(p.py->log, &named_seen);
        const Seen at_other = count(other_port.log, &other_seen);
        EXPECT_EQ(at_named.with, c.named.with) << c.what;
        EXPECT_EQ(at_named.without, c.named.without) << c.what;
        EXPECT_EQ(at_other.with, c.other.with) << c.what;
        EXPECT_EQ(at_other.without, c.other.without) << c.what;
    }
}

// A redirect, to another server or not, carries no Referer: the URL it would name holds the
// query's secrets (a signed link's signature, an access key).
TEST_F(CurlDriver, RedirectsSendNoReferer) {
    const HttpPeers &p = peers_of<HttpPeers>();
    ScratchDir dir;
    const jt_test::PyHttpPeer other(dir, "py_referer", p.root);
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "redirect?X-Amz-Signature=SIG7&key=KEY7&to=") +
                       url("http", other.port, "ranged/data.bin")))
        << d.error();
    EXPECT_TRUE(d.read(5000, 100) == p.data.substr(5000, 100));
    EXPECT_TRUE(d.read(0, 100) == p.data.substr(0, 100));
    const std::string log = read_file(other.log);
    EXPECT_NE(log.find("\"GET /ranged/data.bin HTTP/1.1\""), std::string::npos) << log;
    EXPECT_EQ(log.find("Referer"), std::string::npos) << log;
    EXPECT_EQ(log.find("SIG7"), std::string::npos) << log;
    EXPECT_EQ(log.find("KEY7"), std::string::npos) << log;
}

// A value that goes into a request line or a header of its own (a cookie, a login, FTP's PORT,
// the URL itself) is refused when it would end that line: no CR, LF or NUL decoded from the
// name reaches a server, which would read the rest as headers or commands of the name's choice.
TEST_F(CurlDriver, ValuesThatWouldBreakARequestLineAreRefused) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const std::string tag = curl_test::run_tag();
    const std::string file = url("http", p.py->port, "ranged/data.bin?t=" + tag);
    const std::string host = "127.0.0.1:" + std::to_string(p.py->port);
    struct Case {
        const char *what;
        std::string name;
        const char *error;
    };
    const Case cases[] = {
        {"cookie with CR LF", file + "&cookie=a%0D%0AX-Injected:%201",
         "cookie holds a CR, LF or NUL byte"},
        {"cookie with LF", file + "&cookie=a%0aX-Injected:%201", "cookie holds a CR, LF or NUL"},
        {"cookie with NUL", file + "&cookie=a%00X", "cookie holds a CR, LF or NUL byte"},
        {"user name", file + "&username=bob%0d%0aX-Injected:%201",
         "username holds a CR, LF or NUL byte"},
        {"password", file + "&password=pw%0AX-Injected:%201", "password holds a CR, LF or NUL"},
        {"FTP port", file + "&ftpport=127.0.0.1%0D%0ADELE%20x", "ftpport holds a CR, LF or NUL"},
        {"login of the URL",
         "http://bob%0D%0AX-Injected:%201:pw@" + host + "/ranged/data.bin?t=" + tag,
         "the login of the URL holds a CR, LF or NUL byte"},
        {"raw line break in the URL", file + "\r\nX-Injected: 1",
         "URL holds a control byte, which would break the request line: refused"},
    };
    for (const Case &c : cases) {
        CurlDev d;
        EXPECT_FALSE(d.open(c.name)) << c.what;
        EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER) << c.what;
        EXPECT_TRUE(d.error().starts_with(c.error)) << c.what << ": " << d.error();
    }
    // Nothing was sent: the server saw no request of this run's tag, injected or not.
    CurlDev d;
    ASSERT_TRUE(d.open(file + "&cookie=a%20b")) << d.error();
    const std::vector<std::string> lines = curl_test::lines_holding(p.py->log, "t=" + tag, 1);
    EXPECT_EQ(lines.size(), 1u);
    for (const std::string &line : lines) EXPECT_EQ(line.find("X-Injected"), std::string::npos);
}

// A server that sends a little of each answer and then stalls is asked again only as often as
// the run's retry limits allow, whatever each answer brought: so many asks, or asks within a
// time from the first; a limit of none asks nothing. The limits are the run's: a device opened
// again after they are spent asks no more either.
TEST_F(CurlDriver, AsksAgainAreBoundByTheRunsRetryLimits) {
    const HttpPeers &p = peers_of<HttpPeers>();
    struct Case {
        const char *what;
        int32_t count;
        int64_t timeout_ms;
        int requests;  // the open's, and one per ask
    };
    // Each stall costs read_timeout, a second: more than the time limit below.
    const Case cases[] = {
        {"three asks", 3, -1, 4},
        {"asks within half a second of the first", -1, 500, 2},
        {"no retry", -1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name =
            url("http", p.py->port, "drip/data.bin?read_timeout=1&t=" + curl_test::run_tag());
        bd_retry_budget budget{};
        budget.count = c.count;
        budget.timeout_ms = c.timeout_ms;
        for (int open = 0; open < 2; ++open) {
            CurlDev d;
            ASSERT_TRUE(d.open(name)) << d.error();
            ASSERT_EQ(d.ioctl(BLOCK_SET_RETRY_BUDGET, &budget, sizeof(budget)), 0);
            int64_t n = 0;
            d.read(0, 1 << 20, &n);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(d.error(), "Timeout was reached: nothing received for 1 s (read_timeout)");
        }
        // The second open asked nothing but its own first request.
        const std::string tag = name.substr(name.rfind("t="));
        EXPECT_EQ(
            curl_test::lines_holding(p.py->log, "GET /drip/data.bin?" + tag + " ", c.requests + 1)
                .size(),
            static_cast<size_t>(c.requests + 1));
        EXPECT_EQ(budget.used.load(), c.requests - 1);
        if (c.requests > 1) {
            EXPECT_TRUE(bd_retry_spent(&budget, os_get_mono_ms()));
        }
    }
}

// The transfer of the open still sends the file it opened; a new one finds it gone.
TEST_F(CurlDriver, AReadOfAFileThatWentAwayFails) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const std::string gone = p.root + "/gone.bin";
    write_file(gone, p.data.substr(0, 10000));
    CurlDev d;
    ASSERT_TRUE(d.open(p.http("gone.bin"))) << d.error();
    unlink(gone.c_str());
    EXPECT_TRUE(d.read(5000, 100) == p.data.substr(5000, 100));
    int64_t n = 0;
    d.read(0, 100, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(d.dev->err.code, VERR_FILE_NOT_FOUND);
    EXPECT_EQ(d.error(), "HTTP 404 Not Found");
}

// ---- Answers nginx does not give ----------------------------------------------------------------

TEST_F(CurlDriver, AServerIgnoringRangesGivesTheBytesAtTheOffset) {
    const HttpPeers &p = peers_of<HttpPeers>();
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "norange/data.bin"))) << d.error();
    expect_slices(d, p.file, slices_of(static_cast<int64_t>(p.data.size()), 11), "norange");
}

// A server that sends the whole file for every range (Python's http.server) is read in one
// transfer as long as the reads go forward, the size probe's; only a read behind it starts the
// file again, however far ahead a read lies. The console hears of it once.
TEST_F(CurlDriver, AServerIgnoringRangesIsReadInOneTransfer) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const int64_t size = static_cast<int64_t>(p.data.size());
    const std::string request = "\"GET /norange/data.bin ";
    size_t seen = read_file(p.py->log).size();
    LogCapture log;
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "norange/data.bin"))) << d.error();
    int probes = 0;
    for (const std::string &line : new_log_lines(p.py->log, &seen))
        if (line.find(request) != std::string::npos) ++probes;
    EXPECT_EQ(probes, 1) << "the size";
    const std::vector<Step> steps = {
        {"the first block, in the probe's transfer", 0, 4096, 0},
        {"straight on", 4096, 100000, 0},
        {"a gap passed over", 1 << 20, 2 << 20, 0},
        {"one byte further on", (3 << 20) + 3, 1, 0},
        {"behind the transfer: the file from its start", 1000, 5000, 1},
        {"on in the new transfer", 2 << 20, 4096, 0},
        {"across the end", size - 100, 4096, 0},
        {"the same bytes again", size - 100, 100, 1},
        {"at the end: nothing asked", size, 16, 0},
    };
    expect_steps(d, p.file, p.py->log, request, seen, steps);
    EXPECT_EQ(log.count(LOG2_ERR, "the server ignores byte ranges"), 1) << log.dump();
}

// A server that sends no more than 64 KiB for any range: each answer is followed by a request
// for the rest, in the same read, until the end of the file.
TEST_F(CurlDriver, ACapOnRangesIsFollowedByRequestsForTheRest) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const int64_t size = static_cast<int64_t>(p.data.size());
    size_t seen = read_file(p.py->log).size();
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "capped/data.bin"))) << d.error();
    EXPECT_EQ(d.dev->size, size);
    std::string got(static_cast<size_t>(size), '\0');
    for (int64_t off = 0; off < size; off += 1 << 20)
        ASSERT_EQ(d.read(off, got.data() + off, 1 << 20), std::min<int64_t>(1 << 20, size - off))
            << "offset " << off << ": " << d.error();
    EXPECT_TRUE(got == p.data);
    int requests = 0;
    for (const std::string &line : new_log_lines(p.py->log, &seen))
        requests += line.find("\"GET /capped/data.bin ") != std::string::npos;
    EXPECT_EQ(requests, (size + 65535) / 65536);
}

// A certificate that does not pass says why, in libcurl's words.
TEST_F(CurlDriver, CertificateFailuresSayWhy) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const jt_test::TlsFiles &tls = peers_of<Tls>().files;
    ScratchDir dir;
    constexpr const char *kKind = "SSL peer certificate or SSH remote key was not OK: ";
    struct Case {
        const char *what;
        const jt_test::TlsCert *cert;
        const char *reason;
    };
    const Case cases[] = {
        {"expired", &tls.expired, "SSL certificate problem: certificate has expired"},
        {"another host name", &tls.wrong_name,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        {"unknown issuer", &tls.foreign,
         "SSL certificate problem: unable to get local issuer certificate"},
    };
    for (const Case &c : cases) {
        const jt_test::PyHttpPeer server(dir, std::string("tls_") + c.what, p.root, c.cert);
        CurlDev d;
        EXPECT_FALSE(d.open(url("https", server.port, "ranged/data.bin"))) << c.what;
        EXPECT_EQ(d.error(), std::string(kKind) + c.reason) << c.what;
        EXPECT_EQ(d.dev->err.code, VERR_GENERAL_FAILURE) << c.what;
    }
}

// Failures that pass (a server that says "later", a connection reset, a body cut short, a
// server that stops sending) have codes of their own, by which the copy engine tries them
// again even before the first byte; the same request then gets the file. Those that would
// meet the same answer again have codes that say what they are (a missing file, a refused
// connection, which only retry= asks to wait for). A transfer that breaks off after bringing
// bytes is asked again by the driver itself from where it broke off: the read gets the file
// (code 0 below).
TEST_F(CurlDriver, FailuresThatPassHaveCodesOfTheirOwn) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const uint16_t closed = jt_test::free_tcp_port();
    // The peer keeps its fault for the first request of a path and query, in this run's.
    const std::string q = "?c=" + curl_test::run_tag() + "_";
    struct Case {
        const char *what;
        std::string name;
        bool at_open;  // else at a read on in the open's transfer
        int32_t code;
        const char *error;  // the start of the message
    };
    const Case cases[] = {
        {"503 at the open", url("http", p.py->port, "first/503/data.bin" + q + "1"), true,
         VERR_NET_IO_ERROR, "HTTP 503 Service Unavailable"},
        {"no byte within read_timeout at the open",
         url("http", p.py->port, "first/stall/data.bin" + q + "2&read_timeout=1"), true,
         VERR_TIMEOUT, "Timeout was reached: nothing received for 1 s (read_timeout)"},
        {"a reset in the first block", url("https", p.pys->port, "first/reset/data.bin" + q + "3"),
         false, 0, ""},
        {"a body cut short", url("http", p.py->port, "first/short/data.bin" + q + "4"), false, 0,
         ""},
        {"404 stays", url("http", p.py->port, "missing/data.bin"), true, VERR_FILE_NOT_FOUND,
         "HTTP 404 Not Found"},
        {"no server", url("http", closed, "data.bin"), true, VERR_NET_CONNECTION_REFUSED,
         "Failed to connect to 127.0.0.1 port "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurlDev d;
        const bool opened = d.open(c.name);
        EXPECT_EQ(opened, !c.at_open) << d.error();
        if (opened && c.code == 0) {
            EXPECT_TRUE(d.read(0, p.data.size()) == p.data) << d.error();
            continue;
        }
        if (opened) {
            int64_t n = 0;
            for (int64_t off = 0; off < static_cast<int64_t>(p.data.size()) && n >= 0;
                 off += 1 << 20)
                d.read(off, 1 << 20, &n);
            EXPECT_EQ(n, -1);
        }
        EXPECT_EQ(d.dev->err.code, c.code);
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
        if (c.code != VERR_NET_IO_ERROR && c.code != VERR_TIMEOUT) continue;
        // Once more: the file whole.
        CurlDev again;
        ASSERT_TRUE(again.open(c.name)) << again.error();
        EXPECT_TRUE(again.read(0, p.data.size()) == p.data);
    }
}

TEST_F(CurlDriver, EncodedContentArrivesAsStored) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const std::string gz = p.root + "/data.gz";
    const int64_t size = static_cast<int64_t>(read_file(gz).size());
    for (const std::string &name :
         {url("http", p.py->port, "gzip/data.gz"), url("https", p.pys->port, "gzip/data.gz")}) {
        CurlDev d;
        ASSERT_TRUE(d.open(name)) << name << ": " << d.error();
        EXPECT_EQ(d.dev->size, size);
        expect_slices(d, gz, {{0, 100}, {1000, 5000}, {size - 10, 100}}, name);
    }
}

// A server that compresses the file as it sends it, a chunk at a time, with no length, gives
// other bytes at another level: an answer asked again after a drop is not joined to the bytes
// of the one before (the read fails with the code of a changed file), whether the earlier one
// was compressed too or came as it is. Nor is a reopen taken for the same stream. The stored
// bytes of a compressed file, whose length every answer gives, are the same each time.
TEST_F(CurlDriver, AnswersOfAnotherByteStreamAreNeverJoined) {
    const HttpPeers &p = peers_of<HttpPeers>();
    // Text that compresses to more than the 1 MiB the first answer brings.
    const std::string text = p.root + "/text_" + curl_test::run_tag() + ".txt";
    ASSERT_EQ(jt_test::run_cmd("head -c 1800000 '" + p.file + "' | base64 > '" + text + "'"), 0);
    const std::string name = text.substr(text.rfind('/') + 1);
    struct Case {
        const char *what;
        std::string path;
        const char *error;
    };
    const Case cases[] = {
        {"gzip at level 1, then at level 9", "gzvary/" + name,
         "the answer is not the byte stream read before: Content-Encoding gzip of unknown "
         "length, compressed anew for each answer as far as can be told"},
        {"as it is, then gzip", "plaingz/" + name,
         "the answer is not the byte stream read before: Content-Encoding gzip, was identity at "
         "open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bd_file_id first{};
        {
            CurlDev d;
            ASSERT_TRUE(d.open(url("http", p.py->port, c.path))) << d.error();
            ASSERT_EQ(d.ioctl(BLOCK_GET_FILE_ID, &first, sizeof(first)), 0);
            int64_t n = 0;
            for (int64_t off = 0; n >= 0 && off < (2 << 20); off += 64 << 10)
                d.read(off, 64 << 10, &n);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
            EXPECT_EQ(d.error(), c.error);
        }
        // The peer answers every later request at level 9: a reopen is refused as well.
        CurlDev d;
        ASSERT_TRUE(d.open(url("http", p.py->port, c.path))) << d.error();
        EXPECT_EQ(d.ioctl(BLOCK_SAME_FILE, &first, sizeof(first)), -1);
        EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
        EXPECT_TRUE(
            d.error().starts_with("the answer is not the byte stream read before: "
                                  "Content-Encoding gzip of unknown length, was "))
            << d.error();
    }
    // A stored .gz file served as gzip content: the same bytes, of the same length, each time.
    bd_file_id first{};
    {
        CurlDev d;
        ASSERT_TRUE(d.open(url("http", p.py->port, "gzip/data.gz"))) << d.error();
        ASSERT_EQ(d.ioctl(BLOCK_GET_FILE_ID, &first, sizeof(first)), 0);
        EXPECT_STREQ(first.encoding, "gzip");
    }
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "gzip/data.gz"))) << d.error();
    EXPECT_EQ(d.ioctl(BLOCK_SAME_FILE, &first, sizeof(first)), 0) << d.error();
}

// What the scripted server sends for one request; with hold set it then waits, sending nothing,
// until the client goes away.
struct Reply {
    Reply(std::string b, bool h = false) : bytes(std::move(b)), hold(h) {}
    std::string bytes;
    bool hold;
};

// The request heads a scripted server received, in order.
struct Requests {
    std::mutex mutex;
    std::vector<std::string> heads;
    void add(const std::string &head) {
        const std::lock_guard<std::mutex> lock(mutex);
        heads.push_back(head);
    }
    std::vector<std::string> all() {
        const std::lock_guard<std::mutex> lock(mutex);
        return heads;
    }
};

// A loopback HTTP server whose answer to each request the test writes: answer(ranged, first,
// last) for the range asked, the last byte of a range open to the end being size - 1; the
// connection closes after each answer.
struct Scripted {
    using Answer = std::function<Reply(bool ranged, int64_t first, int64_t last)>;
    Scripted(size_t size, Answer answer)
        : peer([answer, size, requests = requests](ScriptPeer &sp, int fd) {
              std::string req;
              while (req.find("\r\n\r\n") == std::string::npos) {
                  const std::string more = sp.read_some(fd);
                  if (more.empty()) return;
                  req += more;
              }
              requests->add(req);
              long long first = -1, last = static_cast<long long>(size) - 1;
              const size_t r = req.find("\nRange: bytes=");
              const bool ranged =
                  r != std::string::npos &&
                  sscanf(req.c_str() + r, "\nRange: bytes=%lld-%lld", &first, &last) >= 1;
              const Reply reply = answer(ranged, first, last);
              ScriptPeer::write_all(fd, reply.bytes);
              if (reply.hold) sp.hold(fd);
          }) {}
    std::string name(const std::string &query = "") const {
        return url("http", peer.port(), "f") + query;
    }
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    ScriptPeer peer;
};

std::string head(const std::string &status, const std::vector<std::string> &headers) {
    std::string s = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
    for (const std::string &h : headers) s += h + "\r\n";
    return s + "\r\n";
}

// The whole file with 200.
std::string whole(const std::string &data) {
    return head("200 OK", {"Content-Length: " + std::to_string(data.size())}) + data;
}

std::string partial(const std::string &data, int64_t first, int64_t last,
                    const std::string &range_header) {
    const std::string body = data.substr(first, last - first + 1);
    std::vector<std::string> h = {"Content-Length: " + std::to_string(body.size())};
    if (!range_header.empty()) h.push_back(range_header);
    return head("206 Partial Content", h) + body;
}

std::string content_range(int64_t first, int64_t last, size_t size) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size);
}

// What a server that honours ranges answers.
std::string served(const std::string &data, bool ranged, int64_t first, int64_t last) {
    return ranged ? partial(data, first, last, content_range(first, last, data.size()))
                  : whole(data);
}

// Reads 3000 bytes at byte 5000 of a file whose bytes are data, in a new request: the open's
// transfer first gives the bytes at 10000, and the read at 5000 lies behind it. Those bytes,
// or with an error given, -1 and that error.
void expect_read_at_5000(CurlDev &d, const std::string &data, const char *error, const char *what) {
    EXPECT_TRUE(d.read(10000, 100) == data.substr(10000, 100)) << what << ": " << d.error();
    int64_t got = 0;
    const std::string bytes = d.read(5000, 3000, &got);
    if (error == nullptr) {
        EXPECT_EQ(got, 3000) << what << ": " << d.error();
        EXPECT_TRUE(bytes == data.substr(5000, 3000)) << what;
    } else {
        EXPECT_EQ(got, -1) << what;
        EXPECT_EQ(d.error(), error) << what;
    }
}

// Answers to the read's range "5000-" (the open's "0-" is answered as a plain server does):
// what is taken as the bytes at the offset, and what is refused, and why.
TEST_F(CurlDriver, AnswersOfHostileServers) {
    const std::string data = jt_test::random_string(64 << 10, 5);
    const size_t n = data.size();
    using Answer = std::function<std::string(int64_t, int64_t)>;  // range asked → answer
    struct Case {
        const char *what;
        Answer answer;
        const char *error;  // null: the right bytes
        int32_t code;       // the error's code
    };
    const Case cases[] = {
        {"range rounded down to 4 KiB",
         [&](int64_t f, int64_t l) {
             const int64_t from = f & ~int64_t{4095};
             return partial(data, from, l, content_range(from, l, n));
         },
         nullptr, 0},
        {"length unknown",
         [&](int64_t f, int64_t l) {
             return partial(
                 data, f, l,
                 "Content-Range: bytes " + std::to_string(f) + "-" + std::to_string(l) + "/*");
         },
         nullptr, 0},
        {"header name in lower case",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l,
                            "content-range:bytes  " + std::to_string(f) + "-" + std::to_string(l) +
                                "/" + std::to_string(n));
         },
         nullptr, 0},
        {"whole file instead of the range", [&](int64_t, int64_t) { return whole(data); }, nullptr,
         0},
        // A server that caps what it sends: the rest is asked where the answer ends, until the
        // file's end, whether the answer names the file's length or not.
        {"range cut to 1000 bytes",
         [&](int64_t f, int64_t) {
             return partial(data, f, f + 999, content_range(f, f + 999, n));
         },
         nullptr, 0},
        {"range of unknown file length cut to 1000 bytes",
         [&](int64_t f, int64_t) {
             return partial(data, f, f + 999,
                            "Content-Range: bytes " + std::to_string(f) + "-" +
                                std::to_string(f + 999) + "/*");
         },
         nullptr, 0},
        {"range starting past the offset",
         [&](int64_t f, int64_t l) { return partial(data, f + 1, l, content_range(f + 1, l, n)); },
         "answer of bytes 5001-65535 for byte 5000", VERR_GENERAL_FAILURE},
        {"range ending before the offset",
         [&](int64_t, int64_t) { return partial(data, 0, 99, content_range(0, 99, n)); },
         "answer of bytes 0-99 for byte 5000", VERR_GENERAL_FAILURE},
        {"partial answer without Content-Range",
         [&](int64_t f, int64_t l) { return partial(data, f, l, ""); },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range with '='",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes=5000-65535/65536");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range backwards",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes 65535-5000/65536");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range past its length",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes 5000-65535/65535");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range overflowing",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes 99999999999999999999-65535/65536");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range negative",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes -5000-65535/65536");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range in other units",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: items 5000-65535/65536");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        {"Content-Range without its length",
         [&](int64_t f, int64_t l) {
             return partial(data, f, l, "Content-Range: bytes 5000-65535");
         },
         "partial answer without a valid Content-Range", VERR_GENERAL_FAILURE},
        // The body is not the range: a Content-Length of other bytes (as a server that
        // compresses each range announces them), or an encoding other than identity.
        {"Content-Length other than the range",
         [&](int64_t f, int64_t l) {
             return head("206 Partial Content", {"Content-Length: 2000", content_range(f, l, n)}) +
                    data.substr(f, 2000);
         },
         "partial answer of 2000 bytes (Content-Length) for bytes 5000-65535 (60536 bytes, "
         "Content-Range)",
         VERR_GENERAL_FAILURE},
        {"range in gzip",
         [&](int64_t f, int64_t l) {
             return head("206 Partial Content", {"Content-Encoding: gzip", content_range(f, l, n),
                                                 "Content-Length: " + std::to_string(l - f + 1)}) +
                    data.substr(f, l - f + 1);
         },
         "partial answer in Content-Encoding gzip, not identity: its bytes are no range of the "
         "file",
         VERR_GENERAL_FAILURE},
        {"range announced as identity",
         [&](int64_t f, int64_t l) {
             return head("206 Partial Content",
                         {"Content-Encoding: identity", content_range(f, l, n),
                          "Content-Length: " + std::to_string(l - f + 1)}) +
                    data.substr(f, l - f + 1);
         },
         nullptr, 0},
        // A body cut short is a passing fault: the rest is asked from where it broke off, and
        // each answer of 1000 bytes brings the read closer.
        {"body cut short",
         [&](int64_t f, int64_t l) {
             const std::string full = partial(data, f, l, content_range(f, l, n));
             return full.substr(0, full.find("\r\n\r\n") + 4 + 1000);
         },
         nullptr, 0},
        {"body without Content-Length cut short of its Content-Range",
         [&](int64_t f, int64_t l) {
             return head("206 Partial Content", {content_range(f, l, n)}) + data.substr(f, 1000);
         },
         "the answer ended at byte 6000, its Content-Range at 65536", VERR_NET_IO_ERROR},
        {"503 Service Unavailable",
         [&](int64_t, int64_t) { return head("503 Service Unavailable", {"Content-Length: 0"}); },
         "HTTP 503 Service Unavailable", VERR_NET_IO_ERROR},
        // Without validators the size is all that shows a file replaced since the open.
        {"Content-Range of another file length",
         [&](int64_t f, int64_t l) { return partial(data, f, l, content_range(f, l, n + 1000)); },
         "remote file changed: size 66536, was 65536 at open", VERR_DISK_CHANGE},
        {"whole file of another length",
         [&](int64_t, int64_t) { return whole(data + std::string(1000, 'x')); },
         "remote file changed: size 66536, was 65536 at open", VERR_DISK_CHANGE},
        {"range past the end of a file that shrank",
         [&](int64_t, int64_t) {
             return head("416 Range Not Satisfiable",
                         {"Content-Range: bytes */1000", "Content-Length: 0"});
         },
         "remote file changed: size 1000, was 65536 at open", VERR_DISK_CHANGE},
    };
    for (const Case &c : cases) {
        Scripted server(n, [&](bool ranged, int64_t f, int64_t l) {
            return Reply(ranged && f != 0 ? c.answer(f, l) : served(data, ranged, f, l));
        });
        CurlDev d;
        ASSERT_TRUE(d.open(server.name())) << c.what << ": " << d.error();
        ASSERT_EQ(d.dev->size, static_cast<int64_t>(n));
        expect_read_at_5000(d, data, c.error, c.what);
        if (c.error) {
            EXPECT_EQ(d.dev->err.code, c.code) << c.what;
        }
    }
}

// A server whose answers are not the file's bytes at all is refused at the first read, the
// open having learnt the size from the answer's Content-Range.
TEST_F(CurlDriver, PartialAnswersOfOtherBytesAreRefused) {
    const HttpPeers &p = peers_of<HttpPeers>();
    struct Case {
        std::string name;
        const char *error;
    };
    const Case cases[] = {
        // The compressed length, named first, depends on the compressor.
        {url("http", p.py->port, "gzrange/data.bin"),
         " bytes (Content-Length) for bytes 0-3146244 (3146245 bytes, Content-Range) in "
         "Content-Encoding gzip"},
        {url("https", p.pys->port, "gzparts/data.gz"),
         "partial answer in Content-Encoding gzip, not identity: its bytes are no range of the "
         "file"},
    };
    for (const Case &c : cases) {
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << c.name << ": " << d.error();
        int64_t n = 0;
        d.read(0, 1 << 20, &n);
        EXPECT_EQ(n, -1) << c.name;
        EXPECT_TRUE(d.error().starts_with("partial answer ")) << d.error();
        EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
        EXPECT_EQ(d.dev->err.code, VERR_GENERAL_FAILURE) << c.name;
    }
}

// The answer at open names the file by its ETag or Last-Modified: the strong ETag (else the
// date) goes back with every range as If-Range, and an answer whose validators differ from the
// open's is refused, whether the server sent the whole new file (If-Range failed) or a range
// of it. Values that cannot go back unchanged in a header are neither sent nor compared.
TEST_F(CurlDriver, TheValidatorsOfTheOpenGoBackAsIfRange) {
    const std::string data = jt_test::random_string(64 << 10, 14);
    const size_t n = data.size();
    const std::string date = "Mon, 02 Jan 2023 10:00:00 GMT";
    const std::string later = "Tue, 03 Jan 2023 10:00:00 GMT";
    const std::string long_tag = "\"" + std::string(300, 'a') + "\"";
    struct Case {
        const char *what;
        std::vector<std::string> at_open;  // validators of the answer to the size probe
        std::vector<std::string> later;    // those of the answers to the ranges
        bool whole;                        // the later answers send the whole file with 200
        std::string if_range;              // the header the ranges carry, "" none
        const char *error;                 // null: the right bytes
    };
    const Case cases[] = {
        {"the same strong ETag",
         {"ETag: \"v1\"", "Last-Modified: " + date},
         {"ETag: \"v1\"", "Last-Modified: " + date},
         false,
         "If-Range: \"v1\"",
         nullptr},
        {"another ETag: the whole new file",
         {"ETag: \"v1\""},
         {"ETag: \"v2\""},
         true,
         "If-Range: \"v1\"",
         "remote file changed: ETag \"v2\", was \"v1\" at open"},
        {"another ETag on a range",
         {"ETag: \"v1\""},
         {"ETag: \"v2\""},
         false,
         "If-Range: \"v1\"",
         "remote file changed: ETag \"v2\", was \"v1\" at open"},
        {"weak ETag: the date goes back",
         {"ETag: W/\"v1\"", "Last-Modified: " + date},
         {"ETag: W/\"v1\"", "Last-Modified: " + date},
         false,
         "If-Range: " + date,
         nullptr},
        {"another date",
         {"Last-Modified: " + date},
         {"Last-Modified: " + later},
         false,
         "If-Range: " + date,
         "remote file changed: Last-Modified Tue, 03 Jan 2023 10:00:00 GMT, was Mon, 02 Jan 2023 "
         "10:00:00 GMT at open"},
        {"a server that ignores ranges keeps its ETag",
         {"ETag: \"v1\""},
         {"ETag: \"v1\""},
         true,
         "If-Range: \"v1\"",
         nullptr},
        {"no validators", {}, {}, false, "", nullptr},
        {"answers without validators", {"ETag: \"v1\""}, {}, false, "If-Range: \"v1\"", nullptr},
        {"an ETag with a control byte", {"ETag: \"v\x01\""}, {"ETag: \"v2\""}, false, "", nullptr},
        {"an ETag too long to keep", {"ETag: " + long_tag}, {"ETag: \"v2\""}, false, "", nullptr},
    };
    for (const Case &c : cases) {
        Scripted server(n, [&](bool ranged, int64_t f, int64_t l) {
            // The open's range, answered as the file is at open.
            std::vector<std::string> h = f == 0 ? c.at_open : c.later;
            if (f == 0 || !ranged) {
                h.push_back("Content-Length: " + std::to_string(n));
                return Reply(head("200 OK", h) + data);
            }
            if (c.whole) {
                h.push_back("Content-Length: " + std::to_string(n));
                return Reply(head("200 OK", h) + data);
            }
            const std::string body = data.substr(f, l - f + 1);
            h.push_back("Content-Length: " + std::to_string(body.size()));
            h.push_back(content_range(f, l, n));
            return Reply(head("206 Partial Content", h) + body);
        });
        CurlDev d;
        ASSERT_TRUE(d.open(server.name())) << c.what << ": " << d.error();
        expect_read_at_5000(d, data, c.error, c.what);
        const std::vector<std::string> heads = server.requests->all();
        ASSERT_EQ(heads.size(), 2u) << c.what;
        EXPECT_EQ(heads[0].find("If-Range"), std::string::npos) << c.what;
        if (c.if_range.empty()) {
            EXPECT_EQ(heads[1].find("If-Range"), std::string::npos) << c.what << ": " << heads[1];
        } else {
            EXPECT_NE(heads[1].find("\r\n" + c.if_range + "\r\n"), std::string::npos)
                << c.what << ": " << heads[1];
        }
    }
}

// An HTTP error names the status and the server's reason phrase (HTTP/2 has none). The phrase
// reaches the terminal: bytes other than printable ASCII do not pass, and a long one is cut.
TEST_F(CurlDriver, HttpErrorsSayTheStatusAndItsReason) {
    const HttpPeers &p = peers_of<HttpPeers>();
    struct Open {
        std::string name;
        const char *error;
        const char *version;  // as nginx logs the request
    };
    const Open opens[] = {
        {p.http("missing.bin?v1"), "HTTP 404 Not Found", "HTTP/1.1"},
        {url("https", p.nginx->h2_port, "missing.bin?v2"), "HTTP 404", "HTTP/2.0"},
    };
    for (const Open &o : opens) {
        CurlDev d;
        EXPECT_FALSE(d.open(o.name)) << o.name;
        EXPECT_EQ(d.error(), o.error);
        const std::string target = o.name.substr(o.name.rfind('/'));
        EXPECT_FALSE(p.logged("\"GET " + target + " " + o.version + "\"", 1).empty()) << o.name;
    }

    const std::string data = jt_test::random_string(64 << 10, 9);
    const std::string long_reason(100, 'x');
    struct Case {
        std::string status;  // of the answer to a read
        std::string error;
    };
    const Case cases[] = {
        {"416 Range Not Satisfiable", "HTTP 416 Range Not Satisfiable"},
        {"503", "HTTP 503"},
        // No file, though no error either.
        {"302 Found", "HTTP 302 Found"},
        {"204 No Content", "HTTP 204 No Content"},
        {"500 Bad\x1b[2J news\x7f\xc3\xa9", "HTTP 500 Bad?[2J news???"},
        {"403 " + long_reason, "HTTP 403 " + long_reason.substr(0, 63)},
    };
    for (const Case &c : cases) {
        Scripted server(data.size(), [&](bool ranged, int64_t f, int64_t l) {
            return Reply(f > 0 ? head(c.status, {"Content-Length: 0"})
                               : served(data, ranged, f, l));
        });
        CurlDev d;
        ASSERT_TRUE(d.open(server.name())) << c.status << ": " << d.error();
        // Behind the open's transfer: a new request.
        EXPECT_EQ(d.read(10000, 100).size(), 100u);
        int64_t n = 0;
        d.read(100, 100, &n);
        EXPECT_EQ(n, -1) << c.status;
        EXPECT_EQ(d.error(), c.error);
    }
}

TEST_F(CurlDriver, TheSizeProbeEndsAtTheFirstBodyByte) {
    // A server that announces a megabyte and then sends one byte and nothing more: a probe that
    // waited for the body would run into the read time-out.
    Scripted server(1048576, [](bool, int64_t, int64_t) {
        return Reply(head("200 OK", {"Content-Length: 1048576"}) + "x", true);
    });
    CurlDev d;
    ASSERT_TRUE(d.open(server.name("?read_timeout=3"))) << d.error();
    EXPECT_EQ(d.dev->size, 1048576);
}

// A server that stops sending fails the read that waits for it once read_timeout seconds pass
// without a byte, also in a transfer that earlier reads went on in; the message names the key.
TEST_F(CurlDriver, AReadThatGetsNoBytesEndsAtTheReadTimeOut) {
    const std::string data = jt_test::random_string(64 << 10, 8);
    // The whole file's head and its first 10000 bytes, then nothing.
    const std::string all = whole(data);
    const std::string head_and_some = all.substr(0, all.size() - data.size() + 10000);
    struct Case {
        const char *what;
        bool ranges;  // the server answers a range with its head only, else as above
    };
    for (const Case c : {Case{"range answer", true}, Case{"whole-file answer", false}}) {
        Scripted server(data.size(), [&](bool ranged, int64_t f, int64_t l) {
            if (!c.ranges) return Reply(head_and_some, true);
            if (f <= 0) return Reply(served(data, ranged, f, l));
            const std::string answer = partial(data, f, l, content_range(f, l, data.size()));
            return Reply(answer.substr(0, answer.find("\r\n\r\n") + 4), true);
        });
        CurlDev d;
        ASSERT_TRUE(d.open(server.name("?read_timeout=1"))) << c.what << ": " << d.error();
        int64_t n = 0;
        // In the open's transfer; for the range answer, the next read lies behind it.
        const int64_t first = c.ranges ? 10000 : 0;
        EXPECT_TRUE(d.read(first, 5000, &n) == data.substr(first, 5000)) << c.what;
        d.read(5000, 20000, &n);
        EXPECT_EQ(n, -1) << c.what;
        EXPECT_EQ(d.error(), "Timeout was reached: nothing received for 1 s (read_timeout)")
            << c.what;
    }
}

TEST_F(CurlDriver, TheStopHookEndsAWaitingRead) {
    const std::string data = jt_test::random_string(1000, 6);
    struct Case {
        const char *what;
        bool word;  // the stop word, else the callback
    };
    for (const Case c : {Case{"stop word", true}, Case{"stop callback", false}}) {
        // Reads behind the open's transfer get their head and then wait for a body that never
        // comes.
        Scripted server(data.size(), [&](bool ranged, int64_t f, int64_t l) {
            if (f <= 0) return Reply(served(data, ranged, f, l));
            const std::string answer = partial(data, f, l, content_range(f, l, data.size()));
            return Reply(answer.substr(0, answer.find("\r\n\r\n") + 4), true);
        });
        static std::atomic<int> asked{0};
        asked = 0;
        user_stop_hook hook{};
        hook.cb = [](void *, int32_t) { return asked.load(); };
        CurlDev d;
        ASSERT_TRUE(d.open(server.name("?read_timeout=20"), OS_FILE_O_RDONLY, &hook)) << d.error();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.word)
                hook.stop = 1;
            else
                asked = 1;
        });
        EXPECT_TRUE(d.read(900, 50) == data.substr(900, 50)) << c.what;
        int64_t n = 0;
        d.read(100, 100, &n);
        stopper.join();
        EXPECT_EQ(n, -1) << c.what;
        EXPECT_EQ(d.error(), "Operation was aborted by an application callback") << c.what;
    }
}

// libcurl's trace (debug=1) reaches the log, and every sink behind it, without a credential:
// the headers that carry one, in HTTP/1.1's form and in HTTP/2's bracketed notes, a Set-Cookie
// of the server, and every URL a line carries (the request line's target, a Location, the note
// of a redirect followed) masked as the device's name is: logins and key=, password=, cookie=.
TEST_F(CurlDriver, DebugOutputHidesCredentials) {
    const HttpPeers &p = peers_of<HttpPeers>();
    jt_test::ScopedLogLevel level(LOG2_DBG);
    const std::string login = "debug=1&cookie=c00kie-secret&username=bob&password=pw-secret";
    const std::string signed_target =
        url("http", p.py->port, "setcookie/data.bin?key=TOPKEYSECRET");
    const std::string with_login =
        "http://bob:S3cr3tPw@" + signed_target.substr(std::string("http://").size());
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> lines;  // lines the trace must hold
    };
    const Case cases[] = {
        {"HTTP/1.1",
         p.http("data.bin?" + login),
         {"> GET /data.bin HTTP/1.1", "> Authorization: _", "> Cookie: _",
          "< HTTP/1.1 206 Partial Content"}},
        {"HTTP/2",
         url("https", p.nginx->h2_port, "data.bin?" + login),
         {"h2h3 [authorization: _]", "h2h3 [cookie: _]", "< HTTP/2 206"}},
        {"a redirect with a login and a key, to an answer that sets a cookie",
         url("http", p.py->port, "redirect?debug=1&to=") + with_login,
         {"< Location: http://user:pwd@", "> GET /setcookie/data.bin?key=_ HTTP/1.1",
          "< Set-Cookie: _", "Issue another request to this URL: 'http://user:pwd@"}},
    };
    char basic[64];
    str_base64_encode("bob:pw-secret", 13, basic, sizeof(basic));
    char basic2[64];
    str_base64_encode("bob:S3cr3tPw", 12, basic2, sizeof(basic2));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        {
            CurlDev d;
            ASSERT_TRUE(d.open(c.name)) << d.error();
            EXPECT_TRUE(d.read(0, 10) == p.data.substr(0, 10));
        }
        for (const std::string &line : c.lines)
            EXPECT_TRUE(log.has(LOG2_DBG, line)) << line << "\n" << log.dump();
        for (const char *secret :
             {"c00kie-secret", "pw-secret", static_cast<const char *>(basic), "S3cr3tPw",
              static_cast<const char *>(basic2), "TOPKEYSECRET", "SESSIONSECRET42"})
            EXPECT_EQ(log.dump().find(secret), std::string::npos) << secret << "\n" << log.dump();
    }
}

}  // namespace
