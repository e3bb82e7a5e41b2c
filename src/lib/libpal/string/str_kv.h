// Texts of separated items: key=value lookups and rewrites, query values, fields and columns,
// substrings, boolean words, and typed field scanning and printing.
//
// Unless a function says otherwise, out buffers take their size in bytes, terminator
// included, and a text that does not fit makes the function fail (-1 or null) with out
// emptied. New texts come from os_malloc and are freed with os_free.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Key-value lookups --------------------------------------------------------------------
// The text is read as items cut at any character of seps; empty items are skipped. In an
// item the first kvc splits key and value, both trimmed of white space; keys compare
// exactly. An item without kvc (a bare flag such as "ro") is skipped: later items stay
// findable.

// The value of the first item whose key is key: 0, or -1 when there is none or the value
// does not fit in out.
int str_get_kv_val_imp(const char *text, const char *seps, char kvc, const char *key, char *out,
                       size_t size);
// The key of the first item whose value is value: 0 or -1.
int str_get_kv_key_imp(const char *text, const char *seps, char kvc, const char *value, char *out,
                       size_t size);
// str_get_kv_val_imp with '='.
int str_get_kv_val(const char *text, const char *seps, const char *key, char *out, size_t size);
// Lines (CR and LF separate) of key=value.
int str_get_line_kv_val(const char *text, const char *key, char *out, size_t size);
// As str_get_kv_val_imp, then one pair of enclosing '' or "" or [] is removed.
int str_get_kv_val_unquote(const char *text, const char *seps, char kvc, const char *key, char *out,
                           size_t size);
int str_get_line_kv_val_unquote(const char *text, const char *key, char *out, size_t size);
// The value of key among "\n"-separated key=value lines, then the part between its first
// '[' and its last ']' ("ver=[1.8.5]" gives "1.8.5"): 0, or -1 without brackets, without the
// key or when out is too small.
int str_get_line_kv_bracket_val(const char *text, const char *key, char *out, size_t size);

// The value of key in an '&'-separated query, percent-decoded: 0 or -1.
int str_get_query_val(const char *query, const char *key, char *out, size_t size);
// Appends "&" (unless the query is empty) and key=value with the value percent-encoded to
// the query held in a buffer of size bytes: 0, or -1 (query unchanged) when it does not fit.
int str_add_query_val(char *query, size_t size, const char *key, const char *value);
// The value of key in the query of url (the text after the first '?', or the whole url
// without one), percent-decoded, copied into out; default_val (may be null: "") when url is
// null or has no such item. An item with an empty value gives "". Returns the bounded copy's
// result: 0, or ERANGE (34, out emptied and logged) when the text does not fit.
int url_get_query_val(const char *url, const char *key, const char *default_val, char *out,
                      size_t size);

// Modes of str_set_kv_val and of the URL query setters.
enum : int {
    URL_QUERY_SET_ALWAYS = 1,     // replace every item of the key, or append one
    URL_QUERY_SET_NOT_EXIST = 2,  // append only when the key is absent
    URL_QUERY_SET_EXIST = 3,      // replace only when present
    URL_QUERY_DEL_EXIST = 4,      // drop every item of the key
};
// Rewrites a list of key=value items separated by sep, in its buffer of size bytes. Items
// that begin with "key=" are the key's items. Items are rejoined with sep; empty items and a
// trailing sep are dropped. 0, or -1 (list unchanged) for an unknown mode, a null argument or
// a result that does not fit.
int str_set_kv_val(char *list, size_t size, char sep, int mode, const char *key, const char *value);
// "set_always", "set_not_exist", "set_exist", "del_exist", or "unkown(<mode>)" in a buffer of
// the calling thread that the next unknown mode overwrites.
const char *url_query_mode_str(int mode);
// 0 when one item of text cut at seps, trimmed, equals item; else -1.
int str_has_token(const char *text, const char *seps, const char *item);

// ---- Fields and columns -------------------------------------------------------------------

// Field n (from 0) of text cut at any character of seps, empty fields counted. Returns out,
// or null when there are fewer fields or out is too small.
char *str_get_field_buf(const char *text, const char *seps, int n, char *out, size_t size);
// Fields 0 and 1 as above: 0 or -1.
int str_get_key_and_val(const char *text, const char *seps, char *key, size_t key_size, char *val,
                        size_t val_size);
// Token n (from 0) of text cut by strtok_r (text is changed; empty tokens skipped), or null.
char *str_tok_n(char *text, const char *seps, int n);
// A new copy of token n of a private copy of text, or null.
char *str_tok_n_dup(const char *text, const char *seps, int n);
// Among the "\n"-separated lines of text, each cut into columns by strtok_r at seps: a new
// trimmed copy of column val_col of the first line whose column key_col equals key; null
// when none.
char *str_get_line_col_by_key(const char *text, const char *seps, const char *key, int key_col,
                              int val_col);
// A new trimmed copy of column col of the first line that contains sub; null when none.
char *str_get_line_col_by_substr(const char *text, const char *sub, const char *seps, int col);
// 1 for true, t, yes, y, on, up, running, enabled, available; 0 for false, f, no, n, off,
// down, unused, disabled, unavailable (any letter case); -1 for anything else.
int str_to_bool(const char *text);

// ---- Substrings ---------------------------------------------------------------------------

// At most length characters of text from start (fewer when the text ends, at most size - 1),
// terminated. A start at or past the end gives "". length 0 or a null text is a fatal stop.
// Returns out.
char *str_substr_buf(const char *text, size_t start, size_t length, char *out, size_t size);
// The same as a new text; null when start is at or past the end, or out of memory.
char *str_substr(const char *text, size_t start, size_t length);
// The whole text when it fits in size - 1 bytes; otherwise its first size - 1 bytes cut
// before the last sep among them (kept whole when there is none). size below 2 is a fatal
// stop. Returns out.
char *str_get_sep_max_substr_buf(const char *text, char sep, char *out, size_t size);

// ---- Typed fields -------------------------------------------------------------------------
// Types, separated by '|': "u64" (uint64_t *), "x64" (uint64_t *, hexadecimal), "u32"
// (uint32_t *), "x32" (uint32_t *, hexadecimal), "int" (int *), "str" (char ** that receives
// a new copy with the copy flag, else a pointer into the text), "estr" (as "str", with the
// backslash escapes decoded).

// Cuts text at any character of seps (a private copy when copy is non-zero, else text itself,
// which is changed) and stores the first min(fields, types) fields through the pointers in
// ap, each followed by its size (size_t) when with_len is non-zero. Returns the number of
// fields stored, or -1 (errno EINVAL for a null pointer or an unknown type; a size that does
// not match its type is logged) with every new copy of this call freed.
int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int with_len, const char *types,
                          va_list ap);
// Copying form over a const text; in-place form over the caller's text.
int str_scanf_sep_val(const char *text, const char *seps, const char *types, ...);
int str_scanf_sep_val_inplace(char *text, const char *seps, const char *types, ...);
// Writes one field per type, from the arguments in ap ("u64"/"x64": unsigned long long,
// "u32"/"x32": unsigned int, "int": int, "str": const char *), joined by sep, into out.
// Returns the number of fields written; -1 for an unknown type (logged, errno EINVAL; the
// fields before it stay in out) or when the text does not fit (out emptied, logged).
int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types, va_list ap);
int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...);
