// File-system services on paths: status records, wrappers and creation with attributes.
#include "libpal/os/os_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_time_f.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::ScratchDir;

// Each field of os_stat is compared with the GNU stat command's output for the same file. The
// format's field order must match the order of the extractions below it.
TEST(OsStat, FieldsAgreeWithStatCommand) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", std::string(12345, 'q'));
    ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
    struct os_stat st {};
    ASSERT_EQ(os_stat((dir / "f").c_str(), &st), 0);
    std::string out;
    ASSERT_EQ(jt_test::run_cmd("stat -c '%s %a %u %g %h %i %d %X %Y %Z %b %o %t %T' " + (dir / "f"),
                               &out),
              0);
    // %a prints the permission bits in octal without the file type, so the mode is read as text
    // and parsed in base 8. %t and %T print the device major and minor numbers in hex, hence
    // std::hex before the last two.
    std::istringstream in(out);
    int64_t size, nlink, ino, dev, at, mt, ct, blocks, blksize;
    std::string mode;
    uint32_t uid, gid, rmaj, rmin;
    in >> size >> mode >> uid >> gid >> nlink >> ino >> dev >> at >> mt >> ct >> blocks >>
        blksize >> std::hex >> rmaj >> rmin;
    EXPECT_EQ(st.kind, OS_STAT_FILE);
    EXPECT_EQ(st.size, size);
    EXPECT_EQ(st.mode & 07777, std::stoul(mode, nullptr, 8));
    EXPECT_TRUE(S_ISREG(st.mode));
    EXPECT_EQ(st.uid, uid);
    EXPECT_EQ(st.gid, gid);
    EXPECT_EQ(static_cast<int64_t>(st.nlink), nlink);
    EXPECT_EQ(static_cast<int64_t>(st.ino), ino);
    EXPECT_EQ(static_cast<int64_t>(st.dev), dev);
    // Only whole seconds are compared, because %X, %Y and %Z print seconds.
    EXPECT_EQ(st.atime.sec, at);
    EXPECT_EQ(st.mtime.sec, mt);
    EXPECT_EQ(st.ctime.sec, ct);
    EXPECT_EQ(st.blocks, blocks);
    EXPECT_EQ(st.blksize, blksize);
    EXPECT_EQ(st.rdev, 0u);
}

TEST(OsStat, KindsOfLinksAndDirectories) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    // ldir points at the scratch directory by absolute path. lfile uses the relative name "f",
    // which resolves against the link's own directory.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "ldir").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir / "lfile").c_str()), 0);
    struct Case {
        std::string path;
        bool follow;
        uint32_t kind;
    };
    const Case cases[] = {{dir.path(), true, OS_STAT_DIR},
                          {dir / "ldir", true, OS_STAT_DIR},
                          {dir / "ldir", false, OS_STAT_FILE | OS_STAT_LINK},
                          {dir / "lfile", false, OS_STAT_FILE | OS_STAT_LINK},
                          {dir / "lfile", true, OS_STAT_FILE}};
    // A followed link takes its target's kind. An unfollowed link reports OS_STAT_FILE |
    // OS_STAT_LINK even when it leads to a directory.
    for (const auto &c : cases) {
        struct os_stat st {};
        ASSERT_EQ(c.follow ? os_stat(c.path.c_str(), &st) : os_lstat(c.path.c_str(), &st), 0)
            << c.path;
        EXPECT_EQ(st.kind, c.kind) << c.path << " follow=" << c.follow;
    }
    struct os_stat st {};
    EXPECT_EQ(os_stat((dir / "missing").c_str(), &st), -1);
    // os_file_exists gives 1 for a regular file, 0 for a directory, and -1 when nothing is there.
    EXPECT_EQ(os_file_exists((dir / "f").c_str()), 1);
    EXPECT_EQ(os_file_exists(dir.path().c_str()), 0);
    EXPECT_EQ(os_file_exists((dir / "missing").c_str()), -1);
}

