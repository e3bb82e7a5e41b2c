// The jtz driver through its slots: the names it claims, a new image's parameters, reads and
// writes at offsets and at the current position, packed blocks passed through unchanged, the
// control codes, and inputs of gigabytes written at 10 and 100 MiB blocks read back like dd.
#include "libblock/bd_jtz.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libblock/bd_file.h"
#include "support/slot_dev.h"
#include "libjtz/jtz_test_util.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/hash/sha256.h"
#include "support/file_fixture.h"
#include "support/jtz_oracle.h"
#include "support/test_data.h"

namespace {

using jt_test::ScratchDir;
using FileDev = jt_test::SlotDev<bdrv_file_init>;

constexpr uint32_t kRead = OS_FILE_O_RDONLY;
constexpr uint32_t kCreate = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_TRUNC;
constexpr uint32_t kResume = OS_FILE_O_RDWR | OS_FILE_O_CREAT | OS_FILE_O_APPEND;
constexpr int64_t kMiB = 1 << 20;

// A JTZ device opened through the driver's slots with the layer's preset sector size.
struct JtzDev : jt_test::SlotDev<bdrv_jtz_init> {
    JtzDev() = default;
    JtzDev(const std::string &path, uint32_t flags) {
        dev->sector_size = 512;
        EXPECT_TRUE(open(path, flags)) << path << ": " << error();
    }
    bd_pack_info pack_info() {
        bd_pack_info pi{-1, -1, -1, -1};
        EXPECT_EQ(ioctl(BLOCK_GET_PACK_INFO, &pi, sizeof(pi)), 0);
        return pi;
    }
    int64_t set_pack_info(int32_t pack_type, int64_t block_len, int32_t sector_size = 512) {
        bd_pack_info pi{1, pack_type, sector_size, block_len};
        return ioctl(BLOCK_SET_PACK_INFO, &pi, sizeof(pi));
    }
    os_file_info drv_info() {
        os_file_info info{};
        EXPECT_EQ(ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        return info;
    }
    int64_t readz(int64_t off, std::string &buf, void **packed) {
        return drv->bdrv_readz(dev.get(), dev->handle, off, buf.data(), buf.size(), packed);
    }
    int64_t writez(int64_t off, const std::string &buf, size_t len, const void *packed) {
        return drv->bdrv_writez(dev.get(), dev->handle, off, buf.data(), len, packed);
    }
};

std::string hex(const uint8_t (&d)[32]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) s += {kHex[b >> 4], kHex[b & 15]};
    return s;
}

std::string sha256_hex(const void *data, size_t len) {
    uint8_t d[32];
    pl_sha256(data, len, d);
    return hex(d);
}

// ---- Record and names ----

TEST(JtzDriver, RecordInSlotOrderClaimsLocalNamesEndingInTheSuffix) {
    const bd_drv *d = bdrv_jtz_init();
    EXPECT_EQ(d, bdrv_jtz_init());
    EXPECT_EQ(d->type, BD_DRV_JTZ);
    EXPECT_STREQ(d->name, "jtz");
    EXPECT_EQ(d->user, nullptr);
    for (auto *slot : {(void *)d->bdrv_probe, (void *)d->bdrv_open, (void *)d->bdrv_close,
                       (void *)d->bdrv_pread, (void *)d->bdrv_readz, (void *)d->bdrv_pwrite,
                       (void *)d->bdrv_writez, (void *)d->bdrv_fsize, (void *)d->bdrv_ioctl})
        EXPECT_NE(slot, nullptr);
    struct Name {
        const char *path;
        int claimed;
    };
    constexpr Name names[] = {
        {"/tmp/disk.jtz", 0},
        {"/tmp/DISK.JTZ", 0},
        {"disk.Jtz", 0},
        {"disk.jtz?sector_size=4096&fsize=100", 0},
        {"file:///tmp/disk.jtz", 0},
        {"/tmp/x.jtz.bak", -1},
        {"/tmp/x.jtzz", -1},
        {"/tmp/x.jt", -1},
        {"/tmp/jtz", -1},
        {"/tmp/dir.jtz/", -1},
        {"jtp://host/disk.jtz", -1},
        {"jtps://user:pw@host:6688/disk.jtz", -1},
        {"http://host/disk.jtz", -1},
        {"", -1},
    };
    for (const Name &n : names) EXPECT_EQ(d->bdrv_probe(n.path, 1, nullptr), n.claimed) << n.path;
    bdrv_jtz_exit();
}

TEST(JtzDriver, OpenFailuresFillTheDeviceRecord) {
    ScratchDir dir;
    jt_test::write_file(dir / "plain.jtz", std::string(100, 'p'));
    jt_test::write_file(dir / "short.jtz", std::string(10, 's'));
    struct Case {
        std::string path;
        uint32_t flags;
        int32_t code;
    };
    const Case cases[] = {
        {dir / "missing.jtz", kRead, VERR_FILE_NOT_FOUND},
        {dir / "plain.jtz", kRead, VERR_INVALID_MAGIC},
        {dir / "short.jtz", kResume, VERR_INVALID_FILE_HEAD},
        {std::string(5000, 'a') + ".jtz", kRead, VERR_INVALID_PARAMETER},  // no path that fits
    };
    for (const Case &c : cases) {
        JtzDev d;
        d.dev->sector_size = 512;
        EXPECT_FALSE(d.open(c.path, c.flags)) << c.path.substr(0, 100);
        EXPECT_EQ(d.dev->err.code, c.code) << c.path.substr(0, 100) << ": " << d.error();
    }
}

// ---- A new image and its parameters ----

TEST(JtzDriver, NewImageTakesItsParametersTogetherOrNotAtAll) {
    ScratchDir dir;
    const std::string img = dir / "n.jtz";
    JtzDev d(img, kCreate);
    bd_pack_info pi = d.pack_info();
    EXPECT_EQ(pi.new_image, 1);
    EXPECT_EQ(pi.pack_type, 1);
    EXPECT_EQ(pi.block_len, 0);
    EXPECT_EQ(pi.sector_size, 512);
    int32_t type = -1;
    EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &type, sizeof(type)), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(d.write(-1, "no block length yet"), -1);

