// Locked pointer arrays, slot arrays, and typed sort and search entries.
#include "libpal/basic/array_mt.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"

namespace {

// Used by init and reset, for a zero capacity in init_size, and as the first slot count of a slot
// array.
constexpr uint64_t kFirstCapacity = 16;
// Element counts whose byte size (with the spare zero slot) still fits a size_t.
constexpr uint64_t kMaxEntries = SIZE_MAX / sizeof(void *) - 1;

// The mutex field is read only when lock is set; an unlocked container gives its guard null.
pl_mutex *lock_of(const array_ptr_mt *a) {
    return a->lock ? a->mutex : nullptr;
}
pl_mutex *lock_of(const slot_array *s) {
    return s->lock ? s->mutex : nullptr;
}

// Grows a zero-filled pointer storage from old_n to new_n entries, the new part zeroed.
void **grow_zeroed(void **items, uint64_t old_n, uint64_t new_n) {
    // new_n counts storage entries including the spare slot, so it may exceed kMaxEntries by one;
    // anything larger gives null and the old storage is left as it was.
    if (new_n > kMaxEntries + 1) return nullptr;
    return static_cast<void **>(
        os_realloc_zero(items, old_n * sizeof(void *), new_n * sizeof(void *)));
}

}  // namespace

int array_ptr_mt_init_size(array_ptr_mt *a, uint64_t capacity) {
    if (capacity == 0) capacity = kFirstCapacity;
    if (capacity > kMaxEntries) return -1;
    // The storage keeps one zero entry past the capacity, as every array_ptr does.
    a->arr.items = static_cast<void **>(os_calloc(capacity + 1, sizeof(void *)));
    if (a->arr.items == nullptr) return -1;
    a->arr.count = 0;
    a->arr.capacity = capacity;
    a->mutex = nullptr;
    // The lock field must be set before init since it decides whether a mutex is made. If making
    // it fails, the storage is freed and the fields reset, leaving no storage.
    if (a->lock) {
        a->mutex = mutex_malloc();
        if (a->mutex == nullptr) {
            os_free(a->arr.items);
            a->arr.items = nullptr;
            a->arr.capacity = 0;
            return -1;
        }
    }
    return 0;
}

int array_ptr_mt_init(array_ptr_mt *a) {
    return array_ptr_mt_init_size(a, kFirstCapacity);
}

// The lock field is left as it is, so a following init makes a new mutex when lock is set.
int array_ptr_mt_exit(array_ptr_mt *a) {
    os_free(a->arr.items);
    a->arr = {nullptr, 0, 0};
    mutex_free(a->mutex);
    a->mutex = nullptr;
    return 0;
}

int array_ptr_mt_reset(array_ptr_mt *a) {
    array_ptr_mt_exit(a);
    // A capacity grown earlier is dropped; the array restarts at 16 entries with empty storage.
    return array_ptr_mt_init(a);
}

int array_ptr_mt_push_idx(array_ptr_mt *a, void *p, int64_t *index) {
    pl_mutex_guard lock(lock_of(a));
    // The presence check and the push run under one lock, so two threads pushing the same pointer
    // under the unique flag add it once.
    if ((a->flags & ARRAY_PTR_MT_UNIQUE) && array_ptr_index_of(&a->arr, p) >= 0) return 0;
    if (array_ptr_push(&a->arr, p) != 0) return -1;
    // After a successful push the new element is the last one, at count - 1.
    if (index != nullptr) *index = static_cast<int64_t>(a->arr.count - 1);
    return 0;
}

int array_ptr_mt_push(array_ptr_mt *a, void *p) {
    return array_ptr_mt_push_idx(a, p, nullptr);
}

int array_ptr_mt_take_at(array_ptr_mt *a, uint64_t index, void **out) {
    pl_mutex_guard lock(lock_of(a));
    // Checked here because array_ptr_remove_at gives 0 on an empty array and reads -1 as the last
    // element.
    if (index >= a->arr.count) return -1;
    // Read before the removal, which moves later elements down and zeroes the freed slot.
    if (out != nullptr) *out = a->arr.items[index];
    return array_ptr_remove_at(&a->arr, static_cast<int64_t>(index));
}

