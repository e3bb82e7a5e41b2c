// The URL driver through its slots against real servers on loopback ports: nginx over HTTP and
// HTTPS, Python handlers for answers nginx does not give, pyftpdlib and vsftpd, sshd, proxies
// (tinyproxy, dante, microsocks), and a scripted server for hostile answers.
#include "libblock/bd_curl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_url.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/net_peer.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"
#include "support/tls_peer.h"
#include "support/url_peers.h"

namespace {

using jt_test::ClientCaFile;
using jt_test::EnvVar;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::ScriptPeer;
using jt_test::write_file;

constexpr size_t kDataSize = (3u << 20) + 517;  // crosses a few 2 MiB blocks, odd tail

// Peers start on first use and stop when the program ends: several tests share each set.
template <typename P>
P &peers_of() {
    static P peers;
    return peers;
}

// A device handle filled in as the block-device layer does, used through the driver's slots.
struct CurlDev {
    std::unique_ptr<bd_dev> dev = std::make_unique<bd_dev>();
    const bd_drv *drv = bdrv_curl_init();

    CurlDev() { dev->sector_size = 512; }
    ~CurlDev() { close(); }
    CurlDev(const CurlDev &) = delete;
    CurlDev &operator=(const CurlDev &) = delete;

    bool open(const std::string &name, uint32_t flags = OS_FILE_O_RDONLY,
              user_stop_hook *stop = nullptr) {
        close();
        dev->drv = drv;
        bd_open_args args{};
        args.stop = stop;
        args.flags = flags;
        args.dev = dev.get();
        args.path = name.c_str();
        dev->handle = drv->bdrv_open(name.c_str(), &args);
        return dev->handle != nullptr;
    }
    void close() {
        if (dev->handle) drv->bdrv_close(dev->handle);
        dev->handle = nullptr;
    }
    std::string error() const { return errp_get_str(&dev->err); }
    int64_t read(int64_t off, void *buf, size_t len) {
        return drv->bdrv_pread(dev.get(), dev->handle, off, buf, len);
    }
    // The bytes read; "" with *result negative on failure.
    std::string read(int64_t off, size_t len, int64_t *result = nullptr) {
        std::string s(len, '\0');
        const int64_t n = read(off, s.data(), len);
        if (result) *result = n;
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, size);
    }
};

// What dd reads from the file at the offset: the independent view of the served bytes.
std::string dd_slice(const std::string &file, int64_t off, size_t len) {
    return jt_test::peer_output("dd if='" + file +
                                "' iflag=skip_bytes,count_bytes skip=" + std::to_string(off) +
                                " count=" + std::to_string(len) + " bs=1M status=none");
}

struct Slice {
    int64_t off;
    size_t len;
};

// Offsets and lengths that matter for a file of size bytes (block starts, the tail, a read
// crossing the end) and a few drawn at random.
std::vector<Slice> slices_of(int64_t size, uint32_t seed) {
    std::vector<Slice> s = {{0, 4096},          {1, 1},
                            {4095, 2},          {1 << 20, 2 << 20},
                            {size - 100, 100},  {size - 100, 4096},
                            {size - 1, 1 << 20}};
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 6; ++i)
        s.push_back({static_cast<int64_t>(rng() % static_cast<uint64_t>(size)),
                     static_cast<size_t>(1 + rng() % (300 << 10))});
    return s;
}

// Reads every slice and compares it with dd's bytes of the same file.
void expect_slices(CurlDev &d, const std::string &file, const std::vector<Slice> &slices,
                   const std::string &what) {
    for (const Slice &s : slices) {
        int64_t n = 0;
        const std::string got = d.read(s.off, s.len, &n);
        const std::string want = dd_slice(file, s.off, s.len);
        EXPECT_EQ(n, static_cast<int64_t>(want.size()))
            << what << " off=" << s.off << " len=" << s.len << ": " << d.error();
        EXPECT_TRUE(got == want) << what << " off=" << s.off << " len=" << s.len;
    }
}

std::string url(const std::string &scheme, uint16_t port, const std::string &path) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// The CA and certificates of every TLS server here.
struct Tls {
    jt_test::TlsFiles files;
};

// nginx, and the Python handlers over HTTP and HTTPS, over one directory of files.
struct HttpPeers {
    ScratchDir dir;
    std::string root = dir / "www";
    std::string data = jt_test::random_string(kDataSize, 36);
    std::string file = root + "/data.bin";
    std::unique_ptr<jt_test::NginxPeer> nginx;
    std::unique_ptr<jt_test::PyHttpPeer> py;
    std::unique_ptr<jt_test::PyHttpPeer> pys;

