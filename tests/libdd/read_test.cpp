// The copy loop in the process: device errors and their fills, the bad-sector walk, the
// result of each kind of failure, retries that reopen the devices (and go back to a block
// boundary), stops in every kind of wait, and reports asked for mid-run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/wait_env.h"
#include "libdd/dd_run.h"
#include "libdd/libdd_int.h"

namespace {

// Retries of every case of the program pause 10 ms for each second asked.
[[maybe_unused]] testing::Environment *const g_retry_step =
    jt_test::short_wait<dd_set_retry_step_ms, 1>();

using jt_test::contains;
using jt_test::count_of;
using jt_test::dd_run_args;
using jt_test::fault;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::stop_once_written;
using jt_test::write_file;

// The two record lines of the last report in text.
std::string records(const std::string &text) {
    const size_t at = text.rfind(" records in\n");
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const size_t end = text.find('\n', text.find(" records out", at));
    return text.substr(start, end - start);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A block that fails with a media or device error is read again until the sector that fails
// is known: only that sector is written as zeros, counted as bad bytes and named in the report
// at its place in the output, and the copy goes on to its end with status 0; with a reader
// thread (a file) and without one (a device of unknown size).
TEST(CopyLoop, DeviceErrorsFillOnlyTheSectorsThatFail) {
    struct Case {
        int32_t code;
        int dev_type;
    };
    for (const Case c : {Case{VERR_DEV_IO_ERROR, 0}, Case{VERR_IO_CRC, 0}, Case{VERR_IO_CRC, 3}}) {
        SCOPED_TRACE(std::to_string(c.code) + " type " + std::to_string(c.dev_type));
        ScratchDir d;
        const std::string in = jt_test::random_string(5 * 4096, 1);
        write_file(d / "in", in);
        std::string q = "fail_read=9000:" + std::to_string(c.code);
        if (c.dev_type != 0) q += "&dev_type=" + std::to_string(c.dev_type);
        auto r = dd_run_args({"if=" + fault(d / "in", q), "of=" + d / "out", "bs=4096"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = in;
        want.replace(8704, 512, 512, '\0');
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), want));
        EXPECT_TRUE(contains(r.err, "offset=8192 bs=4096 error: injected fault at offset=9000\n"))
            << r.err;
        // The device's code is the system's own, no errno: the text says what failed.
        EXPECT_FALSE(contains(r.err, "errno=")) << r.err;
        EXPECT_TRUE(contains(r.err,
                             "5+0 records in\n5+0 records out\n"
                             "filled 1 range at output offset+length: 8704+512\n"
                             "20480 bytes (20.0K) copied, bad_bytes: 512 (512), ["))
            << r.err;
    }
}

// Every filled range is on the record at the place its bytes take in the output, whatever moves
// the output against the input (skip=, seek=, re-blocking to another size); ranges that touch
// are one range, also across two blocks; a skip asked with bad_skip_sectors= fills its whole
// unit, readable sectors included, and says so (conv=bad_read alone skips nothing); and a block
// read again by a retry (its write failed) is on the record once.
TEST(CopyLoop, FilledRangesAreRecordedWhereTheyLandInTheOutput) {
    ScratchDir d;
    const std::string in = jt_test::random_string(8 * 4096, 4);
    write_file(d / "in", in);
    const auto zeroed = [](std::string s, size_t at, size_t n) {
        return s.replace(at, n, n, '\0');
    };
    struct Case {
        const char *name;
        std::string input;
        std::string output;  // a fault:// name writes to the file after its prefix
        std::vector<std::string> more;
        std::string want;
        std::vector<std::string> lines;  // in the report, in this order
    };
    const Case cases[] = {
        {"skipped and sought, re-blocked: the block at input 8192 lands at 4608 + 4096",
         fault(d / "in", "fail_read=9000"),
         d / "o1",
         {"ibs=4096", "obs=1536", "skip=1", "seek=3"},
         std::string(4608, '\0') + zeroed(in.substr(4096), 8704 - 4096, 512),
         {"filled 1 range at output offset+length: 9216+512\n", "bad_bytes: 512 ("}},
        {"the last sector of a block and the first of the next are one range",
         fault(d / "in", "fail_read=8191,8192:-254"),
         d / "o2",
         {"bs=4096"},
         zeroed(in, 7680, 1024),
         {"filled 1 range at output offset+length: 7680+1024\n", "bad_bytes: 1024 ("}},
        {"conv=bad_read without bad_skip_sectors= walks down to the sector too",
         fault(d / "in", "fail_read=9000"),
         d / "o5",
         {"bs=8192", "conv=bad_read"},
         zeroed(in, 8704, 512),
         {"filled 1 range at output offset+length: 8704+512\n", "bad_bytes: 512 ("}},
        {"bad_skip_sectors= fills the sectors from the failing one on without conv=bad_read, "
         "and says so",
         fault(d / "in", "fail_read=9000"),
         d / "o3",
         {"bs=8192", "bad_skip_sectors=8"},
         zeroed(in, 8704, 4096),
         {"skip [fault://" + d / "in" +
              "?fail_read=9000] offset=8704 len=4096: filled without reading its sectors one by "
              "one (bad_skip_sectors=8)\n",
          "filled 1 range at output offset+length: 8704+4096\n", "bad_bytes: 4096 ("}},
        {"a retry reads the filled block again: one range",
         fault(d / "in", "fail_read=9000&dev_type=3&max_hits=5"),
         fault(d / "o4", "fail_write=8704:-38&max_hits=5"),
         {"bs=512", "retry_open=1", "retry_delay_seconds=1"},
         zeroed(in, 8704, 512),
         {"retry=1: writing [", "filled 1 range at output offset+length: 8704+512\n",
          "bad_bytes: 512 ("}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's faults: the sector's read and its re-read in the walk, then the
        // block's write; in the retry both reads fail again and the write goes through.
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {"if=" + c.input, "of=" + c.output};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string file = c.output.rfind("fault://", 0) == 0
                                     ? c.output.substr(8, c.output.find('?') - 8)
                                     : c.output;
        EXPECT_TRUE(jt_test::same_bytes(read_file(file), c.want));
        size_t at = 0;
        for (const std::string &line : c.lines) {
            at = r.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(count_of(r.err, "\nfilled "), 1) << r.err;
        const bool skips = c.lines.front().rfind("skip [", 0) == 0;
        EXPECT_EQ(count_of(r.err, "skip ["), skips ? 1 : 0) << r.err;
    }
}

// conv=bad_read with bad_skip_sectors=N fills the N sectors from each failing one on (held to
// the block's end) with the 32-byte pattern (repeated to the unit's end, a short text padded
// with zeros); they count as bad bytes.
TEST(CopyLoop, BadReadFillsFailingUnitsWithThePattern) {
    struct Case {
        const char *name;
        size_t size;
        std::string ibs;
        std::string skip_sectors;
        int64_t fault_at;
        std::string pattern;
        size_t unit_start;
        size_t unit_len;
    };
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    const Case cases[] = {
        {"4 KiB from the failing sector in a 16 KiB block", 65536, "16384", "8", 16384 + 5000,
         p32 + "wxyz", 20992, 4096},
        {"a short last block is one short unit", 3 * 4096 + 100, "4096", "8", 3 * 4096 + 50, p32,
         3 * 4096, 100},
        {"a short text is padded with zeros", 8192, "8192", "1", 700, "AB", 512, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        const std::string in = jt_test::random_string(c.size, 2);
        write_file(d / "in", in);
        auto r = dd_run_args({"if=" + fault(d / "in", "fail_read=" + std::to_string(c.fault_at)),
                              "of=" + d / "out", "ibs=" + c.ibs, "obs=4096", "conv=bad_read",
                              "bad_skip_sectors=" + c.skip_sectors, "bad_fill_str=" + c.pattern});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string piece = c.pattern.substr(0, 32);
        piece.resize(32, '\0');
        std::string want = in;
        for (size_t i = 0; i < c.unit_len; ++i) want[c.unit_start + i] = piece[i % 32];
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), want));
        EXPECT_TRUE(contains(r.err, "bad_bytes: " + std::to_string(c.unit_len) + " (")) << r.err;
    }
}

// A short read before the input's end is followed by the next read at the new offset: the
// copy reads every good byte up to the size, whatever records the short reads add; count=
// still counts records as dd does, conv=sync still pads each short read, and a fill after a
// short read covers the failing sector (on the device's grid, not the block's). Under conv=sync a
// short read that stops where the next read fails keeps input and output in step: its padding
// stands for the rest of the block.
TEST(CopyLoop, ShortReadsAreFollowedToTheInputsEnd) {
    ScratchDir d;
    constexpr size_t k = 16384;
    const std::string in = jt_test::random_string(k, 9);
    write_file(d / "in", in);
    const std::string zeros(4096, '\0');
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    auto filled = [&](size_t at, size_t n, const std::string &with) {
        std::string s = in;
        for (size_t i = 0; i < n; ++i) s[at + i] = with[i % with.size()];
        return s;
    };
    struct Case {
        const char *name;
        std::string query;
        std::vector<std::string> more;
        int status;
        std::string want;
        const char *records;
        const char *bad;  // the report's bad-bytes text, or null for none
    };
    const Case cases[] = {
        {"a short first read",
         "short_read=1000",
         {},
         0,
         in,
         "3+2 records in\n3+2 records out\n",
         nullptr},
        {"a short read right before a device error: the bytes before the failing sector are "
         "read, the fill is that sector",
         "short_read=8000&fail_read=8192",
         {},
         0,
         filled(8192, 512, zeros),
         "3+2 records in\n3+2 records out\n",
         "bad_bytes: 512 ("},
        {"the same under bad_read: one unit gets the pattern",
         "short_read=8000&fail_read=8192",
         {"conv=bad_read", "bad_skip_sectors=1", "bad_fill_str=" + p32},
         0,
         filled(8192, 512, p32),
         "3+2 records in\n3+2 records out\n",
         "bad_bytes: 512 ("},
        {"the same under sync: every short read is padded",
         "short_read=8000&fail_read=8192",
         {"conv=sync"},
         0,
         in.substr(0, 8000) + std::string(192, '\0') + in.substr(8000, 192) +
             std::string(512, '\0') + in.substr(8704) + std::string(4096 - 192, '\0'),
         "3+2 records in\n5+0 records out\n",
         "bad_bytes: 512 ("},
        {"a short read that stops at a failing spot: the fill starts there and ends with its "
         "sector",
         "short_read=8000&fail_read=8000",
         {},
         0,
         filled(8000, 192, zeros),
         "3+2 records in\n3+2 records out\n",
         "bad_bytes: 192 ("},
        {"the same under sync: the padding stands for the rest of the block, the input goes "
         "on at the next block",
         "short_read=8000&fail_read=8000",
         {"conv=sync"},
         0,
         filled(8000, 192, zeros),
         "4+0 records in\n4+0 records out\n",
         "bad_bytes: 192 ("},
        {"the same under sync and bad_read: the rest of the block is walked",
         "short_read=8000&fail_read=8000",
         {"conv=sync,bad_read", "bad_skip_sectors=1", "bad_fill_str=" + p32},
         0,
         filled(8000, 192, p32),
         "4+0 records in\n4+0 records out\n",
         "bad_bytes: 192 ("},
        {"count= after a short read that stops at a failing spot: the rest of the block is "
         "filled and the block counts whole",
         "short_read=8000&fail_read=8000",
         {"count=3"},
         0,
         filled(8000, 192, zeros).substr(0, 3 * 4096),
         "3+0 records in\n3+0 records out\n",
         "bad_bytes: 192 ("},
        {"a source that ends inside the walk (cut short since its size was taken): the input "
         "changed, the run ends at once, nothing filled",
         "fail_read=9000&shrink=8704",
         {},
         3,
         in.substr(0, 8192),
         "2+0 records in\n2+0 records out\n",
         nullptr},
        {"count= counts a short read as one record",
         "short_read=1000",
         {"count=2"},
         1,
         in.substr(0, 5096),
         "1+1 records in\n1+1 records out\n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"if=" + fault(d / "in", c.query), "of=" + d / "out",
                                         "bs=4096"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), c.want));
        EXPECT_TRUE(contains(r.err, c.records)) << r.err;
        EXPECT_EQ(contains(r.err, "bad_bytes"), c.bad != nullptr) << r.err;
        if (c.bad != nullptr) {
            EXPECT_TRUE(contains(r.err, c.bad)) << r.err;
        }
        // Without count= nothing is left unread, unless the input said it changed.
        EXPECT_EQ(contains(r.err, "need_bytes"), c.status == 1) << r.err;
        EXPECT_EQ(contains(r.err, "input file changed"), c.status == 3) << r.err;
    }
}

