// Remote file handles against the test server: chunked reads and writes with their offsets and
// failures, the version gates, the Windows time-out pushes, set length, the error class, the
// control codes, open and close, and compressed transfers checked on the backing file with
// sha256sum.
#include "libjtsd/sd_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"
#include "support/jtsd_srv/jtsd_remote.h"
#include "support/jtsd_srv/jtsd_srv.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/peer_run.h"

namespace {

using jt_test::jtsd_version;
using jt_test::JtsdFault;
using jt_test::JtsdRemote;
using jt_test::JtsdRequest;
using jt_test::JtsdServer;
using jt_test::JtsdSettings;

// Read-write, creating the file if it is missing.
constexpr uint64_t k_rw = OS_FILE_O_RDWR | OS_FILE_O_CREAT;
// 1 MiB is 1048576 bytes; the chunk sizes below are multiples of it.
constexpr int64_t k_mib = 1 << 20;

using ConnPtr = jt_test::JtsdConnPtr;

// The data requests of a log (reads, writes, seeks, controls) with what they carried.
struct Seen {
    int cmd;
    int64_t len;
    int64_t offset;
    bool operator==(const Seen &) const = default;
};
// Reads and writes (12, 13, 29, 30) keep their length and offset, and a seek (15) puts its mode in
// the len slot. Any other request shows as its cmd with -1, -1, so unexpected requests still break
// the comparison.
std::vector<Seen> data_requests(JtsdServer &srv) {
    std::vector<Seen> out;
    for (const JtsdRequest &r : srv.requests()) {
        if (r.cmd == 12 || r.cmd == 13 || r.cmd == 29 || r.cmd == 30) {
            out.push_back({r.cmd, r.len, r.offset});
        } else if (r.cmd == 15) {
            out.push_back({r.cmd, r.mode, r.offset});
        } else {
            out.push_back({r.cmd, -1, -1});
        }
    }
    return out;
}

// Lets gtest print Seen values when a vector comparison fails.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{" << s.cmd << ", " << s.len << ", " << s.offset << "}";
}

