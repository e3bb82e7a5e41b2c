// Text to number: the shared size parser with its suffix table and the validating integer parsers.
#include "libpal/string/str_num.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string_view>
#include <type_traits>

#include "liblog/liblog.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

const str_size_suffix str_size_suffix_tab[] = {
    {"c", 1ULL},           {"w", 2ULL},
    {"b", 512ULL},         {"kB", 1000ULL},
    {"kD", 1000ULL},       {"k", 1024ULL},
    {"KB", 1000ULL},       {"KD", 1000ULL},
    {"K", 1024ULL},        {"MB", 1000000ULL},
    {"MD", 1000000ULL},    {"M", 1ULL << 20},
    {"GB", 1000000000ULL}, {"GD", 1000000000ULL},
    {"G", 1ULL << 30},     {"TB", 1000000000000ULL},
    {"T", 1ULL << 40},     {"PB", 1000000000000000ULL},
    {"P", 1ULL << 50},     {"", 0},
};

namespace {

// Log lines of the signed parsers and of the others carry these source names.
constexpr const char *k_src_signed = "src/lib/libpal/string/str_atoi";
constexpr const char *k_src_unsigned = "src/lib/libpal/string/str_atoll";

#define NUM_LOG(src, level, ...) \
    log2_printf(nullptr, (level), "pal", (src), __LINE__, __func__, __VA_ARGS__)

constexpr size_t k_size_text_max = 256;
constexpr size_t k_work_size = 4096;

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

double str_strtod_c(const char *text, char **end) {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc != static_cast<locale_t>(nullptr) ? strtod_l(text, end, loc) : strtod(text, end);
}

namespace {

// One factor's multiplier: its suffix (the text up to the next 'x' or the end) matched whole
// against the table's rows, 1 for none. 0 when no row has that name.
uint64_t suffix_mult(std::string_view suffix, const str_size_suffix *table) {
    if (suffix.empty()) return 1;
    for (const str_size_suffix *row = table; row->name != nullptr && row->name[0] != '\0'; ++row)
        if (suffix == row->name) return row->mult;
    return 0;
}

// The value of a size text: factors of decimal digits, each with at most one suffix of the
// table, joined by 'x' ("2x3", "1kx512"), multiplied in 64 bits with every product checked.
// A factor written "0" before an 'x' ("0x10") reads as a hexadecimal number and is no size.
int size_value(const char *text, const str_size_suffix *table, uint64_t *out) {
    if (text == nullptr || table == nullptr) return STR_SIZE_INVALID;
    const size_t len = strnlen(text, k_size_text_max + 1);
    if (len == 0 || len > k_size_text_max) return STR_SIZE_INVALID;
    std::string_view rest(text, len);
    uint64_t value = 1;
    bool too_large = false;
    for (;;) {
        const size_t cut = rest.find('x');
        const std::string_view factor = rest.substr(0, cut);
        size_t digits = 0;
        while (digits < factor.size() && is_digit(factor[digits])) ++digits;
        if (digits == 0) return STR_SIZE_INVALID;
        if (cut != std::string_view::npos && factor == "0") return STR_SIZE_INVALID;
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(factor.data(), factor.data() + digits, n);
        if (ec == std::errc::result_out_of_range)
            too_large = true;
        else if (ec != std::errc() || end != factor.data() + digits)
            return STR_SIZE_INVALID;
        const uint64_t mult = suffix_mult(factor.substr(digits), table);
        if (mult == 0) return STR_SIZE_INVALID;
        // The whole text is read before a product too large is said: a later typo is the
        // first thing to mend.
        if (!too_large && (__builtin_mul_overflow(n, mult, &n) ||
                           __builtin_mul_overflow(value, n, &value)))
            too_large = true;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (too_large) return STR_SIZE_TOO_LARGE;
    *out = value;
    return 0;
}

}  // namespace

uint64_t str_parse_size_tab(const char *text, const str_size_suffix *table) {
    uint64_t v = 0;
    const int r = size_value(text, table, &v);
    if (r == STR_SIZE_TOO_LARGE) return std::numeric_limits<uint64_t>::max();
    return r == 0 ? v : 0;
}

uint64_t str_parse_size(const char *text) {
    return str_parse_size_tab(text, str_size_suffix_tab);
}

int str_parse_size_exact(const char *text, uint64_t *out) {
    return size_value(text, str_size_suffix_tab, out);
}

int str_parse_int_exact(const char *text, int base, int64_t *out) {
    if (text == nullptr || (base != 10 && base != 16)) return -1;
    const char *b = text;
    const char *e = b + strlen(b);
    if (base == 16 && (b == e || *b == '-' || *b == '+')) return -1;
    // from_chars takes a '-' but no '+'; a sign alone, or two, is no number.
    if (*b == '+' && b + 1 < e && b[1] != '-') ++b;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(b, e, n, base);
    if (ec != std::errc() || end != e) return -1;
    *out = n;
    return 0;
}

namespace {

// Signed decimal: [+-]digits, the magnitude checked against the type's range as it grows.
template <typename T>
T ato_signed(const char *text) {
    static_assert(std::is_signed_v<T>);
    char work[k_work_size];
    // A null text stops here, in the copy's argument check.
    str_safecopy(work, sizeof(work), text);
    str_trim(work);
    if (work[0] == '\0') {
        NUM_LOG(k_src_signed, LOG2_WARN, "null str [%s]", text);
        return 0;
    }
    const bool neg = work[0] == '-';
    const char *p = work + ((work[0] == '-' || work[0] == '+') ? 1 : 0);
    if (!str_check_chr_class(p, STR_CLASS_DIGIT)) {
        NUM_LOG(k_src_signed, LOG2_WARN, "illegal char [%s]", work);
        return 0;
    }
    if (*p == '\0') return 0;

    using U = std::make_unsigned_t<T>;
    const U limit = neg ? static_cast<U>(std::numeric_limits<T>::max()) + 1U
                        : static_cast<U>(std::numeric_limits<T>::max());
    U mag = 0;
    for (; *p != '\0'; ++p) {
        const U d = static_cast<U>(*p - '0');
        if (mag > (limit - d) / 10U) {
            NUM_LOG(k_src_signed, LOG2_ERR, "overflow [%s]", work);
            pl_dump_stack();
            return 0;
        }
        mag = static_cast<U>(mag * 10U + d);
    }
    if (!neg) return static_cast<T>(mag);
    // -limit of the type: negate in the unsigned domain, then convert (defined since C++20).
    return static_cast<T>(static_cast<U>(0U - mag));
}

// Unsigned decimal or hexadecimal, summed from the last digit: place k adds digit * base^k.
template <typename T, unsigned Base>
T ato_unsigned(const char *text) {
    static_assert(std::is_unsigned_v<T> && (Base == 10 || Base == 16));
    PL_ASSERT_TXT(text != nullptr, "s!=NULL");
    char work[k_work_size];
    str_safecopy(work, sizeof(work), text);
    str_trim(work);
    if (!str_check_chr_class(work, Base == 10 ? STR_CLASS_DIGIT : STR_CLASS_XDIGIT)) {
        NUM_LOG(k_src_unsigned, LOG2_WARN, "illegal char [%s]", work);
        return 0;
    }
    if (work[0] == '\0') {
        NUM_LOG(k_src_unsigned, LOG2_WARN, "null str [%s]", text);
        return 0;
    }
    if constexpr (Base == 16) str_tolower(work);

    constexpr uint64_t max = std::numeric_limits<T>::max();
    uint64_t sum = 0;
    uint64_t place = 1;      // base^k while it fits the type
    bool place_big = false;  // base^k is beyond the type's maximum
    for (size_t i = strlen(work); i-- > 0;) {
        const char c = work[i];
        const uint64_t d =
            is_digit(c) ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'a' + 10);
        if (d != 0) {
            if (place_big || place > max / d) {
                NUM_LOG(k_src_unsigned, LOG2_ERR, "overlimit [%s]", work);
                pl_dump_stack();
                return 0;
            }
            const uint64_t add = d * place;
            if (sum > max - add) {
                NUM_LOG(k_src_unsigned, LOG2_ERR, "overflow [%s]", work);
                pl_dump_stack();
                return 0;
            }
            sum += add;
        }
        if (!place_big) {
            if (place > max / Base)
                place_big = true;
            else
                place *= Base;
        }
    }
    return static_cast<T>(sum);
}

}  // namespace

int32_t str_atoi(const char *text) {
    return ato_signed<int32_t>(text);
}
int64_t str_atoll(const char *text) {
    return ato_signed<int64_t>(text);
}

uint64_t str_ato64u(const char *text) {
    return ato_unsigned<uint64_t, 10>(text);
}
uint32_t str_ato32u(const char *text) {
    return ato_unsigned<uint32_t, 10>(text);
}
uint16_t str_ato16u(const char *text) {
    return ato_unsigned<uint16_t, 10>(text);
}
uint8_t str_ato8u(const char *text) {
    return ato_unsigned<uint8_t, 10>(text);
}

uint64_t str_ato64x(const char *text) {
    return ato_unsigned<uint64_t, 16>(text);
}
uint32_t str_ato32x(const char *text) {
    return ato_unsigned<uint32_t, 16>(text);
}
uint16_t str_ato16x(const char *text) {
    return ato_unsigned<uint16_t, 16>(text);
}
uint8_t str_ato8x(const char *text) {
    return ato_unsigned<uint8_t, 16>(text);
}
