// Directory listing: patterns, links, holes, subdirectories, mount points and pruning.
#include "libpal/os/os_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/file_fixture.h"

namespace {

using jt_test::ScratchDir;

std::map<std::string, os_dirent> list(const std::string &path, const char *pattern,
                                      uint32_t flags) {
    std::map<std::string, os_dirent> out;
    os_dir *d = os_dir_open(path.c_str(), pattern, flags);
    EXPECT_NE(d, nullptr) << path;
    if (!d) return out;
    while (os_dirent *e = os_readdir(d)) out[e->name] = *e;
    EXPECT_EQ(errno, 0);
    os_closedir(d);
    return out;
}

TEST(OsDir, PatternSelectsNames) {
    ScratchDir dir;
    for (const char *n : {"a.core", "b.core", "c.log", "core", "d.core.bak"})
        jt_test::write_file(dir / n, "x");
    auto got = list(dir.path(), "*.core", 0);
    std::set<std::string> names;
    for (auto &[n, e] : got) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"a.core", "b.core"}));
    got = list(dir.path(), "*.log|core", 0);
    EXPECT_EQ(got.size(), 2u);
    got = list(dir.path(), nullptr, 0);
    EXPECT_EQ(got.size(), 7u);  // with "." and ".."
    EXPECT_EQ(os_opendir((dir / "missing").c_str()), nullptr);
}

