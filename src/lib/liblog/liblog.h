// The logger: the one logging call of every library, its levels and call flags.
#pragma once

#include <cstdarg>
#include <cstdint>

struct log2_ctx;

// Levels: the low byte of the call flags; a smaller number is more severe.
enum : uint32_t {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
};

// Call flags, above the level byte.
enum : uint32_t {
    LOG2_F_ERRNO = 0x100,     // append the text of errno at entry
    LOG2_F_NO_EXIT = 0x200,   // a crit line does not end the process
    LOG2_F_BSV_NET = 0x400,   // also send the structured record to the UDP target
    LOG2_F_BSV_ONLY = 0x800,  // structured outputs only, no text line
};

// Receives every call instead of the logger when set.
using log2_printf_hook = void (*)(uint32_t flags, const char *tag, const char *file, int line,
                                  const char *func, int eno, const char *fmt, va_list ap);

// ctx null means the global context. Returns the message length, 0 when the line was
// dropped or handed to the replacement hook, -1 when it could not be formatted or the
// logger is shut down. A crit line without LOG2_F_NO_EXIT or LOG2_F_BSV_ONLY ends the
// process with status 1.
int log2_printf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
int log2_set_printf_hook(log2_ctx *ctx, log2_printf_hook fn);

// Logs from the calling place with the global context.
#define PL_LOG(flags, tag, ...) \
    log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
