// The key/value map pl_map: a hash dict or an AVL tree behind one interface, with an optional
// mutex of its own.
//
// Keys are either texts (flags PL_MAP_KEY_COPY or PL_MAP_KEY_STR) or plain 64-bit values
// (integers or pointers; every value, 0 and all ones included, is a valid key).
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_mutex;
struct avl_node;

enum : int32_t {
    PL_MAP_DICT = 1,  // 0 also makes a dict
    PL_MAP_AVL = 2,
};

enum : uint32_t {
    PL_MAP_KEY_COPY = 0x1,    // text keys, copied on insert and freed on delete
    PL_MAP_KEY_STR = 0x2,     // text keys, the caller's pointers (not copied)
    PL_MAP_VAL_COPY = 0x100,  // text values, copied on insert; the copies are the map's
    // Values are the map's: the dict gives them to the free function, the tree frees them with
    // os_free (unless PL_MAP_VAL_FREE_FN is also given).
    PL_MAP_VAL_FREE = 0x200,
    PL_MAP_VAL_FREE_FN = 0x400,  // tree: values go to the free function
};

// Returns the bytes to hash for a key and their count.
using pl_map_key_fn = const void *(*)(const void *key, size_t *len);
// Three-way comparison of two keys.
using pl_map_cmp_fn = int (*)(const void *a, const void *b);
// Releases a value that the map owns.
using pl_map_free_fn = void (*)(void *user, void *value);

// Creation record; zero it, then fill what differs from the defaults.
struct pl_map_param {
    int32_t kind;            // 0 or 1 dict, 2 AVL tree; anything else is refused
    uint32_t flags;          // PL_MAP_*
    int32_t locked;          // non-zero: the map gets a mutex of its own
    int32_t slab_kind;       // tree: kind of the node slab (MEM_MGR_LBUF, the only one)
    int32_t pool_kind;       // tree: kind of the text pool (MEM_MGR_LBUF, the only one)
    void *mem_ctx;           // handed to the tree's slab and pool, which do not read it
    pl_map_key_fn key_fn;    // dict only; default: a text key's bytes (strlen)
    pl_map_cmp_fn cmp_fn;    // default: strcmp for text keys, unsigned order of key values
    pl_map_free_fn free_fn;  // default: os_free of the value
    void *user;              // first argument of free_fn
};

struct pl_map {
    int32_t kind;  // PL_MAP_DICT or PL_MAP_AVL
    void *impl;
    pl_mutex *mutex;  // null without the locked flag
};

// Walk position. Zeroed by pl_map_iter_begin; key and value hold the current entry.
struct pl_map_iter {
    int64_t pos;  // dict slot index
    struct {
        void *key;
        void *value;
        avl_node *cur;
        avl_node *stack[100];
        int32_t top;
        int32_t dir;
    } avl;
    void *key;
    void *value;
    int32_t end;  // 1 once the walk has passed the last entry
};

// A new map, or null (unknown kind, or out of memory).
pl_map *pl_map_new(const pl_map_param *param);
// An unlocked dict with the given flags and every other field defaulted.
pl_map *pl_map_new_dict(uint32_t flags);
// Frees every remaining value by the flags, then the implementation, mutex and record.
void pl_map_exit(pl_map *map);

// Inserts or replaces: 0, or -1 on failure. A tree also answers -1 when the key existed and
// only the value was replaced. On failure nothing was stored and the caller keeps the value.
int pl_map_set(pl_map *map, const void *key, void *value);
// Removes the key (freeing its copy and value by the flags): 0, or -1 when absent.
int pl_map_del(pl_map *map, const void *key);
// The value, or null when absent; the nolock form leaves the mutex alone.
void *pl_map_get(pl_map *map, const void *key);
void *pl_map_get_nolock(pl_map *map, const void *key);
// The value, or def when the key is absent or its value is null.
void *pl_map_get_default(pl_map *map, const void *key, void *def);
// Live entries, or -1 for an unknown kind.
int64_t pl_map_count(pl_map *map);
void pl_map_lock(pl_map *map);
void pl_map_unlock(pl_map *map);

// The iterator does not lock: hold pl_map_lock around a walk of a shared map. The map must
// not change during the walk. Both return 0 while positioned on an entry and -1 at the end
// (the key is then null; with integer keys test the result, as 0 is a valid key). A dict
// walks in slot order; a tree in key order, dir 0 ascending, 1 descending.
int pl_map_iter_begin(pl_map *map, pl_map_iter *iter, int dir);
int pl_map_iter_next(pl_map *map, pl_map_iter *iter);
// Calls fn(arg, key, value) for every entry in iterator order (ascending) under the lock.
// fn must not change the map. Returns 0.
int pl_map_foreach(pl_map *map, void (*fn)(void *arg, void *key, void *value), void *arg);
// Key and value of the n-th entry (from 0) in iterator order: 0, or -1 when there are fewer.
int pl_map_get_at(pl_map *map, int64_t n, void **key, void **value);
