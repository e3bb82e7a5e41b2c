// Device set-up of a run in the process: what a fixed-size output takes, resume, the query
// keys an image writer reads, the refusals of dd_work and of the set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd_run.h"
#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"

namespace {

using jt_test::contains;
using jt_test::dd_run_args;
using jt_test::read_file;
using jt_test::same_bytes;
using jt_test::ScratchDir;
using jt_test::write_file;

// An input whose file changed and now ends before the bytes copied from it (an SCP server
// pads a file cut short while it is sent with zeros): the output keeps none of the bytes past
// that end, so that a later conv=resume does not take them for the file's. Only bytes this run
// wrote at the end of a plain file go; an output that keeps them is said to, and where. The
// closing line and the records count only the bytes up to that end.
TEST(DeviceSetUp, TheOutputKeepsNothingPastTheEndOfAChangedInput) {
    ScratchDir d;
    const std::string in = jt_test::random_string(20000, 71);
    write_file(d / "in", in);
    const std::string longer = jt_test::random_string(30000, 72);
    struct Case {
        const char *name;
        std::string shrink;  // the input's size once its file changed
        std::vector<std::string> more;
        std::string before;  // the output before the run
        std::string after;   // and after it
        std::string said;    // what the run says of the output
        std::string counts;  // the records and the closing line
    };
    const std::string cut = "[" + d / "out" + "] cut back to ";
    const std::string kept = "[" + d / "out" + "] holds bytes read past its end from offset ";
    const Case cases[] = {
        {"cut back to the new end",
         "9000",
         {},
         "",
         in.substr(0, 9000),
         cut + "9000 bytes\n",
         "2+1 records in\n2+1 records out\n9000 bytes ("},
        {"with seek=",
         "9000",
         {"seek=1"},
         longer,
         longer.substr(0, 4096) + in.substr(0, 9000),
         cut + "13096 bytes\n",
         "2+1 records in\n2+1 records out\n9000 bytes ("},
        {"a new end past what was copied",
         "18000",
         {},
         "",
         in.substr(0, 16384),
         "",
         "4+0 records in\n4+0 records out\n16384 bytes ("},
        {"ibs=4096 obs=1000",
         "9000",
         {"ibs=4096", "obs=1000"},
         "",
         in.substr(0, 9000),
         cut + "9000 bytes\n",
         "2+1 records in\n9+0 records out\n9000 bytes ("},
        {"notrunc over a longer output: nothing goes",
         "9000",
         {"conv=notrunc"},
         longer,
         in.substr(0, 16384) + longer.substr(16384),
         kept + "9000 to 16384\n",
         "2+1 records in\n2+1 records out\n9000 bytes ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "out", c.before);
        std::vector<std::string> args = {
            "if=" + jt_test::fault(d / "in", "fail_read=16384:-153&shrink=" + c.shrink),
            "of=" + d / "out", "bs=4096", "retry_delay_seconds=1"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, "is not the file opened: no retry")) << r.err;
        EXPECT_FALSE(contains(r.err, "retry=")) << r.err;
        if (c.said.empty()) {
            EXPECT_FALSE(contains(r.err, cut) || contains(r.err, kept)) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        }
        EXPECT_TRUE(contains(r.err, c.counts)) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "out"), c.after));
    }
}

