// Client configuration: directory search, the "conf" values, saved connections and their URLs.
#include "libjtcli/client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/posix/os_service.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"

// Every message carries the tag "jtcli" and the caller's file, line and function, so a log line
// points at the call that wrote it.
#define CLI_LOG(level, ...) \
    log2_printf(nullptr, (level), "jtcli", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *k_conf = "conf";
// Each saved connection is the section "session/<name>"; conf_walk_item gets the names back by
// skipping this prefix's length.
constexpr const char *k_session_prefix = "session/";
constexpr const char *k_cache_dir = "cache_dir";
// When set and not empty, this directory comes first in jt_conf_init's search and takes the place
// of the caller's directory in jt_conf_set_path.
constexpr const char *k_env_conf_dir = "JT_ENV_CONF_DIR";
// use_dir overwrites this variable with the proxy path beside the client file, so a value the user
// set does not survive a successful use_dir.
constexpr const char *k_env_proxy_file = "JT_PROXY_FILE";
// jt_conf_get_str reads this variable before the cached "cache_dir" value, and jt_conf_set_str and
// export_cache_dir set it.
constexpr const char *k_env_cache = "JT_CACHE";
// jt_conf_set_path takes this client file name over JT_CLIENT_INI when it exists in the directory.
constexpr const char *k_gui_ini = "jtdk-gui-user.ini";
// A stored port equal to the word for its scheme means no port: jtp_url then writes a URL without
// one.
constexpr const char *k_jtp_def_port = "JTP_DEF_PORT";
constexpr const char *k_jtps_def_port = "JTPS_DEF_PORT";

// The fallback jt_conf_get_int returns when a key is missing or out of range; the same names are
// the time-outs jt_conf_add_url_timeouts puts into URLs.
struct int_default {
    const char *name;
    int value;
};
// The time-outs are whole seconds within what the network layers take.
constexpr int k_timeout_min = 1;
// This range only applies to the names in k_int_defaults; jt_conf_get_int checks any other key
// against the whole int32 range.
constexpr int k_timeout_max = 600;
// Only these three keys have defaults; default_int gives 0 for any other name.
constexpr int_default k_int_defaults[] = {
    {"connect_timeout", 6},
    {"read_timeout", JT_DEF_READ_TIMEOUT},
    {"write_timeout", 8},
};

// The process-wide state: the two paths, and the "conf" section as it was last read.
struct client_state {
    // Guards the map and the writes of both paths; an empty client path means no directory has
    // been taken, which jt_conf_init tests before searching.
    std::mutex lock;
    char client[JT_CONF_PATH_SIZE];
    char proxy[JT_CONF_PATH_SIZE];
    // The getters only read this copy, never the file, so an edit on disk is seen only after the
    // next use_dir or set_conf_value.
    std::map<std::string, std::string> conf;
};

client_state &state() {
    // A function-local static: one state for the process, built on the first call.
    static client_state s;
    return s;
}

using conf_ptr = c_ptr<conf_handle, conf_unload>;

// Loads an existing client file without creating one; on failure errp is set and the null handle
// is returned. conf_ptr unloads the handle when it goes out of scope.
conf_ptr load_client(pl_error *errp) {
    const char *path = jt_conf_client_path();
    conf_ptr h(jt_conf_load(path));
    if (!h) ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_load [%s] failed", path);
    return h;
}

// The client file, created private when missing. Null (logged) when it cannot be had.
conf_ptr create_load_client() {
    const char *path = jt_conf_client_path();
    // With create set, jt_conf_load first makes a missing file with mode 0600 and then loads it.
    conf_ptr h(jt_conf_load(path, true));
    if (!h) CLI_LOG(LOG2_ERR, "conf_create_load [%s] fail\n", path);
    return h;
}

std::string session_section(const char *name) {
    // A null name gives "session/", the section of the empty name.
    return std::string(k_session_prefix) + (name != nullptr ? name : "");
}

bool has_saved_password(conf_handle *h) {
    // Stops at the first session section whose "pwd" is not empty.
    str_vector *v = conf_list_sections_glob(h, "session/*");
    if (v == nullptr) return false;
    bool found = false;
    for (int64_t i = 0; i < v->top && !found; ++i) {
        const char *pwd = conf_get_str(h, v->items[i], "pwd", "");
        found = pwd != nullptr && pwd[0] != '\0';
    }
    str_vector_free(v);
    return found;
}

// Copies the "conf" section of h into the cache (held by the caller's lock).
void read_conf_section(client_state &s, conf_handle *h) {
    // Cleared first, so a null handle or a failed key listing leaves an empty cache rather than
    // values from an earlier file.
    s.conf.clear();
    if (h == nullptr) return;
    str_vector *keys = conf_list_keys(h, k_conf);
    if (keys == nullptr) return;
    for (int64_t i = 0; i < keys->top; ++i) {
        const char *v = conf_get_str(h, k_conf, keys->items[i], "");
        s.conf[keys->items[i]] = v != nullptr ? v : "";
    }
    str_vector_free(keys);
}

// The time-outs of the "conf" section just read: a value that is no whole number of seconds in
// range is said once, with the file, and its default is used in its place.
void check_conf_ints(client_state &s) {
    // A value that is absent, or that conf_int_in_range accepts, is left as it is. For example,
    // read_timeout = "0" is below 1, so it is reported and replaced by the text of
    // JT_DEF_READ_TIMEOUT.
    for (const auto &d : k_int_defaults) {
        const auto it = s.conf.find(d.name);
        int64_t n = 0;
        if (it == s.conf.end() ||
            conf_int_in_range(it->second.c_str(), k_timeout_min, k_timeout_max, &n) == 0)
            continue;
        conf_say_value(s.client, k_conf, d.name, it->second.c_str(),
                       "not a whole number of seconds from %d to %d; %d is used", k_timeout_min,
                       k_timeout_max, d.value);
        // Only the cache is rewritten, not the file, so later jt_conf_get_int calls return the
        // default without a second report.
        it->second = std::to_string(d.value);
    }
}

void export_cache_dir() {
    char dir[JT_CONF_PATH_SIZE];
    // jt_conf_get_str prefers a non-empty JT_CACHE, so the file's cache_dir is only exported when
    // the environment has none; otherwise the variable is set to its own value again.
    if (jt_conf_get_str(k_cache_dir, dir, sizeof(dir)) == 0 && dir[0] != '\0') {
        os_setenv(k_env_cache, dir, 1);
    }
}

// Takes dir as the configuration directory with the client file of the given name. Whatever
// the directory (the working directory, JT_ENV_CONF_DIR, the executable's), anyone who can
// write there may have put files in it, so its files count only when they are the user's own.
// -1 when a path does not fit, or when the client file is passed over (said by the
// configuration library).
int use_dir(const char *dir, const char *client_name) {
    client_state &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        char client[JT_CONF_PATH_SIZE], proxy[JT_CONF_PATH_SIZE];
        // An empty join result is taken as a path that did not fit.
        path_join(client, sizeof(client), dir, client_name);
        path_join(proxy, sizeof(proxy), dir, JT_PROXY_INI);
        path_normalize(client);
        path_normalize(proxy);
        // Only a file of the user's own is loaded (CONF_LOAD_OWN); a missing file and a refused
        // one both give a null handle.
        conf_ptr h(client[0] != '\0' ? conf_load_imp(client, CONF_LOAD_OWN) : nullptr);
        // A missing client file is no refusal: the first setter makes one of the user's own.
        struct os_stat st {};
        // The two null cases are told apart with lstat: a path that exists, even as a link, was
        // passed over, and both paths are cleared so the directory counts as not taken. A missing
        // file goes on with a null handle and an empty cache.
        if (client[0] == '\0' || proxy[0] == '\0' || (!h && os_lstat(client, &st) == 0)) {
            s.client[0] = s.proxy[0] = '\0';
            return -1;
        }
        // The client configuration's proxy file is the one used: a proxy file the user named
        // in the environment gives way to it, and the user is told.
        const char *named = os_getenv(k_env_proxy_file);
        if (named != nullptr && named[0] != '\0' && strcmp(named, proxy) != 0 &&
            strcmp(named, s.proxy) != 0) {
            CLI_LOG(LOG2_ERR,
                    "JT_PROXY_FILE=[%s] is not used: proxies are read from [%s], beside the "
                    "client configuration [%s]\n",
                    named, proxy, client);
        }
        memcpy(s.client, client, sizeof(client));
        memcpy(s.proxy, proxy, sizeof(proxy));
        os_setenv(k_env_proxy_file, s.proxy, 1);
        // A null handle (missing file) leaves the cache empty.
        read_conf_section(s, h.get());
        check_conf_ints(s);
        // jt_conf_warn_exposed only reports when the file is readable by group or others.
        if (h && has_saved_password(h.get())) {
            jt_conf_warn_exposed(s.client, "saved connection passwords");
        }
    }
    // Runs outside the lock because jt_conf_get_str takes s.lock, and a std::mutex cannot be
    // locked twice by the same thread.
    export_cache_dir();
    return 0;
}

