// Random fills, packing and byte-order access.
#include "libpal/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/memory/random.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

// ---- random fills ----

TEST(MemoryRandom, FillUsesOneValuePerWordAndPartOfOneForTheTail) {
    // expect holds the draws after seed 31: one per started 8-byte word, plus one more.
    // memory_random then runs from the same seed. Its bytes must equal those values laid out in
    // memory, and the following draw must be the first unused one. For len 0 that is expect[0].
    for (size_t len : {size_t{0}, size_t{1}, size_t{8}, size_t{13}, size_t{2048}, size_t{5000}}) {
        std::vector<uint64_t> expect((len + 7) / 8 + 1);
        pl_random_seed(31);
        for (auto &v : expect) v = pl_random_u64();

        std::vector<unsigned char> buf(len + 1, 0xee);
        pl_random_seed(31);
        EXPECT_EQ(memory_random(buf.data(), len), static_cast<int64_t>(len));
        EXPECT_EQ(memcmp(buf.data(), expect.data(), len), 0) << len;
        EXPECT_EQ(buf[len], 0xee) << len;  // nothing past the end
        // A fill of 13 bytes takes two values; the next draw is the third.
        EXPECT_EQ(pl_random_u64(), expect[(len + 7) / 8]) << len;
    }
}

// Kind 1 fills from pl_rand_u64 instead. With the same srand seed, 11 bytes equal the first 11
// bytes of two such values.
TEST(MemoryRandom, RandKindComposesRandValues) {
    srand(5);
    uint64_t expect[2] = {pl_rand_u64(), pl_rand_u64()};
    unsigned char buf[11];
    srand(5);
    EXPECT_EQ(memory_random_imp(1, buf, sizeof(buf)), 11);
    EXPECT_EQ(memcmp(buf, expect, sizeof(buf)), 0);
}

// A null buffer with a non-zero length fails with -1 and logs the failed check. Null with length 0
// returns 0, and an unknown kind such as 2 returns -1.
TEST(MemoryRandom, Faults) {
    LogCapture cap;
    unsigned char buf[4];
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    EXPECT_TRUE(cap.has(LOG2_ERR, "expr[buf]: chk_assert failed")) << cap.dump();
    EXPECT_EQ(memory_random(nullptr, 0), 0);
    EXPECT_EQ(memory_random_imp(2, buf, sizeof(buf)), -1);
}

// A loose check: if the bytes were uniform, about 4096 / 256 = 16 zeros would be expected, so more
// than 3500 non-zero bytes is a wide margin.
TEST(MemoryRandom, ReseedFillsWholeBuffer) {
    std::vector<unsigned char> a(4096, 0);
    EXPECT_EQ(memory_random_reseed(a.data(), a.size()), 4096);
    EXPECT_GT(std::count_if(a.begin(), a.end(), [](unsigned char c) { return c != 0; }), 3500);
}

// ---- packing ----

