// Texts of points in time in fixed layouts, and the parsing of time texts back to seconds.
#include "libpal/os/os_time_f.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "libpal/env/clock.h"
#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

namespace {

using to_tm_fn = tm *(*)(const time_t *, tm *);

// Converts the seconds of ts with to_tm (localtime_r or gmtime_r) and formats the result with
// os_get_time_type2, passing the nanoseconds unchanged. The buffer is emptied first, so a failed
// conversion returns an empty text.
char *pair_2_str(const timespec *ts, int type, char *buf, size_t size, to_tm_fn to_tm) {
    buf[0] = '\0';
    tm t{};
    const time_t sec = ts->tv_sec;
    if (to_tm(&sec, &t) == nullptr) return buf;
    return os_get_time_type2(&t, ts->tv_nsec, type, buf, size);
}

// Reads one "%d" the way scanf does (leading white space, optional sign, digits), but
// refuses a number that does not fit in an int instead of leaving the result undefined.
bool read_int(std::string_view &s, int &out) {
    // Example: " -2147483648" skips the space, takes the sign and builds 2147483648, which the
    // loop still allows, then negates it to INT_MIN and accepts it; "2147483648" without a sign is
    // refused after the loop.
    size_t i = 0;
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    const size_t first = i;
    long long v = 0;
    for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + (s[i] - '0');
        // The bound INT_MAX + 1 leaves room for the magnitude of INT_MIN and stops a long run of
        // digits before the long long could overflow.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    // A sign with no digits after it, or no digits at all, fails here.
    if (i == first) return false;
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<int>(v);
    // White space, sign and digits are consumed together and only on success, so a failed read
    // leaves s as it was.
    s.remove_prefix(i);
    return true;
}

// A separator of the kind-0 layout: a space matches any white space (none included),
// another character must be there.
bool read_sep(std::string_view &s, char sep) {
    // read_int skips leading white space anyway, so a space separator only adds the same
    // tolerance: "2024-01-02   03:04:05" parses too.
    if (sep == ' ') {
        while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        return true;
    }
    if (s.empty() || s.front() != sep) return false;
    s.remove_prefix(1);
    return true;
}

// Six numbers with '-', '-', ' ', ':', ':' between them, e.g. "2024-1-2 3:4:5" gives {2024, 1, 2,
// 3, 4, 5}. Text after the sixth number is ignored. The fields are not checked against calendar
// ranges here.
int parse_kind0(std::string_view s, int (&f)[6]) {
    static constexpr char kSeps[] = {'-', '-', ' ', ':', ':'};
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && !read_sep(s, kSeps[i - 1])) return -1;
        if (!read_int(s, f[i])) return -1;
    }
    return 0;
}

// Fixed widths, e.g. "20240102030405" gives f[0] = num(0, 4) = 2024, then num(4, 2) = 1, num(6, 2)
// = 2 and so on to num(12, 2) = 5. Each value is at most 9999, so num cannot overflow.
int parse_kind6(std::string_view s, int (&f)[6]) {
    // All 14 digits must be there before any is read: a short text is malformed.
    if (s.size() < 14) return -1;
    for (size_t i = 0; i < 14; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return -1;
    }
    auto num = [&](size_t pos, size_t len) {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    f[0] = num(0, 4);
    for (int i = 1; i < 6; ++i) f[i] = num(4 + 2 * (i - 1), 2);
    return 0;
}

}  // namespace

char *os_get_time_type2(const tm *t, int64_t nsec, int type, char *buf, size_t size) {
    // Wide, so the years near the end of the broken-down range print instead of overflowing.
    const long long year = t->tm_year + 1900LL, mon = t->tm_mon + 1LL;
    // Integer division truncates, e.g. nsec 999,999,999 gives ms 999 and us 999,999, never 1000 or
    // 1,000,000.
    const int ms = static_cast<int>(nsec / 1000000), us = static_cast<int>(nsec / 1000);
    const int ns = static_cast<int>(nsec);
    switch (type) {
        case 0:
            str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d", year, mon, t->tm_mday,
                          t->tm_hour, t->tm_min, t->tm_sec);
            break;
        case 1:
            str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%03d", year, mon,
                          t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, ms);
            break;
        case 2:
            str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%06d", year, mon,
                          t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, us);
            break;
        case 3:
            str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%09d", year, mon,
                          t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, ns);
            break;
        case 4:
            str_sprintf_s(buf, size, "%02d:%02d:%02d", t->tm_hour, t->tm_min, t->tm_sec);
            break;
        case 5:
            str_sprintf_s(buf, size, "%02d:%02d:%02d.%03d", t->tm_hour, t->tm_min, t->tm_sec, ms);
            break;
        case 6:
            str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d", year, mon, t->tm_mday,
                          t->tm_hour, t->tm_min, t->tm_sec);
            break;
        case 7:
            str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d%03d", year, mon, t->tm_mday,
                          t->tm_hour, t->tm_min, t->tm_sec, ms);
            break;
        case 8:
            str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d%06d", year, mon, t->tm_mday,
                          t->tm_hour, t->tm_min, t->tm_sec, us);
            break;
        default:
            // buf is not touched here; callers that go through pair_2_str have already emptied it.
            PL_LOG(LOG2_ERR, "pal", "invalid type=%d", type);
            break;
    }
    return buf;
}

