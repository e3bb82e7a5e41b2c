// Conversion between UTF-16 and UTF-8 with strict validation, and UTF-16 text helpers.
#include "libpal/string/str_conv.h"

#include <cerrno>
#include <cstring>

namespace {

// Failure value of the decoders; it lies above 0x10FFFF, so no valid code point can equal it.
constexpr uint32_t k_bad = 0xffffffff;

// Only these three encodings are accepted; any other number makes str_conv_imp fail with EBADF.
bool known(int code) {
    return code == STR_CONV_UTF16BE || code == STR_CONV_UTF16LE || code == STR_CONV_UTF8;
}

// Decodes one character; stores its byte length in *used, or sets errno and returns k_bad.
uint32_t decode_utf8(const uint8_t *p, size_t left, size_t *used) {
    // The caller loops only while bytes are left, so at least one byte can be read here.
    const uint8_t b = p[0];
    if (b < 0x80) {
        *used = 1;
        return b;
    }
    size_t len;
    uint32_t cp;
    // The lead byte's high bits give the length and its low bits start the code point; for
    // example, 0xE2 gives len 3 and cp 2.
    if ((b & 0xe0) == 0xc0) {
        len = 2;
        cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3;
        cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4;
        cp = b & 0x07;
    } else {  // continuation byte out of place, or a five- or six-byte form
        errno = EILSEQ;
        return k_bad;
    }
    // A sequence cut short by the end of input is EINVAL, not EILSEQ, so callers can tell a
    // truncated character from a bad one.
    if (left < len) {
        errno = EINVAL;
        return k_bad;
    }
    const uint8_t b1 = p[1];
    // Rejects overlong forms (C0, C1, E0 80-9F, F0 80-8F) and encoded surrogates (ED A0-BF); p[1]
    // is in range because len is at least 2 here.
    const bool overlong_or_surrogate =
        (b == 0xc0 || b == 0xc1) || (b == 0xe0 && b1 >= 0x80 && b1 <= 0x9f) ||
        (b == 0xf0 && b1 >= 0x80 && b1 <= 0x8f) || (b == 0xed && b1 >= 0xa0 && b1 <= 0xbf);
    // Rejects U+FFFE and U+FFFF; p[2] exists because 0xEF announces three bytes, and three are
    // available.
    const bool nonchar = b == 0xef && b1 == 0xbf && (p[2] == 0xbe || p[2] == 0xbf);
    if (overlong_or_surrogate || nonchar) {
        errno = EILSEQ;
        return k_bad;
    }
    // Each continuation byte must be 10xxxxxx and adds 6 bits: E2 82 AC goes 2, then 0x82, then
    // 0x20AC.
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            errno = EILSEQ;
            return k_bad;
        }
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    *used = len;
    return cp;
}

uint16_t unit_at(const uint8_t *p, bool be) {
    return be ? static_cast<uint16_t>((p[0] << 8) | p[1])
              : static_cast<uint16_t>((p[1] << 8) | p[0]);
}

// Takes the byte order from be, so one routine serves both UTF-16 forms.
uint32_t decode_utf16(const uint8_t *p, size_t left, bool be, size_t *used) {
    if (left < 2) {
        errno = EINVAL;
        return k_bad;
    }
    const uint16_t u = unit_at(p, be);
    // Units outside D800-DFFF stand for themselves.
    if (u < 0xd800 || u > 0xdfff) {
        *used = 2;
        return u;
    }
    // A high surrogate needs a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (u <= 0xdbff) {
        if (left < 4) {
            errno = EINVAL;
            return k_bad;
        }
        const uint16_t lo = unit_at(p + 2, be);
        if (lo >= 0xdc00 && lo <= 0xdfff) {
            *used = 4;
            return 0x10000 + ((uint32_t{u} - 0xd800) << 10) + (lo - 0xdc00);
        }
    }
    // A lone low surrogate, or a high surrogate followed by anything other than a low one, ends up
    // here.
    errno = EILSEQ;
    return k_bad;
}