int default_int(const char *name) {
    for (const auto &d : k_int_defaults) {
        if (strcmp(d.name, name) == 0) return d.value;
    }
    return 0;
}

// Writes one "conf" key and refreshes the cache from the saved file.
int set_conf_value(const char *name, const char *value) {
    // Both arguments must be non-null; jt_conf_set_str relies on this before it calls strcmp on
    // name.
    if (name == nullptr || value == nullptr) return -1;
    client_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Creates the client file when it is missing. The lock is held across load, set and save, so
    // two setters in this process do not interleave.
    conf_ptr h = create_load_client();
    if (!h) return -1;
    // On failure the cache is left unchanged.
    if (conf_set_str(h.get(), k_conf, name, value) != 0 || conf_save(h.get()) != 0) {
        CLI_LOG(LOG2_ERR, "save [%s] %s failed\n", s.client, name);
        return -1;
    }
    // check_conf_ints is not run again here, so an out-of-range value stays in the cache as text;
    // jt_conf_get_int still checks its range on every read.
    read_conf_section(s, h.get());
    return 0;
}

// Copies a stored value into a field of conf_client_info; a value that does not fit fails
// rather than turning into a different password or host.
bool copy_field(char *out, size_t size, const char *value, const char *name, const char *key,
                pl_error *errp) {
    // size counts the terminator: a field of 16 bytes takes at most 15 characters.
    if (strlen(value) < size) {
        memcpy(out, value, strlen(value) + 1);
        return true;
    }
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s': the value of %s is longer than %zu bytes", name,
             key, size - 1);
    return false;
}

