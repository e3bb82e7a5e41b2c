// The stack line and the fatal stop shared by every argument check.
#include "libpal/os/os_assert.h"

#include <cstdlib>

#include "libpal/os/posix/os_crash.h"

void pl_dump_stack() { PL_LOG(LOG2_ERR, "pal", "[%s]\n", os_backtrace_str()); }

void pl_assert_abort() { abort(); }
