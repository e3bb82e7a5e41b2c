// Context resume against the test server's dropped connections: a reply lost after the write
// was executed comes again (code 105) and the write is done once; a request lost before it was
// read goes again (code 104); two drops in one session; a read reply cut inside its data comes
// again whole; a server index two behind, a silent server and a refused reconnect fail the
// resume for good; a disabled resume and a stopped receive give the plain status; context ids
// and indexes parse strictly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libjtsd/sd_comm.h"
#include "libjtsd/sd_ctl.h"
#include "libpal/os/os_file_flag.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/test_data.h"
#include "support/wait_env.h"

namespace {

// The resume's wait for the old worker to stop is a second in the product; the stand-in stops
// its worker at once, and the run status asked after the wait still says whether it did.
[[maybe_unused]] testing::Environment *const g_stop_wait =
    jt_test::short_wait<jtsd_set_resume_stop_wait_ms, 20>();

using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdRequest;
using jt_test::JtsdSettings;

constexpr uint64_t k_rw = OS_FILE_O_RDWR | OS_FILE_O_CREAT;

// Appends text at the server's position of the file (request 13): done twice, it would show.
int64_t append(jtsd_cli_file *f, const std::string &text) {
    return jtsd_cli_pwrite(f, text.data(), text.size(), -1);
}

int count_cmd(const std::vector<JtsdRequest> &log, int cmd, int32_t code = -1) {
    int n = 0;
    for (const JtsdRequest &q : log) n += q.cmd == cmd && (code == -1 || q.code == code) ? 1 : 0;
    return n;
}

// The requests of one connection: the command, or the control code of request 8.
std::vector<int> sequence(const std::vector<JtsdRequest> &log, int conn) {
    std::vector<int> out;
    for (const JtsdRequest &q : log) {
        if (q.conn == conn) out.push_back(q.cmd == 8 ? q.code : q.cmd);
    }
    return out;
}

// A connection with its resume enabled and one file open, the request log empty.
struct Session {
    explicit Session(JtsdSettings s = {}, const std::string &query = "?read_timeout=2")
        : r(std::move(s), query) {
        if (r.conn == nullptr) return;
        file = jtsd_cli_open(r.conn, "/f", k_rw);
        if (file != nullptr && jtsd_cli_ctx_enable(r.conn) == 0) ready = true;
        r.server.clear_requests();
    }
    JtsdRemote r;
    jtsd_cli_file *file = nullptr;
    bool ready = false;
};

TEST(JtsdResume, ALostReplyComesAgainAndTheWriteIsDoneOnce) {
    Session s;
    ASSERT_TRUE(s.ready) << errp_get_str(&s.r.err);
    EXPECT_NE(s.r.conn->ctx_id, 0u);
    ASSERT_EQ(append(s.file, "first-"), 6);
    s.r.server.add_fault({JtsdFault::drop_after, 13});
    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    ASSERT_EQ(append(s.file, "second"), 6) << errp_get_str(&s.r.err);
    EXPECT_EQ(log.count(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX_REPLY\n"), 1);
    EXPECT_EQ(log.count(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX\n"), 0);
    EXPECT_EQ(log.count(LOG2_DBG, "fix ok"), 1);
    EXPECT_EQ(s.r.err.code, 0);
    // Later requests run on the new channel in the same context: same file, same position.
    ASSERT_EQ(append(s.file, "-third"), 6);
    EXPECT_EQ(jt_test::read_file(s.r.dir.file("f")), "first-second-third");
    const auto reqs = s.r.server.requests();
    EXPECT_EQ(count_cmd(reqs, 13), 3) << "the second write was executed once";
    EXPECT_EQ(sequence(reqs, 2), (std::vector<int>{1, 107, 106, 103, 105, 103, 13}));
    EXPECT_EQ(s.r.server.connections(), 2);
    EXPECT_FALSE(s.r.conn->resume_failed);
}

TEST(JtsdResume, ARequestLostBeforeItWasReadGoesAgain) {
    Session s;
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(append(s.file, "first-"), 6);
    // The server closes the connection before it reads the write.
    s.r.server.add_fault({JtsdFault::close_after, 13, -1, 0, "", 0});
    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    ASSERT_EQ(append(s.file, "second"), 6) << errp_get_str(&s.r.err);
    EXPECT_EQ(log.count(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX\n"), 1);
    EXPECT_EQ(log.count(LOG2_DBG, "JTSD_IOCTL2_ATTACH_CTX_REPLY\n"), 0);
    EXPECT_EQ(jt_test::read_file(s.r.dir.file("f")), "first-second");
    const auto reqs = s.r.server.requests();
    EXPECT_EQ(count_cmd(reqs, 13), 2);
    EXPECT_EQ(sequence(reqs, 2), (std::vector<int>{1, 107, 106, 103, 104, 13, 103}));
}

TEST(JtsdResume, TwoDropsInOneSession) {
    Session s;
    ASSERT_TRUE(s.ready);
    const std::string data(100000, 'q');
    ASSERT_EQ(jtsd_cli_pwrite(s.file, data.data(), data.size(), 0), 100000);
    s.r.server.add_fault({JtsdFault::drop_after, 30});
    ASSERT_EQ(jtsd_cli_pwrite(s.file, "XY", 2, 500), 2);
    s.r.server.add_fault({JtsdFault::close_after, 29, -1, 0, "", 0});
    std::string back(1000, '\0');
    ASSERT_EQ(jtsd_cli_pread(s.file, back.data(), back.size(), 0), 1000);
    EXPECT_EQ(back.substr(498, 6), "qqXYqq");
    std::string disk = data;
    disk.replace(500, 2, "XY");
    EXPECT_EQ(jt_test::read_file(s.r.dir.file("f")), disk);
    const auto reqs = s.r.server.requests();
    EXPECT_EQ(count_cmd(reqs, 8, 105), 1);
    EXPECT_EQ(count_cmd(reqs, 8, 104), 1);
    EXPECT_EQ(count_cmd(reqs, 30), 2) << "the first write and the dropped one, once";
    EXPECT_EQ(s.r.server.connections(), 3);
}

TEST(JtsdResume, AReadCutInsideItsDataIsReceivedAgainWhole) {
    // The first half of the reply has already gone into the caller's block when the channel
    // drops; the reply sent again after the resume must fill the block whole.
    Session s({}, "?read_timeout=2&pack=none");
    ASSERT_TRUE(s.ready) << errp_get_str(&s.r.err);
    const std::string data = jt_test::mixed_bytes(200000, 5);
    ASSERT_EQ(jtsd_cli_pwrite(s.file, data.data(), data.size(), 0), 200000);
    s.r.server.add_fault({JtsdFault::cut_reply, 29});
    std::string back(data.size(), '\0');
    ASSERT_EQ(jtsd_cli_pread(s.file, back.data(), back.size(), 0), 200000)
        << errp_get_str(&s.r.err);
    EXPECT_TRUE(back == data);
    const auto reqs = s.r.server.requests();
    EXPECT_EQ(count_cmd(reqs, 8, 105), 1);
    EXPECT_EQ(s.r.server.connections(), 2);
}

TEST(JtsdResume, AnIndexTwoBehindFailsForGood) {
    Session s;
    ASSERT_TRUE(s.ready);
    // One request the server never saw: after the next loss the counts differ by two.
    ++s.r.conn->req_count;
    s.r.server.add_fault({JtsdFault::close_after, 13, -1, 0, "", 0});
    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    EXPECT_EQ(append(s.file, "lost"), -1);
    EXPECT_EQ(s.r.err.code, VERR_TIMEOUT);
    EXPECT_STREQ(s.r.err.message, "read data timeout");
    EXPECT_EQ(log.count(LOG2_ERR, "cmd_send_count="), 1) << log.dump();
    EXPECT_EQ(log.count(LOG2_VERB, "fix failed need reopen"), 1);
    EXPECT_TRUE(s.r.conn->resume_failed);
    // Sticky: later requests fail at once and send nothing.
    s.r.server.clear_requests();
    EXPECT_EQ(jtsd_cli_fsync(s.file), -1);
    EXPECT_EQ(s.r.err.code, VERR_TIMEOUT);
    EXPECT_EQ(log.count(LOG2_VERB, "have_fix_error_fail return"), 0)
        << "refused before the receive";
    EXPECT_TRUE(s.r.server.requests().empty());
    EXPECT_EQ(jt_test::read_file(s.r.dir.file("f")), "");
}

TEST(JtsdResume, ASilentServerIsTriedThreeTimes) {
    Session s({}, "?read_timeout=1");
    ASSERT_TRUE(s.ready);
    // Every new connection's login waits longer than the read time-out.
    s.r.server.set_delay(1, 60000);
    s.r.server.add_fault({JtsdFault::drop_after, 13});
    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    EXPECT_EQ(append(s.file, "x"), -1);
    EXPECT_EQ(s.r.err.code, VERR_TIMEOUT);
    EXPECT_EQ(log.count(LOG2_DBG, "jtsd_cli_reconnect eno=-40"), 3) << log.dump();
    EXPECT_EQ(s.r.server.connections(), 4);
    EXPECT_TRUE(s.r.conn->resume_failed);
}

TEST(JtsdResume, ARefusedReconnectIsTriedOnce) {
    jt_test::ScratchDir dir;
    JtsdSettings settings;
    settings.root = dir.path();
    auto server = std::make_unique<jt_test::JtsdServer>(settings);
    pl_error err{};
    jtsd_cli_ctx *conn = jtsd_cli_connect(server->url("/?read_timeout=2").c_str(), nullptr, &err);
    ASSERT_NE(conn, nullptr);
    jtsd_cli_file *f = jtsd_cli_open(conn, "/f", k_rw);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(jtsd_cli_ctx_enable(conn), 0);
    server.reset();  // the port refuses from now on
    {
        jt_test::ScopedLogLevel level(LOG2_DBG);
        jt_test::LogCapture log;
        EXPECT_EQ(append(f, "x"), -1);
        EXPECT_EQ(err.code, VERR_TIMEOUT);
        EXPECT_EQ(log.count(LOG2_DBG, "jtsd_cli_reconnect eno="), 1) << log.dump();
        EXPECT_EQ(log.count(LOG2_DBG, "jtsd_cli_reconnect eno=-461"), 1);
    }
    jtsd_cli_exit(conn);
}

TEST(JtsdResume, WithoutResumeALostReplyGivesThePlainStatus) {
    JtsdRemote r({}, "?read_timeout=2");
    ASSERT_NE(r.conn, nullptr);
    jtsd_cli_file *f = jtsd_cli_open(r.conn, "/f", k_rw);
    ASSERT_NE(f, nullptr);
    r.server.clear_requests();
    r.server.add_fault({JtsdFault::drop_after, 13});
    jt_test::ScopedLogLevel level(LOG2_VERB);
    jt_test::LogCapture log;
    EXPECT_EQ(append(f, "x"), -1);
    EXPECT_EQ(r.err.code, VERR_TIMEOUT) << "the peer closed: nothing arrived";
    EXPECT_EQ(log.count(LOG2_VERB, "!net_error_reconnect return"), 1);
    EXPECT_EQ(r.server.connections(), 1);
    EXPECT_FALSE(r.conn->resume_failed);
    EXPECT_EQ(r.server.requests().size(), 1u);
}

TEST(JtsdResume, AStoppedReceiveIsNotResumed) {
    Session s;
    ASSERT_TRUE(s.ready);
    // The reply comes late, so the receive waits and sees the stop.
    s.r.server.set_delay(13, 1000);
    s.r.conn->chan.stop = 1;
    jt_test::ScopedLogLevel level(LOG2_VERB);
    jt_test::LogCapture log;
    EXPECT_EQ(append(s.file, "x"), -1);
    EXPECT_EQ(s.r.conn->chan.err.code, VERR_CANCELLED_BY_USER);
    EXPECT_EQ(log.count(LOG2_VERB, "start fix"), 0);
    EXPECT_EQ(s.r.server.connections(), 1);
    EXPECT_FALSE(s.r.conn->resume_failed);
    s.r.conn->chan.stop = 0;
}

TEST(JtsdResume, IdsAndIndexesParseStrictly) {
    {
        JtsdRemote r;
        ASSERT_NE(r.conn, nullptr);
        r.server.add_fault(
            {JtsdFault::reply_data, 8, JTSD_IOCTL2_GET_CTX_ID, 0, std::string("12x", 4)});
        EXPECT_EQ(jtsd_cli_ctx_enable(r.conn), -1);
        EXPECT_EQ(r.err.code, VERR_NET_PROTOCOL_ERROR);
        EXPECT_FALSE(r.conn->resume_enabled);
    }
    // An index that is no number ends the resume; it never reads as 0.
    Session s;
    ASSERT_TRUE(s.ready);
    s.r.server.add_fault({JtsdFault::drop_after, 13});
    s.r.server.add_fault(
        {JtsdFault::reply_data, 8, JTSD_IOCTL2_GET_LAST_CMD_IDX, 0, std::string("", 1)});
    EXPECT_EQ(append(s.file, "x"), -1);
    EXPECT_TRUE(s.r.conn->resume_failed);
    const auto reqs = s.r.server.requests();
    EXPECT_EQ(count_cmd(reqs, 8, 104) + count_cmd(reqs, 8, 105), 0);
}

}  // namespace