    HttpPeers() {
        const jt_test::TlsCert &cert = peers_of<Tls>().files.good;
        mkdir(root.c_str(), 0755);
        write_file(file, data);
        write_file(root + "/empty.bin", "");
        // A gzip file: served as gzip content, its bytes must arrive as stored.
        EXPECT_EQ(jt_test::run_cmd("head -c 300000 '" + file + "' | base64 | gzip -c > '" + root +
                                   "/data.gz'"),
                  0);
        nginx = std::make_unique<jt_test::NginxPeer>(dir, root, cert);
        py = std::make_unique<jt_test::PyHttpPeer>(dir, "py_http", root);
        pys = std::make_unique<jt_test::PyHttpPeer>(dir, "py_https", root, &cert);
    }
    std::string http(const std::string &path) const { return url("http", nginx->http_port, path); }
    std::string https(const std::string &path) const {
        return url("https", nginx->https_port, path);
    }
    // The access log's lines that hold the fragment. nginx writes a request's line once the
    // answer has gone out, which may be after the client has it: a caller that expects lines
    // says how many, and the log is read again for a few seconds until they are there.
    std::vector<std::string> logged(const std::string &fragment, size_t at_least = 0) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> out;
            const std::string log = read_file(nginx->access_log);
            size_t pos = 0;
            while (pos < log.size()) {
                const size_t nl = log.find('\n', pos);
                const std::string line = log.substr(pos, nl == std::string::npos ? nl : nl - pos);
                if (line.find(fragment) != std::string::npos) out.push_back(line);
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
            if (out.size() >= at_least || std::chrono::steady_clock::now() > give_up) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// Every test runs with the test CA as the client configuration's CA file and no proxy from the
// environment; libcurl's global state goes with the suite.
class CurlDriver : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { bdrv_curl_exit(); }
    void use_ca(const std::string &ca) {
        ca_.reset();
        ca_ = std::make_unique<ClientCaFile>(ca.c_str());
    }
    void SetUp() override { use_ca(peers_of<Tls>().files.ca); }

    EnvVar http_proxy_{"http_proxy", nullptr};
    std::unique_ptr<ClientCaFile> ca_;
};

// ---- The driver record ------------------------------------------------------------------------

TEST_F(CurlDriver, TakesTheSixSchemesInAnyCase) {
    const bd_drv *drv = bdrv_curl_init();
    EXPECT_EQ(drv->type, BD_DRV_CURL);
    EXPECT_STREQ(drv->name, "curl");
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_writez, nullptr);
    struct Case {
        const char *name;
        int want;
    };
    constexpr Case kCases[] = {
        {"http://h/f", 0},  {"HTTP://h/f", 0},  {"https://h/f", 0},
        {"HtTpS://h/f", 0}, {"ftp://h/f", 0},   {"FTPS://h/f", 0},
        {"scp://h/f", 0},   {"SFTP://h/f", 0},  {"jtp://h/f", 1},
        {"file:///f", 1},   {"/tmp/f", 1},      {"http:/h/f", 1},
        {"httpx://h/f", 1}, {"xhttp://h/f", 1}, {"", 1},
        {"ftp:", 1},        {"tftp://h/f", 1},  {"sftp//h/f", 1},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(drv->bdrv_probe(c.name, OS_FILE_O_RDONLY, nullptr), c.want) << c.name;
}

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
    int row = 0;
    for (const auto &[scheme, port, version] :
         {std::tuple{"http", p.nginx->http_port, "HTTP/1.1"},
          std::tuple{"https", p.nginx->h2_port, "HTTP/2.0"}}) {
        SCOPED_TRACE(version);
        const std::string name = "whole_" + std::to_string(row++) + ".bin";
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
        {"empty file", p.http("empty.bin"), OS_FILE_O_RDONLY, "",
         "Unknown file size or zero-length file"},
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

// The lines a log gained since the last call; seen holds how many bytes were looked at.
std::vector<std::string> new_log_lines(const std::string &log, size_t *seen) {
    const std::string text = read_file(log);
    std::vector<std::string> lines;
    size_t pos = std::min(*seen, text.size());
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    *seen = pos;
    return lines;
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
    EXPECT_EQ(d.dev->err.code, VERR_GENERAL_FAILURE);
    EXPECT_EQ(d.error(), "HTTP 404 Not Found");
}

TEST_F(CurlDriver, ControlCodesAndWrites) {
    const HttpPeers &p = peers_of<HttpPeers>();
    CurlDev d;
    ASSERT_TRUE(d.open(p.http("data.bin"))) << d.error();
    os_file_info info{};
    info.type = 99;
    EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, 6);
    EXPECT_EQ(info.size, static_cast<int64_t>(p.data.size()));
    EXPECT_STREQ(info.text, "bd_type=curl");
    bd_dev_info parsed{};
    bd_dev_info_from_drv_info(&info, 0, &parsed);
    EXPECT_STREQ(parsed.kind, "curl");
    EXPECT_EQ(parsed.size_type, BLOCK_SIZE_FIXED);

    int32_t pack = -1;
    EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0);
    int64_t size = 10;
    for (int code :
         {int{BLOCK_SYNC}, int{BLOCK_SET_SIZE}, int{BLOCK_FINISH}, int{BLOCK_CHAIN_PREAD}, 999}) {
        d.dev->err = pl_error{};
        EXPECT_EQ(d.ioctl(code, &size, sizeof(size)), VERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED) << code;
    }
    // An argument too small for the answer is refused, not overrun.
    EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &size, sizeof(size)), -1);
    EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, nullptr, 0), -1);

    d.dev->err = pl_error{};
    EXPECT_EQ(d.drv->bdrv_pwrite(d.dev.get(), d.dev->handle, 0, "x", 1), -1);
    EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED);
    EXPECT_EQ(d.error(), "Not supported.");
}

TEST_F(CurlDriver, DeviceOptionsNeverReachTheServer) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const std::string device =
        "flags=direct&sector_size=512&vol_idx=0&sector_off=0&connect_timeout=6&read_timeout=15&"
        "write_timeout=8&proxy=&proxy_url=&username=u1&password=pw1&cookie=c1&ftpport=-&debug=0";
    struct Case {
        const char *what;
        std::string query;
        std::string target;  // the request target the server must see
    };
    const Case cases[] = {
        {"resource items keep their bytes and order around the device options",
         "b=2&alg=aes&" + device + "&a=1&token=x%2By&key=00112233&z",
         "/data.bin?b=2&a=1&token=x%2By&z"},
        {"a key without alg belongs to the resource", "key=k1&" + device + "&b=2",
         "/data.bin?key=k1&b=2"},
        {"only device options", device + "&alg=aes&key=0011", "/data.bin"},
    };
    for (const Case &c : cases) {
        CurlDev d;
        ASSERT_TRUE(d.open(p.http("data.bin?" + c.query))) << c.what << ": " << d.error();
        EXPECT_TRUE(d.read(100, 100) == p.data.substr(100, 100)) << c.what;
        d.read(0, 1);  // the log then holds the earlier requests
        // The size probe and the reads.
        EXPECT_GE(p.logged("\"GET " + c.target + " HTTP/1.1\"", 2).size(), 2u) << c.what;
    }
    for (const char *key :
         {"alg=", "key=0011", "flags=", "sector_size=", "vol_idx=", "sector_off=",
          "connect_timeout=", "read_timeout=", "write_timeout=", "proxy=", "proxy_url=",
          "username=", "password=", "cookie=", "ftpport=", "debug="})
        EXPECT_TRUE(p.logged(key).empty()) << key;
}

