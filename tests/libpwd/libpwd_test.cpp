// The login library: stored forms and keys against Python, the user store and its refusals,
// password and key checks, challenges, short texts under RC4 against python3-cryptography,
// what reaches the logs, and what is left in freed memory.
#include "libpwd/libpwd.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/memory/random.h"
#include "support/alloc_scan.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/log_level.h"
#include "support/str_peer.h"
#include "libpwd/pwd_test_util.h"

namespace {

using jt_test::add_user;
using jt_test::FakeClock;
using jt_test::libpwd_ptr;
using jt_test::make_lib;
using jt_test::to_hex;

// The one message every refusal in these tests must carry, whether the user is unknown, the
// password is wrong or the key is wrong. The tables below expect the same text in each case, so a
// refusal never tells which part failed.
const std::string k_wrong = "Wrong user or password";
// These texts are compared whole against the message the user store gives for a refused character
// in a name or a password, so any change to that wording must be made here as well.
const std::string k_bad_user = "user is invalid, Cannot use [;/\\\"'?:@# ]";
const std::string k_bad_pwd = "passwd is invalid, Cannot use [;/\\\"'?:@# ]";

// Returns the stored form of a password as the library builds it, and expects the call to succeed.
// A buffer one smaller than LIBPWD_SHA_SIZE is refused, as BuffersTooSmall shows.
std::string sha(const std::string &pwd) {
    char out[LIBPWD_SHA_SIZE];
    EXPECT_EQ(libpwd_sha_pwd(pwd.c_str(), out, sizeof(out)), 0);
    return out;
}

// Builds the login key from the key word, user, password text and challenge. These are the same
// four fields, in the same order, that a "key" line gives the Python peer.
std::string key_of(const std::string &word, const std::string &user, const std::string &pwd,
                   const std::string &cert) {
    char out[LIBPWD_KEY_SIZE];
    libpwd_build_key_imp(word.c_str(), user.c_str(), pwd.c_str(), cert.c_str(), out, sizeof(out));
    return out;
}

// Makes one request line for pwd_peer.py: the mode, then each field hex-encoded after a tab.
// Because the fields are hex-encoded, passwords holding tabs, newlines or bytes above 0x7f survive
// a line-based exchange intact.
std::string python_line(const std::string &mode, const std::vector<std::string> &fields) {
    std::string line = mode;
    for (const auto &f : fields) line += '\t' + to_hex(f);
    return line;
}

// Starts each test with a library on a fake clock and no users. Options are left at their
// defaults, so login_fail_count is zero. The lockout tests show that a count of zero stops the
// address check, which is why the repeated refusals in the tables below never lock 10.0.0.1.
class PwdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lib_ = make_lib(clock_);
        ASSERT_NE(lib_, nullptr);
    }
    // Clears msg_ first, so a success, which the tables expect to leave the message empty, cannot
    // pass by showing text left over from an earlier refusal.
    int check(const char *user, const char *pwd, const char *ip = "10.0.0.1") {
        msg_[0] = '\0';
        return libpwd_check_user_pwd(lib_.get(), ip, user, pwd, msg_);
    }
    FakeClock clock_;
    libpwd_ptr lib_;
    char msg_[LIBPWD_MSG_SIZE] = "";
};

// ---- Stored form and login key ------------------------------------------------------------

