// Locked pointer arrays, slot arrays, and the typed sort and search entries.
#include "libpal/basic/array_mt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns a small integer into a distinct pointer value. The tests only store and compare these
// values, so they need not point anywhere.
void *tag(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

// Copies the live entries, items[0] up to count, for comparison with an expected vector.
std::vector<void *> items(const array_ptr_mt &a) {
    return std::vector<void *>(a.arr.items, a.arr.items + a.arr.count);
}

// Each test runs with lock 0 and lock 1. A mutex exists only when lock is nonzero.
class ArrayPtrMt : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        a.lock = GetParam();
        ASSERT_EQ(array_ptr_mt_init(&a), 0);
        EXPECT_EQ(a.mutex != nullptr, a.lock != 0);
    }
    void TearDown() override {
        // The spare slot past the last entry stays null whatever happened.
        EXPECT_EQ(a.arr.items[a.arr.count], nullptr);
        array_ptr_mt_exit(&a);
        // Exit sets the mutex back to null after releasing it.
        EXPECT_EQ(a.mutex, nullptr);
    }
    array_ptr_mt a{};
};

// Twenty pushes into the default capacity of 16 force growth, and indexes come back in push order
// from 0. get and set at count or beyond give null and -1.
TEST_P(ArrayPtrMt, PushGetSetFind) {
    EXPECT_EQ(a.arr.capacity, 16u);
    int64_t idx = -1;
    for (uintptr_t i = 1; i <= 20; ++i) {
        ASSERT_EQ(array_ptr_mt_push_idx(&a, tag(i), &idx), 0);
        EXPECT_EQ(idx, static_cast<int64_t>(i - 1));
    }
    EXPECT_EQ(a.arr.count, 20u);
    EXPECT_GE(a.arr.capacity, 20u);
    EXPECT_EQ(array_ptr_mt_get(&a, 0), tag(1));
    EXPECT_EQ(array_ptr_mt_get(&a, 19), tag(20));
    EXPECT_EQ(array_ptr_mt_get(&a, 20), nullptr);
    EXPECT_EQ(array_ptr_mt_set(&a, 5, tag(99)), 0);
    EXPECT_EQ(array_ptr_mt_set(&a, 20, tag(99)), -1);
    // find returns the index where the pointer is stored: 5 after the set above.
    EXPECT_EQ(array_ptr_mt_find(&a, tag(99)), 5);
    EXPECT_EQ(array_ptr_mt_find(&a, tag(6)), -1);
    // Without the unique flag a pointer may be pushed twice.
    ASSERT_EQ(array_ptr_mt_push(&a, tag(1)), 0);
    EXPECT_EQ(a.arr.count, 21u);
}

// With ARRAY_PTR_MT_UNIQUE a repeated push still returns 0 but adds nothing and leaves the index
// output untouched, so the index of the existing copy cannot be learned this way.
TEST_P(ArrayPtrMt, UniqueFlagKeepsOneCopy) {
    // flags is set after SetUp's init, and push still honours it.
    a.flags = ARRAY_PTR_MT_UNIQUE;
    int64_t idx = 77;
    EXPECT_EQ(array_ptr_mt_push_idx(&a, tag(3), &idx), 0);
    EXPECT_EQ(idx, 0);
    idx = 77;
    EXPECT_EQ(array_ptr_mt_push_idx(&a, tag(3), &idx), 0);
    EXPECT_EQ(idx, 77);  // not written
    EXPECT_EQ(a.arr.count, 1u);
}

TEST_P(ArrayPtrMt, TakeRemoveAndHead) {
    for (uintptr_t i = 1; i <= 6; ++i) ASSERT_EQ(array_ptr_mt_push(&a, tag(i)), 0);
    void *out = nullptr;
    // After take_at(1) the entries are 1,3,4,5,6 with count 5. Index 5 is then out of range, and
    // index 4 holds tag(6).
    EXPECT_EQ(array_ptr_mt_take_at(&a, 1, &out), 0);
    EXPECT_EQ(out, tag(2));
    EXPECT_EQ(array_ptr_mt_take_at(&a, 5, &out), -1);
    EXPECT_EQ(array_ptr_mt_remove_at(&a, 4), 0);  // tag(6)
    // remove returns the index the pointer held: 2 for tag(4) in 1,3,4,5.
    EXPECT_EQ(array_ptr_mt_remove(&a, tag(4)), 2);
    EXPECT_EQ(array_ptr_mt_remove(&a, tag(4)), -1);
    EXPECT_EQ(items(a), (std::vector<void *>{tag(1), tag(3), tag(5)}));
    // remove_head drops the first n entries. Asking for more than count empties the array and
    // still returns 0, as does a call on an empty array.
    EXPECT_EQ(array_ptr_mt_remove_head(&a, 2), 0);
    EXPECT_EQ(items(a), (std::vector<void *>{tag(5)}));
    EXPECT_EQ(array_ptr_mt_remove_head(&a, 10), 0);
    EXPECT_EQ(a.arr.count, 0u);
    EXPECT_EQ(array_ptr_mt_remove_head(&a, 1), 0);
}