// Small blocks read ahead and written in runs count as blocks read and written one by one,
// whatever stops a run in its middle: a short read (the next read starts where it stopped, and
// conv=sync pads it), a device error (its block is filled), a read that fails once (the retry
// goes on from the last block written), count=, and re-blocking to another size.
TEST(CopyLoop, SmallBlocksInRunsCountAsSingleReads) {
    ScratchDir d;
    const std::string in = jt_test::random_string(128 * 512 + 100, 11);
    write_file(d / "in", in);
    std::string zero_filled = in;
    zero_filled.replace(29696, 512, 512, '\0');
    const std::string padded =
        in.substr(0, 30000) + std::string(208, '\0') + in.substr(30000) + std::string(204, '\0');
    struct Case {
        const char *name;
        std::string query;
        std::vector<std::string> more;
        std::string want;
        const char *records;
    };
    const Case cases[] = {
        {"a short read",
         "short_read=30000",
         {"bs=512"},
         in,
         "127+2 records in\n127+2 records out\n"},
        {"a short read padded",
         "short_read=30000",
         {"bs=512", "conv=sync"},
         padded,
         "127+2 records in\n129+0 records out\n"},
        {"a device error",
         "fail_read=30000",
         {"bs=512"},
         zero_filled,
         "128+1 records in\n128+1 records out\n"},
        {"a read that fails once",
         "fail_read=30000:-38&max_hits=1",
         {"bs=512", "retry_open=1", "retry_delay_seconds=1"},
         in,
         "128+1 records in\n128+1 records out\n"},
        {"count=",
         "",
         {"bs=512", "count=100"},
         in.substr(0, 51200),
         "100+0 records in\n100+0 records out\n"},
        {"re-blocked with a short read",
         "short_read=30000",
         {"ibs=512", "obs=1536"},
         in,
         "127+2 records in\n42+1 records out\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {"if=" + fault(d / "in", c.query), "of=" + d / "out"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), c.want));
        EXPECT_TRUE(contains(r.err, c.records)) << r.err;
        EXPECT_LE(count_of(r.err, " error: "), 1) << r.err;
    }
}

// A stop between runs of small blocks leaves the output and the report together: every block
// counted in is counted out and written, nothing more.
TEST(CopyLoop, StopBetweenRunsKeepsCountsAndBytesTogether) {
    ScratchDir d;
    const std::string in = jt_test::random_string(1024 * 512, 12);
    write_file(d / "in", in);
    auto r = dd_run_args({"if=" + fault(d / "in", "delay_ms=1"), "of=" + d / "out", "bs=512"},
                         nullptr, [&](dd_ctx *ctx) { stop_once_written(ctx, d / "out", 512); });
    EXPECT_EQ(r.status, 8) << r.err;
    std::smatch m;
    const std::regex report("([0-9]+)\\+0 records in\n([0-9]+)\\+0 records out\n([0-9]+) bytes");
    ASSERT_TRUE(std::regex_search(r.err, m, report)) << r.err;
    const size_t blocks = std::stoul(m[1].str());
    EXPECT_EQ(m[2].str(), m[1].str());
    EXPECT_EQ(std::stoul(m[3].str()), blocks * 512);
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(blocks, 1024u);
    EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in.substr(0, blocks * 512)));
}