    struct Refused {
        const char *name;
        int32_t pack_type;
        int64_t block_len;
        int32_t sector_size;
        const char *says;
    };
    constexpr Refused refused[] = {
        {"block length of 128 MiB", 0, 0x8000000, 4096, "JTZ blocks hold"},
        {"block length above 4 GiB", 0, int64_t{1} << 32, 4096, "JTZ blocks hold"},
        {"no block length", 0, 0, 4096, "JTZ blocks hold"},
        {"unknown method", 7, 0x200000, 4096, "pack_type=7"},
        {"sector size that cannot be", 0, 0x200000, 520, "sector_size=520"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(d.set_pack_info(r.pack_type, r.block_len, r.sector_size), -1);
        EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER);
        EXPECT_NE(std::string(d.error()).find(r.says), std::string::npos) << d.error();
        pi = d.pack_info();  // nothing changed, the method least of all
        EXPECT_EQ(pi.pack_type, 1);
        EXPECT_EQ(pi.block_len, 0);
        EXPECT_EQ(d.dev->sector_size, 512);
    }
    ASSERT_EQ(d.set_pack_info(1, 0x200000, 4096), 0);
    EXPECT_EQ(d.dev->sector_size, 4096);
    pi = d.pack_info();
    EXPECT_EQ(pi.new_image, 1);
    EXPECT_EQ(pi.block_len, 0x200000);
    EXPECT_EQ(pi.sector_size, 4096);
    // The largest length a new image takes is just below the limit.
    ASSERT_EQ(d.set_pack_info(0, JTZ_MAX_SET_BLOCK_LEN, 512), 0);
    ASSERT_EQ(d.set_pack_info(1, 0x200000, 4096), 0);

    const std::string data = jt_test::mixed_bytes(3 * 0x200000 + 5, 1);
    for (size_t pos = 0; pos < data.size(); pos += 0x200000)
        ASSERT_EQ(d.write(-1, data.substr(pos, 0x200000)),
                  static_cast<int64_t>(std::min<size_t>(0x200000, data.size() - pos)))
            << d.error();
    pi = d.pack_info();
    EXPECT_EQ(pi.new_image, 0);
    EXPECT_EQ(d.set_pack_info(1, 0x100000, 4096), -1);  // the blocks are cut
    EXPECT_EQ(d.pack_info().block_len, 0x200000);
    ASSERT_EQ(d.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("block_len"), 0x200000);
    EXPECT_EQ(o.num("sector_size"), 4096);
    EXPECT_EQ(o.num("records"), 4);
    EXPECT_TRUE(o.data == data);

    JtzDev old(img, kResume);
    EXPECT_EQ(old.pack_info().new_image, 0);
    EXPECT_EQ(old.set_pack_info(1, 0x200000, 4096), -1);
}

// ---- Reads and writes ----

TEST(JtzDriver, WritesAppendOneBlockEachAndReadsFollowTheCurrentPosition) {
    ScratchDir dir;
    const std::string img = dir / "rw.jtz";
    const std::string data = jt_test::mixed_bytes(3 * 4096 + 1000, 2);
    {
        JtzDev d(img, kCreate);
        ASSERT_EQ(d.set_pack_info(1, 4096), 0);
        EXPECT_EQ(d.write(0, data.substr(0, 4096)), 4096);
        EXPECT_EQ(d.write(-1, data.substr(4096, 4096)), 4096);  // the position follows the end
        EXPECT_EQ(d.write(4096, data.substr(8192, 4096)), -1);
        EXPECT_NE(std::string(d.error()).find("Only supports tail write data"), std::string::npos);
        EXPECT_EQ(d.write(8192, data.substr(8192, 8192)), -1);  // more than one block
        EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(d.write(8192, data.substr(8192, 4096)), 4096);
        os_file_info info = d.drv_info();
        EXPECT_EQ(info.type, 2);  // may still grow
        EXPECT_STREQ(info.text, "bd_type=jtz");
        EXPECT_EQ(info.offset, 3 * 4096);
        EXPECT_EQ(d.write(-1, data.substr(3 * 4096)), 1000);  // the short block completes it
        EXPECT_EQ(d.drv_info().type, 5);
        EXPECT_EQ(d.write(-1, "x"), -1);
        EXPECT_EQ(d.dev->err.code, VERR_WRITE_PROTECT);
        EXPECT_EQ(d.ioctl(BLOCK_SYNC), 0);
        EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), static_cast<int64_t>(data.size()));
    }
    JtzDev r(img, kRead);
    EXPECT_EQ(r.dev->size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(r.dev->own_pos, 1);
    EXPECT_EQ(r.drv_info().type, 5);
    ASSERT_EQ(r.seek(4000), 0);
    EXPECT_EQ(r.read(-1, 300), data.substr(4000, 300));
    EXPECT_EQ(r.read(-1, 300), data.substr(4300, 300));  // two reads at -1 follow each other
    EXPECT_EQ(r.drv_info().offset, 4600);
    EXPECT_EQ(r.read(12000, 5000), data.substr(12000));
    EXPECT_EQ(r.read(-1, 10), "");
    EXPECT_EQ(r.read(100, 50), data.substr(100, 50));
}