bool holds_any(const char *text, const char *chars) {
    return strpbrk(text, chars) != nullptr;
}

bool is_default_port_word(const conf_client_info *info) {
    // For example, use_ssl = 1 with port "JTPS_DEF_PORT" counts as the default port.
    return strcmp(info->port, info->use_ssl ? k_jtps_def_port : k_jtp_def_port) == 0;
}

int refuse_url(const conf_client_info *info, char *out, pl_error *errp, const char *why) {
    // out is cleared so a caller never sees a half-built URL; the reason is both logged and put
    // into errp.
    out[0] = '\0';
    CLI_LOG(LOG2_ERR, "saved connection '%s' cannot be used: %s\n", info->name, why);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "saved connection '%s' cannot be used: %s", info->name,
             why);
    return -1;
}

// The jtp URL of info into out; refused unless the URL parser reads back what was stored.
int jtp_url(const conf_client_info *info, char *out, size_t size, pl_error *errp) {
    // The parser ends the credentials at the last '@' and the user at its first ':', and the
    // authority at the first '/', '?' or '#': texts that hold those cannot make the trip.
    if (holds_any(info->user, ":@")) {
        return refuse_url(info, out, errp, "the user name holds ':' or '@'");
    }
    // The user and password were taken out of the URL by the user check above; these characters
    // would end the authority early.
    if (holds_any(info->pwd, "/?#\\")) {
        return refuse_url(info, out, errp, "the password holds '/', '?', '#' or '\\'");
    }
    std::string host = info->ip;
    for (char &c : host) {
        if (c == '_') c = ':';
    }
    if (host.empty()) return refuse_url(info, out, errp, "the host is empty");
    long port = 0;
    const bool want_port = info->port[0] != '\0' && !is_default_port_word(info);
    if (want_port) {
        // Only digits, at most five, valued 1 to 65535; the length bound keeps strtol within
        // range. For example, "08080" passes and is written back as "8080", which still equals the
        // port parsed back.
        if (!str_is_digits(info->port) || strlen(info->port) > 5 ||
            (port = strtol(info->port, nullptr, 10)) < 1 || port > 65535) {
            return refuse_url(info, out, errp, "the port is no number from 1 to 65535");
        }
    }
    std::string url = info->use_ssl ? "jtps://" : "jtp://";
    if (info->user[0] != '\0') {
        url += info->user;
        // A password is only written after a user, so a password without a user is dropped; the
        // read-back then expects an empty passwd (user_kept).
        if (info->pwd[0] != '\0') {
            url += ':';
            url += info->pwd;
        }
        url += '@';
    }
    const bool bracket = host.find(':') != std::string::npos;
    if (bracket) url += '[';
    url += host;
    if (bracket) url += ']';
    if (want_port) {
        url += ':';
        url += std::to_string(port);
    }
    std::vector<char> text(STR_URL_BUF_SIZE);
    // ">=" leaves room for the terminator.
    if (url.size() >= text.size()) return refuse_url(info, out, errp, "the URL is too long");
    memcpy(text.data(), url.c_str(), url.size() + 1);
    if (info->proxy[0] != '\0' &&
        url_set_query_str(text.data(), "proxy", info->proxy, text.size()) != 0) {
        return refuse_url(info, out, errp, "the proxy name does not fit in the URL");
    }

    // Read it back as every later user of the URL will.
    std::vector<char> buf(STR_URL_BUF_SIZE);
    str_url parsed{};
    const bool user_kept = info->user[0] != '\0';
    // The parse must give back the scheme, user, password, host and port (0 when none is wanted),
    // a path of "/" and no fragment; any difference refuses the whole connection.
    const bool same = url_parser(&parsed, buf.data(), buf.size(), text.data()) == 0 &&
                      strcmp(parsed.protocol, info->use_ssl ? "jtps" : "jtp") == 0 &&
                      strcmp(parsed.user, info->user) == 0 &&
                      strcmp(parsed.passwd, user_kept ? info->pwd : "") == 0 &&
                      host == parsed.host && parsed.port == port && strcmp(parsed.path, "/") == 0 &&
                      parsed.hash[0] == '\0';
    if (!same) return refuse_url(info, out, errp, "its URL does not read back the same");
    if (info->proxy[0] != '\0') {
        char proxy[sizeof(info->proxy)];
        url_get_query_str(text.data(), "proxy", "", proxy, sizeof(proxy));
        if (strcmp(proxy, info->proxy) != 0) {
            return refuse_url(info, out, errp, "the proxy name does not read back the same");
        }
    }
    // A URL that is correct but too big for the caller's buffer is also refused, and out is
    // cleared.
    if (str_safecopy(out, size, text.data()) != 0) {
        return refuse_url(info, out, errp, "the URL does not fit");
    }
    return 0;
}

}  // namespace