int array_ptr_mt_remove_at(array_ptr_mt *a, uint64_t index) {
    return array_ptr_mt_take_at(a, index, nullptr);
}

int64_t array_ptr_mt_remove(array_ptr_mt *a, const void *p) {
    pl_mutex_guard lock(lock_of(a));
    // The cast only lets the pointer be compared; nothing is written through it.
    return array_ptr_remove(&a->arr, const_cast<void *>(p));
}

int array_ptr_mt_remove_head(array_ptr_mt *a, uint64_t n) {
    pl_mutex_guard lock(lock_of(a));
    if (n == 0 || a->arr.count == 0) return 0;
    // n at or past count becomes -1, which remove_range reads as to the end; this also keeps a
    // huge n from turning negative. Example: count 5, n 2 removes indexes 0 and 1; n 7 removes all
    // five.
    const int64_t k = n >= a->arr.count ? -1 : static_cast<int64_t>(n);
    return array_ptr_remove_range(&a->arr, 0, k);
}

void *array_ptr_mt_get(array_ptr_mt *a, uint64_t index) {
    pl_mutex_guard lock(lock_of(a));
    // A stored null and an index past count both give null.
    return index < a->arr.count ? a->arr.items[index] : nullptr;
}

int array_ptr_mt_set(array_ptr_mt *a, uint64_t index, void *p) {
    pl_mutex_guard lock(lock_of(a));
    if (index >= a->arr.count) return -1;
    a->arr.items[index] = p;
    return 0;
}

int64_t array_ptr_mt_find(array_ptr_mt *a, const void *p) {
    pl_mutex_guard lock(lock_of(a));
    return array_ptr_index_of(&a->arr, p);
}

int array_ptr_mt_reserve(array_ptr_mt *a, uint64_t n) {
    pl_mutex_guard lock(lock_of(a));
    // A capacity that already holds n gives -1, not 0.
    if (a->arr.capacity >= n) return -1;
    // Entries go from capacity + 1 to n + 1, so the spare zero slot follows the new capacity.
    // Example: capacity 16, n 100 grows 17 entries to 101.
    void **items = grow_zeroed(a->arr.items, a->arr.capacity + 1, n + 1);
    if (items == nullptr) return -1;
    a->arr.items = items;
    a->arr.capacity = n;
    return 0;
}

int array_ptr_mt_clear(array_ptr_mt *a) {
    pl_mutex_guard lock(lock_of(a));
    array_ptr_clear(&a->arr);
    return 0;
}

