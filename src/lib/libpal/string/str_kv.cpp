// Key-value lookups and rewrites in separated texts, and query values.
#include "libpal/string/str_kv.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/id_name.h"
#include "liblog/liblog.h"

namespace {

// The white space that str_trim removes.
constexpr std::string_view k_space = " \t\n\v\f\r";

std::string_view trim_view(std::string_view v) {
    const size_t b = v.find_first_not_of(k_space);
    if (b == std::string_view::npos) return {};
    const size_t e = v.find_last_not_of(k_space);
    return v.substr(b, e - b + 1);
}

// Calls fn(item) for every non-empty item of text cut at any character of seps until fn
// returns true. Returns whether fn stopped the walk.
template <typename Fn>
bool for_each_item(const char *text, const char *seps, Fn fn) {
    const char *p = text;
    while (*p != '\0') {
        const size_t n = strcspn(p, seps);
        if (n > 0 && fn(std::string_view(p, n))) return true;
        p += n;
        if (*p != '\0') ++p;
    }
    return false;
}

// Copies v into out (size bytes): 0, or -1 with out emptied when it does not fit.
int copy_view(std::string_view v, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    if (v.size() >= size) {
        out[0] = '\0';
        return -1;
    }
    if (!v.empty()) memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
    return 0;
}

// The value view of key among the items; false when absent.
bool find_kv_val(const char *text, const char *seps, char kvc, const char *key,
                 std::string_view *val) {
    if (text == nullptr || seps == nullptr || key == nullptr) return false;
    const std::string_view want(key);
    return for_each_item(text, seps, [&](std::string_view item) {
        const size_t eq = item.find(kvc);
        // A bare flag carries no value; later items may still hold the key.
        if (eq == std::string_view::npos) return false;
        if (trim_view(item.substr(0, eq)) != want) return false;
        *val = trim_view(item.substr(eq + 1));
        return true;
    });
}

// Removes one pair of enclosing '' or "" or [] from the view.
std::string_view unquote_view(std::string_view v) {
    if (v.size() >= 2) {
        const char a = v.front();
        const char b = v.back();
        if ((a == '\'' && b == '\'') || (a == '"' && b == '"') || (a == '[' && b == ']')) {
            return v.substr(1, v.size() - 2);
        }
    }
    return v;
}

// Runs fn, turning an allocation failure of the standard containers into fail.
template <typename Fn>
int no_throw(int fail, Fn fn) {
    try {
        return fn();
    } catch (...) {
        return fail;
    }
}

// The percent-decoded form of raw into dec: true on success.
bool decode_raw(std::string_view raw, std::string *dec) {
    const std::string tmp(raw);
    dec->assign(tmp.size() + 1, '\0');
    if (str_unescape_url_args(tmp.c_str(), dec->data(), dec->size()) != 0) return false;
    dec->resize(strlen(dec->c_str()));
    return true;
}

int add_query_val(char *query, size_t size, const char *key, const char *value);
int set_kv_val(char *list, size_t size, char sep, int mode, const char *key, const char *value);

constexpr pl_id_name k_query_modes[] = {
    {URL_QUERY_SET_ALWAYS, "set_always"},
    {URL_QUERY_SET_NOT_EXIST, "set_not_exist"},
    {URL_QUERY_SET_EXIST, "set_exist"},
    {URL_QUERY_DEL_EXIST, "del_exist"},
};

}  // namespace

int str_get_kv_val_imp(const char *text, const char *seps, char kvc, const char *key, char *out,
                       size_t size) {
    std::string_view val;
    if (!find_kv_val(text, seps, kvc, key, &val)) return -1;
    return copy_view(val, out, size);
}

int str_get_kv_key_imp(const char *text, const char *seps, char kvc, const char *value, char *out,
                       size_t size) {
    if (text == nullptr || seps == nullptr || value == nullptr) return -1;
    const std::string_view want(value);
    std::string_view key;
    const bool found = for_each_item(text, seps, [&](std::string_view item) {
        const size_t eq = item.find(kvc);
        if (eq == std::string_view::npos) return false;
        if (trim_view(item.substr(eq + 1)) != want) return false;
        key = trim_view(item.substr(0, eq));
        return true;
    });
    if (!found) return -1;
    return copy_view(key, out, size);
}

int str_get_kv_val(const char *text, const char *seps, const char *key, char *out, size_t size) {
    return str_get_kv_val_imp(text, seps, '=', key, out, size);
}

int str_get_line_kv_val(const char *text, const char *key, char *out, size_t size) {
    return str_get_kv_val_imp(text, "\r\n", '=', key, out, size);
}

int str_get_kv_val_unquote(const char *text, const char *seps, char kvc, const char *key, char *out,
                           size_t size) {
    std::string_view val;
    if (!find_kv_val(text, seps, kvc, key, &val)) return -1;
    return copy_view(unquote_view(val), out, size);
}

int str_get_line_kv_val_unquote(const char *text, const char *key, char *out, size_t size) {
    return str_get_kv_val_unquote(text, "\n", '=', key, out, size);
}

int str_get_line_kv_bracket_val(const char *text, const char *key, char *out, size_t size) {
    std::string_view val;
    if (!find_kv_val(text, "\n", '=', key, &val)) return -1;
    const size_t open = val.find('[');
    const size_t close = val.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return -1;
    }
    return copy_view(val.substr(open + 1, close - open - 1), out, size);
}

