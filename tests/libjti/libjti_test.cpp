// Names and projects of JTI overlays: the default cache name, the project's path and text, and
// projects that cannot be opened.
#include "libjti/libjti.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libconf/conf.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/os_thread.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/jti_peer.h"
#include "support/log_capture.h"
#include "support/log_level.h"

namespace {

using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

TEST(JtiNames, DefaultNameIsTheCrc32OfTheWholeName) {
    const std::vector<std::string> names = {
        "",
        "disk.img",
        "disk.img?wcache=",
        "/dev/sda?wcache=&wcache_read=1",
        "jtp://user:pw@host:6686/data/x.img?wcache=",
        "caf\xc3\xa9 \xe2\x82\xac.img",  // UTF-8 bytes
        std::string(3000, 'n'),
    };
    const std::vector<std::string> expect = jt_test::jti_peer_names(names);
    ASSERT_EQ(expect.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        char out[64];
        ASSERT_EQ(jti_default_cache_name(names[i].c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(out, expect[i]) << names[i].substr(0, 40);
        // Lower-case hexadecimal without leading zeros.
        EXPECT_EQ(std::string(out).find_first_of("ABCDEF"), std::string::npos);
    }
    char small[8];
    EXPECT_EQ(jti_default_cache_name("disk.img", small, sizeof(small)), -1);
}

TEST(JtiNames, ProjectPathTakesTheExtensionFromTheFileNameOnly) {
    struct Case {
        const char *cache;
        const char *project;
    };
    const Case cases[] = {
        {"c.cache", "c.jti"},
        {"abc", "abc.jti"},
        {"/home/u/.cache/abc", "/home/u/.cache/abc.jti"},  // not /home/u/.jti
        {"/home/u/.cache/abc.cache", "/home/u/.cache/abc.jti"},
        {"d.x/y.z.cache", "d.x/y.z.jti"},
        {"/a.b/c", "/a.b/c.jti"},
    };
    for (const Case &c : cases) {
        char out[4096];
        ASSERT_EQ(jti_proj_path(c.cache, out, sizeof(out)), 0) << c.cache;
        EXPECT_STREQ(out, c.project) << c.cache;
    }
    char small[6];
    EXPECT_EQ(jti_proj_path("abc.cache", small, sizeof(small)), -1);
}

// The project's text and the values the configuration library reads back from it.
TEST(JtiProject, ValuesAreQuotedWhereTheIniWouldCutThem) {
    struct Case {
        const char *raw;
        const char *cache;
        const char *raw_line;  // as written
        const char *cache_line;
    };
    const Case cases[] = {
        {"/data/disk.img", "c.cache", "raw_file=/data/disk.img", "cache_file=c.cache"},
        {"/data/my disk.img", "my c.cache", "raw_file=\"/data/my disk.img\"",
         "cache_file=\"my c.cache\""},
        {"/data/a#b.img", "c;1.cache", "raw_file=\"/data/a#b.img\"", "cache_file=\"c;1.cache\""},
        {"x.img?flags=rw&sector_size=4096", "c.cache", "raw_file=x.img?flags=rw&sector_size=4096",
         "cache_file=c.cache"},
        {"/data/tab\there", "c.cache", "raw_file=/data/tab\there", "cache_file=c.cache"},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        const std::string proj = dir / "p.jti";
        const std::string cache = dir / c.cache;
        ASSERT_EQ(jti_create_wcache_proj(proj.c_str(), c.raw, cache.c_str(), nullptr), 0) << c.raw;
        const std::string text = read_file(proj);
        EXPECT_EQ(text, std::string("[base]\ntype=cache_wfile\n\n[cache_wfile]\n") + c.raw_line +
                            "\n" + c.cache_line + "\n");
        c_ptr<conf_handle, conf_unload> conf(conf_load(proj.c_str()));
        ASSERT_TRUE(conf);
        EXPECT_STREQ(conf_get_str(conf.get(), "cache_wfile", "raw_file", ""), c.raw);
        EXPECT_STREQ(conf_get_str(conf.get(), "cache_wfile", "cache_file", ""), c.cache);
    }
}

TEST(JtiProject, IsTheOwnersAloneAndNamesOnlyWhatReadsBackTheSame) {
    ScratchDir dir;
    const std::string proj = dir / "sub/p.jti";
    const std::string raw = "jtp://user:pass@127.0.0.1/data/x.img";
    ASSERT_EQ(jti_create_wcache_proj(proj.c_str(), raw.c_str(), (dir / "sub/c.cache").c_str(), nullptr), 0);
    EXPECT_EQ(jt_test::file_mode(proj), 0600);
    // An older project readable by others becomes the owner's alone when rewritten.
    const std::string old = dir / "old.jti";
    write_file(old, "x");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_EQ(jti_create_wcache_proj(old.c_str(), raw.c_str(), "/elsewhere/c.cache", nullptr), 0);
    EXPECT_EQ(jt_test::file_mode(old), 0600);
    EXPECT_NE(read_file(old).find("cache_file=/elsewhere/c.cache\n"), std::string::npos);
    // A line break would add a line of its own; a quote inside a blank value would cut it.
    const std::string before = read_file(old);
    for (const char *bad : {"x.img\n[base]\ntype=other", "\"a b\" c"}) {
        errno = 0;
        EXPECT_EQ(jti_create_wcache_proj(old.c_str(), bad, "c.cache", nullptr), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(read_file(old), before);
    }
}

class JtiOpen : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(bd_init(), 0); }

    jt_test::ScopedLogLevel quiet_{LOG2_WARN};
    jt_test::EnvVar no_cache_dir_{"JT_CACHE", nullptr};
    ScratchDir dir_;
};

TEST_F(JtiOpen, ProjectsThatCannotBeOpened) {
    write_file(dir_ / "src.img", std::string(4096, 's'));
    struct Case {
        const char *name;
        const char *text;  // null: no file
        int32_t code;
        const char *message;
    };
    const Case cases[] = {
        {"other type", "[base]\ntype=cache_rfile\n[cache_wfile]\nraw_file=src.img\n",
         VERR_INVALID_PARAMETER, "Unsupported type=[cache_rfile]"},
        {"no type", "[cache_wfile]\nraw_file=src.img\n", VERR_INVALID_PARAMETER,
         "Unsupported type=[]"},
        {"names itself", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=p.jti\n",
         VERR_INVALID_PARAMETER, "nested deeper than"},
        {"names itself through a query overlay",
         "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=\"p.jti?wcache=memory\"\n",
         VERR_INVALID_PARAMETER, "nested deeper than"},
        {"no project", nullptr, 0, "conf_load ["},
    };
    for (const Case &c : cases) {
        const std::string proj = dir_ / "p.jti";
        ::unlink(proj.c_str());
        if (c.text) write_file(proj, c.text);
        pl_error err{};
        jti_handle *h =
            jti_open(proj.c_str(), OS_FILE_O_RDWR | BD_OPEN_PROBE, nullptr, &err, proj.c_str());
        EXPECT_EQ(h, nullptr) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(err.code, c.code) << c.name << ": " << err.message;
        }
        EXPECT_NE(err.code, 0) << c.name;
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos)
            << c.name << ": " << err.message;
    }
}

