// Number literals, typed values and their conversions.
#include "libpal/value/value2.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/str_peer.h"

namespace {

using jt_test::LogCapture;

// Short names for the type codes keep each case row on one line.
constexpr int32_t kI32 = VALUE_TYPE_I32;
constexpr int32_t kU32 = VALUE_TYPE_U32;
constexpr int32_t kI64 = VALUE_TYPE_I64;
constexpr int32_t kU64 = VALUE_TYPE_U64;
constexpr int32_t kDbl = VALUE_TYPE_DOUBLE;

// Parses with reporting off, so a refused text logs nothing; ret receives the return code when
// asked for.
value2 parse(const std::string &text, int base, int *ret = nullptr) {
    value2 v{};
    const int r = str_parse_all_number_imp(&v, text.c_str(), base, 0);
    if (ret != nullptr) *ret = r;
    return v;
}

// The payload as the 64-bit pattern its type widens to, so one column compares every type.
uint64_t bits_of(const value2 &v) {
    // I32 goes through int64_t and is sign-extended, so -5 becomes 0xfffffffffffffffb; U32
    // zero-extends, a double gives its raw bits, and I64 and U64 both read u64.
    switch (v.type) {
        case VALUE_TYPE_I32:
            return static_cast<uint64_t>(int64_t{v.v.i32});
        case VALUE_TYPE_U32:
            return v.v.u32;
        case VALUE_TYPE_DOUBLE:
            return std::bit_cast<uint64_t>(v.v.d);
        default:
            return v.v.u64;
    }
}

struct IntCase {
    const char *text;
    int base;
    int32_t type;
    int64_t value;  // the payload widened (sign-extended for I32)
};

void expect_ints(std::span<const IntCase> cases) {
    for (const auto &c : cases) {
        // -9 is a return code none of these cases expect, so a ret left unwritten fails the check.
        int ret = -9;
        const value2 v = parse(c.text, c.base, &ret);
        EXPECT_EQ(ret, 0) << c.text;
        EXPECT_EQ(v.type, c.type) << c.text;
        EXPECT_EQ(bits_of(v), static_cast<uint64_t>(c.value)) << c.text;
    }
}

TEST(StrParseAllNumber, Integers) {
    // 999 zeros and a 7 make 1000 characters, accepted here; the error test refuses the
    // 1001-character text.
    const std::string thousand_digits = std::string(999, '0') + "7";
    // The ladder is I32 below 2^31, U32 up to 2^32 - 1, I64 below 2^63, then U64; for U64 rows
    // INT64_MIN is the pattern of 2^63 and -1 that of 2^64 - 1.
    const IntCase cases[] = {
        // the first type that holds the value
        {"42", 10, kI32, 42},
        {"2147483647", 10, kI32, 2147483647},
        {"2147483648", 10, kU32, 2147483648},
        {"4294967295", 10, kU32, 4294967295},
        {"4294967296", 10, kI64, 4294967296},
        {"9223372036854775807", 10, kI64, INT64_MAX},
        {"9223372036854775808", 10, kU64, INT64_MIN},
        {"0xffffffffffffffff", 0, kU64, -1},
        {"18446744073709551615", 10, kU64, -1},
        // prefixes with base 0, and prefixes switching a given base
        {"0x10", 0, kI32, 16},
        {"0X1f", 0, kI32, 31},
        {"16", 0, kI32, 16},
        {"010", 0, kI32, 8},
        {"0", 0, kI32, 0},
        {"0b101", 0, kI32, 5},
        {"0B11", 0, kI32, 3},
        {"0x10", 10, kI32, 16},
        {"0b101", 10, kI32, 5},
        {"010", 10, kI32, 10},
        {"ff", 16, kI32, 255},
        {"777", 8, kI32, 511},
        // base 16 reads "0b" as a number, not as the binary prefix
        {"0b1", 16, kI32, 0xb1},
        {"0B", 16, kI32, 0xb},
        // signs: negative values take the first signed type that holds them
        {"-5", 10, kI32, -5},
        {"+5", 10, kI32, 5},
        {"-0", 10, kI32, 0},
        {"-2147483648", 10, kI32, INT32_MIN},
        {"-2147483649", 10, kI64, -2147483649LL},
        {"-3000000000", 10, kI64, -3000000000LL},
        {"-9223372036854775808", 10, kI64, INT64_MIN},
        {"-0x10", 0, kI32, -16},
        {"-010", 0, kI32, -8},
        // white space around the number, and the first character that ends it
        {"  \t42\r\n", 10, kI32, 42},
        {"12x", 10, kI32, 12},
        {"12 34", 10, kI32, 12},
        {"7;", 10, kI32, 7},
        // no digits at all is 0
        {"", 10, kI32, 0},
        {"   ", 10, kI32, 0},
        {"-", 10, kI32, 0},
        {"x", 10, kI32, 0},
        {"0x", 0, kI32, 0},
        {".", 10, kI32, 0},
        // 1000 digits are accepted
        {thousand_digits.c_str(), 10, kI32, 7},
    };
    expect_ints(cases);
}

TEST(StrParseAllNumber, Suffixes) {
    // u picks U32 or U64, a single L changes nothing and LL picks a 64-bit type, in any order and
    // case; -3000000000u wraps to 2^32 - 3000000000 = 1294967296.
    const IntCase cases[] = {
        {"42u", 10, kU32, 42},
        {"42U", 10, kU32, 42},
        {"42L", 10, kI32, 42},
        {"42l", 10, kI32, 42},
        {"42LL", 10, kI64, 42},
        {"42UL", 10, kU32, 42},
        {"42LU", 10, kU32, 42},
        {"42ULL", 10, kU64, 42},
        {"42LLU", 10, kU64, 42},
        {"42LuL", 10, kU64, 42},
        {"42llu", 10, kU64, 42},
        {"4294967295LL", 10, kU64, 4294967295},
        {"4294967296u", 10, kU64, 4294967296},
        {"0xffu", 0, kU32, 255},
        {"0x7fffffffffffffffLL", 0, kI64, INT64_MAX},
        // with "u" a minus wraps modulo the width, as in C
        {"-5u", 10, kU32, 4294967291},
        {"-3000000000u", 10, kU32, 1294967296},
        {"-5ULL", 10, kU64, -5},
        {"-18446744073709551615u", 10, kU64, 1},
        // without it the value stays signed; two "l" make it 64-bit
        {"-5LL", 10, kI64, -5},
        {"-2147483648L", 10, kI32, INT32_MIN},
        // after the suffix the number has ended
        {"42uX", 10, kU32, 42},
    };
    expect_ints(cases);
}

struct DoubleCase {
    const char *text;
    int base;
    double value;
};

TEST(StrParseAllNumber, Doubles) {
    // The last rows pin rounding at the bottom: 0x1.8p-1075 is 0.75 of the smallest subnormal
    // 2^-1074 and rounds up to it, while 0x1p-1075 is exactly half and rounds to even, 0.
    const DoubleCase cases[] = {
        {"1e3", 10, 1000.0},
        {"1E3", 10, 1000.0},
        {"1.5", 10, 1.5},
        {".5", 10, 0.5},
        {"5.", 10, 5.0},
        {"2.5e-3", 10, 0.0025},
        {"1e+2", 10, 100.0},
        {"-1.5", 10, -1.5},
        {"1.5L", 10, 1.5},
        // a leading 0 before '.', 'e' or 'E' is a decimal number, not octal
        {"0.5", 0, 0.5},
        {"0e3", 0, 0.0},
        {"0E3", 0, 0.0},
        {"00.25", 0, 0.25},
        {"09.5", 0, 9.5},
        {"0.5", 10, 0.5},
        // hexadecimal and binary doubles
        {"0x1.8p1", 0, 3.0},
        {"0x1.8p1", 10, 3.0},
        {"0X1P-2", 0, 0.25},
        {"0x.8p0", 0, 0.5},
        {"-0x1p4", 0, -16.0},
        {"0b1.1p1", 0, 3.0},
        {"0b101p-1", 0, 2.5},
        {"1.8p1", 16, 3.0},
        // exponents beyond any double saturate instead of overflowing
        {"1e99999999999999999999999", 10, HUGE_VAL},
        {"1e-99999999999999999999999", 10, 0.0},
        {"0x1p99999999999999999999999", 0, HUGE_VAL},
        {"0x1p-99999999999999999999999", 0, 0.0},
        {"1e400", 10, HUGE_VAL},
        {"0x1p1024", 0, HUGE_VAL},
        // the smallest subnormal, and one that rounds to it
        {"0x1p-1074", 0, 4.9406564584124654e-324},
        {"0x1.8p-1075", 0, 4.9406564584124654e-324},
        {"0x1p-1075", 0, 0.0},
    };
    for (const auto &c : cases) {
        int ret = -9;
        const value2 v = parse(c.text, c.base, &ret);
        EXPECT_EQ(ret, 0) << c.text;
        EXPECT_EQ(v.type, kDbl) << c.text;
        // Bits are compared, not values, so a result one unit off or a zero with the wrong sign
        // fails.
        EXPECT_EQ(std::bit_cast<uint64_t>(v.v.d), std::bit_cast<uint64_t>(c.value))
            << c.text << " gave " << v.v.d;
    }
    // A negative zero keeps its sign.
    EXPECT_TRUE(std::signbit(parse("-0.0", 10).v.d));
}

struct ErrCase {
    const char *text;
    int base;
    const char *message;  // null: refused without a message
};

TEST(StrParseAllNumber, ErrorsGiveU64ZeroAndAreLoggedOnlyWhenReported) {
    // 1001 characters, one past the 1000 the integer test accepts; the fraction text below is
    // 1002.
    const std::string long_digits = std::string(1000, '0') + "1";
    const std::string long_frac = "0." + std::string(1000, '5');
    // Under base 0 "08" is octal and 8 no octal digit; "0x1.8" and "0b1.1" lack the p exponent
    // their doubles need; a third l, a second u or u on a double are refused without a message.
    const ErrCase cases[] = {
        {"12a", 10, "[12a] invalid digit\n"},
        {"1.5f", 10, "[1.5f] invalid digit\n"},
        {"08", 0, "[08] invalid digit\n"},
        {"019", 8, "[019] invalid digit\n"},
        {"0b102", 0, "[0b102] invalid digit\n"},
        {"0b1e", 0, "[0b1e] invalid digit\n"},
        {"1e", 10, "[1e] exponent digits\n"},
        {"1e+", 10, "[1e+] exponent digits\n"},
        {"0x1p", 0, "[0x1p] exponent digits\n"},
        {"0x1.8", 0, "[0x1.8] exponent\n"},
        {"0b1.1", 0, "[0b1.1] exponent\n"},
        {"18446744073709551616", 10, "[18446744073709551616] integer constant overflow"},
        {"0x10000000000000000", 0, "[0x10000000000000000] integer constant overflow"},
        {"-9223372036854775809", 10, "[-9223372036854775809] integer constant overflow"},
        {"-18446744073709551615", 10, "[-18446744073709551615] integer constant overflow"},
        {long_digits.c_str(), 10, "] number too long\n"},
        {long_frac.c_str(), 10, "] number too long\n"},
        {"42LLL", 10, nullptr},
        {"42uu", 10, nullptr},
        {"42ulul", 10, nullptr},
        {"1.5u", 10, nullptr},
    };
    for (const auto &c : cases) {
        // Each text is parsed with reporting off and on; the result must not change, only the log.
        for (int report : {0, 1}) {
            LogCapture log;
            // Preset to I32 and 77 so the check sees a failure overwrite both with U64 and 0.
            value2 v{kI32, {}};
            v.v.u64 = 77;
            EXPECT_EQ(str_parse_all_number_imp(&v, c.text, c.base, report), -1) << c.text;
            EXPECT_EQ(v.type, kU64) << c.text;
            EXPECT_EQ(v.v.u64, 0u) << c.text;
            if (report == 0 || c.message == nullptr) {
                EXPECT_TRUE(log.lines().empty()) << c.text << log.dump();
            } else {
                EXPECT_TRUE(log.has(LOG2_ERR, c.message)) << c.text << log.dump();
                // the stack line follows the message
                EXPECT_EQ(log.lines().size(), 2u) << c.text << log.dump();
            }
        }
    }
}

TEST(StrParseAllNumber, BadArgumentsAreRefused) {
    LogCapture log;
    value2 v{};
    EXPECT_EQ(str_parse_all_number_imp(&v, nullptr, 10, 0), -1);
    // Even when refused for a null text, the output is set to U64.
    EXPECT_EQ(v.type, kU64);
    EXPECT_EQ(str_parse_all_number_imp(&v, "5", 1, 0), -1);
    EXPECT_EQ(str_parse_all_number_imp(&v, "5", 17, 0), -1);
    EXPECT_EQ(str_parse_all_number_imp(nullptr, "5", 10, 0), -1);
    // Each refused call logs one chk_assert line although reporting is off.
    EXPECT_EQ(log.count(LOG2_ERR, "chk_assert failed"), 4) << log.dump();
}

// Deterministic random literals compared with the C library's conversions.
class NumberDifferential : public ::testing::Test {
  protected:
    // A fixed seed gives the same literals on every run, so a failing literal from the message can
    // be replayed.
    std::mt19937_64 rng{20251127};

