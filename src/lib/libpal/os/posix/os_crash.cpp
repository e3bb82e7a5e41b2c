// Crash reporting and signal handling.
#include "libpal/os/posix/os_crash.h"

const char *os_backtrace_str() { return "release no stack info"; }
