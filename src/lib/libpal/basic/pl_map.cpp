// pl_map: one interface over the hash dict and the AVL tree, with an optional mutex.
#include "libpal/basic/pl_map.h"

#include <cstring>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"

namespace {

dict *as_dict(pl_map *m) {
    return static_cast<dict *>(m->impl);
}
avl_tree *as_avl(pl_map *m) {
    return static_cast<avl_tree *>(m->impl);
}

// Answers the value and, through found, whether the key was present, so a stored null value can be
// told from an absent key. A null map or an unknown kind gives null with found false; the callers
// in this file ignore found.
void *get_nolock(pl_map *map, const void *key, bool *found) {
    *found = false;
    if (map == nullptr) return nullptr;
    if (map->kind == PL_MAP_DICT) {
        void *v = nullptr;
        *found = dict_find(as_dict(map), key, &v) != 0;
        return v;
    }
    if (map->kind == PL_MAP_AVL) {
        const avl_node *n = avl_find(as_avl(map), key);
        *found = n != nullptr;
        return n != nullptr ? n->value : nullptr;
    }
    return nullptr;
}

// At the end both key and value are cleared, so a finished walk never exposes the last entry
// again.
void set_current(pl_map_iter *it, void *key, void *value, bool at_end) {
    it->key = at_end ? nullptr : key;
    it->value = at_end ? nullptr : value;
    it->end = at_end ? 1 : 0;
}

}  // namespace

// Kinds 0 and 1 both fall into the dict branch; anything outside 0 to 2 is refused before
// allocating. os_malloc0 leaves mutex null for unlocked maps.
pl_map *pl_map_new(const pl_map_param *param) {
    if (param == nullptr || param->kind < 0 || param->kind > PL_MAP_AVL) return nullptr;
    auto *m = static_cast<pl_map *>(os_malloc0(sizeof(pl_map)));
    if (m == nullptr) return nullptr;
    if (param->kind == PL_MAP_AVL) {
        m->kind = PL_MAP_AVL;
        m->impl = avl_new(param);
    } else {
        m->kind = PL_MAP_DICT;
        m->impl = dict_new(param);
    }
    // When the mutex cannot be made, the implementation is torn down and impl cleared, so the
    // single check below frees the record for both failure paths.
    if (m->impl != nullptr && param->locked) {
        m->mutex = mutex_malloc();
        if (m->mutex == nullptr) {
            if (m->kind == PL_MAP_AVL) {
                avl_exit(as_avl(m));
            } else {
                dict_exit(as_dict(m));
            }
            m->impl = nullptr;
        }
    }
    if (m->impl == nullptr) {
        os_free(m);
        return nullptr;
    }
    return m;
}

pl_map *pl_map_new_dict(uint32_t flags) {
    pl_map_param p{};
    p.kind = PL_MAP_DICT;
    p.flags = flags;
    return pl_map_new(&p);
}

void pl_map_exit(pl_map *map) {
    if (map == nullptr) return;
    if (map->kind == PL_MAP_AVL) {
        avl_exit(as_avl(map));
    } else if (map->kind == PL_MAP_DICT) {
        dict_exit(as_dict(map));
    }
    mutex_free(map->mutex);
    os_free(map);
}

int pl_map_set(pl_map *map, const void *key, void *value) {
    if (map == nullptr) return -1;
    pl_mutex_guard lock(map->mutex);
    if (map->kind == PL_MAP_DICT) return dict_set(as_dict(map), key, value);
    if (map->kind == PL_MAP_AVL) return avl_insert(as_avl(map), key, value);
    return -1;
}

int pl_map_del(pl_map *map, const void *key) {
    if (map == nullptr) return -1;
    pl_mutex_guard lock(map->mutex);
    if (map->kind == PL_MAP_DICT) return dict_del(as_dict(map), key);
    if (map->kind == PL_MAP_AVL) return avl_delete(as_avl(map), key);
    return -1;
}

// Takes the map's mutex around the lookup, unlike pl_map_get_nolock.
void *pl_map_get(pl_map *map, const void *key) {
    if (map == nullptr) return nullptr;
    pl_mutex_guard lock(map->mutex);
    bool found;
    return get_nolock(map, key, &found);
}

void *pl_map_get_nolock(pl_map *map, const void *key) {
    bool found;
    return get_nolock(map, key, &found);
}

