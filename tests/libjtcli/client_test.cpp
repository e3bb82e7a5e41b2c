// Client configuration: directory search and its trust rule, the "conf" values, saved
// connections, their URLs and the files that hold their passwords.
#include "libjtcli/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/jtile.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::EnvVar;
using jt_test::file_mode;
using jt_test::LogCapture;
using jt_test::ScratchDir;
using jt_test::write_file;

// Returns the variable's value, or def when it is unset, so an assertion can tell an unset
// variable ("<unset>") apart from any value the library stored there.
std::string env_or(const char *name, const char *def) {
    const char *v = getenv(name);
    return v != nullptr ? v : def;
}

// Every test starts without a configuration directory, in a scratch working directory, with
// the variables this component reads and writes saved and cleared.
class ClientConf : public ::testing::Test {
  protected:
    // jtile_init comes first. The current directory is saved for TearDown, then the process moves
    // into work_ so the working-directory search sees only this test's files. jt_conf_exit drops
    // any directory an earlier test left found, because the library keeps it between calls.
    void SetUp() override {
        jtile_init();
        ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
        ASSERT_EQ(chdir(work_.path().c_str()), 0);
        jt_conf_exit();
    }
    // Exiting first keeps found state from reaching the next test. EXPECT rather than ASSERT lets
    // a failed chdir be reported without cutting teardown short.
    void TearDown() override {
        jt_conf_exit();
        EXPECT_EQ(chdir(cwd_), 0);
    }
    // Makes dir the configuration directory with the given client file text.
    void use(const ScratchDir &dir, const std::string &ini) {
        // The file is written before the path is set because setting the path reads the values at
        // once; ValuesAreReadOnceAndWrittenThrough shows that later edits to the file are not
        // seen.
        dir.put("jt_client.ini", ini);
        ASSERT_EQ(jt_conf_set_path(dir.path().c_str()), 0);
    }

    // work_ becomes the working directory in SetUp; conf_ is a second directory that tests name
    // through jt_conf_set_path or JT_ENV_CONF_DIR.
    ScratchDir work_;
    ScratchDir conf_;
    // JT_ENV_CONF_DIR is the variable that is searched first; JT_PROXY_FILE and JT_CACHE are the
    // ones the library sets once a directory is found, as the tests below check.
    EnvVar conf_dir_{"JT_ENV_CONF_DIR", nullptr};
    EnvVar proxy_file_{"JT_PROXY_FILE", nullptr};
    EnvVar cache_{"JT_CACHE", nullptr};
    // PATH_MAX bytes, so getcwd can store any valid path.
    char cwd_[PATH_MAX];
};

// ---- Directory search --------------------------------------------------------------------

TEST_F(ClientConf, EnvironmentDirectoryWinsOverTheWorkingDirectory) {
    // Both directories hold a client file with a different read_timeout, so reading back 30 proves
    // which one was used. The cache_dir with "//" shows that JT_CACHE receives the path with the
    // doubled slash collapsed and the trailing one kept.
    work_.put("jt_client.ini", "[conf]\nread_timeout = 20\n");
    conf_.put("jt_client.ini", "[conf]\nread_timeout = 30\ncache_dir = /var//cache/jt/\n");
    EnvVar dir("JT_ENV_CONF_DIR", conf_.path());
    ASSERT_EQ(jt_conf_init(), 0);
    EXPECT_EQ(std::string(jt_conf_client_path()), conf_ / "jt_client.ini");
    EXPECT_EQ(std::string(jt_conf_proxy_path()), conf_ / "jt_proxy.ini");
    // Once a directory is chosen, init exports the proxy path beside the client file, along with
    // the cache directory.
    EXPECT_EQ(env_or("JT_PROXY_FILE", "<unset>"), conf_ / "jt_proxy.ini");
    EXPECT_EQ(env_or("JT_CACHE", "<unset>"), "/var/cache/jt/");
    EXPECT_EQ(jt_conf_get_int("read_timeout"), 30);

    // Found once: a second call keeps the directory.
    EnvVar other("JT_ENV_CONF_DIR", nullptr);
    // With JT_ENV_CONF_DIR now cleared, a new search would find work_'s file. The unchanged path
    // shows that the second init searched nothing.
    EXPECT_EQ(jt_conf_init(), 0);
    EXPECT_EQ(std::string(jt_conf_client_path()), conf_ / "jt_client.ini");
}

