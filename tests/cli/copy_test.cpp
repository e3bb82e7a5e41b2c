// jtdd copying as a user runs it: bytes and record counts against GNU dd on the same
// operands, exit statuses, the standard streams, and the signals of a running copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/byte_order.h"
#include "support/env_var.h"
#include "support/failing_stream.h"
#include "support/file_fixture.h"
#include "support/net_peer.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"
#include "support/test_data.h"
#include "support/text_check.h"
#include "support/tls_peer.h"
#include "support/url_peers.h"

namespace {

using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

using jt_test::plain;
using jt_test::records;

bool same(const std::string &a, const std::string &b) {
    return a.size() == b.size() && a == b;
}

// Where the two tools agree by design, jtdd writes the bytes dd writes and counts the records
// dd counts: block sizes, re-blocking, padding, count, skip and seek in blocks and in bytes,
// notrunc over an existing output, byte swapping.
TEST(CopyLikeDd, BytesAndRecordsOfTheSameOperands) {
    struct Case {
        size_t size;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {3 << 20, {"bs=1M"}},
        {(3 << 20) + 1, {"bs=2M"}},
        {100000, {"ibs=3000", "obs=512"}},
        {100000, {"ibs=512", "obs=3000"}},
        {100000, {"bs=4096", "conv=sync"}},
        {100000, {"ibs=1000", "obs=300", "conv=sync", "count=7", "skip=2"}},
        {100000, {"bs=777", "seek=3"}},
        {100000, {"bs=1000", "seek=5", "conv=notrunc"}},
        {100000, {"bs=4096", "skip=10", "count=5", "seek=1", "conv=notrunc"}},
        {100000,
         {"ibs=10", "obs=7", "iflag=skip_bytes", "skip=13", "oflag=seek_bytes", "seek=11",
          "count=100"}},
        // (dd writes zeros over the bytes before a byte seek that is not whole blocks unless
        // conv=notrunc; jtdd keeps them.)
        {100000, {"bs=1000", "oflag=seek_bytes", "seek=2010", "count=3", "conv=notrunc"}},
        {100000, {"bs=1000", "oflag=seek_bytes", "seek=2000", "count=3"}},
        {5000, {"bs=4096", "count=0"}},
        {0, {"bs=4096"}},
        // conv=swab: pairs counted from the input's first byte across block boundaries, an odd
        // last byte left as it is, conv=sync padding swapped with the data, and obs-sized
        // output records whatever length a block comes out at.
        {6, {"bs=3", "conv=swab"}},
        {7, {"bs=3", "conv=swab"}},
        {1, {"bs=3", "conv=swab"}},
        {0, {"bs=3", "conv=swab"}},
        {1001, {"bs=1", "conv=swab"}},
        {100000, {"bs=4096", "conv=swab"}},
        {100001, {"bs=4096", "conv=swab"}},
        {(2 << 20) + 3, {"bs=2M", "conv=swab"}},
        {100001, {"ibs=3", "obs=5", "conv=swab"}},
        {100000, {"ibs=1000", "obs=333", "conv=swab"}},
        {100001, {"ibs=4096", "obs=1000", "conv=swab"}},
        {100001, {"ibs=1001", "obs=4096", "conv=swab"}},
        {10001, {"ibs=7", "obs=4", "conv=sync,swab"}},
        {10000, {"bs=5", "conv=swab,sync"}},
        {10001, {"bs=7", "skip=3", "count=11", "conv=swab"}},
        {10001, {"bs=1000", "seek=2", "conv=notrunc,swab"}},
        // Small blocks go through the ring of blocks read ahead many times over, whole ones
        // written in runs: cut by count= inside a run, padded, re-blocked.
        {(5 << 20) + 300, {"bs=512"}},
        {(5 << 20) + 300, {"bs=512", "skip=3", "seek=2", "count=9001"}},
        {(5 << 20) + 300, {"bs=1000", "conv=sync"}},
        {(5 << 20) + 300, {"ibs=512", "obs=1536"}},
        {(5 << 20) + 301, {"bs=512", "conv=swab"}},
    };
    // Each case in a directory of its own; the runs of jtdd, then those of dd, side by side.
    ScratchDir d;
    std::vector<std::vector<std::string>> jt_runs, dd_runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string dir = d / std::to_string(i);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/in", jt_test::random_string(cases[i].size, 41));
        // Both outputs start as the same older file, so truncation and notrunc show.
        const std::string old = jt_test::random_string(50000, 42);
        write_file(dir + "/jt", old);
        write_file(dir + "/dd", old);
        std::vector<std::string> args = cases[i].args;
        args.push_back("if=" + dir + "/in");
        jt_runs.push_back(args);
        jt_runs.back().push_back("of=" + dir + "/jt");
        dd_runs.push_back(args);
        dd_runs.back().push_back("of=" + dir + "/dd");
    }
    const auto jt = jt_test::run_cmds(JTDD_PATH, jt_runs);
    const auto dd = jt_test::run_cmds("/usr/bin/dd", dd_runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(std::to_string(c.size) + " " + name);
        const std::string dir = d / std::to_string(i);
        EXPECT_EQ(jt[i].status, 0) << jt[i].err;
        ASSERT_EQ(dd[i].status, 0) << dd[i].err;
        EXPECT_TRUE(same(read_file(dir + "/jt"), read_file(dir + "/dd")));
        EXPECT_EQ(records(jt[i].err), records(dd[i].err)) << jt[i].err;
        EXPECT_NE(records(jt[i].err), "");
    }
}

// Into a null device (the built-in one, or the system's through a redirected standard output)
// a regular file is read many small blocks at a time, large ones in turn: the records dd
// counts for the same operands, and the running digest of every byte read.
TEST(CopyLikeDd, NullOutputInSmallBlocks) {
    ScratchDir d;
    const std::string data = jt_test::random_string((5 << 20) + 300, 50);
    write_file(d / "in", data);
    const std::vector<std::string> cases[] = {
        {"bs=512"},
        {"bs=512", "skip=3", "count=9001"},
        {"bs=1000", "conv=sync"},
        {"ibs=512", "obs=1536"},
        {"bs=4096", "iflag=skip_bytes", "skip=777"},
        {"bs=1M", "skip=1", "count=3"},
    };
    // Each tool with its standard output on /dev/null, and again with of=/dev/null.
    const std::string to_null = R"(exec "$0" "$@" >/dev/null)";
    for (const bool of_null : {true, false}) {
        std::vector<std::vector<std::string>> jt_runs, dd_runs;
        for (const auto &args : cases) {
            std::vector<std::string> run = {"-c", to_null, JTDD_PATH};
            run.insert(run.end(), args.begin(), args.end());
            run.push_back("if=" + d / "in");
            if (of_null) run.push_back("of=/dev/null");
            jt_runs.push_back(run);
            run[2] = "/usr/bin/dd";
            dd_runs.push_back(run);
        }
        const auto jt = jt_test::run_cmds("/bin/sh", jt_runs);
        const auto dd = jt_test::run_cmds("/bin/sh", dd_runs);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i][0] + " " + cases[i].back() + (of_null ? " of=" : " >"));
            EXPECT_EQ(jt[i].status, 0) << jt[i].err;
            EXPECT_EQ(records(jt[i].err), records(dd[i].err)) << jt[i].err;
            EXPECT_NE(records(jt[i].err), "");
        }
    }
    write_file(d / "part", data.substr(3 * 512, 9001 * 512));
    for (const auto &[args, file] :
         {std::pair<std::string, std::string>{"bs=512", d / "in"},
          std::pair<std::string, std::string>{"bs=512 skip=3 count=9001", d / "part"}}) {
        SCOPED_TRACE(args);
        std::string out;
        ASSERT_EQ(run_cmd("'" + std::string(JTDD_PATH) + "' if='" + d / "in" + "' of=/dev/null " +
                              args + " status=md5 2>/dev/null",
                          &out),
                  0);
        EXPECT_EQ(
            out,
            "MD5: " + jt_test::first_word(jt_test::peer_output("md5sum '" + file + "'")) + "\n");
    }
}

// conv=swab over a pipe, which hands over reads of whatever length is there, odd ones too: the
// pairs stay those of the stream. The running digest is that of the swapped bytes written.
TEST(CopyLikeDd, SwabOfAPipe) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(300001, 48));
    std::string out;
    ASSERT_EQ(run_cmd("cat '" + d / "in" + "' | '" + JTDD_PATH +
                          "' bs=64k conv=swab status=md5 of='" + d / "jt" + "' 2>/dev/null",
                      &out),
              0);
    ASSERT_EQ(
        run_cmd("/usr/bin/dd if='" + d / "in" + "' of='" + d / "dd" + "' conv=swab 2>/dev/null"),
        0);
    EXPECT_TRUE(same(read_file(d / "jt"), read_file(d / "dd")));
    const std::string md5 = jt_test::first_word(jt_test::peer_output("md5sum '" + d / "dd" + "'"));
    EXPECT_EQ(out, "MD5: " + md5 + "\n");
}

// A FIFO named as the input is read ahead like a file, each read filling its block as dd's
// iflag=fullblock does, however the writer's pieces fall: small blocks come out with dd's bytes
// and records, padded, cut by count= or re-blocked.
TEST(CopyLikeDd, FifoReadAheadInSmallBlocks) {
    ScratchDir d;
    const std::string data = jt_test::random_string(200001, 49);
    write_file(d / "in", data);
    // Pieces of 1 to 7000 bytes with a pause now and then, so reads meet a part-filled pipe.
    // The writer meets a closed pipe when count= ends the copy early.
    auto feed = [&] {
        const int fd = open((d / "fifo").c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t at = 0, i = 0; at < data.size(); ++i) {
            const size_t n = std::min(data.size() - at, i * 7919 % 7000 + 1);
            if (write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(fd);
    };
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> cases[] = {
        {"bs=512"},
        {"bs=777", "conv=sync"},
        {"bs=512", "count=300"},
        {"ibs=512", "obs=1536"},
    };
    for (const auto &args : cases) {
        std::string ops;
        for (const auto &a : args) ops += a + " ";
        SCOPED_TRACE(ops);
        std::string out[2], err[2];
        for (int tool = 0; tool < 2; ++tool) {
            std::filesystem::remove(d / "fifo");
            ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
            std::thread feeder(feed);
            const std::string prog = tool == 0 ? "'" + std::string(JTDD_PATH) + "'"
                                               : std::string("/usr/bin/dd iflag=fullblock");
            const int status = run_cmd(prog + " " + ops + "if='" + d / "fifo" + "' of='" +
                                       d / "out" + "' 2>'" + d / "err" + "'");
            feeder.join();
            ASSERT_EQ(status, 0) << read_file(d / "err");
            out[tool] = read_file(d / "out");
            err[tool] = plain(read_file(d / "err"));
        }
        EXPECT_TRUE(same(out[0], out[1]));
        EXPECT_EQ(records(err[0]), records(err[1])) << err[0];
        EXPECT_NE(records(err[0]), "");
    }
    signal(SIGPIPE, old_pipe);
}

// How a run ends, by its exit status and the line that says why.
TEST(CopyExit, StatusesAndReasons) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(8192, 43));
    write_file(d / "done", read_file(d / "in"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"missing input", {"if=" + d / "missing", "of=" + d / "o"}, {}, 1, "open ["},
        // An empty name names no file, as for dd (status 1), on either side.
        {"an empty input name",
         {"if=", "of=" + d / "o"},
         {},
         1,
         "open [] error: No such file or directory\n"},
        {"an empty output name",
         {"if=" + d / "in", "of="},
         {},
         1,
         "open [] error: No such file or directory\n"},
        {"a level that is none",
         {"if=" + d / "in", "of=" + d / "o", "level=bogus"},
         {},
         1,
         "error: level=bogus is not a level (verb|dbg|info|noti|warn|err|crit)\n"},
        {"block size 0", {"if=" + d / "in", "of=" + d / "o", "ibs=0"}, {}, 1, "ibs=0 error range"},
        {"skip at the end",
         {"if=" + d / "in", "of=" + d / "o", "bs=4096", "skip=2"},
         {},
         7,
         "no data to copy\n0+0 records in\n0+0 records out\n0 bytes (0) copied, ["},
        {"resume of a copy that is done",
         {"if=" + d / "in", "of=" + d / "done", "conv=resume"},
         {},
         7,
         "error: no data to copy"},
        {"a cipher direction that is a typo",
         {"if=" + d / "in", "of=" + d / "o"},
         {"JT_CRYPT_NAME=aes", "JT_CRYPT_ENC=yes"},
         1,
         "JT_CRYPT_ENC=[yes] error"},
        {"a hash step beyond 32 bits",
         {"if=" + d / "in", "hash_mode=md5", "bs=1G", "bs_count=2"},
         {},
         1,
         "error: a step of"},
        {"an input larger than a memory disk",
         {"if=" + d / "in", "of=dev://umem_disk?size=4096", "bs=1024"},
         {},
         4,
         "writing [dev://umem_disk?size=4096] offset=4096 error: No space left on device\n5+0 "
         "records in\n4+0 records out\n4096 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_cmd(JTDD_PATH, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(plain(r.err).find(c.message), std::string::npos) << r.err;
    }
}

// A damaged image reads the same after any reopen: its copy (and its digest) fails at once with
// status 3, naming the table entry that is wrong, without a retry, whatever retries the
// operands allow (by time, the default, or by count); a table whose every entry the open
// checks is refused there, with status 2. Images of qemu-img with one entry edited: a qcow2
// whose L2 entry sends a cluster past the file's end, a dynamic VHD whose second block lies
// far past it, a stream VMDK with a damaged compressed grain (its copy and its digest alike:
// one answer for the image in every mode).
TEST(CopyExit, DamagedImagesFailAtOnceNamingTheEntry) {
    ScratchDir d;
    int made = -1;
    jt_test::peer_output("cd '" + d.path() +
                             "' && qemu-img create -q -f qcow2 bad.qcow2 4M && "
                             "qemu-io -c 'write -P 0x55 0 4M' bad.qcow2 >/dev/null && "
                             "qemu-img create -q -f vpc bad.vhd 4M && "
                             "qemu-io -c 'write -P 0x55 0 4M' bad.vhd >/dev/null",
                         &made);
    ASSERT_EQ(made, 0);
    write_file(d / "src.raw", jt_test::random_string(4 << 20, 64));
    jt_test::peer_output("qemu-img convert -O vmdk -o subformat=streamOptimized '" + d / "src.raw" +
                             "' '" + d / "bad.vmdk" + "'",
                         &made);
    ASSERT_EQ(made, 0);
    std::string vmdk = read_file(d / "bad.vmdk");
    for (size_t i = vmdk.size() / 2; i < vmdk.size() / 2 + 64; ++i) vmdk[i] ^= 0x5a;
    write_file(d / "bad.vmdk", vmdk);
    std::string qcow = read_file(d / "bad.qcow2");
    const uint64_t l1 = load_be<uint64_t>(qcow.data() + 40);
    const uint64_t l2 = load_be<uint64_t>(qcow.data() + l1) & 0x00fffffffffffe00;
    // Cluster 40 of the 64 KiB clusters (medium offset 2.5 MiB) at 1 TiB.
    store_be<uint64_t>(qcow.data() + l2 + 40 * 8, 0x8000010000000000);
    write_file(d / "bad.qcow2", qcow);
    std::string vhd = read_file(d / "bad.vhd");
    const uint64_t dyn = load_be<uint64_t>(vhd.data() + 16);
    const uint64_t table = load_be<uint64_t>(vhd.data() + dyn + 16);
    store_be<uint32_t>(vhd.data() + table + 4, 0x00800000);  // block 1 at 4 GiB
    write_file(d / "bad.vhd", vhd);
    const std::string qcow_says = "qcow image L2 entry 40 of the table at offset " +
                                  std::to_string(l2) + " (medium offset 2621440)";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string says;
        int status = 3;
    };
    const Case cases[] = {
        {"qcow2 copied with the default retries by time",
         {"if=" + d / "bad.qcow2", "of=/dev/null", "bs=2M"},
         "read [" + d / "bad.qcow2" + "] offset=2097152 bs=2097152 error: " + qcow_says},
        {"qcow2 copied with retries by count",
         {"if=" + d / "bad.qcow2", "of=" + d / "out", "bs=64k", "retry=2", "retry_delay_seconds=1"},
         "read [" + d / "bad.qcow2" + "] offset=2621440 bs=65536 error: " + qcow_says},
        {"qcow2 hashed", {"if=" + d / "bad.qcow2", "hash_mode=md5"}, qcow_says},
        {"VHD copied with retries by count",
         {"if=" + d / "bad.vhd", "of=/dev/null", "bs=64k", "retry_open=1", "retry_delay_seconds=1"},
         "open [" + d / "bad.vhd" + "] error: VHD block allocation table entry 1 (medium offset " +
             "2097152): block at offset 4294967296",
         2},
        {"VMDK copied",
         {"if=" + d / "bad.vmdk", "of=" + d / "out", "bs=64k"},
         "compressed grain (medium offset "},
        {"VMDK hashed",
         {"if=" + d / "bad.vmdk", "hash_mode=md5"},
         "compressed grain (medium offset "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_cmd(JTDD_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string err = plain(r.err);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("retry="), std::string::npos) << err;
        EXPECT_EQ(err.find("MD5: "), std::string::npos) << err;
    }
}

// bytes as a copy of a disk whose listed 512-byte sectors fail gives them: those sectors zeros.
std::string zeroed_sectors(std::string bytes, const std::vector<size_t> &sectors) {
    for (const size_t s : sectors) bytes.replace(s * 512, 512, 512, '\0');
    return bytes;
}

// A disk with bad sectors served by the test's own FUSE file system (bad_disk.py), mounted
// while the object lives and unmounted by it.
class BadDisk {
  public:
    // opts: bad_disk.py's options ("--whole", "--errno=ENODATA").
    BadDisk(ScratchDir &d, const std::string &backing, const std::string &sectors,
            const std::vector<std::string> &opts = {})
        : mnt_(d / "mnt"), log_(d / "fuse.log") {
        if (!std::filesystem::exists("/dev/fuse")) return;
        std::filesystem::create_directory(mnt_);
        std::vector<std::string> args = {JT_SOURCE_DIR "/tests/support/bad_disk.py", mnt_, backing,
                                         sectors};
        args.insert(args.end(), opts.begin(), opts.end());
        proc_ = std::make_unique<jt_test::PeerProcess>("/usr/bin/python3", args, log_);
        for (int i = 0; i < 500 && !std::filesystem::exists(disk()) && proc_->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BadDisk() {
        if (proc_) jt_test::run_cmd("/usr/bin/fusermount3", {"-u", mnt_});
        proc_.reset();
    }
    BadDisk(const BadDisk &) = delete;
    BadDisk &operator=(const BadDisk &) = delete;
    std::string disk() const { return mnt_ + "/disk"; }
    bool mounted() const { return std::filesystem::exists(disk()); }
    std::string log() const { return read_file(log_); }
    // Ends the program that serves the disk (its reads fail from then on, as a disk's that is
    // gone).
    void kill_server() const {
        if (proc_ && proc_->pid() > 0) ::kill(proc_->pid(), SIGKILL);
    }
    // The reads that failed so far (the server logs each).
    int failed_reads() const { return jt_test::count_of(log(), "fail "); }
    // Why a test cannot have the disk on this machine, "" when it can: a kernel that offers no
    // FUSE to this process, or refuses it the mount (a container without the right to mount).
    // A missing package (fuse3, python3-fusepy) is no reason: the test fails.
    std::string unusable() const {
        if (!proc_) return "the kernel offers no FUSE device here (/dev/fuse)";
        if (!mounted() && log().find("Operation not permitted") != std::string::npos)
            return "the kernel refused the FUSE mount here: " + log();
        return "";
    }

  private:
    std::string mnt_, log_;
    std::unique_ptr<jt_test::PeerProcess> proc_;
};

// Skips the test where the machine cannot have the bad disk, and fails it where the disk did
// not come up for another reason.
#define SKIP_UNLESS_MOUNTED(disk)                                                            \
    do {                                                                                     \
        if (const std::string why_ = (disk).unusable(); !why_.empty()) GTEST_SKIP() << why_; \
        ASSERT_TRUE((disk).mounted()) << (disk).log();                                       \
    } while (0)

// A disk that answers short reads up to each bad sector and fails reads that start in one is
// read to its end: with conv=bad_read in single sectors, the copy holds every good byte and
// exactly the bad sectors carry the pattern, with their bytes as bad bytes, for block sizes
// below and above the file system's largest read; without conv=bad_read every byte past the
// first short read is still read, the bad sectors as zeros.
TEST(CopyBadDisk, EveryGoodByteOfAFailingDiskIsRead) {
    ScratchDir d;
    const std::string in = jt_test::random_string(6 << 20, 45);
    write_file(d / "backing", in);
    // The first sectors of the disk and of a 64 KiB block, a run of three, one alone and the
    // last sector.
    const std::vector<size_t> bad = {0, 128, 2048, 2049, 2050, 7000, 12287};
    std::string sectors;
    for (const size_t s : bad) sectors += (sectors.empty() ? "" : ",") + std::to_string(s);
    BadDisk disk(d, d / "backing", sectors);
    SKIP_UNLESS_MOUNTED(disk);
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    std::string want = in;
    for (const size_t s : bad) {
        for (size_t i = 0; i < 512; ++i) want[s * 512 + i] = p32[i % 32];
    }
    for (const char *bs : {"bs=64k", "bs=2M"}) {
        SCOPED_TRACE(bs);
        auto r = run_cmd(JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "out", bs, "conv=bad_read",
                                     "bad_skip_sectors=1", "bad_fill_str=" + p32});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "out"), want)) << "the copy differs";
        EXPECT_NE(
            plain(r.err).find(std::to_string(in.size()) + " bytes (6.0M) copied, bad_bytes: " +
                              std::to_string(512 * bad.size()) + " ("),
            std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("without bad_read");
        auto r = run_cmd(JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "out", "bs=2M"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "out"), zeroed_sectors(in, bad))) << "the copy differs";
        EXPECT_EQ(plain(r.err).find("need_bytes"), std::string::npos) << r.err;
    }
    // Small blocks of a file are read many at once until such a read meets a bad sector (7000,
    // past the skip); from there each block is read by itself, so the copy is the one of reads
    // block by block: with blocks off the sector grid, the block the bad sector cuts is read
    // short and the next read, which starts at it, fails and has its sector filled; the last
    // block is read short before the last sector, which is filled up to the input's end.
    const auto fill = [](std::string s, const std::string &with, size_t at, size_t n) {
        for (size_t i = 0; i < n; ++i) s[at + i] = with[i % with.size()];
        return s;
    };
    struct Case {
        std::vector<std::string> args;
        std::string want;
        std::string report;
    };
    const std::string zero(1, '\0');
    constexpr size_t skip = (1536 << 10) + 100;
    const std::string rest = in.substr(skip);
    // The two bad sectors, at their places in the output, then the closing line.
    const auto report = [](const char *records, size_t skipped, const char *closing) {
        return std::string(records) +
               "filled 2 ranges at output offset+length: " + std::to_string(3584000 - skipped) +
               "+512 " + std::to_string(6290944 - skipped) + "+512\n" + closing +
               " copied, bad_bytes: 1024 (";
    };
    const Case cases[] = {
        {{"bs=4k", "iflag=skip_bytes", "skip=" + std::to_string(skip)},
         fill(fill(rest, zero, 3584000 - skip, 512), zero, 6290944 - skip, 512),
         report("1150+3 records in\n1150+3 records out\n", skip, "4718492 bytes (4.5M)")},
        {{"bs=4k", "iflag=skip_bytes", "skip=" + std::to_string(skip), "conv=bad_read",
          "bad_skip_sectors=1", "bad_fill_str=" + p32},
         fill(fill(rest, p32, 3584000 - skip, 512), p32, 6290944 - skip, 512),
         report("1150+3 records in\n1150+3 records out\n", skip, "4718492 bytes (4.5M)")},
        {{"bs=512", "skip=3000"},
         fill(fill(in.substr(1536000), zero, 3584000 - 1536000, 512), zero, 6290944 - 1536000, 512),
         report("9288+0 records in\n9288+0 records out\n", 1536000, "4755456 bytes (4.5M)")},
    };
    // Into the null device the worker makes those reads itself: the same report.
    for (const Case &c : cases) {
        for (const std::string &out : {d / "out", std::string("/dev/null")}) {
            std::vector<std::string> args = {"if=" + disk.disk(), "of=" + out};
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + out);
            auto r = run_cmd(JTDD_PATH, args);
            EXPECT_EQ(r.status, 0) << r.err;
            if (out != "/dev/null") {
                EXPECT_TRUE(same(read_file(out), c.want)) << "the copy differs";
            }
            EXPECT_NE(plain(r.err).find(c.report), std::string::npos) << r.err;
        }
    }
}

