// Text escapes (percent, backslash, JSON, tab-style, CSV) and character checks for URL parts.
#include "libpal/string/str_escape.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr const char *kUrlPlainSet = ";/\\\"'?:@# ";

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool url_arg_escaped(unsigned char c) {
    return c < 0x20 || c >= 0x7f || c == ' ' || c == '#' || c == '%' || c == '&' || c == '+' ||
           c == ';' || c == '=' || c == '?';
}

char *dup_bytes(std::string_view s) {
    char *p = static_cast<char *>(os_malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Strict copy of a finished result into a caller's buffer: on overflow out is emptied and
// the overflow logged, as a piece-by-piece strict append would leave it.
char *put_result(const std::string &s, char *out, size_t size) {
    str_safecopy_n(out, size, s.data(), s.size());
    return out;
}

// The letter that follows the backslash where both the JSON and the tab style write a byte as
// a two-character escape (the backslash itself and the C control letters), else 0.
constexpr char short_escape(unsigned char c) {
    switch (c) {
        case '\\':
            return '\\';
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return 0;
    }
}

std::string json_escape(const char *text) {
    std::string r;
    if (text == nullptr) return r;
    for (const char *p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            r += "\\\"";
        } else if (const char e = short_escape(c)) {
            r += '\\';
            r += e;
        } else if (c < 0x20) {
            r += "\\u00";
            r += kUpperHex[c >> 4];
            r += kUpperHex[c & 15];
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

std::string tab_escape(std::string_view in) {
    std::string r;
    r.reserve(in.size() + 8);
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\0') {
            r += "\\0";
        } else if (const char e = short_escape(c)) {
            r += '\\';
            r += e;
        } else {
            if (c < 0x20) r += '\\';
            r += static_cast<char>(c);
        }
    }
    return r;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (n bytes available) and its code point, or 0
// when the bytes there are no such sequence (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, a sequence cut short).
size_t utf8_sequence(const unsigned char *p, size_t n, uint32_t *cp) {
    const unsigned char b = p[0];
    size_t len;
    uint32_t v;
    uint32_t min;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2, v = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3, v = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return len;
}

// An escape of a backslash, a lead text and the two lower-case hex digits of v into esc:
// its length.
size_t hex_escape(char *esc, std::string_view lead, uint32_t v) {
    esc[0] = '\\';
    memcpy(esc + 1, lead.data(), lead.size());
    esc[1 + lead.size()] = kLowerHex[(v >> 4) & 15];
    esc[2 + lead.size()] = kLowerHex[v & 15];
    return 3 + lead.size();
}

// What str_escape_ctrl writes for the bytes at p (n available): the escape text in esc (at
// most 6 bytes) and its length in *esc_len, 0 when the bytes are kept. Returns how many bytes
// the piece covers.
size_t ctrl_piece(const unsigned char *p, size_t n, char *esc, size_t *esc_len) {
    const unsigned char b = p[0];
    *esc_len = 0;
    if (b < 0x20 || b == 0x7f) {
        const char letter = b == '\t' ? 't' : b == '\n' ? 'n' : b == '\r' ? 'r' : 0;
        if (letter != 0) {
            esc[0] = '\\', esc[1] = letter, *esc_len = 2;
        } else {
            *esc_len = hex_escape(esc, "x", b);
        }
        return 1;
    }
    if (b < 0x80) return 1;
    uint32_t cp = 0;
    const size_t len = utf8_sequence(p, n, &cp);
    if (len == 0) {
        // A byte that no well-formed character claims: a raw C1 control, or a byte the
        // terminal would turn into a replacement mark or take as the start of a character
        // that swallows what follows.
        *esc_len = hex_escape(esc, "x", b);
        return 1;
    }
    if (cp <= 0x9f) *esc_len = hex_escape(esc, "u00", cp);
    return len;
}

std::string csv_field(const char *text) {
    std::string r = json_escape(text);
    if (r.find(',') != std::string::npos && r.front() != '"') r = '"' + r + '"';
    return r;
}

int percent_decode(const char *text, char *out, size_t size, bool uri) {
    PL_CHK_ASSERT_TXT(out != nullptr && size > 0, "dst!=NULL", -1);
    out[0] = '\0';
    if (text == nullptr) return 0;
    PL_CHK_ASSERT_TXT(strlen(text) < size, "len<=bsize", -1);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    while (*p) {
        unsigned char c = *p;
        if (c == '%') {
            const int hi = hex_value(p[1]);
            if (hi < 0) {  // a lone '%': dropped, what follows is read as usual
                ++p;
                continue;
            }
            const int lo = hex_value(p[2]);
            if (lo < 0) {  // half an escape: '%', its digit and the next character go
                p += p[2] ? 3 : 2;
                continue;
            }
            c = static_cast<unsigned char>(hi << 4 | lo);
            p += 3;
        } else {
            ++p;
        }
        out[o++] = static_cast<char>(c);
        if (uri && c == '?') break;
    }
    out[o] = '\0';
    return 0;
}

std::string cstr_decode(const char *text) {
    std::string r;
    if (text == nullptr) return r;
    const char *cur = text;
    for (int v; (v = str_unescape_get_chr(&cur)) >= 0;) r += static_cast<char>(v);
    return r;
}

bool has_any(const char *text, const char *set) {
    return text != nullptr && strpbrk(text, set) != nullptr;
}

}  // namespace

// ---- percent-encoding ----

int str_escape_url_args(const char *text, char *out, size_t size) {
    PL_CHK_ASSERT_TXT(out != nullptr && size > 0, "dst!=NULL", -1);
    out[0] = '\0';
    if (text == nullptr) return 0;
    size_t need = 1;
    for (const char *p = text; *p; ++p)
        need += url_arg_escaped(static_cast<unsigned char>(*p)) ? 3 : 1;
    PL_CHK_ASSERT_TXT(need <= size, "rlen<=bsize", -1);
    char *o = out;
    for (const char *p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (url_arg_escaped(c)) {
            *o++ = '%';
            *o++ = kUpperHex[c >> 4];
            *o++ = kUpperHex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return 0;
}

char *str_escape_url_args_alloc(const char *text) {
    size_t need = 1;
    if (text != nullptr) {
        for (const char *p = text; *p; ++p)
            need += url_arg_escaped(static_cast<unsigned char>(*p)) ? 3 : 1;
    }
    char *out = static_cast<char *>(os_malloc(need));
    if (out == nullptr) return nullptr;
    str_escape_url_args(text, out, need);
    return out;
}

int str_unescape_url_args(const char *text, char *out, size_t size) {
    return percent_decode(text, out, size, false);
}

int str_unescape_uri(const char *text, char *out, size_t size) {
    return percent_decode(text, out, size, true);
}

// ---- backslash escapes ----

int str_unescape_get_chr(const char **cursor) {
    if (cursor == nullptr || *cursor == nullptr) return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(*cursor);
    if (*p == '\0') return -1;
    unsigned char c = *p++;
    if (c != '\\') {
        *cursor = reinterpret_cast<const char *>(p);
        return c;
    }
    c = *p;
    if (c == '\0') {  // a backslash at the very end ends the text
        *cursor = reinterpret_cast<const char *>(p);
        return -1;
    }
    ++p;
    // Long hex runs wrap rather than overflow; the value stays non-negative.
    uint32_t v = 0;
    switch (c) {
        case '"':
        case '\'':
        case '?':
        case '\\':
            v = c;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
            v = c - '0';
            for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; ++i) v = v * 8 + (*p++ - '0');
            break;
        case 'x':
        case 'u':
        case 'U':
            for (int h; (h = hex_value(*p)) >= 0; ++p) v = v << 4 | static_cast<uint32_t>(h);
            break;
        case 'a':
            v = 7;
            break;
        case 'b':
            v = 8;
            break;
        case 'e':
            v = 27;
            break;
        case 'f':
            v = 12;
            break;
        case 'n':
            v = 10;
            break;
        case 'r':
            v = 13;
            break;
        case 't':
            v = 9;
            break;
        case 'v':
            v = 11;
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                PL_LOG(LOG2_ERR, "pal", "unknown escape sequence: '\\%c'\n", c);
            } else {
                PL_LOG(LOG2_ERR, "pal", "unknown escape sequence: '\\x%x'", c);
            }
            pl_dump_stack();
            v = c;
    }
    *cursor = reinterpret_cast<const char *>(p);
    return static_cast<int>(v & 0x7fffffffU);
}

char *str_unescape_cstr_buf(const char *text, char *out, size_t size, size_t *out_len) {
    PL_ASSERT_TXT(out != nullptr && size > 0, "dst!=NULL");
    out[0] = '\0';
    if (out_len) *out_len = 1;
    if (text == nullptr) return out;
    const std::string r = cstr_decode(text);
    if (r.size() + 1 > size) {
        PL_LOG(LOG2_ERR, "pal", "blen=%d error: too small", static_cast<int>(size));
        pl_dump_stack();
        return out;
    }
    memcpy(out, r.data(), r.size());
    out[r.size()] = '\0';
    if (out_len) *out_len = r.size() + 1;
    return out;
}

char *str_unescape_cstr_alloc(const char *text, size_t *out_len) {
    const std::string r = cstr_decode(text);
    if (out_len) *out_len = r.size() + 1;
    if (r.empty()) return nullptr;
    return dup_bytes(r);
}

char *str_unescape_cstr_inplace(char *text, size_t *out_len) {
    const std::string r = cstr_decode(text);
    if (out_len) *out_len = r.size() + 1;
    if (text == nullptr) return text;
    memcpy(text, r.data(), r.size());
    text[r.size()] = '\0';
    return text;
}

char *str_unescape_cstr_unquote(const char *text) {
    if (text == nullptr) return nullptr;
    std::string_view s(text);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return dup_bytes(cstr_decode(std::string(s).c_str()));
}

// ---- escaping for output ----

char *str_escape_json(const char *text, char *out, size_t size) {
    PL_ASSERT_TXT(out != nullptr, "dst!=NULL");
    return put_result(json_escape(text), out, size);
}

char *str_escape_json_alloc(const char *text) {
    return dup_bytes(json_escape(text));
}

char *str_escape_tab_buf(const char *text, char *out, size_t size) {
    PL_ASSERT_TXT(out != nullptr, "dst!=NULL");
    return put_result(tab_escape(text ? text : ""), out, size);
}

char *str_escape_tab(const char *text) {
    return dup_bytes(tab_escape(text ? text : ""));
}

char *str_escape_tab_alloc_n(const char *text, size_t n) {
    return dup_bytes(tab_escape(text ? std::string_view(text, n) : std::string_view()));
}

char *str_escape_tab_zz_buf(const char *list, size_t list_len, char *out, size_t size) {
    PL_ASSERT_TXT(out != nullptr, "dst!=NULL");
    static constexpr char kEmpty[] = "\\0\\0";
    if (list == nullptr || list_len == 0 || list[0] == '\0') {
        str_safecopy(out, size, kEmpty);
        return out;
    }
    size_t n = 0;
    for (size_t i = 1; i < list_len; ++i) {
        if (list[i] == '\0' && list[i - 1] == '\0') {
            n = i + 1;
            break;
        }
    }
    if (n == 0) {
        // The list may hold no NUL at all within its length: log a bounded copy.
        const std::string head(list, strnlen(list, list_len));
        PL_LOG(LOG2_ERR, "pal", "[%s] error: not zz end", head.c_str());
        pl_dump_stack();
        str_safecopy(out, size, kEmpty);
        return out;
    }
    return put_result(tab_escape(std::string_view(list, n)), out, size);
}

char *str_escape_csv(const char *text, char *out, size_t size) {
    PL_ASSERT_TXT(out != nullptr, "dst!=NULL");
    const std::string json = json_escape(text);
    const size_t nsize = json.size() + 1;
    PL_CHK_ASSERT_TXT(size >= nsize + 2, "dsize >= (nsize + 2)", out);
    return put_result(csv_field(text), out, size);
}

char *str_escape_csv_alloc(const char *text) {
    return dup_bytes(csv_field(text));
}

// ---- control bytes of console and log lines ----

bool str_has_ctrl(const char *text, size_t len) {
    if (text == nullptr) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        // Plain ASCII is nearly every byte of a line: only the rest needs a closer look.
        if (p[i] >= 0x20 && p[i] < 0x7f) {
            ++i;
            continue;
        }
        char esc[8];
        size_t esc_len = 0;
        i += ctrl_piece(p + i, len - i, esc, &esc_len);
        if (esc_len != 0) return true;
    }
    return false;
}

size_t str_escape_ctrl(const char *text, size_t len, char *out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text != nullptr ? text : "");
    if (text == nullptr) len = 0;
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        char esc[8];
        size_t esc_len = 0;
        const size_t used = ctrl_piece(p + i, len - i, esc, &esc_len);
        const char *piece = esc_len != 0 ? esc : text + i;
        const size_t piece_len = esc_len != 0 ? esc_len : used;
        if (piece_len > size - 1 - o) break;
        memcpy(out + o, piece, piece_len);
        o += piece_len;
        i += used;
    }
    out[o] = '\0';
    return o;
}