int slot_array_init(slot_array *s) {
    // Slot arrays keep no spare slot past the capacity; all 16 start null, which marks them free.
    s->slots = static_cast<void **>(os_calloc(kFirstCapacity, sizeof(void *)));
    if (s->slots == nullptr) return -1;
    s->count = 0;
    s->capacity = kFirstCapacity;
    s->mutex = nullptr;
    if (s->lock) {
        s->mutex = mutex_malloc();
        if (s->mutex == nullptr) {
            os_free(s->slots);
            s->slots = nullptr;
            s->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int slot_array_exit(slot_array *s) {
    os_free(s->slots);
    s->slots = nullptr;
    s->count = 0;
    s->capacity = 0;
    mutex_free(s->mutex);
    s->mutex = nullptr;
    return 0;
}

int slot_array_add_idx(slot_array *s, void *p, uint64_t *index) {
    // A null entry would read as a free slot.
    if (p == nullptr) return -1;
    pl_mutex_guard lock(lock_of(s));
    // The scan covers every slot up to the capacity, not just those below count, so freed slots
    // are reused lowest index first.
    uint64_t i = 0;
    while (i < s->capacity && s->slots[i] != nullptr) ++i;
    // With no free slot, i equals the old capacity, which is the first of the zeroed new slots.
    // Example: 16 full slots grow to 32 and p lands in slot 16, making count 17.
    if (i == s->capacity) {
        const uint64_t cap = s->capacity == 0 ? kFirstCapacity : s->capacity * 2;
        if (cap > kMaxEntries) return -1;
        void **slots = grow_zeroed(s->slots, s->capacity, cap);
        if (slots == nullptr) return -1;
        s->slots = slots;
        s->capacity = cap;
    }
    s->slots[i] = p;
    // count only ever rises; taking entries out never lowers it.
    if (i + 1 > s->count) s->count = i + 1;
    if (index != nullptr) *index = i;
    return 0;
}

int slot_array_add(slot_array *s, void *p) {
    return slot_array_add_idx(s, p, nullptr);
}

int slot_array_take(slot_array *s, uint64_t index, void **out) {
    pl_mutex_guard lock(lock_of(s));
    if (index >= s->count) return -1;
    if (out != nullptr) *out = s->slots[index];
    // The slot becomes free but count stays, so a later add may fill this index again.
    s->slots[index] = nullptr;
    return 0;
}

int slot_array_clear_at(slot_array *s, uint64_t index) {
    return slot_array_take(s, index, nullptr);
}

int slot_array_remove(slot_array *s, const void *p) {
    if (p == nullptr) return -1;
    pl_mutex_guard lock(lock_of(s));
    // Only the first slot holding p is freed; other slots holding the same pointer stay.
    for (uint64_t i = 0; i < s->count; ++i) {
        if (s->slots[i] == p) {
            s->slots[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void *slot_array_get(slot_array *s, uint64_t index) {
    pl_mutex_guard lock(lock_of(s));
    return index < s->count ? s->slots[index] : nullptr;
}

int slot_array_set(slot_array *s, uint64_t index, void *p) {
    pl_mutex_guard lock(lock_of(s));
    if (index >= s->count) return -1;
    // Storing null here frees the slot for the next add, as take does.
    s->slots[index] = p;
    return 0;
}

int64_t slot_array_find(slot_array *s, const void *p) {
    if (p == nullptr) return -1;
    pl_mutex_guard lock(lock_of(s));
    for (uint64_t i = 0; i < s->count; ++i) {
        if (s->slots[i] == p) return static_cast<int64_t>(i);
    }
    return -1;
}

int slot_array_reserve(slot_array *s, uint64_t n) {
    pl_mutex_guard lock(lock_of(s));
    // Slot arrays have no spare entry, so the slots grow from capacity to exactly n, unlike the
    // array_ptr_mt reserve.
    if (s->capacity >= n) return -1;
    void **slots = grow_zeroed(s->slots, s->capacity, n);
    if (slots == nullptr) return -1;
    s->slots = slots;
    s->capacity = n;
    return 0;
}

void pl_sort_bytes(uint8_t *array, size_t n) {
    // An element size of 1, compared by unsigned byte value.
    pl_qsort(array, n, 1, cmp_u8_ptr);
}

void str_array_sort(char **array, size_t n) {
    pl_qsort(array, n, sizeof(char *), cmp_str_ptr);
}

void str_ptr_array_sort(void **array, size_t n) {
    pl_qsort(array, n, sizeof(void *), cmp_str_ptr2);
}

void pl_sort_ptrs(void **array, size_t n) {
    pl_qsort(array, n, sizeof(void *), cmp_ptr_ptr);
}

int64_t str_array_bsearch(char *const *array, size_t n, const char *key) {
    // The key string goes to the comparator as it is; the array must be in str_array_sort's order.
    return pl_bsearch(key, array, n, sizeof(char *), cmp2_find_str);
}

int64_t str_ptr_array_bsearch(void *const *array, size_t n, const char *key) {
    return pl_bsearch(key, array, n, sizeof(void *), cmp2_find_str2);
}
