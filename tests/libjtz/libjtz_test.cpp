// JTZ images: header layout, creating and appending, round trips with the independent
// oracle in both byte orders, hostile headers and records, recovery after a crash, write
// faults, truncation and the small accessors.
#include "libjtz/libjtz.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libjtz/jtz_test_util.h"
#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/jtz_oracle.h"
#include "support/str_peer.h"
#include "support/test_data.h"

namespace {

using jt_test::LogCapture;

using jt_test::ScratchDir;
using jtz_test::Image;
using jtz_test::kAppend;
using jtz_test::kCreate;
using jtz_test::kRead;
using jtz_test::lib_read;
using jtz_test::lib_write;
using jtz_test::RawImage;

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The file_len field as it stands on disk (little-endian images).
int64_t disk_file_len(const std::string &path) {
    const std::string b = jt_test::read_file(path);
    return b.size() < 32 ? -1 : load_le<int64_t>(b.data() + 24);
}

// Appends what src holds beyond the image's length through a handle open for appending,
// closes it, and checks the whole image against src with the oracle.
void complete_and_check(Image &w, const std::string &img, const std::string &src) {
    const int64_t have = jtz_size(w.f);
    ASSERT_LE(have, static_cast<int64_t>(src.size()));
    jtz_test::append_all(w.f, src.substr(static_cast<size_t>(have)), &w.err);
    EXPECT_EQ(w.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == src) << "image differs from its source";
}

// ---- Header ----

TEST(JtzHead, FieldsLieWhereTheFormatPutsThemInBothByteOrders) {
    jtz_head h{};
    memcpy(h.magic, "JTZ0", 4);
    h.major_ver = 1;
    h.minor_ver = 2;
    h.pack_type = 1;
    h.block_len = 0x200000;
    h.sector_size = 512;
    h.reserved1 = 0x11223344;
    h.file_len = 0x0102030405060708;
    h.off_blksize = 0x8000000;
    h.reserved2 = 0x55;
    h.off_cache = 0x1000;
    for (int i = 0; i < 16; i++) h.guid[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string guid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    const std::string le =
        "4a545a30"
        "0100"
        "0200"
        "01000000"
        "00002000"
        "00020000"
        "44332211"
        "0807060504030201"
        "00000008"
        "55000000"
        "0010000000000000" +
        guid;
    const std::string be =
        "4a545a30"
        "0001"
        "0002"
        "00000001"
        "00200000"
        "00000200"
        "11223344"
        "0102030405060708"
        "08000000"
        "00000055"
        "0000000000001000" +
        guid;
    for (int big = 0; big < 2; big++) {
        uint8_t raw[64];
        jtz_head_encode(&h, big, raw);
        EXPECT_EQ(jt_test::to_hex({reinterpret_cast<const char *>(raw), 64}), big ? be : le);
        jtz_head back{};
        jtz_head_decode(raw, big, &back);
        EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0) << big;
    }
}

// ---- Creating and appending ----

TEST(JtzWrite, ShortLastBlockCompletesTheImage) {
    ScratchDir dir;
    const std::string img = dir / "a.jtz", data = jt_test::mixed_bytes(10000, 1);
    {
        Image im(img, kCreate);
        ASSERT_NE(im.f, nullptr);
        EXPECT_EQ(jtz_is_new(im.f), 1);
        ASSERT_EQ(jtz_set_block_len(im.f, 4096), 0);
        jtz_test::append_all(im.f, data, &im.err);
        EXPECT_EQ(jtz_is_new(im.f), 0);  // its parameters are fixed with the first block
        EXPECT_EQ(jtz_size(im.f), 10000);
        EXPECT_EQ(jtz_get_dev_type(im.f), 5);
        EXPECT_EQ(im.write("more"), -1);
        EXPECT_EQ(im.err.code, VERR_WRITE_PROTECT);
        std::string part(100, '\0');
        EXPECT_EQ(jtz_pread(im.f, 8000, part.data(), 100), 100);
        EXPECT_EQ(part, data.substr(8000, 100));
        EXPECT_EQ(jtz_sync(im.f), 1);
        EXPECT_EQ(im.close(), 0);
    }
    EXPECT_EQ(disk_file_len(img), 10000);  // written with the short block, not only at close
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("records"), 3);
    EXPECT_EQ(o.num("file_len"), 10000);
    EXPECT_EQ(o.num("complete"), 1);
    EXPECT_EQ(o.data, data);
    Image again(img, kAppend);
    ASSERT_NE(again.f, nullptr);
    EXPECT_EQ(jtz_get_dev_type(again.f), 5);
    EXPECT_EQ(jtz_is_new(again.f), 0);
    EXPECT_EQ(again.write("x"), -1);
    EXPECT_EQ(again.err.code, VERR_WRITE_PROTECT);
    EXPECT_EQ(jtz_sync(again.f), 1);
}

