// The linked buffer and the allocator managers over it.
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/clock.h"
#include "libpal/memory/mem_mgr.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

using Lbuf = c_ptr<lbuf, lbuf_exit>;

// Each vector keeps the pointers handed to the init and free callbacks, in call order, so tests
// can compare them with what lbuf_malloc returned.
struct Counters {
    std::vector<void *> inits;
    std::vector<void *> frees;
};

// Init callback handed through lbuf_param; user is the Counters object given to make.
void on_init(void *data, void *user) {
    static_cast<Counters *>(user)->inits.push_back(data);
}
void on_free(void *data, void *user) {
    static_cast<Counters *>(user)->frees.push_back(data);
}

// Wraps the new lbuf in c_ptr, so lbuf_exit runs when the handle leaves scope. The callbacks and
// their user pointer are set only when Counters is given; otherwise all three stay null. An
// item_size of 0 makes a plain lbuf, and a nonzero item_size sets the block size used by
// lbuf_slab_malloc.
Lbuf make(Counters *c = nullptr, uint64_t item_size = 0, const char *name = "test") {
    const lbuf_param p{name, c ? on_init : nullptr, c ? on_free : nullptr, c, item_size};
    Lbuf b(lbuf_new(&p));
    EXPECT_NE(b, nullptr);
    return b;
}

// Collects blocks in iteration order; lbuf_iter_next returns null once the list is exhausted,
// which ends the loop.
std::vector<void *> walk(lbuf *b) {
    std::vector<void *> out;
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    while (void *p = lbuf_iter_next(&it)) out.push_back(p);
    return out;
}

TEST(Lbuf, IteratesInAllocationOrderAndFrees) {
    Counters c;
    Lbuf b = make(&c);
    EXPECT_STREQ(b->name, "test");
    void *a = lbuf_malloc(b.get(), 10);
    void *bb = lbuf_malloc0(b.get(), 20);
    // A zero-size request still yields a non-null block that is counted, iterated and passed to
    // the init callback.
    void *cc = lbuf_malloc(b.get(), 0);
    ASSERT_TRUE(a && bb && cc);
    EXPECT_EQ(c.inits, (std::vector<void *>{a, bb, cc}));
    EXPECT_EQ(walk(b.get()), (std::vector<void *>{a, bb, cc}));
    EXPECT_EQ(lbuf_count(b.get()), 3u);
    EXPECT_EQ(lbuf_has(b.get(), bb), 1);

    lbuf_free(b.get(), bb);
    EXPECT_EQ(c.frees, (std::vector<void *>{bb}));
    EXPECT_EQ(walk(b.get()), (std::vector<void *>{a, cc}));
    EXPECT_EQ(lbuf_count(b.get()), 2u);
    EXPECT_EQ(lbuf_has(b.get(), a), 1);
    int outside = 0;
    // A pointer that never came from this lbuf answers 0, as does null, and freeing null below
    // leaves the count at 2.
    EXPECT_EQ(lbuf_has(b.get(), &outside), 0);
    EXPECT_EQ(lbuf_has(b.get(), nullptr), 0);
    lbuf_free(b.get(), nullptr);
    EXPECT_EQ(lbuf_count(b.get()), 2u);

    // The free callback has now seen three blocks: bb earlier, plus a and cc released here.
    lbuf_free_all(b.get());
    EXPECT_EQ(lbuf_count(b.get()), 0u);
    EXPECT_EQ(c.frees.size(), 3u);
    EXPECT_TRUE(walk(b.get()).empty());
    // On the emptied list, the test expects list_check to return the head itself.
    EXPECT_EQ(list_check(&b->head, nullptr), &b->head);
    // Still usable after freeing everything; lbuf_exit runs the callbacks of what is left.
    void *d = lbuf_malloc(b.get(), 5);
    // reset destroys the lbuf through lbuf_exit, which must hand the still-live block d to
    // on_free.
    b.reset();
    EXPECT_EQ(c.frees.back(), d);
}

