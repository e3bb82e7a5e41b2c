// Range checks of integer settings that have already been parsed.
#include "libpal/utils/var_chk.h"

#include "liblog/liblog.h"

// Tags each warning with this file's path, the calling line and function.
#define VAR_LOG(level, ...)                                                                  \
    log2_printf(nullptr, (level), "pal", "src/lib/libpal/utils/var_chk", __LINE__, __func__, \
                __VA_ARGS__)

int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fallback) {
    if (value < min) {
        if (name != nullptr) {
            VAR_LOG(LOG2_WARN, "[%s]=%d < min=%d fix=%d", name, value, min, fallback);
        }
        return fallback;
    }
    // Example: value 70000, min 1, max 65535, fallback 1 returns 1; with max 0 the same 70000
    // comes back unchanged.
    if (max != 0 && value > max) {
        if (name != nullptr) {
            VAR_LOG(LOG2_WARN, "[%s]=%d > max=%d fix=%d", name, value, max, fallback);
        }
        return fallback;
    }
    return value;
}