TEST(PwdForms, StoredFormsAndKeysMatchPython) {
    // Covers the empty password, a one-byte one, non-ASCII UTF-8, 300 bytes, and control bytes
    // with an embedded tab. Each one is hashed by both the library and the Python peer.
    const std::vector<std::string> pwds = {
        "abc", "", "p", "pässwörd", std::string(300, 'z'), "\x01\x7f\xff tab\there"};
    struct Key {
        std::string word, user, pwd, cert;
    };
    // Covers the default word with a 256-character challenge, all-empty fields, a stored form
    // given as the password, and a 5000-byte password with a non-ASCII user.
    const std::vector<Key> keys = {
        {LIBPWD_KEY_WORD_DEFAULT, "admin", "secret", std::string(256, 'f')},
        {LIBPWD_KEY_WORD_DEFAULT, "", "", ""},
        {"ABCDE", "bob", "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", "0123456789abcdef"},
        {"QWERT", "ünï", std::string(5000, 'x'), "c"},
    };
    // All lines go to a single Python run, and the answers come back in order: one per password
    // first, then one per key. The running index i below walks them in that order.
    std::vector<std::string> lines;
    for (const auto &p : pwds) lines.push_back(python_line("sha", {p}));
    for (const auto &k : keys) lines.push_back(python_line("key", {k.word, k.user, k.pwd, k.cert}));
    const auto answers = jt_test::run_python_lines("pwd_peer.py", lines);
    size_t i = 0;
    for (const auto &p : pwds) {
        SCOPED_TRACE(to_hex(p));
        EXPECT_EQ(sha(p), answers[i]);
        // The heap-returning form is released with os_free through c_ptr. It must give the same
        // text as the buffer form for every password.
        c_ptr<char, os_free> dup(libpwd_sha_pwd_dup(p.c_str()));
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(std::string(dup.get()), answers[i++]);
    }
    for (const auto &k : keys) {
        SCOPED_TRACE(k.word + "/" + k.user);
        EXPECT_EQ(key_of(k.word, k.user, k.pwd, k.cert), answers[i++]);
    }
    // The short form takes the default word; missing texts count as empty.
    char out[LIBPWD_KEY_SIZE];
    // The short form gets "admin", "secret" and keys[0]'s challenge. It must match keys[0]'s
    // answer, which sits at index pwds.size() because the key answers follow all the password
    // answers.
    libpwd_build_key("admin", "secret", keys[0].cert.c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out), answers[pwds.size()]);
    // Null user, password and challenge must give keys[1]'s answer, the key built over three empty
    // texts.
    libpwd_build_key_imp(LIBPWD_KEY_WORD_DEFAULT, nullptr, nullptr, nullptr, out, sizeof(out));
    EXPECT_EQ(std::string(out), answers[pwds.size() + 1]);
    // These pinned lengths are what the buffer sizes rest on: the stored form of "abc" is 33
    // characters, and the default key word is five characters.
    EXPECT_EQ(sha("abc").size(), 33u);
    EXPECT_EQ(std::string_view(LIBPWD_KEY_WORD_DEFAULT).size(), 5u);
}

