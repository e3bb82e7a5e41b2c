// The thread pool: dealing tasks in turn, the idle wait, results after it, workers that look
// before they sleep, and stopping.
#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_mem.h"
#include "libpal/os/os_thread.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/one_cpu.h"

namespace {

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
};

int wait_gate(void *arg) {
    auto *g = static_cast<Gate *>(arg);
    g->entered++;
    while (!g->open.load()) os_sleep_ms(1);
    g->finished++;
    return 0;
}

int count_run(void *arg) {
    ++*static_cast<std::atomic<int> *>(arg);
    return 0;
}

struct Seen {
    std::string name;     // the logger's name of the worker that ran the task
    std::string os_name;  // the name the system knows
};

int record_worker(void *arg) {
    auto *s = static_cast<Seen *>(arg);
    char buf[128];
    s->name = os_thread_name_get(buf, sizeof(buf));
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    s->os_name = buf;
    return 0;
}

TEST(ThreadPool, OneWorkerPerProcessorByDefault) {
    thread_pool_param p{0, "tp_cpu", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(p.workers, os_get_cpu_count());
    EXPECT_EQ(pool->count, p.workers);
    // A pool that never had a task is idle at once.
    EXPECT_EQ(thread_pool_pending(pool), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    EXPECT_EQ(thread_ctx_exit(nullptr), 0);
}

TEST(ThreadPool, TasksAreDealtInTurnToNamedWorkers) {
    thread_pool_param p{3, "a_rather_long_pool_name", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    Seen seen[4];
    for (auto &s : seen) ASSERT_EQ(thead_ctx_create(pool, record_worker, &s), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    const int want[] = {1, 2, 0, 1};
    for (int i = 0; i < 4; i++) {
        const std::string prefix = "a_rather_long_pool_name_" + std::to_string(want[i]) + "_";
        EXPECT_EQ(seen[i].name.rfind(prefix, 0), 0u) << i << ": " << seen[i].name;
        EXPECT_EQ(seen[i].os_name, "a_rather_long_p") << i;
    }
    thread_ctx_exit(pool);
}

// What the tasks wrote is complete and visible once the wait says idle, batch after batch;
// the idle signal of one batch does not end the wait of the next early.
TEST(ThreadPool, IdleWaitSeesEveryResult) {
    thread_pool_param p{4, "tp_idle", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    constexpr int k_tasks = 500;
    struct Slot {
        uint64_t in;
        uint64_t out;  // plain memory: the wait must order it
    };
    std::vector<Slot> slots(k_tasks);
    for (int batch = 0; batch < 20; batch++) {
        for (int i = 0; i < k_tasks; i++) {
            slots[i] = {static_cast<uint64_t>(i * batch), 0};
            ASSERT_EQ(thead_ctx_create(
                          pool,
                          [](void *arg) {
                              auto *s = static_cast<Slot *>(arg);
                              uint64_t x = s->in;
                              for (int k = 0; k < 200; k++) x = x * 6364136223846793005u + 1;
                              s->out = x | 1;
                              return 0;
                          },
                          &slots[i]),
                      0);
        }
        ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
        EXPECT_EQ(thread_pool_pending(pool), 0);
        for (int i = 0; i < k_tasks; i++) ASSERT_NE(slots[i].out, 0u) << batch << " " << i;
    }
    thread_ctx_exit(pool);
}

TEST(ThreadPool, IdleWaitTimesOutOnALongTask) {
    thread_pool_param p{2, "tp_long", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &gate), 0);
    EXPECT_EQ(thread_pool_pending(pool), 1);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), -2);
    EXPECT_EQ(thread_pool_wait_idle(pool, 20), -2);
    gate.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(gate.finished.load(), 1);
    thread_ctx_exit(pool);
}

TEST(ThreadPool, NullCallbackRunsNothing) {
    thread_pool_param p{1, "tp_null", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(thead_ctx_create(pool, nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    thread_ctx_exit(pool);
}

// Tasks still queued when the pool stops are dropped without running; the running one ends
// normally.
TEST(ThreadPool, StopDropsQueuedTasks) {
    thread_pool_param p{1, "tp_drop", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &gate), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(thead_ctx_create(pool, count_run, &ran), 0);
    while (gate.entered.load() == 0) os_sleep_ms(1);
    thread_worker *w = &pool->workers[0];
    std::thread stopper([pool] { thread_ctx_exit(pool); });
    // The pool lives on while its busy worker is waited for.
    while (w->running.load() != 0) os_sleep_ms(1);
    gate.open = true;
    stopper.join();
    EXPECT_EQ(gate.finished.load(), 1);
    EXPECT_EQ(ran.load(), 0);
}

// Workers look at their queues for a moment before they sleep: tasks dealt one at a time,
// with pauses shorter and longer than that moment, all run and are seen by the idle wait,
// and a pool stopped while its workers are still looking stops at once, dropping nothing
// that ran and reporting no busy worker. A pool held to one processor never looks: every
// hand-over there is a wait on an event, and none of them may be missed either.
TEST(ThreadPool, WorkersThatLookBeforeSleepingMissNoTask) {
    for (const bool one_cpu : {false, true}) {
        SCOPED_TRACE(one_cpu ? "one processor" : "every processor");
        jt_test::OneProcessor one(one_cpu);
        ASSERT_TRUE(one.ok());
        jt_test::LogCapture log;
        thread_pool_param p{3, "tp_spin", nullptr};
        thread_pool *pool = thread_pool_init(&p);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->may_look, !one_cpu && os_get_cpu_usable() > 1);
        std::atomic<int> ran{0};
        int queued = 0;
        for (const uint32_t pause_us : {0u, 5u, 30u, 200u, 3000u}) {
            for (int i = 0; i < 20; i++) {
                ASSERT_EQ(thead_ctx_create(pool, count_run, &ran), 0);
                queued++;
                // Every other task is waited for, so workers are both busy and idle when the
                // next one comes.
                if (i % 2 == 0) {
                    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
                }
                if (pause_us != 0) os_usleep(pause_us);
            }
            ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0) << pause_us;
            EXPECT_EQ(ran.load(), queued) << pause_us;
        }
        // Straight after a task, while the workers still look for the next one.
        ASSERT_EQ(thead_ctx_create(pool, count_run, &ran), 0);
        ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
        EXPECT_EQ(thread_ctx_exit(pool), 0);
        EXPECT_EQ(ran.load(), queued + 1);
        EXPECT_FALSE(log.has(LOG2_ERR, "still busy")) << log.dump();
    }
}

// The looking is bounded: an idle pool sleeps and leaves the processors to others. Each
// worker spends a small part of an idle stretch on a processor, not the whole stretch.
TEST(ThreadPool, IdleWorkersSleep) {
    thread_pool_param p{2, "tp_sleep", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    const auto cpu_ns = [pool](int i) {
        clockid_t id;
        timespec ts{};
        if (pthread_getcpuclockid(pool->workers[i].thread->tid, &id) != 0 ||
            clock_gettime(id, &ts) != 0)
            return int64_t{-1};
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    for (int i = 0; i < 4; i++) ASSERT_EQ(thead_ctx_create(pool, count_run, &ran), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    int64_t before[2];
    for (int i = 0; i < 2; i++) {
        before[i] = cpu_ns(i);
        ASSERT_GE(before[i], 0);
    }
    constexpr int64_t k_idle_ms = 300;
    os_sleep_ms(k_idle_ms);
    for (int i = 0; i < 2; i++) {
        EXPECT_LT(cpu_ns(i) - before[i], k_idle_ms * 1000000 / 3) << "worker " << i;
    }
    thread_ctx_exit(pool);
}

// A worker still inside its task after the stop wait is never cancelled: it is detached,
// reported, finishes its task, and then frees the pool itself.
TEST(ThreadPool, BusyWorkerIsDetachedNotCancelled) {
    jt_test::LogCapture log;
    thread_pool_param p{2, "tp_busy", nullptr};
    thread_pool *pool = thread_pool_init(&p);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &gate), 0);
    while (gate.entered.load() == 0) os_sleep_ms(1);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "worker [tp_busy_1] still busy")) << log.dump();
    EXPECT_EQ(gate.finished.load(), 0);
    gate.open = true;
    while (gate.finished.load() == 0) os_sleep_ms(1);
    // Give the worker the moment it needs to let go of the pool after its task.
    os_sleep_ms(50);
}

}  // namespace
