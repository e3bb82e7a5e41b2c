// Space checks and the hole test.
#include <gtest/gtest.h>

#include <sys/resource.h>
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

// Room kept for an open file to grow into: allocated past its end without moving it, given
// back by a truncation to its size, and refused past the process's file size limit (EFBIG)
// or the file system's free space (ENOSPC) without allocating anything.
TEST(OsKeepRoom, HoldsSpacePastTheEndWithinTheLimits) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "abc");
    os_file *f = os_file_open((dir / "f").c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(os_file_keep_room(f, 8 << 20), 0);
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_GE(st.st_blocks * 512, 8 << 20);
    ASSERT_EQ(os_file_ftruncate(f, 3), 1);
    stat((dir / "f").c_str(), &st);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);

    struct statvfs vs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &vs), 0);
    errno = 0;
    EXPECT_EQ(os_file_keep_room(
                  f, static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize) * 2),
              -1);
    EXPECT_EQ(errno, ENOSPC);

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lower = old;
    lower.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    errno = 0;
    const int past = os_file_keep_room(f, (1 << 20) + 1);
    const int past_errno = errno;
    const int within = os_file_keep_room(f, 1 << 20);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(past, -1);
    EXPECT_EQ(past_errno, EFBIG);
    EXPECT_EQ(within, 0);
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_size, 3);
    os_file_close(f);
}

}  // namespace

namespace {

TEST(OsDiskSpace, EnoughAndNotEnough) {
    ScratchDir dir;
    char msg[4096] = "";
    EXPECT_EQ(os_disk_space_check((dir / "new/file").c_str(), 4096, msg), 0);
    struct statvfs vs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &vs), 0);
    int64_t too_much = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize) * 2;
    EXPECT_EQ(os_disk_space_check((dir / "file").c_str(), too_much, msg), 1);
    std::string m = msg;
    EXPECT_EQ(m.rfind(dir.path() + " free=[", 0), 0u) << m;
    EXPECT_NE(m.find("]  need=["), std::string::npos) << m;
    EXPECT_NE(m.find("] not enough space"), std::string::npos) << m;
}

TEST(OsSparseTest, FileSystemKeepsHolesAndNoProbeIsLeft) {
    ScratchDir dir;
    EXPECT_EQ(os_fs_sparse_test((dir / "img.raw").c_str()), 1);  // ext4, tmpfs and xfs do
    EXPECT_EQ(os_fs_sparse_supported((dir / "img.raw").c_str()), 1);
    std::string out;
    jt_test::run_cmd("ls -A " + dir.path(), &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(os_fs_sparse_test((dir / "no/such/dir/img").c_str()), -1);
}

}  // namespace
