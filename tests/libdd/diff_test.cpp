// The two-sided modes run in the test's process: diff verdicts, difference lists and exit
// statuses over small files (16 KiB steps of 4 KiB digest blocks, so a 50 KB file takes
// several steps and a short last one), sync bringing outputs of every shape up to date, and
// the paths that must never take a step as equal without comparing it: swapped blocks, a
// hashing failure of the media, digests without per-block lists.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dd_run.h"
#include "libdd/mode.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"

namespace {

using jt_test::contains;
using jt_test::dd_run_args;
using jt_test::DdResult;
using jt_test::read_file;
using jt_test::same_bytes;
using jt_test::ScratchDir;
using jt_test::write_file;

constexpr size_t kBlock = 4096;  // mbs of every run here
const std::vector<std::string> kSmall = {"bs=16k", "mbs=4096", "bs_count=4"};

// The run's operands: the sides, hash_mode and the like (pre), the mode, the small sizes and
// the case's own (more). Their order does not matter.
std::vector<std::string> args_of(const std::string &in, const std::string &out,
                                 std::vector<std::string> mode,
                                 const std::vector<std::string> &more = {},
                                 const std::vector<std::string> &pre = {}) {
    std::vector<std::string> a{"if=" + in, "of=" + out};
    a.insert(a.end(), pre.begin(), pre.end());
    a.insert(a.end(), mode.begin(), mode.end());
    a.insert(a.end(), kSmall.begin(), kSmall.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The lines after "Offsets:" up to the summary line.
std::vector<std::string> offset_lines(const std::string &coloured) {
    const std::string out = jt_test::plain(coloured);
    std::vector<std::string> lines;
    const size_t start = out.find("Offsets:\n");
    if (start == std::string::npos) return lines;
    size_t pos = start + 9;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        if (contains(line, "Show,")) break;
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

std::string swap_blocks(std::string s, size_t a, size_t b) {
    std::string tmp = s.substr(a * kBlock, kBlock);
    s.replace(a * kBlock, kBlock, s.substr(b * kBlock, kBlock));
    s.replace(b * kBlock, kBlock, tmp);
    return s;
}

const std::string &base() {
    static const std::string b = jt_test::random_string(50000, 7);
    return b;
}

std::string with_bytes(std::string s, const std::vector<size_t> &at) {
    for (size_t i : at) s[i] = static_cast<char>(~s[i]);
    return s;
}

// Verdicts, statuses and the listed differences of every diff mode.
TEST(Diff, VerdictsStatusesAndOffsets) {
    struct Case {
        const char *name;
        std::string in, out;
        std::vector<std::string> mode;
        int status;
        const char *verdict;
        std::vector<std::string> offsets;
    };
    const std::string &b = base();
    const std::vector<std::string> bs{"diff_mode=bs"}, byte{"diff_mode=byte"}, bin{"diff_mode=bin"};
    auto byte_line = [&](size_t at, const std::string &out) {
        char line[64];
        snprintf(line, sizeof(line), "0x%zx:\t %02x %02x", at, static_cast<uint8_t>(b[at]),
                 static_cast<uint8_t>(out[at]));
        return std::string(line);
    };
    const std::string three = with_bytes(b, {20000, 20001, 20479});
    const std::string last = with_bytes(b, {49999});
    const Case cases[] = {
        {"identical by block", b, b, bs, 0, "diff_same=[YES]", {}},
        {"identical by byte", b, b, byte, 0, "diff_same=[YES]", {}},
        {"identical bin", b, b, bin, 0, "diff_same=[YES]", {}},
        {"one block",
         b,
         with_bytes(b, {5 * kBlock + 17}),
         bs,
         5,
         "diff_same=[NO not same!!!]",
         {"0x5000"}},
        {"short last block", b, last, bs, 5, "diff_same=[NO not same!!!]", {"0xc000"}},
        {"three bytes by byte",
         b,
         three,
         byte,
         5,
         "diff_same=[NO not same!!!]",
         {byte_line(20000, three), byte_line(20001, three), byte_line(20479, three)}},
        {"three bytes bin",
         b,
         three,
         bin,
         5,
         "diff_same=[NO not same!!!]",
         {byte_line(20000, three), byte_line(20001, three), byte_line(20479, three)}},
        // Two blocks swapped within one step keep every column sum of the step.
        {"swapped blocks",
         b,
         swap_blocks(b, 4, 6),
         bs,
         5,
         "diff_same=[NO not same!!!]",
         {"0x4000", "0x6000"}},
        {"input longer", b, b.substr(0, 30000), bs, 6, "diff_same=[Unequal length]", {}},
        {"output longer", b.substr(0, 30000), b, byte, 6, "diff_same=[Unequal length]", {}},
        {"output longer bin", b.substr(0, 30000), b, bin, 6, "diff_same=[Unequal length]", {}},
        {"both empty", "", "", bs, 0, "diff_same=[YES]", {}},
        {"input empty", "", b, bs, 6, "diff_same=[Unequal length]", {}},
        {"output empty bin", b, "", bin, 6, "diff_same=[Unequal length]", {}},
    };
    ScratchDir d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "in", c.in);
        write_file(d / "out", c.out);
        const DdResult r = dd_run_args(args_of(d / "in", d / "out", c.mode));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(jt_test::plain(r.out), std::string(c.verdict) + "\n")) << r.out;
        EXPECT_EQ(offset_lines(r.out), c.offsets) << r.out;
        // The output of a diff is never changed.
        EXPECT_TRUE(same_bytes(read_file(d / "out"), c.out));
    }
}

// Only the first diff_max_count differences are listed; all of them are counted.
TEST(Diff, LimitListsTheFirstAndCountsAll) {
    ScratchDir d;
    const std::string &b = base();
    write_file(d / "in", b);
    write_file(d / "out", with_bytes(b, {100, 9000, 9001, 30000, 49000}));
    const DdResult r =
        dd_run_args(args_of(d / "in", d / "out", {"diff_mode=byte"}, {"diff_max_count=2"}));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(offset_lines(r.out).size(), 2u) << r.out;
    EXPECT_TRUE(contains(jt_test::plain(r.out), "2 Show, 5 (")) << r.out;
    EXPECT_TRUE(contains(jt_test::plain(r.out), "0x64:\t")) << r.out;
}

// A step whose hashing met a media error (once) is compared by its bytes: the difference in
// it is found, on either side, and the same range of equal sides compares equal.
TEST(Diff, HashingMediaErrorComparesTheBytes) {
    ScratchDir d;
    const std::string &b = base();
    write_file(d / "in", b);
    write_file(d / "out", with_bytes(b, {20000}));
    write_file(d / "same", b);
    struct Case {
        std::string in, out;
        int status;
    };
    const std::string fault = "?fail_read=20000:-254&max_hits=1";
    const Case cases[] = {
        {"fault://" + (d / "in") + fault, d / "out", 5},
        {d / "in", "fault://" + (d / "out") + "?fail_read=20000&max_hits=1", 5},
        {"fault://" + (d / "in") + fault, d / "same", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in + " " + c.out);
        jt_test::fault_bd_reset_hits();
        const DdResult r = dd_run_args(args_of(c.in, c.out, {"diff_mode=bs"}));
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        EXPECT_TRUE(contains(r.err, "bd_hash_cal [")) << r.err;
        if (c.status == 5) {
            EXPECT_EQ(offset_lines(r.out), std::vector<std::string>{"0x4000"});
        }
    }
}

// diff_mode=bin reads the next unit while it compares one: differences in every unit, a side
// that ends inside a unit, and a read that fails in a unit read ahead (of the input or of the
// output) give the verdicts and failures of unit-by-unit reading; a failed run waits for the
// read ahead before its devices close.
TEST(Diff, BinReadAheadKeepsEveryUnitsVerdict) {
    const std::string &b = base();  // 50000 bytes: three units of 16 KiB and a short one
    const std::string each = with_bytes(b, {0, 16384, 32768 + 5, 49999});
    auto line = [&](size_t at) {
        char text[64];
        snprintf(text, sizeof(text), "0x%zx:\t %02x %02x", at, static_cast<uint8_t>(b[at]),
                 static_cast<uint8_t>(each[at]));
        return std::string(text);
    };
    struct Case {
        const char *name;
        std::string out;
        const char *in_query, *out_query;
        int status;  // -1: a failed read, neither a verdict nor success
        std::vector<std::string> offsets;
        std::vector<std::string> more = {};
    };
    const Case cases[] = {
        {"a difference in every unit",
         each,
         "",
         "",
         5,
         {line(0), line(16384), line(32773), line(49999)}},
        {"input longer by units", b.substr(0, 20000), "", "", 6, {}},
        {"output longer inside the last unit", b + "tail", "", "", 6, {}},
        {"the input fails in a later unit", b, "?fail_read=40000", "", -1, {}},
        {"the output fails in a later unit", b, "", "?fail_read=33000", -1, {}},
        // The loop ends at the count with the next unit read ahead: the devices close after it.
        // (The output's reads are slow, so the one read ahead still runs when the loop ends.)
        {"count ends the run", each, "", "?delay_ms=100", 5, {line(0), line(16384)}, {"count=2"}},
    };
    ScratchDir d;
    write_file(d / "in", b);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "out", c.out);
        const auto side = [&](const char *name, const char *query) {
            return *query == '\0' ? d / name : "fault://" + (d / name) + query;
        };
        // conv=noerror: a failed read ends the run instead of being retried for a minute.
        std::vector<std::string> more = {"conv=noerror"};
        more.insert(more.end(), c.more.begin(), c.more.end());
        const DdResult r = dd_run_args(
            args_of(side("in", c.in_query), side("out", c.out_query), {"diff_mode=bin"}, more));
        if (c.status < 0) {
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_NE(r.status, 5) << r.err;
            EXPECT_NE(r.status, 6) << r.err;
            EXPECT_TRUE(contains(r.err, "offset=32768 ")) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(offset_lines(r.out), c.offsets) << r.out;
    }
}