TEST(JtsdFileData, ChunksOffsetsAndShortReplies) {
    // 5 MiB of a 6 MiB file; the server's position is at 100 for requests 12 and 13.
    struct Case {
        const char *what;
        std::string ver;
        bool write;
        int64_t len;
        int64_t offset;
        JtsdFault fault;  // kind no_reply with cmd 0: none
        int64_t result;
        int64_t end_offset;  // the handle's offset afterwards
        std::vector<Seen> sent;
        int32_t code;  // of the error record
    };
    const int64_t M = k_mib;
    // Every fault fails with errno 5 and "disk on fire". skip lets that many matching requests
    // through first, and count is the short-read length.
    auto fault = [](JtsdFault::Kind kind, int cmd, int skip, int count = 0) {
        JtsdFault f(kind, cmd, -1, 5, "disk on fire", count);
        f.skip = skip;
        return f;
    };
    // A cmd of 0 means the loop adds no fault.
    const JtsdFault none(JtsdFault::no_reply, 0);
    // Transfers go out in chunks of at most 2 MiB at advancing offsets: 5 MiB at 0 becomes 2 MiB
    // at 0, 2 MiB at 2 MiB and 1 MiB at 4 MiB. On 1.8.5 a given offset sends 29 or 30. An offset
    // of -1 sends 12 or 13 at the server's position. A 1.6.3 server gets a seek (15) first.
    const std::vector<Case> cases = {
        {"5 MiB read: 2, 2 and 1 MiB",
         "1.8.5",
         false,
         5 * M,
         0,
         none,
         5 * M,
         5 * M,
         {{29, 2 * M, 0}, {29, 2 * M, 2 * M}, {29, M, 4 * M}},
         0},
        {"a short second reply ends the read at 3.5 MiB",
         "1.8.5",
         false,
         5 * M,
         0,
         fault(JtsdFault::short_read, 29, 1, static_cast<int>(M + M / 2)),
         3 * M + M / 2,
         3 * M + M / 2,
         {{29, 2 * M, 0}, {29, 2 * M, 2 * M}},
         0},
        {"a read of length 0 sends one request",
         "1.8.5",
         false,
         0,
         4096,
         none,
         0,
         4096,
         {{29, 0, 4096}},
         0},
        {"a failed second chunk: -1, the first chunk counted in the offset",
         "1.8.5",
         false,
         5 * M,
         M,
         fault(JtsdFault::server_errno, 29, 1),
         -1,
         3 * M,
         {{29, 2 * M, M}, {29, -1, -1}},
         5},
        {"offset -1 reads at the server's position",
         "1.8.5",
         false,
         3 * M,
         -1,
         none,
         3 * M,
         3 * M,
         {{12, 2 * M, 100}, {12, M, 100 + 2 * M}},
         0},
        {"offset -1 on a 1.6.4 server", "1.6.4", false, M, -1, none, M, M, {{12, M, 100}}, 0},
        {"a 1.6.3 server is moved by a seek first",
         "1.6.3",
         false,
         M,
         4096,
         none,
         M,
         4096 + M,
         {{15, 0, 4096}, {12, M, 4096}},
         0},
        {"a 1.6.3 server whose seek fails reads nothing",
         "1.6.3",
         false,
         M,
         4096,
         fault(JtsdFault::server_errno, 15, 0),
         -1,
         0,
         {{15, -1, -1}},
         5},
        {"5 MiB write: 2, 2 and 1 MiB",
         "1.8.5",
         true,
         5 * M,
         M,
         none,
         5 * M,
         6 * M,
         {{30, 2 * M, M}, {30, 2 * M, 3 * M}, {30, M, 5 * M}},
         0},
        {"offset -1 writes at the server's position, also on 1.6.4",
         "1.6.4",
         true,
         3 * M,
         -1,
         none,
         3 * M,
         3 * M,
         {{13, 2 * M, 100}, {13, M, 100 + 2 * M}},
         0},
        {"a 1.6.3 server is moved by a seek before a write",
         "1.6.3",
         true,
         10,
         4096,
         none,
         10,
         4106,
         {{15, 0, 4096}, {13, 10, 4096}},
         0},
        {"a write reply counting more than its chunk is a data error",
         "1.8.5",
         true,
         3 * M,
         0,
         fault(JtsdFault::len_over, 30, 1),
         -1,
         2 * M,
         {{30, 2 * M, 0}, {30, M, 2 * M}},
         VERR_NET_PROTOCOL_ERROR},
        {"so is the reply of a single chunk",
         "1.8.5",
         true,
         10,
         0,
         fault(JtsdFault::len_over, 30, 0),
         -1,
         0,
         {{30, 10, 0}},
         VERR_NET_PROTOCOL_ERROR},
    };
    // A fixed seed of 11, so every case sees the same 6 MiB.
    const std::string content = jt_test::random_string(static_cast<size_t>(6 * M), 11);
    std::vector<uint8_t> buf(static_cast<size_t>(6 * M));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own server and a connection of the case's version.
        JtsdRemote r(jtsd_version(c.ver));
        ASSERT_NE(r.conn, nullptr) << r.err.message;
        jt_test::write_file(r.dir / "f", content);
        jtsd_cli_file *f = r.open("f");
        ASSERT_NE(f, nullptr) << r.err.message;
        // Puts the server's position at 100. The handle's offset is then reset to 0, so with
        // offset -1 the handle ends at the bytes moved: 3 MiB, not 100 plus that.
        ASSERT_EQ(jtsd_cli_seek(f, 100, 0), 100);
        f->offset = 0;
        // Drops the open and the seek from the log.
        r.server.clear_requests();
        if (c.fault.cmd != 0) r.server.add_fault(c.fault);
        // The last len bytes of content feed the writes; reads ignore them.
        const std::vector<uint8_t> src(content.end() - c.len, content.end());
        // pwrite is given src.size(), which equals c.len.
        const int64_t got = c.write ? jtsd_cli_pwrite(f, src.data(), src.size(), c.offset)
                                    : jtsd_cli_pread(f, buf.data(), c.len, c.offset);
        EXPECT_EQ(got, c.result) << r.err.message;
        EXPECT_EQ(f->offset, c.end_offset);
        EXPECT_EQ(data_requests(r.server), c.sent);
        EXPECT_EQ(r.err.code, c.code) << r.err.message;
        // Code 5 comes only from the faults, which carry this message.
        if (c.code == 5) {
            EXPECT_STREQ(r.err.message, "disk on fire");
        }
        // What went through is the file's bytes, wherever the transfer started.
        const int64_t at = c.offset == -1 ? 100 : c.offset;
        // On failure the bytes moved come from the offset. The failed second chunk ends at 3 MiB
        // from a start of 1 MiB, so 2 MiB are checked. A failed seek leaves 0, giving a negative
        // count, so nothing is checked.
        const int64_t moved = got >= 0 ? got : c.end_offset - at;
        if (moved > 0 && !c.write) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + moved), content.substr(at, moved));
        } else if (moved > 0) {
            // Writes are checked in the backing file at the start position.
            EXPECT_EQ(jt_test::read_file(r.dir / "f").substr(at, moved),
                      std::string(src.begin(), src.begin() + moved));
        }
        EXPECT_EQ(jtsd_cli_close(f), 0);
    }
}

