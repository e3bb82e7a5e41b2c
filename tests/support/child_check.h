// A check for code that runs in a forked child (a death-test body): a gtest assertion there
// would not reach the parent, so a failed check names itself on the standard error stream and
// ends the child with status 1, which the parent's EXPECT_EXIT sees.
#pragma once

#include <unistd.h>

#include <cstdio>

#define CHILD_CHECK(cond)                                 \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            fflush(stderr);                               \
            _exit(1);                                     \
        }                                                 \
    } while (0)