// ---- Packed blocks ----

// An input whose records were packed with another acceleration than the library's: a block
// that passes through arrives as it was stored; one that is unpacked and packed again
// does not.
TEST(JtzDriver, PackedBlocksPassThroughAsTheyWereStored) {
    ScratchDir dir;
    const uint32_t bl = 131072;  // above 64 KiB, where LZ4's small-input tables end
    const std::string src = jt_test::mixed_bytes(6 * bl, 3) + jt_test::random_string(bl, 4) +
                            jt_test::mixed_bytes(777, 5);
    const std::string in_img = dir / "in.jtz", out_img = dir / "out.jtz",
                      plain_img = dir / "plain.jtz";
    jt_test::jtz_oracle_write({{.img = in_img, .data = src, .block_len = bl, .acceleration = 1}});
    JtzDev in(in_img, kRead);
    const bd_pack_info in_pi = in.pack_info();
    EXPECT_EQ(in_pi.new_image, 0);
    EXPECT_EQ(in_pi.block_len, bl);
    {
        JtzDev out(out_img, kCreate), plain(plain_img, kCreate);
        ASSERT_EQ(out.set_pack_info(in_pi.pack_type, in_pi.block_len), 0);
        ASSERT_EQ(plain.set_pack_info(in_pi.pack_type, in_pi.block_len), 0);
        std::string buf(2 * bl, '\0');
        int packed_blocks = 0;
        for (int64_t off = 0;; off += bl) {
            void *packed = &buf;  // must be replaced
            const int64_t n = in.readz(off, buf, &packed);
            ASSERT_GE(n, 0) << in.error();
            if (n == 0) break;
            ASSERT_NE(packed, nullptr);
            packed_blocks++;
            ASSERT_EQ(out.writez(off, buf, static_cast<size_t>(n), packed), n) << out.error();
            ASSERT_EQ(plain.write(off, in.read(off, static_cast<size_t>(n))), n);
        }
        EXPECT_EQ(packed_blocks, 8);
        ASSERT_EQ(out.close(), 0);
        ASSERT_EQ(plain.close(), 0);
    }
    const auto o = jt_test::jtz_oracle_read({in_img, out_img, plain_img});
    for (const auto &r : o) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.data == src);
    }
    EXPECT_EQ(o[1].fields.at("zlens"), o[0].fields.at("zlens"));
    EXPECT_EQ(jt_test::read_file(out_img).substr(64), jt_test::read_file(in_img).substr(64));
    EXPECT_NE(o[2].fields.at("zlens"), o[0].fields.at("zlens"));  // a re-pack changes them
    EXPECT_EQ(o[2].num("fast17"), 1);
    EXPECT_EQ(o[0].num("fast17"), 0);

    // A buffer of one block: the block of noise packs to more than that and travels plain;
    // the writer packs it itself.
    std::string one(bl, '\0');
    void *packed = &one;
    EXPECT_EQ(in.readz(6 * bl, one, &packed), bl);
    EXPECT_EQ(packed, nullptr);
    EXPECT_TRUE(one == src.substr(6 * bl, bl));
    EXPECT_EQ(in.readz(0, one, &packed), bl);
    ASSERT_NE(packed, nullptr);
    const auto *z = static_cast<const bd_packed_block *>(packed);
    EXPECT_EQ(z->data, one.data());
    EXPECT_EQ(z->pack_type, 1);
    EXPECT_EQ(z->block_len, bl);
    EXPECT_EQ(one.substr(0, z->zlen), jt_test::read_file(in_img).substr(64 + 4, z->zlen));
    // Packed reads at -1 follow each other too; not on a block start they fail.
    ASSERT_EQ(in.seek(bl), 0);
    std::string two(2 * bl, '\0');
    EXPECT_EQ(in.readz(-1, two, &packed), bl);
    EXPECT_EQ(in.readz(-1, two, &packed), bl);
    EXPECT_EQ(in.drv_info().offset, 3 * bl);
    EXPECT_EQ(in.readz(100, two, &packed), -1);
    EXPECT_EQ(in.dev->err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(in.readz(static_cast<int64_t>(src.size()), two, &packed), 0);
    EXPECT_EQ(in.drv->bdrv_readz(in.dev.get(), in.dev->handle, 0, two.data(), two.size(), nullptr),
              -1);
}

