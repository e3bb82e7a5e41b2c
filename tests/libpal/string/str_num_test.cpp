// Size parser and validating integer parsers.
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

struct SuffixRow {
    const char *name;
    uint64_t mult;
};

// The suffixes users rely on, in the order they must be tried.
constexpr SuffixRow kRows[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000},
    {"T", 1099511627776},
    {"PB", 1000000000000000},
    {"P", 1125899906842624},
};

TEST(StrParseSize, TableHoldsEveryRowInOrderAndEnds) {
    size_t i = 0;
    for (; str_size_suffix_tab[i].name[0] != '\0'; ++i) {
        ASSERT_LT(i, std::size(kRows));
        EXPECT_STREQ(str_size_suffix_tab[i].name, kRows[i].name) << i;
        EXPECT_EQ(str_size_suffix_tab[i].mult, kRows[i].mult) << i;
    }
    EXPECT_EQ(i, std::size(kRows));
    EXPECT_EQ(str_size_suffix_tab[i].mult, 0u);
}

TEST(StrParseSize, EverySuffixMultiplies) {
    for (const auto &r : kRows) {
        for (uint64_t n : {0ull, 1ull, 3ull, 7ull}) {
            const std::string text = std::to_string(n) + r.name;
            EXPECT_EQ(str_parse_size(text.c_str()), n * r.mult) << text;
        }
    }
}

TEST(StrParseSize, Cases) {
    struct Case {
        const char *text;
        uint64_t want;
    };
    const Case cases[] = {
        // plain numbers and fractions, cut toward zero
        {"0", 0},
        {"4096", 4096},
        {"1.5k", 1536},
        {".5k", 512},
        {"2.999c", 2},
        {"0.9", 0},
        {"1e3", 1000},
        {"1E3", 1000},
        {"1e3k", 1024000},
        {"1.5e1", 15},
        {"007", 7},
        // suffix order and combination
        {"2M", 2097152},
        {"2MB", 2000000},
        {"2MD", 2000000},
        {"1kB", 1000},
        {"1KB", 1000},
        {"1K", 1024},
        {"1k", 1024},
        {"1kb", 524288},  // k, then b: "kB" does not match a lower-case b
        {"1kk", 1048576},
        {"1Kk", 1048576},
        {"2bc", 1024},
        {"4w", 8},
        {"3c", 3},
        {"1GB", 1000000000},
        {"1TB", 1000000000000},
        {"1PB", 1000000000000000},
        {"1MM", 1ull << 40},
        // the number part ends where the number ends
        {"5 ", 5},
        {"12x3", 12},
        {"1.5.5k", 1536},
        {"7 k", 7168},
        // forms of other parsers are no numbers here
        {"0x10", 0},
        {"0x10k", 0},
        {"1_000", 1},
        {"inf", 0},
        {"inf5", 0},
        {"nan1", 0},
        {"0x1p3", 0},
        {"0X1P3k", 0},
        {"nan", 0},
        {"in", 0},
        {"Inf", 0},
        {".k", 0},
        {".", 0},
        {"e5", 0},
        {"x1", 0},
        // rejected texts
        {"", 0},
        {" 5", 0},
        {"\t5", 0},
        {"\n5", 0},
        {"+5", 0},
        {"-5", 0},
        {"1kBx", 0},
        {"1abc", 0},
        {"k", 0},
        {"kB", 0},
        {"TD", 0},
        // letters no row matches
        {"1Q", 0},
        {"1Ki", 0},
        {"1kQ", 0},
        {"1TD", 0},
        {"1PD", 0},
        {"1m", 0},
        {"1B", 0},
        // saturation instead of undefined conversions
        {"1e30T", kMax64},
        {"1e400", kMax64},
        {"1e400k", kMax64},
        {"18446744073709551616", kMax64},
        {"18446744073709551615", kMax64},  // rounds to 2^64 as a double
        {"16384P", kMax64},
        {"16383P", 16383ull << 50},
        {"1e-400", 0},
        {"1e-400k", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str_parse_size(c.text), c.want) << '"' << c.text << '"';
    }
}