// Through the layer: the name reaches the driver with the layer's own keys and time-outs in its
// query, none of which the server sees; the layer's cipher and window work on the device.
TEST_F(CurlDriver, OpenedThroughTheLayer) {
    const HttpPeers &p = peers_of<HttpPeers>();
    ASSERT_EQ(bd_init(), 0);
    const int64_t size = static_cast<int64_t>(p.data.size());
    pl_error err{};
    c_ptr<bd_dev, bd_close> dev(bd_open2s(p.https("data.bin?token=t0k&sector_off=8").c_str(),
                                          OS_FILE_O_RDONLY, nullptr, &err));
    ASSERT_TRUE(dev) << errp_get_str(&err);
    EXPECT_STREQ(bd_dev_drv_name(dev.get()), "curl");
    EXPECT_EQ(bd_fsize(dev.get()), size - 4096);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(dev.get(), GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.kind, "curl");
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.sector_size, 512);
    std::string got(size, '\0');
    EXPECT_EQ(bd_pread(dev.get(), got.data(), got.size(), 0), size - 4096);
    EXPECT_TRUE(got.substr(0, size - 4096) == p.data.substr(4096));
    EXPECT_EQ(bd_pread(dev.get(), got.data(), 512, size - 4096), 0);
    EXPECT_EQ(bd_pwrite(dev.get(), got.data(), 512, 0), -1);

    // An enciphered URL device reads as the same name of a local file does.
    const std::string crypt = "?alg=aes&key=000102030405060708090a0b0c0d0e0f";
    c_ptr<bd_dev, bd_close> remote(bd_open2s(p.http("data.bin" + crypt + "&token=t1k").c_str(),
                                             OS_FILE_O_RDONLY, nullptr, &err));
    ASSERT_TRUE(remote) << errp_get_str(&err);
    c_ptr<bd_dev, bd_close> local(
        bd_open2s((p.file + crypt).c_str(), OS_FILE_O_RDONLY, nullptr, &err));
    ASSERT_TRUE(local) << errp_get_str(&err);
    std::string a(1 << 20, '\0'), b(1 << 20, '\0');
    EXPECT_EQ(bd_pread(remote.get(), a.data(), a.size(), 1 << 20), 1 << 20);
    EXPECT_EQ(bd_pread(local.get(), b.data(), b.size(), 1 << 20), 1 << 20);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == p.data.substr(1 << 20, 1 << 20));
    // Behind the transfer: a new request. (The first device read on in its open's.)
    bd_pread(remote.get(), a.data(), 512, 0);
    EXPECT_EQ(p.logged("\"GET /data.bin?token=t0k HTTP/1.1\"", 1).size(), 1u);
    EXPECT_EQ(p.logged("\"GET /data.bin?token=t1k HTTP/1.1\"", 2).size(), 2u);

    // Writing is refused with the driver's reason.
    EXPECT_EQ(bd_open2s(p.http("data.bin").c_str(), OS_FILE_O_RDWR, nullptr, &err), nullptr);
    EXPECT_STREQ(errp_get_str(&err), "Only read-only operations are supported");
}

// ---- Answers nginx does not give ----------------------------------------------------------------

TEST_F(CurlDriver, AServerIgnoringRangesGivesTheBytesAtTheOffset) {
    const HttpPeers &p = peers_of<HttpPeers>();
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", p.py->port, "norange/data.bin"))) << d.error();
    expect_slices(d, p.file, slices_of(static_cast<int64_t>(p.data.size()), 11), "norange");
}

// A read at an offset from a reader that steps through the file, and the requests the server
// saw for it (its log's request lines since the step before).
struct Step {
    const char *what;
    int64_t off;
    size_t len;
    int requests;
};

