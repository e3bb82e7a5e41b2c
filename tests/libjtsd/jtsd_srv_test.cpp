// The stand-in of the remote file server, driven through the client's framing: each one-shot
// fault reaches the client as its status, delays, the request log, version gates, paths that
// leave the root, compression, chained I/O, Windows time-out pushes and several connections.
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/jtsd_srv/jtsd_srv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/md5.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_base64.h"
#include "libpal/tframe/file_hash.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_test_conn.h"

namespace {

using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdServer;
using jt_test::JtsdSettings;
using Conn = jt_test::JtsdTestConn;
using clock_type = std::chrono::steady_clock;

constexpr int I32 = BLOBMSG_INT32;
constexpr int I64 = BLOBMSG_INT64;
// Slots are filled in the order of these entries, and open_file reads the descriptor from slot 2,
// so fd must stay third.
constexpr blobmsg_field k_open_reply[] = {
    {"errno", I32}, {"errno_str", BLOBMSG_STRING}, {"fd", I64}};
// The tests read len from slot 2 and the packed or plain bytes from slot 4, so this order must
// hold.
constexpr blobmsg_field k_read_reply[] = {{"errno", I32},
                                          {"errno_str", BLOBMSG_STRING},
                                          {"len", I32},
                                          {"flags", I32},
                                          {"data", BLOBMSG_DATA}};
// Reply of writes and fills: slot 2 is the byte count the server reports.
constexpr blobmsg_field k_len_reply[] = {
    {"errno", I32}, {"errno_str", BLOBMSG_STRING}, {"len", I32}};
constexpr blobmsg_field k_info_reply[] = {
    {"errno", I32}, {"errno_str", BLOBMSG_STRING}, {"info", BLOBMSG_STRING}};
// Reply of control requests whose answer is raw bytes, read from slot 2 with payload().
constexpr blobmsg_field k_data_reply[] = {
    {"errno", I32}, {"errno_str", BLOBMSG_STRING}, {"data", BLOBMSG_DATA}};

// Default open flags: read-write with create, so opening a name that does not yet exist under the
// root makes the file.
constexpr uint64_t k_rw_create = OS_FILE_O_RDWR | OS_FILE_O_CREAT;

// Opens path on the connection: the descriptor, or -1.
int64_t open_file(Conn &c, const std::string &path, uint64_t flags = k_rw_create) {
    // Three slots to match the three entries of k_open_reply.
    blob_attr *s[3];
    // Every status other than OK, including a server errno for a refused path, becomes -1.
    // PathsStayBelowTheRoot relies on that to tell served paths from refused ones.
    if (c.request(10, {Conn::str("path", path), Conn::i64("mode", flags)}, k_open_reply, 3, s) !=
        CLI_STATUS_OK) {
        return -1;
    }
    // The descriptor travels as an unsigned 64-bit field and is cast back to the signed type of
    // the -1 sentinel.
    return static_cast<int64_t>(blobmsg_get_u64(s[2]));
}

// Sends request 20 with fd 0, code 10001 and the name plus a NUL. len counts that NUL, so "lz4"
// gives len 4. Only the status comes back, because no reply table is passed.
int set_method(Conn &c, const std::string &name) {
    return c.request(20, {Conn::i64("fd", 0), Conn::i32("cmd", 10001),
                          Conn::i32("len", static_cast<uint32_t>(name.size() + 1)),
                          Conn::data("data", name + std::string(1, '\0'))});
}

// Copies exactly blobmsg_data_len bytes, so embedded NULs and binary data survive, unlike a
// C-string copy.
std::string payload(const blob_attr *a) {
    return std::string(static_cast<const char *>(blobmsg_data(a)),
                       static_cast<size_t>(blobmsg_data_len(a)));
}

// Each case queues one fault and then talks to the server on a fresh connection. The short wait of
// 300 given to Conn makes the no-reply and closed cases end as time-outs instead of hanging.
TEST(JtsdStandIn, FaultsReachTheClientAsTheirStatus) {
    struct Case {
        const char *what;
        JtsdFault fault;
        int first;   // status of the request that meets the fault
        int second;  // status of the next request (-1: not sent)
    };
    // The second field of a fault is the request number it waits for. For server_errno, 5 and the
    // text are what the client must see as last_error and last_error_str. For close_after, the
    // last field is how many replies go out before the close: 1 lets the first info through, while
    // 0 times out at once.
    const Case cases[] = {
        {"wrong magic", {JtsdFault::bad_magic, 4}, CLI_STATUS_NET_DATA_ERROR, -1},
        {"short head, close", {JtsdFault::short_head_close, 4}, CLI_STATUS_DATA_LEN_ERROR, -1},
        {"no reply", {JtsdFault::no_reply, 4}, CLI_STATUS_TIMEOUT_ERROR, -1},
        {"missing field", {JtsdFault::missing_field, 4}, CLI_STATUS_NET_DATA_ERROR, CLI_STATUS_OK},
        {"server errno",
         {JtsdFault::server_errno, 4, -1, 5, "%s%n%x"},
         CLI_STATUS_SRV_ERROR,
         CLI_STATUS_OK},
        {"fault for another request", {JtsdFault::bad_magic, 12}, CLI_STATUS_OK, CLI_STATUS_OK},
        {"close after one reply",
         {JtsdFault::close_after, 4, -1, 0, "", 1},
         CLI_STATUS_OK,
         CLI_STATUS_TIMEOUT_ERROR},
        {"close at once", {JtsdFault::close_after, 4, -1, 0, "", 0}, CLI_STATUS_TIMEOUT_ERROR, -1},
    };
    // One server serves all cases, so the unmet fault for request 12 outlives the loop and is
    // checked after it.
    JtsdRemote s(JtsdRemote::ServerOnly{});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fault is queued before the connection opens, so it is already pending for the first
        // request.
        s.server.add_fault(c.fault);
        Conn conn(s.server.port(), 300);
        ASSERT_TRUE(conn.ok());
        blob_attr *slots[3];
        // Request 4 with an empty param is the info request, and it is the target of every fault
        // in the table except one.
        EXPECT_EQ(conn.request(4, {Conn::str("param", "")}, k_info_reply, 3, slots), c.first);
        if (c.first == CLI_STATUS_SRV_ERROR) {
            // The server's errno and its text are passed through unchanged, format characters
            // included.
            EXPECT_EQ(conn->last_error, 5);
            EXPECT_STREQ(conn->last_error_str, "%s%n%x");
        }
        // A second status of -1 marks a case that leaves the connection unusable, so no second
        // request is sent.
        if (c.second >= 0) {
            EXPECT_EQ(conn.request(4, {Conn::str("param", "")}, k_info_reply, 3, slots), c.second);
        }
    }
    // The fault for request 12 was never met; it is still pending for another connection.
    Conn conn(s.server.port(), 300);
    // Request 10 passes untouched because the pending fault waits for request 12 only.
    const int64_t fd = open_file(conn, "/f");
    blob_attr *slots[5];
    // The read-style request 12 now meets the bad_magic fault queued in the loop, which shows a
    // fault waits across connections until a matching request arrives.
    EXPECT_EQ(conn.request(12, {Conn::i64("fd", static_cast<uint64_t>(fd)), Conn::i32("len", 4)},
                           k_read_reply, 5, slots),
              CLI_STATUS_NET_DATA_ERROR);
}

