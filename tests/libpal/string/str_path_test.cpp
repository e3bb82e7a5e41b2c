// Path texts: tests, in-place edits, lookups and builders.
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "liblog/liblog.h"
#include "support/env_var.h"
#include "support/log_capture.h"

namespace {

using jt_test::EnvVar;

// Runs an in-place edit on a copy of text in a buffer of size bytes.
template <typename Fn>
std::string edit(const char *text, Fn fn, size_t size = 4096) {
    std::string buf(size, '\0');
    strcpy(buf.data(), text);
    fn(buf.data(), size);
    return buf.c_str();
}

TEST(PathTests, Absolute) {
    const std::pair<const char *, int> cases[] = {
        {"/a", 1},    {"\\a", 1},    {"c:x", 1},    {"Z:", 1},        {"http://h/x", 1},
        {"x:\\y", 1}, {"a/b", 0},    {"", 0},       {"1:x", 0},       {"ab:/x", 0},
        {"a:b", 1},   {"rel\\x", 0}, {"s3://b", 1}, {"dir/c:\\x", 1},
    };
    for (const auto &[path, want] : cases) EXPECT_EQ(path_is_absolute(path), want) << path;
    jt_test::LogCapture log;
    EXPECT_EQ(path_is_absolute(nullptr), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[path]: chk_assert failed\n")) << log.dump();
}

TEST(PathTests, ShapeChecks) {
    EXPECT_EQ(path_is_dos("c:"), 1);
    EXPECT_EQ(path_is_dos("1:x"), 1);
    EXPECT_EQ(path_is_dos("\\srv"), 1);
    EXPECT_EQ(path_is_dos("/c:"), 0);
    EXPECT_EQ(path_is_dos(""), 0);
    EXPECT_EQ(path_is_dos(":"), 0);
    EXPECT_EQ(path_has_sep_tail("a/"), 1);
    EXPECT_EQ(path_has_sep_tail("a\\"), 1);
    EXPECT_EQ(path_has_sep_tail("a"), 0);
    EXPECT_EQ(path_has_sep_tail(""), 0);
    EXPECT_EQ(path_has_sep_head("\\a"), 1);
    EXPECT_EQ(path_has_sep_head(""), 0);
    EXPECT_EQ(path_is_bare_name("name.img"), 1);
    EXPECT_EQ(path_is_bare_name("d\\name"), 0);
    EXPECT_EQ(path_is_bare_name("d/"), 0);
}

TEST(PathTests, CompareNormalised) {
    EXPECT_EQ(path_cmp(" /a//b\\c ", "file:///a/b/c"), 0);
    EXPECT_LT(path_cmp("/a/b", "/a/c"), 0);
    EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
    EXPECT_EQ(path_icmp("C:\\Data\\X.IMG", "c:/data/x.img"), 0);
    EXPECT_GT(path_icmp("/b", "/A"), 0);
    EXPECT_EQ(path_is_same_dir("/a/b/x.img", "/a//b\\y.img"), 1);
    EXPECT_EQ(path_is_same_dir("/a/b/x.img", "/a/x.img"), 0);
    EXPECT_EQ(path_is_same_dir("x.img", "y.img"), 1);
}

TEST(PathEdits, Normalize) {
    const std::pair<const char *, const char *> cases[] = {
        {"  file:///a//b\\c \t", "/a/b/c"},
        {"////", "/"},
        {"\\\\", "/"},
        {"", ""},
        {"a\\\\b//", "a/b/"},
        {"File:///x", "File:/x"},
        {"c:\\x\\y", "c:/x/y"},
        {"file://rel/x", "rel/x"},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(edit(in, [](char *p, size_t) { path_normalize(p); }), want) << in;
    char out[8];
    EXPECT_STREQ(path_normalize_buf(" /a//b ", out, sizeof out), "/a/b");
}

TEST(PathEdits, ToPosix) {
    const std::pair<const char *, const char *> cases[] = {
        {"c:/x", "/c_/x"}, {"/c:/x", "/c_/x"},        {"C:\\data\\\\x.img", "/C_/data/x.img"},
        {" d: ", "/d_"},   {"/usr//lib", "/usr/lib"}, {"rel\\x", "rel/x"},
        {"", ""},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(edit(in, [](char *p, size_t n) { path_to_posix(p, n); }), want) << in;
    // No room for the leading '/': the drive is left as it was.
    EXPECT_EQ(edit(
                  "c:/x", [](char *p, size_t) { path_to_posix(p, 5); }, 5),
              "c:/x");
    char out[16];
    EXPECT_STREQ(path_to_posix_buf("e:\\a", out, sizeof out), "/e_/a");
}

TEST(PathEdits, DirNameExtAndSeparators) {
    using Fn = void (*)(char *, size_t);
    struct Case {
        const char *in;
        Fn fn;
        const char *want;
    };
    const Fn dir = [](char *p, size_t) { path_get_dir(p); };
    const Fn cut = [](char *p, size_t) { path_cut_name(p); };
    const Fn ext = [](char *p, size_t) { path_del_ext(p); };
    const Fn tail = [](char *p, size_t) { path_del_sep_tail(p); };
    const Case cases[] = {
        {"a/b/c.txt", dir, "a/b/"},
        {"c.txt", dir, ""},
        {"a\\b", dir, "a\\"},
        {"/", dir, "/"},
        {"a/b/c.txt", cut, "a/b"},
        {"name", cut, "name"},
        {"/x", cut, ""},
        {"d.x/e", ext, "d.x/e"},
        {"d/e.tar.gz", ext, "d/e.tar"},
        {"e.", ext, "e"},
        {".rc", ext, ""},
        {"a/b/", tail, "a/b"},
        {"a/b//", tail, "a/b/"},
        {"/", tail, "/"},
        {"", tail, ""},
        {"a\\", tail, "a"},
    };
    for (const Case &c : cases) EXPECT_EQ(edit(c.in, c.fn), c.want) << c.in;
    EXPECT_STREQ(path_get_dir_static("x/y/z"), "x/y/");
    EXPECT_STREQ(path_get_name("a/b\\c.img"), "c.img");
    EXPECT_STREQ(path_get_name("c.img"), "c.img");
    EXPECT_STREQ(path_get_name("a/"), "");
}

TEST(PathEdits, AddSeparator) {
    EXPECT_EQ(edit("a", [](char *p, size_t n) { path_add_slash_not_exist_tail(p, n); }), "a/");
    EXPECT_EQ(edit("a\\", [](char *p, size_t n) { path_add_slash_not_exist_tail(p, n); }), "a\\");
    EXPECT_EQ(edit("", [](char *p, size_t n) { path_add_sep_not_exist_tail2(p, n, '\\'); }), "\\");
    EXPECT_EQ(edit(
                  "ab", [](char *p, size_t) { path_add_slash_not_exist_tail(p, 4); }, 4),
              "ab/");
    // No room: refused and logged, never a stop.
    jt_test::LogCapture log;
    EXPECT_EQ(edit(
                  "abc", [](char *p, size_t) { path_add_slash_not_exist_tail(p, 4); }, 4),
              "abc");
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[len+2<=olen]: chk_assert failed\n")) << log.dump();
}

TEST(PathEdits, Dquote) {
    EXPECT_EQ(edit("/a b/c", [](char *p, size_t n) { path_dquote_if_blank(p, n); }), "\"/a b/c\"");
    EXPECT_EQ(edit("/ab/c", [](char *p, size_t n) { path_dquote_if_blank(p, n); }), "/ab/c");
    char out[32];
    EXPECT_STREQ(path_dquote_if_blank_buf("x\ty", out, sizeof out), "\"x\ty\"");
}

TEST(PathBuild, JoinAndAppend) {
    struct Case {
        const char *dir;
        const char *name;
        const char *want;
    };
    const Case cases[] = {
        {"a/", "/x", "a/x"},
        {"a", "x", "a/x"},
        {"a\\", "x", "a\\x"},
        {"/", "x", "/x"},
        {"a", "", "a/"},
        {"/d", "\\x", "/d/x"},
        // An empty directory is the current one: the name stays as it is.
        {"", "x", "x"},
        {"", "/x", "/x"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_STREQ(path_join(out, sizeof out, c.dir, c.name), c.want) << c.dir << " + " << c.name;
    }
    char small[6];
    jt_test::LogCapture log;
    EXPECT_STREQ(path_join(small, sizeof small, "abcdefgh", "x"), "");
    EXPECT_STREQ(path_join(small, sizeof small, "abcd", "x"), "");
    EXPECT_STREQ(path_join(small, sizeof small, "abc", "xy"), "");
    EXPECT_STREQ(path_join(small, sizeof small, "ab", "xy"), "ab/xy");
    char out[16] = "dir";
    EXPECT_STREQ(path_append(out, sizeof out, "f.img"), "dir/f.img");
}

TEST(PathBuild, UnescapeName) {
    char out[64];
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/d", "a\\tb"), "/d/a\tb");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/d/", "\\x41\\\\z"), "/d/A\\z");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/d", "/n"), "/d/n");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/d", ""), "/d");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "", "n"), "n");
    char small[8];
    jt_test::LogCapture log;
    EXPECT_STREQ(path_build_unescape_name(small, sizeof small, "/dir", "long\\x20name"), "");
    EXPECT_TRUE(log.has(LOG2_ERR, "path=[/dir] escape_name=[long\\x20name] error: too long!!"))
        << log.dump();
    EXPECT_STREQ(path_build_unescape_name(small, sizeof small, "/toolongdir", "n"), "");
}

