// Find comparators: key values against elements, and binary searches with them.
#include "libpal/basic/cmp2.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// The value rides in the pointer bits themselves, because the find comparators take their key by
// value in the first argument and only the element by address.
const void *key(uint64_t v) {
    return reinterpret_cast<const void *>(v);
}
// Going through intptr_t sign-extends negative values into the pointer bits, so -1 becomes all
// ones, which the signed finders below read back as -1.
const void *skey(int64_t v) {
    return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
}

// Each finder returns exactly -1, 0 or 1 with the key on the left and the pointed element on the
// right, so key 0x7F against the byte 0xFF is below it.
TEST(FindComparators, CompareTheKeyValueWithThePointedElement) {
    const uint8_t byte = 0xFF;
    EXPECT_EQ(cmp2_find_u8(key(0x1FF), &byte), 0);  // only the key's low byte counts
    EXPECT_EQ(cmp2_find_u8(key(0x7F), &byte), -1);
    EXPECT_EQ(cmp2_find_u8(key(0xFF), &byte), 0);

    const int32_t one = 1, minus = -1;
    EXPECT_EQ(cmp2_find_i32(skey(-1), &one), -1);
    EXPECT_EQ(cmp2_find_i32(skey(-1), &minus), 0);
    EXPECT_EQ(cmp2_find_i32(skey(2), &minus), 1);

    // An unsigned compare is required here: key 1 sits below UINT64_MAX, where a signed reading
    // would see -1 and put 1 above it.
    const uint64_t big = UINT64_MAX;
    EXPECT_EQ(cmp2_find_u64(key(1), &big), -1);
    EXPECT_EQ(cmp2_find_u64(key(UINT64_MAX), &big), 0);
    const int64_t neg = INT64_MIN;
    EXPECT_EQ(cmp2_find_i64(skey(-1), &neg), 1);
    EXPECT_EQ(cmp2_find_i64(skey(INT64_MIN), &neg), 0);

    // The element is a slot holding a pointer; the key is the pointer itself. A high address sorts
    // above &x and null below it, as in an unsigned address compare.
    int x = 0;
    const void *slot = &x;
    EXPECT_EQ(cmp2_find_ptr(&x, &slot), 0);
    EXPECT_EQ(cmp2_find_ptr(key(0xFFFF800000000000), &slot), 1);
    EXPECT_EQ(cmp2_find_ptr(key(0), &slot), -1);
}

// Text finders return strcmp's own result rather than a clamped sign, so the expectations are
// written in terms of strcmp.
TEST(FindComparators, TextKeys) {
    const char *elem = "mango";
    EXPECT_EQ(cmp2_find_str("apple", &elem), strcmp("apple", "mango"));
    EXPECT_EQ(cmp2_find_str("mango", &elem), 0);

    // For cmp2_find_str2 the element is a pointer to a record pointer, and the text compared is
    // the record's first member.
    struct Rec {
        const char *name;
        long value;
    };
    Rec r{"mango", 3};
    Rec *rp = &r;
    EXPECT_EQ(cmp2_find_str2("zebra", &rp), strcmp("zebra", "mango"));
    EXPECT_EQ(cmp2_find_str2("mango", &rp), 0);
}

// pl_bsearch gives the index of the match or -1 for none; the array must be sorted in the finder's
// order, and the element size sets the stride, 4 for int32_t and 2 for uint16_t.
TEST(FindComparators, DriveBinarySearches) {
    const char *names[] = {"ant", "bee", "cat", "dog"};
    EXPECT_EQ(pl_bsearch("cat", names, 4, sizeof(char *), cmp2_find_str), 2);
    EXPECT_EQ(pl_bsearch("cow", names, 4, sizeof(char *), cmp2_find_str), -1);
    const int32_t nums[] = {-50, -3, 0, 7};
    EXPECT_EQ(pl_bsearch(skey(-3), nums, 4, 4, cmp2_find_i32), 1);
    EXPECT_EQ(pl_bsearch(skey(8), nums, 4, 4, cmp2_find_i32), -1);
    const uint16_t words[] = {1, 300, 65535};
    EXPECT_EQ(pl_bsearch(key(65535), words, 3, 2, cmp2_find_num<uint16_t>), 2);
}

}  // namespace

namespace {

// cmp2_val_get_find_proc maps a value-type code to its finder; each code here must resolve without
// writing any log line.
TEST(FindLookup, FiveTypesHaveAFindComparator) {
    struct Row {
        int type;
        pl_cmp_fn find;
    };
    const Row rows[] = {{29, cmp2_find_str},
                        {17, cmp2_find_u8},
                        {23, cmp2_find_i32},
                        {15, cmp2_find_u64},
                        {25, cmp2_find_ptr}};
    jt_test::LogCapture log;
    for (const auto &r : rows) EXPECT_EQ(cmp2_val_get_find_proc(r.type), r.find) << r.type;
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Any other code, zero and negatives included, must give null and exactly two log lines: an error
// naming the code, then a line opening with '['.
TEST(FindLookup, OtherTypesLogAndGiveNone) {
    for (int type : {7, 11, 14, 16, 28, 0, -3}) {
        jt_test::LogCapture log;
        EXPECT_EQ(cmp2_val_get_find_proc(type), nullptr) << type;
        // ASSERT rather than EXPECT, so the indexing into lines() below never runs past the
        // entries that exist.
        ASSERT_EQ(log.lines().size(), 2u) << log.dump();
        EXPECT_EQ(log.lines()[0].text, "val_type=" + std::to_string(type) + " not support\n");
        EXPECT_EQ(log.lines()[0].flags & 0xff, LOG2_ERR);
        EXPECT_EQ(log.lines()[1].text.front(), '[');
    }
}

}  // namespace