// A packed block cut by another block length or packed by another method never goes into an
// image: a block of 1 MiB in an image of 2 MiB blocks would complete it, and records of another
// method would not unpack.
TEST(JtzDriver, PackedBlocksOfAnotherLengthOrMethodAreRefused) {
    ScratchDir dir;
    const std::string img = dir / "x.jtz";
    const std::string block = jt_test::mixed_bytes(2 * kMiB, 6);
    const std::string z1 = jtz_test::lz4(block.substr(0, kMiB)), z2 = jtz_test::lz4(block);
    JtzDev d(img, kCreate);
    ASSERT_EQ(d.set_pack_info(1, 2 * kMiB), 0);
    struct Case {
        const char *name;
        const std::string *z;
        size_t len;
        bd_packed_block pb;
        int64_t result;
    };
    const Case cases[] = {
        {"half a block cut at 1 MiB", &z1, kMiB, {z1.data(), uint32_t(z1.size()), 1, kMiB}, -1},
        {"stored, not packed", &block, 2 * kMiB, {block.data(), 2 * kMiB, 0, 2 * kMiB}, -1},
        {"its own length and method",
         &z2,
         2 * kMiB,
         {z2.data(), uint32_t(z2.size()), 1, 2 * kMiB},
         2 * kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.writez(-1, *c.z, c.len, &c.pb), c.result);
        if (c.result < 0) {
            EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER);
        }
    }
    // No packed block: the plain one is packed here.
    EXPECT_EQ(d.writez(-1, block, block.size(), nullptr), 2 * kMiB);
    ASSERT_EQ(d.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("records"), 2);
    EXPECT_EQ(o.num("complete"), 0);
    EXPECT_TRUE(o.data == block + block);
}

// ---- Control codes ----

TEST(JtzDriver, ControlCodesFinishSyncTruncateAndRefuse) {
    ScratchDir dir;
    const std::string img = dir / "c.jtz";
    JtzDev d(img, kCreate);
    ASSERT_EQ(d.set_pack_info(1, 4096), 0);
    const std::string data = jt_test::mixed_bytes(40 * 4096, 7);
    for (size_t pos = 0; pos < data.size(); pos += 4096)
        ASSERT_EQ(d.write(-1, data.substr(pos, 4096)), 4096);
    EXPECT_EQ(d.ioctl(BLOCK_SYNC), 0);
    EXPECT_EQ(d.set_size(5), -1);
    EXPECT_EQ(d.dev->err.code, VERR_NOT_IMPLEMENTED);
    ASSERT_EQ(d.set_size(0), 0);  // the image starts again as a new one
    EXPECT_EQ(d.pack_info().new_image, 1);
    EXPECT_EQ(d.drv->bdrv_fsize(d.dev.get(), d.dev->handle), 0);
    ASSERT_EQ(d.set_pack_info(1, 8192), 0);
    for (size_t pos = 0; pos < data.size(); pos += 8192)
        ASSERT_EQ(d.write(-1, data.substr(pos, 8192)), 8192);
    EXPECT_EQ(d.seek(data.size() + 1), -1);  // beyond the end of an image being written
    ASSERT_EQ(d.seek(8192), 0);
    EXPECT_EQ(d.drv_info().offset, 8192);

    int64_t v = 0;
    int32_t small = 0;
    struct Bad {
        int code;
        void *arg;
        size_t size;
        int64_t result;
        int32_t err;
    };
    const Bad bad[] = {
        {BLOCK_SET_OFFSET, nullptr, 8, -1, VERR_INVALID_PARAMETER},
        {BLOCK_SET_SIZE, &small, 4, -1, VERR_INVALID_PARAMETER},
        {BLOCK_GET_PACK_INFO, &v, 8, -1, VERR_INVALID_PARAMETER},
        {BLOCK_SET_PACK_INFO, &v, 8, -1, VERR_INVALID_PARAMETER},
        {BLOCK_GET_DRV_INFO, &v, 8, -1, VERR_INVALID_PARAMETER},
        {BLOCK_GET_PACK_TYPE, nullptr, 0, -1, VERR_INVALID_PARAMETER},
        {BLOCK_CHAIN_PREAD, &v, 8, VERR_NOT_SUPPORTED, VERR_NOT_SUPPORTED},
        {BLOCK_GET_VOLUME, &v, 8, VERR_NOT_SUPPORTED, VERR_NOT_SUPPORTED},
        {999, nullptr, 0, VERR_NOT_SUPPORTED, VERR_NOT_SUPPORTED},
    };
    for (const Bad &b : bad) {
        d.dev->err.code = 0;
        EXPECT_EQ(d.ioctl(b.code, b.arg, b.size), b.result) << b.code;
        EXPECT_EQ(d.dev->err.code, b.err) << b.code;
    }
    EXPECT_EQ(v, 0);

    const int64_t before = static_cast<int64_t>(jt_test::read_file(img).size());
    ASSERT_EQ(d.ioctl(BLOCK_FINISH), 0);
    EXPECT_FALSE(jt_test::read_file(img).empty());
    ASSERT_EQ(d.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == data);
    EXPECT_EQ(o.num("off_cache"), 0);  // 160 KiB hold no point of the index: no trailer
    EXPECT_EQ(static_cast<int64_t>(jt_test::read_file(img).size()), before);
    struct stat st;
    EXPECT_NE(stat((img + "_off").c_str(), &st), 0);  // the side file went with the finish
}