// The bad-sector walk finds every unit that fails by itself, wherever they lie in the block
// (its first and last unit, two side by side, one alone), and no other; an error of another
// kind met inside the walk ends the run as a read error of the side.
TEST(CopyLoop, BadReadFindsEveryFailingUnitOfABlock) {
    ScratchDir d;
    const std::string in = jt_test::random_string(2 * 65536, 10);
    write_file(d / "in", in);
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    const std::vector<std::string> walk = {"bs=65536", "conv=bad_read", "bad_skip_sectors=1",
                                           "bad_fill_str=" + p32};
    {
        // Offsets inside units 0, 1, 58 and 127 of the second block.
        auto r = dd_run_args({"if=" + fault(d / "in", "fail_read=65536,66100,95300:-254,131071"),
                              "of=" + d / "out", walk[0], walk[1], walk[2], walk[3]});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = in;
        for (const size_t unit : {128, 129, 186, 255}) {
            for (size_t i = 0; i < 512; ++i) want[unit * 512 + i] = p32[i % 32];
        }
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), want));
        EXPECT_TRUE(contains(r.err, "bad_bytes: 2048 (")) << r.err;
    }
    {
        // In the first block: nothing is written, so the run is not retried.
        auto r = dd_run_args({"if=" + fault(d / "in", "fail_read=100,44000:-38"),
                              "of=" + d / "out2", walk[0], walk[1], walk[2], walk[3]});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(read_file(d / "out2"), "");
    }
}