TEST(JtsdStandIn, FaultsOfReadReplies) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    const std::string content = jt_test::random_string(1000, 7);
    jt_test::write_file(s.dir / "f", content);
    // Both methods run the same read, then three faults on request 29 that change only the reply's
    // contents, never its framing status.
    for (const char *method : {"none", "lz4"}) {
        SCOPED_TRACE(method);
        Conn conn(s.server.port());
        // The server is told the method first, and then the client opens its own packer with the
        // same name. Reply data are packed by the server's method, so both ends must agree before
        // any read.
        ASSERT_EQ(set_method(conn, method), CLI_STATUS_OK);
        strcpy(conn->pack.name, method);
        ASSERT_EQ(zcomp_open_ex(&conn->pack), 0);
        const auto fd = static_cast<uint64_t>(open_file(conn, "/f"));
        // Request 29 asks for 400 bytes at offset 100, which lie within the 1000-byte file.
        auto read = [&](blob_attr **slots) {
            return conn.request(
                29, {Conn::i64("fd", fd), Conn::i32("len", 400), Conn::i64("offset", 100)},
                k_read_reply, 5, slots);
        };
        blob_attr *slots[5];
        char out[400];
        ASSERT_EQ(read(slots), CLI_STATUS_OK);
        // zcomp_unpack returns the number of bytes it produced. 400 means the whole asked range
        // came back.
        ASSERT_EQ(zcomp_unpack(&conn->pack, blobmsg_data(slots[4]),
                               static_cast<size_t>(blobmsg_data_len(slots[4])), out, sizeof(out)),
                  400);
        EXPECT_EQ(std::string(out, 400), content.substr(100, 400));

        // short_read halves the reply: len says 200, and the data unpack to exactly 200 bytes.
        s.server.add_fault({JtsdFault::short_read, 29});
        ASSERT_EQ(read(slots), CLI_STATUS_OK);
        EXPECT_EQ(blobmsg_get_u32(slots[2]), 200u);
        EXPECT_EQ(zcomp_unpack(&conn->pack, blobmsg_data(slots[4]),
                               static_cast<size_t>(blobmsg_data_len(slots[4])), out, sizeof(out)),
                  200);

        // bad_pack keeps the status OK because the framing is sound. Only the client's unpack
        // fails, with a negative result.
        s.server.add_fault({JtsdFault::bad_pack, 29});
        ASSERT_EQ(read(slots), CLI_STATUS_OK);
        EXPECT_LT(zcomp_unpack(&conn->pack, blobmsg_data(slots[4]),
                               static_cast<size_t>(blobmsg_data_len(slots[4])), out, sizeof(out)),
                  0);

        // pack_too_long sends 801 data bytes while len still reports 400, so a client must check
        // the data length against its buffer instead of trusting len.
        s.server.add_fault({JtsdFault::pack_too_long, 29});
        ASSERT_EQ(read(slots), CLI_STATUS_OK);
        EXPECT_EQ(blobmsg_data_len(slots[4]), 801);
        EXPECT_EQ(blobmsg_get_u32(slots[2]), 400u);
    }
}