TEST(JtsdFileData, PackedFormsSevenMiBAgainstSha256sum) {
    // 7 MiB of random data written packed with lz4, read back plain: the backing file holds it.
    const std::string data = jt_test::random_string(7 * k_mib, 29);
    const jt_test::TempFile source(data.data(), data.size());
    // The reference hash of the random data, taken as the first word of sha256sum's output.
    const std::string want =
        jt_test::first_word(jt_test::peer_output("sha256sum " + source.path()));
    // ServerOnly makes no connection; each block below connects with its own query string.
    JtsdRemote srv(JtsdRemote::ServerOnly{});
    const jt_test::ScratchDir &dir = srv.dir;
    JtsdServer &server = srv.server;
    pl_error &err = srv.err;
    {
        // The pack=lz4 query selects lz4, which the file handle then reports.
        ConnPtr lz4(jtsd_cli_connect(server.url("/?pack=lz4").c_str(), nullptr, &err));
        ASSERT_NE(lz4, nullptr) << err.message;
        // LAN block size for both transfers.
        lz4->block_size = JTSD_BLOCK_SIZE_LAN;
        jtsd_cli_file *f = jtsd_cli_open(lz4.get(), "/img", k_rw);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(jtsd_cli_pack_id(f), ZCOMP_LZ4);
        // The whole 7 MiB goes through, and the call returns its plain length.
        ASSERT_EQ(jtsd_cli_pwrite(f, data.data(), data.size(), 0), 7 * k_mib) << err.message;
        EXPECT_EQ(jtsd_cli_close(f), 0);
    }
    // The backing file's hash matches the data, so the packed write was stored unpacked.
    EXPECT_EQ(jt_test::first_word(jt_test::peer_output("sha256sum " + dir / "img")), want);
    {
        ConnPtr plain(jtsd_cli_connect(server.url("/?pack=none").c_str(), nullptr, &err));
        ASSERT_NE(plain, nullptr) << err.message;
        plain->block_size = JTSD_BLOCK_SIZE_LAN;
        jtsd_cli_file *f = jtsd_cli_open(plain.get(), "/img", OS_FILE_O_RDONLY);
        ASSERT_NE(f, nullptr);
        // pack=none moves plain data.
        EXPECT_EQ(jtsd_cli_pack_id(f), ZCOMP_NONE);
        std::string back(data.size(), '\0');
        ASSERT_EQ(jtsd_cli_pread(f, back.data(), back.size(), 0), 7 * k_mib) << err.message;
        // The read-back bytes are hashed through a temporary file.
        const jt_test::TempFile read(back.data(), back.size());
        EXPECT_EQ(jt_test::first_word(jt_test::peer_output("sha256sum " + read.path())), want);
    }

    // The packed forms move a block as the method packed it, in one request, and leave the
    // handle's offset where the positioning put it.
    ConnPtr lz4(jtsd_cli_connect(server.url("/").c_str(), nullptr, &err));
    ASSERT_NE(lz4, nullptr) << err.message;
    jtsd_cli_file *f = jtsd_cli_open(lz4.get(), "/img", k_rw);
    ASSERT_NE(f, nullptr);
    const int64_t len = 3 * k_mib;  // above the block size: still one request
    // Twice the plain length leaves room for the packed form.
    std::vector<uint8_t> packed(static_cast<size_t>(2 * len));
    int64_t zlen = 0;
    server.clear_requests();
    // Returns the plain length of 3 MiB and puts the packed length in zlen. The offset is left at
    // the position, 1 MiB, not advanced past the block.
    ASSERT_EQ(jtsd_cli_preadz(f, packed.data(), len, &zlen, k_mib), len) << err.message;
    EXPECT_EQ(f->offset, k_mib);
    ASSERT_EQ(server.requests().size(), 1u);
    // One positioned read, request 29, although the length is over the block size.
    EXPECT_EQ(server.requests()[0].cmd, 29);
    std::string plain(static_cast<size_t>(len), '\0');
    // Unpacked with the connection's pack state, the block must equal the data at 1 MiB.
    ASSERT_EQ(zcomp_unpack(&lz4->pack, packed.data(), static_cast<size_t>(zlen), plain.data(),
                           plain.size()),
              len);
    EXPECT_EQ(plain, data.substr(k_mib, len));
    // Written back packed at offset 0: the file starts with that block now.
    ASSERT_EQ(jtsd_cli_pwritez(f, packed.data(), len, zlen, 0), len) << err.message;
    EXPECT_EQ(f->offset, 0);
    EXPECT_EQ(jt_test::read_file(dir / "img").substr(0, len), data.substr(k_mib, len));
    // A packed length of 0x80000000, which is 2^31, is refused with VERR_INVALID_PARAMETER.
    EXPECT_EQ(jtsd_cli_pwritez(f, packed.data(), len, 0x80000000u, 0), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
}

TEST(JtsdFileGates, OpenFlagsNeedTheirServer) {
    struct Case {
        const char *ver;
        uint64_t flags;
        bool opens;
    };
    const Case cases[] = {
        {"1.6.6", 0x10000, false}, {"1.6.7", 0x10000, true}, {"1.8.1", 0x100000, false},
        {"1.8.2", 0x100000, true}, {"1.5.0", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ver) + " flags " + std::to_string(c.flags));
        JtsdRemote r(jtsd_version(c.ver));
        ASSERT_NE(r.conn, nullptr);
        r.server.clear_requests();
        // r.open adds the case's flags to k_rw.
        jtsd_cli_file *f = r.open("f", k_rw | c.flags);
        EXPECT_EQ(f != nullptr, c.opens) << r.err.message;
        if (c.opens) {
            // An opened file is registered with the connection, and closing removes it.
            EXPECT_EQ(r.conn->files.arr.count, 1u);
            EXPECT_EQ(jtsd_cli_close(f), 0);
            EXPECT_EQ(r.conn->files.arr.count, 0u);
            continue;
        }
        // A refused flag fails locally with this code and message, sends no request and leaves no
        // handle in the list.
        EXPECT_EQ(r.err.code, VERR_NOT_IMPLEMENTED);
        EXPECT_STREQ(r.err.message, "not supported, please upgrade jtsd to the latest version");
        EXPECT_TRUE(r.server.requests().empty()) << "nothing sent";
        EXPECT_EQ(r.conn->files.arr.count, 0u);
    }
}