TEST(JtzWrite, WholeBlocksLeaveTheImageOpenForTailWrites) {
    ScratchDir dir;
    const std::string img = dir / "b.jtz", data = jt_test::mixed_bytes(16000, 2);
    Image im(img, kCreate);
    ASSERT_NE(im.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(im.f, 5000), 0);
    jtz_test::append_all(im.f, data.substr(0, 10000), &im.err);
    EXPECT_EQ(jtz_size(im.f), 10000);
    EXPECT_EQ(jtz_get_dev_type(im.f), 2);
    EXPECT_EQ(im.write(data.substr(10000, 5000), 5000), -1);
    EXPECT_EQ(im.err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(im.err.message, "Only supports tail write data");
    EXPECT_EQ(im.write(std::string(5001, 'x')), -1);  // above block_len
    EXPECT_EQ(im.write(""), 0);
    EXPECT_EQ(im.write(data.substr(10000, 5000), 10000), 5000);
    EXPECT_EQ(im.close(), 0);
    {
        Image app(img, kAppend);
        ASSERT_NE(app.f, nullptr);
        EXPECT_EQ(jtz_size(app.f), 15000);
        EXPECT_EQ(app.write(data.substr(15000)), 1000);
        EXPECT_EQ(jtz_get_dev_type(app.f), 5);
    }
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("records"), 4);
    EXPECT_EQ(o.data, data);
}

// Zeros appended without their bytes (a hole of a sparse input) are whole blocks, each the
// record of a block of zeros packed once: the oracle reads them as zeros, record by record,
// also across the writes that take many records at once. A length that is no whole number of
// blocks, or an offset other than the end, is refused with nothing written.
TEST(JtzWrite, ZerosAreRecordsOfOneBlockOfZerosPackedOnce) {
    ScratchDir dir;
    const std::string img = dir / "z.jtz";
    const std::string a = jt_test::mixed_bytes(5000, 41), b = jt_test::mixed_bytes(3210, 42);
    Image im(img, kCreate);
    ASSERT_NE(im.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(im.f, 5000), 0);
    ASSERT_EQ(im.write(a), 5000);
    EXPECT_EQ(jtz_pwrite_zeros(im.f, -1, 4999), -1);
    EXPECT_EQ(im.err.code, VERR_NOT_SUPPORTED);
    EXPECT_EQ(jtz_pwrite_zeros(im.f, 0, 5000), -1);
    EXPECT_STREQ(im.err.message, "Only supports tail write data");
    EXPECT_EQ(jtz_size(im.f), 5000);
    const int64_t zeros = 600 * 5000;  // more records than one write takes
    EXPECT_EQ(jtz_pwrite_zeros(im.f, 5000, zeros), zeros) << errp_get_str(&im.err);
    EXPECT_EQ(jtz_pwrite_zeros(im.f, -1, 0), 0);
    ASSERT_EQ(im.write(b), 3210);
    EXPECT_EQ(im.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("records"), 602);
    EXPECT_TRUE(o.data == a + std::string(static_cast<size_t>(zeros), '\0') + b);
    EXPECT_EQ(lib_read(img), o.data);
}

TEST(JtzWrite, RecordsArePaddedToFourBytes) {
    ScratchDir dir;
    const std::string img = dir / "p.jtz";
    lib_write(img, "abcdefghij", 5, ZCOMP_NONE);
    // Two records of 4 + 5 + 3 + 4 bytes after the header.
    EXPECT_EQ(file_size(img), 64 + 16 + 16);
    const std::string b = jt_test::read_file(img);
    EXPECT_EQ(jt_test::to_hex(std::string_view(b).substr(64, 32)),
              "05000000"
              "6162636465"
              "000000"
              "05000000"
              "05000000"
              "666768696a"
              "000000"
              "05000000");
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.data, "abcdefghij");
    EXPECT_EQ(o.fields.at("zlens"), "5,5");
}

TEST(JtzWrite, BlockLengthIsSetOnlyOnANewImageBeforeItsFirstBlock) {
    ScratchDir dir;
    const std::string img = dir / "n.jtz";
    Image im(img, kCreate);
    ASSERT_NE(im.f, nullptr);
    EXPECT_EQ(jtz_get_block_len(im.f), 0u);
    EXPECT_EQ(jtz_get_pack_type(im.f), 1u);
    EXPECT_EQ(jtz_get_sector_size(im.f), 512u);
    EXPECT_EQ(im.write("x"), -1);  // no block length yet: every write is refused
    EXPECT_EQ(file_size(img), 0);
    EXPECT_EQ(jtz_set_block_len(im.f, 0x8000000), -1);
    EXPECT_EQ(jtz_set_block_len(im.f, 0x7FFFFFF), 0);
    EXPECT_EQ(jtz_set_block_len(im.f, 4096), 0);
    jtz_set_sector_size(im.f, 4096);
    EXPECT_EQ(im.write(std::string(4096, 'a')), 4096);
    // The records already cut by 4096 would no longer fit another length.
    EXPECT_EQ(jtz_set_block_len(im.f, 8192), -1);
    EXPECT_EQ(jtz_get_block_len(im.f), 4096u);
    EXPECT_EQ(im.close(), 0);
    Image old(img, kAppend);
    ASSERT_NE(old.f, nullptr);
    EXPECT_EQ(jtz_is_new(old.f), 0);
    EXPECT_EQ(jtz_set_block_len(old.f, 4096), -1);
    EXPECT_EQ(jtz_get_sector_size(old.f), 4096u);
    // Records already packed by one method: the image keeps it.
    EXPECT_EQ(jtz_set_pack_type(old.f, ZCOMP_NONE), -1);
    EXPECT_EQ(jtz_set_pack_type(old.f, ZCOMP_LZ4), 0);
    EXPECT_EQ(old.write(std::string(4096, 'b')), 4096);
    EXPECT_EQ(old.close(), 0);
    EXPECT_EQ(lib_read(img), std::string(4096, 'a') + std::string(4096, 'b'));
}

