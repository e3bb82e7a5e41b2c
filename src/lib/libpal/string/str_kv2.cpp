// Fields and columns of separated lines, substrings, boolean words, and typed field scanning
// and printing.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "liblog/liblog.h"

namespace {

// Copies n bytes of p into out: true, or false with out emptied when they do not fit.
bool copy_n(const char *p, size_t n, char *out, size_t size) {
    // A null or zero-sized buffer fails at once and nothing is written, because there is no room
    // even for an empty result.
    if (out == nullptr || size == 0) return false;
    // The terminator needs a byte of its own, so a buffer of size 4 holds at most 3 bytes: n = 4
    // fails and leaves out as "".
    if (n >= size) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

// Field n of text cut at any character of seps, empty fields counted.
bool field_at(const char *text, const char *seps, int n, const char **start, size_t *len) {
    // A negative index, a null text or a null separator set gives false, and start and len are
    // left untouched.
    if (text == nullptr || seps == nullptr || n < 0) return false;
    const char *p = text;
    for (int i = 0;; ++i) {
        // strcspn measures up to the next separator or the end. For "a,,b" with "," and n = 2, the
        // lengths are 1, 0 and 1, so field 2 is "b". The empty middle field still counts.
        const size_t l = strcspn(p, seps);
        if (i == n) {
            *start = p;
            *len = l;
            return true;
        }
        // A field that ended at the terminator was the last one, so any n beyond the count of
        // fields gives false.
        if (p[l] == '\0') return false;
        p += l + 1;
    }
}

// New trimmed copy of a column text, or null.
char *dup_trimmed(const char *text) {
    char *copy = os_strdup(text);
    if (copy == nullptr) return nullptr;
    str_trim(copy);
    return copy;
}

// Token col of line (changed by strtok_r), or null.
char *column_of(char *line, const char *seps, int col) {
    // Unlike field_at, strtok_r skips leading separators and merges runs of them, so in "a,,b"
    // column 1 is "b". It also writes NULs into line, so the caller loses the rest of the line.
    if (col < 0) return nullptr;
    char *save = nullptr;
    char *tok = strtok_r(line, seps, &save);
    for (int i = 0; tok != nullptr && i < col; ++i) tok = strtok_r(nullptr, seps, &save);
    return tok;
}

// Calls fn(line) for every "\n"-separated line of a private copy of text until fn gives a
// non-null result, which is returned.
template <typename Fn>
char *find_in_lines(const char *text, Fn fn) {
    if (text == nullptr) return nullptr;
    const char *p = text;
    while (*p != '\0') {
        const size_t n = strcspn(p, "\n");
        // Each line is handed over as its own allocation so fn may cut it up. It is freed right
        // after fn, so a non-null result must be a separate allocation and not a pointer into
        // line.
        char *line = os_strndup(p, n);
        if (line == nullptr) return nullptr;
        char *res = fn(line);
        os_free(line);
        if (res != nullptr) return res;
        p += n;
        // A final "\n" adds no empty last line, because the loop stops at the terminator. An empty
        // line between two newlines still reaches fn as "".
        if (*p == '\n') ++p;
    }
    return nullptr;
}

// str_to_bool matches these only after lowercasing its input, so they must stay lowercase.
constexpr const char *k_true_words[] = {"true", "t",       "yes",     "y",        "on",
                                        "up",   "running", "enabled", "available"};
constexpr const char *k_false_words[] = {"false", "f",      "no",       "n",          "off",
                                         "down",  "unused", "disabled", "unavailable"};

// The '|'-separated type names.
enum class field_type { u64, x64, u32, x32, i32, str, estr, bad };

// "int" names the signed 32-bit type. Any other name, including an empty one, is bad.
field_type type_of(std::string_view t) {
    if (t == "u64") return field_type::u64;
    if (t == "x64") return field_type::x64;
    if (t == "u32") return field_type::u32;
    if (t == "x32") return field_type::x32;
    if (t == "int") return field_type::i32;
    if (t == "str") return field_type::str;
    if (t == "estr") return field_type::estr;
    return field_type::bad;
}

// A string with no '|' gives one name, and an empty string gives one empty name. "u32||str" gives
// three names with an empty middle one, which type_of then rejects.
std::vector<std::string_view> split_types(const char *types) {
    std::vector<std::string_view> out;
    std::string_view rest(types);
    for (;;) {
        const size_t bar = rest.find('|');
        out.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

// Stores one converted field; false on an argument fault (already logged and errno set).
bool store_field(field_type type, char *field, int copy, int with_len, va_list *ap,
                 std::vector<char *> *made) {
    // Each field takes a target pointer and, with with_len, then a size_t from the caller's list,
    // in that order. Both are read before the null check, so a caller must pass both.
    void *dst = va_arg(*ap, void *);
    size_t vlen = with_len ? va_arg(*ap, size_t) : 0;
    if (dst == nullptr) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return false;
    }
    switch (type) {
        case field_type::u64:
        case field_type::x64:
            // A length is checked only when the caller passes one, and then it must equal the
            // width written.
            PL_CHK_ASSERT_TXT(!with_len || vlen == sizeof(uint64_t), "vlen==sizeof(uint64_t)",
                              false);
            *static_cast<uint64_t *>(dst) =
                type == field_type::u64 ? str_ato64u(field) : str_ato64x(field);
            return true;
        case field_type::u32:
        case field_type::x32:
            PL_CHK_ASSERT_TXT(!with_len || vlen == sizeof(uint32_t), "vlen==sizeof(uint32_t)",
                              false);
            *static_cast<uint32_t *>(dst) =
                type == field_type::u32 ? str_ato32u(field) : str_ato32x(field);
            return true;
        case field_type::i32:
            PL_CHK_ASSERT_TXT(!with_len || vlen == sizeof(int), "vlen==sizeof(int)", false);
            *static_cast<int *>(dst) = str_atoi(field);
            return true;
        case field_type::str:
        case field_type::estr: {
            // Without copy, the result points into the caller's cut text, so it lives only as long
            // as that text does.
            char *val = field;
            if (copy) {
                val = os_strdup(field);
                if (val == nullptr) return false;
                // Each copy is recorded so that scanf_fields can free all of them if a later field
                // fails.
                made->push_back(val);
            }
            // Unescaping works in place, on the copy or on the caller's own text.
            if (type == field_type::estr) str_unescape_cstr_inplace(val, nullptr);
            *static_cast<char **>(dst) = val;
            return true;
        }
        case field_type::bad:
            break;
    }
    return false;
}

int scanf_fields(char *text, int copy, const char *seps, int with_len, const char *types,
                 va_list ap) {
    std::vector<char *> fields;
    // strsep writes a NUL at each separator and keeps empty fields, so "1,,3" with "," gives three
    // fields, the middle one "".
    for (char *p = text, *f; (f = strsep(&p, seps)) != nullptr;) fields.push_back(f);
    const std::vector<std::string_view> names = split_types(types);
    std::vector<char *> made;
    va_list args;
    // store_field advances this copy through a pointer, so every field reads the next arguments in
    // turn.
    va_copy(args, ap);
    int stored = 0;
    // Extra fields and extra type names are both ignored. For "1,2,3" with "u32|u32", two values
    // are stored and 2 is returned.
    const size_t n = std::min(fields.size(), names.size());
    for (size_t i = 0; i < n; ++i) {
        const field_type t = type_of(names[i]);
        bool ok;
        if (t == field_type::bad) {
            PL_LOG(LOG2_ERR, "pal", "invalid param [%.*s]\n", static_cast<int>(names[i].size()),
                   names[i].data());
            verr_set_errno(VERR_INVALID_PARAMETER);
            ok = false;
        } else {
            ok = store_field(t, fields[i], copy, with_len, &args, &made);
        }
        if (!ok) {
            // On failure only the string copies are freed. Numbers stored before the failure stay
            // written.
            for (char *m : made) os_free(m);
            va_end(args);
            return -1;
        }
        ++stored;
    }
    va_end(args);
    return stored;
}

}  // namespace

// Empty fields count, as in field_at. The result is null when the field is missing and also when
// it does not fit into out.
char *str_get_field_buf(const char *text, const char *seps, int n, char *out, size_t size) {
    const char *start = nullptr;
    size_t len = 0;
    if (!field_at(text, seps, n, &start, &len)) return nullptr;
    return copy_n(start, len, out, size) ? out : nullptr;
}

int str_get_key_and_val(const char *text, const char *seps, char *key, size_t key_size, char *val,
                        size_t val_size) {
    // Each field is found by scanning from the start of text again. When only the value fails, key
    // already holds field 0.
    if (str_get_field_buf(text, seps, 0, key, key_size) == nullptr) return -1;
    if (str_get_field_buf(text, seps, 1, val, val_size) == nullptr) return -1;
    return 0;
}

// text is cut by strtok_r, and the result points into it.
char *str_tok_n(char *text, const char *seps, int n) {
    if (text == nullptr || seps == nullptr) return nullptr;
    return column_of(text, seps, n);
}

char *str_tok_n_dup(const char *text, const char *seps, int n) {
    if (text == nullptr || seps == nullptr) return nullptr;
    // Working on a copy leaves text intact. The result is a separate allocation the caller frees,
    // and the copy is freed here.
    char *copy = os_strdup(text);
    if (copy == nullptr) return nullptr;
    const char *tok = column_of(copy, seps, n);
    char *res = tok != nullptr ? os_strdup(tok) : nullptr;
    os_free(copy);
    return res;
}

char *str_get_line_col_by_key(const char *text, const char *seps, const char *key, int key_col,
                              int val_col) {
    if (seps == nullptr || key == nullptr) return nullptr;
    return find_in_lines(text, [&](char *line) -> char * {
        // column_of destroys the line it reads. The value column therefore comes from this second
        // copy, which is still intact after the key column has been read.
        char *line2 = os_strdup(line);
        if (line2 == nullptr) return nullptr;
        const char *k = column_of(line, seps, key_col);
        char *res = nullptr;
        if (k != nullptr) {
            char *kt = dup_trimmed(k);
            // The trimmed key must equal key exactly, case included. A failed copy counts as no
            // match and the search goes on. The first matching line wins.
            if (kt != nullptr && strcmp(kt, key) == 0) {
                const char *v = column_of(line2, seps, val_col);
                if (v != nullptr) res = dup_trimmed(v);
            }
            os_free(kt);
        }
        os_free(line2);
        return res;
    });
}

char *str_get_line_col_by_substr(const char *text, const char *sub, const char *seps, int col) {
    if (sub == nullptr || seps == nullptr) return nullptr;
    return find_in_lines(text, [&](char *line) -> char * {
        // sub may match anywhere in the line, separators included. The first line that contains it
        // decides the result, even when its column is missing.
        if (strstr(line, sub) == nullptr) return nullptr;
        const char *v = column_of(line, seps, col);
        return v != nullptr ? dup_trimmed(v) : nullptr;
    });
}

int str_to_bool(const char *text) {
    if (text == nullptr) return -1;
    // Fifteen letters plus the terminator. Every word in both lists is shorter than this.
    char word[16];
    str_lcpy(word, text, sizeof(word));
    // Lowercasing makes "YES" and "On" match. An empty text matches nothing and gives -1.
    str_tolower(word);
    // A longer text is no word of either list, however its first 15 letters read.
    if (strlen(text) >= sizeof(word)) return -1;
    for (const char *w : k_true_words) {
        if (strcmp(word, w) == 0) return 1;
    }
    for (const char *w : k_false_words) {
        if (strcmp(word, w) == 0) return 0;
    }
    return -1;
}

char *str_substr_buf(const char *text, size_t start, size_t length, char *out, size_t size) {
    PL_ASSERT_TXT(length > 0, "length > 0");
    PL_ASSERT_TXT(text != nullptr, "srcstr != NULL");
    PL_ASSERT_TXT(out != nullptr && size > 0, "dest != NULL && size > 0");
    const size_t len = strlen(text);
    // A start at or past the end gives an empty result and not null, unlike str_substr.
    if (start >= len) {
        out[0] = '\0';
        return out;
    }
    // The length is clipped first to the rest of the text, then to the buffer. For "abcdef" with
    // start 2, length 10 and size 3: min(10, 4) = 4, then min(4, 2) = 2, giving "cd". The
    // shortening is silent.
    size_t n = std::min(length, len - start);
    n = std::min(n, size - 1);
    memcpy(out, text + start, n);
    out[n] = '\0';
    return out;
}

char *str_substr(const char *text, size_t start, size_t length) {
    PL_ASSERT_TXT(length > 0, "length > 0");
    PL_ASSERT_TXT(text != nullptr, "srcstr != NULL");
    const size_t len = strlen(text);
    // Here a start past the end gives null. Otherwise the result is a new allocation the caller
    // frees.
    if (start >= len) return nullptr;
    return os_strndup(text + start, std::min(length, len - start));
}

char *str_get_sep_max_substr_buf(const char *text, char sep, char *out, size_t size) {
    PL_ASSERT_TXT(size >= 2, "blen>=2");
    PL_ASSERT_TXT(text != nullptr && out != nullptr, "str != NULL && buf != NULL");
    // strnlen stops at size, so a text that fits with its terminator is copied whole and
    // unchanged.
    const size_t len = strnlen(text, size);
    if (len < size) {
        memcpy(out, text, len + 1);
        return out;
    }
    // A text that is too long is cut to size - 1 bytes, then back to its last sep. For "ab,cd,ef"
    // with ',' and size 6, the cut gives "ab,cd" and the result is "ab". With no sep in the cut
    // part, all size - 1 bytes stay.
    size_t n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    char *last = strrchr(out, sep);
    if (last != nullptr) *last = '\0';
    return out;
}

int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int with_len, const char *types,
                          va_list ap) {
    if (text == nullptr || seps == nullptr || types == nullptr) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    // Building the private copy and the vectors may throw on allocation. That failure becomes -1
    // and does not escape through the C-style interface.
    try {
        if (!copy) return scanf_fields(text, 0, seps, with_len, types, ap);
        std::string priv(text);
        // Strings are duplicated in this mode because priv dies on return. Pointers into it would
        // dangle.
        return scanf_fields(priv.data(), 1, seps, with_len, types, ap);
    } catch (...) {
        return -1;
    }
}

int str_scanf_sep_val(const char *text, const char *seps, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    // The copying form reads text only.
    const int ret = str_scanf_sep_val_imp(const_cast<char *>(text), 1, seps, 0, types, ap);
    va_end(ap);
    return ret;
}

int str_scanf_sep_val_inplace(char *text, const char *seps, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    // text is cut at its separators, and string results point into it.
    const int ret = str_scanf_sep_val_imp(text, 0, seps, 0, types, ap);
    va_end(ap);
    return ret;
}

int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types,
                            va_list ap) {
    if (out == nullptr || size == 0) return -1;
    // out is emptied first, so an early failure leaves "" behind.
    out[0] = '\0';
    if (sep == nullptr || types == nullptr) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    try {
        std::string text;
        int written = 0;
        int ret = 0;
        va_list args;
        va_copy(args, ap);
        char num[32];
        for (std::string_view t : split_types(types)) {
            switch (type_of(t)) {
                case field_type::u64:
                    // 64-bit values must be passed as unsigned long long, because that is the type
                    // read here. Thirty-two bytes hold any 64-bit number in decimal or hex.
                    snprintf(num, sizeof(num), "%llu", va_arg(args, unsigned long long));
                    text += num;
                    break;
                case field_type::x64:
                    snprintf(num, sizeof(num), "%llx", va_arg(args, unsigned long long));
                    text += num;
                    break;
                case field_type::u32:
                    snprintf(num, sizeof(num), "%u", va_arg(args, unsigned int));
                    text += num;
                    break;
                case field_type::x32:
                    snprintf(num, sizeof(num), "%x", va_arg(args, unsigned int));
                    text += num;
                    break;
                case field_type::i32:
                    snprintf(num, sizeof(num), "%d", va_arg(args, int));
                    text += num;
                    break;
                case field_type::str: {
                    const char *s = va_arg(args, const char *);
                    // A null string prints as "(null)" and does not stop the output.
                    text += s != nullptr ? s : "(null)";
                    break;
                }
                case field_type::estr:
                // "estr" is accepted only when scanning. When printing it fails like an unknown
                // name, and the fields before it are still written to out.
                case field_type::bad:
                    PL_LOG(LOG2_ERR, "pal", "invalid param [%.*s]\n", static_cast<int>(t.size()),
                           t.data());
                    verr_set_errno(VERR_INVALID_PARAMETER);
                    ret = -1;
                    break;
            }
            if (ret < 0) break;
            text += sep;
            ++written;
        }
        va_end(args);
        // Each field appends a separator, so the last one is removed. Types "u32|str" with 7, "x"
        // and "," build "7,x," and end as "7,x", returning 2.
        if (written > 0) text.resize(text.size() - strlen(sep));
        // A nonzero result from str_safecopy turns the whole call into -1, even though every field
        // was converted.
        if (str_safecopy(out, size, text.c_str()) != 0) return -1;
        return ret < 0 ? -1 : written;
    } catch (...) {
        out[0] = '\0';
        return -1;
    }
}

int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...) {
    va_list ap;
    va_start(ap, types);
    const int ret = str_sprintf_sep_val_imp(out, size, sep, types, ap);
    va_end(ap);
    return ret;
}