// The inverse of unit_at: the high byte goes first for big-endian and second for little-endian.
void put_unit(uint8_t *o, uint16_t u, bool be) {
    o[be ? 0 : 1] = static_cast<uint8_t>(u >> 8);
    o[be ? 1 : 0] = static_cast<uint8_t>(u);
}

}  // namespace

int str_utf8_put(char *out, uint32_t cp) {
    // The bytes are built locally so that a null out can still be used just to count them.
    char buf[4];
    int n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xc0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xe0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
        n = 3;
    } else if (cp <= 0x10ffff) {
        buf[0] = static_cast<char>(0xf0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
        n = 4;
    } else {
        // str_conv_imp rejects such values before calling, so only other callers see this '?'.
        buf[0] = '?';
        n = 1;
    }
    if (out != nullptr) memcpy(out, buf, static_cast<size_t>(n));
    return n;
}

ssize_t str_conv_imp(int from, int to, const char **in, size_t *in_left, char **out,
                     size_t *out_left) {
    // Checked before the encodings, so an empty input succeeds even with an unsupported encoding.
    if (in == nullptr || *in == nullptr || in_left == nullptr || *in_left == 0) return 0;
    if (!known(from) || !known(to)) {
        errno = EBADF;
        return -1;
    }
    // In counting mode out_left is never read.
    const bool counting = out == nullptr || *out == nullptr;
    if (!counting && out_left == nullptr) {
        errno = E2BIG;
        return -1;
    }
    ssize_t produced = 0;
    // The pointers move only after a whole character is handled, so on failure they point at the
    // character that failed, and earlier output stays.
    while (*in_left != 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(*in);
        size_t used = 0;
        const uint32_t cp = from == STR_CONV_UTF8
                                ? decode_utf8(p, *in_left, &used)
                                : decode_utf16(p, *in_left, from == STR_CONV_UTF16BE, &used);
        if (cp == k_bad) return -1;
        // Catches UTF-8 leads F4 (second byte 90 or more) through F7, whose values decode above
        // 0x10FFFF.
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            errno = EILSEQ;
            return -1;
        }
        uint8_t enc[4];
        size_t n;
        if (to == STR_CONV_UTF8) {
            n = static_cast<size_t>(str_utf8_put(reinterpret_cast<char *>(enc), cp));
        } else {
            const bool be = to == STR_CONV_UTF16BE;
            // The value is split into a surrogate pair: 0x1F600 gives D83D and DE00.
            if (cp > 0xffff) {
                put_unit(enc, static_cast<uint16_t>(0xd800 + ((cp - 0x10000) >> 10)), be);
                put_unit(enc + 2, static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)), be);
                n = 4;
            } else {
                put_unit(enc, static_cast<uint16_t>(cp), be);
                n = 2;
            }
        }
        if (!counting) {
            // A character that does not fit is not written at all.
            if (*out_left < n) {
                errno = E2BIG;
                return -1;
            }
            memcpy(*out, enc, n);
            *out += n;
            *out_left -= n;
        }
        *in += used;
        *in_left -= used;
        produced += static_cast<ssize_t>(n);
    }
    return produced;
}

// A null text counts as empty.
size_t str_u16_len(const uint16_t *text) {
    size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) ++n;
    }
    return n;
}

uint16_t *str_u16_cpy(uint16_t *dst, size_t dst_units, const uint16_t *src) {
    if (dst == nullptr || dst_units == 0) return nullptr;
    const size_t n = str_u16_len(src);
    // The terminator needs one more unit, so a 3-unit text needs dst_units of 4.
    if (n >= dst_units) {
        dst[0] = 0;
        return nullptr;
    }
    // memmove lets src overlap dst.
    if (n != 0) memmove(dst, src, n * 2);
    dst[n] = 0;
    return dst;
}

