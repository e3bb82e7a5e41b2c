// The difference recorder and the one-byte-value test.
#include "libpal/memory/mem_diff.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libpal/basic/c_ptr.h"

namespace {

using Diff = c_ptr<mem_diff, mem_diff_exit>;

// Wraps mem_diff_init so that mem_diff_exit releases each test's context when the c_ptr goes out
// of scope. The EXPECT marks a failed init without ending the test.
Diff make(uint32_t flags, int64_t max) {
    Diff d(mem_diff_init(flags, max));
    EXPECT_NE(d, nullptr);
    return d;
}

template <typename T>
std::vector<T> records(mem_diff *d) {
    // Copies every record out of the context's lbuf in iteration order, read as T. T must match
    // the record type the mode stores: mem_diff_byte by default, mem_diff_block under
    // MDIFF_BS_MODE.
    std::vector<T> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(d), &it);
    while (void *p = lbuf_iter_next(&it)) out.push_back(*static_cast<T *>(p));
    return out;
}

const uint8_t kA[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const uint8_t kB[8] = {0, 1, 0x22, 3, 4, 0x55, 6, 7};  // differs at 2 and 5

// The plain and the scanning add must agree. Each record's offset is the base, 1000, plus the
// index in the pair. The end offset becomes base plus length, 1008.
TEST(MemDiff, ByteModeRecordsEachDifferingByte) {
    for (bool scan : {false, true}) {
        Diff d = make(0, 10);
        const int r = scan ? mem_diff_add_scan(d.get(), 1000, kA, 8, kB, 8)
                           : mem_diff_add(d.get(), 1000, kA, 8, kB, 8);
        EXPECT_EQ(r, 0);
        const auto recs = records<mem_diff_byte>(d.get());
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].offset, 1002u);
        EXPECT_EQ(recs[0].a, 2);
        EXPECT_EQ(recs[0].b, 0x22);
        EXPECT_EQ(recs[1].offset, 1005u);
        EXPECT_EQ(recs[1].a, 5);
        EXPECT_EQ(recs[1].b, 0x55);
        EXPECT_EQ(mem_diff_get_count(d.get()), 2);
        EXPECT_EQ(mem_diff_get_record_count(d.get()), 2);
        EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_DIFF);
        EXPECT_EQ(mem_diff_get_offset(d.get()), 1008);
        EXPECT_EQ(d->limit_reached, 0);
    }
}

// Differences anywhere in a large pair, at the edges of the pieces the search passes whole and
// next to each other, are each recorded once, in order, as a byte-by-byte walk finds them.
TEST(MemDiff, FewDifferencesInALargePairAreEachFound) {
    const std::vector<std::vector<size_t>> cases = {
        {}, {0}, {255}, {256}, {257}, {511, 512}, {1000, 1001, 1002}, {70000}, {99999},
        {0, 255, 256, 99998, 99999},
    };
    for (const auto &at : cases) {
        std::vector<uint8_t> a(100000), b;
        // The i * 7 + 3 pattern makes neighbouring bytes differ, so a comparison at the wrong
        // index cannot pass by chance. Flipping with ~ always changes a byte.
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
        b = a;
        for (size_t i : at) b[i] = static_cast<uint8_t>(~b[i]);
        for (bool scan : {false, true}) {
            // A limit of 100 is above the largest case of five, so every difference is recorded.
            Diff d = make(0, 100);
            const int r = scan ? mem_diff_add_scan(d.get(), 5, a.data(), a.size(), b.data(), b.size())
                               : mem_diff_add(d.get(), 5, a.data(), a.size(), b.data(), b.size());
            EXPECT_EQ(r, 0);
            const auto recs = records<mem_diff_byte>(d.get());
            ASSERT_EQ(recs.size(), at.size());
            for (size_t k = 0; k < at.size(); ++k) {
                EXPECT_EQ(recs[k].offset, 5 + at[k]);
                EXPECT_EQ(recs[k].a, a[at[k]]);
                EXPECT_EQ(recs[k].b, b[at[k]]);
            }
            EXPECT_EQ(mem_diff_get_count(d.get()), static_cast<int64_t>(at.size()));
        }
    }
}

// Equal data records nothing and leaves the result at MDIFF_RET_NONE. Only the end offset moves,
// to 64 + 8 = 72.
TEST(MemDiff, EqualPairOnlyMovesTheEnd) {
    Diff d = make(0, 10);
    EXPECT_EQ(mem_diff_add(d.get(), 64, kA, 8, kA, 8), 0);
    EXPECT_EQ(mem_diff_get_offset(d.get()), 72);
    EXPECT_EQ(mem_diff_get_count(d.get()), 0);
    EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_NONE);
}

// With max 1 and no stop flag, the first difference is stored and both are counted. limit_reached
// is set, but the call still returns 0 and walks to the end, 8.
TEST(MemDiff, LimitWithoutStopKeepsCounting) {
    Diff d = make(0, 1);
    EXPECT_EQ(mem_diff_add(d.get(), 0, kA, 8, kB, 8), 0);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 1);
    EXPECT_EQ(mem_diff_get_count(d.get()), 2);
    EXPECT_EQ(d->limit_reached, 1);
    EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_DIFF);
    EXPECT_EQ(mem_diff_get_offset(d.get()), 8);
    // Later pairs are counted only.
    EXPECT_EQ(mem_diff_add(d.get(), 8, kA, 8, kB, 8), 0);
    // 2 + 2 = 4 counted, and still one record.
    EXPECT_EQ(mem_diff_get_count(d.get()), 4);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 1);
}

