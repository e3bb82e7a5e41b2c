// The "jti" driver through the block layer: overlays laid by a "wcache" item or a project,
// checked against an independent model and reader; default and relative cache names; the
// project beside a cache; enciphered sources; what the driver reports and which names it takes.
#include "libblock/bd_jti.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/env_var.h"
#include "support/file_fixture.h"
#include "support/jti_peer.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/peer_run.h"

namespace {

using jt_test::first_word;
using jt_test::peer_output;
using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

using dev_ptr = c_ptr<bd_dev, bd_close>;

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kRead = OS_FILE_O_RDONLY | BD_OPEN_PROBE;
constexpr uint32_t kRw = OS_FILE_O_RDWR | BD_OPEN_PROBE;
constexpr const char *kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

struct Opened {
    dev_ptr dev;
    pl_error err{};
};

Opened open_dev(const std::string &name, uint32_t flags) {
    Opened o;
    o.dev.reset(bd_open2s(name.c_str(), flags, nullptr, &o.err));
    return o;
}

std::string read_all(bd_dev *dev, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    const int64_t n = bd_pread(dev, out.data(), out.size(), 0);
    EXPECT_EQ(n, size) << bd_last_errstr(dev);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Restores the working directory at the end of a test.
class Cwd {
  public:
    explicit Cwd(const std::string &dir) {
        if (!::getcwd(old_, sizeof(old_))) old_[0] = '\0';
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~Cwd() { EXPECT_EQ(::chdir(old_), 0); }
    Cwd(const Cwd &) = delete;
    Cwd &operator=(const Cwd &) = delete;

  private:
    char old_[PATH_MAX];
};

class JtiDriver : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(bd_init(), 0); }

    std::string make_source(size_t size, uint32_t seed = 1) {
        source_ = jt_test::random_string(size, seed);
        write_file(dir_ / "src.img", source_);
        return dir_ / "src.img";
    }
    std::string listing(const std::string &dir) {
        std::string out;
        jt_test::run_cmd("cd '" + dir + "' && find . -mindepth 1 | sort", &out);
        return out;
    }
    // The bytes the independent cipher makes of plain at device offset 0.
    std::string encipher(const std::string &plain) {
        write_file(dir_ / "xts.in", plain);
        const auto r = jt_test::run_cmd(
            "/usr/bin/python3",
            {JT_SOURCE_DIR "/tests/support/xts_ref.py", kKeyHex, dir_ / "xts.in", dir_ / "xts.out"},
            {}, "enc 0 " + std::to_string(plain.size()) + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir_ / "xts.out");
    }

    jt_test::ScopedLogLevel quiet_{LOG2_WARN};
    jt_test::EnvVar cache_dir_{"JT_CACHE", nullptr};
    ScratchDir dir_;
    std::string source_;
};

// Random sector-aligned patches through the driver: the overlay shows the source with the
// patches (the model), the cache file rebuilds the same view (the independent reader), the
// project alone reopens it, and the source is never written.
TEST_F(JtiDriver, OverlayMatchesTheModelAndTheCacheLayout) {
    const int64_t size = 6 * kMiB + 1536;
    const std::string src = make_source(static_cast<size_t>(size));
    const std::string before = first_word(peer_output("sha256sum '" + src + "'"));
    jt_test::EnvVar cache_dir("JT_CACHE", dir_ / "cachedir");

    std::mt19937 rng(2024);
    std::vector<jt_test::JtiPatch> patches;
    for (int i = 0; i < 40; ++i) {
        const int64_t sectors = size / 512;
        const int64_t first = std::uniform_int_distribution<int64_t>(0, sectors - 1)(rng);
        // Mostly small patches, some across several blocks.
        const int64_t max_len = (i % 5 == 0) ? 3 * kMiB / 512 : 64;
        const int64_t count = std::min<int64_t>(
            std::uniform_int_distribution<int64_t>(1, max_len)(rng), sectors - first);
        patches.push_back({first * 512, jt_test::random_string(count * 512, 100 + i)});
    }
    const std::string model = jt_test::jti_peer_model(src, patches, dir_ / "model");

    for (const char *cache : {"c.cache", "memory"}) {
        SCOPED_TRACE(cache);
        {
            Opened o = open_dev(src + "?wcache=" + cache, kRw);
            ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
            EXPECT_EQ(bd_fsize(o.dev.get()), size);
            for (const auto &p : patches)
                ASSERT_EQ(bd_pwrite(o.dev.get(), p.bytes.data(), p.bytes.size(), p.offset),
                          static_cast<int64_t>(p.bytes.size()))
                    << p.offset << ": " << bd_last_errstr(o.dev.get());
            EXPECT_EQ(read_all(o.dev.get(), size), model);
            EXPECT_EQ(bd_sync(o.dev.get()), 0);
        }
        EXPECT_EQ(first_word(peer_output("sha256sum '" + src + "'")), before);
    }
    // "memory" left nothing behind; the file cache its cache and its project.
    EXPECT_EQ(listing(dir_ / "cachedir"), "./c.cache\n./c.jti\n");
    EXPECT_EQ(jt_test::jti_peer_view(dir_ / "cachedir/c.cache", src, dir_ / "view"), model);
    EXPECT_EQ(jt_test::file_mode(dir_ / "cachedir/c.jti"), 0600);
    EXPECT_EQ(
        read_file(dir_ / "cachedir/c.jti"),
        "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + src + "\ncache_file=c.cache\n");

    Opened again = open_dev(dir_ / "cachedir/c.jti", kRead);
    ASSERT_TRUE(again.dev) << errp_get_str(&again.err);
    EXPECT_EQ(read_all(again.dev.get(), size), model);
}

TEST_F(JtiDriver, DefaultCacheNameIsTheCrc32OfTheCallersName) {
    const std::string src = make_source(2 * kMiB);
    jt_test::EnvVar cache_dir("JT_CACHE", dir_ / "cachedir");
    const std::string name = src + "?wcache=";
    const std::string file = jt_test::jti_peer_names({name}).at(0);
    {
        Opened o = open_dev(name, kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        ASSERT_EQ(bd_pwrite(o.dev.get(), std::string(512, 'd').data(), 512, kMiB), 512);
    }
    EXPECT_EQ(listing(dir_ / "cachedir"),
              "./" + file + "\n./" + file.substr(0, file.size() - 6) + ".jti\n");
    // The same name finds the same cache.
    Opened o = open_dev(name, kRead);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    std::string expect = source_;
    expect.replace(kMiB, 512, std::string(512, 'd'));
    EXPECT_EQ(read_all(o.dev.get(), 2 * kMiB), expect);
    // The layer's answer needs no device.
    char out[64] = "";
    bd_cache_name_arg arg{name.c_str(), out, sizeof(out)};
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &arg, sizeof(arg)), 0);
    EXPECT_EQ(out, file);
}

TEST_F(JtiDriver, ProjectLiesBesideItsCacheAndReopensFromAnywhere) {
    const std::string src = make_source(kMiB + 4096);
    {
        // A relative name and no cache directory: the current directory.
        Cwd cwd(dir_.path());
        Opened o = open_dev("src.img?wcache=rel.cache", kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        ASSERT_EQ(bd_pwrite(o.dev.get(), std::string(4096, 'r').data(), 4096, kMiB), 4096);
    }
    EXPECT_EQ(jt_test::file_mode(dir_ / "rel.cache") >= 0, true);
    {
        // A cache directory whose own name holds a dot: the project goes beside the cache.
        jt_test::EnvVar cache_dir("JT_CACHE", dir_ / "home/.cache");
        Cwd cwd(dir_.path());
        Opened o = open_dev("src.img?wcache=abc", kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        ASSERT_EQ(bd_pwrite(o.dev.get(), std::string(4096, 'a').data(), 4096, 0), 4096);
    }
    EXPECT_EQ(listing(dir_ / "home"), "./.cache\n./.cache/abc\n./.cache/abc.jti\n");
    std::string expect = source_;
    expect.replace(kMiB, 4096, std::string(4096, 'r'));
    // The projects name the source by its full path, so they open from another directory.
    Cwd cwd("/");
    Opened rel = open_dev(dir_ / "rel.jti", kRead);
    ASSERT_TRUE(rel.dev) << errp_get_str(&rel.err);
    EXPECT_EQ(read_all(rel.dev.get(), kMiB + 4096), expect);
    Opened abc = open_dev(dir_ / "home/.cache/abc.jti", kRead);
    ASSERT_TRUE(abc.dev) << errp_get_str(&abc.err);
    EXPECT_EQ(read_all(abc.dev.get(), 4096), std::string(4096, 'a'));
}

// A source enciphered sector by sector: the overlay deciphers once, the cache keeps what the
// source keeps (ciphertext), and the project reopens with the key on its own name only.
TEST_F(JtiDriver, EncipheredSourceIsDecipheredOnce) {
    const std::string plain = jt_test::random_string(3 * kMiB, 5);
    const std::string src = dir_ / "enc.img";
    write_file(src, encipher(plain));
    const std::string key = std::string("alg=aes&key=") + kKeyHex;
    const std::string cache = dir_ / "e.cache";
    std::string expect = plain;
    {
        Opened o = open_dev(src + "?" + key + "&wcache=" + cache, kRw);
        ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
        EXPECT_EQ(read_all(o.dev.get(), 3 * kMiB), plain);
        for (const jt_test::JtiPatch &p : {jt_test::JtiPatch{512, std::string(1024, 'p')},
                                           jt_test::JtiPatch{2 * kMiB, std::string(kMiB, 'q')}}) {
            ASSERT_EQ(bd_pwrite(o.dev.get(), p.bytes.data(), p.bytes.size(), p.offset),
                      static_cast<int64_t>(p.bytes.size()))
                << bd_last_errstr(o.dev.get());
            expect.replace(p.offset, p.bytes.size(), p.bytes);
        }
        EXPECT_EQ(read_all(o.dev.get(), 3 * kMiB), expect);
    }
    // Blocks in the cache are enciphered as the source's are.
    EXPECT_EQ(jt_test::jti_peer_view(cache, src, dir_ / "view"), encipher(expect));
    const std::string proj = read_file(dir_ / "e.jti");
    EXPECT_EQ(proj.find("key="), std::string::npos) << proj;
    EXPECT_EQ(proj.find("alg="), std::string::npos) << proj;

    Opened with_key = open_dev(dir_ / "e.jti?" + key, kRead);
    ASSERT_TRUE(with_key.dev) << errp_get_str(&with_key.err);
    EXPECT_EQ(read_all(with_key.dev.get(), 3 * kMiB), expect);

    // A hand-written project whose source carries the key, opened through a name without it,
    // deciphers at the source.
    write_file(dir_ / "hand.jti", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=enc.img?" +
                                      key + "\ncache_file=memory\n");
    Opened hand = open_dev(dir_ / "hand.jti", kRead);
    ASSERT_TRUE(hand.dev) << errp_get_str(&hand.err);
    EXPECT_EQ(read_all(hand.dev.get(), 3 * kMiB), plain);
}

TEST_F(JtiDriver, ReportsAFixedSizeDeviceOfTypeJti) {
    const std::string src = make_source(kMiB + 512);
    Opened o = open_dev(src + "?wcache=memory", kRw);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    EXPECT_EQ(bd_dev_drv_type(o.dev.get()), BD_DRV_JTI);
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(o.dev.get(), BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, 6);
    EXPECT_STREQ(info.text, "bd_type=jti");
    EXPECT_EQ(info.size, kMiB + 512);
    bd_dev_info dev_info{};
    ASSERT_EQ(bd_ioctl(o.dev.get(), GET_DEV_INFO, &dev_info, sizeof(dev_info)), 0);
    EXPECT_STREQ(dev_info.kind, "jti");
    EXPECT_EQ(dev_info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(dev_info.sector_size, 512);
    // Writes stop at the source's size, as on any fixed device.
    const std::string big(4096, 'b');
    EXPECT_EQ(bd_pwrite(o.dev.get(), big.data(), big.size(), kMiB), 512);
    // Sync has nothing to flush in memory; a size cannot be set.
    EXPECT_EQ(bd_sync(o.dev.get()), 0);
    EXPECT_LT(bd_truncate(o.dev.get(), 4096), 0);
}

TEST_F(JtiDriver, TakesQueryOverlaysAndLocalProjects) {
    struct Case {
        const char *name;
        bool taken;
    };
    const Case cases[] = {
        {"a.img?wcache=c.cache", true},
        {"a.img?wcache=", true},
        {"a.img?flags=rw&wcache=memory", true},
        {"jtp://host/x.img?wcache=c", true},  // any device
        {"/d/p.jti", true},
        {"/d/P.JTI", true},
        {"/d/p.jti?alg=aes&key=00", true},
        {"wcache=c", false},  // a plain file of that name
        {"a.img?wcache", false},
        {"a.img?wcache_read=1", false},
        {"/d/p.jti.bak", false},
        {"jtp://host/p.jti", false},  // a project is a local file
        {"/d/a.jtz", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bdrv_jti_probe(c.name, kRead, nullptr) == 0, c.taken) << c.name;
        EXPECT_EQ(bd_get_drv_type(c.name) == BD_DRV_JTI, c.taken) << c.name;
    }
}

TEST_F(JtiDriver, WindowItemsApplyToTheOverlayNotToItsSource) {
    const std::string src = make_source(2 * kMiB);
    Opened o = open_dev(src + "?wcache=memory&sector_off=8", kRw);
    ASSERT_TRUE(o.dev) << errp_get_str(&o.err);
    EXPECT_EQ(bd_fsize(o.dev.get()), 2 * kMiB - 4096);
    std::string head(4096, '\0');
    ASSERT_EQ(bd_pread(o.dev.get(), head.data(), head.size(), 0), 4096);
    EXPECT_EQ(head, source_.substr(4096, 4096));
}

// Names reach the logs only masked: a key in a project's source or a password in a URL.
TEST_F(JtiDriver, LogsShowNamesMasked) {
    const std::string plain = jt_test::random_string(kMiB, 9);
    write_file(dir_ / "enc.img", encipher(plain));
    const std::string secret_pw = "s3cretpw";
    write_file(dir_ / "k.jti", std::string("[base]\ntype=cache_wfile\n[cache_wfile]\n") +
                                   "raw_file=enc.img?alg=aes&key=" + kKeyHex +
                                   "\ncache_file=memory\n");
    write_file(dir_ / "pw.jti", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=ftp://user:" +
                                    secret_pw + "@127.0.0.1:1/none.img\ncache_file=memory\n");
    jt_test::ScopedLogLevel debug(LOG2_DBG);
    jt_test::LogCapture log;
    {
        Opened ok = open_dev(dir_ / "k.jti?wcache_read=0", kRead);
        ASSERT_TRUE(ok.dev) << errp_get_str(&ok.err);
        EXPECT_EQ(read_all(ok.dev.get(), kMiB), plain);
        Opened bad = open_dev(dir_ / "pw.jti", kRead);
        EXPECT_FALSE(bad.dev);
    }
    int jti_lines = 0;
    for (const auto &l : log.lines()) {
        if (l.tag != "jti") continue;
        ++jti_lines;
        EXPECT_EQ(l.text.find(kKeyHex), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find(secret_pw), std::string::npos) << l.text;
    }
    EXPECT_TRUE(log.has(LOG2_DBG, "raw_file=[")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "url=[")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_ERR, "bd_open2s url=")) << log.dump();
    EXPECT_GT(jti_lines, 0);
}

}  // namespace
