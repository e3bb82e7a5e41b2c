// Proxies: the choice of a connection's proxy, and the proxy file.
#include "libnet/proxy_conf.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libjtcli/client.h"
#include "liblog/liblog.h"
#include "libnet/net_log.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"

namespace {

// The stored password is at most 255 hexadecimal digits: 127 bytes.
constexpr size_t k_pwd_hex_size = 256;

// The order matches the protocol ids: the word at index i belongs to id i + 1, so "http" is
// PROXY_HTTP (1) and "socks5" is PROXY_SOCKS5 (3).
constexpr const char *k_proto_words[] = {"http", "socks4", "socks5"};

using conf_ptr = c_ptr<conf_handle, conf_unload>;

// Maps an id back to its word for saving. For example, PROXY_SOCKS4 (2) reads k_proto_words[1],
// "socks4". PROXY_NONE (0), or any id outside 1..3, gets the fallback word, which conf_proxy_2_id
// would refuse on the next load.
const char *id_word(int32_t id) {
    return id >= PROXY_HTTP && id <= PROXY_SOCKS5 ? k_proto_words[id - 1] : "unkown";
}

// Copies value with its terminator only when all of it fits. A value of exactly size - 1
// characters fits; one more is refused and out is left untouched, never cut.
bool copy_checked(char *out, size_t size, const char *value) {
    if (strlen(value) >= size) return false;
    memcpy(out, value, strlen(value) + 1);
    return true;
}

}  // namespace

// A linear match against the three words; the loop index plus one is the id. A null word matches
// nothing and ends in the error path.
int conf_proxy_2_id(const char *word, pl_error *errp) {
    for (int32_t i = 0; i < 3; ++i) {
        if (word != nullptr && strcmp(word, k_proto_words[i]) == 0) return i + 1;
    }
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n",
             word != nullptr ? word : "");
    return -1;
}

int conf_proxy_get(const char *proxy_url, const char *name, proxy_conf *out, pl_error *errp) {
    // This one buffer serves two uses: url_parser stores the split URL fields in it, and on the
    // file path conf_proxy_load prints the proxy's URL into it for the debug line.
    std::vector<char> buf(STR_URL_BUF_SIZE);
    str_url url{};
    // The parsed fields: from a URL, or from a section of the proxy file.
    const char *word, *host, *user, *pwd;
    uint16_t port;
    // proxy_conf carries over 9 KB of text fields (32 + 1024 + 4096 + 4096 bytes), so the file's
    // values are read into a heap record. The caller's out is filled only after every check below
    // has passed.
    auto scratch = std::make_unique<proxy_conf>();
    if (proxy_url != nullptr && proxy_url[0] != '\0') {
        if (url_parser(&url, buf.data(), buf.size(), proxy_url) != 0) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid",
                     masked_url(proxy_url).text);
            return -1;
        }
    } else if (name != nullptr && name[0] != '\0') {
        const char *file = os_getenv("JT_PROXY_FILE");
        // The variable is set where a client configuration was taken; its absence is what the
        // user can act on, not the variable's name.
        if (file == nullptr) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER,
                     "proxy [%s]: no proxy file, as no client configuration (jt_client.ini) was "
                     "taken: jt_proxy.ini is read beside it",
                     name);
            return -1;
        }
        if (conf_proxy_load(file, name, scratch.get(), buf.data(), errp) != 0) return -1;
        // The level is tested first, so masked_url runs only when the line will actually be
        // written.
        if (log2_get_level(nullptr) >= static_cast<int>(LOG2_DBG)) {
            NET_LOG(LOG2_DBG, "use proxy=%s [%s]\n", name, masked_url(buf.data()).text);
        }
    } else {
        const char *env_value = os_getenv("http_proxy");
        // An empty variable is how shells switch the proxy off.
        if (env_value == nullptr || env_value[0] == '\0') return 1;
        // "host:port" and "user:password@host:port" name an HTTP proxy, as curl and wget take
        // them; read as a path, the login would be shown and the scheme refused.
        std::string with_scheme;
        if (strstr(env_value, "://") == nullptr) with_scheme = std::string("http://") + env_value;
        const char *env = with_scheme.empty() ? env_value : with_scheme.c_str();
        if (url_parser(&url, buf.data(), buf.size(), env) != 0) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "env url [%s] invalid", masked_url(env).text);
            return -1;
        }
        if (log2_get_level(nullptr) >= static_cast<int>(LOG2_DBG)) {
            NET_LOG(LOG2_DBG, "use http_proxy=%s\n", masked_url(env).text);
        }
    }
    // url.buf is set only by a successful url_parser call, so a null buf means the values came
    // from the proxy file.
    if (url.buf != nullptr) {
        word = url.protocol;
        host = url.host;
        port = url.port;
        user = url.user;
        pwd = url.passwd;
    } else {
        // conf_proxy_load already limits the port to 1..65535. The check keeps the narrowing cast
        // below exact, whatever scratch holds.
        if (scratch->port < 0 || scratch->port > 65535) {
            // Cut to 16 bits it would name another port.
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port %d invalid", scratch->port);
            return -1;
        }
        word = scratch->proto;
        host = scratch->ip;
        port = static_cast<uint16_t>(scratch->port);
        user = scratch->user;
        pwd = scratch->pwd;
    }

    // A proxy login stays in memory for the connection's life.
    if (pwd[0] != '\0') os_set_dumpable(0);
    // On an unknown word, conf_proxy_2_id itself fills errp with the word, so no second message is
    // needed here.
    const int32_t id = conf_proxy_2_id(word, errp);
    if (id < 0) return -1;
    if (host[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
        return -1;
    }
    // A URL without a port parses to 0, which is refused here rather than dialled.
    if (port == 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
        return -1;
    }
    // A cut host would lead elsewhere, and cut credentials would fail in a misleading way.
    if (strlen(host) >= sizeof(out->ip) || strlen(user) >= sizeof(out->user) ||
        strlen(pwd) >= sizeof(out->pwd)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip, user or password too long");
        return -1;
    }
    // Every length was checked above, so none of these copies can fail. proto holds one of the
    // three known words, which fit its 32 bytes.
    out->id = id;
    str_safecopy(out->proto, sizeof(out->proto), word);
    copy_checked(out->ip, sizeof(out->ip), host);
    out->port = port;
    copy_checked(out->user, sizeof(out->user), user);
    copy_checked(out->pwd, sizeof(out->pwd), pwd);
    return 0;
}

