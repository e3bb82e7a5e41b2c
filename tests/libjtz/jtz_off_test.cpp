// The offset index of JTZ images: its stride and size, the side file while an image is
// written, the fold into a trailer, trailers and side files that cannot be, appending after a
// trailer, and the index actually shortening reads.
#include "libjtz/jtz_off.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libjtz/jtz_inter.h"
#include "libjtz/jtz_test_util.h"
#include "libpal/comm/posix/verror.h"
#include "support/fault_file.h"
#include "support/file_fixture.h"
#include "support/jtz_oracle.h"
#include "support/test_data.h"

namespace {

using jt_test::ScratchDir;
using jtz_test::Image;
using jtz_test::kAppend;
using jtz_test::kCreate;
using jtz_test::kRead;
using jtz_test::RawImage;

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kRdWr = OS_FILE_O_RDWR;  // a write open that recreates the side file

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string &path) {
    return file_size(path) >= 0;
}

// The entries of a little-endian side file (after its 16-byte GUID).
std::vector<uint64_t> side_entries(const std::string &img) {
    const std::string b = jt_test::read_file(img + "_off");
    std::vector<uint64_t> out;
    for (size_t at = 16; at + 8 <= b.size(); at += 8)
        out.push_back(load_le<uint64_t>(b.data() + at));
    return out;
}

// The file offsets of the records of a little-endian image, up to its trailer.
std::vector<int64_t> record_starts(const std::string &bytes) {
    std::vector<int64_t> at;
    for (int64_t pos = 64; pos + 4 <= static_cast<int64_t>(bytes.size());) {
        const uint32_t w = load_le<uint32_t>(bytes.data() + pos);
        if (w & JTZ_TRAILER_BIT) break;
        at.push_back(pos);
        pos += 8 + ((w + 3) & ~3u);
    }
    return at;
}

// The entries an index of the records at starts holds, one per stride past the first.
std::vector<uint64_t> points_of(const std::vector<int64_t> &starts, int64_t stride, int64_t bl) {
    std::vector<uint64_t> out;
    for (size_t rec = static_cast<size_t>(stride / bl); rec < starts.size();
         rec += static_cast<size_t>(stride / bl))
        out.push_back(static_cast<uint64_t>(starts[rec]));
    return out;
}

int64_t head_off_cache(const std::string &img) {
    return load_le<int64_t>(jt_test::read_file(img).substr(40, 8).data());
}

// Starts an image of blocks of bl bytes whose index has a point every spacing bytes (the
// library gives a new image 128 MiB): its header and first block (of src), written by hand,
// for the library to append to.
void start_spaced(const std::string &img, const std::string &src, uint32_t bl, uint32_t spacing) {
    RawImage r(bl, 0);
    r.h.off_blksize = spacing;
    r.block(src.substr(0, bl));
    jt_test::write_file(img, r.bytes());
}

// All of src in such an image, the rest appended by the library; folded into a trailer, or
// left unfinished with its side file.
void write_spaced(const std::string &img, const std::string &src, uint32_t bl, uint32_t spacing,
                  bool fold) {
    start_spaced(img, src, bl, spacing);
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    jtz_test::append_all(w.f, src.substr(bl), &w.err);
    if (fold) {
        ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
    }
    ASSERT_EQ(w.close(), 0);
}

// A big source that packs to almost nothing: zeros, each block marked with its number at its
// start and its end so misplaced blocks show.
struct Marked {
    int64_t size;
    int64_t bl;
    uint8_t at(int64_t off) const {
        const int64_t in = off % bl;
        const uint64_t n = static_cast<uint64_t>(off / bl) + 1;
        const int64_t len = std::min(bl, size - (off - in));
        if (in < 8) return static_cast<uint8_t>(n >> (8 * in));
        if (in >= len - 8) return static_cast<uint8_t>(~n >> (8 * (len - 1 - in)));
        return 0;
    }
    // Only the ends of each block are marked: the rest of a range stays zero (a byte-by-byte
    // walk of megabytes costs seconds in the sanitizer build).
    std::string range(int64_t off, int64_t len) const {
        const int64_t end = std::min(off + len, size);
        std::string s(static_cast<size_t>(std::max<int64_t>(0, end - off)), '\0');
        for (int64_t b = off / bl * bl; b < end; b += bl) {
            const int64_t last = b + std::min(bl, size - b) - 8;
            for (const int64_t from : {b, last}) {
                for (int64_t i = std::max(from, off); i < std::min(from + 8, end); i++)
                    s[static_cast<size_t>(i - off)] = static_cast<char>(at(i));
            }
        }
        return s;
    }
    // Writes every block through an image open for writing.
    void write_to(jtz_file *f, pl_error *err) const {
        std::string block(static_cast<size_t>(bl), '\0');
        for (int64_t pos = 0; pos < size; pos += bl) {
            const int64_t len = std::min(bl, size - pos);
            for (int64_t i = 0; i < 8; i++) {
                block[static_cast<size_t>(i)] = static_cast<char>(at(pos + i));
                block[static_cast<size_t>(len - 8 + i)] = static_cast<char>(at(pos + len - 8 + i));
            }
            ASSERT_EQ(jtz_pwrite(f, -1, block.data(), static_cast<size_t>(len)), len)
                << pos << ": " << errp_get_str(err);
            std::fill(block.end() - 8, block.end(), '\0');
        }
    }
};

