// The password library: stored form, login key, user store, password and key checks,
// challenges, and short texts enciphered under a key text.
#include "libpwd/libpwd.h"

#include <cstring>

#include "libpal/basic/c_ptr.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"
#include "libpwd/ipchk.h"

namespace {

// The stored form starts with this prefix; libpwd_sha_pwd writes it ahead of the Base64 digest.
constexpr const char *k_sha_prefix = "{SHA}";
// Every refused login gets this same message, whether the user is unknown or the password is
// wrong, so the reply does not reveal which names exist.
constexpr const char *k_wrong = "Wrong user or password";
// The probe name: an unknown user with this name is refused without a failure being counted or a
// line logged.
constexpr const char *k_probe_user = ":";
// Stands in for the stored text of an unknown user, so that its check costs a real one's work.
constexpr const char *k_dummy_stored = "{SHA}AAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Used wherever a null text must act as empty, so that strlen, strcmp and the map lookups never
// see null.
const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Equal texts, in a time that depends on the length of given alone, never on where secret
// and given first differ.
bool ct_equal(const char *secret, const char *given) {
    // Any length difference already makes diff non-zero; for example, secret "ab" and given "abc"
    // give 2 ^ 3 = 1, so the result is false whatever the bytes are.
    const size_t ls = strlen(secret), lg = strlen(given);
    size_t diff = ls ^ lg;
    for (size_t i = 0; i < lg; ++i) {
        // Past its end secret reads as its NUL: a length difference is already in diff.
        const size_t j = i < ls ? i : ls;
        // Every byte of given is read and OR-ed in, and the loop never stops early, so the loop
        // runs lg steps whatever the contents.
        diff |= static_cast<unsigned char>(secret[j] ^ given[i]);
    }
    return diff == 0;
}

// A message buffer for callers that passed none.
class msg_out {
  public:
    // With a null msg, the own buffer is used instead, so callers can write to get() without
    // testing it. It is emptied first, so a success leaves "".
    explicit msg_out(char *msg) : msg_(msg != nullptr ? msg : own_) { msg_[0] = '\0'; }
    char *get() const { return msg_; }
    // Copies at most LIBPWD_MSG_SIZE bytes, as str_lcpy, so a long text is cut to fit the caller's
    // buffer.
    void set(const char *text) const { str_lcpy(msg_, text, LIBPWD_MSG_SIZE); }

