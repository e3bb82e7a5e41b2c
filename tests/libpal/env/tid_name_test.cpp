// Thread names: registration, display names, the closed table, and the ids.
#include "libpal/env/tid_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

// Copies the calling thread's display name into a 128-byte buffer, ample for the names these tests
// register, and returns it as a string.
std::string display_name() {
    char buf[128];
    return os_thread_name_get(buf, sizeof(buf));
}

// Runs fn on a fresh thread, which starts without a name.
template <typename Fn>
void on_new_thread(Fn fn) {
    // Each test registers on a thread of its own, so a name set there never shows on the gtest
    // main thread or in another test.
    std::thread(fn).join();
}

TEST(ThreadName, UnregisteredThreadShowsItsIdAlone) {
    on_new_thread([] { EXPECT_EQ(display_name(), std::to_string(os_gettid())); });
}

TEST(ThreadName, RegisteredNameCarriesStampAndId) {
    on_new_thread([] {
        const std::string tid = std::to_string(os_gettid());
        ASSERT_EQ(os_thread_name_set("hash_cal"), 0);
        // The pattern is the registered name, an underscore, four lower-case hex digits and the
        // thread id, e.g. hash_cal_1a2b_4321 for thread 4321.
        EXPECT_TRUE(std::regex_match(display_name(), std::regex("hash_cal_[0-9a-f]{4}_" + tid)))
            << display_name();
        // Registering again replaces the name rather than adding one.
        ASSERT_EQ(os_thread_name_set("dd_work"), 0);
        EXPECT_TRUE(std::regex_match(display_name(), std::regex("dd_work_[0-9a-f]{4}_" + tid)))
            << display_name();
        // After deletion the display falls back to the bare thread id, as for an unregistered
        // thread.
        EXPECT_EQ(os_thread_name_del(), 0);
        EXPECT_EQ(display_name(), tid);
        EXPECT_EQ(os_thread_name_del(), 0);  // deleting a missing entry is harmless
    });
}

TEST(ThreadName, EachThreadSeesItsOwnName) {
    std::string a, b;
    // Both threads may run at once; each must read back only its own name.
    std::thread ta([&] {
        os_thread_name_set("alpha");
        a = display_name();
        os_thread_name_del();
    });
    std::thread tb([&] {
        os_thread_name_set("beta");
        b = display_name();
        os_thread_name_del();
    });
    ta.join();
    tb.join();
    // rfind at position 0 is a prefix test: it returns 0 only when a starts with alpha_.
    EXPECT_EQ(a.rfind("alpha_", 0), 0u) << a;
    EXPECT_EQ(b.rfind("beta_", 0), 0u) << b;
}

TEST(ThreadName, OverlongNameIsLoggedAndStoredEmpty) {
    on_new_thread([] {
        const std::string tid = std::to_string(os_gettid());
        jt_test::LogCapture log;
        // 58 characters plus "_xxxx" fill the 63 characters exactly; one more overflows.
        const std::string fits(58, 'n');
        ASSERT_EQ(os_thread_name_set(fits.c_str()), 0);
        // 58 n's plus the underscore make 59 characters; the stamp and id that follow are not
        // checked here.
        EXPECT_EQ(display_name().substr(0, 59), fits + "_");
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        ASSERT_EQ(os_thread_name_set((fits + "n").c_str()), 0);
        // Set still returns 0 for 59 characters, but the stored name is empty and a log line is
        // written, so only the leading underscore and the id remain.
        EXPECT_EQ(display_name(), "_" + tid);
        EXPECT_FALSE(log.lines().empty());
        os_thread_name_del();
    });
}

TEST(ThreadName, SmallBufferIsNeverOverrun) {
    on_new_thread([] {
        os_thread_name_set("worker");
        jt_test::LogCapture log;
        char buf[8];
        // The x fill makes a missing terminator visible, because strnlen would then reach 8.
        memset(buf, 'x', sizeof(buf));
        os_thread_name_get(buf, sizeof(buf));
        // The full name is longer than seven characters, so it must be cut and still end with a
        // NUL inside the buffer.
        EXPECT_LT(strnlen(buf, sizeof(buf)), sizeof(buf));
        os_thread_name_del();
    });
}

// Closing is for good, so it runs in a child process.
TEST(ThreadName, ExitIsIdempotentAndTheClosedTableStaysClosed) {
    // Each _exit code names the step that failed: a second exit is harmless, and once the table is
    // closed, set and init return -1, del still returns 0 and names fall back to the id.
    EXPECT_EXIT(
        {
            if (os_thread_name_init() != 0) _exit(10);
            if (os_thread_name_set("main") != 0) _exit(11);
            os_thread_name_exit();
            os_thread_name_exit();
            const std::string tid = std::to_string(os_gettid());
            if (display_name() != tid) _exit(12);
            if (os_thread_name_set("again") != -1) _exit(13);
            if (display_name() != tid) _exit(14);
            if (os_thread_name_del() != 0) _exit(15);
            if (os_thread_name_init() != -1) _exit(16);
            os_thread_name_exit();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadName, ExitBeforeAnyUseClosesTheTable) {
    // Even with no init before it, exit closes the table, so a later set is refused.
    EXPECT_EXIT(
        {
            os_thread_name_exit();
            if (os_thread_name_set("late") != -1) _exit(10);
            if (display_name() != std::to_string(os_gettid())) _exit(11);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadIds, MainThreadIdIsThePidAndOthersDiffer) {
    EXPECT_EQ(os_getpid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(os_gettid(), os_getpid());  // gtest runs tests on the main thread
    uint32_t other = 0;
    on_new_thread([&] { other = os_gettid(); });
    // A second thread gets its own nonzero id, distinct from the process id.
    EXPECT_NE(other, os_getpid());
    EXPECT_NE(other, 0u);
}

}  // namespace
