// The files behind a run's input, as a user meets them: a file replaced while a retry waits, a
// file cut short under the run, and an output that is one of the input's files (an image, its
// segments and extents, a plain file through a link) or the input itself copied in place. The
// peers: GNU dd for the copy in place, md5sum and ewfverify for what is left untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/run_cmd.h"
#include "support/stall_disk.h"
#include "support/text_check.h"

namespace {

using jt_test::BgRun;
using jt_test::contains;
using jt_test::peer_ok;
using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::StallDisk;
using jt_test::write_file;

constexpr int64_t kMiB = 1 << 20;

// Equal bytes, or where the first difference lies (the texts are megabytes: never printed).
testing::AssertionResult same(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at byte " << i;
}

// A file whose read at 4 MiB stalls, replaced (by a rename, as a server replaces it) by another
// file of the same size and modification time while the read waits; the read then fails as NFS
// fails it (ESTALE). The retry opens the name again and finds another file: the run ends 3 with
// "input file changed", and no byte of the other file reaches the output or a digest.
TEST(InputFiles, ARetryReadsOnlyTheFileOfTheFirstOpen) {
    ScratchDir d;
    const std::string a = jt_test::random_string(8 * kMiB, 71);
    const std::string b = jt_test::random_string(8 * kMiB, 72);
    write_file(d / "a", a);
    write_file(d / "b", b);
    const std::vector<std::vector<std::string>> cases = {
        {"of=" + d / "out", "bs=64k"},
        {"of=" + d / "out", "bs=1M", "retry=3"},
        {"hash_mode=md5", "bs=64k", "bs_count=1"},
    };
    for (const auto &more : cases) {
        SCOPED_TRACE(more.front() + " " + more.back());
        std::filesystem::remove(d / "out");
        StallDisk disk(d, d / "a", d / "b", 4 * kMiB, "ESTALE");
        STALL_DISK_OR_SKIP(disk);
        std::vector<std::string> args = {"if=" + disk.disk(), "retry_delay_seconds=1"};
        args.insert(args.end(), more.begin(), more.end());
        BgRun run(JTDD_PATH, args, d / "stdout", d / "stderr");
        ASSERT_TRUE(disk.wait_stalled()) << plain(run.err());
        std::filesystem::rename(disk.other(), disk.disk());
        EXPECT_EQ(run.wait(), 3) << plain(run.err());
        const std::string err = plain(run.err());
        EXPECT_TRUE(contains(err,
                             "] input file changed: another file (inode 1002, was 1001) at "
                             "the first open: no retry\n"))
            << err;
        EXPECT_TRUE(read_file(d / "stdout").empty()) << "no digest";
        if (more.front().starts_with("of=")) {
            const std::string out = read_file(d / "out");
            EXPECT_LE(out.size(), static_cast<size_t>(4 * kMiB));
            EXPECT_TRUE(same(out, a.substr(0, out.size()))) << "bytes of another file";
        }
    }
}

// A file cut short while a read of it waits (the run past its first MiB): every mode ends at
// once with 3 and one line that says the input changed, without retries, digests or a byte
// table; a copy holds the bytes the file still has.
TEST(InputFiles, AFileCutUnderTheRunEndsItAtOnce) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 * kMiB, 73);
    write_file(d / "in", in);
    const std::vector<std::vector<std::string>> cases = {
        {"of=" + d / "out"},
        {"hash_mode=md5"},
        {"bcount_mode=u8"},
    };
    for (const auto &more : cases) {
        SCOPED_TRACE(more.front());
        StallDisk disk(d, d / "in", d / "in", kMiB + 4096);
        STALL_DISK_OR_SKIP(disk);
        std::vector<std::string> args = {"if=" + disk.disk(), "bs=64k", "retry_delay_seconds=1"};
        args.insert(args.end(), more.begin(), more.end());
        BgRun run(JTDD_PATH, args, d / "stdout", d / "stderr");
        ASSERT_TRUE(disk.wait_stalled()) << plain(run.err());
        ASSERT_EQ(truncate(disk.disk().c_str(), kMiB), 0);
        disk.release();
        EXPECT_EQ(run.wait(), 3) << plain(run.err());
        const std::string err = plain(run.err());
        EXPECT_EQ(jt_test::count_of(err,
                                    "] input file changed: size 1048576, was 4194304 at "
                                    "the first open: no retry\n"),
                  1)
            << err;
        EXPECT_FALSE(contains(err, "retry=")) << err;
        EXPECT_FALSE(contains(err, "Hex\t")) << "no byte-value table: " << err;
        EXPECT_FALSE(contains(err, "need_bytes")) << err;
        EXPECT_TRUE(read_file(d / "stdout").empty()) << "no digest";
        if (more.front().starts_with("of=")) {
            EXPECT_TRUE(same(read_file(d / "out"), in.substr(0, kMiB)));
        }
    }
}