// Reads ranges at random offsets of an image of src and compares them.
void check_random_reads(const std::string &img, const Marked &src, int count, uint32_t seed) {
    Image im(img, kRead);
    ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
    ASSERT_EQ(jtz_size(im.f), src.size);
    std::mt19937_64 rng(seed);
    std::string buf;
    for (int i = 0; i < count; i++) {
        const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(src.size));
        const int64_t len = i % 3 == 0 ? 16 : static_cast<int64_t>(rng() % (3 * kMiB));
        buf.assign(static_cast<size_t>(len), '\x55');
        const int64_t n = jtz_pread(im.f, off, buf.data(), buf.size());
        const std::string want = src.range(off, len);
        ASSERT_EQ(n, static_cast<int64_t>(want.size())) << off << "+" << len;
        ASSERT_TRUE(buf.substr(0, want.size()) == want) << off << "+" << len;
    }
}

// ---- Stride and size of the index ----

TEST(JtzIndexStride, LargestMultipleOfTheBlockWithinTheSpacingOrOneBlock) {
    struct Case {
        uint32_t off_blksize, block_len, stride;
    };
    constexpr Case cases[] = {
        {0x8000000, 0x200000, 0x8000000},  // 2 MiB blocks divide the spacing
        {0x8000000, 0x300000, 0x7E00000},  // 3 MiB blocks: 42 of them
        {0x8000000, 10 * 1024 * 1024, 12 * 10 * 1024 * 1024},
        {0x8000000, 100 * 1024 * 1024, 100 * 1024 * 1024},
        {0x8000000, 0x8000000, 0x8000000},
        {4096, 8192, 8192},  // spacing below one block: a point per block
        {1, 0x7FFFFFF, 0x7FFFFFF},
        {0xFFFFFFFF, 3, 0xFFFFFFFF},
        {0x8000000, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jtz_off_stride(c.off_blksize, c.block_len), c.stride)
            << c.off_blksize << "/" << c.block_len;
}

// Images whose points once overflowed an index sized by the spacing alone (one point per
// 128 MiB, where a stride below 128 MiB places more): their trailers hold every point and the
// images open again.
TEST(JtzIndexStride, TrailerOfEveryPointFitsTheIndexOfTheReopenedImage) {
    struct Case {
        int64_t size, bl;
        size_t points;
    };
    const Case cases[] = {
        {500 * kMiB, 100 * kMiB, 4},              // 4 points for what was 3 places
        {2 * 1024 * kMiB + 4096, 10 * kMiB, 17},  // 17 for 16, short last block
    };
    ScratchDir dir;
    std::vector<std::string> imgs;
    for (const Case &c : cases) {
        const std::string img = dir / ("s" + std::to_string(c.bl) + ".jtz");
        imgs.push_back(img);
        const Marked src{c.size, c.bl};
        {
            Image w(img, kCreate);
            ASSERT_NE(w.f, nullptr);
            ASSERT_EQ(jtz_set_block_len(w.f, static_cast<uint32_t>(c.bl)), 0);
            src.write_to(w.f, &w.err);
            EXPECT_EQ(side_entries(img).size(), c.points);
            ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0) << errp_get_str(&w.err);
            ASSERT_EQ(w.close(), 0);
        }
        EXPECT_FALSE(exists(img + "_off"));
        const std::string bytes = jt_test::read_file(img);
        const int64_t stride = jtz_off_stride(JTZ_DEF_OFF_BLKSIZE, static_cast<uint32_t>(c.bl));
        EXPECT_EQ(points_of(record_starts(bytes), stride, c.bl).size(), c.points);
    }
    // The oracle reads the images whole while this thread reads them at random offsets.
    auto oracle = std::async(std::launch::async, [&] { return jt_test::jtz_oracle_digest(imgs); });
    for (size_t i = 0; i < imgs.size(); i++)
        check_random_reads(imgs[i], Marked{cases[i].size, cases[i].bl}, 40, 7);
    const auto o = oracle.get();
    for (size_t i = 0; i < imgs.size(); i++) {
        ASSERT_TRUE(o[i].ok) << o[i].error;
        EXPECT_EQ(
            std::count(o[i].fields.at("trailer").begin(), o[i].fields.at("trailer").end(), ',') + 1,
            static_cast<int64_t>(cases[i].points));
    }
}

// ---- Side file and trailer of a 300 MiB image ----