TEST_P(ArrayPtrMt, ReserveClearReset) {
    // reserve returns -1 when capacity already covers the request, even an equal one. Otherwise it
    // sets capacity to exactly the size asked for.
    EXPECT_EQ(array_ptr_mt_reserve(&a, 8), -1);  // capacity 16 already holds 8
    EXPECT_EQ(a.arr.capacity, 16u);
    EXPECT_EQ(array_ptr_mt_reserve(&a, 16), -1);
    EXPECT_EQ(array_ptr_mt_reserve(&a, 100), 0);
    EXPECT_EQ(a.arr.capacity, 100u);
    // Slots 0 through 100 are read, one past the new capacity of 100, because a null slot is kept
    // after the last one.
    for (uint64_t i = 0; i <= 100; ++i) ASSERT_EQ(a.arr.items[i], nullptr);
    ASSERT_EQ(array_ptr_mt_push(&a, tag(1)), 0);
    ASSERT_EQ(array_ptr_mt_push(&a, tag(2)), 0);
    // clear empties the entries but keeps the storage. reset also shrinks capacity back to the
    // default 16 and keeps the lock setting.
    EXPECT_EQ(array_ptr_mt_clear(&a), 0);
    EXPECT_EQ(a.arr.count, 0u);
    EXPECT_EQ(a.arr.items[0], nullptr);
    ASSERT_EQ(array_ptr_mt_push(&a, tag(3)), 0);
    EXPECT_EQ(array_ptr_mt_reset(&a), 0);
    EXPECT_EQ(a.arr.count, 0u);
    EXPECT_EQ(a.arr.capacity, 16u);
    EXPECT_EQ(a.mutex != nullptr, a.lock != 0);
}

INSTANTIATE_TEST_SUITE_P(LockedAndNot, ArrayPtrMt, ::testing::Values(0u, 1u));

// A size of 0 means the default 16. A size such as 3 is used as given, and the fourth push grows
// it.
TEST(ArrayPtrMtInit, GivenCapacity) {
    array_ptr_mt a{};
    ASSERT_EQ(array_ptr_mt_init_size(&a, 0), 0);
    EXPECT_EQ(a.arr.capacity, 16u);
    array_ptr_mt_exit(&a);
    ASSERT_EQ(array_ptr_mt_init_size(&a, 3), 0);
    EXPECT_EQ(a.arr.capacity, 3u);
    for (uintptr_t i = 1; i <= 4; ++i) ASSERT_EQ(array_ptr_mt_push(&a, tag(i)), 0);
    EXPECT_EQ(a.arr.count, 4u);
    EXPECT_EQ(a.arr.items[4], nullptr);
    array_ptr_mt_exit(&a);
}

// Four threads each push 500 distinct tags twice and remove the even ones, so 250 per thread
// remain: 4 * 500 / 2 = 1000 entries, none repeated.
TEST(ArrayPtrMtThreads, ConcurrentPushAndRemove) {
    array_ptr_mt a{};
    a.lock = 1;
    a.flags = ARRAY_PTR_MT_UNIQUE;
    ASSERT_EQ(array_ptr_mt_init(&a), 0);
    constexpr int kThreads = 4;
    constexpr uintptr_t kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uintptr_t i = 1; i <= kEach; ++i) {
                // The thread number in the high bits keeps tags from different threads apart.
                void *p = tag((static_cast<uintptr_t>(t) << 16) | i);
                ASSERT_EQ(array_ptr_mt_push(&a, p), 0);
                ASSERT_EQ(array_ptr_mt_push(&a, p), 0);  // unique: no second copy
                if (i % 2 == 0) {
                    // The returned index shifts as other threads push and remove, so only a
                    // nonnegative result is checked.
                    ASSERT_GE(array_ptr_mt_remove(&a, p), 0);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(a.arr.count, kThreads * kEach / 2);
    std::vector<void *> all = items(a);
    // Sorting and then adjacent_find shows no pointer is stored twice, despite the concurrent
    // double pushes.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    array_ptr_mt_exit(&a);
}

// Slot arrays hand out indexes that stay fixed. Each test runs unlocked and locked.
class SlotArray : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        s.lock = GetParam();
        ASSERT_EQ(slot_array_init(&s), 0);
    }
    void TearDown() override { slot_array_exit(&s); }
    slot_array s{};
};

