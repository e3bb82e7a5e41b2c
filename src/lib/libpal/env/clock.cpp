// Clock readings, deadlines and sleeps.
#include "libpal/env/clock.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "libpal/os/os_retry.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Sleeps the whole pair, resuming after signal handlers interrupt it.
void sleep_pair(timespec req) {
    // nanosleep writes the time still left into the pair it was given, so each retry sleeps only
    // the remainder rather than starting over.
    os_retry_eintr([&req] { return nanosleep(&req, &req); });
}

}  // namespace

int os_clock_gettime(clockid_t clock, timespec *ts) {
    return clock_gettime(clock, ts);
}

int os_clock_realtime(timespec *ts) {
    return clock_gettime(CLOCK_REALTIME, ts);
}

int64_t os_time_sec() {
    timespec ts{};
    os_clock_realtime(&ts);
    return ts.tv_sec;
}

int os_gettimeofday(timeval *tv) {
    timespec ts{};
    os_clock_realtime(&ts);
    tv->tv_sec = ts.tv_sec;
    // Microseconds are truncated, not rounded: 999,999,999 ns becomes 999,999 µs.
    tv->tv_usec = ts.tv_nsec / 1000;
    return 1;
}

uint64_t os_get_mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t os_get_mono_ms() {
    return os_get_mono_ns() / 1000000;
}

uint64_t os_get_mono_us() {
    return os_get_mono_ns() / 1000;
}

uint64_t os_get_uptime_ms() {
    struct sysinfo si {};
    // sysinfo reports uptime in whole seconds, so the result only ever changes in steps of 1000.
    if (sysinfo(&si) != 0) return 0;
    return static_cast<uint64_t>(si.uptime) * 1000;
}

void os_timespec_add_ms(timespec *ts, int64_t ms) {
    // -1 is the "wait for ever" marker and is kept apart from ordinary negative offsets.
    if (ms == -1) {
        ts->tv_sec = INT64_MAX;
        ts->tv_nsec = 0;
        return;
    }
    // C division truncates towards zero, so a negative ms gives a negative remainder; the
    // borrow below keeps the nanoseconds in range for the deadline waits that read them.
    int64_t nsec = ts->tv_nsec + (ms % 1000) * 1000000;
    // Example: nanoseconds 900,000,000 plus 250 ms gives 1,150,000,000, which becomes 150,000,000
    // with one carried second. Nanoseconds 100,000,000 minus 1500 ms gives -400,000,000 with a
    // carry of -1, which becomes 600,000,000 with a carry of -2.
    int64_t carry = ms / 1000;
    if (nsec > kNsPerSec - 1) {
        nsec -= kNsPerSec;
        ++carry;
    } else if (nsec < 0) {
        nsec += kNsPerSec;
        --carry;
    }
    int64_t sec;
    // Saturating keeps far deadlines in the future instead of wrapping them into the past.
    if (__builtin_add_overflow(static_cast<int64_t>(ts->tv_sec), carry, &sec)) {
        sec = carry > 0 ? INT64_MAX : INT64_MIN;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
}

void os_timespec_deadline(timespec *ts, int64_t ms) {
    // The deadline is taken from the realtime clock because the condition waits compare against
    // that clock.
    os_clock_realtime(ts);
    os_timespec_add_ms(ts, ms);
}

void os_usleep(uint32_t us) {
    sleep_pair({static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000});
}

void os_sleep_ms(int64_t ms) {
    if (ms == -1) {
        // pause returns after each handled signal, so the loop keeps sleeping; the call never
        // returns.
        for (;;) pause();
    }
    if (ms <= 0) return;
    // The sleep is split so that the nanosecond field stays below one second. For example, 2500 ms
    // sleeps {2, 0} and then {0, 500,000,000}.
    if (ms >= 1000) sleep_pair({static_cast<time_t>(ms / 1000), 0});
    const int64_t rest = ms % 1000;
    if (rest > 0) sleep_pair({0, static_cast<long>(rest) * 1000000});
}

void os_sleep(int64_t s) {
    // For -1, os_sleep_ms never returns, so the lines after this one run only for other values.
    if (s == -1) os_sleep_ms(-1);
    if (s <= 0) return;
    int64_t ms;
    // A huge second count is capped instead of wrapping to a negative millisecond count.
    if (__builtin_mul_overflow(s, int64_t{1000}, &ms)) ms = INT64_MAX;
    os_sleep_ms(ms);
}

void os_sleep_sec_f(double seconds) {
    if (!(seconds > 0)) return;  // also refuses NaN
    double whole = std::floor(seconds);
    if (whole >= 9.2e15) whole = 9.2e15;  // keeps the conversion defined
    const auto s = static_cast<int64_t>(whole);
    if (s != 0) os_sleep(s);
    // The fraction is truncated to whole milliseconds: 1.2345 s sleeps 1 s and then 234 ms, and
    // any part below 1 ms is not slept.
    const auto frac_ms = static_cast<int64_t>((seconds - std::floor(seconds)) * 1000);
    if (frac_ms > 0) os_sleep_ms(frac_ms);
}

void os_yield() {
    sched_yield();
}
