// Configuration library over ini files and texts: values, lists, saving, merging.
#include "libconf/conf.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/jtile.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Turns a returned list into a vector for comparison and frees the list, so each call takes
// ownership of what it is given. A null list becomes the single item "<null>", which no expected
// list here holds, so a null result never passes for an empty one. Entries are read from 0 up to
// top.
std::vector<std::string> items(str_vector *v) {
    std::vector<std::string> out;
    if (v == nullptr) return {"<null>"};
    for (int64_t i = 0; i < v->top; ++i) out.emplace_back(v->items[i]);
    str_vector_free(v);
    return out;
}

class ConfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jtile_init();
        // jtile_init runs before any library call that opens files. Each test then gets a fresh
        // private directory from mkdtemp, and the ASSERT stops the test at once when none can be
        // made.
        char tmpl[] = "/tmp/conf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all takes the directory and everything a test left in it, links, FIFOs and
    // subdirectories included.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const std::string &text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the library opens the file. Binary mode writes the bytes exactly as given.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // Reads the whole file as bytes, so a leading byte-order mark and trailing blank lines show up
    // in the comparisons.
    std::string read(const std::string &name) {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

// ---- Opening ------------------------------------------------------------------------------

TEST_F(ConfTest, NamesChooseTheBackEnd) {
    put("a.txt", "[s]\nk=v\n");
    // A .txt name is refused, and the check after it shows that the file was left as it was.
    EXPECT_EQ(conf_load(path("a.txt").c_str()), nullptr);
    EXPECT_EQ(read("a.txt"), "[s]\nk=v\n");
    // The extension is matched without regard to case: b.INI loads as an ini file.
    put("b.INI", "[s]\nk=v\n");
    conf_handle *h = conf_load(path("b.INI").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str(h, "s", "k", nullptr), "v");
    conf_unload(h);
    for (const char *ext : {"x.jti", "x.inf", "x.cfg"}) {
        put(ext, "[s]\nk=1\n");
        h = conf_load(path(ext).c_str());
        EXPECT_NE(h, nullptr) << ext;
        conf_unload(h);
    }
    // No decoder for encoded files is installed: they do not load.
    put("x.dat", "[s]\nk=1\n");
    EXPECT_EQ(conf_load(path("x.dat").c_str()), nullptr);
    EXPECT_EQ(conf_load(path("missing.ini").c_str()), nullptr);

    // From here on, log lines are captured. The null name fails the library's argument check,
    // which is logged at error level, and the first captured line carries the "conf" tag.
    jt_test::LogCapture log;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[name != NULL]: chk_assert failed")) << log.dump();
    EXPECT_EQ(log.lines()[0].tag, "conf");
}

TEST_F(ConfTest, CreateLoadMakesAnEmptyFileAndSavesOnlyTheMark) {
    const std::string p = path("new.ini");
    // conf_create_load makes the missing file on disk during the load, before any save.
    conf_handle *h = conf_create_load(p.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(items(conf_list_sections(h)), std::vector<std::string>{});
    EXPECT_EQ(conf_save(h), 0);
    // An empty configuration saves as the byte-order mark alone.
    EXPECT_EQ(read("new.ini"), "\xEF\xBB\xBF");
    conf_unload(h);
    // The saved mark is skipped when the file is read again.
    h = conf_load(p.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(conf_set_str(h, "log", "level", "err"), 0);
    EXPECT_EQ(conf_save(h), 0);
    // After the reload the mark is not read as part of a name, so the new section is written right
    // after it. A section ends with a blank line.
    EXPECT_EQ(read("new.ini"), "\xEF\xBB\xBF[log]\nlevel=err\n\n");
    conf_unload(h);
}

// A file that someone else may have put in the user's way is read only when it is the user's
// own: a regular file of the user or of root that group and others cannot write, reached
// without a link. Every other file is passed over with its reason at error level; a missing
// one is no refusal.
TEST_F(ConfTest, OwnFilesOnlyPassesOverWhatOthersControl) {
    // Cases below chown files to uid 65534 or to root, and later steps drop to another user, which
    // needs root.
    if (geteuid() != 0) GTEST_FAIL() << "files of other owners need root to be made";
    put("mine.ini", "[s]\nk=1\n");
    chmod(path("mine.ini").c_str(), 0600);
    // kind selects what is made at x.ini. uid is given to chown, with 0 meaning root, who here is
    // also the user running the test. why is the expected end of the logged reason, after "passed
    // over: ".
    enum Kind { kFile, kLink, kFifo, kDir };
    struct Case {
        const char *name;
        Kind kind;
        mode_t mode;
        uid_t uid;
        int flags;
        const char *why;  // nullptr: read
    };
    const Case cases[] = {
        {"own, private", kFile, 0600, 0, 0, nullptr},
        {"own, readable by all", kFile, 0644, 0, 0, nullptr},
        {"another user's", kFile, 0600, 65534, 0,
         "it belongs to uid 65534, neither to you nor to root"},
        {"writable by group", kFile, 0660, 0, 0, "group or others can write it (mode 660)"},
        {"writable by others", kFile, 0646, 0, 0, "group or others can write it (mode 646)"},
        {"link to the user's own file", kLink, 0, 0, 0, "it is a symbolic link"},
        {"dangling link, with create", kLink, 0, 0, CONF_LOAD_CREATE, "it is a symbolic link"},
        {"FIFO (the open does not wait for a writer)", kFifo, 0600, 0, 0,
         "it is not a regular file"},
        {"directory", kDir, 0700, 0, 0, "it is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("x.ini");
        // Both paths are cleared before each case so the file, link, FIFO or directory of the
        // previous case does not carry over. Clearing target.ini also lets the final check see
        // whether a load through the dangling link created it.
        fs::remove_all(p);
        fs::remove_all(path("target.ini"));
        switch (c.kind) {
            case kFile:
                put("x.ini", "[s]\nk=2\n");
                ASSERT_EQ(chown(p.c_str(), c.uid, 0), 0);
                ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
                break;
            case kLink:
                // With CONF_LOAD_CREATE the link points at the missing target.ini; otherwise it
                // points at mine.ini, which holds k=1 and not the 2 that x.ini files hold.
                ASSERT_EQ(symlink(c.flags != 0 ? "target.ini" : "mine.ini", p.c_str()), 0);
                break;
            case kFifo:
                // A plain blocking open of a FIFO for reading waits until a writer appears. This
                // case would therefore hang the test if the load opened it that way before
                // checking the kind.
                ASSERT_EQ(mkfifo(p.c_str(), c.mode), 0);
                break;
            case kDir:
                ASSERT_EQ(mkdir(p.c_str(), c.mode), 0);
                break;
        }
        jt_test::LogCapture log;
        conf_handle *h = conf_load_imp(p.c_str(), CONF_LOAD_OWN | c.flags);
        // A handle is expected exactly when the case gives no reason. conf_unload is then called
        // with null as well.
        EXPECT_EQ(h != nullptr, c.why == nullptr);
        if (h != nullptr) {
            EXPECT_STREQ(conf_get_str(h, "s", "k", ""), "2");
        }
        conf_unload(h);
        if (c.why != nullptr) {
            EXPECT_TRUE(log.has(LOG2_ERR, "[" + p + "] passed over: " + c.why)) << log.dump();
        } else {
            EXPECT_EQ(log.lines().size(), 0u) << log.dump();
        }
        EXPECT_FALSE(fs::exists(path("target.ini"))) << "nothing made through a link";
    }

    // Without the flag the same link is followed, as for any file the user names.
    fs::remove_all(path("x.ini"));
    ASSERT_EQ(symlink("mine.ini", path("x.ini").c_str()), 0);
    conf_handle *h = conf_load(path("x.ini").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str(h, "s", "k", ""), "1");
    conf_unload(h);

    // A missing file is no refusal; made by the load, it is the user's own and private.
    jt_test::LogCapture log;
    // Without CONF_LOAD_CREATE a missing file yields null, and the log-size check below covers
    // this call too.
    EXPECT_EQ(conf_load_imp(path("none.ini").c_str(), CONF_LOAD_OWN), nullptr);
    h = conf_load_imp(path("new.ini").c_str(), CONF_LOAD_OWN | CONF_LOAD_CREATE);
    ASSERT_NE(h, nullptr);
    conf_unload(h);
    struct stat st {};
    ASSERT_EQ(stat(path("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log.lines().size(), 0u) << log.dump();

    // Another user takes root's files (root could change anything of theirs anyway), not those
    // of a third user. A plain child, not a death test: it must see this test's directory.
    put("root.ini", "[s]\nk=3\n");
    chmod(path("root.ini").c_str(), 0644);
    put("third.ini", "[s]\nk=4\n");
    ASSERT_EQ(chown(path("third.ini").c_str(), 12345, 0), 0);
    chmod(path("third.ini").c_str(), 0644);
    // The directory is opened to others so that the child, once it is no longer root, can reach
    // the files. root.ini stays root's because put ran as root.
    chmod(dir_.c_str(), 0755);
    const pid_t pid = fork();
    if (pid == 0) {
        // Supplementary groups and the group id are dropped while still root, since after seteuid
        // the process can no longer change them. The exit codes 2, 3 and 4 name the step that
        // failed; 0 means both checks held.
        if (setgroups(0, nullptr) != 0 || setegid(65534) != 0 || seteuid(65534) != 0) _exit(2);
        conf_handle *root = conf_load_imp(path("root.ini").c_str(), CONF_LOAD_OWN);
        if (root == nullptr || strcmp(conf_get_str(root, "s", "k", ""), "3") != 0) _exit(3);
        conf_unload(root);
        _exit(conf_load_imp(path("third.ini").c_str(), CONF_LOAD_OWN) == nullptr ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Only the exit status reaches the parent; expectations checked inside the child would be
    // recorded in the child's process, not in this test's results.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(ConfTest, DumpWritesTheWrittenFormToStandardOutput) {
    // The "; c" line is kept, while the inline "; x" after the value is dropped and the spaces
    // around '=' go.
    conf_handle *h = conf_load_str("; c\n[s]\nk = v ; x\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    conf_dump(h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "; c\n[s]\nk=v\n\n");
    conf_unload(h);
}

TEST_F(ConfTest, TextConfigurationsCannotBeSaved) {
    conf_handle *h = conf_load_str("[s]\nk = v\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str(h, "s", "k", nullptr), "v");
    // A configuration loaded from text has no file behind it, so conf_save returns -1.
    EXPECT_EQ(conf_save(h), -1);
    conf_unload(h);
    // A type value of 3 is refused, as is a null text.
    EXPECT_EQ(conf_load_str("[s]\n", 3), nullptr);
    EXPECT_EQ(conf_load_str(nullptr, CONF_TYPE_INI), nullptr);
}

// ---- Values -------------------------------------------------------------------------------

TEST_F(ConfTest, GettersAndSetters) {
    conf_handle *h = conf_load_str(
        "[n]\nint = 42\nneg = -7\nword = abc\nsize = 4k\nbig = 3G\nbad = 1q\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    const char *def = "default";
    // EXPECT_EQ compares pointers here: a missing key returns the default pointer itself.
    EXPECT_EQ(conf_get_str(h, "n", "missing", def), def);  // the default pointer itself
    EXPECT_EQ(conf_get_int(h, "n", "int", 0), 42);
    EXPECT_EQ(conf_get_int(h, "n", "neg", 0), -7);
    EXPECT_EQ(conf_get_int(h, "n", "missing", 5), 5);
    {
        jt_test::LogCapture quiet;
        // A key that is present but not a number gives 0, not the default. The capture takes
        // whatever that logs.
        EXPECT_EQ(conf_get_int(h, "n", "word", 5), 0);  // present but not a number
    }
    // The k suffix multiplies by 1024: 4k reads as 4 * 1024 = 4096.
    EXPECT_EQ(conf_get_size(h, "n", "size", 0), 4096);
    // An unknown suffix gives 0, just as a non-number does.
    EXPECT_EQ(conf_get_size(h, "n", "bad", 9), 0);
    {
        jt_test::LogCapture log;
        // 3G is 3 * 2^30 = 3221225472, which is above 2147483647. The default 9 therefore comes
        // back with a warning, instead of the value cut to 32 bits.
        EXPECT_EQ(conf_get_size(h, "n", "big", 9), 9);  // above 2^31-1: not cut to 32 bits
        EXPECT_TRUE(log.has(LOG2_WARN, "size out of range"));
    }
    // Section and key names are matched case-sensitively.
    EXPECT_EQ(conf_has_section(h, "n"), 1);
    EXPECT_EQ(conf_has_section(h, "N"), 0);
    EXPECT_EQ(conf_has_key(h, "n", "int"), 1);
    EXPECT_EQ(conf_has_key(h, "n", "Int"), 0);

    EXPECT_EQ(conf_set_str(h, "new", "k", "v"), 0);
    EXPECT_EQ(conf_has_section(h, "new"), 1);
    // Integers are stored as decimal text, so reading the entry as a string gives "-12".
    EXPECT_EQ(conf_set_int(h, "new", "i", -12), 0);
    EXPECT_STREQ(conf_get_str(h, "new", "i", nullptr), "-12");
    conf_unload(h);
}

TEST_F(ConfTest, PathFormsSplitAtTabOrColon) {
    conf_handle *h = conf_load_str("[sec]\nkey = 7\nk:x = 8\n[a\tb]\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str_path(h, "sec:key", nullptr), "7");
    EXPECT_STREQ(conf_get_str_path(h, "sec\tkey", nullptr), "7");
    // When a path holds a TAB it splits there, so the colon in "k:x" stays part of the key.
    EXPECT_STREQ(conf_get_str_path(h, "sec\tk:x", nullptr), "8");  // the TAB wins
    const char *def = "d";
    // A path with neither separator finds nothing and returns the default pointer. Setting such a
    // path returns -1.
    EXPECT_EQ(conf_get_str_path(h, "seckey", def), def);
    EXPECT_EQ(conf_get_int_path(h, "sec:key", 0), 7);
    EXPECT_EQ(conf_get_size_path(h, "sec:key", 0), 7);
    EXPECT_EQ(conf_set_str_path(h, "nosep", "v"), -1);
    EXPECT_EQ(conf_set_str_path(h, "s2:k", "v"), 0);
    EXPECT_EQ(conf_set_int_path(h, "s2\tn", 3), 0);
    EXPECT_EQ(conf_get_int(h, "s2", "n", 0), 3);
    conf_unload(h);

    put("f.ini", "[log]\nlevel = err\nn = 12\n");
    char out[16];
    // conf_file_get_str loads the file for a single lookup and copies the result into out. A
    // missing key or a missing file still returns 0, with the default copied.
    EXPECT_EQ(conf_file_get_str(path("f.ini").c_str(), "log:level", "x", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "err");
    EXPECT_EQ(conf_file_get_str(path("f.ini").c_str(), "log:none", "x", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x");
    EXPECT_EQ(conf_file_get_str(path("gone.ini").c_str(), "log:level", "y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "y");
    {
        jt_test::LogCapture quiet;
        char tiny[2];
        // "err" needs 4 bytes with its terminator, but tiny has only 2. ERANGE comes back, and
        // tiny then holds an empty string.
        EXPECT_EQ(conf_file_get_str(path("f.ini").c_str(), "log:level", "", tiny, sizeof(tiny)),
                  ERANGE);
        EXPECT_STREQ(tiny, "");
    }
    EXPECT_EQ(conf_file_get_int(path("f.ini").c_str(), "log:n", 0), 12);
    EXPECT_EQ(conf_file_get_int(path("f.ini").c_str(), "log:m", 4), 4);
}

TEST_F(ConfTest, UnsavableEntriesAreRefused) {
    conf_handle *h = conf_load_str("[s]\n", CONF_TYPE_INI);
    jt_test::LogCapture log;
    // A newline in a value, '=' in a key and ']' in a section name could not be read back after a
    // save, so each set is refused and logged at error level.
    EXPECT_EQ(conf_set_str(h, "s", "k", "two\nlines"), -1);
    EXPECT_EQ(conf_set_str(h, "s", "a=b", "v"), -1);
    EXPECT_EQ(conf_set_str(h, "bad]name", "k", "v"), -1);
    // A key longer than the lookups take could not be found again; a long value is fine.
    EXPECT_EQ(conf_set_str(h, "s", std::string(1100, 'k').c_str(), "v"), -1);
    // None of the refused sets above left a key k behind.
    EXPECT_EQ(conf_has_key(h, "s", "k"), 0);
    EXPECT_EQ(conf_set_str(h, "s", "long", std::string(1100, 'x').c_str()), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "refused"));
    // A value holding ';' or '#' is accepted because the save writes it in quotes.
    EXPECT_EQ(conf_set_str(h, "s", "k", "a;b # c"), 0);  // saved in quotes
    conf_unload(h);
}

// ---- Sections and keys --------------------------------------------------------------------

TEST_F(ConfTest, SectionsKeysAndRenames) {
    conf_handle *h = conf_load_str(
        "[a]\nx=1\n[b]\n[session/x]\nhost=h1\nport=22\n[c]\n[session/y]\nhost=h2\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    // Sections are listed in the order they appear in the text.
    EXPECT_EQ(items(conf_list_sections(h)),
              (std::vector<std::string>{"a", "b", "session/x", "c", "session/y"}));
    EXPECT_EQ(items(conf_list_sections_glob(h, "session/*")),
              (std::vector<std::string>{"session/x", "session/y"}));
    // '|' separates alternatives in the pattern. An alternative with no match adds nothing.
    EXPECT_EQ(items(conf_list_sections_glob(h, "a|c|nothing")),
              (std::vector<std::string>{"a", "c"}));
    // Glob matching is case-sensitive, like the names themselves.
    EXPECT_EQ(items(conf_list_sections_glob(h, "SESSION/*")), std::vector<std::string>{});
    EXPECT_EQ(items(conf_list_keys(h, "session/x")), (std::vector<std::string>{"host", "port"}));
    EXPECT_EQ(items(conf_list_keys(h, "missing")), std::vector<std::string>{});

    // Renaming onto an existing section fails and leaves both sections as they were.
    EXPECT_EQ(conf_rename_section(h, "session/x", "session/y"), -1);
    EXPECT_EQ(conf_rename_section(h, "session/x", "session/z"), 0);
    EXPECT_STREQ(conf_get_str(h, "session/z", "port", nullptr), "22");
    EXPECT_EQ(conf_rename_section(h, "gone", "other"), -1);
    {
        jt_test::LogCapture log;
        // conf_rename_key returns -1 with a "noimpl" warning.
        EXPECT_EQ(conf_rename_key(h, "a", "b"), -1);
        EXPECT_TRUE(log.has(LOG2_WARN, "noimpl"));
    }
    EXPECT_EQ(conf_del_key(h, "a", "x"), 0);
    // The second delete finds nothing and returns -1. The same holds for sections.
    EXPECT_EQ(conf_del_key(h, "a", "x"), -1);
    EXPECT_EQ(conf_del_section(h, "session/z"), 0);
    EXPECT_EQ(conf_del_section(h, "session/z"), -1);
    // Deleting a section takes its keys with it.
    EXPECT_EQ(conf_has_key(h, "session/z", "host"), 0);
    conf_unload(h);
}

TEST_F(ConfTest, NumberedLists) {
    // Only numeric keys form a list, ordered by their value: in [odd] the keys 01, 2 and 10 read
    // as 1, 2 and 10, giving a, b, j. The key "name" is left out.
    conf_handle *h =
        conf_load_str("[l]\n0=a\n1=b\n2=c\nname=x\n[odd]\n10=j\n2=b\n01=a\n", CONF_TYPE_INI);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(items(conf_list_get(h, "l")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(items(conf_list_get(h, "odd")), (std::vector<std::string>{"a", "b", "j"}));
    EXPECT_EQ(items(conf_list_get(h, "none")), std::vector<std::string>{});

    // A value already in the list is not added again, and no key changes.
    EXPECT_EQ(conf_list_add(h, "l", "b"), 0);  // present already: nothing changes
    EXPECT_EQ(items(conf_list_keys(h, "l")), (std::vector<std::string>{"0", "1", "2", "name"}));
    // Deleting "b" renumbers the keys after it: c moves from key 2 to key 1, and key 2 goes. The
    // non-numeric "name" stays.
    EXPECT_EQ(conf_list_del(h, "l", "b"), 0);
    EXPECT_EQ(items(conf_list_get(h, "l")), (std::vector<std::string>{"a", "c"}));
    EXPECT_STREQ(conf_get_str(h, "l", "1", nullptr), "c");
    EXPECT_EQ(conf_has_key(h, "l", "2"), 0);
    EXPECT_STREQ(conf_get_str(h, "l", "name", nullptr), "x");
    EXPECT_EQ(conf_list_add(h, "l", "d"), 0);
    EXPECT_EQ(items(conf_list_get(h, "l")), (std::vector<std::string>{"a", "c", "d"}));
    // Adding to a section that does not exist creates it, with the value at key 0.
    EXPECT_EQ(conf_list_add(h, "fresh", "first"), 0);
    EXPECT_STREQ(conf_get_str(h, "fresh", "0", nullptr), "first");
    // Gaps are closed when the list is written again.
    EXPECT_EQ(conf_list_add(h, "odd", "k"), 0);
    // Keys 01 and 10 are gone: the four values now sit at keys 0 to 3.
    EXPECT_EQ(items(conf_list_keys(h, "odd")), (std::vector<std::string>{"0", "1", "2", "3"}));
    // Clearing removes only the numbered keys.
    EXPECT_EQ(conf_list_clear(h, "l"), 0);
    EXPECT_EQ(items(conf_list_keys(h, "l")), (std::vector<std::string>{"name"}));

    // conf_get_map returns a map that the caller frees. A missing section gives an empty map, not
    // null.
    str_map *m = conf_get_map(h, "l");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "name")), "x");
    str_map_free(m);
    m = conf_get_map(h, "none");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 0u);
    str_map_free(m);
    conf_unload(h);
}

// ---- Saving and merging -------------------------------------------------------------------

TEST_F(ConfTest, SaveKeepsCommentsAndQuotesWhatNeedsIt) {
    // On save, the inline "; inline" is dropped, while the comment lines and the blank line before
    // "; proxy next" stay where they were.
    put("s.ini", "; sessions\n[session/a]\nhost = a.example ; inline\n\n; proxy next\n[proxy]\n");
    conf_handle *h = conf_load(path("s.ini").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_str(h, "proxy", "pass", "se;cr#et"), 0);
    ASSERT_EQ(conf_set_str(h, "proxy", "note", " padded "), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_unload(h);
    // Values with ';' or '#', and values with leading or trailing spaces, are written in quotes,
    // so the reload returns them unchanged.
    EXPECT_EQ(read("s.ini"),
              "\xEF\xBB\xBF; sessions\n[session/a]\nhost=a.example\n\n; proxy next\n[proxy]\n"
              "pass=\"se;cr#et\"\nnote=\" padded \"\n\n");
    h = conf_load(path("s.ini").c_str());
    EXPECT_STREQ(conf_get_str(h, "proxy", "pass", nullptr), "se;cr#et");
    EXPECT_STREQ(conf_get_str(h, "proxy", "note", nullptr), " padded ");
    conf_unload(h);
}

TEST_F(ConfTest, SaveThatCannotMakeItsNewFileLeavesTheOldOne) {
    fs::create_directory(path("d"));
    put("d/keep.ini", "[s]\nk=old\n");
    conf_handle *h = conf_load(path("d/keep.ini").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_str(h, "s", "k", "new"), 0);
    // The directory is moved away and a plain file takes its name: nothing can be made
    // there, whoever runs the test.
    fs::rename(path("d"), path("d2"));
    put("d", "");
    jt_test::LogCapture log;
    // The save fails when opening its new file under "d", which is logged at debug level. The old
    // file is found untouched once the directory is put back.
    EXPECT_EQ(conf_save(h), -1);
    EXPECT_TRUE(log.has(LOG2_DBG, "fopen [")) << log.dump();
    fs::remove(path("d"));
    fs::rename(path("d2"), path("d"));
    EXPECT_EQ(read("d/keep.ini"), "[s]\nk=old\n");
    conf_unload(h);
}

TEST_F(ConfTest, WriteErrorsFailTheSave) {
    put("big.ini", "[s]\nk=old\n");
    conf_handle *h = conf_load(path("big.ini").c_str());
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(conf_set_str(h, "s", ("key" + std::to_string(i)).c_str(), "0123456789"), 0);
    // A file size limit makes the writes of the new file fail part way.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 100 bytes is far below what twenty ten-character values take, so the writes of the new file
    // fail part way.
    small.rlim_cur = 100;
    // Going past the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with an error instead. The old handler is restored afterwards.
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int r;
    {
        jt_test::LogCapture log;
        r = conf_save(h);
    }
    // The limit is restored right after the save, so the test's later file reads and writes are
    // not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read("big.ini"), "[s]\nk=old\n");
    // A single regular file means the new file made for the save was removed after the failure.
    int files = 0;
    for (const auto &e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
    conf_unload(h);
}

TEST_F(ConfTest, SaveKeepsModeAndLinks) {
    put("real.ini", "[s]\nk=1\n");
    chmod(path("real.ini").c_str(), 0600);
    // The configuration is opened through a link to a 0600 file.
    fs::create_symlink(path("real.ini"), path("link.ini"));
    conf_handle *h = conf_load(path("link.ini").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_str(h, "s", "k", "2"), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_unload(h);
    // The save wrote through the link into real.ini instead of replacing the link with a file, and
    // the mode was kept.
    EXPECT_TRUE(fs::is_symlink(path("link.ini")));
    EXPECT_EQ(read("real.ini"), "\xEF\xBB\xBF[s]\nk=2\n\n");
    struct stat st {};
    ASSERT_EQ(stat(path("real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int files = 0;
    // symlink_status keeps link.ini from being counted as a regular file through its target.
    for (const auto &e : fs::directory_iterator(dir_))
        files += fs::is_regular_file(e.symlink_status()) ? 1 : 0;
    EXPECT_EQ(files, 1);
}

// Saving must not take a file from its owner: a root-run save of a user's 0600 file would
// leave it unreadable to that user.
TEST_F(ConfTest, SaveKeepsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_FAIL() << "giving a file to another owner needs root";
    put("user.ini", "[s]\nk=1\n");
    // The file is given to another owner and group before root loads and saves it.
    ASSERT_EQ(chown(path("user.ini").c_str(), 12345, 23456), 0);
    chmod(path("user.ini").c_str(), 0600);
    conf_handle *h = conf_load(path("user.ini").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_str(h, "s", "k", "2"), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_unload(h);
    struct stat st {};
    ASSERT_EQ(stat(path("user.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    // Masking with 07777 also checks that no setuid, setgid or sticky bit was added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read("user.ini"), "\xEF\xBB\xBF[s]\nk=2\n\n");
}

// A user that may write a file it does not own cannot give a new file away: the file is
// rewritten in place and stays its owner's, with no temporary file left.
TEST_F(ConfTest, SaveOfAnotherUsersFileRewritesItInPlace) {
    if (geteuid() != 0) GTEST_FAIL() << "a file of another owner needs root to be made";
    constexpr uid_t kOwner = 12345;
    constexpr uid_t kUser = 65534;
    put("shared.ini", "[s]\nk=1\n");
    // kUser can write the file through its group but does not own it.
    ASSERT_EQ(chown(path("shared.ini").c_str(), kOwner, kUser), 0);
    chmod(path("shared.ini").c_str(), 0660);
    // Mode 0777 lets kUser create files in the directory as well, so the in-place rewrite is the
    // save's own choice, not something the permissions force.
    chmod(dir_.c_str(), 0777);
    // A plain child, not a death test: it must see this test's directory.
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops to kUser. Exit codes 2 to 5 name the failing step; 0 means the load, the
        // set and the save all succeeded.
        if (setgroups(0, nullptr) != 0 || setegid(kUser) != 0 || seteuid(kUser) != 0) _exit(2);
        conf_handle *h = conf_load(path("shared.ini").c_str());
        if (h == nullptr) _exit(3);
        if (conf_set_str(h, "s", "k", "2") != 0) _exit(4);
        _exit(conf_save(h) == 0 ? 0 : 5);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    struct stat st {};
    ASSERT_EQ(stat(path("shared.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(read("shared.ini"), "\xEF\xBB\xBF[s]\nk=2\n\n");
    int files = 0;
    for (const auto &e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(ConfTest, MergeCopiesSharedKeys) {
    put("dst.ini", "[a]\nx=1\ny=2\n[b]\nz=3\n");
    put("src.ini", "[a]\nx=10\nw=9\n[b]\nz=30\n[c]\nq=1\n");
    // Only keys present in both files are copied: a.x and b.z, so the count is 2. w and section c,
    // which exist only in the source, are not added, and y keeps its value.
    EXPECT_EQ(conf_merge(path("dst.ini").c_str(), path("src.ini").c_str()), 2);
    conf_handle *h = conf_load(path("dst.ini").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(conf_get_str(h, "a", "x", nullptr), "10");
    EXPECT_STREQ(conf_get_str(h, "a", "y", nullptr), "2");
    EXPECT_EQ(conf_has_key(h, "a", "w"), 0);
    EXPECT_STREQ(conf_get_str(h, "b", "z", nullptr), "30");
    EXPECT_EQ(conf_has_section(h, "c"), 0);
    conf_unload(h);
    // A source that cannot be loaded gives -1.
    EXPECT_EQ(conf_merge(path("dst.ini").c_str(), path("gone.ini").c_str()), -1);
    put("other.ini", "[d]\nk=1\n");
    const std::string before = read("dst.ini");
    // With no shared keys, the merge returns 0 and does not save, so the file stays byte-for-byte
    // the same.
    EXPECT_EQ(conf_merge(path("dst.ini").c_str(), path("other.ini").c_str()), 0);
    EXPECT_EQ(read("dst.ini"), before);  // nothing copied: not saved
}

}  // namespace