int conf_proxy_load(const char *file, const char *name, proxy_conf *out, char *url_out,
                    pl_error *errp) {
    // conf_ptr releases the handle through conf_unload on every return path.
    conf_ptr h(jt_conf_load(file));
    if (!h) {
        // A file that is not the user's own is passed over with a line that says why.
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 "proxy [%s]: the proxy file [%s] is missing or was passed over",
                 name != nullptr ? name : "", file != nullptr ? file : "");
        return -1;
    }
    // A null name is refused here, before any section lookup.
    if (name == nullptr || !conf_has_section(h.get(), name)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist",
                 name != nullptr ? name : "");
        return -1;
    }
    jt_conf_warn_exposed(file, "proxy passwords");
    // A proxy with a wrong value cannot be used: the run is refused with the value named.
    auto refuse = [&](const char *key, const char *shown, const char *what) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "[%s] [%s] %s = %s: %s", file, name, key, shown,
                 what);
        return -1;
    };
    const char *proto = conf_get_str(h.get(), name, "proto", "");
    const int32_t id = conf_proxy_2_id(proto, nullptr);
    if (id < 0) return refuse("proto", proto, "not http, socks4 or socks5");
    *out = proxy_conf{};
    out->id = id;
    str_safecopy(out->proto, sizeof(out->proto), proto);
    const char *port = conf_get_str(h.get(), name, "port", "");
    int64_t port_n = 0;
    // The port text must be an integer from 1 to 65535, so "0", "65536" and "" are all refused.
    if (conf_int_in_range(port, 1, 65535, &port_n) != 0)
        return refuse("port", port, "not a port number from 1 to 65535");
    out->port = static_cast<int32_t>(port_n);
    const char *ip = conf_get_str(h.get(), name, "ip", "");
    if (ip[0] == '\0') return refuse("ip", ip, "no host is named");
    char size_text[64];
    // Over-long values are reported by their length, not their text. For example, a 5000-byte user
    // gives "(5000 bytes)" and "longer than 4095 bytes".
    auto too_long = [&](const char *key, const char *value, size_t size) {
        snprintf(size_text, sizeof(size_text), "(%zu bytes)", strlen(value));
        char what[64];
        snprintf(what, sizeof(what), "longer than %zu bytes", size - 1);
        return refuse(key, size_text, what);
    };
    if (!copy_checked(out->ip, sizeof(out->ip), ip)) return too_long("ip", ip, sizeof(out->ip));
    const char *user = conf_get_str(h.get(), name, "user", "");
    if (!copy_checked(out->user, sizeof(out->user), user))
        return too_long("user", user, sizeof(out->user));
    const char *hex = conf_get_str(h.get(), name, "pwd", "");
    // The stored text is never shown: it is the password.
    if (strlen(hex) >= k_pwd_hex_size ||
        str_hex_decode_bin(hex, 1, out->pwd, sizeof(out->pwd)) < 0) {
        // Cleared so that no partly decoded password stays in out after a refusal.
        out->pwd[0] = '\0';
        return refuse("pwd", STR_MASK_VALUE,
                      "not the password's bytes in hexadecimal (at most 127 bytes)");
    }
    // The handle is closed before the URL is printed. The URL is built only from out's own copies,
    // not from the strings taken from the handle.
    h.reset();
    if (url_out != nullptr) {
        if (out->user[0] != '\0' && out->pwd[0] != '\0') {
            str_sprintf_s2(url_out, STR_URL_BUF_SIZE, "%s://%s:%s@%s:%d", out->proto, out->user,
                           out->pwd, out->ip, out->port);
        } else {
            str_sprintf_s2(url_out, STR_URL_BUF_SIZE, "%s://%s:%d", out->proto, out->ip, out->port);
        }
    }
    return 0;
}