TEST(JtsdFileGates, WindowsServersGetTheTimeoutsBeforeTheFirstReadAndWrite) {
    // The second argument selects a Windows server.
    JtsdRemote r(jtsd_version("1.8.5", "windows"));
    ASSERT_NE(r.conn, nullptr);
    jtsd_cli_file *f = r.open("f");
    ASSERT_NE(f, nullptr);
    char buf[8] = "abcdefg";
    // Two rounds of write then read; pushes happen only before the first of each.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(jtsd_cli_pwrite(f, buf, sizeof(buf), 0), 8);
        EXPECT_EQ(jtsd_cli_pread(f, buf, sizeof(buf), 0), 8);
    }
    // Control requests 20 carry the push's code and value: 10105 ("8000") goes out before the
    // first write and 10100 ("14000") before the first read, once each.
    std::vector<std::pair<int, std::string>> pushes;
    for (const JtsdRequest &q : r.server.requests()) {
        if (q.cmd == 20) pushes.emplace_back(q.code, q.arg);
    }
    const std::vector<std::pair<int, std::string>> want = {{10105, "8000"}, {10100, "14000"}};
    EXPECT_EQ(pushes, want);
    const jt_test::JtsdWindowsNotes notes = r.server.windows_notes();
    // In the server's notes, no read or write reached it before its push.
    EXPECT_EQ(notes.reads_before_push, 0);
    EXPECT_EQ(notes.writes_before_push, 0);

    // A refused read push fails the read and is tried again by the next one; a refused write
    // push only costs a warning.
    jtsd_cli_file *g = r.open("g");
    ASSERT_NE(g, nullptr);
    // The faults refuse both pushes with errno 22.
    r.server.add_fault({JtsdFault::server_errno, 20, 10100, 22, "no time-outs here"});
    r.server.add_fault({JtsdFault::server_errno, 20, 10105, 22, "no time-outs here"});
    jt_test::ScopedLogLevel level(LOG2_DBG);
    jt_test::LogCapture log;
    // The refused read push fails the read and warns; push_read_timeout stays 1, so the next read
    // tries again.
    EXPECT_EQ(jtsd_cli_pread(g, buf, sizeof(buf), 0), -1);
    EXPECT_TRUE(log.has(LOG2_WARN, "warn: set_read_timeout no time-outs here")) << log.dump();
    EXPECT_EQ(g->push_read_timeout, 1);
    // The refused write push only warns. The write succeeds and push_write_timeout is cleared, so
    // no retry follows.
    EXPECT_EQ(jtsd_cli_pwrite(g, buf, sizeof(buf), 0), 8);
    EXPECT_TRUE(log.has(LOG2_WARN, "warn: set_write_timeout no time-outs here")) << log.dump();
    EXPECT_EQ(g->push_write_timeout, 0);
    // This read retries the push, which is now accepted, and clears the flag.
    EXPECT_EQ(jtsd_cli_pread(g, buf, sizeof(buf), 0), 8);
    EXPECT_EQ(g->push_read_timeout, 0);
}