// ---- Directory and paths --------------------------------------------------------------------

int jt_conf_init() {
    // A directory taken earlier is kept; the search is not done again.
    if (jt_conf_client_path()[0] != '\0') return 0;
    // The order of the search is JT_ENV_CONF_DIR, then the working directory, then the
    // executable's directory; the first one use_dir accepts wins.
    std::vector<std::string> dirs;
    const char *env = os_getenv(k_env_conf_dir);
    if (env != nullptr && env[0] != '\0') dirs.emplace_back(env);
    char buf[JT_CONF_PATH_SIZE];
    // A failed getcwd pushes an empty entry, which the loop skips.
    dirs.emplace_back(os_getcwd(buf, sizeof(buf)) != nullptr ? buf : "");
    if (os_exe_get_dir(buf, sizeof(buf)) == 0) dirs.emplace_back(buf);
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (dirs[i].empty()) continue;
        // A directory named twice (the executable's as the working directory) is looked at once.
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j)
            seen = os_file_is_same(dirs[j].c_str(), dirs[i].c_str()) == 1;
        if (seen) continue;
        char path[JT_CONF_PATH_SIZE];
        path_join(path, sizeof(path), dirs[i].c_str(), JT_CLIENT_INI);
        // Only directories that hold the client file are tried; when use_dir passes one over, the
        // search goes on to the next.
        if (path[0] == '\0' || os_file_exists(path) != 1) continue;
        if (use_dir(dirs[i].c_str(), JT_CLIENT_INI) == 0) return 0;
    }
    // With no directory taken, the state is cleared so the paths read empty and the cache holds
    // nothing.
    jt_conf_exit();
    return -1;
}

