// Open-flag words and conversions.
#include "libpal/os/os_file_flag.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

// os_sflag2pf splits its text into words at ',', '-' and '.', matches words without regard to
// case, skips empty words, and ORs the words' bits together. Each unknown word adds one warning at
// level 4 and no bits.
TEST(SflagToPf, Words) {
    struct Case {
        const char *text;
        uint32_t flags;
        int warnings;
    };
    // ",,direct--x" gives the same 0x40 as "direct" plus one warning for "x", so leading and
    // doubled separators are ignored.
    const Case cases[] = {
        {"ReadOnly,Direct", 0x41, 0}, {"rw-sync", 0x804, 0},
        {"rw.readonly", 0x1, 0},      {"bogus", 0, 1},
        {"RW,vss", 0x10004, 0},       {"", 0, 0},
        {",,direct--x", 0x40, 1},
    };
    for (const auto &c : cases) {
        // A fresh capture for each case, so a case's warning count includes only its own call.
        jt_test::LogCapture log;
        std::string t = c.text;
        EXPECT_EQ(os_sflag2pf(t.data()), c.flags) << c.text;
        EXPECT_EQ(log.count(4, "not support"), c.warnings) << c.text;
    }
    // For an unknown word, the warning text quotes the word inside "flags=[...]".
    jt_test::LogCapture log;
    std::string t = "bogus";
    os_sflag2pf(t.data());
    EXPECT_TRUE(log.has(4, "flags=[bogus] not support\n"));
}

// Each row gives an access word and a disposition number with the mapped flags they must yield. A
// zero access word with disposition 9 maps to nothing.
TEST(WflagToPf, AccessAndDisposition) {
    EXPECT_EQ(os_wflag2pf(0xC0000000u, 2), 0x2Cu);
    EXPECT_EQ(os_wflag2pf(0x40000000u, 3), 0x2u);
    EXPECT_EQ(os_wflag2pf(0x20000000u, 5), 0x21u);
    EXPECT_EQ(os_wflag2pf(0x80000000u, 1), 0x9u);
    EXPECT_EQ(os_wflag2pf(0x60000000u, 4), 0xCu);
    EXPECT_EQ(os_wflag2pf(0, 9), 0u);
}

// Expected values as plain bit sums: 0x4 | 0x10 | 0x40 | 0x80 = 0xD4. An input of 0 still yields
// bits (0x81), so the zero word is not neutral.
TEST(OflagToPf, Bits) {
    EXPECT_EQ(os_oflag2pf(3), 0x80u);
    EXPECT_EQ(os_oflag2pf(0x215), 0x8AAu);
    EXPECT_EQ(os_oflag2pf(0x2 | 0x8 | 0x20), 0x4u | 0x10 | 0x40 | 0x80);
    EXPECT_EQ(os_oflag2pf(0), 0x81u);
}

// The flags the kernel really applied, from the "flags:" line of /proc/self/fdinfo (octal).
long applied_flags(int fd) {
    // The fdinfo file lists "key: value" pairs separated by whitespace, so reading token by token
    // finds the "flags:" key and its value is the next token.
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string v;
            in >> v;
            // The kernel prints this value in octal, hence base 8.
            return std::stol(v, nullptr, 8);
        }
    }
    // -1 when the file cannot be read or has no flags line. No valid flags word is negative, so -1
    // cannot be mistaken for a real result.
    return -1;
}

// Converted flags are checked against what the kernel kept on the open descriptor. Open-time-only
// bits such as O_CREAT and O_EXCL do not appear in fdinfo, so the first case expects just O_RDWR.
TEST(OflagToOs, KernelSeesTheConvertedFlags) {
    jt_test::ScratchDir dir;
    const std::string path = dir.file("f");
    struct Case {
        uint32_t word;
        int expect;  // flags that must be set in fdinfo
    };
    const Case cases[] = {
        {OS_OFLAG_RDWR | OS_OFLAG_CREAT, O_RDWR},
        {OS_OFLAG_WRONLY | OS_OFLAG_APPEND, O_WRONLY | O_APPEND},
        {OS_OFLAG_RDWR | OS_OFLAG_SYNC | OS_OFLAG_CLOEXEC, O_RDWR | O_SYNC | O_CLOEXEC},
        {OS_OFLAG_RDONLY | OS_OFLAG_NONBLOCK | OS_OFLAG_NOFOLLOW, O_NONBLOCK | O_NOFOLLOW},
        {OS_OFLAG_ACCMODE | OS_OFLAG_LARGEFILE, O_LARGEFILE},
    };
    for (const auto &c : cases) {
        // The file is created by the first case and reused by the rest; the mode 0644 matters only
        // for that creation.
        int fd = open(path.c_str(), os_oflag2os(c.word), 0644);
        ASSERT_GE(fd, 0) << std::hex << c.word;
        long f = applied_flags(fd);
        EXPECT_EQ(f & c.expect, c.expect) << std::hex << c.word << " got " << f;
        // The access mode must match exactly, not just be contained: for the read-only and
        // OS_OFLAG_ACCMODE rows the expected mode is 0, that is O_RDONLY.
        EXPECT_EQ(f & O_ACCMODE, c.expect & O_ACCMODE);
        close(fd);
    }
    // O_DIRECTORY and O_EXCL|O_CREAT are checked on the converted word alone, since opening a
    // regular file with them fails or leaves no trace in fdinfo. Plain equality on the second
    // shows no other bits are added.
    EXPECT_EQ(os_oflag2os(OS_OFLAG_DIRECTORY) & O_DIRECTORY, O_DIRECTORY);
    EXPECT_EQ(os_oflag2os(OS_OFLAG_EXCL | OS_OFLAG_CREAT), O_EXCL | O_CREAT);
}

}  // namespace
