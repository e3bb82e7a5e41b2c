// Files at names the user did not type: made only where nothing stands, used only when they
// are the caller's own, joined to a set only when they are what the set's first file is. The
// files of another user are made here and given to uid 65534.
#include "libpal/os/os_file_own.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "support/file_fixture.h"

namespace {

using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

constexpr uid_t kOther = 65534;

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int current_umask() {
    const mode_t m = umask(0);
    umask(m);
    return static_cast<int>(m);
}

// What stands at a name before the call.
enum class Stands { nothing, own, own_group_writable, others, own_link, others_link, fifo, hard };

// Puts what of kind at path (a link leads to target). Files of another user need root.
void make(Stands what, const std::string &path, const std::string &target) {
    switch (what) {
        case Stands::nothing:
            return;
        case Stands::own:
        case Stands::own_group_writable:
        case Stands::others:
            write_file(path, "standing");
            ASSERT_EQ(chmod(path.c_str(), what == Stands::own ? 0600 : 0664), 0);
            if (what == Stands::others) {
                ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
            }
            return;
        case Stands::own_link:
        case Stands::others_link:
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            if (what == Stands::others_link) {
                ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
            }
            return;
        case Stands::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            return;
        case Stands::hard:
            ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
            return;
    }
}

class OsFileOwn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_FAIL() << "files of another user need root to be made";
        write_file(target_, "target");
        ASSERT_EQ(chmod(target_.c_str(), 0600), 0);
    }
    ScratchDir dir_;
    const std::string target_ = dir_ / "target";
};

// A name is made only where nothing stands, never through a link, with the mode asked less
// the umask; whatever stands there is named in the refusal and left as it was.
TEST_F(OsFileOwn, CreatesOnlyWhereNothingStands) {
    struct Case {
        Stands what;
        const char *said;  // null: made
    };
    const Case kCases[] = {
        {Stands::nothing, nullptr},
        {Stands::own, "a file of uid 0 stands there"},
        {Stands::others, "a file of uid 65534 stands there"},
        {Stands::own_link, "a symbolic link stands there"},
        {Stands::others_link, "a symbolic link stands there"},
        {Stands::fifo, "a FIFO stands there"},
    };
    int n = 0;
    for (const Case &c : kCases) {
        const std::string path = dir_ / ("made" + std::to_string(n++));
        SCOPED_TRACE(path);
        make(c.what, path, dir_ / "dangling");
        pl_error err{};
        os_file *f = os_file_create_new(path.c_str(), OS_OFLAG_RDWR, 0640, &err);
        if (c.said == nullptr) {
            ASSERT_NE(f, nullptr) << err.message;
            EXPECT_EQ(os_file_write(f, "x", 1), 1);
            os_file_close(f);
            EXPECT_EQ(jt_test::file_mode(path), 0640 & ~current_umask());
            continue;
        }
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(err.code, VERR_ACCESS_DENIED);
        EXPECT_EQ(std::string(err.message), "[" + path + "] refused: " + c.said);
        struct stat st {};
        EXPECT_NE(lstat((dir_ / "dangling").c_str(), &st), 0) << "made where a link leads";
    }
    EXPECT_EQ(read_file(target_), "target");
}