TEST(PwdForms, BuffersTooSmall) {
    // This buffer is one char short of LIBPWD_SHA_SIZE. The refusal for "abc" must also empty the
    // buffer, leaving neither "old" nor a cut-off stored form.
    char out[LIBPWD_SHA_SIZE - 1] = "old";
    EXPECT_EQ(libpwd_sha_pwd("abc", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(libpwd_sha_pwd("", out, sizeof(out)), 0);  // the empty form always fits
    EXPECT_STREQ(out, "");
    // A key buffer that is too small is not reported through a return value. It aborts through an
    // assertion whose text contains "ret != FALSE", so EXPECT_EXIT runs it in a child process.
    EXPECT_EXIT(
        {
            char key[LIBPWD_KEY_SIZE - 1];
            libpwd_build_key("u", "p", "c", key, sizeof(key));
        },
        ::testing::KilledBySignal(SIGABRT), "ret != FALSE");
}

// ---- User store ---------------------------------------------------------------------------

TEST_F(PwdTest, InvalidCharactersInNamesAndPasswords) {
    // Each refused character c is placed between "a" and "b", first as a user name and then as a
    // password. Each add must fail with the matching message and leave no user behind.
    for (const char c : std::string_view(LIBPWD_INVALID_CHARS)) {
        SCOPED_TRACE(std::string(1, c));
        const std::string bad = std::string("a") + c + "b";
        EXPECT_EQ(libpwd_user_add(lib_.get(), bad.c_str(), "pw", nullptr, msg_), -1);
        EXPECT_EQ(msg_, k_bad_user);
        EXPECT_EQ(libpwd_user_exists(lib_.get(), bad.c_str()), 0);
        // After this add, "u" must still not exist, which shows that a bad password stops the add
        // before anything is stored.
        EXPECT_EQ(libpwd_user_add(lib_.get(), "u", bad.c_str(), nullptr, msg_), -1);
        EXPECT_EQ(msg_, k_bad_pwd);
        EXPECT_EQ(libpwd_user_exists(lib_.get(), "u"), 0);
    }
    // Other characters are fine, letters beyond ASCII and control characters included.
    for (const char *ok : {"user-1_x.y", "ünï", "a\tb", "A"}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(libpwd_user_add(lib_.get(), ok, "p-w.d!", nullptr, msg_), 0) << msg_;
        EXPECT_EQ(libpwd_user_exists(lib_.get(), ok), 1);
    }
    // A space inside a name is refused like the listed characters; it gets the same message.
    EXPECT_EQ(libpwd_user_add(lib_.get(), "my user", "pw", nullptr, msg_), -1);
    EXPECT_EQ(msg_, k_bad_user);
}

TEST_F(PwdTest, AddChangeAndTheirRefusals) {
    add_user(lib_.get(), "alice", "one");
    // A duplicate add is refused by name, and the existing password must keep working.
    EXPECT_EQ(libpwd_user_add(lib_.get(), "alice", "two", nullptr, msg_), -1);
    EXPECT_STREQ(msg_, "User [alice] already exists");
    EXPECT_EQ(check("alice", "one"), 0);  // the refused add left the password alone

    EXPECT_EQ(libpwd_user_set_pwd(lib_.get(), "alice", "two", msg_), 0);
    EXPECT_EQ(check("alice", "one"), 1);
    EXPECT_EQ(check("alice", "two"), 0);
    // A new password with a refused character fails, and the old password "two" still logs in.
    EXPECT_EQ(libpwd_user_set_pwd(lib_.get(), "alice", "t;o", msg_), -1);
    EXPECT_EQ(msg_, k_bad_pwd);
    EXPECT_EQ(check("alice", "two"), 0);

    // An unknown user is named before a bad password.
    EXPECT_EQ(libpwd_user_set_pwd(lib_.get(), "nobody", "x;y", msg_), -1);
    EXPECT_STREQ(msg_, "User [nobody] not exists");
    // A missing name is the empty name.
    EXPECT_EQ(libpwd_user_add(lib_.get(), nullptr, "pw", nullptr, msg_), 0);
    EXPECT_EQ(libpwd_user_exists(lib_.get(), ""), 1);
    // The empty name now exists, so adding it again is refused. This call also shows that a null
    // message buffer is accepted.
    EXPECT_EQ(libpwd_user_add(lib_.get(), "", "pw", nullptr, nullptr), -1);
}

TEST(PwdStore, DataForeachDeleteAndTheFreeCallback) {
    // Static because free_fn must be a captureless lambda, which converts to a plain function
    // pointer. It records the text of each data pointer handed to free_fn.
    static std::vector<std::string> freed;
    freed.clear();
    libpwd_opts opts{};
    opts.free_fn = [](void *data) { freed.push_back(static_cast<const char *>(data)); };
    FakeClock clock;
    libpwd_ptr lib = make_lib(clock, opts);
    ASSERT_NE(lib, nullptr);
    // Static arrays keep the data alive for the whole test. The comparisons below check pointer
    // identity, not text.
    static char a[] = "data-a", b[] = "data-b", b2[] = "data-b2";
    ASSERT_EQ(libpwd_user_add(lib.get(), "a", "pa", a, nullptr), 0);
    ASSERT_EQ(libpwd_user_add(lib.get(), "b", "pb", b, nullptr), 0);
    // The helper adds the user with null data, so get_data returns nullptr both for "c" and for an
    // unknown name.
    add_user(lib.get(), "c", "");
    EXPECT_EQ(libpwd_user_get_data(lib.get(), "a"), a);
    EXPECT_EQ(libpwd_user_get_data(lib.get(), "c"), nullptr);
    EXPECT_EQ(libpwd_user_get_data(lib.get(), "zz"), nullptr);
    // Replacing b's data does not pass the old pointer to free_fn: the final list holds only
    // data-a and data-b2.
    EXPECT_EQ(libpwd_user_set_data(lib.get(), "b", b2), 0);
    EXPECT_EQ(libpwd_user_set_data(lib.get(), "zz", b2), -1);
    EXPECT_EQ(libpwd_user_get_data(lib.get(), "b"), b2);

    std::map<std::string, void *> seen;
    // The callback receives arg, the user name and the data pointer. A captureless lambda is used
    // so it converts to the function pointer the library takes.
    libpwd_user_foreach(
        lib.get(),
        [](void *arg, const char *user, void *data) {
            (*static_cast<std::map<std::string, void *> *>(arg))[user] = data;
        },
        &seen);
    EXPECT_EQ(seen, (std::map<std::string, void *>{{"a", a}, {"b", b2}, {"c", nullptr}}));

    // Deleting a user hands its data to free_fn at once. A second delete of the same name is
    // refused with -1 and frees nothing.
    EXPECT_EQ(libpwd_user_del(lib.get(), "a"), 0);
    EXPECT_EQ(libpwd_user_del(lib.get(), "a"), -1);
    EXPECT_EQ(libpwd_user_exists(lib.get(), "a"), 0);
    EXPECT_EQ(freed, std::vector<std::string>{"data-a"});
    // "c" has null data, so destroying the library adds only data-b2 to the list.
    lib.reset();  // the remaining data goes with the library
    EXPECT_EQ(freed, (std::vector<std::string>{"data-a", "data-b2"}));
}

TEST(PwdStore, InitialUser) {
    FakeClock clock;
    libpwd_opts opts{};
    // Setting user and pwd in the options creates that user when the library starts.
    opts.user = "admin";
    opts.pwd = "secret";
    libpwd_ptr lib = make_lib(clock, opts);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "ip", "admin", "secret", nullptr), 0);

    // No configured name: no user at all, in particular no empty one with an empty password.
    libpwd_ptr none = make_lib(clock);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(libpwd_user_exists(none.get(), ""), 0);
    EXPECT_EQ(libpwd_check_user_pwd(none.get(), "ip", "", "", nullptr), 1);
    // A null user with a null password behaves like the empty texts and is still refused.
    EXPECT_EQ(libpwd_check_user_pwd(none.get(), "ip", nullptr, nullptr, nullptr), 1);

    jt_test::LogCapture log;
    // A name with a space still yields a library, but the error is logged and no user is created.
    opts.user = "ad min";
    libpwd_ptr bad = make_lib(clock, opts);
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "err: " + k_bad_user)) << log.dump();
    EXPECT_EQ(libpwd_user_exists(bad.get(), "ad min"), 0);
}

