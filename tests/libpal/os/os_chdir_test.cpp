// Working-directory services shared by threads.
#include "libpal/os/os_chdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;

TEST(OsRealpathMt, ResolvesAgainstTheBaseWithoutChangingDirectory) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "base").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "base/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (dir / "base/link").c_str()), 0);
    char real_dir[PATH_MAX];
    // The scratch path may itself pass through a link, so the expected text is built from its
    // resolved form.
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    char before[4096], after[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    char out[4096] = "untouched";
    // "link" leads to sub, ".." back to base, then "sub": base/sub.
    os_realpath_mt("link/../sub", (dir / "base").c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out), std::string(real_dir) + "/base/sub");
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    // Resolving against base must not move the process's working directory.
    EXPECT_STREQ(before, after);
    os_realpath_mt("/", (dir / "base").c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "/");
    std::string kept = "kept";
    snprintf(out, sizeof(out), "%s", kept.c_str());
    // An absent base leaves out as it was.
    os_realpath_mt("sub", (dir / "nowhere").c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "kept");
    os_realpath_mt("missing", (dir / "base").c_str(), out, sizeof(out));
    // A missing target under an existing base empties out.
    EXPECT_STREQ(out, "");
}

TEST(OsChdir, InitExitAndPathCopy) {
    EXPECT_EQ(os_chdir_init(), 0);
    os_chdir_exit();
    char out[8];
    EXPECT_STREQ(os_path_copy_s("/a/b", out, sizeof(out)), "/a/b");
    // An 8-byte buffer keeps 7 characters and the terminator: "/a/very".
    EXPECT_STREQ(os_path_copy_s("/a/very/long", out, sizeof(out)), "/a/very");
}

}  // namespace

namespace {

TEST(OsChdir, ExecutableDirectory) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    ASSERT_EQ(os_chdir_init(), 0);
    EXPECT_EQ(os_chdir_exe_dir(), 0);
    char now[4096], exe[4096];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    // readlink adds no terminator; n places it below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string exe_dir(exe);
    // Cutting at the last slash gives the executable's directory.
    exe_dir.resize(exe_dir.rfind('/'));
    EXPECT_EQ(std::string(now), exe_dir);
    // Restores the working directory so later tests in this process see the original.
    EXPECT_EQ(chdir(before), 0);
    os_chdir_exit();
}

}  // namespace

namespace {

// os_chdir_mt edits the caller's own directory text, kept with a trailing slash, rather than the
// process directory.
TEST(OsChdirMt, MovesACallersDirectoryText) {
    ScratchDir dir;
    char real_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    const std::string top = real_dir;
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0755), 0);
    jt_test::write_file(top + "/a/b/f", "x");
    struct Case {
        std::string cwd, arg;
        int ret;
        std::string out;
    };
    // A file argument moves to its containing directory, ".." at "/" stays "/", and a failure
    // leaves the text as it was.
    const Case cases[] = {
        {top + "/a/b/", "..", 0, top + "/a/"},
        {top + "/a/b/", ".", 0, top + "/a/b/"},
        {top + "/a/", "b/f", 0, top + "/a/b/"},
        {top + "/a/", top + "/a/b/f", 0, top + "/a/b/"},
        {top + "/a/", "b/../b", 0, top + "/a/b/"},
        {"/", "..", 0, "/"},
        {top + "/a/", "/", 0, "/"},
        {top + "/a/", "missing", -1, top + "/a/"},
    };
    for (const auto &c : cases) {
        char cwd[4096];
        snprintf(cwd, sizeof(cwd), "%s", c.cwd.c_str());
        // Cleared so a stale errno cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(os_chdir_mt(cwd, sizeof(cwd), c.arg.c_str()), c.ret) << c.cwd << " " << c.arg;
        EXPECT_EQ(std::string(cwd), c.out) << c.cwd << " " << c.arg;
        if (c.ret != 0) {
            EXPECT_EQ(errno, verr_2_posix(VERR_PATH_NOT_FOUND));
        }
    }
}

}  // namespace