// A disk takes no more than it holds: a copy that fits ends with 0, one that does not stops
// at the disk's end and ends with 4 (a failed write), saying that the output has no room and
// where, with no retry.
TEST(DeviceSetUp, AFixedSizeOutputTakesWhatFits) {
    struct Case {
        const char *name;
        size_t in_size;
        std::vector<std::string> more;
        int status;
        size_t copied;       // bytes of the input at the start of the disk (after seek)
        size_t seek;         // bytes
        const char *report;  // part of the report
    };
    const Case cases[] = {
        {"input smaller than the disk", 10000, {}, 0, 10000, 0, "2+1 records in"},
        {"input larger than the disk",
         20000,
         {},
         4,
         16384,
         0,
         "] offset=16384 error: No space left on device\n"},
        {"count within the disk", 20000, {"count=2"}, 0, 8192, 0, "2+0 records in"},
        {"seek leaves less room",
         10000,
         {"seek=2"},
         4,
         8192,
         8192,
         "] offset=16384 error: No space left on device\n"},
        {"seek past the disk's end",
         10000,
         {"seek=5"},
         4,
         0,
         16384,
         "] offset=20480 error: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        const std::string in = jt_test::random_string(c.in_size, 11);
        const std::string disk = jt_test::random_string(16384, 12);
        write_file(d / "in", in);
        write_file(d / "disk", disk);
        std::vector<std::string> args = {
            "if=" + d / "in", "of=fault://" + d / "disk" + "?dev_type=5", "bs=4096", "retry=3"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.report)) << r.err;
        EXPECT_FALSE(contains(r.err, "retry=")) << r.err;
        std::string want = disk;
        want.replace(c.seek, c.copied, in.substr(0, c.copied));
        EXPECT_TRUE(same_bytes(read_file(d / "disk"), want));
    }
}

// conv=resume goes on at the output's end; an output as long as the input has nothing to
// take, a longer one is an error.
TEST(DeviceSetUp, ResumeContinuesAtTheOutputsEnd) {
    struct Case {
        const char *name;
        size_t out_size;
        int status;
        const char *report;
    };
    const Case cases[] = {
        {"half done", 12288, 0, "3+1 records in"},
        {"nothing done", 0, 0, "6+1 records in"},
        {"all done", 26000, 7, "skip=26000 size=26000 error: no data to copy\n"},
        {"output longer than the input", 30000, 7, "error: offset is larger than file size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        const std::string in = jt_test::random_string(26000, 13);
        write_file(d / "in", in);
        const std::string old = c.out_size <= in.size()
                                    ? in.substr(0, c.out_size)
                                    : in + std::string(c.out_size - in.size(), 'x');
        write_file(d / "out", old);
        auto r = dd_run_args({"if=" + d / "in", "of=" + d / "out", "bs=4096", "conv=resume"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.report)) << r.err;
        EXPECT_TRUE(same_bytes(read_file(d / "out"), c.status == 0 ? in : old));
        if (c.status == 7) {
            EXPECT_TRUE(contains(r.err, "\n0 bytes (0) copied, [")) << r.err;
        }
    }
}

// conv=resume finishes the copy that the same operands without it make, as dd makes it in one
// run: the output goes on at its end, the input as far past skip= as the output is past seek=,
// and count= bounds the whole copy, the records already in the output included (with ibs and
// obs apart too). Each partial output is made by a first run with other operands.
TEST(DeviceSetUp, ResumeFinishesTheCopyOfTheSameOperands) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(1000000, 15));
    struct Case {
        std::vector<std::string> first;  // makes the partial output
        std::vector<std::string> args;   // the copy that is resumed, and dd's reference
    };
    const Case cases[] = {
        {{"bs=64k", "skip=10", "count=5"}, {"bs=64k", "skip=10"}},
        {{"bs=64k", "seek=10", "count=5"}, {"bs=64k", "seek=10"}},
        {{"bs=64k", "count=3"}, {"bs=64k", "count=10"}},
        {{"bs=64k", "skip=2", "seek=3", "count=4"}, {"bs=64k", "skip=2", "seek=3", "count=9"}},
        {{"ibs=5000", "obs=3000", "skip=3", "seek=4", "count=7"},
         {"ibs=5000", "obs=3000", "skip=3", "seek=4", "count=20"}},
        {{"ibs=1000", "obs=4096", "iflag=skip_bytes", "skip=777", "count=50"},
         {"ibs=1000", "obs=4096", "iflag=skip_bytes", "skip=777"}},
    };
    std::vector<std::vector<std::string>> dd_runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        dd_runs.push_back(cases[i].args);
        dd_runs.back().push_back("if=" + d / "in");
        dd_runs.back().push_back("of=" + d / ("dd" + std::to_string(i)));
    }
    const auto dd = jt_test::run_cmds("/usr/bin/dd", dd_runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        ASSERT_EQ(dd[i].status, 0) << dd[i].err;
        const std::string out = d / ("jt" + std::to_string(i));
        std::vector<std::string> first = c.first;
        first.insert(first.end(), {"if=" + d / "in", "of=" + out});
        ASSERT_EQ(dd_run_args(first).status, 0);
        std::vector<std::string> resume = c.args;
        resume.insert(resume.end(), {"if=" + d / "in", "of=" + out, "conv=resume"});
        auto r = dd_run_args(resume);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(out), read_file(d / ("dd" + std::to_string(i)))));
    }
}