  private:
    char own_[LIBPWD_MSG_SIZE];
    char *msg_;
};

// The map's value release for the user store; lib is the ctx given as param.user, which supplies
// the data release function.
void free_user(void *lib, void *value) {
    auto *ctx = static_cast<libpwd_ctx *>(lib);
    auto *u = static_cast<libpwd_user *>(value);
    if (u->data != nullptr) ctx->free_fn(u->data);
    // The entry holds the stored text, a password equivalent, so it is wiped before its memory
    // goes back.
    explicit_bzero(u, sizeof(*u));
    os_free(u);
}

// A copy of the user's entry; false for an unknown user.
bool copy_user(libpwd_ctx *ctx, const char *user, libpwd_user *out) {
    // The copy is taken under the lock, so the caller can use it after the lock is released even
    // if the user is deleted meanwhile; the caller must wipe it.
    pl_mutex_guard lock(ctx->users_lock);
    const auto *u = static_cast<const libpwd_user *>(pl_map_get(ctx->users, user));
    if (u == nullptr) return false;
    *out = *u;
    return true;
}

// The stored text for pwd: 0, or -1 with the message for a character it may not hold.
int stored_form(const char *pwd, libpwd_user *u, const msg_out &msg) {
    // Checked before hashing, so a password with a character from LIBPWD_INVALID_CHARS is never
    // stored.
    if (!str_is_url_plain(pwd)) {
        str_sprintf_s2(msg.get(), LIBPWD_MSG_SIZE, "passwd is invalid, Cannot use [%s]",
                       LIBPWD_INVALID_CHARS);
        return -1;
    }
    // An empty password gives an empty stored text and 0; any other gives "{SHA}" and 28 Base64
    // characters.
    return libpwd_sha_pwd(pwd, u->pwd, sizeof(u->pwd));
}

int add_user(libpwd_ctx *ctx, const char *user, const char *pwd, void *data, const msg_out &msg) {
    // The entry is zeroed and its stored text computed before the lock is taken, so the hash runs
    // outside the lock.
    auto *u = static_cast<libpwd_user *>(os_malloc0(sizeof(libpwd_user)));
    if (u == nullptr) return -1;
    if (stored_form(pwd, u, msg) != 0) {
        os_free(u);
        return -1;
    }
    pl_mutex_guard lock(ctx->users_lock);
    // The name is checked again under the lock: libpwd_user_set's earlier check held the lock
    // separately, so another thread may have added the same name in between.
    if (pl_map_get(ctx->users, user) != nullptr) {
        explicit_bzero(u, sizeof(*u));
        os_free(u);
        str_sprintf_s2(msg.get(), LIBPWD_MSG_SIZE, "User [%s] already exists", user);
        return -1;
    }
    u->data = data;
    // On failure the map did not take u, so it is wiped and freed here; the caller's data is left
    // to the caller.
    if (pl_map_set(ctx->users, user, u) != 0) {
        explicit_bzero(u, sizeof(*u));
        os_free(u);
        return -1;
    }
    return 0;
}

int change_pwd(libpwd_ctx *ctx, const char *user, const char *pwd, const msg_out &msg) {
    // Tested first, so an unknown user gets the "not exists" message even when the password is
    // also invalid.
    if (libpwd_user_exists(ctx, user) == 0) {
        str_sprintf_s2(msg.get(), LIBPWD_MSG_SIZE, "User [%s] not exists", user);
        return -1;
    }
    // The new stored text is built in a local entry outside the lock, then only its text is copied
    // in, so the user's data pointer stays as it was.
    libpwd_user fresh{};
    int ret = stored_form(pwd, &fresh, msg);
    if (ret == 0) {
        pl_mutex_guard lock(ctx->users_lock);
        auto *u = static_cast<libpwd_user *>(pl_map_get(ctx->users, user));
        // The user may have been deleted since the first check; that case gives the same message.
        if (u != nullptr) {
            memcpy(u->pwd, fresh.pwd, sizeof(u->pwd));  // overwrites the old text whole
        } else {
            str_sprintf_s2(msg.get(), LIBPWD_MSG_SIZE, "User [%s] not exists", user);
            ret = -1;
        }
    }
    // Wiped on every path, the failed ones included.
    explicit_bzero(&fresh, sizeof(fresh));
    return ret;
}

// The lockout's answer for ip, logged with the user when it refuses: 0 or 2.
int check_address(libpwd_ctx *ctx, const char *ip, const char *user, const msg_out &msg) {
    // Any answer other than 2 lets the login go on.
    if (ipcheck_check(ctx->hipchk, ip, msg.get()) != 2) return 0;
    const pwd_log_text a(ip), u(user);
    PL_LOG(LOG2_WARN, LIBPWD_TAG, "ip=[%s] user=[%s] err: %s\n", a.c_str(), u.c_str(), msg.get());
    return 2;
}

}  // namespace

// ---- Stored form and login key --------------------------------------------------------------

int libpwd_sha_pwd(const char *pwd, char *out, size_t size) {
    PL_CHK_ASSERT_TAG(out != nullptr && size > 0, "out!=NULL", LIBPWD_TAG, -1);
    // Emptied first, so every return leaves a terminated text.
    out[0] = '\0';
    if (pwd == nullptr || pwd[0] == '\0') return 0;
    // This check comes after the empty-password case, so an empty password succeeds with any size
    // of 1 or more.
    if (size < LIBPWD_SHA_SIZE) return -1;
    uint8_t digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1(pwd, strlen(pwd), digest);
    const size_t prefix = strlen(k_sha_prefix);
    memcpy(out, k_sha_prefix, prefix);
    // A 20-byte digest takes ceil(20/3) = 7 groups of 4 characters, 28 in all, so with the 5-byte
    // prefix and the NUL it fills exactly LIBPWD_SHA_SIZE = 34 bytes.
    const int n = str_base64_encode(digest, sizeof(digest), out + prefix, size - prefix);
    explicit_bzero(digest, sizeof(digest));
    if (n < 0) {
        explicit_bzero(out, size);
        return -1;
    }
    return 0;
}