TEST(JtsdFileOps, SeekSetLengthAndFlush) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    jt_test::write_file(r.dir / "f", std::string(5000, 'x'));
    jtsd_cli_file *f = r.open("f");
    ASSERT_NE(f, nullptr);
    // Origin 2 counts from the end: 5000 - 1000 = 4000. Origin 1 counts from the current 4000,
    // giving 4010.
    EXPECT_EQ(jtsd_cli_seek(f, -1000, 2), 4000);
    EXPECT_EQ(f->offset, 4000);
    EXPECT_EQ(jtsd_cli_seek(f, 10, 1), 4010);
    // A target before the start fails and keeps the offset.
    EXPECT_EQ(jtsd_cli_seek(f, -1, 0), -1) << "a position before the start";
    EXPECT_EQ(f->offset, 4010);

    // Set length: the file's size, and the handle's offset from the server's position.
    f->offset = 7;
    EXPECT_EQ(jtsd_cli_ftruncate(f, 3000), 0) << r.err.message;
    EXPECT_EQ(jt_test::read_file(r.dir / "f").size(), 3000u);
    EXPECT_EQ(f->offset, 4010);
    // A refused one leaves the offset and sends no seek.
    f->offset = 7;
    r.server.clear_requests();
    // Errno 28 on the set-length request (16), so only that request goes out.
    r.server.add_fault({JtsdFault::server_errno, 16, -1, 28, "no space"});
    EXPECT_EQ(jtsd_cli_ftruncate(f, 1 << 30), -1);
    EXPECT_EQ(f->offset, 7);
    EXPECT_EQ(r.err.code, 28);
    EXPECT_EQ(r.server.requests().size(), 1u);
    // A failed refresh fails the call although the length was set.
    r.server.add_fault({JtsdFault::server_errno, 15, -1, 5, "lost"});
    EXPECT_EQ(jtsd_cli_ftruncate(f, 100), -1);
    EXPECT_EQ(jt_test::read_file(r.dir / "f").size(), 100u);
    EXPECT_EQ(f->offset, 7);

    // fsync is request 14.
    EXPECT_EQ(jtsd_cli_fsync(f), 0);
    r.server.add_fault({JtsdFault::server_errno, 14, -1, 5, "flush failed"});
    EXPECT_EQ(jtsd_cli_fsync(f), -1);
    // The handle's last error is the server's message.
    EXPECT_STREQ(jtsd_cli_get_last_error(f), "flush failed");
}