// conv=sync over a disk whose read that reaches a bad spot stops short there and whose read
// that starts there fails: the padding of the short block stands for the rest of that block,
// and the input goes on at the next block, so everything after the spot stays in place, as
// with dd (conv=sync,noerror: the same size and status). The rest of the block is read again
// on the sector grid, so only the sectors the spot touches differ from the disk (zeros, or the
// pattern of conv=bad_read); dd's copy has zeros there and in the rest of that block.
TEST(CopyBadDisk, SyncKeepsTheBlocksAfterAShortReadInPlace) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4194204, 46);
    write_file(d / "backing", in);
    // A spot off the sector grid, inside a 64 KiB block and inside the first 2 MiB block. The
    // walk cuts on the grid: from the spot to the end of the last sector it touches is filled.
    constexpr size_t spot = 1000000;
    constexpr size_t filled = (spot + 511 + 512) / 512 * 512 - spot;
    BadDisk disk(d, d / "backing", "@" + std::to_string(spot) + "-" + std::to_string(spot + 511));
    SKIP_UNLESS_MOUNTED(disk);
    const std::string p32 = "0123456789abcdefghijklmnopqrstuv";
    const std::string bad_read[] = {"conv=sync,bad_read", "bad_skip_sectors=1",
                                    "bad_fill_str=" + p32};
    struct Case {
        std::string bs;
        bool bad_read;
    };
    const Case cases[] = {{"bs=64k", false}, {"bs=2M", false}, {"bs=64k", true}, {"bs=2M", true}};
    std::vector<std::vector<std::string>> jt_runs, dd_runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        std::vector<std::string> args = {"if=" + disk.disk(), c.bs};
        jt_runs.push_back(args);
        jt_runs.back().push_back("of=" + d / ("jt" + std::to_string(i)));
        if (c.bad_read)
            jt_runs.back().insert(jt_runs.back().end(), std::begin(bad_read), std::end(bad_read));
        else
            jt_runs.back().push_back("conv=sync");
        dd_runs.push_back(args);
        dd_runs.back().push_back("of=" + d / ("dd" + std::to_string(i)));
        dd_runs.back().push_back("conv=sync,noerror");
    }
    // One at a time: the disk serves one read at a time anyway.
    const auto jt = jt_test::run_cmds(JTDD_PATH, jt_runs, 1);
    const auto dd = jt_test::run_cmds("/usr/bin/dd", dd_runs, 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.bs + (c.bad_read ? " bad_read" : ""));
        EXPECT_EQ(jt[i].status, dd[i].status) << jt[i].err;
        EXPECT_EQ(jt[i].status, 0) << jt[i].err;
        const std::string got = read_file(d / ("jt" + std::to_string(i)));
        const std::string ref = read_file(d / ("dd" + std::to_string(i)));
        // Whole blocks of either size, the last one padded.
        EXPECT_EQ(ref.size(), 4194304u);
        EXPECT_EQ(got.size(), ref.size());
        if (got.size() != ref.size()) continue;
        std::string want = in + std::string(ref.size() - in.size(), '\0');
        for (size_t k = 0; k < filled; ++k) want[spot + k] = c.bad_read ? p32[k % 32] : '\0';
        EXPECT_TRUE(same(got, want)) << "the copy differs from the disk outside its bad spot";
        EXPECT_NE(plain(jt[i].err).find(", bad_bytes: " + std::to_string(filled) + " ("),
                  std::string::npos)
            << jt[i].err;
        // Every byte dd read is in the copy at the same place.
        size_t lost = 0;
        for (size_t k = 0; k < ref.size(); ++k) {
            if (ref[k] != got[k] && ref[k] != '\0') ++lost;
        }
        EXPECT_EQ(lost, 0u) << "bytes dd read are not in the copy";
    }
}

// Bad sectors scattered over a small disk (an 8 MiB one: 16384 sectors), as first and last
// sectors of ranges, a run of eight and the disk's last sector; each is met by a read that
// starts in it after a short read that stopped at it.
constexpr size_t kScatteredSectors = 16384;
const char *const kScatteredBad = "100,5000-5007,12000,16383";
const std::vector<size_t> kScatteredBadList = {100,  5000, 5001, 5002,  5003, 5004,
                                               5005, 5006, 5007, 12000, 16383};

// What bad_skip_sectors=8 fills on that disk: the unit from each failing sector on, the last
// one cut by the disk's end.
std::vector<size_t> scattered_skipped() {
    std::vector<size_t> out;
    for (const size_t first : {100, 5000, 12000})
        for (size_t s = first; s < first + 8; ++s) out.push_back(s);
    out.push_back(16383);
    return out;
}

// That disk, mounted for each test, over random bytes (in_).
class CopyScatteredBadSectors : public testing::Test {
  protected:
    void SetUp() override {
        in_ = jt_test::random_string(kScatteredSectors * 512, 50);
        write_file(d_ / "backing", in_);
        disk_ = std::make_unique<BadDisk>(d_, d_ / "backing", kScatteredBad);
        SKIP_UNLESS_MOUNTED(*disk_);
    }

    ScratchDir d_;
    std::string in_;
    std::unique_ptr<BadDisk> disk_;
};

// The sectors of a copy that differ from the source, and whether each holds only zeros.
std::vector<size_t> sectors_differing(const std::string &copy, const std::string &source,
                                      bool *zeros) {
    std::vector<size_t> out;
    *zeros = true;
    for (size_t s = 0; s * 512 < source.size(); ++s) {
        const std::string_view got = std::string_view(copy).substr(s * 512, 512);
        if (got == std::string_view(source).substr(s * 512, 512)) continue;
        out.push_back(s);
        if (got != std::string(512, '\0')) *zeros = false;
    }
    return out;
}

// The bad areas of a finished ddrescue map, as sectors.
std::vector<size_t> ddrescue_bad_sectors(const std::string &map) {
    std::vector<size_t> out;
    std::istringstream lines(map);
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("#      pos", 0) == 0) table = true;
        if (!table || line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string pos, size, status;
        f >> pos >> size >> status;
        if (status == "+") continue;
        for (size_t s = std::stoul(pos, nullptr, 16) / 512;
             s < (std::stoul(pos, nullptr, 16) + std::stoul(size, nullptr, 16)) / 512; ++s)
            out.push_back(s);
    }
    return out;
}

// The sectors the closing report says were filled, from its "filled" line (the whole list: up
// to eight ranges).
std::vector<size_t> reported_fills(const std::string &err) {
    std::vector<size_t> out;
    const size_t at = err.find("\nfilled ");
    if (at == std::string::npos) return out;
    const std::string line = err.substr(at + 1, err.find('\n', at + 1) - at - 1);
    const std::regex range("([0-9]+)\\+([0-9]+)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), range);
         it != std::sregex_iterator(); ++it) {
        const size_t off = std::stoul((*it)[1].str());
        const size_t len = std::stoul((*it)[2].str());
        for (size_t s = off / 512; s < (off + len + 511) / 512; ++s) out.push_back(s);
    }
    return out;
}

// A failing disk gives up no readable sector: each failing block is read again down to the
// sector, by default and under conv=bad_read, so the copy differs from the disk in exactly its
// bad sectors, and matches ddrescue's, which finds the same bad areas; only a skip the user asks
// for (bad_skip_sectors=8) fills readable sectors, the unit from each failing one on, and says
// each such range on the console. The report names what was filled, at its output offsets.
TEST_F(CopyScatteredBadSectors, NoReadableSectorIsLost) {
    const ScratchDir &d = d_;
    const std::string &in = in_;
    const BadDisk &disk = *disk_;

    std::string out;
    const int st = run_cmd(
        "ddrescue -q '" + disk.disk() + "' '" + d / "peer" + "' '" + d / "peer.map" + "' 2>&1",
        &out);
    ASSERT_EQ(st, 0) << out;
    const std::vector<size_t> peer_bad = ddrescue_bad_sectors(read_file(d / "peer.map"));
    EXPECT_EQ(peer_bad, kScatteredBadList);
    // ddrescue never writes what it could not read: its copy ends before the last sector.
    std::string peer = read_file(d / "peer");
    peer.resize(in.size(), '\0');

    struct Case {
        std::vector<std::string> args;
        std::vector<size_t> filled;
        std::vector<std::string> skips;  // offsets of the "skip" lines
    };
    const Case cases[] = {
        {{}, kScatteredBadList, {}},
        {{"conv=bad_read"}, kScatteredBadList, {}},
        {{"conv=bad_read", "bad_skip_sectors=8"},
         scattered_skipped(),
         {"51200", "2560000", "6144000"}},
    };
    for (const Case &c : cases) {
        std::string name = "default";
        for (const std::string &a : c.args) name += " " + a;
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"if=" + disk.disk(), "of=" + d / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string copy = read_file(d / "out");
        ASSERT_EQ(copy.size(), in.size());
        bool zeros = false;
        EXPECT_EQ(sectors_differing(copy, in, &zeros), c.filled);
        EXPECT_TRUE(zeros) << "a filled sector holds other bytes than zeros";
        if (c.skips.empty()) {
            EXPECT_TRUE(same(copy, peer)) << "the copy differs from ddrescue's";
        }
        const std::string err = plain(r.err);
        EXPECT_EQ(reported_fills(err), c.filled) << err;
        EXPECT_NE(err.find(", bad_bytes: " + std::to_string(c.filled.size() * 512) + " ("),
                  std::string::npos)
            << err;
        EXPECT_EQ(jt_test::count_of(err, "skip [" + disk.disk() + "]"),
                  static_cast<int>(c.skips.size()))
            << err;
        for (const std::string &off : c.skips) {
            EXPECT_NE(err.find("skip [" + disk.disk() + "] offset=" + off +
                               " len=4096: filled without reading its sectors one by one "
                               "(bad_skip_sectors=8)\n"),
                      std::string::npos)
                << err;
        }
    }
}

// The sector ranges of the "Read errors during acquiry" part of ewfinfo's text, as sectors.
std::vector<size_t> ewfinfo_acquiry_errors(const std::string &info, size_t *total) {
    std::vector<size_t> out;
    *total = 0;
    const size_t at = info.find("Read errors during acquiry\n");
    if (at == std::string::npos) return out;
    std::smatch m;
    const std::string part = info.substr(at, info.find("\n\n", at) - at);
    if (std::regex_search(part, m, std::regex("total number: ([0-9]+)")))
        *total = std::stoul(m[1].str());
    const std::regex range("at sector\\(s\\): ([0-9]+) - ([0-9]+) number: ([0-9]+)");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), range);
         it != std::sregex_iterator(); ++it)
        for (size_t s = std::stoul((*it)[1].str()); s <= std::stoul((*it)[2].str()); ++s)
            out.push_back(s);
    return out;
}

