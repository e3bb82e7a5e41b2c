// Find comparators: a key value against an array element given by its address.
#pragma once

#include <cstdint>
#include <cstring>

#include "libpal/basic/sort.h"

// The key travels in the pointer argument itself (a number, an address or a text), the element
// by its address, so these fit pl_bsearch as cmp(key, element). Numbers give -1, 0 or 1.
int cmp2_find_u8(const void *key, const void *elem);   // the key's low byte, unsigned
int cmp2_find_i32(const void *key, const void *elem);  // the key as signed 32-bit
int cmp2_find_u64(const void *key, const void *elem);
int cmp2_find_i64(const void *key, const void *elem);
int cmp2_find_ptr(const void *key, const void *elem);  // the key pointer against the element
// strcmp of the key text with the text the element points to.
int cmp2_find_str(const void *key, const void *elem);
// strcmp of the key text with the first member (a text pointer) of the record the element
// points to.
int cmp2_find_str2(const void *key, const void *elem);

// The find comparator for a value type (17, 23, 15, 25, 29); null (logged with the stack line)
// for any other.
pl_cmp_fn cmp2_val_get_find_proc(int val_type);

// The find comparator for elements of type T with the key truncated to T, written once for
// every width.
template <class T>
int cmp2_find_num(const void *key, const void *elem) {
    const auto k = static_cast<T>(reinterpret_cast<uintptr_t>(key));
    T e;
    memcpy(&e, elem, sizeof(T));
    return (k > e) - (k < e);
}