TEST(JtsdFileOps, ErrorClassOfTheServersLastErrno) {
    // Code 1 reads the server's last errno under its OS type and records nothing.
    struct Case {
        int32_t os_type;
        uint32_t eno;  // 0: the last request succeeded
        int64_t cls;
    };
    // Each OS type maps its own numbers to classes 1 to 3 as the table gives; an errno of 0 means
    // the last request succeeded.
    const Case cases[] = {
        {2, 0, 0}, {2, 5, 1},  {2, 6, 2},  {2, 13, 3},  // errno numbers
        {1, 0, 0}, {1, 23, 1}, {1, 55, 2}, {1, 5, 3},   // the Windows family's numbers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.os_type) + "/" + std::to_string(c.eno));
        // Only the OS type differs from the defaults.
        JtsdSettings s;
        s.os_type = c.os_type;
        JtsdRemote r(s);
        ASSERT_NE(r.conn, nullptr);
        jtsd_cli_file *f = r.open("f");
        ASSERT_NE(f, nullptr);
        // A failed fsync leaves the server's last errno at c.eno; the call's own result does not
        // matter here.
        if (c.eno != 0) r.server.add_fault({JtsdFault::server_errno, 14, -1, c.eno, "bad"});
        jtsd_cli_fsync(f);
        // Cleared so the check below proves the class control sends nothing.
        r.server.clear_requests();
        // A copy of the record before the control, which must leave it unchanged.
        const pl_error before = r.err;
        int64_t cls = -1;
        EXPECT_EQ(jtsd_cli_ioctl(f, JTSD_IOCTL_ERR_CLASS, &cls, sizeof(cls)), 0);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(r.err.code, before.code);
        EXPECT_STREQ(r.err.message, before.message);
        EXPECT_TRUE(r.server.requests().empty());
    }
}