// Every kind of output of a copy of a failing disk says in its closing report where it was
// filled; an EWF image also keeps it: ewfinfo lists exactly the filled sectors as read errors
// during acquiry (the units of a skip whole), ewfverify passes, and ewfexport gives back the
// copy's bytes. A VMDK image reads back as the copy (qemu-img).
TEST_F(CopyScatteredBadSectors, EveryOutputKindTellsTheFilledRangesAndAnEwfImageKeepsThem) {
    const ScratchDir &d = d_;
    const std::string &in = in_;
    const BadDisk &disk = *disk_;
    std::string want = in;
    for (const size_t s : kScatteredBadList) want.replace(s * 512, 512, 512, '\0');
    const std::string filled_line =
        "\nfilled 4 ranges at output offset+length: 51200+512 2560000+4096 6144000+512 "
        "8388096+512\n";
    // A JTZ image takes whole blocks only (a short one would close it): the short reads before
    // each bad spot are read on to the block's end, through the packing ahead (64k, 2M) and the
    // ring (4k).
    struct Output {
        std::string name;
        std::string bs;  // empty: the default
    };
    for (const Output &out :
         {Output{d / "case.raw", ""}, Output{d / "case.E01", ""}, Output{d / "case.vmdk", ""},
          Output{"/dev/null", ""}, Output{d / "case.jtz", ""}, Output{d / "4k.jtz", "bs=4k"},
          Output{d / "64k.jtz", "bs=64k"}}) {
        SCOPED_TRACE(out.name);
        std::vector<std::string> args = {"if=" + disk.disk(), "of=" + out.name};
        if (!out.bs.empty()) args.push_back(out.bs);
        const auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(plain(r.err).find(filled_line), std::string::npos) << r.err;
        if (!out.name.ends_with(".jtz")) continue;
        const auto back = run_cmd(JTDD_PATH, {"if=" + out.name, "of=" + d / "jtz.raw"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(same(read_file(d / "jtz.raw"), want)) << "the JTZ image reads back otherwise";
    }
    EXPECT_TRUE(same(read_file(d / "case.raw"), want));
    jt_test::peer_output("qemu-img convert -O raw '" + d / "case.vmdk" + "' '" + d / "vmdk.raw" +
                         "' 2>&1");
    EXPECT_TRUE(same(read_file(d / "vmdk.raw"), want)) << "the VMDK image reads back otherwise";

    // The units of a skip are on the record whole.
    auto r = run_cmd(JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "skip.E01", "conv=bad_read",
                                 "bad_skip_sectors=8"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct Image {
        std::string name;
        std::vector<size_t> filled;
        size_t ranges;
    };
    for (const Image &img :
         {Image{"case", kScatteredBadList, 4}, Image{"skip", scattered_skipped(), 4}}) {
        SCOPED_TRACE(img.name);
        const std::string e01 = d / (img.name + ".E01");
        const std::string info = jt_test::peer_output("ewfinfo '" + e01 + "' 2>&1");
        size_t total = 0;
        EXPECT_EQ(ewfinfo_acquiry_errors(info, &total), img.filled) << info;
        EXPECT_EQ(total, img.ranges) << info;
        int st = -1;
        const std::string v = jt_test::peer_output("ewfverify -q '" + e01 + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << v;
        EXPECT_NE(v.find("ewfverify: SUCCESS"), std::string::npos) << v;
        std::string copy = want;
        for (const size_t s : img.filled) copy.replace(s * 512, 512, 512, '\0');
        jt_test::peer_output("ewfexport -q -u -f raw -t '" + d / ("x" + img.name) + "' '" + e01 +
                             "' 2>&1");
        EXPECT_TRUE(same(read_file(d / ("x" + img.name + ".raw")), copy))
            << "ewfexport's bytes differ";
    }
}

// A loop device over a file (for the failing disks, one whose chosen sectors fail, as bad_disk.py
// serves it: what the kernel gives for a failing disk). Detached when it goes; loop() is empty
// where the kernel refused one.
class LoopDevice {
  public:
    LoopDevice(const std::string &file, const std::string &opts) {
        if (run_cmd("losetup -f --show " + opts + " '" + file + "' 2>/dev/null", &dev_) != 0)
            dev_.clear();
        while (!dev_.empty() && dev_.back() == '\n') dev_.pop_back();
    }
    ~LoopDevice() {
        if (!dev_.empty()) run_cmd("losetup -d " + dev_);
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &loop() const { return dev_; }

  private:
    std::string dev_;
};

// ewfacquire of a failing disk (a loop device over the test's bad disk) keeps the sectors it
// could not read as zeros and lists them. Copied to a raw file, hashed, or copied to a new E01
// image (whole, and from a skip in the second of them), the image's bytes come as it holds
// them and the listed ones are the run's filled ranges (console, report, bad bytes) at their
// places in the output; the new image lists the same sectors and verifies.
TEST(CopyImages, AnEwfImagesUnreadSectorsAreFilledRangesOfTheCopy) {
    ScratchDir d;
    write_file(d / "backing", jt_test::random_string(4 << 20, 54));
    BadDisk disk(d, d / "backing", "100,2048-2050,5000");
    SKIP_UNLESS_MOUNTED(disk);
    {
        const LoopDevice loop(disk.disk(), "-r");
        if (loop.loop().empty())
            GTEST_SKIP() << "the kernel refused a loop device here (losetup failed)";
        ASSERT_EQ(run_cmd("ewfacquire -u -q -c none -r 0 -t '" + d / "ea" + "' " + loop.loop() +
                          " >/dev/null 2>&1"),
                  0);
    }
    const std::string e01 = d / "ea.E01";
    const std::string info = jt_test::peer_output("ewfinfo '" + e01 + "' 2>&1");
    size_t ranges = 0;
    const std::vector<size_t> unread = ewfinfo_acquiry_errors(info, &ranges);
    ASSERT_GT(ranges, 0u) << info;
    std::smatch md5;
    ASSERT_TRUE(std::regex_search(info, md5, std::regex("MD5:\\s+([0-9a-f]{32})"))) << info;
    jt_test::peer_output("ewfexport -q -u -f raw -t '" + d / "peer" + "' '" + e01 + "' 2>&1");
    const std::string held = read_file(d / "peer.raw");

    // The listed sectors as the report gives them: output ranges, neighbours joined.
    std::vector<std::pair<size_t, size_t>> runs;  // first sector, sectors
    for (const size_t s : unread) {
        if (!runs.empty() && runs.back().first + runs.back().second == s)
            ++runs.back().second;
        else
            runs.emplace_back(s, 1);
    }
    const auto filled_line = [&](size_t from) {
        std::string list;
        size_t n = 0;
        for (const auto &[first, count] : runs) {
            if (first * 512 < from) continue;
            list += " " + std::to_string(first * 512 - from) + "+" + std::to_string(count * 512);
            ++n;
        }
        return "filled " + std::to_string(n) + (n == 1 ? " range" : " ranges") +
               " at output offset+length:" + list + "\n";
    };
    struct Case {
        std::vector<std::string> args;
        size_t from;          // the input's offset that the output starts at (a range's start)
        std::string out_has;  // on the standard output
    };
    const Case cases[] = {
        {{"of=" + d / "out.raw"}, 0, ""},
        {{"hash_mode=md5"}, 0, "MD5: " + md5[1].str() + "\n"},  // the digest ewfacquire stored
        {{"of=" + d / "out.E01", "bs=64k"}, 0, ""},
        {{"of=" + d / "part.E01", "bs=1M", "skip=1"}, 1 << 20, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"if=" + e01};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string err = plain(r.err);
        EXPECT_NE(err.find("[" + e01 + "] lists " + std::to_string(ranges) + " ranges"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(filled_line(c.from)), std::string::npos) << err;
        if (c.from == 0) {
            EXPECT_NE(err.find(", bad_bytes: " + std::to_string(unread.size() * 512) + " ("),
                      std::string::npos)
                << err;
        }
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    EXPECT_TRUE(same(read_file(d / "out.raw"), held)) << "the copy is not the image's bytes";
    for (const char *out : {"out.E01", "part.E01"}) {
        SCOPED_TRACE(out);
        const bool part = std::string(out) == "part.E01";
        std::vector<size_t> want;
        for (const size_t s : unread)
            if (!part || s >= 2048) want.push_back(part ? s - 2048 : s);
        size_t total = 0;
        EXPECT_EQ(
            ewfinfo_acquiry_errors(jt_test::peer_output("ewfinfo '" + d / out + "' 2>&1"), &total),
            want);
        int st = -1;
        const std::string v = jt_test::peer_output("ewfverify -q '" + d / out + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << v;
    }
}

// The checks of an E01 image that a copy stopped early closed: the run's closing report says
// the image holds the bytes copied (whole sectors) with their MD5 and SHA1, ewfverify passes,
// ewfinfo gives that size and ewfexport gives back the input's first bytes. The bytes copied.
size_t expect_image_of_what_was_copied(const std::string &e01, const std::string &err,
                                       const std::string &in) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("\n([0-9]+) bytes \\(.*copied"))) {
        ADD_FAILURE() << "no count of bytes copied: " << err;
        return 0;
    }
    const size_t copied = std::stoul(m[1].str());
    EXPECT_GT(copied, 0u);
    EXPECT_EQ(copied % 512, 0u);
    EXPECT_NE(
        err.find("written=" + std::to_string(copied) +
                 ": the copy did not finish; the image is closed as a medium of the " +
                 std::to_string(copied) + " bytes it holds, its MD5 and SHA1 of those bytes\n"),
        std::string::npos)
        << err;
    int st = -1;
    const std::string v = jt_test::peer_output("ewfverify -q -d sha1 '" + e01 + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << v;
    const std::string info = jt_test::peer_output("ewfinfo '" + e01 + "' 2>&1");
    EXPECT_NE(info.find("(" + std::to_string(copied) + " bytes)"), std::string::npos) << info;
    const std::string back = e01 + ".back";
    jt_test::peer_output("ewfexport -q -u -f raw -t '" + back + "' '" + e01 + "' 2>&1");
    EXPECT_TRUE(same(read_file(back + ".raw"), in.substr(0, copied)));
    return copied;
}

// A copy into an E01 image that ends early leaves evidence of what it acquired: stopped by
// SIGTERM while its pipe is silent, or by conv=noerror at a failing disk's bad sector, the
// image is closed as a medium of the bytes the run copied, with their MD5 and SHA1, and the run
// says so: ewfverify passes, ewfinfo gives that size, and the image reads back (ewfexport) as
// the input's first bytes.
TEST(CopyImages, AnEwfImageOfACopyEndedEarlyIsWhatItAcquired) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 55);
    write_file(d / "in", in);
    BadDisk disk(d, d / "in", "5000");
    SKIP_UNLESS_MOUNTED(disk);
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "' ";
    const std::string fifo = "'" + d / "fifo" + "'";
    // 3 MiB come at once, then nothing until the stop, which comes once the image has data.
    const std::string stopped =
        "mkfifo " + fifo + "; (head -c 3145728 '" + d / "in" + "'; sleep 30) 2>/dev/null >" + fifo +
        " & w=$!\n" + jtdd + "of='" + d / "term.E01" + "' bs=64k <" + fifo + " 2>'" + d / "err" +
        "' & pid=$!\n" + "for i in $(seq 600); do [ $(stat -c %s '" + d / "term.E01" +
        "' 2>/dev/null || echo 0) -gt 1048576 ] && break; sleep 0.05; "
        "done\nkill -TERM $pid; wait $pid; echo $?; kill $w";
    write_file(d / "script", stopped);
    std::string status;
    ASSERT_EQ(run_cmd("sh '" + d / "script" + "'", &status), 0);
    EXPECT_EQ(status, "8\n") << plain(read_file(d / "err"));
    const auto noerror = run_cmd(
        JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "noerror.E01", "bs=64k", "conv=noerror"});
    EXPECT_EQ(noerror.status, 1) << noerror.err;
    struct Case {
        const char *image;
        std::string err;
        size_t bytes;  // copied; 0 where the stop decides
    };
    const Case cases[] = {
        {"term.E01", plain(read_file(d / "err")), 0},
        {"noerror.E01", plain(noerror.err), 5000 * 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const size_t copied = expect_image_of_what_was_copied(d / c.image, c.err, in);
        if (c.bytes != 0) {
            EXPECT_EQ(copied, c.bytes);
        }
    }
}

// An E01 output whose file takes no more bytes is closed all the same as the image of what it
// took: a full file system (a 6400 KiB tmpfs of a mount namespace of the test's own), at small,
// middling and large blocks and from a failing disk whose filled sectors the image lists, and
// the file size limit (prlimit, jtdd ignoring SIGXFSZ). The copy ends 4 with the system's
// reason, near where the file filled up; the image verifies, reads back as the input's first
// bytes, lists the sectors filled among them, and holds no space past its end. Below the size
// of an empty image nothing can be kept, and the run says so.
TEST(CopyImages, AnEwfImageWhoseFileTakesNoMoreIsWhatItAcquired) {
    ScratchDir d;
    std::string why;
    if (run_cmd("unshare -rm true 2>&1", &why) != 0)
        GTEST_SKIP() << "no mount namespace of its own for this process (" << why << ")";
    const std::string in = jt_test::random_string(8 << 20, 57);
    write_file(d / "in", in);
    const std::string fs = d / "tmpfs";
    mkdir(fs.c_str(), 0755);
    const char *const full = "error: No space left on device";
    struct Case {
        const char *name;
        const char *limit;  // the file size limit in bytes, or ""
        const char *operands;
        size_t least;   // the bytes the copy gets at least
        size_t blocks;  // what the bytes copied are whole multiples of
        const char *reason;
        std::string input;
        const std::vector<size_t> *filled;  // the input's bad sectors, or null
    };
    std::vector<Case> cases = {
        {"full64k", "", "bs=64k", 6 << 20, 64 << 10, full, d / "in", nullptr},
        {"full2M", "", "bs=2M", 4 << 20, 2 << 20, full, d / "in", nullptr},
        {"full512", "", "bs=512", 6 << 20, 512, full, d / "in", nullptr},
        {"limit", "5242880", "bs=64k", (5 << 20) - (256 << 10), 64 << 10, "error: File too large",
         d / "in", nullptr},
    };
    // The list of filled sectors is written at the close, when the disk is full.
    const std::vector<size_t> bad = {100, 2048, 2049, 2050, 5000, 9000, 9001, 9002, 14000};
    std::unique_ptr<BadDisk> disk;
    if (std::filesystem::exists("/dev/fuse"))
        disk = std::make_unique<BadDisk>(d, d / "in", "100,2048-2050,5000,9000-9002,14000");
    if (disk && disk->mounted())
        cases.push_back({"filled", "", "bs=64k", 6 << 20, 512, full, disk->disk(), &bad});
    else
        std::cout
            << "[ NOTE     ] no FUSE bad disk here: the row with filled sectors is left out\n";
    // Each image is made on a new file system, copied out with its size and the space it holds
    // before the namespace goes.
    std::string script = "mount -t tmpfs -o size=6400k tmpfs '" + fs + "' || exit 9\n";
    for (const Case &c : cases) {
        const std::string out = fs + "/" + c.name + ".E01";
        script += std::string(*c.limit ? "prlimit --fsize=" + std::string(c.limit) + " " : "") +
                  "'" + JTDD_PATH + "' if='" + c.input + "' of='" + out + "' " + c.operands +
                  " 2>'" + d / c.name + ".err'; echo $? >'" + d / c.name + ".status'\n" +
                  "stat -c '%s %b %B' '" + out + "' >'" + d / c.name + ".stat'\n" + "mv '" + out +
                  "' '" + d.path() + "/'\n";
    }
    write_file(d / "script", script);
    ASSERT_EQ(run_cmd("unshare -rm sh '" + d / "script" + "'"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = plain(read_file(d / c.name + ".err"));
        EXPECT_EQ(read_file(d / c.name + ".status"), "4\n") << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        std::vector<size_t> listed;
        const std::string e01 = d / c.name + ".E01";
        const size_t copied = expect_image_of_what_was_copied(
            e01, err, c.filled ? zeroed_sectors(in, *c.filled) : in);
        EXPECT_GE(copied, c.least);
        EXPECT_EQ(copied % c.blocks, 0u);
        if (c.filled) {
            for (const size_t s : *c.filled)
                if (s * 512 < copied) listed.push_back(s);
            size_t total = 0;
            EXPECT_EQ(
                ewfinfo_acquiry_errors(jt_test::peer_output("ewfinfo '" + e01 + "' 2>&1"), &total),
                listed);
            // The report names the ranges the image holds, no more.
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, std::regex("\nfilled ([0-9]+) range"))) << err;
            EXPECT_EQ(std::stoul(m[1].str()), total) << err;
        }
        // The space held for the close goes back once the image is closed.
        std::istringstream st(read_file(d / c.name + ".stat"));
        int64_t size = 0, blocks = 0, unit = 0;
        ASSERT_TRUE(st >> size >> blocks >> unit);
        EXPECT_LE(blocks * unit, (size + 4095) / 4096 * 4096);
    }
    // A limit below the sections every image has: no image can be made, and the run says so
    // instead of calling it closed.
    const auto r = run_cmd("prlimit --fsize=2000 '" + std::string(JTDD_PATH) + "' if='" + d / "in" +
                           "' of='" + d / "tiny.E01" + "' 2>'" + d / "tiny.err" + "'");
    const std::string err = plain(read_file(d / "tiny.err"));
    EXPECT_EQ(r, 4) << err;  // a write the file size limit refused
    EXPECT_NE(err.find("written=0: the copy did not finish, and the image could not be closed: it "
                       "is incomplete and unreadable\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("closed as a medium"), std::string::npos) << err;
}

// Standard input redirected from a failing disk is read as if= reads the disk: every good
// byte, the bad sectors filled once each and the copy ending at the disk's end, whether it
// comes with "<" or as if=/dev/stdin, and from where the descriptor stood when the run began
// (dd moved it past the first MiB before), as dd reads it.
TEST(CopyBadDisk, StandardInputFromAFailingDiskEndsAtItsEnd) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 56);
    write_file(d / "backing", in);
    BadDisk disk(d, d / "backing", "100,2048-2050,5000");
    SKIP_UNLESS_MOUNTED(disk);
    const std::string zeroed = zeroed_sectors(in, {100, 2048, 2049, 2050, 5000});
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "' of='" + d / "out" + "' ";
    const std::string from = " <'" + disk.disk() + "' 2>'" + d / "err" + "'";
    struct Case {
        std::string script;
        size_t start;  // the disk's byte the copy starts at
        const char *filled;
    };
    const Case cases[] = {
        {jtdd + from, 0,
         "filled 3 ranges at output offset+length: 51200+512 1048576+1536 "
         "2560000+512\n"},
        {jtdd + "bs=64k if=/dev/stdin" + from, 0,
         "filled 3 ranges at output offset+length: 51200+512 1048576+1536 2560000+512\n"},
        {"{ dd bs=1M skip=1 count=0 of=/dev/null 2>/dev/null; " + jtdd + "; }" + from, 1 << 20,
         "filled 2 ranges at output offset+length: 0+1536 1511424+512\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::filesystem::remove(d / "out");
        // A run that never ends meets the file size limit long before the time limit.
        EXPECT_EQ(run_cmd("ulimit -f 131072; timeout 120 sh -c \"" + c.script + "\""), 0)
            << plain(read_file(d / "err"));
        const std::string err = plain(read_file(d / "err"));
        EXPECT_NE(err.find(c.filled), std::string::npos) << err;
        EXPECT_TRUE(same(read_file(d / "out"), zeroed.substr(c.start))) << "the copy differs";
    }
}

// A stream that fails (standard input from a terminal or a socket, also named if=/dev/stdin)
// cannot be read again: its error ends the run with status 1 and the system's text, as dd ends,
// with the bytes it gave before copied exactly and counted in the closing line; nothing filled
// (a fill invents data, and on a terminal that fails every read it never ended), nothing
// retried (a retry took the end that follows a reset for the input's end, status 0). The same
// for digests and byte counts, which print no digest of a part. conv=sync pads the last part
// as dd pads it; conv=noerror stops there too.
TEST(CopyStream, AStreamThatFailsEndsTheRunWithItsError) {
    ScratchDir d;
    struct Way {
        jt_test::FailingStream::Kind kind;
        size_t size;  // off the block grid: the failure follows a part of a block
        const char *error;
    };
    const Way ways[] = {{jt_test::FailingStream::kTerminal, 3500, "Input/output error"},
                        {jt_test::FailingStream::kSocket, 10500, "Connection reset by peer"}};
    enum class Out { data, dd_sync, none };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Out out;
    };
    const std::string of = "of=" + d / "out";
    const Case cases[] = {
        {"copy", {of, "bs=1000"}, Out::data},
        {"if=/dev/stdin", {"if=/dev/stdin", of, "bs=64k"}, Out::data},
        {"conv=sync", {of, "bs=1000", "conv=sync"}, Out::dd_sync},
        {"conv=noerror", {of, "bs=1000", "conv=noerror"}, Out::data},
        {"hash_mode", {"hash_mode=md5", "bs=1000"}, Out::none},
        {"bcount_mode", {"bcount_mode=u8", "bs=1000"}, Out::none},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.error);
        const std::string data = jt_test::random_string(way.size, 73);
        const std::string said = std::string("error reading 'standard input': ") + way.error;
        // The peer: status 1 and its error, what came before the failure copied.
        for (const bool sync : {false, true}) {
            jt_test::FailingStream in(way.kind, data);
            const auto r = jt_test::run_cmd_from(in.fd(), "/bin/dd",
                                                 {"of=" + d / (sync ? "dd_sync" : "dd"), "bs=1000",
                                                  sync ? "conv=sync" : "conv=notrunc"});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        }
        EXPECT_TRUE(same(read_file(d / "dd"), data));
        const std::string dd_sync = read_file(d / "dd_sync");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove(d / "out");
            jt_test::FailingStream in(way.kind, data);
            // A run that never ends meets the file size limit or the time limit.
            std::vector<std::string> args = {"-c", "ulimit -f 20480; exec timeout 60 \"$0\" \"$@\"",
                                             JTDD_PATH};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto r = jt_test::run_cmd_from(in.fd(), "/bin/sh", args);
            const std::string err = plain(r.err);
            EXPECT_EQ(r.status, 1) << err;
            EXPECT_NE(err.find(way.error), std::string::npos) << err;
            EXPECT_EQ(err.find("filled"), std::string::npos) << err;
            EXPECT_EQ(err.find("retry="), std::string::npos) << err;
            if (c.out == Out::none) {
                EXPECT_EQ(r.out.find("MD5"), std::string::npos) << r.out;
                continue;
            }
            const std::string want = c.out == Out::data ? data : dd_sync;
            EXPECT_TRUE(same(read_file(d / "out"), want)) << "the copy differs";
            EXPECT_NE(err.find("\n" + std::to_string(want.size()) + " bytes ("), std::string::npos)
                << err;
        }
    }
}

// The filled ranges of the closing report as offset and length (the first eight).
std::vector<std::pair<size_t, size_t>> reported_ranges(const std::string &err) {
    std::vector<std::pair<size_t, size_t>> out;
    const size_t at = err.find("\nfilled ");
    if (at == std::string::npos) return out;
    const std::string line = err.substr(at + 1, err.find('\n', at + 1) - at - 1);
    const std::regex range("([0-9]+)\\+([0-9]+)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), range);
         it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
    return out;
}

// A 4 MiB disk whose bad sectors give each error a disk gives for data it cannot deliver: a
// medium error (ENODATA), target, transport and time-out failures (EREMOTEIO, ENOLINK,
// ETIMEDOUT), a protection error (EILSEQ) and EIO; sector 1 is cut by a skip in bytes, 130
// lies just past the 64 KiB read from byte 1000.
constexpr size_t kLoopDiskSize = 4 << 20;
const char *const kLoopDiskBad =
    "1=ENODATA,130=EREMOTEIO,2000-2003=ENOLINK,4000=ETIMEDOUT,"
    "5000=EILSEQ,7000";
const std::vector<size_t> kLoopDiskBadList = {1, 130, 2000, 2001, 2002, 2003, 4000, 5000, 7000};

// Copies of that disk through a loop device, with 512 and 4096-byte sectors, read through the
// page cache (where the kernel fails a whole page or read-ahead window for one bad sector) and
// with iflag=direct, at block sizes on and off the sector grid and from a skip in bytes: every
// readable sector is kept, exactly the device's failing sectors within what was copied are
// filled (the 4096-byte ones that hold a bad 512-byte sector), the report names them at their
// output offsets and counts them, as ddrescue -d finds them. bad_skip_sectors=8 fills the eight
// sectors from each failing one on, and conv=noerror stops at the first error with status 1.
TEST(CopyBadDisk, ALoopDeviceKeepsEveryReadableSector) {
    ScratchDir d;
    const std::string in = jt_test::random_string(kLoopDiskSize, 52);
    write_file(d / "backing", in);
    BadDisk disk(d, d / "backing", kLoopDiskBad, {"--whole"});
    SKIP_UNLESS_MOUNTED(disk);
    LoopDevice loop512(disk.disk(), "");
    if (loop512.loop().empty())
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed); the FUSE "
                        "disk's tests read the failing file itself";
    LoopDevice loop4k(disk.disk(), "--sector-size 4096");
    ASSERT_FALSE(loop4k.loop().empty());

    std::string out;
    ASSERT_EQ(run_cmd("ddrescue -d -q '" + loop512.loop() + "' '" + d / "peer" + "' '" +
                          d / "peer.map" + "' 2>&1",
                      &out),
              0)
        << out;
    EXPECT_EQ(ddrescue_bad_sectors(read_file(d / "peer.map")), kLoopDiskBadList);

    struct Case {
        std::string name;
        const LoopDevice *dev;
        size_t sector;
        std::vector<std::string> args;
        size_t from = 0;             // the input's first byte copied
        size_t len = kLoopDiskSize;  // the bytes copied
        size_t skip = 0;             // bad_skip_sectors
    };
    std::vector<Case> cases;
    for (const bool direct : {false, true}) {
        for (const LoopDevice *dev : {&loop512, &loop4k}) {
            const size_t sector = dev == &loop512 ? 512 : 4096;
            const std::string name = std::to_string(sector) + (direct ? " direct" : " cached");
            std::vector<std::string> flag;
            if (direct) flag.push_back("iflag=direct");
            // Small direct reads off the grid are slow (each goes through a buffer of its own):
            // bs=1000 only through the cache, the 4096-byte disk at two sizes.
            std::vector<std::string> sizes = {"bs=2M", "bs=3000"};
            if (sector == 512) sizes.push_back("bs=1MB");
            if (sector == 512 && !direct) sizes.push_back("bs=1000");
            for (const std::string &bs : sizes) {
                std::vector<std::string> args = flag;
                args.push_back(bs);
                cases.push_back({name + " " + bs, dev, sector, args});
            }
            std::vector<std::string> args = {
                direct ? "iflag=direct,skip_bytes" : "iflag=skip_bytes", "skip=1000", "bs=64K",
                "count=1"};
            cases.push_back({name + " skip=1000 count=1", dev, sector, args, 1000, 65536});
            args = {direct ? "iflag=direct,skip_bytes" : "iflag=skip_bytes", "skip=3000",
                    "bs=3000"};
            cases.push_back(
                {name + " skip=3000 bs=3000", dev, sector, args, 3000, kLoopDiskSize - 3000});
        }
    }
    cases.push_back({"512 direct bad_skip_sectors=8",
                     &loop512,
                     512,
                     {"iflag=direct", "bad_skip_sectors=8"},
                     0,
                     kLoopDiskSize,
                     8});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The device's failing sectors (or the units of a skip) within the copy, at their
        // output offsets, joined where they touch.
        std::vector<std::pair<size_t, size_t>> want_ranges;
        std::string want = in.substr(c.from, c.len);
        size_t covered = 0;  // a failing sector inside the last unit filled is not read
        for (const size_t bad : kLoopDiskBadList) {
            const size_t first = bad * 512 / c.sector * c.sector;
            if (first < covered) continue;
            const size_t end = first + c.sector * std::max<size_t>(c.skip, 1);
            covered = end;
            const size_t a = std::max(first, c.from) - c.from;
            const size_t b = std::min(end, c.from + c.len);
            if (b <= c.from || a >= b - c.from) continue;
            want.replace(a, b - c.from - a, b - c.from - a, '\0');
            if (!want_ranges.empty() && want_ranges.back().first + want_ranges.back().second >= a)
                want_ranges.back().second =
                    std::max(want_ranges.back().first + want_ranges.back().second, b - c.from) -
                    want_ranges.back().first;
            else
                want_ranges.emplace_back(a, b - c.from - a);
        }
        size_t bad_bytes = 0;
        for (const auto &r : want_ranges) bad_bytes += r.second;
        std::vector<std::string> args = {"if=" + c.dev->loop(), "of=" + d / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "out"), want)) << "the copy differs";
        const std::string err = plain(r.err);
        want_ranges.resize(std::min<size_t>(want_ranges.size(), 8));
        EXPECT_EQ(reported_ranges(err), want_ranges) << err;
        EXPECT_NE(err.find(bad_bytes == 0 ? std::string(" copied, [")
                                          : ", bad_bytes: " + std::to_string(bad_bytes) + " ("),
                  std::string::npos)
            << err;
        if (c.sector == 512 && c.from == 0 && c.skip == 0) {
            EXPECT_TRUE(same(read_file(d / "out"), read_file(d / "peer")))
                << "the copy differs from ddrescue's";
        }
    }
    // conv=noerror: the first failing read ends the run, a local disk as a local file.
    const auto r = run_cmd(
        JTDD_PATH, {"if=" + loop512.loop(), "of=" + d / "out", "iflag=direct", "conv=noerror"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(plain(r.err).find("read [" + loop512.loop() +
                                "] offset=0 bs=2097152 "
                                "error: "),
              std::string::npos)
        << r.err;
}

// A sector that fails its first reads and then reads: bad_retry_count=N reads a failing
// sector N more times before it is filled, so it is kept when it reads within them, and the
// report counts the retries; without the operand it is filled at once. The disk's log shows
// each failing read.
TEST(CopyBadDisk, BadRetryCountReadsAnIntermittentSectorAgain) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 53);
    write_file(d / "backing", in);
    // Each spot fails its first reads only: two, three and two of them.
    BadDisk disk(d, d / "backing", "1000~2,3000~3,5000~2");
    SKIP_UNLESS_MOUNTED(disk);
    struct Case {
        const char *name;
        size_t spot;  // the sector; the copy starts 100 sectors before it
        std::vector<std::string> args;
        bool filled;
        int failed;   // failing reads of the disk
        int retries;  // in the report, 0: none shown
    };
    const Case cases[] = {
        {"reads on its second retry", 1000, {"bad_retry_count=2"}, false, 2, 1},
        {"still fails after one retry", 3000, {"bad_retry_count=1"}, true, 3, 1},
        {"no retry without the operand", 5000, {}, true, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = (c.spot - 100) * 512;
        std::vector<std::string> args = {
            "if=" + disk.disk(), "of=" + d / "out",  "bs=64k",
            "count=4",           "iflag=skip_bytes", "skip=" + std::to_string(from)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int before = disk.failed_reads();
        const auto r = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(disk.failed_reads() - before, c.failed) << disk.log();
        std::string want = in.substr(from, 4 * 65536);
        if (c.filled) want.replace(100 * 512, 512, 512, '\0');
        EXPECT_TRUE(same(read_file(d / "out"), want)) << "the copy differs";
        const std::string err = plain(r.err);
        EXPECT_EQ(
            err.find("\nfilled 1 range at output offset+length: 51200+512\n") != std::string::npos,
            c.filled)
            << err;
        EXPECT_EQ(err.find("bad_retries: " + std::to_string(c.retries) + ", ") != std::string::npos,
                  c.retries != 0)
            << err;
    }
}

// The lines of the disk's log of one kind ("fail", "pass", "read") for reads of exactly len
// bytes at offset.
int disk_reads(const std::string &log, const std::string &kind, size_t offset, size_t len) {
    const std::string line = kind + " " + std::to_string(offset) + " " + std::to_string(len);
    std::istringstream lines(log);
    int n = 0;
    for (std::string l; std::getline(lines, l);) n += l == line ? 1 : 0;
    return n;
}

// Runs a shell script with jtdd's standard error in err and a limit on the output's size (a
// run that never ends meets it long before the time limit): the status.
int run_script(const std::string &script, const std::string &err) {
    return run_cmd("ulimit -f 131072; exec timeout 120 sh -c '" + script + "' 2>'" + err + "'");
}

// A sector is filled only after a read of that sector by itself failed, and failed again each of
// bad_retry_count= times, each read reaching the disk: a sector that fails only inside longer
// reads, or only its first reads, is read, whatever reads the copy makes (the file itself at any
// block size, a loop device through its cache or with iflag=direct, a loop device on standard
// input). No sector ddrescue -d reads is filled.
TEST(CopyBadDisk, ASectorIsFilledOnlyAfterItsOwnReadFailed) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 57);
    write_file(d / "backing", in);
    struct Disk {
        const char *name;
        const char *sectors;
        std::vector<std::string> opts;
    };
    const Disk disks[] = {
        {"fails only in long reads", "3000*", {}},
        {"fails only in long reads, whole", "3000*", {"--whole"}},
        {"fails its first 2 reads", "100~2", {"--whole"}},
        {"fails its first 3 reads", "100~3", {"--whole"}},
        {"a mix", "20~1,5000*=ENODATA,7000~4,7001", {"--whole"}},
    };
    struct Way {
        const char *name;
        std::vector<std::string> args;
        int retries;
        bool loop;
        bool from_stdin;
    };
    const Way ways[] = {
        {"the file", {}, 0, false, false},
        {"the file bs=64k bad_retry_count=1", {"bs=64k", "bad_retry_count=1"}, 1, false, false},
        {"a loop device", {}, 0, true, false},
        {"a loop device iflag=direct bs=1M", {"iflag=direct", "bs=1M"}, 0, true, false},
        {"a loop device on standard input bs=4k", {"bs=4k"}, 0, true, true},
    };
    for (const Disk &disk_case : disks) {
        SCOPED_TRACE(disk_case.name);
        std::vector<size_t> peer_bad;
        {
            BadDisk disk(d, d / "backing", disk_case.sectors, disk_case.opts);
            SKIP_UNLESS_MOUNTED(disk);
            const LoopDevice loop(disk.disk(), "-r");
            if (loop.loop().empty())
                GTEST_SKIP() << "the kernel refused a loop device here (losetup failed)";
            std::filesystem::remove(d / "peer.map");
            std::string out;
            ASSERT_EQ(run_cmd("ddrescue -d -q " + loop.loop() + " '" + d / "peer" + "' '" +
                                  d / "peer.map" + "' 2>&1",
                              &out),
                      0)
                << out;
            peer_bad = ddrescue_bad_sectors(read_file(d / "peer.map"));
        }
        for (const Way &way : ways) {
            SCOPED_TRACE(way.name);
            // A fresh disk: its spots fail their first reads again.
            BadDisk disk(d, d / "backing", disk_case.sectors, disk_case.opts);
            ASSERT_TRUE(disk.mounted()) << disk.log();
            std::unique_ptr<LoopDevice> loop;
            if (way.loop) loop = std::make_unique<LoopDevice>(disk.disk(), "-r");
            const std::string src = loop ? loop->loop() : disk.disk();
            ASSERT_FALSE(src.empty());
            std::string args = "of=" + d / "out";
            for (const std::string &a : way.args) args += " " + a;
            const std::string jtdd = std::string(JTDD_PATH) + " " + args;
            const size_t before = disk.log().size();
            const int status =
                run_script(way.from_stdin ? jtdd + " <" + src : jtdd + " if=" + src, d / "err");
            const std::string err = plain(read_file(d / "err"));
            EXPECT_EQ(status, 0) << err;
            const std::string log = disk.log().substr(before);
            bool zeros = false;
            const std::vector<size_t> filled = sectors_differing(read_file(d / "out"), in, &zeros);
            EXPECT_TRUE(zeros) << "a filled sector holds other bytes than zeros";
            EXPECT_EQ(reported_fills(err), filled) << err;
            for (const size_t s : filled) {
                EXPECT_GE(disk_reads(log, "fail", s * 512, 512), 1 + way.retries)
                    << "sector " << s << " was filled without failing by itself: " << log;
                EXPECT_TRUE(std::binary_search(peer_bad.begin(), peer_bad.end(), s))
                    << "sector " << s << " is one ddrescue -d reads";
            }
        }
    }
}

