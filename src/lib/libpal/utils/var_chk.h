// Range checks of integer settings that have already been parsed.
#pragma once

#include <cstdint>

// Returns value when min <= value and (max == 0 or value <= max), else fallback. A max of 0
// means no upper bound. With a name, a replaced value is logged at warning level; a null name
// only suppresses the log line, not the check.
int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fallback);