// A range that cannot be read at all is no verdict: the run fails.
TEST(Diff, UnreadableRangeFailsTheRun) {
    ScratchDir d;
    write_file(d / "in", base());
    write_file(d / "out", base());
    const DdResult r = dd_run_args(args_of("fault://" + (d / "in") + "?fail_read=20000", d / "out",
                                           {"diff_mode=byte"}, {"conv=noerror"}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 5);
    EXPECT_FALSE(contains(r.out, "diff_same=[YES]")) << r.out;
}

// Sync leaves the output equal to the input whatever it held, writes only what differs, and
// reports what it checked and wrote.
TEST(Sync, OutputsOfEveryShapeEndEqual) {
    struct Case {
        const char *name;
        std::string in, out;
        int64_t synced;  // bytes written by the run, -1 not checked
        std::vector<std::string> more;
        std::vector<std::string> pre = {};
    };
    const std::string &b = base();
    const std::string big = jt_test::random_string(70000, 9);
    const std::vector<std::string> all_block_digests{"bs=128k", "bs_count=256", "mbs=512"};
    const Case cases[] = {
        {"identical", b, b, 0, {}},
        {"one block differs", b, with_bytes(b, {20000}), 4096, {}},
        {"two blocks differ", b, with_bytes(b, {100, 30000}), 8192, {}},
        {"swapped blocks", b, swap_blocks(b, 4, 6), 8192, {}},
        {"output longer", b, b + big, 0, {}},
        {"output shorter", b, b.substr(0, 20000), 30000, {}},
        {"output shorter and different", b, with_bytes(b.substr(0, 20000), {5}), 30000 + 4096, {}},
        {"output empty", b, "", 50000, {}},
        {"input empty", "", b, 0, {}},
        {"different throughout", b, big, -1, {}},
        // Whole-range digests only: the run still agrees on a per-block one.
        {"whole-range digest asked", b, with_bytes(b, {40000}), 4096, {}, {"hash_mode=md5"}},
        // Every per-block digest over many blocks per step: the lists of a step fit.
        {"all block digests",
         big,
         with_bytes(big, {1000, 69999}),
         512 + 368,
         all_block_digests,
         {"hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3"}},
    };
    ScratchDir d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "in", c.in);
        write_file(d / "out", c.out);
        const DdResult r =
            dd_run_args(args_of(d / "in", d / "out", {"sync_mode=auto"}, c.more, c.pre));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "out"), c.in));
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.err, m, std::regex("Check ([0-9]+) \\(.*\\) Sync ([0-9]+) ")))
            << r.err;
        EXPECT_EQ(std::stoll(m[1]), static_cast<int64_t>(c.in.size()));
        if (c.synced >= 0) {
            EXPECT_EQ(std::stoll(m[2]), c.synced) << r.err;
        }
    }
}

