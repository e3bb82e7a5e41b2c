// Space checks and the hole test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libpal/os/os_file.h"
#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;

TEST(OsSpaceCheck, ReservesWithoutChangingTheLength) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "abc");
    ASSERT_EQ(os_file_save_space_check((dir / "f").c_str(), 8 << 20), 0);
    struct stat st {};
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_GE(st.st_blocks * 512, 8 << 20);  // the space is held, not just promised
    EXPECT_EQ(jt_test::read_file(dir / "f"), "abc");
    ASSERT_EQ(os_file_save_space_check((dir / "new").c_str(), 4096), 0);
    stat((dir / "new").c_str(), &st);
    EXPECT_EQ(st.st_size, 0);
}

TEST(OsSpaceCheck, MoreThanTheFileSystemHoldsFails) {
    ScratchDir dir;
    struct statvfs vs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &vs), 0);
    int64_t too_much =
        static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize) + (int64_t{1} << 30);
    // Growing the file by truncation would succeed here and prove nothing.
    EXPECT_EQ(os_file_save_space_check((dir / "f").c_str(), too_much), -1);
    EXPECT_EQ(os_file_save_space_check((dir / "no/such/dir/f").c_str(), 10), -1);
}

}  // namespace
