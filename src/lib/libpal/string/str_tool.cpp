// Small in-place text operations on NUL-terminated byte strings.
#include "libpal/string/str_tool.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

// Edits, searches and quotes NUL-terminated byte strings, mostly in place and returning the same
// pointer; a few allocate a new string or write into a caller buffer. Character classes are ASCII
// only. Templates in the anonymous namespace hold the shared trim, delete, replace, squeeze and
// word-search loops behind the public wrappers, and the delete and squeeze loops work in one pass
// with a write pointer that trails the read pointer. Version texts map to 64-bit numbers of four
// 16-bit parts. The path helpers unify separators, rewrite drive prefixes and resolve dot
// components, and the static_assert ties the wide helpers to 32-bit characters.
static_assert(sizeof(wchar_t) == 4, "wide texts are texts of 32-bit characters");

namespace {

using uchar = unsigned char;

// Bytes of 0x80 and above are never white space, letters or digits.
constexpr bool is_space(uchar c) {
    // Exactly the six C white-space bytes, whatever the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_alpha(uchar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(uchar c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_xdigit(uchar c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_word(uchar c) {
    return is_alpha(c) || is_digit(c) || c == '_';
}
constexpr uchar lower(uchar c) {
    // Folding only A to Z leaves bytes of 0x80 and above unchanged in istr.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool in_set(const char *set, char c) {
    // Excluding '\0' stops strchr from matching the terminator of set, which it would find for any
    // set.
    return c != '\0' && strchr(set, c) != nullptr;
}

// Trims the characters the predicate accepts at both ends.
template <typename Pred>
char *trim_both(char *text, Pred pred) {
    if (text == nullptr) return text;
    size_t len = strlen(text);
    while (len > 0 && pred(static_cast<uchar>(text[len - 1]))) --len;
    // The right end is trimmed first, so the left scan stops at len, and a text made only of
    // trimmed characters becomes empty.
    size_t start = 0;
    while (start < len && pred(static_cast<uchar>(text[start]))) ++start;
    // memmove because the kept part moves left within the same buffer.
    memmove(text, text + start, len - start);
    text[len - start] = '\0';
    return text;
}

template <typename Pred>
char *trim_right(char *text, Pred pred) {
    if (text == nullptr) return text;
    size_t len = strlen(text);
    while (len > 0 && pred(static_cast<uchar>(text[len - 1]))) --len;
    text[len] = '\0';
    return text;
}

// Keeps only the characters the predicate does not reject.
template <typename Pred>
char *delete_if(char *text, Pred pred) {
    if (text == nullptr) return text;
    // w trails r, so each kept byte is written at or before the place it was read.
    char *w = text;
    for (const char *r = text; *r != '\0'; ++r)
        if (!pred(*r)) *w++ = *r;
    *w = '\0';
    return text;
}

template <typename Ch>
Ch *replace_chr(Ch *text, Ch from, Ch to) {
    if (text == nullptr) return text;
    for (Ch *p = text; *p != 0; ++p)
        if (*p == from) *p = to;
    return text;
}

// Other separator into sep, then runs of sep into one.
template <typename Ch>
Ch *squeeze_sep(Ch *path, Ch sep) {
    if (path == nullptr) return path;
    // Example with '/': a\b//c becomes "a/b/c", and a leading pair of separators shrinks to one.
    const Ch other = sep == Ch('/') ? Ch('\\') : Ch('/');
    Ch *w = path;
    for (const Ch *r = path; *r != 0; ++r) {
        Ch c = *r == other ? sep : *r;
        // Compares with the last byte written, not read, so a run of mixed separators collapses
        // into one.
        if (c == sep && w != path && w[-1] == sep) continue;
        *w++ = c;
    }
    *w = 0;
    return path;
}

// Case-blind search of sub in text (letters only; other bytes compare exactly).
const char *istr(const char *text, const char *sub) {
    const size_t tl = strlen(text), sl = strlen(sub);
    // A sub longer than text cannot match; an empty sub matches at the start.
    if (sl > tl) return nullptr;
    for (size_t i = 0; i + sl <= tl; ++i) {
        size_t k = 0;
        while (k < sl &&
               lower(static_cast<uchar>(text[i + k])) == lower(static_cast<uchar>(sub[k])))
            ++k;
        if (k == sl) return text + i;
    }
    return nullptr;
}

template <typename Find>
char *find_word(const char *text, const char *word, Find find) {
    if (text == nullptr || word == nullptr || *word == '\0') return nullptr;
    const size_t wl = strlen(word);
    // After a hit that is not a whole word, the search restarts one byte further on, so a later
    // hit in the same stretch is still tried.
    for (const char *p = text; (p = find(p, word)) != nullptr; ++p) {
        // Example: in "foo_bar bar" the first "bar" follows '_' and is rejected, and the second is
        // returned.
        const bool free_before = p == text || !is_word(static_cast<uchar>(p[-1]));
        // p[wl] is at most the terminator, which is not a word byte, so a word at the end of text
        // is free after.
        const bool free_after = !is_word(static_cast<uchar>(p[wl]));
        if (free_before && free_after) return const_cast<char *>(p);
    }
    return nullptr;
}

}  // namespace