int jt_conf_set_path(const char *dir) {
    const char *env = os_getenv(k_env_conf_dir);
    if (env != nullptr && env[0] != '\0') {
        CLI_LOG(LOG2_DBG, "use env_conf_dir=[%s]\n", env);
        dir = env;
    }
    if (dir == nullptr) return -1;
    char gui[JT_CONF_PATH_SIZE];
    path_join(gui, sizeof(gui), dir, k_gui_ini);
    // The gui file name is taken when it exists in dir; the proxy file is JT_PROXY_INI either way.
    const char *name = gui[0] != '\0' && os_file_exists(gui) == 1 ? k_gui_ini : JT_CLIENT_INI;
    CLI_LOG(LOG2_DBG, "path=[%s] epath=[%s]\n", dir, env != nullptr ? env : "");
    const int r = use_dir(dir, name);
    CLI_LOG(LOG2_DBG, "conf_client=[%s] conf_proxy=[%s]\n", jt_conf_client_path(),
            jt_conf_proxy_path());
    return r;
}

// Variables that use_dir exported (JT_PROXY_FILE, JT_CACHE) stay set.
void jt_conf_exit() {
    client_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.client[0] = s.proxy[0] = '\0';
    s.conf.clear();
}

// Returns the state's own buffer, read without the lock; it is empty while no directory is taken.
const char *jt_conf_client_path() {
    return state().client;
}

const char *jt_conf_proxy_path() {
    return state().proxy;
}

// ---- Section "conf" ---------------------------------------------------------------------------

int jt_conf_get_int(const char *name) {
    if (name == nullptr) return 0;
    client_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const auto it = s.conf.find(name);
    // A time-out name is checked against 1 to 600 and any other key against the int32 range. For
    // example, connect_timeout = "900" gives 6, and a missing "retries" gives 0.
    const bool timeout =
        std::any_of(std::begin(k_int_defaults), std::end(k_int_defaults),
                    [&](const int_default &d) { return strcmp(d.name, name) == 0; });
    int64_t n = 0;
    if (it == s.conf.end() ||
        conf_int_in_range(it->second.c_str(), timeout ? k_timeout_min : INT32_MIN,
                          timeout ? k_timeout_max : INT32_MAX, &n) != 0)
        return default_int(name);
    return static_cast<int>(n);
}

int jt_conf_get_str(const char *name, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    if (name == nullptr) return -1;
    std::string value;
    // Only "cache_dir" looks at the environment first; every other name reads the cache alone.
    const char *env = strcmp(name, k_cache_dir) == 0 ? os_getenv(k_env_cache) : nullptr;
    if (env != nullptr && env[0] != '\0') {
        value = env;
    } else {
        client_state &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        const auto it = s.conf.find(name);
        if (it != s.conf.end()) value = it->second;
    }
    if (str_safecopy(out, size, value.c_str()) != 0) return -1;
    // Every value is normalized as a path, whatever its key.
    path_normalize(out);
    return 0;
}

int jt_conf_set_int(const char *name, int value) {
    // Stored as decimal text, so jt_conf_get_int reads it back through the same range check.
    return set_conf_value(name, std::to_string(value).c_str());
}

int jt_conf_set_str(const char *name, const char *value) {
    if (set_conf_value(name, value) != 0) return -1;
    // Also exported at once, because jt_conf_get_str prefers JT_CACHE and would otherwise keep
    // returning the old directory.
    if (strcmp(name, k_cache_dir) == 0) os_setenv(k_env_cache, value, 1);
    return 0;
}

int jt_conf_ca_file(char *out, size_t size) {
    if (jt_conf_get_str("ca_file", out, size) != 0) return -1;
    if (out[0] != '\0') return 0;
    // An empty or unset ca_file falls back to JT_DEFAULT_CA_FILE.
    return str_safecopy(out, size, JT_DEFAULT_CA_FILE) == 0 ? 0 : -1;
}

