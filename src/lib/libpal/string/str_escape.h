// Text escapes (percent, backslash, JSON, tab-style, CSV) and character checks for URL parts.
//
// Allocating forms return memory from os_malloc (free it with os_free), or null when the
// allocation failed. Buffer forms take the destination's size in bytes, terminator included.
#pragma once

#include <cstddef>

// --- Percent-encoding of URL query values ---------------------------------------------------

// Writes every control byte, space, '#', '%', '&', '+', ';', '=', '?', 0x7F and every byte
// from 0x80 as "%XX" (upper-case hex), other bytes unchanged. Returns 0, or -1 (logged, out
// emptied) when the result and its NUL do not fit. A null text encodes as "".
int str_escape_url_args(const char *text, char *out, size_t size);
// The same into a new text of exactly the needed size.
char *str_escape_url_args_alloc(const char *text);
// Percent-decoding: "%XX" (either case) gives the byte; '%' before a non-hex character is
// dropped; '%' with one hex digit and a non-hex character (or the end) is dropped whole;
// '+' stays '+'. size must be at least strlen(text) + 1, else -1 (logged, out emptied).
int str_unescape_url_args(const char *text, char *out, size_t size);
// The same, but the first '?' (literal or "%3F") is written and ends the decoding.
int str_unescape_uri(const char *text, char *out, size_t size);

// --- Backslash escapes ----------------------------------------------------------------------

// Reads one character at *cursor and moves the cursor past it. Understands \" \' \? \\,
// octal (up to three digits), \x \u \U with any number of hex digits, and \a \b \e \f \n \r
// \t \v; another escaped character stands for itself (logged). Returns the value (a
// non-negative int; callers storing bytes keep its low 8 bits), or -1 at the end of the text
// or at a backslash that ends it.
int str_unescape_get_chr(const char **cursor);
// Decodes the whole text into out; *out_len (when given) receives the decoded length + 1
// (a decoded "\0" counts as a byte). A null text, or a result that does not fit (logged),
// leaves out empty and *out_len 1. A null out is a fatal stop. Returns out.
char *str_unescape_cstr_buf(const char *text, char *out, size_t size, size_t *out_len);
// The decoded text as a new text, null when it is empty (*out_len = length + 1).
char *str_unescape_cstr_alloc(const char *text, size_t *out_len);
// Decodes in place (the result is never longer). Returns text.
char *str_unescape_cstr_inplace(char *text, size_t *out_len);
// A new decoded text, with one pair of enclosing double quotes removed first. Null for a
// null text.
char *str_unescape_cstr_unquote(const char *text);

// --- Escaping for output --------------------------------------------------------------------
// Buffer forms: a null out is a fatal stop; a null or empty text gives ""; a result that
// does not fit empties out (logged).

// JSON string content: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX, the rest as is.
char *str_escape_json(const char *text, char *out, size_t size);
char *str_escape_json_alloc(const char *text);  // a new "" for a null or empty text
// Tab-style (one field of a tab-separated line): the backslash doubled, NUL \0, \b \t \n \f
// \r, another byte below 0x20 as a backslash followed by the byte, the rest as is.
char *str_escape_tab_buf(const char *text, char *out, size_t size);
char *str_escape_tab(const char *text);
// The first n bytes of text, NULs included (text must hold n readable bytes).
char *str_escape_tab_alloc_n(const char *text, size_t n);
// A list of NUL-terminated items ending with an empty item (a double NUL), at most
// list_len bytes, as one tab-escaped line with its final two NULs ("a\0b\0\0"). An empty
// list, and a list without its double NUL within list_len (logged), give "\0\0".
char *str_escape_tab_zz_buf(const char *list, size_t list_len, char *out, size_t size);
// A CSV field: JSON-escaped, then put in double quotes when it holds a comma. out must hold
// the JSON-escaped size + 2, else it is left unchanged (logged).
char *str_escape_csv(const char *text, char *out, size_t size);
char *str_escape_csv_alloc(const char *text);

// --- Control bytes in console and log lines ------------------------------------------------
// Names and texts from outside (paths, URLs, server replies, names inside images) reach every
// console and log line through this one form, so that none of them can send a terminal
// sequence, retitle the window or forge a line of its own:
//  - C0 bytes and DEL: tab, LF and CR as "\t", "\n", "\r", the others as "\xHH" (ESC is
//    "\x1b", BEL "\x07");
//  - a byte from 0x80 that is not part of a well-formed UTF-8 sequence (a raw C1 control, a
//    stray continuation byte, a lead byte without its continuation, an overlong form, a
//    surrogate, 0xF5-0xFF) as "\xHH";
//  - a well-formed UTF-8 sequence of U+0080..U+009F (0xC2 0x80..0x9F, the C1 controls a UTF-8
//    terminal acts on) as "\u00HH".
// Hex digits are lower case. Every other byte, other UTF-8 text included, is kept; a backslash
// is kept as it is, so a text escaped twice reads the same.

// Whether len bytes of text hold a byte that str_escape_ctrl changes.
bool str_has_ctrl(const char *text, size_t len);
// Writes len bytes of text with the escapes above into out (size bytes, terminator included);
// out is always terminated (size 0 writes nothing). Returns the length written; a result that
// does not fit is cut before the first escape or byte that does not fit whole. 4 * len + 1
// bytes always suffice.
size_t str_escape_ctrl(const char *text, size_t len, char *out, size_t size);

// --- Character checks -----------------------------------------------------------------------

// 1 when every character is a decimal digit (an empty text counts); 0 for null.
int str_is_digits(const char *text);
// 1 when the text holds at least two ':'.
int str_is_ipv6_like(const char *text);
// 1 when the text is null or holds none of ; / \ " ' ? : @ # and space.
int str_is_url_plain(const char *text);
// 1 when a query key holds none of the characters above, '&', '=' or other white space.
int url_query_key_check(const char *key);
// 1 when a query value holds no '&'.
int url_query_val_check(const char *value);

enum : int {
    STR_CHK_NOT_EMPTY = 0x01,  // "Can't be empty"
    STR_CHK_URL_PLAIN = 0x02,  // none of the str_is_url_plain characters
    STR_CHK_NO_KV = 0x04,      // none of "&="
    STR_CHK_NO_AMP = 0x08,     // no '&'
    STR_CHK_NO_BRACKET = 0x10  // none of "[]"
};
// Checks the text against the flags above; on failure writes "Can't be empty" or
// "Can't Contain [<set>]" into msg (4096 bytes, may be null) and returns 0; else 1.
int str_check_chars(const char *text, int flags, char *msg);
