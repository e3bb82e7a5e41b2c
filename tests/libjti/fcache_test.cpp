// The write cache itself: copy-on-write of whole blocks, reads from cache and source, read
// caching, the cache file's layout as an independent reader sees it, and cache files that do
// not fit the layout or the source.
#include "libjti/fcache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libjti/libjti.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file_flag.h"
#include "support/env_var.h"
#include "support/fault_bd.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/jti_peer.h"
#include "support/log_level.h"

namespace {

using jt_test::read_file;
using jt_test::ScratchDir;
using jt_test::write_file;

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kRead = OS_FILE_O_RDONLY;
constexpr uint32_t kRw = OS_FILE_O_RDWR;

// One cache opened as a device query would open it: the source's name with a "wcache" item.
class Cache {
  public:
    Cache(const std::string &source, const std::string &cache, uint32_t flags,
          uint8_t read_cache = 0, int64_t read_max = 0)
        : name_(source + "?wcache=" + cache), cache_name_(cache) {
        fcache_open_args a{};
        a.raw_file = name_.c_str();
        a.dev_name = name_.c_str();
        a.cache_file = cache_name_.c_str();
        a.proj_path = nullptr;
        a.proj_query = "";
        a.flags = flags;
        a.read_max = read_max;
        a.read_cache = read_cache;
        a.errp = err_.get();
        cache_.reset(libfcache_open(&a));
    }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    libfcache *get() const { return cache_.get(); }
    const pl_error &err() const { return *err_; }
    int64_t write(int64_t offset, const std::string &bytes) {
        return libfcache_pwrite(get(), bytes.data(), bytes.size(), offset);
    }
    std::string read(int64_t offset, size_t len, int64_t *result = nullptr) {
        std::string out(len, '\0');
        const int64_t n = libfcache_pread(get(), out.data(), len, offset);
        if (result) *result = n;
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    void close() { cache_.reset(); }

  private:
    std::unique_ptr<pl_error> err_ = std::make_unique<pl_error>();
    std::string name_;
    std::string cache_name_;
    c_ptr<libfcache, libfcache_close> cache_;
};

class Fcache : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(bd_init(), 0);
        ASSERT_TRUE(jt_test::fault_bd_install());
    }