TEST(JtzWrite, PackTypeSetBeforeTheFirstBlockIsTheOneUsed) {
    ScratchDir dir;
    const std::string img = dir / "m.jtz";
    Image im(img, kCreate);
    ASSERT_NE(im.f, nullptr);
    char c;
    EXPECT_EQ(jtz_pread(im.f, 0, &c, 1), 0);  // opens the default method
    EXPECT_EQ(jtz_set_pack_type(im.f, ZCOMP_NONE), 0);
    ASSERT_EQ(jtz_set_block_len(im.f, 8), 0);
    EXPECT_EQ(im.write("12345678"), 8);
    EXPECT_EQ(jtz_set_pack_type(im.f, ZCOMP_LZ4), -1);
    EXPECT_EQ(im.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("pack_type"), 0);
    EXPECT_EQ(o.fields.at("zlens"), "8");
}

TEST(JtzWrite, NewImageWithNothingWrittenStaysEmpty) {
    ScratchDir dir;
    const std::string img = dir / "e.jtz";
    lib_write(img, "", 4096);
    EXPECT_EQ(file_size(img), 0);
    EXPECT_EQ(lib_read(img), "");
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("file_len"), 0);
}

TEST(JtzWrite, SetOffsetOfAWrittenImageStaysInsideIt) {
    ScratchDir dir;
    const std::string img = dir / "o.jtz";
    lib_write(img, std::string(8192, 'q'), 4096);
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    EXPECT_EQ(jtz_set_offset(w.f, 8192), 0);
    EXPECT_EQ(jtz_get_offset(w.f), 8192);
    EXPECT_EQ(jtz_set_offset(w.f, 8193), -1);
    EXPECT_STREQ(w.err.message, "Offset cannot be greater than file length");
    EXPECT_EQ(jtz_set_offset(w.f, -5), -1);
    Image r(img, kRead);
    ASSERT_NE(r.f, nullptr);
    EXPECT_EQ(jtz_set_offset(r.f, 1 << 20), 0);
    char c;
    EXPECT_EQ(jtz_pread(r.f, -1, &c, 1), 0);
}

TEST(JtzWrite, TruncateToZeroStartsANewImage) {
    ScratchDir dir;
    const std::string img = dir / "t.jtz", data = jt_test::mixed_bytes(9000, 3);
    Image im(img, kCreate);
    ASSERT_NE(im.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(im.f, 4096), 0);
    jtz_test::append_all(im.f, std::string(8192, 'z'), &im.err);
    EXPECT_EQ(jtz_truncate(im.f, 5), 0);
    EXPECT_EQ(im.err.code, VERR_NOT_IMPLEMENTED);
    ASSERT_EQ(jtz_truncate(im.f, 0), 1);
    EXPECT_EQ(file_size(img), 0);
    EXPECT_EQ(jtz_size(im.f), 0);
    EXPECT_EQ(jtz_is_new(im.f), 1);
    ASSERT_EQ(jtz_set_block_len(im.f, 2048), 0);
    jtz_test::append_all(im.f, data, &im.err);
    EXPECT_EQ(im.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("block_len"), 2048);
    EXPECT_EQ(o.data, data);
}

// ---- Round trips with the oracle ----

struct Shape {
    size_t size;
    uint32_t block_len;
    int pack_type;
};

const Shape kShapes[] = {
    {0, 4096, 1},     {1, 4096, 1},    {4095, 4096, 1}, {4096, 4096, 1}, {12288, 4096, 1},
    {12305, 4096, 1}, {3000, 1000, 0}, {3001, 1000, 0}, {2999, 998, 1},  {5 * 998, 998, 1},
};

std::string shape_data(size_t i) {
    return jt_test::mixed_bytes(kShapes[i].size, 100 + i);
}

// One writer at a time: a second write open of the image, to create it anew or to append, is
// refused before it empties or changes anything, and names the image; readers are not held
// up. Once the first writer closed, a new one takes the image.
TEST(JtzWrite, ASecondWriterIsRefusedWithTheImageAsItStands) {
    ScratchDir dir;
    const std::string img = dir / "two.jtz";
    const std::string data = jt_test::mixed_bytes(3 * 4096, 81);
    Image first(img, kCreate);
    ASSERT_NE(first.f, nullptr) << errp_get_str(&first.err);
    ASSERT_EQ(jtz_set_block_len(first.f, 4096), 0);
    jtz_test::append_all(first.f, data.substr(0, 2 * 4096), &first.err);
    const std::string held = jt_test::read_file(img);
    for (uint32_t flags : {kCreate, kAppend, uint32_t{OS_FILE_O_RDWR}}) {
        Image second(img, flags);
        EXPECT_EQ(second.f, nullptr);
        EXPECT_EQ(second.err.code, VERR_RESOURCE_BUSY);
        EXPECT_EQ(std::string(second.err.message), img + " is locked by another writer");
    }
    EXPECT_TRUE(jt_test::read_file(img) == held);
    EXPECT_TRUE(lib_read(img) == data.substr(0, 2 * 4096)) << "a reader opens beside the writer";
    jtz_test::append_all(first.f, data.substr(2 * 4096), &first.err);
    ASSERT_EQ(first.close(), 0);
    EXPECT_TRUE(lib_read(img) == data);
    Image next(img, kAppend);
    EXPECT_NE(next.f, nullptr) << errp_get_str(&next.err);
}