    // Picks a width of 0 to 64 bits, then keeps that many top bits of a new draw, so each
    // magnitude is about as likely; width 5 gives a value below 32.
    uint64_t random_u64() {
        // spread over every magnitude, not only near 2^64
        const int bits = static_cast<int>(rng() % 65);
        // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
        return bits == 0 ? 0 : rng() >> (64 - bits);
    }
    std::string random_digits(size_t n, const char *alphabet) {
        std::string s;
        const size_t k = strlen(alphabet);
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
        return s;
    }
};

// The type the parser must choose for a non-negative value, the same ladder as the Integers table.
int32_t expected_type(uint64_t v) {
    if (v < (uint64_t{1} << 31)) return kI32;
    if (v <= UINT32_MAX) return kU32;
    if (v < (uint64_t{1} << 63)) return kI64;
    return kU64;
}

TEST_F(NumberDifferential, UnsignedIntegersMatchStrtoull) {
    char buf[80];
    for (int i = 0; i < 3000; ++i) {
        const uint64_t x = random_u64();
        // Decimal, 0x hexadecimal and leading-0 octal in turn; x = 0 in octal prints as "00".
        const char *fmt = i % 3 == 0 ? "%" PRIu64 : i % 3 == 1 ? "0x%" PRIx64 : "0%" PRIo64;
        snprintf(buf, sizeof(buf), fmt, x);
        // Every seventh text is upper-cased, which only touches the x of 0x and the hexadecimal
        // digits.
        if (i % 7 == 0) {
            for (char *p = buf; *p != '\0'; ++p) *p = static_cast<char>(toupper(*p));
        }
        const value2 v = parse(buf, 0);
        ASSERT_EQ(bits_of(v), strtoull(buf, nullptr, 0)) << buf;
        ASSERT_EQ(v.type, expected_type(x)) << buf;
        // the same digits in an explicit base
        if (i % 3 == 1) {
            // buf + 2 drops the 0x or 0X, so hex_num_text_to_u64 gets the digits alone.
            ASSERT_EQ(hex_num_text_to_u64(buf + 2), strtoull(buf + 2, nullptr, 16)) << buf;
        }
        // Only decimal text is checked here, since num_text_to_u64 reads "010" as 10, not as
        // octal.
        if (i % 3 == 0) {
            ASSERT_EQ(num_text_to_u64(buf), x) << buf;
        }
    }
}

TEST_F(NumberDifferential, BinaryIntegersMatchTheirValue) {
    for (int i = 0; i < 500; ++i) {
        const uint64_t x = random_u64();
        std::string text = "0b";
        // Starts at the highest set bit, so there are no leading zeros: x = 5 has 61 leading zeros
        // and gives 0b101, and x = 0 gives 0b0.
        for (int b = 63 - (x == 0 ? 63 : std::countl_zero(x)); b >= 0; --b) {
            text += ((x >> b) & 1) != 0 ? '1' : '0';
        }
        const value2 v = parse(text, 0);
        ASSERT_EQ(bits_of(v), x) << text;
        ASSERT_EQ(v.type, expected_type(x)) << text;
    }
}

TEST_F(NumberDifferential, NegativeIntegersMatchStrtoll) {
    char buf[80];
    for (int i = 0; i < 2000; ++i) {
        // A shift of 0 or 1 leaves some magnitudes above 2^63 and moves others into int64's range.
        const uint64_t mag = random_u64() >> (rng() % 2);
        snprintf(buf, sizeof(buf), "-%" PRIu64, mag);
        // Cleared so ERANGE can only come from this strtoll.
        errno = 0;
        const long long want = strtoll(buf, nullptr, 10);
        // strtoll reports ERANGE for magnitudes beyond 2^63; the parser must refuse exactly those
        // texts.
        const bool range = errno == ERANGE;
        int ret = 0;
        const value2 v = parse(buf, 10, &ret);
        if (range) {
            ASSERT_EQ(ret, -1) << buf;
            continue;
        }
        ASSERT_EQ(ret, 0) << buf;
        ASSERT_EQ(value2_get_i64(&v), want) << buf;
        // want is at most 0, so only the lower bound INT32_MIN decides between I32 and I64.
        ASSERT_EQ(v.type, want >= INT32_MIN ? kI32 : kI64) << buf;
        ASSERT_EQ(num_text_to_i64(buf), want) << buf;
        // with "u" the C library's unsigned negation
        const std::string with_u = std::string(buf) + "u";
        const value2 u = parse(with_u, 10);
        const uint64_t wrapped = strtoull(buf, nullptr, 10);
        // strtoull negates modulo 2^64; a magnitude that fits 32 bits is U32 after u, so only the
        // low 32 bits count: -5u gives 4294967291.
        ASSERT_EQ(value2_get_u64(&u), mag <= UINT32_MAX ? wrapped & UINT32_MAX : wrapped) << with_u;
    }
}

TEST_F(NumberDifferential, OverflowMatchesStrtoullRange) {
    char buf[80];
    for (int i = 0; i < 1000; ++i) {
        // 19 to 21 digits straddle 2^64
        const std::string digits = "1" + random_digits(18 + rng() % 3, "0123456789");
        snprintf(buf, sizeof(buf), "%s", digits.c_str());
        errno = 0;
        const unsigned long long want = strtoull(buf, nullptr, 10);
        const bool range = errno == ERANGE;
        int ret = 0;
        const value2 v = parse(buf, 10, &ret);
        // 2^64 has 20 digits: 19 digits never overflow, 21 always do, and 20 depend on the digits;
        // the parser must refuse exactly when strtoull reports ERANGE.
        ASSERT_EQ(ret, range ? -1 : 0) << buf;
        if (!range) {
            ASSERT_EQ(bits_of(v), want) << buf;
        }
    }
}

TEST_F(NumberDifferential, DecimalDoublesMatchStrtod) {
    for (int i = 0; i < 3000; ++i) {
        // 0 to 19 integer digits, three times in four a fraction, and a 1 added if no digit came
        // out at all.
        std::string text = random_digits(rng() % 20, "0123456789");
        if (rng() % 4 != 0) text += "." + random_digits(rng() % 20, "0123456789");
        if (text.find_first_of("0123456789") == std::string::npos) text += "1";
        // A text without a point always gets an exponent, so every literal is a double; -350..349
        // reaches past the largest double and into the subnormals.
        if (text.find('.') == std::string::npos || rng() % 2 == 0) {
            const int e = static_cast<int>(rng() % 700) - 350;
            text += (rng() % 2 != 0 ? "e" : "E") + std::to_string(e);
        }
        if (rng() % 5 == 0) text = "-" + text;
        const double want = strtod(text.c_str(), nullptr);
        int ret = 0;
        const value2 v = parse(text, 10, &ret);
        ASSERT_EQ(ret, 0) << text;
        ASSERT_EQ(v.type, kDbl) << text;
        // The parser and num_text_to_double must both give strtod's bits exactly.
        ASSERT_EQ(std::bit_cast<uint64_t>(v.v.d), std::bit_cast<uint64_t>(want)) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(num_text_to_double(text.c_str())),
                  std::bit_cast<uint64_t>(want))
            << text;
    }
}