// ---- Resuming a finished image ----

// A copy finished with a full last block (so with an index trailer) and resumed with a longer
// input: the appended blocks follow the old ones, the next finish writes one trailer of all
// points, and the image reads back whole.
TEST(JtzDriver, FinishedImageResumedWithALongerInputReadsBackWhole) {
    ScratchDir dir;
    const std::string img = dir / "resume.jtz";
    const int64_t bl = kMiB;
    auto block = [&](int64_t i) {
        std::string b(static_cast<size_t>(bl), static_cast<char>(i % 251));
        b.replace(0, 8, std::to_string(100000000 + i).substr(1));
        return b;
    };
    auto copy = [&](uint32_t flags, int64_t from, int64_t to) {
        JtzDev d(img, flags);
        if (from == 0) {
            ASSERT_EQ(d.set_pack_info(1, bl), 0);
        } else {
            const bd_pack_info pi = d.pack_info();
            EXPECT_EQ(pi.new_image, 0);
            EXPECT_EQ(pi.block_len, bl);
            EXPECT_EQ(d.dev->size, from * bl);
        }
        for (int64_t i = from; i < to; i++) ASSERT_EQ(d.write(i * bl, block(i)), bl) << d.error();
        ASSERT_EQ(d.ioctl(BLOCK_FINISH), 0) << d.error();
        ASSERT_EQ(d.close(), 0);
    };
    copy(kCreate, 0, 130);  // 130 MiB: one point of the index, at 128 MiB
    const auto first = jt_test::jtz_oracle_digest({img})[0];
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.fields.count("trailer"), 1u);
    copy(kResume, 130, 300);
    JtzDev r(img, kRead);
    EXPECT_EQ(r.dev->size, 300 * bl);
    pl_sha256_ctx sha;
    pl_sha256_init(&sha);
    std::string got(static_cast<size_t>(bl), '\0');
    for (int64_t i = 0; i < 300; i++) {
        const std::string want = block(i);
        ASSERT_EQ(r.read(-1, got.data(), got.size()), bl) << i;
        ASSERT_TRUE(got == want) << "block " << i;
        pl_sha256_update(&sha, want.data(), want.size());
    }
    uint8_t d[32];
    pl_sha256_final(&sha, d);
    const auto o = jt_test::jtz_oracle_digest({img})[0];
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.fields.at("sha256"), hex(d));
    // The points at 128 MiB (the first trailer's) and at 256 MiB.
    EXPECT_EQ(o.fields.at("trailer").rfind(first.fields.at("trailer") + ",", 0), 0u)
        << o.fields.at("trailer");
    EXPECT_EQ(std::count(o.fields.at("trailer").begin(), o.fields.at("trailer").end(), ','), 1);
}

// ---- Through the block-device layer ----

using dev_ptr = c_ptr<bd_dev, bd_close>;

// The layer started afresh, so drivers other tests registered do not take the names.
class JtzLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        bd_exit();
        ASSERT_EQ(bd_init(), 0);
    }
    dev_ptr open(const std::string &path, uint32_t flags) {
        pl_error err{};
        dev_ptr d(bd_open2s(path.c_str(), flags, nullptr, &err));
        EXPECT_NE(d, nullptr) << path << ": " << errp_get_str(&err);
        return d;
    }
    bd_dev_info info(bd_dev *d) {
        bd_dev_info i{};
        EXPECT_EQ(bd_ioctl(d, GET_DEV_INFO, &i, sizeof(i)), 0);
        return i;
    }
    ScratchDir dir;
};

constexpr uint32_t kProbe = BD_OPEN_PROBE;

TEST_F(JtzLayer, ImageNamesGoToTheDriverOnlyWhenImagesAreProbed) {
    struct Name {
        const char *path;
        uint32_t flags;
        const char *driver;
    };
    constexpr Name names[] = {
        {"/tmp/d.jtz", kRead | kProbe, "jtz"},
        {"/tmp/D.JTZ", kRead | kProbe, "jtz"},
        {"/tmp/d.jtz?sector_size=4096", kCreate | kProbe, "jtz"},
        {"/tmp/d.jtz.bak", kRead | kProbe, "file"},
    };
    for (const Name &n : names) {
        const bd_drv *d = bd_probe_drv(n.path, n.flags);
        ASSERT_NE(d, nullptr) << n.path;
        EXPECT_STREQ(d->name, n.driver) << n.path << " " << n.flags;
    }
    // Without probing (iflag=file) an image is read as the bytes it is.
    const std::string img = dir / "raw.jtz";
    jtz_test::lib_write(img, "plain bytes of an image", 4096);
    dev_ptr raw = open(img, kRead);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->drv->type, BD_DRV_FILE);
    std::string magic(4, '\0');
    EXPECT_EQ(bd_pread(raw.get(), magic.data(), 4, 0), 4);
    EXPECT_EQ(magic, "JTZ0");
}