char *libpwd_sha_pwd_dup(const char *pwd) {
    auto *out = static_cast<char *>(os_malloc(LIBPWD_SHA_SIZE));
    // LIBPWD_SHA_SIZE always meets the size check.
    if (out != nullptr) libpwd_sha_pwd(pwd, out, LIBPWD_SHA_SIZE);
    return out;
}

int libpwd_build_key_imp(const char *word, const char *user, const char *pwd, const char *cert,
                         char *out, size_t size) {
    PL_ASSERT_TXT(out != nullptr && size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    // Digesting the parts one after another gives the digest of their concatenation without
    // a copy of the password to wipe; the final step zeroes the running state.
    pl_sha1_ctx sha;
    pl_sha1_init(&sha);
    // With word "JTKEY", user "u", password "p" and cert "c", the digest is that of "JTKEYupc"; a
    // null part adds nothing.
    for (const char *part : {word, user, pwd, cert})
        pl_sha1_update(&sha, or_empty(part), strlen(or_empty(part)));
    uint8_t digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1_final(&sha, digest);
    // 20 digest bytes give 40 hexadecimal characters, which with the NUL fill LIBPWD_KEY_SIZE =
    // 41.
    str_bin_to_hex(digest, sizeof(digest), out, size);
    explicit_bzero(digest, sizeof(digest));
    return 0;
}

int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size) {
    return libpwd_build_key_imp(LIBPWD_KEY_WORD_DEFAULT, user, pwd, cert, out, size);
}

// ---- The library ------------------------------------------------------------------------------

libpwd_ctx *libpwd_init(const libpwd_opts *opts) {
    // A zeroed settings record; with it, the defaults apply.
    const libpwd_opts defaults{};
    if (opts == nullptr) opts = &defaults;
    auto *ctx = static_cast<libpwd_ctx *>(os_malloc0(sizeof(libpwd_ctx)));
    if (ctx == nullptr) return nullptr;
    // The same settings go to the lockout, which reads its own fields from them.
    ctx->hipchk = ipcheck_init(opts);
    PL_ASSERT_TXT(ctx->hipchk != nullptr, "ctx->hipchk!=NULL");
    ctx->free_fn = opts->free_fn != nullptr ? opts->free_fn : os_free;
    const bool own_word = opts->key_word != nullptr && opts->key_word[0] != '\0';
    // The word is copied, so the caller's text need not outlive the library.
    ctx->key_word = os_strdup(own_word ? opts->key_word : LIBPWD_KEY_WORD_DEFAULT);
    pl_map_param param{};
    param.kind = PL_MAP_DICT;
    // The map copies each name, and it releases each entry through free_user when the entry is
    // deleted or the map is freed.
    param.flags = PL_MAP_KEY_COPY | PL_MAP_VAL_FREE;
    param.free_fn = free_user;
    param.user = ctx;
    ctx->users = pl_map_new(&param);
    ctx->users_lock = mutex_malloc();
    // On any failed allocation, libpwd_exit releases whatever was made.
    if (ctx->key_word == nullptr || ctx->users == nullptr || ctx->users_lock == nullptr) {
        libpwd_exit(ctx);
        return nullptr;
    }
    // Without a configured name there is no initial user: an empty name with an empty
    // password would admit anyone.
    if (opts->user != nullptr && opts->user[0] != '\0') {
        char msg[LIBPWD_MSG_SIZE] = "";
        // Goes through the public add path, so the initial user meets the same name and password
        // rules as any other.
        if (libpwd_user_add(ctx, opts->user, opts->pwd, nullptr, msg) != 0)
            PL_LOG(LOG2_ERR, LIBPWD_TAG, "err: %s\n", msg);
    }
    return ctx;
}