// A proxy file the user named in the environment gives way to the one beside the client
// configuration found, and a line at error level (which the console shows) says so; one that
// names that very file, or the variable left unset, says nothing.
TEST_F(ClientConf, AProxyFileNamedInTheEnvironmentIsSaidToGiveWay) {
    // A client file with only an empty conf section is enough for the directory to count as found.
    conf_.put("jt_client.ini", "[conf]\n");
    const std::string found = conf_ / "jt_proxy.ini";
    struct Case {
        const char *named;  // null: unset
        bool said;
    };
    const std::string mine = work_ / "my_proxy.ini";
    // A different file must be reported, the same path found must not, and an unset variable must
    // not; in each case the variable ends up naming the found file.
    const Case kCases[] = {{mine.c_str(), true}, {found.c_str(), false}, {nullptr, false}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.named ? c.named : "unset");
        // Exit each round so set_path starts from no directory. The EnvVar is set before set_path
        // so the library sees the named value.
        jt_conf_exit();
        EnvVar named("JT_PROXY_FILE", c.named);
        LogCapture log;
        ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
        EXPECT_EQ(env_or("JT_PROXY_FILE", "<unset>"), found);
        // The expected text always names mine, so for the other two cases has() must be false;
        // comparing to c.said checks both that the line appears and that it does not.
        EXPECT_EQ(log.has(LOG2_ERR, "JT_PROXY_FILE=[" + mine + "] is not used: proxies are read "
                                    "from [" + found + "], beside the client configuration [" +
                                    conf_ / "jt_client.ini]"),
                  c.said)
            << log.dump();
    }
}

TEST_F(ClientConf, NothingFoundLeavesBuiltInTimeouts) {
    // -1 when neither the environment nor the working directory gives a client file; the path
    // stays empty and JT_PROXY_FILE stays unset.
    EXPECT_EQ(jt_conf_init(), -1);
    EXPECT_STREQ(jt_conf_client_path(), "");
    EXPECT_EQ(getenv("JT_PROXY_FILE"), nullptr);
    char url[STR_URL_BUF_SIZE] = "jtp://h:6686/x?pack=lz4";
    // With no file, the built-in 6, 15 and 8 seconds are appended to the existing query with '&'
    // in connect, read, write order, and pack=lz4 is kept.
    ASSERT_EQ(jt_conf_add_url_timeouts(url), 0);
    EXPECT_STREQ(url, "jtp://h:6686/x?pack=lz4&connect_timeout=6&read_timeout=15&write_timeout=8");
}

// A client file in the working directory may have been planted there: only the user's own
// (or root's), changeable by nobody else and not reached through a link, counts; the reason
// for passing one over is said at error level, which the console shows.
TEST_F(ClientConf, WorkingDirectoryFileMustBeTheUsersOwn) {
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
        bool link;  // a link to a file of the given mode and owner
        bool taken;
    };
    const uid_t me = geteuid();
    const Case cases[] = {
        {"own, private", 0600, me, false, true},
        {"own, readable by all", 0644, me, false, true},
        {"root's", 0644, 0, false, true},
        {"writable by group", 0664, me, false, false},
        {"writable by all", 0666, me, false, false},
        {"another user's", 0644, 65534, false, false},
        // Checked through the link it would pass: a file of root's such as /etc/hostname.
        {"a link to root's file", 0644, 0, true, false},
    };
    // Each case writes read_timeout 44, so a file that is taken reads 44 and one passed over
    // leaves the built-in 15. Exiting each round forces a fresh search.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jt_conf_exit();
        const std::string path = work_ / "jt_client.ini";
        // In a link case the real file sits in conf_ and path becomes a symbolic link to it, so
        // the owner and mode set below belong to the target. Even with a root-owned target that is
        // not group- or world-writable, the link is refused.
        const std::string file = c.link ? conf_ / "elsewhere.ini" : path;
        // This removes the file or link left by the previous case; symlink fails when path already
        // exists.
        unlink(path.c_str());
        write_file(file, "[conf]\nread_timeout = 44\n");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // A gid of -1 leaves the group unchanged; only the owner matters for these checks.
        ASSERT_EQ(chown(file.c_str(), c.uid, static_cast<gid_t>(-1)), 0);
        if (c.link) {
            ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
        }
        LogCapture log;
        // Only the "passed over: " prefix is matched, because the stated reason differs from case
        // to case.
        EXPECT_EQ(jt_conf_init(), c.taken ? 0 : -1);
        EXPECT_EQ(jt_conf_get_int("read_timeout"), c.taken ? 44 : 15);
        EXPECT_EQ(log.has(LOG2_ERR, "[" + path + "] passed over: "), !c.taken) << log.dump();
    }
}