TEST(OsDir, KindsAgreeWithFind) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "sub/inner").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "flat").c_str(), 0755), 0);
    jt_test::write_file(dir / "flat/f", "x");
    ASSERT_EQ(symlink("../sub", (dir / "flat/lsub").c_str()), 0);
    jt_test::write_file(dir / "file", "12345");
    ASSERT_EQ(symlink("sub", (dir / "ldir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "lfile").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);

    auto got = list(dir.path(), nullptr, OS_DIR_F_SUBDIR);
    // find's %y is the entry's own type, %Y the type behind a link (N dangling).
    std::string out;
    ASSERT_EQ(
        jt_test::run_cmd(
            "find " + dir.path() + " -mindepth 1 -maxdepth 1 -printf '%f %y %Y %s %i\\n'", &out),
        0);
    std::istringstream in(out);
    std::string name, own, behind;
    int64_t size;
    uint64_t ino;
    int seen = 0;
    while (in >> name >> own >> behind >> size >> ino) {
        ASSERT_TRUE(got.count(name)) << name;
        const os_dirent &e = got[name];
        uint32_t want = behind == "d"                                                        ? 1
                        : (behind == "p" || behind == "c" || behind == "b" || behind == "s") ? 3
                                                                                             : 2;
        if (own == "l") want |= OS_DIRENT_LINK;
        EXPECT_EQ(e.st.kind & 0xff, want & 0xff) << name;
        EXPECT_EQ(e.st.kind & OS_DIRENT_LINK, want & OS_DIRENT_LINK) << name;
        EXPECT_EQ(e.st.size, size) << name;  // the link's own size
        EXPECT_EQ(e.st.ino, ino) << name;
        seen++;
    }
    EXPECT_EQ(seen, 8);
    EXPECT_EQ(got["ldir"].st.kind, 1u | OS_DIRENT_LINK | OS_DIRENT_HAS_SUBDIR);
    EXPECT_STREQ(got["ldir"].link, "sub");
    EXPECT_EQ(got["dangling"].st.kind, 2u | OS_DIRENT_LINK);
    EXPECT_STREQ(got["dangling"].link, "nowhere");
    EXPECT_EQ(got["sparse"].st.kind, 2u | OS_DIRENT_SPARSE);
    EXPECT_EQ(got["file"].st.kind, 2u);
    EXPECT_EQ(got["sub"].st.kind, 1u | OS_DIRENT_HAS_SUBDIR);
    EXPECT_EQ(got["flat"].st.kind, 1u);  // a link to a directory is no subdirectory

    auto full = list(dir.path(), "ldir", OS_DIR_F_LINK_FULL);
    EXPECT_EQ(std::string(full["ldir"].link), dir / "sub");
}

TEST(OsDir, AttributeColumnWithItsFlag) {
    // On the work tree's file system, which keeps user attributes.
    ScratchDir dir(JT_BINARY_DIR);
    jt_test::write_file(dir / "with", "x");
    jt_test::write_file(dir / "without", "x");
    ASSERT_EQ(jt_test::run_cmd("setfattr -n user.a -v abc " + dir / "with"), 0);
    for (uint32_t flags : {0u, uint32_t{OS_DIR_F_XATTR}}) {
        std::map<std::string, std::string> column;  // name -> text, "-" for none
        os_dir *d = os_dir_open(dir.path().c_str(), nullptr, flags);
        ASSERT_NE(d, nullptr);
        while (os_dirent *e = os_readdir(d)) column[e->name] = e->xattr ? e->xattr : "-";
        os_closedir(d);
        const bool on = flags != 0;
        EXPECT_EQ(column["with"], on ? "user.a\tX\t3\n" : "-") << flags;
        EXPECT_EQ(column["without"], "-") << flags;
    }
}

TEST(OsDir, SubdirTest) {
    ScratchDir dir;
    jt_test::write_file(dir / "f", "x");
    ASSERT_EQ(symlink("/", (dir / "root").c_str()), 0);
    EXPECT_EQ(os_dir_is_has_subdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    EXPECT_EQ(os_dir_is_has_subdir(dir.path().c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir((dir / "missing").c_str()), -1);
}

TEST(OsDir, MountPointsAreMarked) {
    struct stat root {
    }, proc{};
    if (stat("/", &root) != 0 || stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
        GTEST_SKIP() << "/proc is not a separate mount here";
    auto got = list("/", "proc|etc", OS_DIR_F_MOUNT);
    ASSERT_TRUE(got.count("proc"));
    EXPECT_EQ(got["proc"].st.kind, 1u | OS_DIRENT_LINK);
    EXPECT_STREQ(got["proc"].link, ".");
    if (got.count("etc")) {
        struct stat etc {};
        lstat("/etc", &etc);
        if (S_ISDIR(etc.st_mode) && etc.st_dev == root.st_dev) {
            EXPECT_EQ(got["etc"].st.kind, 1u);
        }
    }
}

TEST(OsDir, SeekBackAndForth) {
    ScratchDir dir;
    for (int i = 0; i < 5; i++) jt_test::write_file(dir / ("f" + std::to_string(i)), "x");
    os_dir *d = os_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> order;
    while (os_dirent *e = os_readdir(d)) order.push_back(e->name);
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(os_seekdir(d, 2), 0);
    os_dirent *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(order[2], e->name);
    EXPECT_EQ(os_seekdir(d, 5), 0);
    e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(order[5], e->name);
    os_closedir(d);
}

TEST(OsDir, SingleEntry) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/s").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", (dir / "l").c_str()), 0);
    os_dirent e{};
    ASSERT_EQ(os_ldirent((dir / "d/").c_str(), OS_DIR_F_SUBDIR, &e), 0);
    EXPECT_STREQ(e.name, "d");
    EXPECT_EQ(e.st.kind, 1u | OS_DIRENT_HAS_SUBDIR);
    ASSERT_EQ(os_ldirent((dir / "l").c_str(), 0, &e), 0);
    EXPECT_EQ(e.st.kind, 2u | OS_DIRENT_LINK);
    EXPECT_STREQ(e.link, "d");
    EXPECT_EQ(os_ldirent((dir / "missing").c_str(), 0, &e), -1);
}

TEST(OsDir, PruneKeepsTheNewestNames) {
    ScratchDir dir;
    for (int i = 10; i < 22; i++)
        jt_test::write_file(dir / ("log" + std::to_string(i) + ".core"), "x");
    jt_test::write_file(dir / "keep.txt", "x");
    ASSERT_EQ(mkdir((dir / "dir.core").c_str(), 0755), 0);
    EXPECT_EQ(os_dir_prune_files(dir.path().c_str(), "*.core", 12), 0);
    EXPECT_EQ(list(dir.path(), "*.core", 0).size(), 13u);
    EXPECT_EQ(os_dir_prune_files(dir.path().c_str(), "*.core", 10), 0);
    auto left = list(dir.path(), "*.core", 0);
    EXPECT_EQ(left.size(), 11u);
    EXPECT_FALSE(left.count("log10.core"));
    EXPECT_FALSE(left.count("log11.core"));
    EXPECT_TRUE(left.count("log12.core"));
    EXPECT_TRUE(left.count("dir.core"));
    EXPECT_EQ(access((dir / "keep.txt").c_str(), F_OK), 0);
    EXPECT_EQ(os_dir_prune_files((dir / "missing").c_str(), "*", 1), -1);
}

}  // namespace