// A new image written as a copy writes its output: the copy's query on the name, parameters
// from the pack-transfer choice, blocks at their offsets, the finish.
TEST_F(JtzLayer, NewImageWrittenAndReadLikeAnyDevice) {
    const std::string img = dir / "l.jtz";
    const std::string data = jt_test::mixed_bytes(5 * 65536 + 99, 8);
    jt_test::write_file(dir / "src.raw", data);
    {
        dev_ptr in = open(dir / "src.raw", kRead | kProbe);
        dev_ptr out = open(img + "?fsize=327779&sector_size=4096&acquiry_soft_ver=jtdd 1.7.7.0",
                           kCreate | kProbe);
        ASSERT_TRUE(in && out);
        EXPECT_EQ(out->drv->type, BD_DRV_JTZ);
        bd_dev_info i = info(out.get());
        EXPECT_STREQ(i.kind, "jtz");
        EXPECT_EQ(i.size_type, BLOCK_SIZE_EXTENSIBLE);
        bd_pack_param p{0, 4096, 65536, 0};
        ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &p), 0);
        EXPECT_EQ(p.pack_on, 0);  // plain input: the image packs the blocks itself
        EXPECT_EQ(p.block_len, 65536);
        EXPECT_EQ(bd_get_pack_type(out.get()), 1);
        for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += 65536)
            ASSERT_EQ(
                bd_pwrite(out.get(), data.data() + off,
                          std::min<size_t>(65536, data.size() - static_cast<size_t>(off)), off),
                std::min<int64_t>(65536, static_cast<int64_t>(data.size()) - off))
                << bd_last_errstr(out.get());
        i = info(out.get());
        EXPECT_EQ(i.size_type, BLOCK_SIZE_FIXED);  // the short block completed it
        EXPECT_EQ(i.sector_size, 4096);
        EXPECT_EQ(bd_fsize(out.get()), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bd_ioctl(out.get(), BLOCK_FINISH, nullptr, 0), 0);
    }
    dev_ptr r = open(img, kRead | kProbe);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bd_fsize(r.get()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bd_set_offset(r.get(), 70000), 0);
    std::string a(500, '\0'), b(500, '\0');
    EXPECT_EQ(bd_read(r.get(), a.data(), a.size()), 500);
    EXPECT_EQ(bd_read(r.get(), b.data(), b.size()), 500);  // consecutive
    EXPECT_TRUE(a + b == data.substr(70000, 1000));
    EXPECT_EQ(bd_get_offset(r.get()), 71000);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("sector_size"), 4096);
    EXPECT_TRUE(o.data == data);
}