// Hexadecimal doubles against strtod and Python's float.fromhex: long mantissas (rounding
// with bits beyond 64), ties, subnormals and overflow.
TEST_F(NumberDifferential, HexDoublesMatchStrtodAndFloatFromhex) {
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i) {
        // Up to 20 hexadecimal digits before the point, so mantissas can run to 80 bits and need
        // rounding beyond one 64-bit word.
        std::string text = "0x" + random_digits(1 + rng() % 20, "0123456789abcdefABCDEF");
        if (rng() % 2 != 0) text += "." + random_digits(rng() % 20, "0123456789abcdef");
        // exponents reaching into the subnormal range and beyond the largest double
        const int e = static_cast<int>(rng() % 2300) - 1150;
        text += "p" + std::to_string(e);
        if (rng() % 5 == 0) text = "-" + text;
        texts.push_back(text);
    }
    // exact ties at the last bit of a normal and of a subnormal result
    texts.push_back("0x1.00000000000008p0");
    texts.push_back("0x1.00000000000018p0");
    // A set bit far past the halfway point makes it round up.
    texts.push_back("0x1.000000000000080000000001p0");
    // Subnormal ties: 2^-1075 is half the smallest subnormal and rounds to 0, and 3·2^-1075 rounds
    // to 2^-1073.
    texts.push_back("0x0.00000000000008p-1022");
    texts.push_back("0x0.00000000000018p-1022");
    // Halfway between the largest double and 2^1024; rounding to even overflows to infinity, so
    // overflows reaches at least 1 whatever the random texts give.
    texts.push_back("0x1.fffffffffffff8p1023");
    // Just short of halfway, so the largest double.
    texts.push_back("0x1.fffffffffffff7ffffp1023");

    // One fromhex question per text; the answers come back in the same order, one per question.
    std::vector<jt_test::PeerQuestion> questions;
    for (const auto &t : texts) questions.push_back({"fromhex", {t}});
    const std::vector<std::string> py = jt_test::ask_python_peer(questions);
    ASSERT_EQ(py.size(), texts.size());
    int overflows = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &t = texts[i];
        const double want = strtod(t.c_str(), nullptr);
        int ret = 0;
        const value2 v = parse(t, 0, &ret);
        ASSERT_EQ(ret, 0) << t;
        ASSERT_EQ(v.type, kDbl) << t;
        const uint64_t got = std::bit_cast<uint64_t>(v.v.d);
        ASSERT_EQ(got, std::bit_cast<uint64_t>(want)) << t;
        // When strtod overflows to infinity, the peer's answer must be ERR.
        if (std::isinf(want)) {
            // Python refuses what does not fit a double
            EXPECT_EQ(py[i], "ERR") << t;
            ++overflows;
            continue;
        }
        char hex[17];
        // 16 lowercase hexadecimal digits plus the terminator, the form the peer's answers are
        // compared in.
        snprintf(hex, sizeof(hex), "%016" PRIx64, got);
        ASSERT_EQ(py[i], hex) << t;
    }
    EXPECT_GT(overflows, 0);
}

