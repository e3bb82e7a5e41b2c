// Bounded copies, appends and formatting into fixed buffers, and allocators that cannot fail.
//
// Every destination comes with its size in bytes, terminator included. Strict forms treat
// text that does not fit as the caller's fault: the destination is emptied, the overflow is
// logged and they return ERANGE (34) or, for formatting, the length that was needed. Quiet
// forms (_trunc, 2) cut the text to the buffer without a log line. Argument faults (no
// destination, size 0, no source, no terminator) are a fatal stop.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// count: bytes of src to take; STR_ALL (all bits set) takes the whole NUL-terminated text.
constexpr size_t STR_ALL = static_cast<size_t>(-1);

int str_safecopy_imp(char *dest, size_t size, const char *src, size_t count, int strict);
int str_safecopy(char *dest, size_t size, const char *src);
int str_safecopy_trunc(char *dest, size_t size, const char *src);
int str_safecopy_n(char *dest, size_t size, const char *src, size_t count);
size_t str_lcpy(char *dest, const char *src, size_t size);  // quiet copy, returns strlen(dest)

int str_safecat_imp(char *dest, size_t size, const char *src, size_t count, int strict);
int str_safecat(char *dest, size_t size, const char *src);
int str_safecat_trunc(char *dest, size_t size, const char *src);
int str_safecat_n(char *dest, size_t size, const char *src, size_t count);
int str_safecat_chr(char *dest, size_t size, char ch);

// Formatting: the formatted length; strict overflow empties buf and returns the needed
// length; quiet overflow cuts and returns size - 1; a format error is negative.
int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_sprintf_s(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Appends formatted text; returns the new total length, -1 when buf holds size or more
// characters already. A strict overflow is a fatal stop: use strcat_printf2 for outside text.
int strcat_vprintf(char *buf, size_t size, const char *fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
int strcat_printf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int strcat_printf2(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Allocators that end the process (crit log, status 1) when memory runs out.
void *safe_malloc(size_t size);  // zero-filled
void *safe_calloc(size_t count, size_t size);
void *safe_realloc(void *block, size_t size);
char *safe_strdup(const char *text);
int safe_vasprintf(char **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int safe_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The head of text for a message: at most size-1 bytes of it with its logins and keys masked
// (str_mask_secrets, which masks the whole text before it is cut, so that no cut leaves a
// secret unrecognised) and every CR and LF removed. Returns buf.
char *str_get_head(const char *text, char *buf, size_t size);
// Copies the token of text up to the first delimiter character into out; returns the
// pointer to that delimiter (or the terminator), NULL when out is too small.
const char *str_ctok(const char *text, const char *delims, char *out, size_t out_size);
// Copies len bytes of src and terminates; cuts to size-1 (and logs) when len >= size.
char *str_copy_from_mem(char *buf, size_t size, const void *src, size_t len);
