// The address lockout on a clock the test turns: locks after failures on every login path,
// their end, what clears them, the choice of the address forgotten when the table is full, and
// checks from eight threads.
#include "libpwd/ipchk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_map.h"
#include "liblog/liblog.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_test_util.h"
#include "support/log_capture.h"

namespace {

using jt_test::add_user;
using jt_test::FakeClock;
using jt_test::k_minute_ms;
using jt_test::libpwd_ptr;
using jt_test::make_lib;

const std::string k_wrong = "Wrong user or password";

class LockoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        libpwd_opts opts{};
        opts.login_fail_count = 3;  // lock time 0: 60 minutes
        lib_ = make_lib(clock_, opts);
        ASSERT_NE(lib_, nullptr);
        add_user(lib_.get(), "alice", "secret");
    }
    int pwd(const char *password, const char *ip = "10.0.0.1") {
        msg_[0] = '\0';
        return libpwd_check_user_pwd(lib_.get(), ip, "alice", password, msg_);
    }
    // A challenge login answered with the right key or a wrong one: the result of the first
    // step that refuses, else of the key check.
    int challenge(bool right_key, const char *ip = "10.0.0.1", const char *user = "alice") {
        msg_[0] = '\0';
        char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
        const int r = libpwd_user_get_cert_pwd(lib_.get(), ip, user, "secret", cert, sizeof(cert),
                                               key, sizeof(key), msg_);
        if (r != 0) return r;
        return libpwd_check_key(lib_.get(), ip, user, right_key ? key : "0000", key, msg_);
    }
    FakeClock clock_;
    libpwd_ptr lib_;
    char msg_[LIBPWD_MSG_SIZE] = "";
};

TEST_F(LockoutTest, ThreeFailuresLockTheAddressForAnHour) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pwd("bad"), 1);
        clock_.advance(1000);
    }
    jt_test::LogCapture log;
    // Even the right password is refused now, with just under 60 minutes to wait.
    EXPECT_EQ(pwd("secret"), 2);
    EXPECT_STREQ(msg_, "Login failed 3 times, Please try again in 59.98 minutes");
    EXPECT_TRUE(log.has(LOG2_WARN, "ip=[10.0.0.1] user=[alice] err: Login failed 3 times"))
        << log.dump();
    // The lock is the address's, not the user's.
    EXPECT_EQ(pwd("secret", "10.0.0.2"), 0);
    // A refusal while locked counts no more failures and moves no lock.
    clock_.advance(59 * k_minute_ms);
    EXPECT_EQ(pwd("bad"), 2);
    EXPECT_STREQ(msg_, "Login failed 3 times, Please try again in 0.98 minutes");
}

TEST_F(LockoutTest, SuccessClearsTheCountAndExpiryResetsIt) {
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("secret"), 0);
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("secret"), 0);  // two and two never made three

    for (int i = 0; i < 3; ++i) EXPECT_EQ(pwd("bad"), 1);
    clock_.advance(60 * k_minute_ms - 1);
    EXPECT_EQ(pwd("secret"), 2);
    clock_.advance(1);
    // The lock has run out: the count starts again from nothing.
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("secret"), 0);
}

// The challenge steps look at the lock before anything else: a locked address cannot go on
// guessing through them, and their failures lock like wrong passwords.
TEST_F(LockoutTest, ChallengePathLocksAndIsLocked) {
    EXPECT_EQ(challenge(false), 1);
    EXPECT_EQ(msg_, k_wrong);
    EXPECT_EQ(challenge(false, "10.0.0.1", "nobody"), 1);  // an unknown user counts too
    EXPECT_EQ(challenge(false), 1);
    const std::string lock_msg = "Login failed 3 times, Please try again in 60.00 minutes";
    EXPECT_EQ(challenge(true), 1);
    EXPECT_EQ(msg_, lock_msg);
    EXPECT_EQ(pwd("secret"), 2);

    // Locked by passwords, refused on the challenge path; a key obtained before the lock is
    // refused as well.
    char cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_user_get_cert_pwd(lib_.get(), "10.0.0.5", "alice", "secret", cert,
                                       sizeof(cert), key, sizeof(key), msg_),
              0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pwd("bad", "10.0.0.5"), 1);
    EXPECT_EQ(libpwd_check_key(lib_.get(), "10.0.0.5", "alice", key, key, msg_), 1);
    EXPECT_EQ(msg_, lock_msg);
    char cert2[LIBPWD_CERT_SIZE] = "x";
    EXPECT_EQ(libpwd_user_get_cert(lib_.get(), "10.0.0.5", "alice", cert2, sizeof(cert2), key,
                                   sizeof(key), msg_),
              1);
    EXPECT_EQ(msg_, lock_msg);
    EXPECT_STREQ(cert2, "");

    // A right key clears the count like a right password.
    EXPECT_EQ(challenge(false, "10.0.0.6"), 1);
    EXPECT_EQ(challenge(false, "10.0.0.6"), 1);
    EXPECT_EQ(challenge(true, "10.0.0.6"), 0);
    EXPECT_EQ(challenge(false, "10.0.0.6"), 1);
    EXPECT_EQ(challenge(true, "10.0.0.6"), 0);
}