// How each failure ends a run (no retry: nothing had been written, conv=noerror, or a write
// cut short for good).
TEST(CopyLoop, FailuresEndWithTheStatusOfTheirKind) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 * 4096, 3);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        std::string input;
        std::string output;  // a fault:// name writes to the file after its prefix
        std::vector<std::string> more;
        int status;
        size_t written;
        std::string message;
        bool report = false;  // the run wrote (and counted) bytes before it failed
    };
    const Case cases[] = {
        {"unreadable input",
         fault(d / "in", "fail_read=0:-38"),
         d / "o1",
         {},
         3,
         0,
         "offset=0 bs=4096 error: "},
        {"noerror ends at a device error of another scheme",
         fault(d / "in", "fail_read=8192"),
         d / "o2",
         {"conv=noerror"},
         3,
         8192,
         "offset=8192 bs=4096 error: ",
         true},
        {"noerror ends at a read error of a local path",
         d.path(),
         d / "o3",
         {"conv=noerror"},
         1,
         0,
         "offset=0 bs="},
        {"a local path that cannot be read", d.path(), d / "o4", {}, 3, 0, "offset=0 bs="},
        // A first write that fails leaves a block read: the report says so, as dd's does.
        {"failed write",
         d / "in",
         fault(d / "o5", "fail_write=0:-38"),
         {},
         4,
         0,
         "writing '",
         true},
        {"failed first write of a full output",
         d / "in",
         fault(d / "o10", "fail_write=0:-152"),
         {},
         4,
         0,
         "' offset=0 len=4096 error: injected fault at offset=0\n1+0 records in\n0+0 "
         "records out\n0 bytes",
         true},
        {"short write",
         d / "in",
         fault(d / "o6", "short_write=100"),
         {},
         4,
         100,
         "offset=0 len=4096 rlen=100 len!=rlen error",
         true},
        {"missing input", d / "nothing", d / "o7", {}, 1, 0, "open ["},
        {"a pipe whose reader left ends the run at once: what it took counts",
         d / "in",
         fault(d / "o8", "short_write=5000:-301"),
         {},
         1,
         5000,
         "' offset=5000 len=3192 error: Broken pipe.\n2+0 records in\n1+1 records "
         "out\n5000 bytes",
         true},
        {"a full disk that cuts a write short ends the run at once, a failed write",
         d / "in",
         fault(d / "o9", "short_write=5000:-152"),
         {},
         4,
         5000,
         "' offset=5000 len=3192 error: ",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"if=" + c.input, "of=" + c.output, "bs=4096"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        const std::string file = c.output.rfind("fault://", 0) == 0
                                     ? c.output.substr(8, c.output.find('?') - 8)
                                     : c.output;
        // An input that does not open leaves the output alone.
        if (std::filesystem::exists(file)) {
            EXPECT_TRUE(jt_test::same_bytes(read_file(file), in.substr(0, c.written)));
        } else {
            EXPECT_EQ(c.status, 1);
        }
        // A run that moved nothing prints no report (a short write counts nothing).
        EXPECT_EQ(contains(r.err, "records in"), c.report) << r.err;
    }
}