// ---- Password check -----------------------------------------------------------------------

TEST_F(PwdTest, PasswordCheckTable) {
    add_user(lib_.get(), "alice", "secret");
    // "empty" is given the empty password, so an empty or null attempt must log in while any text
    // is refused.
    add_user(lib_.get(), "empty", "");
    struct Case {
        const char *name;
        const char *user;
        const char *pwd;
        int result;
    };
    const std::string alice_sha = sha("secret");
    // The stored form is accepted in place of the password, but hashing it once more must not be;
    // the "stored_form_of_stored_form" case checks this.
    const std::string sha_of_sha = sha(alice_sha);
    const Case cases[] = {
        {"password", "alice", "secret", 0},
        {"stored_form", "alice", alice_sha.c_str(), 0},
        {"wrong", "alice", "Secret", 1},
        {"prefix", "alice", "secre", 1},
        {"longer", "alice", "secrets", 1},
        {"empty_for_set_password", "alice", "", 1},
        {"missing_for_set_password", "alice", nullptr, 1},
        {"stored_form_of_stored_form", "alice", sha_of_sha.c_str(), 1},
        {"empty_password_empty", "empty", "", 0},
        {"empty_password_missing", "empty", nullptr, 0},
        {"empty_password_given_one", "empty", "x", 1},
        {"unknown_user", "mallory", "secret", 1},
        {"case_of_name", "Alice", "secret", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.user, c.pwd), c.result);
        // A success must leave the message empty, and every refusal must give the same text.
        EXPECT_EQ(msg_, c.result == 0 ? "" : k_wrong);
    }
}