int str_get_query_val(const char *query, const char *key, char *out, size_t size) {
    std::string_view raw;
    if (!find_kv_val(query, "&", '=', key, &raw)) return -1;
    return no_throw(-1, [&] {
        std::string dec;
        if (!decode_raw(raw, &dec)) return -1;
        return copy_view(dec, out, size);
    });
}

int str_add_query_val(char *query, size_t size, const char *key, const char *value) {
    if (query == nullptr || key == nullptr || size == 0) return -1;
    return no_throw(-1, [&] { return add_query_val(query, size, key, value); });
}

namespace {

int add_query_val(char *query, size_t size, const char *key, const char *value) {
    const char *v = value != nullptr ? value : "";
    // Every byte may grow to three.
    std::string enc(strlen(v) * 3 + 1, '\0');
    if (str_escape_url_args(v, enc.data(), enc.size()) != 0) return -1;
    const size_t len = strnlen(query, size);
    if (len >= size) return -1;
    std::string add;
    if (len > 0) add += '&';
    add += key;
    add += '=';
    add += enc.c_str();
    if (len + add.size() >= size) return -1;
    memcpy(query + len, add.c_str(), add.size() + 1);
    return 0;
}

}  // namespace

namespace {

// The query of a URL text: after its first '?', or the whole text when it has none. On a
// network URL ("scheme://" other than file, or "///") the query ends at the '#' of the hash,
// as the URL record reads it, and a '?' inside the hash starts no query.
std::string_view url_query_part(std::string_view u) {
    size_t net_start = std::string_view::npos;
    if (u.substr(0, 3) == "///") {
        net_start = 3;
    } else if (const size_t sep = u.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = u.substr(0, sep);
        if (!(scheme.size() == 4 && strncasecmp(scheme.data(), "file", 4) == 0))
            net_start = sep + 3;
    }
    const size_t q = u.find('?');
    if (q == std::string_view::npos) return u;
    std::string_view query = u.substr(q + 1);
    if (net_start != std::string_view::npos) {
        const size_t h = u.find('#', net_start);
        if (h != std::string_view::npos && h < q) return {};
        if (h != std::string_view::npos) query = u.substr(q + 1, h - q - 1);
    }
    return query;
}

// A strict copy of a query value that names only the lengths when it does not fit: the value
// may be a key or a password and must not reach the log.
int copy_query_val(char *out, size_t size, const char *text) {
    const size_t need = strlen(text) + 1;
    if (out == nullptr || size == 0 || need <= size) return str_safecopy(out, size, text);
    PL_LOG(LOG2_ERR, "pal", "query value does not fit: buf_size=%zu need_size=%zu\n", size, need);
    out[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

}  // namespace

int url_get_query_val(const char *url, const char *key, const char *default_val, char *out,
                      size_t size) {
    const char *def = default_val != nullptr ? default_val : "";
    if (url == nullptr || key == nullptr) return copy_query_val(out, size, def);
    std::string dec;
    const int found = no_throw(-1, [&] {
        const std::string query(url_query_part(url));
        std::string_view raw;
        if (!find_kv_val(query.c_str(), "&", '=', key, &raw)) return 0;
        return decode_raw(raw, &dec) ? 1 : -1;
    });
    return copy_query_val(out, size, found == 1 ? dec.c_str() : def);
}

int str_set_kv_val(char *list, size_t size, char sep, int mode, const char *key,
                   const char *value) {
    if (list == nullptr || key == nullptr || size == 0 || sep == '\0') return -1;
    if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST) return -1;
    return no_throw(-1, [&] { return set_kv_val(list, size, sep, mode, key, value); });
}

namespace {

int set_kv_val(char *list, size_t size, char sep, int mode, const char *key, const char *value) {
    const char *v = value != nullptr ? value : "";
    const size_t len = strnlen(list, size);
    if (len >= size) return -1;
    const std::string_view want(key);
    const std::string repl = std::string(key) + '=' + v;
    const char seps[2] = {sep, '\0'};
    std::string result;
    bool found = false;
    auto add = [&](std::string_view item) {
        if (!result.empty()) result += sep;
        result += item;
    };
    for_each_item(list, seps, [&](std::string_view item) {
        // Keys compare as the getters compare them, trimmed: an item "key = v" that a getter
        // reads must be the one replaced or dropped, or the value set would not be the one read.
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && trim_view(item.substr(0, eq)) == want) {
            found = true;
            if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST) {
                add(repl);
            } else if (mode == URL_QUERY_SET_NOT_EXIST) {
                add(item);
            }
            return false;
        }
        add(item);
        return false;
    });
    if (!found && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST)) add(repl);
    if (result.size() >= size) return -1;
    memcpy(list, result.c_str(), result.size() + 1);
    return 0;
}

}  // namespace

const char *url_query_mode_str(int mode) {
    return static_cast<const char *>(pl_id_2_name(
        mode, k_query_modes, static_cast<int>(sizeof(k_query_modes) / sizeof(k_query_modes[0]))));
}

int str_has_token(const char *text, const char *seps, const char *item) {
    if (text == nullptr || seps == nullptr || item == nullptr) return -1;
    const std::string_view want(item);
    return for_each_item(text, seps, [&](std::string_view it) { return trim_view(it) == want; })
               ? 0
               : -1;
}