void libpwd_exit(libpwd_ctx *ctx) {
    if (ctx == nullptr) return;
    // The users go first: free_user reads ctx->free_fn, so ctx must still be alive; it is freed
    // last.
    if (ctx->users != nullptr) pl_map_exit(ctx->users);
    ipcheck_exit(ctx->hipchk);
    mutex_free(ctx->users_lock);
    os_free(ctx->key_word);
    os_free(ctx);
}

// ---- User store -------------------------------------------------------------------------------

int libpwd_user_set(libpwd_ctx *ctx, int add, const char *user, const char *pwd, void *data,
                    char *msg) {
    const msg_out m(msg);
    user = or_empty(user);
    pwd = or_empty(pwd);
    // A change skips the name check: only the existing entry's text is replaced.
    if (add == 0) return change_pwd(ctx, user, pwd, m);
    if (libpwd_user_exists(ctx, user) != 0) {
        str_sprintf_s2(m.get(), LIBPWD_MSG_SIZE, "User [%s] already exists", user);
        return -1;
    }
    if (!str_is_url_plain(user)) {
        str_sprintf_s2(m.get(), LIBPWD_MSG_SIZE, "user is invalid, Cannot use [%s]",
                       LIBPWD_INVALID_CHARS);
        return -1;
    }
    // add_user checks the password and checks the name again under the lock.
    return add_user(ctx, user, pwd, data, m);
}

int libpwd_user_add(libpwd_ctx *ctx, const char *user, const char *pwd, void *data, char *msg) {
    return libpwd_user_set(ctx, 1, user, pwd, data, msg);
}

int libpwd_user_set_pwd(libpwd_ctx *ctx, const char *user, const char *pwd, char *msg) {
    return libpwd_user_set(ctx, 0, user, pwd, nullptr, msg);
}

int libpwd_user_set_data(libpwd_ctx *ctx, const char *user, void *data) {
    pl_mutex_guard lock(ctx->users_lock);
    auto *u = static_cast<libpwd_user *>(pl_map_get(ctx->users, or_empty(user)));
    if (u == nullptr) return -1;
    // The old data is only replaced, not released; releasing it is the caller's job.
    u->data = data;
    return 0;
}

void *libpwd_user_get_data(libpwd_ctx *ctx, const char *user) {
    pl_mutex_guard lock(ctx->users_lock);
    const auto *u = static_cast<const libpwd_user *>(pl_map_get(ctx->users, or_empty(user)));
    // The pointer is returned after the lock is released.
    return u != nullptr ? u->data : nullptr;
}

int libpwd_user_del(libpwd_ctx *ctx, const char *user) {
    pl_mutex_guard lock(ctx->users_lock);
    // The map's release runs free_user under the lock, which calls free_fn on the user's data and
    // wipes the entry.
    return pl_map_del(ctx->users, or_empty(user));
}

int libpwd_user_exists(libpwd_ctx *ctx, const char *user) {
    pl_mutex_guard lock(ctx->users_lock);
    return pl_map_get(ctx->users, or_empty(user)) != nullptr ? 1 : 0;
}

void libpwd_user_foreach(libpwd_ctx *ctx, void (*fn)(void *arg, const char *user, void *data),
                         void *arg) {
    pl_mutex_guard lock(ctx->users_lock);
    pl_map_iter it;
    for (int r = pl_map_iter_begin(ctx->users, &it, 0); r == 0;
         r = pl_map_iter_next(ctx->users, &it)) {
        // The user's data is passed straight from the map's entry to fn while the lock is held.
        fn(arg, static_cast<const char *>(it.key), static_cast<libpwd_user *>(it.value)->data);
    }
}

// ---- Logins -----------------------------------------------------------------------------------