// A project may come from anywhere: every name in it that reaches out of its own folder (a
// path elsewhere, one that climbs out, a URL) is said where a run shows it by default, before
// anything is opened by it; a URL's login is not shown. Names inside the folder pass quietly.
TEST_F(JtiOpen, NamesOutsideTheProjectsFolderAreSaidBeforeUse) {
    const std::string folder = dir_ / "proj";
    const std::string proj = folder + "/p.jti";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(folder + "/in.raw", std::string(8192, 'i'));
    write_file(dir_ / "secret.raw", std::string(8192, 's'));
    const std::string url = "http://ann:letmein@127.0.0.1:1/disk.raw";
    struct Case {
        const char *name;
        std::string raw, cache;
        std::string told;  // "" when nothing is said
        bool opens;
    };
    const Case kCases[] = {
        {"inside", "in.raw", "sub/c.cache", "", true},
        {"inside, named absolutely", folder + "/in.raw", folder + "/c2.cache", "", true},
        {"memory cache", "in.raw", "memory", "", true},
        {"source climbing out", "../secret.raw", "memory",
         "names raw_file [" + folder + "/../secret.raw]", true},
        {"source elsewhere", dir_ / "secret.raw", "memory",
         "names raw_file [" + dir_ / "secret.raw]", true},
        {"source a URL", url, "memory", "names raw_file [http://user:pwd@127.0.0.1:1/disk.raw",
         false},
        {"cache elsewhere", "in.raw", dir_ / "other/x.cache",
         "names cache_file [" + dir_ / "other/x.cache]", true},
        {"cache climbing out", "in.raw", "../y.cache",
         "names cache_file [" + folder + "/../y.cache]", true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        write_file(proj, "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + c.raw +
                             "\ncache_file=" + c.cache + "\n");
        jt_test::LogCapture log;
        pl_error err{};
        jti_handle *h =
            jti_open(proj.c_str(), OS_FILE_O_RDWR | BD_OPEN_PROBE, nullptr, &err, proj.c_str());
        EXPECT_EQ(h != nullptr, c.opens) << err.message;
        if (h) {
            h->type->close(h->cache);
            os_free(h);
        }
        const std::string prefix = "project [" + proj + "] ";
        if (c.told.empty()) {
            EXPECT_FALSE(log.has(LOG2_ERR, "outside its folder")) << log.dump();
            continue;
        }
        EXPECT_TRUE(log.has(LOG2_ERR, prefix + c.told)) << log.dump();
        EXPECT_TRUE(log.has(LOG2_ERR, "outside its folder [" + folder + "/]")) << log.dump();
        EXPECT_FALSE(log.has(LOG2_ERR, "letmein")) << log.dump();
        // Said before it is used: ahead of the open of the source, or of the cache file.
        const bool raw = c.told.find("raw_file") != std::string::npos;
        size_t told = 0, used = 0;
        const auto &lines = log.lines();
        while (told < lines.size() && lines[told].text.find(c.told) == std::string::npos) ++told;
        while (used < lines.size() &&
               lines[used].text.find(raw ? "bd_open2s url=" : "cache_file_real=") ==
                   std::string::npos &&
               lines[used].text.find(raw ? "2_vol_start=" : "cache_file_real=") ==
                   std::string::npos)
            ++used;
        EXPECT_LT(told, used) << log.dump();
    }
}

// A cache file is only ever created where nothing stands: a project naming a link as its
// cache makes nothing at the link's target and writes nothing there.
TEST_F(JtiOpen, AProjectsCacheIsCreatedOnlyWhereNothingStands) {
    write_file(dir_ / "in.raw", std::string(8192, 'i'));
    const std::string proj = dir_ / "p.jti";
    write_file(proj,
               "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=in.raw\ncache_file=c.cache\n");
    const std::string target = dir_ / "made-elsewhere";
    ASSERT_EQ(symlink(target.c_str(), (dir_ / "c.cache").c_str()), 0);
    pl_error err{};
    EXPECT_EQ(jti_open(proj.c_str(), OS_FILE_O_RDWR | BD_OPEN_PROBE, nullptr, &err, proj.c_str()),
              nullptr);
    EXPECT_NE(err.code, 0);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing made where the link points";
}

// The handle of an overlay opened through jti_open, closed with it.
struct Overlay {
    Overlay(const std::string &name, uint32_t flags) {
        h = jti_open(name.c_str(), flags | BD_OPEN_PROBE, nullptr, &err, name.c_str());
    }
    ~Overlay() {
        if (!h) return;
        h->type->close(h->cache);
        os_free(h);
    }
    Overlay(const Overlay &) = delete;
    Overlay &operator=(const Overlay &) = delete;
    std::string read(size_t len) const {
        std::string out(len, '\0');
        const int64_t n = h->type->pread(h->cache, out.data(), len, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    pl_error err{};
    jti_handle *h = nullptr;
};

// A cache belongs to the base its project names. Over another base of the same size it is
// refused, by a write open and a read open alike, with both bases named; over a base of
// another size it fails on the size; neither refusal changes the cache or its project. A base
// reached through another name of the same file is the same base. A cache whose project is
// gone names no base and is refused, and a project naming another cache's base does not take
// that cache over. The project opens the overlay as it was all along.
TEST_F(JtiOpen, ACacheIsTiedToItsBase) {
    const std::string a = dir_ / "a.img", b = dir_ / "b.img", s = dir_ / "s.img";
    const std::string a_bytes = jt_test::random_string(2 << 20, 31);
    write_file(a, a_bytes);
    write_file(b, jt_test::random_string(2 << 20, 32));
    write_file(s, jt_test::random_string(3 << 20, 33));
    ASSERT_EQ(symlink(a.c_str(), (dir_ / "a-link.img").c_str()), 0);
    const std::string cache = dir_ / "c.cache", proj = dir_ / "c.jti";
    std::string expect = a_bytes;
    expect.replace(0, 5, "HELLO");
    {
        Overlay w(a + "?wcache=" + cache, OS_FILE_O_RDWR);
        ASSERT_TRUE(w.h) << w.err.message;
        std::string first = a_bytes.substr(0, 512);
        first.replace(0, 5, "HELLO");
        ASSERT_EQ(w.h->type->pwrite(w.h->cache, first.data(), first.size(), 0), 512);
    }
    const std::string cache_bytes = read_file(cache), proj_text = read_file(proj);
    ASSERT_NE(proj_text.find("raw_file=" + a + "\n"), std::string::npos) << proj_text;
    struct Case {
        const char *name;
        std::string dev;
        uint32_t flags;
        int32_t code;      // 0: opens
        std::string said;  // in the refusal
    };
    const Case kCases[] = {
        {"another base, writing", b + "?wcache=" + cache, OS_FILE_O_RDWR, VERR_VERSION_MISMATCH,
         "[" + cache + "] belongs to the base [" + a + "] (its project [" + proj +
             "] names it), not to [" + b + "]"},
        {"another base, reading", b + "?wcache=" + cache, OS_FILE_O_RDONLY, VERR_VERSION_MISMATCH,
         "belongs to the base [" + a + "]"},
        {"a base of another size, reading", s + "?wcache=" + cache, OS_FILE_O_RDONLY,
         VERR_VERSION_MISMATCH, "[" + cache + "] mismatch file_size"},
        {"the base through a link", dir_ / "a-link.img?wcache=" + cache, OS_FILE_O_RDONLY, 0, ""},
        {"the project", proj, OS_FILE_O_RDONLY, 0, ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Overlay o(c.dev, c.flags);
        if (c.code == 0) {
            ASSERT_TRUE(o.h) << o.err.message;
            EXPECT_TRUE(o.read(expect.size()) == expect);
        } else {
            EXPECT_FALSE(o.h);
            EXPECT_EQ(o.err.code, c.code) << o.err.message;
            EXPECT_NE(std::string(o.err.message).find(c.said), std::string::npos) << o.err.message;
        }
        EXPECT_TRUE(read_file(cache) == cache_bytes);
        EXPECT_EQ(read_file(proj), proj_text);
    }
    // Another project naming b over this cache.
    write_file(dir_ / "d.jti",
               "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=b.img\ncache_file=c.cache\n");
    {
        Overlay o(dir_ / "d.jti", OS_FILE_O_RDWR);
        EXPECT_FALSE(o.h);
        EXPECT_NE(std::string(o.err.message).find("belongs to the base [" + a + "]"),
                  std::string::npos)
            << o.err.message;
    }
    ASSERT_EQ(::unlink(proj.c_str()), 0);
    {
        Overlay o(a + "?wcache=" + cache, OS_FILE_O_RDWR);
        EXPECT_FALSE(o.h);
        EXPECT_NE(std::string(o.err.message)
                      .find("[" + cache + "] names no base: its project [" + proj + "] is missing"),
                  std::string::npos)
            << o.err.message;
    }
    EXPECT_TRUE(read_file(cache) == cache_bytes);
}

TEST_F(JtiOpen, TwoProjectsNamingEachOtherEndWithAnError) {
    write_file(dir_ / "a.jti", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=b.jti\n");
    write_file(dir_ / "b.jti", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=a.jti\n");
    pl_error err{};
    const std::string a = dir_ / "a.jti";
    EXPECT_EQ(jti_open(a.c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err, a.c_str()),
              nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_NE(std::string(err.message).find("nested deeper than"), std::string::npos)
        << err.message;
    // Nothing was cached: projects name no cache file here, so none was made beside them.
    std::string listing;
    jt_test::run_cmd("ls -A " + dir_.path(), &listing);
    EXPECT_EQ(listing, "a.jti\nb.jti\n");
}

TEST_F(JtiOpen, ProjectsNestedWithinTheBoundOpen) {
    // A chain of projects, each the source of the next, down to the plain file.
    const std::string data(8192, 'n');
    write_file(dir_ / "src.img", data);
    std::string below = "src.img";
    for (int i = 0; i < JTI_MAX_NESTING; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jti";
        write_file(dir_ / name, "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + below +
                                    "\ncache_file=memory\n");
        below = name;
    }
    const std::string top = dir_ / below;
    pl_error err{};
    jti_handle *h =
        jti_open(top.c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &err, top.c_str());
    ASSERT_NE(h, nullptr) << err.message;
    std::string out(data.size(), '\0');
    EXPECT_EQ(h->type->pread(h->cache, out.data(), out.size(), 0), 8192);
    EXPECT_EQ(out, data);
    h->type->close(h->cache);
    os_free(h);
}

// The copy engine opens devices on its worker, whose stack is the platform's default: opens
// that go down to the bound and fail there must fit in it.
TEST_F(JtiOpen, NestingEndsWithinAWorkersStack) {
    write_file(dir_ / "src.img", std::string(4096, 's'));
    write_file(dir_ / "self.jti", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.jti\n");
    struct Run {
        std::string name;
        pl_error err{};
        jti_handle *h = nullptr;
    } run{dir_ / "self.jti"};
    auto fn = [](void *arg) -> void * {
        auto *r = static_cast<Run *>(arg);
        r->h = jti_open(r->name.c_str(), OS_FILE_O_RDONLY | BD_OPEN_PROBE, nullptr, &r->err,
                        r->name.c_str());
        return nullptr;
    };
    os_thread *t = os_thread_init2("jti_nest", fn, &run, OS_THREAD_STACK_DEFAULT, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_exit(t);
    EXPECT_EQ(run.h, nullptr);
    EXPECT_EQ(run.err.code, VERR_INVALID_PARAMETER) << run.err.message;
}

}  // namespace