TEST(PathBuild, ExpandHome) {
    char out[256];
    {
        EnvVar home("HOME", "/home/jt");
        EXPECT_STREQ(path_expand_home("~/img/x", out, sizeof out), "/home/jt/img/x");
        EXPECT_STREQ(path_expand_home("~", out, sizeof out), "/home/jt");
        // "~name" is someone else's home: not glued onto ours.
        EXPECT_STREQ(path_expand_home("~bob/x", out, sizeof out), "~bob/x");
        EXPECT_STREQ(path_expand_home("/abs", out, sizeof out), "/abs");
    }
    {
        EnvVar home("HOME", nullptr);
        passwd *pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(std::string(path_expand_home("~/x", out, sizeof out)),
                  std::string(pw->pw_dir) + "/x");
    }
}

TEST(PathBuild, Absolute) {
    struct Case {
        const char *path;
        const char *base;
        const char *want;
    };
    const Case cases[] = {
        {"../b", "/a/c", "/a/b"},
        {"c:\\x\\..\\y", nullptr, "c:/y"},
        {"./x/./y", "/b", "/b/x/y"},
        {"/../../x", nullptr, "/x"},
        {"x", "/", "/x"},
        {"a/../../..", "/r/s", "/"},
        {"file:///t//u", nullptr, "/t/u"},
    };
    for (const Case &c : cases) {
        char out[256];
        EXPECT_STREQ(path_get_abs(c.path, c.base, out, sizeof out), c.want) << c.path;
    }
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[PATH_MAX + 16];
    EXPECT_EQ(std::string(path_get_abs("sub/f", nullptr, out, sizeof out)),
              std::string(cwd == std::string("/") ? "" : cwd) + "/sub/f");
    {
        EnvVar home("HOME", "/home/jt");
        EXPECT_STREQ(path_get_abs("~/a/../b", nullptr, out, sizeof out), "/home/jt/b");
    }
    EXPECT_STREQ(path_get_abs_posix("c:\\x\\..\\y", nullptr, out, sizeof out), "/c_/y");
    EXPECT_STREQ(path_get_abs_posix("../b", "/a/c", out, sizeof out), "/a/b");
    char small[4];
    EXPECT_STREQ(path_get_abs("/abcdef", nullptr, small, sizeof small), "");
}