int libpwd_check_user_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd,
                          char *msg) {
    const msg_out m(msg);
    ip = or_empty(ip);
    user = or_empty(user);
    pwd = or_empty(pwd);
    // A locked address is refused before the store is read or the password hashed.
    if (check_address(ctx, ip, user, m) != 0) return 2;

    libpwd_user stored{};
    const bool known = copy_user(ctx, user, &stored);
    // known is tested first, so a real user of that name, if one existed, would still be checked.
    if (!known && strcmp(user, k_probe_user) == 0) {
        m.set(k_wrong);
        return 1;
    }
    // The client may send the password or its stored form. Both compares always run, and an
    // unknown user is compared against a stand-in, so that the time tells nothing.
    char given_sha[LIBPWD_SHA_SIZE];
    // The given password's stored form; an empty password gives "", which matches a user stored
    // with an empty password.
    libpwd_sha_pwd(pwd, given_sha, sizeof(given_sha));
    const char *ref = known ? stored.pwd : k_dummy_stored;
    // Matches when the client sent the stored form itself; sha_ok matches when it sent the
    // password.
    const bool plain_ok = ct_equal(ref, pwd);
    const bool sha_ok = ct_equal(ref, given_sha);
    const bool ok = known && (plain_ok || sha_ok);
    explicit_bzero(given_sha, sizeof(given_sha));
    explicit_bzero(&stored, sizeof(stored));

    const pwd_log_text a(ip), u(user);
    if (ok) {
        ipcheck_ok(ctx->hipchk, ip, user);
        PL_LOG(LOG2_DBG, LIBPWD_TAG, "ip=[%s] user=[%s] login_ok\n", a.c_str(), u.c_str());
        return 0;
    }
    // The log line shows which case failed, but the reply does not; the password is never logged.
    PL_LOG(LOG2_WARN, LIBPWD_TAG, "ip=[%s] user=[%s] err: %s\n", a.c_str(), u.c_str(),
           known ? "wrong pwd" : "user does not exist");
    m.set(k_wrong);
    // The failure is counted after the log line, and it may lock the address for the next call.
    ipcheck_fail(ctx->hipchk, ip, user);
    return 1;
}

int libpwd_user_get_cert_comm(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                              size_t cert_size, libpwd_user *entry, char *msg) {
    // 128 random bytes give 256 hexadecimal characters, plus the NUL, so 257.
    PL_ASSERT_TXT(cert != nullptr && cert_size >= LIBPWD_CERT_SIZE, "ret != FALSE");
    const msg_out m(msg);
    cert[0] = '\0';
    ip = or_empty(ip);
    user = or_empty(user);
    if (check_address(ctx, ip, user, m) != 0) return 1;
    libpwd_user stored{};
    if (!copy_user(ctx, user, &stored)) {
        const pwd_log_text a(ip), u(user);
        PL_LOG(LOG2_WARN, LIBPWD_TAG, "ip=[%s] wrong user [%s]\n", a.c_str(), u.c_str());
        m.set(k_wrong);
        ipcheck_fail(ctx->hipchk, ip, user);
        return 1;
    }
    // A challenge that can be guessed lets a recorded key be replayed: kernel randomness only.
    uint8_t random[LIBPWD_CERT_BYTES];
    // If randomness fails, the request is refused without a failure being counted against the
    // address.
    if (pl_random_secure(random, sizeof(random)) != 0) {
        explicit_bzero(&stored, sizeof(stored));
        m.set(k_wrong);
        return 1;
    }
    str_bin_to_hex(random, sizeof(random), cert, cert_size);
    // The caller's copy holds the stored text; it must wipe it after use.
    if (entry != nullptr) *entry = stored;
    explicit_bzero(&stored, sizeof(stored));
    return 0;
}

int libpwd_user_get_cert(libpwd_ctx *ctx, const char *ip, const char *user, char *cert,
                         size_t cert_size, char *key, size_t key_size, char *msg) {
    libpwd_user stored{};
    const int ret = libpwd_user_get_cert_comm(ctx, ip, user, cert, cert_size, &stored, msg);
    // The expected key covers the stored text and ctx->key_word; key_size is checked inside
    // build_key_imp.
    if (ret == 0) libpwd_build_key_imp(ctx->key_word, user, stored.pwd, cert, key, key_size);
    explicit_bzero(&stored, sizeof(stored));
    return ret;
}

