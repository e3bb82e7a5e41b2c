// The configuration library: the back-end table, values, lists and whole-file helpers.
#include "libconf/conf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libconf/ini/ini_conf.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

namespace {

#define CONF_LOG(level, ...) \
    log2_printf(nullptr, (level), "conf", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Only the first slot is filled. The lookups skip null slots, so a back end can be added to a free
// slot.
constexpr int k_backend_slots = 4;
// This is the size of the section buffer: a section part is cut to 8191 bytes plus the terminating
// NUL.
constexpr size_t k_section_size = 8192;

struct backend_table {
    const conf_ops *ops[k_backend_slots];
};

// Filled once, by the first caller (a function-local static is made once even with threads).
const backend_table &backends() {
    static const backend_table table = {{ini_conf_get_ops(), nullptr, nullptr, nullptr}};
    return table;
}

// The handle takes ownership of state. A null state, from a failed open, gives null. If the handle
// cannot be allocated, the state is closed through its own back end, so it is not leaked.
conf_handle *make_handle(void *state, const conf_ops *ops) {
    if (state == nullptr) return nullptr;
    auto *h = static_cast<conf_handle *>(os_malloc0(sizeof(conf_handle)));
    if (h == nullptr) {
        ops->close(state);
        return nullptr;
    }
    h->state = state;
    h->ops = ops;
    return h;
}

// A path split at its first TAB, or its first ':' when there is no TAB.
struct split_path {
    char section[k_section_size];
    const char *key = nullptr;
    // Examples: "net:port" gives section "net" and key "port". "a:b\tc" gives section "a:b" and
    // key "c", because a TAB anywhere wins over ':'. "a\tb:c" gives key "b:c". With no separator,
    // key stays null and section stays empty.
    explicit split_path(const char *path) {
        section[0] = '\0';
        if (path == nullptr) return;
        const char *sep = strchr(path, '\t');
        if (sep == nullptr) sep = strchr(path, ':');
        if (sep == nullptr) return;
        const size_t n = std::min(static_cast<size_t>(sep - path), k_section_size - 1);
        memcpy(section, path, n);
        section[n] = '\0';
        key = sep + 1;
    }
};

// The empty key is refused before the class check, so "" never counts as a list number.
bool all_digits(const char *text) {
    return text[0] != '\0' && str_check_chr_class(text, STR_CLASS_DIGIT) == 1;
}

// Rewrites the numbered list of section as exactly the items of list. 0 or -1.
int list_write(conf_handle *h, const char *section, const str_vector *list) {
    // Clearing first removes numbers beyond the new length. Example: after one of four items is
    // removed, keys 0 to 2 are written and the old "3" is gone. A failure part-way leaves the list
    // partly written in memory. 24 bytes hold any int64 in decimal.
    if (conf_list_clear(h, section) != 0) return -1;
    for (int64_t i = 0; i < list->top; ++i) {
        char key[24];
        snprintf(key, sizeof(key), "%lld", static_cast<long long>(i));
        if (conf_set_str(h, section, key, list->items[i]) != 0) return -1;
    }
    return 0;
}

}  // namespace

// ---- Opening and closing ------------------------------------------------------------------

conf_handle *conf_load_imp(const char *name, int flags) {
    // A null name is logged with a stack dump, in the style of a failed assertion.
    if (name == nullptr) {
        CONF_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", "name != NULL");
        pl_dump_stack();
        return nullptr;
    }
    for (const conf_ops *ops : backends().ops) {
        // match answers 0 to accept a name. A back end that declines is passed over, and no later
        // one is tried once one accepts.
        if (ops == nullptr || ops->match(name) != 0) continue;
        // Only the first back end that accepts the name is tried.
        return make_handle(ops->open(name, flags), ops);
    }
    return nullptr;
}

conf_handle *conf_load(const char *name) {
    return conf_load_imp(name, 0);
}

conf_handle *conf_create_load(const char *name) {
    return conf_load_imp(name, CONF_LOAD_CREATE);
}

conf_handle *conf_load_str(const char *text, int32_t type) {
    if (text == nullptr) return nullptr;
    // Text has no name to match, so the back end is chosen by its type field instead.
    for (const conf_ops *ops : backends().ops) {
        if (ops != nullptr && ops->type == type) return make_handle(ops->open_str(text, type), ops);
    }
    return nullptr;
}

void conf_unload(conf_handle *h) {
    if (h == nullptr) return;
    // The state is closed through the back end that opened it, before the handle itself is freed.
    h->ops->close(h->state);
    os_free(h);
}

// ---- Values -------------------------------------------------------------------------------

const char *conf_get_str(conf_handle *h, const char *section, const char *key, const char *def) {
    // A null handle yields def. This lets the whole-file helpers below pass on a failed load and
    // still get their defaults.
    if (h == nullptr) return def;
    return h->ops->get(h->state, section, key, def);
}

int conf_set_str(conf_handle *h, const char *section, const char *key, const char *value) {
    if (h == nullptr) return -1;
    return h->ops->set(h->state, section, key, value);
}

void conf_say_value(const char *file, const char *section, const char *key, const char *value,
                    const char *fmt, ...) {
    char what[1024];
    va_list ap;
    va_start(ap, fmt);
    // The caller's text is cut to 1023 bytes. Null file, section, key or value print as empty.
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    log2_printf(nullptr, LOG2_ERR, "conf", __FILE__, __LINE__, nullptr, "[%s] [%s] %s = %s: %s\n",
                file != nullptr ? file : "", section != nullptr ? section : "",
                key != nullptr ? key : "", value != nullptr ? value : "", what);
}

int conf_int_in_range(const char *text, int64_t min, int64_t max, int64_t *out) {
    int64_t n = 0;
    // *out is written only on success. A number outside min to max, or any trailing text, leaves
    // it unchanged and gives -1.
    if (text == nullptr || str_parse_int_exact(text, 10, &n) != 0 || n < min || n > max) return -1;
    *out = n;
    return 0;
}

int conf_get_int(conf_handle *h, const char *section, const char *key, int def) {
    // The sentinel is compared by pointer, not by text, so a stored value that happens to spell
    // the same text still counts as present.
    const char *v = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
    if (v == CONF_NOT_EXIST_VAL || v == nullptr) return def;
    return str_atoi(v);
}

int conf_set_int(conf_handle *h, const char *section, const char *key, int value) {
    // 16 bytes hold the longest int, "-2147483648" (11 characters and the NUL).
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return conf_set_str(h, section, key, text);
}

int conf_get_size(conf_handle *h, const char *section, const char *key, int def) {
    const char *v = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
    if (v == CONF_NOT_EXIST_VAL || v == nullptr) return def;
    const uint64_t size = str_parse_size(v);
    // Example: a parsed size of 4294967296 would become 0 in 32 bits, so def is returned instead.
    if (size > INT32_MAX) {
        // Cutting it to 32 bits would give an unrelated size.
        CONF_LOG(LOG2_WARN, "[%s] %s=%s: size out of range\n", section, key, v);
        return def;
    }
    return static_cast<int>(size);
}

int conf_has_section(conf_handle *h, const char *section) {
    if (h == nullptr || section == nullptr) return 0;
    str_vector *v = h->ops->list_sections(h->state);
    // Sections are matched without regard to case. The listed copy is freed once the search is
    // done.
    const int found = v != nullptr && str_vector_find_case(v, section) >= 0;
    str_vector_free(v);
    return found;
}

int conf_has_key(conf_handle *h, const char *section, const char *key) {
    const char *v = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
    return v != CONF_NOT_EXIST_VAL;
}

const char *conf_get_str_path(conf_handle *h, const char *path, const char *def) {
    // The split copies the section part into an 8 KB buffer on the stack.
    const split_path p(path);
    return p.key != nullptr ? conf_get_str(h, p.section, p.key, def) : def;
}

int conf_get_int_path(conf_handle *h, const char *path, int def) {
    const split_path p(path);
    return p.key != nullptr ? conf_get_int(h, p.section, p.key, def) : def;
}

int conf_get_size_path(conf_handle *h, const char *path, int def) {
    const split_path p(path);
    return p.key != nullptr ? conf_get_size(h, p.section, p.key, def) : def;
}

int conf_set_str_path(conf_handle *h, const char *path, const char *value) {
    const split_path p(path);
    return p.key != nullptr ? conf_set_str(h, p.section, p.key, value) : -1;
}

int conf_set_int_path(conf_handle *h, const char *path, int value) {
    const split_path p(path);
    return p.key != nullptr ? conf_set_int(h, p.section, p.key, value) : -1;
}

int conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t size) {
    conf_handle *h = conf_load(file);
    // A failed load leaves h null, so the path lookup returns def. A null def is then copied as
    // "".
    const char *v = conf_get_str_path(h, path, def);
    const int r = str_safecopy(out, size, v != nullptr ? v : "");
    conf_unload(h);
    return r;
}

