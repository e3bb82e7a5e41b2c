// Size, speed, duration and clock texts.
#include "libpal/string/str_size_fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// Largest 64-bit value; the cases built on it check that each formatter's rounding arithmetic does
// not wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A divisor of 0 selects the binary-unit form: the value steps by 1024 per unit and prints with
// one decimal, e.g. 1126 / 1024 = 1.0996 gives "1.1K". A nonzero divisor prints value / divisor
// rounded to nearest, with halves going up: 10 / 4 = 2.5 gives "3" and 9 / 4 = 2.25 gives "2".
// Each case goes through both the caller-buffer form and the shared-buffer form, which must agree.
TEST(StrSizeFmt, Cases) {
    struct Case {
        uint64_t value, divisor;
        const char *want;
    };
    const Case cases[] = {
        {0, 0, "0"},
        {0, 7, "0"},
        {1, 0, "1"},
        {1023, 0, "1023"},
        {1024, 0, "1.0K"},
        {1126, 0, "1.1K"},
        {1536, 0, "1.5K"},
        {1048575, 0, "1024.0K"},  // the tenth rounds up to a whole unit
        {1048576, 0, "1.0M"},
        {1048576 + 1048576 / 10 * 3, 0, "1.3M"},
        {1073741824, 0, "1.0G"},
        {1099511627776ull * 5 / 2, 0, "2.5T"},
        {1ull << 50, 0, "1.0P"},
        {1ull << 60, 0, "1.0E"},
        {kMax, 0, "16.0E"},
        // with a divisor: nearest, halves up
        {10, 3, "3"},
        {10, 4, "3"},
        {9, 4, "2"},
        {1, 2, "1"},
        {1, 3, "0"},
        {2, 3, "1"},
        {kMax, 1, "18446744073709551615"},
        {kMax, 2, "9223372036854775808"},  // no wrap of value + divisor / 2
        {kMax, kMax, "1"},
        {kMax - 1, kMax, "1"},
        {kMax / 2, kMax, "0"},
    };
    for (const auto &c : cases) {
        char buf[32];
        // The buffer is filled with 'x' so that a missing terminator shows up as trailing x's
        // rather than passing on a lucky zero byte.
        memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(str_size_fmt_buf(c.value, c.divisor, buf, sizeof(buf)), c.want)
            << c.value << " / " << c.divisor;
        EXPECT_STREQ(str_size_fmt(c.value, c.divisor), c.want) << c.value << " / " << c.divisor;
    }
}

// The shared-buffer form keeps one result buffer per thread. A second thread's calls must neither
// overwrite the main thread's text nor return the same pointer.
TEST(StrSizeFmt, SharedBufferBelongsToTheThread) {
    const char *mine = str_size_fmt(1536, 0);
    std::string theirs;
    std::thread th([&] {
        theirs = str_size_fmt(2048, 0);
        EXPECT_NE(static_cast<const void *>(str_size_fmt(1, 0)), static_cast<const void *>(mine));
    });
    th.join();
    // This is checked after join, so both of the other thread's calls have already run.
    EXPECT_STREQ(mine, "1.5K");
    EXPECT_EQ(theirs, "2.0K");
}

// 123456 / 1 needs seven bytes with its terminator, but buf holds four. The result is then an
// empty string rather than a cut-off number, and at least one log line is written.
TEST(StrSizeFmt, BufferTooSmallIsEmptiedAndLogged) {
    jt_test::LogCapture cap;
    char buf[4] = "abc";
    EXPECT_STREQ(str_size_fmt_buf(123456, 1, buf, sizeof(buf)), "");
    EXPECT_FALSE(cap.lines().empty());
}