TEST(JtsdStandIn, DelaysOutlastTheReadTimeoutAndStopCleanly) {
    // Held in a unique_ptr so the server can be destroyed mid-test and the time its stop takes can
    // be measured.
    auto s = std::make_unique<JtsdRemote>(JtsdRemote::ServerOnly{});
    // A 400 delay on info against a client wait of 100 forces the time-out.
    s->server.set_delay(4, 400);
    {
        // This scope closes the first connection before the delay is raised.
        Conn conn(s->server.port(), 100);
        blob_attr *slots[3];
        EXPECT_EQ(conn.request(4, {Conn::str("param", "")}, k_info_reply, 3, slots),
                  CLI_STATUS_TIMEOUT_ERROR);
    }
    s->server.set_delay(4, 60000);
    Conn conn(s->server.port(), 100);
    // The request is built and sent by hand without reading a reply, so the server stays inside
    // the 60000 delay.
    conn.build({Conn::str("param", "")});
    ASSERT_EQ(jtsd_send_request(conn.get(), 4, conn->buf.head,
                                static_cast<int>(blob_padded_len(conn->buf.head))),
              CLI_STATUS_OK);
    // Waits until the timed-out info and this one are both logged. Only then is the server surely
    // inside the delay when reset runs.
    while (s->server.requests().size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = clock_type::now();
    s.reset();  // the server waits in the long delay
    // Stopping must cut the long delay short: under two seconds instead of sixty.
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(2));
}

TEST(JtsdStandIn, RequestLogTellsWhatWasSentAndThatNothingWas) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    Conn conn(s.server.port());
    // The sparse flag is added so the log can show that the mode is recorded exactly as sent.
    const int64_t fd = open_file(conn, "/log.bin", k_rw_create | OS_FILE_O_SPARSE);
    ASSERT_GE(fd, 0);
    const auto ufd = static_cast<uint64_t>(fd);
    blob_attr *slots[5];
    ASSERT_EQ(
        conn.request(29, {Conn::i64("fd", ufd), Conn::i32("len", 16), Conn::i64("offset", 4096)},
                     k_read_reply, 5, slots),
        CLI_STATUS_OK);
    // The data "14000" is sent with its NUL, and len is 6, but the log keeps the argument without
    // the NUL.
    ASSERT_EQ(conn.request(20, {Conn::i64("fd", ufd), Conn::i32("cmd", 10100), Conn::i32("len", 6),
                                Conn::data("data", std::string("14000", 6))}),
              CLI_STATUS_OK);
    // Code 105 of request 8 has no reply: the next reply read is the info's.
    conn.build({Conn::i64("fd", 0), Conn::i32("cmd", 105), Conn::data("data", std::string("7", 2)),
                Conn::i32("olen", 0)});
    // Sent by hand because request 8 with code 105 gets no reply, and a full request would wait
    // for one.
    ASSERT_EQ(jtsd_send_request(conn.get(), 8, conn->buf.head,
                                static_cast<int>(blob_padded_len(conn->buf.head))),
              CLI_STATUS_OK);
    ASSERT_EQ(conn.request(4, {Conn::str("param", "")}, k_info_reply, 3, slots), CLI_STATUS_OK);
    // A request shorter than its head sends nothing: the next one logged is the info again.
    ASSERT_EQ(jtsd_send_request(conn.get(), 11, conn->buf.head, 0), CLI_STATUS_OK);
    ASSERT_EQ(conn.request(4, {Conn::str("param", "")}, k_info_reply, 3, slots), CLI_STATUS_OK);

    const std::vector<jt_test::JtsdRequest> log = s.server.requests();
    // Six entries: open, read, request 20, request 8 and two infos. The zero-length send adds
    // none.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[5].cmd, 4);
    EXPECT_EQ(log[0].cmd, 10);
    EXPECT_EQ(log[0].arg, "/log.bin");
    EXPECT_EQ(log[0].mode, static_cast<int64_t>(k_rw_create | OS_FILE_O_SPARSE));
    // The log records the descriptor the server handed out in reply to the open.
    EXPECT_EQ(log[0].fd, fd);
    EXPECT_EQ(log[1].cmd, 29);
    EXPECT_EQ(log[1].fd, fd);
    EXPECT_EQ(log[1].offset, 4096);
    EXPECT_EQ(log[1].len, 16);
    EXPECT_EQ(log[2].cmd, 20);
    EXPECT_EQ(log[2].code, 10100);
    EXPECT_EQ(log[2].arg, "14000");
    EXPECT_EQ(log[3].cmd, 8);
    EXPECT_EQ(log[3].code, 105);
    EXPECT_EQ(log[3].arg, "7");
    EXPECT_EQ(log[4].cmd, 4);
    // This test's only connection is logged as connection 1.
    EXPECT_EQ(log[4].conn, 1);
}