// Device error numbers as results of a side: -1 (status 1), 0 (the block is filled), -3 or -4,
// and -7 for a job that met the end. A full output is a failed write (-4) of any output.
TEST(CopyLoop, MappingsOfDeviceErrors) {
    struct Case {
        int32_t eno;
        int read_result, read_final_file, read_final_other, write_file, write_other, job;
    };
    const Case cases[] = {
        {VERR_DEV_NO_SUCH_DEVICE, -1, -1, -1, -1, -1, -1},
        {VERR_FILE_NOT_FOUND, -1, -1, -1, -1, -1, -1},
        {VERR_IO_CRC, 0, -1, -3, -1, -4, -1},
        {VERR_DEV_IO_ERROR, 0, -1, -3, -1, -4, -1},
        {VERR_NOT_IMPLEMENTED, -3, -1, -1, -1, -1, -3},
        {VERR_NO_MEMORY, -3, -1, -3, -1, -1, -3},
        {VERR_DISK_FULL, -3, -1, -3, -4, -4, -3},
        {VERR_FILE_TOO_BIG, -3, -1, -3, -4, -4, -3},
        {VERR_EOF, -3, -1, -3, -1, -4, -7},
        {VERR_ACCESS_DENIED, -3, -1, -3, -1, -4, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eno);
        EXPECT_EQ(dd_read_err_result(c.eno), c.read_result);
        EXPECT_EQ(dd_read_err_final(URL_PROTO_FILE, c.eno), c.read_final_file);
        EXPECT_EQ(dd_read_err_final(URL_PROTO_JTP, c.eno), c.read_final_other);
        EXPECT_EQ(dd_write_err_result(URL_PROTO_FILE, c.eno), c.write_file);
        EXPECT_EQ(dd_write_err_result(URL_PROTO_HTTP, c.eno), c.write_other);
        EXPECT_EQ(dd_job_err_result(c.eno), c.job);
    }
}