int conf_file_get_int(const char *file, const char *path, int def) {
    conf_handle *h = conf_load(file);
    const int v = conf_get_int_path(h, path, def);
    conf_unload(h);
    return v;
}

// ---- Sections and keys --------------------------------------------------------------------

str_vector *conf_list_sections(conf_handle *h) {
    return h != nullptr ? h->ops->list_sections(h->state) : nullptr;
}

str_vector *conf_list_keys(conf_handle *h, const char *section) {
    return h != nullptr ? h->ops->list_keys(h->state, section) : nullptr;
}

str_vector *conf_list_sections_glob(conf_handle *h, const char *pattern) {
    str_vector *all = conf_list_sections(h);
    // A null pattern returns every section unfiltered.
    if (all == nullptr || pattern == nullptr) return all;
    str_vector *out = str_vector_new(STR_VEC_OWNED);
    for (int64_t i = 0; out != nullptr && i < all->top; ++i) {
        if (pl_glob_match_any(all->items[i], pattern) &&
            str_vector_push_back(out, all->items[i]) != 0) {
            str_vector_free(out);
            out = nullptr;
        }
    }
    str_vector_free(all);
    return out;
}

int conf_del_section(conf_handle *h, const char *section) {
    return h != nullptr ? h->ops->del_section(h->state, section) : -1;
}

