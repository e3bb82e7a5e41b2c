// Growable typed arrays: bytes, int, 16-, 32- and 64-bit words and pointers.
#pragma once

#include <cstdint>

#include "libpal/basic/sort.h"

// The storage holds capacity + 1 elements and every element from count up to capacity is
// zero, so a zero element (a null pointer) always follows the last one in use. Records and
// storage come from os_malloc; one owner per array, no locking.
struct array_u8 {
    uint8_t *items;
    uint64_t count;
    uint64_t capacity;
};
struct array_int {
    int32_t *items;
    uint64_t count;
    uint64_t capacity;
};
struct array_u16 {
    uint16_t *items;
    uint64_t count;
    uint64_t capacity;
};
struct array_u32 {
    uint32_t *items;
    uint64_t count;
    uint64_t capacity;
};
struct array_u64 {
    uint64_t *items;
    uint64_t count;
    uint64_t capacity;
};
struct array_ptr {
    void **items;
    uint64_t count;
    uint64_t capacity;
};

// The operations of every instance, e.g. array_ptr_push, array_u64_sort:
//   new(capacity)          record and zeroed storage; capacity 0 means 8; null when out of memory
//   push(a, v)             appends, doubling the capacity when full; 0, or -1 when growing fails
//   insert(a, index, v)    index 0..count, later elements move up; 0, or -1 (index, memory)
//   remove_at(a, index)    index -1 is the last; 0 (also for an empty array), -1 past the end
//   remove_range(a, i, n)  n elements from i, n < 0 or too many: to the end; 0, -1 past the end
//   remove(a, v)           the first element equal to v; its former index, or -1
//   free(a)                storage and record (not what pointers point to); null is fine
//   clear(a)               zeroes the used elements, count 0
//   sort(a, desc)          ascending (descending when desc is non-zero) by value; 0
//   sort_check(a)          pl_sort_check by value: 0 unsorted, 1 all equal, 2 up, 3 down
//   unique(a)              drops adjacent duplicates keeping the order; the new count
//   find(a, key)           binary search of an ascending array; the index or -1
// Every removal zeroes the elements it frees. A failed allocation leaves the array unchanged.
#define PL_ARRAY_DECLARE(name, T)                               \
    name *name##_new(uint64_t capacity);                        \
    int name##_push(name *a, T v);                              \
    int name##_insert(name *a, uint64_t index, T v);            \
    int name##_remove_at(name *a, int64_t index);               \
    int name##_remove_range(name *a, int64_t index, int64_t n); \
    int64_t name##_remove(name *a, T v);                        \
    void name##_free(name *a);                                  \
    void name##_clear(name *a);                                 \
    int name##_sort(name *a, int desc);                         \
    int name##_sort_check(const name *a);                       \
    uint64_t name##_unique(name *a);                            \
    int64_t name##_find(const name *a, T key);

PL_ARRAY_DECLARE(array_u8, uint8_t)
PL_ARRAY_DECLARE(array_int, int32_t)
PL_ARRAY_DECLARE(array_u16, uint16_t)
PL_ARRAY_DECLARE(array_u32, uint32_t)
PL_ARRAY_DECLARE(array_u64, uint64_t)
PL_ARRAY_DECLARE(array_ptr, void *)

// The first index holding p, or -1.
int64_t array_ptr_index_of(const array_ptr *a, const void *p);
// How many slots hold p.
uint64_t array_ptr_count_of(const array_ptr *a, const void *p);
// Sorts with the caller's comparator, which receives the addresses of two slots.
int array_ptr_sort_cmp(array_ptr *a, pl_cmp_fn cmp);