TEST(JtsdFileOps, ControlCodesOnEveryHandleKind) {
    JtsdSettings s = jtsd_version("1.5.2");  // stat and set-times in their old requests
    JtsdRemote r(s);
    ASSERT_NE(r.conn, nullptr);
    jt_test::write_file(r.dir / "f", std::string(1234, 'y'));
    jtsd_cli_file *f = r.open("f");
    ASSERT_NE(f, nullptr);
    // The seek puts the server's position at 77, which dev_offset then reports.
    ASSERT_EQ(jtsd_cli_seek(f, 77, 0), 77);

    // fsize and dev_offset both send 19, fstat sends 21, set_times 22 and file_range 23, and the
    // read time-out sends a 20 with code 10100.
    EXPECT_EQ(jtsd_cli_fsize(f), 1234);
    EXPECT_EQ(jtsd_cli_dev_offset(f), 77);
    jtsd_stat st{};
    EXPECT_EQ(jtsd_cli_fstat(f, &st), 0);
    EXPECT_EQ(st.len, 1234);
    // The values go in the order jtsd_file_times declares its fields.
    const jtsd_file_times t{1000000000, 0, 1100000000, 0, 0, 0};
    EXPECT_EQ(jtsd_cli_set_times(f, &t), 0);
    // file_range's 512 and 1024 land in the request's offset and len, as checked below.
    EXPECT_EQ(jtsd_cli_file_range(f, 3, 512, 1024), 0);
    EXPECT_EQ(jtsd_cli_set_fd_read_timeout(f, 5000), 0);
    // The connection itself sends descriptor 0.
    EXPECT_EQ(jtsd_cli_ioctl(r.conn, JTSD_IOCTL_PROBE, nullptr, 0), 0);
    std::vector<std::vector<int64_t>> sent;
    for (const JtsdRequest &q : r.server.requests()) sent.push_back({q.cmd, q.fd, q.code});
    const int64_t fd = f->fd;
    // The seek (15) from the setup comes first, then one request per call in call order.
    const std::vector<std::vector<int64_t>> want = {
        {15, fd, -1}, {19, fd, -1}, {19, fd, -1},    {21, fd, -1},
        {22, fd, -1}, {23, fd, -1}, {20, fd, 10100}, {20, 0, 10002},
    };
    EXPECT_EQ(sent, want);
    EXPECT_EQ(r.server.requests()[5].offset, 512);
    EXPECT_EQ(r.server.requests()[5].len, 1024);
    // The read time-out goes out as decimal text.
    EXPECT_EQ(r.server.requests()[6].arg, "5000");

    // A record too small for its code sends nothing.
    r.server.clear_requests();
    // 8 bytes are too small for GET_INFO, and FSTAT with a null record fails even with the right
    // size. Both are refused with nothing sent.
    int64_t small = 0;
    EXPECT_EQ(jtsd_cli_ioctl(f, JTSD_IOCTL_GET_INFO, &small, sizeof(small)), -1);
    EXPECT_EQ(r.err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(jtsd_cli_ioctl(f, JTSD_IOCTL_FSTAT, nullptr, sizeof(jtsd_stat)), -1);
    EXPECT_TRUE(r.server.requests().empty());
    // The handle still works after the refusals.
    EXPECT_EQ(jtsd_cli_fsize(f), 1234);
    r.server.add_fault({JtsdFault::server_errno, 19, -1, 9, "gone"});
    // A server error on request 19 makes fsize return -1.
    EXPECT_EQ(jtsd_cli_fsize(f), -1);
}

TEST(JtsdFileOps, HandlesAndTheirErrors) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    jtsd_cli_file *f = r.open("f");
    ASSERT_NE(f, nullptr);
    // A listing handle built on the stack. Its kind, connection and descriptor are enough for
    // cli_get_ctx, and it never reaches the server.
    cli_dir_ctx dir{};
    dir.kind = JTSD_HANDLE_DIR;
    dir.conn = r.conn;
    dir.fd = 42;
    // Passed where a handle is expected; its value 7 matches none of the kinds the lookup accepts.
    int32_t bad_kind = 7;

    // cli_get_ctx returns the connection and writes the descriptor: 0 for the connection itself,
    // the file's fd for a file, and 42 for the listing.
    int64_t fd = 0;
    EXPECT_EQ(cli_get_ctx(r.conn, &fd), r.conn);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(cli_get_ctx(f, &fd), r.conn);
    EXPECT_EQ(fd, f->fd);
    EXPECT_EQ(cli_get_ctx(&dir, &fd), r.conn);
    EXPECT_EQ(fd, 42);
    // A null handle gives null.
    EXPECT_EQ(cli_get_ctx(nullptr, &fd), nullptr);
    {
        jt_test::ScopedLogLevel level(LOG2_DBG);
        jt_test::LogCapture log;
        // An unknown kind gives null and logs "invalid handle" once at error level. Every accessor
        // then falls back: the message "invalid handle", errno -1, set -1, ioctl -1 and version
        // check 0.
        EXPECT_EQ(cli_get_ctx(&bad_kind, &fd), nullptr);
        EXPECT_EQ(log.count(LOG2_ERR, "invalid handle\n"), 1);
        EXPECT_STREQ(jtsd_cli_get_last_error(&bad_kind), "invalid handle");
        EXPECT_EQ(jtsd_cli_get_last_errno(&bad_kind), -1);
        EXPECT_EQ(jtsd_cli_set_last_errno(&bad_kind, -5), -1);
        EXPECT_EQ(jtsd_cli_ioctl(&bad_kind, JTSD_IOCTL_PROBE, nullptr, 0), -1);
        EXPECT_EQ(jtsd_cli_srv_ge_182(&bad_kind), 0);
    }
    // The default test server is at least 1.8.2.
    EXPECT_EQ(jtsd_cli_srv_ge_182(f), 1);

    // Every handle answers for its connection's record.
    r.server.add_fault({JtsdFault::server_errno, 14, -1, 13, "read-only volume"});
    EXPECT_EQ(jtsd_cli_fsync(f), -1);
    EXPECT_EQ(jtsd_cli_get_last_errno(&dir), 13);
    EXPECT_STREQ(jtsd_cli_get_last_error(r.conn), "read-only volume");
    pl_error copy{};
    // get_error copies the code and message into the caller's record.
    jtsd_cli_get_error(f, &copy);
    EXPECT_EQ(copy.code, 13);
    EXPECT_STREQ(copy.message, "read-only volume");
    // Setting an errno stores the code with an empty message, so get_last_error falls back to
    // verr2str's text.
    EXPECT_EQ(jtsd_cli_set_last_errno(f, VERR_TIMEOUT), 0);
    EXPECT_EQ(r.err.code, VERR_TIMEOUT);
    EXPECT_STREQ(jtsd_cli_get_last_error(f), verr2str(VERR_TIMEOUT)) << "an empty message";
}

