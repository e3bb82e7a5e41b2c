// Block digest sums: column sums, their text, the CRC-8 finals and the batch's records.
#include "libpal/hash/mem_add.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/crc.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

std::string sums_of(const mem_add *ma) {
    char out[256];
    EXPECT_EQ(mem_add_get_sum(ma, out, sizeof(out)), 0);
    return out;
}

TEST(MemAdd, ColumnSumsAndTheirText) {
    mem_add *ma = mem_add_malloc(2, 0, nullptr);
    ASSERT_NE(ma, nullptr);
    const uint8_t a[] = {0xFF, 0x01}, b[] = {0x02, 0x03};
    mem_add_buf(ma, a, 0);
    mem_add_buf(ma, b, 7);  // an array that stores nothing takes any index
    EXPECT_EQ(sums_of(ma), "101,4");
    EXPECT_EQ(ma->now_count, 2);
    EXPECT_EQ(ma->total, 2);

    // The text resumes the sums in a new array.
    mem_add *again = mem_add_malloc(2, 0, "101,4");
    ASSERT_NE(again, nullptr);
    const uint8_t c[] = {0x01, 0x01};
    mem_add_buf(again, c, 0);
    EXPECT_EQ(sums_of(again), "102,5");

    // Finals: one CRC-8 per sum over its 4 little-endian bytes.
    uint8_t crc[2];
    ASSERT_EQ(mem_add_get_sum_crc8(again, crc, sizeof(crc)), 0);
    const uint8_t le0[] = {0x02, 0x01, 0, 0}, le1[] = {0x05, 0, 0, 0};
    EXPECT_EQ(crc[0], hash_crc8(le0, 4, 0));
    EXPECT_EQ(crc[1], hash_crc8(le1, 4, 0));
    EXPECT_EQ(mem_add_get_sum_crc8(again, crc, 1), -1);

    mem_add_rewind(again);
    EXPECT_EQ(again->now_count, 0);
    EXPECT_EQ(sums_of(again), "102,5");
    mem_add_reset(again);
    EXPECT_EQ(sums_of(again), "0,0");
    mem_add_free(again);
    mem_add_free(ma);
    EXPECT_EQ(mem_add_free(nullptr), 0);
}

TEST(MemAdd, SumsWrapAt32Bits) {
    mem_add *ma = mem_add_malloc(1, 0, "fffffffe");
    ASSERT_NE(ma, nullptr);
    const uint8_t r[] = {3};
    mem_add_buf(ma, r, 0);
    EXPECT_EQ(sums_of(ma), "1");
    mem_add_free(ma);
}

// Sum texts come from saved runs and from the remote server.
TEST(MemAdd, HostileSumTexts) {
    const char *bad[] = {
        "",     "1",           "1,2,3", "1,,2",  "1,2,",   ",1,2",        "1,zz",
        "1,-2", "1,100000000", "1,0x2", "1 2,3", "1,2\n3", "ffffffff1,2",
    };
    for (const char *text : bad) {
        mem_add *ma = mem_add_malloc(2, 0, "5,6");
        ASSERT_NE(ma, nullptr);
        ma->now_count = 3;
        EXPECT_EQ(mem_add_set_sum(ma, text), -1) << text;
        EXPECT_EQ(sums_of(ma), "5,6") << text;
        EXPECT_EQ(ma->now_count, 0);
        mem_add_free(ma);
    }
    // Items are hexadecimal of either case, leading zeros allowed.
    mem_add *ma = mem_add_malloc(2, 0, nullptr);
    EXPECT_EQ(mem_add_set_sum(ma, "00FF,ffffffff"), 0);
    EXPECT_EQ(sums_of(ma), "ff,ffffffff");
    mem_add_free(ma);
    // A bad text given at creation is logged and the sums start at 0.
    jt_test::LogCapture log;
    ma = mem_add_malloc(2, 0, "1,2,3");
    ASSERT_NE(ma, nullptr);
    EXPECT_EQ(sums_of(ma), "0,0");
    EXPECT_TRUE(log.has(LOG2_ERR, "set_sum [1,2,3] failed")) << log.dump();
    mem_add_free(ma);
}

TEST(MemAdd, RecordsOfTheBatch) {
    mem_add *ma = mem_add_malloc(1, 2, nullptr);
    ASSERT_NE(ma, nullptr);
    const uint8_t ab[] = {0xAB}, one[] = {0x01};
    // Stored at their index, listed in index order.
    mem_add_buf(ma, one, 1);
    mem_add_buf(ma, ab, 0);
    char out[16];
    ASSERT_EQ(mem_add_get_record(ma, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ab|01");
    mem_add_rewind(ma);
    ASSERT_EQ(mem_add_get_record(ma, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    mem_add_free(ma);
}

// Texts that do not fit fail; they never end the process.
TEST(MemAdd, TextsThatDoNotFit) {
    mem_add *ma = mem_add_malloc(2, 2, "abc,def");
    ASSERT_NE(ma, nullptr);
    const uint8_t r[] = {0x12, 0x34};
    mem_add_buf(ma, r, 0);
    mem_add_buf(ma, r, 1);
    char out[16];
    EXPECT_EQ(mem_add_get_sum(ma, out, 7), -1);  // "ae0,e57" needs 8 bytes
    EXPECT_STREQ(out, "");
    ASSERT_EQ(mem_add_get_sum(ma, out, 8), 0);
    EXPECT_STREQ(out, "ae0,e57");
    EXPECT_EQ(mem_add_get_record(ma, out, 9), -1);  // "1234|1234" needs 10 bytes
    EXPECT_STREQ(out, "");
    ASSERT_EQ(mem_add_get_record(ma, out, 10), 0);
    EXPECT_STREQ(out, "1234|1234");
    EXPECT_EQ(mem_add_get_record(ma, out, 4), -1);
    mem_add_free(ma);
}

TEST(MemAdd, ConcurrentAddsAllCount) {
    constexpr int k_threads = 4;
    constexpr int k_each = 2000;
    mem_add *ma = mem_add_malloc(3, k_threads * k_each, nullptr);
    ASSERT_NE(ma, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([ma, t] {
            for (int i = 0; i < k_each; i++) {
                const uint8_t r[] = {1, static_cast<uint8_t>(t), 0xff};
                mem_add_buf(ma, r, t * k_each + i);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(ma->total, k_threads * k_each);
    EXPECT_EQ(sums_of(ma), "1f40,2ee0,1f20c0");  // 8000, 2000 * (0+1+2+3), 8000 * 255
    mem_add_free(ma);
}

TEST(MemAddDeath, ProgrammingErrorsStop) {
    mem_add *ma = mem_add_malloc(1, 2, nullptr);
    ASSERT_NE(ma, nullptr);
    const uint8_t r[] = {1};
    EXPECT_DEATH(mem_add_buf(ma, r, 2), "r_idx >= 0 && r_idx < ctx->r_count");
    EXPECT_DEATH(mem_add_buf(ma, r, -1), "r_idx >= 0");
    EXPECT_DEATH(mem_add_buf(ma, nullptr, 0), "buf != NULL");
    mem_add_free(ma);
}

}  // namespace
