// A login library with a clock the test turns, shared by the tests of the library and of its
// address lockout.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "libpal/basic/c_ptr.h"
#include "libpwd/ipchk.h"
#include "libpwd/libpwd.h"

namespace jt_test {

using libpwd_ptr = c_ptr<libpwd_ctx, libpwd_exit>;

struct FakeClock {
    std::atomic<uint64_t> now{1000000};
    static uint64_t read(void *arg) { return static_cast<FakeClock *>(arg)->now.load(); }
    void advance(uint64_t ms) { now += ms; }
};

inline constexpr uint64_t k_minute_ms = 60000;

// A library on the fake clock; opts may set the lockout and the login log.
inline libpwd_ptr make_lib(FakeClock &clock, libpwd_opts opts = {}) {
    libpwd_ptr lib(libpwd_init(&opts));
    if (lib) ipcheck_set_clock(lib->hipchk, FakeClock::read, &clock);
    return lib;
}

inline void add_user(libpwd_ctx *lib, const std::string &user, const std::string &pwd) {
    char msg[LIBPWD_MSG_SIZE] = "";
    ASSERT_EQ(libpwd_user_add(lib, user.c_str(), pwd.c_str(), nullptr, msg), 0) << msg;
}

}  // namespace jt_test