int jt_conf_add_url_timeouts(char *url, size_t size) {
    int r = 0;
    for (const auto &d : k_int_defaults) {
        // All three time-outs are tried even after one fails; r records any failure.
        if (url_set_query_int_mode(url, d.name, jt_conf_get_int(d.name), URL_QUERY_SET_NOT_EXIST,
                                   size) != 0) {
            r = -1;
        }
    }
    return r;
}

// ---- Saved connections ------------------------------------------------------------------------

int conf_client_get_info(const char *name, conf_client_info *info, pl_error *errp) {
    if (name == nullptr || info == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no connection name");
        return -1;
    }
    conf_ptr h = load_client(errp);
    if (!h) return -1;
    *info = conf_client_info{};
    const std::string sec = session_section(name);
    // The presence of "prot" is what makes a connection exist.
    const char *prot = conf_get_str(h.get(), sec.c_str(), "prot", nullptr);
    if (prot == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "'%s' does not exist", name);
        return -1;
    }
    // net and loc connections carry only their name and protocol.
    if (!copy_field(info->name, sizeof(info->name), name, name, "the name", errp)) return -1;
    if (strcmp(prot, "net") == 0) {
        info->prot = CONF_CLIENT_PROT_NET;
        return 0;
    }
    if (strcmp(prot, "loc") == 0) {
        info->prot = CONF_CLIENT_PROT_LOC;
        return 0;
    }
    if (strcmp(prot, "jtp") != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported protocol [%s]", prot);
        return -1;
    }
    info->prot = CONF_CLIENT_PROT_JTP;
    const char *ip = conf_get_str(h.get(), sec.c_str(), "ip", nullptr);
    if (ip == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Failed to get ip");
        return -1;
    }
    // The stored integer is cut to uint8_t.
    info->use_ssl = static_cast<uint8_t>(conf_get_int(h.get(), sec.c_str(), "use_ssl", 0));
    struct field {
        const char *key;
        const char *def;
        char *out;
        size_t size;
    };
    // Missing keys take these defaults; "ip" is read again here, though it is known to be present.
    const field fields[] = {
        {"ip", "", info->ip, sizeof(info->ip)},
        {"port", "", info->port, sizeof(info->port)},
        {"user", "", info->user, sizeof(info->user)},
        {"pwd", "", info->pwd, sizeof(info->pwd)},
        {"bs", "2M", info->bs, sizeof(info->bs)},
        {"fmod", "644", info->fmod, sizeof(info->fmod)},
        {"dmod", "755", info->dmod, sizeof(info->dmod)},
        {"proxy", "", info->proxy, sizeof(info->proxy)},
    };
    for (const field &f : fields) {
        const char *v = conf_get_str(h.get(), sec.c_str(), f.key, f.def);
        if (!copy_field(f.out, f.size, v != nullptr ? v : f.def, name, f.key, errp)) return -1;
    }
    return 0;
}

int conf_client_url(const conf_client_info *info, char *out, size_t size, pl_error *errp) {
    if (info == nullptr || out == nullptr || size == 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no connection");
        return -1;
    }
    switch (info->prot) {
        case CONF_CLIENT_PROT_JTP:
            return jtp_url(info, out, size, errp);
        case CONF_CLIENT_PROT_NET:
            // A net URL is built from the connection name; an empty result is also counted as not
            // fitting.
            if (str_sprintf_s(out, size, "net://%s", info->name) < 0 || out[0] == '\0') {
                return refuse_url(info, out, errp, "the URL does not fit");
            }
            return 0;
        case CONF_CLIENT_PROT_LOC:
            return str_safecopy(out, size, "loc://") == 0 ? 0 : -1;
        default:
            return refuse_url(info, out, errp, "unknown protocol code");
    }
}

int conf_client_name_url(const char *name, char *out, pl_error *errp) {
    if (out == nullptr) return -1;
    out[0] = '\0';
    // An empty name gives an empty URL and success, not an error. out must hold STR_URL_BUF_SIZE
    // bytes.
    if (name == nullptr || name[0] == '\0') return 0;
    conf_client_info info;
    if (conf_client_get_info(name, &info, errp) != 0) return -1;
    return conf_client_url(&info, out, STR_URL_BUF_SIZE, errp);
}