// Every file of the configuration is checked, the proxy file as much as the client file,
// whether the directory was found or named and whichever it is: a proxy file planted next to
// the user's own client file is not used.
TEST_F(ClientConf, EveryFileOfTheConfigurationMustBeTheUsersOwn) {
    // plant writes a proxy file with an "office" section into the working directory and gives it
    // the owner and mode passed in.
    const std::string proxy = work_ / "jt_proxy.ini";
    const auto plant = [&](uid_t uid, mode_t mode) {
        work_.put("jt_proxy.ini", "[office]\nproto = http\nip = 127.0.0.1\nport = 3128\n");
        ASSERT_EQ(chown(proxy.c_str(), uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(proxy.c_str(), mode), 0);
    };
    // Loads whatever jt_conf_proxy_path names and reports whether "office" is there, so a refused
    // file reads as false. c_ptr calls conf_unload on the handle when it goes out of scope.
    const auto proxy_read = [&] {
        c_ptr<conf_handle, conf_unload> h(jt_conf_load(jt_conf_proxy_path()));
        return h != nullptr && conf_has_section(h.get(), "office") == 1;
    };
    // An empty variable, "." (the working directory by relative name) and work_'s absolute path
    // all lead to the same client file, and the proxy rule must hold for each.
    for (const char *named : {"", ".", "work"}) {
        SCOPED_TRACE(std::string("JT_ENV_CONF_DIR=") + named);
        jt_conf_exit();
        EnvVar dir("JT_ENV_CONF_DIR", std::string(named) == "work" ? work_.path() : named);
        work_.put("jt_client.ini", "[conf]\nread_timeout = 44\n");
        ASSERT_EQ(jt_conf_init(), 0);
        EXPECT_EQ(jt_conf_get_int("read_timeout"), 44);
        // Owned by another uid, even though it is readable by all: refused, and the log names that
        // uid.
        plant(65534, 0644);
        LogCapture log;
        EXPECT_FALSE(proxy_read());
        EXPECT_TRUE(log.has(LOG2_ERR, "jt_proxy.ini] passed over: it belongs to uid 65534"))
            << log.dump();
        // The same content owned by the user and private is read, which shows the refusal came
        // from the owner and not from the text.
        plant(geteuid(), 0600);
        EXPECT_TRUE(proxy_read());
        // A setter neither writes nor reads another user's client file.
        ASSERT_EQ(chown((work_ / "jt_client.ini").c_str(), 65534, static_cast<gid_t>(-1)), 0);
        // Once the client file belongs to another uid, the setter returns -1 and the file still
        // holds 44.
        EXPECT_EQ(jt_conf_set_int("read_timeout", 7), -1);
        EXPECT_NE(jt_test::read_file(work_ / "jt_client.ini").find("44"), std::string::npos);
        // The owner is restored so the next round's put and init work on the user's own file.
        ASSERT_EQ(chown((work_ / "jt_client.ini").c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }

    // Another directory (one JT_ENV_CONF_DIR names, as a shared one may be) is held to the
    // same rule.
    jt_conf_exit();
    // The other directory gets a proxy file owned by another uid; use then writes an empty client
    // file there and names the directory.
    conf_.put("jt_proxy.ini", "[office]\nproto = http\nip = 127.0.0.1\nport = 3128\n");
    ASSERT_EQ(chown((conf_ / "jt_proxy.ini").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    use(conf_, "");
    {
        LogCapture log;
        EXPECT_FALSE(proxy_read());
        EXPECT_TRUE(log.has(LOG2_ERR, "jt_proxy.ini] passed over: it belongs to uid 65534"))
            << log.dump();
    }
    ASSERT_EQ(chown((conf_ / "jt_proxy.ini").c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    // Given back to the user, the same file is read, so only the owner changed the outcome.
    EXPECT_TRUE(proxy_read());

    // A working directory without a client file yet: the first setter makes one of the user's.
    jt_conf_exit();
    // set_path succeeds even though no client file is present.
    unlink((work_ / "jt_client.ini").c_str());
    ASSERT_EQ(jt_conf_set_path(work_.path().c_str()), 0);
    ASSERT_EQ(jt_conf_set_int("read_timeout", 9), 0);
    // The file the setter creates is private and belongs to the user, so a later search of this
    // directory would accept it.
    EXPECT_EQ(file_mode(work_ / "jt_client.ini"), 0600);
    EXPECT_EQ(jt_conf_get_int("read_timeout"), 9);
}

TEST_F(ClientConf, DirectoryOfThatNameIsNoClientFile) {
    // A directory with the client file's name is not taken, and init gives -1 just as when nothing
    // is found.
    ASSERT_EQ(mkdir((work_ / "jt_client.ini").c_str(), 0700), 0);
    EXPECT_EQ(jt_conf_init(), -1);
}

TEST_F(ClientConf, ExplicitDirectoryPrefersTheGuiFile) {
    // Both names are present; the GUI file is chosen and its read_timeout of 2 is the one read.
    conf_.put("jt_client.ini", "[conf]\nread_timeout = 1\n");
    conf_.put("jtdk-gui-user.ini", "[conf]\nread_timeout = 2\n");
    ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
    EXPECT_EQ(std::string(jt_conf_client_path()), conf_ / "jtdk-gui-user.ini");
    EXPECT_EQ(jt_conf_get_int("read_timeout"), 2);

    // The environment's directory wins over the one given.
    ScratchDir env_dir;
    // env_dir has no files, yet once JT_ENV_CONF_DIR names it, it replaces the directory passed to
    // set_path.
    EnvVar dir("JT_ENV_CONF_DIR", env_dir.path());
    ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
    EXPECT_EQ(std::string(jt_conf_client_path()), env_dir / "jt_client.ini");
}

// ---- The "conf" section ------------------------------------------------------------------

TEST_F(ClientConf, ValuesAreReadOnceAndWrittenThrough) {
    {
        LogCapture log;
        // The log capture only keeps the complaint about "soon" out of the output; its scope ends
        // right after loading.
        use(conf_, "[conf]\nconnect_timeout = 3\nread_timeout = soon\n");
    }
    EXPECT_EQ(jt_conf_get_int("connect_timeout"), 3);
    EXPECT_EQ(jt_conf_get_int("read_timeout"), 15);  // not a number: the default
    // write_timeout is missing and falls back to 8; a key with no default, such as "other", reads
    // as 0.
    EXPECT_EQ(jt_conf_get_int("write_timeout"), 8);
    EXPECT_EQ(jt_conf_get_int("other"), 0);

    // Changing the file behind the library's back changes nothing: the values were read.
    conf_.put("jt_client.ini", "[conf]\nconnect_timeout = 9\n");
    EXPECT_EQ(jt_conf_get_int("connect_timeout"), 3);

    // A setter saves the file and the value it reads back, keeping other sections.
    ASSERT_EQ(jt_conf_set_int("write_timeout", 11), 0);
    // connect_timeout now reads 9: the setter reloaded the file edited behind its back and kept
    // that value next to the one it wrote.
    EXPECT_EQ(jt_conf_get_int("write_timeout"), 11);
    EXPECT_EQ(jt_conf_get_int("connect_timeout"), 9);
    // Checks the file on disk, not just the value held in memory.
    EXPECT_NE(jt_test::read_file(conf_ / "jt_client.ini").find("write_timeout"), std::string::npos);

    // A read_timeout already in the query is left at 2 and not added again; only the missing
    // connect and write time-outs are appended.
    char url[STR_URL_BUF_SIZE] = "jtp://h:1/x?read_timeout=2";
    ASSERT_EQ(jt_conf_add_url_timeouts(url), 0);
    EXPECT_STREQ(url, "jtp://h:1/x?read_timeout=2&connect_timeout=9&write_timeout=11");
}

// Each time-out that is no whole number of seconds in range gets one line that names the file,
// the section and the key and says which value is used instead; the file's other values and
// the lines after a long one are used.
TEST_F(ClientConf, WrongTimeoutsAreNamedAndReplacedByTheirDefaults) {
    struct Case {
        const char *value;
        bool wrong;
        int used;
    };
    // The wrong values are letters, a unit suffix, a sign, zero, hex, two words, empty, a number
    // beyond any int, one above 600, and a fraction. The accepted ones include both bounds and a
    // leading '+'.
    const Case cases[] = {
        {"abc", true, 15}, {"2s", true, 15},  {"-3", true, 15}, {"0", true, 15},
        {"0x2", true, 15}, {"3 3", true, 15}, {"", true, 15},   {"99999999999", true, 15},
        {"601", true, 15}, {"2.5", true, 15}, {"1", false, 1},  {"600", false, 600},
        {"+7", false, 7},  {"42", false, 42},
    };
    // Placed before the section, so every key comes after a line of 5000 characters.
    const std::string long_comment = "# " + std::string(5000, 'c') + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("read_timeout = ") + c.value);
        jt_conf_exit();
        LogCapture log;
        use(conf_, long_comment + "[conf]\nconnect_timeout = 4\nread_timeout = " + c.value +
                       "\nwrite_timeout = 9\n");
        EXPECT_EQ(jt_conf_get_int("read_timeout"), c.used);
        EXPECT_EQ(jt_conf_get_int("connect_timeout"), 4);
        EXPECT_EQ(jt_conf_get_int("write_timeout"), 9);
        const std::string line = "[" + conf_ / "jt_client.ini" +
                                 "] [conf] read_timeout = " + c.value +
                                 ": not a whole number of seconds from 1 to 600; 15 is used\n";
        // The whole line, newline included, must match. Counting every error line with an empty
        // prefix proves there is exactly one line per wrong value and no other, and that the long
        // comment draws none.
        EXPECT_EQ(log.has(LOG2_ERR, line), c.wrong) << log.dump();
        EXPECT_EQ(log.count(LOG2_ERR, ""), c.wrong ? 1 : 0) << log.dump();
        // The URL shows that the replacement value also reaches connections.
        char url[STR_URL_BUF_SIZE] = "jtp://h:1/x";
        ASSERT_EQ(jt_conf_add_url_timeouts(url), 0);
        EXPECT_EQ(std::string(url), "jtp://h:1/x?connect_timeout=4&read_timeout=" +
                                        std::to_string(c.used) + "&write_timeout=9");
    }
}

TEST_F(ClientConf, CacheDirectoryComesFromTheEnvironmentFirst) {
    // The value from the file is read back with "//" collapsed.
    use(conf_, "[conf]\ncache_dir = /srv//cache\n");
    char out[256];
    ASSERT_EQ(jt_conf_get_str("cache_dir", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/srv/cache");
    {
        // JT_CACHE wins over the file and is normalised the same way; the old value returns when
        // env goes out of scope.
        EnvVar env("JT_CACHE", "/tmp//jt");
        ASSERT_EQ(jt_conf_get_str("cache_dir", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "/tmp/jt");
    }
    // The setter also exports the new value to JT_CACHE.
    ASSERT_EQ(jt_conf_set_str("cache_dir", "/data/c"), 0);
    EXPECT_EQ(env_or("JT_CACHE", ""), "/data/c");
    // Four bytes cannot hold "/data/c" and its terminator, so the getter fails and leaves an empty
    // string rather than a cut-off path.
    char small[4];
    EXPECT_EQ(jt_conf_get_str("cache_dir", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

TEST_F(ClientConf, FirstWriteCreatesAPrivateFile) {
    // file_mode returns -1 for a missing file.
    ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
    const std::string path = conf_ / "jt_client.ini";
    ASSERT_EQ(file_mode(path), -1);  // does not exist yet
    ASSERT_EQ(jt_conf_set_int("read_timeout", 7), 0);
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(jt_conf_get_int("read_timeout"), 7);
    // Later saves keep the mode.
    ASSERT_EQ(jt_conf_set_int("read_timeout", 8), 0);
    EXPECT_EQ(file_mode(path), 0600);
}

TEST_F(ClientConf, NoDirectoryMeansNoWrite) {
    LogCapture log;
    // With no directory, the setter fails, and the log shows the load attempted with an empty
    // path.
    EXPECT_EQ(jt_conf_set_int("read_timeout", 7), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "conf_create_load [] fail")) << log.dump();
}

// ---- Saved connections -----------------------------------------------------------------------

constexpr const char *k_book =
    "[session/srv]\nprot = jtp\nip = fe80__1\nuse_ssl = 1\nport = JTPS_DEF_PORT\nuser = u\n"
    "[session/here]\nprot = loc\n"
    "[session/plain]\nprot = jtp\nip = 10.0.0.5\nport = 7001\nuser = bob\npwd = a@b:c\n"
    "proxy = corp\n"
    "[session/odd]\nprot = ftp\n"
    "[session/noip]\nprot = jtp\n"
    "[session/bad]\nprot = jtp\nip = evil.example@10.0.0.9\nuser = u\npwd = p\n";

TEST_F(ClientConf, ExpandsSavedConnectionNames) {
    // srv uses TLS with an IPv6 address written with '_' and the TLS default-port word; here is
    // local; plain has '@' and ':' in its password and a proxy; odd names an unsupported protocol;
    // noip has no ip; bad has '@' in its host.
    use(conf_, k_book);
    struct Case {
        const char *text;
        const char *url;  // null: refused
        const char *error;
    };
    // Only a "///name" prefix is looked up. Blanks and quotes around the text are stripped, a
    // query is carried over after the stored proxy, a single-slash path only has '\' turned into
    // '/', and a full URL passes unchanged.
    const Case cases[] = {
        {"///srv/data/x?pack=lz4", "jtps://u@[fe80::1]/data/x?pack=lz4", nullptr},
        {"///srv", "jtps://u@[fe80::1]", nullptr},
        {"  \"///here/tmp/f\" ", "/tmp/f", nullptr},
        {"///here/tmp/f?size=1M", "/tmp/f?size=1M", nullptr},
        {"///plain/d", "jtp://bob:a@b:c@10.0.0.5:7001/d?proxy=corp", nullptr},
        {"///plain/d?pack=none", "jtp://bob:a@b:c@10.0.0.5:7001/d?proxy=corp&pack=none", nullptr},
        {"/plain/local\\path", "/plain/local/path", nullptr},
        {"jtp://h:1/x", "jtp://h:1/x", nullptr},
        {"///nope/x", nullptr, "'nope' does not exist"},
        {"///odd/x", nullptr, "Unsupported protocol [ftp]"},
        {"///noip/x", nullptr, "Failed to get ip"},
        {"///bad/x", nullptr, "cannot be used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[STR_URL_BUF_SIZE];
        pl_error err{};
        const int r = conf_client_expand_url(c.text, out, &err);
        if (c.url != nullptr) {
            ASSERT_EQ(r, 0) << errp_get_str(&err);
            EXPECT_STREQ(out, c.url);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(std::string(errp_get_str(&err)).find(c.error), std::string::npos)
                << errp_get_str(&err);
        }
    }
    // The in-place form rewrites the buffer itself and accepts a null error pointer.
    char text[STR_URL_BUF_SIZE] = "///srv/a";
    ASSERT_EQ(conf_client_expand_inplace(text, nullptr), 0);
    EXPECT_STREQ(text, "jtps://u@[fe80::1]/a");
}

// Builds a JTP entry named "t". Each string is copied with strcpy and must fit its field; an empty
// port puts no port in the URL.
conf_client_info jtp_info(const char *user, const char *pwd, const char *ip, const char *port,
                          uint8_t use_ssl = 0, const char *proxy = "") {
    conf_client_info info{};
    info.prot = CONF_CLIENT_PROT_JTP;
    strcpy(info.name, "t");
    info.use_ssl = use_ssl;
    strcpy(info.ip, ip);
    strcpy(info.port, port);
    strcpy(info.user, user);
    strcpy(info.pwd, pwd);
    strcpy(info.proxy, proxy);
    return info;
}

// Every URL made must read back, through the parser every later user calls, as the host,
// login and port that were stored; what cannot is refused, never sent elsewhere.
TEST_F(ClientConf, UrlsReadBackAsStoredOrAreRefused) {
    struct Case {
        const char *why;
        conf_client_info info;
        const char *url;  // null: refused
        const char *host, *user, *pwd;
        uint16_t port;
    };
    // '@', ':' and blanks in the password survive, but '/', '?', '#' and '\' do not. ':' or '@' in
    // the user and '@' or '/' in the host are refused. A default-port word gives no port (parsed
    // as 0), and a password without a user is dropped.
    const Case cases[] = {
        {"plain", jtp_info("u", "p", "10.0.0.1", "7000"), "jtp://u:p@10.0.0.1:7000", "10.0.0.1",
         "u", "p", 7000},
        {"'@' and ':' in the password survive", jtp_info("u", "p@ss:w@rd", "h", ""),
         "jtp://u:p@ss:w@rd@h", "h", "u", "p@ss:w@rd", 0},
        {"blank in the password survives", jtp_info("u", "a b", "h", ""), "jtp://u:a b@h", "h", "u",
         "a b", 0},
        {"user without password", jtp_info("u", "", "h", "JTP_DEF_PORT"), "jtp://u@h", "h", "u", "",
         0},
        {"password without user is not sent", jtp_info("", "p", "h", "1"), "jtp://h:1", "h", "", "",
         1},
        {"TLS default port word", jtp_info("", "", "h", "JTPS_DEF_PORT", 1), "jtps://h", "h", "",
         "", 0},
        {"IPv6 with '_'", jtp_info("", "", "2001_db8__7", "9", 1), "jtps://[2001:db8::7]:9",
         "2001:db8::7", "", "", 9},
        {"proxy name escaped", jtp_info("", "", "h", "", 0, "a&b=c"), "jtp://h?proxy=a%26b%3Dc",
         "h", "", "", 0},
        {"':' in the user", jtp_info("u:x", "p", "h", ""), nullptr, "", "", "", 0},
        {"'@' in the user", jtp_info("a@evil", "p", "h", ""), nullptr, "", "", "", 0},
        {"'/' in the password", jtp_info("u", "a/b", "h", ""), nullptr, "", "", "", 0},
        {"'?' in the password", jtp_info("u", "a?b", "h", ""), nullptr, "", "", "", 0},
        {"'#' in the password", jtp_info("u", "a#b", "h", ""), nullptr, "", "", "", 0},
        {"'\\' in the password", jtp_info("u", "a\\b", "h", ""), nullptr, "", "", "", 0},
        {"'@' in the host", jtp_info("u", "p", "evil.example@10.0.0.9", ""), nullptr, "", "", "",
         0},
        {"'/' in the host", jtp_info("", "", "h/x", ""), nullptr, "", "", "", 0},
        {"empty host", jtp_info("", "", "", ""), nullptr, "", "", "", 0},
        {"port no number", jtp_info("", "", "h", "12a"), nullptr, "", "", "", 0},
        {"port too large", jtp_info("", "", "h", "65536"), nullptr, "", "", "", 0},
        {"port 0", jtp_info("", "", "h", "0"), nullptr, "", "", "", 0},
        {"TLS word without TLS", jtp_info("", "", "h", "JTPS_DEF_PORT"), nullptr, "", "", "", 0},
    };
    // A refused entry must leave out empty and name the saved connection 't' in its error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        conf_client_info info = c.info;
        char out[STR_URL_BUF_SIZE];
        pl_error err{};
        const int r = conf_client_url(&info, out, sizeof(out), &err);
        if (c.url == nullptr) {
            EXPECT_EQ(r, -1) << out;
            EXPECT_STREQ(out, "");
            EXPECT_NE(std::string(errp_get_str(&err)).find("saved connection 't'"),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(r, 0) << errp_get_str(&err);
        EXPECT_STREQ(out, c.url);
        std::vector<char> buf(STR_URL_BUF_SIZE);
        str_url u{};
        // Parses the URL back with url_parser into its own buffer and compares the host, login and
        // port with those stored.
        ASSERT_EQ(url_parser(&u, buf.data(), buf.size(), out), 0);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_STREQ(u.user, c.user);
        EXPECT_STREQ(u.passwd, c.pwd);
        EXPECT_EQ(u.port, c.port);
    }

    char small[8];
    conf_client_info info = jtp_info("", "", "host.example", "");
    EXPECT_EQ(conf_client_url(&info, small, sizeof(small)), -1);
    conf_client_info net{};
    net.prot = CONF_CLIENT_PROT_NET;
    strcpy(net.name, "network");
    char out[64];
    ASSERT_EQ(conf_client_url(&net, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "net://network");
}

TEST_F(ClientConf, SavedConnectionRoundTripAndPasswordFileMode) {
    ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
    const std::string path = conf_ / "jt_client.ini";
    // The password mixes non-ASCII bytes, a double quote, ';' and a blank, so the round trip
    // checks that it is stored and read back byte for byte.
    conf_client_info in = jtp_info("ann", "s3cr\xc3\xa9t\"; x", "fe80__2", "7002", 1, "p1");
    strcpy(in.name, "box");
    strcpy(in.bs, "64K");
    strcpy(in.fmod, "600");
    strcpy(in.dmod, "700");
    ASSERT_EQ(conf_client_set_info(&in), 0);
    // Saving an entry creates the client file private.
    EXPECT_EQ(file_mode(path), 0600);

    conf_client_info out;
    pl_error err{};
    ASSERT_EQ(conf_client_get_info("box", &out, &err), 0) << errp_get_str(&err);
    EXPECT_EQ(out.prot, CONF_CLIENT_PROT_JTP);
    EXPECT_EQ(out.use_ssl, 1);
    for (auto [got, want] : std::map<std::string, std::string>{{out.name, "box"},
                                                               {out.ip, "fe80__2"},
                                                               {out.port, "7002"},
                                                               {out.user, "ann"},
                                                               {out.pwd, in.pwd},
                                                               {out.bs, "64K"},
                                                               {out.fmod, "600"},
                                                               {out.dmod, "700"},
                                                               {out.proxy, "p1"}}) {
        EXPECT_EQ(got, want);
    }
    // Defaults of keys that are missing.
    conf_.put("jt_client.ini", "[session/min]\nprot = jtp\nip = h\n");
    ASSERT_EQ(conf_client_get_info("min", &out, &err), 0);
    EXPECT_STREQ(out.bs, "2M");
    EXPECT_STREQ(out.fmod, "644");
    EXPECT_STREQ(out.dmod, "755");
    EXPECT_EQ(out.use_ssl, 0);

    // A stored value longer than its field fails instead of being cut.
    conf_.put("jt_client.ini",
              "[session/long]\nprot = jtp\nip = h\npwd = " + std::string(300, 'x') + "\n");
    EXPECT_EQ(conf_client_get_info("long", &out, &err), -1);
    EXPECT_NE(std::string(errp_get_str(&err)).find("pwd"), std::string::npos);

    conf_client_info other{};
    other.prot = CONF_CLIENT_PROT_LOC;
    LogCapture log;
    // A local entry is refused; the log gives its protocol as the number 2, the same value the
    // walk below reports for local entries.
    EXPECT_EQ(conf_client_set_info(&other), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "cc->prot=2 error"));
}

TEST_F(ClientConf, WarnsWhenSavedPasswordsAreReadableByOthers) {
    struct Case {
        const char *ini;
        mode_t mode;
        bool warned;
    };
    // Group or world read access with a stored password draws the warning; a private file does
    // not, and neither does an empty password at 0644.
    const Case cases[] = {
        {"[session/a]\nprot = jtp\nip = h\npwd = x\n", 0644, true},
        {"[session/a]\nprot = jtp\nip = h\npwd = x\n", 0640, true},
        {"[session/a]\nprot = jtp\nip = h\npwd = x\n", 0600, false},
        {"[session/a]\nprot = jtp\nip = h\npwd =\n", 0644, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        conf_.put("jt_client.ini", c.ini);
        ASSERT_EQ(chmod((conf_ / "jt_client.ini").c_str(), c.mode), 0);
        LogCapture log;
        // No exit between rounds: each set_path loads the file again and repeats the check.
        ASSERT_EQ(jt_conf_set_path(conf_.path().c_str()), 0);
        EXPECT_EQ(log.has(LOG2_WARN, "readable by others"), c.warned) << log.dump();
    }
}

TEST_F(ClientConf, BookKeeping) {
    // The walk calls the callback with the user pointer given, once for each entry it reports.
    use(conf_, std::string(k_book) + "[session/_Quick_Connection]\nprot = loc\n");
    std::map<std::string, int32_t> seen;
    ASSERT_EQ(conf_walk_item(
                  [](void *user, const char *name, int32_t prot) {
                      (*static_cast<std::map<std::string, int32_t> *>(user))[name] = prot;
                  },
                  &seen),
              0);
    // localhost is added; network, the quick entry and entries that do not read are left out.
    const std::map<std::string, int32_t> want = {
        {"srv", 4}, {"here", 2}, {"plain", 4}, {"bad", 4}, {"localhost", 2}};
    EXPECT_EQ(seen, want);
    // network exists without being in the file or in the walk.
    EXPECT_EQ(conf_client_is_exist("network"), 1);

    // copy_move renames: the old name is gone and the new one is there.
    EXPECT_EQ(conf_client_copy_move("srv", "srv2"), 0);
    EXPECT_EQ(conf_client_is_exist("srv"), 0);
    EXPECT_EQ(conf_client_is_exist("srv2"), 1);
    EXPECT_EQ(conf_client_del("srv2"), 0);
    EXPECT_EQ(conf_client_is_exist("srv2"), 0);

    jt_conf_exit();
    // After exit the answer is -1, not 0: there is no configuration to ask.
    EXPECT_EQ(conf_client_is_exist("here"), -1);
}

}  // namespace
