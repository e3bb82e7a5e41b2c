// Client configuration: the configuration directory shared with the maker's other client
// tools, its "conf" section, the proxy file's path, and the book of saved server connections.
//
// The directory is found once during start-up (jt_conf_init or jt_conf_set_path), before
// other threads run; the paths stay fixed afterwards. The "conf" values read at that time are
// kept in memory: the getters read that copy, the setters write the file and the copy. Getters
// and setters may be called from any thread. The saved-connection functions load the file on
// each call and run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;
struct conf_handle;

// Size of the two process-wide paths, terminator included.
constexpr size_t JT_CONF_PATH_SIZE = 4096;

inline constexpr const char *JT_CLIENT_INI = "jt_client.ini";
inline constexpr const char *JT_PROXY_INI = "jt_proxy.ini";
// The system's bundle of trusted CA certificates (package ca-certificates).
inline constexpr const char *JT_DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

// Protocol codes of a saved connection.
enum : int32_t {
    CONF_CLIENT_PROT_LOC = 2,  // this machine
    CONF_CLIENT_PROT_NET = 3,  // the network browser entry
    CONF_CLIENT_PROT_JTP = 4,  // a remote file server
};

// One saved connection, section "session/<name>" of the client file.
struct conf_client_info {
    int32_t prot;  // CONF_CLIENT_PROT_*
    char name[256];
    uint8_t use_ssl;
    char ip[256];   // as stored: '_' stands for ':' in IPv6 addresses
    char port[32];  // decimal, "JTP_DEF_PORT", "JTPS_DEF_PORT" or empty
    char user[256];
    char pwd[256];  // the password as stored
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];  // name of a proxy of the proxy file, or empty
};

// ---- Directory and paths ------------------------------------------------------------------

// Finds the configuration directory once: the first of JT_ENV_CONF_DIR (when set and not
// empty), the current directory and the executable's directory that holds a "jt_client.ini"
// that is not a directory. Anyone who can write one of those directories (/tmp) can put files
// there, so every file of the configuration, wherever it is found, is read only when it is the
// user's own (CONF_LOAD_OWN of the configuration library): a client file that is not is
// passed over with an error line, and the search goes on. Then "jt_proxy.ini" there is
// exported as JT_PROXY_FILE and the cache directory as JT_CACHE (when not empty), and the
// "conf" values are read. 0; nothing happens when a directory is already set. -1 when no
// directory holds a file that is taken (paths cleared).
int jt_conf_init();
// Sets the directory explicitly (JT_ENV_CONF_DIR wins when set and not empty). The client
// file is "jtdk-gui-user.ini" there when that is a file, else "jt_client.ini". Exports
// JT_PROXY_FILE and JT_CACHE as jt_conf_init does and reads the "conf" values. 0, or -1 when
// a path does not fit or the working directory's client file is passed over.
int jt_conf_set_path(const char *dir);
// Forgets the directory, the paths and the values read; a later jt_conf_init searches again.
// The exported variables stay.
void jt_conf_exit();
// The client file's and the proxy file's paths; "" when no directory was found.
const char *jt_conf_client_path();
const char *jt_conf_proxy_path();

// ---- Section "conf" -----------------------------------------------------------------------

// Seconds a connection or a device waits without receiving a byte before it gives up, where
// neither the device's query nor the client configuration names "read_timeout": one default
// for every kind of remote and local device.
inline constexpr int32_t JT_DEF_READ_TIMEOUT = 15;

