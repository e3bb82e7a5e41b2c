// Typed values, their conversions, and the parser of number literals.
#include "libpal/value/value2.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// The most mantissa digits, integer and fraction together, that scan accepts before it fails with
// too_long; it also sizes the text buffer of decimal_double.
constexpr size_t k_max_digits = 1000;
// Exponents saturate here while their digits are read: far beyond the range of a double even
// after 1000 mantissa digits shift it, so the result is the same as with the exact exponent.
constexpr int64_t k_exp_cap = 1000000;

// Outcome of scanning or building a value: none is success, quiet fails without a message (a third
// 'l', a second 'u', or 'u' on a double), and every other kind is logged when the caller asks for
// reports.
enum class num_err { none, quiet, invalid_digit, too_long, exp_digits, exponent, overflow };

// The message of an error that is reported; null for those that are not.
constexpr const char *err_format(num_err e) {
    switch (e) {
        case num_err::invalid_digit:
            return "[%s] invalid digit\n";
        case num_err::too_long:
            return "[%s] number too long\n";
        case num_err::exp_digits:
            return "[%s] exponent digits\n";
        case num_err::exponent:
            return "[%s] exponent\n";
        case num_err::overflow:
            return "[%s] integer constant overflow";
        case num_err::none:
        case num_err::quiet:
            break;
    }
    return nullptr;
}

// Logs e's message with the caller's untrimmed text and dumps the call stack; none and quiet print
// nothing.
void report_err(num_err e, const char *text) {
    const char *format = err_format(e);
    if (format == nullptr) return;
    PL_LOG(LOG2_ERR, "pal", format, text);
    pl_dump_stack();
}

// Value of a hexadecimal digit in either case, -1 for any other character; scan uses it in every
// base and compares the value with the base.
constexpr int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// ASCII-only lowering, independent of the locale, so prefixes, exponents and suffixes match in
// either case.
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty or all-space text gives an empty view, which scan and make_value turn into the integer
// 0.
std::string_view trimmed(const char *text) {
    std::string_view s(text);
    while (!s.empty() && str_is_space_chr(s.front()) != 0) s.remove_prefix(1);
    while (!s.empty() && str_is_space_chr(s.back()) != 0) s.remove_suffix(1);
    return s;
}

// The parts of a literal, as scanned.
struct literal {
    int base = 10;
    bool neg = false;
    // Views into the trimmed text: digits only, without sign, prefix or '.', valid only while the
    // caller's text lives.
    std::string_view int_digits;
    std::string_view frac_digits;
    bool has_frac = false;
    bool is_double = false;
    int64_t exp = 0;  // saturated at k_exp_cap either way
    // Counts of 'l' and 'u' suffix letters, in any case and order; make_value acts on n_l == 2 and
    // n_u > 0.
    int n_l = 0;
    int n_u = 0;
};

// A leading 0 means octal, unless the digits run into a fraction or exponent: "0.5", "0e3"
// and "09.5" are decimal numbers.
int zero_base(std::string_view s, size_t i) {
    // Examples: "012" gives 8; "0.5" and "09.5" give 10; "09" gives 8 and then fails in scan on
    // the digit 9; a first character other than '0' gives 10.
    if (i >= s.size() || s[i] != '0') return 10;
    while (i < s.size() && is_digit(s[i])) ++i;
    const char c = i < s.size() ? s[i] : '\0';
    return c == '.' || c == 'e' || c == 'E' ? 10 : 8;
}

