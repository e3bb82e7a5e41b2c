// The URL driver over FTP and FTPS: pyftpdlib (passive and active, with and without REST, a
// login that the "user:password" form would split wrongly) and vsftpd with implicit TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libblock/curl_test_util.h"
#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/url_peers.h"

namespace {

using curl_test::count_new;
using curl_test::CurlDev;
using curl_test::CurlDriver;
using curl_test::dd_slice;
using curl_test::expect_slices;
using curl_test::FtpPeers;
using curl_test::kDataSize;
using curl_test::kFtpPassword;
using curl_test::kFtpUser;
using curl_test::peers_of;
using curl_test::Slice;
using curl_test::slices_of;
using curl_test::Tls;
using curl_test::url;
using jt_test::LogCapture;
using jt_test::read_file;
using jt_test::ScratchDir;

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

}  // namespace