    std::string make_source(size_t size, uint32_t seed = 1) {
        source_ = jt_test::random_string(size, seed);
        write_file(dir_ / "src.img", source_);
        return dir_ / "src.img";
    }
    int64_t file_size(const std::string &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string view(const std::string &cache, std::string *cached) {
        return jt_test::jti_peer_view(cache, dir_ / "src.img", dir_ / "view", cached);
    }

    jt_test::ScopedLogLevel quiet_{LOG2_WARN};
    jt_test::EnvVar no_cache_dir_{"JT_CACHE", nullptr};
    ScratchDir dir_;
    std::string source_;
};

TEST_F(Fcache, FirstWriteCopiesItsBlockFromTheSource) {
    const std::string src = make_source(5 * kMiB / 2);
    const std::string cache = dir_ / "c.cache";
    Cache c(src, cache, kRw);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    EXPECT_EQ(libfcache_size(c.get()), 5 * kMiB / 2);
    EXPECT_EQ(libfcache_sector_size(c.get()), 512);
    EXPECT_EQ(file_size(cache), 0);  // nothing on disk before the first write

    const std::string patch(512, '\xab');
    ASSERT_EQ(c.write(2 * kMiB + 512, patch), 512) << errp_get_str(&c.err());
    // Header, a table of three entries and one whole block slot for the half block of data.
    EXPECT_EQ(file_size(cache), 24 + 3 * 8 + kMiB);

    std::string expect = source_;
    expect.replace(2 * kMiB + 512, 512, patch);
    EXPECT_EQ(c.read(0, source_.size()), expect);
    // Reads that start inside a block and cross the cached one.
    EXPECT_EQ(c.read(2 * kMiB - 4096, 8192), expect.substr(2 * kMiB - 4096, 8192));
    c.close();

    std::string cached;
    EXPECT_EQ(view(cache, &cached), expect);
    EXPECT_EQ(cached, "2");
    EXPECT_EQ(read_file(src), source_);  // the source is never written
}

TEST_F(Fcache, WritesAcrossBlocksAndRewritesOfCachedBlocks) {
    const std::string src = make_source(4 * kMiB + 4096);
    const std::string cache = dir_ / "c.cache";
    Cache c(src, cache, kRw);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    std::string expect = source_;
    const std::vector<jt_test::JtiPatch> writes = {
        {kMiB - 1024, std::string(3 * kMiB, 'a')},  // three blocks, the middle two whole
        {4 * kMiB, std::string(4096, 'b')},         // the short last block, whole
        {kMiB + 512, std::string(1024, 'c')},       // into a block already cached
        {0, std::string(512, 'd')},                 // block 0 again
    };
    for (const auto &w : writes) {
        ASSERT_EQ(c.write(w.offset, w.bytes), static_cast<int64_t>(w.bytes.size()))
            << w.offset << ": " << errp_get_str(&c.err());
        expect.replace(w.offset, w.bytes.size(), w.bytes);
    }
    EXPECT_EQ(c.read(0, expect.size()), expect);
    c.close();
    std::string cached;
    EXPECT_EQ(view(cache, &cached), expect);
    EXPECT_EQ(cached, "0 1 2 3 4");
    EXPECT_EQ(file_size(cache), 24 + 5 * 8 + 5 * kMiB);
    // Reopened, the cache gives the same bytes.
    Cache again(src, cache, kRead);
    ASSERT_TRUE(again.get()) << errp_get_str(&again.err());
    EXPECT_EQ(again.read(0, expect.size()), expect);
}

// A piece of a sector (a copy from a pipe, a block size off the sector grid) is merged with
// the source's bytes around it, as a plain file takes it: in a block it is the first to write,
// across blocks, and in a block cached before, for a file cache and one in memory. A range
// outside the source fails, says so and changes nothing.
TEST_F(Fcache, PiecesOfSectorsMergeWithTheSourceAndRangesOutsideItChangeNothing) {
    const int64_t raw = 2 * kMiB + 1000;
    const std::string src = make_source(raw);
    const std::string caches[] = {dir_ / "c.cache", JTI_CACHE_MEMORY};
    for (const std::string &cache : caches) {
        SCOPED_TRACE(cache);
        Cache c(src, cache, kRw);
        ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
        struct Range {
            int64_t offset;
            size_t len;
        };
        const Range outside[] = {
            {-512, 512}, {raw - 512, 1024}, {raw, 1}, {INT64_MAX - 511, 512}, {3 * kMiB, 512},
        };
        for (const Range &r : outside) {
            EXPECT_EQ(c.write(r.offset, std::string(r.len, 'x')), -1) << r.offset << "+" << r.len;
            EXPECT_EQ(c.err().code, VERR_INVALID_PARAMETER);
            EXPECT_NE(std::string(c.err().message).find("outside the overlay's 2098152 bytes"),
                      std::string::npos)
                << c.err().message;
            int64_t n = 0;
            c.read(r.offset, r.len, &n);
            EXPECT_EQ(n, -1) << r.offset << "+" << r.len;
        }
        if (cache != JTI_CACHE_MEMORY) {
            EXPECT_EQ(file_size(cache), 0);
        }
        const Range pieces[] = {
            {100, 412},             // the first write into block 0, inside one sector's bytes
            {kMiB - 300, 600},      // across blocks 0 and 1, block 1 not cached yet
            {311296, 992},          // ends 32 bytes short of a sector
            {5, 1},                 // one byte of a cached block
            {2 * kMiB + 512, 488},  // the source's cut last sector, to its end
        };
        std::string expect = source_;
        uint8_t fill = 'a';
        for (const Range &r : pieces) {
            const std::string bytes(r.len, static_cast<char>(fill++));
            ASSERT_EQ(c.write(r.offset, bytes), static_cast<int64_t>(r.len))
                << r.offset << "+" << r.len << ": " << errp_get_str(&c.err());
            expect.replace(static_cast<size_t>(r.offset), r.len, bytes);
        }
        EXPECT_TRUE(c.read(0, expect.size()) == expect);
        EXPECT_TRUE(c.read(101, 3000) == expect.substr(101, 3000));
        EXPECT_TRUE(c.read(kMiB + 7, kMiB) == expect.substr(kMiB + 7, kMiB));
        if (cache == JTI_CACHE_MEMORY) continue;
        c.close();
        std::string cached;
        EXPECT_TRUE(view(cache, &cached) == expect);
        EXPECT_EQ(cached, "0 1 2");
    }
}

TEST_F(Fcache, ReopeningAfterTheSourceGrewFails) {
    const std::string src = make_source(kMiB);
    const std::string cache = dir_ / "c.cache";
    {
        Cache c(src, cache, kRw);
        ASSERT_EQ(c.write(0, std::string(512, 'w')), 512);
    }
    write_file(src, source_ + std::string(512, 'g'));
    Cache c(src, cache, kRw);
    EXPECT_FALSE(c.get());
    EXPECT_EQ(c.err().code, VERR_VERSION_MISMATCH);
    EXPECT_EQ(std::string(c.err().message), "[" + cache + "] mismatch file_size");
}

TEST_F(Fcache, ReadOnlyOpenWithoutCacheFileReadsTheSourceAndMakesNoFile) {
    const std::string src = make_source(3 * kMiB);
    const std::string cache = dir_ / "sub/c.cache";
    Cache c(src, cache, kRead, /*read_cache=*/1);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    EXPECT_EQ(c.read(0, source_.size()), source_);
    EXPECT_EQ(c.write(0, std::string(512, 'w')), -1);
    EXPECT_EQ(c.err().code, VERR_FILE_READ_ONLY);
    c.close();
    EXPECT_EQ(file_size(cache), -1);
}

// One writer per cache file: a second write open is refused with the cache named, before it
// reads or writes anything of it; reading opens are not held up. Once the first writer
// closed, a new one takes the cache.
TEST_F(Fcache, OneWriterPerCacheFile) {
    const std::string src = make_source(3 * kMiB);
    const std::string cache = dir_ / "c.cache";
    Cache first(src, cache, kRw);
    ASSERT_TRUE(first.get()) << errp_get_str(&first.err());
    ASSERT_EQ(first.write(kMiB, std::string(512, 'a')), 512);
    const std::string held = read_file(cache);
    {
        Cache second(src, cache, kRw);
        EXPECT_FALSE(second.get());
        EXPECT_EQ(second.err().code, VERR_RESOURCE_BUSY);
        EXPECT_EQ(std::string(second.err().message), cache + " is locked by another writer");
    }
    EXPECT_EQ(read_file(cache), held);
    {
        Cache reader(src, cache, kRead);
        ASSERT_TRUE(reader.get()) << errp_get_str(&reader.err());
        EXPECT_EQ(reader.read(kMiB, 512), std::string(512, 'a'));
    }
    first.close();
    Cache next(src, cache, kRw);
    EXPECT_TRUE(next.get()) << errp_get_str(&next.err());
}

// Cache files of names the user did not give (the default name, or a name put under
// JT_CACHE) are never opened through a link, and no cache file is ever created through one:
// a link planted in a shared cache directory cannot turn the cache's writes onto another
// file. A cache the user named himself is his to place behind a link.
TEST_F(Fcache, LinksWhereTheCacheGoes) {
    const std::string src = make_source(2 * kMiB);
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    jt_test::EnvVar cache_dir("JT_CACHE", shared);
    const std::string victim = dir_ / "victim";
    char def[64];
    ASSERT_EQ(jti_default_cache_name((src + "?wcache=").c_str(), def, sizeof(def)), 0);
    // A real cache of the source, for the link that the user names.
    {
        Cache c(src, dir_ / "real.cache", kRw);
        ASSERT_TRUE(c.get());
        ASSERT_EQ(c.write(0, std::string(512, 'r')), 512);
    }
    struct Case {
        const char *name;
        std::string cache;  // the "wcache" value
        std::string link;   // where the link stands
        std::string to;     // what it names
        uint32_t flags;
        bool opens;
    };
    const Case kCases[] = {
        {"default name, write", "", shared + "/" + def, victim, kRw, false},
        {"default name, read", "", shared + "/" + def, victim, kRead, false},
        {"relative name under JT_CACHE", "c.cache", shared + "/c.cache", victim, kRw, false},
        {"default name, dangling", "", shared + "/" + def, dir_ / "new1", kRw, false},
        {"named by the user, dangling", dir_ / "mine.cache", dir_ / "mine.cache", dir_ / "new2",
         kRw, false},
        {"named by the user, to a cache", dir_ / "mine.cache", dir_ / "mine.cache",
         dir_ / "real.cache", kRw, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "");  // an empty file would pass for a new cache
        ::unlink(c.link.c_str());
        ASSERT_EQ(symlink(c.to.c_str(), c.link.c_str()), 0);
        Cache opened(src, c.cache, c.flags);
        EXPECT_EQ(opened.get() != nullptr, c.opens) << errp_get_str(&opened.err());
        if (opened.get()) {
            EXPECT_EQ(opened.read(0, 512), std::string(512, 'r'));
            EXPECT_EQ(opened.write(512, std::string(512, 'w')), 512);
        }
        opened.close();
        EXPECT_EQ(read_file(victim), "");
        struct stat st;
        if (c.to != victim && !c.opens) {
            EXPECT_NE(lstat(c.to.c_str(), &st), 0) << "nothing made where the link points";
        }
        ::unlink(c.link.c_str());
    }
}

TEST_F(Fcache, ReadCachingStopsAtItsLimit) {
    struct Case {
        int64_t limit;
        const char *cached;
    };
    const Case cases[] = {
        {kMiB, "0"},  // the first block reaches the limit
        {kMiB + 1, "0 1"},
        {0, "0 1 2 3"},  // no limit
    };
    const std::string src = make_source(4 * kMiB);
    for (const Case &k : cases) {
        const std::string cache = dir_ / ("c" + std::to_string(k.limit) + ".cache");
        Cache c(src, cache, kRw, 1, k.limit);
        ASSERT_TRUE(c.get());
        EXPECT_EQ(c.read(0, source_.size()), source_);
        c.close();
        std::string cached;
        EXPECT_EQ(view(cache, &cached), source_);
        EXPECT_EQ(cached, k.cached) << k.limit;
    }
}

TEST_F(Fcache, MemoryCacheKeepsWritesAndLeavesNoFile) {
    const std::string src = make_source(2 * kMiB + 4096);
    Cache c(src, JTI_CACHE_MEMORY, kRw);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    std::string expect = source_;
    const std::vector<jt_test::JtiPatch> writes = {{4096, std::string(8192, 'm')},
                                                   {kMiB, std::string(kMiB, 'n')}};
    for (const auto &w : writes) {
        ASSERT_EQ(c.write(w.offset, w.bytes), static_cast<int64_t>(w.bytes.size()));
        expect.replace(w.offset, w.bytes.size(), w.bytes);
    }
    EXPECT_EQ(c.read(0, expect.size()), expect);
    EXPECT_EQ(libfcache_fsync(c.get()), 0);
    c.close();
    std::string listing;
    jt_test::run_cmd("ls -A " + dir_.path(), &listing);
    EXPECT_EQ(listing, "src.img\n");
}

TEST_F(Fcache, WholeBlockWritesNeedNoSourceAndFailedFillsCacheNothing) {
    // Reads of the source's block 1 fail: only writes that cover it whole can cache it.
    const std::string src = make_source(3 * kMiB);
    const std::string cache = dir_ / "c.cache";
    const std::string faulty = "fault://" + src + "?fail_read=" + std::to_string(kMiB + 4096);
    Cache c(faulty, cache, kRw);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    EXPECT_EQ(c.write(kMiB + 512, std::string(512, 'p')), -1);
    EXPECT_EQ(c.err().code, VERR_DEV_IO_ERROR);
    const std::string whole(kMiB, 'w');
    ASSERT_EQ(c.write(kMiB, whole), kMiB) << errp_get_str(&c.err());
    ASSERT_EQ(c.write(kMiB + 512, std::string(512, 'p')), 512);
    std::string expect = source_;
    expect.replace(kMiB, kMiB, whole);
    expect.replace(kMiB + 512, 512, std::string(512, 'p'));
    EXPECT_EQ(c.read(0, expect.size()), expect);
    c.close();
    std::string cached;
    EXPECT_EQ(view(cache, &cached), expect);
    EXPECT_EQ(cached, "1");
    // The failed fill took no slot: one block after the table.
    EXPECT_EQ(file_size(cache), 24 + 3 * 8 + kMiB);
}

TEST_F(Fcache, ACacheFileThatCannotGrowFailsTheWriteAndCachesNothing) {
    const std::string src = make_source(2 * kMiB);
    const std::string cache = dir_ / "c.cache";
    jt_test::FaultFile faults(dir_ / "c.");
    faults.fail_write_at(24 + 2 * 8, 4096);  // the first block's slot takes 4 KiB, no more
    Cache c(src, cache, kRw);
    ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
    // A block filled from the source, and blocks written whole.
    for (const size_t len : {size_t{4096}, size_t{2 * kMiB}}) {
        EXPECT_EQ(c.write(0, std::string(len, 'f')), -1) << len;
        EXPECT_EQ(c.err().code, VERR_DISK_FULL) << len;
    }
    EXPECT_EQ(c.read(0, source_.size()), source_);
    c.close();
    std::string cached;
    EXPECT_EQ(view(cache, &cached), source_);
    EXPECT_EQ(cached, "");
}

// Cache files are outside input: each of these must be refused at open, before any of it is
// trusted, and be left as it was.
TEST_F(Fcache, HostileCacheHeadersAreRefusedAtOpen) {
    const int64_t raw = 2 * kMiB + 4096;
    const std::string src = make_source(raw);
    const uint64_t end = 24 + 3 * 8;  // the table's end for 1 MiB blocks
    jt_test::JtiFile good;
    good.raw_size = raw;
    good.table = {0, 0, 0};
    good.tail = 2 * kMiB;
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        const char *fragment;
    };
    auto with = [&](auto change) {
        jt_test::JtiFile f = good;
        change(f);
        return f.bytes();
    };
    const Case cases[] = {
        {"short header", good.bytes().substr(0, 20), VERR_INVALID_FILE_HEAD, "invalid head"},
        {"bad magic", with([](auto &f) { f.magic = "JTIX"; }), VERR_INVALID_MAGIC, "invalid magic"},
        {"sector size 0", with([](auto &f) { f.sector_size = 0; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"sector size 520", with([](auto &f) { f.sector_size = 520; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"sector size 8192", with([](auto &f) { f.sector_size = 8192; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"block size 0", with([](auto &f) { f.block_size = 0; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"block below a sector", with([](auto &f) { f.block_size = 256; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"block not a power of two", with([](auto &f) { f.block_size = 3 * kMiB; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"block of 128 MiB", with([](auto &f) { f.block_size = 128 * kMiB; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"block of 4 GiB - 1", with([](auto &f) { f.block_size = 0xffffffffu; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"other source size", with([](auto &f) { f.raw_size += 512; }), VERR_VERSION_MISMATCH,
         "mismatch file_size"},
        {"table cut short", good.bytes().substr(0, 24 + 8), VERR_INVALID_FILE_HEAD,
         "invalid head_2"},
        {"entry in the header", with([](auto &f) { f.table[0] = 8; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"entry in the table", with([](auto &f) { f.table[1] = 24; }), VERR_INVALID_FILE_HEAD,
         "invalid head"},
        {"entry off the block grid", with([&](auto &f) { f.table[0] = end + 512; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"entry past the file", with([&](auto &f) { f.table[2] = end + 2 * kMiB; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"entry with no room for a block", with([&](auto &f) {
             f.table[0] = end + kMiB;
             f.tail = kMiB + 4096;
         }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"two entries alike", with([&](auto &f) {
             f.table = {end, 0, end};
         }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
        {"entry of 2^64 - 1", with([](auto &f) { f.table[1] = UINT64_MAX; }),
         VERR_INVALID_FILE_HEAD, "invalid head"},
    };
    for (const Case &k : cases) {
        const std::string cache = dir_ / "hostile.cache";
        write_file(cache, k.bytes);
        Cache c(src, cache, kRw);
        EXPECT_FALSE(c.get()) << k.name;
        EXPECT_EQ(c.err().code, k.code) << k.name << ": " << errp_get_str(&c.err());
        EXPECT_NE(std::string(c.err().message).find(k.fragment), std::string::npos)
            << k.name << ": " << c.err().message;
        EXPECT_EQ(read_file(cache), k.bytes) << k.name;
    }
}

TEST_F(Fcache, BigEndianCacheFilesAreReadAndWrittenInTheirOrder) {
    const int64_t raw = 2 * kMiB;
    const std::string src = make_source(raw);
    jt_test::JtiFile f;
    f.magic = "JTI1";
    f.sector_size = 4096;
    f.block_size = 512 * 1024;  // a block size other than the default
    f.raw_size = raw;
    f.table = {0, 24 + 4 * 8, 0, 0};
    f.tail = 512 * 1024;
    std::string bytes = f.bytes();
    const std::string block(512 * 1024, 'B');
    bytes.replace(24 + 4 * 8, block.size(), block);
    const std::string cache = dir_ / "be.cache";
    write_file(cache, bytes);
    ASSERT_EQ(chmod(cache.c_str(), 0600), 0);
    // The project that names the cache's base.
    ASSERT_EQ(jti_create_wcache_proj((dir_ / "be.jti").c_str(), src.c_str(), cache.c_str(), nullptr),
              0);
    std::string expect = source_;
    expect.replace(512 * 1024, block.size(), block);
    {
        Cache c(src, cache, kRw);
        ASSERT_TRUE(c.get()) << errp_get_str(&c.err());
        EXPECT_EQ(libfcache_sector_size(c.get()), 4096);
        EXPECT_EQ(c.read(0, expect.size()), expect);
        const std::string patch(4096, 'q');
        ASSERT_EQ(c.write(3 * 512 * 1024, patch), 4096);
        expect.replace(3 * 512 * 1024, patch.size(), patch);
        // Off the cache's own sector grid, merged with the block's bytes.
        ASSERT_EQ(c.write(512, std::string(512, 'z')), 512);
        expect.replace(512, 512, std::string(512, 'z'));
    }
    std::string cached;
    EXPECT_EQ(view(cache, &cached), expect);
    EXPECT_EQ(cached, "0 1 3");
}

}  // namespace