TEST_F(PwdTest, RefusalsAreLoggedWithoutSecrets) {
    add_user(lib_.get(), "alice", "secret");
    // The level is raised so that the debug "login_ok" line is captured as well.
    jt_test::ScopedLogLevel level(LOG2_VERB);
    jt_test::LogCapture log;
    EXPECT_EQ(check("alice", "wrongpw", "10.1.1.1"), 1);
    EXPECT_EQ(check("mallory", "x", "10.1.1.2"), 1);
    EXPECT_EQ(check("alice", "secret", "10.1.1.3"), 0);
    // The probe name ":" holds a refused character. It gets the usual refusal message, but no
    // warning line.
    EXPECT_EQ(check(":", "", "10.1.1.4"), 1);
    EXPECT_EQ(msg_, k_wrong);
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[10.1.1.1] user=[alice] err: wrong pwd\n")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[10.1.1.2] user=[mallory] err: user does not exist\n"));
    EXPECT_TRUE(log.has(LOG2_DBG, "ip=[10.1.1.3] user=[alice] login_ok\n"));
    // The probe user is refused quietly.
    EXPECT_EQ(log.count(LOG2_WARN, "10.1.1.4"), 0) << log.dump();
    // Neither the tried passwords nor the stored form of the right one may appear in any captured
    // line.
    for (const char *secret : {"secret", "wrongpw"})
        EXPECT_EQ(log.dump().find(secret), std::string::npos);
    EXPECT_EQ(log.dump().find(sha("secret")), std::string::npos);
}

// ---- Challenges and keys ------------------------------------------------------------------

TEST_F(PwdTest, ChallengesAreFreshKernelRandomHex) {
    add_user(lib_.get(), "alice", "secret");
    // The C library's generator reseeded from the clock would repeat itself within a
    // millisecond; these must not.
    std::set<std::string> certs;
    // The challenge must be exactly 256 lowercase hex digits; it is matched whole, not searched.
    const std::regex hex256("[0-9a-f]{256}");
    for (int i = 0; i < 20; ++i) {
        char cert[LIBPWD_CERT_SIZE];
        // Filled with the user's stored record, whose pwd field must hold the stored form.
        libpwd_user entry{};
        ASSERT_EQ(
            libpwd_user_get_cert_comm(lib_.get(), "ip", "alice", cert, sizeof(cert), &entry, msg_),
            0);
        EXPECT_TRUE(std::regex_match(cert, hex256)) << cert;
        EXPECT_EQ(std::string(entry.pwd), sha("secret"));
        certs.insert(cert);
    }
    // Twenty challenges asked for back to back on a clock that does not move must all differ.
    EXPECT_EQ(certs.size(), 20u);
    // A challenge buffer one char short aborts, as the key buffer does. Here the entry and message
    // pointers are null.
    EXPECT_EXIT(
        {
            char cert[LIBPWD_CERT_SIZE - 1];
            libpwd_user_get_cert_comm(lib_.get(), "ip", "alice", cert, sizeof(cert), nullptr,
                                      nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "ret != FALSE");
}

// Both server modes against Python: the stored-form mode keys over "{SHA}...", the password
// mode over the password the server holds, which is what the client builds.
TEST_F(PwdTest, KeysOfBothServerModesMatchPython) {
    // An own key word, with the same five-character length as the default.
    const std::string word = "WORDZ";
    libpwd_opts opts{};
    opts.key_word = word.c_str();
    libpwd_ptr own_word = make_lib(clock_, opts);
    ASSERT_NE(own_word, nullptr);
    struct Got {
        std::string word, user, pwd, cert, key;
    };
    std::vector<Got> got;
    // Each library gives two keys: get_cert keys over the stored form, and get_cert_pwd over the
    // plain password. That makes four records for Python to rebuild.
    for (libpwd_ctx *lib : {lib_.get(), own_word.get()}) {
        // Only the second library was given "WORDZ", so the first one's keys must use the default
        // word.
        const std::string w = lib == lib_.get() ? LIBPWD_KEY_WORD_DEFAULT : word;
        add_user(lib, "alice", "secret");
        char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
        ASSERT_EQ(
            libpwd_user_get_cert(lib, "ip", "alice", cert, sizeof(cert), key, sizeof(key), msg_),
            0);
        got.push_back({w, "alice", sha("secret"), cert, key});
        ASSERT_EQ(libpwd_user_get_cert_pwd(lib, "ip", "alice", "secret", cert, sizeof(cert), key,
                                           sizeof(key), msg_),
                  0);
        got.push_back({w, "alice", "secret", cert, key});
    }
    std::vector<std::string> lines;
    for (const Got &g : got) lines.push_back(python_line("key", {g.word, g.user, g.pwd, g.cert}));
    const auto answers = jt_test::run_python_lines("pwd_peer.py", lines);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].key, answers[i]);
    }
}