// The decimals grow with the unit: none for B, one for KB, two for MB and three for GB. Exactly
// 1024 of a unit still prints in that unit, so 1024.0 stays "1024B/S" and 1048576.0 gives
// "1024.0KB/S".
TEST(StrSpeedFmt, Cases) {
    struct Case {
        double v;
        const char *want;
    };
    const Case cases[] = {
        {0.0, "0B/S"},
        {512.4, "512B/S"},
        {1024.0, "1024B/S"},
        {1536.0, "1.5KB/S"},
        {1048576.0, "1024.0KB/S"},
        {1048576.0 * 1.5, "1.50MB/S"},
        {1073741824.0, "1024.00MB/S"},
        {1073741824.0 * 1.5, "1.500GB/S"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(str_speed_fmt_buf(c.v, buf, sizeof(buf)), c.want) << c.v;
    }
}

// Day, hour and minute parts with a count of zero are left out, and a count of 1 is singular. The
// seconds part, with three decimals, appears only when the minute count is zero: 90061.5 drops its
// 1.5 seconds, while 3600.5 shows "0.500 second". "second" stays singular up to a value of 1.
// Negative values, NaN and infinities give an empty text.
TEST(StrDurationFmt, Cases) {
    struct Case {
        double v;
        const char *want;
    };
    const Case cases[] = {
        {90061.5, "1 day 1 hour 1 minute"},
        {59.25, "59.250 seconds"},
        {1.0, "1.000 second"},
        {1.0005, "1.000 seconds"},  // the plural follows the value, not its print
        {0.0, "0.000 second"},
        {0.5, "0.500 second"},
        {60.0, "1 minute"},
        {119.9, "1 minute"},
        {120.0, "2 minutes"},
        {3600.5, "1 hour 0.500 second"},
        {7322.0, "2 hours 2 minutes"},
        {172800.0, "2 days 0.000 second"},
        {2 * 86400.0 + 2 * 3600.0 + 59.0, "2 days 2 hours 59.000 seconds"},
        // no duration to show
        {-1.0, ""},
        {-0.001, ""},
        {std::nan(""), ""},
        {INFINITY, ""},
        {-INFINITY, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(str_duration_fmt_buf(c.v, buf, sizeof(buf)), c.want) << c.v;
    }
}

TEST(StrDurationFmt, HugeValuesStillPrint) {
    char buf[64];
    // 1e300 seconds still yields a day count followed by more parts; only the " days " separator
    // is checked.
    const std::string text = str_duration_fmt_buf(1e300, buf, sizeof(buf));
    EXPECT_NE(text.find(" days "), std::string::npos) << text;
}

// buf[8] holds "1 day " (six characters plus the terminator). The hour and minute parts would
// overflow it, so they are dropped while the day part is kept. The log capture only keeps overflow
// logging out of the test output.
TEST(StrDurationFmt, PartsThatDoNotFitAreLeftOut) {
    jt_test::LogCapture cap;
    char buf[8];
    EXPECT_STREQ(str_duration_fmt_buf(90061.5, buf, sizeof(buf)), "1 day ");
}

// The text is mm:ss.mmm below an hour, hh:mm:ss.mmm from an hour up, and N_hh:mm:ss.mmm once there
// are days, with the day count unpadded. The value is rounded to milliseconds before it is split,
// so 3599.9999 becomes 3600.000 and gains an hour field.
TEST(StrClockFmt, Cases) {
    struct Case {
        double v;
        const char *want;
    };
    const Case cases[] = {
        {3661.25, "01:01:01.250"},
        {61.5, "01:01.500"},
        {90061.0, "1_01:01:01.000"},
        {0.0, "00:00.000"},
        {0.0004, "00:00.000"},
        {59.999, "00:59.999"},
        {59.9996, "01:00.000"},  // rounds into the next second, not back to 59
        {3599.9999, "01:00:00.000"},
        {86399.9999, "1_00:00:00.000"},
        {86400.0 * 12 + 5, "12_00:00:05.000"},
        {-1.0, ""},
        {std::nan(""), ""},
        {INFINITY, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(str_clock_fmt_buf(c.v, buf, sizeof(buf)), c.want) << c.v;
    }
}

// The unit sizes are 8760 hours a year, 720 a month and 24 a day. The hour part is always printed,
// with a trailing space, and it is singular for 0 and 1. For example, 9000 = 8760 + 240 gives 1
// year and 10 days with 0 hours left. 8760 + 719 has no month because 719 < 720.
TEST(StrHoursFmt, Cases) {
    struct Case {
        uint64_t h;
        const char *want;
    };
    const Case cases[] = {
        {9000, "1 year 10 days 0 hour "},
        {0, "0 hour "},
        {1, "1 hour "},
        {2, "2 hours "},
        {24, "1 day 0 hour "},
        {720, "1 month 0 hour "},
        {17520 + 1440 + 48 + 5, "2 years 2 months 2 days 5 hours "},
        {8760 + 719, "1 year 29 days 23 hours "},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(str_hours_fmt_buf(c.h, buf, sizeof(buf)), c.want) << c.h;
    }
}

// The same number is read as nanoseconds and as milliseconds. Units step by 1000, and values below
// 1000 print as integers without decimals. The millisecond form goes no higher than seconds:
// 2500000000 ms gives "2500000.000 s". The maximum value prints "N/A" in both forms.
TEST(StrTimeUnitFmt, NanosecondsAndMilliseconds) {
    struct Case {
        uint64_t v;
        const char *ns, *ms;
    };
    const Case cases[] = {
        {0, "0 ns", "0 ms"},
        {999, "999 ns", "999 ms"},
        {1000, "1.000 us", "1.000 s"},
        {1500, "1.500 us", "1.500 s"},
        {1500000, "1.500 ms", "1500.000 s"},
        {2500000000ull, "2.500 s", "2500000.000 s"},
        {kMax, "N/A", "N/A"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(str_ns_fmt_buf(c.v, buf, sizeof(buf)), c.ns) << c.v;
        EXPECT_STREQ(str_ms_fmt_buf(c.v, buf, sizeof(buf)), c.ms) << c.v;
    }
}

// The steps are 1000 (Q), 10000 (W) and 100000000 (Y), with two decimals. Rounding can reach the
// next step without switching unit: 99999999 is 9999.9999 W and prints "10000.00 W". The maximum
// value over 1e8 is 184467440737.0955…, which prints as ".10".
TEST(StrCountCnFmt, Cases) {
    struct Case {
        uint64_t v;
        const char *want;
    };
    const Case cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.00 Q"},
        {9999, "10.00 Q"},
        {10000, "1.00 W"},
        {99999999, "10000.00 W"},
        {100000000, "1.00 Y"},
        {kMax, "184467440737.10 Y"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(str_count_cn_fmt_buf(c.v, buf, sizeof(buf)), c.want) << c.v;
    }
}

}  // namespace
