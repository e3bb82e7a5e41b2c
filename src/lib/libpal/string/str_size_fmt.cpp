// Numbers for people: sizes in powers of 1024, transfer rates, durations and clock texts.
#include "libpal/string/str_size_fmt.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "libpal/string/str_safe.h"

namespace {

using ull = unsigned long long;

// Turns counts, byte sizes, rates and times into short texts in caller buffers, each written with
// the strict str_sprintf_s, so a buffer that is too small is emptied and logged. The word forms
// start from the empty text and add one part at a time through append, which writes at the current
// end; a part that does not fit is dropped while the earlier parts stay. usable_seconds screens
// and caps the input of both second-based forms. k_all_ones is the value the ns and ms forms print
// as N/A.
constexpr uint64_t k_all_ones = ~0ULL;
// Whole seconds are kept in 64 bits with room for the millisecond rounding of the clock.
constexpr double k_max_seconds = 9.0e15;

// Appends at the current end of out with the room that is left.
__attribute__((format(printf, 3, 4))) void append(char *out, size_t size, const char *fmt, ...) {
    const size_t len = strnlen(out, size);
    // len + 1 >= size leaves no byte for a character, so the part is skipped. A strict overflow of
    // one part empties only out + len, not the earlier text.
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s(out + len, size - len, fmt, ap);
    va_end(ap);
}

const char *plural(ull n) {
    // Only counts above 1 take the plural, so 0 reads "0 hour".
    return n > 1 ? "s" : "";
}

// A duration that can be shown: not negative, not NaN, not infinite. Very large values are
// held at a bound that still prints (hundreds of millions of years).
bool usable_seconds(double v, double &out) {
    // !(v >= 0.0) is true for negatives and for NaN, which fails every comparison.
    if (!(v >= 0.0) || std::isinf(v)) return false;
    // 9.0e15 seconds times 1000 is 9.0e18, still below the 2^63 range of llround in
    // str_clock_fmt_buf.
    out = v < k_max_seconds ? v : k_max_seconds;
    return true;
}

}  // namespace

