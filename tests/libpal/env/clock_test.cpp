// Clock readings, deadlines and sleeps.
#include "libpal/env/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <fstream>

namespace {

// One os_timespec_add_ms case: the start time, the milliseconds to add, and the expected result
// with tv_nsec in 0..999999999.
struct AddCase {
    const char *name;
    timespec in;
    int64_t ms;
    timespec want;
};

// {10, 600000000} plus 1500 ms gives 11 s and 1100000000 ns, which carries to {12, 100000000}. -1
// is not a subtraction but the never deadline {INT64_MAX, 0}. -200 and -2000 do subtract,
// borrowing from tv_sec, and overflow saturates at INT64_MAX.
constexpr AddCase kAddCases[] = {
    {"carry_at_exactly_one_second", {10, 999000000}, 1, {11, 0}},
    {"carry_with_whole_seconds", {10, 600000000}, 1500, {12, 100000000}},
    {"no_carry_just_below", {10, 0}, 999, {10, 999000000}},
    {"zero", {10, 5}, 0, {10, 5}},
    {"minus_one_means_never", {10, 500000000}, -1, {INT64_MAX, 0}},
    {"negative_borrows", {10, 100000000}, -200, {9, 900000000}},
    {"negative_whole_seconds", {10, 100000000}, -2000, {8, 100000000}},
    {"saturates_instead_of_wrapping", {INT64_MAX - 1, 0}, 5000, {INT64_MAX, 0}},
};

TEST(Clock, TimespecAddMs) {
    for (const auto &c : kAddCases) {
        timespec ts = c.in;
        os_timespec_add_ms(&ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.want.tv_sec) << c.name;
        EXPECT_EQ(ts.tv_nsec, c.want.tv_nsec) << c.name;
    }
}

// Lexicographic order, meaningful only for timespecs whose tv_nsec is below one second.
bool before_or_equal(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Realtime readings just before and just after the call, each pushed 1500 ms ahead, bracket the
// deadline. This shows the deadline is realtime now plus the delay.
TEST(Clock, DeadlineIsRealtimeNowPlusMs) {
    timespec lo{}, hi{}, d{};
    os_clock_realtime(&lo);
    os_timespec_deadline(&d, 1500);
    os_clock_realtime(&hi);
    os_timespec_add_ms(&lo, 1500);
    os_timespec_add_ms(&hi, 1500);
    EXPECT_TRUE(before_or_equal(lo, d));
    EXPECT_TRUE(before_or_equal(d, hi));
    EXPECT_GE(d.tv_nsec, 0);
    EXPECT_LT(d.tv_nsec, 1000000000);
}

// Realtime readings taken in order must not go backwards in seconds. os_gettimeofday reports
// success as 1, while os_clock_gettime follows clock_gettime's 0.
TEST(Clock, ReadingsAgree) {
    const int64_t s0 = os_time_sec();
    timeval tv{};
    EXPECT_EQ(os_gettimeofday(&tv), 1);
    timespec ts{};
    EXPECT_EQ(os_clock_gettime(CLOCK_REALTIME, &ts), 0);
    const int64_t s1 = os_time_sec();
    EXPECT_LE(s0, tv.tv_sec);
    EXPECT_LE(tv.tv_sec, ts.tv_sec);
    EXPECT_LE(ts.tv_sec, s1);
    EXPECT_LT(tv.tv_usec, 1000000);

    // Monotonic readings are taken in order. Each earlier reading scaled down to a coarser unit
    // must not exceed a later one, and a final ns reading bounds the ms value.
    const uint64_t ns = os_get_mono_ns();
    const uint64_t us = os_get_mono_us();
    const uint64_t ms = os_get_mono_ms();
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms, os_get_mono_ns() / 1000000);
}

// Reads the first field of /proc/uptime in seconds with a fraction. It stays 0 when the file
// cannot be read, which the ASSERT in the caller catches.
double proc_uptime() {
    std::ifstream f("/proc/uptime");
    double up = 0;
    f >> up;
    return up;
}

// The uptime must be a whole number of seconds times 1000. It must lie between the floor of the
// earlier /proc reading and the ceiling of the later one, with one extra second allowed.
TEST(Clock, UptimeIsWholeSecondsInMs) {
    const double before = proc_uptime();
    const uint64_t up = os_get_uptime_ms();
    const double after = proc_uptime();
    ASSERT_GT(after, 0.0);
    EXPECT_EQ(up % 1000, 0u);
    EXPECT_GE(up / 1000, static_cast<uint64_t>(std::floor(before)));
    EXPECT_LE(up / 1000, static_cast<uint64_t>(std::ceil(after)) + 1);
}

// Sleeps are checked for their lower bound only: a sleep may run late, never early.
uint64_t slept_ms(void (*fn)()) {
    const uint64_t t0 = os_get_mono_ns();
    fn();
    return (os_get_mono_ns() - t0) / 1000000;
}

// Lower bounds only. Zero, negative and NaN durations must simply return, and os_yield is only
// called.
TEST(Clock, SleepsLastAtLeastTheirTime) {
    EXPECT_GE(slept_ms([] { os_usleep(3000); }), 3u);
    EXPECT_GE(slept_ms([] { os_sleep_ms(25); }), 25u);
    // Whole seconds and the rest: 1020 ms must not come out as 1000 or 20.
    EXPECT_GE(slept_ms([] { os_sleep_ms(1020); }), 1020u);
    // 0.0305 s is 30.5 ms; the bound of 30 allows for slept_ms truncating to whole milliseconds.
    EXPECT_GE(slept_ms([] { os_sleep_sec_f(0.0305); }), 30u);
    os_sleep_ms(0);
    os_sleep_ms(-5);
    os_sleep(0);
    os_sleep_sec_f(0.0);
    os_sleep_sec_f(-1.0);
    os_sleep_sec_f(NAN);
    os_yield();
}

// Written from the signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t g_ticks = 0;
void count_tick(int) {
    g_ticks = g_ticks + 1;
}

// Starts a periodic SIGALRM every period_us; returns with the old action kept in *old.
void start_ticks(void (*handler)(int), long period_us, struct sigaction *old) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // The handler is installed before the timer starts, so no SIGALRM arrives under the default
    // action, which would end the process.
    sigaction(SIGALRM, &sa, old);
    // The first expiry and the repeat interval are both period_us.
    itimerval it{{0, period_us}, {0, period_us}};
    setitimer(ITIMER_REAL, &it, nullptr);
}

// The timer is stopped before the old action is restored, so no tick reaches the restored handler.
void stop_ticks(const struct sigaction *old) {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, old, nullptr);
}

// A 5 ms tick interrupts the 120 ms sleep many times. The sleep must resume after each
// interruption and still last at least 120 ms in total.
TEST(Clock, SleepResumesAfterSignals) {
    struct sigaction old {};
    g_ticks = 0;
    start_ticks(count_tick, 5000, &old);
    const uint64_t ms = slept_ms([] { os_sleep_ms(120); });
    stop_ticks(&old);
    EXPECT_GT(g_ticks, 0) << "no signal arrived during the sleep";
    EXPECT_GE(ms, 120u);
}

void exit_on_third_tick(int) {
    g_ticks = g_ticks + 1;
    if (g_ticks >= 3) _exit(7);
}

// Runs in a child process. A duration of -1 sleeps without end, so only the third tick's _exit(7)
// may end the process; a return from os_sleep_ms reaches _exit(1) and fails the exit-code match.
TEST(Clock, SleepForeverOutlastsSignals) {
    EXPECT_EXIT(
        {
            struct sigaction old {};
            start_ticks(exit_on_third_tick, 5000, &old);
            os_sleep_ms(-1);
            _exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
