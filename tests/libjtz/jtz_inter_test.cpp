// Reading JTZ images: byte ranges at random offsets against sequential reads, stored records
// for packed pass-through, bad-block records, and the checks on packed blocks to append.
#include "libjtz/jtz_inter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libjtz/jtz_test_util.h"
#include "support/file_fixture.h"
#include "support/jtz_oracle.h"
#include "support/test_data.h"

namespace {

using jt_test::ScratchDir;
using jtz_test::Image;
using jtz_test::kCreate;
using jtz_test::kRead;
using jtz_test::RawImage;

TEST(JtzRead, RangesAtRandomOffsetsAgreeWithTheSource) {
    ScratchDir dir;
    const uint32_t bl = 4096;
    const std::string img = dir / "r.jtz", src = jt_test::mixed_bytes(50 * bl + 1234, 41);
    jtz_test::lib_write(img, src, bl);
    Image im(img, kRead);
    ASSERT_NE(im.f, nullptr);
    const int64_t size = static_cast<int64_t>(src.size());

    // Sequential reads at -1 in pieces that cross block ends give the source in order.
    std::string seq;
    std::string piece(3000, '\0');
    for (int64_t n; (n = jtz_pread(im.f, -1, piece.data(), piece.size())) > 0;)
        seq.append(piece.data(), static_cast<size_t>(n));
    EXPECT_TRUE(seq == src);
    EXPECT_EQ(jtz_get_offset(im.f), size);

    std::mt19937 rng(42);
    for (int i = 0; i < 400; i++) {
        int64_t off;
        size_t len;
        switch (i % 4) {
            case 0:  // whole blocks, straight into the caller's buffer
                off = static_cast<int64_t>(rng() % 52) * bl;
                len = (1 + rng() % 3) * bl;
                break;
            case 1:  // inside one block, through the block buffer
                off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
                len = rng() % 100;
                break;
            default:  // across blocks, possibly past the end
                off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 5000));
                len = rng() % (5 * bl);
        }
        std::string got(len, '\0');
        const int64_t n = jtz_pread(im.f, off, got.data(), len);
        const std::string want = off < size ? src.substr(static_cast<size_t>(off), len) : "";
        ASSERT_EQ(n, static_cast<int64_t>(want.size())) << off << "+" << len;
        ASSERT_TRUE(got.substr(0, want.size()) == want) << off << "+" << len;
    }
    // Whole blocks unpacked into the caller's buffer, in any order.
    std::string block(bl, '\0');
    for (int64_t b : {49, 0, 50, 7, 7, 3}) {
        const int64_t n = jtz_pread_block(im.f, b * bl, block.data(), block.size());
        const std::string want = src.substr(static_cast<size_t>(b * bl), bl);
        ASSERT_EQ(n, static_cast<int64_t>(want.size()));
        EXPECT_TRUE(block.substr(0, want.size()) == want) << b;
    }
    EXPECT_EQ(jtz_pread_block(im.f, 51 * bl, block.data(), block.size()), 0);
    EXPECT_EQ(jtz_pread_block(im.f, 0, block.data(), 100), -1);  // the block does not fit
    EXPECT_EQ(im.err.code, VERR_INVALID_PARAMETER);
}