TEST(Lbuf, DataIsZeroedAndSixteenByteAligned) {
    Lbuf b = make();
    // The sizes sit around 16: below it, exactly 16, one past it, and a large value, so alignment
    // is checked for each case.
    for (size_t size : {1u, 3u, 16u, 17u, 1000u}) {
        auto *p = static_cast<unsigned char *>(lbuf_malloc0(b.get(), size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size;
        memset(p, 0xff, size);  // the whole size is ours (ASan checks the bounds)
    }
}

// Freeing the block just returned must not break the walk; the iterator has to reach the next
// block on its own, since all four are seen.
TEST(Lbuf, FreeingWhileIterating) {
    Lbuf b = make();
    for (int i = 0; i < 4; ++i) ASSERT_NE(lbuf_malloc(b.get(), 8), nullptr);
    lbuf_iter it;
    lbuf_iter_init(b.get(), &it);
    int seen = 0;
    while (void *p = lbuf_iter_next(&it)) {
        lbuf_free(b.get(), p);
        ++seen;
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(lbuf_count(b.get()), 0u);
}

TEST(Lbuf, Realloc) {
    Lbuf b = make();
    // A null pointer makes lbuf_realloc allocate a new block.
    auto *p = static_cast<char *>(lbuf_realloc(b.get(), nullptr, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<char>('a' + i);
    EXPECT_EQ(lbuf_realloc(b.get(), p, 8), p);  // never shrinks
    // An equal size also returns the same block.
    EXPECT_EQ(lbuf_realloc(b.get(), p, 16), p);
    // Growing gives a new block with the first 16 bytes copied and drops the old one, so the count
    // stays 1 and p is no longer held.
    auto *q = static_cast<char *>(lbuf_realloc(b.get(), p, 32));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(std::string(q, 16), "abcdefghijklmnop");
    EXPECT_EQ(lbuf_count(b.get()), 1u);
    EXPECT_EQ(lbuf_has(b.get(), p), 0);
    // Size 0 releases the block and returns null.
    EXPECT_EQ(lbuf_realloc(b.get(), q, 0), nullptr);
    EXPECT_EQ(lbuf_count(b.get()), 0u);
}

TEST(Lbuf, TextsLiveInBlocks) {
    Lbuf b = make(nullptr, 0, nullptr);
    EXPECT_EQ(b->name, nullptr);
    char *s = lbuf_strdup(b.get(), "hello");
    char *n = lbuf_strndup(b.get(), "hello", 3);
    // A limit past the end of the source copies only up to its terminator.
    char *m = lbuf_strndup(b.get(), "hi", 10);
    char *f = lbuf_asprintf(b.get(), "%s-%d", "x", 42);
    ASSERT_TRUE(s && n && m && f);
    EXPECT_STREQ(s, "hello");
    EXPECT_STREQ(n, "hel");
    EXPECT_STREQ(m, "hi");
    EXPECT_STREQ(f, "x-42");
    // Each of the four texts is one block of the lbuf.
    EXPECT_EQ(lbuf_count(b.get()), 4u);
    EXPECT_EQ(lbuf_has(b.get(), f), 1);
}

TEST(Lbuf, SlabBlocks) {
    // item_size 24 makes every slab allocation one 24-byte block.
    Lbuf slab = make(nullptr, 24);
    auto *p = static_cast<unsigned char *>(lbuf_slab_malloc0(slab.get()));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_NE(lbuf_slab_malloc(slab.get()), nullptr);
    EXPECT_EQ(lbuf_count(slab.get()), 2u);

    Lbuf plain = make();
    jt_test::LogCapture cap;
    // On a plain lbuf, each slab call returns null, logs one chk_assert error (two in all) and
    // allocates nothing.
    EXPECT_EQ(lbuf_slab_malloc(plain.get()), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(plain.get()), nullptr);
    EXPECT_EQ(cap.count(LOG2_ERR, "expr[B->item_size != 0]: chk_assert failed"), 2) << cap.dump();
    EXPECT_EQ(lbuf_count(plain.get()), 0u);
}

TEST(Lbuf, NullIteratorIsFatal) {
    Lbuf b = make();
    // A null iterator stops the process instead of being logged.
    EXPECT_DEATH(lbuf_iter_init(b.get(), nullptr), "iter != NULL");
    EXPECT_DEATH(lbuf_iter_next(nullptr), "iter != NULL");
}

TEST(Lbuf, HolderMayAllocateAndFree) {
    Lbuf b = make();
    void *a = lbuf_malloc(b.get(), 8);
    lbuf_lock(b.get());
    // The mutex is not recursive; these would hang if they took it again.
    void *c = lbuf_malloc(b.get(), 8);
    // has, free and walk below also run while this thread holds the lock.
    EXPECT_EQ(lbuf_has(b.get(), c), 1);
    lbuf_free(b.get(), a);
    EXPECT_EQ(walk(b.get()), (std::vector<void *>{c}));
    lbuf_unlock(b.get());
    lbuf_free(b.get(), c);
    EXPECT_EQ(lbuf_count(b.get()), 0u);
}

TEST(Lbuf, OtherThreadWaitsForTheHolder) {
    Lbuf b = make();
    void *a = lbuf_malloc(b.get(), 8);
    lbuf_lock(b.get());
    std::atomic<bool> freed{false};
    std::thread other([&] {
        // This free has to wait for the lock held by the test thread.
        lbuf_free(b.get(), a);
        freed = true;
    });
    // However long the holder keeps the lbuf, the other thread's free cannot finish.
    os_sleep_ms(50);
    // 50 ms later, the free has not finished and the block is still counted.
    EXPECT_FALSE(freed.load());
    EXPECT_EQ(lbuf_count(b.get()), 1u);
    // Unlocking lets the waiting free complete; join before checking the count.
    lbuf_unlock(b.get());
    other.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(lbuf_count(b.get()), 0u);
}

TEST(Lbuf, ConcurrentAllocationAndRelease) {
    Lbuf b = make();
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void *> mine;
            for (int i = 0; i < kRounds; ++i) {
                // Each thread asks for its own size, 16 + t.
                mine.push_back(lbuf_malloc(b.get(), 16 + t));
                // Every third round frees the thread's oldest block: 666 frees over 2000 rounds,
                // leaving 1334 per thread for the final loop.
                if (i % 3 == 2) {
                    lbuf_free(b.get(), mine.front());
                    mine.erase(mine.begin());
                }
                // Runs 20 times per thread (i = 0, 100, ..., 1900).
                if (i % 100 == 0) {
                    // A holder walks a stable list while the others wait.
                    lbuf_lock(b.get());
                    EXPECT_EQ(list_check(&b->head, nullptr), &b->head);
                    // Under the lock, the walk length must match lbuf_count.
                    EXPECT_EQ(walk(b.get()).size(), lbuf_count(b.get()));
                    // Allocating and freeing while holding the lock must not deadlock.
                    lbuf_free(b.get(), lbuf_malloc(b.get(), 4));
                    lbuf_unlock(b.get());
                }
            }
            for (void *p : mine) lbuf_free(b.get(), p);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(lbuf_count(b.get()), 0u);
    // After all threads are done, the list head must be empty as well as the count zero.
    EXPECT_EQ(list_empty(&b->head), 1);
}

using Mgr = c_ptr<mem_mgr, mem_pool_mgr_exit>;

TEST(MemMgr, SlabManager) {
    // With MEM_MGR_LBUF, the test expects kind 0 and the given item size, backed by the lbuf in
    // m->b.
    Mgr m(mem_slab_mgr_init(MEM_MGR_LBUF, nullptr, 40));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->item_size, 40u);
    auto *p = static_cast<unsigned char *>(mem_slab_mgr_malloc(m.get()));
    ASSERT_NE(p, nullptr);
    memset(p, 0xaa, 40);
    mem_slab_mgr_free(m.get(), p);
    auto *z = static_cast<unsigned char *>(mem_slab_mgr_malloc0(m.get()));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(z[i], 0);
    EXPECT_NE(mem_slab_mgr_malloc(m.get()), nullptr);
    // Two blocks remain: z and the extra one, since p was freed.
    EXPECT_EQ(lbuf_count(m->b), 2u);
    mem_slab_mgr_reset(m.get());
    EXPECT_EQ(lbuf_count(m->b), 0u);
    // Freeing null after a reset is expected to return without effect.
    mem_slab_mgr_free(m.get(), nullptr);
}

TEST(MemMgr, PoolManager) {
    Mgr m(mem_pool_mgr_init(MEM_MGR_LBUF, nullptr));
    ASSERT_NE(m, nullptr);
    void *p = mem_pool_mgr_malloc(m.get(), 100);
    char *s = mem_pool_mgr_strdup(m.get(), "pool text");
    ASSERT_TRUE(p && s);
    EXPECT_STREQ(s, "pool text");
    // The malloc and the strdup each take one block.
    EXPECT_EQ(lbuf_count(m->b), 2u);
    mem_pool_mgr_free(m.get(), p);
    EXPECT_EQ(lbuf_count(m->b), 1u);
    // Without a free operation, freeing does nothing; the block goes with the reset.
    m->free = nullptr;
    mem_pool_mgr_free(m.get(), s);
    EXPECT_EQ(lbuf_count(m->b), 1u);
    mem_pool_mgr_reset(m.get());
    EXPECT_EQ(lbuf_count(m->b), 0u);
}

TEST(MemMgr, UnknownKindIsFatal) {
    // Kinds 1 and -1 are not accepted; init ends the process. The brackets are escaped because
    // EXPECT_DEATH takes a regular expression.
    EXPECT_DEATH(mem_slab_mgr_init(1, nullptr, 8), "expr\\[0\\]: assert failed");
    EXPECT_DEATH(mem_pool_mgr_init(-1, nullptr), "expr\\[0\\]: assert failed");
}

}  // namespace