// Failing reads are what wear a dying disk: a disk whose reads stop short before each bad
// sector (a file of the test's disk, read through the cache or with iflag=direct) costs a copy no
// more failing reads than ddrescue -d spends on it, two for each bad sector (the read that meets
// it, then its own), also after the first one, when the disk is read past the cache a cluster at
// a time; and the copy holds every sector ddrescue reads.
TEST(CopyBadDisk, NoMoreFailingReadsThanDdrescue) {
    ScratchDir d;
    const std::string in = jt_test::random_string(16 << 20, 63);
    write_file(d / "backing", in);
    const std::vector<size_t> bad = {100, 3001, 9000, 20011, 31000};
    std::string sectors;
    for (const size_t s : bad) sectors += (sectors.empty() ? "" : ",") + std::to_string(s);
    BadDisk disk(d, d / "backing", sectors);
    SKIP_UNLESS_MOUNTED(disk);
    int before = disk.failed_reads();
    std::string out;
    ASSERT_EQ(run_cmd("ddrescue -d -q '" + disk.disk() + "' '" + d / "peer" + "' '" +
                          d / "peer.map" + "' 2>&1",
                      &out),
              0)
        << out;
    const int peer = disk.failed_reads() - before;
    EXPECT_EQ(ddrescue_bad_sectors(read_file(d / "peer.map")), bad);
    for (const char *flag : {"iflag=file", "iflag=direct"}) {
        SCOPED_TRACE(flag);
        before = disk.failed_reads();
        const auto r = jt_test::run_cmd(JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "out", flag});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LE(disk.failed_reads() - before, peer) << disk.log();
        EXPECT_TRUE(same(read_file(d / "out"), zeroed_sectors(in, bad))) << "the copy differs";
    }
}

// Every read again that bad_retry_count= asks for reaches the disk, and the report counts only
// those: from standard input as from if=, a sector that fails once is read (no fill), one that
// fails three times is read by a retry (each retry counted is a read of it alone after its first
// failure), one that always fails is filled after the two retries, each a failing read of that
// sector by itself.
TEST(CopyBadDisk, EveryRetryReachesTheDisk) {
    ScratchDir d;
    const std::string in = jt_test::random_string(1 << 20, 58);
    write_file(d / "backing", in);
    struct Case {
        const char *sectors;
        bool filled;
    };
    const Case cases[] = {{"20~1", false}, {"20~3", false}, {"20", true}};
    const std::regex counted("bad_retries: ([0-9]+), ");
    for (const bool from_stdin : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.sectors) + (from_stdin ? " on standard input" : " if="));
            BadDisk disk(d, d / "backing", c.sectors, {"--whole"});
            SKIP_UNLESS_MOUNTED(disk);
            const std::string jtdd =
                std::string(JTDD_PATH) + " of=" + d / "out" + " bs=64k bad_retry_count=2";
            const int status = run_script(
                from_stdin ? jtdd + " <" + disk.disk() : jtdd + " if=" + disk.disk(), d / "err");
            const std::string err = plain(read_file(d / "err"));
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(read_file(d / "out") == in, !c.filled);
            EXPECT_EQ(err.find("filled ") != std::string::npos, c.filled) << err;
            std::smatch m;
            const int retries = std::regex_search(err, m, counted) ? std::stoi(m[1].str()) : 0;
            const std::string log = disk.log();
            const int fails = disk_reads(log, "fail", 10240, 512);
            const int passes = disk_reads(log, "pass", 10240, 512);
            if (c.filled) {
                EXPECT_EQ(retries, 2) << err;
                EXPECT_EQ(fails, 3) << log;
            } else if (retries > 0) {
                EXPECT_EQ(fails + passes, retries + 1) << log;
                EXPECT_EQ(passes, 1) << log;
            }
            EXPECT_EQ(err.find("no direct i/o here"), std::string::npos) << err;
        }
    }
}

// Standard input from a disk is walked as if= walks it: a loop device whose sector 100 fails,
// redirected with "<", loses only that sector at any block size, through the cache or with
// iflag=direct, and under count= on a block size off the sector grid, as if= gives it.
TEST(CopyBadDisk, StandardInputFromADiskIsWalkedAsIfIs) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 59);
    write_file(d / "backing", in);
    BadDisk disk(d, d / "backing", "100", {"--whole"});
    SKIP_UNLESS_MOUNTED(disk);
    const LoopDevice loop(disk.disk(), "-r");
    if (loop.loop().empty())
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed)";
    const std::string want = zeroed_sectors(in, {100});
    struct Case {
        std::vector<std::string> args;
        size_t len;
    };
    const Case cases[] = {
        {{}, in.size()},
        {{"bs=512"}, in.size()},
        {{"bs=1000", "count=60"}, 60000},
        {{"iflag=direct"}, in.size()},
        {{"bs=64k", "if=/dev/stdin"}, in.size()},
    };
    for (const Case &c : cases) {
        std::string args;
        for (const std::string &a : c.args) args += " " + a;
        SCOPED_TRACE(args);
        std::filesystem::remove(d / "out");
        const int status = run_script(
            std::string(JTDD_PATH) + " of=" + d / "out" + args + " <" + loop.loop(), d / "err");
        const std::string err = plain(read_file(d / "err"));
        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(same(read_file(d / "out"), want.substr(0, c.len))) << "the copy differs";
        EXPECT_NE(err.find("\nfilled 1 range at output offset+length: 51200+512\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("no direct i/o here"), std::string::npos) << err;
    }
}

// Every mode over a disk with unreadable sectors takes what a copy writes: the walk fills the
// sectors that fail by themselves, the report names them and counts them as bad bytes, and the
// mode's result is that of the filled data (status 0): a digest as dc3dd's of the same disk
// ("4 bad sectors replaced by zeros") and md5sum's of the copy, a byte count as that of the copy,
// a diff (either side the failing one) as cmp finds between the copy and the other side, a sync
// that leaves the output equal to the copy. conv=noerror ends at the first error instead (1).
TEST(CopyBadDisk, EveryModeTakesWhatACopyWrites) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 60);
    write_file(d / "backing", in);
    BadDisk disk(d, d / "backing", "100,2001-2003", {"--whole"});
    SKIP_UNLESS_MOUNTED(disk);
    const LoopDevice loop(disk.disk(), "-r");
    if (loop.loop().empty())
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed)";
    const std::string copy = zeroed_sectors(in, {100, 2001, 2002, 2003});
    write_file(d / "copy", copy);
    write_file(d / "good", in);
    const std::string filled =
        "\nfilled 2 ranges at output offset+length: 51200+512 1024512+1536\n";

    std::string dc3dd;
    run_cmd("dc3dd if=" + loop.loop() + " of=/dev/null hash=md5 log='" + d / "dc3dd.log" +
                "' >/dev/null 2>&1",
            &dc3dd);
    const std::string dc3dd_log = read_file(d / "dc3dd.log");
    EXPECT_NE(dc3dd_log.find("4 bad sectors replaced by zeros"), std::string::npos) << dc3dd_log;
    const std::string md5 = jt_test::peer_output("md5sum '" + d / "copy" + "'").substr(0, 32);
    EXPECT_NE(dc3dd_log.find(md5 + " (md5)"), std::string::npos) << dc3dd_log;
    const int cmp_bytes =
        std::stoi(jt_test::peer_output("cmp -l '" + d / "good" + "' '" + d / "copy" + "' | wc -l"));

    // The byte table of the copy.
    const auto table_of = [](const std::string &err) {
        const size_t at = err.find("Hex\tDec");
        return at == std::string::npos ? std::string() : err.substr(at, err.find("\n\n", at) - at);
    };
    const auto want_table = jt_test::run_cmd(JTDD_PATH, {"if=" + d / "copy", "bcount_mode=u8"});
    ASSERT_EQ(want_table.status, 0) << want_table.err;
    std::string tgt = in;
    tgt.replace(3000000, 100, 100, 'x');  // a difference after the bad sectors
    write_file(d / "target", tgt);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out_has;  // on the standard output
        const char *bad_bytes = "2048 (2.0K)";
    };
    const std::string dev = loop.loop();
    const Case cases[] = {
        {"hash", {"if=" + dev, "hash_mode=md5"}, 0, "MD5: " + md5 + "\n"},
        {"hash in small steps",
         {"if=" + dev, "hash_mode=md5,psha1", "bs=64k"},
         0,
         "MD5: " + md5 + "\n"},
        {"bcount", {"if=" + dev, "bcount_mode=u8"}, 0, ""},
        {"diff bs, the input failing",
         {"if=" + dev, "of=" + d / "good", "diff_mode=bs"},
         5,
         "Offsets:\n0x0\n0xf0000\n"},
        {"diff bs, the output failing",
         {"if=" + d / "good", "of=" + dev, "diff_mode=bs"},
         5,
         "Offsets:\n0x0\n0xf0000\n"},
        {"diff bin",
         {"if=" + dev, "of=" + d / "good", "diff_mode=bin"},
         5,
         " " + std::to_string(cmp_bytes) + " ("},
        {"sync", {"if=" + dev, "of=" + d / "target", "sync_mode=auto"}, 0, ""},
        // Both sides fill the same sectors: the ranges are named once, their bytes counted on
        // each side.
        {"diff bin, both sides failing",
         {"if=" + dev, "of=" + dev, "diff_mode=bin"},
         0,
         "diff_same=[YES]",
         "4096 (4.0K)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = jt_test::run_cmd(JTDD_PATH, c.args);
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, c.status) << err;
        EXPECT_NE(err.find(filled), std::string::npos) << err;
        EXPECT_NE(err.find(", bad_bytes: " + std::string(c.bad_bytes) + ", "), std::string::npos)
            << err;
        EXPECT_NE(plain(r.out).find(c.out_has), std::string::npos) << r.out;
        if (c.name == "bcount") {
            EXPECT_EQ(table_of(err), table_of(want_table.err));
        }
    }
    EXPECT_TRUE(same(read_file(d / "target"), copy)) << "the sync's output is not the copy";
    // conv=noerror: the first error ends the run, nothing is filled, no digest.
    const auto r = jt_test::run_cmd(JTDD_PATH, {"if=" + dev, "hash_mode=md5", "conv=noerror"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("MD5"), std::string::npos) << r.out;
    EXPECT_EQ(plain(r.err).find("filled "), std::string::npos) << r.err;
}

// bad_skip_sectors=N fills the N sectors from a failing one on without reading them, across the
// edges of blocks, whatever the block size: the same 100 sectors at 2 MiB, 4 KiB and 512-byte
// blocks, said once on the console, none of them asked of the disk.
TEST(CopyBadDisk, BadSkipSectorsSkipsAcrossBlocks) {
    ScratchDir d;
    const std::string in = jt_test::random_string(1 << 20, 61);
    write_file(d / "backing", in);
    BadDisk disk(d, d / "backing", "100", {"--log-reads"});
    SKIP_UNLESS_MOUNTED(disk);
    std::vector<size_t> skipped;
    for (size_t s = 100; s < 200; ++s) skipped.push_back(s);
    const std::string want = zeroed_sectors(in, skipped);
    for (const char *bs : {"bs=2M", "bs=4k", "bs=512"}) {
        SCOPED_TRACE(bs);
        const size_t before = disk.log().size();
        const auto r = jt_test::run_cmd(
            JTDD_PATH, {"if=" + disk.disk(), "of=" + d / "out", bs, "bad_skip_sectors=100"});
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, 0) << err;
        EXPECT_TRUE(same(read_file(d / "out"), want)) << "the copy differs";
        EXPECT_NE(err.find("\nfilled 1 range at output offset+length: 51200+51200\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(jt_test::count_of(err, "skip [" + disk.disk() + "] offset=51200 len=51200: "), 1)
            << err;
        // Once sector 100 failed by itself, no read of the disk touched sectors 101 to 199.
        const std::string log = disk.log().substr(before);
        const size_t failed = log.find("fail 51200 512\n");
        ASSERT_NE(failed, std::string::npos) << log;
        std::istringstream lines(log.substr(failed));
        for (std::string l; std::getline(lines, l);) {
            std::istringstream f(l);
            std::string kind;
            size_t off = 0, len = 0;
            f >> kind >> off >> len;
            EXPECT_FALSE(off < 200 * 512 && off + len > 101 * 512) << l;
        }
    }
}

// A copy that ends while it walks a bad spot names only the fills its output holds, and counts
// only their bytes: a disk that goes away (the program that serves it ends during the walk) ends
// the run at once with status 1, as the usage says of a device that is gone, naming the error
// (no retry, nothing more filled); a stop (SIGTERM) ends it with 8; a file size limit that cuts
// the output before a filled sector ends it with 4, a failed write.
TEST(CopyBadDisk, ACopyEndedInsideAWalkNamesOnlyTheFillsItsOutputHolds) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 62);
    write_file(d / "backing", in);
    // 100 and 130 lie in the first 64 KiB and just past them, 3000-3500 in a run whose failing
    // reads take 0.2 s each.
    const char *const slow = "100,130,3000-3500";
    struct Case {
        const char *name;
        const char *sectors;
        const char *ending;  // shell lines run once the walk of the slow run is under way
        bool kill_server;
        const char *limit;  // a file size limit in bytes, or ""
        int status;
        std::vector<const char *> says;  // one of them
        size_t out;                      // the output's size, 0: any
    };
    const Case cases[] = {
        {"the disk goes away",
         slow,
         "",
         true,
         "",
         1,
         {"error: Transport endpoint is not connected", "error: Software caused connection abort"},
         0},
        {"SIGTERM", slow, "kill -TERM $pid\n", false, "", 8, {}, 0},
        {"a file size limit", "100,130", "", false, "65536", 4, {"File too large"}, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BadDisk disk(d, d / "backing", c.sectors, {"--whole", "--delay=0.2"});
        SKIP_UNLESS_MOUNTED(disk);
        std::filesystem::remove(d / "go");
        std::string script =
            std::string(*c.limit ? "prlimit --fsize=" + std::string(c.limit) + " " : "") + "'" +
            JTDD_PATH + "' if='" + disk.disk() + "' of='" + d / "out" +
            "' bs=" + (*c.limit ? "2M" : "64k") + " 2>'" + d / "err" + "' & pid=$!\n";
        if (!*c.limit)
            script += "for i in $(seq 600); do [ $(grep -c '^fail 15' '" + d / "fuse.log" +
                      "') -ge 3 ] && break; sleep 0.05; done\n" + c.ending + "echo go >'" +
                      d / "go" + "'\n";
        script += "wait $pid; echo $? >'" + d / "status" + "'";
        write_file(d / "script", script);
        std::thread killer([&] {
            if (!c.kill_server) return;
            for (int i = 0; i < 1200 && !std::filesystem::exists(d / "go"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            disk.kill_server();
        });
        run_cmd("sh '" + d / "script" + "'");
        killer.join();
        const std::string err = plain(read_file(d / "err"));
        EXPECT_EQ(read_file(d / "status"), std::to_string(c.status) + "\n") << err;
        EXPECT_TRUE(c.says.empty() ||
                    std::any_of(c.says.begin(), c.says.end(),
                                [&](const char *x) { return err.find(x) != std::string::npos; }))
            << err;
        EXPECT_EQ(err.find("retry="), std::string::npos) << err;
        const size_t out = read_file(d / "out").size();
        if (c.out != 0) {
            EXPECT_EQ(out, c.out);
        }
        const auto ranges = reported_ranges(err);
        ASSERT_FALSE(ranges.empty()) << err;
        EXPECT_EQ(ranges.front(), std::make_pair(size_t{51200}, size_t{512})) << err;
        size_t bytes = 0;
        for (const auto &range : ranges) {
            EXPECT_LE(range.first + range.second, out) << err;
            bytes += range.second;
        }
        EXPECT_NE(err.find(", bad_bytes: " + std::to_string(bytes) + " ("), std::string::npos)
            << err;
    }
}

// A file size limit (RLIMIT_FSIZE) is a failed write like a full disk: a report and status 4, not
// a process killed by SIGXFSZ before it can say so or close its output. Small blocks written in
// runs end at the block the limit cuts, with the counts and message of a block written alone:
// a limit on a block boundary fails that block, one inside it counts the part that went out.
TEST(CopyExit, FileSizeLimitIsAWriteError) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(256 << 10, 44));
    struct Case {
        const char *bs;
        int limit;
        const char *message;
        const char *records;
    };
    const Case cases[] = {
        {"16k", 65536, "offset=65536 len=16384 error: File too large\n", "4+0 records out\n65536 bytes"},
        {"512", 65536, "offset=65536 len=512 error: File too large\n", "128+0 records out\n65536 bytes"},
        {"512", 65636, "offset=65636 len=412 error: File too large\n", "128+1 records out\n65636 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bs) + " " + std::to_string(c.limit));
        const int status = run_cmd("exec prlimit --fsize=" + std::to_string(c.limit) + " " +
                                   std::string(JTDD_PATH) + " if=" + d / "in" + " of=" + d / "out" +
                                   " bs=" + c.bs + " 2>" + d / "err");
        const std::string err = plain(read_file(d / "err"));
        EXPECT_EQ(status, 4) << err;
        EXPECT_NE(err.find("writing '" + d / "out" + "' " + c.message), std::string::npos) << err;
        EXPECT_NE(err.find(c.records), std::string::npos) << err;
        EXPECT_TRUE(read_file(d / "out") == read_file(d / "in").substr(0, c.limit));
        // The block whose write failed, wholly or in part, was read: the records in count it,
        // as GNU dd's do (its SIGXFSZ ignored, so that it reports).
        run_cmd("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limit) + " dd if=" +
                d / "in" + " of=" + d / "dd_out" + " bs=" + c.bs + " 2>" + d / "dd_err");
        const std::string dd_err = read_file(d / "dd_err");
        std::smatch ours, theirs;
        ASSERT_TRUE(std::regex_search(err, ours, std::regex("\\n(\\d+\\+\\d+) records in\\n")))
            << err;
        ASSERT_TRUE(std::regex_search(dd_err, theirs, std::regex("(\\d+\\+\\d+) records in\\n")))
            << dd_err;
        EXPECT_EQ(ours[1].str(), theirs[1].str()) << err << dd_err;
    }
}

// A reader that closes the pipe it reads ends the copy at once, as it ends dd (whose SIGPIPE
// is ignored here, so that it too reports): status 1, "Broken pipe", no retry of a write that
// cannot succeed, and the report counts at least the bytes the reader took. The reader leaves
// in the middle of the second 1 MiB block, which has then gone out in part.
TEST(CopyExit, AClosedPipeEndsTheRunAtOnce) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(16 << 20, 47));
    struct Side {
        std::string cmd;
        std::string tag;
    };
    const Side sides[] = {{"'" + std::string(JTDD_PATH) + "'", "jt"}, {"dd", "dd"}};
    int status[2] = {};
    for (int i = 0; i < 2; ++i) {
        const Side &s = sides[i];
        const std::string err = d / (s.tag + ".err");
        std::string out;
        ASSERT_EQ(run_cmd("trap '' PIPE; { " + s.cmd + " if='" + d / "in" + "' bs=1M 2>'" + err +
                              "'; echo $? >'" + d / (s.tag + ".status") + "'; } | head -c " +
                              "1500000 | wc -c",
                          &out),
                  0);
        EXPECT_EQ(out, "1500000\n");
        status[i] = std::stoi(read_file(d / (s.tag + ".status")));
    }
    EXPECT_EQ(status[1], 1) << read_file(d / "dd.err");
    EXPECT_EQ(status[0], status[1]);
    const std::string err = plain(read_file(d / "jt.err"));
    EXPECT_NE(err.find(" error: Broken pipe\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("retry="), std::string::npos) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("\n([0-9]+) bytes \\([^)]*\\) copied, ")))
        << err;
    EXPECT_GE(std::stoll(m[1].str()), 1500000);
}