// Reads sign, prefix, integer digits, fraction, exponent and suffix letters into lit in that
// order, checking each digit against the base without converting anything; base 0 means the prefix
// or a leading 0 decides.
num_err scan(std::string_view s, int base, literal *lit) {
    const size_t n = s.size();
    auto at = [&](size_t k) { return k < n ? s[k] : '\0'; };
    size_t i = 0;
    if (at(i) == '-' || at(i) == '+') {
        lit->neg = at(i) == '-';
        ++i;
    }
    // A "0x" prefix wins over any base the caller gave: "0x1F" with base 10 is still 31, and "0b"
    // likewise switches bases 8 and 10 to binary.
    if (at(i) == '0' && lower(at(i + 1)) == 'x') {
        base = 16;
        i += 2;
    } else if (at(i) == '0' && lower(at(i + 1)) == 'b' && base != 16) {
        // In base 16 "0b" is a number (0xb...), not a prefix.
        base = 2;
        i += 2;
    } else if (base == 0) {
        base = zero_base(s, i);
    }
    lit->base = base;
    const bool dec = base == 10;
    const bool pow2 = base == 16 || base == 2;

    // Hexadecimal letters are digits of every base; one not below the base is an error,
    // except 'e', which starts a decimal exponent.
    auto digits = [&](size_t *k) {
        for (; *k < n; ++*k) {
            const char c = s[*k];
            const int d = hex_val(c);
            // In base 10 a letter such as 'f' is an invalid digit, while 'e' stops the loop; in
            // base 16 'e' is the digit 14.
            if (d < 0 || (dec && lower(c) == 'e')) break;
            if (d >= base) return num_err::invalid_digit;
        }
        return num_err::none;
    };
    const size_t int_start = i;
    if (const num_err e = digits(&i); e != num_err::none) return e;
    lit->int_digits = s.substr(int_start, i - int_start);
    // Bases other than 10, 16 and 2 take no fraction: in base 8 the '.' just stops the digits.
    if ((dec || pow2) && at(i) == '.') {
        size_t j = i + 1;
        if (const num_err e = digits(&j); e != num_err::none) return e;
        // A '.' with no digit on either side ends the number instead.
        if (!lit->int_digits.empty() || j > i + 1) {
            // Examples: "5." gives an empty fraction and ".5" an empty integer part, both doubles;
            // a lone "." has no digits and is no fraction.
            lit->frac_digits = s.substr(i + 1, j - i - 1);
            lit->has_frac = true;
            i = j;
        }
    }
    const size_t n_digits = lit->int_digits.size() + lit->frac_digits.size();
    // Checked before the exponent, so an over-long mantissa fails even when its exponent would be
    // malformed too.
    if (n_digits > k_max_digits) return num_err::too_long;

    const char ec = lower(at(i));
    // An exponent needs at least one mantissa digit; for hex and binary 'p' counts powers of two:
    // "0x1p4" is 16.
    if (n_digits > 0 && ((dec && ec == 'e') || (pow2 && ec == 'p'))) {
        ++i;
        bool exp_neg = false;
        if (at(i) == '+' || at(i) == '-') {
            exp_neg = at(i) == '-';
            ++i;
        }
        // "1e" and "1e+" have no exponent digits and fail here.
        if (!is_digit(at(i))) return num_err::exp_digits;
        int64_t e = 0;
        // Saturation keeps the arithmetic in range: "1e99999999" stores exp 1000000.
        for (; is_digit(at(i)); ++i) e = std::min(e * 10 + (at(i) - '0'), k_exp_cap);
        lit->exp = exp_neg ? -e : e;
        lit->is_double = true;
    } else if (lit->has_frac) {
        // "0x1.8" fails with exponent, while "0x1.8p0" gives 1.5.
        if (pow2) return num_err::exponent;
        lit->is_double = true;
    }

    // Suffixes such as "u", "ul", "llu" pass; 'l' after a double is accepted and has no effect.
    for (;; ++i) {
        const char c = lower(at(i));
        if (c == 'l') {
            if (++lit->n_l == 3) return num_err::quiet;
        } else if (c == 'u') {
            if (++lit->n_u == 2 || lit->is_double) return num_err::quiet;
        } else {
            break;
        }
    }
    return num_err::none;
}

// A decimal double through the system's conversion (C locale), which rounds correctly.
double decimal_double(const literal &lit) {
    // Room for up to k_max_digits digits, the '.', the 'e', a saturated exponent of at most eight
    // characters and the terminator.
    char buf[k_max_digits + 32];
    char *p = buf;
    memcpy(p, lit.int_digits.data(), lit.int_digits.size());
    p += lit.int_digits.size();
    if (!lit.frac_digits.empty()) {
        *p++ = '.';
        memcpy(p, lit.frac_digits.data(), lit.frac_digits.size());
        p += lit.frac_digits.size();
    }
    *p++ = 'e';
    // The end pointer excludes the last byte, which stays for the terminator.
    p = std::to_chars(p, buf + sizeof(buf) - 1, lit.exp).ptr;
    *p = '\0';
    return str_strtod_c(buf, nullptr);
}

