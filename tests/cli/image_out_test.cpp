// jtdd writing disk images beside the images of other tools and of other runs: the kind a
// name's suffix asks for, operands an image cannot take, images that end short, a resume that
// starts over, one writer per image, and files planted beside an image. Checked with
// ewfacquire's images, ewfverify, qemu-img and md5sum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/file_fixture.h"
#include "support/peer_run.h"
#include "support/report_text.h"
#include "support/run_cmd.h"
#include "support/test_data.h"

namespace {

using jt_test::peer_md5;
using jt_test::peer_ok;
using jt_test::plain;
using jt_test::read_file;
using jt_test::run_cmd;
using jt_test::ScratchDir;
using jt_test::write_file;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The names in the directory that start with prefix, sorted.
std::vector<std::string> names_of(const ScratchDir &d, const std::string &prefix) {
    std::string ls;
    jt_test::run_cmd("ls -A '" + d.path() + "'", &ls);
    std::vector<std::string> out;
    for (size_t at = 0; at < ls.size();) {
        const size_t end = ls.find('\n', at);
        const std::string n = ls.substr(at, end - at);
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
        at = end == std::string::npos ? ls.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Holds a file as an image writer does (a lock of the open file), as another run would.
class WriterLock {
  public:
    explicit WriterLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    }
    ~WriterLock() {
        if (fd_ >= 0) close(fd_);
    }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

// Whether some other open file holds a writer's lock on path.
bool locked_elsewhere(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool busy = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return busy;
}

// Operands an image output cannot take are refused, each said once, before the output or any
// other file changes: seek= into an image written from its start (it cannot be cut at the seek
// offset), and EWF kinds that libewf does not write. An E01 set of the same base name, made by
// ewfacquire, stays as it is.
TEST(ImageOutputs, RefusedBeforeTheOutputExists) {
    ScratchDir d;
    write_file(d / "src.raw", jt_test::mixed_bytes(3 << 20, 41));
    peer_ok("ewfacquire -u -q -c none -S 1MiB -t '" + d / "ev" + "' '" + d / "src.raw" + "'");
    const std::vector<std::string> set = names_of(d, "ev.");
    ASSERT_GE(set.size(), 3u);
    const std::string sums = peer_ok("cd '" + d.path() + "' && md5sum ev.*");
    const std::string cut =
        "error: an image is written from its start and cannot be cut at the "
        "seek offset";
    struct Case {
        const char *name;
        std::string out;  // the output's name
        std::vector<std::string> more;
        std::string says;
    };
    const Case kCases[] = {
        {"seek into a VMDK", d / "s.vmdk", {"seek=2"}, "seek=2 [" + d / "s.vmdk] " + cut},
        {"seek into a JTZ", d / "s.jtz", {"seek=1"}, "seek=1 [" + d / "s.jtz] " + cut},
        {"seek into an E01", d / "ev.E01", {"seek=3"}, "seek=3 [" + d / "ev.E01] " + cut},
        {"an EWF2 name",
         d / "ev.Ex01",
         {},
         "open [" + d / "ev.Ex01] error: EWF2 (Ex01) images cannot be written: name the output "
                        ".E01 or .s01"},
        {"a logical EWF2 name", d / "ev.Lx01", {}, "logical EWF2 (Lx01) images cannot be written"},
        {"a logical evidence name",
         d / "ev.l01",
         {},
         "logical evidence (L01) images cannot be written"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"if=" + d / "src.raw", "of=" + c.out, "bs=1M"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = run_cmd(JTDD_PATH, args);
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_EQ(count_of(err, c.says), 1u) << err;
        EXPECT_EQ(err.find("records out"), std::string::npos) << err;
    }
    // A SMART image is written only towards a size known at its start: not from a pipe.
    const auto r = run_cmd(JTDD_PATH, {"of=" + d / "ev.s01"}, {}, read_file(d / "src.raw"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(plain(r.err), "open [" + d / "ev.s01] error: a SMART (.s01) image needs "
                                                    "its size before its first byte (fsize=)"),
              1u)
        << r.err;
    EXPECT_FALSE(exists(d / "s.vmdk"));
    EXPECT_FALSE(exists(d / "s.jtz"));
    EXPECT_EQ(names_of(d, "ev."), set);
    EXPECT_EQ(peer_ok("cd '" + d.path() + "' && md5sum ev.*"), sums);
}

// The item's case: beside ev.E01 ... made by ewfacquire with 1 MiB segments, ev.s01 writes a
// SMART image (its MD5 stored, ewfverify passes) and leaves every segment of the E01 set as
// it was; ev.e01 then replaces the E01 set and leaves the SMART image.
TEST(ImageOutputs, AnEwfNameWritesItsOwnKindBesideAnotherSet) {
    ScratchDir d;
    write_file(d / "big.raw", jt_test::mixed_bytes(4 << 20, 42));
    write_file(d / "small.raw", jt_test::mixed_bytes(1 << 20, 43));
    peer_ok("ewfacquire -u -q -c none -S 1MiB -t '" + d / "ev" + "' '" + d / "big.raw" + "'");
    const std::vector<std::string> set = names_of(d, "ev.E");
    ASSERT_GE(set.size(), 4u);
    const std::string sums = peer_ok("cd '" + d.path() + "' && md5sum ev.E*");

    auto r = run_cmd(JTDD_PATH, {"if=" + d / "small.raw", "of=" + d / "ev.s01"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_of(d, "ev.E"), set);
    EXPECT_EQ(peer_ok("cd '" + d.path() + "' && md5sum ev.E*"), sums);
    const std::string md5 = peer_md5(d / "small.raw");
    std::string out = peer_ok("ewfverify -q '" + d / "ev.s01" + "'");
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + md5), std::string::npos) << out;
    EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
    r = run_cmd(JTDD_PATH, {"if=" + d / "ev.s01", "hash_mode=md5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(plain(r.out + r.err).find("MD5: " + md5), std::string::npos) << r.out << r.err;

    const std::string smart = read_file(d / "ev.s01");
    r = run_cmd(JTDD_PATH, {"if=" + d / "small.raw", "of=" + d / "ev.e01"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_of(d, "ev."), (std::vector<std::string>{"ev.E01", "ev.s01"}));
    EXPECT_TRUE(read_file(d / "ev.s01") == smart);
    out = peer_ok("ewfverify -q -d sha1 '" + d / "ev.E01" + "'");
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + md5), std::string::npos) << out;
    EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
}

// A VMDK that got less than its size (a pipe shorter than fsize) ends with status 1 and the
// shortfall; the image is left as the writer leaves an interrupted one, and a resume from the
// whole input completes it to what qemu-img reads as the input.
TEST(ImageOutputs, AVmdkShortOfItsSizeFailsAndResumes) {
    ScratchDir d;
    const std::string full = jt_test::mixed_bytes(4000000, 44);
    write_file(d / "full.raw", full);
    const std::string img = d / "p.vmdk";
    auto r = run_cmd(JTDD_PATH, {"of=" + img + "?fsize=4000000"}, {}, full.substr(0, 3000000));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(plain(r.err).find("finish [" + img +
                                "?fsize=4000000] error: fsize=4000000 "
                                "written=3000000: the image lacks 1000000 bytes; it is left "
                                "incomplete, resumable (conv=resume) from 2949120"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(img).substr(0, 4), "kdmv");
    r = run_cmd(JTDD_PATH, {"if=" + d / "full.raw", "of=" + img, "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(plain(r.err).find("offset: 2949120"), std::string::npos) << r.err;
    EXPECT_NE(peer_ok("qemu-img compare -f vmdk -F raw '" + img + "' '" + d / "full.raw" + "'")
                  .find("Images are identical"),
              std::string::npos);
}

// conv=resume on an E01 that holds part of the copy, which cannot be continued, starts over as
// the run says, from an open without append: the image is whole and verifies.
TEST(ImageOutputs, ResumeOfAnE01StartsOverAsItSays) {
    ScratchDir d;
    write_file(d / "in.raw", jt_test::mixed_bytes(3 << 20, 45));
    const std::string e01 = d / "e.E01";
    ASSERT_EQ(run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + e01, "bs=1M", "count=2"}).status,
              0);
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + e01, "bs=1M", "conv=resume"});
    const std::string err = plain(r.err);
    EXPECT_EQ(r.status, 0) << err;
    EXPECT_EQ(count_of(err, "open [" + e01 + "] error: This format does not support resume"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "[" + e01 +
                                "] cannot be resumed: the copy restarts from the "
                                "beginning"),
              1u)
        << err;
    EXPECT_NE(err.find("3145728 bytes (3.0M) copied"), std::string::npos) << err;
    const std::string out = peer_ok("ewfverify -q -d sha1 '" + e01 + "'");
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + peer_md5(d / "in.raw")), std::string::npos)
        << out;
    EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;
}

// Every image output is held by its writer: a run that would write an image another writer
// holds is refused at the open, once, with status 1 and the image named, and leaves the image
// as it was (not emptied, not started over, not resumed).
TEST(ImageOutputs, AnImageAnotherWriterHoldsIsRefused) {
    ScratchDir d;
    write_file(d / "in.raw", jt_test::mixed_bytes(1 << 20, 46));
    struct Case {
        const char *name;
        std::string out;   // the output's name
        std::string held;  // the file the writer holds
    };
    const Case kCases[] = {
        {"JTZ", d / "x.jtz", d / "x.jtz"},
        {"VMDK", d / "x.vmdk", d / "x.vmdk"},
        {"E01", d / "x.E01", d / "x.E01"},
        {"E01 named in small letters", d / "x.e01", d / "x.E01"},
        {"SMART", d / "x.s01", d / "x.s01"},
        {"JTI cache", d / "in.raw?wcache=" + d / "x.cache", d / "x.cache"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // An image the first writer made, and a little of a second one's change, cached.
        ASSERT_EQ(
            run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + c.out, "bs=64k", "count=3"}).status,
            0);
        const std::string before = read_file(c.held);
        WriterLock lock(c.held);
        ASSERT_TRUE(lock.held());
        for (const char *extra : {"bs=64k", "conv=resume"}) {
            const auto r = run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + c.out, extra});
            const std::string err = plain(r.err);
            EXPECT_EQ(r.status, 1) << extra << "\n" << err;
            EXPECT_EQ(count_of(err, "open [" + c.out + "] error: " + c.held +
                                        " is locked by another writer"),
                      1u)
                << extra << "\n"
                << err;
            EXPECT_EQ(err.find("restarts"), std::string::npos) << err;
        }
        EXPECT_TRUE(read_file(c.held) == before);
    }
}