TEST(JtzIndex, SideFileHoldsThePointsWhileWrittenAndTheFoldMakesThemATrailer) {
    ScratchDir dir;
    const std::string img = dir / "i.jtz";
    const Marked src{300 * kMiB, 2 * kMiB};
    int64_t end = 0;
    {
        Image w(img, kCreate);
        ASSERT_NE(w.f, nullptr);
        ASSERT_EQ(jtz_set_block_len(w.f, 2 * kMiB), 0);
        src.write_to(w.f, &w.err);
        const std::string bytes = jt_test::read_file(img);
        end = static_cast<int64_t>(bytes.size());
        const auto starts = record_starts(bytes);
        ASSERT_EQ(starts.size(), 150u);
        EXPECT_EQ(file_size(img + "_off"), 32);
        EXPECT_EQ(side_entries(img), (std::vector<uint64_t>{static_cast<uint64_t>(starts[64]),
                                                            static_cast<uint64_t>(starts[128])}));
        // The side file holds the image's GUID.
        jtz_head h;
        jtz_get_head(w.f, &h);
        EXPECT_EQ(jt_test::read_file(img + "_off").substr(0, 16),
                  std::string(reinterpret_cast<const char *>(h.guid), 16));
        // A reader of the unfinished image takes its points from the side file.
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr);
        int64_t loff, foff;
        jtz_index_find(r.f, 200 * kMiB + 5, &loff, &foff);
        EXPECT_EQ(loff, 128 * kMiB);
        EXPECT_EQ(foff, starts[64]);
        ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
        ASSERT_EQ(w.close(), 0);
    }
    EXPECT_FALSE(exists(img + "_off"));
    EXPECT_EQ(file_size(img), end + 24);  // 4 + 16 + 4 bytes at the old end
    EXPECT_EQ(head_off_cache(img), end);
    const std::string bytes = jt_test::read_file(img);
    EXPECT_EQ(load_le<uint32_t>(bytes.data() + end), 0x80000010u);
    EXPECT_EQ(load_le<uint32_t>(bytes.data() + end + 20), 0x80000010u);
    {
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr);
        int64_t loff, foff;
        jtz_index_find(r.f, 299 * kMiB, &loff, &foff);
        EXPECT_EQ(loff, 256 * kMiB);
        EXPECT_EQ(static_cast<uint64_t>(foff), load_le<uint64_t>(bytes.data() + end + 12));
        EXPECT_EQ(jtz_off_cache_verify(r.f), 0);
        EXPECT_EQ(jtz_off_cache_test(r.f), 0);
    }
    check_random_reads(img, src, 60, 8);
    const auto o = jt_test::jtz_oracle_digest({img})[0];
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("off_cache"), end);
}

// ---- Trailers that cannot be ----

// Two full blocks of 4096 bytes, a point per block (a spacing below the block length), and a
// trailer after them built by the case.
struct TrailerCase {
    const char *name;
    bool opens;
    std::vector<int64_t> entries;  // little-endian u64 each
    uint32_t tag0 = 0, tag1 = 0;   // 0: the right tag
    std::string after = "";        // bytes after the trailer
    bool complete = false;         // a short fourth block
};