TEST(JtzRoundTrip, OracleImagesInBothByteOrdersReadBack) {
    ScratchDir dir;
    std::vector<jt_test::JtzOracleWrite> images;
    for (size_t i = 0; i < std::size(kShapes); i++)
        for (bool big : {false, true})
            images.push_back({.img = dir / (std::to_string(i) + (big ? "be" : "le") + ".jtz"),
                              .data = shape_data(i),
                              .block_len = kShapes[i].block_len,
                              .big_endian = big,
                              .pack_type = kShapes[i].pack_type});
    jt_test::jtz_oracle_write(images);
    for (const auto &w : images) {
        SCOPED_TRACE(w.img);
        Image im(w.img, kRead);
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        EXPECT_EQ(jtz_size(im.f), static_cast<int64_t>(w.data.size()));
        EXPECT_EQ(jtz_get_block_len(im.f), w.block_len);
        EXPECT_EQ(jtz_get_pack_type(im.f), static_cast<uint32_t>(w.pack_type));
        EXPECT_EQ(jtz_get_dev_type(im.f), w.data.size() % w.block_len ? 5 : 2);
        EXPECT_EQ(lib_read(w.img), w.data);
    }
}

TEST(JtzRoundTrip, LibraryImagesReadByTheOracleWithLz4FastRecords) {
    ScratchDir dir;
    std::vector<std::string> imgs;
    for (size_t i = 0; i < std::size(kShapes); i++) {
        imgs.push_back(dir / (std::to_string(i) + ".jtz"));
        lib_write(imgs.back(), shape_data(i), kShapes[i].block_len,
                  static_cast<uint32_t>(kShapes[i].pack_type));
    }
    const auto got = jt_test::jtz_oracle_read(imgs);
    for (size_t i = 0; i < imgs.size(); i++) {
        SCOPED_TRACE(imgs[i]);
        const auto &o = got[i];
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.data, shape_data(i));
        if (kShapes[i].size == 0) continue;  // no header until the first block
        EXPECT_EQ(o.fields.at("magic"), "JTZ0");
        EXPECT_EQ(o.num("major_ver"), 1);
        EXPECT_EQ(o.num("minor_ver"), 0);
        EXPECT_EQ(o.num("sector_size"), 512);
        EXPECT_EQ(o.num("off_blksize"), 0x8000000);
        EXPECT_EQ(o.num("off_cache"), 0);
        EXPECT_EQ(o.num("complete"), kShapes[i].size % kShapes[i].block_len ? 1 : 0);
        EXPECT_EQ(o.num("fast17"), 1);
        EXPECT_EQ(o.fields.at("guid").size(), 32u);
    }
    EXPECT_NE(got[1].fields.at("guid"), got[2].fields.at("guid"));
}

TEST(JtzRoundTrip, AppendingToABigEndianImageKeepsItsByteOrder) {
    ScratchDir dir;
    const std::string img = dir / "be.jtz";
    const std::string data = jt_test::mixed_bytes(3 * 4096, 7),
                      more = jt_test::mixed_bytes(2 * 4096 + 300, 8);
    jt_test::jtz_oracle_write({{.img = img, .data = data, .block_len = 4096, .big_endian = true}});
    {
        Image im(img, kAppend);
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        jtz_test::append_all(im.f, more, &im.err);
        EXPECT_EQ(im.close(), 0);
    }
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.fields.at("magic"), "JTZ1");
    EXPECT_EQ(o.num("file_len"), static_cast<int64_t>(data.size() + more.size()));
    EXPECT_EQ(o.data, data + more);
}

// ---- Hostile headers ----