// The pack-transfer choice between real devices, and a copy of every block the way it says
// (packed pointer from each read to its write): the output always holds the input's bytes;
// blocks that passed packed are the input's records byte for byte (they were packed with
// another acceleration, so a re-pack would show).
TEST_F(JtzLayer, PackTransferChoiceBetweenImagesAndFiles) {
    constexpr int64_t bl = 131072;
    // Whole sectors, so that enciphered devices take every block.
    const std::string src = jt_test::mixed_bytes(5 * bl + 1024, 9);
    const std::string old = jt_test::mixed_bytes(2 * bl, 10);  // what existing outputs hold
    const std::string in1 = dir / "in1.jtz", in0 = dir / "in0.jtz", plain = dir / "in.raw",
                      enc = dir / "enc.jtz";
    const std::string key = "?alg=aes&key=" + std::string(64, '7');
    jt_test::jtz_oracle_write({{.img = in1, .data = src, .block_len = bl, .acceleration = 1},
                               {.img = in0, .data = src, .block_len = bl, .pack_type = 0}});
    jt_test::write_file(plain, src);
    {
        // An image whose device enciphers: the copy of a plain file into it.
        dev_ptr in = open(plain, kRead | kProbe);
        dev_ptr out = open(enc + key, kCreate | kProbe);
        ASSERT_TRUE(in && out);
        bd_pack_param p{0, 512, bl, 0};
        ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &p), 0);
        for (int64_t off = 0; off < static_cast<int64_t>(src.size()); off += bl) {
            const size_t n = std::min<size_t>(bl, src.size() - static_cast<size_t>(off));
            ASSERT_EQ(bd_pwrite(out.get(), src.data() + off, n, off), static_cast<int64_t>(n))
                << bd_last_errstr(out.get());
        }
    }
    enum Out { kNewJtz, kJtz1, kJtz1Half, kJtz0, kFile };
    struct Case {
        const char *name;
        std::string in;
        Out out;
        std::string out_query;
        bool copy_cipher;
        bool on;
        int64_t block_len;
        int out_pack;  // the output image's method afterwards
    };
    const Case cases[] = {
        {"jtz to new jtz", in1, kNewJtz, "", false, true, bl, 1},
        {"jtz to jtz of its method and length", in1, kJtz1, "", false, true, bl, 1},
        {"jtz to jtz of its method, half the length", in1, kJtz1Half, "", false, false, bl / 2, 1},
        {"jtz to jtz of another method", in1, kJtz0, "", false, false, bl, 0},
        {"jtz to a file", in1, kFile, "", false, false, bl, -1},
        {"stored jtz to a file", in0, kFile, "", false, false, bl, -1},
        {"stored jtz to new jtz", in0, kNewJtz, "", false, false, bl, 0},
        {"file to new jtz", plain, kNewJtz, "", false, false, 65536, 1},
        {"file to jtz", plain, kJtz1, "", false, false, bl, 1},
        {"jtz to new jtz under the copy's cipher", in1, kNewJtz, "", true, false, bl, 1},
        {"enciphered jtz to new jtz", enc + key, kNewJtz, "", false, false, bl, 1},
        {"jtz to new enciphered jtz", in1, kNewJtz, key, false, false, bl, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out_path = dir / (c.out == kFile ? "out.raw" : "out.jtz");
        std::remove(out_path.c_str());
        std::remove((out_path + "_off").c_str());
        std::string expect = src;
        if (c.out == kJtz1 || c.out == kJtz1Half || c.out == kJtz0) {
            jt_test::jtz_oracle_write(
                {{.img = out_path,
                  .data = old,
                  .block_len = static_cast<uint32_t>(c.out == kJtz1Half ? bl / 2 : bl),
                  .pack_type = c.out == kJtz0 ? 0 : 1}});
            expect = old + src;
        }
        {
            dev_ptr in = open(c.in, kRead | kProbe);
            dev_ptr out = open(out_path + c.out_query,
                               (c.out == kNewJtz || c.out == kFile ? kCreate : kResume) | kProbe);
            ASSERT_TRUE(in && out);
            bd_pack_param p{0, 512, 65536, static_cast<uint8_t>(c.copy_cipher)};
            ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &p), 0)
                << bd_last_errstr(out.get());
            EXPECT_EQ(p.pack_on, c.on ? 1 : 0);
            EXPECT_EQ(p.block_len, c.block_len);
            const int64_t base = c.out == kFile || c.out == kNewJtz ? 0 : bd_fsize(out.get());
            // With packed blocks on, the read is given the whole buffer: two blocks, the most a
            // packed block can take.
            std::string buf(2 * static_cast<size_t>(p.block_len), '\0');
            int passed = 0;
            for (int64_t off = 0;; off += p.block_len) {
                void *packed = nullptr;
                const int64_t n = bd_preadz(
                    in.get(), buf.data(),
                    static_cast<size_t>(p.pack_on ? 2 * p.block_len : p.block_len), &packed, off);
                ASSERT_GE(n, 0) << bd_last_errstr(in.get());
                if (n == 0) break;
                passed += packed != nullptr;
                ASSERT_EQ(
                    bd_pwritez(out.get(), buf.data(), static_cast<size_t>(n), packed, base + off),
                    n)
                    << bd_last_errstr(out.get());
            }
            EXPECT_EQ(passed, c.on ? 6 : 0);
            if (c.out != kFile) {
                EXPECT_EQ(bd_ioctl(out.get(), BLOCK_FINISH, nullptr, 0), 0);
            }
        }
        if (c.out == kFile) {
            EXPECT_TRUE(jt_test::read_file(out_path) == expect);
            continue;
        }
        const auto o = jt_test::jtz_oracle_read(out_path);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.num("pack_type"), c.out_pack);
        if (c.out_query.empty()) {
            EXPECT_TRUE(o.data == expect);
        } else {
            // Enciphered on the disk, plain through its device.
            EXPECT_FALSE(o.data == expect);
            dev_ptr back = open(out_path + c.out_query, kRead | kProbe);
            ASSERT_NE(back, nullptr);
            std::string got(expect.size(), '\0');
            EXPECT_EQ(bd_pread(back.get(), got.data(), got.size(), 0),
                      static_cast<int64_t>(got.size()));
            EXPECT_TRUE(got == expect);
        }
        if (c.on) {
            // The input's records, as they were stored (it has no trailer), follow what the
            // output held.
            const std::string in_bytes = jt_test::read_file(c.in);
            EXPECT_NE(jt_test::read_file(out_path).find(in_bytes.substr(64)), std::string::npos);
        }
    }
}

TEST_F(JtzLayer, NewImageRefusesABlockLengthAtTheLimit) {
    const std::string plain = dir / "in.raw";
    jt_test::write_file(plain, "x");
    dev_ptr in = open(plain, kRead | kProbe);
    dev_ptr out = open(dir / "big.jtz", kCreate | kProbe);
    ASSERT_TRUE(in && out);
    bd_pack_param p{0, 512, 128 * kMiB, 0};
    EXPECT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &p), -1);
    EXPECT_NE(std::string(bd_last_errstr(out.get())).find("below 128 MiB"), std::string::npos)
        << bd_last_errstr(out.get());
    EXPECT_EQ(bd_get_pack_type(out.get()), 1);
}

// ---- Gigabytes ----