TEST(JtzIndexHostile, TrailersThatCannotBeFailTheReadOpenNamingTheTrailer) {
    ScratchDir dir;
    // Noise: each record is as long as a block can make it, about 4 KiB.
    const std::string b0 = jt_test::random_string(4096, 51), b1 = jt_test::random_string(4096, 52),
                      b2 = jt_test::random_string(4096, 53);
    RawImage base(4096, 3 * 4096);
    base.h.off_blksize = 1000;
    base.block(b0).block(b1).block(b2);
    const auto starts = record_starts(base.bytes());
    const int64_t s1 = starts[1], s2 = starts[2], c = static_cast<int64_t>(base.bytes().size());
    const TrailerCase cases[] = {
        {"the trailer of every point", true, {s1, s2}},
        {"a trailer of the first points", true, {s1}},
        // A header place that leaves no room for a trailer is only ignored (the walk stops
        // at the trailer's tag all the same).
        {"no entry", true, {}},
        {"tags differ", false, {s1, s2}, 0, 0x80000018},
        {"no trailer bit", false, {s1, s2}, 0x10, 0x10},
        {"longer than the file", false, {s1, s2}, 0x80000028, 0x80000028},
        {"does not end the file", false, {s1, s2}, 0, 0, std::string(8, '\0')},
        {"entries not increasing", false, {s2, s1}},
        {"the same entry twice", false, {s1, s1}},
        {"entry not on a 4-byte boundary", false, {s1 + 2, s2}},
        {"entry inside the header", false, {s1, 40}},
        {"entry at the trailer", false, {s1, c}},
        {"entry beyond the file", false, {s1, 1 << 30}},
        {"entry too close to the one before", false, {s1, s1 + 4}},
        {"first entry a record too far", false, {s2}},
        {"more entries than a complete image has points",
         false,
         {s1, s2, c, c + 8},
         0,
         0,
         "",
         true},
    };
    for (const TrailerCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        RawImage r = base;
        if (tc.complete) {
            r.block("tail");
            r.h.file_len = 3 * 4096 + 4;
        }
        const int64_t at = 64 + static_cast<int64_t>(r.body.size());
        std::string payload(8 * tc.entries.size(), '\0');
        for (size_t k = 0; k < tc.entries.size(); k++)
            store_le<uint64_t>(payload.data() + 8 * k, static_cast<uint64_t>(tc.entries[k]));
        const uint32_t tag = JTZ_TRAILER_BIT + static_cast<uint32_t>(payload.size());
        r.raw(r.word(tc.tag0 ? tc.tag0 : tag) + payload + r.word(tc.tag1 ? tc.tag1 : tag) +
              tc.after);
        r.h.off_cache = at;
        const std::string img = dir / "t.jtz";
        jt_test::write_file(img, r.bytes());
        {
            Image im(img, kRead);
            if (tc.opens) {
                ASSERT_NE(im.f, nullptr) << errp_get_str(&im.err);
                int64_t loff, foff;
                jtz_index_find(im.f, 2 * 4096 + 1, &loff, &foff);
                EXPECT_EQ(foff, s2);  // the open's walk learns what the trailer lacks
            } else {
                EXPECT_EQ(im.f, nullptr);
                EXPECT_EQ(im.err.code, VERR_INVALID_FILE_HEAD);
                EXPECT_NE(std::string(errp_get_str(&im.err)).find("index trailer"),
                          std::string::npos)
                    << errp_get_str(&im.err);
            }
        }
        // Without the trailer bit its place reads as one more record to a writer's walk.
        if (tc.complete || (tc.tag0 != 0 && (tc.tag0 & JTZ_TRAILER_BIT) == 0)) continue;
        // Appending replaces any trailer: its entries are not trusted, the records are walked.
        {
            Image w(img, kAppend);
            ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
            EXPECT_EQ(jtz_size(w.f), 3 * 4096);
            EXPECT_EQ(w.write(std::string(4096, 'x')), 4096);
            EXPECT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
            EXPECT_EQ(w.err.code, 0);  // an unused trailer is no error of the open
            EXPECT_EQ(w.close(), 0);
        }
        const auto o = jt_test::jtz_oracle_read(img);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_TRUE(o.data == b0 + b1 + b2 + std::string(4096, 'x'));
        const std::string &t = o.fields.at("trailer");
        EXPECT_EQ(std::count(t.begin(), t.end(), ','), 2) << t;
    }
}

// ---- Side files ----

// An image of 12 blocks of 4096 bytes with a point every 2 blocks, written without a fold:
// its side file holds 5 entries.
class JtzIndexSide : public ::testing::Test {
  protected:
    void SetUp() override {
        write_spaced(img, src, bl, 2 * bl, false);
        starts = record_starts(jt_test::read_file(img));
        want = points_of(starts, 2 * bl, bl);
        ASSERT_EQ(side_entries(img), want);
        ASSERT_EQ(want.size(), 5u);
    }
    // A reader opens the image whole and knows the point of every record: whatever it took
    // from the side file, its walk from the last point it took learns the rest.
    void expect_reader_index() {
        Image r(img, kRead);
        ASSERT_NE(r.f, nullptr);
        EXPECT_EQ(jtz_size(r.f), 12 * bl);
        for (size_t k = 0; k < want.size(); k++) {
            int64_t loff, foff;
            jtz_index_find(r.f, 2 * bl * static_cast<int64_t>(k + 1) + 1, &loff, &foff);
            EXPECT_EQ(foff, static_cast<int64_t>(want[k])) << k;
        }
        EXPECT_EQ(jtz_test::lib_read(img), src);
    }
    // Appends 4 more blocks, folds, and checks the image with the oracle: the trailer must
    // hold every point.
    void finish_and_check(Image &w) {
        const std::string more = jt_test::mixed_bytes(4 * bl, 62);
        jtz_test::append_all(w.f, more, &w.err);
        ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0) << errp_get_str(&w.err);
        ASSERT_EQ(w.close(), 0);
        const auto o = jt_test::jtz_oracle_read(img);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_TRUE(o.data == src + more);
        const std::string &t = o.fields.at("trailer");
        EXPECT_EQ(std::count(t.begin(), t.end(), ','), 6) << t;
    }
    static constexpr uint32_t bl = 4096;
    ScratchDir dir;
    const std::string img = dir / "side.jtz";
    const std::string src = jt_test::mixed_bytes(12 * bl, 61);
    std::vector<int64_t> starts;
    std::vector<uint64_t> want;
};

TEST_F(JtzIndexSide, ForeignSideFileIsIgnoredByReadersRefusedByAppendAndReplacedByRewrite) {
    std::string other = jt_test::read_file(img + "_off");
    other[3] ^= 1;  // another image's GUID
    jt_test::write_file(img + "_off", other);
    expect_reader_index();
    {
        Image w(img, kAppend);
        EXPECT_EQ(w.f, nullptr);
        EXPECT_EQ(w.err.code, VERR_INVALID_FILE_HEAD);
    }
    EXPECT_EQ(jt_test::read_file(img + "_off"), other);
    // A write open without append starts the side file afresh; its walk fills the points.
    Image w(img, kRdWr);
    ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
    EXPECT_EQ(side_entries(img), want);
    finish_and_check(w);
}