TEST(JtzHostile, HeadersThatCannotBeAreRefusedWithoutTouchingTheFile) {
    struct Case {
        std::string name, bytes;
        int32_t code;  // 0: opens
    };
    std::vector<Case> cases;
    const std::string good = RawImage(4096, 5).block("hello").bytes();
    for (size_t n = 1; n < 64; n++)
        cases.push_back({"size " + std::to_string(n), good.substr(0, n), VERR_INVALID_FILE_HEAD});
    auto with = [](auto change) {
        RawImage r(4096, 5);
        change(r);
        return r.block("hello").bytes();
    };
    cases.push_back({"bad magic", "JTZ2" + good.substr(4), VERR_INVALID_MAGIC});
    cases.push_back({"lower-case magic", "jtz0" + good.substr(4), VERR_INVALID_MAGIC});
    cases.push_back(
        {"block_len 0", with([](RawImage &r) { r.h.block_len = 0; }), VERR_INVALID_FILE_HEAD});
    cases.push_back({"block_len 2^30+1", with([](RawImage &r) { r.h.block_len = 0x40000001; }),
                     VERR_INVALID_FILE_HEAD});
    cases.push_back({"block_len 2^32-1", with([](RawImage &r) { r.h.block_len = 0xFFFFFFFF; }),
                     VERR_INVALID_FILE_HEAD});
    cases.push_back(
        {"block_len 2^30 is allowed", with([](RawImage &r) { r.h.block_len = 0x40000000; }), 0});
    cases.push_back({"negative file_len", with([](RawImage &r) { r.h.file_len = -1; }),
                     VERR_INVALID_FILE_HEAD});
    cases.push_back({"negative off_cache", with([](RawImage &r) { r.h.off_cache = INT64_MIN; }),
                     VERR_INVALID_FILE_HEAD});
    cases.push_back({"off_cache past the end is ignored",
                     with([](RawImage &r) { r.h.off_cache = INT64_MAX; }), 0});
    cases.push_back({"off_cache of another remainder is ignored",
                     with([](RawImage &r) { r.h.off_cache = 65; }), 0});
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "h.jtz";
        jt_test::write_file(img, c.bytes);
        for (uint32_t flags : {kRead, kAppend}) {
            Image im(img, flags);
            EXPECT_EQ(im.f != nullptr, c.code == 0);
            if (c.code != 0) {
                EXPECT_EQ(im.err.code, c.code);
            }
            if (im.f != nullptr) {
                jtz_head h;
                jtz_get_head(im.f, &h);
                EXPECT_EQ(h.off_cache, 0);
            }
        }
        EXPECT_EQ(jt_test::read_file(img), c.bytes);
    }
}

// ---- Hostile records ----

// Records are outside input too: each case opens and reads a whole image and names the
// result of the read (a count, or -1 with an error code). A read gives the bytes of the whole
// records before a failure; the read that follows them meets it (code, 0 when it ends there).
TEST(JtzHostile, RecordsThatCannotBeFailTheReadBeforeAnyBufferIsSizedByThem) {
    const std::string b0 = jt_test::mixed_bytes(4096, 11), b1 = jt_test::mixed_bytes(4096, 12);
    const std::string z0 = jtz_test::lz4(b0);
    struct Case {
        std::string name, bytes;
        int64_t want;  // bytes the read of the whole image returns, or -1
        int32_t code;
    };
    const Case cases[] = {
        {"sound image", RawImage(4096, 8200).block(b0).block(b1).block("12345678").bytes(), 8200,
         0},
        {"bad block record", RawImage(4096, 8200).block(b0).bad_block().block("12345678").bytes(),
         4096, VERR_DEV_IO_ERROR},
        {"zlen above twice block_len",
         RawImage(4096, 8200).block(b0).raw(jtz_test::le32(8193) + std::string(8300, 'x')).bytes(),
         4096, VERR_INVALID_FILE_BODY},
        {"zlen past the end",
         RawImage(4096, 8200).block(b0).raw(jtz_test::le32(4096) + "abcd").bytes(), 4096,
         VERR_INVALID_FILE_BODY},
        {"zlen with the trailer bit inside file_len",
         RawImage(4096, 8200)
             .block(b0)
             .raw(jtz_test::le32(0x80000008) + std::string(12, '\0'))
             .bytes(),
         4096, VERR_INVALID_FILE_BODY},
        {"expansion LZ4 cannot give (10 bytes for 4096)",
         RawImage(4096, 8200).record(jtz_test::lz4(std::string(10, 'a'))).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"stored record shorter than its block",
         RawImage(4096, 8200, ZCOMP_NONE).record(b0.substr(0, 4000)).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"closing length word differs", RawImage(4096, 8200).record(z0, 7).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"record unpacks to fewer bytes than its block",
         RawImage(4096, 8200).record(jtz_test::lz4(b0.substr(0, 4000))).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"record unpacks to more bytes than its block",
         RawImage(4096, 8200).record(jtz_test::lz4(b0 + "tail")).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"malformed LZ4 data", RawImage(4096, 8200).record(std::string(40, '\xff')).bytes(), -1,
         VERR_INVALID_FILE_BODY},
        {"unknown pack type", RawImage(4096, 8200, 7).record(z0).bytes(), -1,
         VERR_INVALID_PARAMETER},
        {"records end before file_len", RawImage(4096, 8200).block(b0).bytes(), 4096,
         VERR_INVALID_FILE_BODY},
        {"huge file_len with a tiny record",
         RawImage(0x40000000, 0x7FFFFFFFFFFFFFF).record(jtz_test::lz4("abc")).bytes(), -1,
         VERR_INVALID_FILE_BODY},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "r.jtz";
        jt_test::write_file(img, c.bytes);
        Image im(img, kRead);
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        std::string out(8200, '\0');
        EXPECT_EQ(jtz_pread(im.f, 0, out.data(), out.size()), c.want);
        if (c.want > 0) {
            EXPECT_TRUE(out.substr(0, 4096) == b0);
            if (c.want < static_cast<int64_t>(out.size())) {
                EXPECT_EQ(jtz_pread(im.f, -1, out.data(), out.size()), c.code == 0 ? 0 : -1);
            }
        }
        if (c.want < 8200) {
            EXPECT_EQ(im.err.code, c.code) << errp_get_str(&im.err);
        }
    }
}

// ---- Recovery after a crash ----