// Each row starts a server that reports ver and sends one request. The row passes if the refusal
// matches refused. Rows come in pairs one version apart around each gate. The row for 1.10.0 shows
// versions compare by number: it passes the 1.6.4 gate for request 29, even though "1.10" sorts
// before "1.6" as text.
TEST(JtsdStandIn, VersionGates) {
    struct Row {
        const char *ver;
        int cmd;
        int code;  // control code of request 8, open flags of request 10
        bool refused;
    };
    const Row rows[] = {
        {"1.5.2", 26, 0, true},        {"1.5.3", 26, 0, false},
        {"1.5.2", 27, 0, true},        {"1.5.3", 27, 0, false},
        {"1.6.3", 29, 0, true},        {"1.6.4", 29, 0, false},
        {"1.6.3", 30, 0, true},        {"1.6.4", 30, 0, false},
        {"1.5.1", 50, 0, true},        {"1.5.2", 50, 0, false},
        {"1.5.8", 8, 10103, true},     {"1.5.9", 8, 10103, false},
        {"1.6.1", 8, 10106, true},     {"1.6.2", 8, 10106, false},
        {"1.6.1", 8, 10108, true},     {"1.6.1", 8, 10109, true},
        {"1.6.2", 8, 10110, true},     {"1.6.3", 8, 10110, false},
        {"1.6.7", 8, 10113, true},     {"1.6.8", 8, 10113, false},
        {"1.8.1", 8, 10114, true},     {"1.8.2", 8, 10114, false},
        {"1.8.1", 8, 10115, true},     {"1.8.2", 8, 10115, false},
        {"1.6.6", 10, 0x10000, true},  {"1.6.7", 10, 0x10000, false},
        {"1.8.1", 10, 0x100000, true}, {"1.8.2", 10, 0x100000, false},
        {"1.6.2", 8, -0x400, true},    {"1.6.3", 8, -0x400, false},  // hash mode xxh3
        {"1.10.0", 29, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.ver) + " request " + std::to_string(r.cmd) + " " +
                     std::to_string(r.code));
        // A fresh server per row, because the version is a setting fixed when the server starts.
        JtsdSettings set;
        set.ver = r.ver;
        JtsdRemote s(JtsdRemote::ServerOnly{}, set);
        Conn conn(s.server.port());
        const auto fd = static_cast<uint64_t>(open_file(conn, "/f"));
        switch (r.cmd) {
            case 8: {
                // A negative code stands for request 10103 whose start text carries mode 1024, the
                // row's -0x400 negated. That way the gate falls on the mode and not on the code.
                const int code = r.code < 0 ? 10103 : r.code;
                char hex[32];
                // The start text names the descriptor in hexadecimal.
                snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(fd));
                const std::string arg =
                    r.code < 0 ? std::string(hex) + "\t1024\t4096\t0\t" : std::string("0\t0");
                conn.build({Conn::i64("fd", fd), Conn::i32("cmd", static_cast<uint32_t>(code)),
                            Conn::data("data", arg + std::string(1, '\0')),
                            Conn::i32("olen", 256)});
                break;
            }
            case 10:
                // The row's bit is added to the usual create flags, so only that extra bit can
                // trip the gate.
                conn.build({Conn::str("path", "/g"),
                            Conn::i64("mode", k_rw_create | static_cast<uint64_t>(r.code))});
                break;
            case 26:
                conn.build({Conn::i64("fd", fd)});
                break;
            case 27:
                conn.build({Conn::i64("fd", fd), Conn::i64("time_access", 0),
                            Conn::i64("time_write", 0), Conn::i64("time_create", 0),
                            Conn::i32("time_access_ns", 0), Conn::i32("time_write_ns", 0),
                            Conn::i32("time_create_ns", 0)});
                break;
            case 29:
                conn.build({Conn::i64("fd", fd), Conn::i32("len", 1), Conn::i64("offset", 0)});
                break;
            case 30:
                conn.build({Conn::i64("fd", fd), Conn::i32("flags", 0), Conn::i32("len", 1),
                            Conn::i64("offset", 0), Conn::data("data", "x")});
                break;
            // Request 50 is the only number left to reach the default branch.
            default:
                conn.build({Conn::i64("fd", fd), Conn::i32("mode", 0), Conn::i32("len", 1),
                            Conn::i64("offset", 0)});
                break;
        }
        blob_attr *slots[2];
        // Only the errno fields are decoded. The refusal is judged from the status and from conn's
        // last error.
        static constexpr blobmsg_field table[] = {{"errno", I32}, {"errno_str", BLOBMSG_STRING}};
        const int st = jtsd_cli_request(conn.get(), r.cmd, table, 2, slots);
        // All three conditions must hold. Any other failure, such as a request that passes the
        // gate but fails on its bare arguments, counts as not refused.
        const bool refused = st == CLI_STATUS_SRV_ERROR && conn->last_error == ENOSYS &&
                             strstr(conn->last_error_str, "not supported by jtsd") != nullptr;
        EXPECT_EQ(refused, r.refused) << st << " " << conn->last_error_str;
    }
}