char *os_time_2_str(const timespec *ts, int type, char *buf, size_t size) {
    return pair_2_str(ts, type, buf, size, localtime_r);
}

char *os_time_2_str_utc(const timespec *ts, int type, char *buf, size_t size) {
    return pair_2_str(ts, type, buf, size, gmtime_r);
}

char *os_get_now_time_type(int type, char *buf, size_t size) {
    timespec now{};
    os_clock_realtime(&now);
    return os_time_2_str(&now, type, buf, size);
}

char *os_time_2_str_static(const timespec *ts, int type) {
    // The longest layout, type 3 with a four-digit year, needs 29 characters plus the terminator.
    thread_local char buf[64];
    return os_time_2_str(ts, type, buf, sizeof(buf));
}

char *os_get_now_time_type_static(int type) {
    thread_local char buf[64];
    return os_get_now_time_type(type, buf, sizeof(buf));
}

char *os_time_sec_2_str(int64_t seconds, char *buf, size_t size) {
    tm t{};
    const time_t sec = seconds;
    // The seconds lie outside what the broken-down time can hold.
    if (localtime_r(&sec, &t) == nullptr) {
        str_sprintf_s(buf, size, "%s", "0000-00-00 00:00:00");
        return buf;
    }
    return os_get_time_type2(&t, 0, 0, buf, size);
}

char *os_time_sec_2_str_static(int64_t seconds) {
    // Type 0 with a four-digit year needs 19 characters plus the terminator.
    thread_local char buf[24];
    return os_time_sec_2_str(seconds, buf, sizeof(buf));
}

// The words step back fixed counts of seconds: 604800 is 7 × 86400, 2592000 is 30 × 86400 and
// 31536000 is 365 × 86400, not calendar months or years. The comparison with word is exact and
// case-sensitive.
char *os_date_word_2_str(const char *word, char *buf, size_t size) {
    struct day_word {
        std::string_view word;
        int64_t back_sec;
    };
    static constexpr day_word kWords[] = {
        {"today", 0},
        {"last_week", 604800},
        {"last_mon", 2592000},
        {"last_year", 31536000},
    };
    if (word == nullptr) return buf;
    for (const auto &w : kWords) {
        if (w.word != word) continue;
        tm t{};
        const time_t sec = os_time_sec() - w.back_sec;
        if (localtime_r(&sec, &t) == nullptr) {
            str_sprintf_s(buf, size, "%s", "0000-00-00");
        } else {
            str_sprintf_s(buf, size, "%04lld-%02d-%02d", t.tm_year + 1900LL, t.tm_mon + 1,
                          t.tm_mday);
        }
        break;
    }
    return buf;
}

char *os_elapsed_us_str(uint64_t start_us, char *buf, size_t size) {
    const uint64_t now = os_get_mono_us();
    // A start after now (a reading from elsewhere) counts as no time rather than wrapping.
    const uint64_t us = now > start_us ? now - start_us : 0;
    // Example: start 1,000,000 and now 3,500,250 give 2,500,250 µs, printed as "2.500250".
    str_sprintf_s(buf, size, "%d.%06u", static_cast<int>(us / 1000000),
                  static_cast<unsigned>(us % 1000000));
    return buf;
}

int os_time_str_parse(const char *text, int kind, tm *t) {
    if (text == nullptr || t == nullptr) return -1;
    int f[6] = {};
    int r;
    if (kind == 0) {
        // The C text becomes a string_view over its full length, so every parser sees the same
        // bounded text.
        r = parse_kind0(text, f);
    } else if (kind == 6) {
        r = parse_kind6(text, f);
    } else {
        return -1;
    }
    if (r != 0) return -1;
    // The broken-down year counts from 1900; a year that cannot do so is out of range.
    if (f[0] < INT_MIN + 1900 || f[1] == INT_MIN) return -1;
    *t = tm{};
    t->tm_year = f[0] - 1900;
    t->tm_mon = f[1] - 1;
    t->tm_mday = f[2];
    t->tm_hour = f[3];
    t->tm_min = f[4];
    t->tm_sec = f[5];
    // -1 lets mktime decide whether daylight saving time applies to that date.
    t->tm_isdst = -1;
    return 0;
}

int64_t os_time_str_2_local(const char *text, int kind) {
    tm t{};
    // A parse failure returns 0, which is the same value as the epoch itself.
    if (os_time_str_parse(text, kind, &t) != 0) return 0;
    return mktime(&t);
}

int64_t os_time_str_2_utc(const char *text, int kind) {
    tm t{};
    if (os_time_str_parse(text, kind, &t) != 0) return 0;
    return timegm(&t);
}

int64_t os_time_str_2_sec(const char *text) {
    return os_time_str_2_local(text, 0);
}
