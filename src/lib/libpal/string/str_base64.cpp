// Base64 and hexadecimal encoders and decoders.
#include "libpal/string/str_base64.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Both alphabets share the first 62 characters and differ only at indexes 62 and 63, so an index
// from 0 to 63 is the value of one 6-bit group (sextet).
constexpr char k_b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextet values of both alphabets ('-' as '+', '_' as '/'); 0xff for every other byte.
constexpr std::array<uint8_t, 256> k_b64_val = [] {
    std::array<uint8_t, 256> t{};
    // Every byte starts as invalid, so only the characters written below decode; '=', ',' and NUL
    // stay 0xff and are handled by the decoder's stop test.
    for (auto &v : t) v = 0xff;
    for (int i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(k_b64_std[i])] = static_cast<uint8_t>(i);
        // The URL alphabet writes only '-' and '_' as new entries, so '+' and '-' both read as 62
        // and '/' and '_' both read as 63, and a text may mix the two alphabets.
        t[static_cast<uint8_t>(k_b64_url[i])] = static_cast<uint8_t>(i);
    }
    return t;
}();

// Keeps the encoded length inside an int: the largest accepted in_len, 0x3ffffffe, needs
// (0x40000000 / 3) * 4 + 1 = 1431655765 bytes, below INT_MAX, so the returned length cannot
// overflow.
constexpr size_t k_b64_max_in = 0x3fffffff;  // UINT32_MAX / 4

constexpr char k_hex_digits[] = "0123456789abcdef";

// Uses the shared digit table, so upper- and lower-case digits both count and NUL does not, which
// lets callers test text[i + 1] after a digit without reading past the terminator.
bool is_hex(char ch) {
    return str_hex_val_tab[static_cast<uint8_t>(ch)] != 0xff;
}

}  // namespace

// The size checks come before any write, so a refused call leaves out untouched.
int str_base64_encode_imp(const void *in, size_t in_len, char *out, size_t out_size, int url) {
    PL_CHK_ASSERT_TXT(
        in && out && !(in_len >= k_b64_max_in || out_size < PL_BASE64_ENCODE_LEN(in_len)),
        "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))", -1);
    const char *alpha = url ? k_b64_url : k_b64_std;
    // The URL form pads with ',' rather than '='; str_base64_decode stops at either one.
    const char pad = url ? ',' : '=';
    const auto *p = static_cast<const uint8_t *>(in);
    char *o = out;
    size_t i = 0;
    // Each full group of three bytes becomes one 24-bit value, which is cut into four 6-bit
    // alphabet indexes, the highest first.
    for (; i + 3 <= in_len; i += 3) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = alpha[(v >> 6) & 63];
        *o++ = alpha[v & 63];
    }
    // One or two bytes may be left over. For "Ma" (0x4d, 0x61), v is 0x4d6100, which gives the
    // indexes 19, 22 and 4, so the output is "TWE" followed by one pad character. A single
    // leftover byte gives two characters and two pads.
    const size_t rest = in_len - i;
    if (rest != 0) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = rest == 2 ? alpha[(v >> 6) & 63] : pad;
        *o++ = pad;
    }
    *o = '\0';
    // The count excludes the NUL written just above; it is always a multiple of 4.
    return static_cast<int>(o - out);
}

int str_base64_encode(const void *in, size_t in_len, char *out, size_t out_size) {
    return str_base64_encode_imp(in, in_len, out, out_size, 0);
}

int str_base64url_encode(const void *in, size_t in_len, char *out, size_t out_size) {
    return str_base64_encode_imp(in, in_len, out, out_size, 1);
}