// Images and files read as their own output, by name, through a symbolic link or a hard link,
// or as a segment or extent of the input's set (or of the output's): each run is refused with
// 1 before the output is opened for writing, and every file is left as it was (md5sum over
// all of them; ewfverify passes the evidence).
TEST(InputFiles, AnImageIsNeverItsOwnOutput) {
    ScratchDir d;
    const std::string src = d / "src.raw";
    write_file(src, jt_test::random_string(4 * kMiB + 512, 74));
    const std::string at = "cd '" + d.path() + "' && ";
    peer_ok(at + "ewfacquire -u -q -c none -S 1MiB -t ev src.raw");
    peer_ok(at + "'" JTDD_PATH "' if=src.raw of=one.E01 bs=64k 2>/dev/null");
    peer_ok(at + "'" JTDD_PATH "' if=src.raw of=z.jtz bs=64k 2>/dev/null");
    peer_ok(at + "qemu-img convert -f raw -O vmdk src.raw sparse.vmdk");
    peer_ok(at + "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat src.raw flat.vmdk");
    peer_ok(at + "cp src.raw plain.raw && ln -s plain.raw link.raw && ln plain.raw hard.raw");
    peer_ok(at + "ln -s one.E01 link.E01 && split -b 1M -d -a 3 --numeric-suffixes=1 src.raw v.");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"an E01 image", {"if=one.E01", "of=one.E01"}, "the output is the input [one.E01] itself"},
        {"an E01 image through a link", {"if=link.E01", "of=one.E01"}, "input [link.E01] itself"},
        {"an E01 image onto its link", {"if=one.E01", "of=link.E01", "conv=notrunc"}, "itself"},
        {"an E01 segment",
         {"if=ev.E01", "of=ev.E03"},
         "the output is [ev.E03], a file of the input"},
        {"an E01 set holding the input",
         {"if=ev.E02", "of=ev.E01"},
         "its image set holds the input"},
        {"a JTZ image", {"if=z.jtz", "of=z.jtz"}, "the output is the input [z.jtz] itself"},
        {"a JTZ image resumed", {"if=z.jtz", "of=z.jtz", "conv=resume"}, "itself"},
        {"a sparse VMDK", {"if=sparse.vmdk", "of=sparse.vmdk"}, "[sparse.vmdk] itself"},
        {"a VMDK extent", {"if=flat.vmdk", "of=flat-flat.vmdk"}, "a file of the input"},
        {"a split raw segment", {"if=v.001", "of=v.003"}, "the output is [v.003], a file of"},
        {"a plain file", {"if=plain.raw", "of=plain.raw"}, "with conv=notrunc a file is copied"},
        {"a plain file through a link", {"if=plain.raw", "of=link.raw"}, "itself"},
        {"a plain file by a hard link", {"if=hard.raw", "of=plain.raw", "seek=1"}, "itself"},
        {"an E01 image over itself as a plain file",
         {"if=one.E01", "of=one.E01", "oflag=file", "conv=notrunc"},
         "itself"},
        {"a sync onto itself", {"if=one.E01", "of=one.E01", "sync_mode=auto"}, "itself"},
    };
    const std::string sums = peer_ok(at + "md5sum *");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = at + "'" JTDD_PATH "' bs=64k";
        for (const std::string &a : c.args) line += " '" + a + "'";
        int status = -1;
        const std::string out = jt_test::peer_output(line + " 2>&1", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_TRUE(contains(plain(out), "refused, nothing is written")) << out;
        EXPECT_TRUE(contains(plain(out), c.says)) << out;
        EXPECT_FALSE(contains(plain(out), "out type=")) << "the output was opened: " << out;
    }
    EXPECT_EQ(peer_ok(at + "md5sum *"), sums);
    EXPECT_TRUE(contains(peer_ok(at + "ewfverify -q one.E01 && ewfverify -q ev.E01"), "SUCCESS"));
}

// A plain file copied onto itself with conv=notrunc is dd's copy in place: each block is read
// after the writes before it, so writing ahead of the reads repeats the first blocks. The copy
// takes the bytes the file had at its open from the skip on, as dd does with count= of those
// bytes (iflag=count_bytes; without it dd never ends there: it reads what it wrote). Every run
// gives the same bytes, holes in the file or not.
TEST(InputFiles, AFileCopiedOntoItselfEndsAsDdsCopyInPlace) {
    ScratchDir d;
    const std::string data = jt_test::random_string(kMiB + 1000, 75);
    struct Case {
        std::vector<std::string> ops;
        int64_t skip;  // bytes
        bool sparse;
    };
    const Case cases[] = {
        {{"bs=64k", "seek=1"}, 0, false},      {{"bs=64k", "seek=3", "skip=1"}, 65536, false},
        {{"bs=64k", "skip=2"}, 131072, false}, {{"ibs=64k", "obs=16k", "seek=3"}, 0, false},
        {{"bs=4k", "seek=1"}, 0, true},
    };
    for (const Case &c : cases) {
        std::string ops;
        for (const auto &o : c.ops) ops += o + " ";
        SCOPED_TRACE(ops);
        std::string start = data;
        if (c.sparse) {
            // Holes between runs of data: the copy's writes fill holes it reads later.
            start.assign(data.size(), '\0');
            for (size_t i = 0; i < start.size(); i += 256 * 1024)
                start.replace(i, 5000, data, i, 5000);
        }
        write_file(d / "ref", start);
        if (c.sparse)
            peer_ok("cd '" + d.path() + "' && cp --sparse=always ref start && mv start ref");
        peer_ok("cd '" + d.path() + "' && dd if=ref of=ref " + ops +
                "conv=notrunc iflag=count_bytes count=" +
                std::to_string(static_cast<int64_t>(data.size()) - c.skip) + " status=none");
        const std::string want = read_file(d / "ref");
        for (int run = 0; run < 3; ++run) {
            write_file(d / "f", start);
            if (c.sparse) peer_ok("cd '" + d.path() + "' && cp --sparse=always f g && mv g f");
            std::vector<std::string> args = {"if=" + d / "f", "of=" + d / "f", "conv=notrunc"};
            args.insert(args.end(), c.ops.begin(), c.ops.end());
            const auto r = run_cmd(JTDD_PATH, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(plain(r.err), "is the input itself: copied in place")) << r.err;
            EXPECT_TRUE(same(read_file(d / "f"), want)) << "differs from dd's copy in place";
        }
    }
}

}  // namespace