char *str_size_fmt_buf(uint64_t value, uint64_t divisor, char *out, size_t size) {
    if (value == 0) {
        str_sprintf_s(out, size, "0");
        return out;
    }
    if (divisor != 0) {
        // Rounds like (value + divisor / 2) / divisor without the sum wrapping near 2^64.
        const uint64_t q = value / divisor;
        const uint64_t r = value % divisor;
        str_sprintf_s(out, size, "%llu",
                      static_cast<ull>(q + (r >= divisor - divisor / 2 ? 1 : 0)));
        return out;
    }
    if (value < 1024) {
        str_sprintf_s(out, size, "%llu", static_cast<ull>(value));
        return out;
    }
    static constexpr char units[] = "KMGTPEZY";
    unsigned tenth = 0;
    int steps = 0;
    // Each step computes the tenth from the remainder that step drops, so only the last division's
    // remainder reaches the text. Example: 1536 gives tenth (512 * 10 + 512) / 1024 = 5 and value
    // 1, printed as "1.5K".
    while (steps < 8 && value >= 1024) {
        tenth = static_cast<unsigned>(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        ++steps;
    }
    // The rounded tenth can reach 10. Example: 1048575 leaves remainder 1023, so tenth is 10742 /
    // 1024 = 10 and value 1023; the carry gives "1024.0K" without moving to the next unit.
    if (tenth == 10) {
        tenth = 0;
        ++value;
    }
    str_sprintf_s(out, size, "%llu.%u%c", static_cast<ull>(value), tenth, units[steps - 1]);
    return out;
}

const char *str_size_fmt(uint64_t value, uint64_t divisor) {
    // 21 bytes hold the 20 digits of the largest 64-bit value plus the terminator; the unit forms
    // are shorter.
    thread_local char buf[21];
    return str_size_fmt_buf(value, divisor, buf, sizeof(buf));
}

char *str_speed_fmt_buf(double bytes_per_sec, char *out, size_t size) {
    const double v = bytes_per_sec;
    // Each bound is strict, so exactly 1024.0 still prints in bytes as "1024B/S".
    if (v > 1073741824.0) {
        str_sprintf_s(out, size, "%0.3fGB/S", v / 1073741824.0);
    } else if (v > 1048576.0) {
        str_sprintf_s(out, size, "%0.2fMB/S", v / 1048576.0);
    } else if (v > 1024.0) {
        str_sprintf_s(out, size, "%0.1fKB/S", v / 1024.0);
    } else {
        str_sprintf_s(out, size, "%0.0fB/S", v);
    }
    return out;
}

char *str_duration_fmt_buf(double seconds, char *out, size_t size) {
    // Emptied first, so an unusable value returns the empty text and append starts at the
    // beginning.
    str_sprintf_s(out, size, "%s", "");
    double v = 0.0;
    if (!usable_seconds(seconds, v)) return out;
    const double whole = std::trunc(v);
    auto s = static_cast<ull>(whole);
    // Example: 90061.25 gives "1 day " leaving s 3661, then "1 hour " leaving 61, then "1 minute";
    // the return drops the second and the fraction.
    if (s > 86399) {
        append(out, size, "%llu day%s ", s / 86400, plural(s / 86400));
        s %= 86400;
    }
    if (s > 3599) {
        append(out, size, "%llu hour%s ", s / 3600, plural(s / 3600));
        s %= 3600;
    }
    if (s > 59) {
        append(out, size, "%llu minute%s", s / 60, plural(s / 60));
        return out;
    }
    // The fraction removed by trunc is added back only here. 59.25 prints "59.250 seconds", while
    // exactly 1.0 prints "1.000 second".
    const double rest = static_cast<double>(s) + (v - whole);
    append(out, size, "%0.3f second%s", rest, rest > 1.0 ? "s" : "");
    return out;
}

char *str_clock_fmt_buf(double seconds, char *out, size_t size) {
    str_sprintf_s(out, size, "%s", "");
    double v = 0.0;
    if (!usable_seconds(seconds, v)) return out;
    // Rounded to the millisecond before splitting, so 59.9996 reads 01:00.000 and not a
    // whole second less.
    const auto total_ms = static_cast<ull>(std::llround(v * 1000.0));
    ull s = total_ms / 1000;
    const unsigned ms = static_cast<unsigned>(total_ms % 1000);
    const ull days = s / 86400;
    s %= 86400;
    const unsigned hours = static_cast<unsigned>(s / 3600);
    s %= 3600;
    const unsigned minutes = static_cast<unsigned>(s / 60);
    const unsigned secs = static_cast<unsigned>(s % 60);
    // The day count has no fixed width; 90061 seconds read "1_01:01:01.000".
    if (days > 0) {
        str_sprintf_s(out, size, "%llu_%02u:%02u:%02u.%03u", days, hours, minutes, secs, ms);
    } else if (hours > 0) {
        str_sprintf_s(out, size, "%02u:%02u:%02u.%03u", hours, minutes, secs, ms);
    } else {
        str_sprintf_s(out, size, "%02u:%02u.%03u", minutes, secs, ms);
    }
    return out;
}

char *str_hours_fmt_buf(uint64_t hours, char *out, size_t size) {
    str_sprintf_s(out, size, "%s", "");
    ull h = hours;
    // Example: 17545 hours give "2 years " leaving 25, no months, "1 day " leaving 1, and then "1
    // hour ".
    if (h >= 8760) {
        append(out, size, "%llu year%s ", h / 8760, plural(h / 8760));
        h %= 8760;
    }
    if (h >= 720) {
        append(out, size, "%llu month%s ", h / 720, plural(h / 720));
        h %= 720;
    }
    if (h >= 24) {
        append(out, size, "%llu day%s ", h / 24, plural(h / 24));
        h %= 24;
    }
    append(out, size, "%llu hour%s ", h, plural(h));
    return out;
}

char *str_ns_fmt_buf(uint64_t ns, char *out, size_t size) {
    const auto v = static_cast<double>(ns);
    // Tested first, since all ones would otherwise print as seconds.
    if (ns == k_all_ones) {
        str_sprintf_s(out, size, "N/A");
    } else if (ns < 1000) {
        str_sprintf_s(out, size, "%llu ns", static_cast<ull>(ns));
    } else if (ns < 1000000) {
        // Example: 1500 ns gives "1.500 us".
        str_sprintf_s(out, size, "%0.3f us", v / 1e3);
    } else if (ns < 1000000000) {
        str_sprintf_s(out, size, "%0.3f ms", v / 1e6);
    } else {
        str_sprintf_s(out, size, "%0.3f s", v / 1e9);
    }
    return out;
}

char *str_ms_fmt_buf(uint64_t ms, char *out, size_t size) {
    if (ms == k_all_ones) {
        str_sprintf_s(out, size, "N/A");
    } else if (ms < 1000) {
        str_sprintf_s(out, size, "%llu ms", static_cast<ull>(ms));
    } else {
        str_sprintf_s(out, size, "%0.3f s", static_cast<double>(ms) / 1e3);
    }
    return out;
}

char *str_count_cn_fmt_buf(uint64_t count, char *out, size_t size) {
    const auto v = static_cast<double>(count);
    // The largest unit is tested first. 12345 is 1.2345 ten thousands, printed "1.23 W", and
    // 100000000 gives "1.00 Y".
    if (count >= 100000000) {
        str_sprintf_s(out, size, "%0.2f Y", v / 1e8);
    } else if (count < 1000) {
        str_sprintf_s(out, size, "%llu B", static_cast<ull>(count));
    } else if (count < 10000) {
        str_sprintf_s(out, size, "%0.2f Q", v / 1e3);
    } else {
        str_sprintf_s(out, size, "%0.2f W", v / 1e4);
    }
    return out;
}
