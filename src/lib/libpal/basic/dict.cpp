// The open-addressing hash dict: MurmurHash2 over the key bytes, perturbed probing, a state
// per slot, and rebuilds that grow the table or drop deleted slots.
#include "libpal/basic/dict.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr uint64_t k_first_size = 8;
// Above this size the table grows to twice the live entries instead of four times.
constexpr uint64_t k_big_size = 64001;

const void *default_key_fn(const void *key, size_t *len) {
    *len = key != nullptr ? strlen(static_cast<const char *>(key)) : 0;
    return key;
}

int default_cmp(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void default_free(void * /*user*/, void *value) {
    os_free(value);
}

bool text_keys(const dict *d) {
    return (d->flags & (PL_MAP_KEY_COPY | PL_MAP_KEY_STR)) != 0;
}
bool copy_keys(const dict *d) {
    return (d->flags & PL_MAP_KEY_COPY) != 0;
}
bool copy_vals(const dict *d) {
    return (d->flags & PL_MAP_VAL_COPY) != 0;
}
bool free_vals(const dict *d) {
    return !copy_vals(d) && (d->flags & PL_MAP_VAL_FREE) != 0;
}

uint64_t key_hash(const dict *d, const void *key) {
    if (d->hash_key_bytes) {
        size_t len = 0;
        const void *bytes = d->key_fn(key, &len);
        return hash_murmur2(bytes, len);
    }
    return hash_murmur2(&key, sizeof(key));
}

bool same_key(const dict *d, const dict_slot &s, const void *key, uint64_t hash) {
    if (s.key == key) return true;
    return d->own_cmp && s.hash == hash && d->cmp_fn(s.key, key) == 0;
}

// The slot of key: *found tells whether it is the key's live slot; otherwise it is the slot
// a new entry takes (the first deleted one on the probe path, else the empty one that ended
// it). -1 when the table has neither.
int64_t lookup(const dict *d, const void *key, uint64_t hash, bool *found) {
    *found = false;
    const uint64_t mask = d->size - 1;
    uint64_t i = hash & mask;
    uint64_t perturb = hash;
    int64_t free_slot = -1;
    // Once perturb is 0 the recurrence visits every slot within size steps.
    for (uint64_t n = 0; n < d->size + 64; ++n) {
        const dict_slot &s = d->slots[i];
        if (s.state == DICT_SLOT_EMPTY) return free_slot >= 0 ? free_slot : static_cast<int64_t>(i);
        if (s.state == DICT_SLOT_DELETED) {
            if (free_slot < 0) free_slot = static_cast<int64_t>(i);
        } else if (same_key(d, s, key, hash)) {
            *found = true;
            return static_cast<int64_t>(i);
        }
        i = (perturb + 5 * i + 1) & mask;
        perturb >>= 5;
    }
    return free_slot;
}

// Rebuilds the table at the size the live entries need (possibly the same size, which drops
// the deleted slots): 0, or -1 with the dict unchanged.
int rebuild(dict *d) {
    uint64_t new_size = d->size;
    const uint64_t need = d->size >= k_big_size ? 2 * d->used : 4 * d->used;
    while (new_size <= need) new_size *= 2;
    auto *slots = static_cast<dict_slot *>(os_calloc(new_size, sizeof(dict_slot)));
    if (slots == nullptr) return -1;
    const uint64_t mask = new_size - 1;
    for (uint64_t j = 0; j < d->size; ++j) {
        const dict_slot &s = d->slots[j];
        if (s.state != DICT_SLOT_LIVE) continue;
        uint64_t i = s.hash & mask;
        uint64_t perturb = s.hash;
        while (slots[i].state != DICT_SLOT_EMPTY) {
            i = (perturb + 5 * i + 1) & mask;
            perturb >>= 5;
        }
        slots[i] = s;
    }
    os_free(d->slots);
    d->slots = slots;
    d->size = new_size;
    d->fill = d->used;
    return 0;
}

// Gives a value the map owns back by the flags.
void release_value(dict *d, void *value) {
    if (value == nullptr) return;
    if (copy_vals(d)) {
        os_free(value);
    } else if (free_vals(d)) {
        d->free_fn(d->user, value);
    }
}

bool key_ok(const dict *d, const void *key) {
    return key != nullptr || !text_keys(d);
}

}  // namespace

dict *dict_new(const pl_map_param *param) {
    auto *d = static_cast<dict *>(os_malloc0(sizeof(dict)));
    if (d == nullptr) return nullptr;
    d->slots = static_cast<dict_slot *>(os_calloc(k_first_size, sizeof(dict_slot)));
    if (d->slots == nullptr) {
        os_free(d);
        return nullptr;
    }
    d->size = k_first_size;
    d->flags = param->flags;
    d->key_fn = param->key_fn != nullptr ? param->key_fn : default_key_fn;
    d->cmp_fn = param->cmp_fn != nullptr ? param->cmp_fn : default_cmp;
    d->free_fn = param->free_fn != nullptr ? param->free_fn : default_free;
    d->user = param->user;
    d->hash_key_bytes = text_keys(d) || param->key_fn != nullptr;
    // Plain key values are equal only when they are the same value, unless the caller says
    // how to compare them: strcmp must never see an integer key.
    d->own_cmp = d->hash_key_bytes || param->cmp_fn != nullptr;
    return d;
}

