// Pointer containers embedded in their owners and shareable between threads: the locked
// pointer array array_ptr_mt and the slot array with stable indexes; and the typed sort and
// search entries over byte, text and pointer arrays.
//
// Threads: with lock set (by the owner, before init) every operation of a container runs
// under the container's own mutex, so several threads may add, take and look up. Pointers
// handed out stay the caller's concern: the container does not keep the objects alive.
// Without lock the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/array.h"
#include "libpal/env/mutex.h"

enum : uint32_t {
    ARRAY_PTR_MT_UNIQUE = 0x40,  // a pointer already present is not added again
};

struct array_ptr_mt {
    array_ptr arr;  // first, so the array_ptr operations apply to &a->arr
    uint32_t flags;
    uint32_t lock;    // non-zero: every operation takes the mutex
    pl_mutex *mutex;  // made at init when lock is set
};

// Count 0, capacity (16 for 0) with zeroed storage, the mutex when lock is set: 0 or -1.
int array_ptr_mt_init_size(array_ptr_mt *a, uint64_t capacity);
int array_ptr_mt_init(array_ptr_mt *a);
// Frees the storage and the mutex; count 0. 0.
int array_ptr_mt_exit(array_ptr_mt *a);
// Exit, then init with capacity 16: 0 or -1.
int array_ptr_mt_reset(array_ptr_mt *a);
// Appends p (its index to *index when given): 0, or -1 when growing fails. Under the unique
// flag a pointer already present gives 0 with nothing changed and *index not written.
int array_ptr_mt_push_idx(array_ptr_mt *a, void *p, int64_t *index);
int array_ptr_mt_push(array_ptr_mt *a, void *p);
// Removes the element at index (the rest moves down), storing it in *out when given:
// 0, or -1 for an index at or past count.
int array_ptr_mt_take_at(array_ptr_mt *a, uint64_t index, void **out);
int array_ptr_mt_remove_at(array_ptr_mt *a, uint64_t index);
// Removes the first p keeping the order: its former index, or -1.
int64_t array_ptr_mt_remove(array_ptr_mt *a, const void *p);
// Removes the first n elements (all when n is larger): 0.
int array_ptr_mt_remove_head(array_ptr_mt *a, uint64_t n);
// The element at index, or null at or past count.
void *array_ptr_mt_get(array_ptr_mt *a, uint64_t index);
// 0, or -1 for an index at or past count.
int array_ptr_mt_set(array_ptr_mt *a, uint64_t index, void *p);
// The first index holding p, or -1.
int64_t array_ptr_mt_find(array_ptr_mt *a, const void *p);
// Grows the storage to n entries: 0; -1 when the capacity already holds n or out of memory.
int array_ptr_mt_reserve(array_ptr_mt *a, uint64_t n);
// Zeroes the used entries; count 0. 0.
int array_ptr_mt_clear(array_ptr_mt *a);

// Pointer slots whose indexes stay stable: an entry keeps its index until it is taken out,
// and new entries fill the first free slot (a null slot).
struct slot_array {
    void **slots;
    uint64_t count;     // high-water mark: highest index ever used + 1
    uint64_t capacity;  // number of slots (16 at first)
    uint32_t lock;      // non-zero: every operation takes the mutex
    pl_mutex *mutex;    // made at init when lock is set
};

// 16 free slots, the mutex when lock is set: 0 or -1.
int slot_array_init(slot_array *s);
// Frees the slots and the mutex: 0.
int slot_array_exit(slot_array *s);
// Puts p (not null) into the first free slot, doubling the slots when none is free; its index
// to *index when given. 0, or -1 for a null p or when growing fails.
int slot_array_add_idx(slot_array *s, void *p, uint64_t *index);
int slot_array_add(slot_array *s, void *p);
// Frees the slot at index (below count), its pointer to *out when given: 0, or -1.
int slot_array_take(slot_array *s, uint64_t index, void **out);
int slot_array_clear_at(slot_array *s, uint64_t index);
// Frees the slot below count that holds p: 0, or -1 when none does.
int slot_array_remove(slot_array *s, const void *p);
// The slot's pointer; null for a free slot or an index at or past count.
void *slot_array_get(slot_array *s, uint64_t index);
// 0, or -1 for an index at or past count.
int slot_array_set(slot_array *s, uint64_t index, void *p);
// The index below count that holds p, or -1.
int64_t slot_array_find(slot_array *s, const void *p);
// Grows to n slots (the new ones free): 0; -1 when the capacity already holds n or out of
// memory.
int slot_array_reserve(slot_array *s, uint64_t n);

// Sorts bytes ascending by value.
void pl_sort_bytes(uint8_t *array, size_t n);
// Sorts text pointers by strcmp of their texts.
void str_array_sort(char **array, size_t n);
// Sorts pointers to records whose first member is a text pointer, by strcmp of those texts.
void str_ptr_array_sort(void **array, size_t n);
// Sorts pointers by address.
void pl_sort_ptrs(void **array, size_t n);
// Binary searches of arrays sorted as above: the index of an entry whose text equals key,
// or -1.
int64_t str_array_bsearch(char *const *array, size_t n, const char *key);
int64_t str_ptr_array_bsearch(void *const *array, size_t n, const char *key);