// Reads step after step, each checked against dd's bytes of file, and counts the new lines of
// log that hold request.
void expect_steps(CurlDev &d, const std::string &file, const std::string &log,
                  const std::string &request, size_t seen, const std::vector<Step> &steps) {
    for (const Step &s : steps) {
        int64_t n = 0;
        const std::string got = d.read(s.off, s.len, &n);
        const std::string want = dd_slice(file, s.off, s.len);
        EXPECT_EQ(n, static_cast<int64_t>(want.size())) << s.what << ": " << d.error();
        EXPECT_TRUE(got == want) << s.what;
        int requests = 0;
        for (const std::string &line : new_log_lines(log, &seen))
            if (line.find(request) != std::string::npos) ++requests;
        EXPECT_EQ(requests, s.requests) << s.what;
    }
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
// meet the same answer again keep the general code.
TEST_F(CurlDriver, FailuresThatPassHaveCodesOfTheirOwn) {
    const HttpPeers &p = peers_of<HttpPeers>();
    const uint16_t closed = jt_test::free_tcp_port();
    struct Case {
        const char *what;
        std::string name;
        bool at_open;  // else at a read on in the open's transfer
        int32_t code;
        const char *error;  // the start of the message
    };
    const Case cases[] = {
        {"503 at the open", url("http", p.py->port, "first/503/data.bin?c=1"), true,
         VERR_NET_IO_ERROR, "HTTP 503 Service Unavailable"},
        {"no byte within read_timeout at the open",
         url("http", p.py->port, "first/stall/data.bin?c=2&read_timeout=1"), true, VERR_TIMEOUT,
         "Timeout was reached: nothing received for 1 s (read_timeout)"},
        {"a reset in the first block", url("https", p.pys->port, "first/reset/data.bin?c=3"), false,
         VERR_NET_IO_ERROR, "Failure when receiving data from the peer"},
        {"a body cut short", url("http", p.py->port, "first/short/data.bin?c=4"), false,
         VERR_NET_IO_ERROR, "Transferred a partial file"},
        {"404 stays", url("http", p.py->port, "missing/data.bin"), true, VERR_GENERAL_FAILURE,
         "HTTP 404 Not Found"},
        {"no server", url("http", closed, "data.bin"), true, VERR_GENERAL_FAILURE,
         "Failed to connect to 127.0.0.1 port "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurlDev d;
        const bool opened = d.open(c.name);
        EXPECT_EQ(opened, !c.at_open) << d.error();
        if (opened) {
            int64_t n = 0;
            for (int64_t off = 0; off < static_cast<int64_t>(p.data.size()) && n >= 0;
                 off += 1 << 20)
                d.read(off, 1 << 20, &n);
            EXPECT_EQ(n, -1);
        }
        EXPECT_EQ(d.dev->err.code, c.code);
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
        if (c.code == VERR_GENERAL_FAILURE) continue;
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
        // A body cut short is a passing fault: the same request may well get it whole.
        {"body cut short",
         [&](int64_t f, int64_t l) {
             const std::string full = partial(data, f, l, content_range(f, l, n));
             return full.substr(0, full.find("\r\n\r\n") + 4 + 1000);
         },
         "Transferred a partial file: transfer closed with 59536 bytes remaining to read",
         VERR_NET_IO_ERROR},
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

TEST_F(CurlDriver, DebugOutputHidesCredentials) {
    const HttpPeers &p = peers_of<HttpPeers>();
    jt_test::ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    CurlDev d;
    ASSERT_TRUE(
        d.open(p.http("data.bin?debug=1&cookie=c00kie-secret&username=bob&password=pw-"
                      "secret")))
        << d.error();
    EXPECT_TRUE(d.read(0, 10) == p.data.substr(0, 10));
    EXPECT_TRUE(log.has(LOG2_DBG, "> GET /data.bin HTTP/1.1")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "> Authorization: _")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "> Cookie: _")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "< HTTP/1.1 206 Partial Content")) << log.dump();
    char basic[64];
    str_base64_encode("bob:pw-secret", 13, basic, sizeof(basic));
    for (const char *secret : {"c00kie-secret", "pw-secret", static_cast<const char *>(basic)})
        EXPECT_EQ(log.dump().find(secret), std::string::npos) << secret;
}

// ---- FTP and FTPS -------------------------------------------------------------------------------

// A user name and a password that the "user:password" form would split in the wrong place.
constexpr const char *kFtpUser = "us:er";
constexpr const char *kFtpPassword = "p@ss:w";

struct FtpPeers {
    ScratchDir dir;
    std::string root = dir / "ftp";
    std::string file = root + "/data.bin";
    std::unique_ptr<jt_test::FtpPeer> ftp;
    std::unique_ptr<jt_test::VsftpdPeer> ftps;
    FtpPeers() {
        mkdir(root.c_str(), 0755);
        write_file(file, jt_test::random_string(kDataSize, 37));
        write_file(root + "/empty.bin", "");
        ftp = std::make_unique<jt_test::FtpPeer>(dir, root, kFtpUser, kFtpPassword);
        ftps = std::make_unique<jt_test::VsftpdPeer>(dir, root, peers_of<Tls>().files.good);
    }
    std::string login() const {
        return std::string("?username=") + kFtpUser + "&password=" + kFtpPassword;
    }
};

TEST_F(CurlDriver, FtpReads) {
    const FtpPeers &p = peers_of<FtpPeers>();
    const int64_t size = kDataSize;
    struct Case {
        const char *what;
        std::string name;
        size_t slices;  // how many of the slices it reads
    };
    // Each read behind the running transfer is a new login, over TLS a slow one here: the TLS
    // case reads a few of the slices.
    const Case cases[] = {
        {"login in the query", url("ftp", p.ftp->port, "data.bin" + p.login()), SIZE_MAX},
        {"login in the URL, percent-encoded",
         "ftp://us%3Aer:p%40ss%3Aw@127.0.0.1:" + std::to_string(p.ftp->port) + "/data.bin",
         SIZE_MAX},
        {"active mode", url("ftp", p.ftp->port, "data.bin" + p.login() + "&ftpport=127.0.0.1"),
         SIZE_MAX},
        {"implicit TLS", url("ftps", p.ftps->port, "data.bin"), 4},
    };
    for (const Case &c : cases) {
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << c.what << ": " << d.error();
        EXPECT_EQ(d.dev->size, size) << c.what;
        std::vector<Slice> slices = slices_of(size, 3);
        slices.resize(std::min(slices.size(), c.slices));
        expect_slices(d, p.file, slices, c.what);
        char b[8];
        EXPECT_EQ(d.read(size, b, sizeof(b)), 0) << c.what;
    }
    // The server saw the active transfers.
    const std::string log = read_file(p.ftp->log);
    EXPECT_TRUE(log.find("<- EPRT") != std::string::npos ||
                log.find("<- PORT") != std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

TEST_F(CurlDriver, FtpOpensThatFail) {
    const FtpPeers &p = peers_of<FtpPeers>();
    const Tls &tls = peers_of<Tls>();
    struct Case {
        const char *what;
        std::string name;
        std::string ca;
        const char *error;
    };
    const Case cases[] = {
        {"wrong password", url("ftp", p.ftp->port, "data.bin?username=us:er&password=nope"), "",
         "Login denied"},
        {"empty file", url("ftp", p.ftp->port, "empty.bin" + p.login()), "",
         "Unknown file size or zero-length file"},
        {"missing file", url("ftp", p.ftp->port, "missing.bin" + p.login()), "",
         "Remote file not found"},
        {"certificate of another CA", url("ftps", p.ftps->port, "data.bin"), tls.files.other_ca,
         "SSL peer certificate or SSH remote key was not OK"},
    };
    for (const Case &c : cases) {
        use_ca(c.ca.empty() ? tls.files.ca : c.ca);
        CurlDev d;
        EXPECT_FALSE(d.open(c.name)) << c.what;
        EXPECT_NE(d.error().find(c.error), std::string::npos) << c.what << ": " << d.error();
    }
}

TEST_F(CurlDriver, FtpDebugOutputHidesThePassword) {
    const FtpPeers &p = peers_of<FtpPeers>();
    jt_test::ScopedLogLevel level(LOG2_DBG);
    LogCapture log;
    CurlDev d;
    ASSERT_TRUE(d.open(url("ftp", p.ftp->port, "data.bin" + p.login() + "&debug=1"))) << d.error();
    EXPECT_TRUE(log.has(LOG2_DBG, "> USER us:er")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "> PASS _")) << log.dump();
    EXPECT_EQ(log.dump().find(kFtpPassword), std::string::npos);
}

// ---- SCP and SFTP -----------------------------------------------------------------------------

struct SshPeers {
    ScratchDir dir;
    std::string file = dir / "data.bin";
    std::unique_ptr<jt_test::SshdPeer> sshd;
    SshPeers() {
        write_file(file, jt_test::random_string(kDataSize, 38));
        sshd = std::make_unique<jt_test::SshdPeer>(dir);
    }
    std::string name(const std::string &scheme, const std::string &query = "") const {
        return name_of(scheme, file, query);
    }
    std::string name_of(const std::string &scheme, const std::string &path,
                        const std::string &query = "") const {
        return scheme + "://" + sshd->user + "@127.0.0.1:" + std::to_string(sshd->port) + path +
               query;
    }
};

TEST_F(CurlDriver, SshReadsCheckTheHostKey) {
    const SshPeers &p = peers_of<SshPeers>();
    EnvVar home("HOME", p.sshd->home);
    for (const char *scheme : {"sftp", "scp"}) {
        CurlDev d;
        ASSERT_TRUE(d.open(p.name(scheme))) << scheme << ": " << d.error();
        EXPECT_EQ(d.dev->size, static_cast<int64_t>(kDataSize));
        // SCP has no ranges: the bytes above offset 0 must still be those at the offset.
        expect_slices(d, p.file, slices_of(kDataSize, 9), scheme);
    }
}

// SCP has no ranges: the size probe's transfer is the one the reads go on in, so reading the
// whole file in blocks is one SCP session on the server; only a read behind it starts another.
// A server sends zeros for the bytes of a file cut short while it is sent: a file that ends
// in a zero byte costs one more session after its last byte, which asks the size again.
TEST_F(CurlDriver, ScpIsReadInOneTransfer) {
    const SshPeers &p = peers_of<SshPeers>();
    EnvVar home("HOME", p.sshd->home);
    const std::string session = "Starting session: command for " + p.sshd->user + " ";
    struct Case {
        const char *what;
        char last;  // the file's last byte
        int again;  // sessions after the last block
    };
    for (const Case c : {Case{"ends in 0x5a", 0x5a, 0}, Case{"ends in zero", 0, 1}}) {
        SCOPED_TRACE(c.what);
        std::string data = read_file(p.file);
        data.back() = c.last;
        const std::string path = p.dir / (std::string("ends_") + (c.last ? "5a" : "0") + ".bin");
        write_file(path, data);
        size_t seen = read_file(p.sshd->log).size();
        CurlDev d;
        ASSERT_TRUE(d.open(p.name_of("scp", path))) << d.error();
        std::vector<Step> steps;
        for (int64_t off = 0; off < static_cast<int64_t>(kDataSize); off += 1 << 20) {
            const bool last = off + (1 << 20) >= static_cast<int64_t>(kDataSize);
            steps.push_back({last ? "the last block" : "the next block", off, 1 << 20,
                             off == 0 ? 1
                             : last   ? c.again
                                      : 0});
        }
        steps.push_back({"behind the transfer: a new one", 4096, 1000, 1});
        steps.push_back({"on in it", 2 << 20, 5000, 0});
        expect_steps(d, path, p.sshd->log, session, seen, steps);
    }
}

TEST_F(CurlDriver, SshRefusesHostsItDoesNotKnow) {
    const SshPeers &p = peers_of<SshPeers>();
    ScratchDir other_home;
    mkdir((other_home.path() + "/.ssh").c_str(), 0700);
    EnvVar home("HOME", other_home.path());
    // The login key itself is right: only the host check can refuse.
    write_file(other_home / ".ssh/id_rsa", read_file(p.sshd->home + "/.ssh/id_rsa"));
    struct Case {
        const char *what;
        const char *known_hosts;  // null: no file
    };
    const Case cases[] = {
        {"no known_hosts", nullptr},
        {"empty known_hosts", ""},
        {"another key for the host", p.sshd->other_key.c_str()},
    };
    for (const Case &c : cases) {
        unlink((other_home / ".ssh/known_hosts").c_str());
        if (c.known_hosts)
            write_file(other_home / ".ssh/known_hosts", std::string(c.known_hosts) + "\n");
        for (const char *scheme : {"sftp", "scp"}) {
            CurlDev d;
            EXPECT_FALSE(d.open(p.name(scheme))) << c.what << " " << scheme;
            EXPECT_EQ(d.error(), "SSL peer certificate or SSH remote key was not OK")
                << c.what << " " << scheme;
        }
    }
    // The same home with the server's key gets in.
    write_file(other_home / ".ssh/known_hosts", p.sshd->known_hosts + "\n");
    CurlDev d;
    EXPECT_TRUE(d.open(p.name("sftp"))) << d.error();
}

// Every byte but letters and digits percent-encoded: a URL as one query value.
std::string query_value(const std::string &text) {
    std::string out;
    for (const unsigned char ch : text) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%%%02X", ch);
        out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(hex);
    }
    return out;
}

// A web server's redirect is followed to HTTP, HTTPS, FTP and FTPS only: one to SCP or SFTP
// would log in with the user's keys on a host of the web server's choosing. The refusal names
// the scheme, and the SSH server sees no connection, although this HOME would let it in.
TEST_F(CurlDriver, RedirectsNeverLeadToSsh) {
    const SshPeers &s = peers_of<SshPeers>();
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    EnvVar home("HOME", s.sshd->home);
    const size_t seen = read_file(s.sshd->log).size();
    auto redirect = [&](const std::string &to) {
        return url("http", h.py->port, "redirect?to=" + query_value(to));
    };
    for (const char *scheme : {"scp", "sftp"}) {
        CurlDev d;
        EXPECT_FALSE(d.open(redirect(s.name(scheme)))) << scheme;
        EXPECT_EQ(d.error(), std::string("redirect to ") + scheme +
                                 ":// refused: redirects are followed only to http, https, ftp "
                                 "and ftps");
    }
    EXPECT_EQ(read_file(s.sshd->log).substr(seen).find("Connection from"), std::string::npos)
        << read_file(s.sshd->log).substr(seen);
    // FTP, with the login of the target URL, and implicit FTPS are followed.
    const std::string ftp =
        "ftp://us%3Aer:p%40ss%3Aw@127.0.0.1:" + std::to_string(f.ftp->port) + "/data.bin";
    for (const std::string &to : {ftp, url("ftps", f.ftps->port, "data.bin")}) {
        CurlDev d;
        ASSERT_TRUE(d.open(redirect(to))) << to << ": " << d.error();
        EXPECT_EQ(d.dev->size, static_cast<int64_t>(kDataSize));
        EXPECT_TRUE(d.read(70000, 5000) == dd_slice(f.file, 70000, 5000)) << to;
    }
}

TEST_F(CurlDriver, SshWithoutHomeIsRefused) {
    const SshPeers &p = peers_of<SshPeers>();
    EnvVar home("HOME", nullptr);
    CurlDev d;
    EXPECT_FALSE(d.open(p.name("sftp")));
    EXPECT_NE(d.error().find("HOME is not set"), std::string::npos) << d.error();
}

// ---- Transfers across reads and files that change -----------------------------------------

// The lines of a log since seen that hold the fragment; seen moves on.
int count_new(const std::string &log, size_t *seen, const std::string &fragment) {
    int n = 0;
    for (const std::string &line : new_log_lines(log, seen))
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

// HTTP, HTTPS, FTP, FTPS and SFTP are read in one transfer while the reads go forward: the size
// probe's transfer is the one the first reads go on in, and only a read behind it starts
// another, or one so far ahead that a new transfer at its offset costs less than the bytes on
// the way.
TEST_F(CurlDriver, SeekingServersAreReadInOneTransfer) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    const std::string big = jt_test::random_string((12u << 20) + 517, 42);
    write_file(h.root + "/big.bin", big);
    write_file(f.root + "/big.bin", big);
    const std::string ssh_big = s.dir / "big.bin";
    write_file(ssh_big, big);
    const int64_t size = static_cast<int64_t>(big.size());
    struct Case {
        const char *what;
        std::string name;
        std::string file;
        std::string log;
        std::string counted;  // a line per request (HTTP), transfer (FTP) or login (SFTP)
    };
    const Case cases[] = {
        {"http", url("http", h.py->port, "ranged/big.bin"), h.root + "/big.bin", h.py->log,
         "\"GET /ranged/big.bin "},
        {"https", url("https", h.pys->port, "ranged/big.bin"), h.root + "/big.bin", h.pys->log,
         "\"GET /ranged/big.bin "},
        {"ftp", url("ftp", f.ftp->port, "big.bin" + f.login()), f.root + "/big.bin", f.ftp->log,
         "<- RETR "},
        {"ftps", url("ftps", f.ftps->port, "big.bin"), f.root + "/big.bin", f.ftps->log, "\"RETR "},
        {"sftp", s.name_of("sftp", ssh_big), ssh_big, s.sshd->log, "Accepted publickey"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t seen = read_file(c.log).size();
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << d.error();
        EXPECT_EQ(d.dev->size, size);
        expect_steps(d, c.file, c.log, c.counted, seen,
                     {
                         {"the first block, in the probe's transfer", 0, 1 << 20, 1},
                         {"straight on", 1 << 20, 2 << 20, 0},
                         {"a gap passed over", 4 << 20, 1 << 20, 0},
                         {"behind the transfer: a new one", 1000, 5000, 1},
                         {"on in it", 6000, 4096, 0},
                         {"far ahead: a new one at the offset", 11 << 20, 1 << 20, 1},
                         {"across the end", size - 100, 4096, 0},
                     });
    }
}

// A server that gives no size (a chunked body, or one that ends with the connection) or an FTP
// server without SIZE: the file is read to its end as a pipe is, its size 0 and its type that
// of a pipe; a read behind the transfer starts the file again, one past its end gives nothing.
TEST_F(CurlDriver, FilesWithoutASizeAreReadToTheirEnd) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    ScratchDir dir;
    const jt_test::FtpPeer nosize(dir, f.root, kFtpUser, kFtpPassword, {"nosize"});
    const std::string ftp_data = read_file(f.file);
    struct Case {
        const char *what;
        std::string name;
        const std::string *data;
    };
    const Case cases[] = {
        {"chunked", url("http", h.py->port, "chunked/data.bin"), &h.data},
        {"chunked over TLS", url("https", h.pys->port, "chunked/data.bin"), &h.data},
        {"ended by the connection", url("http", h.py->port, "nolength/data.bin"), &h.data},
        {"ftp without SIZE", url("ftp", nosize.port, "data.bin" + f.login()), &ftp_data},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &data = *c.data;
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << d.error();
        EXPECT_EQ(d.dev->size, 0);
        os_file_info info{};
        ASSERT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        bd_dev_info parsed{};
        bd_dev_info_from_drv_info(&info, 0, &parsed);
        EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
        EXPECT_EQ(parsed.size_type, BLOCK_SIZE_EXTENSIBLE);
        std::string got;
        for (;;) {
            int64_t n = 0;
            const std::string part = d.read(static_cast<int64_t>(got.size()), 1 << 20, &n);
            ASSERT_GE(n, 0) << d.error();
            if (n == 0) break;
            got += part;
        }
        EXPECT_TRUE(got == data) << got.size();
        EXPECT_TRUE(d.read(5000, 3000) == data.substr(5000, 3000)) << "behind: " << d.error();
        int64_t n = -1;
        d.read(static_cast<int64_t>(data.size()) + 100, 100, &n);
        EXPECT_EQ(n, 0) << "past the end: " << d.error();
    }
}

// A server that answers REST with 502 is read from the file's start: the first refusal is the
// last REST asked, and later transfers start at byte 0 without it.
TEST_F(CurlDriver, AnFtpServerWithoutRestIsReadFromTheStart) {
    const FtpPeers &f = peers_of<FtpPeers>();
    ScratchDir dir;
    const jt_test::FtpPeer norest(dir, f.root, kFtpUser, kFtpPassword, {"norest"});
    LogCapture log;
    size_t seen = 0;
    CurlDev d;
    ASSERT_TRUE(d.open(url("ftp", norest.port, "data.bin" + f.login()))) << d.error();
    struct Step {
        const char *what;
        int64_t off;
        size_t len;
        int rests;
        int retrs;
    };
    const Step steps[] = {
        {"the first block, in the probe's transfer", 0, 1 << 20, 0, 1},
        {"straight on", 1 << 20, 1 << 20, 0, 0},
        {"behind: REST refused, the file from its start", 1000, 5000, 1, 1},
        {"behind again: from the start at once", 500, 100, 0, 1},
        {"on to the end", 3 << 20, 1 << 20, 0, 0},
    };
    for (const Step &st : steps) {
        int64_t n = 0;
        const std::string got = d.read(st.off, st.len, &n);
        const std::string want = dd_slice(f.file, st.off, st.len);
        EXPECT_EQ(n, static_cast<int64_t>(want.size())) << st.what << ": " << d.error();
        EXPECT_TRUE(got == want) << st.what;
        size_t at = seen;
        EXPECT_EQ(count_new(norest.log, &at, "<- REST "), st.rests) << st.what;
        EXPECT_EQ(count_new(norest.log, &seen, "<- RETR "), st.retrs) << st.what;
    }
    EXPECT_EQ(log.count(LOG2_ERR, "the server refuses REST"), 1) << log.dump();
}

// A file replaced on the server after the open (renamed over, as upload tools do) is not
// mixed into the read: a transfer that starts later sees other validators, another
// modification time or another size, and the read fails. A transfer under way goes on with
// the file it opened, as the server keeps it.
TEST_F(CurlDriver, AFileReplacedAfterTheOpenFailsTheRead) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    // The same size and another time; another size and the same time; 1000 bytes, so that
    // the read at byte 2000 asks for bytes that are gone.
    enum Change { kMtime, kSize, kCut };
    struct Case {
        const char *what;
        std::string dir;
        std::function<std::string(const std::string &file)> name;
        Change change;
        bool on_in_old;  // a read on in the running transfer still gets the old file
        const char *error;
    };
    const Case cases[] = {
        {"nginx", h.root, [&](const std::string &n) { return h.http(n); }, kMtime, false,
         "remote file changed: ETag "},
        {"nginx, TLS, larger", h.root, [&](const std::string &n) { return h.https(n); }, kSize,
         false, "remote file changed: ETag "},
        {"nginx, cut short", h.root, [&](const std::string &n) { return h.http(n); }, kCut, false,
         "remote file changed: ETag "},
        {"http without validators", h.root,
         [&](const std::string &n) { return url("http", h.py->port, "norange/" + n); }, kSize, true,
         "remote file changed: size 201000, was 200000 at open"},
        {"ftp", f.root,
         [&](const std::string &n) { return url("ftp", f.ftp->port, n + f.login()); }, kMtime, true,
         "remote file changed: modified "},
        {"ftp, larger", f.root,
         [&](const std::string &n) { return url("ftp", f.ftp->port, n + f.login()); }, kSize, true,
         "remote file changed: size 201000, was 200000 at open"},
        {"ftp, cut short", f.root,
         [&](const std::string &n) { return url("ftp", f.ftp->port, n + f.login()); }, kCut, true,
         "remote file changed: it ends before byte 2000, was 200000 bytes at open"},
        {"ftps", f.root, [&](const std::string &n) { return url("ftps", f.ftps->port, n); }, kMtime,
         true, "remote file changed: modified "},
        {"sftp", s.dir.path(), [&](const std::string &n) { return s.name_of("sftp", s.dir / n); },
         kMtime, true, "remote file changed: modified "},
        {"sftp, larger", s.dir.path(),
         [&](const std::string &n) { return s.name_of("sftp", s.dir / n); }, kSize, true,
         "remote file changed: size 201000, was 200000 at open"},
        {"sftp, cut short", s.dir.path(),
         [&](const std::string &n) { return s.name_of("sftp", s.dir / n); }, kCut, true,
         "remote file changed: it ends before byte 2000, was 200000 bytes at open"},
        {"scp, larger", s.dir.path(),
         [&](const std::string &n) { return s.name_of("scp", s.dir / n); }, kSize, true,
         "remote file changed: size 201000, was 200000 at open"},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "replaced_" + std::to_string(row++) + ".bin";
        const std::string path = c.dir + "/" + file;
        const std::string old_data = jt_test::random_string(200000, 50 + row);
        write_file(path, old_data);
        const timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
        CurlDev d;
        ASSERT_TRUE(d.open(c.name(file))) << d.error();
        EXPECT_TRUE(d.read(0, 4096) == old_data.substr(0, 4096));
        // The new file, renamed over the old one.
        std::string new_data = jt_test::random_string(c.change == kCut ? 1000 : 200000, 70 + row);
        if (c.change == kSize) new_data += std::string(1000, 'n');
        write_file(path + ".new", new_data);
        const timespec new_when[2] = {when[0], {c.change == kMtime ? 1600000100 : 1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), new_when, 0), 0);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        if (c.on_in_old) {
            EXPECT_TRUE(d.read(4096, 4096) == old_data.substr(4096, 4096));
        }
        int64_t n = 0;
        d.read(2000, 4096, &n);  // a new transfer
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
        EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
    }
    // nginx got the open's ETag back with the ranges after the open's.
    const std::vector<std::string> lines = h.logged("/replaced_0.bin", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"bytes=0-\" 206 \"-\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"bytes=2000-\" 200 \"\\x22"), std::string::npos) << lines[1];
}