static char *encode_alloc(const void *in, size_t in_len, int url) {
    if (in_len >= k_b64_max_in) {
        char dummy[1];
        // out_size 1 fails the size check before anything is written, so dummy is never filled;
        // the call exists only so the refusal is logged in the same way as a direct call.
        str_base64_encode_imp(in, in_len, dummy, sizeof(dummy), url);  // logs the refusal
        return nullptr;
    }
    const size_t size = PL_BASE64_ENCODE_LEN(in_len);
    // The buffer is sized exactly as the encoder demands, so the encode below fails only if its
    // own checks fail; in that case the buffer is freed.
    auto *out = static_cast<char *>(os_malloc0(size));
    if (out == nullptr) return nullptr;
    if (str_base64_encode_imp(in, in_len, out, size, url) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

char *str_base64_encode_alloc(const void *in, size_t in_len) {
    return encode_alloc(in, in_len, 0);
}
char *str_base64url_encode_alloc(const void *in, size_t in_len) {
    return encode_alloc(in, in_len, 1);
}

char *str_base64_encode_buf_imp(const char *text, char *out, size_t out_size, int url) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    // The count takes strlen + 1, so the NUL is encoded as well and decoding gives back a
    // terminated text. A null text gives count 0 with a null input, which the encoder refuses and
    // logs.
    const size_t len = text != nullptr ? strlen(text) + 1 : 0;
    if (str_base64_encode_imp(text, len, out, out_size, url) < 0) {
        if (out != nullptr && out_size > 0) out[0] = '\0';
        PL_LOG(LOG2_ERR, "pal", "str_base64_encode ib_len=%zu ob_size=%zu failed\n", len, out_size);
        pl_dump_stack();
    }
    return out;
}

char *str_base64_encode_buf(const char *text, char *out, size_t out_size) {
    return str_base64_encode_buf_imp(text, out, out_size, 0);
}

char *str_base64url_encode_buf(const char *text, char *out, size_t out_size) {
    return str_base64_encode_buf_imp(text, out, out_size, 1);
}

int str_base64_encode_str(const char *text, char *out, size_t size) {
    PL_CHK_ASSERT(text && out && size > 0, ERANGE);
    const size_t len = strlen(text);
    // strnlen is bounded by size, so a buffer without any NUL gives used == size, which is
    // rejected below.
    const size_t used = strnlen(out, size);
    // Checked up front: the bounded append would log the head of the encoded secret.
    if (len >= k_b64_max_in || used >= size || PL_BASE64_ENCODE_LEN(len) > size - used) {
        PL_LOG(LOG2_ERR, "pal", "str_base64_encode_str in_len=%zu buf_size=%zu used=%zu\n", len,
               size, used);
        out[0] = '\0';
        errno = ERANGE;
        return ERANGE;
    }
    // The check above already guarantees room, so the result is ignored.
    str_base64_encode_imp(text, len, out + used, size - used, 0);
    return 0;
}

int str_base64_decode(const char *text, void *out, size_t size) {
    PL_CHK_ASSERT_TXT(text && out, "ib && ob", -1);
    auto *o = static_cast<uint8_t *>(out);
    size_t n = 0;
    uint32_t acc = 0;
    int have = 0;  // sextets in the current group
    for (size_t i = 0;; ++i) {
        const char ch = text[i];
        // Characters after the first pad character are never looked at.
        if (ch == '\0' || ch == '=' || ch == ',') break;
        const uint8_t v = k_b64_val[static_cast<uint8_t>(ch)];
        if (v == 0xff) {
            PL_LOG(LOG2_ERR, "pal", "invalid chr at pos=%zu len=%zu\n", i, strlen(text));
            pl_dump_stack();
            return -1;
        }
        acc = (acc << 6) | v;
        // The first sextet of a group holds only 6 bits, too few for a byte, so it only fills acc.
        if (++have == 1) continue;
        // The second, third and fourth character of a group each complete one byte.
        if (n >= size) return -1;
        // acc keeps the bits not yet emitted. At the second sextet it holds 12 bits: shift 4 gives
        // the top 8, and 4 remain. At the third it holds 10 bits: shift 2 gives a byte, and 2
        // remain. At the fourth it holds 8 bits: shift 0 gives a byte, and none remain.
        const int shift = 2 * (4 - have);
        o[n++] = static_cast<uint8_t>(acc >> shift);
        acc &= (1u << shift) - 1;
        if (have == 4) have = 0;
    }
    return static_cast<int>(n);
}

void *str_base64_decode_alloc(const char *text, size_t *out_len) {
    PL_ASSERT_TXT(text != nullptr, "ib!=NULL");
    PL_ASSERT_TXT(out_len != nullptr, "on!=NULL");
    const size_t len = strlen(text);
    // Every decoded byte needs at least one input character, so strlen(text) bytes are enough. At
    // least 1 byte is requested so that an empty text still gets a buffer.
    void *out = os_malloc(len != 0 ? len : 1);
    if (out == nullptr) return nullptr;
    const int n = str_base64_decode(text, out, len);
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    *out_len = static_cast<size_t>(n);
    return out;
}

char *str_base64_decode_buf(const char *text, char *out, size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (str_base64_decode(text, out, size) < 0) {
        // Leave no partly decoded secret behind; empty is the failure the caller can see.
        if (out != nullptr) memset(out, 0, size);
        PL_LOG(LOG2_ERR, "pal", "str_base64_decode ib_len=%zu ob_size=%zu failed\n",
               text != nullptr ? strlen(text) : 0, size);
        pl_dump_stack();
    }
    return out;
}

// Filled at compile time, so that first use from several threads races on nothing.
constinit const std::array<uint8_t, 256> str_hex_val_tab = [] {
    std::array<uint8_t, 256> t{};
    for (auto &v : t) v = 0xff;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<uint8_t>(10 + i);
        t['A' + i] = static_cast<uint8_t>(10 + i);
    }
    return t;
}();

