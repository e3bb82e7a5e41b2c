// Bounded copies, appends and formatting into fixed buffers, and allocators that cannot fail.
#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_mask.h"

namespace {

// Copies, appends and formats text into caller buffers whose size includes the terminator,
// choosing per call between a strict mode and a quiet mode. In strict mode, text that does not fit
// empties the destination and is logged with a masked head and a stack dump; in quiet mode it is
// cut to the buffer. str_safecopy*, str_lcpy and str_safecat* all go through str_safecopy_imp or
// str_safecat_imp, and every formatting form goes through str_vsprintf_s_imp, which strcat_vprintf
// also uses at the current end of a buffer. Argument checks that fail reach arg_fault, which logs
// and aborts. The allocation wrappers log a critical line when the underlying call returns null
// and hand that result back.
[[noreturn]] void arg_fault(const char *expr) {
    PL_LOG(LOG2_ERR, "pal", "expr[%s]: %s\n", "_Expr_val", expr);
    pl_assert_abort();
}

// Wrapped in do/while(0) so the check acts as one statement after an unbraced if; a failed
// condition never returns, because arg_fault aborts.
#define STR_ARG_CHECK(cond, text) \
    do {                          \
        if (!(cond)) arg_fault(text); \
    } while (0)

// A log line shows at most 31 bytes of the offending text, after masking.
constexpr size_t k_head_size = 32;

// Shared strict failure. It reads the head of src before dest[0] is cleared, because src may lie
// inside dest, then empties dest, sets errno and returns ERANGE. need is the full size the text
// required, terminator included.
int strict_overflow(char *dest, size_t size, size_t need, const char *src) {
    char head[k_head_size];
    str_get_head(src, head, sizeof(head));
    PL_LOG(LOG2_ERR, "pal", "buf_size=%u need_size=%u head=[%s]\n", static_cast<unsigned>(size),
           static_cast<unsigned>(need), head);
    pl_dump_stack();
    dest[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

}  // namespace

int str_safecopy_imp(char *dest, size_t size, const char *src, size_t count, int strict) {
    // Copying a buffer onto itself returns 0 at once. This is tested before the argument checks,
    // so two null pointers also pass here.
    if (dest == src) return 0;
    STR_ARG_CHECK(dest != nullptr && size > 0, "(dest) != NULL && (size) > 0");
    STR_ARG_CHECK(src != nullptr, "(src) != NULL");
    if (count == STR_ALL) {
        // strnlen bounded by size reads at most size bytes of src to decide the fit; n < size
        // means the terminator lies within them. Example: with size 4, "abc" gives n 3 and copies
        // 4 bytes, while "abcd" gives n 4 and falls to the overflow cases.
        const size_t n = strnlen(src, size);
        if (n < size) {
            // memmove rather than memcpy because src and dest may overlap.
            memmove(dest, src, n + 1);
            return 0;
        }
        if (!strict) {
            // Quiet cut: the first size - 1 bytes and a terminator, so "abcd" into 4 bytes becomes
            // "abc".
            memmove(dest, src, size - 1);
            dest[size - 1] = '\0';
            return 0;
        }
        // Only here is src measured in full, to log the size it needed.
        return strict_overflow(dest, size, strlen(src) + 1, src);
    }
    // With an explicit count exactly count bytes are taken, NULs included, so src must hold count
    // readable bytes. Example: count 2 of "abc" into 8 bytes gives "ab".
    if (count < size) {
        memmove(dest, src, count);
        dest[count] = '\0';
        return 0;
    }
    if (!strict) {
        memmove(dest, src, size - 1);
        dest[size - 1] = '\0';
        return 0;
    }
    // The needed size is counted before anything is written, so src may overlap dest.
    return strict_overflow(dest, size, count + 1, src);
}

int str_safecopy(char *dest, size_t size, const char *src) {
    return str_safecopy_imp(dest, size, src, STR_ALL, 1);
}
int str_safecopy_trunc(char *dest, size_t size, const char *src) {
    return str_safecopy_imp(dest, size, src, STR_ALL, 0);
}
int str_safecopy_n(char *dest, size_t size, const char *src, size_t count) {
    return str_safecopy_imp(dest, size, src, count, 1);
}
// Returns the length of what was kept, at most size - 1, not the length of src.
size_t str_lcpy(char *dest, const char *src, size_t size) {
    str_safecopy_trunc(dest, size, src);
    return strlen(dest);
}

int str_safecat_imp(char *dest, size_t size, const char *src, size_t count, int strict) {
    STR_ARG_CHECK(dest != nullptr && size > 0, "(dest) != NULL && (size) > 0");
    STR_ARG_CHECK(src != nullptr, "(src) != NULL");
    // The current text must end within the buffer; no terminator in the first size bytes is an
    // argument fault, not a cut.
    const void *nul = memchr(dest, '\0', size);
    STR_ARG_CHECK(nul != nullptr, "(\"String is not null terminated\" && 0)");
    const size_t len = static_cast<size_t>(static_cast<const char *>(nul) - dest);
    char *tail = dest + len;
    const size_t room = size - len;  // at least 1: the terminator's byte
    if (count == STR_ALL) {
        // Example: size 8 holding "abc" gives len 3 and room 5. "wxyz" has n 4 < 5 and fits as
        // "abcwxyz"; "wxyzq" has n 5 and overflows with a need of 9.
        const size_t n = strnlen(src, room);
        if (n < room) {
            memmove(tail, src, n + 1);
            return 0;
        }
        if (!strict) {
            memmove(tail, src, room - 1);
            // The cut keeps the existing text and fills the remaining room - 1 bytes.
            dest[size - 1] = '\0';
            return 0;
        }
        // A strict overflow empties the whole destination, including the text that was already
        // there.
        return strict_overflow(dest, size, len + strlen(src) + 1, src);
    }
    if (count < room) {
        memmove(tail, src, count);
        tail[count] = '\0';
        return 0;
    }
    if (!strict) {
        memmove(tail, src, room - 1);
        dest[size - 1] = '\0';
        return 0;
    }
    return strict_overflow(dest, size, len + count + 1, src);
}

int str_safecat(char *dest, size_t size, const char *src) {
    return str_safecat_imp(dest, size, src, STR_ALL, 1);
}
int str_safecat_trunc(char *dest, size_t size, const char *src) {
    return str_safecat_imp(dest, size, src, STR_ALL, 0);
}
int str_safecat_n(char *dest, size_t size, const char *src, size_t count) {
    return str_safecat_imp(dest, size, src, count, 1);
}
int str_safecat_chr(char *dest, size_t size, char ch) {
    // A ch of '\0' makes an empty text, so nothing is appended and 0 is returned.
    const char text[2] = {ch, '\0'};
    return str_safecat(dest, size, text);
}

int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int strict) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    int r = os_vsnprintf(buf, size, fmt, ap);
    if (r < 0) {
        // errno is saved before the log call, which may change it.
        const int eno = errno;
        buf[0] = '\0';
        PL_LOG(LOG2_ERR, "pal", "buf_size=%u fmt=[%s] eno=[%d] [%s]\n",
               static_cast<unsigned>(size), fmt, eno, os_errno_str(eno));
        pl_dump_stack();
        return r;
    }
    // A result below size means the whole text and its terminator fit.
    if (static_cast<size_t>(r) < size) return r;
    // Strict overflow returns the needed length without the terminator and leaves buf empty;
    // callers tell this from success by comparing the result with size.
    if (strict) {
        buf[0] = '\0';
        PL_LOG(LOG2_ERR, "pal", "buf_size=%u need_size=%u fmt=[%s]\n", static_cast<unsigned>(size),
               static_cast<unsigned>(r) + 1, fmt);
        pl_dump_stack();
        return r;
    }
    // Quiet overflow terminates at the last byte and reports the length actually left in buf.
    buf[size - 1] = '\0';
    return static_cast<int>(size - 1);
}

