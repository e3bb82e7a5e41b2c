// Partitions and outputs of fixed size as a user meets them: partitions numbered as sfdisk,
// sgdisk and the kernel number them, a damaged GPT read through its backup or refused, the
// partition said at its open, a disk too short for its table; and outputs that fill up (a
// partition, a disk, a memory disk, /dev/full) next to GNU dd on the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"
#include "support/text_check.h"

namespace {

using jt_test::CmdResult;
using jt_test::contains;
using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

bool same(const std::string &a, const std::string &b) {
    return a.size() == b.size() && a == b;
}

std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The bytes of sectors [first, first + count) of an image, as dd cuts them out.
std::string sectors(const std::string &img, uint64_t first, uint64_t count) {
    return read_file(img).substr(first * 512, count * 512);
}

// A loop device over a file, detached when it goes; loop() is empty where the machine refused
// one.
class Loop {
  public:
    Loop(const std::string &file, const std::string &opts) {
        if (run_cmd("losetup -f --show " + opts + " " + sh_quote(file) + " 2>/dev/null", &dev_) !=
            0)
            dev_.clear();
        while (!dev_.empty() && dev_.back() == '\n') dev_.pop_back();
    }
    ~Loop() {
        if (!dev_.empty()) run_cmd("losetup -d " + dev_ + " 2>/dev/null");
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    const std::string &loop() const { return dev_; }

  private:
    std::string dev_;
};

// ---- A damaged GPT ------------------------------------------------------------------------

// sgdisk's table of two partitions; one bit of entry 1's first sector flipped in the main table
// (40 becomes 168, as the issue shows it), the main header zeroed, or both copies damaged.
// sgdisk and the kernel fall back to the backup; jtdd reads and writes the same partition, says
// that the backup served, and refuses the partition when neither copy holds instead of taking
// the whole disk.
TEST(Partitions, ADamagedGptIsReadThroughItsBackupOrRefused) {
    ScratchDir d;
    const std::string img = d / "g.img";
    write_file(img, jt_test::random_string(6 << 20, 81));
    const CmdResult made = run_cmd("/usr/sbin/sgdisk",
                                   {"-o", "-a", "1", "-n", "1:40:6040", "-n", "2:6041:11042", img});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pristine = read_file(img);
    const std::string want_md5 = jt_test::first_word(jt_test::peer_output(
        "/usr/bin/dd if=" + sh_quote(img) + " bs=512 skip=40 count=6001 status=none | md5sum"));

    // One bit of the main entry array: the run hashes sectors 40-6040, not 168-6040.
    std::string bytes = pristine;
    bytes[1056] = static_cast<char>(0xa8);
    write_file(img, bytes);
    CmdResult r = run_cmd(JTDD_PATH, {"if=" + img + "?vol_idx=1", "hash_mode=md5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "MD5: " + want_md5 + "\n")) << r.out;
    EXPECT_TRUE(contains(plain(r.err),
                         "in partition 1 of the GPT: start 20480 (sector 40) length "
                         "3072512 (2.9M)\n"))
        << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "the disk's main GPT is damaged: partition 1 is taken from "
                         "its backup\n"))
        << r.err;
    const std::string sgdisk =
        jt_test::peer_output("/usr/sbin/sgdisk -p " + sh_quote(img) + " 2>&1");
    EXPECT_TRUE(std::regex_search(sgdisk, std::regex("\n +1 +40 +6040 "))) << sgdisk;

    // The main header zeroed: a write into partition 1 lands at its sector 40, nowhere else.
    bytes = pristine;
    std::fill(bytes.begin() + 512, bytes.begin() + 1024, '\0');
    write_file(img, bytes);
    const std::string data = jt_test::random_string(64 << 10, 82);
    r = run_cmd(JTDD_PATH, {"of=" + img + "?vol_idx=1", "conv=notrunc"}, {}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = bytes;
    want.replace(40 * 512, data.size(), data);
    EXPECT_TRUE(same(read_file(img), want)) << "the write went elsewhere than sector 40";

    // Both headers gone: no partition to take, and the disk is left as it was.
    std::fill(bytes.begin() + (bytes.size() - 512), bytes.end(), '\0');
    write_file(img, bytes);
    r = run_cmd(JTDD_PATH, {"of=" + img + "?vol_idx=1", "conv=notrunc"}, {}, data);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "the disk's GPT is damaged: main header at LBA 1: no "
                         "header; backup header at LBA 12287: no header"))
        << r.err;
    EXPECT_TRUE(same(read_file(img), bytes)) << "a refused partition was written";
    r = run_cmd(JTDD_PATH, {"if=" + img + "?vol_idx=1", "hash_mode=md5"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
}

// ---- Numbers ------------------------------------------------------------------------------

// The kernel's partition nodes of the given numbers of a disk, through a loop device:
// partition scanning where the kernel reads the table itself, else partx (which asks the kernel
// to add the partitions libblkid finds, numbered as the kernel numbers them; one number at a
// time, as the kernel refuses the extended partition's full range over its logical ones).
// Empty with the reason in *why where the machine gives none.
std::vector<std::string> kernel_partitions(const std::string &loop, const std::vector<int> &numbers,
                                           std::string *why) {
    const auto node = [&](int n) { return loop + "p" + std::to_string(n); };
    const auto all_there = [&] {
        return std::all_of(numbers.begin(), numbers.end(),
                           [&](int n) { return access(node(n).c_str(), F_OK) == 0; });
    };
    for (int i = 0; i < 20 && !all_there(); ++i) {
        if (i == 5)
            for (const int n : numbers)
                run_cmd("partx -a --nr " + std::to_string(n) + ":" + std::to_string(n) + " " +
                        loop + " 2>/dev/null");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!all_there()) {
        *why = "neither the kernel's partition scan nor partx gave the partition nodes of " + loop;
        return {};
    }
    std::vector<std::string> v;
    for (const int n : numbers) v.push_back(node(n));
    return v;
}

// An MBR with three primaries and logical partitions, numbered as sfdisk numbers them (1-3,
// then 5 and 6): each partition reads as the kernel's node of the same number does, and a
// write into number 5 lands in the kernel's partition 5, not 6.
TEST(Partitions, NumbersAreTheOnesTheKernelGives) {
    ScratchDir d;
    const std::string img = d / "m.img";
    write_file(img, jt_test::random_string(8 << 20, 83));
    const CmdResult made = run_cmd("/usr/sbin/sfdisk", {"-q", img}, {},
                                   "label: dos\n"
                                   "start=2048, size=2048, type=83\n"
                                   "start=4096, size=2048, type=7\n"
                                   "start=6144, size=8192, type=5\n"
                                   "start=14336, size=2048, type=c\n"
                                   "start=6145, size=1024, type=82\n"
                                   "start=8192, size=2048, type=83\n");
    ASSERT_EQ(made.status, 0) << made.err;
    struct Part {
        int number;
        uint64_t start, count;
    };
    const std::vector<Part> parts = {
        {1, 2048, 2048}, {2, 4096, 2048}, {4, 14336, 2048}, {5, 6145, 1024}, {6, 8192, 2048}};
    const std::string table = jt_test::peer_output("/usr/sbin/sfdisk -d " + sh_quote(img));
    for (const Part &p : parts) {
        SCOPED_TRACE(p.number);
        EXPECT_TRUE(std::regex_search(
            table, std::regex(img + std::to_string(p.number) + " : start= +" +
                              std::to_string(p.start) + ", size= +" + std::to_string(p.count))))
            << table;
        const CmdResult r = run_cmd(
            JTDD_PATH, {"if=" + img + "?vol_idx=" + std::to_string(p.number), "of=" + d / "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "out"), sectors(img, p.start, p.count)));
    }
    // The extended slot and a number the table does not give are refused, the disk untouched.
    const std::string before = read_file(img);
    CmdResult r = run_cmd(JTDD_PATH, {"of=" + img + "?vol_idx=3"}, {}, "x");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "vol_idx=3: entry 3 of the MBR is no partition: an "
                         "extended partition"))
        << r.err;
    r = run_cmd(JTDD_PATH, {"of=" + img + "?vol_idx=7"}, {}, "x");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(plain(r.err), "vol_idx=7 valid values: 1-2,4-6")) << r.err;
    EXPECT_TRUE(same(read_file(img), before));

    // Partition 5 written through its number holds the data where sfdisk says it starts.
    const std::string data = jt_test::random_string(1024 * 512, 84);
    r = run_cmd(JTDD_PATH, {"of=" + img + "?vol_idx=5", "bs=64k"}, {}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "out partition 5 of the MBR: start 3146240 (sector 6145) "
                         "length 524288 (512.0K)\n"))
        << r.err;
    std::string want = before;
    want.replace(6145 * 512, data.size(), data);
    EXPECT_TRUE(same(read_file(img), want)) << "partition 5 is not where the table puts it";

