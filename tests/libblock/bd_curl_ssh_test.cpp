// The URL driver over SCP and SFTP against sshd: the host key checked, SCP read in one
// session, redirects that never lead to SSH, and SCP files that shrink while they are sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "libblock/curl_test_util.h"
#include "libpal/comm/verrmsg.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/url_peers.h"

namespace {

using curl_test::count_new;
using curl_test::CurlDev;
using curl_test::CurlDriver;
using curl_test::dd_slice;
using curl_test::expect_slices;
using curl_test::expect_steps;
using curl_test::FtpPeers;
using curl_test::HttpPeers;
using curl_test::kDataSize;
using curl_test::peers_of;
using curl_test::slices_of;
using curl_test::SshPeers;
using curl_test::Step;
using curl_test::url;
using jt_test::EnvVar;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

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
    // A port probe (a peer's readiness check, logged late on a busy machine) connects and
    // closes without a word; a client that followed the redirect would have said who it is.
    const std::string after = read_file(s.sshd->log).substr(seen);
    const auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = after.find(what); at != std::string::npos; at = after.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Connection from"),
              count("kex_exchange_identification: Connection closed by remote host"))
        << after;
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

// SCP sends zeros for the bytes of a file that shrank while it was sent, and says so only in a
// status byte that libcurl drops: after a zero last byte of an SCP transfer, or of the reads
// where count= ends them (no read after it would see the zeros), the size is asked again, in a
// new session, and the read that got that byte fails when it differs. The device then has the
// file's new size: the bytes past it that reads gave are none of the file's.
TEST_F(CurlDriver, AnScpFileThatShrankFailsAtItsLastByte) {
    const SshPeers &s = peers_of<SshPeers>();
    EnvVar home("HOME", s.sshd->home);
    const std::string path = s.dir / "shrinks.bin";
    // Larger than what the server, the SSH window and the loopback buffers can have read ahead
    // of the client when the file shrinks: the transfer still has the file's end to read then.
    constexpr size_t kSize = (32u << 20) + 517;
    const std::string data = jt_test::random_string(kSize, 43);
    const std::string session = "Starting session: command for " + s.sshd->user + " ";
    struct Case {
        const char *what;
        int64_t read_end;  // -1: none
        int64_t last;      // where the reads end
    };
    const Case cases[] = {
        {"to the file's end", -1, static_cast<int64_t>(kSize)},
        {"to where count= ends the reads", 8 << 20, 8 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, data);
        size_t seen = read_file(s.sshd->log).size();
        CurlDev d;
        ASSERT_TRUE(d.open(s.name_of("scp", path))) << d.error();
        int64_t end = c.read_end;
        ASSERT_EQ(d.ioctl(BLOCK_SET_READ_END, &end, sizeof(end)), 0);
        EXPECT_TRUE(d.read(0, 1 << 20) == data.substr(0, 1 << 20));
        ASSERT_EQ(truncate(path.c_str(), 1500000), 0);
        int64_t n = 0;
        int64_t off = 1 << 20;
        for (; off < c.last; off += 1 << 20) {
            d.read(off, static_cast<size_t>(std::min<int64_t>(1 << 20, c.last - off)), &n);
            if (n < 0) break;
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(off, (c.last - 1) / (1 << 20) * (1 << 20)) << "the last read fails";
        EXPECT_EQ(d.error(),
                  "remote file changed: size 1500000, was " + std::to_string(kSize) + " at open");
        EXPECT_EQ(d.dev->err.code, VERR_DISK_CHANGE);
        EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), 1500000);
        EXPECT_EQ(count_new(s.sshd->log, &seen, session), 2) << "the transfer and the size again";
    }
}

}  // namespace