TEST(JtsdStandIn, PathsStayBelowTheRoot) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    // A second scratch directory lies outside the served root and holds the targets of the
    // escaping links.
    jt_test::ScratchDir outside;
    jt_test::write_file(outside / "secret", "s");
    s.dir.put("d/f", "in");
    // The four links are: out to a file outside, dangling to a missing name outside, outdir to the
    // outside directory, and inside as a relative link that stays within the root.
    ASSERT_EQ(symlink((outside / "secret").c_str(), (s.dir / "out").c_str()), 0);
    ASSERT_EQ(symlink((outside / "new").c_str(), (s.dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (s.dir / "outdir").c_str()), 0);
    ASSERT_EQ(symlink("d/f", (s.dir / "inside").c_str()), 0);
    struct Case {
        const char *path;
        bool served;
    };
    // "/new" is served because open_file's default flags create it under the root. "/d/../d/f" is
    // refused even though it would end inside the root. "/nodir/x" fails because its parent does
    // not exist.
    const Case cases[] = {
        {"/d/f", true},        {"d/f", true},
        {"/./d//f", true},     {"/inside", true},
        {"/new", true},        {"/d/../d/f", false},
        {"/../secret", false}, {"/out", false},
        {"/dangling", false},  {"/outdir/secret", false},
        {"/outdir/x", false},  {"/nodir/x", false},
    };
    Conn conn(s.server.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // open_file turns any error into -1, and the server's error text is printed when a case
        // disagrees.
        EXPECT_EQ(open_file(conn, c.path) >= 0, c.served) << conn->last_error_str;
    }
    // The dangling link must not have created its target outside the root.
    EXPECT_FALSE(jt_test::file_mode(outside / "new") >= 0) << "nothing was created outside";
    EXPECT_EQ(jt_test::read_file(outside / "secret"), "s");
}

TEST(JtsdStandIn, CompressionAndChainedIo) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    Conn conn(s.server.port());
    // zstd is refused with a server error, and lz4 is accepted.
    EXPECT_EQ(set_method(conn, "zstd"), CLI_STATUS_SRV_ERROR);
    ASSERT_EQ(set_method(conn, "lz4"), CLI_STATUS_OK);
    strcpy(conn->pack.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&conn->pack), 0);
    const auto fd = static_cast<uint64_t>(open_file(conn, "/c.bin"));
    // 3000 random bytes followed by 5000 'z' bytes make 8000 bytes, part of which packs well.
    const std::string plain = jt_test::random_string(3000, 1) + std::string(5000, 'z');
    // The buffer is sized to the packer's bound and then cut to the n bytes actually produced.
    std::string packed(static_cast<size_t>(zcomp_pack_bound(static_cast<int>(plain.size()))), '\0');
    const int n = zcomp_pack(&conn->pack, plain.data(), plain.size(), packed.data(), packed.size());
    ASSERT_GT(n, 0);
    packed.resize(static_cast<size_t>(n));
    blob_attr *slots[5];
    // Request 13 sends the unpacked length in len and the packed bytes in data. The reply's len
    // must be the full 8000.
    ASSERT_EQ(conn.request(13,
                           {Conn::i64("fd", fd), Conn::i32("flags", 0),
                            Conn::i32("len", static_cast<uint32_t>(plain.size())),
                            Conn::data("data", packed)},
                           k_len_reply, 3, slots),
              CLI_STATUS_OK);
    EXPECT_EQ(blobmsg_get_u32(slots[2]), plain.size());
    // Packed data that do not come out at the length sent are refused.
    EXPECT_EQ(conn.request(13,
                           {Conn::i64("fd", fd), Conn::i32("flags", 0), Conn::i32("len", 10),
                            Conn::data("data", packed)},
                           k_len_reply, 3, slots),
              CLI_STATUS_SRV_ERROR);
    // The file holds exactly the 8000 unpacked bytes, so the refused second write left nothing
    // behind.
    EXPECT_EQ(jt_test::read_file(s.dir / "c.bin"), plain);

    // A chained write of two ranges, then a chained read of three (the last past the end).
    auto le32 = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    auto le64 = [](uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
    // A 64-bit base of 1000, then entries of relative offset, length and bytes: "abc" goes to
    // 1000+0 and "xy" to 1000+100=1100. The reply lists the lengths written, 3 and 2.
    const std::string wlist = le64(1000) + le32(0) + le32(3) + "abc" + le32(100) + le32(2) + "xy";
    ASSERT_EQ(conn.request(8,
                           {Conn::i64("fd", fd), Conn::i32("cmd", 10115), Conn::data("data", wlist),
                            Conn::i32("olen", 64)},
                           k_data_reply, 3, slots),
              CLI_STATUS_OK);
    EXPECT_EQ(payload(slots[2]), le32(3) + le32(2));
    // Base 0 with absolute offsets 1000, 1100 and 7998. The last asks for 10 bytes, but only 2
    // remain before the end at 8000.
    const std::string rlist =
        le64(0) + le32(1000) + le32(3) + le32(1100) + le32(2) + le32(7998) + le32(10);
    ASSERT_EQ(conn.request(8,
                           {Conn::i64("fd", fd), Conn::i32("cmd", 10114), Conn::data("data", rlist),
                            Conn::i32("olen", 256)},
                           k_data_reply, 3, slots),
              CLI_STATUS_OK);
    // The reply is 19 bytes: each range's 4-byte length, then its bytes (3, 2 and 2). That fits
    // within olen 256.
    EXPECT_EQ(payload(slots[2]),
              le32(3) + "abc" + le32(2) + "xy" + le32(2) + plain.substr(7998, 2));
    // A reply that would not fit the room the client gave is refused.
    EXPECT_EQ(conn.request(8,
                           {Conn::i64("fd", fd), Conn::i32("cmd", 10114), Conn::data("data", rlist),
                            Conn::i32("olen", 8)},
                           k_data_reply, 3, slots),
              CLI_STATUS_SRV_ERROR);
}