    // The kernel's nodes of the same numbers hold the same bytes.
    const Loop loop(img, "-P -r");
    if (loop.loop().empty()) GTEST_SKIP() << "the machine gives no loop device (losetup failed)";
    std::vector<int> numbers;
    for (const Part &p : parts) numbers.push_back(p.number);
    std::string why;
    const auto nodes = kernel_partitions(loop.loop(), numbers, &why);
    if (nodes.empty()) GTEST_SKIP() << why;
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(nodes[i]);
        const CmdResult j = run_cmd(
            JTDD_PATH,
            {"if=" + img + "?vol_idx=" + std::to_string(parts[i].number), "of=" + d / "jt"});
        ASSERT_EQ(j.status, 0) << j.err;
        EXPECT_TRUE(same(read_file(d / "jt"), read_file(nodes[i])));
    }
}

// A disk image cut short of its table's partitions: the one that runs past the end is said to,
// and reads as far as the disk goes; one that starts past it is refused with where it starts.
TEST(Partitions, APartitionPastTheEndOfTheDiskIsSaidToBe) {
    ScratchDir d;
    const std::string img = d / "cut.img";
    write_file(img, jt_test::random_string(4 << 20, 85));
    const CmdResult made = run_cmd(
        "/usr/sbin/sfdisk", {"-q", img}, {},
        "label: dos\nstart=2048, size=2048\nstart=4096, size=2048\nstart=6144, size=2048\n");
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::resize_file(img, 5000 * 512);
    CmdResult r = run_cmd(JTDD_PATH, {"if=" + img + "?vol_idx=2", "of=" + d / "p2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "partition 2 of the MBR runs past the end of the disk "
                         "(2560000 bytes): only its first 462848 bytes are there\n"))
        << r.err;
    EXPECT_TRUE(same(read_file(d / "p2"), sectors(img, 4096, 904)));
    r = run_cmd(JTDD_PATH, {"if=" + img + "?vol_idx=3", "of=" + d / "p3"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(plain(r.err),
                         "partition 3 of the MBR starts at byte 3145728, past the "
                         "end of the disk (2560000 bytes)"))
        << r.err;
    // A partition the disk holds whole says nothing of the kind.
    r = run_cmd(JTDD_PATH, {"if=" + img + "?vol_idx=1", "of=" + d / "p1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "past the end")) << r.err;
}

// ---- Outputs of fixed size ----------------------------------------------------------------

// More data than a partition, a disk or a memory disk holds, from a pipe or a device without a
// size as from a file, is a failed write: dd says "No space left on device" and ends 1; jtdd
// says the same, keeps what fits, and ends 4 (a failed write) at once. Input that fits ends 0
// for both.
TEST(FullOutputs, WhatDoesNotFitIsAFailedWriteWhateverTheInput) {
    ScratchDir d;
    const std::string img = d / "w.img";
    write_file(img, jt_test::random_string(4 << 20, 86));
    const CmdResult made = run_cmd("/usr/sbin/sfdisk", {"-q", img}, {},
                                   "label: dos\nstart=2048, size=2048\nstart=4096, size=4096\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string disk = read_file(img);
    const std::string big = jt_test::random_string(3 << 20, 87);
    write_file(d / "big", big);
    struct Case {
        const char *name;
        std::vector<std::string> args;  // beside of=
        std::string input;              // the standard input, a pipe
        size_t fits;                    // bytes of the input the output takes
        int status;
        // The records lines where the reads are whole blocks (a pipe may give fewer bytes):
        // the block that finds no room counts in, as dd counts it.
        const char *records;
    };
    const Case cases[] = {
        {"a pipe larger than the partition", {"bs=1M"}, big, 2 << 20, 4, nullptr},
        {"a pipe larger than the partition, blocks not dividing it",
         {"bs=3000"},
         big,
         2 << 20,
         4,
         nullptr},
        {"a pipe as large as the partition",
         {"bs=1M"},
         big.substr(0, 2 << 20),
         2 << 20,
         0,
         nullptr},
        {"a device without a size, count beyond the partition",
         {"if=/dev/zero", "bs=1M", "count=3"},
         "",
         2 << 20,
         4,
         "3+0 records in\n2+0 records out"},
        {"a file larger than the partition",
         {"if=" + d / "big", "bs=1M"},
         "",
         2 << 20,
         4,
         "3+0 records in\n2+0 records out"},
        {"count within the partition",
         {"if=" + d / "big", "bs=1M", "count=2"},
         "",
         2 << 20,
         0,
         "2+0 records in\n2+0 records out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(img, disk);
        std::vector<std::string> args = {"of=" + img + "?vol_idx=2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CmdResult r = run_cmd(JTDD_PATH, args, {}, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(contains(plain(r.err),
                           "?vol_idx=2] offset=2097152 error: No space left on "
                           "device\n"),
                  c.status == 4)
            << r.err;
        EXPECT_FALSE(contains(r.err, "retry=")) << r.err;
        if (c.records != nullptr) {
            EXPECT_EQ(jt_test::records(r.err), c.records) << r.err;
        }
        const std::string source =
            c.input.empty() ? (contains(c.args[0], "zero") ? std::string(3 << 20, '\0') : big)
                            : c.input;
        std::string want = disk;
        want.replace(4096 * 512, c.fits, source.substr(0, c.fits));
        EXPECT_TRUE(same(read_file(img), want));
    }

    // A memory disk, and a disk (a loop device) next to dd on the same pipe.
    CmdResult r = run_cmd(JTDD_PATH, {"of=dev://umem_disk?size=100", "bs=64k"}, {}, big);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(plain(r.err),
                         "writing [dev://umem_disk?size=100] offset=100 error: No "
                         "space left on device\n"))
        << r.err;
    r = run_cmd(JTDD_PATH, {"of=dev://umem_disk?size=3M", "bs=64k"}, {}, big);
    EXPECT_EQ(r.status, 0) << r.err;

    write_file(d / "disk", std::string(2 << 20, 'x'));
    const Loop loop(d / "disk", "");
    if (loop.loop().empty()) GTEST_SKIP() << "the machine gives no loop device (losetup failed)";
    const CmdResult dd =
        run_cmd("/usr/bin/dd", {"of=" + loop.loop(), "bs=64k", "status=none"}, {}, big);
    EXPECT_EQ(dd.status, 1) << dd.err;
    EXPECT_TRUE(contains(dd.err, "No space left on device")) << dd.err;
    write_file(d / "disk", std::string(2 << 20, 'x'));
    r = run_cmd(JTDD_PATH, {"of=" + loop.loop(), "bs=64k"}, {}, big);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(plain(r.err), "] offset=2097152 error: No space left on device\n"))
        << r.err;
    EXPECT_TRUE(same(read_file(loop.loop()), big.substr(0, 2 << 20)));

    // From a file both read the block that finds no room and count it in.
    const CmdResult dd_file =
        run_cmd("/usr/bin/dd", {"if=" + d / "big", "of=" + loop.loop(), "bs=64k"});
    EXPECT_EQ(dd_file.status, 1) << dd_file.err;
    r = run_cmd(JTDD_PATH, {"if=" + d / "big", "of=" + loop.loop(), "bs=64k"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(jt_test::records(r.err), jt_test::records(dd_file.err)) << r.err << dd_file.err;
    EXPECT_EQ(jt_test::records(r.err), "33+0 records in\n32+0 records out") << r.err;
}

// A first write that fails (/dev/full) still reports the records, as dd does: one block read,
// none written; the status is that of a failed write.
TEST(FullOutputs, AFailedFirstWriteReportsItsRecords) {
    const CmdResult dd =
        run_cmd("/usr/bin/dd", {"if=/dev/zero", "of=/dev/full", "bs=1M", "count=1"});
    ASSERT_EQ(dd.status, 1) << dd.err;
    ASSERT_TRUE(contains(dd.err, "1+0 records in\n0+0 records out\n")) << dd.err;
    for (const char *in : {"if=/dev/zero", ""}) {
        SCOPED_TRACE(in);
        std::vector<std::string> args = {"of=/dev/full", "bs=1M", "count=1"};
        if (*in != '\0') args.push_back(in);
        const CmdResult r = run_cmd(JTDD_PATH, args, {}, *in != '\0' ? "" : std::string(5000, 'a'));
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(jt_test::records(r.err),
                  std::string(*in != '\0' ? "1+0" : "0+1") + " records in\n0+0 records out")
            << r.err;
        EXPECT_TRUE(contains(plain(r.err), "error: No space left on device")) << r.err;
    }
}

}  // namespace
