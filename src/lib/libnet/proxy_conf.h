// Proxies: the proxy record, the choice of a connection's proxy, and the proxy file.
//
// The proxy file "jt_proxy.ini" (beside the client configuration, exported as JT_PROXY_FILE)
// has one section per proxy: "proto" ("http", "socks4" or "socks5"), "ip", "port", "user" and
// "pwd" (the password's bytes as hexadecimal digits). Its functions run on the calling thread
// and take no lock.
#pragma once

#include <cstdint>

struct pl_error;
struct str_vector;

// Protocol ids of proxy_conf.
enum : int32_t {
    PROXY_NONE = 0,  // a direct connection
    PROXY_HTTP = 1,  // HTTP CONNECT
    PROXY_SOCKS4 = 2,
    PROXY_SOCKS5 = 3,
};

struct proxy_conf {
    int32_t id;      // PROXY_*
    char proto[32];  // the protocol word as stored in the proxy file
    char ip[1024];   // host name or address
    int32_t port;
    char user[4096];  // empty: no authentication
    char pwd[4096];   // in clear, in memory only
};

// Chooses the proxy of a connection: the proxy URL when not empty, else the named proxy of
// the file in JT_PROXY_FILE when a name is given, else the URL in "http_proxy". 0 with out
// filled, 1 when no proxy applies (out untouched), -1 with errp set. Either text may be null.
// URLs reach log lines and error texts only masked.
int conf_proxy_get(const char *proxy_url, const char *name, proxy_conf *out, pl_error *errp);
// Reads the section name of file into out, and when url_out is given prints the proxy's URL
// into it (8192 bytes; with the password in clear, for editors). 0, or -1 with errp set
// (errp may be null). Warns when the file is readable by group or others.
int conf_proxy_load(const char *file, const char *name, proxy_conf *out, char *url_out,
                    pl_error *errp);
// conf_proxy_load of the client configuration's proxy file, without an error record.
int conf_proxy_load_default(const char *name, char *url_out);
// The section names of the client configuration's proxy file in file order (free with
// str_vector_free), or null when the file does not load.
str_vector *conf_proxy_list();
// The name of the index-th proxy (from 1) into name (256 bytes); "" for 0 or past the end.
// 0 when a name was found, else -1.
int conf_proxy_name_by_index(int index, char *name);
// The name as above; then, when it is not empty and out is given, conf_proxy_load of it
// (failures only logged). 0 when a proxy was loaded, else -1.
int conf_proxy_load_by_index(int index, char *name, proxy_conf *out);
// Writes the section name of file (created when missing) with the password in hexadecimal
// (at most 127 bytes) and saves it. The file is kept readable and writable by its owner only
// (0600). 0, or -1 (logged).
int conf_proxy_save(const char *file, const char *name, const proxy_conf *proxy);
// In the client configuration's proxy file: renames the section old_name to new_name first
// (when old_name is not empty and differs), then conf_proxy_save under new_name.
int conf_proxy_rename_save(const char *old_name, const char *new_name, const proxy_conf *proxy);
// "http" 1, "socks4" 2, "socks5" 3; anything else -1 with errp set (errp may be null).
int conf_proxy_2_id(const char *word, pl_error *errp);