TEST_F(JtzIndexSide, EntriesThatAreNoRecordStartsAreDroppedAndTheWalkFillsThem) {
    struct Case {
        const char *name;
        std::vector<uint64_t> entries;
        std::string tail;  // bytes after the entries
    };
    const uint64_t past = static_cast<uint64_t>(file_size(img)) + 64;
    const Case cases[] = {
        {"all good", want, ""},
        {"a torn last entry", want, std::string(5, '\x01')},
        {"an entry past the end of the image", {want[0], want[1], past, want[3]}, ""},
        {"a hole of a failed write", {want[0], 0, want[2]}, ""},
        {"not increasing", {want[0], want[0] - 4}, ""},
        // The last entry is where a walk starts, and a resumed copy appends after: it must
        // lead to a whole record of its own block.
        {"the last entry moved into its record",
         {want[0], want[1], want[2], want[3], want[4] + 1000},
         ""},
        {"the last entry on the record after its own",
         {want[0], want[1], want[2], want[3], static_cast<uint64_t>(starts[11])},
         ""},
        {"none", {}, ""},
        {"shorter than the GUID", {}, "x"},
    };
    const std::string guid = jt_test::read_file(img + "_off").substr(0, 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string side = std::string(c.name) == "shorter than the GUID" ? "" : guid;
        for (uint64_t e : c.entries) {
            std::string w(8, '\0');
            store_le<uint64_t>(w.data(), e);
            side += w;
        }
        jt_test::write_file(img + "_off", side + c.tail);
        expect_reader_index();
        // A writer keeps the usable entries and its walk from the last of them adds the rest.
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        EXPECT_EQ(side_entries(img), want);
        EXPECT_EQ(file_size(img + "_off"), 16 + 8 * 5);
    }
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    finish_and_check(w);
}

TEST_F(JtzIndexSide, LostSideFileComesBackFromTheRecordsOfAWriteOpen) {
    ASSERT_EQ(remove((img + "_off").c_str()), 0);
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    EXPECT_EQ(side_entries(img), want);
    finish_and_check(w);
}

TEST_F(JtzIndexSide, TornRecordAtAPointTakesItsEntryAlong) {
    // Power lost after the side file got the entry of record 10, but before that record and
    // the one after it reached the disk.
    const std::string bytes = jt_test::read_file(img);
    ASSERT_EQ(static_cast<uint64_t>(starts[10]), want.back());
    jt_test::write_file(img, bytes.substr(0, static_cast<size_t>(starts[10]) + 6));
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        EXPECT_EQ(jtz_size(w.f), 10 * bl);
        EXPECT_EQ(side_entries(img), std::vector<uint64_t>(want.begin(), want.end() - 1));
        jtz_test::append_all(w.f, src.substr(10 * bl), &w.err);
        EXPECT_EQ(side_entries(img), want);
    }
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    finish_and_check(w);
}