// The value of name: connect_timeout 6, read_timeout 15, write_timeout 8 (seconds) and 0 for
// another name when the key is missing or no file was read; a value that is not a number
// reads as 0.
int jt_conf_get_int(const char *name);
// The value of name (for "cache_dir" JT_CACHE first), "" when missing, normalised as a path,
// into out (size bytes). 0, or -1 with out emptied when it does not fit.
int jt_conf_get_str(const char *name, char *out, size_t size);
// Writes the key into the client file (created with mode 0600 when missing) and saves it;
// "cache_dir" is also exported as JT_CACHE. 0, or -1 (logged) when the file cannot be created,
// loaded or saved.
int jt_conf_set_int(const char *name, int value);
int jt_conf_set_str(const char *name, const char *value);
// The CA certificate file against which TLS servers are verified: the value of "ca_file",
// or JT_DEFAULT_CA_FILE when it is missing or empty, into out (size bytes). 0, or -1 with out
// emptied when it does not fit.
int jt_conf_ca_file(char *out, size_t size);
// Adds connect_timeout, read_timeout and write_timeout to the query of url (a text in a buffer
// of size bytes) where it lacks them. 0, or -1 when the URL does not take them.
int jt_conf_add_url_timeouts(char *url, size_t size = 8192);

// ---- Saved connections --------------------------------------------------------------------

// Reads section "session/<name>". 0, or -1 with the reason in errp ("'%s' does not exist",
// "Failed to get ip", "Unsupported protocol [%s]", an unreadable file, a value too long for
// its field).
int conf_client_get_info(const char *name, conf_client_info *info, pl_error *errp);
// The connection's URL into out (size bytes): "jtp://" or "jtps://", user, password and host,
// ":port" unless the port is empty or the protocol's default word, and the query item "proxy";
// "net://<name>"; "loc://". A URL that would not parse back to the same protocol, user,
// password, host, port and proxy (a user holding ':' or '@', a password holding '/', '?' or
// '#', a port that is no number, ...) is refused: -1, out emptied, the reason logged and in
// errp (which may be null). 0 on success.
int conf_client_url(const conf_client_info *info, char *out, size_t size, pl_error *errp = nullptr);
// conf_client_get_info, then conf_client_url into out (8192 bytes); an empty name gives "".
int conf_client_name_url(const char *name, char *out, pl_error *errp);
// A text "///<name>/path?query" becomes the connection's URL with the path and the query
// added ("loc" connections give the plain path); any other text is copied cleaned. out holds
// 8192 bytes. 0, or -1 with errp set.
int conf_client_expand_url(const char *text, char *out, pl_error *errp);
// The same in place; text holds 8192 bytes.
int conf_client_expand_inplace(char *text, pl_error *errp);
// Writes the section of a jtp connection (every key) or a net connection ("prot" only) and
// saves. 0, or -1 for another protocol or a file that cannot be created, loaded or saved.
int conf_client_set_info(const conf_client_info *info);
// 1 when the section exists, 0 when not, -1 when the file does not load.
int conf_client_is_exist(const char *name);
// Removes the section, or renames it, and saves. 0 or -1.
int conf_client_del(const char *name);
int conf_client_copy_move(const char *old_name, const char *new_name);
// Makes sure "localhost" (loc) and "network" (net) exist and saves; then calls fn for every
// saved connection except "network" and "_Quick_Connection" that reads without error. 0, or
// -1 when the file cannot be created, loaded or saved.
int conf_walk_item(void (*fn)(void *user, const char *name, int32_t prot), void *user);

// ---- Files of the configuration -----------------------------------------------------------

// Loads a file of the client configuration (the client file, the proxy file), as the
// configuration library's conf_load does; with create, a missing file is made first as by
// jt_conf_create_private. Only a file of the user's own is read (see jt_conf_init). Null when
// the file cannot be had or is passed over (said on the console); the caller unloads the
// result.
conf_handle *jt_conf_load(const char *path, bool create = false);
// Creates path as an empty file readable and writable by its owner only (0600), unless it
// exists. 0 when the file exists afterwards, else -1 (logged).
int jt_conf_create_private(const char *path);
// 1 when the file is readable by group or others (a warning naming what is logged), 0 when
// not, -1 when it cannot be examined.
int jt_conf_warn_exposed(const char *path, const char *what);
