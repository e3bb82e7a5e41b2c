// Growable typed arrays: one implementation for every element type.
#include "libpal/basic/array.h"

#include <cstring>
#include <type_traits>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"

namespace {

// The comparators of each element type: sort and check compare elements by address, find
// compares a key value (carried in the pointer argument) with an element.
template <class T>
struct ElemCmp;
template <>
struct ElemCmp<uint8_t> {
    static constexpr pl_cmp_fn asc = cmp_u8_ptr, desc = cmp_u8_ptr_desc, find = cmp2_find_u8;
};
template <>
struct ElemCmp<int32_t> {
    static constexpr pl_cmp_fn asc = cmp_i32_ptr, desc = cmp_i32_ptr_desc, find = cmp2_find_i32;
};
// The shared comparator tables have no entry for 16- and 32-bit elements; these arrays use the
// same comparator templates directly so that their sort, check and find work like the others.
template <>
struct ElemCmp<uint16_t> {
    // For uint16_t the comparator templates are instantiated directly, and true as the second
    // argument gives the descending comparator.
    static constexpr pl_cmp_fn asc = cmp_num_ptr<uint16_t>, desc = cmp_num_ptr<uint16_t, true>,
                               find = cmp2_find_num<uint16_t>;
};
template <>
struct ElemCmp<uint32_t> {
    static constexpr pl_cmp_fn asc = cmp_num_ptr<uint32_t>, desc = cmp_num_ptr<uint32_t, true>,
                               find = cmp2_find_num<uint32_t>;
};
template <>
struct ElemCmp<uint64_t> {
    static constexpr pl_cmp_fn asc = cmp_u64_ptr, desc = cmp_u64_ptr_desc, find = cmp2_find_u64;
};
template <>
struct ElemCmp<void *> {
    static constexpr pl_cmp_fn asc = cmp_ptr_ptr, desc = cmp_ptr_ptr_desc, find = cmp2_find_ptr;
};

// The element type comes from the record's items member, so each record's layout fixes the
// comparators and element sizes used below; for array_ptr it is void *.
template <class A>
using elem_t = std::remove_pointer_t<decltype(A::items)>;

template <class T>
const void *as_key(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return v;
    } else {
        // Sign-extended for int, so the find comparator's truncation gives the value back.
        return reinterpret_cast<const void *>(static_cast<uintptr_t>(static_cast<int64_t>(v)));
    }
}

// Largest capacity whose storage (capacity + 1 elements) still has a size in bytes.
template <class T>
constexpr uint64_t kMaxCapacity = SIZE_MAX / sizeof(T) - 1;

// The record is allocated first and the zeroed storage second, and the record is freed if the
// storage fails, so a null result leaks nothing. Example: new(0) gives capacity 8 backed by 9
// zeroed slots.
template <class A>
A *arr_new(uint64_t capacity) {
    using T = elem_t<A>;
    if (capacity == 0) capacity = 8;
    if (capacity > kMaxCapacity<T>) return nullptr;
    auto *a = static_cast<A *>(os_malloc(sizeof(A)));
    if (a == nullptr) return nullptr;
    a->items = static_cast<T *>(os_calloc(capacity + 1, sizeof(T)));
    if (a->items == nullptr) {
        os_free(a);
        return nullptr;
    }
    a->count = 0;
    a->capacity = capacity;
    return a;
}

// Doubles the capacity of a full array; the new part is zeroed.
template <class A>
int arr_grow(A *a) {
    using T = elem_t<A>;
    // A zero capacity would double to zero and leave no room for the element.
    if (a->capacity > kMaxCapacity<T> / 2) return -1;
    // Example: capacity 8 becomes 16, the storage goes from 9 to 17 elements and the 8 added ones
    // are zero, so the spare slot past the capacity stays zero. On failure the old storage and
    // capacity are kept.
    const uint64_t cap = a->capacity == 0 ? 8 : a->capacity * 2;
    auto *items = static_cast<T *>(
        os_realloc_zero(a->items, (a->capacity + 1) * sizeof(T), (cap + 1) * sizeof(T)));
    if (items == nullptr) return -1;
    a->items = items;
    a->capacity = cap;
    return 0;
}