TEST_F(PwdTest, KeyCheck) {
    add_user(lib_.get(), "alice", "secret");
    char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_pwd(lib_.get(), "ip", "alice", "secret", cert, sizeof(cert), key,
                                       sizeof(key), msg_),
              0);
    // The key that get_cert_pwd returns must equal one built locally with the default word over
    // the plain password.
    const std::string right = key_of(LIBPWD_KEY_WORD_DEFAULT, "alice", "secret", cert);
    ASSERT_EQ(right, key);
    // The first 39 characters of the right key, which must not be taken as a match.
    const std::string prefix = right.substr(0, 39);
    std::string near = right;
    // Flips the last character between '0' and '1', so this key differs from the right one in
    // exactly one place.
    near.back() = near.back() == '0' ? '1' : '0';
    jt_test::ScopedLogLevel level(LOG2_VERB);
    jt_test::LogCapture log;
    struct Case {
        const char *name;
        const char *key;
        const char *expected;
        int result;
    };
    // Each case gives the answer and then the key that was issued. "upper_case" shows the
    // comparison is case-sensitive: "ABC" is refused against "abc".
    const Case cases[] = {
        {"right", right.c_str(), key, 0},
        {"last_digit", near.c_str(), key, 1},
        {"prefix", prefix.c_str(), key, 1},
        {"upper_case", "ABC", "abc", 1},
        {"empty", "", key, 1},
        {"missing", nullptr, key, 1},
        // An expected key that was never made admits nobody, not even an empty answer.
        {"nothing_expected", "", "", 1},
        {"nothing_expected_null", nullptr, nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        msg_[0] = '\0';
        EXPECT_EQ(libpwd_check_key(lib_.get(), "10.2.2.2", "alice", c.key, c.expected, msg_),
                  c.result);
        EXPECT_EQ(msg_, c.result == 0 ? "" : k_wrong);
    }
    // At least one refusal is warned with the address, and the success is logged at debug level.
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[10.2.2.2]")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_DBG, "ip=[10.2.2.2] login_ok")) << log.dump();
    // Keys, challenges, passwords and user names stay out of the key check's lines.
    for (const std::string &s :
         {right, std::string(cert), std::string("secret"), std::string("alice")})
        EXPECT_EQ(log.dump().find(s), std::string::npos) << s;
}

TEST_F(PwdTest, ChallengeForAnUnknownUser) {
    jt_test::LogCapture log;
    // cert starts as "x" so the test can see that a refusal empties it. key starts empty and must
    // stay that way.
    char cert[LIBPWD_CERT_SIZE] = "x", key[LIBPWD_KEY_SIZE] = "";
    EXPECT_EQ(libpwd_user_get_cert(lib_.get(), "10.3.3.3", "bob", cert, sizeof(cert), key,
                                   sizeof(key), msg_),
              1);
    EXPECT_EQ(msg_, k_wrong);
    EXPECT_STREQ(cert, "");
    EXPECT_STREQ(key, "");
    EXPECT_EQ(libpwd_user_get_cert_pwd(lib_.get(), "10.3.3.3", "bob", "pw", cert, sizeof(cert), key,
                                       sizeof(key), nullptr),
              1);
    EXPECT_STREQ(key, "");
    // The unknown name appears in the warning itself, after "wrong user".
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[10.3.3.3] wrong user [bob]\n")) << log.dump();
}

// ---- Logs ---------------------------------------------------------------------------------