// The standard streams: a pipe in, the data out on the standard output, and the digest of
// status=md5 kept out of the data.
TEST(CopyStreams, StandardInputAndOutput) {
    ScratchDir d;
    const std::string data = jt_test::random_string(300000, 44);
    write_file(d / "in", data);
    ASSERT_EQ(run_cmd("cat '" + d / "in" + "' | '" + JTDD_PATH + "' bs=64k status=md5 >'" +
                      d / "out" + "' 2>'" + d / "err" + "'"),
              0);
    EXPECT_TRUE(same(read_file(d / "out"), data));
    const std::string err = read_file(d / "err");
    const std::string md5 = jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'"));
    EXPECT_NE(plain(err).find("MD5: " + md5 + "\n"), std::string::npos) << err;
    EXPECT_EQ(records(err), "4+1 records in\n4+1 records out");
    // A skip that a pipe does not reach leaves nothing to copy, as for a file.
    std::string status;
    ASSERT_EQ(run_cmd("cat '" + d / "in" + "' | '" + JTDD_PATH + "' bs=64k skip=5 of='" +
                          d / "none" + "' 2>'" + d / "err" + "'; echo $?",
                      &status),
              0);
    EXPECT_EQ(status, "7\n");
    EXPECT_NE(plain(read_file(d / "err")).find("error: no data to copy\n0+0 records in"),
              std::string::npos)
        << read_file(d / "err");
}

// One input shared by several commands through "<": each run leaves the descriptor after the
// last byte it consumed (its skip included), as dd does, so the command after it takes the
// rest. Standard input from a file is read at offsets, which once left the descriptor where it
// was and gave the next command the whole file again. Each first command here runs beside
// GNU dd's counterpart, and cat then takes what is left.
TEST(CopyStreams, CommandsSharingOneInputEachTakeTheirPart) {
    ScratchDir d;
    const std::string data = jt_test::random_string(300007, 45);
    write_file(d / "f", data);
    struct Case {
        std::string jtdd;  // the first command's operands
        std::string dd;    // GNU dd's with the same reach
        size_t consumed;
        int status;
    };
    const Case cases[] = {
        {"bs=1k count=1 of=" + d / "a", "bs=1k count=1 of=/dev/null", 1024, 0},
        {"bs=1 skip=100 count=0", "bs=1 skip=100 count=0", 100, 0},
        {"bs=4096 skip=3 count=5 of=/dev/null", "bs=4096 skip=3 count=5 of=/dev/null", 32768, 0},
        {"bs=64k of=/dev/null", "bs=64k of=/dev/null", data.size(), 0},
        {"hash_mode=md5 bs=1000 skip=1 count=3", "bs=1000 skip=1 count=3 of=/dev/null", 4000, 0},
        {"bcount_mode=1 bs=512 count=7", "bs=512 count=7 of=/dev/null", 3584, 0},
        // A diff goes through the length both sides have.
        {"of=" + d / "b" + " diff_mode=bin bs=1000 count=2", "bs=500 count=3 of=/dev/null", 1500,
         6},
    };
    write_file(d / "b", data.substr(0, 1500));
    // Each pair of commands (jtdd's, then dd's) has a shell and a file for the rest of its own:
    // side by side.
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const bool peer : {false, true}) {
            const std::string first = peer ? "dd status=none " + cases[i].dd
                                           : "'" + std::string(JTDD_PATH) + "' status=none " +
                                                 cases[i].jtdd + " >/dev/null";
            const std::string rest = d / ("rest" + std::to_string(2 * i + (peer ? 1 : 0)));
            runs.push_back({"-c", "{ " + first + "; echo $?; cat >'" + rest + "'; } <'" + d / "f" +
                                      "'"});
        }
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds("/bin/sh", runs);
    for (size_t k = 0; k < results.size(); ++k) {
        const Case &c = cases[k / 2];
        const bool peer = k % 2 == 1;
        SCOPED_TRACE(peer ? c.dd : c.jtdd);
        EXPECT_EQ(results[k].status, 0) << results[k].err;
        EXPECT_EQ(results[k].out, std::to_string(peer ? 0 : c.status) + "\n") << results[k].err;
        EXPECT_TRUE(same(read_file(d / ("rest" + std::to_string(k))), data.substr(c.consumed)));
    }
    EXPECT_TRUE(same(read_file(d / "a"), data.substr(0, 1024)));
}

// A standard output redirected to a file or to /dev/null takes each block in one write, as
// dd's does, never in pieces of a pipe's size; only a pipe is fed in parts its reader has
// room for. strace counts the writes.
TEST(CopyStreams, RedirectedStandardOutputTakesWholeBlocks) {
    ScratchDir d;
    const size_t size = (3 << 20) + 300;
    write_file(d / "in", jt_test::random_string(size, 45));
    for (const char *target : {"file", "/dev/null"}) {
        for (const size_t bs : {size_t{65536}, size_t{2} << 20}) {
            SCOPED_TRACE(std::string(target) + " bs=" + std::to_string(bs));
            const std::string out = std::string(target) == "file" ? d / "out" : target;
            // LeakSanitizer cannot run under a tracer.
            const std::string cmd =
                "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq "
                "-e trace=write -e signal=none -o '" +
                d / "trace" + "' '" + JTDD_PATH + "' if='" + d / "in" +
                "' bs=" + std::to_string(bs) + " >'" + out + "' 2>'" + d / "err" + "'";
            ASSERT_EQ(run_cmd(cmd), 0) << read_file(d / "err");
            if (out == d / "out") {
                EXPECT_TRUE(same(read_file(out), read_file(d / "in")));
            }
            const std::string trace = read_file(d / "trace");
            const std::regex write_1("write\\(1, [^\n]*\\) = [0-9]+");
            const auto writes = static_cast<size_t>(std::distance(
                std::sregex_iterator(trace.begin(), trace.end(), write_1), std::sregex_iterator()));
            // (Small blocks read ahead may go out several in one write.)
            EXPECT_GE(writes, 1u);
            EXPECT_LE(writes, (size + bs - 1) / bs) << trace.substr(0, 2000);
        }
    }
}

// A standard output sent to /dev/null costs nothing to write, so nothing is gained by reading
// ahead on a second thread there: the thread that writes each block is the one that read it,
// small blocks (read many at a time) and large ones alike. strace names the thread of each call
// on the input and the output.
TEST(CopyStreams, ANullStandardOutputIsWrittenWhereItIsRead) {
    ScratchDir d;
    const size_t size = (3 << 20) + 300;
    write_file(d / "in", jt_test::random_string(size, 46));
    for (const char *bs : {"4k", "1M"}) {
        SCOPED_TRACE(bs);
        // LeakSanitizer cannot run under a tracer.
        const std::string cmd =
            "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq "
            "-e trace=pread64,write -e signal=none -P '" +
            d / "in" + "' -P /dev/null -o '" + d / "trace" + "' '" + JTDD_PATH + "' if='" +
            d / "in" + "' bs=" + bs + " >/dev/null 2>'" + d / "err" + "'";
        ASSERT_EQ(run_cmd(cmd), 0) << read_file(d / "err");
        const std::string trace = read_file(d / "trace");
        std::set<std::string> readers, writers;
        const std::regex call("(^|\n)([0-9]+) +(pread64\\(|write\\(1,)");
        for (auto it = std::sregex_iterator(trace.begin(), trace.end(), call);
             it != std::sregex_iterator(); ++it)
            ((*it)[3] == "write(1," ? writers : readers).insert((*it)[2]);
        EXPECT_EQ(readers.size(), 1u) << trace.substr(0, 2000);
        EXPECT_EQ(writers, readers) << trace.substr(0, 2000);
    }
}

// count= asks for at most so many blocks: an input that has fewer is copied whole and the copy
// ends 0, as dd's does, whether its size shows it (a short or empty file, a memory disk) or not
// (a pipe, which may end before the first block is full). An input of known size that gives
// less than it declared (a JTZ image cut short) is still a failed copy.
TEST(CopyCount, PastTheEndOfTheInputIsACompleteCopy) {
    ScratchDir d;
    const std::string ten = jt_test::random_string(10000, 48);
    write_file(d / "abc", "abc");
    write_file(d / "empty", "");
    write_file(d / "ten", ten);
    // A JTZ image of 1 MiB that ends after its first third of whole records.
    write_file(d / "mib", jt_test::mixed_bytes(1 << 20, 31));
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "mib", "of=" + d / "whole.jtz", "bs=4096"}).status,
              0);
    const std::string jtz = read_file(d / "whole.jtz");
    write_file(d / "cut.jtz", jtz.substr(0, jtz.size() / 3));
    struct Case {
        const char *name;
        std::string in;     // if=, or empty: the standard input gets stdin
        std::string stdin;  // through a pipe
        std::vector<std::string> more;
        int status;
        std::string want;  // the output's bytes
        const char *records;
        bool dd;  // GNU dd copies the same
    };
    const Case cases[] = {
        {"a file shorter than the block",
         d / "abc",
         "",
         {"bs=4k", "count=1"},
         0,
         "abc",
         "0+1 records in\n0+1 records out",
         true},
        {"an empty file",
         d / "empty",
         "",
         {"count=1"},
         0,
         "",
         "0+0 records in\n0+0 records out",
         true},
        {"a file that ends inside the count",
         d / "ten",
         "",
         {"bs=4k", "count=5"},
         0,
         ten,
         "2+1 records in\n2+1 records out",
         true},
        {"a pipe shorter than the block",
         "",
         "abc",
         {"bs=4k", "count=1"},
         0,
         "abc",
         "0+1 records in\n0+1 records out",
         true},
        {"a pipe that ends inside the count",
         "",
         ten,
         {"bs=4k", "count=5"},
         0,
         ten,
         "2+1 records in\n2+1 records out",
         true},
        {"an empty pipe", "", "", {"count=3"}, 0, "", "0+0 records in\n0+0 records out", true},
        {"a memory disk",
         "dev://umem_disk?size=8192",
         "",
         {"bs=1024", "count=100"},
         0,
         std::string(8192, '\0'),
         "8+0 records in\n8+0 records out",
         false},
        // Its records end before its header's length: the read past them fails (status 3).
        {"an image cut short", d / "cut.jtz", "", {"bs=4096", "count=1000"}, 3, "", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"of=" + d / "out"};
        if (!c.in.empty()) args.push_back("if=" + c.in);
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run_cmd(JTDD_PATH, args, {}, c.stdin);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string err = plain(r.err);
        EXPECT_EQ(err.find("error: Unread completed"), std::string::npos) << err;
        if (c.status != 0) {
            EXPECT_NE(err.find("error: the image is cut short: its records end at "),
                      std::string::npos)
                << err;
            continue;
        }
        EXPECT_TRUE(same(read_file(d / "out"), c.want));
        EXPECT_EQ(records(err), c.records) << err;
        if (!c.dd) continue;
        // dd reads a pipe in whole blocks only with iflag=fullblock, as jtdd reads a stream.
        args.front() = "of=" + d / "dd";
        if (c.in.empty()) args.push_back("iflag=fullblock");
        auto p = run_cmd("/usr/bin/dd", args, {}, c.stdin);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(same(read_file(d / "dd"), c.want));
        EXPECT_EQ(records(p.err), c.records) << p.err;
    }
}

// status=none leaves both streams to errors and results: a run that goes well, of any mode
// and from any kind of input, prints nothing on standard error and only its result lines
// (digests, a diff's verdict) on standard output; a run that fails still says why.
TEST(CopyQuiet, StatusNonePrintsNothingButErrors) {
    ScratchDir d;
    const std::string data = jt_test::random_string(100000, 49);
    write_file(d / "in", data);
    write_file(d / "same", data);
    write_file(d / "half", data.substr(0, 50000));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdin;
        std::string out = "";  // the result lines on standard output
    };
    const std::string md5 = jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'"));
    const std::string sha256 =
        jt_test::first_word(jt_test::peer_output("sha256sum '" + d / "in" + "'"));
    // The byte-value table of a run that shows everything.
    const std::string table = plain(run_cmd(JTDD_PATH, {"if=" + d / "in", "bcount_mode=u8"}).out);
    ASSERT_TRUE(table.find("Hex\t") != std::string::npos) << table;
    const Case cases[] = {
        {"a copy", {"if=" + d / "in", "of=" + d / "out", "bs=4k"}, ""},
        {"a pipe past count=", {"of=" + d / "pipe_out", "bs=4k", "count=1"}, "abc"},
        {"an E01 image", {"if=" + d / "in", "of=" + d / "out.E01", "bs=64k", "count=1"}, ""},
        // Data that end inside a sector: the notices of the padded last sector stay unsaid.
        {"an E01 image padded at its end", {"if=" + d / "in", "of=" + d / "padded.E01"}, ""},
        {"an enciphered output padded at its end",
         {"if=" + d / "in", "of=" + d / "padded.enc?alg=aes&key=" + std::string(64, 'a')},
         ""},
        {"a JTZ image", {"if=" + d / "in", "of=" + d / "out.jtz", "bs=4k"}, ""},
        {"a resumed copy", {"if=" + d / "in", "of=" + d / "half", "conv=resume"}, ""},
        {"hash",
         {"if=" + d / "in", "hash_mode=md5,sha256"},
         "",
         "MD5: " + md5 + "\nSHA256: " + sha256 + "\nhttps://www.virustotal.com/gui/file/" + sha256 +
             "/detection\n"},
        {"byte count", {"if=" + d / "in", "bcount_mode=u8"}, "", table},
        {"clear", {"of=" + d / "out", "clear_mode=ff", "bs=4k"}, ""},
        {"diff",
         {"if=" + d / "in", "of=" + d / "same", "diff_mode=bin"},
         "",
         "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n"},
        {"sync", {"if=" + d / "in", "of=" + d / "out", "sync_mode=auto"}, ""},
        {"a stream cipher", {"if=" + d / "in", "of=" + d / "enc", "bs=4k"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("status=none");
        std::vector<std::string> env;
        if (std::string(c.name) == "a stream cipher")
            env = {"JT_CRYPT_NAME=aes", "JT_CRYPT_KEY=0123456789abcdef0123456789abcdef"};
        auto r = run_cmd(JTDD_PATH, args, env, c.stdin);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plain(r.out), c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(same(read_file(d / "half"), data));
    EXPECT_TRUE(same(read_file(d / "out"), data)) << "synchronised after the clear";
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "missing", "of=" + d / "out", "status=none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(plain(r.err).rfind("open [" + d / "missing" + "] error: ", 0), 0u) << r.err;
}

// The files of /proc and /sys are read to their end, as cat reads them: their size is none
// (0, found again by reading in whole 4096-byte blocks) or a stand-in (a sysfs attribute's one
// page). Copies (at the default block size and at one that is no divisor of 4096) and digests
// of files whose content does not change between reads.
TEST(CopyPseudoFiles, ReadToTheirEndAsCatReadsThem) {
    ScratchDir d;
    const char *files[] = {"/proc/crypto", "/proc/kallsyms", "/sys/devices/system/cpu/possible"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        ASSERT_EQ(run_cmd(std::string("cat ") + f + " >'" + d / "ref" + "'"), 0);
        const std::string ref = read_file(d / "ref");
        const std::string md5 =
            jt_test::first_word(jt_test::peer_output("md5sum '" + d / "ref" + "'"));
        for (const char *bs : {"bs=2M", "bs=1000"}) {
            SCOPED_TRACE(bs);
            auto r = run_cmd(JTDD_PATH, {std::string("if=") + f, "of=" + d / "out", bs});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same(read_file(d / "out"), ref))
                << read_file(d / "out").size() << " of " << ref.size() << " bytes";
        }
        auto h = run_cmd(JTDD_PATH, {std::string("if=") + f, "hash_mode=md5"});
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_NE(h.out.find("MD5: " + md5 + "\n"), std::string::npos) << h.out << h.err;
    }
}

// The zeros of an input without a size (/dev/zero, a pipe, a standard input on /dev/zero) are
// data: the output holds them in allocated blocks, as dd's does (a swap file must have no
// holes). The zero runs of a file keep leaving holes.
TEST(CopyZeros, ZerosOfADeviceOrAStreamAreWritten) {
    ScratchDir d;
    write_file(d / "zeros", std::string(3 << 20, '\0'));
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "'";
    struct Case {
        const char *name;
        std::string cmd;  // writes the output file "out" in the scratch directory
        size_t size;
        bool allocated;
    };
    const std::string out = "of='" + d / "out" + "'";
    const Case cases[] = {
        {"/dev/zero", jtdd + " if=/dev/zero bs=1M count=4 " + out, 4 << 20, true},
        {"a pipe", "head -c 3000000 /dev/zero | " + jtdd + " bs=64k " + out, 3000000, true},
        {"standard input on /dev/zero", jtdd + " bs=1M count=2 " + out + " </dev/zero", 2 << 20,
         true},
        {"dd from /dev/zero", "dd if=/dev/zero bs=1M count=4 " + out, 4 << 20, true},
        {"a file of zeros", jtdd + " if='" + d / "zeros" + "' " + out, 3 << 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d / "out");
        ASSERT_EQ(run_cmd(c.cmd + " 2>'" + d / "err" + "'"), 0) << read_file(d / "err");
        int status = 0;
        const std::string st =
            jt_test::peer_output("stat -c '%s %b %B' '" + d / "out" + "'", &status);
        ASSERT_EQ(status, 0);
        size_t size = 0, blocks = 0, unit = 0;
        ASSERT_EQ(sscanf(st.c_str(), "%zu %zu %zu", &size, &blocks, &unit), 3) << st;
        EXPECT_EQ(size, c.size);
        if (c.allocated)
            EXPECT_GE(blocks * unit, c.size) << st;
        else
            EXPECT_LT(blocks * unit, c.size / 2) << st;
    }
}

// A regular file's holes are given as zeros without being read, and only a file with fewer
// blocks than its size is searched for them: the search costs time of its own (on tmpfs it
// walks every page of the file), and a file whose blocks cover its size has no hole to find.
// strace shows the searches and the bytes read of the input.
TEST(CopyZeros, OnlyAFileThatMayHaveHolesIsSearchedForThem) {
    ScratchDir d;
    const size_t size = 4 << 20;
    write_file(d / "dense", jt_test::random_string(size, 47));
    write_file(d / "sparse", jt_test::random_string(65536, 48));
    ASSERT_EQ(::truncate((d / "sparse").c_str(), static_cast<off_t>(size)), 0);
    for (const bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        const std::string in = d / (sparse ? "sparse" : "dense");
        // LeakSanitizer cannot run under a tracer.
        const std::string cmd =
            "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq "
            "-e trace=lseek,pread64 -e signal=none -P '" +
            in + "' -o '" + d / "trace" + "' '" + JTDD_PATH + "' if='" + in +
            "' of=/dev/null bs=1M 2>'" + d / "err" + "'";
        ASSERT_EQ(run_cmd(cmd), 0) << read_file(d / "err");
        EXPECT_EQ(records(read_file(d / "err")), "4+0 records in\n4+0 records out");
        const std::string trace = read_file(d / "trace");
        const bool searched = trace.find("SEEK_DATA") != std::string::npos ||
                              trace.find("SEEK_HOLE") != std::string::npos;
        EXPECT_EQ(searched, sparse) << trace.substr(0, 2000);
        size_t read = 0;
        const std::regex pread("pread64\\([^\n]*\\) = ([0-9]+)");
        for (auto it = std::sregex_iterator(trace.begin(), trace.end(), pread);
             it != std::sregex_iterator(); ++it)
            read += std::stoul((*it)[1].str());
        if (sparse)
            EXPECT_LT(read, size / 2) << "the scratch file system keeps no holes";
        else
            EXPECT_EQ(read, size);
    }
}

// /dev/null, /dev/zero and /dev/random take what is written to them and keep nothing, as
// outputs of dd do: the copy succeeds and counts the records dd counts, with conv=fsync too.
TEST(CopyToDevices, DevicesThatKeepNothingTakeTheCopy) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(3000000, 7));
    std::vector<std::vector<std::string>> runs;
    for (const char *dev : {"/dev/null", "/dev/zero", "/dev/random"}) {
        for (const char *conv : {"conv=notrunc", "conv=fsync"})
            runs.push_back({"if=" + d / "in", std::string("of=") + dev, "bs=1M", conv});
    }
    const auto jt = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i][1] + " " + runs[i][3]);
        EXPECT_EQ(jt[i].status, 0) << jt[i].err;
        EXPECT_EQ(jt[i].err.find("chk_assert"), std::string::npos) << jt[i].err;
        EXPECT_EQ(records(jt[i].err), "2+1 records in\n2+1 records out") << jt[i].err;
    }
    // dd agrees where the kernel lets it (the kernel's devices refuse fsync).
    auto dd = run_cmd("/usr/bin/dd", {"if=" + d / "in", "of=/dev/zero", "bs=1M"});
    EXPECT_EQ(dd.status, 0) << dd.err;
    EXPECT_EQ(records(dd.err), "2+1 records in\n2+1 records out");
}

// An enciphered output of data that end inside a sector: the last sector is padded with
// zeros, enciphered whole and said; the output is what the independent reference makes of the
// padded data, and reads back as them. Runs of whole sectors stay the input's size.
TEST(CopyCipher, DataEndingInsideASectorArePaddedAtTheLastSector) {
    ScratchDir d;
    const std::string key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
    for (const size_t size : {size_t{100001}, size_t{3 << 20} + 7, size_t{4096}}) {
        SCOPED_TRACE(size);
        const std::string data = jt_test::random_string(size, 81);
        write_file(d / "in", data);
        std::filesystem::remove(d / "enc");
        const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "enc?alg=aes&key=" + key});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t padded = (size + 511) / 512 * 512;
        const std::string said =
            "the last sector is padded with " + std::to_string(padded - size) + " zero bytes";
        EXPECT_EQ(plain(r.err).find(said) != std::string::npos, padded != size) << r.err;
        EXPECT_EQ(r.err.find(key), std::string::npos);
        write_file(d / "padded", data + std::string(padded - size, '\0'));
        const auto ref =
            run_cmd("/usr/bin/python3",
                    {JT_SOURCE_DIR "/tests/support/xts_ref.py", key, d / "padded", d / "ref"}, {},
                    "enc 0 " + std::to_string(padded) + "\n");
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_TRUE(same(read_file(d / "enc"), read_file(d / "ref")));
        std::filesystem::remove(d / "ref");
        const auto back =
            run_cmd(JTDD_PATH, {"if=" + d / "enc?alg=aes&key=" + key, "of=" + d / "back"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(same(read_file(d / "back"), read_file(d / "padded")));
    }
}