// The item's case with two real runs: while one run writes a JTZ image (its input a pipe that
// the test feeds), a second run of the same output is refused, and the first one's image
// reads back as its own input.
TEST(ImageOutputs, TwoRunsWritingOneImage) {
    ScratchDir d;
    const std::string a = jt_test::mixed_bytes(3 << 20, 47);
    write_file(d / "b.raw", jt_test::mixed_bytes(3 << 20, 48));
    write_file(d / "a.raw", a);
    const std::string fifo = d / "a.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string img = d / "same.jtz";
    jt_test::CmdResult first{};
    std::thread runner([&] {
        first = run_cmd(JTDD_PATH, {"if=" + fifo, "of=" + img, "bs=1M", "status=md5"});
    });
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, a.data(), 1 << 20), 1 << 20);
    // The first run holds its output once it opened it; the wait is bounded, not timed.
    for (int i = 0; i < 3000 && !locked_elsewhere(img); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(locked_elsewhere(img));
    const auto second = run_cmd(JTDD_PATH, {"if=" + d / "b.raw", "of=" + img, "bs=1M"});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(
        plain(second.err).find("open [" + img + "] error: " + img + " is locked by another writer"),
        std::string::npos)
        << second.err;
    ASSERT_EQ(write(w, a.data() + (1 << 20), a.size() - (1 << 20)),
              static_cast<ssize_t>(a.size() - (1 << 20)));
    close(w);
    runner.join();
    EXPECT_EQ(first.status, 0) << first.err;
    const auto back = run_cmd(JTDD_PATH, {"if=" + img, "hash_mode=md5"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(plain(back.out + back.err).find("MD5: " + peer_md5(d / "a.raw")), std::string::npos)
        << back.out << back.err;
}

// The item's case of a link planted at a JTZ image's side file in a directory others can
// write: the run writes its image and never the link's target.
TEST(ImageOutputs, ALinkAtAJtzSideFileIsNotFollowed) {
    ScratchDir d;
    write_file(d / "src.raw", jt_test::mixed_bytes(2 << 20, 49));
    peer_ok("mkdir -m 1777 '" + d / "shared" + "'");
    const std::string victim = d / "victim";
    write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (d / "shared/img.jtz_off").c_str()), 0);
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "src.raw", "of=" + d / "shared/img.jtz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(victim), "precious");
    const auto back = run_cmd(JTDD_PATH, {"if=" + d / "shared/img.jtz", "hash_mode=md5"});
    EXPECT_NE(plain(back.out + back.err).find("MD5: " + peer_md5(d / "src.raw")), std::string::npos)
        << back.out << back.err;
}

}  // namespace

