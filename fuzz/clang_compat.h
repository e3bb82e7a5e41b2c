// Forced into every file of a fuzzing build (clang): builtins that only gcc knows.
#pragma once

// The digests keep gcc from reassociating their round sums; clang does not reassociate them
// and has no such barrier.
#if defined(__clang__) && !__has_builtin(__builtin_assoc_barrier)
#define __builtin_assoc_barrier(x) (x)
#endif