// File offsets of the records of a little-endian image, and the end of the last one.
std::vector<int64_t> record_starts(const std::string &bytes) {
    std::vector<int64_t> at;
    for (int64_t pos = 64; pos + 4 <= static_cast<int64_t>(bytes.size());) {
        at.push_back(pos);
        pos += 8 + ((load_le<uint32_t>(bytes.data() + pos) + 3) & ~3u);
    }
    return at;
}

// The bytes a crash leaves: blocks written through the library, the handle never closed (the
// header still says 0), then the end of the file torn in one way or another.
TEST(JtzRecover, ImageCutByACrashReadsItsWholeRecordsAndAppendCompletesIt) {
    ScratchDir dir;
    const uint32_t bl = 4096;
    const std::string src = jt_test::mixed_bytes(6 * bl + 700, 21);
    const std::string live = dir / "live.jtz";
    std::string at_crash;
    {
        Image im(live, kCreate);
        ASSERT_NE(im.f, nullptr);
        ASSERT_EQ(jtz_set_block_len(im.f, bl), 0);
        jtz_test::append_all(im.f, src.substr(0, 3 * bl), &im.err);
        at_crash = jt_test::read_file(live);
    }
    ASSERT_EQ(load_le<uint64_t>(at_crash.data() + 24), 0u);  // what kill -9 leaves
    const auto starts = record_starts(at_crash);
    ASSERT_EQ(starts.size(), 3u);
    const size_t third = static_cast<size_t>(starts[2]), end = at_crash.size();
    struct Crash {
        const char *name;
        std::string bytes;
        int whole;  // records that survive
    };
    std::string bad_closing = at_crash, bad_data = at_crash;
    bad_closing[end - 1] ^= 0x40;
    std::fill(bad_data.begin() + static_cast<int64_t>(third) + 4,
              bad_data.begin() + static_cast<int64_t>(end) - 8, '\xff');
    const Crash crashes[] = {
        {"cut after a whole record", at_crash, 3},
        {"cut inside the opening length word", at_crash.substr(0, third + 2), 2},
        {"cut inside the data", at_crash.substr(0, third + (end - third) / 2), 2},
        {"cut inside the closing length word", at_crash.substr(0, end - 2), 2},
        {"closing length word differs", bad_closing, 2},
        {"data that does not unpack", bad_data, 2},
        {"part of a next length word", at_crash + std::string("\x10\x00\x00", 3), 3},
    };
    for (const Crash &c : crashes) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "crash.jtz";
        jt_test::write_file(img, c.bytes);
        const int64_t whole_len = int64_t{c.whole} * bl;

        // A read open counts the whole records and changes nothing.
        {
            Image r(img, kRead);
            ASSERT_NE(r.f, nullptr) << errp_get_str(&r.err);
            EXPECT_EQ(r.err.code, 0);  // a torn end is no error of the open
            EXPECT_EQ(jtz_size(r.f), whole_len);
            EXPECT_EQ(jtz_get_dev_type(r.f), 2);
        }
        EXPECT_EQ(lib_read(img), src.substr(0, static_cast<size_t>(whole_len)));
        EXPECT_EQ(jt_test::read_file(img), c.bytes);

        // A write open cuts the torn record, writes the length, and appending completes it.
        {
            Image w(img, kAppend);
            ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
            EXPECT_EQ(jtz_size(w.f), whole_len);
            EXPECT_EQ(disk_file_len(img), whole_len);
            EXPECT_EQ(file_size(img), c.whole == 3 ? static_cast<int64_t>(end) : starts[2]);
            complete_and_check(w, img, src);
        }
    }
}