// What conv=resume refuses, before it writes anything: an output that ends before seek= (it
// cannot hold any part of this copy), a copy whose count= the output already holds (nothing to
// copy), and a device of fixed size, whose end says nothing of how far a copy got.
TEST(DeviceSetUp, ResumeRefusals) {
    ScratchDir d;
    const std::string in = jt_test::random_string(100000, 16);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        std::string out;  // the output's operand (its file holds old before the run)
        std::string old;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string disk = "fault://" + d / "disk" + "?dev_type=5";
    const Case cases[] = {
        {"an output shorter than seek=",
         d / "short",
         std::string(1500, 's'),
         {"bs=1000", "seek=2"},
         1,
         "conv=resume [" + d / "short" +
             "] size=1500 seek offset=2000 error: the output ends before the copy's start\n"},
        {"count= already done",
         d / "done",
         in.substr(0, 5000),
         {"bs=1000", "count=5"},
         7,
         "file [" + d / "done" + "] count=5 error: no data to copy\n"},
        {"a device",
         disk,
         std::string(50000, 'd'),
         {"bs=1000"},
         1,
         "conv=resume [" + disk + "] error: a device of fixed size (50000 bytes) does not show"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.out.rfind("fault://", 0) == 0 ? d / "disk" : c.out;
        write_file(file, c.old);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"if=" + d / "in", "of=" + c.out, "conv=resume"});
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(read_file(file) == c.old) << "the output was written";
    }
}