// ---- character checks ----

int str_is_digits(const char *text) {
    if (text == nullptr) return 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
    }
    return 1;
}

int str_is_ipv6_like(const char *text) {
    if (text == nullptr) return 0;
    const char *first = strchr(text, ':');
    return first != nullptr && first != strrchr(text, ':');
}

int str_is_url_plain(const char *text) {
    return !has_any(text, kUrlPlainSet);
}

int url_query_key_check(const char *key) {
    // The getters trim keys of white space: a key holding any could not be read back.
    return !has_any(key, kUrlPlainSet) && !has_any(key, "&=\t\n\v\f\r");
}

int url_query_val_check(const char *value) {
    return !has_any(value, "&");
}

int str_check_chars(const char *text, int flags, char *msg) {
    constexpr size_t kMsgSize = 4096;
    if ((flags & STR_CHK_NOT_EMPTY) && (text == nullptr || text[0] == '\0')) {
        if (msg) str_safecopy(msg, kMsgSize, "Can't be empty");
        return 0;
    }
    struct Rule {
        int flag;
        const char *set;
    };
    static constexpr Rule kRules[] = {
        {STR_CHK_URL_PLAIN, kUrlPlainSet},
        {STR_CHK_NO_KV, "&="},
        {STR_CHK_NO_AMP, "&"},
        {STR_CHK_NO_BRACKET, "[]"},
    };
    for (const Rule &r : kRules) {
        if ((flags & r.flag) && has_any(text, r.set)) {
            if (msg) str_sprintf_s(msg, kMsgSize, "Can't Contain [%s]", r.set);
            return 0;
        }
    }
    return 1;
}
