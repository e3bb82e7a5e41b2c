// Sorting, searching, counting and de-duplication of arrays of fixed-size elements.
#pragma once

#include <cstddef>
#include <cstdint>

// Context comparator: negative, 0 or positive as a sorts before, with or after b.
using pl_cmp_r_fn = int (*)(const void *a, const void *b, void *ctx);
// Plain comparator, the same without a context.
using pl_cmp_fn = int (*)(const void *a, const void *b);

// A context comparator bound to its context.
struct pl_cmp_ctx {
    void *ctx;
    pl_cmp_r_fn cmp;
};
// Calls c->cmp(a, b, c->ctx).
int pl_cmp_ctx_call(const pl_cmp_ctx *c, const void *a, const void *b);

// Algorithm numbers of pl_qsort_r.
enum : int {
    PL_SORT_NONE = 0,
    PL_SORT_QSORT3 = 1,   // three-way quicksort, the default
    PL_SORT_STACK = 2,    // quicksort with an explicit partition stack
    PL_SORT_TIMSORT = 3,  // stable; the only one that allocates
};

// Sorts count elements of size bytes at base ascending under cmp with the given algorithm.
// Returns 0, or -1 when Timsort could not sort (see pl_timsort_r). Any other algorithm
// number is a critical error that ends the process.
int pl_qsort_r(int algo, void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
// The three-way quicksort with a plain comparator: what every sort of the system uses.
void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp);

// The algorithms directly. None of the quicksorts is stable; both stay inside the array even
// when the comparator contradicts itself.
void pl_qsort3_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
void pl_qsort_stack_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
// Stable. 0, or -1 when its merge memory could not be allocated (errno ENOMEM) or the
// comparator contradicted itself during a merge (errno EINVAL); the array then holds the same
// elements in a partly merged order.
int pl_timsort_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
// Sorts nothing; returns base.
void *pl_nosort_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);

// Results of pl_sort_check.
enum : int {
    PL_SORT_UNSORTED = 0,    // both a rising and a falling neighbour pair
    PL_SORT_ALL_EQUAL = 1,   // no rising or falling pair (also fewer than 2 elements)
    PL_SORT_ASCENDING = 2,   // only rising or equal pairs
    PL_SORT_DESCENDING = 3,  // only falling or equal pairs
};
int pl_sort_check(const void *base, size_t count, size_t size, pl_cmp_fn cmp);

// Moves every element that differs from the last kept one (adjacent duplicates dropped) to
// the front, keeping their order; the dropped elements end up behind them. Returns the number
// kept. Sort first for a full de-duplication.
size_t pl_unique(void *base, size_t count, size_t size, pl_cmp_fn cmp);
// 1 when no two elements compare equal (fewer than 2 elements: 1), 0 when two do, -1 when the
// working copy of the array could not be allocated.
int pl_is_unique(const void *base, size_t count, size_t size, pl_cmp_fn cmp);

// Searches compare cmp(key, element). pl_bsearch needs an array sorted ascending under cmp and
// gives the index of one element equal to the key; pl_lsearch the first equal one; both -1
// when none is.
int64_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                     void *ctx);
int64_t pl_bsearch(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp);
int64_t pl_lsearch_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                     void *ctx);
int64_t pl_lsearch(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp);
// Number of elements equal to the key.
size_t pl_count_r(const void *key, const void *base, size_t count, size_t size, pl_cmp_r_fn cmp,
                  void *ctx);
size_t pl_count(const void *key, const void *base, size_t count, size_t size, pl_cmp_fn cmp);