int conf_proxy_load_default(const char *name, char *url_out) {
    // The record is thrown away: callers of this function get only the return value and url_out.
    // With a null errp, failures are not reported.
    auto scratch = std::make_unique<proxy_conf>();
    return conf_proxy_load(jt_conf_proxy_path(), name, scratch.get(), url_out, nullptr);
}

str_vector *conf_proxy_list() {
    // The handle is closed on return. The list is built by conf_list_sections, and the caller
    // frees it.
    conf_ptr h(jt_conf_load(jt_conf_proxy_path()));
    return h ? conf_list_sections(h.get()) : nullptr;
}

int conf_proxy_name_by_index(int index, char *name) {
    // name is emptied first, so every failure leaves "" behind.
    name[0] = '\0';
    // An index of 0 or less never loads the file.
    str_vector *v = index > 0 ? conf_proxy_list() : nullptr;
    if (v == nullptr) return -1;
    const bool found = index <= v->top;
    // The index counts from 1, so item index - 1 is taken. Names longer than the 256-byte buffer
    // are truncated.
    if (found) str_safecopy_trunc(name, 256, v->items[index - 1]);
    str_vector_free(v);
    return found ? 0 : -1;
}

int conf_proxy_load_by_index(int index, char *name, proxy_conf *out) {
    // The name lookup runs before the null check on out, so name is filled even when out is null.
    if (conf_proxy_name_by_index(index, name) != 0 || out == nullptr) return -1;
    auto err = std::make_unique<pl_error>();
    // errp is heap-allocated only to carry the reason into the log line. Failure is reported to
    // the caller as a plain -1.
    if (conf_proxy_load(jt_conf_proxy_path(), name, out, nullptr, err.get()) != 0) {
        NET_LOG(LOG2_ERR, "load proxy [%s] failed: %s\n", name, errp_get_str(err.get()));
        return -1;
    }
    return 0;
}

int conf_proxy_save(const char *file, const char *name, const proxy_conf *proxy) {
    // The true argument lets a missing file be created.
    conf_ptr h(jt_conf_load(file, true));
    if (!h) {
        NET_LOG(LOG2_ERR, "conf_create_load %s failed\n", file != nullptr ? file : "");
        return -1;
    }
    char hex[k_pwd_hex_size];
    // The password is saved as hexadecimal digits, two per byte. A 127-byte password needs 254
    // digits plus the terminator, within the 256-byte hex buffer.
    if (str_bin_encode_hex(proxy->pwd, static_cast<ssize_t>(strlen(proxy->pwd)), hex, sizeof(hex)) <
        0) {
        NET_LOG(LOG2_ERR, "encode data failed\n");
        return -1;
    }
    conf_handle *c = h.get();
    // Bitwise OR, not ||: all five keys are set even when one fails, and any nonzero result
    // refuses the save.
    if ((conf_set_str(c, name, "proto", id_word(proxy->id)) |
         conf_set_str(c, name, "ip", proxy->ip) | conf_set_int(c, name, "port", proxy->port) |
         conf_set_str(c, name, "user", proxy->user) | conf_set_str(c, name, "pwd", hex)) != 0) {
        NET_LOG(LOG2_ERR, "proxy [%s] cannot be written\n", name);
        return -1;
    }
    // The file holds passwords: whatever mode it had, the saved file is the owner's alone
    // (the save keeps the mode of the file it replaces).
    if (jt_conf_warn_exposed(file, "proxy passwords") == 1) os_chmod(file, 0600);
    return conf_save(c);
}

int conf_proxy_rename_save(const char *old_name, const char *new_name, const proxy_conf *proxy) {
    const char *file = jt_conf_proxy_path();
    // The rename happens only for a non-empty old name that differs from new_name.
    if (old_name != nullptr && old_name[0] != '\0' && strcmp(old_name, new_name) != 0) {
        // The handle lives only in this block. The rename is saved and the file closed before
        // conf_proxy_save loads it again, so the reload sees the new section name.
        conf_ptr h(jt_conf_load(file));
        // A missing file or missing old section is not an error: the save below then creates
        // new_name afresh.
        if (h && conf_has_section(h.get(), old_name) &&
            (conf_rename_section(h.get(), old_name, new_name) != 0 || conf_save(h.get()) != 0)) {
            NET_LOG(LOG2_ERR, "rename proxy [%s] to [%s] failed\n", old_name, new_name);
            return -1;
        }
    }
    return conf_proxy_save(file, new_name, proxy);
}