// ---- Trimming and deleting ----------------------------------------------------------------

char *str_trim(char *text) {
    return trim_both(text, is_space);
}

char *str_trim_quotes(char *text) {
    return trim_both(text, [](uchar c) { return c == '\'' || c == '"'; });
}

char *str_trim_chr(char *text, char ch) {
    // A ch of '\0' never matches, so the text is left as is.
    return trim_both(text, [ch](uchar c) { return c == static_cast<uchar>(ch) && c != 0; });
}

char *str_rtrim(char *text) {
    // Trims only blanks, tabs, vertical tabs and form feeds; a CR or LF at the end stays.
    return trim_right(text,
                      [](uchar c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; });
}

char *str_rtrim_set(char *text, const char *set) {
    if (set == nullptr) return text;
    return trim_right(text, [set](uchar c) { return in_set(set, static_cast<char>(c)); });
}

char *str_rtrim_chr(char *text, char ch) {
    return trim_right(text, [ch](uchar c) { return c == static_cast<uchar>(ch) && c != 0; });
}

char *str_strip_quotes(char *text) {
    if (text == nullptr) return text;
    size_t before;
    // Each pass trims and removes one layer of matching double and single quotes, twice over, and
    // passes repeat until one changes nothing. Example: "  \"' a '\"  " ends as "a".
    do {
        before = strlen(text);
        str_trim(text);
        str_unwrap(text, '"', '"');
        str_unwrap(text, '\'', '\'');
        str_trim(text);
        str_unwrap(text, '"', '"');
        str_unwrap(text, '\'', '\'');
    } while (strlen(text) != before);
    return text;
}

char *str_del_chr(char *text, char ch) {
    return delete_if(text, [ch](char c) { return c == ch; });
}

char *str_del_chrs(char *text, const char *set) {
    if (set == nullptr) return text;
    return delete_if(text, [set](char c) { return in_set(set, c); });
}

char *str_del_each_chr(char *text, const char *set) {
    // Same removal as str_del_chrs.
    return str_del_chrs(text, set);
}

char *str_rdelchar(char *text, char ch) {
    PL_ASSERT_TXT(text != nullptr, "str!=NULL");
    // strrchr would find the terminator when ch is '\0', so that case is excluded. Otherwise only
    // the last occurrence is removed, and the tail moves left with its terminator.
    if (char *p = strrchr(text, ch); p != nullptr && ch != '\0')
        memmove(p, p + 1, strlen(p + 1) + 1);
    return text;
}

char *str_squeeze_chr(char *text, char ch) {
    if (text == nullptr) return text;
    char *w = text;
    for (const char *r = text; *r != '\0'; ++r) {
        // Example with '/': "a///b/" becomes "a/b/".
        if (*r == ch && w != text && w[-1] == ch) continue;
        *w++ = *r;
    }
    *w = '\0';
    return text;
}

char *str_strip_ends(char *text) {
    if (text == nullptr) return text;
    const size_t len = strlen(text);
    // Texts of two bytes or fewer become empty, since both ends are all there is.
    if (len <= 2) {
        text[0] = '\0';
        return text;
    }
    // Moves the middle len - 2 bytes to the front, so "(ab)" becomes "ab".
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
    return text;
}

