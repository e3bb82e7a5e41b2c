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
        // plain numbers
        {"0", 0},
        {"4096", 4096},
        {"007", 7},
        // one suffix, matched whole
        {"2M", 2097152},
        {"2MB", 2000000},
        {"2MD", 2000000},
        {"1kB", 1000},
        {"1KB", 1000},
        {"1K", 1024},
        {"1k", 1024},
        {"4w", 8},
        {"3c", 3},
        {"1GB", 1000000000},
        {"1TB", 1000000000000},
        {"1PB", 1000000000000000},
        // products through x, each factor with its own suffix
        {"2x3", 6},
        {"12x3", 36},
        {"1kx512", 524288},
        {"2bx3x4", 12288},
        {"1Mx1M", 1ull << 40},
        {"00x10", 0},
        {"3x0", 0},
        // exact in 64 bits: no value passes through a double
        {"9007199254740993", 9007199254740993ull},
        {"9223372036854775807", 9223372036854775807ull},
        {"18446744073709551615", kMax64},
        {"8191P", 8191ull << 50},
        {"4294967296x4294967295", 18446744069414584320ull},
        // stacked suffixes: dd refuses them, and each stack is a typo of some size
        {"1kb", 0},
        {"1kk", 0},
        {"1Mb", 0},
        {"1bk", 0},
        {"3bb", 0},
        {"1MM", 0},
        {"2bc", 0},
        // fractions, exponents and the forms of other parsers are no sizes
        {"1.5k", 0},
        {".5k", 0},
        {"2.0", 0},
        {"1e3", 0},
        {"1E3", 0},
        {"0x10", 0},
        {"0x10k", 0},
        {"1_000", 0},
        {"inf", 0},
        {"nan", 0},
        {"0x1p3", 0},
        {".", 0},
        {"e5", 0},
        {"x1", 0},
        {"1x", 0},
        {"1xx2", 0},
        {"2X3", 0},
        // rejected texts
        {"", 0},
        {" 5", 0},
        {"5 ", 0},
        {"7 k", 0},
        {"\t5", 0},
        {"+5", 0},
        {"-5", 0},
        {"1kBx", 0},
        {"1abc", 0},
        {"k", 0},
        {"kB", 0},
        // letters no row matches
        {"1Q", 0},
        {"1Ki", 0},
        {"1KiB", 0},
        {"1TD", 0},
        {"1PD", 0},
        {"1m", 0},
        {"1B", 0},
        // 2^64 and above saturate
        {"18446744073709551616", kMax64},
        {"99999999999999999999999", kMax64},
        {"16384P", kMax64},
        {"4294967296x4294967296", kMax64},
        {"1Tx1Tx1T", kMax64},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str_parse_size(c.text), c.want) << '"' << c.text << '"';
    }
}

// The exact form tells a text that is no size from a size too large for 64 bits, as dd tells
// "invalid number" from "Value too large for defined data type", and leaves out untouched.
TEST(StrParseSize, ExactTellsInvalidFromTooLarge) {
    struct Case {
        const char *text;
        int result;
        uint64_t want;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"00", 0, 0},
        {"6", 0, 6},
        {"2M", 0, 2u << 20},
        {"2x3", 0, 6},
        {"16383P", 0, 16383ull << 50},
        {"9223372036854775808", 0, 9223372036854775808ull},
        {"1M1", STR_SIZE_INVALID, 0},
        {"1.5", STR_SIZE_INVALID, 0},
        {"1.5k", STR_SIZE_INVALID, 0},
        {"1e3", STR_SIZE_INVALID, 0},
        {"1kb", STR_SIZE_INVALID, 0},
        {"1KiB", STR_SIZE_INVALID, 0},
        {"1Q", STR_SIZE_INVALID, 0},
        {"", STR_SIZE_INVALID, 0},
        {"5 ", STR_SIZE_INVALID, 0},
        {" 5", STR_SIZE_INVALID, 0},
        {"+2", STR_SIZE_INVALID, 0},
        {"-1", STR_SIZE_INVALID, 0},
        {"0x10", STR_SIZE_INVALID, 0},
        {"inf", STR_SIZE_INVALID, 0},
        {"k", STR_SIZE_INVALID, 0},
        // a typo after a product too large is still a typo
        {"99999999999999999999x1Q", STR_SIZE_INVALID, 0},
        {"18446744073709551616", STR_SIZE_TOO_LARGE, 0},
        {"1e19", STR_SIZE_INVALID, 0},
        {"16384P", STR_SIZE_TOO_LARGE, 0},
        {"8Px2048", STR_SIZE_TOO_LARGE, 0},
        {"4Gx4G", STR_SIZE_TOO_LARGE, 0},
    };
    for (const Case &c : cases) {
        uint64_t out = 42;
        EXPECT_EQ(str_parse_size_exact(c.text, &out), c.result) << '"' << c.text << '"';
        EXPECT_EQ(out, c.result == 0 ? c.want : 42u) << '"' << c.text << '"';
    }
    uint64_t out = 42;
    EXPECT_EQ(str_parse_size_exact(nullptr, &out), STR_SIZE_INVALID);
    EXPECT_EQ(out, 42u);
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
    std::string big = "1" + std::string(255, '0');  // 10^255 within the limit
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
    EXPECT_EQ(str_parse_size_tab("2hd", tab), 14u);  // names are matched whole
    EXPECT_EQ(str_parse_size_tab("2hm", tab), 0u);   // one suffix a factor
    EXPECT_EQ(str_parse_size_tab("2hx3m", tab), 1296000u);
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