// The exact form takes what the parser reads only when nothing is left over and the value is
// whole: what str_parse_size would read in part ("2x3" as 2) is refused, out left untouched.
TEST(StrParseSize, ExactTakesWholeTextsAndWholeValuesOnly) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t want;
    };
    const Case cases[] = {
        {"0", true, 0},          {"00", true, 0},
        {"6", true, 6},          {"2M", true, 2u << 20},
        {"1.5M", true, 1572864}, {"1.5k", true, 1536},
        {"1e3", true, 1000},     {"0.5kB", true, 500},
        {"1kk", true, 1u << 20}, {"16383P", true, 16383ull << 50},
        {"2x3", false, 0},       {"1M1", false, 0},
        {"1.5", false, 0},       {"0.5", false, 0},
        {"1KiB", false, 0},      {"1Q", false, 0},
        {"", false, 0},          {"5 ", false, 0},
        {" 5", false, 0},        {"+2", false, 0},
        {"-1", false, 0},        {"0x10", false, 0},
        {"1e30T", false, 0},     {"16384P", false, 0},
        {"inf", false, 0},       {".", false, 0},
        {"1..2", false, 0},      {"k", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t out = 42;
        EXPECT_EQ(str_parse_size_exact(c.text, &out), c.ok ? 0 : -1) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.want : 42u) << '"' << c.text << '"';
    }
    uint64_t out = 42;
    EXPECT_EQ(str_parse_size_exact(nullptr, &out), -1);
}

// The integer counterpart: the whole text is the number, or nothing is taken.
TEST(StrParseInt, ExactTakesWholeTextsOnly) {
    struct Case {
        const char *text;
        int base;
        bool ok;
        int64_t want;
    };
    const Case cases[] = {
        {"0", 10, true, 0},
        {"007", 10, true, 7},
        {"+3", 10, true, 3},
        {"-12", 10, true, -12},
        {"9223372036854775807", 10, true, INT64_MAX},
        {"-9223372036854775808", 10, true, INT64_MIN},
        {"9223372036854775808", 10, false, 0},
        {"abc", 10, false, 0},
        {"1x", 10, false, 0},
        {"1.0", 10, false, 0},
        {"", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"+", 10, false, 0},
        {"-", 10, false, 0},
        {"+-1", 10, false, 0},
        {"++1", 10, false, 0},
        {"1k", 10, false, 0},
        {"ff", 16, true, 0xff},
        {"1A0", 16, true, 0x1a0},
        {"0100", 16, true, 0x100},
        {"0x10", 16, false, 0},
        {"-1", 16, false, 0},
        {"+1", 16, false, 0},
        {"fg", 16, false, 0},
        {"", 16, false, 0},
        {"12", 8, false, 0},
    };
    LogCapture cap;
    for (const Case &c : cases) {
        int64_t out = 42;
        EXPECT_EQ(str_parse_int_exact(c.text, c.base, &out), c.ok ? 0 : -1) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.want : 42) << '"' << c.text << '"';
    }
    int64_t out = 42;
    EXPECT_EQ(str_parse_int_exact(nullptr, 10, &out), -1);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST(StrParseSize, NullAndLengthLimit) {
    EXPECT_EQ(str_parse_size(nullptr), 0u);
    std::string at_limit(255, '0');
    at_limit += "7";
    EXPECT_EQ(str_parse_size(at_limit.c_str()), 7u);
    std::string over(256, '0');
    over += "7";
    EXPECT_EQ(str_parse_size(over.c_str()), 0u);
    std::string big = "1" + std::string(255, '0');  // 1e255 within the limit
    EXPECT_EQ(str_parse_size(big.c_str()), kMax64);
}

