// Argument checks, the stack line and the fatal stop.
#pragma once

#include "liblog/liblog.h"

// Logs the stack line "[<backtrace text>]" at error level.
void pl_dump_stack();
// The fatal stop: ends the process through an abort, which the crash handling reports.
[[noreturn]] void pl_assert_abort();

// Soft check: logs the failed condition and the stack line, then returns ret.
#define PL_CHK_ASSERT(expr, ret) PL_CHK_ASSERT_TXT(expr, #expr, ret)

// Soft check that logs the given text in place of the expression.
#define PL_CHK_ASSERT_TXT(expr, text, ret) PL_CHK_ASSERT_TAG(expr, text, "pal", ret)

// Soft check of a component that logs under its own tag.
#define PL_CHK_ASSERT_TAG(expr, text, tag, ret)                                         \
    do {                                                                                \
        if (!(expr)) {                                                                  \
            PL_LOG(LOG2_ERR, tag, "expr[%s]: chk_assert failed\n", text);               \
            pl_dump_stack();                                                            \
            return ret;                                                                 \
        }                                                                               \
    } while (0)

// Soft check for functions that return nothing.
#define PL_CHK_ASSERT_VOID(expr) PL_CHK_ASSERT(expr, )

// Hard check: logs the failed condition and takes the fatal stop.
#define PL_ASSERT(expr) PL_ASSERT_TXT(expr, #expr)

// Hard check that logs the given text in place of the expression.
#define PL_ASSERT_TXT(expr, text)                                                       \
    do {                                                                                \
        if (!(expr)) {                                                                  \
            PL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", text);                 \
            pl_assert_abort();                                                          \
        }                                                                               \
    } while (0)