// skip=, seek= and count= are in the user's blocks whatever a step of digest blocks holds
// (bs_count x mbs, more or less than ibs), and a count that ends inside a step cuts it there:
// a diff compares, and a sync writes, exactly the range GNU dd would copy.
TEST(TwoSidedModes, SkipSeekAndCountKeepTheUsersBlocks) {
    ScratchDir d;
    const std::string in = jt_test::random_string(400000, 11);
    write_file(d / "in", in);
    // Differences at 100, 70000 (0x11170) and 300000.
    const std::string out = with_bytes(in, {100, 70000, 300000});
    write_file(d / "out", out);
    struct Case {
        std::vector<std::string> ops;
        int status;
        std::vector<std::string> offsets;
        int64_t bytes;  // compared
    };
    char at70000[32];
    snprintf(at70000, sizeof(at70000), "0x11170:\t %02x %02x", static_cast<uint8_t>(in[70000]),
             static_cast<uint8_t>(out[70000]));
    const Case cases[] = {
        {{"diff_mode=bin", "bs=64k", "skip=1", "seek=1", "count=1"}, 5, {at70000}, 65536},
        {{"diff_mode=byte", "bs=64k", "mbs=4k", "skip=1", "seek=1", "count=1"},
         5,
         {at70000},
         65536},
        {{"diff_mode=bs", "bs=64k", "mbs=512", "skip=1", "seek=1", "count=1"},
         5,
         {"0x11000"},
         65536},
        {{"diff_mode=bs", "bs=64k", "mbs=512", "skip=2", "seek=2", "count=2"}, 0, {}, 131072},
        // Steps of 128 KiB: count=17 ends at 69632, before the difference; count=18 after it.
        {{"diff_mode=bs", "bs=4k", "mbs=4k", "bs_count=32", "count=17"}, 5, {"0x0"}, 69632},
        {{"diff_mode=bs", "bs=4k", "mbs=4k", "bs_count=32", "count=18"},
         5,
         {"0x0", "0x11000"},
         73728},
        // Steps of 12 KiB, shorter than ibs: every block of the count is compared.
        {{"diff_mode=bs", "bs=64k", "mbs=4k", "bs_count=3", "skip=1", "seek=1", "count=5"},
         5,
         {"0x11000", "0x49000"},
         327680},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ops[0] + " " + c.ops.back());
        std::vector<std::string> args{"if=" + d / "in", "of=" + d / "out"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        const DdResult r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> lines = offset_lines(r.out);
        for (std::string &l : lines) l = jt_test::plain(l);
        EXPECT_EQ(lines, c.offsets) << r.out;
        EXPECT_TRUE(contains(r.err, "\n" + std::to_string(c.bytes) + " bytes (")) << r.err;
    }

    // Syncs of two 64 KiB blocks in steps of 12 KiB: the range dd copies is brought up to
    // date, the differences before and after it stay.
    const DdResult r = dd_run_args({"if=" + d / "in", "of=" + d / "out", "sync_mode=auto", "bs=64k",
                                    "mbs=4k", "bs_count=3", "skip=2", "seek=2", "count=2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Check 131072 (128.0K) Sync 0 (0) Bytes")) << r.err;
    const DdResult r2 =
        dd_run_args({"if=" + d / "in", "of=" + d / "out", "sync_mode=auto", "bs=64k", "mbs=4k",
                     "bs_count=3", "skip=4", "seek=4", "count=2"});
    EXPECT_EQ(r2.status, 0) << r2.err;
    EXPECT_TRUE(contains(r2.err, "Check 131072 (128.0K) Sync 4096 (4.0K) Bytes")) << r2.err;
    write_file(d / "want", out);
    jt_test::peer_output("dd if='" + d / "in" + "' of='" + d / "want" +
                         "' bs=64k skip=4 seek=4 count=2 conv=notrunc status=none");
    EXPECT_TRUE(same_bytes(read_file(d / "out"), read_file(d / "want")));
}

