// The URL driver's tests' peers and helpers, shared by the test files of each scheme family: a
// device used through the driver's slots, the servers over HTTP, FTP and SSH (started on first
// use, shared by the tests, stopped when the program ends), the reads checked against dd's
// bytes, and the suite's fixture.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_curl.h"
#include "libblock/block_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"
#include "support/tls_peer.h"
#include "support/url_peers.h"

namespace curl_test {

using jt_test::ClientCaFile;
using jt_test::EnvVar;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

inline constexpr size_t kDataSize = (3u << 20) + 517;  // crosses a few 2 MiB blocks, odd tail

// Peers start on first use and stop when the program ends: several tests share each set, one set
// for the program whichever file its first test is in.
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
inline std::string dd_slice(const std::string &file, int64_t off, size_t len) {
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
inline std::vector<Slice> slices_of(int64_t size, uint32_t seed) {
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
inline void expect_slices(CurlDev &d, const std::string &file, const std::vector<Slice> &slices,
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

// A word that no earlier test, and no earlier repetition of the same test, in this program has
// used: tests put it into the names and queries they ask for, so that what they count in the
// shared peers' logs, and the faults the peers keep for a first request, are their own run's.
inline std::string run_tag() {
    static std::atomic<int> next{0};
    return "r" + std::to_string(++next);
}

inline std::string url(const std::string &scheme, uint16_t port, const std::string &path) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// The CA and certificates of every TLS server here.
struct Tls {
    jt_test::TlsFiles files;
};

// The lines a log gained since the last call; seen holds how many bytes were looked at.
inline std::vector<std::string> new_log_lines(const std::string &log, size_t *seen) {
    const std::string text = read_file(log);
    std::vector<std::string> lines;
    size_t pos = std::min(*seen, text.size());
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    *seen = pos;
    return lines;
}

// The lines of a log that hold the fragment, read again for a few seconds until there are at
// least at_least of them (a server may log a request after the client has its answer).
inline std::vector<std::string> lines_holding(const std::string &log, const std::string &fragment,
                                              size_t at_least) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t seen = 0;
        std::vector<std::string> out;
        for (std::string &line : new_log_lines(log, &seen))
            if (line.find(fragment) != std::string::npos) out.push_back(std::move(line));
        if (out.size() >= at_least || std::chrono::steady_clock::now() > give_up) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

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
        // /slow/: the files at 4 MiB a second, slower than a client takes them.
        nginx = std::make_unique<jt_test::NginxPeer>(
            dir, root, cert, "location /slow/ { alias " + root + "/; limit_rate 4m; }");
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
        return lines_holding(nginx->access_log, fragment, at_least);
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
inline void expect_steps(CurlDev &d, const std::string &file, const std::string &log,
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

// A user name and a password that the "user:password" form would split in the wrong place.
inline constexpr const char *kFtpUser = "us:er";
inline constexpr const char *kFtpPassword = "p@ss:w";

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

// The lines of a log since seen that hold the fragment; seen moves on.
inline int count_new(const std::string &log, size_t *seen, const std::string &fragment) {
    int n = 0;
    for (const std::string &line : new_log_lines(log, seen))
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

}  // namespace curl_test