// Names and addresses come from peers that have not logged in: each log line and each
// login-log line stays one line, with the peer's control characters escaped.
TEST(PwdLogs, HostileNamesStayInTheirFields) {
    jt_test::ScratchDir dir;
    FakeClock clock;
    libpwd_opts opts{};
    const std::string path = dir / "login.log";
    opts.log_file = path.c_str();
    libpwd_ptr lib = make_lib(clock, opts);
    ASSERT_NE(lib, nullptr);
    add_user(lib.get(), "alice", "secret");
    // A user name holding a newline and tab-separated fields shaped like a login-log entry.
    // Written raw, it would read as a second entry with its own time, level and user.
    const std::string forged = "x\n2025-01-01 00:00:00 \tinfo\tadmin\tlogin\tlogin from 1.2.3.4";
    jt_test::ScopedLogLevel level(LOG2_VERB);
    jt_test::LogCapture log;
    EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "10.0.0.9", forged.c_str(), "pw", nullptr), 1);
    // The address carries a scope, a carriage return and an escape sequence. The name carries a
    // tab and a backslash, and the backslash is doubled so the escaping can be reversed.
    EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "::1%eth0\r\x1b[2K", "a\tb\\c", "pw", nullptr), 1);
    EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "10.0.0.7", "alice", "secret", nullptr), 0);
    char cert[LIBPWD_CERT_SIZE];
    // DEL and 0x01 must appear as \x7f and \x01 in the warning.
    EXPECT_EQ(libpwd_user_get_cert_comm(lib.get(), "10.0.0.8", "\x7f\x01", cert, sizeof(cert),
                                        nullptr, nullptr),
              1);

    const std::string escaped_forged =
        "x\\n2025-01-01 00:00:00 \\tinfo\\tadmin\\tlogin\\tlogin from 1.2.3.4";
    EXPECT_TRUE(log.has(LOG2_WARN, "user=[" + escaped_forged + "] err:")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[::1%eth0\\r\\x1b[2K] user=[a\\tb\\\\c]")) << log.dump();
    EXPECT_TRUE(log.has(LOG2_WARN, "wrong user [\\x7f\\x01]")) << log.dump();
    // No raw control byte but the closing newline.
    for (const auto &l : log.lines()) {
        for (size_t i = 0; i + 1 < l.text.size(); ++i) {
            const auto c = static_cast<unsigned char>(l.text[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << l.text;
        }
    }

    // Matches the timestamp each login-log entry starts with: date, time, then a space.
    const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    const std::string text = jt_test::read_file(path);
    // The file must hold exactly these four entries, in this order. Each has tab-separated time,
    // level, escaped user, "login" and text, and only the success is at info level.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            when +
            R"(\twarn\tx\\n2025-01-01 00:00:00 \\tinfo\\tadmin\\tlogin\\tlogin from 1\.2\.3\.4\tlogin\tlogin failed form 10\.0\.0\.9\n)" +
            when + R"(\twarn\ta\\tb\\\\c\tlogin\tlogin failed form ::1%eth0\\r\\x1b\[2K\n)" + when +
            R"(\tinfo\talice\tlogin\tlogin from 10\.0\.0\.7\n)" + when +
            R"(\twarn\t\\x7f\\x01\tlogin\tlogin failed form 10\.0\.0\.8\n)")))
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The login log is created readable and writable by its owner only.
    EXPECT_EQ(jt_test::file_mode(path), 0600);
}

// ---- Short texts under a key text ---------------------------------------------------------

TEST(PwdText, EncipherMatchesPythonAndDeciphersBack) {
    struct Case {
        std::string key, text;
    };
    // Key lengths that python3-cryptography's RC4 takes: 40 to 256 bits.
    const std::vector<Case> cases = {
        {"kkkkk", "hello"},
        {"seven77", "a"},
        {"0123456789abcdef", std::string(1000, 'q')},
        {std::string(32, '\xee'), "pässwörd\x01\x7f"},
        {"tenbytekey", "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases) lines.push_back(python_line("rc4", {c.key, c.text}));
    const auto answers = jt_test::run_python_lines("pwd_peer.py", lines);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.key);
        // The 1000-byte text needs ceil(1000/3)*4 = 1336 Base64 characters plus a NUL, so 2000
        // leaves room.
        std::vector<char> out(2000), back(2000);
        // The result is the Base64 of the RC4 output, and deciphering must return the original
        // bytes, including non-ASCII and control ones.
        ASSERT_EQ(libpwd_enc_str(c.text.c_str(), c.key.c_str(), out.data(), out.size()), 0);
        EXPECT_EQ(std::string(out.data()), answers[i]);
        ASSERT_EQ(libpwd_dec_str(out.data(), c.key.c_str(), back.data(), back.size()), 0);
        EXPECT_EQ(std::string(back.data()), c.text);
    }
}

