// Comparators by value kind, the array-mode choice and the integer logarithms.
#include "libpal/basic/cmp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// Value comparators compare the pointer bits themselves, not memory they point at, so plain
// numbers are packed into pointers here.
const void *pv(uint64_t v) {
    return reinterpret_cast<const void *>(v);
}
// Sign-extends through intptr_t, so negative values fill the high pointer bits; -1 becomes all
// ones.
const void *pv_signed(int64_t v) {
    return reinterpret_cast<const void *>(static_cast<intptr_t>(v));
}

// One comparator pair with two keys; the ascending form must return exactly -1, 0 or 1, and the
// descending form the mirror.
struct ValueCase {
    const char *name;
    pl_cmp_fn asc, desc;
    const void *lo, *hi;  // lo sorts strictly before hi
};

// Values in the pointer arguments, chosen where a wrong signedness or width flips the order.
const ValueCase kValueCases[] = {
    {"u64", cmp_u64, cmp_u64_desc, pv(1), pv(UINT64_MAX)},
    {"u64 top bit", cmp_u64, cmp_u64_desc, pv(0x7FFFFFFFFFFFFFFF), pv(0x8000000000000000)},
    {"u32", cmp_u32, cmp_u32_desc, pv(1), pv(4294967295u)},
    {"u32 low word only", cmp_u32, cmp_u32_desc, pv(0x1'00000002), pv(0x3)},
    {"i32", cmp_i32, cmp_i32_desc, pv_signed(-1), pv_signed(1)},
    {"i32 min", cmp_i32, cmp_i32_desc, pv_signed(INT32_MIN), pv_signed(INT32_MAX)},
    {"i64", cmp_i64, cmp_i64_desc, pv_signed(INT64_MIN), pv_signed(-1)},
    {"ptr", cmp_ptr, cmp_ptr_desc, pv(0x10), pv(0xFFFF800000000000)},
};

// Every result is checked for the exact values -1, 0 and 1, not just a sign. Equality is tried on
// lo for the ascending form and on hi for the descending one, so both keys get an equal test.
TEST(ValueComparators, OrderEqualityAndDescendingTwins) {
    for (const auto &c : kValueCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.asc(c.lo, c.hi), -1);
        EXPECT_EQ(c.asc(c.hi, c.lo), 1);
        EXPECT_EQ(c.asc(c.lo, c.lo), 0);
        EXPECT_EQ(c.desc(c.lo, c.hi), 1);
        EXPECT_EQ(c.desc(c.hi, c.lo), -1);
        EXPECT_EQ(c.desc(c.hi, c.hi), 0);
    }
}

// The _ptr comparators dereference their arguments as elements of the named width; each array
// holds lo first and hi second.
TEST(PointedComparators, ReadTheElementsTheyAreGiven) {
    const uint64_t u64[] = {1, UINT64_MAX};
    const int64_t i64[] = {INT64_MIN, 5};
    const uint8_t u8[] = {0x7F, 0xFF};  // unsigned bytes: 0xFF is the larger
    const int32_t i32[] = {-1, 1};
    // The pointer pair compares the addresses stored in the array, and the high address must sort
    // above the low one.
    const void *ptr[] = {pv(0x1000), pv(0xFFFF800000001000)};
    struct Case {
        const char *name;
        pl_cmp_fn asc, desc;
        const void *lo, *hi;
    };
    const Case cases[] = {
        {"u64", cmp_u64_ptr, cmp_u64_ptr_desc, &u64[0], &u64[1]},
        {"i64", cmp_i64_ptr, cmp_i64_ptr_desc, &i64[0], &i64[1]},
        {"u8", cmp_u8_ptr, cmp_u8_ptr_desc, &u8[0], &u8[1]},
        {"i32", cmp_i32_ptr, cmp_i32_ptr_desc, &i32[0], &i32[1]},
        {"ptr", cmp_ptr_ptr, cmp_ptr_ptr_desc, &ptr[0], &ptr[1]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.asc(c.lo, c.hi), -1);
        EXPECT_EQ(c.asc(c.hi, c.lo), 1);
        EXPECT_EQ(c.asc(c.hi, c.hi), 0);
        EXPECT_EQ(c.desc(c.lo, c.hi), 1);
        EXPECT_EQ(c.desc(c.hi, c.lo), -1);
        EXPECT_EQ(c.desc(c.lo, c.lo), 0);
    }
}

// cmp_str returns strcmp's own value, while the _desc forms clamp to -1, 0 or 1; "abc" against
// "abz" gives 1 descending.
TEST(StringComparators, AscendingIsStrcmpDescendingItsNegatedSign) {
    const char *a = "abc", *b = "abz", *c = "\xff";
    EXPECT_EQ(cmp_str(a, b), strcmp(a, b));
    EXPECT_EQ(cmp_str(b, a), strcmp(b, a));
    EXPECT_EQ(cmp_str(a, "abc"), 0);
    EXPECT_GT(cmp_str(c, a), 0);  // bytes compare unsigned
    EXPECT_EQ(cmp_str_desc(a, b), 1);
    EXPECT_EQ(cmp_str_desc(b, a), -1);
    EXPECT_EQ(cmp_str_desc(a, "abc"), 0);

    // cmp_str_ptr takes pointers to text pointers, as the elements of a char * array are passed.
    EXPECT_EQ(cmp_str_ptr(&a, &b), strcmp(a, b));
    EXPECT_EQ(cmp_str_ptr_desc(&a, &b), 1);
    EXPECT_EQ(cmp_str_ptr_desc(&b, &b), 0);

    // Records whose first member is a text pointer, given through pointers to record pointers.
    struct Rec {
        const char *name;
        int other;
    };
    // "pear" sorts after "apple", so the descending record comparator gives -1 for pa against pb.
    Rec ra{"pear", 1}, rb{"apple", 2};
    Rec *pa = &ra, *pb = &rb;
    EXPECT_EQ(cmp_str_ptr2(&pa, &pb), strcmp("pear", "apple"));
    EXPECT_EQ(cmp_str_ptr2_desc(&pa, &pb), -1);
    EXPECT_EQ(cmp_str_ptr2_desc(&pa, &pa), 0);
}

// A comparator passed in is returned unchanged, whatever the mode or direction. Otherwise the
// lowest known mode bit wins: 0x1 or 0x2 picks text pointers, 0x4 pointers, and 0x8 record texts.
// So 0xF gives the text pair, 0xC the pointer pair, and 0x18 the record pair, because the 0x10 bit
// is not among the four.
TEST(ArrayModeChoice, GivenComparatorWinsThenTheModeBitsInOrder) {
    EXPECT_EQ(cmp_array_get_proc(0, cmp_u64, 1), cmp_u64);
    EXPECT_EQ(cmp_array_get_proc(0x4, cmp_u64, 0), cmp_u64);
    struct Case {
        uint32_t mode;
        pl_cmp_fn asc, desc;
    };
    const Case cases[] = {
        {0x1, cmp_str_ptr, cmp_str_ptr_desc},    {0x2, cmp_str_ptr, cmp_str_ptr_desc},
        {0x4, cmp_ptr_ptr, cmp_ptr_ptr_desc},    {0x8, cmp_str_ptr2, cmp_str_ptr2_desc},
        {0xF, cmp_str_ptr, cmp_str_ptr_desc},    {0xC, cmp_ptr_ptr, cmp_ptr_ptr_desc},
        {0x18, cmp_str_ptr2, cmp_str_ptr2_desc},
    };
    // The capture spans the whole loop, so a single log line from any valid mode fails the test.
    jt_test::LogCapture log;
    for (const auto &c : cases) {
        EXPECT_EQ(cmp_array_get_proc(c.mode, nullptr, 0), c.asc) << c.mode;
        EXPECT_EQ(cmp_array_get_proc(c.mode, nullptr, 1), c.desc) << c.mode;
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Modes with none of the four known bits, 0 and the top bit included, give null, an error line
// with the mode in hex under tag "pal", and a second line.
TEST(ArrayModeChoice, UnknownModeLogsAndGivesNone) {
    for (uint32_t mode : {0x0u, 0x10u, 0x80000000u}) {
        jt_test::LogCapture log;
        EXPECT_EQ(cmp_array_get_proc(mode, nullptr, 0), nullptr);
        ASSERT_EQ(log.lines().size(), 2u) << log.dump();
        // 64 bytes is room enough: the longest message, for 0x80000000, is 28 characters.
        char want[64];
        snprintf(want, sizeof(want), "mode=0x%x not support\n", mode);
        EXPECT_EQ(log.lines()[0].text, want);
        EXPECT_EQ(log.lines()[0].flags & 0xff, LOG2_ERR);
        EXPECT_EQ(log.lines()[0].tag, "pal");
        EXPECT_EQ(log.lines()[1].text.front(), '[');  // the stack line
    }
}

// The integer logarithm is the floor of log2, and 0 for input 0 as well as for 1; 1023 gives 9 and
// 1024 gives 10.
TEST(IntegerLog, FloorOfLog2AndZeroForZero) {
    struct Case {
        uint64_t x;
        uint32_t want;
    };
    const Case cases[] = {{0, 0},    {1, 0},     {2, 1},     {3, 1},          {512, 9},
                          {1023, 9}, {1024, 10}, {4096, 12}, {UINT32_MAX, 31}};
    for (const auto &c : cases) {
        // Every x in the table fits in 32 bits, so the cast keeps it, and both widths must agree.
        EXPECT_EQ(pl_ilog2_u32(static_cast<uint32_t>(c.x)), c.want) << c.x;
        EXPECT_EQ(pl_ilog2_u64(c.x), c.want) << c.x;
    }
    // Past 32 bits only the 64-bit form applies: 2 to the 40th gives 40, and all ones gives 63.
    EXPECT_EQ(pl_ilog2_u64(uint64_t{1} << 40), 40u);
    EXPECT_EQ(pl_ilog2_u64(UINT64_MAX), 63u);
}

}  // namespace

namespace {

// cmp_val_get_proc returns the ascending comparator for direction 0 and the descending one for 1.
// In each code pair (28/29, 16/17, 22/23, 14/15, 24/25), the higher code selects the form that
// dereferences its arguments.
TEST(ValueTypeLookup, EveryTypeOfTheTablesHasItsComparatorPair) {
    struct Row {
        int type;
        pl_cmp_fn asc, desc;
    };
    const Row rows[] = {
        {28, cmp_str, cmp_str_desc}, {29, cmp_str_ptr, cmp_str_ptr_desc},
        {16, cmp_u32, cmp_u32_desc}, {17, cmp_u8_ptr, cmp_u8_ptr_desc},
        {22, cmp_i32, cmp_i32_desc}, {23, cmp_i32_ptr, cmp_i32_ptr_desc},
        {14, cmp_u64, cmp_u64_desc}, {15, cmp_u64_ptr, cmp_u64_ptr_desc},
        {24, cmp_ptr, cmp_ptr_desc}, {25, cmp_ptr_ptr, cmp_ptr_ptr_desc},
    };
    jt_test::LogCapture log;
    for (const auto &r : rows) {
        EXPECT_EQ(cmp_val_get_proc(r.type, 0), r.asc) << r.type;
        EXPECT_EQ(cmp_val_get_proc(r.type, 1), r.desc) << r.type;
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(ValueTypeLookup, TypesOutsideTheTablesLogAndGiveNone) {
    // 7 and 11 are the 16- and 32-bit array types; 0 would hit row 0 if only indexed.
    for (int type : {7, 11, 0, 1, 2, 18, -1, 30}) {
        // Both directions must be refused alike, with the same message; asking for descending
        // order does not change the rejection.
        for (int desc : {0, 1}) {
            jt_test::LogCapture log;
            EXPECT_EQ(cmp_val_get_proc(type, desc), nullptr) << type;
            ASSERT_EQ(log.lines().size(), 2u) << log.dump();
            EXPECT_EQ(log.lines()[0].text, "val_type=" + std::to_string(type) + " not support\n");
            EXPECT_EQ(log.lines()[0].flags & 0xff, LOG2_ERR);
            EXPECT_EQ(log.lines()[0].tag, "pal");
            EXPECT_EQ(log.lines()[1].text.front(), '[');
        }
    }
}

// Code PL_VAL_I32_PTR with direction 1 yields a comparator that reads int32_t elements, so
// pl_qsort puts the largest first and the two -7 entries last.
TEST(ValueTypeLookup, ChosenComparatorSortsAnArray) {
    int32_t v[] = {4, -7, 0, 12, -7};
    pl_qsort(v, 5, sizeof(int32_t), cmp_val_get_proc(PL_VAL_I32_PTR, 1));
    EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{12, 4, 0, -7, -7}));
}

}  // namespace