// conv=resume on an output that already holds the whole copy has nothing to copy, whatever
// the output's format: a finished image (of fixed size, or one whose format cannot go on at its
// end) answers as a plain file does, and is left as it was.
TEST(DeviceSetUp, ResumeOfACompleteOutputHasNothingToCopyInEveryFormat) {
    ScratchDir d;
    const std::string in = jt_test::random_string(600 * 512, 17);
    write_file(d / "in", in);
    for (const char *name : {"out.raw", "out.jtz", "out.vmdk", "out.E01"}) {
        SCOPED_TRACE(name);
        const std::string out = d / name;
        auto first = dd_run_args({"if=" + d / "in", "of=" + out, "bs=64k"});
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string made = read_file(out);
        auto r = dd_run_args({"if=" + d / "in", "of=" + out, "bs=64k", "conv=resume"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_TRUE(contains(r.err, "file [" + out + "] skip=307200 size=307200")) << r.err;
        EXPECT_TRUE(contains(r.err, " error: no data to copy\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "restarts from the beginning")) << r.err;
        EXPECT_TRUE(read_file(out) == made) << "the output was written";
    }
}

// An output that cannot be opened to resume is opened again truncated: the copy starts over,
// and says so.
TEST(DeviceSetUp, ResumeThatCannotReopenStartsOver) {
    ScratchDir d;
    const std::string in = jt_test::random_string(20000, 14);
    write_file(d / "in", in);
    write_file(d / "out", std::string(5000, 'z'));
    auto r = dd_run_args(
        {"if=" + d / "in", "of=fault://" + d / "out" + "?open_needs=32", "bs=4096", "conv=resume"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot be resumed: the copy restarts from the beginning"))
        << r.err;
    EXPECT_TRUE(same_bytes(read_file(d / "out"), in));
}

// A copy tries its output once more when it cannot be opened; an output that refuses to be
// written gives the same reason again, which is shown once.
TEST(DeviceSetUp, AnOutputThatRefusesWritesSaysWhyOnce) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(5000, 16));
    const std::string refusal = "Only read-only operations are supported";
    for (const char *scheme : {"http", "https", "ftp", "ftps", "sftp", "scp"}) {
        for (const bool resume : {false, true}) {
            SCOPED_TRACE(std::string(scheme) + (resume ? " conv=resume" : ""));
            std::vector<std::string> args = {"if=" + d / "in",
                                             "of=" + std::string(scheme) + "://127.0.0.1:1/x"};
            if (resume) args.push_back("conv=resume");
            auto r = dd_run_args(args);
            EXPECT_EQ(r.status, 1) << r.err;
            size_t count = 0;
            for (size_t at = r.err.find(refusal); at != std::string::npos;
                 at = r.err.find(refusal, at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << r.err;
        }
    }
}

// A copy tells an image writer the size it will end with, the input's sector size and the
// program; keys the user gave stay as given.
TEST(DeviceSetUp, ImageWritersLearnTheFinalSize) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(10000, 15));
    struct Case {
        std::vector<std::string> args;
        const char *fsize;
        const char *sector;
    };
    const Case cases[] = {
        {{"bs=1000"}, "fsize=10000", "sector_size=512"},
        {{"bs=1000", "skip=1", "seek=2", "count=3"}, "fsize=5000", "sector_size=512"},
        {{"bs=1000", "skip=4"}, "fsize=6000", "sector_size=512"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"if=" + d / "in", "of=fault://" + d / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string path = jt_test::fault_bd_last_path();
        EXPECT_TRUE(contains(path, c.fsize)) << path;
        EXPECT_TRUE(contains(path, c.sector)) << path;
        EXPECT_TRUE(contains(path, "acquiry_soft_ver=jtdd")) << path;
    }
    auto r = dd_run_args({"if=" + d / "in", "of=fault://" + d / "out?sector_size=4096&fsize=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string path = jt_test::fault_bd_last_path();
    EXPECT_TRUE(contains(path, "sector_size=4096") && !contains(path, "sector_size=512")) << path;
    EXPECT_TRUE(contains(path, "fsize=1") && !contains(path, "fsize=10000")) << path;
}

// What dd_work and the set-up refuse before any byte moves.
TEST(DeviceSetUp, RefusedRuns) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(8192, 16));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"ibs 0", {"ibs=0"}, 1, "ibs=0 error range"},
        {"obs 0", {"obs=0"}, 1, "obs=0 error range"},
        {"a hash step beyond 32 bits",
         {"hash_mode=md5", "bs=1G", "bs_count=4"},
         1,
         "error: a step of 4294967296 bytes is above"},
        {"a clear step beyond 32 bits",
         {"clear_mode=0", "bs=512M", "bs_count=5"},
         1,
         "error: a step of"},
        {"skip at the end", {"bs=4096", "skip=2"}, 7, "skip=2 size=8192 error: no data to copy\n"},
        {"skip past the end",
         {"bs=4096", "skip=9"},
         7,
         "skip=9 size=8192 error: no data to copy\n"},
        {"a digest block not dividing bs",
         {"diff_mode=bs", "bs=10000", "mbs=4096"},
         1,
         "hash_bs=4096 bs/hash_bs Must be a multiple"},
        {"a sync digest block not dividing bs",
         {"sync_mode=auto", "bs=10000", "mbs=4096"},
         1,
         "hash_bs=4096 bs/hash_bs Must be a multiple"},
        {"no digest block", {"sync_mode=auto", "mbs=0"}, 1, "hash_bs must > 0"},
        {"a sync step beyond 32 bits",
         {"sync_mode=auto", "mbs=1M", "bs_count=4096"},
         1,
         "error: a step of 4294967296 bytes is above"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"if=" + d / "in", "of=" + d / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Only "no data to copy" reports (0 bytes).
        EXPECT_EQ(contains(r.err, "records in"), c.status == 7) << r.err;
    }
}

// seek=N without conv=notrunc keeps the blocks before the seek and cuts the file there.
TEST(DeviceSetUp, SeekKeepsTheBlocksBeforeIt) {
    ScratchDir d;
    const std::string in = jt_test::random_string(3000, 17);
    const std::string old = jt_test::random_string(50000, 18);
    write_file(d / "in", in);
    write_file(d / "out", old);
    auto r = dd_run_args({"if=" + d / "in", "of=" + d / "out", "bs=1000", "seek=2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(d / "out"), old.substr(0, 2000) + in));
}

}  // namespace

namespace {

// Compressible and incompressible stretches, so packed records of both kinds exist.
std::string mixed_data(size_t size, unsigned seed) {
    std::string s = jt_test::random_string(size, seed);
    for (size_t i = 0; i < size; i += 8192)
        s.replace(i, std::min<size_t>(4096, size - i), std::min<size_t>(4096, size - i), 'a');
    return s;
}

// The bytes an image holds, read back through a copy to a plain file.
std::string image_bytes(ScratchDir &d, const std::string &image) {
    auto r = dd_run_args({"if=" + image, "of=" + d / "back", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(d / "back");
}

}  // namespace

// Copies into packed images: a new image takes the output's block size (obs), also when
// packed transfer is switched off; an existing one makes obs its own block length; an image
// copied to an image travels packed (without running digests, which cannot see the data).
TEST(DeviceSetUp, PackedImageOutputs) {
    ScratchDir d;
    const std::string in = mixed_data(300000, 19);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"ibs equal to obs", {"bs=64k"}},
        {"obs below ibs", {"ibs=64k", "obs=16k"}},
        {"obs above ibs", {"ibs=16k", "obs=64k"}},
        {"packed transfer off", {"bs=32k", "disable_pack_transport=1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d / "x.jtz");
        std::vector<std::string> args = {"if=" + d / "in", "of=" + d / "x.jtz"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = dd_run_args(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(image_bytes(d, d / "x.jtz"), in));
    }
    {
        SCOPED_TRACE("resume of an image of 16 KiB blocks with bs=64k");
        std::filesystem::remove(d / "x.jtz");
        write_file(d / "part", in.substr(0, 5 * 16384));
        ASSERT_EQ(dd_run_args({"if=" + d / "part", "of=" + d / "x.jtz", "bs=16k"}).status, 0);
        auto r = dd_run_args({"if=" + d / "in", "of=" + d / "x.jtz", "bs=64k", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "obs=16384: the block length of")) << r.err;
        EXPECT_TRUE(same_bytes(image_bytes(d, d / "x.jtz"), in));
    }
    {
        SCOPED_TRACE("image to image");
        std::filesystem::remove(d / "y.jtz");
        auto r = dd_run_args({"if=" + d / "x.jtz", "of=" + d / "y.jtz", "bs=64k", "status=sha1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.out, "SHA1:")) << r.out;
        EXPECT_TRUE(same_bytes(image_bytes(d, d / "y.jtz"), in));
    }
}

// An image copied to an image moves its blocks packed only where that gives the bytes a plain
// copy gives: under every conv word, and with a skip or count that cuts the image's blocks
// (copied plain) or keeps to them (packed, count= still meaning the operand's blocks). Each
// result is read back and compared with the same copy made plain.
TEST(DeviceSetUp, PackedTransferGivesTheBytesOfAPlainCopy) {
    ScratchDir d;
    const std::string in = mixed_data(300000, 20);
    write_file(d / "in", in);
    ASSERT_EQ(dd_run_args({"if=" + d / "in", "of=" + d / "a.jtz", "bs=64k"}).status, 0);
    const std::string padded = in + std::string(5 * 65536 - in.size(), '\0');
    struct Case {
        std::vector<std::string> args;
        std::string want;  // empty: only the plain copy's bytes are known (swab)
    };
    const Case cases[] = {
        {{"conv=notrunc"}, in},
        {{"conv=sync"}, padded},
        {{"conv=noerror"}, in},
        {{"conv=fsync"}, in},
        {{"conv=swab"}, ""},
        {{"conv=resume"}, in},
        {{"conv=bad_read"}, in},
        {{"conv=off_blocks"}, in},
        {{"conv=cal_one_task"}, in},
        {{"conv=cal_force_local"}, in},
        {{"iflag=skip_bytes", "skip=1000"}, in.substr(1000)},
        {{"skip=1"}, in.substr(65536)},
        {{"bs=16k", "count=3"}, in.substr(0, 3 * 16384)},
        {{"bs=16k", "count=8"}, in.substr(0, 8 * 16384)},
        {{"count=2"}, in.substr(0, 2 * 65536)},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        std::string plain;
        for (const char *pack : {"disable_pack_transport=1", "disable_pack_transport=0"}) {
            SCOPED_TRACE(pack);
            std::filesystem::remove(d / "b.jtz");
            std::vector<std::string> args = {"if=" + d / "a.jtz", "of=" + d / "b.jtz", "bs=64k",
                                             pack};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = dd_run_args(args);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string got = image_bytes(d, d / "b.jtz");
            if (!c.want.empty()) {
                EXPECT_TRUE(same_bytes(got, c.want));
            }
            if (plain.empty()) {
                plain = got;
            } else {
                EXPECT_TRUE(same_bytes(got, plain));
            }
        }
    }
}

// Image writers that cannot take a write in the middle: a retry after a failed read starts a
// new image from the beginning (EWF) or goes back to what the image holds (VMDK, packed
// image); a stopped copy leaves an image of the bytes it took, which verifies (EWF), or one
// that conv=resume completes. The peers read back the input.
TEST(DeviceSetUp, ImageOutputsAfterRetriesAndStops) {
    ScratchDir d;
    const std::string in = jt_test::random_string(3 << 20, 20);
    write_file(d / "in", in);
    // What a peer converts the image to, as a raw file.
    const auto peer_bytes = [&](const std::string &cmd) {
        std::filesystem::remove(d / "raw");
        std::filesystem::remove(d / "raw.raw");
        EXPECT_EQ(jt_test::run_cmd(cmd + " >/dev/null 2>&1"), 0) << cmd;
        return read_file(std::filesystem::exists(d / "raw.raw") ? d / "raw.raw" : d / "raw");
    };
    struct Case {
        const char *name;
        std::string out;
        std::function<std::string()> bytes;  // the image's data as its peer reads it
        bool resumes;
    };
    const Case cases[] = {
        {"EWF", d / "x.E01",
         [&] {
             return peer_bytes("ewfexport -q -u -f raw -t '" + d / "raw" + "' '" + d / "x.E01" +
                               "'");
         },
         false},
        {"VMDK", d / "x.vmdk",
         [&] {
             return peer_bytes("qemu-img convert -O raw '" + d / "x.vmdk" + "' '" + d / "raw" +
                               "'");
         },
         true},
        {"packed image", d / "x.jtz", [&] { return image_bytes(d, d / "x.jtz"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_test::fault_bd_reset_hits();
        auto r = dd_run_args({"if=fault://" + d / "in" + "?fail_read=2000000:-38&max_hits=1",
                              "of=" + c.out, "bs=64k", "retry_open=1", "retry_delay_seconds=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jt_test::fault_bd_hits(), 1);
        EXPECT_TRUE(same_bytes(c.bytes(), in));

        std::filesystem::remove(c.out);
        // Stopped once the image holds data past its first sections.
        r = dd_run_args({"if=fault://" + d / "in" + "?delay_ms=10", "of=" + c.out, "bs=64k"},
                        nullptr,
                        [&](dd_ctx *ctx) { jt_test::stop_once_written(ctx, c.out, 256 << 10); });
        EXPECT_EQ(r.status, 8) << r.err;
        if (!c.resumes) {
            int st = -1;
            const std::string v = jt_test::peer_output("ewfverify -q '" + c.out + "' 2>&1", &st);
            EXPECT_EQ(st, 0) << v;
            const std::string took = c.bytes();
            EXPECT_GT(took.size(), 0u);
            EXPECT_LT(took.size(), in.size());
            EXPECT_TRUE(same_bytes(took, in.substr(0, took.size())));
            continue;
        }
        r = dd_run_args({"if=" + d / "in", "of=" + c.out, "bs=64k", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(c.bytes(), in));
    }
}
