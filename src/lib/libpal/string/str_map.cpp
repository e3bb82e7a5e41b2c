// The string map and the string list.
#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// A zero capacity grows to this on the first add, and str_list_new uses it when given 0.
constexpr uint64_t k_first_capacity = 16;

// Next capacity: four times while below 64001 entries, twice beyond.
uint64_t grown(uint64_t cap) {
    if (cap == 0) return k_first_capacity;
    // From 16 the capacity grows as 64, 256, 1024, 4096, 16384, then 65536. At 65536 it is no
    // longer below 64001, so it grows to 131072 and doubles from then on.
    return cap < 64001 ? cap * 4 : cap * 2;
}

bool key_inline(const str_map *m) {
    return (m->flags & STR_MAP_KEY_INLINE) != 0;
}
bool val_inline(const str_map *m) {
    return (m->flags & STR_MAP_VAL_INLINE) != 0;
}

// A pointer key is stored as the first bytes of the block and is read back with memcpy.
const char *item_key(const str_map *m, const void *item) {
    if (key_inline(m)) return static_cast<const char *>(item);
    const char *k;
    memcpy(&k, item, sizeof(k));
    return k;
}

// Offset of the value part of an item.
size_t val_offset(const str_map *m, const void *item) {
    // An inline key of "ab" puts the value part at offset 3, so the value's offset changes with
    // each key.
    return key_inline(m) ? strlen(static_cast<const char *>(item)) + 1 : sizeof(char *);
}

void *item_val(const str_map *m, void *item) {
    char *v = static_cast<char *>(item) + val_offset(m, item);
    if (val_inline(m)) return v;
    // The value pointer may sit at an odd offset behind an inline key, so it is copied out with
    // memcpy and not loaded directly.
    void *p;
    memcpy(&p, v, sizeof(p));
    return p;
}

// A new item block for key and value, or null.
void *make_item(const str_map *m, const char *key, const void *value) {
    // For key "ab" and value "xyz", both inline, the block is 3 + 4 = 7 bytes.
    const size_t klen = key_inline(m) ? strlen(key) + 1 : sizeof(char *);
    // A null value becomes "" when values are inline. As a pointer value it is stored as null.
    const char *vtext =
        static_cast<const char *>(value) != nullptr ? static_cast<const char *>(value) : "";
    const size_t vlen = val_inline(m) ? strlen(vtext) + 1 : sizeof(void *);
    char *p = static_cast<char *>(os_malloc(klen + vlen));
    if (p == nullptr) return nullptr;
    if (key_inline(m)) {
        memcpy(p, key, klen);
    } else {
        memcpy(p, &key, sizeof(key));
    }
    if (val_inline(m)) {
        memcpy(p + klen, vtext, vlen);
    } else {
        memcpy(p + klen, &value, sizeof(value));
    }
    return p;
}

void free_item(const str_map *m, void *item) {
    // Only pointer values of an owning map are freed. Key pointers never are.
    if (!val_inline(m) && (m->flags & STR_MAP_VAL_OWNED) != 0) os_free(item_val(m, item));
    os_free(item);
}

int reserve_one(str_map *m) {
    if (m->count < m->capacity) return 0;
    const uint64_t cap = grown(m->capacity);
    // On failure the old array and capacity stay as they were, and the add fails. New slots are
    // not zeroed.
    void *p = os_realloc(m->items, cap * sizeof(void *));
    if (p == nullptr) return -1;
    m->items = static_cast<void **>(p);
    m->capacity = cap;
    return 0;
}

pl_cmp_fn item_cmp(const str_map *m) {
    // The comparator is picked by key layout, as str_map_find does for its bisection.
    return key_inline(m) ? cmp_str_ptr : cmp_str_ptr2;
}

int list_reserve_one(str_list *l) {
    if (l->count < l->capacity) return 0;
    const uint64_t cap = grown(l->capacity);
    // Each list keeps one slot beyond its capacity. The newly added slots are zeroed, so the slot
    // after the last text stays null.
    void *p = os_realloc(l->items, (cap + 1) * sizeof(char *));
    if (p == nullptr) return -1;
    l->items = static_cast<char **>(p);
    memset(l->items + l->capacity, 0, (cap + 1 - l->capacity) * sizeof(char *));
    l->capacity = cap;
    return 0;
}

}  // namespace

