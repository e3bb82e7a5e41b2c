// The logger's line pipeline. This first form writes each line to the standard error stream.
#include "liblog/liblog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::atomic<log2_printf_hook> g_hook{nullptr};
std::mutex g_lock;  // one line at a time, never torn

}  // namespace

int log2_set_printf_hook(log2_ctx *, log2_printf_hook fn) {
    g_hook.store(fn);
    return 0;
}

int log2_vprintf(log2_ctx *, uint32_t flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) {
    const int eno = errno;
    const uint32_t level = flags & 0xff;
    const bool ends = level == LOG2_CRIT && (flags & (LOG2_F_NO_EXIT | LOG2_F_BSV_ONLY)) == 0;
    if (log2_printf_hook hook = g_hook.load()) {
        va_list cp;
        va_copy(cp, ap);
        hook(flags, tag, file, line, func, eno, fmt, cp);
        va_end(cp);
        if (ends) exit(1);
        return 0;
    }
    if (level > LOG2_DBG && !ends) return 0;
    char msg[8192];
    int n = vsnprintf(msg, sizeof(msg), fmt, ap);
    if (n < 0) snprintf(msg, sizeof(msg), "%s", "!!! vasprintf faild not msg !!!");
    {
        std::lock_guard<std::mutex> lk(g_lock);
        size_t len = strlen(msg);
        fprintf(stderr, "%s(): %s%s", func ? func : "", msg,
                (len > 0 && msg[len - 1] == '\n') ? "" : "\n");
        fflush(stderr);
    }
    (void)tag, (void)file, (void)line;
    errno = eno;
    if (ends) exit(1);
    return n;
}

int log2_printf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf(ctx, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}
