// Stands in for GCC builtins that the clang of the fuzz build may lack.
#pragma once

#if !__has_builtin(__builtin_assoc_barrier)
// Only steers the order of additions in the digest kernels; the result is the same.
#define __builtin_assoc_barrier(x) (x)
#endif
