// Directory creation with all parents.
#include "libpal/os/os_dir3.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;

class Cwd {
  public:
    explicit Cwd(const std::string &to) {
        char buf[4096];
        saved_ = getcwd(buf, sizeof(buf)) ? buf : "/";
        EXPECT_EQ(chdir(to.c_str()), 0);
    }
    ~Cwd() { EXPECT_EQ(chdir(saved_.c_str()), 0); }

  private:
    std::string saved_;
};

TEST(OsMkdirs, RelativeThreeLevelsWithUmask) {
    ScratchDir dir;
    Cwd cwd(dir.path());
    mode_t old = umask(027);
    EXPECT_EQ(os_mkdirs("a/b/c"), 0);
    EXPECT_EQ(os_mkdirs("a/b/c"), 0);
    umask(old);
    for (const char *p : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(stat(p, &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
    }
    EXPECT_EQ(os_mkdirs("x\\y/"), 0);
    EXPECT_EQ(os_dir_exists("x/y"), 1);
}

TEST(OsMkdirs, ParentOfAFilePath) {
    ScratchDir dir;
    EXPECT_EQ(os_mkdirs_parent((dir / "p/q/file").c_str()), 0);
    EXPECT_EQ(os_dir_exists((dir / "p/q").c_str()), 1);
    EXPECT_EQ(os_dir_exists((dir / "p/q/file").c_str()), -1);
    EXPECT_EQ(os_mkdirs_parent("bare"), -1);
    EXPECT_EQ(os_mkdirs_parent("/file"), 0);
    std::string long_path(5000, 'a');
    EXPECT_EQ(os_mkdirs(long_path.c_str()), -1);
}

TEST(OsMkdir, ExistingEntries) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    EXPECT_EQ(os_mkdir_default(dir.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(os_mkdir_default((dir / "f").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdirs((dir / "f/sub").c_str()), -1);
    EXPECT_EQ(os_dir_exists((dir / "f").c_str()), 0);
    EXPECT_EQ(os_mkdir_owner((dir / "o").c_str(), 0700, getuid(), getgid()), 0);
    EXPECT_EQ(os_rmdir((dir / "o").c_str()), 0);
    EXPECT_EQ(os_rmdir((dir / "o").c_str()), -1);
}

TEST(OsMkdirs, ConcurrentCreatorsAllSucceed) {
    ScratchDir dir;
    std::atomic<int> failures{0};
    for (int round = 0; round < 10; round++) {
        std::string path = dir / ("r" + std::to_string(round) + "/a/b/c/d");
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&] {
                if (os_mkdirs(path.c_str()) != 0) failures++;
            });
        for (auto &t : threads) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