// A key is exactly 64 hexadecimal digits, from key= or from JT_BD_DEFAULT_KEY: any other, or
// alg=aes with none, ends the run before the output is made, with a line that says which key
// is wrong and never shows it.
TEST(CopyCipher, KeysOfAnyOtherLengthAreRefused) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(4096, 82));
    const std::string secret = "5ec7e7" + std::string(58, 'b');
    struct Case {
        std::string key;  // the query's key=, none when empty
        const char *env;  // JT_BD_DEFAULT_KEY
        const char *says;
    };
    const char *no_key = "alg=aes needs key= or JT_BD_DEFAULT_KEY: 64 hexadecimal digits";
    const char *bad_key = "invalid encryption key: key= must be 64 hexadecimal digits";
    const Case cases[] = {
        {"", nullptr, no_key},
        {"5ec7e7", nullptr, bad_key},
        {secret.substr(0, 63), nullptr, bad_key},
        {secret + "b", nullptr, bad_key},
        {secret + secret, nullptr, bad_key},
        {"", "5ec7e7", "invalid encryption key: JT_BD_DEFAULT_KEY must be 64 hexadecimal digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.size());
        std::filesystem::remove(d / "out");
        std::vector<std::string> env;
        if (c.env != nullptr) env.push_back(std::string("JT_BD_DEFAULT_KEY=") + c.env);
        const std::string query = c.key.empty() ? "?alg=aes" : "?alg=aes&key=" + c.key;
        const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out" + query}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(plain(r.err).find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("5ec7e7"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(d / "out"));
    }
    // An input is held to the same key (an input that fails to open ends 2).
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in?alg=aes&key=5ec7e7", "of=" + d / "out"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(plain(r.err).find(bad_key), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("5ec7e7"), std::string::npos) << r.err;
}

// An enciphered device is read and written in whole sectors: a block size or an offset that is
// no multiple of 512 on its side is refused before anything opens, the output neither made nor
// touched (bs=1000 once wrote a padded first block, said the data ended there, then failed).
// The same operands in whole sectors go through and read back as the input.
TEST(CopyCipher, BlockSizesAndOffsetsOffTheSectorsAreRefusedAtSetUp) {
    ScratchDir d;
    const std::string key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
    const std::string data = jt_test::random_string(10000, 83);
    write_file(d / "in", data);
    const std::string query = "?alg=aes&key=" + key;
    // The data enciphered: what the runs that read start from, and what the others must leave.
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "enc" + query, "bs=512"}).status,
              0);
    const std::string enciphered = read_file(d / "enc");
    // ENC stands for the case's enciphered file, OUT for its plain output.
    struct Case {
        std::vector<std::string> args;
        const char *says;  // null: the run goes through
    };
    const std::string in = "if=" + d / "in";
    const Case cases[] = {
        {{in, "of=ENC", "bs=1000"}, "obs=1000 ["},
        {{in, "of=ENC", "obs=1000"}, "obs=1000 ["},
        {{in, "of=ENC", "oflag=seek_bytes", "seek=100"}, "seek offset=100 ["},
        {{"if=ENC", "of=OUT", "bs=1000"}, "ibs=1000 ["},
        {{"if=ENC", "of=OUT", "iflag=skip_bytes", "skip=10"}, "skip offset=10 ["},
        {{"if=ENC", "hash_mode=md5", "bs=100"}, "ibs=100 ["},
        {{in, "of=ENC", "sync_mode=auto", "bs=4096", "mbs=100"}, "mbs=100 ["},
        {{"of=ENC", "clear_mode=0", "bs=1000"}, "ibs=1000 ["},
        {{in, "of=ENC", "bs=1024"}, nullptr},
        {{in, "of=ENC", "ibs=1000", "obs=2048"}, nullptr},
    };
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string enc = d / ("enc" + std::to_string(i));
        write_file(enc, enciphered);
        runs.push_back(cases[i].args);
        for (std::string &a : runs.back()) {
            if (a.ends_with("=ENC")) a.replace(a.size() - 3, 3, enc + query);
            if (a.ends_with("=OUT")) a.replace(a.size() - 3, 3, d / ("out" + std::to_string(i)));
        }
    }
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        const std::string enc = d / ("enc" + std::to_string(i));
        SCOPED_TRACE(c.args.back());
        if (c.says == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            const auto back = run_cmd(JTDD_PATH, {"if=" + enc + query, "of=" + d / "back", "bs=512"});
            ASSERT_EQ(back.status, 0) << back.err;
            EXPECT_TRUE(same(read_file(d / "back").substr(0, data.size()), data));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(plain(r.err).find(std::string(c.says)), std::string::npos) << r.err;
        EXPECT_NE(plain(r.err).find("error: an enciphered device is read and written in whole "
                                    "sectors"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(key), std::string::npos) << "the key is never shown";
        EXPECT_EQ(r.err.find("in_file=["), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(enc) == enciphered) << "the enciphered side was written";
        EXPECT_FALSE(std::filesystem::exists(d / ("out" + std::to_string(i))));
    }
}

// Filling a file system from /dev/zero (the way to wipe its free space) ends where it is
// full, with "No space left on device" as dd's, status 4 (a failed write; dd ends 1), no
// retry, and the bytes that went in counted: here a 1 MiB tmpfs of a mount namespace of the
// test's own, and 768 KiB blocks, so the last write goes in only in part.
TEST(CopyZeros, AFullFileSystemEndsTheFill) {
    ScratchDir d;
    std::string why;
    if (run_cmd("unshare -rm true 2>&1", &why) != 0)
        GTEST_SKIP() << "no mount namespace of its own for this process (" << why
                     << "); ZerosOfADeviceOrAStreamAreWritten shows the holes";
    mkdir((d / "tmpfs").c_str(), 0755);
    const std::string fs = d / "tmpfs";
    const std::string script =
        "mount -t tmpfs -o size=1m tmpfs '" + fs + "' || exit 9\n'" + std::string(JTDD_PATH) +
        "' if=/dev/zero of='" + fs + "/jt' bs=768k count=100 2>'" + d / "jt.err" + "'\necho $? >'" +
        d / "jt.status" + "'\nstat -c %s '" + fs + "/jt' >'" + d / "jt.size" + "'\nrm '" + fs +
        "/jt'\ndd if=/dev/zero of='" + fs + "/dd' bs=768k count=100 2>'" + d / "dd.err" +
        "'\necho $? >'" + d / "dd.status" + "'\n";
    write_file(d / "script", script);
    ASSERT_EQ(run_cmd("unshare -rm sh '" + d / "script" + "'"), 0);
    // dd ends 1; a full output is a failed write here (status 4).
    EXPECT_EQ(read_file(d / "dd.status"), "1\n") << read_file(d / "dd.err");
    EXPECT_EQ(read_file(d / "jt.status"), "4\n");
    EXPECT_EQ(read_file(d / "jt.size"), "1048576\n");
    const std::string err = plain(read_file(d / "jt.err"));
    EXPECT_NE(err.find("' offset=1048576 len=524288 error: No space left on device\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\n1+1 records out\n1048576 bytes (1.0M) copied"), std::string::npos) << err;
    EXPECT_EQ(err.find("retry="), std::string::npos) << err;
}

// seek= on a standard output redirected to a file positions it as dd positions it: from where
// the descriptor stands, leaving what lies beyond in place (">" has emptied the file, "1<>"
// keeps it, ">>" appends wherever the seek points). The bytes are dd's, operand for operand.
// A pipe cannot seek and is refused.
TEST(CopyStreams, SeekOnARedirectedStandardOutputAsDd) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(12345, 46));
    const std::string old = jt_test::random_string(20000, 47);
    struct Case {
        const char *name;
        const char *operands;
        const char *redirect;
    };
    const Case cases[] = {
        {"a file the shell emptied", "bs=1000 seek=5", ">"},
        {"read and write, notrunc", "bs=1000 seek=5 conv=notrunc", "1<>"},
        {"read and write, nothing cut", "bs=1000 seek=3", "1<>"},
        {"re-blocked, seek in bytes", "ibs=700 obs=300 oflag=seek_bytes seek=1234 conv=notrunc",
         "1<>"},
        {"appended", "bs=1000 seek=2", ">>"},
        {"past the file's end", "bs=1000 seek=30 conv=notrunc", "1<>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / "jt", old);
        write_file(d / "dd", old);
        const std::string tail =
            std::string(" if='") + d / "in" + "' " + c.operands + " " + c.redirect + "'" + d.path();
        EXPECT_EQ(run_cmd("'" + std::string(JTDD_PATH) + "'" + tail + "/jt' 2>'" + d / "err" + "'"),
                  0)
            << plain(read_file(d / "err"));
        ASSERT_EQ(run_cmd("/usr/bin/dd" + tail + "/dd' status=none"), 0);
        EXPECT_TRUE(same(read_file(d / "jt"), read_file(d / "dd")));
    }
    run_cmd("('" + std::string(JTDD_PATH) + "' if='" + d / "in" + "' bs=1000 seek=5 2>'" +
            d / "err" + "'; echo $? >'" + d / "status" + "') | cat >/dev/null");
    EXPECT_EQ(read_file(d / "status"), "1\n") << plain(read_file(d / "err"));
    EXPECT_NE(read_file(d / "err").find("a stream cannot seek"), std::string::npos);
}

// An output that cannot seek, named as a path (a FIFO, or /dev/fd/N of a pipe as the shell's
// >(...) gives it), takes the data in order the way the standard output does, re-blocked or
// not; a seek it cannot reach is refused.
TEST(CopyStreams, PipeOutputsByName) {
    ScratchDir d;
    const std::string data = jt_test::random_string(300000, 45);
    write_file(d / "in", data);
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "' if='" + d / "in" + "' ";
    struct Case {
        const char *name;
        std::string cmd;
        std::string want;
    };
    const Case cases[] = {
        {"FIFO", jtdd + "of='" + d / "fifo" + "' bs=64k", data},
        {"FIFO re-blocked", jtdd + "of='" + d / "fifo" + "' ibs=7000 obs=3000", data},
        {"dev fd", jtdd + "bs=64k of=/dev/fd/3 3>'" + d / "fifo" + "'", data},
        {"seek", jtdd + "of='" + d / "fifo" + "' bs=1000 seek=1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d / "fifo");
        ASSERT_EQ(run_cmd("mkfifo '" + d / "fifo" + "'"), 0);
        const int status = run_cmd("cat '" + d / "fifo" + "' >'" + d / "out" + "' & " + c.cmd +
                                   " 2>'" + d / "err" + "'; s=$?; wait; exit $s");
        EXPECT_EQ(status, c.want.empty() ? 1 : 0) << plain(read_file(d / "err"));
        EXPECT_TRUE(same(read_file(d / "out"), c.want));
    }
}

// SIGUSR1 prints the report of the running copy and the copy goes on; SIGTERM stops it with
// status 8 and the final report.
TEST(CopySignals, ReportThenStop) {
    ScratchDir d;
    const std::string script =
        "'" + std::string(JTDD_PATH) + "' if=/dev/zero of=/dev/null bs=1M count=100000000 " +
        "status=noxfer 2>'" + d / "err" + "' & pid=$!\n" +
        "for i in $(seq 200); do grep -q 'out type' '" + d / "err" +
        "' && break; sleep 0.05; done\n" +
        "sleep 0.2; kill -USR1 $pid; sleep 0.3; kill -TERM $pid; wait $pid; echo $?";
    std::string out;
    write_file(d / "script", script);
    ASSERT_EQ(run_cmd("sh '" + d / "script" + "'", &out), 0);
    EXPECT_EQ(out, "8\n");
    const std::string err = plain(read_file(d / "err"));
    std::smatch first, last;
    // status=noxfer: the closing lines end after their counts.
    const std::regex closing("\n([0-9]+) bytes \\([^)]*\\) copied\n");
    ASSERT_TRUE(std::regex_search(err, first, closing)) << err;
    const std::string rest = err.substr(static_cast<size_t>(first.position(0) + first.length(0)));
    ASSERT_TRUE(std::regex_search(rest, last, closing)) << err;
    EXPECT_LT(std::stoll(first[1].str()), std::stoll(last[1].str())) << "the copy went on";
    EXPECT_EQ(err.find("need_bytes"), std::string::npos) << err;
}

// SIGUSR1 asks for the report, and its default action would end the process: one that comes
// while the program starts (here raised by a library preloaded into it, before any code of the
// program runs but its very first) is ignored, and the copy goes on to end 0.
TEST(CopySignals, ReportSignalWhileStartingIsIgnored) {
    ScratchDir d;
    const std::string data = jt_test::random_string(100000, 50);
    write_file(d / "in", data);
    // The sanitizers' runtime refuses to start after a library loaded before it.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {
        "LD_PRELOAD=" JT_EARLY_USR1_PATH,
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "out", "bs=4k"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same(read_file(d / "out"), data));
}

// A stop must not wait for the other end of a pipe: SIGTERM while the input (standard input or
// a named FIFO) sends nothing, or while the output takes nothing, ends the run with status 8
// at once, not when the other end gives up.
TEST(CopySignals, StopWhileAPipeIsSilent) {
    ScratchDir d;
    const std::string fifo = "'" + d / "fifo" + "'";
    const std::string writer = "mkfifo " + fifo + "; sleep 30 2>/dev/null >" + fifo + " & w=$!\n";
    const std::string reader = "mkfifo " + fifo + "; sleep 30 2>/dev/null <" + fifo + " & w=$!\n";
    const std::string stop = " 2>'" + d / "err" + "' & pid=$!\n" +
                             "for i in $(seq 200); do grep -q 'out type' '" + d / "err" +
                             "' && break; sleep 0.05; done\n" +
                             "sleep 0.2; kill -TERM $pid; wait $pid; echo $?; kill $w";
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "' ";
    const std::string zeros = jtdd + "if=/dev/zero bs=64k count=1000";
    const std::string scripts[] = {
        writer + jtdd + "of='" + d / "out" + "' <" + fifo + stop,
        writer + jtdd + "of='" + d / "out" + "' if=" + fifo + stop,
        reader + zeros + " >" + fifo + stop,
        reader + zeros + " of=" + fifo + stop,
    };
    for (const std::string &script : scripts) {
        SCOPED_TRACE(script);
        write_file(d / "script", script);
        std::string out;
        ASSERT_EQ(run_cmd("sh '" + d / "script" + "'", &out), 0);
        EXPECT_EQ(out, "8\n") << plain(read_file(d / "err"));
        std::filesystem::remove(d / "fifo");
        std::filesystem::remove(d / "err");
    }
}

// A copy stopped by SIGTERM, resumed with conv=resume and stopped again, then resumed to its
// end, holds what dd's uninterrupted copy with the same operands holds: with skip=, seek=,
// count= and ibs apart from obs. The stopped runs read the input from a FIFO fed up to a
// chosen byte, and are stopped once they have taken it all, so each stop comes at a known
// point inside a block: the part of the block that came is written with the output's last
// part block. The last run reads the file itself.
TEST(CopyResume, StoppedAndResumedCopiesEndAsDdsCopy) {
    ScratchDir d;
    const std::string in = jt_test::random_string(400000, 49);
    write_file(d / "in", in);
    // Waits until the FIFO is empty and the output (argv[1]) holds argv[2] bytes, at most 60 s.
    write_file(d / "taken.py",
               "import fcntl, os, struct, sys, termios, time\n"
               "fd = os.open('fifo', os.O_WRONLY | os.O_NONBLOCK)\n"
               "end = time.time() + 60\n"
               "while time.time() < end:\n"
               "    left = struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0]\n"
               "    if left == 0 and os.stat(sys.argv[1]).st_size >= int(sys.argv[2]):\n"
               "        break\n"
               "    time.sleep(0.01)\n");
    // The operands in bytes; count -1 for none.
    struct Bytes {
        int64_t ibs, obs, skip, seek, count;
    };
    struct Case {
        std::vector<std::string> args;
        Bytes b;
        int64_t stops[2];  // input bytes fed to each stopped run
    };
    const Case cases[] = {
        {{"bs=4096", "skip=10", "count=40"}, {4096, 4096, 40960, 0, 163840}, {70960, 160960}},
        {{"bs=4096", "seek=7"}, {4096, 4096, 0, 28672, -1}, {30000, 250000}},
        {{"ibs=5000", "obs=3000", "skip=3", "seek=4", "count=30"},
         {5000, 3000, 15000, 12000, 150000},
         {57000, 116000}},
        {{"ibs=1000", "obs=4096", "skip=50", "seek=2", "count=100"},
         {1000, 4096, 50000, 8192, 100000},
         {83333, 127777}},
    };
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "'";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        std::string ops;
        for (const auto &a : c.args) ops += a + " ";
        SCOPED_TRACE(ops);
        const std::string out = d / ("out" + std::to_string(i));
        int64_t done = 0;  // input bytes the output holds
        for (int stage = 0; stage < 2; ++stage) {
            SCOPED_TRACE("stop " + std::to_string(stage + 1));
            // What comes of the input past what the output holds (count= is never reached
            // here); the output's whole blocks of the whole input blocks that came, written
            // before the stop.
            const int64_t start = c.b.seek + done;
            const int64_t came = c.stops[stage] - c.b.skip - done;
            ASSERT_TRUE(c.b.count < 0 || came < c.b.count - done);
            const int64_t before = start + came / c.b.ibs * c.b.ibs / c.b.obs * c.b.obs;
            const std::string script =
                "rm -f fifo; mkfifo fifo\n" + jtdd + " if=fifo of='" + out + "' " + ops +
                (stage > 0 ? "conv=resume " : "") + "2>err & pid=$!\nexec 3>fifo\nhead -c " +
                std::to_string(c.stops[stage]) + " in >&3\n/usr/bin/python3 taken.py '" + out +
                "' " + std::to_string(before) + "\nkill -TERM $pid; wait $pid; echo $?\n";
            write_file(d / "script", script);
            std::string status;
            ASSERT_EQ(run_cmd("cd '" + d.path() + "' && sh script", &status), 0);
            EXPECT_EQ(status, "8\n") << plain(read_file(d / "err"));
            EXPECT_EQ(std::filesystem::file_size(out), static_cast<uintmax_t>(start + came))
                << plain(read_file(d / "err"));
            done += came;
        }
        std::vector<std::string> resume = c.args;
        resume.insert(resume.end(), {"if=" + d / "in", "of=" + out, "conv=resume"});
        auto r = run_cmd(JTDD_PATH, resume);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> ref = c.args;
        ref.insert(ref.end(), {"if=" + d / "in", "of=" + d / "ref"});
        std::filesystem::remove(d / "ref");
        auto dd = run_cmd("/usr/bin/dd", ref);
        ASSERT_EQ(dd.status, 0) << dd.err;
        EXPECT_TRUE(same(read_file(out), read_file(d / "ref"))) << "differs from dd's copy";
    }
}