int libpwd_user_get_cert_pwd(libpwd_ctx *ctx, const char *ip, const char *user, const char *pwd,
                             char *cert, size_t cert_size, char *key, size_t key_size, char *msg) {
    const int ret = libpwd_user_get_cert_comm(ctx, ip, user, cert, cert_size, nullptr, msg);
    // Here the key covers the caller's pwd, so no copy of the entry is needed.
    if (ret == 0) libpwd_build_key_imp(ctx->key_word, user, pwd, cert, key, key_size);
    return ret;
}

int libpwd_check_key(libpwd_ctx *ctx, const char *ip, const char *user, const char *key,
                     const char *expected, char *msg) {
    const msg_out m(msg);
    ip = or_empty(ip);
    user = or_empty(user);
    if (check_address(ctx, ip, user, m) != 0) return 1;
    const pwd_log_text a(ip);
    // An empty expected key comes from a challenge that was never made: it admits nobody.
    const bool equal = ct_equal(or_empty(expected), or_empty(key));
    if (!equal || expected == nullptr || expected[0] == '\0') {
        PL_LOG(LOG2_WARN, LIBPWD_TAG, "ip=[%s] err: wrong login key\n", a.c_str());
        m.set(k_wrong);
        ipcheck_fail(ctx->hipchk, ip, user);
        return 1;
    }
    PL_LOG(LOG2_DBG, LIBPWD_TAG, "ip=[%s] login_ok\n", a.c_str());
    ipcheck_ok(ctx->hipchk, ip, user);
    return 0;
}

// ---- Short texts under a key text -------------------------------------------------------------

int libpwd_enc_str(const char *text, const char *key, char *out, size_t size) {
    PL_CHK_ASSERT_TAG(out != nullptr && size > 0, "out!=NULL", LIBPWD_TAG, -1);
    out[0] = '\0';
    // RC4 has no key schedule over zero bytes.
    if (key == nullptr || key[0] == '\0') return -1;
    text = or_empty(text);
    const size_t len = strlen(text);
    // Sizing comes from the input length before any work, so nothing is ever partly written.
    if (size < PL_BASE64_ENCODE_LEN(len)) return -1;  // refused, never cut
    // At least one byte is allocated, so an empty text does not depend on what a zero-byte
    // allocation returns; c_ptr frees the buffer on every return.
    c_ptr<uint8_t, os_free> copy(static_cast<uint8_t *>(os_malloc(len > 0 ? len : 1)));
    if (!copy) return -1;
    pl_rc4_ctx rc4;
    // The keystream starts afresh for each call, so libpwd_dec_str with the same key reverses it.
    pl_rc4_init(&rc4, key, strlen(key));
    pl_rc4_crypt(&rc4, text, copy.get(), len);
    explicit_bzero(&rc4, sizeof(rc4));
    const int n = str_base64_encode(copy.get(), len, out, size);
    // The enciphered bytes are wiped before the buffer is freed.
    explicit_bzero(copy.get(), len);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int libpwd_dec_str(const char *b64, const char *key, char *out, size_t size) {
    PL_CHK_ASSERT_TAG(out != nullptr && size > 0, "out!=NULL", LIBPWD_TAG, -1);
    out[0] = '\0';
    // Null b64 is refused here; an empty one fails below as an empty result.
    if (key == nullptr || key[0] == '\0' || b64 == nullptr) return -1;
    // The decoded bytes need a byte after them for the NUL: never cut, refuse.
    const int n = str_base64_decode(b64, out, size);
    // For example, with size 10, a decode of 10 bytes leaves no room for the NUL and is refused; a
    // decode of 0 bytes is refused as empty.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        explicit_bzero(out, size);
        return -1;
    }
    // The NUL is placed before deciphering; only the n bytes ahead of it are deciphered.
    out[n] = '\0';
    pl_rc4_ctx rc4;
    pl_rc4_init(&rc4, key, strlen(key));
    // RC4 is its own inverse, so running the same keystream over the bytes again, in place,
    // restores the text.
    pl_rc4_crypt(&rc4, out, out, static_cast<size_t>(n));
    explicit_bzero(&rc4, sizeof(rc4));
    return 0;
}
