// Force-included into the clang builds of the fuzzing harnesses: GCC builtins that clang 14
// lacks, with the same meaning.
#pragma once

// An optimisation fence against re-association in the digest kernels; the value is unchanged.
#if defined(__clang__) && !__has_builtin(__builtin_assoc_barrier)
#define __builtin_assoc_barrier(x) (x)
#endif