// A hexadecimal or binary double: the mantissa digits scaled by a power of two, rounded once
// to nearest-even (also into the subnormal range) and built with ldexp.
double pow2_double(const literal &lit) {
    // Each digit adds bits bits; while m is below room it can still take one more digit without
    // losing its top bits, e.g. room is 2^60 for hex.
    const int bits = lit.base == 16 ? 4 : 1;
    const uint64_t room = uint64_t{1} << (64 - bits);
    uint64_t m = 0;
    bool sticky = false;  // a non-zero digit beyond the 64 bits of m
    int64_t dropped = 0;
    auto take = [&](char c) {
        const auto d = static_cast<uint64_t>(hex_val(c));
        if (m < room) {
            m = (m << bits) | d;
        } else {
            // Digits past 64 bits only count in dropped for the exponent and, when non-zero, set
            // sticky so a tie rounds correctly.
            sticky |= d != 0;
            ++dropped;
        }
    };
    for (char c : lit.int_digits) take(c);
    for (char c : lit.frac_digits) take(c);
    if (m == 0) return 0.0;

    // Each dropped digit multiplies by 2^bits and each fraction digit divides by it: "0x1.8p0" has
    // m = 24 and e2 = 0 + 4*(0 - 1) = -4, and 24 * 2^-4 = 1.5.
    int64_t e2 = lit.exp + bits * (dropped - static_cast<int64_t>(lit.frac_digits.size()));
    // After the shift the leading bit is bit 63, so the value is m * 2^e2 with m in [2^63, 2^64).
    const int lz = std::countl_zero(m);
    m <<= lz;
    e2 -= lz;
    const int64_t top = e2 + 63;  // exponent of the leading bit
    if (top > 1023) return HUGE_VAL;
    // 53 bits for a normal result; fewer in the subnormal range, down to none.
    const int64_t keep = top >= -1022 ? 53 : top + 1075;
    if (keep < 0) return 0.0;
    const int drop = static_cast<int>(64 - keep);
    uint64_t r = 0;
    bool up = false;
    // Shifting a 64-bit value by 64 is undefined, so keep 0 is handled apart: only more than half
    // of the smallest subnormal rounds up to it.
    if (drop == 64) {
        up = m > (uint64_t{1} << 63) || (m == (uint64_t{1} << 63) && sticky);
    } else {
        r = m >> drop;
        const uint64_t rem = m & ((uint64_t{1} << drop) - 1);
        const uint64_t half = uint64_t{1} << (drop - 1);
        // Above half rounds up, below half down; an exact half rounds up only if sticky shows more
        // below it or r is odd (ties to even).
        up = rem > half || (rem == half && (sticky || (r & 1) != 0));
    }
    r += up ? 1 : 0;
    // A carry out of r's kept bits leaves r a power of two, which ldexp still scales exactly; too
    // large a result becomes infinity there.
    return std::ldexp(static_cast<double>(r), static_cast<int>(e2 + drop));
}

// Clears all eight bytes first so that a 32-bit value read back as u64 has zero upper bits; the
// default branch covers U64 and any other type.
void set_int(value2 *out, int32_t type, uint64_t u) {
    out->type = type;
    out->v.u64 = 0;
    switch (type) {
        case VALUE_TYPE_I32:
            out->v.i32 = static_cast<int32_t>(static_cast<uint32_t>(u));
            break;
        case VALUE_TYPE_U32:
            out->v.u32 = static_cast<uint32_t>(u);
            break;
        case VALUE_TYPE_I64:
            out->v.i64 = static_cast<int64_t>(u);
            break;
        default:
            out->v.u64 = u;
            break;
    }
}

num_err make_value(const literal &lit, value2 *out) {
    if (lit.is_double) {
        out->type = VALUE_TYPE_DOUBLE;
        out->v.d = lit.base == 10 ? decimal_double(lit) : pow2_double(lit);
        if (lit.neg) value2_minus(out);
        return num_err::none;
    }
    uint64_t acc = 0;
    const auto base = static_cast<uint64_t>(lit.base);
    for (char c : lit.int_digits) {
        const auto d = static_cast<uint64_t>(hex_val(c));
        // Checked before multiplying: "18446744073709551616" (2^64) fails at its last digit, since
        // 1844674407370955161 exceeds (2^64 - 1 - 6) / 10.
        if (acc > (std::numeric_limits<uint64_t>::max() - d) / base) return num_err::overflow;
        acc = acc * base + d;
    }
    constexpr uint64_t two31 = uint64_t{1} << 31;
    constexpr uint64_t two63 = uint64_t{1} << 63;
    // The smallest type that holds the magnitude: 2147483647 is I32, 2147483648 U32, 4294967296
    // I64, 2^63 U64.
    int32_t type = acc < two31                   ? VALUE_TYPE_I32
                   : acc <= uint64_t{UINT32_MAX} ? VALUE_TYPE_U32
                   : acc < two63                 ? VALUE_TYPE_I64
                                                 : VALUE_TYPE_U64;
    // A second 'l' widens a 32-bit type, a 'u' makes a signed type unsigned; each keeps the
    // other property.
    if (lit.n_l == 2) {
        // Examples: "5ll" gives I64, "5u" U32, "5llu" U64.
        if (type == VALUE_TYPE_I32) type = VALUE_TYPE_I64;
        if (type == VALUE_TYPE_U32) type = VALUE_TYPE_U64;
    }
    if (lit.n_u > 0) {
        if (type == VALUE_TYPE_I32) type = VALUE_TYPE_U32;
        if (type == VALUE_TYPE_I64) type = VALUE_TYPE_U64;
    }
    if (!lit.neg) {
        // Negative literals: "-2147483648" is I32 INT32_MIN, "-2147483649" and "-5ll" are I64,
        // "-1u" is U32 4294967295, "-9223372036854775809" overflows.
        set_int(out, type, acc);
    } else if (lit.n_u > 0) {
        // As in C: an unsigned value negated wraps modulo its width.
        set_int(out, type, acc);
        value2_minus(out);
    } else if (acc <= two31 && lit.n_l < 2) {
        // The first signed type that holds the negative value: -2147483648 is still 32-bit.
        set_int(out, VALUE_TYPE_I32, 0 - acc);
    } else if (acc <= two63) {
        set_int(out, VALUE_TYPE_I64, 0 - acc);
    } else {
        return num_err::overflow;
    }
    return num_err::none;
}