char *str_unwrap(char *text, char open, char close) {
    if (text == nullptr) return text;
    const size_t len = strlen(text);
    // len > 1 keeps a lone byte from counting as both ends; a text of two quotes becomes empty.
    if (len > 1 && text[0] == open && text[len - 1] == close) str_strip_ends(text);
    return text;
}

char *str_del_suffix(char *text, const char *suffix) {
    if (text == nullptr || suffix == nullptr) return text;
    const size_t len = strlen(text), sl = strlen(suffix);
    // Only one occurrence at the very end is removed: "a.tar.gz" with ".gz" becomes "a.tar".
    if (sl <= len && memcmp(text + len - sl, suffix, sl) == 0) text[len - sl] = '\0';
    return text;
}

char *str_del_range(char *text, size_t pos, size_t n) {
    if (text == nullptr) return text;
    const size_t len = strlen(text);
    if (pos >= len) return text;
    // n is clamped to the bytes that remain, and the + 1 moves the terminator too. Example:
    // "abcdef" with pos 2 and n 10 becomes "ab".
    n = std::min(n, len - pos);
    memmove(text + pos, text + pos + n, len - pos - n + 1);
    return text;
}

// out needs room for strlen(text) - n + 1 bytes, with n clamped; a pos at or past the end copies
// text unchanged.
char *str_copy_without_range(char *out, const char *text, size_t pos, size_t n) {
    const size_t len = strlen(text);
    if (pos >= len) {
        memmove(out, text, len + 1);
        return out;
    }
    n = std::min(n, len - pos);
    std::string rest(text + pos + n);  // out may be text itself
    // memmove keeps the prefix correct when out and text overlap.
    memmove(out, text, pos);
    memcpy(out + pos, rest.c_str(), rest.size() + 1);
    return out;
}

int str_del_str(char *text, const char *sub) {
    if (text == nullptr || sub == nullptr) return 0;
    // An empty sub counts as found and changes nothing. Otherwise the first occurrence is removed
    // and 1 is returned, or 0 when there is none.
    if (*sub == '\0') return 1;
    char *p = strstr(text, sub);
    if (p == nullptr) return 0;
    const size_t sl = strlen(sub);
    memmove(p, p + sl, strlen(p + sl) + 1);
    return 1;
}

// Only the bytes before the terminator are zeroed; the terminator stays, so the text then reads as
// empty.
void str_wipe(char *text) {
    // A plain memset before a free is a dead store the compiler may drop; keys pass here.
    if (text != nullptr) explicit_bzero(text, strlen(text));
}

// ---- Adding and replacing -----------------------------------------------------------------

int str_add_chr_not_exist_tail(char *text, size_t size, char ch) {
    if (text == nullptr || ch == '\0') return -1;
    // strnlen is bounded by size, so a buffer without a terminator gives len == size and fails the
    // room check below.
    const size_t len = strnlen(text, size);
    const size_t slen = size;
    // A text already ending in ch is left alone, and an empty text always receives ch.
    if (len > 0 && text[len - 1] == ch) return 0;
    PL_CHK_ASSERT_TXT(len + 1 <= slen || slen >= 2, "len+1 <= slen || slen >= 2", -1);
    // Replacing the last character of a full buffer would silently turn one text into
    // another ("/a/bc" into "/a/b/"): fail instead.
    PL_CHK_ASSERT_TXT(len + 2 <= slen, "len+2 <= slen", -1);
    // Needs two free bytes past the text, one for ch and one for the new terminator; "/a/b" in 6
    // bytes becomes "/a/b/".
    text[len] = ch;
    text[len + 1] = '\0';
    return 0;
}

int str_prepend(char *text, size_t size, const char *prefix) {
    // Both are copied aside. On a strict overflow the copy or the append empties text and returns
    // ERANGE.
    const std::string old(text != nullptr ? text : "");  // prefix may overlap text
    const std::string pre(prefix != nullptr ? prefix : "");
    if (int rc = str_safecopy(text, size, pre.c_str()); rc != 0) return rc;
    return str_safecat(text, size, old.c_str());
}