// The side file is a name beside the image that nobody gave: a link planted there (in a
// directory others can write) is never followed, by a reader nor by a writer, which makes its
// own side file in the link's place.
TEST_F(JtzIndexSide, ALinkAtTheSideFileIsNeverFollowed) {
    const std::string side = img + "_off";
    const std::string victim = dir / "victim";
    const std::string copy = jt_test::read_file(side);  // a side file with the right GUID
    struct Case {
        const char *name;
        uint32_t flags;
        bool dangling;  // the link names a file that does not exist
    };
    const Case kCases[] = {
        {"append, link to a file", kAppend, false},
        {"append, dangling link", kAppend, true},
        {"rewrite, link to a file", kRdWr, false},
        {"rewrite, dangling link", kRdWr, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        remove(victim.c_str());
        if (!c.dangling) jt_test::write_file(victim, copy);
        remove(side.c_str());
        ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
        expect_reader_index();
        Image w(img, c.flags);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        struct stat st;
        ASSERT_EQ(lstat(side.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by a side file of its own";
        EXPECT_EQ(side_entries(img), want);
        if (c.dangling)
            EXPECT_FALSE(exists(victim)) << "nothing is made where the link points";
        else
            EXPECT_EQ(jt_test::read_file(victim), copy) << "the link's target is untouched";
    }
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    finish_and_check(w);
}

TEST(JtzIndexFault, SideFileThatCannotBeMadeFailsTheAppend) {
    ScratchDir dir;
    const std::string fresh = dir / "fresh.jtz";
    ASSERT_EQ(mkdir((fresh + "_off").c_str(), 0755), 0);
    Image w(fresh, kCreate);
    ASSERT_NE(w.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(w.f, 4096), 0);
    EXPECT_EQ(w.write(std::string(4096, 'a')), -1);
    EXPECT_EQ(w.err.code, VERR_WRITE_PROTECT);
    EXPECT_EQ(file_size(fresh), 0);
}

// ---- The fold ----

TEST(JtzIndexFold, SideFileWithoutEntriesFoldsToNoTrailerAndGoes) {
    ScratchDir dir;
    const std::string img = dir / "f.jtz", src = jt_test::mixed_bytes(5 * 4096, 71);
    Image w(img, kCreate);
    ASSERT_NE(w.f, nullptr);
    ASSERT_EQ(jtz_set_block_len(w.f, 4096), 0);
    jtz_test::append_all(w.f, src, &w.err);
    EXPECT_EQ(file_size(img + "_off"), 16);
    const int64_t size = file_size(img);
    ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
    EXPECT_FALSE(exists(img + "_off"));
    EXPECT_EQ(file_size(img), size);
    ASSERT_EQ(w.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.num("off_cache"), 0);
    EXPECT_EQ(o.fields.count("trailer"), 0u);
    EXPECT_TRUE(o.data == src);
}

TEST(JtzIndexFold, ImageWithoutAppendsKeepsWhatItHasAndReadersCannotFold) {
    ScratchDir dir;
    const std::string fresh = dir / "n.jtz";
    {
        Image w(fresh, kCreate);
        ASSERT_NE(w.f, nullptr);
        EXPECT_EQ(jtz_woff_cache_write_to_file(w.f), 0);  // nothing was copied: nothing to fold
    }
    EXPECT_EQ(file_size(fresh), 0);
    EXPECT_FALSE(exists(fresh + "_off"));

    const std::string img = dir / "t.jtz";
    write_spaced(img, jt_test::mixed_bytes(3 * 4096, 72), 4096, 4096, true);
    const std::string folded = jt_test::read_file(img);
    ASSERT_GT(head_off_cache(img), 0);
    {
        Image w(img, kAppend);  // a write open without writes
        ASSERT_NE(w.f, nullptr);
        EXPECT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
    }
    EXPECT_EQ(jt_test::read_file(img), folded);
    {
        Image rd(img, kRead);
        ASSERT_NE(rd.f, nullptr);
        EXPECT_EQ(jtz_woff_cache_write_to_file(rd.f), -1);
        EXPECT_EQ(rd.err.code, VERR_WRITE_PROTECT);
    }
    EXPECT_EQ(jt_test::read_file(img), folded);
}

// A copy finished with a full last block and resumed later with more input: the trailer's
// points move to a side file with the first new block, the trailer goes, and the next fold
// writes one trailer of all points.
TEST(JtzIndexFold, AppendingAfterTheTrailerMovesItsPointsIntoTheSideFile) {
    ScratchDir dir;
    const std::string img = dir / "a.jtz";
    const uint32_t bl = 4096;
    const std::string src = jt_test::mixed_bytes(10 * bl, 73),
                      more = jt_test::mixed_bytes(5 * bl + 9, 74);
    write_spaced(img, src, bl, 3 * bl, true);
    const std::string finished = jt_test::read_file(img);
    const auto starts = record_starts(finished);
    const auto old_points = points_of(starts, 3 * bl, bl);
    ASSERT_EQ(old_points.size(), 3u);
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr);
        EXPECT_FALSE(exists(img + "_off"));
        ASSERT_EQ(w.write(more.substr(0, bl)), bl);
        EXPECT_EQ(head_off_cache(img), 0);
        // The new record took the trailer's place.
        const auto now = record_starts(jt_test::read_file(img));
        ASSERT_EQ(now.size(), 11u);
        EXPECT_EQ(now[10], static_cast<int64_t>(finished.size()) - 8 - 8 * 3);
        EXPECT_EQ(side_entries(img), old_points);
        // A reader in between reads past the old trailer's place.
        EXPECT_EQ(jtz_test::lib_read(img), src + more.substr(0, bl));
        jtz_test::append_all(w.f, more.substr(bl), &w.err);
        ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
        ASSERT_EQ(w.close(), 0);
    }
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == src + more);
    EXPECT_EQ(o.num("complete"), 1);
    const auto all = points_of(record_starts(jt_test::read_file(img)), 3 * bl, bl);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_TRUE(std::equal(old_points.begin(), old_points.end(), all.begin()));
    EXPECT_EQ(jtz_test::lib_read(img), src + more);
}

// An image emptied through its handle and written again with another block length: the
// points of its first life must not stay in its side file.
TEST(JtzIndexFold, EmptiedImageStartsItsSideFileAgain) {
    ScratchDir dir;
    const std::string img = dir / "z.jtz";
    const std::string first = jt_test::mixed_bytes(30 * 4096, 75);
    start_spaced(img, first, 4096, 8192);
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    jtz_test::append_all(w.f, first.substr(4096), &w.err);
    EXPECT_EQ(side_entries(img).size(), 14u);
    ASSERT_EQ(jtz_truncate(w.f, 0), 1);
    const std::string again = jt_test::mixed_bytes(5000 * 4 + 1, 76);
    ASSERT_EQ(jtz_set_block_len(w.f, 4), 0);
    jtz_test::append_all(w.f, again, &w.err);
    EXPECT_EQ(side_entries(img).size(), 2u);  // a point every 2048 blocks of 4 bytes
    ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
    ASSERT_EQ(w.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == again);
    EXPECT_EQ(o.num("stride"), 8192);
    const std::string &t = o.fields.at("trailer");
    EXPECT_EQ(std::count(t.begin(), t.end(), ','), 1) << t;
}

