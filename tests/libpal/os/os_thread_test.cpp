// Named threads: waits, releases, stack sizes, names and cancellation.
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "libpal/env/mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/jtile.h"
#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

void *return_arg(void *arg) {
    return arg;
}

// Threads of this process as the kernel counts them: a released thread counts until it has
// freed its handle and ended.
int thread_count() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

// Waits (up to 10 s) until no more than n threads are left, so that no released thread of a
// test still runs into the next one (which may swap the allocation hooks it frees through).
bool wait_for_threads(int n) {
    for (int i = 0; i < 10000 && thread_count() > n; ++i) os_sleep_ms(1);
    return thread_count() <= n;
}

// Runs until its gate opens.
void *wait_gate(void *arg) {
    auto *gate = static_cast<std::atomic<bool> *>(arg);
    while (!gate->load()) os_sleep_ms(1);
    return reinterpret_cast<void *>(uintptr_t{0x1234500000042});
}

TEST(OsThread, WaitReportsLow32BitsOfResult) {
    std::atomic<bool> gate{false};
    os_thread *h = os_thread_init("gate", wait_gate, &gate, 0);
    ASSERT_NE(h, nullptr);
    int32_t value = -1;
    EXPECT_EQ(os_thread_wait(h, 0, &value), -2);  // running: at once
    EXPECT_EQ(value, -1);
    EXPECT_EQ(os_thread_wait(h, 5, nullptr), -2);
    gate = true;
    EXPECT_EQ(os_thread_wait(h, -1, &value), 0);
    EXPECT_EQ(value, 0x42);
    EXPECT_EQ(h->joined.load(), 1u);
    EXPECT_EQ(h->finished.load(), 1u);
    // A second wait: 0, and 0 as the value.
    value = -1;
    EXPECT_EQ(os_thread_wait(h, 0, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(os_thread_exit(h), 0);  // finished and joined: freed now
}

TEST(OsThread, ReleaseWhileRunningLeavesFreeingToTheThread) {
    // Outlives the test: the released thread may still read it afterwards.
    static std::atomic<bool> gate;
    gate = false;
    const int before = thread_count();
    os_thread *h = os_thread_init2("gate", wait_gate, &gate, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_thread_exit(h), -1);
    // The thread ends detached and frees its handle (LeakSanitizer checks it went).
    gate = true;
    EXPECT_TRUE(wait_for_threads(before));
}

// Start-and-release races the thread's end against the owner's release in every order;
// AddressSanitizer and LeakSanitizer see a handle freed twice or never.
TEST(OsThread, StartAndReleaseManyTimes) {
    int freed_now = 0;
    const int before = thread_count();
    for (uintptr_t i = 0; i < 2000; ++i) {
        os_thread *h = os_thread_init("race", return_arg, reinterpret_cast<void *>(i), 0);
        ASSERT_NE(h, nullptr);
        if (i % 4 == 1) {
            int32_t v = -1;
            ASSERT_EQ(os_thread_wait(h, -1, &v), 0);
            ASSERT_EQ(v, static_cast<int32_t>(i));
        } else if (i % 4 == 2) {
            os_thread_wait(h, 0, nullptr);
        }
        freed_now += os_thread_exit(h) == 0;
    }
    EXPECT_GE(freed_now, 500);  // every joined handle at least
    EXPECT_TRUE(wait_for_threads(before));
}

struct StackProbe {
    std::atomic<size_t> size{0};
    std::atomic<bool> *release;
};

void *probe_stack(void *arg) {
    auto *probe = static_cast<StackProbe *>(arg);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    probe->size = size;
    // Stays alive until every probe has measured: the system reuses the stacks of ended
    // threads for later ones, which would report the older thread's size.
    while (!probe->release->load()) os_sleep_ms(1);
    return nullptr;
}

class OsThreadStack : public ::testing::Test {
  protected:
    void TearDown() override {
        release = true;
        for (os_thread *h : threads) {
            EXPECT_EQ(os_thread_wait(h, -1, nullptr), 0);
            os_thread_exit(h);
        }
        unsetenv("JT_THREAD_STACK_SIZE");
    }
    size_t measure(uint32_t wanted) {
        probes.push_back(std::make_unique<StackProbe>());
        StackProbe *probe = probes.back().get();
        probe->release = &release;
        os_thread *h = os_thread_init("stack", probe_stack, probe, wanted);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return 0;
        threads.push_back(h);
        while (probe->size == 0) os_sleep_ms(1);
        return probe->size;
    }
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<StackProbe>> probes;
    std::vector<os_thread *> threads;
};

TEST_F(OsThreadStack, DefaultEnvironmentAndExplicit) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer raises small thread stacks to a minimum of its own";
#endif
    unsetenv("JT_THREAD_STACK_SIZE");
    EXPECT_EQ(measure(0), 0x40000u);
    setenv("JT_THREAD_STACK_SIZE", "0", 1);
    EXPECT_EQ(measure(0), 0x40000u);
    setenv("JT_THREAD_STACK_SIZE", "1M", 1);
    {
        jt_test::LogCapture cap;
        EXPECT_EQ(measure(0), 1048576u);
        EXPECT_TRUE(cap.has(LOG2_VERB, "JT_ENV_STACK_SIZE=1048576")) << cap.dump();
    }
    // An explicit size wins over the environment.
    EXPECT_EQ(measure(0x80000), 0x80000u);
    // A size below the platform's floor is raised to it, from the argument or the
    // environment, instead of crashing at the thread's first log line. (At least: the system
    // may hand out a cached stack of an ended thread, up to a few times larger.)
    EXPECT_GE(measure(16), size_t{OS_THREAD_STACK_MIN});
    setenv("JT_THREAD_STACK_SIZE", "16k", 1);
    EXPECT_GE(measure(0), size_t{OS_THREAD_STACK_MIN});
    unsetenv("JT_THREAD_STACK_SIZE");
}

// Work the platform does on any thread: log lines, URL texts, an ini text, a virtual file.
void *platform_work(void *) {
    for (uint32_t level = LOG2_ERR; level <= LOG2_VERB; ++level)
        PL_LOG(level, "t", "line %d of %s\n", level, "a small thread");
    char out[STR_URL_BUF_SIZE];
    url_safe_hide_fmt("jtp://u:p@h:1/x?key=k#w", out, sizeof(out));
    if (conf_handle *h = conf_load_str("[a]\nb=c\n", CONF_TYPE_INI)) conf_unload(h);
    if (jtile *f = jtopen("/proc/self/stat", "r")) jtclose(f);
    return reinterpret_cast<void *>(uintptr_t{7});
}

// JT_THREAD_STACK_SIZE=1 once crashed the first thread that logged.
TEST(OsThreadDeathTest, TinyRequestedStacksStillCarryThePlatformsWork) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer raises small thread stacks to a minimum of its own";
#endif
    EXPECT_EXIT(
        {
            setenv("JT_THREAD_STACK_SIZE", "1", 1);
            log2_set_level(nullptr, LOG2_VERB);
            for (uint32_t asked : {0u, 1u, 16384u}) {
                os_thread *h = os_thread_init("tiny", platform_work, nullptr, asked);
                int32_t v = 0;
                if (h == nullptr || os_thread_wait(h, -1, &v) != 0 || v != 7) _exit(2);
                os_thread_exit(h);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void *read_name(void *arg) {
    char buf[128];
    *static_cast<std::string *>(arg) = os_thread_name_get(buf, sizeof(buf));
    return nullptr;
}

TEST(OsThread, NameIsRegisteredWhileRunning) {
    std::string seen;
    os_thread *h = os_thread_init("dd_work", read_name, &seen, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(os_thread_wait(h, -1, nullptr), 0);
    os_thread_exit(h);
    EXPECT_TRUE(std::regex_match(seen, std::regex("dd_work_[0-9a-f]{4}_[0-9]+"))) << seen;

    // A name longer than 255 characters is cut, not refused.
    const std::string long_name(300, 'n');
    h = os_thread_init(long_name.c_str(), return_arg, nullptr, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_thread_wait(h, -1, nullptr), 0);
    os_thread_exit(h);
}

void *quit_early(void *) {
    os_thread_quit(7);
}

TEST(OsThread, QuitEndsTheThreadWithItsValue) {
    os_thread *h = os_thread_init("quit", quit_early, nullptr, 0);
    ASSERT_NE(h, nullptr);
    int32_t v = 0;
    EXPECT_EQ(os_thread_wait(h, -1, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(os_thread_exit(h), 0);
}

struct Blocked {
    queue_ctx *q;
    std::atomic<bool> entered{false};
    std::atomic<bool> after_wait{false};
    std::atomic<bool> left{false};  // the function's frame is gone (returned or unwound)
};

struct SetOnExit {
    std::atomic<bool> *flag;
    ~SetOnExit() { *flag = true; }
};

void *pop_forever(void *arg) {
    auto *b = static_cast<Blocked *>(arg);
    SetOnExit on_exit{&b->left};
    b->entered = true;
    queue_pop_wait(b->q, -1);
    b->after_wait = true;  // never reached when cancelled
    return nullptr;
}

TEST(OsThread, CancelTakesEffectInsideBlockingWait) {
    const queue_param p{nullptr, 0, 0, nullptr};
    Blocked b;
    b.q = queue_init(&p);
    ASSERT_NE(b.q, nullptr);
    os_thread *h = os_thread_init("blocked", pop_forever, &b, 0);
    ASSERT_NE(h, nullptr);
    while (!b.entered) os_sleep_ms(1);
    EXPECT_EQ(os_thread_kill(h), 0);
    int32_t v = 0;
    EXPECT_EQ(os_thread_wait(h, -1, &v), 0);
    EXPECT_EQ(v, -1);  // the system's "cancelled" result
    EXPECT_FALSE(b.after_wait);
    EXPECT_EQ(os_thread_exit(h), 0);
    // The queue's event mutex was released by the unwinding: the queue still works.
    ASSERT_EQ(queue_push(b.q, &b), 0);
    EXPECT_EQ(queue_pop(b.q), &b);
    queue_close(b.q);
}

struct LockHolder {
    pl_mutex *m;
    std::atomic<bool> locked{false};
    std::atomic<bool> go{false};
};

void *hold_lock(void *arg) {
    auto *l = static_cast<LockHolder *>(arg);
    mutex_lock(l->m);
    l->locked = true;
    // Sleeping is a cancellation point of the system, but not one of this thread's waits.
    while (!l->go) os_sleep_ms(1);
    mutex_unlock(l->m);
    return reinterpret_cast<void *>(uintptr_t{5});
}

TEST(OsThread, CancelNeverStrikesOutsideTheWaits) {
    LockHolder l;
    l.m = mutex_malloc();
    ASSERT_NE(l.m, nullptr);
    os_thread *h = os_thread_init("holder", hold_lock, &l, 0);
    ASSERT_NE(h, nullptr);
    while (!l.locked) os_sleep_ms(1);
    EXPECT_EQ(os_thread_kill(h), 0);
    os_sleep_ms(10);
    l.go = true;
    int32_t v = 0;
    EXPECT_EQ(os_thread_wait(h, -1, &v), 0);
    EXPECT_EQ(v, 5);  // ran to its end
    EXPECT_EQ(mutex_trylock(l.m), 1);
    mutex_unlock(l.m);
    os_thread_exit(h);
    mutex_free(l.m);
}

TEST(OsThread, WaitKillExitCancelsAfterTimeOut) {
    const queue_param p{nullptr, 0, 0, nullptr};
    Blocked b;
    b.q = queue_init(&p);
    ASSERT_NE(b.q, nullptr);
    os_thread *h = os_thread_init("blocked", pop_forever, &b, 0);
    ASSERT_NE(h, nullptr);
    while (!b.entered) os_sleep_ms(1);
    EXPECT_EQ(os_thread_wait_kill_exit(h, 10, nullptr), -2);
    // The cancelled thread unwinds and frees its handle on its own; the queue may go only
    // once the thread's frame has left it.
    while (!b.left) os_sleep_ms(1);
    EXPECT_FALSE(b.after_wait);
    queue_close(b.q);

    // A thread that ends in time is simply waited for and released.
    int32_t v = 0;
    h = os_thread_init("quick", return_arg, reinterpret_cast<void *>(uintptr_t{3}), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_thread_wait_kill_exit(h, -1, &v), 0);
    EXPECT_EQ(v, 3);
}

TEST(OsThread, MissingNameOrFunctionIsFatal) {
    EXPECT_DEATH(os_thread_init(nullptr, return_arg, nullptr, 0), "name!=NULL");
    EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "func!=NULL");
}

}  // namespace