int conf_client_expand_url(const char *text, char *out, pl_error *errp) {
    if (text == nullptr || out == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no name");
        return -1;
    }
    std::vector<char> clean(STR_URL_BUF_SIZE);
    if (str_safecopy(clean.data(), clean.size(), text) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "name longer than %zu bytes", clean.size() - 1);
        return -1;
    }
    url_clean_str(clean.data());
    // Only text starting with "///" names a saved connection; anything else is returned cleaned.
    if (strncmp(clean.data(), "///", 3) != 0) {
        return str_safecopy(out, STR_URL_BUF_SIZE, clean.data()) == 0 ? 0 : -1;
    }

    std::vector<char> name(STR_URL_BUF_SIZE), rest(STR_URL_BUF_SIZE), url(STR_URL_BUF_SIZE);
    if (url_split_name_path(clean.data(), name.data(), rest.data(), 1, STR_URL_BUF_SIZE) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "name does not split");
        return -1;
    }
    if (conf_client_name_url(name.data(), url.data(), errp) != 0) return -1;
    // A loc connection gives no base, so the result is the remaining path alone.
    if (str_istarts_with(url.data(), "loc://")) url[0] = '\0';
    // A query in the remaining path is split off and joined to the connection URL's query before
    // the path is added.
    if (char *q = strchr(rest.data(), '?')) {
        *q = '\0';
        if (q[1] != '\0' && url_add_query_str(url.data(), q + 1, url.size()) != 0) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "URL too long");
            return -1;
        }
    }
    if (url_add_path(url.data(), rest.data(), url.size()) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "URL too long");
        return -1;
    }
    url_clean_str(url.data());
    // out must hold STR_URL_BUF_SIZE bytes; url comes from a buffer of that size, so it fits.
    memcpy(out, url.data(), strlen(url.data()) + 1);
    return 0;
}

int conf_client_expand_inplace(char *text, pl_error *errp) {
    // The work is done in a temporary buffer, so text can be both input and output; text must hold
    // STR_URL_BUF_SIZE bytes.
    std::vector<char> out(STR_URL_BUF_SIZE);
    if (conf_client_expand_url(text, out.data(), errp) != 0) return -1;
    memcpy(text, out.data(), strlen(out.data()) + 1);
    return 0;
}

int conf_client_set_info(const conf_client_info *info) {
    if (info == nullptr) return -1;
    // Only jtp and net connections can be saved; loc cannot.
    if (info->prot != CONF_CLIENT_PROT_JTP && info->prot != CONF_CLIENT_PROT_NET) {
        CLI_LOG(LOG2_ERR, "cc->prot=%d error\n", info->prot);
        return -1;
    }
    conf_ptr h = create_load_client();
    if (!h) return -1;
    const std::string sec = session_section(info->name);
    conf_handle *c = h.get();
    const char *s = sec.c_str();
    int r;
    if (info->prot == CONF_CLIENT_PROT_NET) {
        // A net save writes only "prot", so keys left in the section from an earlier jtp save stay
        // in the file.
        r = conf_set_str(c, s, "prot", "net");
    } else {
        // The results are ORed, so every setter runs and any nonzero result marks a failure.
        r = conf_set_str(c, s, "prot", "jtp") | conf_set_str(c, s, "ip", info->ip) |
            conf_set_int(c, s, "use_ssl", info->use_ssl) | conf_set_str(c, s, "port", info->port) |
            conf_set_str(c, s, "user", info->user) | conf_set_str(c, s, "pwd", info->pwd) |
            conf_set_str(c, s, "bs", info->bs) | conf_set_str(c, s, "fmod", info->fmod) |
            conf_set_str(c, s, "dmod", info->dmod) | conf_set_str(c, s, "proxy", info->proxy);
        if (info->pwd[0] != '\0')
            jt_conf_warn_exposed(jt_conf_client_path(), "saved connection passwords");
    }
    if (r != 0 || conf_save(c) != 0) {
        CLI_LOG(LOG2_ERR, "save [%s] session %s failed\n", jt_conf_client_path(), info->name);
        return -1;
    }
    return 0;
}