TEST(OsStat, ToSysAndBackAndCopy) {
    struct os_stat a {};
    a.kind = OS_STAT_DIR | 0x800;
    a.mode = 0100600;
    a.size = 77;
    a.mtime = {5, 6};
    struct stat sys {};
    // The kind, not the mode field, decides the system file type. With OS_STAT_DIR, the given
    // 0100600 comes out as a directory with permissions 0775, and the extra bit in kind does not
    // disturb this.
    os_stat_to_sys(&a, &sys);
    EXPECT_TRUE(S_ISDIR(sys.st_mode));
    EXPECT_EQ(sys.st_mode & 07777, 0775u);
    EXPECT_EQ(sys.st_size, 77);
    // With OS_STAT_FILE the mode passes through unchanged, type bits included.
    a.kind = OS_STAT_FILE;
    os_stat_to_sys(&a, &sys);
    EXPECT_EQ(sys.st_mode, 0100600u);
    struct os_stat b {};
    os_stat_from_sys(&sys, &b);
    EXPECT_EQ(b.mtime.nsec, 6);
    struct os_stat c {};
    // The copy must be byte-for-byte identical, padding included, as checked with memcmp.
    os_stat_copy(&b, &c);
    EXPECT_EQ(std::memcmp(&b, &c, sizeof(b)), 0);
    jt_test::LogCapture log;
    // pl_stat has no implementation here: it returns -1 and logs "no imp!" at error level.
    EXPECT_EQ(pl_stat("/", &c), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "no imp!"));
}

