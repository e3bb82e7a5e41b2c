// Process-wide key settings: a table of named variables set from "key=value" texts.
#include "libpal/os/os_opt.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr const char *kTag = "pal";
// This is the longest key or value in characters. The key buffer of the error path holds this many
// characters plus the terminator.
constexpr size_t kMaxPart = 255;

// The scan stops at the entry with a null key. The length test makes the match exact, so the key
// "ab" does not match an entry "abc". With duplicate keys, the first entry wins.
os_opt_kv *find(os_opt_kv *table, const char *key, size_t len) {
    for (os_opt_kv *e = table; e->key != nullptr; ++e) {
        if (strlen(e->key) == len && strncasecmp(e->key, key, len) == 0) return e;
    }
    return nullptr;
}

// A text target receives a fresh safe_strdup copy, and the pointer it held before is overwritten.
void store(const os_opt_kv *e, const char *value) {
    if (e->type == OS_OPT_KV_INT) {
        *static_cast<int32_t *>(e->target) = str_atoi(value);
    } else {
        *static_cast<char **>(e->target) = safe_strdup(value);
    }
}

}  // namespace

int os_opt_kv_get(os_opt_kv *table, const char *text) {
    if (text != nullptr && strcmp(text, "list") == 0) {
        printf("support the following key settings\n");
        for (const os_opt_kv *e = table; e->key != nullptr; ++e) printf("%s\n", e->key);
        fflush(stdout);
        exit(0);
    }
    const char *eq = text != nullptr ? strchr(text, '=') : nullptr;
    // "k=v" gives a length of 1. The texts "=v", "k" without '=', and a null text all fail the
    // check below. "k=" passes and keeps an empty value.
    const size_t klen = eq != nullptr ? static_cast<size_t>(eq - text) : 0;
    if (eq == nullptr || klen == 0 || klen > kMaxPart || strlen(eq + 1) > kMaxPart) {
        PL_LOG(LOG2_ERR, kTag, "%s syntax error Example: k=v\n", text != nullptr ? text : "");
        return -1;
    }
    os_opt_kv *e = find(table, text, klen);
    if (e == nullptr) {
        char key[kMaxPart + 1];
        str_copy_from_mem(key, sizeof key, text, klen);
        PL_LOG(LOG2_ERR, kTag, "unsupported key [%s]\n", key);
        return -1;
    }
    // The new copy is made before the old value is released. On the first set, os_free receives
    // null.
    char *copy = safe_strdup(eq + 1);
    os_free(e->value);
    e->value = copy;
    return 0;
}

int os_opt_kv_apply(os_opt_kv *table) {
    for (const os_opt_kv *e = table; e->key != nullptr; ++e) {
        // Kept values remain after applying, so calling this again stores them again, with a new
        // copy for each text target.
        if (e->value != nullptr) store(e, e->value);
    }
    return 0;
}

int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *value) {
    os_opt_kv *e = key != nullptr ? find(table, key, strlen(key)) : nullptr;
    if (e == nullptr || value == nullptr) {
        PL_LOG(LOG2_DBG, kTag, "unsupported key=[%s] val=[%s]\n", key ? key : "",
               value ? value : "");
        return -1;
    }
    // The entry's kept value is left as it was, so a later os_opt_kv_apply can overwrite this
    // store.
    store(e, value);
    return 0;
}

int os_opt_kv_free(os_opt_kv *table) {
    for (os_opt_kv *e = table; e->key != nullptr; ++e) {
        os_free(e->value);
        // Resetting each value to null makes a later apply skip every entry, and a second free
        // passes only nulls to os_free.
        e->value = nullptr;
    }
    return 0;
}
