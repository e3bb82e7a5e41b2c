// Time texts against GNU date across time zones, and the parsing of time texts.
#include "libpal/os/os_time_f.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "liblog/liblog.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/run_cmd.h"

namespace {

// Sets the local time zone for one scope and puts the previous one back.
class TzScope {
  public:
    // The variable is built in place, and tzset() then makes the C library read TZ again, so later
    // local conversions use this zone and not the one it read before.
    explicit TzScope(const char *tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
    ~TzScope() {
        // Ending the EnvVar's life first puts the earlier TZ back before tzset() reads it; with
        // the steps swapped the process would keep this scope's zone. This order is why the field
        // is an optional.
        tz_.reset();
        tzset();
    }
    TzScope(const TzScope &) = delete;
    TzScope &operator=(const TzScope &) = delete;

  private:
    // Held in an optional so the destructor can end it at a chosen point, ahead of the tzset()
    // call.
    std::optional<jt_test::EnvVar> tz_;
};

// Runs a shell command and returns its standard output; fails the test when it fails.
std::string run(const std::string &cmd) {
    std::string out;
    // EXPECT rather than ASSERT, so a failing command still returns whatever it printed; callers
    // catch short output with their size checks.
    EXPECT_EQ(jt_test::run_cmd(cmd, &out), 0) << cmd;
    return out;
}

// Splits on '\n'. A trailing newline gives no empty last entry, so "a\nb\n" gives {"a", "b"}, and
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A file of the test's own, removed at the end of the scope.
class TempFile {
  public:
    explicit TempFile(const std::string &content) {
        char tmpl[] = "/tmp/jt_time_XXXXXX";
        // mkstemp rewrites the XXXXXX in tmpl itself, so the path is read only after the call.
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        if (fd >= 0) {
            // One write of the whole content, checked for its full length; nothing loops over a
            // short write.
            EXPECT_EQ(write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The nine layouts in GNU date's words (%3N and %6N cut the nanoseconds like ours).
constexpr const char *kDateLayouts[9] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%3N", "%Y-%m-%d %H:%M:%S.%6N", "%Y-%m-%d %H:%M:%S.%N",
    "%H:%M:%S",          "%H:%M:%S.%3N",          "%Y%m%d%H%M%S",          "%Y%m%d%H%M%S%3N",
    "%Y%m%d%H%M%S%6N",
};

// Seconds around zone changes and calendar corners; each is paired with several fractions.
constexpr int64_t kSeconds[] = {
    0,          1,          -1,         -315619200,   951782400,  1709164800,
    1710053999, 1710054000, 1730613599, 1730613600,   1730617199, 1730617200,  // New York
    1711846799, 1711846800, 1729990799, 1729990800,                            // Berlin
    1712415599, 1712415600, 1728142199, 1728142200,                            // Lord Howe
    2147483647, 2147483648, 4102444799, 253402300799,
};
// Fractions are handed out in turn across the 24 seconds. Second i gets kFractions[i % 6], so
// kSeconds[7] = 1710054000 gets 1.
constexpr int64_t kFractions[] = {0, 1, 999999, 999999999, 123456789, 500000};

// Both the text tests and the parse tests loop over these zones; the list includes zones with
// half-hour offsets.
constexpr const char *kZones[] = {"UTC",           "America/New_York",
                                  "Europe/Berlin", "Australia/Lord_Howe",
                                  "Asia/Kolkata",  "America/St_Johns"};

// Gives two pairs per second, 48 in all. The second pair always carries 999999999, the largest
// fraction, where a rounding layout would carry into the next second.
std::vector<timespec> sample_pairs() {
    std::vector<timespec> out;
    size_t i = 0;
    for (int64_t s : kSeconds) {
        out.push_back({s, kFractions[i++ % std::size(kFractions)]});
        out.push_back({s, 999999999});
    }
    return out;
}

// "@seconds.fraction" as GNU date reads it, negative pairs included.
std::string date_operand(const timespec &ts) {
    char buf[64];
    // A negative second with a nonzero fraction is one signed decimal for date. For {-1,
    // 250000000}, which is -0.75 s, this gives "@-0.750000000". Pairs with no fraction take the
    // plain branch, such as "@-1.000000000".
    if (ts.tv_sec < 0 && ts.tv_nsec > 0) {
        snprintf(buf, sizeof(buf), "@-%lld.%09lld", -(static_cast<long long>(ts.tv_sec) + 1),
                 1000000000LL - ts.tv_nsec);
    } else {
        snprintf(buf, sizeof(buf), "@%lld.%09lld", static_cast<long long>(ts.tv_sec),
                 static_cast<long long>(ts.tv_nsec));
    }
    return buf;
}

// Our nine layouts joined by "|", in the zone set by the caller (or UTC).
std::string our_layouts(const timespec &ts, bool utc) {
    std::string out;
    // Types 0 to 8 line up with kDateLayouts, so each joined line can be compared with one line of
    // date output. The longest text, type 3, is 29 characters and fits in 64.
    for (int type = 0; type < 9; ++type) {
        char buf[64];
        if (utc) {
            os_time_2_str_utc(&ts, type, buf, sizeof(buf));
        } else {
            os_time_2_str(&ts, type, buf, sizeof(buf));
        }
        if (type > 0) out += "|";
        out += buf;
    }
    return out;
}

std::vector<std::string> date_layouts(const std::vector<timespec> &pairs, const char *tz,
                                      bool utc) {
    std::string operands;
    // All operands go into one file, and a single date -f run prints one line per operand. Output
    // line i therefore belongs to pairs[i].
    for (const auto &ts : pairs) operands += date_operand(ts) + "\n";
    TempFile file(operands);
    std::string fmt;
    for (int i = 0; i < 9; ++i) fmt += std::string(i ? "|" : "") + kDateLayouts[i];
    // The zone reaches date through its own TZ= prefix, not through this process's environment.
    // The format is single-quoted for the shell.
    return lines_of(run(std::string("TZ=") + tz + " date " + (utc ? "-u " : "") + "-f " +
                        file.path() + " '+" + fmt + "'"));
}

TEST(TimeText, NineLayoutsMatchGnuDateAcrossZones) {
    const auto pairs = sample_pairs();
    for (const char *tz : kZones) {
        // The reference comes from date before TzScope, because date takes its zone from its
        // command line.
        const auto want = date_layouts(pairs, tz, false);
        // Without equal sizes the index pairing below would compare the wrong lines.
        ASSERT_EQ(want.size(), pairs.size()) << tz;
        TzScope scope(tz);
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(our_layouts(pairs[i], false), want[i]) << tz << " " << date_operand(pairs[i]);
        }
    }
}

TEST(TimeText, UtcLayoutsIgnoreTheLocalZone) {
    const auto pairs = sample_pairs();
    const auto want = date_layouts(pairs, "UTC", true);
    ASSERT_EQ(want.size(), pairs.size());
    // A zone far from UTC is set locally, so any use of the local zone by the UTC forms would
    // show.
    TzScope scope("Australia/Lord_Howe");
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(our_layouts(pairs[i], true), want[i]) << date_operand(pairs[i]);
    }
}

TEST(TimeText, FractionIsCutNotRounded) {
    TzScope scope("UTC");
    const timespec ts{59, 999999999};
    char buf[64];
    // 59.999999999 s must keep 00:00:59 with ".999"; rounding would give 00:01:00.000. Type 8
    // appends six fraction digits, and type 6 has none.
    EXPECT_STREQ(os_time_2_str(&ts, 1, buf, sizeof(buf)), "1970-01-01 00:00:59.999");
    EXPECT_STREQ(os_time_2_str(&ts, 8, buf, sizeof(buf)), "19700101000059999999");
    EXPECT_STREQ(os_time_2_str(&ts, 6, buf, sizeof(buf)), "19700101000059");
}

TEST(TimeText, InvalidTypeIsLoggedAndLeavesTheBuffer) {
    tm t{};
    // tm_year counts from 1900, so 124 is 2024.
    t.tm_year = 124;
    for (int type : {9, -1, 100}) {
        // A fresh capture for each type, so has() sees only that call's log.
        jt_test::LogCapture log;
        char buf[32] = "untouched";
        EXPECT_EQ(os_get_time_type2(&t, 0, type, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_TRUE(log.has(LOG2_ERR, "invalid type=" + std::to_string(type))) << log.dump();
    }
    // Through the pair form the buffer was emptied first.
    jt_test::LogCapture log;
    // The type check is the same as above, but the result differs by entry point: this form
    // returns "" where os_get_time_type2 left the buffer as it was.
    const timespec ts{0, 0};
    char buf[32] = "untouched";
    EXPECT_STREQ(os_time_2_str(&ts, 9, buf, sizeof(buf)), "");
}

TEST(TimeText, TooSmallBufferIsEmptiedAndLogged) {
    TzScope scope("UTC");
    jt_test::LogCapture log;
    // In UTC this is 2024-03-10 07:00:00. Type 3 needs "2024-03-10 07:00:00.123456789", 29
    // characters plus NUL, which does not fit in 20 bytes. Type 0, 19 plus NUL, would just fit.
    const timespec ts{1710054000, 123456789};
    char buf[20];
    EXPECT_STREQ(os_time_2_str(&ts, 3, buf, sizeof(buf)), "");
    EXPECT_FALSE(log.lines().empty());
}

TEST(TimeText, UnconvertibleSecondsGiveEmptyOrZeroText) {
    TzScope scope("UTC");
    // INT64_MAX seconds cannot become a broken-down date. The pair forms give "", while the
    // seconds forms below give a zero date text.
    const timespec ts{INT64_MAX, 0};
    char buf[64] = "untouched";
    EXPECT_STREQ(os_time_2_str(&ts, 0, buf, sizeof(buf)), "");
    strcpy(buf, "untouched");
    EXPECT_STREQ(os_time_2_str_utc(&ts, 0, buf, sizeof(buf)), "");
    EXPECT_STREQ(os_time_sec_2_str(INT64_MAX, buf, sizeof(buf)), "0000-00-00 00:00:00");
    EXPECT_STREQ(os_time_sec_2_str_static(INT64_MIN), "0000-00-00 00:00:00");
}

TEST(TimeText, SecondsTextIsTypeZero) {
    TzScope scope("Europe/Berlin");
    char buf[32];
    // In Berlin, 1711846799 is 01:59:59 and the next second is 03:00:00, because the 02 hour is
    // skipped that night.
    EXPECT_STREQ(os_time_sec_2_str(1711846800, buf, sizeof(buf)), "2024-03-31 03:00:00");
    EXPECT_STREQ(os_time_sec_2_str_static(1711846799), "2024-03-31 01:59:59");
}

// The _static helpers keep one buffer per thread: another thread's call leaves ours alone.
TEST(TimeText, StaticBuffersArePerThread) {
    TzScope scope("UTC");
    const timespec a{0, 0}, b{86400, 0};
    // The three pointers are kept, so after the other thread has run they can show whether that
    // thread wrote into this thread's buffers.
    char *mine = os_time_2_str_static(&a, 0);
    char *mine_sec = os_time_sec_2_str_static(0);
    char *mine_now = os_get_now_time_type_static(6);
    // Copied now, because a later call in this thread would overwrite the buffer behind mine_now.
    const std::string now_text = mine_now;
    std::thread([&] {
        EXPECT_NE(os_time_2_str_static(&b, 0), mine);
        EXPECT_NE(os_time_sec_2_str_static(86400), mine_sec);
        EXPECT_NE(os_get_now_time_type_static(0), mine_now);
    }).join();
    EXPECT_STREQ(mine, "1970-01-01 00:00:00");
    EXPECT_STREQ(mine_sec, "1970-01-01 00:00:00");
    EXPECT_EQ(std::string(mine_now), now_text);
    // Type 6 is the 14-digit YYYYMMDDHHMMSS layout.
    EXPECT_EQ(now_text.size(), 14u);
    // Within one thread each call overwrites that thread's buffer.
    EXPECT_EQ(os_time_2_str_static(&b, 0), mine);
    EXPECT_STREQ(mine, "1970-01-02 00:00:00");
}

TEST(TimeText, NowMatchesTheRealtimeClock) {
    TzScope scope("America/St_Johns");
    // Ends on the first pass in which both reads of os_time_sec() agree. St Johns has a half-hour
    // offset, so an error in the offset would show in the text.
    for (;;) {
        const int64_t before = os_time_sec();
        char now[64], at[64];
        os_get_now_time_type(0, now, sizeof(now));
        if (os_time_sec() != before) continue;  // a second boundary passed: look again
        EXPECT_STREQ(now, os_time_sec_2_str(before, at, sizeof(at)));
        break;
    }
}

TEST(TimeText, DateWords) {
    TzScope scope("America/New_York");
    struct Word {
        const char *word;
        int64_t back;
    };
    // The expected distances are fixed counts: 604800 = 7 × 86400, 2592000 = 30 × 86400 and
    // 31536000 = 365 × 86400.
    for (const Word &w : {Word{"today", 0}, Word{"last_week", 604800}, Word{"last_mon", 2592000},
                          Word{"last_year", 31536000}}) {
        // lo and hi bracket the call. If midnight passes between them, date gives two dates, and
        // either one is accepted.
        const int64_t lo = os_time_sec() - w.back;
        char buf[32] = "";
        os_date_word_2_str(w.word, buf, sizeof(buf));
        const int64_t hi = os_time_sec() - w.back;
        const auto want =
            lines_of(run("TZ=America/New_York date -d @" + std::to_string(lo) +
                         " +%F; TZ=America/New_York date -d @" + std::to_string(hi) + " +%F"));
        ASSERT_EQ(want.size(), 2u);
        EXPECT_TRUE(buf == want[0] || buf == want[1]) << w.word << ": " << buf;
    }
    // Only the four exact lowercase words are accepted. Other case, trailing space, empty text and
    // null all return the buffer untouched.
    for (const char *other :
         {"yesterday", "", "Today", "today ", static_cast<const char *>(nullptr)}) {
        char buf[32] = "untouched";
        EXPECT_STREQ(os_date_word_2_str(other, buf, sizeof(buf)), "untouched");
    }
}

TEST(TimeText, ElapsedMicroseconds) {
    char buf[32];
    const uint64_t now = os_get_mono_us();
    // The start is 2.5 s of monotonic microseconds in the past.
    os_elapsed_us_str(now - 2500000, buf, sizeof(buf));
    unsigned s = 0, us = 0;
    char tail = 0;
    // A count of 2 means nothing follows the digits; a third conversion would mean trailing text.
    ASSERT_EQ(sscanf(buf, "%u.%6u%c", &s, &us, &tail), 2) << buf;
    EXPECT_GE(s * 1000000ull + us, 2500000ull);
    // %6u reads at most six digits, so this length check is what requires exactly six digits,
    // zero-padded.
    EXPECT_EQ(strlen(strchr(buf, '.') + 1), 6u) << buf;
    // A start after now is no time, not a wrapped count.
    EXPECT_STREQ(os_elapsed_us_str(os_get_mono_us() + 60000000, buf, sizeof(buf)), "0.000000");
}

struct ParseCase {
    const char *text;
    int kind;
    // fields holds year, month, day, hour, minute and second as written; they are compared after
    // adding 1900 to tm_year and 1 to tm_mon.
    int want;  // 0 parsed, -1 refused
    int fields[6];
};

// Kind 0 allows leading space, single-digit fields, extra spaces and trailing text. Kind 6 needs
// 14 leading digits and ignores further digits. Only kinds 0 and 6 parse here.
constexpr ParseCase kParseCases[] = {
    {"2024-03-10 01:59:59", 0, 0, {2024, 3, 10, 1, 59, 59}},
    {"2024-3-5  7:8:9", 0, 0, {2024, 3, 5, 7, 8, 9}},
    {" 2024-03-10 01:59:59 and more", 0, 0, {2024, 3, 10, 1, 59, 59}},
    {"2024-03-1001:59:59", 0, -1, {}},  // the day swallows the hour
    {"2024-03-10", 0, -1, {}},
    {"2024-03-10 01:59", 0, -1, {}},
    {"2024/03/10 01:59:59", 0, -1, {}},
    {"", 0, -1, {}},
    {"99999999999-01-01 00:00:00", 0, -1, {}},  // does not fit an int
    {"-2147483648-01-01 00:00:00", 0, -1, {}},  // a year too small for the broken-down form
    {"2024--2147483648-01 00:00:00", 0, -1, {}},
    {"20240310015959", 6, 0, {2024, 3, 10, 1, 59, 59}},
    {"20240310015959123", 6, 0, {2024, 3, 10, 1, 59, 59}},  // a type 7 text
    {"2024031001595", 6, -1, {}},                           // 13 digits
    {"2024", 6, -1, {}},
    {"", 6, -1, {}},
    {"2024031001595x", 6, -1, {}},
    {"2024-03-10 01:59:59", 6, -1, {}},
    {" 20240310015959", 6, -1, {}},
    {"20240310015959", 1, -1, {}},
    {"20240310015959", 7, -1, {}},
};

TEST(TimeParse, HostileAndValidTexts) {
    for (const auto &c : kParseCases) {
        tm t{};
        // Preset to 5 so the check below proves the parser writes -1, the value with which mktime
        // works out daylight saving itself.
        t.tm_isdst = 5;
        ASSERT_EQ(os_time_str_parse(c.text, c.kind, &t), c.want) << c.text << " kind " << c.kind;
        if (c.want != 0) continue;
        EXPECT_EQ(t.tm_year + 1900, c.fields[0]) << c.text;
        EXPECT_EQ(t.tm_mon + 1, c.fields[1]) << c.text;
        EXPECT_EQ(t.tm_mday, c.fields[2]) << c.text;
        EXPECT_EQ(t.tm_hour, c.fields[3]) << c.text;
        EXPECT_EQ(t.tm_min, c.fields[4]) << c.text;
        EXPECT_EQ(t.tm_sec, c.fields[5]) << c.text;
        EXPECT_EQ(t.tm_isdst, -1) << c.text;
    }
    tm t{};
    // A null text is refused like an empty one.
    EXPECT_EQ(os_time_str_parse(nullptr, 0, &t), -1);
}

// Short kind-6 texts in blocks of exactly their size: a read past the end is an overrun that
// the sanitizer build reports.
TEST(TimeParse, ShortDigitTextIsNeverReadPastItsEnd) {
    const std::string full = "20240310015959";
    // The length runs from 0 to 13 and never reaches the full 14 digits, so every case must be
    // refused.
    for (size_t len = 0; len < full.size(); ++len) {
        // Each block is exactly len + 1 bytes, so a read past the terminator leaves the
        // allocation.
        auto text = std::make_unique<char[]>(len + 1);
        memcpy(text.get(), full.data(), len);
        text[len] = '\0';
        tm t{};
        EXPECT_EQ(os_time_str_parse(text.get(), 6, &t), -1) << len;
    }
}

TEST(TimeParse, FailedParseGivesZeroSeconds) {
    // Each text is too short for its kind ("2024031" has 7 digits), and a failed parse comes back
    // as 0 seconds.
    EXPECT_EQ(os_time_str_2_local("2024-03", 0), 0);
    EXPECT_EQ(os_time_str_2_utc("2024031", 6), 0);
    EXPECT_EQ(os_time_str_2_sec("garbage"), 0);
}

// Local texts that exist in their zone, including both sides of each change; date reads them
// the same way mktime does.
constexpr const char *kLocalTexts[] = {
    "1970-01-01 00:00:00", "1969-12-31 23:59:59", "2000-02-29 12:00:00", "2024-03-10 01:59:59",
    "2024-03-10 03:00:00", "2024-03-31 01:59:59", "2024-03-31 03:00:00", "2024-10-06 01:59:59",
    "2024-10-06 02:30:00", "2038-01-19 03:14:08", "2099-12-31 23:59:59",
};

TEST(TimeParse, LocalAndUtcSecondsMatchGnuDate) {
    for (const char *tz : kZones) {
        std::string operands;
        for (const char *text : kLocalTexts) operands += std::string(text) + "\n";
        TempFile file(operands);
        const auto local =
            lines_of(run(std::string("TZ=") + tz + " date -f " + file.path() + " +%s"));
        const auto utc = lines_of(run("date -u -f " + file.path() + " +%s"));
        ASSERT_EQ(local.size(), std::size(kLocalTexts));
        ASSERT_EQ(utc.size(), std::size(kLocalTexts));
        TzScope scope(tz);
        for (size_t i = 0; i < std::size(kLocalTexts); ++i) {
            const char *text = kLocalTexts[i];
            EXPECT_EQ(std::to_string(os_time_str_2_local(text, 0)), local[i]) << tz << " " << text;
            // os_time_str_2_sec must agree with the local type-0 parse.
            EXPECT_EQ(os_time_str_2_sec(text), os_time_str_2_local(text, 0));
            EXPECT_EQ(std::to_string(os_time_str_2_utc(text, 0)), utc[i]) << text;
            // The digit layout of the same moment reads the same.
            std::string digits;
            // Dropping every non-digit turns "1970-01-01 00:00:00" into "19700101000000", the
            // 14-digit kind-6 text.
            for (const char *p = text; *p; ++p) {
                if (*p >= '0' && *p <= '9') digits += *p;
            }
            EXPECT_EQ(os_time_str_2_local(digits.c_str(), 6), os_time_str_2_local(text, 0)) << text;
        }
    }
}

// Text to seconds and back gives the text again, also inside a repeated (fall-back) hour.
TEST(TimeParse, LocalTextRoundTrips) {
    // The first three fall in repeated local times in New York, Berlin and Lord Howe. Whichever of
    // the two moments the parse picks must print back as the same text. The last two cover a leap
    // day and a negative second count.
    constexpr const char *kTexts[] = {"2024-11-03 01:30:00", "2024-10-27 02:30:00",
                                      "2024-04-07 01:45:00", "2024-02-29 23:59:59",
                                      "1965-06-15 08:00:00"};
    for (const char *tz : kZones) {
        TzScope scope(tz);
        for (const char *text : kTexts) {
            char buf[32];
            EXPECT_STREQ(os_time_sec_2_str(os_time_str_2_local(text, 0), buf, sizeof(buf)), text)
                << tz;
        }
    }
}

}  // namespace