// A file cut short on the server while its transfer runs (truncated where it lies) ends the
// transfer early, which is no passing fault: the size asked again shows another file, and the
// read fails as for one replaced, with a copy that is not tried again.
TEST_F(CurlDriver, AFileCutShortWhileItIsReadIsAChangedFile) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    // Larger than what the socket buffers between the server and a paused transfer hold.
    const std::string data = jt_test::random_string(32u << 20, 45);
    struct Case {
        const char *what;
        std::string dir;
        std::function<std::string(const std::string &file)> name;
    };
    const Case cases[] = {
        {"nginx", h.root, [&](const std::string &n) { return h.http(n); }},
        {"ftp", f.root,
         [&](const std::string &n) { return url("ftp", f.ftp->port, n + f.login()); }},
        {"ftps", f.root, [&](const std::string &n) { return url("ftps", f.ftps->port, n); }},
        {"sftp", s.dir.path(), [&](const std::string &n) { return s.name_of("sftp", s.dir / n); }},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "cut_" + std::to_string(row++) + ".bin";
        const std::string path = c.dir + "/" + file;
        write_file(path, data);
        CurlDev d;
        ASSERT_TRUE(d.open(c.name(file))) << d.error();
        EXPECT_TRUE(d.read(0, 1 << 20) == data.substr(0, 1 << 20));
        ASSERT_EQ(truncate(path.c_str(), 2 << 20), 0);
        int64_t n = 0;
        for (int64_t off = 1 << 20; off < static_cast<int64_t>(data.size()) && n >= 0;
             off += 1 << 20) {
            const std::string got = d.read(off, 1 << 20, &n);
            if (n >= 0) {
                EXPECT_TRUE(got == data.substr(off, 1 << 20)) << off;
            }
        }
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(d.error().starts_with("remote file changed: ")) << d.error();
        EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
        unlink(path.c_str());
    }
}