TEST(Value2, ConversionsOfEachType) {
    value2 v{};
    v.type = kI32;
    v.v.i32 = -7;
    // -7 widens with its sign, 2^64 - 7 as u64.
    EXPECT_EQ(value2_get_u64(&v), static_cast<uint64_t>(-7));
    EXPECT_EQ(value2_get_i64(&v), -7);
    EXPECT_EQ(value2_get_double(&v), -7.0);
    v.type = kU32;
    v.v.u32 = 4000000000u;
    EXPECT_EQ(value2_get_i64(&v), 4000000000LL);
    v.type = kU64;
    v.v.u64 = UINT64_MAX;
    // The bits stay, so i64 reads -1, while the double rounds to 2^64.
    EXPECT_EQ(value2_get_i64(&v), -1);
    EXPECT_EQ(value2_get_double(&v), 18446744073709551616.0);

    struct DCase {
        double d;
        uint64_t u;
        int64_t i;
    };
    // Doubles truncate toward zero and NaN gives 0; the u64 of a negative double follows the
    // signed result, so -2.9 gives 2^64 - 2, and 2^63 fits u64 but not i64.
    const DCase dcases[] = {
        {2.9, 2, 2},
        {-2.9, static_cast<uint64_t>(-2), -2},
        {0.0, 0, 0},
        // beyond the range: the nearest limit, not undefined behaviour
        {1e30, UINT64_MAX, INT64_MAX},
        {-1e30, static_cast<uint64_t>(INT64_MIN), INT64_MIN},
        {HUGE_VAL, UINT64_MAX, INT64_MAX},
        {std::nan(""), 0, 0},
        {9223372036854775808.0, uint64_t{1} << 63, INT64_MAX},
    };
    for (const auto &c : dcases) {
        v.type = kDbl;
        v.v.d = c.d;
        EXPECT_EQ(value2_get_u64(&v), c.u) << c.d;
        EXPECT_EQ(value2_get_i64(&v), c.i) << c.d;
    }
}