char *str_replace_chr(char *text, char from, char to) {
    return replace_chr(text, from, to);
}

wchar_t *wstr_replace_chr(wchar_t *text, wchar_t from, wchar_t to) {
    return replace_chr(text, from, to);
}

char *str_set_last_chr(char *text, char ch) {
    if (text == nullptr) return text;
    // Overwrites the last byte and keeps the length; an empty text is left alone.
    if (const size_t len = strlen(text); len > 0) text[len - 1] = ch;
    return text;
}

char *str_replace_n(const char *text, const char *from, const char *to, size_t max, char *out,
                    size_t size) {
    if (text == nullptr || from == nullptr || to == nullptr) return nullptr;
    // An empty search text matches everywhere without advancing.
    PL_CHK_ASSERT(*from != '\0', nullptr);
    const std::string_view src(text), f(from), t(to);

    std::vector<size_t> hits;
    // max 0 means no limit. Matches do not overlap because the search resumes after each match, so
    // "aaa" with "aa" has one hit.
    for (size_t p = src.find(f); p != std::string_view::npos && (max == 0 || hits.size() < max);
         p = src.find(f, p + f.size()))
        hits.push_back(p);
    // Example: "aXbX" with "X" to "YY" has 2 hits, so need is 4 - 2 + 4 + 1 = 7 bytes.
    const size_t need = src.size() - hits.size() * f.size() + hits.size() * t.size() + 1;

    char *dst = out;
    if (dst == nullptr) {
        // Without out, the result is allocated to its exact size and belongs to the caller. With
        // out, a size below need returns null and writes nothing.
        dst = static_cast<char *>(os_malloc(need));
        if (dst == nullptr) return nullptr;
    } else if (size < need) {
        return nullptr;
    }
    std::string res;  // built aside: out may be text itself
    res.reserve(need);
    size_t from_pos = 0;
    for (size_t h : hits) {
        res.append(src.substr(from_pos, h - from_pos));
        res.append(t);
        from_pos = h + f.size();
    }
    res.append(src.substr(from_pos));
    // need counts the terminator, so memcpy copies it from c_str.
    memcpy(dst, res.c_str(), need);
    return dst;
}

char *str_replace_buf(const char *text, const char *from, const char *to, char *out, size_t size) {
    return str_replace_n(text, from, to, 0, out, size);
}

char *str_replace_all(const char *text, const char *from, const char *to) {
    return str_replace_n(text, from, to, 0, nullptr, 0);
}

char *str_concat_new(const char *a, const char *b) {
    if (a == nullptr) return nullptr;
    // A null b gives a copy of a; either result belongs to the caller.
    if (b == nullptr) return os_strdup(a);
    const size_t la = strlen(a), lb = strlen(b);
    auto *res = static_cast<char *>(os_malloc(la + lb + 1));
    if (res == nullptr) return nullptr;
    memcpy(res, a, la);
    memcpy(res + la, b, lb + 1);
    return res;
}

char *str_dup_add_chr(const char *text, char ch) {
    if (text == nullptr || ch == '\0') return nullptr;
    const size_t len = strlen(text);
    auto *res = static_cast<char *>(os_malloc(len + 2));
    if (res == nullptr) return nullptr;
    memcpy(res, text, len);
    res[len] = ch;
    res[len + 1] = '\0';
    return res;
}

char *str_lf_to_crlf(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t len = strlen(text);
    auto *res = static_cast<char *>(os_malloc(2 * len + 1));  // every byte an LF at worst
    if (res == nullptr) return nullptr;
    char *w = res;
    for (const char *r = text; *r != '\0'; ++r) {
        if (*r == '\r' || *r == '\n') {
            // A CR followed by LF is consumed as one pair, so "a\r\nb\n" and "a\rb\n" both become
            // "a\r\nb\r\n".
            if (*r == '\r' && r[1] == '\n') ++r;
            *w++ = '\r';
            *w++ = '\n';
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
    return res;
}

int str_resep(char *text, const char *seps) {
    if (text == nullptr || seps == nullptr) return -1;
    const std::string old(text);
    // Each separator found is replaced by the whole seps string, and the result must fit the
    // original length plus terminator. A longer result fails a strict append, which empties text,
    // and -1 is returned.
    const size_t size = old.size() + 1;
    text[0] = '\0';
    size_t start = 0;
    for (;;) {
        const size_t end = old.find_first_of(seps, start);
        const std::string field = old.substr(start, end == std::string::npos ? end : end - start);
        if (str_safecat(text, size, field.c_str()) != 0) return -1;
        if (end == std::string::npos) break;
        if (str_safecat(text, size, seps) != 0) return -1;
        start = end + 1;
    }
    return 0;
}

char *str_tolower(char *text) {
    if (text == nullptr) return text;
    // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
    // values; the mapping follows the current C locale.
    for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<uchar>(*p)));
    return text;
}

