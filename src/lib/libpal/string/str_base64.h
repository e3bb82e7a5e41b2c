// Base64 (standard and URL alphabets) and hexadecimal encoders and decoders.
//
// These functions carry passwords, keys and proxy credentials: their failure lines log
// lengths and positions, never the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Encoded size of n bytes, terminating NUL included.
#define PL_BASE64_ENCODE_LEN(n) (((n) + 2) / 3 * 4 + 1)

// Encodes in_len bytes into out (standard alphabet with '=' padding, or with url set the URL
// alphabet with ',' padding) and terminates it. Returns the text length, or -1 (logged) when
// in or out is missing, in_len is 0x3fffffff or more, or out_size is below
// PL_BASE64_ENCODE_LEN(in_len).
int str_base64_encode_imp(const void *in, size_t in_len, char *out, size_t out_size, int url);
int str_base64_encode(const void *in, size_t in_len, char *out, size_t out_size);
int str_base64url_encode(const void *in, size_t in_len, char *out, size_t out_size);
// The same into a new zero-filled buffer of PL_BASE64_ENCODE_LEN(in_len) bytes (os_free it);
// null on failure.
char *str_base64_encode_alloc(const void *in, size_t in_len);
char *str_base64url_encode_alloc(const void *in, size_t in_len);
// Encodes text together with its terminating NUL (strlen + 1 bytes) into out and returns
// out, which is emptied first and stays empty on failure.
char *str_base64_encode_buf_imp(const char *text, char *out, size_t out_size, int url);
char *str_base64_encode_buf(const char *text, char *out, size_t out_size);
char *str_base64url_encode_buf(const char *text, char *out, size_t out_size);
// Appends the standard Base64 of text (without its NUL) to out. 0, or ERANGE (34) with out
// emptied when the result does not fit in size bytes.
int str_base64_encode_str(const char *text, char *out, size_t size);

// Decodes text up to its NUL or first '=' or ',' (both alphabets; no white space) into out.
// Returns the byte count, or -1 for an invalid character (logged), an output over size bytes,
// or a missing out (logged).
int str_base64_decode(const char *text, void *out, size_t size);
// Decodes into a new buffer of strlen(text) bytes (os_free it) and stores the count in
// *out_len; null on failure. text and out_len must be given (fatal stop otherwise).
void *str_base64_decode_alloc(const char *text, size_t *out_len);
// Decodes into out (emptied first, decoded bytes not terminated) and returns out.
char *str_base64_decode_buf(const char *text, char *out, size_t size);

// Hexadecimal digit values: 0 to 15, 255 for bytes that are no hexadecimal digit.
extern const std::array<uint8_t, 256> str_hex_val_tab;
uint8_t str_hex_digit_val(int ch);

// Writes 2n lower-case digits and a NUL; n = -1 takes strlen(data). Returns 2n, 2n + 1 (the
// size needed) when out is null, or -1 when size is below 2n + 1.
ssize_t str_bin_encode_hex(const void *data, ssize_t n, char *out, size_t size);
// New text (os_free it) or null.
char *str_bin_encode_hex_alloc(const void *data, ssize_t n);
char *str_encode_hex_str(const char *text);
// 1, or 0 with out emptied when size is below 2n + 1.
int str_bin_to_hex(const void *data, size_t n, char *out, size_t size);

// Decodes pairs of digits (high first, either case) into out, with terminate set followed by
// a NUL byte. Returns the byte count; with out null the size needed (len / 2, +1 with
// terminate); -1 for an odd length, a non-digit, or a size below what is needed.
ssize_t str_hex_decode_bin(const char *text, int terminate, void *out, size_t size);
// New buffer of exactly the decoded length (os_free it), count in *out_len; null on failure.
void *str_hex_decode_bin_alloc(const char *text, size_t *out_len);
// The same after removing every space, tab, CR and LF from text in place.
void *str_hex_decode_bin_alloc_ws(char *text, size_t *out_len);
// New decoded buffer with a terminating NUL, or null.
char *str_hex_decode_str_alloc(const char *text);
// Decodes text; the result must have an even, non-zero length. With keep set it is returned
// as it is; otherwise each pair of decimal digits is swapped ("1234" -> "2143"), and a pair
// that is not two decimal digits gives null. New text (os_free it) or null.
char *str_hex_decode_swap_digits(const char *text, int keep);
// Reads pairs of hexadecimal digits separated by sep (sep 0: no separator) into out, which
// holds out_size bytes. 0 on success (also, doing nothing, for a null text or out); 1 for a
// text that breaks the pattern or holds more pairs than out_size.
int str_hex_sep_decode(const char *text, char sep, uint8_t *out, size_t out_size);
// Decodes digit pairs in the first length - 1 characters of text, skipping the separators
// ' ', '-', '.', ':' and '_' between pairs. Returns the byte count, or -1 when length <= 1,
// length / 3 >= size, a digit is invalid, a pair is unfinished, or out fills up.
int str_hex_decode_sep(const char *text, size_t length, uint8_t *out, size_t size);
// Byte pattern of digit pairs and '?' wildcards: a pair gives its byte with mask '_', a '?'
// gives 0 with mask '?'. Returns the item count, or -1 for any other character or a pair
// left unfinished. With values and masks null it only counts.
int str_hex_pattern_decode(const char *text, uint8_t *values, uint8_t *masks);
// The same into two new arrays of count bytes (os_free them); 0 with null arrays for an
// empty pattern, -1 on failure.
int str_hex_pattern_decode_alloc(const char *text, uint8_t **values, int *count, uint8_t **masks);
