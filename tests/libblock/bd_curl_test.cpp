// The URL driver as a whole against real servers on loopback ports: the schemes it takes, its
// control codes, options and the block layer over HTTP, and what every scheme does alike
// (transfers across reads, files that change or have no size, slow links). Each scheme family
// has a file of its own: bd_curl_http_test.cpp, bd_curl_ftp_test.cpp, bd_curl_ssh_test.cpp
// (SCP and SFTP) and bd_curl_proxy_test.cpp; the peers they share are in curl_test_util.h.
#include "libblock/bd_curl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libblock/curl_test_util.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/url_peers.h"

namespace {

using curl_test::CurlDev;
using curl_test::CurlDriver;
using curl_test::expect_steps;
using curl_test::FtpPeers;
using curl_test::HttpPeers;
using curl_test::kFtpPassword;
using curl_test::kFtpUser;
using curl_test::peers_of;
using curl_test::SshPeers;
using curl_test::url;
using jt_test::EnvVar;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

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

// ---- The driver over HTTP: its control codes, its own options, and the layer --------------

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
    const std::string t0 = "t0k" + curl_test::run_tag(), t1 = "t1k" + curl_test::run_tag();
    pl_error err{};
    c_ptr<bd_dev, bd_close> dev(bd_open2s(p.https("data.bin?token=" + t0 + "&sector_off=8").c_str(),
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
    const std::string crypt =
        "?alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    c_ptr<bd_dev, bd_close> remote(bd_open2s(p.http("data.bin" + crypt + "&token=" + t1).c_str(),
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
    // Behind the transfer: a new request. (The first device read on in its open's; the second
    // asked for its first read's offset, past what the open's transfer brought.)
    bd_pread(remote.get(), a.data(), 512, 0);
    EXPECT_EQ(p.logged("\"GET /data.bin?token=" + t0 + " HTTP/1.1\"", 1).size(), 1u);
    EXPECT_EQ(p.logged("\"GET /data.bin?token=" + t1 + " HTTP/1.1\"", 3).size(), 3u);

    // Writing is refused with the driver's reason.
    EXPECT_EQ(bd_open2s(p.http("data.bin").c_str(), OS_FILE_O_RDWR, nullptr, &err), nullptr);
    EXPECT_STREQ(errp_get_str(&err), "Only read-only operations are supported");
}

// ---- Transfers across reads and files that change -----------------------------------------

// HTTP, HTTPS, FTP, FTPS and SFTP are read in one transfer while the reads go forward: the size
// probe's transfer is the one the first reads go on in, and only a read behind it starts
// another, or one ahead of the bytes already received: the bytes between are not pulled
// through the link to be dropped.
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
                         {"a gap past the bytes read ahead: a new one", 6 << 20, 1 << 20, 1},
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

// Empty and missing files are what they are on every scheme, as a local file would be: an
// empty one opens with no byte to read, a missing one fails with the
// code of a missing file, which no retry asks again. A directory named as a file fails at once
// too, saying so.
TEST_F(CurlDriver, EmptyMissingAndDirectoryNamesOnEveryScheme) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    write_file(s.dir / "empty.bin", "");
    mkdir((s.dir / "sub").c_str(), 0755);
    mkdir((f.root + "/sub").c_str(), 0755);
    struct Case {
        const char *what;
        std::string name;
        int32_t code;       // 0: opens, empty
        const char *error;  // the start of the message
    };
    const Case cases[] = {
        {"empty, nginx", h.http("empty.bin"), 0, ""},
        {"empty, nginx over HTTP/2", url("https", h.nginx->h2_port, "empty.bin"), 0, ""},
        {"empty, 416 to the first range", url("http", h.py->port, "ranged/empty.bin"), 0, ""},
        {"empty, FTP", url("ftp", f.ftp->port, "empty.bin" + f.login()), 0, ""},
        {"empty, FTPS", url("ftps", f.ftps->port, "empty.bin"), 0, ""},
        {"empty, SFTP", s.name_of("sftp", s.dir / "empty.bin"), 0, ""},
        {"empty, SCP", s.name_of("scp", s.dir / "empty.bin"), 0, ""},
        {"missing, nginx", h.http("missing.bin"), VERR_FILE_NOT_FOUND, "HTTP 404 Not Found"},
        {"missing, nginx over HTTP/2", url("https", h.nginx->h2_port, "missing.bin"),
         VERR_FILE_NOT_FOUND, "HTTP 404"},
        {"missing, FTP", url("ftp", f.ftp->port, "missing.bin" + f.login()), VERR_FILE_NOT_FOUND,
         "Remote file not found"},
        {"missing, FTPS", url("ftps", f.ftps->port, "missing.bin"), VERR_FILE_NOT_FOUND,
         "Remote file not found"},
        {"missing, SFTP", s.name_of("sftp", s.dir / "missing.bin"), VERR_FILE_NOT_FOUND,
         "Remote file not found"},
        {"missing, SCP", s.name_of("scp", s.dir / "missing.bin"), VERR_FILE_NOT_FOUND,
         "Remote file not found"},
        {"directory, SFTP", s.name_of("sftp", s.dir / "sub"), VERR_IS_A_DIRECTORY,
         "is a directory, not a file"},
        // A listing is no file either.
        {"directory with '/', SFTP", s.name_of("sftp", s.dir / "sub/"), VERR_IS_A_DIRECTORY,
         "is a directory, not a file"},
        {"directory with '/', FTP", url("ftp", f.ftp->port, "sub/" + f.login()),
         VERR_IS_A_DIRECTORY, "is a directory, not a file"},
        // SCP says no more of a directory than of a missing file; neither is asked again.
        {"directory, SCP", s.name_of("scp", s.dir / "sub"), VERR_FILE_NOT_FOUND,
         "Remote file not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurlDev d;
        const bool opened = d.open(c.name);
        EXPECT_EQ(opened, c.code == 0) << d.error();
        if (!opened) {
            EXPECT_EQ(d.dev->err.code, c.code) << d.error();
            EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
            continue;
        }
        EXPECT_EQ(d.dev->size, 0);
        char b[16];
        EXPECT_EQ(d.read(0, b, sizeof(b)), 0);
    }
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
    const std::string tag = curl_test::run_tag();
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "replaced_" + tag + "_" + std::to_string(row++) + ".bin";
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
    const std::vector<std::string> lines = h.logged("/replaced_" + tag + "_0.bin", 2);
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

// A device opened again for a retry checks that it reads the file of the first open: the same
// size and, where the server names them, the same ETag and Last-Modified (HTTP) or
// modification time (FTP, SFTP). A file of the same size renamed over the old one with another
// time is told apart by each server that names one; a server without validators can only
// compare sizes, which its identity says by its empty fields.
TEST_F(CurlDriver, AReopenTellsWhetherItReadsTheFileOfTheFirstOpen) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const FtpPeers &f = peers_of<FtpPeers>();
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    struct Case {
        const char *what;
        std::string dir;
        std::function<std::string(const std::string &file)> name;
        bool same_size;
        const char *error;  // the start of the reason; null: the file cannot be told apart
    };
    const Case cases[] = {
        {"nginx", h.root, [&](const std::string &n) { return h.http(n); }, true,
         "remote file changed: ETag "},
        {"Python, validators", h.root,
         [&](const std::string &n) { return url("http", h.py->port, "tagged/" + n); }, true,
         "remote file changed: ETag "},
        {"Python, no validators", h.root,
         [&](const std::string &n) { return url("http", h.py->port, "ranged/" + n); }, true,
         nullptr},
        {"Python, no validators, larger", h.root,
         [&](const std::string &n) { return url("http", h.py->port, "ranged/" + n); }, false,
         "remote file changed: size 201000, was 200000 at the first open"},
        {"ftp", f.root,
         [&](const std::string &n) { return url("ftp", f.ftp->port, n + f.login()); }, true,
         "remote file changed: modified 2020-09-13 12:28:20 UTC, was 2020-09-13 12:26:40 UTC at "
         "the first open"},
        {"sftp", s.dir.path(), [&](const std::string &n) { return s.name_of("sftp", s.dir / n); },
         true, "remote file changed: modified "},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "reopened_" + std::to_string(row++) + ".bin";
        const std::string path = c.dir + "/" + file;
        write_file(path, jt_test::random_string(200000, 80 + row));
        const timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
        bd_file_id first{};
        {
            CurlDev d;
            ASSERT_TRUE(d.open(c.name(file))) << d.error();
            ASSERT_EQ(d.ioctl(BLOCK_GET_FILE_ID, &first, sizeof(first)), 0);
        }
        EXPECT_EQ(first.size, 200000);
        EXPECT_EQ(first.etag[0] == '\0' && first.modified[0] == '\0' && first.mtime < 0,
                  c.error == nullptr || !c.same_size);
        {
            // Opened again, the file unchanged: the same one.
            CurlDev d;
            ASSERT_TRUE(d.open(c.name(file))) << d.error();
            bd_file_id id = first;
            EXPECT_EQ(d.ioctl(BLOCK_SAME_FILE, &id, sizeof(id)), 0) << d.error();
        }
        std::string new_data = jt_test::random_string(200000, 90 + row);
        if (!c.same_size) new_data += std::string(1000, 'n');
        write_file(path + ".new", new_data);
        const timespec new_when[2] = {when[0], {1600000100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), new_when, 0), 0);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        CurlDev d;
        ASSERT_TRUE(d.open(c.name(file))) << d.error();
        bd_file_id id = first;
        const int64_t r = d.ioctl(BLOCK_SAME_FILE, &id, sizeof(id));
        if (c.error == nullptr) {
            EXPECT_EQ(r, 0) << d.error();
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
        EXPECT_TRUE(d.error().starts_with(c.error)) << d.error();
    }
}

// A link that drops every answer after 10-500 KiB: each read gets its bytes whole, at any
// block size, from a new request for the first byte not yet received (again for the same byte
// where a reset threw away the bytes on their way), never from an earlier one. A file replaced
// between two answers is refused: the request after the drop carries the old ETag as If-Range, and
// the server's whole new file shows its own.
TEST_F(CurlDriver, AFlakyLinkIsReadOnFromWhereEachAnswerBrokeOff) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const std::string data = jt_test::random_string(6u << 20, 46);
    write_file(h.root + "/flaky.bin", data);
    struct Case {
        const char *what;
        std::string name;
        std::string log;
        size_t block;
    };
    const Case cases[] = {
        {"http, 2 MiB reads", url("http", h.py->port, "drop/flaky.bin"), h.py->log, 2u << 20},
        {"https, 64 KiB reads", url("https", h.pys->port, "drop/flaky.bin"), h.pys->log, 64u << 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t seen = read_file(c.log).size();
        CurlDev d;
        ASSERT_TRUE(d.open(c.name)) << d.error();
        std::string got(data.size(), '\0');
        for (size_t off = 0; off < data.size(); off += c.block)
            ASSERT_EQ(d.read(static_cast<int64_t>(off), got.data() + off, c.block),
                      static_cast<int64_t>(std::min(c.block, data.size() - off)))
                << off << ": " << d.error();
        EXPECT_TRUE(got == data);
        std::vector<int64_t> firsts;
        for (const std::string &line : curl_test::new_log_lines(c.log, &seen)) {
            const size_t at = line.find("'Range': 'bytes=");
            if (line.find("GET /drop/flaky.bin") == std::string::npos || at == std::string::npos)
                continue;
            firsts.push_back(std::stoll(line.substr(at + 16)));
        }
        // At least one drop for every 500 KiB.
        ASSERT_GE(firsts.size(), data.size() / (500u << 10));
        EXPECT_EQ(firsts[0], 0);
        for (size_t i = 1; i < firsts.size(); ++i)
            EXPECT_GE(firsts[i], firsts[i - 1]) << "request " << i;
    }

    const std::string old_data = jt_test::random_string(3u << 20, 47);
    const std::string path = h.root + "/flaky_replaced.bin";
    write_file(path, old_data);
    CurlDev d;
    ASSERT_TRUE(d.open(url("http", h.py->port, "tagged/flaky_replaced.bin?drop=1"))) << d.error();
    EXPECT_TRUE(d.read(0, 4096) == old_data.substr(0, 4096)) << d.error();
    const std::string new_data = jt_test::random_string(old_data.size(), 48);
    write_file(path + ".new", new_data);
    const timespec new_when[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), new_when, 0), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    int64_t n = 0;
    for (int64_t off = 4096; off < static_cast<int64_t>(old_data.size()) && n >= 0;
         off += 64 << 10) {
        const std::string got = d.read(off, 64 << 10, &n);
        if (n >= 0) {
            EXPECT_TRUE(got == old_data.substr(off, 64 << 10)) << off;
        }
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
    EXPECT_TRUE(d.error().starts_with("remote file changed: ETag ")) << d.error();
}

// A link that drops every answer a few bytes after its head: the open's own answer breaks off
// before the open has seen more than those bytes, and the open goes through on them; every read
// then asks on from where the answer before broke off, the open's included. The server resets
// each answer after 3000 body bytes, once the client has them, so that the requests are exact.
TEST_F(CurlDriver, AnOpenWhoseAnswerBreaksOffRightAfterItsHeadGoesThrough) {
    const HttpPeers &h = peers_of<HttpPeers>();
    constexpr int64_t kCut = 3000;
    const std::string data = jt_test::random_string(3 * kCut + 7, 51);
    write_file(h.root + "/cut_early.bin", data);
    std::vector<int64_t> expected;
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += kCut)
        expected.push_back(off);
    // The reset meets the open's first piece of body at some opens only: a few tries.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        size_t seen = read_file(h.py->log).size();
        CurlDev d;
        ASSERT_TRUE(d.open(url("http", h.py->port, "drops/3000/cut_early.bin"))) << d.error();
        EXPECT_TRUE(d.read(0, data.size()) == data) << d.error();
        std::vector<int64_t> firsts;
        for (const std::string &line : curl_test::new_log_lines(h.py->log, &seen)) {
            const size_t at = line.find("'Range': 'bytes=");
            if (line.find("GET /drops/3000/cut_early.bin") != std::string::npos &&
                at != std::string::npos)
                firsts.push_back(std::stoll(line.substr(at + 16)));
        }
        EXPECT_EQ(firsts, expected);
    }
}