// Filling all 16 slots and adding a 17th doubles capacity to 32, and the earlier indexes keep
// their entries.
TEST_P(SlotArray, FullArrayDoublesAndKeepsIndexes) {
    EXPECT_EQ(s.capacity, 16u);
    uint64_t idx = 0;
    for (uintptr_t i = 0; i < 16; ++i) {
        ASSERT_EQ(slot_array_add_idx(&s, tag(i + 1), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    ASSERT_EQ(slot_array_add_idx(&s, tag(17), &idx), 0);
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(s.capacity, 32u);
    EXPECT_EQ(s.count, 17u);
    EXPECT_EQ(slot_array_get(&s, 16), tag(17));
    EXPECT_EQ(slot_array_get(&s, 17), nullptr);  // past count
    ASSERT_EQ(slot_array_add(&s, tag(18)), 0);
    EXPECT_EQ(s.count, 18u);
    // The new half of the slots is null, so it reads as free.
    for (uint64_t i = 18; i < 32; ++i) EXPECT_EQ(s.slots[i], nullptr);
}

// take empties a slot without lowering count, and the next add reuses the freed slot 3 instead of
// growing.
TEST_P(SlotArray, TakenSlotIsReused) {
    for (uintptr_t i = 0; i < 16; ++i) ASSERT_EQ(slot_array_add(&s, tag(i + 1)), 0);
    void *out = nullptr;
    EXPECT_EQ(slot_array_take(&s, 3, &out), 0);
    EXPECT_EQ(out, tag(4));
    EXPECT_EQ(slot_array_get(&s, 3), nullptr);
    EXPECT_EQ(s.count, 16u);  // the high-water mark stays
    uint64_t idx = 0;
    ASSERT_EQ(slot_array_add_idx(&s, tag(40), &idx), 0);
    EXPECT_EQ(idx, 3u);
    EXPECT_EQ(s.capacity, 16u);
    // Index 16 equals count, so take refuses it.
    EXPECT_EQ(slot_array_take(&s, 16, &out), -1);
    // clear_at empties slot 0 without handing back its pointer.
    EXPECT_EQ(slot_array_clear_at(&s, 0), 0);
    EXPECT_EQ(slot_array_get(&s, 0), nullptr);
}

// remove empties the pointer's slot and then fails for it. set accepts only an index below count,
// so with 2 entries index 2 fails. reserve grows to exactly 40 and leaves the new slots null.
TEST_P(SlotArray, RemoveFindSetReserve) {
    ASSERT_EQ(slot_array_add(&s, tag(1)), 0);
    ASSERT_EQ(slot_array_add(&s, tag(2)), 0);
    EXPECT_EQ(slot_array_find(&s, tag(2)), 1);
    EXPECT_EQ(slot_array_find(&s, tag(3)), -1);
    EXPECT_EQ(slot_array_remove(&s, tag(2)), 0);
    EXPECT_EQ(slot_array_remove(&s, tag(2)), -1);
    EXPECT_EQ(slot_array_find(&s, tag(2)), -1);
    EXPECT_EQ(slot_array_set(&s, 1, tag(5)), 0);
    EXPECT_EQ(slot_array_get(&s, 1), tag(5));
    EXPECT_EQ(slot_array_set(&s, 2, tag(5)), -1);
    EXPECT_EQ(slot_array_reserve(&s, 16), -1);
    EXPECT_EQ(slot_array_reserve(&s, 40), 0);
    EXPECT_EQ(s.capacity, 40u);
    for (uint64_t i = 2; i < 40; ++i) EXPECT_EQ(s.slots[i], nullptr);
    // A null entry would look like a free slot.
    EXPECT_EQ(slot_array_add(&s, nullptr), -1);
    EXPECT_EQ(slot_array_find(&s, nullptr), -1);
    EXPECT_EQ(slot_array_remove(&s, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(LockedAndNot, SlotArray, ::testing::Values(0u, 1u));

// Each thread adds a pointer, reads it back through its index and takes it back two times in
// three. Any failed call or foreign pointer in its slot counts as bad.
TEST(SlotArrayThreads, ConcurrentAddAndTakeHandOutDistinctSlots) {
    slot_array s{};
    s.lock = 1;
    ASSERT_EQ(slot_array_init(&s), 0);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uintptr_t i = 1; i <= 500; ++i) {
                void *p = tag((static_cast<uintptr_t>(t) << 16) | i);
                uint64_t idx = 0;
                if (slot_array_add_idx(&s, p, &idx) != 0) ++bad;
                // The slot is ours until we take it back.
                if (slot_array_get(&s, idx) != p) ++bad;
                void *out = nullptr;
                if (i % 3 != 0 && (slot_array_take(&s, idx, &out) != 0 || out != p)) ++bad;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    int used = 0;
    for (uint64_t i = 0; i < s.count; ++i) used += s.slots[i] != nullptr;
    // Each thread keeps the entries for i divisible by 3, 500 / 3 = 166 of them, so 4 * 166 = 664
    // slots stay occupied.
    EXPECT_EQ(used, kThreads * (500 / 3));
    slot_array_exit(&s);
}

// Bytes sort as unsigned values, texts by strcmp, records by the name stored first in each, and
// pointers by address.
TEST(TypedSort, BytesTextsRecordsPointers) {
    uint8_t bytes[] = {200, 3, 255, 0, 3, 17};
    pl_sort_bytes(bytes, sizeof(bytes));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6),
              (std::vector<uint8_t>{0, 3, 3, 17, 200, 255}));

    std::string s1 = "pear", s2 = "apple", s3 = "Zebra", s4 = "apples";
    char *texts[] = {s1.data(), s2.data(), s3.data(), s4.data()};
    str_array_sort(texts, 4);
    EXPECT_STREQ(texts[0], "Zebra");  // strcmp: upper case first
    EXPECT_STREQ(texts[1], "apple");
    EXPECT_STREQ(texts[2], "apples");
    EXPECT_STREQ(texts[3], "pear");
    // bsearch returns the index in the sorted array, or -1 when absent, including for a count of
    // 0.
    EXPECT_EQ(str_array_bsearch(texts, 4, "apples"), 2);
    EXPECT_EQ(str_array_bsearch(texts, 4, "Zebra"), 0);
    EXPECT_EQ(str_array_bsearch(texts, 4, "kiwi"), -1);
    EXPECT_EQ(str_array_bsearch(texts, 0, "pear"), -1);

    struct Rec {
        const char *name;
        int value;
    };
    Rec r[] = {{"sha256", 1}, {"md5", 2}, {"xxh3", 3}, {"sha1", 4}};
    void *recs[] = {&r[0], &r[1], &r[2], &r[3]};
    str_ptr_array_sort(recs, 4);
    std::vector<std::string> order;
    for (void *p : recs) order.push_back(static_cast<Rec *>(p)->name);
    EXPECT_EQ(order, (std::vector<std::string>{"md5", "sha1", "sha256", "xxh3"}));
    // The search uses the same name key as the sort, so the record found is "sha1" with value 4.
    const int64_t found = str_ptr_array_bsearch(recs, 4, "sha1");
    ASSERT_EQ(found, 1);
    EXPECT_EQ(static_cast<Rec *>(recs[found])->value, 4);
    EXPECT_EQ(str_ptr_array_bsearch(recs, 4, "sm3"), -1);

    // The all-ones address sorts last, so addresses compare as unsigned.
    void *ptrs[] = {tag(0x30), tag(~uintptr_t{0}), tag(0x10), tag(0x20)};
    pl_sort_ptrs(ptrs, 4);
    EXPECT_EQ(std::vector<void *>(ptrs, ptrs + 4),
              (std::vector<void *>{tag(0x10), tag(0x20), tag(0x30), tag(~uintptr_t{0})}));
}

}  // namespace