// An image output full at its declared size (fsize= below the input) is no passing failure:
// the run ends at once with status 4 and one line that says so, no retry, from a file or a
// pipe alike, and the image closes whole as the medium of the input's first fsize bytes (its
// last sector padded with zeros): ewfverify passes the EWF images with those bytes' MD5, and
// qemu-img reads the VMDK as those bytes.
TEST(ImageOutputs, AnImageFullAtItsDeclaredSizeEndsAtOnceAndKeepsWhatItTook) {
    ScratchDir d;
    const std::string src = jt_test::mixed_bytes(5000003, 50);
    write_file(d / "src.raw", src);
    std::string want = src.substr(0, 4000000) + std::string(256, '\0');
    write_file(d / "want.raw", want);
    const std::string md5 = peer_md5(d / "want.raw");
    struct Case {
        const char *out;
        bool piped;
    };
    constexpr Case kCases[] = {{"f.E01", false}, {"p.E01", true},   {"f.s01", false},
                               {"p.s01", true},  {"f.vmdk", false}, {"p.vmdk", true}};
    std::string check = "cd '" + d.path() + "'";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.out);
        const std::string of = "of=" + d / c.out + "?fsize=4000000";
        const auto r = c.piped ? run_cmd(JTDD_PATH, {of, "bs=64k"}, {}, src)
                               : run_cmd(JTDD_PATH, {"if=" + d / "src.raw", of, "bs=64k"});
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, 4) << err;
        EXPECT_EQ(count_of(err, "the image is full at its declared size (fsize=4000000)"), 1u)
            << err;
        EXPECT_EQ(err.find("retry"), std::string::npos) << err;
        EXPECT_NE(err.find("4000000 bytes (3.8M) copied"), std::string::npos) << err;
        if (std::string(c.out).find(".vmdk") != std::string::npos)
            check += std::string(" && qemu-img compare -q -f vmdk -F raw ") + c.out + " want.raw";
        else
            check += std::string(" && ewfverify -q ") + c.out +
                     " | grep -c 'hash stored in file:.*" + md5 + "'";
    }
    // Each EWF image names the MD5 of the padded bytes once; the VMDKs compare equal.
    EXPECT_EQ(peer_ok(check), "1\n1\n1\n1\n");
}

