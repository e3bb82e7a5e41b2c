// Typed values (value2), their conversions, and the parser of number literals in the common
// programming notation: decimal, octal, hexadecimal and binary, exponents and type suffixes.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes of typed values; structured-record fields and filter variables use the same
// numbering.
inline constexpr int32_t VALUE_TYPE_U8 = 2;
inline constexpr int32_t VALUE_TYPE_U16 = 6;
inline constexpr int32_t VALUE_TYPE_I32 = 8;
inline constexpr int32_t VALUE_TYPE_U32 = 10;
inline constexpr int32_t VALUE_TYPE_I64 = 12;
inline constexpr int32_t VALUE_TYPE_U64 = 14;
inline constexpr int32_t VALUE_TYPE_INT = 22;      // an int32 in the payload (text forms only)
inline constexpr int32_t VALUE_TYPE_INT_PTR = 23;  // a pointer to an int32 (text forms only)
inline constexpr int32_t VALUE_TYPE_DOUBLE = 26;
inline constexpr int32_t VALUE_TYPE_STRING = 28;

// A type code and an 8-byte payload.
struct value2 {
    int32_t type;
    union {
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        int32_t *pi32;
    } v;
};
static_assert(sizeof(value2) == 16);

// Parses a number literal into out; 0, or -1 with out a VALUE_TYPE_U64 value 0.
//
// White space around the text is ignored. An optional sign comes first, then with base 0 the
// prefix chooses the base: "0x" 16, "0b" 2, a leading "0" 8 (unless its digits run into '.',
// 'e' or 'E', which make a decimal number), else 10. "0x" and, except in base 16, "0b" switch
// any base. A base-10 number with '.' or an exponent 'e' is a double; so is a base-16 or
// base-2 number with a binary exponent 'p' (a fraction needs one). Integers take the first
// type that holds them: I32, U32, I64, U64; a minus gives the first signed type that holds
// the negative value. Suffixes in any order and case: a second 'l' widens a 32-bit type to 64
// bits, 'u' makes it unsigned (a negative value then wraps modulo its width). The number ends
// at the first character that is neither a digit nor a suffix ("12x" is 12).
//
// Errors, logged at error level with the stack line only when report is set: a digit not
// below the base, more than 1000 digits, an exponent without digits, a fraction without
// exponent, an integer beyond 64 bits (beyond the signed range when negative). Wrong suffixes
// (a third 'l', a second 'u', 'u' on a double) fail without a message. Any text is safe to
// give; only a null out or text and a base other than 0 or 2 to 16 are logged always.
int str_parse_all_number_imp(value2 *out, const char *text, int base, int report);

// The value converted: a signed 32-bit value is sign-extended, a double truncated toward zero
// (NaN gives 0, values beyond the result's range its nearest limit; a negative double gives
// the wrapped form of its 64-bit signed value in value2_get_u64). Types other than I32, U32,
// I64, U64 and DOUBLE log "unsupport type=%d\n" with the stack line and give -1.
uint64_t value2_get_u64(const value2 *v);
int64_t value2_get_i64(const value2 *v);
double value2_get_double(const value2 *v);
// Negates in place: signed types and doubles arithmetically (-2 when the value was negative
// before, else 0), unsigned types modulo their width (0). Another type: logged, -1.
int value2_minus(value2 *v);
// For VALUE_TYPE_INT and VALUE_TYPE_INT_PTR: stores str_atoi of the text, or writes the
// integer as "%d" into out. 0, or -1 for another type (logged) or a text that does not fit
// (logged, out left empty).
int value2_set_str(value2 *v, const char *text);
int value2_get_str(const value2 *v, char *out, size_t size);

// One-call conversions without reporting: base 10 (num_text_*) or 16; 0 for a bad text.
uint64_t num_text_to_u64(const char *text);
int64_t num_text_to_i64(const char *text);
double num_text_to_double(const char *text);
uint64_t hex_num_text_to_u64(const char *text);