// A sparse source of 3 GiB and some bytes with data in places (across block ends, at the very
// end), copied block by block at 10 and 100 MiB into new images, finished, reopened, and read
// at random offsets: each slice has the digest that dd gives for the same bytes of the source,
// and the independent reader's digest of each whole image is the source's. The blocks are cut
// from the source's model rather than read back from the sparse file: reading gigabytes of
// holes costs seconds of kernel time and tests nothing of the images.
TEST(JtzDriverBig, SparseInputsOfGigabytesReadBackAtRandomOffsetsLikeDd) {
    ScratchDir dir;
    const std::string src = dir / "src.raw";
    const int64_t size = 3 * 1024 * kMiB + 12345;
    ASSERT_EQ(jt_test::run_cmd("truncate -s " + std::to_string(size) + " " + src), 0);
    const int64_t at[] = {0, 10 * kMiB - 3000, 100 * kMiB - 1, 1500 * kMiB + 17, size - 5000};
    std::vector<std::string> pieces;
    {
        FileDev f(src, OS_FILE_O_RDWR);
        for (int64_t a : at) {
            pieces.push_back(jt_test::mixed_bytes(5000, static_cast<uint32_t>(a)));
            ASSERT_EQ(f.write(a, pieces.back()), 5000);
        }
    }
    // The source's bytes from off into buf: zeros with the pieces laid over them.
    const auto source_bytes = [&](int64_t off, std::string &buf) {
        std::fill(buf.begin(), buf.end(), '\0');
        const int64_t end = off + static_cast<int64_t>(buf.size());
        for (size_t i = 0; i < std::size(at); ++i) {
            const int64_t from = std::max(off, at[i]);
            const int64_t to = std::min(end, at[i] + 5000);
            if (from < to) {
                memcpy(buf.data() + (from - off), pieces[i].data() + (from - at[i]),
                       static_cast<size_t>(to - from));
            }
        }
    };
    // The whole source's digest, from its model in pieces of 100 MiB, and the two copies are
    // made side by side, each on a thread with a buffer of its own.
    std::string whole;
    std::thread whole_digest([&] {
        std::string piece;
        pl_sha256_ctx whole_ctx;
        pl_sha256_init(&whole_ctx);
        for (int64_t off = 0; off < size; off += 100 * kMiB) {
            piece.resize(static_cast<size_t>(std::min(100 * kMiB, size - off)));
            source_bytes(off, piece);
            pl_sha256_update(&whole_ctx, piece.data(), piece.size());
        }
        uint8_t d[32];
        pl_sha256_final(&whole_ctx, d);
        whole = hex(d);
    });
    struct Copy {
        int64_t bs;
        std::string img;
    };
    const Copy copies[] = {{10 * kMiB, dir / "ten.jtz"}, {100 * kMiB, dir / "hundred.jtz"}};
    const auto make_copy = [&](const Copy &c) {
        std::string block;
        JtzDev out(c.img, kCreate);
        ASSERT_EQ(out.set_pack_info(1, c.bs), 0);
        for (int64_t off = 0; off < size; off += c.bs) {
            block.resize(static_cast<size_t>(std::min(c.bs, size - off)));
            source_bytes(off, block);
            ASSERT_EQ(out.drv->bdrv_pwrite(out.dev.get(), out.dev->handle, off, block.data(),
                                           block.size()),
                      static_cast<int64_t>(block.size()))
                << out.error();
        }
        ASSERT_EQ(out.ioctl(BLOCK_FINISH), 0) << out.error();
        ASSERT_EQ(out.close(), 0);
    };
    std::thread second_copy(make_copy, copies[1]);
    make_copy(copies[0]);
    second_copy.join();
    whole_digest.join();
    ASSERT_FALSE(HasFailure());
    // The slices, and one shell for all of dd's digests of them.
    std::string buf;
    std::mt19937_64 rng(23);
    std::vector<std::pair<int64_t, int64_t>> slices = {
        {0, 5000}, {size - 7000, 7000}, {10 * kMiB - 4000, 8000}};
    while (slices.size() < 24) {
        const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        slices.push_back(
            {off, std::min<int64_t>(1 + static_cast<int64_t>(rng() % (3 * kMiB)), size - off)});
    }
    std::string cmd;
    for (const auto &[off, len] : slices)
        cmd += "dd if=" + src + " iflag=skip_bytes,count_bytes bs=1M skip=" + std::to_string(off) +
               " count=" + std::to_string(len) + " status=none | sha256sum | cut -c1-64; ";
    std::string want;
    ASSERT_EQ(jt_test::run_cmd(cmd, &want), 0);
    for (const Copy &c : copies) {
        SCOPED_TRACE(c.bs);
        JtzDev r(c.img, kRead);
        EXPECT_EQ(r.dev->size, size);
        std::string got;
        for (const auto &[off, len] : slices) {
            buf.resize(static_cast<size_t>(len));
            ASSERT_EQ(r.read(off, buf.data(), buf.size()), len) << off;
            got += sha256_hex(buf.data(), buf.size()) + "\n";
        }
        EXPECT_EQ(got, want);
    }
    const auto o = jt_test::jtz_oracle_digest({copies[0].img, copies[1].img});
    for (const auto &r : o) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.fields.at("sha256"), whole);
        EXPECT_EQ(r.num("file_len"), size);
        EXPECT_NE(r.num("off_cache"), 0);  // the trailer of the index
    }
}

}  // namespace