// conv=fsync holds for every write of a sync as for a copy's: the rewritten blocks, the tail
// the output lacked are synced, and a sync that
// writes nothing, or runs without conv=fsync, syncs nothing.
TEST(Sync, ConvFsyncSyncsItsWrites) {
    ScratchDir d;
    const std::string &b = base();
    struct Case {
        const char *name;
        std::string out;
        std::vector<std::string> more;
        bool syncs;
    };
    const Case cases[] = {
        {"blocks rewritten", with_bytes(b, {100, 30000}), {"conv=fsync"}, true},
        {"the tail copied", b.substr(0, 20000), {"conv=fsync"}, true},
        {"nothing to write", b, {"conv=fsync"}, false},
        {"without conv=fsync", with_bytes(b, {100, 30000}), {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "in", b);
        write_file(d / "out", c.out);
        jt_test::fault_bd_reset_hits();
        const DdResult r = dd_run_args(
            args_of(d / "in", jt_test::fault(d / "out", ""), {"sync_mode=auto"}, c.more));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "out"), b));
        EXPECT_EQ(jt_test::fault_bd_syncs() > 0, c.syncs) << jt_test::fault_bd_syncs();
    }
}

// Devices that cannot take chained requests get the differing ranges one by one.
TEST(Sync, UnchainedDevicesAndHashingFailures) {
    ScratchDir d;
    const std::string &b = base();
    const std::string out = with_bytes(b, {100, 20000, 45000});
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"fault://" + (d / "in"), "fault://" + (d / "out")},
        // The output's hashing fails once on the media: that step is compared and written
        // by its bytes.
        {d / "in", "fault://" + (d / "out") + "?fail_read=20000:-254&max_hits=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        write_file(d / "in", b);
        write_file(d / "out", out);
        jt_test::fault_bd_reset_hits();
        const DdResult r = dd_run_args(args_of(c.in, c.out, {"sync_mode=auto"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "out"), b));
    }
}

