// Message framing against a scripted loopback peer: golden request bytes, every reply fault
// and its status and log line, the protocol byte, large replies in a row, server error texts,
// and the status-to-error-record table.
#include "libjtsd/sd_comm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "support/alloc_scan.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_test_conn.h"
#include "support/jtsd_wire.h"
#include "support/log_capture.h"
#include "support/log_level.h"

namespace {

namespace wire = jt_test::wire;
using jt_test::LogCapture;
using jt_test::ScopedLogLevel;
using wire::Step;

using Conn = jt_test::JtsdTestConn;

// Golden bytes of command 11 carrying one int64 field "fd" set to 5. The explicit length of 28 is
// needed because the literal holds NUL bytes that would otherwise end the string early.
const std::string k_close5(
    "JT\x01\x0b\x02\x00\x00\x18"
    "\x85\x00\x00\x14\x00\x02"
    "fd\0\0\0\0"
    "\0\0\0\0\0\0\0\x05",
    28);

// Reply layout for every jtsd_cli_request in this file: slot 0 errno, slot 1 errno_str, slot 2 fd.
// The "ba[N]=NULL" log fragments in FaultsOfTheReply name these slot indices.
const blobmsg_field k_reply[] = {
    {"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING}, {"fd", BLOBMSG_INT64}};

TEST(JtsdSend, RequestBytesOnTheWire) {
    // Three Next steps with empty answers, one per request expected to arrive; the test only sends
    // and never reads a reply.
    wire::ScriptServer peer({{"", Step::Next}, {"", Step::Next}, {"", Step::Next}});
    Conn conn(peer.port());
    // build leaves conn->buf holding a table with the single int64 field fd=5, the content
    // k_close5 describes.
    conn.build({Conn::i64("fd", 5)});
    EXPECT_EQ(jtsd_send_request(conn.get(), 11, conn->buf.head,
                                static_cast<int>(blob_padded_len(conn->buf.head))),
              CLI_STATUS_OK);
    // A root outside the request buffer goes out as the same bytes.
    const std::string copy(static_cast<const char *>(conn->buf.buf), 24);
    EXPECT_EQ(
        jtsd_send_request(conn.get(), 11, reinterpret_cast<const blob_attr *>(copy.data()), 24),
        CLI_STATUS_OK);
    // Lengths below 4 send nothing, but count as sent.
    EXPECT_EQ(jtsd_send_request(conn.get(), 12, conn->buf.head, 3), CLI_STATUS_OK);
    EXPECT_EQ(conn->last_cmd, 12);
    // All three calls are counted, including the length-3 one that sent nothing.
    EXPECT_EQ(conn->req_count, 3u);
    // During a resume neither the count nor the last command changes.
    conn->resume_busy = 1;
    // Resetting the buffer to an empty table gives the 8-byte request checked as got[2].
    ASSERT_EQ(blob_buf_init(&conn->buf, BLOBMSG_TABLE), 0);
    EXPECT_EQ(jtsd_send_request(conn.get(), 2, conn->buf.head, 4), CLI_STATUS_OK);
    EXPECT_EQ(conn->req_count, 3u);
    EXPECT_EQ(conn->last_cmd, 12);
    // After a failed resume nothing leaves.
    conn->resume_failed = 1;
    // With resume_failed set, the call returns a timeout status before writing, so the peer still
    // records only three requests.
    EXPECT_EQ(jtsd_send_request(conn.get(), 11, conn->buf.head, 4), CLI_STATUS_TIMEOUT_ERROR);

    // Closing the client side ends the connection. The loop then waits up to 200 × 10 ms, about
    // two seconds, for the peer thread to record the three requests.
    net_close(&conn->chan);
    for (int i = 0; i < 200 && peer.requests().size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<wire::Request> got = peer.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, k_close5);
    EXPECT_EQ(got[1].bytes, k_close5);
    // Only the root header leaves for an empty table: 8 bytes, with no fields after it.
    EXPECT_EQ(got[2].bytes, std::string("JT\x01\x02\x02\x00\x00\x04", 8)) << "an empty table";
}

// One scripted answer from the peer, together with the status and log line jtsd_cli_request must
// produce for it.
struct ReplyCase {
    const char *what;
    std::string answer;
    // What the peer does after sending answer; Close cuts the stream, which is how the short-head
    // and short-body cases are made.
    Step::After after;
    int status;
    uint32_t level;    // of the expected log line (0: none expected)
    const char *line;  // fragment of it
};

TEST(JtsdRecv, FaultsOfTheReply) {
    const std::string fd7 = wire::i64("fd", 7);
    // The truncated-body case keeps 30 bytes of the frame: the 8-byte head plus 22 body bytes,
    // hence "len=22 need=56". The errno 5 case shows that the third field is only demanded when
    // errno is 0. A third field of type int32 instead of int64 counts as missing.
    const std::vector<ReplyCase> cases = {
        {"a good reply", wire::frame(11, wire::reply_body(0, "", fd7)), Step::Next, CLI_STATUS_OK,
         0, ""},
        {"second magic byte wrong", "JX" + wire::frame(11, wire::reply_body(0, "", fd7)).substr(2),
         Step::Next, CLI_STATUS_NET_DATA_ERROR, LOG2_VERB, "magic error 4a 58"},
        {"first magic byte wrong", "xT" + wire::frame(11, wire::reply_body(0, "", fd7)).substr(2),
         Step::Next, CLI_STATUS_NET_DATA_ERROR, LOG2_VERB, "magic error 78 54"},
        {"five head bytes and a close", "JT\x01\x0b\x02", Step::Close, CLI_STATUS_DATA_LEN_ERROR,
         LOG2_VERB, "net_read head len=5 need=8"},
        {"a body cut short", wire::frame(11, wire::reply_body(0, "", fd7)).substr(0, 30),
         Step::Close, CLI_STATUS_DATA_LEN_ERROR, LOG2_DBG, "net_read len=22 need=56"},
        {"an empty table", wire::frame(11, ""), Step::Next, CLI_STATUS_NET_DATA_ERROR, LOG2_VERB,
         "ba[0]=NULL error"},
        {"no errno_str", wire::frame(11, wire::i32("errno", 0) + fd7), Step::Next,
         CLI_STATUS_NET_DATA_ERROR, LOG2_VERB, "ba[1]=NULL error"},
        {"errno 0 without its third field", wire::frame(11, wire::reply_body(0, "")), Step::Next,
         CLI_STATUS_NET_DATA_ERROR, LOG2_ERR, "ba[2]=NULL error"},
        {"errno 0 with a third field of another type",
         wire::frame(11, wire::reply_body(0, "", wire::i32("fd", 7))), Step::Next,
         CLI_STATUS_NET_DATA_ERROR, LOG2_ERR, "ba[2]=NULL error"},
        {"errno 5 with errno and errno_str only", wire::frame(11, wire::reply_body(5, "io")),
         Step::Next, CLI_STATUS_SRV_ERROR, 0, ""},
        {"root length 0", wire::frame(11, "", 1, 0) + std::string(64, 'x'), Step::Next,
         CLI_STATUS_NET_DATA_ERROR, LOG2_VERB, "root len=0"},
        {"root length 3", wire::frame(11, "", 1, 3), Step::Next, CLI_STATUS_NET_DATA_ERROR,
         LOG2_VERB, "root len=3"},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new peer per case, so a closed or half-read stream in one case cannot leak into the
        // next.
        wire::ScriptServer peer({{c.answer, c.after}});
        Conn conn(peer.port());
        // The level is raised for the case so its expected verbose and debug lines are emitted and
        // captured.
        ScopedLogLevel level(LOG2_VERB);
        LogCapture log;
        // The request itself is always well formed; only the reply differs between cases.
        conn.build({Conn::i64("fd", 7)});
        blob_attr *slots[3];
        EXPECT_EQ(jtsd_cli_request(conn.get(), 11, k_reply, 3, slots), c.status);
        // A level of 0 means the case expects no particular log line.
        if (c.level != 0) {
            EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
        }
        if (c.status == CLI_STATUS_OK) {
            // On success slot 2 points at the reply's fd field, which carries 7.
            EXPECT_EQ(blobmsg_get_u64(slots[2]), 7u);
        }
        if (c.status == CLI_STATUS_SRV_ERROR) {
            // A server error copies the reply's errno and errno_str into the context for later
            // recording.
            EXPECT_EQ(conn->last_error, 5);
            EXPECT_STREQ(conn->last_error_str, "io");
        }
    }
}

TEST(JtsdRecv, SilenceEndsAfterTheReadTimeout) {
    // Hold makes the peer accept the request and never answer.
    wire::ScriptServer peer({{"", Step::Hold}});
    // The second argument is the read timeout in milliseconds. The check below allows 10 ms of
    // slack against 300.
    Conn conn(peer.port(), 300);
    conn.build({Conn::i64("fd", 1)});
    blob_attr *slots[3];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jtsd_cli_request(conn.get(), 11, k_reply, 3, slots), CLI_STATUS_TIMEOUT_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    // Converting the timeout status fills the caller's error record through conn.err().
    jtsd_cli_set_last_error(conn.get(), CLI_STATUS_TIMEOUT_ERROR);
    EXPECT_EQ(conn.err().code, VERR_TIMEOUT);
    EXPECT_STREQ(errp_get_str(&conn.err()), "read data timeout");
}

TEST(JtsdRecv, ServerErrorTextsAreStoredVerbatim) {
    // Texts with format directives must be copied as data, not used as a format. The
    // 5000-character text is longer than what the context keeps.
    const std::string texts[] = {"%s%n%x", "100% done %d", std::string(5000, 'e')};
    for (const std::string &text : texts) {
        wire::ScriptServer peer({{wire::frame(11, wire::reply_body(5, text)), Step::Next}});
        Conn conn(peer.port());
        conn.build({Conn::i64("fd", 1)});
        blob_attr *slots[3];
        ASSERT_EQ(jtsd_cli_request(conn.get(), 11, k_reply, 3, slots), CLI_STATUS_SRV_ERROR);
        jtsd_cli_set_last_error(conn.get(), CLI_STATUS_SRV_ERROR);
        // last_error_str holds at most 4095 characters, so the 5000-character text is cut while
        // the two short ones are kept whole.
        const std::string kept = text.substr(0, 4095);
        EXPECT_EQ(conn->last_error_str, kept);
        // For a server error the record's code is the server's own errno, 5 here, not a VERR
        // value.
        EXPECT_EQ(conn.err().code, 5);
        EXPECT_EQ(std::string(errp_get_str(&conn.err())), kept);
        EXPECT_STREQ(conn.err().func, "jtsd_cli_set_last_error");
    }
}

TEST(JtsdRecv, TheFirstReplyDecidesTheProtocolByte) {
    // The same successful body goes into all three frames; only the protocol byte passed to frame
    // differs (1, 2, 0).
    const std::string ok = wire::reply_body(0, "", wire::i64("fd", 1));
    wire::ScriptServer peer({{wire::frame(1, ok, 1), Step::Next},
                             {wire::frame(1, ok, 2), Step::Next},
                             {wire::frame(1, ok, 0), Step::Next}});
    Conn conn(peer.port());
    // The protocol byte is 0 until a reply has been read.
    EXPECT_EQ(conn->proto, 0);
    for (int i = 0; i < 3; ++i) {
        conn.build({Conn::i64("fd", 1)});
        blob_attr *slots[3];
        ASSERT_EQ(jtsd_cli_request(conn.get(), 11, k_reply, 3, slots), CLI_STATUS_OK);
        // Once the first reply has set it to 1, the later replies carrying 2 and 0 leave it
        // unchanged.
        EXPECT_EQ(conn->proto, 1);
    }
}

TEST(JtsdRecv, LargeRepliesInARowIntoABufferThatOnlyGrows) {
    // 1 KiB, then 1 MiB, then 1 KiB again, so the third reply fits in the buffer grown by the
    // second.
    const size_t sizes[] = {1024, 1024 * 1024, 1024};
    std::vector<Step> steps;
    std::vector<std::string> datas;
    for (size_t i = 0; i < 3; ++i) {
        // Distinct seeds give each reply different content, so a stale buffer would fail the
        // comparison.
        datas.push_back(jt_test::random_string(sizes[i], static_cast<uint32_t>(i + 1)));
        steps.push_back(
            {wire::frame(12, wire::reply_body(0, "", wire::data("data", datas[i]))), Step::Next});
    }
    wire::ScriptServer peer(steps);
    Conn conn(peer.port());
    // Here the third field is a data blob, read back as bytes rather than a number.
    const blobmsg_field fields[] = {
        {"errno", BLOBMSG_INT32}, {"errno_str", BLOBMSG_STRING}, {"data", BLOBMSG_DATA}};
    int32_t size_after_big = 0;
    uint8_t *buf_after_big = nullptr;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        conn.build({Conn::i64("fd", 1)});
        blob_attr *slots[3];
        ASSERT_EQ(jtsd_cli_request(conn.get(), 12, fields, 3, slots), CLI_STATUS_OK);
        EXPECT_EQ(std::string(static_cast<char *>(blobmsg_data(slots[2])),
                              static_cast<size_t>(blobmsg_data_len(slots[2]))),
                  datas[i]);
        // The size and address are noted after the 1 MiB reply to compare them after the third
        // one.
        if (i == 1) {
            size_after_big = conn->recv_size;
            buf_after_big = conn->recv_buf;
            // The receive buffer has grown to at least the 1 MiB payload.
            EXPECT_GE(size_after_big, static_cast<int32_t>(sizes[1]));
        }
    }
    // The smaller third reply neither shrinks the buffer nor moves it.
    EXPECT_EQ(conn->recv_size, size_after_big);
    EXPECT_EQ(conn->recv_buf, buf_after_big);
}

TEST(JtsdRecv, NoMemoryForTheReplyGivesStatus5) {
    wire::ScriptServer peer(
        {{wire::frame(11, wire::reply_body(0, "", wire::i64("fd", 1))), Step::Next}});
    Conn conn(peer.port());
    conn.build({Conn::i64("fd", 1)});
    // The request goes out first on its own so that only the receive path runs under failing
    // allocations.
    ASSERT_EQ(jtsd_send_request(conn.get(), 11, conn->buf.head, 24), CLI_STATUS_OK);
    ScopedLogLevel level(LOG2_VERB);
    LogCapture log;
    // Only malloc is made to fail; other allocation calls still succeed.
    jt_test::AllocScan hooks;
    hooks.only_calls(jt_test::AllocScan::kMalloc);
    hooks.set_fail(true);
    int len = 0;
    // jtsd_recv_request_len reads the reply head and must allocate the receive buffer to hold the
    // rest, which is where the malloc fails.
    const int st = jtsd_recv_request_len(conn.get(), &len);
    // Failing is turned off before the checks so the test framework's own allocations succeed.
    hooks.set_fail(false);
    EXPECT_EQ(st, CLI_STATUS_MEMORY_ERROR);
    // A failed allocation leaves recv_size at 0 rather than recording a size that was never
    // allocated.
    EXPECT_EQ(conn->recv_size, 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "malloc [60] erorr")) << log.dump();
}

TEST(JtsdStatus, ErrorRecordOfEachStatus) {
    struct Row {
        int status;
        int eno;  // the thread's errno when recording
        int32_t code;
        std::string message;
        const char *text;  // cli_status_str
    };
    // Status 1 takes the OS mapping when errno is set and a generic net error otherwise. Status 4
    // copies last_error and last_error_str verbatim, format sign included. Status 8 records like
    // status 2. Statuses 6, 7, 9 and -1 put their number into the message. Status 10 records
    // VERR_NOT_SUPPORTED with its standard text.
    const std::vector<Row> rows = {
        {0, 0, 0, "", "ok"},
        {1, 0, VERR_NET_IO_ERROR, "read data net error", "net error"},
        {1, ECONNRESET, os_verr_get(ECONNRESET), os_errno_str(ECONNRESET), "net error"},
        {2, 0, VERR_NET_PROTOCOL_ERROR, "read data content error", "net data error"},
        {3, 0, VERR_TIMEOUT, "read data timeout", "timeout error"},
        {4, 0, 13, "permission %s denied", "jtsd srv error"},
        {5, 0, VERR_NO_MEMORY, "memory allocation failed", "memory error"},
        {6, 0, VERR_GENERAL_FAILURE, "unkown error=6", "user stop error"},
        {7, 0, VERR_GENERAL_FAILURE, "unkown error=7", "unpack data error"},
        {8, 0, VERR_NET_PROTOCOL_ERROR, "read data content error", "data len error"},
        {9, 0, VERR_GENERAL_FAILURE, "unkown error=9", "unkown error"},
        {10, 0, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED), "unkown error"},
        {-1, 0, VERR_GENERAL_FAILURE, "unkown error=-1", "unkown error"},
    };
    // make_unique value-initialises the context, so every field starts at zero before the two
    // server-error fields are set.
    auto conn = std::make_unique<jtsd_cli_ctx>();
    pl_error err{};
    conn->errp = &err;
    // The stored server error that the status 4 row must reproduce.
    conn->last_error = 13;
    strcpy(conn->last_error_str, "permission %s denied");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        // A stale record before each row shows that every status overwrites both code and message.
        // Status 0 leaves code 0 and an empty message.
        ERRP_SET(&err, -99, "stale");
        // The thread's errno is read by status 1, so each row sets it first.
        errno = r.eno;
        jtsd_cli_set_last_error(conn.get(), r.status);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(std::string(err.message), r.message);
        EXPECT_STREQ(cli_status_str(r.status), r.text);
    }
    conn->errp = nullptr;
    // With errp null the call has no record to fill and must return without writing through it.
    jtsd_cli_set_last_error(conn.get(), 3);  // no record: nothing to fill
}

}  // namespace
