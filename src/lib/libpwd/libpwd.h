// The password library: the stored password form and the login key that both ends of the
// remote protocol agree on, and for a server a user store, password and key checks, login
// challenges with the address lockout of ipchk, and the enciphering of short texts.
//
// The stored form "{SHA}" + Base64(SHA-1(password)) is what the password login sends and what
// the stored-form key mode keys over, so it is a password equivalent: it lives only in the
// user store in memory, is wiped when replaced or removed, and never reaches a log line.
// Neither do passwords, challenges nor keys. User names and addresses come from peers that have
// not logged in yet: log lines and the login log carry them tab-escaped.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_map;
struct pl_mutex;
struct ipchk_ctx;

// The default of the fixed word that every login key starts with. Client and server must use
// the same word; each makes it a setting whose default is this constant.
inline constexpr char LIBPWD_KEY_WORD_DEFAULT[] = "JTKEY";

inline constexpr size_t LIBPWD_MSG_SIZE = 4096;   // message buffers of the calls below
inline constexpr size_t LIBPWD_PWD_SIZE = 256;    // a stored text, NUL included
inline constexpr size_t LIBPWD_SHA_SIZE = 34;     // "{SHA}", 28 Base64 characters and the NUL
inline constexpr size_t LIBPWD_KEY_SIZE = 41;     // 40 hexadecimal characters and the NUL
inline constexpr size_t LIBPWD_CERT_BYTES = 128;  // random bytes of a challenge
inline constexpr size_t LIBPWD_CERT_SIZE = 257;   // their hexadecimal text and the NUL

// The characters that neither a user name nor a password may hold.
inline constexpr char LIBPWD_INVALID_CHARS[] = ";/\\\"'?:@# ";

// Releases the data a caller attached to a user.
using libpwd_free_fn = void (*)(void *data);

// The caller's settings for libpwd_init; zeroed fields take the defaults.
struct libpwd_opts {
    const char *user;           // initial user; none is added when null or empty
    const char *pwd;            // its password
    const char *log_file;       // login log path; null or empty: no login log
    uint32_t log_size;          // cap of the login log in bytes; 0: none
    uint32_t login_fail_count;  // failures that lock an address; 0 switches the lockout off
    uint32_t lock_minutes;      // 0: 60
    uint32_t max_ip_count;      // addresses tracked at most; 0: 10000
    libpwd_free_fn free_fn;     // for user data; null: os_free
    const char *key_word;       // fixed word of the login key; null or empty: the default
};

// One user of the store. The stored text is the "{SHA}" form, or empty for an empty password.
struct libpwd_user {
    char pwd[LIBPWD_PWD_SIZE];
    void *data;
};

struct libpwd_ctx {
    ipchk_ctx *hipchk;  // the address lockout and the login log
    pl_map *users;      // user name -> libpwd_user, under users_lock
    pl_mutex *users_lock;
    libpwd_free_fn free_fn;
    char *key_word;
};

// ---- Stored form and login key ------------------------------------------------------------

// The stored form of pwd into out: "" for a null or empty password, else "{SHA}" and the
// standard Base64 of its SHA-1 digest. 0, or -1 with out emptied when size is below
// LIBPWD_SHA_SIZE (for a non-empty password).
int libpwd_sha_pwd(const char *pwd, char *out, size_t size);
// The same as a new text (os_free it after wiping it), null when memory runs out.
char *libpwd_sha_pwd_dup(const char *pwd);
// The login key: the lower-case hexadecimal SHA-1 of word, user, pwd and cert concatenated
// (null texts count as empty), into out. size below LIBPWD_KEY_SIZE is a fatal stop. The
// scratch text is wiped. Returns 0.
int libpwd_build_key_imp(const char *word, const char *user, const char *pwd, const char *cert,
                         char *out, size_t size);
// libpwd_build_key_imp with LIBPWD_KEY_WORD_DEFAULT.
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size);

// ---- The library --------------------------------------------------------------------------

// A new library (null opts: every default): the address check, an empty user store and the
// initial user. A failed add of the initial user logs "err: %s" at error level and the library
// is still made. Null when memory runs out; no address check is a fatal stop.
libpwd_ctx *libpwd_init(const libpwd_opts *opts);
// Frees the users (calling the free callback on their data), closes the login log and frees
// everything. Null does nothing.
void libpwd_exit(libpwd_ctx *ctx);