// Whether a name reaches beyond a folder: resolved as text from the current directory, so a
// name that climbs out with ".." is outside, whatever it starts with.
TEST(PathTests, InsideAFolder) {
    char cwd[PATH_WORK_SIZE];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    struct Case {
        std::string path, dir;
        int inside;
    };
    const Case kCases[] = {
        {"/p/disk.raw", "/p/", 1},
        {"/p/sub/disk.raw", "/p", 1},
        {"/p/./sub/../disk.raw", "/p/", 1},
        {"/p/../etc/passwd", "/p/", 0},
        {"/etc/passwd", "/p/", 0},
        {"/pq/disk.raw", "/p", 0},  // a folder whose name only starts the same
        {"/p", "/p/", 0},           // the folder itself holds nothing of that name
        {"disk.raw", "", 1},        // relative names and folders from the current directory
        {"sub/disk.raw", here, 1},
        {"../disk.raw", "", 0},
        {"sub/../../disk.raw", "sub", 0},
        {here + "/disk.raw", "", 1},
        {"", "/p/", 0},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(path_is_inside(c.path.c_str(), c.dir.c_str()), c.inside)
            << c.path << " in " << c.dir;
    EXPECT_EQ(path_is_inside(nullptr, "/p"), 0);
    EXPECT_EQ(path_is_inside("/p/x", nullptr), 0);
}

TEST(PathBuild, TmpGuidNamesAreFresh) {
    const std::regex shape(
        "/data/img\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char out[PATH_WORK_SIZE];
        path_tmp_guid_name("/data/img.raw", out);
        EXPECT_TRUE(std::regex_match(out, shape)) << out;
        seen.insert(out);
    }
    // Names made within the same second differ.
    EXPECT_EQ(seen.size(), 50u);
    char out[PATH_WORK_SIZE];
    const std::string long_path(PATH_WORK_SIZE - 10, 'p');
    EXPECT_STREQ(path_tmp_guid_name(long_path.c_str(), out), "");
}

TEST(PathBuild, Realpath) {
    char out[PATH_MAX];
    char want[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/..", want), nullptr);
    EXPECT_STREQ(path_realpath("/proc/self/..", out), want);
    EXPECT_EQ(path_realpath("/no/such/jt", out), nullptr);
}

}  // namespace