// An image closed whole and then cut (a copy that stopped, a file cut in transfer): its
// header states more than its records hold. A read open reads what is there and keeps the
// stated length; the read past the whole records fails and says the image is cut short.
// A header that states less than the records hold, or a torn last record, is a writer that
// stopped before its close: the image is read as far as it is whole, and the read after it
// fails, saying it is unfinished.
TEST(JtzRecover, ImageCutShortOfItsHeaderKeepsTheLengthItStates) {
    ScratchDir dir;
    const uint32_t bl = 4096;
    const std::string img = dir / "cut.jtz", src = jt_test::mixed_bytes(6 * bl, 25);
    lib_write(img, src, bl);
    const std::string whole = jt_test::read_file(img);
    ASSERT_EQ(disk_file_len(img), static_cast<int64_t>(src.size()));
    const auto starts = record_starts(whole);
    ASSERT_EQ(starts.size(), 6u);
    jt_test::write_file(img, whole.substr(0, static_cast<size_t>(starts[2]) + 10));
    {
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr) << errp_get_str(&r.err);
        EXPECT_EQ(jtz_size(r.f), 2 * int64_t{bl});
        EXPECT_EQ(jtz_stated_len(r.f), 6 * int64_t{bl});
        std::string buf(3 * bl, '\0');
        EXPECT_EQ(jtz_pread(r.f, 0, buf.data(), buf.size()), 2 * int64_t{bl});
        EXPECT_TRUE(buf.substr(0, 2 * bl) == src.substr(0, 2 * bl));
        EXPECT_EQ(jtz_pread(r.f, 2 * int64_t{bl}, buf.data(), 100), -1);
        EXPECT_EQ(r.err.code, VERR_INVALID_FILE_BODY);
        EXPECT_STREQ(r.err.message,
                     "the image is cut short: its records end at 8192 of the 24576 bytes its "
                     "header states; offset 8192 is not there");
        uint32_t zlen = 0;
        EXPECT_EQ(jtz_preadz(r.f, 2 * int64_t{bl}, buf.data(), buf.size(), &zlen), -1);
        EXPECT_EQ(jtz_pread(r.f, 6 * int64_t{bl}, buf.data(), 100), 0);  // past the image
    }
    // A writer recovers the image instead: the length becomes what the records hold.
    {
        LogCapture quiet;
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        EXPECT_EQ(jtz_stated_len(w.f), 2 * int64_t{bl});
    }
    EXPECT_EQ(disk_file_len(img), 2 * int64_t{bl});
    EXPECT_EQ(lib_read(img), src.substr(0, 2 * bl));

    struct Stopped {
        const char *name;
        size_t keep;       // bytes of the file kept
        uint64_t header;   // the length the header states
        int64_t found;     // the whole records' length
        const char *torn;  // the message's part on a torn record
    };
    const Stopped kStopped[] = {
        {"a stale header", whole.size(), bl, 6 * int64_t{bl}, ""},
        {"a stale header and a torn record", static_cast<size_t>(starts[5]) + 10, 0,
         5 * int64_t{bl}, ", a torn record at file offset "},
    };
    for (const Stopped &c : kStopped) {
        SCOPED_TRACE(c.name);
        std::string bytes = whole.substr(0, c.keep);
        store_le<uint64_t>(bytes.data() + 24, c.header);
        jt_test::write_file(img, bytes);
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr);
        EXPECT_EQ(jtz_size(r.f), c.found);
        EXPECT_EQ(jtz_stated_len(r.f), c.found + bl);
        std::string buf(static_cast<size_t>(c.found), '\0');
        EXPECT_EQ(jtz_pread(r.f, 0, buf.data(), buf.size()), c.found);
        EXPECT_TRUE(buf == src.substr(0, static_cast<size_t>(c.found)));
        EXPECT_EQ(jtz_pread(r.f, -1, buf.data(), 100), -1);
        EXPECT_EQ(r.err.code, VERR_INVALID_FILE_BODY);
        const std::string said = r.err.message;
        EXPECT_EQ(said.rfind("the image is unfinished: its writer stopped after " +
                                 std::to_string(c.found) + " bytes (its header states " +
                                 std::to_string(c.header) + c.torn,
                             0),
                  0u)
            << said;
    }
}

TEST(JtzRecover, ShortLastBlockWhoseHeaderWasNeverWrittenCompletesTheImage) {
    ScratchDir dir;
    const std::string img = dir / "s.jtz", src = jt_test::mixed_bytes(2 * 4096 + 123, 22);
    lib_write(img, src, 4096);
    std::string bytes = jt_test::read_file(img);
    store_le<uint64_t>(bytes.data() + 24, 0);  // the crash came before the header update
    jt_test::write_file(img, bytes);
    {
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr);
        EXPECT_EQ(jtz_size(r.f), static_cast<int64_t>(src.size()));
        EXPECT_EQ(jtz_get_dev_type(r.f), 5);
    }
    EXPECT_EQ(disk_file_len(img), 0);
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr);
        EXPECT_EQ(disk_file_len(img), static_cast<int64_t>(src.size()));
        EXPECT_EQ(w.write("more"), -1);
        EXPECT_EQ(w.err.code, VERR_WRITE_PROTECT);
    }
    EXPECT_EQ(lib_read(img), src);
}

TEST(JtzRecover, BrokenRecordFarFromTheEndIsDamageNotATornTail) {
    ScratchDir dir;
    const std::string img = dir / "d.jtz";
    // Noise does not pack: the records after the broken one hold more than a crash can tear.
    const std::string b = jt_test::random_string(4096, 23);
    RawImage r(4096, 0);
    r.block(b).raw(jtz_test::le32(0x7fffffff));
    for (int i = 0; i < 5; i++) r.block(b);
    jt_test::write_file(img, r.bytes());
    for (uint32_t flags : {kRead, kAppend}) {
        Image im(img, flags);
        EXPECT_EQ(im.f, nullptr);
        EXPECT_EQ(im.err.code, VERR_INVALID_FILE_BODY);
    }
    EXPECT_EQ(jt_test::read_file(img), r.bytes());
}

// A real kill -9 while a child process appends: whatever moment it hits, the image reopens
// for append with whole blocks only, and completing it gives the source back.
TEST(JtzRecover, KilledWriterLeavesAnImageThatResumes) {
    ScratchDir dir;
    const std::string img = dir / "k.jtz";
    const uint32_t bl = 65536;
    const std::string src = jt_test::mixed_bytes(300 * bl + 999, 24);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pl_error err{};
        jtz_file *f = jtz_open(img.c_str(), kCreate, &err);
        if (f == nullptr || jtz_set_block_len(f, bl) != 0) _exit(2);
        for (size_t pos = 0; pos < src.size(); pos += bl)
            if (jtz_pwrite(f, -1, src.data() + pos, std::min<size_t>(bl, src.size() - pos)) < 0)
                _exit(3);
        pause();  // wait for the kill with the image still open
        _exit(0);
    }
    int status = 0;
    while (file_size(img) < 40 * int64_t{bl} / 3) {
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "writer ended with " << status;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        const int64_t have = jtz_size(w.f);
        EXPECT_GT(have, 0);
        if (have < static_cast<int64_t>(src.size())) {
            EXPECT_EQ(have % bl, 0);
        }
        complete_and_check(w, img, src);
    }
}