// conv= on an image output. conv=sync pads the last block to a whole one: the image is declared
// with that padding, so an E01 of 1000 bytes at bs=4096 holds 4096 and verifies with their MD5.
// conv=fsync: an E01's chunks reach its file as the library completes them and at the close,
// and a VMDK's tables and header at its close: each image goes to the disk when it is closed
// (strace sees the image's file synchronised) and reads back as the input.
TEST(ImageOutputs, ConvSyncIsDeclaredAndConvFsyncSyncsAtTheClose) {
    ScratchDir d;
    const std::string small = jt_test::mixed_bytes(1000, 51);
    write_file(d / "small.raw", small);
    write_file(d / "padded.raw", small + std::string(3096, '\0'));
    auto r =
        run_cmd(JTDD_PATH, {"if=" + d / "small.raw", "of=" + d / "s.E01", "bs=4096", "conv=sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plain(r.err).find("may not be readable"), std::string::npos) << r.err;
    EXPECT_EQ(plain(r.err).find("full"), std::string::npos) << r.err;
    std::string out = peer_ok("ewfverify -q '" + d / "s.E01" + "'");
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + peer_md5(d / "padded.raw")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ewfverify: SUCCESS"), std::string::npos) << out;

    write_file(d / "in.raw", jt_test::mixed_bytes(3 << 20, 52));
    for (const char *name : {"f.E01", "f.vmdk"}) {
        SCOPED_TRACE(name);
        const std::string img = d / name;
        // LeakSanitizer cannot run under a tracer.
        const int status = run_cmd(
            "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -y -e trace=fsync "
            "-e signal=none -o '" +
            d / "trace" + "' '" + JTDD_PATH + "' if='" + d / "in.raw" + "' of='" + img +
            "' bs=64k conv=fsync 2>'" + d / "err" + "'");
        EXPECT_EQ(status, 0) << read_file(d / "err");
        const std::string trace = read_file(d / "trace");
        // The last sync is of the image's file, after its close wrote what it holds back.
        const size_t last = trace.rfind("fsync(");
        ASSERT_NE(last, std::string::npos) << trace;
        EXPECT_NE(trace.find(img + ">) = 0", last), std::string::npos) << trace.substr(last);
    }
    out = peer_ok("ewfverify -q '" + d / "f.E01" + "'");
    EXPECT_NE(out.find("MD5 hash stored in file:\t\t" + peer_md5(d / "in.raw")), std::string::npos)
        << out;
    EXPECT_NE(
        peer_ok("qemu-img compare -f vmdk -F raw '" + d / "f.vmdk" + "' '" + d / "in.raw" + "'")
            .find("Images are identical"),
        std::string::npos);
}

// A VMDK is written towards a size known before its first byte, and no reader takes one of no
// sectors (qemu-img opens none either): a copy of no bytes, or of a pipe without fsize=, makes
// no file and leaves an image of that name as it was; a skip past the input's end stays the
// "nothing to copy" of any output.
TEST(ImageOutputs, AVmdkOfNoBytesOrOfAPipeWithoutItsSizeMakesNoFile) {
    ScratchDir d;
    write_file(d / "empty.raw", "");
    write_file(d / "in.raw", jt_test::mixed_bytes(1000, 53));
    write_file(d / "old.vmdk", "an image of another run");
    const std::string none = "makes no VMDK image, which no reader would take: nothing is written";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;  // on the standard input
        int status;
        std::string says;
        std::string out;
    };
    const Case kCases[] = {
        {"an empty input", {"if=" + d / "empty.raw"}, "", 1, none, "e.vmdk"},
        {"count=0", {"if=" + d / "in.raw", "count=0"}, "", 1, none, "c.vmdk"},
        {"a skip past the end",
         {"if=" + d / "in.raw", "bs=512", "skip=5"},
         "",
         7,
         "error: no data to copy",
         "s.vmdk"},
        {"a pipe",
         {},
         "abc",
         1,
         "error: a VMDK image is written towards a size known before its first byte: give "
         "fsize= for an input of unknown size",
         "old.vmdk"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("of=" + d / c.out);
        const auto r = run_cmd(JTDD_PATH, args, {}, c.input);
        const std::string err = plain(r.err);
        EXPECT_EQ(r.status, c.status) << err;
        EXPECT_EQ(count_of(err, c.says), 1u) << err;
    }
    EXPECT_EQ(names_of(d, ""), (std::vector<std::string>{"empty.raw", "in.raw", "old.vmdk"}));
    EXPECT_EQ(read_file(d / "old.vmdk"), "an image of another run");
}

// A VMDK whose copy does not finish says so, and so does a read of it: cut by the file size
// limit (status 4, "File too large") or stopped by SIGINT (status 8), the image is left
// unfinished, nothing reads it, and a copy with conv=resume completes it to what qemu-img reads
// as the input. An input that ends inside a sector is padded, and the run says so.
TEST(ImageOutputs, AVmdkLeftUnfinishedSaysSoAndConvResumeCompletesIt) {
    ScratchDir d;
    write_file(d / "in.raw", jt_test::mixed_bytes(8000000, 54));
    const std::string jtdd = "'" + std::string(JTDD_PATH) + "'";
    // The limit cuts the image's file inside its 62nd grain.
    const int limited =
        run_cmd("exec prlimit --fsize=4000000 " + jtdd + " if='" + d / "in.raw" + "' of='" +
                d / "limit.vmdk" + "' bs=64k 2>'" + d / "limit.err" + "'");
    // 3 MiB come at once, then nothing until the stop, which comes once the image has grains.
    const std::string stop =
        "mkfifo fifo; (head -c 3145728 in.raw; sleep 30) 2>/dev/null >fifo & w=$!\n" + jtdd +
        " if=fifo 'of=int.vmdk?fsize=8000000' bs=64k 2>int.err & pid=$!\n"
        "for i in $(seq 600); do [ $(stat -c %s int.vmdk 2>/dev/null || echo 0) -gt 1048576 ] && "
        "break; sleep 0.05; done\nkill -INT $pid; wait $pid; echo $?; kill $w\n";
    write_file(d / "script", stop);
    std::string interrupted;
    ASSERT_EQ(run_cmd("cd '" + d.path() + "' && sh script", &interrupted), 0);
    struct Case {
        const char *image;
        std::string status;  // the run's, and the one it should have
        const char *want;
        std::string says;  // the failure itself
    };
    const Case kCases[] = {
        {"limit", std::to_string(limited) + "\n", "4\n", "error: short write: File too large\n"},
        {"int", interrupted, "8\n", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.image);
        const std::string img = d / (std::string(c.image) + ".vmdk");
        const std::string err = plain(read_file(d / (std::string(c.image) + ".err")));
        EXPECT_EQ(c.status, c.want) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("Disk is full"), std::string::npos) << err;
        EXPECT_EQ(count_of(err,
                           "fsize=8000000: the copy did not finish; the image is left "
                           "unfinished, holding the first "),
                  1u)
            << err;
        EXPECT_NE(err.find("no reader takes it until a copy with conv=resume completes it"),
                  std::string::npos)
            << err;
        auto r = run_cmd(JTDD_PATH, {"if=" + img, "of=/dev/null"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(plain(r.err).find("VMDK image " + img +
                                    " is unfinished: the copy that wrote it stopped after "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(plain(r.err).find(" of its 8000000 bytes; a copy into it with conv=resume "
                                    "completes it"),
                  std::string::npos)
            << r.err;
        r = run_cmd(JTDD_PATH, {"if=" + d / "in.raw", "of=" + img, "bs=64k", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(peer_ok("qemu-img compare -f vmdk -F raw '" + img + "' '" + d / "in.raw" + "'")
                      .find("Images are identical"),
                  std::string::npos);
    }
    write_file(d / "odd.raw", jt_test::mixed_bytes(1000, 55));
    write_file(d / "padded.raw", read_file(d / "odd.raw") + std::string(24, '\0'));
    const auto r = run_cmd(JTDD_PATH, {"if=" + d / "odd.raw", "of=" + d / "odd.vmdk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(plain(r.err),
                       "input=1000 bytes, image=1024 bytes: the last sector is "
                       "padded with 24 zero bytes\n"),
              1u)
        << r.err;
    EXPECT_NE(peer_ok("qemu-img compare -f vmdk -F raw '" + d / "odd.vmdk" + "' '" +
                      d / "padded.raw" + "'")
                  .find("Images are identical"),
              std::string::npos);
}

// The holes of a sparse input go into a VMDK or a JTZ image without being read or written
// block by block: the image takes each run of whole blocks of zeros at once (absent grains; a
// JTZ's zero records, many with one write). Whatever bs=, skip= and count= cut, the image
// holds the input's bytes (qemu-img reads the VMDK as them, the JTZ's MD5 is theirs) and the
// run counts the records and bytes a copy into a plain file counts. strace counts the JTZ's
// writes: a few for hundreds of blocks.
TEST(ImageOutputs, ASparseInputsHolesGoIntoVmdkAndJtzAsRunsOfZeros) {
    ScratchDir d;
    const int64_t size = (16 << 20) + 300;  // ends in a hole, inside a block
    const struct {
        int64_t at;
        std::string bytes;
    } pieces[] = {{(1 << 20) + 100, jt_test::mixed_bytes(5000, 56)},
                  {9 << 20, jt_test::mixed_bytes(70000, 57)},
                  {(15 << 20) + 12345, jt_test::mixed_bytes(4096, 58)}};
    std::string in(static_cast<size_t>(size), '\0');
    {
        const int fd = open((d / "in.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto &p : pieces) {
            ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at),
                      static_cast<ssize_t>(p.bytes.size()));
            in.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
        }
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    struct Case {
        std::vector<std::string> args;
        int64_t from, len;  // the input's bytes the copy takes
    };
    const Case kCases[] = {
        {{"bs=64k"}, 0, size},
        {{"bs=2M"}, 0, size},
        {{"bs=4096"}, 0, size},
        {{"bs=64k", "count=200"}, 0, 200 * 65536},
        {{"bs=64k", "skip=3"}, 3 * 65536, size - 3 * 65536},
    };
    const auto report = [](const std::string &err) {
        const std::string e = plain(err);
        const size_t at = e.find("records in");
        const size_t end = e.find(" copied", at);
        return at == std::string::npos ? e : e.substr(at, end - at);
    };
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case &c = kCases[i];
        std::string ops;
        for (const auto &a : c.args) ops += a + " ";
        SCOPED_TRACE(ops);
        const std::string want = in.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.len));
        write_file(d / "want.raw", want);
        std::vector<std::string> args = c.args;
        args.push_back("if=" + d / "in.raw");
        args.push_back("of=" + d / "plain.raw");
        const auto plain_run = run_cmd(JTDD_PATH, args);
        ASSERT_EQ(plain_run.status, 0) << plain_run.err;
        const std::string vmdk = d / ("o" + std::to_string(i) + ".vmdk");
        args.back() = "of=" + vmdk;
        const auto v = run_cmd(JTDD_PATH, args);
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(report(v.err), report(plain_run.err));
        EXPECT_NE(peer_ok("qemu-img compare -f vmdk -F raw '" + vmdk + "' '" + d / "want.raw" + "'")
                      .find("Images are identical"),
                  std::string::npos);
        const std::string jtz = d / ("o" + std::to_string(i) + ".jtz");
        std::string cmd =
            "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -e "
            "trace=pwritev -e signal=none -o '" +
            d / "trace" + "' '" + JTDD_PATH + "' if='" + d / "in.raw" + "' of='" + jtz + "' " +
            ops + "2>'" + d / "err" + "'";
        EXPECT_EQ(run_cmd(cmd), 0) << read_file(d / "err");
        EXPECT_EQ(report(read_file(d / "err")), report(plain_run.err));
        const auto back = run_cmd(JTDD_PATH, {"if=" + jtz, "hash_mode=md5"});
        EXPECT_NE(plain(back.out + back.err).find("MD5: " + peer_md5(d / "want.raw")),
                  std::string::npos)
            << back.out << back.err;
        if (ops == "bs=64k ") {
            const std::string trace = read_file(d / "trace");
            EXPECT_LT(count_of(trace, "pwritev("), 32u) << "of 257 blocks";
        }
    }
}
