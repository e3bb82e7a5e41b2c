// Text to number: the shared size parser with its suffix table and the validating integer parsers.
#pragma once

#include <cstdint>

// One row of a size-suffix table: a case-sensitive name and its multiplier. A table is an
// array of rows closed by an end row whose name is empty (or null).
struct str_size_suffix {
    const char *name;
    uint64_t mult;
};

// The suffixes every user-written size accepts, in the order they are tried:
// c w b kB kD k KB KD K MB MD M GB GD G TB T PB P, then the end row.
extern const str_size_suffix str_size_suffix_tab[];

// Parses a size as dd reads one: decimal digits with at most one suffix of the table, or a
// product of such factors joined by 'x' ("2x3" is 6, "1kx512" 524288), computed exactly in 64
// bits. No fraction, exponent, sign, white space or second suffix ("1.5k", "1e3", "1kb", "1kk"
// are no sizes: each would be read as some other number than the user wrote), and a factor "0"
// before an 'x' ("0x10", a hexadecimal number to the eye) is none either ("00x10" is 0). A
// suffix is matched whole against the table's names, case-sensitively. Never logs. Gives 0 for
// a null, empty or refused text and a text longer than 256 characters, UINT64_MAX for a value
// of 2^64 or more.
uint64_t str_parse_size(const char *text);
// The same over any table of the form of str_size_suffix_tab (names without 'x').
uint64_t str_parse_size_tab(const char *text, const str_size_suffix *table);
// Results of str_parse_size_exact beside 0.
enum : int {
    STR_SIZE_INVALID = -1,    // no size: dd's "invalid number"
    STR_SIZE_TOO_LARGE = -2,  // a size of 2^64 or more: "Value too large for defined data type"
};
// A size as str_parse_size reads it, for operands that must not be read in part: 0 with *out
// set, or STR_SIZE_INVALID or STR_SIZE_TOO_LARGE (out untouched). Never logs.
int str_parse_size_exact(const char *text, uint64_t *out);

// An integer for operands and keys that must not be read in part (a retry count, a partition
// number, a fill byte): base 10, digits with one optional leading '+' or '-'; base 16, hex
// digits of either case only (no sign, no "0x"). 0 with *out set when the whole text is such a
// number inside the 64-bit signed range; -1 (out untouched) for "", "abc", "1x", " 1", a sign
// alone, another base, and a number outside the range. A null text gives -1. Never logs.
int str_parse_int_exact(const char *text, int base, int64_t *out);

// The system's strtod in the C locale, whatever locale the program runs in.
double str_strtod_c(const char *text, char **end);

// Validating parsers. The text is trimmed of white space at both ends; anything else that is
// not a well-formed number gives 0 and a log line (tag "pal"): "null str [%s]" (warning,
// empty text), "illegal char [%s]" (warning), "overflow [%s]" or "overlimit [%s]" (error, with
// the stack line). A rejected text never yields a part of its value; callers that must tell 0
// from a failure check the text themselves. Texts of 4096 bytes or more are rejected as
// empty. A null text is a fatal stop.
//
// Signed decimal with one optional leading '+' or '-'; a sign without digits gives 0 quietly.
int32_t str_atoi(const char *text);
int64_t str_atoll(const char *text);
// Unsigned decimal digits only (no sign); leading zeros are accepted.
uint64_t str_ato64u(const char *text);
uint32_t str_ato32u(const char *text);
uint16_t str_ato16u(const char *text);
uint8_t str_ato8u(const char *text);
// Unsigned hexadecimal digits only, either case (no sign, no "0x"); leading zeros accepted.
uint64_t str_ato64x(const char *text);
uint32_t str_ato32x(const char *text);
uint16_t str_ato16x(const char *text);
uint8_t str_ato8x(const char *text);