int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap) {
    return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}
int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap) {
    return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char *buf, size_t size, const char *fmt, ...) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int str_sprintf_s2(char *buf, size_t size, const char *fmt, ...) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(buf, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

int strcat_vprintf(char *buf, size_t size, const char *fmt, va_list ap, int strict) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    // pos >= size means buf has no terminator within size, so -1 is returned without writing.
    const size_t pos = os_strnlen(buf, size);
    if (pos >= size) return -1;
    const size_t clen = size - pos;
    int ret = str_vsprintf_s_imp(buf + pos, clen, fmt, ap, strict);
    // Only a fitting result passes. A strict overflow returns at least clen and a format error
    // returns a negative value, and both stop here.
    PL_ASSERT_TXT(ret >= 0 && static_cast<size_t>(ret) < clen, "ret<clen");
    // Example: size 16 holding "id=" gives pos 3 and clen 13; appending "%d" with 42 yields ret 2,
    // and the call returns 5.
    return static_cast<int>(pos) + ret;
}

int strcat_printf(char *buf, size_t size, const char *fmt, ...) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(buf, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int strcat_printf2(char *buf, size_t size, const char *fmt, ...) {
    STR_ARG_CHECK(buf != nullptr && size > 0, "(buf) != NULL && (size) > 0");
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(buf, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

void *safe_malloc(size_t size) {
    // On failure the null pointer is logged at critical level and returned as is; the other
    // allocation wrappers below do the same.
    void *p = os_malloc0(size);
    if (p == nullptr) {
        PL_LOG(LOG2_CRIT, "pal", "Failed to malloc %d bytes of memory: %s. Bailing out",
               static_cast<int>(size), os_last_errno_str());
    }
    return p;
}

void *safe_calloc(size_t count, size_t size) {
    void *p = os_calloc(count, size);
    if (p == nullptr) {
        PL_LOG(LOG2_CRIT, "pal", "Failed to calloc %d-%d bytes of memory: %s. Bailing out",
               static_cast<int>(count), static_cast<int>(size), os_last_errno_str());
    }
    return p;
}

void *safe_realloc(void *block, size_t size) {
    void *p = os_realloc(block, size);
    if (p == nullptr) {
        PL_LOG(LOG2_CRIT, "pal", "Failed to realloc buffer to %d bytes of memory: %s. Bailing out",
               static_cast<int>(size), os_last_errno_str());
    }
    return p;
}

char *safe_strdup(const char *text) {
    // A null text is logged and answered with null instead of being passed to os_strdup.
    if (text == nullptr) {
        PL_LOG(LOG2_CRIT, "pal",
               "safe_strdup called with NULL which would have crashed strdup. Bailing out");
        return nullptr;
    }
    char *p = os_strdup(text);
    if (p == nullptr) {
        PL_LOG(LOG2_CRIT, "pal", "Failed to duplicate a string: %s. Bailing out",
               os_last_errno_str());
    }
    return p;
}

int safe_vasprintf(char **out, const char *fmt, va_list ap) {
    int r = os_vasprintf(out, fmt, ap);
    if (r == -1) {
        PL_LOG(LOG2_CRIT, "pal", "Failed to vasprintf: %s. Bailing out", os_last_errno_str());
    }
    return r;
}

int safe_asprintf(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

char *str_get_head(const char *text, char *buf, size_t size) {
    PL_ASSERT_TXT(text != nullptr, "info!=NULL");
    PL_ASSERT_TXT(buf != nullptr, "buf!=NULL");
    PL_ASSERT_TXT(size > 0, "blen>0");
    // The text is often a device name that does not fit its buffer: a URL with a login, a
    // name with a key.
    str_mask_secrets(text, buf, size);
    // Removes CR and LF in place after masking, so a head never breaks a log line. o never passes
    // i, so each read stays at or ahead of its write.
    size_t o = 0;
    for (size_t i = 0; buf[i] != '\0'; ++i) {
        if (buf[i] != '\r' && buf[i] != '\n') buf[o++] = buf[i];
    }
    buf[o] = '\0';
    return buf;
}

const char *str_ctok(const char *text, const char *delims, char *out, size_t out_size) {
    // tok is the token length: 0 when text starts with a delimiter, and the whole length when none
    // occurs.
    const size_t tok = strcspn(text, delims);
    // The token and its terminator must fit in out; when they do not, out is left untouched and
    // null is returned.
    if (static_cast<int64_t>(static_cast<int32_t>(out_size)) < static_cast<int64_t>(tok) + 1) {
        char head[k_head_size];
        PL_LOG(LOG2_ERR, "pal", "need_len=%d req_len=%d head=[%s]\n", static_cast<int>(tok + 1),
               static_cast<int32_t>(out_size), str_get_head(text, head, sizeof(head)));
        pl_dump_stack();
        return nullptr;
    }
    memcpy(out, text, tok);
    out[tok] = '\0';
    return text + tok;
}

char *str_copy_from_mem(char *buf, size_t size, const void *src, size_t len) {
    if (len >= size) {
        PL_LOG(LOG2_ERR, "pal", "len >= bsize len=%u bsize=%u", static_cast<unsigned>(len),
               static_cast<unsigned>(size));
        pl_dump_stack();
        // The cut keeps the first size - 1 bytes, which needs size to be at least 1.
        len = size - 1;
    }
    // src bytes are taken as they are, NULs included; buf and src must not overlap for memcpy.
    memcpy(buf, src, len);
    buf[len] = '\0';
    return buf;
}