// A disk keeps its size whatever was written to it: conv=resume refuses a block device as its
// output, saying why, and writes nothing.
TEST(CopyResume, ADeviceOutputIsRefused) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(100000, 50));
    const std::string old = jt_test::random_string(1 << 20, 51);
    write_file(d / "disk.img", old);
    const LoopDevice dev(d / "disk.img", "");
    const std::string &loop = dev.loop();
    if (loop.empty())
        GTEST_SKIP() << "the kernel refused a loop device here (losetup failed); "
                        "DeviceSetUp.ResumeRefusals refuses a disk of the fault driver";
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + loop, "bs=4096", "conv=resume"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(plain(r.err).find("conv=resume [" + loop +
                                "] error: a device of fixed size (1048576 bytes) does not show "
                                "how far a copy got"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(same(read_file(loop), old)) << "the device was written";
}

// Partitions of a disk image as inputs and outputs: a partition reads as the bytes dd takes
// from its sectors; a copy into one stays inside it and reports what did not fit.
TEST(CopyWindows, PartitionsOfADiskImage) {
    ScratchDir d;
    const std::string img = d / "disk.img";
    write_file(img, jt_test::random_string(4 << 20, 45));
    ASSERT_EQ(run_cmd("printf 'label: dos\\nstart=2048, size=2048\\nstart=4096, size=1000\\n' | "
                      "/sbin/sfdisk -q '" +
                      img + "' >/dev/null 2>&1"),
              0);
    struct Part {
        int idx;
        int start, count;  // sectors
    };
    for (const Part p : {Part{1, 2048, 2048}, Part{2, 4096, 1000}}) {
        SCOPED_TRACE(p.idx);
        const std::string src = img + "?vol_idx=" + std::to_string(p.idx);
        auto r = run_cmd(JTDD_PATH, {"if=" + src, "of=" + d / "jt", "bs=64k"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_cmd("/usr/bin/dd if='" + img + "' of='" + d / "dd" +
                          "' bs=512 skip=" + std::to_string(p.start) +
                          " count=" + std::to_string(p.count) + " status=none"),
                  0);
        EXPECT_TRUE(same(read_file(d / "jt"), read_file(d / "dd")));
    }
    // Partition 2 holds 1000 sectors; 600 KiB do not fit.
    const std::string before = read_file(img);
    write_file(d / "big", jt_test::random_string(600 << 10, 46));
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "big", "of=" + img + "?vol_idx=2", "bs=64k"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(plain(r.err).find("?vol_idx=2] offset=512000 error: No space left on device"),
              std::string::npos)
        << r.err;
    std::string want = before;
    want.replace(4096 * 512, 1000 * 512, read_file(d / "big").substr(0, 1000 * 512));
    EXPECT_TRUE(same(read_file(img), want));
}

// An EWF image written by jtdd, from a file and from a pipe, is whole for ewfverify and
// names the program that acquired it; one with a damaged chunk copies out with that chunk as
// zeros.
TEST(CopyImages, EwfOutputsVerify) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(5859 * 512, 47));
    const std::string md5 = jt_test::first_word(jt_test::peer_output("md5sum '" + d / "in" + "'"));
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "f.E01", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_cmd("cat '" + d / "in" + "' | '" + JTDD_PATH + "' of='" + d / "p.E01" +
                      "' bs=64k 2>/dev/null"),
              0);
    for (const char *image : {"f.E01", "p.E01"}) {
        SCOPED_TRACE(image);
        int st = -1;
        const std::string v = jt_test::peer_output("ewfverify -q '" + d / image + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << v;
        EXPECT_NE(v.find("MD5 hash stored in file:\t\t" + md5), std::string::npos) << v;
    }
    const std::string info = jt_test::peer_output("ewfinfo '" + d / "f.E01" + "' 2>&1");
    EXPECT_NE(info.find("Software version used:\tjtdd 1.7.7.0"), std::string::npos) << info;

    // A damaged chunk reads as a CRC error: its 32 KiB are copied as zeros and counted as bad
    // bytes, the rest of the image comes through (the rest of the block too) and the copy ends 0.
    std::string image = read_file(d / "f.E01");
    for (size_t i = image.size() / 2; i < image.size() / 2 + 100; ++i) image[i] ^= 0x5a;
    write_file(d / "f.E01", image);
    r = run_cmd(JTDD_PATH, {"if=" + d / "f.E01", "of=" + d / "back", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(plain(r.err).find("bad_bytes: 32768 (32.0K)"), std::string::npos) << r.err;
    const std::string in = read_file(d / "in");
    const std::string back = read_file(d / "back");
    ASSERT_EQ(back.size(), in.size());
    int zeroed = 0;
    for (size_t at = 0; at < in.size(); at += 32768) {
        const std::string got = back.substr(at, 32768);
        if (got == in.substr(at, 32768)) continue;
        EXPECT_EQ(got, std::string(got.size(), '\0')) << "chunk at " << at;
        ++zeroed;
    }
    EXPECT_EQ(zeroed, 1);
}

// An image from ewfacquire with 8 bytes overwritten inside one 32 KiB chunk: copied with 2 MiB
// blocks, only that chunk differs from the medium (zeros, its bytes bad bytes, its range in the
// report), where ewfexport gives the same chunk with the 8 bytes changed. Hashed or counted, the
// image gives what the copy wrote (its MD5 as md5sum's of the copy, the same filled range): one
// answer for the image in every mode.
TEST(CopyImages, ADamagedChunkOfAnEwfImageCostsThatChunkOnly) {
    ScratchDir d;
    const std::string in = jt_test::random_string(4 << 20, 52);
    write_file(d / "src.raw", in);
    std::string out;
    ASSERT_EQ(run_cmd("ewfacquire -u -q -c none -t '" + d / "ev" + "' '" + d / "src.raw" +
                          "' >/dev/null 2>&1",
                      &out),
              0);
    constexpr size_t chunk = 32768;
    constexpr size_t damaged = 40;  // in the first 2 MiB block, neither its first nor its last
    std::string image = read_file(d / "ev.E01");
    const size_t at = image.find(in.substr(damaged * chunk + 1000, 64));
    ASSERT_NE(at, std::string::npos) << "the chunk is not stored as it is";
    for (size_t i = at; i < at + 8; ++i) image[i] = static_cast<char>(~image[i]);
    write_file(d / "ev.E01", image);

    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "ev.E01", "of=" + d / "out.raw", "bs=2M"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string err = plain(r.err);
    EXPECT_NE(err.find("filled 1 range at output offset+length: " +
                       std::to_string(damaged * chunk) + "+32768\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(", bad_bytes: 32768 (32.0K)"), std::string::npos) << err;
    std::string want = in;
    want.replace(damaged * chunk, chunk, chunk, '\0');
    EXPECT_TRUE(same(read_file(d / "out.raw"), want)) << "more than the damaged chunk differs";
    const std::string md5 = jt_test::peer_output("md5sum '" + d / "out.raw" + "'").substr(0, 32);
    for (const char *mode : {"hash_mode=md5", "bcount_mode=u8"}) {
        SCOPED_TRACE(mode);
        const auto h = run_cmd(JTDD_PATH, {"if=" + d / "ev.E01", mode});
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_NE(plain(h.err).find("filled 1 range at output offset+length: " +
                                    std::to_string(damaged * chunk) + "+32768\n"),
                  std::string::npos)
            << h.err;
        if (std::string(mode) == "hash_mode=md5") {
            EXPECT_NE(h.out.find("MD5: " + md5), std::string::npos) << h.out;
        }
    }

    jt_test::peer_output("ewfexport -q -u -f raw -t '" + d / "peer" + "' '" + d / "ev.E01" +
                         "' 2>&1");
    const std::string peer = read_file(d / "peer.raw");
    ASSERT_EQ(peer.size(), in.size());
    size_t differ = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (peer[i] == in[i]) continue;
        ++differ;
        EXPECT_EQ(i / chunk, damaged) << "ewfexport differs outside the chunk at " << i;
    }
    EXPECT_EQ(differ, 8u);
}

// An image from ewfacquire whose two chunk tables carry the same damaged entry: the library
// cannot place the first two chunks for sure (ewfexport flags sectors 0-127) and fails a read
// across them. Read in blocks of many chunks or of one, the copy fills those two chunks alone,
// records them and reads on; an E01 image written from it lists them and verifies.
TEST(CopyImages, AnEwfImageWithDamagedChunkTablesCostsTheChunksTheyCannotPlace) {
    ScratchDir d;
    const std::string in = jt_test::random_string(1 << 20, 53);
    write_file(d / "src.raw", in);
    ASSERT_EQ(run_cmd("ewfacquire -u -q -c none -t '" + d / "ev" + "' '" + d / "src.raw" +
                      "' >/dev/null 2>&1"),
              0);
    std::string image = read_file(d / "ev.E01");
    // A section: a 76-byte descriptor that starts with its type, then the table's 24-byte
    // header and its 4-byte entries.
    for (const char *type : {"table", "table2"}) {
        std::string descriptor(type);
        descriptor.resize(16, '\0');
        const size_t at = image.find(descriptor);
        ASSERT_NE(at, std::string::npos) << type;
        image[at + 76 + 24 + 4] ^= 1;  // the second chunk's offset
    }
    write_file(d / "ev.E01", image);
    const std::string peer = jt_test::peer_output("ewfexport -u -f raw -t '" + d / "peer" + "' '" +
                                                  d / "ev.E01" + "' 2>&1");
    EXPECT_NE(peer.find("at sector(s): 0 - 127 (number: 128)"), std::string::npos) << peer;

    std::string want = in;
    want.replace(0, 65536, 65536, '\0');
    for (const char *bs : {"bs=2M", "bs=32k"}) {
        SCOPED_TRACE(bs);
        const auto r = run_cmd(JTDD_PATH, {"if=" + d / "ev.E01", "of=" + d / "out.E01", bs});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string err = plain(r.err);
        EXPECT_NE(err.find("filled 1 range at output offset+length: 0+65536\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find(", bad_bytes: 65536 (64.0K)"), std::string::npos) << err;
        size_t total = 0;
        std::vector<size_t> sectors(128);
        for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = i;
        EXPECT_EQ(ewfinfo_acquiry_errors(
                      jt_test::peer_output("ewfinfo '" + d / "out.E01" + "' 2>&1"), &total),
                  sectors);
        int st = -1;
        const std::string v =
            jt_test::peer_output("ewfverify -q '" + d / "out.E01" + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << v;
        std::filesystem::remove(d / "back.raw");
        jt_test::peer_output("ewfexport -q -u -f raw -t '" + d / "back" + "' '" + d / "out.E01" +
                             "' 2>&1");
        EXPECT_TRUE(same(read_file(d / "back.raw"), want)) << "more than the two chunks differ";
    }
}

// The output's name picks its writer (the suffix in any case, a longer suffix not); every
// image reads back through jtdd as the input it was made from.
TEST(CopyImages, WriterByNameAndReadBack) {
    // The build tree lies on a disk file system: a tmpfs scratch root refuses direct i/o.
    ScratchDir d(JT_BINARY_DIR);
    const std::string in = jt_test::random_string(5859 * 512, 49);
    write_file(d / "in", in);
    struct Case {
        const char *name;
        const char *kind;
    };
    const Case cases[] = {
        {"a.jtz", "jtz"}, {"b.JTZ", "jtz"},    {"c.jtz.bak", "file"},
        {"d.E01", "ewf"}, {"e.vmdk", "vmdk2"}, {"f.img", "file"},
    };
    // Through direct i/o too: image heads and records lie off the sector grid.
    for (const bool direct : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? " oflag=direct" : ""));
            std::filesystem::remove(d / c.name);
            std::vector<std::string> args = {"if=" + d / "in", "of=" + d / c.name, "bs=64k"};
            if (direct) args.push_back("oflag=direct");
            auto r = run_cmd(JTDD_PATH, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("out type=[" + std::string(c.kind) + "]"), std::string::npos)
                << r.err;
            r = run_cmd(JTDD_PATH, {"if=" + d / c.name, "of=" + d / "back", "bs=64k"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same(read_file(d / "back"), in));
        }
    }
}

// Swapped bytes are new data: under conv=swab no block travels packed between two images of one
// method, and none is packed ahead for a new image, which still gets its whole blocks.
TEST(CopyImages, SwabNeverMovesPackedBlocks) {
    ScratchDir d;
    write_file(d / "in", jt_test::random_string(700001, 50));
    ASSERT_EQ(
        run_cmd("/usr/bin/dd if='" + d / "in" + "' of='" + d / "want" + "' conv=swab 2>/dev/null"),
        0);
    auto r = run_cmd(JTDD_PATH, {"if=" + d / "in", "of=" + d / "a.jtz", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        const char *name;
        std::string in;
        const char *packed_log;  // what the same copy without swab logs
    };
    const Case cases[] = {
        {"image to image", d / "a.jtz", "pack mode start"},
        {"file to image", d / "in", "pack ahead"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d / "b.jtz");
        r = run_cmd(JTDD_PATH, {"if=" + c.in, "of=" + d / "b.jtz", "bs=64k", "level=info"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.packed_log), std::string::npos) << r.err;
        std::filesystem::remove(d / "b.jtz");
        r = run_cmd(JTDD_PATH,
                    {"if=" + c.in, "of=" + d / "b.jtz", "bs=64k", "level=info", "conv=swab"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(c.packed_log), std::string::npos) << r.err;
        r = run_cmd(JTDD_PATH, {"if=" + d / "b.jtz", "of=" + d / "back"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "back"), read_file(d / "want")));
    }
}

// A copy of an HTTP source served by nginx, directly and through a proxy named by proxy_url=
// or by proxy= (a section of the client configuration's proxy file): the bytes of the file,
// and the proxy saw the requests.
TEST(CopyUrls, HttpSourcesDirectAndThroughProxies) {
    ScratchDir d;
    jt_test::TlsFiles tls;
    std::filesystem::create_directories(d / "www");
    const std::string data = jt_test::random_string(700000, 48);
    write_file(d / "www/data.bin", data);
    jt_test::NginxPeer nginx(d, d / "www", tls.good);
    const uint16_t tiny = jt_test::free_tcp_port();
    jt_test::write_tinyproxy_conf(d / "tiny.conf", tiny, nginx.http_port);
    jt_test::PeerSet procs(d.path());
    procs.start("tinyproxy", {"-d", "-c", d / "tiny.conf"});
    ASSERT_TRUE(jt_test::wait_tcp_port(tiny, 10000));
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    write_file(d / "conf/jt_proxy.ini", "[tiny]\nproto = http\nip = 127.0.0.1\nport = " +
                                            std::to_string(tiny) + "\nuser = \npwd = \n");
    chmod((d / "conf/jt_proxy.ini").c_str(), 0600);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port) + "/data.bin";
    struct Case {
        const char *name;
        std::vector<std::string> more;
        bool proxied;
    };
    const Case cases[] = {
        {"direct", {}, false},
        {"proxy_url", {"proxy_url=http://127.0.0.1:" + std::to_string(tiny)}, true},
        {"a named proxy", {"proxy=tiny"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto requests = [&] {
            const std::string log = read_file(d / "tinyproxy0.log");
            size_t n = 0;
            for (size_t at = log.find("/data.bin"); at != std::string::npos;
                 at = log.find("/data.bin", at + 1))
                ++n;
            return n;
        };
        const size_t before = requests();
        std::vector<std::string> args = {"if=" + url, "of=" + d / "out", "bs=64k"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run_cmd(JTDD_PATH, args, {"JT_ENV_CONF_DIR=" + d / "conf"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(d / "out"), data));
        EXPECT_EQ(requests() > before, c.proxied);
    }
}

// How often what occurs in text.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A scratch directory whose www/data.bin the Python HTTP server serves, and a client
// configuration without settings, for jtdd runs that copy from it.
struct PyServed {
    ScratchDir d;
    std::string data;
    std::unique_ptr<jt_test::PyHttpPeer> py;
    PyServed(size_t size, uint32_t seed) : data(jt_test::random_string(size, seed)) {
        std::filesystem::create_directories(d / "www");
        write_file(d / "www/data.bin", data);
        py = std::make_unique<jt_test::PyHttpPeer>(d, "py_http", d / "www");
        std::filesystem::create_directories(d / "conf");
        write_file(d / "conf/jt_client.ini", "");
    }
    // jtdd if=<the server's path> of=<d/out> and the operands given.
    jt_test::CmdResult copy(const std::string &path, const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {
            "if=http://127.0.0.1:" + std::to_string(py->port) + "/" + path, "of=" + d / "out"};
        args.insert(args.end(), more.begin(), more.end());
        return run_cmd(JTDD_PATH, args, {"JT_ENV_CONF_DIR=" + d / "conf"});
    }
};

// A server that answers every range with the whole file (Python's http.server): the copy takes
// the one transfer of its open, and says nothing of ranges, as no read lies behind it.
TEST(CopyUrls, AServerIgnoringRangesIsCopiedInOneTransfer) {
    PyServed p(700000, 49);
    const auto r = p.copy("norange/data.bin", {"bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same(read_file(p.d / "out"), p.data));
    EXPECT_EQ(occurrences(r.err, "the server ignores byte ranges"), 0u) << r.err;
    const std::string log = read_file(p.py->log);
    EXPECT_EQ(occurrences(log, "\"GET /norange/"), 1u) << log;
}

// The head of an HTTP request that a scripted server reads, "" when the client went away first.
std::string request_head(jt_test::ScriptPeer &sp, int fd) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
        const std::string more = sp.read_some(fd);
        if (more.empty()) return "";
        req += more;
    }
    return req;
}

// A file replaced on the server during the copy, found when the transfer breaks off: the size
// asked again, with the old ETag as If-Range, gets the whole new file with the new ETag, and the
// copy ends 3 with the reason instead of going on in the new file. Nor does it reopen the name,
// which would find the new file and go on in it.
TEST(CopyUrls, AFileReplacedDuringTheCopyEndsThree) {
    ScratchDir d;
    const std::string old_data = jt_test::random_string(1 << 20, 51);
    const std::string new_data = jt_test::random_string(1 << 20, 52);
    std::atomic<bool> replaced{false};
    std::atomic<int> old_if_ranges{0};
    jt_test::ScriptPeer server([&](jt_test::ScriptPeer &sp, int fd) {
        const std::string req = request_head(sp, fd);
        if (req.empty()) return;
        const size_t ir = req.find("\r\nIf-Range: ");
        const std::string if_range =
            ir == std::string::npos ? "" : req.substr(ir + 12, req.find("\r\n", ir + 2) - ir - 12);
        if (if_range == "\"v1\"") ++old_if_ranges;
        const std::string length = "Content-Length: " + std::to_string(old_data.size()) + "\r\n";
        if (replaced) {
            jt_test::ScriptPeer::write_all(fd,
                                           "HTTP/1.1 200 OK\r\nConnection: close\r\nETag: "
                                           "\"v2\"\r\n" +
                                               length + "\r\n" + new_data);
            return;
        }
        // The open's transfer: the old file, cut off after 512 KiB, when the new one comes.
        jt_test::ScriptPeer::write_all(
            fd, "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nETag: \"v1\"\r\n" + length +
                    "Content-Range: bytes 0-1048575/1048576\r\n\r\n" +
                    old_data.substr(0, 512 << 10));
        replaced = true;
    });
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    const auto r = run_cmd(JTDD_PATH,
                           {"if=http://127.0.0.1:" + std::to_string(server.port()) + "/f",
                            "of=" + d / "out", "bs=256k"},
                           {"JT_ENV_CONF_DIR=" + d / "conf"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("remote file changed: ETag \"v2\", was \"v1\" at open"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is not the file opened: no retry"), std::string::npos) << r.err;
    // What the output holds of the old file depends on how much libcurl passed on before it
    // saw the connection close.
    const std::string out = read_file(d / "out");
    EXPECT_LE(out.size(), size_t{512} << 10);
    EXPECT_TRUE(same(out, old_data.substr(0, out.size())));
    EXPECT_EQ(old_if_ranges.load(), 1);
}

// A server that sends 100,000 bytes a second, read with the default block size: the time-out
// is the time without a byte, so a block that takes longer than it still arrives.
TEST(CopyUrls, ASlowServerIsCopiedWithTheDefaultBlockSize) {
    PyServed p(500000, 53);
    const auto r = p.copy("slow/data.bin?read_timeout=2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same(read_file(p.d / "out"), p.data));
}

// An FTP server without REST (it answers 502) is copied, in the one transfer of the size probe:
// one login, one RETR, no REST asked.
TEST(CopyUrls, AnFtpServerWithoutRestIsCopiedInOneTransfer) {
    ScratchDir d;
    std::filesystem::create_directories(d / "ftp");
    const std::string data = jt_test::random_string((3 << 20) + 99, 54);
    write_file(d / "ftp/data.bin", data);
    jt_test::FtpPeer ftp(d, d / "ftp", "user", "pw", {"norest"});
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    const std::string url = "ftp://user:pw@127.0.0.1:" + std::to_string(ftp.port) + "/data.bin";
    const auto r = run_cmd(JTDD_PATH, {"if=" + url, "of=" + d / "out", "bs=1M"},
                           {"JT_ENV_CONF_DIR=" + d / "conf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same(read_file(d / "out"), data));
    const std::string log = read_file(ftp.log);
    EXPECT_EQ(occurrences(log, "<- USER "), 1u) << log;
    EXPECT_EQ(occurrences(log, "<- RETR "), 1u) << log;
    EXPECT_EQ(occurrences(log, "<- REST "), 0u) << log;
}

// The servers of the tests below, over one directory: the Python handlers over HTTP, nginx
// (HTTP, HTTPS, HTTPS offering HTTP/2) with /slow/ sending 1 MB a second and /py/ passing
// requests on to the Python handlers, pyftpdlib, and a client configuration that trusts the
// test CA.
struct UrlServers {
    ScratchDir d;
    jt_test::TlsFiles tls;
    std::string root = d / "www";
    std::unique_ptr<jt_test::PyHttpPeer> py;
    std::unique_ptr<jt_test::NginxPeer> nginx;
    UrlServers() {
        std::filesystem::create_directories(root);
        py = std::make_unique<jt_test::PyHttpPeer>(d, "py_http", root);
        nginx = std::make_unique<jt_test::NginxPeer>(
            d, root, tls.good,
            "location /slow/ { alias " + root +
                "/; limit_rate 1m; } location /py/ { proxy_pass "
                "http://127.0.0.1:" +
                std::to_string(py->port) + "/; proxy_buffering off; }");
        std::filesystem::create_directories(d / "conf");
        write_file(d / "conf/jt_client.ini", "[conf]\nca_file = " + tls.ca + "\n");
    }
    std::string python(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(py->port) + "/" + path;
    }
    std::string http(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->http_port) + "/" + path;
    }
    std::string h2(const std::string &path) const {
        return "https://127.0.0.1:" + std::to_string(nginx->h2_port) + "/" + path;
    }
    std::vector<std::string> env() const { return {"JT_ENV_CONF_DIR=" + d / "conf"}; }
    // data as www/data.bin and as data.bin of an FTP server of its own (with the options of
    // ftp_peer.py), which ftp_url names.
    std::unique_ptr<jt_test::FtpPeer> serve(const std::string &data,
                                            const std::vector<std::string> &ftp_options) {
        write_file(root + "/data.bin", data);
        std::filesystem::create_directories(d / "ftp");
        write_file(d / "ftp/data.bin", data);
        return std::make_unique<jt_test::FtpPeer>(d, d / "ftp", "user", "pw", ftp_options);
    }
    static std::string ftp_url(const jt_test::FtpPeer &ftp) {
        return "ftp://user:pw@127.0.0.1:" + std::to_string(ftp.port) + "/data.bin";
    }
    // The lines of nginx's access log that hold the fragment, waiting a few seconds for at
    // least n of them: nginx writes a request's line once it has ended.
    std::vector<std::string> logged(const std::string &fragment, size_t n) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> out;
            std::istringstream log(read_file(nginx->access_log));
            for (std::string line; std::getline(log, line);)
                if (line.find(fragment) != std::string::npos) out.push_back(line);
            if (out.size() >= n || std::chrono::steady_clock::now() > give_up) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// A copy from nginx over HTTP/1.1 and HTTP/2 at any block size is one request for the whole
// file: the output is the file's bytes, and the access log holds one line for it.
TEST(CopyUrls, EveryBlockSizeIsOneRequest) {
    UrlServers s;
    const std::string data = jt_test::random_string((2 << 20) + 333, 55);
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> names;
    for (const char *bs : {"512", "4k", "2M"}) {
        for (const bool h2 : {false, true}) {
            const std::string name = std::string("bs_") + bs + (h2 ? "_h2" : "_h1") + ".bin";
            write_file(s.root + "/" + name, data);
            names.push_back(name);
            runs.push_back({"if=" + (h2 ? s.h2(name) : s.http(name)), "of=" + s.d / name,
                            std::string("bs=") + bs});
        }
    }
    const std::string conf_dir = s.d / "conf";
    const jt_test::EnvVar conf("JT_ENV_CONF_DIR", conf_dir.c_str());
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        EXPECT_TRUE(same(read_file(s.d / names[i]), data));
        EXPECT_EQ(s.logged("\"GET /" + names[i] + " ", 1).size(), 1u);
    }
}

// A failure of the first block of a remote input (a server that says "later", a stalled HTTP/2
// stream) is tried again, and the run ends exact; one that broke off after bringing bytes (a
// connection reset, a body cut short, an FTP data connection closed) is asked again by the
// driver from the byte it reached, with or without skip=, in a copy and in hash_mode, without a
// retry of the run. A missing file is not tried again: it would be missing again. A file that
// has another size when it is asked again is another file: the run ends 3.
TEST(CopyUrls, PassingFailuresOfTheFirstBlockAreTriedAgain) {
    UrlServers s;
    const std::string data = jt_test::random_string((3 << 20) + 7, 56);
    const auto ftp = s.serve(data, {"dropdata=300000"});
    const std::string md5 = jt_test::peer_md5(s.root + "/data.bin");
    struct Case {
        const char *what;
        std::string in;
        std::vector<std::string> more;
        int status;
        std::string want;  // the output file's bytes, or the standard output
        bool retried;      // by the run, after a pause
    };
    const Case cases[] = {
        {"503 at the open", s.python("first/503/data.bin?c=1"), {}, 0, data, true},
        {"a reset in the first block", s.python("first/reset/data.bin?c=2"), {}, 0, data, false},
        {"a body cut short", s.python("first/short/data.bin?c=3"), {}, 0, data, false},
        {"a reset, with skip=",
         s.python("first/reset/data.bin?c=4"),
         {"skip=1"},
         0,
         data.substr(1 << 20),
         false},
        {"hash_mode, a reset",
         s.python("first/reset/data.bin?c=5"),
         {"hash_mode=md5"},
         0,
         "MD5: " + md5 + "\n",
         false},
        {"an HTTP/2 stream stalled at the open",
         s.h2("py/first/stall/data.bin?c=6&read_timeout=2"),
         {},
         0,
         data,
         true},
        {"an FTP data connection closed", UrlServers::ftp_url(*ftp), {}, 0, data, false},
        {"a missing file", s.python("missing/data.bin"), {}, 1, "", false},
        {"another size when asked again",
         s.python("first/reset/data.bin?c=7&grow=1000"),
         {},
         3,
         "remote file changed: size 3146735, was 3145735 at open",
         false},
    };
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> args = {"if=" + cases[i].in, "bs=1M", "retry_delay_seconds=1"};
        if (cases[i].more != std::vector<std::string>{"hash_mode=md5"})
            args.push_back("of=" + s.d / ("out" + std::to_string(i)));
        args.insert(args.end(), cases[i].more.begin(), cases[i].more.end());
        runs.push_back(args);
    }
    // The runs wait out their retries side by side.
    const std::string conf_dir = s.d / "conf";
    const jt_test::EnvVar conf("JT_ENV_CONF_DIR", conf_dir.c_str());
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.more == std::vector<std::string>{"hash_mode=md5"}) {
            EXPECT_EQ(plain(r.out), c.want);
        } else if (c.status == 0) {
            EXPECT_TRUE(same(read_file(s.d / ("out" + std::to_string(i))), c.want));
        } else if (c.status == 3) {
            EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("retry=1: ") != std::string::npos, c.retried) << r.err;
        EXPECT_EQ(r.err.find("retry=2: "), std::string::npos) << r.err;
    }
}

// A file replaced on the server while it is copied, by a file of the same size, with no
// validators (the Python handler) or with the same ones (nginx, a file of the same time renamed
// over it): the copy is one transfer of one file, the old one whole, or it fails with 3 and
// holds only old bytes; never the two files joined.
TEST(CopyUrls, AFileReplacedDuringTheCopyIsNeverJoinedToTheNewOne) {
    UrlServers s;
    struct Case {
        const char *what;
        std::string name;
        std::string in;
        size_t size;
    };
    const Case cases[] = {
        {"no validators", "plain.bin", s.python("slow/plain.bin"), 150000},
        {"same ETag, HTTP/1.1", "tagged1.bin", s.http("slow/tagged1.bin"), 1 << 20},
        {"same ETag, HTTP/2", "tagged2.bin", s.h2("slow/tagged2.bin"), 1 << 20},
    };
    int seed = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = s.root + "/" + c.name;
        const std::string old_data = jt_test::random_string(c.size, ++seed);
        const std::string new_data = jt_test::random_string(c.size, ++seed);
        write_file(path, old_data);
        write_file(path + ".new", new_data);
        const timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), when, 0), 0);
        jt_test::CmdResult r;
        std::thread copy([&] {
            r = run_cmd(JTDD_PATH, {"if=" + c.in, "of=" + s.d / c.name, "bs=16k"}, s.env());
        });
        // The new file comes once the copy has written its first block; the copy takes a
        // second and more.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (std::error_code ec; std::filesystem::file_size(s.d / c.name, ec) < 16384 || ec;) {
            if (std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        copy.join();
        const std::string out = read_file(s.d / c.name);
        if (r.status == 0) {
            EXPECT_TRUE(same(out, old_data)) << r.err;
        } else {
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_TRUE(same(out, old_data.substr(0, out.size())));
        }
    }
}

// A file replaced on the server between two attempts of the run, by one of the same size: the
// input opened again for the retry is checked against what its first open learnt, and a new
// ETag or Last-Modified ends the run with 3 instead of joining the new file to the old. A server
// that names neither can only be checked by the size: the console says so, once.
TEST(CopyUrls, AFileReplacedBetweenAttemptsEndsThree) {
    const std::string old_data = jt_test::random_string(1 << 20, 58);
    const std::string new_data = jt_test::random_string(1 << 20, 59);
    struct Case {
        const char *what;
        std::string old_head;  // validators of the old file and of the new
        std::string new_head;
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"ETag", "ETag: \"v1\"\r\n", "ETag: \"v2\"\r\n", 3,
         "remote file changed: ETag \"v2\", was \"v1\" at the first open: no retry"},
        {"Last-Modified", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n",
         "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n", 3,
         "remote file changed: Last-Modified Tue, 15 Dec 2026 10:00:00 GMT, was Tue, 01 Dec 2026 "
         "10:00:00 GMT at the first open: no retry"},
        {"none", "", "", 0,
         "names no ETag, Last-Modified or modification time: a file replaced by one of the same "
         "size between attempts cannot be told apart"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        std::atomic<bool> reopened{false};
        // The first answer breaks off after 64 KiB; the requests for the rest get no answer until
        // the run opens the file again, which is the new one then.
        jt_test::ScriptPeer server([&](jt_test::ScriptPeer &sp, int fd) {
            const std::string req = request_head(sp, fd);
            if (req.empty()) return;
            const size_t at = req.find("\r\nRange: bytes=");
            if (at == std::string::npos) return;
            const size_t first = std::stoul(req.substr(at + 15));
            const bool opening = first == 0 && req.find("\r\nIf-Range: ") == std::string::npos;
            if (!opening && !reopened) return;
            if (opening && sp.accepted() > 1) reopened = true;
            const std::string &data = reopened ? new_data : old_data;
            const std::string head = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n" +
                                     (reopened ? c.new_head : c.old_head) +
                                     "Content-Length: " + std::to_string(data.size() - first) +
                                     "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                     std::to_string(data.size() - 1) + "/" +
                                     std::to_string(data.size()) + "\r\n\r\n";
            jt_test::ScriptPeer::write_all(
                fd, head + (reopened ? data.substr(first) : data.substr(0, 64 << 10)));
        });
        std::filesystem::create_directories(d / "conf");
        write_file(d / "conf/jt_client.ini", "");
        const auto r = run_cmd(JTDD_PATH,
                               {"if=http://127.0.0.1:" + std::to_string(server.port()) + "/f",
                                "of=" + d / "out", "bs=64k", "retry_delay_seconds=1"},
                               {"JT_ENV_CONF_DIR=" + d / "conf"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(occurrences(r.err, c.said), 1u) << r.err;
        EXPECT_NE(r.err.find("retry=1: "), std::string::npos) << r.err;
        const std::string out = read_file(d / "out");
        if (c.status == 3) {
            EXPECT_TRUE(same(out, old_data.substr(0, 64 << 10)));
        }
    }
}

// A server that drops every answer after 10-500 KiB: a copy at 2 MiB and 64 KiB blocks and
// hash_mode end exact, each answer asked from where the one before broke off, without a retry
// of the run once it has opened (a reset can still reach the open's first answer before its
// head is read, and the open is tried again).
TEST(CopyUrls, AFlakyLinkIsCopiedWhole) {
    UrlServers s;
    const std::string data = jt_test::random_string((8 << 20) + 11, 60);
    write_file(s.root + "/data.bin", data);
    const std::string md5 = jt_test::peer_md5(s.root + "/data.bin");
    const std::string in = "if=" + s.python("drop/data.bin");
    const std::vector<std::vector<std::string>> runs = {
        {in, "of=" + s.d / "out_2m", "bs=2M", "retry_delay_seconds=1"},
        {in, "of=" + s.d / "out_64k", "bs=64k", "retry_delay_seconds=1"},
        {in, "hash_mode=md5", "bs=1M", "retry_delay_seconds=1"},
    };
    const std::string conf_dir = s.d / "conf";
    const jt_test::EnvVar conf("JT_ENV_CONF_DIR", conf_dir.c_str());
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (const auto &r : results) EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same(read_file(s.d / "out_2m"), data));
    EXPECT_TRUE(same(read_file(s.d / "out_64k"), data));
    EXPECT_EQ(plain(results[2].out), "MD5: " + md5 + "\n");
    const std::regex retry("(^|\n)retry=[0-9]+: (?!opening \\[)");
    for (const auto &r : results) EXPECT_FALSE(std::regex_search(r.err, retry)) << r.err;
}

// What the server's answers are, copied as a user would: only a 200 or a 206 of the same byte
// stream is the file. Answers that are no file (a 3xx not followed, a 416 for the first bytes)
// fail the open; a file whose answers come in other bytes each time (compressed as it is sent,
// at another level after a drop, or first as it is, then compressed) is never joined, the run
// ends 3 with the bytes of the first answer alone; empty and missing files end as local ones
// do; a server that sends a little and stalls each time is asked no longer than the run's
// retry limits allow (retry=3, or the default minute); a value that would add a header is
// refused before anything is sent.
TEST(CopyUrls, MisbehavingAnswers) {
    UrlServers s;
    const std::string data = jt_test::random_string(4 << 20, 62);
    const auto ftp = s.serve(data, {});
    write_file(s.root + "/empty.bin", "");
    write_file(s.d / "ftp/empty.bin", "");
    // Text that compresses to more than the 1 MiB the first answer of /gzvary/ brings.
    ASSERT_EQ(
        run_cmd("head -c 2400000 '" + s.root + "/data.bin' | base64 > '" + s.root + "/text.txt'"),
        0);
    const std::string text = read_file(s.root + "/text.txt");
    const std::string gz1 = jt_test::peer_output(
        "python3 -c 'import gzip, sys; sys.stdout.buffer.write(gzip.compress("
        "open(sys.argv[1], \"rb\").read(), 1, mtime=0))' '" +
        s.root + "/text.txt'");
    ASSERT_GT(gz1.size(), size_t{1} << 20);
    const std::string ftp_base = "ftp://user:pw@127.0.0.1:" + std::to_string(ftp->port) + "/";
    struct Case {
        const char *what;
        std::string in;
        std::vector<std::string> more;
        int status;
        const char *said;    // a line of the standard error holds it; "" none checked
        std::string prefix;  // the output holds a prefix of it, at most 1 MiB; with status 0 all
    };
    const Case cases[] = {
        {"gzip at level 1, then at level 9",
         s.python("gzvary/text.txt?c=1"),
         {},
         3,
         "error: the answer is not the byte stream read before: Content-Encoding gzip of unknown "
         "length",
         gz1},
        {"as it is, then gzip",
         s.python("plaingz/text.txt?c=2"),
         {},
         3,
         "error: the answer is not the byte stream read before: Content-Encoding gzip, was "
         "identity at open",
         text},
        {"302 without Location",
         s.python("status/302/data.bin"),
         {},
         2,
         "error: HTTP 302 Found",
         ""},
        {"301 without Location",
         s.python("status/301/data.bin"),
         {},
         2,
         "error: HTTP 301 Moved Permanently",
         ""},
        {"300", s.python("status/300/data.bin"), {}, 2, "error: HTTP 300 Multiple Choices", ""},
        {"416 to the first request",
         s.python("status/416/data.bin"),
         {},
         2,
         "error: HTTP 416 Requested Range Not Satisfiable",
         ""},
        {"404", s.python("missing/data.bin"), {}, 1, "error: HTTP 404 Not Found", ""},
        {"404 over HTTP/2", s.h2("missing.bin"), {}, 1, "error: HTTP 404", ""},
        {"missing over FTP", ftp_base + "missing.bin", {}, 1, "error: Remote file not found", ""},
        {"empty, 416 to the first request", s.python("ranged/empty.bin"), {}, 0, "", ""},
        {"empty, nginx", s.http("empty.bin"), {}, 0, "", ""},
        {"empty, FTP", ftp_base + "empty.bin", {}, 0, "", ""},
        {"a little, then a stall, retry=3",
         s.python("drip/data.bin?c=3&read_timeout=1"),
         {"retry=3"},
         3,
         "not asked again, the run's retry limit is spent after 3 asks",
         data},
        {"a little, then a stall, retry_timeout_minutes=1",
         s.python("drip/data.bin?c=4&read_timeout=2"),
         {"retry_timeout_minutes=1"},
         3,
         "not asked again, the run's retry limit is spent after ",
         data},
        {"a header in the cookie",
         s.python("ranged/data.bin?c=5&cookie=a%0D%0AX-Injected:%201"),
         {},
         2,
         "cookie holds a CR, LF or NUL byte, which would end a line of the request",
         ""},
    };
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> args = {"if=" + cases[i].in,
                                         "of=" + s.d / ("m" + std::to_string(i)), "bs=64k",
                                         "retry_delay_seconds=1"};
        args.insert(args.end(), cases[i].more.begin(), cases[i].more.end());
        runs.push_back(args);
    }
    const std::string conf_dir = s.d / "conf";
    const jt_test::EnvVar conf("JT_ENV_CONF_DIR", conf_dir.c_str());
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const jt_test::CmdResult &r = results[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.said[0] != '\0') {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        // A run that fails at the open creates no output.
        const std::string path = s.d / ("m" + std::to_string(i));
        const std::string out = std::filesystem::exists(path) ? read_file(path) : "";
        if (c.status == 0) {
            EXPECT_TRUE(same(out, c.prefix));
        } else {
            EXPECT_LE(out.size(), size_t{1} << 20);
            EXPECT_TRUE(same(out, c.prefix.substr(0, out.size())));
        }
        // None of them is the run's own retry: the driver's asks draw on the same limits.
        EXPECT_EQ(r.err.find("retry=1: "), std::string::npos) << r.err;
    }
    const std::string log = read_file(s.py->log);
    // The open and three asks.
    EXPECT_EQ(occurrences(log, "\"GET /drip/data.bin?c=3 "), 4u);
    EXPECT_EQ(log.find("X-Injected"), std::string::npos);
    EXPECT_EQ(log.find("?c=5"), std::string::npos);
}

// A server that is not up yet refuses the connection: without retry= the run ends at once
// (status 2), with it the run waits for the server as curl's --retry-connrefused does.
TEST(CopyUrls, ARefusedConnectionIsTriedAgainUnderRetry) {
    ScratchDir d;
    std::filesystem::create_directories(d / "www");
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    const std::string data = jt_test::random_string(300000, 63);
    write_file(d / "www/data.bin", data);
    const uint16_t port = jt_test::free_tcp_port();
    const std::string in = "if=http://127.0.0.1:" + std::to_string(port) + "/ranged/data.bin";
    const std::vector<std::string> env = {"JT_ENV_CONF_DIR=" + d / "conf"};
    const auto once = run_cmd(JTDD_PATH, {in, "of=" + d / "once"}, env);
    EXPECT_EQ(once.status, 2) << once.err;
    EXPECT_NE(once.err.find("Couldn't connect to server"), std::string::npos) << once.err;
    EXPECT_EQ(once.err.find("retry=1: "), std::string::npos) << once.err;
    // The server comes up once the run has met the refusal and waits to try again.
    int status = -1;
    std::thread copy([&] {
        status =
            run_cmd("JT_ENV_CONF_DIR='" + d / "conf" + "' '" + JTDD_PATH + "' '" + in + "' of='" +
                    d / "out" + "' retry=5 retry_delay_seconds=1 2>'" + d / "err.txt" + "'");
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(d / "err.txt") ||
           read_file(d / "err.txt").find("retry=1: ") == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const jt_test::PyHttpPeer server(d, "late", d / "www", nullptr, port);
    copy.join();
    const std::string err = read_file(d / "err.txt");
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("Couldn't connect to server"), std::string::npos) << err;
    EXPECT_TRUE(same(read_file(d / "out"), data));
}

// The trace of a transfer (debug=1 in the name, JT_SH_DBG=1 for the console) reaches every
// log sink, the text file, syslog over UDP and a capture file, without the secrets it carries:
// a login and a key in a redirect's Location and the request that follows it, the server's
// Set-Cookie, and over HTTP/2 the login and cookie in the notes of the request's headers.
TEST(CopyUrls, TracesKeepSecretsOutOfEverySink) {
    UrlServers s;
    write_file(s.root + "/data.bin", jt_test::random_string(100000, 64));
    const std::string signed_url = "http://bob:S3cr3tPw@127.0.0.1:" + std::to_string(s.py->port) +
                                   "/setcookie/data.bin?key=TOPKEYSECRET";
    const std::string h2 = s.h2(
        "data.bin?debug=1&username=bob&password=H2PWSECRET&cookie="
        "C00KIESECRET");
    jt_test::UdpReceiver syslog;
    struct Run {
        const char *sink;  // the log file's name: a text file, or a capture (.pcap)
        std::string in;
        const char *shown;  // a masked line the sinks must hold
    };
    const Run runs[] = {
        {"trace.log", s.python("redirect?debug=1&to=" + signed_url), "Set-Cookie: _"},
        {"trace.pcap", s.python("redirect?debug=1&to=" + signed_url), "Set-Cookie: _"},
        {"h2.log", h2, "h2h3 [authorization: _]"},
    };
    // jtdd reads its jtdd.ini beside the executable: a copy of its own here.
    const std::string exe = s.d / "jtdd";
    write_file(exe, read_file(JTDD_PATH));
    chmod(exe.c_str(), 0755);
    std::vector<std::string> env = s.env();
    env.push_back("JT_SH_DBG=1");
    for (const Run &r : runs) {
        SCOPED_TRACE(r.sink);
        write_file(s.d / "jtdd.ini",
                   "[log]\nfile = " + s.d / r.sink +
                       "\nsyslog = udp://127.0.0.1:" + std::to_string(syslog.port()) + "\n");
        const auto res = run_cmd(exe, {"if=" + r.in, "of=" + s.d / "out"}, env);
        EXPECT_EQ(res.status, 0) << res.err;
        std::string datagrams;
        for (std::string d; !(d = syslog.next(200)).empty();) datagrams += d;
        const std::string file = read_file(s.d / r.sink);
        for (const std::string *text :
             {&res.err, static_cast<const std::string *>(&datagrams), &file}) {
            EXPECT_NE(text->find(r.shown), std::string::npos) << *text;
            for (const char *secret :
                 {"S3cr3tPw", "Ym9iOlMzY3IzdFB3", "Ym9iOkgyUFdTRUNSRVQ", "TOPKEYSECRET",
                  "SESSIONSECRET42", "H2PWSECRET", "C00KIESECRET"})
                EXPECT_EQ(text->find(secret), std::string::npos) << secret;
        }
    }
}

// Reads that skip= and conv=resume put ahead of the open's transfer ask the server for their
// own range, and count= closes it: nginx, sending 1 MB a second, sends only the bytes asked.
TEST(CopyUrls, SkipsAndCountsAreAskedOfTheServer) {
    UrlServers s;
    const std::string data = jt_test::random_string(3 << 20, 61);
    struct Case {
        const char *name;
        std::vector<std::string> more;
        size_t from, len;   // the bytes copied
        const char *range;  // the request for them
        const char *sent;   // the bytes nginx sent for it, null: not checked
    };
    const Case cases[] = {
        {"count.bin",
         {"skip=5", "count=1"},
         5 << 18,
         1 << 18,
         "\"bytes=1310720-1572863\" 206",
         " 262144"},
        {"skip.bin", {"skip=8"}, 8 << 18, 4 << 18, "\"bytes=2097152-\" 206", " 1048576"},
        {"resume.bin", {"conv=resume"}, 0, 3 << 20, "\"bytes=2097152-\" 206", " 1048576"},
    };
    std::vector<std::vector<std::string>> runs;
    for (const Case &c : cases) {
        write_file(s.root + "/" + c.name, data);
        if (std::string(c.name) == "resume.bin") write_file(s.d / c.name, data.substr(0, 2 << 20));
        std::vector<std::string> args = {"if=" + s.http("slow/" + std::string(c.name)),
                                         "of=" + s.d / c.name, "bs=256k"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        runs.push_back(args);
    }
    const std::string conf_dir = s.d / "conf";
    const jt_test::EnvVar conf("JT_ENV_CONF_DIR", conf_dir.c_str());
    const std::vector<jt_test::CmdResult> results = jt_test::run_cmds(JTDD_PATH, runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        EXPECT_TRUE(same(read_file(s.d / c.name), data.substr(c.from, c.len)));
        const std::vector<std::string> lines =
            s.logged("GET /slow/" + std::string(c.name) + " ", 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(c.range), std::string::npos) << lines[1];
        EXPECT_TRUE(lines[1].ends_with(c.sent)) << lines[1];
    }
}

// A server that answers every range with the range compressed (a Content-Length of the
// compressed bytes under the Content-Range of the range) is refused at the first read with
// both lengths named: status 3, nothing written.
TEST(CopyUrls, RangesOfOtherBytesAreRefused) {
    UrlServers s;
    write_file(s.root + "/data.bin", jt_test::random_string(3 << 20, 57));
    const auto r = run_cmd(
        JTDD_PATH, {"if=" + s.python("gzrange/data.bin"), "of=" + s.d / "g.bin", "bs=1M"}, s.env());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("error: partial answer of [0-9]+ bytes "
                                                    "\\(Content-Length\\) for bytes 0-3145727 "
                                                    "\\(3145728 bytes, Content-Range\\) in "
                                                    "Content-Encoding gzip")))
        << r.err;
    EXPECT_EQ(read_file(s.d / "g.bin"), "");
}

// Sources that give no size (HTTP in chunks, HTTP ended by the connection, FTP without SIZE)
// are copied to their end as a pipe is: the bytes, and the records of a pipe of that length.
TEST(CopyUrls, SourcesWithoutASizeAreCopiedAsPipesAre) {
    UrlServers s;
    const std::string data = jt_test::random_string((3 << 20) + 7, 58);
    const auto ftp = s.serve(data, {"nosize"});
    const std::string sources[] = {
        s.python("chunked/data.bin"),
        s.python("nolength/data.bin"),
        UrlServers::ftp_url(*ftp),
    };
    for (const std::string &in : sources) {
        SCOPED_TRACE(in);
        const auto r = run_cmd(JTDD_PATH, {"if=" + in, "of=" + s.d / "out", "bs=1M"}, s.env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same(read_file(s.d / "out"), data));
        EXPECT_NE(plain(r.err).find("3+1 records in\n3+1 records out\n3145735 bytes"),
                  std::string::npos)
            << r.err;
    }
}

// An FTP file cut short on the server during the copy: status 3 with the reason (the size asked
// again, or the transfer asked from the byte where the cut one broke off, which the file no
// longer has), and no retry, which would read another file.
TEST(CopyUrls, AnFtpFileCutShortDuringTheCopyEndsThree) {
    ScratchDir d;
    std::filesystem::create_directories(d / "ftp");
    const std::string data = jt_test::random_string(6 << 20, 59);
    write_file(d / "ftp/data.bin", data);
    jt_test::FtpPeer ftp(d, d / "ftp", "user", "pw", {"rate=2000000"});
    std::filesystem::create_directories(d / "conf");
    write_file(d / "conf/jt_client.ini", "");
    jt_test::CmdResult r;
    std::thread copy([&] {
        r = run_cmd(JTDD_PATH,
                    {"if=ftp://user:pw@127.0.0.1:" + std::to_string(ftp.port) + "/data.bin",
                     "of=" + d / "out", "bs=1M", "retry_delay_seconds=1"},
                    {"JT_ENV_CONF_DIR=" + d / "conf"});
    });
    // The copy takes three seconds; the file is cut once its first block is written (on a busy
    // machine the start alone can take longer than a fixed wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::filesystem::file_size(d / "out", ec) < (1u << 20) || ec) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(truncate((d / "ftp/data.bin").c_str(), 1 << 20), 0);
    copy.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(r.err.find("remote file changed: size 1048576, was 6291456 at open") !=
                    std::string::npos ||
                r.err.find("remote file changed: it ends before byte ") != std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("retry="), std::string::npos) << r.err;
    const std::string out = read_file(d / "out");
    EXPECT_TRUE(same(out, data.substr(0, out.size())));
}

}  // namespace
