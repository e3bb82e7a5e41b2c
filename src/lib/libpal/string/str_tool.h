// Small in-place text operations on NUL-terminated byte strings.
//
// Text is bytes: a byte of 0x80 or above is never white space, a letter or a digit. Unless a
// function says it returns a new text (owned by the caller, freed with os_free), it works on
// the caller's text in place and returns it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Trimming and deleting ----------------------------------------------------------------

// Removes white space (space, tab, LF, VT, FF, CR) at both ends; a byte of 0x80 or above
// stops the trim at that end. Returns text.
char *str_trim(char *text);
// Removes ' and " characters at both ends, the same way.
char *str_trim_quotes(char *text);
// Removes ch at both ends.
char *str_trim_chr(char *text, char ch);
// Removes space, tab, VT and FF (not CR or LF) at the end only.
char *str_rtrim(char *text);
// Removes characters of set at the end only.
char *str_rtrim_set(char *text, const char *set);
// Removes trailing ch characters.
char *str_rtrim_chr(char *text, char ch);
// Peels white space and one level of matching quotes repeatedly while the text shrinks.
char *str_strip_quotes(char *text);
// Deletes every ch.
char *str_del_chr(char *text, char ch);
// Delete every character that occurs in set.
char *str_del_chrs(char *text, const char *set);
char *str_del_each_chr(char *text, const char *set);
// Deletes the last occurrence of ch; a null text is a fatal stop.
char *str_rdelchar(char *text, char ch);
// Turns every run of ch into a single ch.
char *str_squeeze_chr(char *text, char ch);
// Removes the first and the last character; 2 characters or fewer become empty.
char *str_strip_ends(char *text);
// str_strip_ends when the text is longer than 1, starts with open and ends with close.
char *str_unwrap(char *text, char open, char close);
// Cuts suffix off the end when the text ends with it.
char *str_del_suffix(char *text, const char *suffix);
// Deletes min(n, length - pos) characters at pos; nothing when pos is at or past the end.
char *str_del_range(char *text, size_t pos, size_t n);
// Writes text without that range into out, which must hold strlen(text) + 1 bytes.
char *str_copy_without_range(char *out, const char *text, size_t pos, size_t n);
// Deletes the first occurrence of sub: 1 when one was deleted (or sub is empty), else 0.
int str_del_str(char *text, const char *sub);
// Zero-fills the text's characters in a way the compiler keeps; null accepted.
void str_wipe(char *text);

// ---- Adding and replacing -----------------------------------------------------------------

// Makes text (in a buffer of size bytes) end with ch: an empty text becomes ch, another text
// gets ch appended. 0 on success (also when it already ends with ch); -1 when the buffer has
// no room for ch, the text left unchanged.
int str_add_chr_not_exist_tail(char *text, size_t size, char ch);
// The text becomes prefix followed by its old value. 0, or the strict bounded copy's ERANGE
// (34, text emptied) when the result does not fit in size bytes.
int str_prepend(char *text, size_t size, const char *prefix);
// Replaces every from by to.
char *str_replace_chr(char *text, char from, char to);
wchar_t *wstr_replace_chr(wchar_t *text, wchar_t from, wchar_t to);
// Overwrites the last character of a non-empty text (ch 0 cuts it off).
char *str_set_last_chr(char *text, char ch);
// Copies text with the first max occurrences of from (all for max 0) replaced by to, left to
// right without overlap. With out given, the result goes there and a size too small gives
// null; without out a new text is made (null when out of memory). An empty from is refused
// (null).
char *str_replace_n(const char *text, const char *from, const char *to, size_t max, char *out,
                    size_t size);
char *str_replace_buf(const char *text, const char *from, const char *to, char *out, size_t size);
// New text with every from replaced by to, or null.
char *str_replace_all(const char *text, const char *from, const char *to);
// New text a followed by b; a null gives null, b null gives a copy of a.
char *str_concat_new(const char *a, const char *b);
// New text followed by ch; null for a null text or ch 0.
char *str_dup_add_chr(const char *text, char ch);
// New text with every LF, CR or CR LF written as CR LF; null when out of memory.
char *str_lf_to_crlf(const char *text);
// Splits text at any character of seps and joins the fields with the whole seps text in the
// same buffer. 0, or -1 (text emptied, logged) when the result is longer than the old text.
int str_resep(char *text, const char *seps);
char *str_tolower(char *text);
char *str_toupper(char *text);
char *str_reverse(char *text);

