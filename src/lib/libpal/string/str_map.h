// The string map (keys with values, optionally sorted) and the string list.
//
// Neither locks: each belongs to one owner. Items and arrays come from os_malloc.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    STR_MAP_KEY_INLINE = 0x1,    // the key text is copied into the item
    STR_MAP_KEY_PTR = 0x8,       // the item holds the caller's key pointer (never freed)
    STR_MAP_SORTED = 0x80,       // items sorted by key; lookups bisect
    STR_MAP_VAL_INLINE = 0x100,  // the value text is copied into the item
    STR_MAP_VAL_OWNED = 0x200,   // pointer values are freed (os_free) with their item
};

// One allocated block per item: the key (text and NUL, or an 8-byte pointer) followed by the
// value (text and NUL, or an 8-byte pointer).
struct str_map {
    void **items;
    uint64_t count;
    uint64_t capacity;
    int32_t flags;
};
static_assert(sizeof(str_map) == 32);

// A new map with the given flags, or null.
str_map *str_map_create(int32_t flags);
// Starts an embedded map (zeroed by the caller, capacity possibly preset): count 0, the
// flags (STR_MAP_KEY_PTR added when none of 0x1, 0x2, 0x4 and 0x8 is given; VAL_OWNED
// dropped beside VAL_INLINE), the array when a capacity is preset. 0 or -1.
int str_map_init(str_map *map, int32_t flags);
// Appends an item without looking for the key and without sorting: 0 or -1.
int str_map_add(str_map *map, const char *key, const void *value);
// Replaces the value of an existing key, or adds the item (keeping a sorted map sorted):
// 0 or -1 (map unchanged).
int str_map_set(str_map *map, const char *key, const void *value);
// Index of key, or -1: bisection on a sorted map, else a linear search.
int64_t str_map_find(const str_map *map, const char *key);
// The value (the stored pointer, or the inline text) of key, or null.
void *str_map_get(const str_map *map, const char *key);
// Key text or value of the item at index, or null beyond the count.
const char *str_map_get_item(const str_map *map, uint64_t index);
void *str_map_get_val(const str_map *map, uint64_t index);
// Removes the key's item (freeing an owned value): 0, or -1 when absent.
int str_map_del(str_map *map, const char *key);
// Sorts the items by key (strcmp) and marks the map sorted.
void str_map_sort(str_map *map);
void str_map_qsort(str_map *map);
// Deletes every item; exit also frees the array; free also frees a record from
// str_map_create.
void str_map_clear(str_map *map);
void str_map_exit(str_map *map);
void str_map_free(str_map *map);

enum : int32_t {
    STR_LIST_OWNED = 0x1,     // the list owns copies of its strings
    STR_LIST_BORROWED = 0x4,  // the list holds the caller's pointers
};

// items holds capacity + 1 entries, so the list is always followed by a null entry.
struct str_list {
    char **items;
    uint64_t count;
    uint64_t capacity;
    int32_t flags;
};
static_assert(sizeof(str_list) == 32);

// A new list with room for capacity texts (16 for 0), or null.
str_list *str_list_new(uint64_t capacity, int32_t flags);
// Appends text (a copy when the list owns its strings): 0 or -1.
int str_list_push(str_list *list, const char *text);
// Removes the items from start on (freeing owned strings); the count becomes start.
void str_list_cut(str_list *list, uint64_t start);
void str_list_free(str_list *list);
// Sorts (strcmp) and removes repeated texts.
void str_list_unique(str_list *list);
// A new owning list of the fields of text cut at any character of seps (neighbouring
// separators give empty fields), or null.
str_list *str_list_split(const char *text, const char *seps);