TEST_F(LockoutTest, ProbeUserCountsNoFailure) {
    for (int i = 0; i < 10; ++i) {
        msg_[0] = '\0';
        EXPECT_EQ(libpwd_check_user_pwd(lib_.get(), "10.0.0.1", ":", "", msg_), 1);
        EXPECT_EQ(msg_, k_wrong);
    }
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("bad"), 1);
    EXPECT_EQ(pwd("secret"), 0);
}

TEST(Lockout, OffWithACountOfZero) {
    jt_test::LogCapture log;
    FakeClock clock;
    libpwd_ptr lib = make_lib(clock);
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(log.has(LOG2_WARN, "login_fail_count=0 stop ipcheck!\n")) << log.dump();
    add_user(lib.get(), "alice", "secret");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "ip", "alice", "bad", nullptr), 1);
    EXPECT_EQ(libpwd_check_user_pwd(lib.get(), "ip", "alice", "secret", nullptr), 0);
    EXPECT_EQ(pl_map_count(lib->hipchk->ips), 0);
}

// ---- The full table -----------------------------------------------------------------------

// Steps on a check with room for a few addresses: "c" a check (which starts tracking a new
// address), "f" a failure, "+" the clock moves on by the step's minutes first.
struct PurgeStep {
    char op;
    const char *ip;
    uint64_t minutes = 0;
};
struct PurgeCase {
    const char *name;
    uint32_t max;
    std::vector<PurgeStep> steps;
    std::set<std::string> kept;
    std::vector<std::string> locked;  // after the steps
};