void dict_exit(dict *d) {
    PL_ASSERT_TXT(d != nullptr, "d!=NULL");
    for (uint64_t i = 0; i < d->size; ++i) {
        dict_slot &s = d->slots[i];
        if (s.state != DICT_SLOT_LIVE) continue;
        if (copy_keys(d)) os_free(s.key);
        release_value(d, s.value);
    }
    os_free(d->slots);
    os_free(d);
}

int dict_set(dict *d, const void *key, void *value) {
    if (d == nullptr || !key_ok(d, key)) return -1;
    const uint64_t hash = key_hash(d, key);
    bool found = false;
    int64_t i = lookup(d, key, hash, &found);
    if (i < 0) {
        if (rebuild(d) != 0) return -1;
        i = lookup(d, key, hash, &found);
        if (i < 0) return -1;
    }
    // Copies are made before anything changes, so a failure leaves the dict as it was.
    void *val = value;
    if (copy_vals(d) && value != nullptr) {
        val = os_strdup(static_cast<const char *>(value));
        if (val == nullptr) return -1;
    }
    dict_slot &s = d->slots[i];
    if (found) {
        if (s.value != val) release_value(d, s.value);
        s.value = val;
        return 0;
    }
    void *k = const_cast<void *>(key);
    if (copy_keys(d)) {
        k = os_strdup(static_cast<const char *>(key));
        if (k == nullptr) {
            if (copy_vals(d)) os_free(val);
            return -1;
        }
    }
    if (s.state == DICT_SLOT_EMPTY) ++d->fill;
    s.key = k;
    s.value = val;
    s.hash = hash;
    s.state = DICT_SLOT_LIVE;
    ++d->used;
    // The entry is stored; a failed rebuild only postpones it to a later insert.
    if (d->fill * 3 >= d->size * 2) rebuild(d);
    return 0;
}

int dict_find(dict *d, const void *key, void **value) {
    if (d == nullptr || !key_ok(d, key)) return 0;
    bool found = false;
    const int64_t i = lookup(d, key, key_hash(d, key), &found);
    if (!found) return 0;
    if (value != nullptr) *value = d->slots[i].value;
    return 1;
}

void *dict_get_value(dict *d, const void *key, void *def) {
    void *v = nullptr;
    return dict_find(d, key, &v) ? v : def;
}

int dict_del(dict *d, const void *key) {
    if (d == nullptr || !key_ok(d, key)) return -1;
    bool found = false;
    const int64_t i = lookup(d, key, key_hash(d, key), &found);
    if (!found) return -1;
    dict_slot &s = d->slots[i];
    if (copy_keys(d)) os_free(s.key);
    void *value = s.value;
    s.key = reinterpret_cast<void *>(~uintptr_t{0});
    s.value = nullptr;
    s.state = DICT_SLOT_DELETED;
    --d->used;
    release_value(d, value);
    return 0;
}

int64_t dict_count(const dict *d) {
    return d != nullptr ? static_cast<int64_t>(d->used) : 0;
}

int64_t dict_next(const dict *d, int64_t pos, void **key, void **value) {
    if (d != nullptr && pos >= 0) {
        for (uint64_t i = static_cast<uint64_t>(pos); i < d->size; ++i) {
            if (d->slots[i].state != DICT_SLOT_LIVE) continue;
            if (key != nullptr) *key = d->slots[i].key;
            if (value != nullptr) *value = d->slots[i].value;
            return static_cast<int64_t>(i) + 1;
        }
    }
    if (key != nullptr) *key = nullptr;
    if (value != nullptr) *value = nullptr;
    return -1;
}

int64_t dict_get_key_list(const dict *d, dict_key_node **out) {
    PL_ASSERT_TXT(d != nullptr, "d!=NULL");
    dict_key_node *head = nullptr;
    dict_key_node **tail = &head;
    int64_t n = 0;
    for (uint64_t i = 0; i < d->size; ++i) {
        const dict_slot &s = d->slots[i];
        if (s.state != DICT_SLOT_LIVE) continue;
        auto *node = static_cast<dict_key_node *>(os_malloc0(sizeof(dict_key_node)));
        void *k = s.key;
        if (node != nullptr && text_keys(d)) {
            k = os_strdup(static_cast<const char *>(s.key));
            if (k == nullptr) {
                os_free(node);
                node = nullptr;
            }
        }
        if (node == nullptr) {
            dict_key_list_free(d, head);
            *out = nullptr;
            return -1;
        }
        node->key = k;
        *tail = node;
        tail = &node->next;
        ++n;
    }
    *out = head;
    return n;
}

void dict_key_list_free(const dict *d, dict_key_node *list) {
    while (list != nullptr) {
        dict_key_node *next = list->next;
        if (d != nullptr && text_keys(d)) os_free(list->key);
        os_free(list);
        list = next;
    }
}

int64_t dict_walk(const dict *d) {
    int64_t n = 0;
    for (int64_t pos = 0; (pos = dict_next(d, pos, nullptr, nullptr)) >= 0;) ++n;
    return n;
}