char *str_toupper(char *text) {
    if (text == nullptr) return text;
    for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<uchar>(*p)));
    return text;
}

char *str_reverse(char *text) {
    if (text == nullptr) return text;
    // Swaps pairs from both ends toward the middle; the middle byte of an odd length stays put.
    for (size_t i = 0, j = strlen(text); i + 1 < j; ++i, --j) std::swap(text[i], text[j - 1]);
    return text;
}

// ---- Searching ----------------------------------------------------------------------------

char *str_istr(const char *text, const char *sub) {
    PL_ASSERT_TXT(text != nullptr, "pstr!=NULL");
    PL_ASSERT_TXT(sub != nullptr, "psubstr!=NULL");
    return const_cast<char *>(istr(text, sub));
}

char *str_rstr(const char *text, const char *sub) {
    PL_ASSERT_TXT(text != nullptr, "dst");
    PL_ASSERT_TXT(sub != nullptr, "src");
    const std::string_view t(text);
    // An empty sub gives the position of the terminator, since rfind matches at the end.
    const size_t p = t.rfind(sub);
    return p == std::string_view::npos ? nullptr : const_cast<char *>(text + p);
}

char *str_find_word(const char *text, const char *word) {
    return find_word(text, word, [](const char *t, const char *w) { return strstr(t, w); });
}

char *str_ifind_word(const char *text, const char *word) {
    return find_word(text, word, istr);
}

char *str_has_any_chr(const char *text, const char *set) {
    if (text == nullptr || set == nullptr) return nullptr;
    for (const char *s = set; *s != '\0'; ++s)
        if (const char *p = strchr(text, *s); p != nullptr) return const_cast<char *>(p);
    return nullptr;
}

char *str_find_last_any_chr(const char *text, const char *set) {
    if (text == nullptr || set == nullptr) return nullptr;
    // Scans from the end, so the last position holding any set character is returned.
    for (size_t i = strlen(text); i > 0; --i)
        if (in_set(set, text[i - 1])) return const_cast<char *>(text + i - 1);
    return nullptr;
}

size_t str_count_chr(const char *text, char ch) {
    if (text == nullptr || ch == '\0') return 0;
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) n += *p == ch;
    return n;
}

size_t str_count_any_chr(const char *text, const char *set) {
    if (text == nullptr || set == nullptr) return 0;
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) n += in_set(set, *p);
    return n;
}

int str_in_sep_list(const char *word, const char *list, char sep) {
    if (word == nullptr || list == nullptr) return -1;
    const std::string_view w(word), l(list);
    for (size_t start = 0;;) {
        const size_t end = l.find(sep, start);
        // Fields compare exactly, without trimming, and an empty word matches an empty field as in
        // "a,,b". Returns 0 on a match and -1 otherwise.
        if (l.substr(start, end == std::string_view::npos ? end : end - start) == w) return 0;
        if (end == std::string_view::npos) return -1;
        start = end + 1;
    }
}

int str_zz_find(const char *list, const char *word) {
    if (list == nullptr || word == nullptr) return -1;
    int idx = 0;
    // The list is strings stored one after another, each with its terminator, and ended by an
    // empty string; the result is the zero-based index of word.
    for (const char *p = list; *p != '\0'; p += strlen(p) + 1, ++idx)
        if (strcmp(p, word) == 0) return idx;
    return -1;
}