TEST(Lockout, FullTableForgetsTheLeastUsefulAddress) {
    const auto fails = [](const char *ip, int n, uint64_t minutes = 1) {
        std::vector<PurgeStep> s{{'c', ip, minutes}};
        for (int i = 0; i < n; ++i) s.push_back({'f', ip, 0});
        return s;
    };
    const auto join = [](std::initializer_list<std::vector<PurgeStep>> parts) {
        std::vector<PurgeStep> all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<PurgeCase> cases = {
        {"without_failures_first_even_when_newer",
         3,
         join({fails("a", 1), fails("b", 1), fails("c", 0), fails("d", 0)}),
         {"a", "b", "d"},
         {}},
        {"then_the_oldest_failure",
         3,
         join({fails("a", 1), fails("b", 1), fails("c", 1), {{'f', "a", 5}}, fails("d", 0)}),
         {"a", "c", "d"},
         {}},
        {"oldest_of_those_without_failures",
         3,
         join({fails("a", 0), fails("b", 0), fails("c", 2), fails("d", 0)}),
         {"b", "c", "d"},
         {}},
        // One attacker locks an address, then fills the table with others that fail too:
        // the lock stays.
        {"one_attacker_fills_the_table",
         3,
         join({fails("x", 3), fails("y1", 1), fails("y2", 1), fails("y3", 1), fails("y4", 2),
               fails("y5", 1), fails("y6", 0)}),
         {"x", "y5", "y6"},
         {"x"}},
        {"all_locked_the_lock_ending_first_goes",
         2,
         join({fails("a", 3), fails("b", 3), fails("c", 0)}),
         {"b", "c"},
         {"b"}},
        // A lock that has run out protects nothing: it goes before a running one.
        {"expired_lock_before_running_lock",
         2,
         join({fails("a", 3, 1), fails("b", 3, 30), fails("c", 0, 31)}),
         {"b", "c"},
         {"b"}},
        // An address forgotten between its check and its failure still counts the failure.
        {"failure_of_a_forgotten_address",
         2,
         join({fails("a", 0), fails("b", 1), fails("c", 0), {{'f', "a", 0}}}),
         {"a", "b"},
         {}},
    };
    for (const PurgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        libpwd_opts opts{};
        opts.login_fail_count = 3;
        opts.max_ip_count = c.max;
        ipchk_ctx *check = ipcheck_init(&opts);
        ASSERT_NE(check, nullptr);
        ipcheck_set_clock(check, FakeClock::read, &clock);
        for (const PurgeStep &s : c.steps) {
            clock.advance(s.minutes * k_minute_ms);
            if (s.op == 'c') ipcheck_check(check, s.ip, nullptr);
            if (s.op == 'f') ipcheck_fail(check, s.ip, "u");
            EXPECT_LE(pl_map_count(check->ips), c.max);
        }
        std::set<std::string> kept;
        pl_map_iter it;
        for (int r = pl_map_iter_begin(check->ips, &it, 0); r == 0;
             r = pl_map_iter_next(check->ips, &it))
            kept.insert(static_cast<const char *>(it.key));
        EXPECT_EQ(kept, c.kept);
        for (const std::string &ip : c.locked)
            EXPECT_EQ(ipcheck_check(check, ip.c_str(), nullptr), 2) << ip;
        ipcheck_exit(check);
    }
}

// ---- Threads ------------------------------------------------------------------------------

// Eight threads log in at once by password and by challenge, each from addresses of its own
// and from one they share, while a ninth changes users. With room for every address each own
// address keeps its exact count: three wrong answers lock it, whatever the others do. With a
// table of four the threads keep forgetting each other's addresses; the answers stay answers.
TEST(LockoutThreads, EightThreadsOfChecks) {
    for (const uint32_t max : {0u, 4u}) {
        SCOPED_TRACE(max);
        const bool exact = max == 0;
        FakeClock clock;
        libpwd_opts opts{};
        opts.login_fail_count = 3;
        opts.max_ip_count = max;
        libpwd_ptr lib = make_lib(clock, opts);
        ASSERT_NE(lib, nullptr);
        add_user(lib.get(), "alice", "secret");
        constexpr int k_threads = 8, k_rounds = 30;
        std::atomic<bool> stop{false};
        std::atomic<int> wrong_answers{0};
        std::thread churn([&] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string user = "u" + std::to_string(i % 5);
                libpwd_user_add(lib.get(), user.c_str(), "pw", nullptr, nullptr);
                libpwd_user_set_pwd(lib.get(), "alice", "secret", nullptr);
                libpwd_user_del(lib.get(), user.c_str());
                clock.advance(1);
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                char msg[LIBPWD_MSG_SIZE], cert[LIBPWD_CERT_SIZE], key[LIBPWD_KEY_SIZE];
                const auto expect = [&](int got, int want) {
                    if (got < 0 || got > 2 || (exact && got != want)) ++wrong_answers;
                };
                for (int r = 0; r < k_rounds; ++r) {
                    const std::string own = "10.8." + std::to_string(t) + "." + std::to_string(r);
                    const char *ip = own.c_str();
                    // Two wrong, one right: never locked.
                    for (const char *p : {"bad", "bad", "secret"})
                        expect(libpwd_check_user_pwd(lib.get(), ip, "alice", p, msg),
                               p[0] == 's' ? 0 : 1);
                    // Three wrong keys, then the lock on both paths.
                    for (int i = 0; i < 3; ++i) {
                        const int got =
                            libpwd_user_get_cert_pwd(lib.get(), ip, "alice", "secret", cert,
                                                     sizeof(cert), key, sizeof(key), msg);
                        expect(got, 0);
                        if (got == 0)
                            expect(libpwd_check_key(lib.get(), ip, "alice", "x", key, msg), 1);
                    }
                    expect(libpwd_check_user_pwd(lib.get(), ip, "alice", "secret", msg), 2);
                    // The shared address: any answer is possible.
                    const int shared = libpwd_check_user_pwd(lib.get(), "10.9.9.9", "alice",
                                                             r % 2 ? "secret" : "x", msg);
                    if (shared < 0 || shared > 2) ++wrong_answers;
                }
            });
        }
        for (auto &th : threads) th.join();
        stop = true;
        churn.join();
        EXPECT_EQ(wrong_answers.load(), 0);
        if (!exact) {
            EXPECT_LE(pl_map_count(lib->hipchk->ips), 4);
        }
    }
}

}  // namespace