TEST(JtsdFileOps, OpenAndCloseForms) {
    JtsdRemote r;
    ASSERT_NE(r.conn, nullptr);
    jt_test::write_file(r.dir / "a", "a");
    struct Opened {
        const char *what;
        jtsd_cli_file *file;
        int cmd;
        uint64_t flags;
    };
    // open sends 10, open2 25 and wopen 24. flags holds k_rw for open, the mode 0640 for open2 and
    // 0 for wopen.
    const Opened opened[] = {
        {"open", jtsd_cli_open(r.conn, "/a", k_rw), 10, k_rw},
        {"open2", jtsd_cli_open2(r.conn, "/b", OS_OFLAG_RDWR | OS_OFLAG_CREAT, 0640), 25, 0640},
        {"wopen",
         jtsd_cli_wopen(r.conn, "/c", OS_WFLAG_READ | OS_WFLAG_WRITE, 3, nullptr,
                        OS_WFLAG_OPEN_ALWAYS, 0x80, 0),
         24, 0},
    };
    // The opens are the last three requests; earlier ones come from connecting.
    const std::vector<JtsdRequest> reqs = r.server.requests();
    ASSERT_GE(reqs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Opened &o = opened[i];
        SCOPED_TRACE(o.what);
        ASSERT_NE(o.file, nullptr) << r.err.message;
        EXPECT_EQ(reqs[reqs.size() - 3 + i].cmd, o.cmd);
        EXPECT_EQ(o.file->kind, JTSD_HANDLE_FILE);
        EXPECT_EQ(o.file->flags, o.flags);
        // Each handle's descriptor is the one the server logged for its open.
        EXPECT_EQ(o.file->fd, reqs[reqs.size() - 3 + i].fd);
        EXPECT_EQ(o.file->push_read_timeout, 0);
    }
    EXPECT_EQ(r.conn->files.arr.count, 3u);

    // A refused open leaves nothing behind and says why.
    EXPECT_EQ(jtsd_cli_open(r.conn, "/no/such/dir/f", k_rw), nullptr);
    EXPECT_NE(r.err.code, 0);
    // A path climbing out of the root is refused too, and neither failure adds a handle.
    EXPECT_EQ(jtsd_cli_open(r.conn, "/../escape", k_rw), nullptr);
    EXPECT_EQ(r.conn->files.arr.count, 3u);

    // close sends 11, close2 file control 10043 with the record's values, and both leave the
    // list; the connection's close closes what is left.
    r.server.clear_requests();
    EXPECT_EQ(jtsd_cli_close(opened[0].file), 0);
    // close2 sends the record's numbers in hex: -3, a and b, then 0x20, 0x1f and 0x1e in reverse
    // order, then 7 and 8. The text "ignored" is not sent.
    const jtsd_file_info_rec info{"ignored", -3, 0xa, 0xb, 7, 8, 0x1e, 0x1f, 0x20};
    EXPECT_EQ(jtsd_cli_close2(opened[1].file, &info), 0);
    EXPECT_EQ(r.conn->files.arr.count, 1u);
    std::vector<JtsdRequest> closes = r.server.requests();
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].cmd, 11);
    EXPECT_EQ(closes[1].cmd, 20);
    EXPECT_EQ(closes[1].code, 10043);
    EXPECT_EQ(closes[1].arg, "-3\ta\tb\t20\t1f\t1e\t7\t8");
    // Closing a file the server no longer knows fails, and the handle is gone all the same.
    const int64_t last_fd = opened[2].file->fd;
    // Errno 9 on the close returns -1, yet the handle still leaves the list.
    r.server.add_fault({JtsdFault::server_errno, 11, -1, 9, "Bad file descriptor"});
    EXPECT_EQ(jtsd_cli_close(opened[2].file), -1);
    EXPECT_EQ(r.conn->files.arr.count, 0u);
    // Closing null does nothing and returns 0.
    EXPECT_EQ(jtsd_cli_close(nullptr), 0);

    // Left open so jtsd_cli_exit has a file to close.
    jtsd_cli_file *left = jtsd_cli_open(r.conn, "/a", k_rw);
    ASSERT_NE(left, nullptr);
    r.server.clear_requests();
    jtsd_cli_exit(r.conn);
    r.conn = nullptr;
    // Request 2 has no reply: the server logs it when its connection ends.
    for (int i = 0; i < 300 && r.server.open_connections() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    closes = r.server.requests();
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].cmd, 11);
    // The close sent at exit is for left, not for the descriptor closed before it.
    EXPECT_NE(closes[0].fd, last_fd);
    // Then comes the farewell, request 2.
    EXPECT_EQ(closes[1].cmd, 2);
}

}  // namespace