// A read ahead of the bytes received is asked as a range of its own, and one whose end the
// copy fixed (BLOCK_SET_READ_END, count=) as a closed range: nginx sends the bytes asked and
// no more, however slow the link.
TEST_F(CurlDriver, ReadsAheadAreAskedForAndNoFurtherThanTheirEnd) {
    const HttpPeers &h = peers_of<HttpPeers>();
    const std::string data = jt_test::random_string(8u << 20, 49);
    // A name of its own each time: nginx's log keeps the lines of a run before.
    static int run = 0;
    const std::string name = "ahead_" + std::to_string(run++) + ".bin";
    write_file(h.root + "/" + name, data);
    CurlDev d;
    ASSERT_TRUE(d.open(h.http("slow/" + name))) << d.error();
    int64_t end = 6 << 20;
    ASSERT_EQ(d.ioctl(BLOCK_SET_READ_END, &end, sizeof(end)), 0);
    EXPECT_TRUE(d.read(5 << 20, 1 << 20) == data.substr(5 << 20, 1 << 20)) << d.error();
    const std::vector<std::string> lines = h.logged("GET /slow/" + name + " ", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"bytes=5242880-6291455\" 206 \"\\x22"), std::string::npos)
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" 1048576")) << lines[1];
}

// ---- Slow links -----------------------------------------------------------------------------