template <class A>
int arr_push(A *a, elem_t<A> v) {
    // Growth happens only once count has reached capacity, so count never exceeds capacity and the
    // slot at index capacity is never written. Example: count 8, capacity 8 grows to 16, v lands
    // at index 8 and count becomes 9.
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    a->items[a->count++] = v;
    return 0;
}

template <class A>
int arr_insert(A *a, uint64_t index, elem_t<A> v) {
    // An index equal to count appends; a larger one is refused before any growth, so the array is
    // unchanged.
    if (index > a->count) return -1;
    if (a->count >= a->capacity && arr_grow(a) < 0) return -1;
    // After growth count is below capacity, so moving the count - index elements up by one never
    // reaches the spare slot. Example: [a, b, c] with index 1 moves b and c to 2 and 3, v goes to
    // 1 and count becomes 4.
    memmove(a->items + index + 1, a->items + index, (a->count - index) * sizeof(v));
    a->items[index] = v;
    ++a->count;
    return 0;
}

// Removes n elements at index (both checked by the caller) and zeroes the freed tail.
template <class A>
void arr_cut(A *a, uint64_t index, uint64_t n) {
    using T = elem_t<A>;
    // Example: count 5, index 1, n 2 moves elements 3 and 4 down to 1 and 2, count drops to 3, and
    // slots 3 and 4 are zeroed so everything from count onward is zero again.
    memmove(a->items + index, a->items + index + n, (a->count - index - n) * sizeof(T));
    a->count -= n;
    memset(static_cast<void *>(a->items + a->count), 0, n * sizeof(T));
}

template <class A>
int arr_remove_at(A *a, int64_t index) {
    // The empty check comes first, so any index, even an out-of-range one, gives 0 on an empty
    // array.
    if (a->count == 0) return 0;
    // Only -1 stands for the last element; other negative values fail the range check.
    if (index == -1) index = static_cast<int64_t>(a->count) - 1;
    if (index < 0 || static_cast<uint64_t>(index) >= a->count) return -1;
    arr_cut(a, static_cast<uint64_t>(index), 1);
    return 0;
}

template <class A>
int arr_remove_range(A *a, int64_t index, int64_t n) {
    if (a->count == 0) return 0;
    if (index < 0 || static_cast<uint64_t>(index) >= a->count) return -1;
    const uint64_t left = a->count - static_cast<uint64_t>(index);
    // A negative n, or one above the elements left from index, is trimmed to the end. Example:
    // count 5, index 3, n 10 gives left 2, so two elements go and count becomes 3.
    const uint64_t k = n < 0 || static_cast<uint64_t>(n) > left ? left : static_cast<uint64_t>(n);
    arr_cut(a, static_cast<uint64_t>(index), k);
    return 0;
}