// Going through uint8_t keeps every int inside the table: a negative char such as -1 reads entry
// 255, which is 0xff.
uint8_t str_hex_digit_val(int ch) {
    return str_hex_val_tab[static_cast<uint8_t>(ch)];
}

ssize_t str_bin_encode_hex(const void *data, ssize_t n, char *out, size_t size) {
    PL_CHK_ASSERT(data && n >= -1, -1);
    // n of -1 makes the input a C string measured with strlen; any other n counts raw bytes, which
    // may include zeros.
    const size_t len = n < 0 ? strlen(static_cast<const char *>(data)) : static_cast<size_t>(n);
    // With out null the function only reports the size it needs, which is how
    // str_bin_encode_hex_alloc sizes its buffer.
    if (out == nullptr) return static_cast<ssize_t>(2 * len + 1);
    if (size < 2 * len + 1) return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) {
        // The high nibble comes first: 0xa7 gives "a7".
        out[2 * i] = k_hex_digits[p[i] >> 4];
        out[2 * i + 1] = k_hex_digits[p[i] & 15];
    }
    out[2 * len] = '\0';
    return static_cast<ssize_t>(2 * len);
}

char *str_bin_encode_hex_alloc(const void *data, ssize_t n) {
    const ssize_t need = str_bin_encode_hex(data, n, nullptr, 0);
    if (need < 0) return nullptr;
    auto *out = static_cast<char *>(os_malloc(static_cast<size_t>(need)));
    if (out == nullptr) return nullptr;
    // The buffer has exactly the size measured above, so this call cannot fail the size check, and
    // its result is ignored.
    str_bin_encode_hex(data, n, out, static_cast<size_t>(need));
    return out;
}

char *str_encode_hex_str(const char *text) {
    return str_bin_encode_hex_alloc(text, -1);
}

int str_bin_to_hex(const void *data, size_t n, char *out, size_t size) {
    // Every failure returns 0; out is emptied whenever it has room for a NUL.
    if (out == nullptr || size < 2 * n + 1 || data == nullptr) {
        if (out != nullptr && size > 0) out[0] = '\0';
        return 0;
    }
    str_bin_encode_hex(data, static_cast<ssize_t>(n), out, size);
    return 1;
}

ssize_t str_hex_decode_bin(const char *text, int terminate, void *out, size_t size) {
    if (text == nullptr) return -1;
    const size_t len = strlen(text);
    if (len % 2 != 0) return -1;
    // All characters are checked before anything is written, so a rejected text leaves out
    // untouched.
    for (size_t i = 0; i < len; ++i) {
        if (!is_hex(text[i])) return -1;
    }
    // The terminator adds one byte to the size needed but is not part of the returned count.
    const size_t need = len / 2 + (terminate ? 1 : 0);
    if (out == nullptr) return static_cast<ssize_t>(need);
    if (size < need) return -1;
    auto *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < len / 2; ++i) {
        o[i] = static_cast<uint8_t>((str_hex_digit_val(text[2 * i]) << 4) |
                                    str_hex_digit_val(text[2 * i + 1]));
    }
    if (terminate) o[len / 2] = 0;
    return static_cast<ssize_t>(len / 2);
}

static void *hex_decode_alloc(const char *text, int terminate, size_t *out_len) {
    const ssize_t need = str_hex_decode_bin(text, terminate, nullptr, 0);
    if (need < 0) return nullptr;
    // A decoded length of 0 still needs a block that is not null, so at least 1 byte is requested.
    void *out = os_malloc(need != 0 ? static_cast<size_t>(need) : 1);
    if (out == nullptr) return nullptr;
    // The second pass reads the same text as the sizing pass, so it cannot fail, and *out_len gets
    // len / 2 without the terminator.
    const ssize_t n = str_hex_decode_bin(text, terminate, out, static_cast<size_t>(need));
    if (out_len != nullptr) *out_len = static_cast<size_t>(n);
    return out;
}

void *str_hex_decode_bin_alloc(const char *text, size_t *out_len) {
    return hex_decode_alloc(text, 0, out_len);
}

void *str_hex_decode_bin_alloc_ws(char *text, size_t *out_len) {
    if (text == nullptr) return nullptr;
    char *w = text;
    // The text is compacted in place: w never moves ahead of r, so each kept character is copied
    // before its slot is overwritten.
    for (const char *r = text; *r != '\0'; ++r) {
        if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n') *w++ = *r;
    }
    *w = '\0';
    return hex_decode_alloc(text, 0, out_len);
}