// read_timeout bounds the time without a byte, not the time of a block: a server that keeps
// sending, however slowly, is waited for. Both servers send 10,000 bytes every tenth of a
// second, far below the read_timeout of 3 s, and the read of their 500,000 bytes takes longer
// than that limit.
TEST_F(CurlDriver, ASlowServerIsWaitedForWhileItSends) {
    ScratchDir dir;
    const std::string root = dir / "slow";
    mkdir(root.c_str(), 0755);
    const std::string data = jt_test::random_string(500000, 41);
    write_file(root + "/slow.bin", data);
    const jt_test::FtpPeer ftp(dir, root, kFtpUser, kFtpPassword, {"rate=100000"});
    const jt_test::PyHttpPeer http(dir, "py_slow", root);
    const std::string login = std::string("username=") + kFtpUser + "&password=" + kFtpPassword;
    for (const std::string &name : {url("ftp", ftp.port, "slow.bin?read_timeout=3&" + login),
                                    url("http", http.port, "slow/slow.bin?read_timeout=3")}) {
        CurlDev d;
        ASSERT_TRUE(d.open(name)) << name << ": " << d.error();
        int64_t n = 0;
        const std::string got = d.read(0, 2 << 20, &n);
        EXPECT_EQ(n, static_cast<int64_t>(data.size())) << name << ": " << d.error();
        EXPECT_TRUE(got == data) << name;
    }
}

}  // namespace