int conf_client_is_exist(const char *name) {
    // Does not create the file; returns conf_has_section's result, or -1 when the file cannot be
    // loaded.
    conf_ptr h(jt_conf_load(jt_conf_client_path()));
    if (!h) {
        CLI_LOG(LOG2_ERR, "conf_load [%s] failed\n", jt_conf_client_path());
        return -1;
    }
    return conf_has_section(h.get(), session_section(name).c_str());
}

int conf_client_del(const char *name) {
    conf_ptr h = load_client(nullptr);
    if (!h || conf_del_section(h.get(), session_section(name).c_str()) != 0) return -1;
    return conf_save(h.get());
}

int conf_client_copy_move(const char *old_name, const char *new_name) {
    conf_ptr h = load_client(nullptr);
    // The section is renamed by conf_rename_section and the file saved.
    if (!h || conf_rename_section(h.get(), session_section(old_name).c_str(),
                                  session_section(new_name).c_str()) != 0) {
        return -1;
    }
    return conf_save(h.get());
}

int conf_walk_item(void (*fn)(void *user, const char *name, int32_t prot), void *user) {
    std::vector<std::string> names;
    {
        conf_ptr h = create_load_client();
        if (!h) return -1;
        struct builtin {
            const char *section;
            const char *prot;
        };
        // The built-in sections are added when missing, and the file is saved, and created if
        // needed, even when fn is null.
        for (const builtin &b :
             {builtin{"session/localhost", "loc"}, builtin{"session/network", "net"}}) {
            if (!conf_has_section(h.get(), b.section) &&
                conf_set_str(h.get(), b.section, "prot", b.prot) != 0) {
                return -1;
            }
        }
        if (conf_save(h.get()) != 0) return -1;
        str_vector *v = conf_list_sections_glob(h.get(), "session/*");
        if (v == nullptr) return -1;
        for (int64_t i = 0; i < v->top; ++i)
            names.emplace_back(v->items[i] + strlen(k_session_prefix));
        str_vector_free(v);
    }
    if (fn == nullptr) return 0;
    for (const std::string &n : names) {
        // "network" and "_Quick_Connection" are never reported; localhost is reported as loc.
        if (n == "network" || n == "_Quick_Connection") continue;
        // Each name gets a fresh error that is then dropped: a connection that fails to load is
        // skipped without a word.
        auto err = std::make_unique<pl_error>();
        conf_client_info info;
        if (conf_client_get_info(n.c_str(), &info, err.get()) == 0) fn(user, n.c_str(), info.prot);
    }
    return 0;
}

// ---- Files of the configuration ---------------------------------------------------------------

conf_handle *jt_conf_load(const char *path, bool create) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // The file is made with mode 0600 before the load, so a created file is never open to others.
    if (create && jt_conf_create_private(path) != 0) return nullptr;
    // Every file of the configuration, wherever it lies or is named from (JT_PROXY_FILE), is
    // read only when it is the user's own.
    return conf_load_imp(path, CONF_LOAD_OWN | (create ? CONF_LOAD_CREATE : 0));
}

int jt_conf_create_private(const char *path) {
    if (path == nullptr || path[0] == '\0') return -1;
    // O_EXCL with O_NOFOLLOW only creates a missing file and does not follow a link at path; an
    // existing file counts as success and its contents are untouched.
    os_file *f = os_file_open_posix(
        path,
        OS_OFLAG_WRONLY | OS_OFLAG_CREAT | OS_OFLAG_EXCL | OS_OFLAG_CLOEXEC | OS_OFLAG_NOFOLLOW,
        0600);
    if (f != nullptr) {
        os_file_close(f);
        return 0;
    }
    if (errno == EEXIST) return 0;
    CLI_LOG(LOG2_ERR | LOG2_F_ERRNO, "create [%s] failed: ", path);
    return -1;
}

int jt_conf_warn_exposed(const char *path, const char *what) {
    struct os_stat st {};
    if (path == nullptr || os_stat(path, &st) != 0) return -1;
    // 044 masks the group and other read bits. For example, mode 0640 gives 040 and warns, while
    // 0600 gives 0 and returns 0.
    if ((st.mode & 044) == 0) return 0;
    CLI_LOG(LOG2_WARN, "[%s] holds %s and is readable by others (mode %03o); chmod 600 it\n", path,
            what != nullptr ? what : "secrets", st.mode & 0777);
    return 1;
}