char *str_hex_decode_str_alloc(const char *text) {
    return static_cast<char *>(hex_decode_alloc(text, 1, nullptr));
}

char *str_hex_decode_swap_digits(const char *text, int keep) {
    size_t len = 0;
    auto *s = static_cast<char *>(hex_decode_alloc(text, 1, &len));
    if (s == nullptr) return nullptr;
    // len is the decoded count without the NUL added by terminate, so strlen(s) != len rejects a
    // text that decodes to a 0 byte inside.
    if (len == 0 || len % 2 != 0 || strlen(s) != len) {
        os_free(s);
        return nullptr;
    }
    if (keep) return s;
    // Each pair is swapped: "0915" gives "9051".
    for (size_t i = 0; i < len; i += 2) {
        if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
            os_free(s);
            return nullptr;
        }
        std::swap(s[i], s[i + 1]);
    }
    return s;
}

int str_hex_decode_sep(const char *text, size_t length, uint8_t *out, size_t size) {
    // length counts one byte more than the characters that are read. For "aa:bb" with length 6,
    // five characters are read and two bytes come out, while length / 3 = 2 requires size to be at
    // least 3.
    if (text == nullptr || out == nullptr || length <= 1 || length / 3 >= size) return -1;
    const size_t end = strnlen(text, length - 1);
    size_t n = 0;
    for (size_t i = 0; i < end;) {
        const char ch = text[i];
        if (ch == ' ' || ch == '-' || ch == '.' || ch == ':' || ch == '_') {
            ++i;
            continue;
        }
        // A pair must be two digits next to each other; i + 1 >= end rejects a single digit left
        // at the end.
        if (i + 1 >= end || !is_hex(ch) || !is_hex(text[i + 1]) || n >= size) return -1;
        out[n++] =
            static_cast<uint8_t>((str_hex_digit_val(ch) << 4) | str_hex_digit_val(text[i + 1]));
        i += 2;
    }
    return static_cast<int>(n);
}

int str_hex_pattern_decode(const char *text, uint8_t *values, uint8_t *masks) {
    if (text == nullptr) return -1;
    int n = 0;
    // The masks are stored as characters: '?' marks a wildcard and '_' marks a fixed byte.
    for (size_t i = 0; text[i] != '\0';) {
        if (text[i] == '?') {
            if (values != nullptr) values[n] = 0;
            if (masks != nullptr) masks[n] = '?';
            ++n;
            ++i;
            continue;
        }
        // A pair needs two digits in a row; anything else, between them too, is no pattern.
        if (!is_hex(text[i]) || !is_hex(text[i + 1])) return -1;
        if (values != nullptr) {
            values[n] = static_cast<uint8_t>((str_hex_digit_val(text[i]) << 4) |
                                             str_hex_digit_val(text[i + 1]));
        }
        if (masks != nullptr) masks[n] = '_';
        ++n;
        i += 2;
    }
    return n;
}

int str_hex_pattern_decode_alloc(const char *text, uint8_t **values, int *count, uint8_t **masks) {
    PL_CHK_ASSERT(values && count && masks, -1);
    *values = nullptr;
    *masks = nullptr;
    *count = 0;
    // The first pass only counts. On an empty pattern (0) or an invalid one (-1) the outputs stay
    // null and the count stays 0, as set above.
    const int n = str_hex_pattern_decode(text, nullptr, nullptr);
    if (n <= 0) return n;
    auto *v = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(n)));
    auto *m = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(n)));
    if (v == nullptr || m == nullptr) {
        os_free(v);
        os_free(m);
        return -1;
    }
    // The same text gives the same count as the counting pass, so exactly n entries of each array
    // are filled.
    str_hex_pattern_decode(text, v, m);
    *values = v;
    *masks = m;
    *count = n;
    return n;
}

int str_hex_sep_decode(const char *text, char sep, uint8_t *out, size_t out_size) {
    if (text == nullptr || out == nullptr) return 0;
    size_t n = 0;
    // Each pass reads one pair. After the first pair, a separator is required and skipped before
    // the next one, so a separator at the end of the text fails on the missing digits.
    for (const char *p = text; *p != '\0'; p += 2) {
        if (n > 0 && sep != '\0') {
            if (*p != sep) return 1;
            ++p;
        }
        if (!is_hex(p[0]) || !is_hex(p[1]) || n >= out_size) return 1;
        // The pair is copied into its own terminated text so that str_ato8x sees only those two
        // digits.
        const char pair[3] = {p[0], p[1], '\0'};
        out[n++] = str_ato8x(pair);
    }
    return 0;
}
