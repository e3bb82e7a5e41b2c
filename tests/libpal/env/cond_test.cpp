// The auto-reset event: single-thread semantics, and wake-ups across threads.
#include "libpal/env/cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/mutex.h"

namespace {

using Event = c_ptr<pcond, pcond_exit>;

Event make_event() {
    Event ev(pcond_init());
    EXPECT_NE(ev, nullptr);
    return ev;
}

// Generous bound for waits that must succeed: a lost wake-up fails the test instead of
// hanging it. Nothing is asserted about how long a wait takes.
constexpr int64_t kLiveMs = 30000;

TEST(Pcond, StartsClearAndAZeroWaitOnlyLooks) {
    Event ev = make_event();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ev.get()) % 8, 0u);
    EXPECT_EQ(pcond_wait(ev.get(), 0), -2);
    EXPECT_EQ(pcond_signal(ev.get()), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), -2) << "a successful wait must clear the event";
}

TEST(Pcond, SignalsBeforeAWaitCountAsOne) {
    Event ev = make_event();
    EXPECT_EQ(pcond_signal(ev.get()), 0);
    EXPECT_EQ(pcond_signal(ev.get()), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), -2);
}

TEST(Pcond, ResetDropsAPendingSignal) {
    Event ev = make_event();
    pcond_signal(ev.get());
    EXPECT_EQ(pcond_reset(ev.get()), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), -2);
    EXPECT_EQ(pcond_reset(ev.get()), 0);  // resetting a clear event is harmless
    pcond_signal(ev.get());
    EXPECT_EQ(pcond_wait(ev.get(), 0), 0);
}

TEST(Pcond, TimedWaitOnAClearEventTimesOut) {
    Event ev = make_event();
    EXPECT_EQ(pcond_wait(ev.get(), 20), -2);
    // A deadline already behind us is a time-out too, not a malformed wait.
    EXPECT_EQ(pcond_wait(ev.get(), -1500), -2);
}

TEST(Pcond, StoredSignalSatisfiesALaterTimedWait) {
    Event ev = make_event();
    pcond_signal(ev.get());
    EXPECT_EQ(pcond_wait(ev.get(), kLiveMs), 0);
    pcond_signal(ev.get());
    EXPECT_EQ(pcond_wait(ev.get(), -1), 0);
}

TEST(Pcond, SignalReleasesAThreadWaitingWithoutLimit) {
    Event ev = make_event();
    std::atomic<int> result{1};
    std::thread waiter([&] { result = pcond_wait(ev.get(), -1); });
    pcond_signal(ev.get());  // before or during the wait: either way it must arrive
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(pcond_wait(ev.get(), 0), -2);
}

// Two threads hand a token back and forth; each hand-over is one signal. A lost wake-up
// leaves both waiting and shows as a failed wait.
TEST(Pcond, PingPongLosesNoWakeUp) {
    Event ping = make_event(), pong = make_event();
    constexpr int kRounds = 20000;
    int token = 0;  // passed by the events alone: no other synchronisation
    std::atomic<int> failures{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (pcond_wait(ping.get(), kLiveMs) != 0) {
                ++failures;
                return;
            }
            ++token;
            pcond_signal(pong.get());
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ++token;
        pcond_signal(ping.get());
        if (pcond_wait(pong.get(), kLiveMs) != 0) {
            ++failures;
            break;
        }
    }
    other.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(token, 2 * kRounds);
}

// Producers and consumers share one event. Signals coalesce, so consumers drain the queue
// after every wake-up and pass the stop on; every item must still be taken exactly once.
TEST(Pcond, CoalescedSignalsLoseNoWorkWhenWaitersRecheck) {
    Event ev = make_event();
    pl_mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    std::deque<int> queue;
    bool stop = false;
    constexpr int kProducers = 3, kConsumers = 3, kItems = 5000;
    std::atomic<long> taken{0}, sum{0};
    std::atomic<int> failures{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                bool done = false;
                for (;;) {
                    pl_mutex_guard lock(m);
                    if (queue.empty()) {
                        done = stop;
                        break;
                    }
                    sum += queue.front();
                    queue.pop_front();
                    ++taken;
                }
                if (done) {
                    pcond_signal(ev.get());  // wake the next consumer for the stop
                    return;
                }
                if (pcond_wait(ev.get(), kLiveMs) != 0) {
                    ++failures;
                    return;
                }
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 1; i <= kItems; ++i) {
                {
                    pl_mutex_guard lock(m);
                    queue.push_back(i);
                }
                pcond_signal(ev.get());
            }
        });
    }
    for (auto &t : producers) t.join();
    {
        pl_mutex_guard lock(m);
        stop = true;
    }
    pcond_signal(ev.get());
    for (auto &t : consumers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken.load(), long{kProducers} * kItems);
    EXPECT_EQ(sum.load(), long{kProducers} * kItems * (kItems + 1) / 2);
    mutex_free(m);
}

}  // namespace
