// Clock readings, deadlines and sleeps.
//
// Time-outs and durations use the monotonic clock; waits on events use absolute deadlines on
// the realtime clock. A time pair is the system's struct timespec {seconds, nanoseconds}.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

static_assert(sizeof(timespec) == 16 && sizeof(timespec::tv_sec) == 8 &&
              sizeof(timespec::tv_nsec) == 8);

// Reads the clock into *ts; the result of clock_gettime (0, or -1 with errno).
int os_clock_gettime(clockid_t clock, timespec *ts);
int os_clock_realtime(timespec *ts);
// Realtime seconds since the epoch.
int64_t os_time_sec();
// Realtime as {seconds, microseconds}; returns 1.
int os_gettimeofday(timeval *tv);

// Monotonic clock in nanoseconds, milliseconds and microseconds.
uint64_t os_get_mono_ns();
uint64_t os_get_mono_ms();
uint64_t os_get_mono_us();
// The system's uptime in whole seconds times 1000; 0 when it cannot be read.
uint64_t os_get_uptime_ms();

// Adds ms to *ts with carry into the seconds, keeping nanoseconds in 0..999,999,999.
// ms = -1 means "never": the pair becomes {INT64_MAX, 0}. Other negative ms move the pair
// back. The seconds saturate instead of wrapping.
void os_timespec_add_ms(timespec *ts, int64_t ms);
// Realtime now plus ms (as os_timespec_add_ms): the absolute deadline of an event wait.
void os_timespec_deadline(timespec *ts, int64_t ms);

// Sleeps us microseconds.
void os_usleep(uint32_t us);
// Sleeps ms milliseconds; -1 sleeps for ever (only signal handlers run).
void os_sleep_ms(int64_t ms);
// Sleeps s seconds; -1 sleeps for ever.
void os_sleep(int64_t s);
// Sleeps the whole seconds, then the fraction cut to whole milliseconds.
void os_sleep_sec_f(double seconds);
// Gives up the processor once.
void os_yield();
