// Three-way comparators by value kind, their choice by value type or array mode, and integer
// logarithms.
#pragma once

#include <cstdint>
#include <cstring>

#include "libpal/basic/sort.h"

// 64-bit values and addresses both travel in the pointer arguments.
static_assert(sizeof(void *) == sizeof(uint64_t));

// Value types. An even type compares values passed in the pointer arguments themselves, the
// odd one above it compares the values the arguments point to.
enum : int {
    PL_VAL_U64 = 14,
    PL_VAL_U64_PTR = 15,
    PL_VAL_U32 = 16,  // also one-byte values
    PL_VAL_U8_PTR = 17,
    PL_VAL_I32 = 22,
    PL_VAL_I32_PTR = 23,
    PL_VAL_PTR = 24,
    PL_VAL_PTR_PTR = 25,
    PL_VAL_STR = 28,
    PL_VAL_STR_PTR = 29,
};

// Array modes of cmp_array_get_proc.
enum : uint32_t {
    PL_ARRAY_MODE_STR = 0x1,      // items are text pointers
    PL_ARRAY_MODE_STR2 = 0x2,     // items are text pointers
    PL_ARRAY_MODE_PTR = 0x4,      // items are plain pointers
    PL_ARRAY_MODE_STR_REC = 0x8,  // items point to records whose first member is a text pointer
};

// Numbers compare to exactly -1, 0 or 1; the ascending string comparators return strcmp's
// value, the descending ones its negated sign.
int cmp_u64(const void *a, const void *b);
int cmp_u64_desc(const void *a, const void *b);
int cmp_u64_ptr(const void *a, const void *b);
int cmp_u64_ptr_desc(const void *a, const void *b);
int cmp_u32(const void *a, const void *b);
int cmp_u32_desc(const void *a, const void *b);
int cmp_u8_ptr(const void *a, const void *b);
int cmp_u8_ptr_desc(const void *a, const void *b);
int cmp_i32(const void *a, const void *b);
int cmp_i32_desc(const void *a, const void *b);
int cmp_i32_ptr(const void *a, const void *b);
int cmp_i32_ptr_desc(const void *a, const void *b);
int cmp_i64(const void *a, const void *b);
int cmp_i64_desc(const void *a, const void *b);
int cmp_i64_ptr(const void *a, const void *b);
int cmp_i64_ptr_desc(const void *a, const void *b);
int cmp_ptr(const void *a, const void *b);  // addresses, unsigned
int cmp_ptr_desc(const void *a, const void *b);
int cmp_ptr_ptr(const void *a, const void *b);
int cmp_ptr_ptr_desc(const void *a, const void *b);
int cmp_str(const void *a, const void *b);
int cmp_str_desc(const void *a, const void *b);
int cmp_str_ptr(const void *a, const void *b);  // a and b point to text pointers
int cmp_str_ptr_desc(const void *a, const void *b);
// a and b point to record pointers; each record begins with a text pointer.
int cmp_str_ptr2(const void *a, const void *b);
int cmp_str_ptr2_desc(const void *a, const void *b);

// The comparator for a value type, descending when desc is non-zero; null (logged with the
// stack line) for a type without one.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc);
// cmp when given; otherwise the comparator of the array mode, null (logged) for none.
pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn cmp, int desc);

// floor(log2(x)) for x >= 1, and 0 for x = 0.
uint32_t pl_ilog2_u32(uint32_t x);
uint32_t pl_ilog2_u64(uint64_t x);

// The comparator of the elements of type T that the arguments point to (any alignment),
// written once for every width.
template <class T, bool Desc = false>
int cmp_num_ptr(const void *a, const void *b) {
    T x, y;
    memcpy(&x, a, sizeof(T));
    memcpy(&y, b, sizeof(T));
    const int r = (x > y) - (x < y);
    return Desc ? -r : r;
}