TEST(PwdText, RefusalsNeverCut) {
    char out[64] = "old";
    // No key: RC4 has no key schedule over zero bytes.
    EXPECT_EQ(libpwd_enc_str("text", "", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    // A null key is refused the same way as an empty one.
    EXPECT_EQ(libpwd_enc_str("text", nullptr, out, sizeof(out)), -1);
    ASSERT_EQ(libpwd_enc_str("text", "key", out, sizeof(out)), 0);
    const std::string b64 = out;  // 4 bytes: 8 characters
    EXPECT_EQ(b64.size(), 8u);
    char back[64] = "old";
    // Deciphering with an empty key is refused and empties the output too.
    EXPECT_EQ(libpwd_dec_str(b64.c_str(), "", back, sizeof(back)), -1);
    EXPECT_STREQ(back, "");
    EXPECT_EQ(libpwd_dec_str(b64.c_str(), nullptr, back, sizeof(back)), -1);

    // A Base64 result that does not fit is refused, not cut.
    char small[9] = "old";
    // "text" needs 8 Base64 characters plus a NUL. A size of 8 is refused and emptied, and 9 gives
    // the full result.
    EXPECT_EQ(libpwd_enc_str("text", "key", small, 8), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(libpwd_enc_str("text", "key", small, 9), 0);
    EXPECT_EQ(std::string(small), b64);

    // The deciphered text needs room for its NUL.
    struct Case {
        const char *name;
        const char *b64;
        size_t size;
        int result;
    };
    // The 4-byte result needs 5 bytes. An empty Base64 text, invalid Base64 and a missing text are
    // each refused even with 64 bytes of room.
    const Case cases[] = {
        {"fits", b64.c_str(), 5, 0},
        {"fills_the_buffer", b64.c_str(), 4, -1},
        {"longer_than_the_buffer", b64.c_str(), 3, -1},
        {"empty_result", "", 64, -1},
        {"invalid_base64", "ab!d", 64, -1},
        {"missing_text", nullptr, 64, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is filled with 'x', not NULs, so strnlen stays within its size. A refusal
        // must put a NUL first.
        std::vector<char> buf(c.size, 'x');
        EXPECT_EQ(libpwd_dec_str(c.b64, "key", buf.data(), buf.size()), c.result);
        EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), buf.size())),
                  c.result == 0 ? "text" : "");
    }
    // An empty text enciphers to the empty text, which does not decipher.
    EXPECT_EQ(libpwd_enc_str("", "key", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

// ---- What freed memory holds --------------------------------------------------------------

// Every block the library frees is scanned for the Base64 part of the stored form, which is
// what is secret.
TEST(PwdFreedMemory, StoredFormsAreWipedBeforeTheirMemoryIsFreed) {
    // The marker drops the stored form's first five characters, leaving its Base64 part. A scan on
    // the shared prefix alone would match the stored form of any password.
    jt_test::AllocScan scan(sha("hunter22").substr(5));
    {
        FakeClock clock;
        libpwd_ptr lib = make_lib(clock);
        ASSERT_NE(lib, nullptr);
        // Three users with the same password give three copies of the stored form to be wiped.
        add_user(lib.get(), "a", "hunter22");
        add_user(lib.get(), "b", "hunter22");
        add_user(lib.get(), "c", "hunter22");
        // The password check and the challenge each handle the stored form too, so any copy they
        // make must also be wiped.
        EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "ip", "a", "hunter22", nullptr), 0);
        char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
        EXPECT_EQ(libpwd_user_get_cert(lib.get(), "ip", "a", cert, sizeof(cert), key, sizeof(key),
                                       nullptr),
                  0);
        EXPECT_EQ(libpwd_user_set_pwd(lib.get(), "b", "other", nullptr), 0);  // replaced
        EXPECT_EQ(libpwd_user_del(lib.get(), "a"), 0);                        // removed
        // "c" goes with the library
    }
    // No block freed by the library, whether on replacement, deletion or teardown, may still hold
    // the marker.
    EXPECT_EQ(scan.freed_with_marker(), 0);
}

}  // namespace