// A control request of the second space with a text argument: the status, the reply's data.
int job(Conn &c, uint64_t fd, uint32_t code, const std::string &text, uint32_t olen,
        std::string *answer) {
    blob_attr *slots[3];
    // The text gets a trailing NUL, and the reply bytes come from slot 2 of k_data_reply.
    const int st =
        c.request(8,
                  {Conn::i64("fd", fd), Conn::i32("cmd", code),
                   Conn::data("data", text + std::string(1, '\0')), Conn::i32("olen", olen)},
                  k_data_reply, 3, slots);
    // answer is left unchanged when the request fails or when no answer is wanted.
    if (st == CLI_STATUS_OK && answer != nullptr) *answer = payload(slots[2]);
    return st;
}

// Turns the 16-byte digest into 32 hex characters. The buffer of 33 leaves room for the NUL.
std::string md5_hex(const std::string &data) {
    uint8_t d[16];
    pl_md5(data.data(), data.size(), d);
    char hex[33];
    str_bin_encode_hex(d, 16, hex, sizeof(hex));
    return hex;
}

TEST(JtsdStandIn, RemoteHashingJob) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    const std::string content = jt_test::random_string(10000, 3);
    jt_test::write_file(s.dir / "h", content);
    Conn conn(s.server.port());
    const auto fd = static_cast<uint64_t>(open_file(conn, "/h"));
    char hexfd[32];
    snprintf(hexfd, sizeof(hexfd), "%lx", static_cast<unsigned long>(fd));
    const uint32_t mode = HASH_MODE_MD5 | HASH_MODE_PMD5;
    // The start text is the hex descriptor, the mode, 4096, 0 and a tab. A saved state may be
    // appended after the tab, as is done below.
    const std::string start = std::string(hexfd) + "\t" + std::to_string(mode) + "\t4096\t0\t";
    std::string answer;
    // A batch with no started job is refused.
    EXPECT_EQ(job(conn, fd, 10104, "0\t10000", 8198, nullptr), CLI_STATUS_SRV_ERROR)
        << "no job yet";
    // Starting a job answers with empty data.
    ASSERT_EQ(job(conn, fd, 10103, start, 0, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, "");
    ASSERT_EQ(job(conn, fd, 10110, "", 256, &answer), CLI_STATUS_OK);
    // The answer is the three characters followed by their NUL.
    EXPECT_EQ(answer, std::string("fff", 4));

    // One batch of the first block; its state resumes a second job on the rest.
    ASSERT_EQ(job(conn, fd, 10104, "0\t4096", 8198, &answer), CLI_STATUS_OK);
    // The state text is taken without its NUL so it can be appended to the start text later.
    const std::string state = answer.substr(0, answer.size() - 1);  // without the NUL
    EXPECT_EQ(state.rfind("md5 ", 0), 0u) << state;
    EXPECT_NE(state.find("\npmd5 "), std::string::npos) << state;
    // Records for the first batch: one pmd5 digest of bytes 0 to 4095.
    ASSERT_EQ(job(conn, fd, 10113, "", 4096, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, "pmd5 " + md5_hex(content.substr(0, 4096)) + std::string(1, '\0'));

    // A new job resumes from the saved state, so the whole-file digest keeps counting from byte
    // 4096.
    ASSERT_EQ(job(conn, fd, 10103, start + state, 0, nullptr), CLI_STATUS_OK);
    // The second batch covers 4096 to 9999, which is 5904 bytes. It yields two records joined by
    // "|", the second for a short block of 10000-8192=1808 bytes.
    ASSERT_EQ(job(conn, fd, 10104, "4096\t5904", 8198, nullptr), CLI_STATUS_OK);
    // A records text that does not fit the client's room is an error, never a cut text.
    EXPECT_EQ(job(conn, fd, 10113, "", 40, nullptr), CLI_STATUS_SRV_ERROR);
    ASSERT_EQ(job(conn, fd, 10113, "", 4096, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, "pmd5 " + md5_hex(content.substr(4096, 4096)) + "|" +
                          md5_hex(content.substr(8192)) + std::string(1, '\0'));
    // Finishing in MD5 mode returns the 16 raw digest bytes of all 10000 bytes. A match shows the
    // saved state carried the first block across jobs.
    ASSERT_EQ(job(conn, fd, 10105, std::to_string(HASH_MODE_MD5), 64, &answer), CLI_STATUS_OK);
    uint8_t whole[16];
    pl_md5(content.data(), content.size(), whole);
    EXPECT_EQ(answer, std::string(reinterpret_cast<char *>(whole), 16));
    EXPECT_EQ(job(conn, fd, 10105, "3", 64, nullptr), CLI_STATUS_SRV_ERROR) << "two bits";
    // The whole-range digest is finished: no batch follows.
    EXPECT_EQ(job(conn, fd, 10104, "0\t8192", 8198, nullptr), CLI_STATUS_SRV_ERROR);
}

TEST(JtsdStandIn, RemoteByteCountsAndFills) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    jt_test::write_file(s.dir / "b", std::string(1000, 'A'));
    Conn conn(s.server.port());
    const auto fd = static_cast<uint64_t>(open_file(conn, "/b"));
    char hexfd[32];
    snprintf(hexfd, sizeof(hexfd), "%lx", static_cast<unsigned long>(fd));
    // Builds 256 comma-separated hex counts, all "0" except the slot for 'A', plus a NUL. For
    // example, 1000 'A' bytes give "3e8".
    auto counters = [](const std::string &a_count) {
        std::string t;
        for (int v = 0; v < 256; ++v) t += (v ? "," : "") + (v == 'A' ? a_count : "0");
        return t + std::string(1, '\0');
    };
    std::string answer;
    // Starts a counting job with a hex descriptor, 0, 4096 and 0. The batch that follows counts
    // bytes 0 to 999.
    ASSERT_EQ(job(conn, fd, 10106, std::string(hexfd) + "\t0\t4096\t0\t", 0, nullptr),
              CLI_STATUS_OK);
    ASSERT_EQ(job(conn, fd, 10107, "0\t1000", 4102, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, counters("3e8"));
    // A new job from the saved counters goes on counting.
    ASSERT_EQ(job(conn, fd, 10106,
                  std::string(hexfd) + "\t0\t4096\t1\t" + answer.substr(0, answer.size() - 1), 0,
                  nullptr),
              CLI_STATUS_OK);
    ASSERT_EQ(job(conn, fd, 10107, "0\t1000", 4102, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, counters("7d0"));

    // Fills: a value, then random bytes, through the descriptor's writer.
    EXPECT_EQ(job(conn, fd, 10108, "0\t10", 512, nullptr), CLI_STATUS_SRV_ERROR) << "no writer";
    // A writer with value 0 fills bytes 100 to 10099 with zeros, and the answer is the count
    // "10000". Bytes 100 to 999 of the original 'A's are overwritten.
    ASSERT_EQ(job(conn, fd, 10109, std::string(hexfd) + "\t0\t4096", 0, nullptr), CLI_STATUS_OK);
    ASSERT_EQ(job(conn, fd, 10108, "100\t10000", 512, &answer), CLI_STATUS_OK);
    EXPECT_EQ(answer, std::string("10000", 6));
    std::string disk = jt_test::read_file(s.dir / "b");
    EXPECT_EQ(disk, std::string(100, 'A') + std::string(10000, '\0'));
    // Value 256 is accepted and fills with bytes that are neither all zero nor the same in the two
    // 4096-byte pieces. Value 257 is refused.
    ASSERT_EQ(job(conn, fd, 10109, std::string(hexfd) + "\t256\t4096", 0, nullptr), CLI_STATUS_OK);
    ASSERT_EQ(job(conn, fd, 10108, "0\t8192", 512, &answer), CLI_STATUS_OK);
    disk = jt_test::read_file(s.dir / "b");
    EXPECT_NE(disk.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_NE(disk.substr(0, 4096), disk.substr(4096, 4096)) << "each piece drawn afresh";
    EXPECT_EQ(job(conn, fd, 10109, std::string(hexfd) + "\t257\t4096", 0, nullptr),
              CLI_STATUS_SRV_ERROR);

    // Request 50 carries its value each time.
    blob_attr *slots[3];
    // Two values written over the same range at 20000, past the file's end, show that each
    // request's own value is used.
    for (const uint32_t value : {0x55u, 0x66u}) {
        ASSERT_EQ(conn.request(50,
                               {Conn::i64("fd", fd), Conn::i32("mode", value),
                                Conn::i32("len", 3000), Conn::i64("offset", 20000)},
                               k_len_reply, 3, slots),
                  CLI_STATUS_OK);
        EXPECT_EQ(blobmsg_get_u32(slots[2]), 3000u);
        // The tail from 20000 must be exactly 3000 bytes of the value, so nothing was written
        // beyond the range.
        EXPECT_EQ(jt_test::read_file(s.dir / "b").substr(20000),
                  std::string(3000, static_cast<char>(value)));
    }
}

TEST(JtsdStandIn, WindowsTimeoutPushesBeforeTheFirstReadAndWrite) {
    JtsdSettings set;
    set.plat = "windows";
    JtsdRemote s(JtsdRemote::ServerOnly{}, set);
    Conn conn(s.server.port());
    // Two descriptors: early gets both pushes before any I/O, and late gets none.
    const auto late = static_cast<uint64_t>(open_file(conn, "/late"));
    const auto early = static_cast<uint64_t>(open_file(conn, "/early"));
    // Request 20 with a time text plus its NUL, where len counts that NUL.
    auto push = [&](uint64_t fd, uint32_t code, const char *ms) {
        const std::string arg = std::string(ms) + std::string(1, '\0');
        return conn.request(
            20, {Conn::i64("fd", fd), Conn::i32("cmd", code),
                 Conn::i32("len", static_cast<uint32_t>(arg.size())), Conn::data("data", arg)});
    };
    // A one-byte write, then a one-byte read, at offset 0.
    auto rw = [&](uint64_t fd) {
        blob_attr *slots[5];
        EXPECT_EQ(conn.request(30,
                               {Conn::i64("fd", fd), Conn::i32("flags", 0), Conn::i32("len", 1),
                                Conn::i64("offset", 0), Conn::data("data", "w")},
                               k_len_reply, 3, slots),
                  CLI_STATUS_OK);
        EXPECT_EQ(
            conn.request(29, {Conn::i64("fd", fd), Conn::i32("len", 1), Conn::i64("offset", 0)},
                         k_read_reply, 5, slots),
            CLI_STATUS_OK);
    };
    ASSERT_EQ(push(early, 10100, "14000"), CLI_STATUS_OK);
    ASSERT_EQ(push(early, 10105, "8000"), CLI_STATUS_OK);
    rw(early);
    rw(late);
    // The second round on late must add nothing to the counts below.
    rw(late);
    const jt_test::JtsdWindowsNotes notes = s.server.windows_notes();
    // late's read and write before any push are counted once each, despite two rounds. The two
    // codes sent on early count as one read push and one write push.
    EXPECT_EQ(notes.reads_before_push, 1);
    EXPECT_EQ(notes.writes_before_push, 1);
    EXPECT_EQ(notes.read_pushes, 1);
    EXPECT_EQ(notes.write_pushes, 1);
}

TEST(JtsdStandIn, SeveralConnectionsAtOnce) {
    JtsdRemote s(JtsdRemote::ServerOnly{});
    constexpr int k_conns = 4;
    std::vector<std::thread> threads;
    // A vector of int, not of bool, gives each thread its own element to write. vector<bool> packs
    // its elements into shared bits.
    std::vector<int> ok(k_conns, 0);
    for (int i = 0; i < k_conns; ++i) {
        // Each thread has its own connection, file /c0 to /c3 and random seed i+1.
        threads.emplace_back([&, i] {
            Conn conn(s.server.port());
            const std::string name = "/c" + std::to_string(i);
            const auto fd = static_cast<uint64_t>(open_file(conn, name));
            const std::string data = jt_test::random_string(200000, static_cast<uint32_t>(i + 1));
            blob_attr *slots[5];
            // Ten rounds of a 200000-byte write and read-back at round*200000, which grows each
            // file to 2,000,000 bytes.
            for (int round = 0; round < 10; ++round) {
                if (conn.request(30,
                                 {Conn::i64("fd", fd), Conn::i32("flags", 0),
                                  Conn::i32("len", static_cast<uint32_t>(data.size())),
                                  Conn::i64("offset", static_cast<uint64_t>(round) * data.size()),
                                  Conn::data("data", data)},
                                 k_len_reply, 3, slots) != CLI_STATUS_OK ||
                    conn.request(
                        29,
                        {Conn::i64("fd", fd), Conn::i32("len", static_cast<uint32_t>(data.size())),
                         Conn::i64("offset", static_cast<uint64_t>(round) * data.size())},
                        k_read_reply, 5, slots) != CLI_STATUS_OK ||
                    payload(slots[4]) != data) {
                    // Any failed status or mismatched read-back leaves this thread's flag at 0.
                    return;
                }
            }
            ok[static_cast<size_t>(i)] = 1;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(k_conns, 1));
    // The server must report four connections, one per thread.
    EXPECT_EQ(s.server.connections(), k_conns);
}

}  // namespace