uint16_t *str_u16_cat(uint16_t *dst, size_t dst_units, const uint16_t *src) {
    if (dst == nullptr || dst_units == 0) return nullptr;
    size_t used = 0;
    while (used < dst_units && dst[used] != 0) ++used;
    const size_t n = str_u16_len(src);
    if (used >= dst_units || n >= dst_units - used) {
        dst[0] = 0;
        return nullptr;
    }
    if (n != 0) memmove(dst + used, src, n * 2);
    dst[used + n] = 0;
    return dst;
}

namespace {

// The texts use host-order units, so the assertion stops the build on hosts that are not
// little-endian.
constexpr int k_host_utf16 = STR_CONV_UTF16LE;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UTF-16 texts are host-order units");

// Converts a whole zero-terminated text, terminator included; bytes produced or -1.
ssize_t convert_z(int from, int to, const void *text, size_t in_bytes, void *out, size_t size) {
    const char *in = static_cast<const char *>(text);
    size_t in_left = in_bytes;
    char *o = static_cast<char *>(out);
    size_t out_left = size;
    // Passes null for out when counting, which makes str_conv_imp only count.
    return str_conv_imp(from, to, &in, &in_left, out != nullptr ? &o : nullptr, &out_left);
}

}  // namespace

ssize_t str_utf16_to_utf8_len(const uint16_t *text) {
    if (text == nullptr) return -1;
    // The byte count covers the terminating zero unit, so the result includes the UTF-8 NUL.
    return convert_z(k_host_utf16, STR_CONV_UTF8, text, (str_u16_len(text) + 1) * 2, nullptr, 0);
}

char *str_utf16_to_utf8(const uint16_t *text, char *out, size_t size) {
    if (text == nullptr || out == nullptr) return nullptr;
    // On failure out may hold the part converted so far, with no terminator.
    if (convert_z(k_host_utf16, STR_CONV_UTF8, text, (str_u16_len(text) + 1) * 2, out, size) < 0) {
        return nullptr;
    }
    return out;
}

char *str_utf16_to_utf8_buf(const uint16_t *text, char *out, size_t size) {
    // A size of 0 cannot hold even the terminator.
    if (out == nullptr || size == 0) return out;
    out[0] = '\0';
    if (str_utf16_to_utf8(text, out, size) == nullptr) out[0] = '\0';
    return out;
}

int str_utf16_to_utf8_size(char *out, size_t *size, const uint16_t *text) {
    if (size == nullptr) return 0;
    if (out == nullptr) {
        const ssize_t n = str_utf16_to_utf8_len(text);
        if (n < 0) return 0;
        *size = static_cast<size_t>(n);
        return 1;
    }
    return str_utf16_to_utf8(text, out, *size) != nullptr ? 1 : 0;
}

ssize_t str_utf8_to_utf16_len(const char *text) {
    if (text == nullptr) return -1;
    // strlen + 1 makes the terminating NUL part of the conversion, so the output ends with a zero
    // unit.
    return convert_z(STR_CONV_UTF8, k_host_utf16, text, strlen(text) + 1, nullptr, 0);
}

uint16_t *str_utf8_to_utf16(const char *text, uint16_t *out, size_t size) {
    if (text == nullptr || out == nullptr) return nullptr;
    if (convert_z(STR_CONV_UTF8, k_host_utf16, text, strlen(text) + 1, out, size) < 0) {
        return nullptr;
    }
    return out;
}

uint16_t *str_utf8_to_utf16_buf(const char *text, uint16_t *out, size_t size) {
    // size is in bytes, and fewer than 2 cannot hold one unit.
    if (out == nullptr || size < 2) return out;
    out[0] = 0;
    if (str_utf8_to_utf16(text, out, size) == nullptr) out[0] = 0;
    return out;
}

char *str_iconv_to_utf8(int, const char *) {
    // Both parameters are ignored.
    return nullptr;
}