// A failure after data was written reopens both devices and goes on from the failed block;
// a failure that stays makes retry_open further attempts.
TEST(CopyLoop, RetriesReopenBothDevices) {
    ScratchDir d;
    const std::string in = jt_test::random_string(5 * 4096, 4);
    write_file(d / "in", in);
    const std::vector<std::string> retry = {"bs=4096", "retry_open=1", "retry_delay_seconds=1"};
    {
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {"if=" + fault(d / "in", "fail_read=9000:-38&max_hits=1"),
                                         "of=" + fault(d / "out", "")};
        args.insert(args.end(), retry.begin(), retry.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in));
        EXPECT_EQ(jt_test::fault_bd_opens(), 4);  // both sides, twice
        EXPECT_EQ(count_of(r.err, " error: injected fault at offset=9000"), 1) << r.err;
        EXPECT_TRUE(contains(r.err, "5+0 records in\n5+0 records out\n")) << r.err;
    }
    {
        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {"if=" + fault(d / "in", "fail_read=9000:-38"),
                                         "of=" + d / "out2"};
        args.insert(args.end(), retry.begin(), retry.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(jt_test::fault_bd_hits(), 2);
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out2"), in.substr(0, 8192)));
    }
}

// A retry into an image that starts again from its beginning (EWF) fills what it fills
// afresh: a sector that fails in both attempts is on the record once, one that reads in the
// second attempt is not on it at all, and the bad bytes are those of the last attempt.
TEST(CopyLoop, ARewoundCopyFillsAfresh) {
    ScratchDir d;
    const std::string in = jt_test::random_string(3 << 20, 21);
    write_file(d / "in", in);
    // The faults one walk of the block with the bad sector injects.
    jt_test::fault_bd_reset_hits();
    auto once = dd_run_args({"if=" + fault(d / "in", "fail_read=9000"), "of=/dev/null", "bs=64k"});
    ASSERT_EQ(once.status, 0) << once.err;
    const int64_t walk = jt_test::fault_bd_hits();
    struct Case {
        const char *name;
        int64_t max_hits;  // the walk, the failure that ends the attempt (and the walk again)
        bool filled;
    };
    const Case cases[] = {
        {"the sector fails in both attempts", 2 * walk + 1, true},
        {"the sector reads in the second attempt", walk + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d / "x.E01");
        jt_test::fault_bd_reset_hits();
        auto r =
            dd_run_args({"if=" + fault(d / "in", "fail_read=9000,2000000:-38&max_hits=" +
                                                     std::to_string(c.max_hits)),
                         "of=" + d / "x.E01", "bs=64k", "retry_open=1", "retry_delay_seconds=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, " error: injected fault at offset=2000000"), 1) << r.err;
        EXPECT_EQ(count_of(r.err, "\nfilled "), c.filled ? 1 : 0) << r.err;
        if (c.filled) {
            EXPECT_TRUE(contains(r.err, "\nfilled 1 range at output offset+length: 8704+512\n"))
                << r.err;
            EXPECT_TRUE(contains(r.err, " copied, bad_bytes: 512 (")) << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, "bad_bytes")) << r.err;
        }
    }
}