TEST(JtzRead, StoredRecordsComeOutAsTheyArePackedAndPassThroughUnpacked) {
    ScratchDir dir;
    const uint32_t bl = 8192;
    const std::string a = dir / "a.jtz", b = dir / "b.jtz",
                      src = jt_test::mixed_bytes(9 * bl + 77, 42);
    jt_test::jtz_oracle_write({{.img = a, .data = src, .block_len = bl, .big_endian = true}});
    const auto want = jt_test::jtz_oracle_read(a);
    ASSERT_TRUE(want.ok) << want.error;

    Image in(a, kRead), out(b, kCreate);
    ASSERT_NE(in.f, nullptr);
    ASSERT_NE(out.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(out.f, jtz_get_block_len(in.f)), 0);
    std::string buf(2 * bl, '\0'), zlens;
    uint32_t zlen = 0;
    for (int64_t n; (n = jtz_preadz(in.f, -1, buf.data(), buf.size(), &zlen)) > 0;) {
        zlens += (zlens.empty() ? "" : ",") + std::to_string(zlen);
        ASSERT_EQ(jtz_pwritez(out.f, -1, buf.data(), static_cast<size_t>(n), zlen), n);
    }
    EXPECT_EQ(zlens, want.fields.at("zlens"));
    EXPECT_EQ(jtz_preadz(in.f, 0, buf.data(), 0, &zlen), 0);  // no room asked: nothing
    EXPECT_EQ(jtz_preadz(in.f, 100, buf.data(), buf.size(), &zlen), -1);
    EXPECT_EQ(in.err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(jtz_preadz(in.f, bl, buf.data(), 10, &zlen), -1);  // record larger than buffer
    EXPECT_EQ(jtz_preadz(in.f, 10 * bl, buf.data(), buf.size(), &zlen), 0);
    // Without the read flag only the packed length is learnt; the block is read next.
    zlen = 0;
    EXPECT_EQ(jtz_preadz_imp(in.f, 2 * bl, nullptr, 1, &zlen, 0), bl);
    EXPECT_GT(zlen, 0u);
    uint32_t next_zlen = 0;
    EXPECT_EQ(jtz_preadz(in.f, -1, buf.data(), buf.size(), &next_zlen), bl);
    EXPECT_EQ(next_zlen, zlen);
    std::string odd(100, '\0');
    EXPECT_EQ(jtz_pread(in.f, 100, odd.data(), odd.size()), 100);  // no alignment needed here
    ASSERT_EQ(out.close(), 0);

    const auto got = jt_test::jtz_oracle_read(b);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.fields.at("zlens"), want.fields.at("zlens"));
    EXPECT_EQ(got.num("fast17"), 1);
    EXPECT_TRUE(got.data == src);
}

TEST(JtzRead, BadBlockRecordsTakeEightBytesInBothReaders) {
    ScratchDir dir;
    const std::string img = dir / "bad.jtz";
    const std::string b0 = jt_test::mixed_bytes(4096, 43), b2 = jt_test::mixed_bytes(4096, 44);
    jt_test::write_file(
        img,
        RawImage(4096, 3 * 4096 + 10).block(b0).bad_block().block(b2).block("0123456789").bytes());
    std::string buf(8192, '\0');
    uint32_t zlen;
    {
        Image im(img, kRead);
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        EXPECT_EQ(jtz_preadz(im.f, -1, buf.data(), buf.size(), &zlen), 4096);
        EXPECT_EQ(jtz_preadz(im.f, -1, buf.data(), buf.size(), &zlen), -1);
        EXPECT_EQ(im.err.code, VERR_DEV_IO_ERROR);
        EXPECT_EQ(jtz_preadz(im.f, -1, buf.data(), buf.size(), &zlen), 4096);  // moved on 8 bytes
        EXPECT_EQ(buf.substr(0, zlen), jtz_test::lz4(b2));
        EXPECT_EQ(jtz_preadz(im.f, -1, buf.data(), buf.size(), &zlen), 10);
        EXPECT_EQ(jtz_preadz(im.f, -1, buf.data(), buf.size(), &zlen), 0);
    }
    {
        // Walking from the first record to a block after the bad one.
        Image im(img, kRead);
        ASSERT_NE(im.f, nullptr);
        EXPECT_EQ(jtz_pread(im.f, 3 * 4096, buf.data(), 10), 10);
        EXPECT_EQ(buf.substr(0, 10), "0123456789");
        EXPECT_EQ(jtz_pread(im.f, 2 * 4096, buf.data(), 4096), 4096);
        EXPECT_TRUE(buf.substr(0, 4096) == b2);
        // A read that reaches the bad block gives the bytes before it; the next one fails.
        EXPECT_EQ(jtz_pread(im.f, 4000, buf.data(), 200), 96);
        EXPECT_TRUE(buf.substr(0, 96) == b0.substr(4000));
        EXPECT_EQ(jtz_pread(im.f, -1, buf.data(), 104), -1);
        EXPECT_EQ(im.err.code, VERR_DEV_IO_ERROR);
    }
}