// ---- User store ---------------------------------------------------------------------------
// msg receives the reason of a -1 (LIBPWD_MSG_SIZE bytes; may be null). A null user or
// password counts as empty. Thread-safe; callbacks run under the store's lock and must not
// call back into the store.

// Adding (add non-zero) refuses an existing user ("User [%s] already exists") and a name with
// one of LIBPWD_INVALID_CHARS ("user is invalid, Cannot use [%s]"); changing refuses an
// unknown user ("User [%s] not exists"). Both refuse such a password ("passwd is invalid,
// Cannot use [%s]"). Changing replaces the stored text and keeps the data. 0 or -1.
int libpwd_user_set(libpwd_ctx *ctx, int add, const char *user, const char *pwd, void *data,
                    char *msg);
int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *pwd, void *data, char *msg);
int libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *pwd, char *msg);
// Replaces the user's data (the old data is not freed): 0, or -1 for an unknown user.
int libpwd_user_set_data(libpwd_ctx *ctx, const char *user, void *data);
// The user's data, null for an unknown user. Valid while the user exists.
void *libpwd_user_get_data(libpwd_ctx *ctx, const char *user);
// Removes the user, freeing its data: 0, or -1 for an unknown user.
int libpwd_user_del(libpwd_ctx *ctx, const char *user);
// 1 for a known user, else 0.
int libpwd_user_exists(libpwd_ctx *ctx, const char *user);
// fn(arg, user name, user data) for every user, under the store's lock.
void libpwd_user_foreach(libpwd_ctx *ctx, void (*fn)(void *arg, const char *user, void *data),
                         void *arg);

// ---- Logins -------------------------------------------------------------------------------
// ip is the peer's address, user the name it gave (null counts as empty); msg receives
// "Wrong user or password" or the lock message (LIBPWD_MSG_SIZE bytes; may be null). Every
// call first asks the address lockout; a locked address is refused before anything else.
// Passwords, stored texts and keys are compared in constant time.

// The password login: pwd (null counts as empty) is accepted when the stored text equals it
// or its stored form. 0 accepted (the address's failures are cleared), 1 refused (a failure
// is counted, except for the probe user ":"), 2 address locked. An unknown user costs the
// same work as a wrong password.
int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd,
                          char *msg);
// A challenge for a known user: 128 bytes from the kernel's generator as 256 lower-case
// hexadecimal characters into cert (cert_size below LIBPWD_CERT_SIZE is a fatal stop), and a
// copy of the user's entry into *entry when given (wipe it after use). 0, or 1 for a locked
// address or an unknown user (a failure is counted for the unknown user).
int libpwd_user_get_cert_comm(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                              size_t cert_size, libpwd_user *entry, char *msg);
// A challenge and the key the client must answer with (key_size below LIBPWD_KEY_SIZE is a
// fatal stop), keyed over the user's stored text. 0 or 1, as libpwd_user_get_cert_comm.
int libpwd_user_get_cert(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                         size_t cert_size, char *key, size_t key_size, char *msg);
// The same keyed over pwd, the password the caller holds for the user: the key the client
// builds over its password.
int libpwd_user_get_cert_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd,
                             char *cert, size_t cert_size, char *key, size_t key_size, char *msg);
// The key check of a challenge login: 0 when key equals expected (the address's failures are
// cleared), 1 when it differs, expected is empty or the address is locked (a failure is
// counted unless locked).
int libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key,
                     const char *expected, char *msg);

// ---- Short texts under a key text ---------------------------------------------------------

// RC4 of text (without its NUL) under the bytes of key, from the start of the keystream, as
// standard Base64 into out. 0, or -1 with out emptied for a null or empty key or a result that
// does not fit in size bytes.
int libpwd_enc_str(const char *text, const char *key, char *out, size_t size);
// The reverse: Base64-decodes b64 into out, terminates it and deciphers it in place. 0, or -1
// with out emptied for a null or empty key, invalid Base64, an empty result or one that leaves
// no room for the NUL in size bytes.
int libpwd_dec_str(const char *b64, const char *key, char *out, size_t size);