int conf_del_key(conf_handle *h, const char *section, const char *key) {
    return h != nullptr ? h->ops->del_key(h->state, section, key) : -1;
}

int conf_rename_section(conf_handle *h, const char *old_name, const char *new_name) {
    return h != nullptr ? h->ops->rename_section(h->state, old_name, new_name) : -1;
}

int conf_rename_key(conf_handle *h, const char *old_name, const char *new_name) {
    return h != nullptr ? h->ops->rename_key(h->state, old_name, new_name) : -1;
}

void conf_dump(conf_handle *h) {
    if (h != nullptr) h->ops->dump(h->state);
}

int conf_save(conf_handle *h) {
    return h != nullptr ? h->ops->save(h->state) : -1;
}

// ---- Numbered lists -----------------------------------------------------------------------

str_vector *conf_list_get(conf_handle *h, const char *section) {
    str_vector *keys = conf_list_keys(h, section);
    if (keys == nullptr) return nullptr;
    // Keys in the order of their numbers, so a hand-edited file lists as numbered.
    std::sort(keys->items, keys->items + keys->top, [](const char *a, const char *b) {
        const std::string_view x = std::string_view(a).substr(std::min(strspn(a, "0"), strlen(a)));
        const std::string_view y = std::string_view(b).substr(std::min(strspn(b, "0"), strlen(b)));
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    str_vector *out = str_vector_new(STR_VEC_OWNED);
    for (int64_t i = 0; out != nullptr && i < keys->top; ++i) {
        if (!all_digits(keys->items[i])) continue;
        // A null default makes a key without a value drop out rather than add an empty item.
        const char *v = conf_get_str(h, section, keys->items[i], nullptr);
        if (v != nullptr && str_vector_push_back(out, v) != 0) {
            str_vector_free(out);
            out = nullptr;
        }
    }
    str_vector_free(keys);
    return out;
}

int conf_list_add(conf_handle *h, const char *section, const char *value) {
    if (value == nullptr) return -1;
    str_vector *list = conf_list_get(h, section);
    if (list == nullptr) return -1;
    int r = 0;
    // Duplicates are found without regard to case. A value already present returns 0 without
    // rewriting the section.
    if (str_vector_find_case(list, value) < 0) {
        r = str_vector_push_back(list, value) == 0 ? list_write(h, section, list) : -1;
    }
    str_vector_free(list);
    return r;
}

int conf_list_del(conf_handle *h, const char *section, const char *value) {
    if (value == nullptr) return -1;
    str_vector *list = conf_list_get(h, section);
    if (list == nullptr) return -1;
    int r = 0;
    // The section is rewritten only when the remove reports a change. An absent value leaves the
    // file alone and gives 0.
    if (str_vector_remove(list, value) == 0) r = list_write(h, section, list);
    str_vector_free(list);
    return r;
}

int conf_list_clear(conf_handle *h, const char *section) {
    str_vector *keys = conf_list_keys(h, section);
    if (keys == nullptr) return -1;
    int r = 0;
    for (int64_t i = 0; i < keys->top; ++i) {
        // A failed delete marks the result -1, but the remaining numbered keys are still deleted.
        if (all_digits(keys->items[i]) && conf_del_key(h, section, keys->items[i]) != 0) r = -1;
    }
    str_vector_free(keys);
    return r;
}

str_map *conf_get_map(conf_handle *h, const char *section) {
    str_vector *keys = conf_list_keys(h, section);
    if (keys == nullptr) return nullptr;
    str_map *map = str_map_create(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    for (int64_t i = 0; map != nullptr && i < keys->top; ++i) {
        // A key whose value reads as null is stored with an empty value, so every listed key
        // appears in the map.
        const char *v = conf_get_str(h, section, keys->items[i], "");
        if (str_map_set(map, keys->items[i], v != nullptr ? v : "") != 0) {
            str_map_free(map);
            map = nullptr;
        }
    }
    str_vector_free(keys);
    return map;
}

// Only keys that dst already has are looked up in src. Sections and keys present only in src are
// not added.
int conf_merge(const char *dst_file, const char *src_file) {
    conf_handle *dst = conf_load(dst_file);
    conf_handle *src = conf_load(src_file);
    int copied = -1;
    // If either file fails to load, sections stays null and the result is -1. Both handles are
    // still unloaded, and a null one is accepted.
    str_vector *sections = dst != nullptr && src != nullptr ? conf_list_sections(dst) : nullptr;
    if (sections != nullptr) {
        copied = 0;
        // A failed set breaks only the inner key loop. copied is then -1, which stops this outer
        // loop after that section's keys are freed.
        for (int64_t s = 0; copied >= 0 && s < sections->top; ++s) {
            str_vector *keys = conf_list_keys(dst, sections->items[s]);
            if (keys == nullptr) {
                copied = -1;
                break;
            }
            for (int64_t k = 0; k < keys->top; ++k) {
                const char *v =
                    conf_get_str(src, sections->items[s], keys->items[k], CONF_NOT_EXIST_VAL);
                if (v == CONF_NOT_EXIST_VAL || v == nullptr) continue;
                if (conf_set_str(dst, sections->items[s], keys->items[k], v) != 0) {
                    copied = -1;
                    break;
                }
                ++copied;
            }
            str_vector_free(keys);
        }
        str_vector_free(sections);
        // dst is saved only when something was copied. A merge that copies nothing returns 0 and
        // leaves the file untouched.
        if (copied > 0 && conf_save(dst) != 0) copied = -1;
    }
    conf_unload(dst);
    conf_unload(src);
    return copied;
}