TEST(JtzRead, EmptyNewImageReadsNothing) {
    ScratchDir dir;
    Image im(dir / "new.jtz", kCreate);
    ASSERT_NE(im.f, nullptr);
    char buf[16];
    uint32_t zlen;
    EXPECT_EQ(jtz_pread(im.f, 0, buf, sizeof(buf)), 0);
    EXPECT_EQ(jtz_preadz(im.f, 0, buf, sizeof(buf), &zlen), 0);
}

TEST(JtzWritez, PackedBlocksThatCannotHoldTheirLengthAreRefused) {
    ScratchDir dir;
    const std::string plain = jt_test::mixed_bytes(4096, 45);
    const std::string z = jtz_test::lz4(plain);
    struct Case {
        const char *name;
        uint32_t pack_type;
        std::string data;
        size_t len;
        int64_t want;
    };
    const Case cases[] = {
        {"LZ4 block", ZCOMP_LZ4, z, 4096, 4096},
        {"zlen 0 packs the data here", ZCOMP_LZ4, plain, 4096, 4096},
        {"above twice block_len", ZCOMP_LZ4, std::string(8193, 'x'), 4096, -1},
        {"LZ4 cannot expand 10 bytes to 4096", ZCOMP_LZ4, z.substr(0, 10), 4096, -1},
        {"stored block of another length", ZCOMP_NONE, plain.substr(0, 4000), 4096, -1},
        {"stored block", ZCOMP_NONE, plain, 4096, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image im(dir / "w.jtz", kCreate);
        ASSERT_NE(im.f, nullptr);
        jtz_set_pack_type(im.f, c.pack_type);
        ASSERT_EQ(jtz_set_block_len(im.f, 4096), 0);
        const uint32_t zlen =
            std::string(c.name).rfind("zlen 0", 0) == 0 ? 0 : static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(jtz_pwritez(im.f, -1, c.data.data(), c.len, zlen), c.want);
        EXPECT_EQ(im.close(), 0);
        if (c.want < 0) {
            EXPECT_EQ(im.err.code, VERR_INVALID_PARAMETER);
        } else {
            EXPECT_TRUE(jtz_test::lib_read(dir / "w.jtz") == plain);
        }
    }
}

// An image whose copy was finished carries the offset index after its last record. Readers
// stop there; appending more replaces the trailer, since readers would never pass it.
TEST(JtzTrailer, ReadersStopAtItAndAppendingReplacesIt) {
    ScratchDir dir;
    const std::string img = dir / "t.jtz";
    const std::string b0 = jt_test::mixed_bytes(4096, 46), b1 = jt_test::mixed_bytes(4096, 47),
                      more = jt_test::mixed_bytes(5000, 48);
    RawImage r(4096, 8192);
    r.h.off_blksize = 4096;  // a point per block: the trailer holds the second record's place
    r.block(b0);
    std::string payload(8, '\0');
    store_le<uint64_t>(payload.data(), 64 + r.body.size());
    r.block(b1);
    r.h.off_cache = static_cast<int64_t>(64 + r.body.size());
    r.raw(r.word(0x80000008) + payload + r.word(0x80000008));
    jt_test::write_file(img, r.bytes());
    ASSERT_TRUE(jt_test::jtz_oracle_read(img).ok);
    EXPECT_EQ(jtz_test::lib_read(img), b0 + b1);
    {
        Image im(img, kRead);
        ASSERT_NE(im.f, nullptr);
        char buf[16];
        uint32_t zlen;
        // The trailer comes where a third block would be, beyond file_len.
        EXPECT_EQ(jtz_preadz_imp(im.f, 2 * 4096, buf, sizeof(buf), &zlen, 0), 0);
    }
    {
        Image im(img, jtz_test::kAppend);
        ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
        EXPECT_EQ(jtz_size(im.f), 8192);
        jtz_test::append_all(im.f, more, &im.err);
        EXPECT_EQ(im.close(), 0);
    }
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("off_cache"), 0);
    EXPECT_TRUE(o.data == b0 + b1 + more);
}

}  // namespace