TEST(Value2, UnsupportedTypesAreLoggedAndGiveMinusOne) {
    // All four calls refuse each of these types and each refusal logs one line.
    for (int32_t type : {VALUE_TYPE_U8, VALUE_TYPE_STRING, 99}) {
        value2 v{type, {}};
        LogCapture log;
        EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
        EXPECT_EQ(value2_get_i64(&v), -1);
        EXPECT_EQ(value2_get_double(&v), -1.0);
        EXPECT_EQ(value2_minus(&v), -1);
        EXPECT_EQ(log.count(LOG2_ERR, "unsupport type=" + std::to_string(type) + "\n"), 4)
            << log.dump();
    }
}

TEST(Value2, MinusNegatesAndTellsTheOldSign) {
    struct Case {
        int32_t type;
        uint64_t before;
        uint64_t after;
        // 0 when the old value was not negative, -2 when it was.
        int ret;
    };
    const Case cases[] = {
        {kI32, 5, static_cast<uint64_t>(static_cast<uint32_t>(-5)), 0},
        {kI32, static_cast<uint32_t>(-5), 5, -2},
        // the most negative value has no positive twin: it stays as it is, without overflow
        {kI32, 0x80000000u, 0x80000000u, -2},
        {kU32, 5, 0xfffffffbu, 0},
        {kI64, static_cast<uint64_t>(-9), 9, -2},
        {kI64, uint64_t{1} << 63, uint64_t{1} << 63, -2},
        {kU64, 1, UINT64_MAX, 0},
    };
    for (const auto &c : cases) {
        value2 v{c.type, {}};
        v.v.u64 = c.before;
        EXPECT_EQ(value2_minus(&v), c.ret) << c.type << " " << c.before;
        // 32-bit types are compared on their low 32 bits only.
        const uint64_t mask = c.type == kI32 || c.type == kU32 ? 0xffffffffu : UINT64_MAX;
        EXPECT_EQ(v.v.u64 & mask, c.after) << c.type << " " << c.before;
    }
    value2 d{kDbl, {}};
    d.v.d = -2.5;
    // A double flips sign both ways, and ret tells the sign it had: -2 from -2.5, 0 from 2.5.
    EXPECT_EQ(value2_minus(&d), -2);
    EXPECT_EQ(d.v.d, 2.5);
    EXPECT_EQ(value2_minus(&d), 0);
    EXPECT_EQ(d.v.d, -2.5);
}

