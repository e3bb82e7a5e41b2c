// Typed arrays: growth, the zero element after the last one, removals, sort, check and find.
#include "libpal/basic/array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libpal/basic/cmp.h"
#include "support/alloc_scan.h"

namespace {

// One description per instance, so every test runs over all six.
#define ARRAY_OPS(name, T)                                                          \
    struct name##_ops {                                                             \
        using A = name;                                                             \
        using E = T;                                                                \
        static A *make(uint64_t c) { return name##_new(c); }                        \
        static int push(A *a, E v) { return name##_push(a, v); }                    \
        static int insert(A *a, uint64_t i, E v) { return name##_insert(a, i, v); } \
        static int remove_at(A *a, int64_t i) { return name##_remove_at(a, i); }    \
        static int remove_range(A *a, int64_t i, int64_t n) {                       \
            return name##_remove_range(a, i, n);                                    \
        }                                                                           \
        static int64_t remove(A *a, E v) { return name##_remove(a, v); }            \
        static void free(A *a) { name##_free(a); }                                  \
        static void clear(A *a) { name##_clear(a); }                                \
        static int sort(A *a, int d) { return name##_sort(a, d); }                  \
        static int sort_check(const A *a) { return name##_sort_check(a); }          \
        static uint64_t unique(A *a) { return name##_unique(a); }                   \
        static int64_t find(const A *a, E k) { return name##_find(a, k); }          \
        static E val(uint64_t i) { return (E)(i); }                                 \
    };

// Each use wraps one instance's name##_ functions in a struct so the typed tests call them alike.
// val casts a small number to the element type, even to a pointer.
ARRAY_OPS(array_u8, uint8_t)
ARRAY_OPS(array_int, int32_t)
ARRAY_OPS(array_u16, uint16_t)
ARRAY_OPS(array_u32, uint32_t)
ARRAY_OPS(array_u64, uint64_t)
ARRAY_OPS(array_ptr, void *)

template <class Ops>
class TypedArray : public ::testing::Test {
  protected:
    using A = typename Ops::A;
    using E = typename Ops::E;
    // Makes the element for number i. For array_ptr this is a pointer value, and 0 gives null, the
    // zero element.
    static E v(uint64_t i) { return Ops::val(i); }

    // Builds an array holding the given values (small positive numbers).
    A *with(std::initializer_list<uint64_t> vals, uint64_t capacity = 0) {
        // A capacity of 0 asks for the default.
        A *a = Ops::make(capacity);
        EXPECT_NE(a, nullptr);
        // A failed push is reported but does not stop the test, so the array may then hold fewer
        // values.
        for (uint64_t x : vals) EXPECT_EQ(Ops::push(a, v(x)), 0);
        return a;
    }
    std::vector<E> items(const A *a) { return std::vector<E>(a->items, a->items + a->count); }
    std::vector<E> vals(std::initializer_list<uint64_t> l) {
        std::vector<E> r;
        for (uint64_t x : l) r.push_back(v(x));
        return r;
    }
    // Every element from count up to capacity is zero.
    static bool tail_zero(const A *a) {
        // The loop also reads index capacity, the extra slot past the last one, which must exist
        // and stay zero.
        for (uint64_t i = a->count; i <= a->capacity; ++i) {
            if (a->items[i] != E{}) return false;
        }
        return true;
    }
};

using Instances = ::testing::Types<array_u8_ops, array_int_ops, array_u16_ops, array_u32_ops,
                                   array_u64_ops, array_ptr_ops>;
TYPED_TEST_SUITE(TypedArray, Instances);

// Eight pushes fill capacity 8 without growth. The ninth doubles it to 16, and every slot from
// index 9 through 16 reads zero.
TYPED_TEST(TypedArray, DefaultCapacityIsEightAndTheNinthPushDoublesIt) {
    auto *a = TypeParam::make(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->count, 0u);
    for (uint64_t i = 1; i <= 8; ++i) ASSERT_EQ(TypeParam::push(a, this->v(i)), 0);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->items[8], this->v(0));  // the ninth slot exists and is zero
    ASSERT_EQ(TypeParam::push(a, this->v(9)), 0);
    EXPECT_EQ(a->capacity, 16u);
    EXPECT_EQ(a->count, 9u);
    // 17 slots now; the sanitizer checks that the last one is really there.
    EXPECT_TRUE(this->tail_zero(a));
    EXPECT_EQ(this->items(a), this->vals({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    TypeParam::free(a);
    // free accepts null.
    TypeParam::free(nullptr);
}

TYPED_TEST(TypedArray, RemovalsAndInsertsAtTheEdges) {
    auto *a = this->with({1, 2, 3});
    // An index of -1 removes the last element. Other negative indexes, and indexes at or past
    // count, fail.
    EXPECT_EQ(TypeParam::remove_at(a, -1), 0);
    EXPECT_EQ(this->items(a), this->vals({1, 2}));
    EXPECT_EQ(TypeParam::remove_at(a, 2), -1);
    EXPECT_EQ(TypeParam::remove_at(a, -2), -1);
    // insert accepts any index up to count, where it appends. Index 4 with count 3 is refused.
    EXPECT_EQ(TypeParam::insert(a, 2, this->v(7)), 0);  // at count: appends
    EXPECT_EQ(TypeParam::insert(a, 4, this->v(8)), -1);
    EXPECT_EQ(TypeParam::insert(a, 0, this->v(9)), 0);
    EXPECT_EQ(this->items(a), this->vals({9, 1, 2, 7}));
    // A length of -1 removes from the index to the end: from {9,1,2,7} at 1 it leaves {9}.
    EXPECT_EQ(TypeParam::remove_range(a, 1, -1), 0);
    EXPECT_EQ(this->items(a), this->vals({9}));
    // Index 1 equals count 1, so the range is refused. A negative start is refused too.
    EXPECT_EQ(TypeParam::remove_range(a, 1, 1), -1);
    EXPECT_EQ(TypeParam::remove_range(a, -1, 1), -1);
    EXPECT_TRUE(this->tail_zero(a));
    TypeParam::clear(a);
    EXPECT_EQ(a->count, 0u);
    EXPECT_TRUE(this->tail_zero(a));
    // An empty array accepts removals and stays as it is.
    EXPECT_EQ(TypeParam::remove_range(a, 0, 3), 0);
    // Even a start past the end succeeds while the array is empty.
    EXPECT_EQ(TypeParam::remove_range(a, 5, 3), 0);
    EXPECT_EQ(TypeParam::remove_at(a, -1), 0);
    EXPECT_EQ(TypeParam::remove_at(a, 0), 0);
    EXPECT_EQ(a->count, 0u);
    TypeParam::free(a);
}

// remove takes the first equal element and returns where it was: 0 for 4 in {4,5,4,6}. The later
// copy stays, and the freed end slot is zeroed.
TYPED_TEST(TypedArray, RemoveTakesTheFirstEqualElement) {
    auto *a = this->with({4, 5, 4, 6});
    EXPECT_EQ(TypeParam::remove(a, this->v(4)), 0);
    EXPECT_EQ(this->items(a), this->vals({5, 4, 6}));
    EXPECT_EQ(TypeParam::remove(a, this->v(9)), -1);
    // In {5,4,6} the 6 sits at index 2.
    EXPECT_EQ(TypeParam::remove(a, this->v(6)), 2);
    EXPECT_EQ(this->items(a), this->vals({5, 4}));
    EXPECT_TRUE(this->tail_zero(a));
    TypeParam::free(a);
}

// unique keeps one of each run of equal neighbours and returns the new count. The slots it frees,
// 3 and 4 here, are set back to zero.
TYPED_TEST(TypedArray, UniqueDropsAdjacentDuplicatesAndZeroesTheFreedTail) {
    auto *a = this->with({5, 5, 6, 7, 7});
    EXPECT_EQ(TypeParam::unique(a), 3u);
    EXPECT_EQ(this->items(a), this->vals({5, 6, 7}));
    EXPECT_EQ(a->items[3], this->v(0));
    EXPECT_EQ(a->items[4], this->v(0));
    TypeParam::free(a);
    a = this->with({1, 2});
    EXPECT_EQ(TypeParam::unique(a), 2u);
    EXPECT_EQ(this->items(a), this->vals({1, 2}));
    TypeParam::free(a);
    a = this->with({3, 1, 3});
    EXPECT_EQ(TypeParam::unique(a), 3u);  // not neighbours
    TypeParam::free(a);
}

// sort with 1 gives descending order and with 0 ascending. sort_check reports which order holds,
// or all-equal when every element matches.
TYPED_TEST(TypedArray, SortCheckAndFind) {
    auto *a = this->with({30, 10, 20, 10, 40});
    EXPECT_EQ(TypeParam::sort_check(a), PL_SORT_UNSORTED);
    EXPECT_EQ(TypeParam::sort(a, 1), 0);
    EXPECT_EQ(this->items(a), this->vals({40, 30, 20, 10, 10}));
    EXPECT_EQ(TypeParam::sort_check(a), PL_SORT_DESCENDING);
    EXPECT_EQ(TypeParam::sort(a, 0), 0);
    EXPECT_EQ(this->items(a), this->vals({10, 10, 20, 30, 40}));
    EXPECT_EQ(TypeParam::sort_check(a), PL_SORT_ASCENDING);
    // find relies on the ascending order set just above.
    EXPECT_EQ(TypeParam::find(a, this->v(30)), 3);
    EXPECT_EQ(TypeParam::find(a, this->v(40)), 4);
    // The duplicate 10 sits at indexes 0 and 1, and either may come back.
    const int64_t i = TypeParam::find(a, this->v(10));
    EXPECT_TRUE(i == 0 || i == 1) << i;
    // Values between, above and below the stored ones all give -1.
    EXPECT_EQ(TypeParam::find(a, this->v(25)), -1);
    EXPECT_EQ(TypeParam::find(a, this->v(50)), -1);
    EXPECT_EQ(TypeParam::find(a, this->v(1)), -1);
    TypeParam::free(a);
    a = this->with({7, 7});
    EXPECT_EQ(TypeParam::sort_check(a), PL_SORT_ALL_EQUAL);
    TypeParam::free(a);
}

// Random operations against a vector, checking contents and the zero tail after each one.
TYPED_TEST(TypedArray, RandomOperationsMatchAModel) {
    using E = typename TypeParam::E;
    // A fixed seed makes every run take the same 3000 steps, so the step number in a failure
    // message reproduces it.
    std::mt19937 rng(11);
    // Capacity 1 makes growth happen early and often.
    auto *a = TypeParam::make(1);
    std::vector<E> model;
    for (int step = 0; step < 3000; ++step) {
        const E x = this->v(1 + rng() % 50);
        const auto n = static_cast<int64_t>(model.size());
        // Cases 0 and 1 both push, so pushes are twice as likely as any other operation and the
        // array tends to grow.
        switch (rng() % 8) {
            case 0:
            case 1:
                ASSERT_EQ(TypeParam::push(a, x), 0);
                model.push_back(x);
                break;
            case 2: {
                // Indexes run to size + 1, so one index past count is also tried, and insert must
                // refuse it.
                const int64_t i = static_cast<int64_t>(rng() % (model.size() + 2));
                const int r = TypeParam::insert(a, static_cast<uint64_t>(i), x);
                ASSERT_EQ(r, i <= n ? 0 : -1);
                if (r == 0) model.insert(model.begin() + i, x);
                break;
            }
            case 3: {
                // i runs from -1 to size. -1 removes the last element, size is out of range, and
                // an empty array accepts every index with 0.
                const int64_t i = static_cast<int64_t>(rng() % (model.size() + 2)) - 1;
                const int r = TypeParam::remove_at(a, i);
                if (n == 0) {
                    ASSERT_EQ(r, 0);
                } else if (i == -1) {
                    ASSERT_EQ(r, 0);
                    model.pop_back();
                } else {
                    ASSERT_EQ(r, i < n ? 0 : -1);
                    if (r == 0) model.erase(model.begin() + i);
                }
                break;
            }
            case 4: {
                const int64_t i = static_cast<int64_t>(rng() % (model.size() + 1));
                // k runs from -1 to 3. -1, or a range past the end, removes through the end, and 0
                // removes nothing.
                const int64_t k = static_cast<int64_t>(rng() % 5) - 1;
                const int r = TypeParam::remove_range(a, i, k);
                if (n == 0) {
                    ASSERT_EQ(r, 0);
                } else {
                    ASSERT_EQ(r, i < n ? 0 : -1);
                    if (r == 0) {
                        const int64_t end = k < 0 || i + k > n ? n : i + k;
                        model.erase(model.begin() + i, model.begin() + end);
                    }
                }
                break;
            }
            case 5: {
                const int64_t r = TypeParam::remove(a, x);
                auto it = std::find(model.begin(), model.end(), x);
                ASSERT_EQ(r, it == model.end() ? -1 : it - model.begin());
                if (it != model.end()) model.erase(it);
                break;
            }
            case 6:
                model.erase(std::unique(model.begin(), model.end()), model.end());
                // unique only merges neighbours, like std::unique, so the model applies it without
                // sorting.
                ASSERT_EQ(TypeParam::unique(a), model.size());
                break;
            case 7:
                // Clearing in only one of ten visits keeps the array from being emptied too often
                // to grow.
                if (rng() % 10 == 0) {
                    TypeParam::clear(a);
                    model.clear();
                }
                break;
        }
        ASSERT_EQ(this->items(a), model) << "step " << step;
        ASSERT_TRUE(this->tail_zero(a)) << "step " << step;
    }
    TypeParam::free(a);
}

// ---- allocation failures -------------------------------------------------------------------

class ArrayMemory : public jt_test::AllocLimit {};

TEST_F(ArrayMemory, FailedAllocationsGiveNullOrMinusOneAndChangeNothing) {
    allow(0);
    EXPECT_EQ(array_u64_new(4), nullptr);  // the record
    allow(1);
    EXPECT_EQ(array_u64_new(4), nullptr);  // the storage, with the record given back
    restore();
    // The largest capacity cannot be allocated and gives null rather than an array.
    EXPECT_EQ(array_u64_new(UINT64_MAX), nullptr);

    // Capacity 2 filled by two pushes means the next push or insert must grow, and that is where
    // the blocked allocation fails.
    array_u64 *a = array_u64_new(2);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(array_u64_push(a, 1), 0);
    ASSERT_EQ(array_u64_push(a, 2), 0);
    uint64_t *before = a->items;
    allow(0);
    EXPECT_EQ(array_u64_push(a, 3), -1);
    EXPECT_EQ(array_u64_insert(a, 0, 3), -1);
    restore();
    // After both failures the storage pointer, count, capacity, contents and the zero slot after
    // them are unchanged.
    EXPECT_EQ(a->items, before);
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->capacity, 2u);
    EXPECT_EQ(a->items[0], 1u);
    EXPECT_EQ(a->items[1], 2u);
    EXPECT_EQ(a->items[2], 0u);
    array_u64_free(a);
}

// ---- what differs between the instances ----------------------------------------------------

TEST(ArrayValues, IntSortsSignedAndTheWideWordsUnsigned) {
    // array_int compares as signed, so INT32_MIN sorts first and find locates negatives in that
    // order.
    array_int *i = array_int_new(0);
    for (int32_t x : {5, -1, INT32_MIN, 0, INT32_MAX}) array_int_push(i, x);
    array_int_sort(i, 0);
    EXPECT_EQ(std::vector<int32_t>(i->items, i->items + i->count),
              (std::vector<int32_t>{INT32_MIN, -1, 0, 5, INT32_MAX}));
    EXPECT_EQ(array_int_find(i, -1), 1);
    EXPECT_EQ(array_int_find(i, INT32_MIN), 0);
    EXPECT_EQ(array_int_find(i, -2), -1);
    array_int_free(i);

    array_u32 *u = array_u32_new(0);
    // 0x80000000 and 0xFFFFFFFF would be negative as signed values. Sorting as unsigned puts them
    // after 1.
    for (uint32_t x : {1u, 0xFFFFFFFFu, 0x80000000u}) array_u32_push(u, x);
    array_u32_sort(u, 0);
    EXPECT_EQ(u->items[2], 0xFFFFFFFFu);
    EXPECT_EQ(array_u32_find(u, 0x80000000u), 1);
    array_u32_free(u);

    array_u64 *w = array_u64_new(0);
    // 1 << 63 sorts between 3 and UINT64_MAX, so the top bit is not read as a sign.
    for (uint64_t x : {UINT64_MAX, uint64_t{1} << 63, uint64_t{3}}) array_u64_push(w, x);
    array_u64_sort(w, 0);
    EXPECT_EQ(w->items[0], 3u);
    EXPECT_EQ(w->items[2], UINT64_MAX);
    EXPECT_EQ(array_u64_find(w, UINT64_MAX), 2);
    EXPECT_EQ(array_u64_find(w, uint64_t{1} << 63), 1);
    array_u64_free(w);

    array_u8 *b = array_u8_new(0);
    // 128, 200 and 255 sort after 3, so u8 is unsigned as well.
    for (uint8_t x : {200, 3, 255, 128}) array_u8_push(b, x);
    array_u8_sort(b, 0);
    EXPECT_EQ(b->items[3], 255);
    EXPECT_EQ(array_u8_find(b, 200), 2);
    array_u8_free(b);
}

// index_of returns the first position of a pointer and count_of how many times it is stored.
// texts[1] is pushed twice, so it counts 2.
TEST(ArrayPtr, IndexOfCountOfAndTheCallersComparator) {
    static const char *const texts[] = {"pear", "apple", "fig"};
    array_ptr *a = array_ptr_new(0);
    for (const char *t : texts) array_ptr_push(a, const_cast<char *>(t));
    array_ptr_push(a, const_cast<char *>(texts[1]));
    EXPECT_EQ(array_ptr_index_of(a, texts[1]), 1);
    EXPECT_EQ(array_ptr_count_of(a, texts[1]), 2u);
    EXPECT_EQ(array_ptr_index_of(a, "none"), -1);
    EXPECT_EQ(array_ptr_count_of(a, "none"), 0u);

    // sort_cmp orders with the comparator passed in. cmp_str_ptr compares the strings pointed to,
    // so the two "apple" entries end up side by side.
    EXPECT_EQ(array_ptr_sort_cmp(a, cmp_str_ptr), 0);
    ASSERT_EQ(a->count, 4u);
    EXPECT_STREQ(static_cast<char *>(a->items[0]), "apple");
    EXPECT_STREQ(static_cast<char *>(a->items[1]), "apple");
    EXPECT_STREQ(static_cast<char *>(a->items[2]), "fig");
    EXPECT_STREQ(static_cast<char *>(a->items[3]), "pear");
    // The items can be walked up to the null after the last one.
    int walked = 0;
    // The walk ends at the zero slot past count. This works only because none of the stored
    // pointers is null.
    for (void **p = a->items; *p != nullptr; ++p) ++walked;
    EXPECT_EQ(walked, 4);
    array_ptr_free(a);
}

}  // namespace