TEST(MemPack, StrList) {
    char buf[6];
    memset(buf, '#', sizeof(buf));
    // The truncating form packs each string with its NUL until the nullptr ending the list. When
    // space runs out, the last piece is cut and still ends in NUL, so "cdef" becomes "cd" in the
    // last three bytes.
    EXPECT_EQ(mem_add_str_list_trunc(buf, 6, "ab", "cdef", nullptr), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0cd\0", 6));

    memset(buf, '#', sizeof(buf));
    {
        LogCapture cap;
        // The plain form needs room for every byte: "ab" and "cdef" with NULs take 8, which does
        // not fit in 6. It fails with -1 and logs the failed check.
        EXPECT_EQ(mem_add_str_list(buf, 6, "ab", "cdef", nullptr), -1);
        EXPECT_TRUE(cap.has(LOG2_ERR, "expr[slen <= blen]: chk_assert failed")) << cap.dump();
    }
    EXPECT_EQ(mem_add_str_list(buf, 6, "ab", "cd", nullptr), 6);  // exactly full
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0cd\0", 6));
    // An empty string still takes its NUL: 1 + 2 = 3 bytes.
    EXPECT_EQ(mem_add_str_list(buf, 6, "", "x", nullptr), 3);
    // An empty list writes nothing and returns 0.
    EXPECT_EQ(mem_add_str_list(buf, 6, nullptr), 0);

    memset(buf, '#', sizeof(buf));
    // Strings after the buffer is full are not reached.
    EXPECT_EQ(mem_add_str_list_trunc(buf, 6, "abc", "de", "never", nullptr), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("abc\0d\0", 6));
    // A zero-length buffer returns 0 and writes nothing.
    EXPECT_EQ(mem_add_str_list_trunc(buf, 0, "abc", nullptr), 0);
    // A single overlong string keeps 5 characters and the NUL.
    EXPECT_EQ(mem_add_str_list_trunc(buf, 6, "toolongtext", nullptr), 6);
    EXPECT_STREQ(buf, "toolo");
}

TEST(MemPack, StrVec) {
    // mem_add_str_vec joins counted pieces with no separators or terminator and skips the null
    // piece of length 0: 2 + 4 + 0 + 2 = 8 bytes.
    const mem_str_vec pieces[] = {{"ab", 2}, {"cdef", 4}, {nullptr, 0}, {"gh", 2}};
    char buf[10];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(mem_add_str_vec(buf, 10, pieces, 4), 8);
    EXPECT_EQ(std::string(buf, 10), "abcdefgh##");
    {
        LogCapture cap;
        EXPECT_EQ(mem_add_str_vec(buf, 7, pieces, 4), -1);
        EXPECT_TRUE(cap.has(LOG2_ERR, "expr[slen <= blen]: chk_assert failed")) << cap.dump();
    }
    EXPECT_EQ(mem_add_str_vec(buf, 8, pieces, 4), 8);  // exactly full, no terminator added

    memset(buf, '#', sizeof(buf));
    // When the truncating form cuts, it puts a NUL inside the limit, so 5 bytes hold "abcd" and a
    // NUL.
    EXPECT_EQ(mem_add_str_vec_trunc(buf, 5, pieces, 4), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("abcd\0#", 6));
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(mem_add_str_vec_trunc(buf, 6, pieces, 4), 6);  // a piece filling the end
    EXPECT_EQ(std::string(buf, 7), std::string("abcde\0#", 7));
    EXPECT_EQ(mem_add_str_vec_trunc(buf, 10, pieces, 4), 8);  // room to spare: no terminator
    EXPECT_EQ(std::string(buf, 10), "abcdefgh##");
}

// ---- byte order ----

TEST(MemByteOrder, ReadAndWrite) {
    // The first argument picks the order: zero reads little-endian, non-zero big-endian, starting
    // at the given offset.
    const unsigned char bytes[] = {0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    EXPECT_EQ(mem_get_u32(1, bytes, 1), 0x12345678u);
    EXPECT_EQ(mem_get_u32(0, bytes, 1), 0x78563412u);
    EXPECT_EQ(mem_get_u16(1, bytes, 1), 0x1234u);
    EXPECT_EQ(mem_get_u16(2, bytes, 1), 0x1234u);  // any non-zero flag reads big-endian
    EXPECT_EQ(mem_get_u64(1, bytes, 1), 0x123456789abcdef0ull);
    EXPECT_EQ(mem_get_u64(0, bytes, 1), 0xf0debc9a78563412ull);

    unsigned char out[9] = {};
    mem_set_u32(1, out, 1, 0x12345678u);
    EXPECT_EQ(memcmp(out + 1, bytes + 1, 4), 0);
    mem_set_u64(1, out, 1, 0x123456789abcdef0ull);
    EXPECT_EQ(memcmp(out + 1, bytes + 1, 8), 0);
    mem_set_u16(0, out, 0, 0x1234);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    mem_set_u16(2, out, 0, 0x1234);  // writers reverse only for exactly 1
    EXPECT_EQ(out[0], 0x34);
    mem_set_u16(1, out, 0, 0x1234);
    EXPECT_EQ(out[0], 0x12);
    // Round trip in both orders at the unaligned offset 1.
    for (int be : {0, 1}) {
        mem_set_u64(be, out, 1, 0x0102030405060708ull);
        EXPECT_EQ(mem_get_u64(be, out, 1), 0x0102030405060708ull);
    }
}

}  // namespace