// ---- Write faults ----

// A new image of 4096-byte blocks whose file goes through the fault-injecting driver.
class JtzFault : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        ASSERT_EQ(jtz_set_block_len(im.f, 4096), 0);
        fault.only(img);  // the side file beside it writes as usual
    }
    ScratchDir dir;
    const std::string img = dir / "f_img.jtz";
    jt_test::FaultFile fault{dir / "f_"};
    Image im{img, kCreate};
};

TEST_F(JtzFault, FailedRecordWriteLeavesNoPartOfItAndTheImageGoesOn) {
    const std::string src = jt_test::mixed_bytes(3 * 4096, 31);
    ASSERT_EQ(im.write(src.substr(0, 4096)), 4096);
    const int64_t after_first = file_size(img);
    for (int64_t keep : {0, 2, 100}) {
        fault.fail_write_at(after_first, keep);
        EXPECT_EQ(im.write(src.substr(4096, 4096)), -1) << keep;
        EXPECT_EQ(im.err.code, VERR_DISK_FULL);
        EXPECT_EQ(file_size(img), after_first) << keep;
        EXPECT_EQ(jtz_size(im.f), 4096);
    }
    fault.fail_write_at(-1);
    jtz_test::append_all(im.f, src.substr(4096), &im.err);
    EXPECT_EQ(im.close(), 0);
    EXPECT_EQ(lib_read(img), src);
}

// A write of zeros that fails leaves no part of its records; the whole blocks that went in
// before the failure are counted and the image goes on from there.
TEST_F(JtzFault, FailedWriteOfZerosLeavesTheRecordsBeforeIt) {
    const std::string src = jt_test::mixed_bytes(4096, 32);
    ASSERT_EQ(im.write(src), 4096);
    const int64_t after_first = file_size(img);
    fault.fail_write_at(after_first, 5);
    EXPECT_EQ(jtz_pwrite_zeros(im.f, -1, 300 * 4096), -1);
    EXPECT_EQ(im.err.code, VERR_DISK_FULL);
    EXPECT_EQ(file_size(img), after_first);
    EXPECT_EQ(jtz_size(im.f), 4096);
    fault.fail_write_at(-1);
    ASSERT_EQ(jtz_pwrite_zeros(im.f, -1, 256 * 4096), 256 * 4096);
    // The next call's second write fails: its first one stays.
    const int64_t batch = file_size(img) - after_first;
    const int64_t second = file_size(img) + batch;
    fault.fail_write_at(second);
    EXPECT_EQ(jtz_pwrite_zeros(im.f, -1, 300 * 4096), 256 * 4096);
    EXPECT_EQ(file_size(img), second);
    fault.fail_write_at(-1);
    jtz_test::append_all(im.f, src, &im.err);
    EXPECT_EQ(im.close(), 0);
    EXPECT_TRUE(lib_read(img) == src + std::string(512 * 4096, '\0') + src);
}

TEST_F(JtzFault, FailedHeaderOfTheFirstBlockLeavesAnEmptyNewImage) {
    fault.fail_write_at(0, 10);
    EXPECT_EQ(im.write(std::string(4096, 'h')), -1);
    EXPECT_EQ(file_size(img), 0);
    fault.fail_write_at(-1);
    EXPECT_EQ(im.write(std::string(4096, 'h')), 4096);
    EXPECT_EQ(im.close(), 0);
    EXPECT_EQ(lib_read(img), std::string(4096, 'h'));
}

TEST_F(JtzFault, ShortBlockWhoseLengthCannotBeWrittenIsNotAppended) {
    ASSERT_EQ(im.write(std::string(4096, 'a')), 4096);
    const int64_t before = file_size(img);
    fault.fail_write_at(24);
    EXPECT_EQ(im.write("short"), -1);
    EXPECT_EQ(file_size(img), before);
    EXPECT_EQ(jtz_size(im.f), 4096);
    EXPECT_EQ(jtz_get_dev_type(im.f), 2);
    fault.fail_write_at(-1);
    EXPECT_EQ(im.write("short"), 5);
    EXPECT_EQ(im.close(), 0);
    EXPECT_EQ(lib_read(img), std::string(4096, 'a') + "short");
}

TEST_F(JtzFault, CloseReportsALengthItCouldNotWrite) {
    jtz_test::append_all(im.f, std::string(8192, 'c'), &im.err);
    fault.fail_write_at(24);
    EXPECT_EQ(im.close(), -1);
    EXPECT_EQ(im.err.code, VERR_DISK_FULL);
    fault.fail_write_at(-1);
    EXPECT_EQ(disk_file_len(img), 0);
    EXPECT_EQ(lib_read(img), std::string(8192, 'c'));  // the records still count
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr);
        fault.fail_close();
        EXPECT_EQ(w.close(), -1);
        EXPECT_EQ(w.err.code, os_verr_get(EIO));
    }
    Image r(img, kRead);
    ASSERT_NE(r.f, nullptr);
    EXPECT_EQ(r.close(), 0);  // nothing was written through it
}

}  // namespace