TEST(Value2, IntegerTextForms) {
    value2 held{VALUE_TYPE_INT, {}};
    // The spaces around the number are skipped.
    EXPECT_EQ(value2_set_str(&held, " -42 "), 0);
    EXPECT_EQ(held.v.i32, -42);
    char out[16];
    EXPECT_EQ(value2_get_str(&held, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "-42");

    int32_t target = 0;
    value2 ptr{VALUE_TYPE_INT_PTR, {}};
    // INT_PTR reads and writes through pi32, so the text lands in target.
    ptr.v.pi32 = &target;
    EXPECT_EQ(value2_set_str(&ptr, "2147483647"), 0);
    EXPECT_EQ(target, INT32_MAX);
    EXPECT_EQ(value2_get_str(&ptr, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2147483647");

    LogCapture log;
    // a text that does not fit is not cut to another number
    char small[3];
    // "-42" needs four bytes with its terminator, one more than small holds, so the call fails and
    // leaves an empty string.
    EXPECT_EQ(value2_get_str(&held, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    value2 other{kI32, {}};
    EXPECT_EQ(value2_set_str(&other, "1"), -1);
    EXPECT_EQ(value2_get_str(&other, out, sizeof(out)), -1);
    // The plain I32 value has no text form: set and get both refuse it and log one line each.
    EXPECT_EQ(log.count(LOG2_ERR, "unsupport type=8\n"), 2) << log.dump();
}

TEST(Value2, OneCallConversions) {
    EXPECT_EQ(num_text_to_u64("42"), 42u);
    EXPECT_EQ(num_text_to_u64("010"), 10u);
    EXPECT_EQ(num_text_to_u64("0x10"), 16u);
    // 2.9 truncates to 2, and "12a" fails and yields 0.
    EXPECT_EQ(num_text_to_u64("2.9"), 2u);
    EXPECT_EQ(num_text_to_u64("12a"), 0u);
    EXPECT_EQ(num_text_to_i64("-3000000000"), -3000000000LL);
    EXPECT_EQ(num_text_to_double("1e3"), 1000.0);
    EXPECT_EQ(num_text_to_double("7"), 7.0);
    EXPECT_EQ(hex_num_text_to_u64("ff"), 255u);
    EXPECT_EQ(hex_num_text_to_u64("0x1F"), 31u);
    // "0b" is read as two hexadecimal digits, 11; seventeen f's overflow 64 bits and give 0.
    EXPECT_EQ(hex_num_text_to_u64("0b"), 11u);
    EXPECT_EQ(hex_num_text_to_u64("fffffffffffffffff"), 0u);
}

}  // namespace
