// Mutexes that tolerate a missing mutex.
#include "libpal/env/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Mutex, NullMutexIsANoOp) {
    // A null mutex makes every call return 0 and do nothing, while a real one returns 1 on success
    // (below), so 0 here means no lock was taken.
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    EXPECT_EQ(mutex_trylock(nullptr), 0);
    EXPECT_EQ(mutex_init(nullptr), 0);
    mutex_destroy(nullptr);
    mutex_free(nullptr);
    pl_mutex_guard guard(nullptr);  // the guard accepts it as well
}

TEST(Mutex, TrylockSeesAMutexHeldByAnotherThread) {
    pl_mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
    ASSERT_EQ(mutex_lock(m), 1);
    int other = -1;
    // The main thread still holds m, so a trylock from another thread must return 0 instead of
    // blocking.
    std::thread([&] { other = mutex_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    ASSERT_EQ(mutex_unlock(m), 1);
    std::thread([&] {
        other = mutex_trylock(m);
        // Unlock only on success, so m is never freed while held.
        if (other == 1) mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);
    mutex_free(m);
}

TEST(Mutex, InPlaceMutexWorks) {
    pl_mutex m;
    EXPECT_EQ(mutex_init(&m), 0);
    EXPECT_EQ(mutex_lock(&m), 1);
    EXPECT_EQ(mutex_unlock(&m), 1);
    mutex_destroy(&m);
}

// Increments under the mutex from several threads: no update may be lost.
TEST(Mutex, SerialisesWriters) {
    pl_mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                pl_mutex_guard lock(m);
                ++counter;
            }
        });
    }
    for (auto &t : threads) t.join();
    // 4 threads times 20000 rounds gives 80000; any lost update shows as a smaller count.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    mutex_free(m);
}

}  // namespace
