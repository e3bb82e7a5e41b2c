// Conversion between UTF-16 and UTF-8, and small helpers for zero-terminated UTF-16 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Text encodings of str_conv_imp, by number.
enum : int {
    STR_CONV_UTF16BE = 0,
    STR_CONV_UTF16LE = 1,
    STR_CONV_UTF8 = 5,
};

// Converts the bytes at *in (*in_left of them) from one encoding to another. With out null
// (or *out null) it only counts. Pointers and counts advance past every converted character.
// Returns the bytes produced, or -1 with errno: EINVAL input ends inside a character, EILSEQ
// invalid sequence, E2BIG output full, EBADF an encoding that is not supported. A null or
// empty input gives 0.
ssize_t str_conv_imp(int from, int to, const char **in, size_t *in_left, char **out,
                     size_t *out_left);

// UTF-16 texts here are zero-terminated arrays of 16-bit units in the host's byte order.

// Converts text and its terminating zero into out (size bytes); out, or null on failure.
char *str_utf16_to_utf8(const uint16_t *text, char *out, size_t size);
// Bytes needed including the terminator, or -1 for an invalid text.
ssize_t str_utf16_to_utf8_len(const uint16_t *text);
// Like str_utf16_to_utf8, but returns out always; out stays empty on failure.
char *str_utf16_to_utf8_buf(const uint16_t *text, char *out, size_t size);
// With out null stores the bytes needed into *size; otherwise converts into out of *size
// bytes. 1 on success, 0 on failure.
int str_utf16_to_utf8_size(char *out, size_t *size, const uint16_t *text);

// Converts a UTF-8 text and its terminator into out (size in bytes); out, or null.
uint16_t *str_utf8_to_utf16(const char *text, uint16_t *out, size_t size);
// Bytes needed including the terminating zero unit, or -1.
ssize_t str_utf8_to_utf16_len(const char *text);
// Like str_utf8_to_utf16, but returns out always; its first unit is 0 on failure.
uint16_t *str_utf8_to_utf16_buf(const char *text, uint16_t *out, size_t size);

// Writes the UTF-8 bytes of one code point to out (when given) and returns their count, 1 to
// 4; a code point above 0x10FFFF gives '?'.
int str_utf8_put(char *out, uint32_t cp);

// Length in 16-bit units.
size_t str_u16_len(const uint16_t *text);
// Copy and append into dst of dst_units units, terminator included. dst, or null with dst
// emptied when the result does not fit.
uint16_t *str_u16_cpy(uint16_t *dst, size_t dst_units, const uint16_t *src);
uint16_t *str_u16_cat(uint16_t *dst, size_t dst_units, const uint16_t *src);

// Conversion from a code page: not available in this program; always null, and callers keep
// the raw text.
char *str_iconv_to_utf8(int code_page, const char *text);