// SCP sends zeros for the bytes of a file that shrank while it was sent, and says so only in a
// status byte that libcurl drops: after a zero last byte of an SCP transfer the size is asked
// again, in a new session, and the read that got that byte fails when it differs. The device
// then has the file's new size: the bytes past it that reads gave are none of the file's.
TEST_F(CurlDriver, AnScpFileThatShrankFailsAtItsLastByte) {
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    const std::string path = s.dir / "shrinks.bin";
    const std::string data = jt_test::random_string(kDataSize, 43);
    write_file(path, data);
    const std::string session = "Starting session: command for " + s.sshd->user + " ";
    size_t seen = read_file(s.sshd->log).size();
    CurlDev d;
    ASSERT_TRUE(d.open(s.name_of("scp", path))) << d.error();
    EXPECT_TRUE(d.read(0, 1 << 20) == data.substr(0, 1 << 20));
    ASSERT_EQ(truncate(path.c_str(), 1500000), 0);
    int64_t n = 0;
    for (int64_t off = 1 << 20; off < static_cast<int64_t>(kDataSize); off += 1 << 20) {
        d.read(off, 1 << 20, &n);
        if (n < 0) break;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(d.error(),
              "remote file changed: size 1500000, was " + std::to_string(kDataSize) + " at open");
    EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
    EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), 1500000);
    EXPECT_EQ(count_new(s.sshd->log, &seen, session), 2) << "the transfer and the size again";
}

