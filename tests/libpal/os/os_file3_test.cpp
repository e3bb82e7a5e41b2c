// Whole-file reads and writes: texts, binary data, copies, byte-order marks, full disks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;

// Holds a buffer returned by the os_cat family and releases it with os_free when the holder leaves
// scope, so a failing ASSERT that returns early does not leak it.
struct Freed {
    char *p;
    ~Freed() { os_free(p); }
};

TEST(OsCat, TextUpToTheFirstNul) {
    ScratchDir dir;
    // The explicit length 5 is needed: without it the std::string constructor would stop at the
    // NUL and the file would hold only "ab", which would prove nothing.
    jt_test::write_file(dir / "nul", std::string("ab\0cd", 5));
    Freed a{os_cat((dir / "nul").c_str())};
    ASSERT_NE(a.p, nullptr);
    EXPECT_STREQ(a.p, "ab");
    std::string big(10000, 't');
    jt_test::write_file(dir / "big", big);
    Freed b{os_cat((dir / "big").c_str())};
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(std::string(b.p), big);
    jt_test::write_file(dir / "empty", "");
    // An empty file gives null just as a missing one does, not an empty string.
    EXPECT_EQ(os_cat((dir / "empty").c_str()), nullptr);
    EXPECT_EQ(os_cat((dir / "missing").c_str()), nullptr);
}

TEST(OsCat, BinaryLengthsAndTerminator) {
    ScratchDir dir;
    jt_test::write_file(dir / "empty", "");
    // len starts at 99 only to hold a value; after the failed call it is not checked.
    size_t len = 99;
    EXPECT_EQ(os_cat_bin((dir / "empty").c_str(), &len), nullptr);
    jt_test::write_file(dir / "five", std::string("a\0b\0c", 5));
    Freed f{os_cat_bin((dir / "five").c_str(), &len)};
    ASSERT_NE(f.p, nullptr);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(f.p, 5), std::string("a\0b\0c", 5));
    // The buffer holds one byte past the 5 data bytes, and that byte is a NUL, so the result can
    // also be read as a C string.
    EXPECT_EQ(f.p[5], '\0');
    Freed z{os_cat_bin_z((dir / "five").c_str(), &len)};
    ASSERT_NE(z.p, nullptr);
    // os_cat_bin_z counts the terminator in the length: 5 data bytes plus 1 NUL gives 6.
    EXPECT_EQ(len, 6u);
    // 3 * 4096 + 17 = 12305 bytes. A NUL at offset 4096 starts the second 4096-byte block, so a
    // read that stopped at a NUL or after one block would come up short of the full length.
    std::string big(3 * 4096 + 17, 'x');
    big[4096] = '\0';
    jt_test::write_file(dir / "big", big);
    Freed g{os_cat_bin((dir / "big").c_str(), &len)};
    ASSERT_NE(g.p, nullptr);
    EXPECT_EQ(std::string(g.p, len), big);
}

TEST(OsEcho, WritesWithParentsAndReportsAFullDisk) {
    ScratchDir dir;
    EXPECT_EQ(os_echo((dir / "a/b/text").c_str(), "hello\n"), 0);
    EXPECT_EQ(jt_test::read_file(dir / "a/b/text"), "hello\n");
    EXPECT_EQ(os_echo_bin((dir / "bin").c_str(), "\0\1\2", 3), 0);
    EXPECT_EQ(jt_test::read_file(dir / "bin"), std::string("\0\1\2", 3));
    // A length of zero is refused with -1 even though the path could be written.
    EXPECT_EQ(os_echo_bin((dir / "zero").c_str(), "x", 0), -1);
    // /dev/full accepts the open and fails every write: the data was not stored.
    EXPECT_EQ(os_echo("/dev/full", "lost"), -1);
    EXPECT_EQ(os_echo_bin("/dev/full", "lost", 4), -1);
}

TEST(OsCopyFile, IntoADirectoryByNameAndFullDisk) {
    ScratchDir dir;
    std::string data(100000, 'c');
    data[5] = '\0';
    jt_test::write_file(dir / "src.bin", data);
    // The trailing '/' makes the destination a directory: new/dir is created and the copy keeps
    // the source's base name. The NUL at offset 5 shows the copy is byte-wise, not text.
    EXPECT_EQ(os_copy_file((dir / "src.bin").c_str(), (dir / "new/dir/").c_str()), 0);
    EXPECT_EQ(jt_test::read_file(dir / "new/dir/src.bin"), data);
    EXPECT_EQ(os_copy_file((dir / "src.bin").c_str(), (dir / "other").c_str()), 0);
    // cmp exits with 0 only when the two files are byte-identical.
    EXPECT_EQ(jt_test::run_cmd("cmp " + (dir / "src.bin") + " " + (dir / "other")), 0);
    EXPECT_EQ(os_copy_file((dir / "src.bin").c_str(), "/dev/full"), -1);
    EXPECT_EQ(os_copy_file((dir / "missing").c_str(), (dir / "x").c_str()), -1);
}

TEST(OsBom, SkipAndWrite) {
    ScratchDir dir;
    FILE *f = fopen((dir / "bom").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_fwrite_bom(f), 0);
    fputs("key=1", f);
    // The stream is at its end after writing. The C standard also requires a positioning call
    // between a write and a following read on an update stream.
    rewind(f);
    os_fskip_bom(f);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);
    // "ke" is two bytes, shorter than the three-byte mark. The skip must leave the position at 0,
    // giving back whatever it read while checking.
    jt_test::write_file(dir / "plain", "ke");
    f = fopen((dir / "plain").c_str(), "r");
    ASSERT_NE(f, nullptr);
    os_fskip_bom(f);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

}  // namespace