// Truncation toward zero without the undefined conversions of NaN and out-of-range values.
int64_t double_to_i64(double d) {
    // 2^63 is exact as a double; -2^63 itself converts directly, larger magnitudes saturate and
    // NaN gives 0.
    constexpr double two63 = 9223372036854775808.0;
    if (std::isnan(d)) return 0;
    if (d >= two63) return std::numeric_limits<int64_t>::max();
    if (d < -two63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint64_t double_to_u64(double d) {
    constexpr double two64 = 18446744073709551616.0;
    if (std::isnan(d)) return 0;
    if (d >= two64) return std::numeric_limits<uint64_t>::max();
    // A negative value truncates through int64 and wraps: -1.5 gives 2^64 - 1.
    if (d >= 0) return static_cast<uint64_t>(d);
    return static_cast<uint64_t>(double_to_i64(d));
}

// Logs the unknown type and, on request, dumps the stack.
bool unsupported(const value2 *v, bool dump) {
    PL_LOG(LOG2_ERR, "pal", "unsupport type=%d\n", v->type);
    if (dump) pl_dump_stack();
    return true;
}

// VALUE_TYPE_INT holds its int32 in the value, VALUE_TYPE_INT_PTR points at one elsewhere; callers
// check the type before.
int32_t *int_target(value2 *v) {
    return v->type == VALUE_TYPE_INT ? &v->v.i32 : v->v.pi32;
}

}  // namespace

// Parses text as one literal into out: 0, or -1 with out set to U64 0. Base must be 0 or 2 to 16;
// reports are logged only when report is non-zero.
int str_parse_all_number_imp(value2 *out, const char *text, int base, int report) {
    PL_CHK_ASSERT(out != nullptr, -1);
    // Zeroed before the remaining checks, so a null text or bad base also leaves a defined U64 0.
    set_int(out, VALUE_TYPE_U64, 0);
    PL_CHK_ASSERT(text != nullptr, -1);
    PL_CHK_ASSERT(base == 0 || (base >= 2 && base <= 16), -1);
    literal lit;
    num_err e = scan(trimmed(text), base, &lit);
    if (e == num_err::none) e = make_value(lit, out);
    if (e == num_err::none) return 0;
    if (report != 0) report_err(e, text);
    set_int(out, VALUE_TYPE_U64, 0);
    return -1;
}

// I32 is sign-extended first, so -1 gives 2^64 - 1; unknown types log with a stack dump and return
// all ones.
uint64_t value2_get_u64(const value2 *v) {
    PL_CHK_ASSERT(v != nullptr, static_cast<uint64_t>(-1));
    switch (v->type) {
        case VALUE_TYPE_I32:
            return static_cast<uint64_t>(int64_t{v->v.i32});
        case VALUE_TYPE_U32:
            return v->v.u32;
        case VALUE_TYPE_I64:
            return static_cast<uint64_t>(v->v.i64);
        case VALUE_TYPE_U64:
            return v->v.u64;
        case VALUE_TYPE_DOUBLE:
            return double_to_u64(v->v.d);
        default:
            unsupported(v, true);
            return static_cast<uint64_t>(-1);
    }
}

// A U64 above INT64_MAX wraps to a negative number; a double truncates toward zero and saturates.
int64_t value2_get_i64(const value2 *v) {
    PL_CHK_ASSERT(v != nullptr, -1);
    switch (v->type) {
        case VALUE_TYPE_I32:
            return v->v.i32;
        case VALUE_TYPE_U32:
            return v->v.u32;
        case VALUE_TYPE_I64:
            return v->v.i64;
        case VALUE_TYPE_U64:
            return static_cast<int64_t>(v->v.u64);
        case VALUE_TYPE_DOUBLE:
            return double_to_i64(v->v.d);
        default:
            unsupported(v, true);
            return -1;
    }
}

// I64 and U64 magnitudes beyond 2^53 may lose their low bits in the conversion.
double value2_get_double(const value2 *v) {
    PL_CHK_ASSERT(v != nullptr, -1);
    switch (v->type) {
        case VALUE_TYPE_I32:
            return v->v.i32;
        case VALUE_TYPE_U32:
            return v->v.u32;
        case VALUE_TYPE_I64:
            return static_cast<double>(v->v.i64);
        case VALUE_TYPE_U64:
            return static_cast<double>(v->v.u64);
        case VALUE_TYPE_DOUBLE:
            return v->v.d;
        default:
            unsupported(v, true);
            return -1;
    }
}

// Negates in place, wrapping through unsigned arithmetic so INT32_MIN stays INT32_MIN. Returns -2
// when a signed or double value was negative before, else 0; unsigned values always give 0.
int value2_minus(value2 *v) {
    PL_CHK_ASSERT(v != nullptr, -1);
    bool was_neg = false;
    switch (v->type) {
        case VALUE_TYPE_I32:
            was_neg = v->v.i32 < 0;
            v->v.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(v->v.i32));
            break;
        case VALUE_TYPE_U32:
            // Wraps modulo 2^32: 5 becomes 4294967291.
            v->v.u32 = 0u - v->v.u32;
            break;
        case VALUE_TYPE_I64:
            was_neg = v->v.i64 < 0;
            v->v.i64 = static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v->v.i64));
            break;
        case VALUE_TYPE_U64:
            v->v.u64 = uint64_t{0} - v->v.u64;
            break;
        case VALUE_TYPE_DOUBLE:
            was_neg = v->v.d < 0;
            v->v.d = -v->v.d;
            break;
        default:
            unsupported(v, false);
            return -1;
    }
    return was_neg ? -2 : 0;
}