// An existing file is opened only as one of the caller's own: a regular file of the caller or
// root that group and others cannot write and that has no other name. A link is followed only
// where the caller allows it and only when it is his or root's; a FIFO is refused without a
// wait.
TEST_F(OsFileOwn, OpensOnlyTheCallersOwnFiles) {
    struct Case {
        Stands what;
        uint32_t links;
        const char *said;  // null: opened
    };
    const Case kCases[] = {
        {Stands::own, OS_OWN_NO_LINK, nullptr},
        {Stands::own_group_writable, OS_OWN_NO_LINK, "group or others can write it (mode 664)"},
        {Stands::others, OS_OWN_NO_LINK, "it belongs to uid 65534, neither to you nor to root"},
        {Stands::own_link, OS_OWN_NO_LINK, "it is a symbolic link"},
        {Stands::own_link, OS_OWN_OWN_LINK, nullptr},
        {Stands::others_link, OS_OWN_OWN_LINK, "it is a symbolic link of uid 65534"},
        {Stands::fifo, OS_OWN_NO_LINK, "it is a FIFO"},
        {Stands::hard, OS_OWN_NO_LINK, "it has 2 names (hard links)"},
    };
    int n = 0;
    for (const Case &c : kCases) {
        const std::string path = dir_ / ("open" + std::to_string(n++));
        SCOPED_TRACE(path);
        make(c.what, path, target_);
        pl_error err{};
        os_file *f = os_file_open_own(path.c_str(), OS_OFLAG_RDWR, c.links, &err);
        if (c.said == nullptr) {
            ASSERT_NE(f, nullptr) << err.message;
            os_file_close(f);
            continue;
        }
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(err.code, VERR_ACCESS_DENIED);
        EXPECT_EQ(std::string(err.message), "[" + path + "] refused: " + c.said);
        if (c.what == Stands::hard) ::unlink(path.c_str());
    }
    pl_error err{};
    EXPECT_EQ(os_file_open_own((dir_ / "missing").c_str(), OS_OFLAG_RDONLY, 0, &err), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A directory on the way that is another user's link is refused, for a file made and one
// opened alike; the caller's own link on the way is his to place.
TEST_F(OsFileOwn, ALinkOfAnotherUserOnTheWayIsRefused) {
    ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
    write_file(dir_ / "real/f", "f");
    ASSERT_EQ(chmod((dir_ / "real/f").c_str(), 0600), 0);
    make(Stands::others_link, dir_ / "theirs", dir_ / "real");
    make(Stands::own_link, dir_ / "mine", dir_ / "real");
    char why[OS_OWN_WHY_SIZE];
    EXPECT_EQ(std::string(os_path_way_reason((dir_ / "theirs/f").c_str(), why, sizeof(why))),
              "[" + dir_ / "theirs" + "] on its way is a symbolic link of uid 65534");
    EXPECT_EQ(std::string(os_path_way_reason((dir_ / "mine/f").c_str(), why, sizeof(why))), "");
    pl_error err{};
    EXPECT_EQ(os_file_open_own((dir_ / "theirs/f").c_str(), OS_OFLAG_RDONLY, 0, &err), nullptr);
    EXPECT_EQ(err.code, VERR_ACCESS_DENIED);
    EXPECT_EQ(os_file_create_new((dir_ / "theirs/new").c_str(), OS_OFLAG_RDWR, 0600, &err),
              nullptr);
    EXPECT_FALSE(exists(dir_ / "real/new"));
    os_file *f = os_file_open_own((dir_ / "mine/f").c_str(), OS_OFLAG_RDONLY, 0, &err);
    EXPECT_NE(f, nullptr) << err.message;
    if (f) os_file_close(f);
}

// A member of a set joins when it is a regular file or block device of the set's owner, not a
// link; a file judged so is opened later only while its name still leads to it.
TEST_F(OsFileOwn, MembersOfASetAndTheFileJudged) {
    struct Case {
        Stands what;
        std::string said;  // "" joins
    };
    const Case kCases[] = {
        {Stands::own, ""},
        {Stands::others, "it belongs to uid 65534, the set's first file to uid 0"},
        {Stands::own_link, "it is a symbolic link"},
        {Stands::fifo, "it is a FIFO"},
        {Stands::nothing, "No such file or directory"},
    };
    int n = 0;
    for (const Case &c : kCases) {
        const std::string path = dir_ / ("member" + std::to_string(n++));
        make(c.what, path, target_);
        struct os_stat st {};
        char why[OS_OWN_WHY_SIZE];
        EXPECT_EQ(std::string(os_set_member_reason(path.c_str(), 0, &st, why, sizeof(why))), c.said)
            << path;
    }
    char why[OS_OWN_WHY_SIZE];
    struct os_stat st {};
    ASSERT_STREQ(os_set_member_reason(target_.c_str(), 0, &st, why, sizeof(why)), "");
    os_file *f = os_file_open_judged(target_.c_str(), st, false);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    // Another file in its place.
    write_file(dir_ / "other", "other");
    ASSERT_EQ(rename((dir_ / "other").c_str(), target_.c_str()), 0);
    EXPECT_EQ(os_file_open_judged(target_.c_str(), st, false), nullptr);
    EXPECT_EQ(errno, ESTALE);
    // A link to the judged file: only followed when asked.
    ASSERT_STREQ(os_set_member_reason(target_.c_str(), 0, &st, why, sizeof(why)), "");
    make(Stands::own_link, dir_ / "to-target", target_);
    EXPECT_EQ(os_file_open_judged((dir_ / "to-target").c_str(), st, false), nullptr);
    f = os_file_open_judged((dir_ / "to-target").c_str(), st, true);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
}

// A name for an open file, for a library that opens by name: it leads to that file, not to
// what later takes the file's name, and goes with its directory when freed.
TEST_F(OsFileOwn, ANameForAnOpenFileLeadsToItAlone) {
    const std::string path = dir_ / "held";
    pl_error err{};
    os_file *f = os_file_create_new(path.c_str(), OS_OFLAG_RDWR, 0600, &err);
    ASSERT_NE(f, nullptr);
    os_fd_name *name = os_fd_name_new(f, "img.E01", &err);
    ASSERT_NE(name, nullptr) << err.message;
    const std::string dir = os_fd_name_dir(name);
    // Another file takes the name meanwhile.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    write_file(path, "");
    const int fd = ::open((dir + "/img.E01").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "through", 7), 7);
    ::close(fd);
    char got[8] = {};
    EXPECT_EQ(os_file_pread(f, got, 7, 0), 7);
    EXPECT_STREQ(got, "through");
    EXPECT_EQ(read_file(path), "");
    struct stat st {};
    ASSERT_EQ(fstatat(AT_FDCWD, dir.c_str(), &st, 0), 0);
    char real[4096] = {};
    ASSERT_GT(readlink(dir.c_str(), real, sizeof(real) - 1), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    os_fd_name_free(name);
    EXPECT_FALSE(exists(real));
    os_file_close(f);
}

}  // namespace