// A write that fails inside a re-blocked input block: the retry goes back to the block's
// start, so nothing is written twice, nothing is skipped, and the running digest and the
// record counts are those of a clean copy; also when bytes wait in the output buffer across
// input blocks, and under conv=swab with a pair split between two odd-sized blocks.
TEST(CopyLoop, RetryInsideAReblockedBlockGoesBackToItsStart) {
    struct Case {
        const char *ibs;
        const char *obs;
        int64_t fail_at;
        const char *conv;
    };
    const Case cases[] = {
        {"65536", "4096", 65536 + 3 * 4096 + 10, ""},
        {"6000", "4096", 4 * 4096 + 1, ""},
        {"4097", "4097", 3 * 4097 + 100, "conv=swab"},
        {"6001", "4096", 4 * 4096 + 1, "conv=swab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ibs) + "/" + c.obs + " " + c.conv);
        ScratchDir d;
        const std::string in = jt_test::random_string(4 * 65536 + 777, 5);
        write_file(d / "in", in);
        std::vector<std::string> common = {"ibs=" + std::string(c.ibs), "obs=" + std::string(c.obs),
                                           "status=md5", "retry_open=1", "retry_delay_seconds=1"};
        if (c.conv[0] != '\0') common.push_back(c.conv);
        std::vector<std::string> clean_args = {"if=" + d / "in", "of=" + d / "clean"};
        clean_args.insert(clean_args.end(), common.begin(), common.end());
        auto clean = dd_run_args(clean_args);
        ASSERT_EQ(clean.status, 0) << clean.err;
        if (std::string(c.conv) != "conv=swab") {
            ASSERT_TRUE(jt_test::same_bytes(read_file(d / "clean"), in));
        }

        jt_test::fault_bd_reset_hits();
        std::vector<std::string> args = {
            "if=" + d / "in", "of=" + fault(d / "out", "fail_write=" + std::to_string(c.fail_at) +
                                                           ":-38&max_hits=1")};
        args.insert(args.end(), common.begin(), common.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jt_test::fault_bd_hits(), 1);
        EXPECT_EQ(count_of(r.err, "(status 4), next attempt in 1s\n"), 1) << r.err;
        EXPECT_TRUE(contains(r.err, "retry=1: writing [fault://")) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), read_file(d / "clean")));
        const std::string md5 =
            jt_test::first_word(jt_test::peer_output("md5sum '" + d / "clean" + "'"));
        EXPECT_EQ(jt_test::plain(r.out), "MD5: " + md5 + "\n");
        EXPECT_EQ(records(r.err), records(clean.err));
        EXPECT_NE(records(r.err), "");
    }
}

// A stop ends the run with -8 wherever the worker waits: between blocks of a slow device,
// inside a bad-sector walk and inside a cooling pause. The report shows what was done.
TEST(CopyLoop, StopEndsTheRunWherever) {
    ScratchDir d;
    const std::string in = jt_test::random_string(64 * 4096, 6);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        void (*edit)(dd_options &);
    };
    const Case cases[] = {
        {"between blocks", {"if=" + fault(d / "in", "delay_ms=20"), "bs=4096"}, nullptr},
        {"in a bad-sector walk",
         {"if=" + fault(d / "in", "fail_read=70000&delay_ms=50"), "bs=65536", "conv=bad_read",
          "bad_skip_sectors=1"},
         nullptr},
        // Reads of 2 ms each: the work period of 1 ms is over after the first block, however
        // fast the machine.
        {"in a cooling pause",
         {"if=" + fault(d / "in", "delay_ms=2"), "bs=4096"},
         [](dd_options &o) {
             o.cool_down_work_ms = 1;
             o.cool_down_rest_ms = 60000;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("of=" + d / "out");
        // The wait for the first bytes looks at this file: none of a case before may count.
        std::filesystem::remove(d / "out");
        const auto t0 = std::chrono::steady_clock::now();
        // The first block is out, then the run is well inside what the case waits in.
        auto r = dd_run_args(args, c.edit,
                             [&](dd_ctx *ctx) { stop_once_written(ctx, d / "out", 1, 300); });
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        const std::string out = read_file(d / "out");
        EXPECT_GT(out.size(), 0u);
        EXPECT_LT(out.size(), in.size());
        EXPECT_TRUE(jt_test::same_bytes(out, in.substr(0, out.size())));
        EXPECT_TRUE(contains(r.err, " bytes (")) << r.err;
    }
}

// A report asked for mid-run shows the counters and the run goes on; only the final report
// has the digest and the end's verdicts.
TEST(CopyLoop, ReportAskedMidRunShowsCountersOnly) {
    ScratchDir d;
    const std::string in = jt_test::random_string(40 * 4096, 7);
    write_file(d / "in", in);
    auto r = dd_run_args({"if=" + fault(d / "in", "delay_ms=10"), "of=" + d / "out", "bs=4096",
                          "status=md5", "count=40"},
                         nullptr, [](dd_ctx *ctx) {
                             sleep_ms(150);
                             dd_request_report(ctx);
                         });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in));
    EXPECT_EQ(count_of(r.err, "records in"), 2) << r.err;
    EXPECT_EQ(count_of(r.out, "MD5: "), 1) << r.out;
    EXPECT_EQ(count_of(r.err, "need_bytes"), 0) << r.err;
    // The report mid-run came before the end.
    EXPECT_LT(r.err.find(" records in"), r.err.find("40+0 records in\n40+0 records out\n"))
        << r.err;
}