// ---- Slow links -----------------------------------------------------------------------------

// read_timeout bounds the time without a byte, not the time of a block: a server that keeps
// sending, however slowly, is waited for. Here a read of 500,000 bytes at 100,000 bytes a
// second takes more than twice the limit.
TEST_F(CurlDriver, ASlowServerIsWaitedForWhileItSends) {
    ScratchDir dir;
    const std::string root = dir / "slow";
    mkdir(root.c_str(), 0755);
    const std::string data = jt_test::random_string(500000, 41);
    write_file(root + "/slow.bin", data);
    const jt_test::FtpPeer ftp(dir, root, kFtpUser, kFtpPassword, {"rate=100000"});
    const jt_test::PyHttpPeer http(dir, "py_slow", root);
    const std::string login = std::string("username=") + kFtpUser + "&password=" + kFtpPassword;
    for (const std::string &name : {url("ftp", ftp.port, "slow.bin?read_timeout=2&" + login),
                                    url("http", http.port, "slow/slow.bin?read_timeout=2")}) {
        CurlDev d;
        ASSERT_TRUE(d.open(name)) << name << ": " << d.error();
        int64_t n = 0;
        const std::string got = d.read(0, 2 << 20, &n);
        EXPECT_EQ(n, static_cast<int64_t>(data.size())) << name << ": " << d.error();
        EXPECT_TRUE(got == data) << name;
    }
}

// ---- Proxies ------------------------------------------------------------------------------------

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

}  // namespace