// A write that fails ends the sync as a failure, never as a synchronised output.
TEST(Sync, FailedWriteFailsTheRun) {
    ScratchDir d;
    write_file(d / "in", base());
    write_file(d / "out", with_bytes(base(), {20000}));
    const DdResult r = dd_run_args(args_of(d / "in", "fault://" + (d / "out") + "?fail_write=20000",
                                           {"sync_mode=auto"}, {"conv=noerror"}));
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "error")) << r.err;
}

// The per-block lists come from the devices (a remote server's too): only lists of the
// expected form are compared; anything else is refused, so the step is compared by its bytes.
TEST(DiffLists, CompareAndRefuse) {
    struct Case {
        const char *name;
        const char *a, *b;
        int64_t blocks;
        int ret;
        std::vector<uint8_t> differs;
    };
    const Case cases[] = {
        {"equal", "pxxh3 aa|bb|cc", "pxxh3 aa|bb|cc", 3, 0, {0, 0, 0}},
        {"one differs", "pxxh3 aa|bb|cc", "pxxh3 aa|bx|cc", 3, 0, {0, 1, 0}},
        {"swapped", "pxxh3 aa|bb|cc", "pxxh3 cc|bb|aa", 3, 0, {1, 0, 1}},
        {"differs in the second line only",
         "pmd5 11|22\npxxh3 aa|bb",
         "pmd5 11|22\npxxh3 aa|bc",
         2,
         0,
         {0, 1}},
        {"one block", "psha1 ab", "psha1 ac", 1, 0, {1}},
        {"digest lengths differ", "pxxh3 aa|bb", "pxxh3 aa|bbb", 2, 0, {0, 1}},
        {"too few on both", "pxxh3 aa|bb", "pxxh3 aa|bb", 3, -1, {}},
        {"too many on both", "pxxh3 aa|bb|cc", "pxxh3 aa|bb|cc", 2, -1, {}},
        {"counts differ", "pxxh3 aa|bb", "pxxh3 aa|bb|cc", 2, -1, {}},
        {"names differ", "pxxh3 aa|bb", "pmd5 aa|bb", 2, -1, {}},
        {"no blank", "pxxh3", "pxxh3", 1, -1, {}},
        {"empty lists", "", "", 1, -1, {}},
        {"one side empty", "pxxh3 aa", "", 1, -1, {}},
        {"an empty item", "pxxh3 aa||cc", "pxxh3 aa||cc", 3, -1, {}},
        {"a trailing separator", "pxxh3 aa|", "pxxh3 aa|", 1, -1, {}},
        {"an extra line on one side", "pxxh3 aa\npmd5 bb", "pxxh3 aa", 1, -1, {}},
        {"lines end apart", "pxxh3 aa\n", "pxxh3 aa|", 1, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> differs(static_cast<size_t>(c.blocks), 9);
        EXPECT_EQ(dd_diff_lists_compare(c.a, c.b, c.blocks, differs.data()), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(differs, c.differs);
        }
    }
}

// A stop during a step ends the run with status 8 and leaves no task running on the devices.
TEST(Diff, StopDuringAStep) {
    ScratchDir d;
    write_file(d / "in", base());
    write_file(d / "out", base());
    const DdResult r = dd_run_args(
        args_of("fault://" + (d / "in") + "?delay_ms=5000", d / "out", {"diff_mode=bs"}), nullptr,
        [](dd_ctx *ctx) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            dd_stop(ctx);
        });
    EXPECT_EQ(r.status, 8) << r.err;
}

}  // namespace