template <class A>
int64_t arr_remove(A *a, elem_t<A> v) {
    // Compares with == rather than the comparators and stops at the first match, so later equal
    // elements stay.
    for (uint64_t i = 0; i < a->count; ++i) {
        if (a->items[i] == v) {
            arr_cut(a, i, 1);
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

template <class A>
void arr_free(A *a) {
    if (a == nullptr) return;
    os_free(a->items);
    os_free(a);
}

template <class A>
void arr_clear(A *a) {
    // Only the used slots need zeroing, since the rest already are; storage and capacity are kept
    // for reuse.
    memset(static_cast<void *>(a->items), 0, a->count * sizeof(elem_t<A>));
    a->count = 0;
}

template <class A>
int arr_sort(A *a, int desc) {
    using C = ElemCmp<elem_t<A>>;
    // Any non-zero desc selects the descending comparator; the result is always 0.
    pl_qsort(a->items, a->count, sizeof(elem_t<A>), desc ? C::desc : C::asc);
    return 0;
}

template <class A>
int arr_sort_check(const A *a) {
    return pl_sort_check(a->items, a->count, sizeof(elem_t<A>), ElemCmp<elem_t<A>>::asc);
}

template <class A>
uint64_t arr_unique(A *a) {
    // Zero or one element cannot hold a duplicate, so the count comes back unchanged.
    if (a->count < 2) return a->count;
    // w indexes the last kept element and an element is kept when it differs from it, so only
    // adjacent duplicates drop. Example: [1, 1, 2, 2, 2, 3] becomes [1, 2, 3], w ends at 2, kept
    // is 3 and slots 3 to 5 are zeroed.
    uint64_t w = 0;
    for (uint64_t i = 1; i < a->count; ++i) {
        if (a->items[i] != a->items[w]) a->items[++w] = a->items[i];
    }
    const uint64_t kept = w + 1;
    memset(static_cast<void *>(a->items + kept), 0, (a->count - kept) * sizeof(elem_t<A>));
    a->count = kept;
    return kept;
}

template <class A>
int64_t arr_find(const A *a, elem_t<A> key) {
    // The key travels by value inside the pointer argument via as_key; the binary search needs an
    // ascending array.
    return pl_bsearch(as_key(key), a->items, a->count, sizeof(elem_t<A>), ElemCmp<elem_t<A>>::find);
}

}  // namespace

// Emits the public functions of one array type, each forwarding to a template above; arr_new needs
// the record type spelled out because its argument does not name it.
#define PL_ARRAY_DEFINE(name, T)                                 \
    name *name##_new(uint64_t capacity) {                        \
        return arr_new<name>(capacity);                          \
    }                                                            \
    int name##_push(name *a, T v) {                              \
        return arr_push(a, v);                                   \
    }                                                            \
    int name##_insert(name *a, uint64_t index, T v) {            \
        return arr_insert(a, index, v);                          \
    }                                                            \
    int name##_remove_at(name *a, int64_t index) {               \
        return arr_remove_at(a, index);                          \
    }                                                            \
    int name##_remove_range(name *a, int64_t index, int64_t n) { \
        return arr_remove_range(a, index, n);                    \
    }                                                            \
    int64_t name##_remove(name *a, T v) {                        \
        return arr_remove(a, v);                                 \
    }                                                            \
    void name##_free(name *a) {                                  \
        arr_free(a);                                             \
    }                                                            \
    void name##_clear(name *a) {                                 \
        arr_clear(a);                                            \
    }                                                            \
    int name##_sort(name *a, int desc) {                         \
        return arr_sort(a, desc);                                \
    }                                                            \
    int name##_sort_check(const name *a) {                       \
        return arr_sort_check(a);                                \
    }                                                            \
    uint64_t name##_unique(name *a) {                            \
        return arr_unique(a);                                    \
    }                                                            \
    int64_t name##_find(const name *a, T key) {                  \
        return arr_find(a, key);                                 \
    }

PL_ARRAY_DEFINE(array_u8, uint8_t)
PL_ARRAY_DEFINE(array_int, int32_t)
PL_ARRAY_DEFINE(array_u16, uint16_t)
PL_ARRAY_DEFINE(array_u32, uint32_t)
PL_ARRAY_DEFINE(array_u64, uint64_t)
PL_ARRAY_DEFINE(array_ptr, void *)

int64_t array_ptr_index_of(const array_ptr *a, const void *p) {
    // A linear scan by address, so unlike find it works on unsorted arrays.
    for (uint64_t i = 0; i < a->count; ++i) {
        if (a->items[i] == p) return static_cast<int64_t>(i);
    }
    return -1;
}

uint64_t array_ptr_count_of(const array_ptr *a, const void *p) {
    uint64_t n = 0;
    // Each comparison adds 1 when the slot equals p and 0 otherwise, so every duplicate counts.
    for (uint64_t i = 0; i < a->count; ++i) n += a->items[i] == p;
    return n;
}

int array_ptr_sort_cmp(array_ptr *a, pl_cmp_fn cmp) {
    // The caller's comparator replaces the address order used by array_ptr_sort; the result is
    // always 0.
    pl_qsort(a->items, a->count, sizeof(void *), cmp);
    return 0;
}
