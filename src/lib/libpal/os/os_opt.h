// Process-wide key settings: a table of named variables set from "key=value" texts.
#pragma once

#include <cstdint>

// Type code of an entry whose target is an int32_t; any other code means a char * target.
constexpr int32_t OS_OPT_KV_INT = 22;

// One entry of a settings table; a table ends with an entry whose key is null.
struct os_opt_kv {
    const char *key;
    void *target;  // int32_t * for OS_OPT_KV_INT, char ** otherwise
    int32_t type;
    char *value;  // owned copy set by os_opt_kv_get, or null
};

// "list" prints every key on stdout and ends the process with status 0. Otherwise text must
// be "key=value" (key not empty, key and value at most 255 characters); the entry of the key
// (letters compared without case) keeps a copy of the value. 0, or -1 for a malformed text
// or an unknown key (both logged).
int os_opt_kv_get(os_opt_kv *table, const char *text);
// Stores every kept value into its target: integers through str_atoi, texts as a new copy
// (os_malloc; the caller owns it, the old target value is not freed). Returns 0.
int os_opt_kv_apply(os_opt_kv *table);
// Stores value into the target of key at once, as os_opt_kv_apply does. 0, or -1 for an
// unknown key (logged at debug level).
int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *value);
// Frees every kept value. Returns 0.
int os_opt_kv_free(os_opt_kv *table);