void *pl_map_get_default(pl_map *map, const void *key, void *def) {
    if (map == nullptr) return def;
    pl_mutex_guard lock(map->mutex);
    bool found;
    void *v = get_nolock(map, key, &found);
    // A present key whose value is null also yields def, because found is not consulted.
    return v != nullptr ? v : def;
}

// Reads the count without taking the mutex.
int64_t pl_map_count(pl_map *map) {
    if (map == nullptr) return -1;
    if (map->kind == PL_MAP_DICT) return dict_count(as_dict(map));
    if (map->kind == PL_MAP_AVL) return avl_count(as_avl(map));
    return -1;
}

void pl_map_lock(pl_map *map) {
    if (map != nullptr) mutex_lock(map->mutex);
}

void pl_map_unlock(pl_map *map) {
    if (map != nullptr) mutex_unlock(map->mutex);
}

// dir is folded to 0 or 1, so any non-zero value walks a tree in descending order.
int pl_map_iter_begin(pl_map *map, pl_map_iter *iter, int dir) {
    if (iter == nullptr) return -1;
    memset(iter, 0, sizeof(*iter));
    iter->avl.dir = dir == 0 ? 0 : 1;
    // A tree walk keeps its path in the iterator's own stack, and avl.key and avl.value mirror the
    // public key and value.
    if (map != nullptr && map->kind == PL_MAP_AVL) {
        avl_node *n = avl_walk_begin(as_avl(map), iter->avl.stack, &iter->avl.top, iter->avl.dir);
        iter->avl.cur = n;
        set_current(iter, n != nullptr ? n->key : nullptr, n != nullptr ? n->value : nullptr,
                    n == nullptr);
        iter->avl.key = iter->key;
        iter->avl.value = iter->value;
        return iter->end ? -1 : 0;
    }
    // A dict, a null map or an unknown kind starts at slot 0 and lets pl_map_iter_next find the
    // first live entry. A null map thus ends at once with -1.
    iter->pos = 0;
    return pl_map_iter_next(map, iter);
}

int pl_map_iter_next(pl_map *map, pl_map_iter *iter) {
    if (iter == nullptr) return -1;
    // Once end is set, every later call returns -1 without touching the map.
    if (iter->end || map == nullptr) {
        set_current(iter, nullptr, nullptr, true);
        return -1;
    }
    if (map->kind == PL_MAP_DICT) {
        void *k = nullptr;
        void *v = nullptr;
        // dict_next returns the position to pass next, or -1 past the last entry; a negative pos
        // is what marks the end here.
        iter->pos = dict_next(as_dict(map), iter->pos, &k, &v);
        set_current(iter, k, v, iter->pos < 0);
        return iter->end ? -1 : 0;
    }
    if (map->kind == PL_MAP_AVL) {
        avl_node *n = avl_walk_next(iter->avl.stack, &iter->avl.top, iter->avl.dir);
        iter->avl.cur = n;
        set_current(iter, n != nullptr ? n->key : nullptr, n != nullptr ? n->value : nullptr,
                    n == nullptr);
        iter->avl.key = iter->key;
        iter->avl.value = iter->value;
        return iter->end ? -1 : 0;
    }
    set_current(iter, nullptr, nullptr, true);
    return -1;
}

// The whole walk runs under one hold of the mutex and always in ascending order (dir 0).
int pl_map_foreach(pl_map *map, void (*fn)(void *arg, void *key, void *value), void *arg) {
    if (map == nullptr || fn == nullptr) return 0;
    pl_mutex_guard lock(map->mutex);
    pl_map_iter it;
    for (int rc = pl_map_iter_begin(map, &it, 0); rc == 0; rc = pl_map_iter_next(map, &it)) {
        fn(arg, it.key, it.value);
    }
    return 0;
}

// Walks from the start on every call without locking, so the cost grows with n. For example, n 2
// stops on the third entry, since i and the iterator advance together in the loop step.
int pl_map_get_at(pl_map *map, int64_t n, void **key, void **value) {
    if (map == nullptr || n < 0) return -1;
    pl_map_iter it;
    int64_t i = 0;
    for (int rc = pl_map_iter_begin(map, &it, 0); rc == 0; rc = pl_map_iter_next(map, &it), ++i) {
        if (i == n) {
            if (key != nullptr) *key = it.key;
            if (value != nullptr) *value = it.value;
            return 0;
        }
    }
    return -1;
}