// ---- Searching ----------------------------------------------------------------------------

// First occurrence of sub, letters compared without case; null when absent. Null arguments
// are a fatal stop.
char *str_istr(const char *text, const char *sub);
// Last occurrence of sub, or null. Null arguments are a fatal stop.
char *str_rstr(const char *text, const char *sub);
// First occurrence of word with no letter, digit or '_' right before or after it; null when
// none or word is empty. The i form compares letters without case.
char *str_find_word(const char *text, const char *word);
char *str_ifind_word(const char *text, const char *word);
// First occurrence in text of the first character of set (in set order) found there.
char *str_has_any_chr(const char *text, const char *set);
// Last character of text that occurs in set; null for none.
char *str_find_last_any_chr(const char *text, const char *set);
size_t str_count_chr(const char *text, char ch);
size_t str_count_any_chr(const char *text, const char *set);
// 0 when word equals one of the items of list separated by sep, else -1.
int str_in_sep_list(const char *word, const char *list, char sep);
// Index of word in a list of texts closed by an empty text (double NUL), -1 when absent.
int str_zz_find(const char *list, const char *word);

enum : int {
    STR_CLASS_ALPHA = 1,   // ASCII letters
    STR_CLASS_DIGIT = 2,   // decimal digits
    STR_CLASS_XDIGIT = 4,  // hexadecimal digits
};
// 1 when every character belongs to one of the classes (STR_CLASS_*), else 0; "" gives 1.
int str_check_chr_class(const char *text, int classes);
// Logs each offset where a and b differ (over the shorter length) at error level. Returns 0.
int str_cmp_show_dbg(const char *a, const char *b);
// text + 3 when it starts with the UTF-8 byte order mark, else text.
const char *str_skip_utf8_bom(const char *text);

// Character classes for callbacks: 1 or 0.
int str_is_space_chr(int ch);
int str_is_quote_chr(int ch);

// ---- Quoting ------------------------------------------------------------------------------

// A null or empty text gives two quotes; a text holding a character of set that does not
// already start with quote is written between quotes; otherwise a copy. Strict bounded
// writes into out (size bytes). Returns out.
char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size);
char *str_dquote_if_blank(const char *text, char *out, size_t size);    // " on space tab ;
char *str_squote_if_blank(const char *text, char *out, size_t size);    // ' on space tab ;
char *str_squote_if_special(const char *text, char *out, size_t size);  // ' on space tab $ % ;
char *str_dquote_if_special(const char *text, char *out, size_t size);  // " on space tab $ % ;
char *str_dquote_if_comment(const char *text, char *out, size_t size);  // " on space # ;
// Writes text as one POSIX shell word into out: runs without ' in single quotes, a lone '
// as \', runs of two or more ' in double quotes; an empty text as ''. Returns the end of
// text on success, null when out (size bytes) cannot hold the result.
const char *str_shell_quote(const char *text, char *out, size_t size);

// ---- Versions -----------------------------------------------------------------------------

// Dotted version of up to four parts w.x.y.z as w<<48 | x<<32 | y<<16 | z, missing parts 0,
// each part held to 0..65535. More than four parts or a first part of 0 give 0.
uint64_t str_ver_to_num(const char *text);
// 1 when a > b, 0 when equal, -1 when a < b.
int str_ver_cmp(const char *a, const char *b);

// ---- Path-shaped operations ---------------------------------------------------------------

// Turns the other separator ('/' or '\') into sep, then every run of sep into one.
char *path_squeeze_sep(char *path, char sep);
char *path_squeeze_slash(char *path);
wchar_t *wpath_squeeze_bslash(wchar_t *path);
// A drive path "C:rest" becomes "/C_rest" in its buffer of size bytes. Returns the length of
// the path, or -1 (path unchanged) when the result does not fit.
int path_drive_to_posix(char *path, size_t size);
// Number of '/' and '\' characters among the first 4095 bytes.
int path_count_sep(const char *path);
// 1 when the path (with '/' read as '\') is "\\.\", "\\?\", "\\\", "\\" or "\", else 0.
int path_is_root_only(const char *path);
// Rebuilds path without "." components and with each ".." removing the component before
// it; a leading '/' stays, a ".." above it is dropped, a leading ".." of a relative path
// is kept; runs of '/' become one; an empty result is "./". Null with out emptied when the
// result does not fit in size bytes.
char *path_simplify(char *out, size_t size, const char *path);