// With MDIFF_STOP_AT_MAX, the record that reaches the limit makes the call return MDIFF_RET_STOP
// at once. The second difference, at index 5, is not even counted.
TEST(MemDiff, LimitWithStopReturnsAtOnce) {
    Diff d = make(MDIFF_STOP_AT_MAX, 1);
    EXPECT_EQ(mem_diff_add(d.get(), 0, kA, 8, kB, 8), MDIFF_RET_STOP);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 1);
    EXPECT_EQ(mem_diff_get_count(d.get()), 1);
    EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_STOP);
}

// In both modes a length mismatch, 8 against 9, is refused before any comparison. The error is
// also kept as the context's result.
TEST(MemDiff, LengthMismatch) {
    for (uint32_t flags : {0u, uint32_t{MDIFF_BS_MODE}}) {
        Diff d = make(flags, 10);
        uint8_t nine[9] = {};
        EXPECT_EQ(mem_diff_add(d.get(), 0, kA, 8, nine, 9), MDIFF_RET_LENGTH);
        EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_LENGTH);
        EXPECT_EQ(mem_diff_get_count(d.get()), 0);
    }
}

// In block mode a differing pair yields one mem_diff_block with its base offset, however many
// bytes differ. Equal pairs only move the end offset. add_bs records a block without comparing and
// moves the end to 20000 + 512.
TEST(MemDiff, BlockMode) {
    Diff d = make(MDIFF_BS_MODE, 10);
    EXPECT_EQ(mem_diff_add(d.get(), 4096, kA, 8, kA, 8), 0);
    EXPECT_EQ(mem_diff_get_offset(d.get()), 4104);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 0);
    EXPECT_EQ(mem_diff_add(d.get(), 8192, kA, 8, kB, 8), 0);
    EXPECT_EQ(mem_diff_add_scan(d.get(), 16384, kB, 8, kA, 8), 0);
    EXPECT_EQ(mem_diff_add_bs(d.get(), 20000, 512), 0);
    const auto recs = records<mem_diff_block>(d.get());
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].offset, 8192u);
    EXPECT_EQ(recs[1].offset, 16384u);
    EXPECT_EQ(recs[2].offset, 20000u);
    EXPECT_EQ(mem_diff_get_count(d.get()), 3);
    EXPECT_EQ(mem_diff_get_offset(d.get()), 20512);
    EXPECT_EQ(mem_diff_get_ret(d.get()), MDIFF_RET_DIFF);
    // Block records take 8 bytes each in the lbuf.
    EXPECT_EQ(d->records->item_size, 8u);
}

// With max 2 and the stop flag, the second block reaches the limit and returns MDIFF_RET_STOP.
// Without the flag and with max 1, one record is kept, two are counted, and the end still reaches
// 16.
TEST(MemDiff, BlockModeLimit) {
    Diff stop = make(MDIFF_BS_MODE | MDIFF_STOP_AT_MAX, 2);
    EXPECT_EQ(mem_diff_add_bs(stop.get(), 0, 8), 0);
    EXPECT_EQ(mem_diff_add_bs(stop.get(), 8, 8), MDIFF_RET_STOP);
    EXPECT_EQ(mem_diff_get_ret(stop.get()), MDIFF_RET_STOP);

    Diff go_on = make(MDIFF_BS_MODE, 1);
    EXPECT_EQ(mem_diff_add_bs(go_on.get(), 0, 8), 0);
    EXPECT_EQ(mem_diff_add_bs(go_on.get(), 8, 8), 0);
    EXPECT_EQ(mem_diff_get_count(go_on.get()), 2);
    EXPECT_EQ(mem_diff_get_record_count(go_on.get()), 1);
    EXPECT_EQ(mem_diff_get_offset(go_on.get()), 16);
}

// add_bs asserts block mode, so outside it the process aborts with that assertion text.
TEST(MemDiff, BlockRecordOutsideBlockModeIsFatal) {
    Diff d = make(0, 10);
    EXPECT_DEATH(mem_diff_add_bs(d.get(), 0, 8), "ctx->flag & MDIFF_BS_MODE");
}

// Any int can be set as the result, including a negative one.
TEST(MemDiff, SetRet) {
    Diff d = make(0, 10);
    mem_diff_set_ret(d.get(), -7);
    EXPECT_EQ(mem_diff_get_ret(d.get()), -7);
}

// mem_is_all_chr returns 1 only when each of the len bytes equals the value. A mismatch in the
// first or the last byte gives 0.
TEST(MemIsAllChr, Cases) {
    const uint8_t zeros[5] = {};
    const uint8_t last[5] = {9, 9, 9, 9, 8};
    const uint8_t first[5] = {8, 9, 9, 9, 9};
    EXPECT_EQ(mem_is_all_chr(zeros, 0, 5), 1);
    EXPECT_EQ(mem_is_all_chr(zeros, 1, 5), 0);
    EXPECT_EQ(mem_is_all_chr(last, 9, 4), 1);
    EXPECT_EQ(mem_is_all_chr(last, 9, 5), 0);
    EXPECT_EQ(mem_is_all_chr(first, 9, 5), 0);
    EXPECT_EQ(mem_is_all_chr(first, 8, 1), 1);
    // An empty range does not count as all-equal.
    EXPECT_EQ(mem_is_all_chr(zeros, 0, 0), 0);
}

}  // namespace