TEST(OsFileWrappers, SameFileAndSafeRename) {
    ScratchDir dir;
    jt_test::write_file(dir / "a", "A");
    jt_test::write_file(dir / "b", "B");
    // A hard link gives two names for one file. A missing name makes os_file_is_same return 0, not
    // an error value.
    ASSERT_EQ(os_link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
    EXPECT_EQ(os_file_is_same((dir / "a").c_str(), (dir / "hard").c_str()), 1);
    EXPECT_EQ(os_file_is_same((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(os_file_is_same((dir / "a").c_str(), (dir / "missing").c_str()), 0);

    // errno is cleared so that the EEXIST check sees only what this call set.
    errno = 0;
    EXPECT_EQ(os_rename_safe((dir / "a").c_str(), (dir / "b").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(jt_test::read_file(dir / "b"), "B");
    EXPECT_EQ(os_rename_safe((dir / "a").c_str(), (dir / "c").c_str(), 0), 0);
    // With 0 as the last argument an existing target is refused and left intact; with 1 it is
    // replaced, so b now holds a's "A".
    EXPECT_EQ(os_rename_safe((dir / "c").c_str(), (dir / "b").c_str(), 1), 0);
    EXPECT_EQ(jt_test::read_file(dir / "b"), "A");

    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    EXPECT_EQ(os_remove_any((dir / "d").c_str()), 0);
    EXPECT_EQ(os_remove((dir / "b").c_str()), 0);
    EXPECT_EQ(os_remove((dir / "b").c_str()), -1);
}

TEST(OsFileWrappers, Realpath) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
    char out[4096] = "old";
    char real_dir[4096];
    // The expected path is built from the resolved scratch directory, since that directory may
    // itself lie under a symbolic link.
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    // link/../link: link resolves to sub, sub/.. to the scratch directory, then link to sub again,
    // giving <real_dir>/sub.
    EXPECT_STREQ(os_realpath((dir / "link/../link").c_str(), out),
                 (std::string(real_dir) + "/sub").c_str());
    // On failure os_realpath_s writes an empty string, overwriting the earlier content of out.
    os_realpath_s((dir / "missing/x").c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "");
    char small[4] = "abc";
    // The resolved path does not fit in 4 bytes, so the result is an empty string rather than a
    // truncated path.
    os_realpath_s(dir.path().c_str(), small, sizeof(small));
    EXPECT_STREQ(small, "");
}

TEST(OsFileWrappers, FileTimes) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
    os_file_times t{};
    t.atime = {1500000000, 0};
    t.mtime = {1600000000, 123};
    // The times land on the link's target f, and the 123 nanoseconds are kept.
    ASSERT_EQ(os_set_file_time((dir / "l").c_str(), &t), 0);  // follows the link
    struct stat st {};
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123);
    t.mtime = {1700000000, 0};
    // Per the existing note, a zero atime leaves the access time as it was.
    t.atime = {0, 0};  // unchanged
    // os_set_file_ltime changes the link itself: its mtime moves to 1700000000, while f keeps
    // 1600000000 and its atime 1500000000.
    ASSERT_EQ(os_set_file_ltime((dir / "l").c_str(), &t), 0);
    lstat((dir / "l").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
}

TEST(OsCreate, DirectoryLinkAndFileWithAttributes) {
    ScratchDir dir;
    os_file_lstat a{};
    a.flags = OS_LSTAT_DIR;
    a.mode = 0750;
    a.uid = getuid();
    a.gid = getgid();
    a.atime = 1400000000;
    a.mtime = 1400000001;
    // The missing parents x and y are created. The mode 0750 and the mtime are applied to the last
    // directory, z.
    ASSERT_EQ(os_create_file_or_dir((dir / "x/y/z").c_str(), &a), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000001);

    jt_test::write_file(dir / "taken", "old");
    os_file_lstat l{};
    l.flags = OS_LSTAT_LINK;
    l.link = "x/y";
    l.uid = getuid();
    l.gid = getgid();
    l.mtime = 1300000000;
    // An existing regular file at the name is replaced by the link. The link target stays relative
    // as given, and the mtime is set on the link itself.
    ASSERT_EQ(os_create_file_or_dir((dir / "taken").c_str(), &l), 0);
    char target[64] = {};
    ASSERT_GT(readlink((dir / "taken").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "x/y");
    lstat((dir / "taken").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);

    os_file_lstat j = l;
    j.flags = OS_LSTAT_LINK | OS_LSTAT_JUNCTION;
    jt_test::LogCapture log;
    // Junctions are not supported: the call returns -1 and logs an error naming the path inside
    // "[...]".
    EXPECT_EQ(os_create_file_or_dir((dir / "junc").c_str(), &j), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "os_create_junction [")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR, "] error: not supported"));

    os_file_lstat f{};
    f.flags = OS_LSTAT_FILE | OS_LSTAT_MODE2;
    f.mode = 0600;
    f.mode2 = 0604;
    f.uid = getuid();
    f.gid = getgid();
    f.atime = 1200000000;
    f.mtime = 1200000002;
    jt_test::write_file(dir / "file", "previous content");
    // An existing file is truncated to 0 bytes. With OS_LSTAT_MODE2 set, the final permissions are
    // mode2 (0604), not mode (0600).
    ASSERT_EQ(os_create_file_or_dir((dir / "file").c_str(), &f), 0);
    stat((dir / "file").c_str(), &st);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000002);
}

TEST(OsCreate, SetIdBitsSurviveAChangeOfOwner) {
    // On Linux, chown clears the set-user-ID bit of a regular file. So 04755 holds only if the
    // mode ends up applied after the owner change.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    ScratchDir dir;
    os_file_lstat f{};
    f.flags = OS_LSTAT_FILE;
    f.mode = 04755;
    f.uid = 65534;
    f.gid = 65534;
    ASSERT_EQ(os_create_file_or_dir((dir / "suid").c_str(), &f), 0);
    struct stat st {};
    stat((dir / "suid").c_str(), &st);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST(OsCreate, RefusedOwnerStillSetsTheModeWithoutSetIdBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    ScratchDir dir;
    // Mode 0777 lets the unprivileged child create its file in the scratch directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string path = dir / "f";
    // Only the forked child drops to uid 65534, so the test process stays root. Exit codes 10, 11
    // and 12 tell which step of the child failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgid must come before setuid: once the uid is no longer root, the group can no longer
        // be changed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) _exit(11);
        close(fd);
        os_file_lstat a{};
        a.mode = 06750;
        a.uid = 0;  // refused
        a.gid = 0;
        // Giving the file to uid 0 is refused, so the call reports -1. The check after waitpid
        // shows the mode was still applied, less its set-ID bits: 06750 becomes 0750.
        if (os_set_file_lstat(path.c_str(), &a) != -1) _exit(12);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(OsCreate, TouchEmptyAndNew) {
    ScratchDir dir;
    jt_test::write_file(dir / "t", "x");
    os_file_times old{};
    old.atime = {1000, 0};
    old.mtime = {1000, 0};
    ASSERT_EQ(os_set_file_time((dir / "t").c_str(), &old), 0);
    // The time is taken before the touch, so new times of at least this value prove both were
    // moved to the present, at whole-second precision.
    int64_t before = time(nullptr);
    ASSERT_EQ(os_file_touch((dir / "t").c_str()), 0);
    struct stat st {};
    stat((dir / "t").c_str(), &st);
    EXPECT_GE(st.st_mtim.tv_sec, before);
    EXPECT_GE(st.st_atim.tv_sec, before);
    // Touching a missing file fails and does not create it.
    EXPECT_EQ(os_file_touch((dir / "missing").c_str()), -1);

    // errno is cleared so the check sees the EACCES from this call. A directory at the name is
    // refused with that code.
    errno = 0;
    EXPECT_EQ(os_file_create_empty(dir.path().c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    // An existing file is left with its content, and missing parents p/q are created for a new
    // one.
    EXPECT_EQ(os_file_create_empty((dir / "t").c_str()), 0);
    EXPECT_EQ(jt_test::read_file(dir / "t"), "x");
    EXPECT_EQ(os_file_create_empty((dir / "p/q/e").c_str()), 0);
    EXPECT_EQ(jt_test::read_file(dir / "p/q/e"), "");
    // Unlike os_file_create_empty, this call empties a file that already exists.
    EXPECT_EQ(os_file_create_new((dir / "t").c_str()), 0);
    EXPECT_EQ(jt_test::read_file(dir / "t"), "");
}

}  // namespace