// Parses with str_atoi, not with this file's literal parser; only the two int types are accepted.
int value2_set_str(value2 *v, const char *text) {
    PL_CHK_ASSERT(v != nullptr, -1);
    if (v->type != VALUE_TYPE_INT && v->type != VALUE_TYPE_INT_PTR) {
        unsupported(v, false);
        return -1;
    }
    int32_t *target = int_target(v);
    PL_CHK_ASSERT(target != nullptr, -1);
    *target = str_atoi(text);
    return 0;
}

int value2_get_str(const value2 *v, char *out, size_t size) {
    PL_CHK_ASSERT(v != nullptr, -1);
    if (v->type != VALUE_TYPE_INT && v->type != VALUE_TYPE_INT_PTR) {
        unsupported(v, false);
        return -1;
    }
    const int32_t *src = int_target(const_cast<value2 *>(v));
    PL_CHK_ASSERT(src != nullptr, -1);
    // Strict: a text that does not fit is logged and left empty rather than cut to a
    // different number.
    const int n = str_sprintf_s(out, size, "%d", *src);
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Base 10 without reports; a failed parse yields 0. A leading 0 is not octal here ("010" is 10),
// yet "0x" and "0b" prefixes still apply.
uint64_t num_text_to_u64(const char *text) {
    value2 v{};
    str_parse_all_number_imp(&v, text, 10, 0);
    return value2_get_u64(&v);
}

// "-1" gives -1; unsigned values above INT64_MAX wrap negative.
int64_t num_text_to_i64(const char *text) {
    value2 v{};
    str_parse_all_number_imp(&v, text, 10, 0);
    return value2_get_i64(&v);
}

// "1e3" gives 1000.0; integer literals are converted to double.
double num_text_to_double(const char *text) {
    value2 v{};
    str_parse_all_number_imp(&v, text, 10, 0);
    return value2_get_double(&v);
}

// Base 16: "ff" and "0xff" give 255, "1e3" is 0x1e3 = 483, and "0b1" is 0xb1 = 177.
uint64_t hex_num_text_to_u64(const char *text) {
    value2 v{};
    str_parse_all_number_imp(&v, text, 16, 0);
    return value2_get_u64(&v);
}