// The end of a copy: a complete one (also one of unknown length that met its input's end)
// tells the output to finish; an output that does not know the request is no failure, a
// finish or a close that fails is a failed write; a copy that fell short or was stopped is
// never finished.
TEST(CopyEnd, FinishAndCloseOfTheOutput) {
    ScratchDir d;
    const std::string in = jt_test::random_string(5 * 4096 + 100, 9);
    write_file(d / "in", in);
    write_file(d / "disk", std::string(4 * 4096, 'x'));
    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string input;
        std::string output;
        std::vector<std::string> more;
        int status;
        int64_t finishes;
        const char *message;
    };
    const Case cases[] = {
        {"complete, the output knows no finish",
         d / "in",
         fault(d / "o1", "finish=-37"),
         {},
         0,
         1,
         "5+1 records out"},
        {"complete, the finish fails",
         d / "in",
         fault(d / "o2", "finish=-1"),
         {},
         4,
         1,
         "finish ["},
        {"complete, the close fails",
         d / "in",
         fault(d / "o3", "fail_close=1"),
         {},
         4,
         1,
         "close file "},
        {"a pipe to its end", d / "pipe", fault(d / "o4", ""), {}, 0, 1, "5+1 records in"},
        {"a pipe cut by count",
         d / "pipe",
         fault(d / "o5", ""),
         {"count=2"},
         0,
         1,
         "2+0 records in"},
        // What does not fit a disk is a failed write, whether the input's size shows it or a
        // read past the disk's end finds more.
        {"a disk too small",
         d / "in",
         fault(d / "disk", "dev_type=5"),
         {},
         4,
         0,
         "error: No space left on device"},
        {"a pipe into a disk too small",
         d / "pipe",
         fault(d / "disk", "dev_type=5"),
         {},
         4,
         0,
         "disk?dev_type=5] offset=16384 error: No space left on device\n"},
        {"a pipe cut by count to what the disk holds",
         d / "pipe",
         fault(d / "disk", "dev_type=5"),
         {"count=4"},
         0,
         1,
         "4+0 records out"},
        {"stopped", fault(d / "in", "delay_ms=100"), fault(d / "o6", ""), {}, 8, 0, "records in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::fault_bd_reset_hits();
        // The pipe's writer stops at a closed reader (count=2), never blocks the test.
        std::thread feeder;
        const auto old_pipe = signal(SIGPIPE, SIG_IGN);
        if (c.input == d / "pipe")
            feeder = std::thread([&] {
                FILE *f = fopen((d / "pipe").c_str(), "w");
                if (f == nullptr) return;
                fwrite(in.data(), 1, in.size(), f);
                fclose(f);
            });
        std::vector<std::string> args = {"if=" + c.input, "of=" + c.output, "bs=4096",
                                         "conv=noerror"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const bool stop = contains(c.input, "delay_ms");
        auto r = dd_run_args(args, nullptr, [&](dd_ctx *ctx) {
            if (stop) stop_once_written(ctx, d / "o6", 1);
        });
        if (feeder.joinable()) feeder.join();
        signal(SIGPIPE, old_pipe);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(jt_test::fault_bd_finishes(), c.finishes);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

// Direct i/o takes whole sectors only. The last block of a file that is not whole sectors is
// read by asking up to the sector's end and written without direct i/o; the copy is whole.
TEST(CopyLoop, DirectIoWithAShortLastBlock) {
    // The build tree lies on a disk file system (the scratch root may be a tmpfs).
    ScratchDir d(JT_BINARY_DIR);
    const std::string in = jt_test::random_string(3 * 4096 + 1000, 8);
    write_file(d / "in", in);
    for (const char *flag : {"oflag=direct", "iflag=direct", "iflag=direct,oflag=direct"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args = {"if=" + d / "in", "of=" + d / "out", "bs=4096"};
        const std::string f = flag;
        const size_t comma = f.find(',');
        args.push_back(f.substr(0, comma));
        if (comma != std::string::npos) args.push_back(f.substr(comma + 1));
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(jt_test::same_bytes(read_file(d / "out"), in));
        EXPECT_TRUE(contains(r.err, "3+1 records in\n3+1 records out\n")) << r.err;
    }
}

}  // namespace
