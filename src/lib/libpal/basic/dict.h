// The open-addressing hash dict behind pl_map.
//
// Slots carry their state (empty, live, deleted), so every key value is valid, 0 and all
// ones included. Tombstones are dropped whenever the table is rebuilt: growth rebuilds at
// the same size when the live entries do not need more room.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_map.h"

struct dict_slot {
    void *key;
    void *value;
    uint64_t hash;
    uint32_t state;  // DICT_SLOT_*
};

enum : uint32_t { DICT_SLOT_EMPTY = 0, DICT_SLOT_LIVE = 1, DICT_SLOT_DELETED = 2 };

struct dict {
    uint32_t flags;
    uint64_t fill;  // slots in use since the last rebuild, deleted ones included
    uint64_t used;  // live entries
    uint64_t size;  // number of slots, a power of two (8 at first)
    dict_slot *slots;
    pl_map_key_fn key_fn;
    pl_map_cmp_fn cmp_fn;
    pl_map_free_fn free_fn;
    void *user;
    int32_t hash_key_bytes;  // 1: hash key_fn's bytes; 0: hash the 8 bytes of the key value
    int32_t own_cmp;         // 1: cmp_fn decides equality of different key values
};

// A key list node of dict_get_key_list.
struct dict_key_node {
    void *key;  // a copy (os_strdup) for text keys, the key value itself otherwise
    dict_key_node *next;
};

dict *dict_new(const pl_map_param *param);
// Frees the remaining key copies and values by the flags, then the table. A null dict is a
// fatal stop.
void dict_exit(dict *d);
// Inserts or replaces: 0, or -1 (nothing stored, the map as it was) on failure.
int dict_set(dict *d, const void *key, void *value);
void *dict_get_value(dict *d, const void *key, void *def);
// 1 and the value in *value when the key is present, else 0.
int dict_find(dict *d, const void *key, void **value);
int dict_del(dict *d, const void *key);
int64_t dict_count(const dict *d);
// The next live entry at or after pos: its key and value, and the position to pass next;
// -1 at the end (key and value then null).
int64_t dict_next(const dict *d, int64_t pos, void **key, void **value);
// Builds a list of all keys in slot order into *out: the number of keys, or -1 when out of
// memory (nothing built). A null dict is a fatal stop. Free it with dict_key_list_free.
int64_t dict_get_key_list(const dict *d, dict_key_node **out);
void dict_key_list_free(const dict *d, dict_key_node *list);
// Walks the entries without effect; the number of live entries met.
int64_t dict_walk(const dict *d);