// ---- Stride 0, big-endian images, the unused routines ----

TEST(JtzIndex, SpacingBelowTheBlockPutsAPointOnEveryBlockInBothByteOrders) {
    ScratchDir dir;
    const uint32_t bl = 4096;
    const std::string src = jt_test::mixed_bytes(9 * bl + 100, 81);
    for (int big : {0, 1}) {
        SCOPED_TRACE(big ? "JTZ1" : "JTZ0");
        const std::string img = dir / (big ? "be.jtz" : "le.jtz");
        RawImage r(bl, 2 * bl, 1, big);
        r.h.off_blksize = 100;
        r.block(src.substr(0, bl)).block(src.substr(bl, bl));
        jt_test::write_file(img, r.bytes());
        {
            Image w(img, kAppend);
            ASSERT_NE(w.f, nullptr);
            jtz_test::append_all(w.f, src.substr(2 * bl), &w.err);
            ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
            ASSERT_EQ(w.close(), 0);
        }
        const auto o = jt_test::jtz_oracle_read(img);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_TRUE(o.data == src);
        EXPECT_EQ(o.num("stride"), bl);
        EXPECT_EQ(std::count(o.fields.at("trailer").begin(), o.fields.at("trailer").end(), ','), 8);
        Image rd(img, kRead);
        ASSERT_NE(rd.f, nullptr);
        int64_t loff, foff;
        jtz_index_find(rd.f, 7 * bl + 5, &loff, &foff);
        EXPECT_EQ(loff, 7 * bl);
        std::string got(300, '\0');
        EXPECT_EQ(jtz_pread(rd.f, 7 * bl - 150, got.data(), got.size()), 300);
        EXPECT_TRUE(got == src.substr(7 * bl - 150, 300));
    }
}

TEST(JtzIndex, StoredPointsOfAWalkVerifyAgainstTheirTrailerAndAChangedEntryDoesNot) {
    ScratchDir dir;
    const uint32_t bl = 4096;
    const std::string img = dir / "v.jtz", src = jt_test::mixed_bytes(8 * bl, 82);
    RawImage r(bl, 0);
    r.h.off_blksize = 2 * bl;
    for (uint32_t b = 0; b < 8; b++) r.block(src.substr(b * bl, bl));
    jt_test::write_file(img, r.bytes());
    const auto want = points_of(record_starts(r.bytes()), 2 * bl, bl);
    Image w(img, kRdWr);  // no side file: the open's walk learns the points
    ASSERT_NE(w.f, nullptr);
    const std::string before_store = jt_test::read_file(img);
    EXPECT_EQ(jtz_off_cache_verify(w.f), 0);  // no trailer yet
    EXPECT_EQ(jtz_off_cache_test(w.f), 0);
    ASSERT_EQ(jtz_off_cache_store(w.f), 0);
    EXPECT_EQ(jtz_off_cache_verify(w.f), 0);
    const int64_t c = head_off_cache(img);
    ASSERT_GT(c, 0);
    std::string bytes = jt_test::read_file(img);
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(load_le<uint64_t>(bytes.data() + c + 4 + 8 * k), want[k]);
    store_le<uint64_t>(bytes.data() + c + 4 + 8, want[1] + 4);
    jt_test::write_file(img, bytes);
    EXPECT_EQ(jtz_off_cache_verify(w.f), -2);
    // Removing the trailer leaves the records as they were.
    ASSERT_EQ(jtz_off_cache_fix_del(w.f), 0);
    EXPECT_EQ(jt_test::read_file(img), before_store);
}

TEST(JtzIndex, PointsAreFoundAtOrBelowAnOffsetAndOnlyTheNextOneIsLearnt) {
    jtz_off_cache c;
    ASSERT_EQ(jtz_off_cache_init(&c, 10 * 100, 100, 30), 0);  // stride 90: 12 points
    EXPECT_EQ(c.stride, 90u);
    EXPECT_EQ(c.max, 12);
    jtz_off_cache_add(&c, 180, 500);  // not the next point
    jtz_off_cache_add(&c, 0, 64);
    EXPECT_EQ(c.count, 1);
    jtz_off_cache_add(&c, 90, 300);
    jtz_off_cache_add(&c, 180, 500);
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(jtz_off_cache_find(&c, 0).foff, 0u);
    EXPECT_EQ(jtz_off_cache_find(&c, 89).foff, 0u);
    EXPECT_EQ(jtz_off_cache_find(&c, 90).foff, 300u);
    EXPECT_EQ(jtz_off_cache_find(&c, 179).foff, 300u);
    EXPECT_EQ(jtz_off_cache_find(&c, 5000).loff, 180u);
    uint8_t buf[8 * 12];
    EXPECT_EQ(off_cache_set_buf(&c, 3, 1, buf, 16), 0);
    EXPECT_EQ(load_be<uint64_t>(buf + 8), 500u);
    EXPECT_EQ(off_cache_set_buf(&c, 2, 1, buf, 16), 0);
    store_be<uint64_t>(buf, 301);
    EXPECT_EQ(off_cache_set_buf(&c, 2, 1, buf, 16), -2);
    EXPECT_EQ(off_cache_set_buf(&c, 1, 0, buf, 8 * 12), -2);  // 12 entries for 11 places
    for (int k = 0; k < 11; k++) store_le<uint64_t>(buf + 8 * k, 1000 + 16 * k);
    EXPECT_EQ(off_cache_set_buf(&c, 1, 0, buf, 8 * 11), 0);
    EXPECT_EQ(c.count, 12);
    jtz_off_cache_add(&c, 12 * 90, 9999);  // the index is full
    EXPECT_EQ(c.count, 12);
    EXPECT_EQ(jtz_off_cache_find(&c, 11 * 90 + 1).foff, 1000u + 16 * 10);
    jtz_off_cache_free(&c);
    EXPECT_EQ(jtz_off_cache_find(&c, 500).foff, 0u);
}