int str_check_chr_class(const char *text, int classes) {
    if (text == nullptr) return 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<uchar>(*p);
        // classes is a bit set, and a byte passes when any selected class accepts it. Empty text
        // gives 1, and classes of 0 fail any non-empty text.
        const bool ok = ((classes & STR_CLASS_ALPHA) && is_alpha(c)) ||
                        ((classes & STR_CLASS_DIGIT) && is_digit(c)) ||
                        ((classes & STR_CLASS_XDIGIT) && is_xdigit(c));
        if (!ok) return 0;
    }
    return 1;
}

int str_cmp_show_dbg(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    // Only the common length: b may be shorter than a.
    const size_t n = std::min(strlen(a), strlen(b));
    // Logs each differing offset with both bytes; the result is 0 in every case.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            PL_LOG(LOG2_ERR, "pal", "off=%u %c=%c\n", static_cast<unsigned>(i), a[i], b[i]);
    return 0;
}

const char *str_skip_utf8_bom(const char *text) {
    // Each test stops at the terminator, so a short text is never read past.
    if (text != nullptr && static_cast<uchar>(text[0]) == 0xEF &&
        static_cast<uchar>(text[1]) == 0xBB && static_cast<uchar>(text[2]) == 0xBF)
        return text + 3;
    return text;
}

int str_is_space_chr(int ch) {
    return is_space(static_cast<uchar>(ch)) ? 1 : 0;
}
int str_is_quote_chr(int ch) {
    return ch == '\'' || ch == '"' ? 1 : 0;
}

// ---- Quoting ------------------------------------------------------------------------------

char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size) {
    // A null or empty text becomes a pair of quotes, so it stays visible as an argument.
    if (text == nullptr || *text == '\0') {
        str_sprintf_s(out, size, "%c%c", quote, quote);
    } else if (str_has_any_chr(text, set) != nullptr && text[0] != quote) {
        str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
    } else {
        str_safecopy(out, size, text);
    }
    return out;
}

char *str_dquote_if_blank(const char *text, char *out, size_t size) {
    return str_quote_if(text, " \t;", '"', out, size);
}
char *str_squote_if_blank(const char *text, char *out, size_t size) {
    return str_quote_if(text, " \t;", '\'', out, size);
}
char *str_squote_if_special(const char *text, char *out, size_t size) {
    return str_quote_if(text, " \t$%;", '\'', out, size);
}
char *str_dquote_if_special(const char *text, char *out, size_t size) {
    return str_quote_if(text, " \t$%;", '"', out, size);
}
char *str_dquote_if_comment(const char *text, char *out, size_t size) {
    return str_quote_if(text, " #;", '"', out, size);
}

const char *str_shell_quote(const char *text, char *out, size_t size) {
    if (text == nullptr || out == nullptr || size == 0) return nullptr;
    std::string res;
    const std::string_view t(text);
    // An empty argument must stay an argument.
    if (t.empty()) res = "''";
    for (size_t i = 0; i < t.size();) {
        size_t j = i;
        // A run of non-quote bytes goes inside single quotes, a lone quote becomes \', and a run
        // of two or more quotes goes inside double quotes. Example: it's becomes 'it'\''s'.
        if (t[i] == '\'') {
            while (j < t.size() && t[j] == '\'') ++j;
            if (j - i == 1)
                res += "\\'";
            else
                res.append("\"").append(t.substr(i, j - i)).append("\"");
        } else {
            while (j < t.size() && t[j] != '\'') ++j;
            res.append("'").append(t.substr(i, j - i)).append("'");
        }
        i = j;
    }
    // On success the return points at the terminator of text; when the quoted form does not fit,
    // out is emptied and null is returned.
    if (res.size() + 1 > size) {
        out[0] = '\0';
        return nullptr;
    }
    memcpy(out, res.c_str(), res.size() + 1);
    return text + t.size();
}

// ---- Versions -----------------------------------------------------------------------------

namespace {

// One decimal part with an optional sign, white space around it allowed; anything else
// counts as 0. Held to the 16 bits the part has, so that a large part cannot spill into
// the part above it.
uint64_t ver_part(std::string_view part) {
    while (!part.empty() && is_space(static_cast<uchar>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && is_space(static_cast<uchar>(part.back()))) part.remove_suffix(1);
    bool neg = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        neg = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    uint64_t v = 0;
    for (char c : part) {
        if (!is_digit(static_cast<uchar>(c))) return 0;
        // Example: "70000" is held at 65535.
        v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 0xFFFF);
    }
    // A negative part counts as 0.
    return neg ? 0 : v;
}

}  // namespace

