// The blocking queue: order, bounds, waits, deletion, clearing, and many producers.
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/clock.h"

namespace {

// Collects every item the queue hands to its free callback, in call order, so tests can check
// which items were freed and in what sequence.
struct Freed {
    std::vector<void *> items;
};
// Free callback: the queue passes back the user pointer given at creation, which here is always a
// Freed.
void record_free(void *user, void *item) {
    static_cast<Freed *>(user)->items.push_back(item);
}

using Queue = c_ptr<queue_ctx, queue_close>;

// Builds a queue with the given bound (0 is unbounded, as the first test shows), optionally in
// own-node mode, and installs record_free only when a Freed is supplied.
Queue make(uint32_t max, bool own_nodes = false, Freed *freed = nullptr) {
    const queue_param p{freed, max, static_cast<uint8_t>(own_nodes ? 1 : 0),
                        freed ? record_free : nullptr};
    Queue q(queue_init(&p));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_NE(q, nullptr);
    return q;
}

// Turns a small integer into a distinct non-null pointer token; with own_nodes off the queue
// stores these values without dereferencing them, and tag(0) would read as null, so callers start
// at 1.
void *tag(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

TEST(Queue, PopsInPushOrderAlsoWhenInterleaved) {
    Queue q = make(0);
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    ASSERT_EQ(queue_push(q.get(), tag(2)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(1));  // moves {2} to the consumer side
    ASSERT_EQ(queue_push(q.get(), tag(3)), 0);
    ASSERT_EQ(queue_push(q.get(), tag(4)), 0);
    EXPECT_EQ(queue_size(q.get()), 3u);
    EXPECT_EQ(queue_pop(q.get()), tag(2));
    EXPECT_EQ(queue_pop(q.get()), tag(3));
    ASSERT_EQ(queue_push(q.get(), tag(5)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(4));
    EXPECT_EQ(queue_pop(q.get()), tag(5));
    // A plain pop on an empty queue returns null at once rather than blocking.
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(queue_isfull(q.get()), 0);  // unbounded: never full
}

TEST(Queue, BoundedQueueRefusesWhenFull) {
    Queue q = make(2);
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    ASSERT_EQ(queue_push(q.get(), tag(2)), 0);
    EXPECT_EQ(queue_isfull(q.get()), 1);
    // A full bounded queue refuses with -2, and a timed push that still finds no room gives the
    // same code.
    EXPECT_EQ(queue_push(q.get(), tag(3)), -2);
    EXPECT_EQ(queue_push_wait(q.get(), tag(3), 20), -2);
    EXPECT_EQ(queue_size(q.get()), 2u);
    EXPECT_EQ(queue_pop(q.get()), tag(1));
    EXPECT_EQ(queue_push(q.get(), tag(3)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(2));
    EXPECT_EQ(queue_pop(q.get()), tag(3));
}

TEST(Queue, PopWaitTimesOutEmpty) {
    Queue q = make(0);
    // A zero timeout polls once and returns null without waiting.
    EXPECT_EQ(queue_pop_wait(q.get(), 0), nullptr);
    const uint64_t start = os_get_mono_ms();
    EXPECT_EQ(queue_pop_wait(q.get(), 30), nullptr);
    // It waited (no upper bound is asserted: the machine may be slow).
    EXPECT_GE(os_get_mono_ms() - start, 30u);
}

TEST(Queue, StaleSignalDoesNotEndAPopEarly) {
    Queue q = make(0);
    // Leaves the not-empty event set with the queue empty again.
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(1));
    // The push comes 30 ms late so that the main thread is already waiting when the item arrives.
    std::thread late([&] {
        os_sleep_ms(30);
        queue_push(q.get(), tag(2));
    });
    // The stale signal wakes the waiter at once; it must wait on for the late item.
    EXPECT_EQ(queue_pop_wait(q.get(), -1), tag(2));
    // Joined before q leaves scope, since the thread holds q by reference and closing the queue
    // under it would race.
    late.join();
}

TEST(Queue, PushWaitsForRoomPastStaleSignal) {
    Queue q = make(1);
    // Leaves the not-full event set while the queue is full again.
    ASSERT_EQ(queue_push(q.get(), tag(9)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(9));
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    std::thread consumer([&] {
        os_sleep_ms(20);
        EXPECT_EQ(queue_pop(q.get()), tag(1));
    });
    // A timeout of -1 waits without limit; it returns 0 only once the consumer thread has made
    // room.
    EXPECT_EQ(queue_push_wait(q.get(), tag(2), -1), 0);
    consumer.join();
    EXPECT_EQ(queue_pop(q.get()), tag(2));
}

TEST(Queue, DeleteFromEitherSide) {
    Freed freed;
    Queue q = make(0, false, &freed);
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(1));  // 2 and 3 now on the consumer side
    for (uintptr_t i = 4; i <= 6; ++i) ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
    // After popping 1, items 2 and 3 sit on the consumer side and 4, 5, 6 on the producer side, so
    // these two deletes reach both lists.
    EXPECT_EQ(queue_del(q.get(), tag(2)), 0);  // consumer side
    EXPECT_EQ(queue_del(q.get(), tag(6)), 0);  // producer tail
    EXPECT_EQ(queue_del(q.get(), tag(6)), -1);
    EXPECT_EQ(queue_del(q.get(), tag(99)), -1);
    // Deleting hands each removed item to the free callback once; the failed deletes of 6 (again)
    // and 99 free nothing.
    EXPECT_EQ(freed.items, (std::vector<void *>{tag(2), tag(6)}));
    EXPECT_EQ(queue_size(q.get()), 3u);
    // The tail moved back: a new push lands after 5.
    ASSERT_EQ(queue_push(q.get(), tag(7)), 0);
    std::vector<void *> out;
    while (void *p = queue_pop(q.get())) out.push_back(p);
    EXPECT_EQ(out, (std::vector<void *>{tag(3), tag(4), tag(5), tag(7)}));
}

TEST(Queue, DeleteOnlyWithAllocatedNodes) {
    // Own-node mode: the queue links items through their own first field instead of allocating
    // nodes.
    Queue q = make(0, true);
    struct Node {
        void *link;
    } n{};
    // Deletion is refused in own-node mode; the check aborts with this assertion text.
    EXPECT_DEATH(queue_del(q.get(), &n), "ctx->not_alloc_node == FALSE");
}

TEST(Queue, ItemsAsTheirOwnNodes) {
    struct Node {
        void *link;
        int value;
    };
    Freed freed;
    Queue q = make(0, true, &freed);
    // Each item's leading pointer field is the queue's link space; the value placed there only
    // needs to be non-null here.
    Node nodes[3] = {{tag(0xdead), 1}, {tag(0xdead), 2}, {tag(0xdead), 3}};
    for (auto &n : nodes) ASSERT_EQ(queue_push(q.get(), &n), 0);
    EXPECT_EQ(static_cast<Node *>(queue_pop(q.get()))->value, 1);
    EXPECT_EQ(static_cast<Node *>(queue_pop(q.get()))->value, 2);
    // Clearing drops own-node items without calling the free callback.
    queue_clear(q.get());
    EXPECT_TRUE(freed.items.empty());
    EXPECT_EQ(queue_size(q.get()), 0u);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(Queue, ClearFreesEachAllocatedItemOnce) {
    Freed freed;
    Queue q = make(3, false, &freed);
    for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(1));
    ASSERT_EQ(queue_push(q.get(), tag(4)), 0);
    queue_clear(q.get());
    // 1 was popped before clearing, so only 2, 3 (consumer side) and 4 (producer side) are freed,
    // in queue order.
    EXPECT_EQ(freed.items, (std::vector<void *>{tag(2), tag(3), tag(4)}));
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    // A cleared queue stays usable for new pushes.
    ASSERT_EQ(queue_push(q.get(), tag(5)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(5));
}

TEST(Queue, ClearWakesProducerWaitingForRoom) {
    Queue q = make(1);
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    // Blocks, as the queue of one is full, until the clear below makes room.
    std::thread producer([&] { EXPECT_EQ(queue_push_wait(q.get(), tag(2), -1), 0); });
    // Gives the producer time to start waiting; if it starts late, the clear has already emptied
    // the queue and its push succeeds anyway.
    os_sleep_ms(20);
    queue_clear(q.get());
    producer.join();
    EXPECT_EQ(queue_pop(q.get()), tag(2));
}

TEST(Queue, CloseHandsRemainingItemsToCallback) {
    Freed freed;
    {
        // Leaving this scope destroys the handle, which runs queue_close on the still-filled
        // queue.
        Queue q = make(0, false, &freed);
        ASSERT_EQ(queue_push(q.get(), tag(8)), 0);
    }
    EXPECT_EQ(freed.items, (std::vector<void *>{tag(8)}));
    // Both release functions accept null and do nothing.
    queue_close(nullptr);
    queue_free(nullptr);
}

TEST(Queue, NullArgumentsAreFatal) {
    EXPECT_DEATH(queue_size(nullptr), "hq!=NULL");
    Queue q = make(0);
    // Pushing null is fatal too, so null can never be a stored item.
    EXPECT_DEATH(queue_push(q.get(), nullptr), "node!=NULL");
}

// Several producers into a small bounded queue, one consumer: every item arrives exactly
// once, each producer's items in order, and the bound is never exceeded. Run under
// ThreadSanitizer by scripts/tsan.sh.
TEST(Queue, ManyProducersOneConsumer) {
    // Four producers with a bound of 3 keep the queue full most of the time, exercising the wait
    // paths.
    constexpr int kProducers = 4;
    constexpr uintptr_t kItems = 3000;
    constexpr uint32_t kMax = 3;
    Queue q = make(kMax);
    std::atomic<uint32_t> max_seen{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= kItems; ++i) {
                // Mixed waits: unlimited, and short ones retried when they run out.
                const int64_t ms = (i % 2 == 0) ? -1 : 1;
                int r;
                // The value puts the producer index above bit 20 and the 1-based sequence below,
                // e.g. producer 2, item 5 is 2097157; kItems stays under 2^20, and i never being 0
                // keeps the tag non-null.
                while ((r = queue_push_wait(q.get(), tag((p << 20) | i), ms)) == -2) {
                }
                // A timed push only ever fails with -2 here; any other code ends the test.
                ASSERT_EQ(r, 0);
                uint32_t n = queue_size(q.get());
                uint32_t m = max_seen.load();
                // Raises max_seen to n unless another thread has already stored a larger value; a
                // failed exchange reloads m and retries.
                while (n > m && !max_seen.compare_exchange_weak(m, n)) {
                }
            }
        });
    }
    std::map<int, uintptr_t> last;
    // Collects 4 × 3000 = 12000 items in all; timeouts give null and are not counted.
    for (size_t got = 0; got < kProducers * kItems;) {
        // Every third wait is unlimited, the others last 5 ms, so both blocking and timed-out pops
        // occur.
        void *p = queue_pop_wait(q.get(), (got % 3 == 0) ? -1 : 5);
        if (p == nullptr) continue;
        const auto v = reinterpret_cast<uintptr_t>(p);
        const int who = static_cast<int>(v >> 20);
        const uintptr_t seq = v & 0xfffff;
        // last[who] starts at 0 for an unseen producer, so each producer's first item must carry
        // sequence 1 and each later one the next number.
        ASSERT_EQ(seq, last[who] + 1) << "producer " << who;
        last[who] = seq;
        ++got;
    }
    for (auto &t : producers) t.join();
    EXPECT_LE(max_seen.load(), kMax);
    // Every item was consumed exactly once, so nothing may remain.
    EXPECT_EQ(queue_size(q.get()), 0u);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

}  // namespace