// ---- A writer killed while it appends ----

// Whenever kill -9 hits, the side file holds the points of the whole records (all of them,
// or all but the last when it came between a record and its entry), and the image resumes to
// a trailer of every point.
TEST(JtzIndexFault, KilledWriterLeavesASideFileTheResumeCompletes) {
    ScratchDir dir;
    const std::string img = dir / "k.jtz";
    const uint32_t bl = 4096;
    const std::string src = jt_test::mixed_bytes(3000 * bl, 92);
    start_spaced(img, src, bl, 4 * bl);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pl_error err{};
        jtz_file *f = jtz_open(img.c_str(), kAppend, &err);
        if (f == nullptr) _exit(2);
        for (size_t pos = bl; pos < src.size(); pos += bl)
            if (jtz_pwrite(f, -1, src.data() + pos, bl) < 0) _exit(3);
        pause();  // wait for the kill with the image still open
        _exit(0);
    }
    int status = 0;
    while (file_size(img) < static_cast<int64_t>(src.size()) / 4) {
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "writer ended with " << status;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto points = points_of(record_starts(jt_test::read_file(img)), 4 * bl, bl);
    const auto side = side_entries(img);
    ASSERT_LE(side.size(), points.size());
    EXPECT_GE(side.size() + 1, points.size());
    EXPECT_TRUE(std::equal(side.begin(), side.end(), points.begin()));
    {
        Image w(img, kAppend);
        ASSERT_NE(w.f, nullptr) << errp_get_str(&w.err);
        const int64_t have = jtz_size(w.f);
        ASSERT_EQ(have % bl, 0);
        jtz_test::append_all(w.f, src.substr(static_cast<size_t>(have)), &w.err);
        ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
        ASSERT_EQ(w.close(), 0);
    }
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == src);
    const std::string &t = o.fields.at("trailer");
    EXPECT_EQ(std::count(t.begin(), t.end(), ',') + 1, (3000 - 1) / 4);  // records 4, 8, ...
}

// ---- Write faults of the fold ----

TEST(JtzIndexFault, FailedTrailerWriteCutsTheFileBackAndKeepsTheSideFileForTheNextFold) {
    ScratchDir dir;
    jt_test::FaultFile fault(dir / "f_");
    const std::string img = dir / "f_i.jtz";
    fault.only(img);
    const uint32_t bl = 4096;
    const std::string src = jt_test::mixed_bytes(6 * bl, 91);
    start_spaced(img, src, bl, 2 * bl);
    Image w(img, kAppend);
    ASSERT_NE(w.f, nullptr);
    jtz_test::append_all(w.f, src.substr(bl), &w.err);
    const std::string before = jt_test::read_file(img), side = jt_test::read_file(img + "_off");
    for (int64_t keep : {0, 3, 12}) {
        SCOPED_TRACE(keep);
        fault.fail_write_at(static_cast<int64_t>(before.size()), keep);
        EXPECT_EQ(jtz_woff_cache_write_to_file(w.f), -1);
        EXPECT_EQ(w.err.code, VERR_DISK_FULL);
        EXPECT_EQ(jt_test::read_file(img), before);
        EXPECT_EQ(jt_test::read_file(img + "_off"), side);
    }
    fault.fail_write_at(offsetof(jtz_head, off_cache));  // the header cannot take its place
    EXPECT_EQ(jtz_woff_cache_write_to_file(w.f), -1);
    EXPECT_EQ(jt_test::read_file(img), before);
    fault.fail_write_at(-1);
    ASSERT_EQ(jtz_woff_cache_write_to_file(w.f), 0);
    ASSERT_EQ(w.close(), 0);
    const auto o = jt_test::jtz_oracle_read(img);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.data == src);
    EXPECT_EQ(o.num("off_cache"), static_cast<int64_t>(before.size()));
}

}  // namespace