TEST(StrParseSize, NeverLogs) {
    LogCapture cap;
    for (const char *t : {"", " 1", "1Q", "0x10", "1kBx", "1e400", "abc"}) str_parse_size(t);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST(StrParseSize, OtherTable) {
    const str_size_suffix tab[] = {{"s", 1}, {"m", 60}, {"h", 3600}, {"hd", 7}, {nullptr, 0}};
    EXPECT_EQ(str_parse_size_tab("2h", tab), 7200u);
    EXPECT_EQ(str_parse_size_tab("2hm", tab), 432000u);
    EXPECT_EQ(str_parse_size_tab("2hd", tab), 0u);  // "h" is tried first, then d matches nothing
    EXPECT_EQ(str_parse_size_tab("3", tab), 3u);
    EXPECT_EQ(str_parse_size_tab("3k", tab), 0u);
    EXPECT_EQ(str_parse_size_tab("3k", nullptr), 0u);
}

// One case of a validating parser: the expected value and, when it is rejected, the level and
// text of the line that says why (level 0: no line at all).
struct AtoCase {
    const char *text;
    int64_t want;
    uint32_t level;
    const char *line;
};

template <typename Fn>
void run_ato_cases(const char *name, Fn fn, std::initializer_list<AtoCase> cases) {
    for (const auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(static_cast<int64_t>(fn(c.text)), c.want) << name << " \"" << c.text << '"';
        if (c.level == 0) {
            EXPECT_TRUE(cap.lines().empty()) << name << " \"" << c.text << "\"\n" << cap.dump();
        } else {
            EXPECT_TRUE(cap.has(c.level, c.line)) << name << " \"" << c.text << "\"\n"
                                                  << cap.dump();
            // overflow lines carry the stack line
            if (c.level == LOG2_ERR) {
                EXPECT_GE(cap.lines().size(), 2u) << cap.dump();
            }
        }
    }
}

TEST(StrAtoi, Cases) {
    run_ato_cases("str_atoi", str_atoi,
                  {
                      {" 42 ", 42, 0, ""},
                      {"\t-17\n", -17, 0, ""},
                      {"+7", 7, 0, ""},
                      {"-0", 0, 0, ""},
                      {"000123", 123, 0, ""},
                      {"2147483647", 2147483647, 0, ""},
                      {"-2147483648", -2147483648LL, 0, ""},
                      {"+", 0, 0, ""},
                      {"-", 0, 0, ""},
                      {"2147483648", 0, LOG2_ERR, "overflow [2147483648]"},
                      {"-2147483649", 0, LOG2_ERR, "overflow [-2147483649]"},
                      {"99999999999999999999999", 0, LOG2_ERR, "overflow ["},
                      {"4a", 0, LOG2_WARN, "illegal char [4a]"},
                      {" 4 2 ", 0, LOG2_WARN, "illegal char [4 2]"},
                      {"--1", 0, LOG2_WARN, "illegal char [--1]"},
                      {"1-", 0, LOG2_WARN, "illegal char [1-]"},
                      {"0x10", 0, LOG2_WARN, "illegal char [0x10]"},
                      {"1.5", 0, LOG2_WARN, "illegal char [1.5]"},
                      {"\xd9\xa3", 0, LOG2_WARN, "illegal char ["},
                      {"", 0, LOG2_WARN, "null str []"},
                      {" \t ", 0, LOG2_WARN, "null str [ \t ]"},
                  });
}

TEST(StrAtoll, Cases) {
    run_ato_cases("str_atoll", str_atoll,
                  {
                      {"9223372036854775807", INT64_MAX, 0, ""},
                      {"-9223372036854775808", INT64_MIN, 0, ""},
                      {" -4294967296", -4294967296LL, 0, ""},
                      {"9223372036854775808", 0, LOG2_ERR, "overflow [9223372036854775808]"},
                      {"-9223372036854775809", 0, LOG2_ERR, "overflow [-9223372036854775809]"},
                      {"12 ab", 0, LOG2_WARN, "illegal char [12 ab]"},
                      {"", 0, LOG2_WARN, "null str []"},
                  });
}

TEST(StrAtoU, DecimalCases) {
    run_ato_cases("str_ato8u", str_ato8u,
                  {
                      {"255", 255, 0, ""},
                      {"00000000012", 12, 0, ""},
                      {"0000000000000000000000000", 0, 0, ""},
                      {"256", 0, LOG2_ERR, "overflow [256]"},
                      {"300", 0, LOG2_ERR, "overlimit [300]"},
                      {"1000", 0, LOG2_ERR, "overlimit [1000]"},
                      {"-1", 0, LOG2_WARN, "illegal char [-1]"},
                      {"+1", 0, LOG2_WARN, "illegal char [+1]"},
                      {"", 0, LOG2_WARN, "null str []"},
                  });
    run_ato_cases("str_ato16u", str_ato16u,
                  {
                      {"65535", 65535, 0, ""},
                      {"65536", 0, LOG2_ERR, "overflow [65536]"},
                      {"70000", 0, LOG2_ERR, "overlimit [70000]"},
                  });
    run_ato_cases("str_ato32u", str_ato32u,
                  {
                      {" 4294967295 ", 4294967295LL, 0, ""},
                      {"4294967296", 0, LOG2_ERR, "overflow [4294967296]"},
                      {"5000000000", 0, LOG2_ERR, "overlimit [5000000000]"},
                      {"ab", 0, LOG2_WARN, "illegal char [ab]"},
                  });
    LogCapture cap;
    EXPECT_EQ(str_ato64u("18446744073709551615"), kMax64);
    EXPECT_EQ(str_ato64u("000000000000000000000000000018446744073709551615"), kMax64);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
    EXPECT_EQ(str_ato64u("18446744073709551616"), 0u);
    EXPECT_TRUE(cap.has(LOG2_ERR, "overflow [18446744073709551616]")) << cap.dump();
    EXPECT_EQ(str_ato64u("20000000000000000000"), 0u);
    EXPECT_TRUE(cap.has(LOG2_ERR, "overlimit [20000000000000000000]")) << cap.dump();
    EXPECT_EQ(str_ato64u("100000000000000000000"), 0u);
    EXPECT_TRUE(cap.has(LOG2_ERR, "overlimit [100000000000000000000]")) << cap.dump();
}

TEST(StrAtoX, HexCases) {
    run_ato_cases("str_ato32x", str_ato32x,
                  {
                      {"Ab12", 43794, 0, ""},
                      {"000000001", 1, 0, ""},
                      {"ffffffff", 4294967295LL, 0, ""},
                      {"100000000", 0, LOG2_ERR, "overlimit [100000000]"},
                      {"ABCDEF123", 0, LOG2_ERR, "overlimit [abcdef123]"},  // lower-cased
                      {"0x1", 0, LOG2_WARN, "illegal char [0x1]"},
                      {"12g", 0, LOG2_WARN, "illegal char [12g]"},
                      {"", 0, LOG2_WARN, "null str []"},
                  });
    run_ato_cases("str_ato8x", str_ato8x,
                  {
                      {"fF", 255, 0, ""},
                      {"0000ff", 255, 0, ""},
                      {"100", 0, LOG2_ERR, "overlimit [100]"},
                  });
    run_ato_cases("str_ato16x", str_ato16x,
                  {
                      {"FFFF", 65535, 0, ""},
                      {"10000", 0, LOG2_ERR, "overlimit [10000]"},
                  });
    LogCapture cap;
    EXPECT_EQ(str_ato64x("FFFFFFFFFFFFFFFF"), kMax64);
    EXPECT_EQ(str_ato64x("0123456789abcdef"), 0x0123456789abcdefull);
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
    EXPECT_EQ(str_ato64x("10000000000000000"), 0u);
    EXPECT_TRUE(cap.has(LOG2_ERR, "overlimit [10000000000000000]")) << cap.dump();
}

TEST(StrAtoi, TextTooLongForTheWorkBufferIsRejected) {
    const std::string digits(5000, '1');
    LogCapture cap;
    EXPECT_EQ(str_atoi(digits.c_str()), 0);
    EXPECT_TRUE(cap.has(LOG2_WARN, "null str [")) << cap.lines().size();
    cap.clear();
    EXPECT_EQ(str_ato32u(digits.c_str()), 0u);
    EXPECT_TRUE(cap.has(LOG2_WARN, "null str [")) << cap.lines().size();
}

TEST(StrAtoDeathTest, NullTextIsAFatalStop) {
    EXPECT_DEATH(str_ato32u(nullptr), "s!=NULL");
    EXPECT_DEATH(str_ato8x(nullptr), "s!=NULL");
    EXPECT_DEATH(str_atoi(nullptr), "");
    EXPECT_DEATH(str_atoll(nullptr), "");
}

}  // namespace