uint64_t str_ver_to_num(const char *text) {
    if (text == nullptr) return 0;
    const std::string_view t(text);
    uint64_t parts[4] = {0, 0, 0, 0};
    size_t n = 0;
    for (size_t start = 0;;) {
        // A fifth part makes the whole text invalid, and 0 is returned.
        if (n == 4) return 0;
        const size_t end = t.find('.', start);
        parts[n++] = ver_part(t.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A first part of 0 also means invalid, so "0.9" gives 0, the same as text that cannot be
    // parsed.
    if (parts[0] == 0) return 0;
    // Example: "1.2.3" gives 1 << 48 | 2 << 32 | 3 << 16, with missing parts counted as 0.
    return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

int str_ver_cmp(const char *a, const char *b) {
    const uint64_t va = str_ver_to_num(a), vb = str_ver_to_num(b);
    // Compares the numbers, so "1.10" ranks above "1.9", and any two invalid texts compare equal.
    return va > vb ? 1 : (va < vb ? -1 : 0);
}

// ---- Path-shaped operations ---------------------------------------------------------------

char *path_squeeze_sep(char *path, char sep) {
    return squeeze_sep(path, sep);
}
char *path_squeeze_slash(char *path) {
    return squeeze_sep(path, '/');
}
wchar_t *wpath_squeeze_bslash(wchar_t *path) {
    return squeeze_sep(path, L'\\');
}

int path_drive_to_posix(char *path, size_t size) {
    if (path == nullptr) return -1;
    const size_t len = strlen(path);
    // Example: C:\x with size at least 6 becomes /C_\x and returns 5.
    if (len >= 2 && is_alpha(static_cast<uchar>(path[0])) && path[1] == ':') {
        // The shifted text needs len + 2 bytes; on -1 the path is unchanged. A text without a
        // drive returns its own length.
        if (len + 2 > size) return -1;
        memmove(path + 1, path, len + 1);
        path[0] = '/';
        path[2] = '_';
        return static_cast<int>(len + 1);
    }
    return static_cast<int>(len);
}

int path_count_sep(const char *path) {
    if (path == nullptr) return 0;
    int n = 0;
    // Counts both separator kinds in at most the first 4095 bytes.
    for (size_t i = 0; i < 4095 && path[i] != '\0'; ++i) n += path[i] == '/' || path[i] == '\\';
    return n;
}

int path_is_root_only(const char *path) {
    if (path == nullptr) return 0;
    std::string p(path);
    // Forward and back slashes count alike, and only a text equal to one of the root forms returns
    // 1.
    for (char &c : p)
        if (c == '/') c = '\\';
    for (const char *root : {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"})
        if (p == root) return 1;
    return 0;
}

char *path_simplify(char *out, size_t size, const char *path) {
    if (out == nullptr || size == 0) return nullptr;
    if (path == nullptr) {
        out[0] = '\0';
        return nullptr;
    }
    const std::string_view p(path);
    // Only '/' separates parts; a backslash is an ordinary byte here.
    const bool absolute = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    // start <= p.size() lets a trailing slash yield a final empty part, which is dropped, so "/a/"
    // becomes "/a".
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view c = p.substr(start, end - start);
        start = end + 1;
        if (c.empty() || c == ".") continue;
        // ".." removes the previous part unless there is none or it is itself "..". In an absolute
        // path a leading ".." is dropped, while a relative path keeps it. Example:
        // "a/./b/../../../c" becomes "../c".
        if (c == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(c);
            continue;
        }
        parts.push_back(c);
    }
    std::string res = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) res += '/';
        res.append(parts[i]);
    }
    // An empty result, as from "a/..", becomes "./", while "/.." gives "/".
    if (res.empty()) res = "./";
    if (res.size() + 1 > size) {
        out[0] = '\0';
        return nullptr;
    }
    memcpy(out, res.c_str(), res.size() + 1);
    return out;
}