str_map *str_map_create(int32_t flags) {
    // The record is zeroed, so init finds capacity 0 and allocates no array until the first add.
    auto *m = static_cast<str_map *>(os_malloc0(sizeof(str_map)));
    if (m == nullptr) return nullptr;
    if (str_map_init(m, flags) != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

int str_map_init(str_map *map, int32_t flags) {
    if (map == nullptr) return -1;
    // When no key-layout bit in the low four is set, keys are stored as the caller's pointers.
    if ((flags & 0xf) == 0) flags |= STR_MAP_KEY_PTR;
    // An inline value is no pointer the map could free.
    if ((flags & STR_MAP_VAL_INLINE) != 0) flags &= ~STR_MAP_VAL_OWNED;
    map->flags = flags;
    map->count = 0;
    map->items = nullptr;
    // A capacity preset by the caller gets its array at once. On failure it is reset to 0, so
    // later growth starts at 16.
    if (map->capacity > 0) {
        map->items = static_cast<void **>(os_calloc(map->capacity, sizeof(void *)));
        if (map->items == nullptr) {
            map->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int str_map_add(str_map *map, const char *key, const void *value) {
    if (map == nullptr || key == nullptr) return -1;
    // Keys may repeat here, and a sorted map loses its order until str_map_qsort runs. Bisection
    // on it is unreliable until then.
    if (reserve_one(map) != 0) return -1;
    void *p = make_item(map, key, value);
    PL_CHK_ASSERT(p, -1);
    // count rises only after the item is built, so a failed build leaves the map unchanged.
    map->items[map->count++] = p;
    return 0;
}

int str_map_set(str_map *map, const char *key, const void *value) {
    if (map == nullptr || key == nullptr) return -1;
    const int64_t i = str_map_find(map, key);
    if (i < 0) {
        if (str_map_add(map, key, value) != 0) return -1;
        // The whole array is sorted again after each new key, which keeps bisection valid.
        if ((map->flags & STR_MAP_SORTED) != 0) str_map_qsort(map);
        return 0;
    }
    void *item = map->items[i];
    char *vpart = static_cast<char *>(item) + val_offset(map, item);
    if (!val_inline(map)) {
        void *old = item_val(map, item);
        // Setting the same pointer again must not free it, since it is also the new value.
        if ((map->flags & STR_MAP_VAL_OWNED) != 0 && old != value) os_free(old);
        memcpy(vpart, &value, sizeof(value));
        return 0;
    }
    const char *vtext = value != nullptr ? static_cast<const char *>(value) : "";
    const size_t vlen = strlen(vtext);
    // A text no longer than the old one is written over it in place. Replacing "hello" with "hi"
    // keeps the block, which still has space for five letters.
    if (vlen <= strlen(vpart)) {
        memmove(vpart, vtext, vlen + 1);
        return 0;
    }
    // For an inline key, item_key points into the old block. That is why the new block is built
    // before the old one is freed.
    void *nval = make_item(map, item_key(map, item), vtext);
    PL_CHK_ASSERT(nval, -1);
    os_free(item);
    map->items[i] = nval;
    return 0;
}

int64_t str_map_find(const str_map *map, const char *key) {
    if (map == nullptr || key == nullptr || map->count == 0) return -1;
    if ((map->flags & STR_MAP_SORTED) != 0) {
        // Bisection trusts the sorted flag, and str_map_add does not keep the order.
        return pl_bsearch(key, map->items, map->count, sizeof(void *),
                          key_inline(map) ? cmp2_find_str : cmp2_find_str2);
    }
    for (uint64_t i = 0; i < map->count; ++i) {
        // Without sorting, the first of any repeated keys is found.
        if (strcmp(item_key(map, map->items[i]), key) == 0) return static_cast<int64_t>(i);
    }
    return -1;
}

void *str_map_get(const str_map *map, const char *key) {
    const int64_t i = str_map_find(map, key);
    // An inline value is returned as a pointer into its item. The pointer is invalid once set
    // grows it, or once del or clear frees the item.
    return i < 0 ? nullptr : item_val(map, map->items[i]);
}

const char *str_map_get_item(const str_map *map, uint64_t index) {
    if (map == nullptr || index >= map->count) return nullptr;
    return item_key(map, map->items[index]);
}

void *str_map_get_val(const str_map *map, uint64_t index) {
    if (map == nullptr || index >= map->count) return nullptr;
    return item_val(map, map->items[index]);
}

int str_map_del(str_map *map, const char *key) {
    const int64_t i = str_map_find(map, key);
    if (i < 0) return -1;
    free_item(map, map->items[i]);
    // Shifting keeps the order of the remaining items, so a sorted map stays sorted. The freed
    // last slot is nulled.
    memmove(map->items + i, map->items + i + 1, (map->count - i - 1) * sizeof(void *));
    map->items[--map->count] = nullptr;
    return 0;
}

void str_map_sort(str_map *map) {
    if (map == nullptr) return;
    // Once marked, later str_map_set calls keep the map sorted.
    map->flags |= STR_MAP_SORTED;
    str_map_qsort(map);
}

void str_map_qsort(str_map *map) {
    if (map == nullptr || map->count < 2) return;
    // Sorts without setting the flag, for callers that append several items and then reorder once.
    pl_qsort(map->items, map->count, sizeof(void *), item_cmp(map));
}

void str_map_clear(str_map *map) {
    if (map == nullptr) return;
    // The array and capacity are kept, so the map can be filled again without growing.
    for (uint64_t i = 0; i < map->count; ++i) {
        free_item(map, map->items[i]);
        map->items[i] = nullptr;
    }
    map->count = 0;
}

void str_map_exit(str_map *map) {
    if (map == nullptr) return;
    str_map_clear(map);
    os_free(map->items);
    map->items = nullptr;
    map->capacity = 0;
}

void str_map_free(str_map *map) {
    if (map == nullptr) return;
    str_map_exit(map);
    // Only for records from str_map_create. An embedded map ends with str_map_exit.
    os_free(map);
}

str_list *str_list_new(uint64_t capacity, int32_t flags) {
    if (capacity == 0) capacity = k_first_capacity;
    auto *l = static_cast<str_list *>(os_malloc0(sizeof(str_list)));
    if (l == nullptr) return nullptr;
    // Allocated with one extra null slot, so the list is terminated from the start.
    l->items = static_cast<char **>(os_calloc(capacity + 1, sizeof(char *)));
    if (l->items == nullptr) {
        os_free(l);
        return nullptr;
    }
    l->capacity = capacity;
    // No flag in the low four bits means the list borrows the caller's pointers.
    l->flags = (flags & 0xf) == 0 ? (flags | STR_LIST_BORROWED) : flags;
    return l;
}

int str_list_push(str_list *list, const char *text) {
    if (list == nullptr || text == nullptr) return -1;
    if (list_reserve_one(list) != 0) return -1;
    // A borrowed text must outlive its place in the list, since only its pointer is stored.
    char *t = const_cast<char *>(text);
    if ((list->flags & STR_LIST_OWNED) != 0) {
        t = os_strdup(text);
        if (t == nullptr) return -1;
    }
    list->items[list->count++] = t;
    // Writing null after the new last text keeps the list terminated.
    list->items[list->count] = nullptr;
    return 0;
}

void str_list_cut(str_list *list, uint64_t start) {
    if (list == nullptr || start >= list->count) return;
    for (uint64_t i = start; i < list->count; ++i) {
        // Borrowed texts are only dropped, never freed.
        if ((list->flags & STR_LIST_OWNED) != 0) os_free(list->items[i]);
        list->items[i] = nullptr;
    }
    list->count = start;
}

void str_list_free(str_list *list) {
    if (list == nullptr) return;
    str_list_cut(list, 0);
    os_free(list->items);
    os_free(list);
}

void str_list_unique(str_list *list) {
    if (list == nullptr || list->count < 2) return;
    // Sorting puts equal texts next to each other, which pl_unique needs.
    pl_qsort(list->items, list->count, sizeof(char *), cmp_str_ptr);
    // The repeated texts end up behind the kept ones, so the cut frees them.
    const size_t n = pl_unique(list->items, list->count, sizeof(char *), cmp_str_ptr);
    str_list_cut(list, n);
}

str_list *str_list_split(const char *text, const char *seps) {
    if (text == nullptr || seps == nullptr) return nullptr;
    str_list *l = str_list_new(16, STR_LIST_OWNED);
    if (l == nullptr) return nullptr;
    char *copy = os_strdup(text);
    if (copy == nullptr) {
        str_list_free(l);
        return nullptr;
    }
    // strsep keeps empty fields, so "a,,b" gives "a", "", "b" and an empty text gives one "". The
    // owning list copies each field, so the work copy can be freed afterwards.
    for (char *p = copy, *f; (f = strsep(&p, seps)) != nullptr;) {
        if (str_list_push(l, f) != 0) {
            os_free(copy);
            str_list_free(l);
            return nullptr;
        }
    }
    os_free(copy);
    return l;
}
