// Platform start-up and shutdown, and the host facts they record.
#include "libpal/tframe/pl_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/tframe/app.h"
#include "support/child_check.h"
#include "support/clock_now.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using ::testing::ExitedWithCode;

// Start-up changes the whole process (signal handlers, the logger for good), so each case
// runs in a child.

TEST(PlInitDeathTest, RecordsTheBuildAndTheHost) {
    // The start time is bracketed by clock reads taken before pl_init and after it, so stime must
    // fall in that window, and bid may not be later than stime. The expected host name falls back
    // to "none" when gethostname leaves the buffer empty. The SIGPIPE and SIGXFSZ signals must be
    // ignored, and SIGSEGV must go to app_sig_handler. After pl_exit, standard handle 1 reads back
    // as null.
    EXPECT_EXIT(
        {
            const int64_t before = jt_test::now_sec();
            CHILD_CHECK(pl_init() == 0);
            const app_sys_info &s = g_app.sys;
            CHILD_CHECK(strcmp(s.os_name, "linux") == 0);
            CHILD_CHECK(strcmp(s.arch_name, PL_ARCH_NAME) == 0);
            CHILD_CHECK(s.os_id == 2);
            CHILD_CHECK(s.arch_id == PL_ARCH_ID);
            CHILD_CHECK(pl_host_id() == os_mac_get_first());
            CHILD_CHECK(s.sid == os_mac_get_first());
            char host[256] = "";
            gethostname(host, sizeof(host));
            CHILD_CHECK(strcmp(s.hostname, host[0] != '\0' ? host : "none") == 0);
            CHILD_CHECK(s.stime >= before && s.stime <= jt_test::now_sec());
            CHILD_CHECK(s.bid > 0 && s.bid <= s.stime);
            CHILD_CHECK(s.start_mono_ms > 0);
            CHILD_CHECK(s.started.load() == 1);
            struct sigaction pipe_action {};
            sigaction(SIGPIPE, nullptr, &pipe_action);
            CHILD_CHECK(pipe_action.sa_handler == SIG_IGN);
            struct sigaction xfsz_action {};
            sigaction(SIGXFSZ, nullptr, &xfsz_action);
            CHILD_CHECK(xfsz_action.sa_handler == SIG_IGN);
            struct sigaction segv {};
            sigaction(SIGSEGV, nullptr, &segv);
            CHILD_CHECK(segv.sa_handler == app_sig_handler);
            for (int fd = 0; fd < 3; ++fd) CHILD_CHECK(os_file_get_std(fd) != nullptr);
            pl_exit();
            CHILD_CHECK(os_file_get_std(1) == nullptr);
            _exit(0);
        },
        ExitedWithCode(0), "");
}

#if defined(__x86_64__)
// This test is built only for x86_64 targets, where the build's architecture constants must name
// that processor.
TEST(BuildTarget, ThisProcessorIsX64) {
    EXPECT_STREQ(PL_ARCH_NAME, "x86_64");
    EXPECT_EQ(PL_ARCH_ID, 2);
}
#endif

// After the first start-up, stime is overwritten with -5. The second pl_init must still return 0
// and log its "==>" verbose line, so the count reaches 2, but it must leave stime at -5.
TEST(PlInitDeathTest, SecondCallLogsAgainAndChangesNothing) {
    EXPECT_EXIT(
        {
            jt_test::LogCapture log;
            CHILD_CHECK(pl_init() == 0);
            g_app.sys.stime = -5;  // a second start-up would write it again
            CHILD_CHECK(pl_init() == 0);
            CHILD_CHECK(log.count(LOG2_VERB, "==>") == 2);
            CHILD_CHECK(g_app.sys.stime == -5);
            _exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(PlInitDeathTest, ExitWithoutInitDoesNothingAndExitTwiceTearsDownOnce) {
    // An exit before any start-up returns 0 and leaves the logger open, which the death test
    // confirms by matching "alive" on standard error. After one init/exit pair, log2_printf
    // returns -1. A further pl_exit still returns 0 without tearing anything down again.
    EXPECT_EXIT(
        {
            CHILD_CHECK(pl_exit() == 0);
            // The logger is still open.
            CHILD_CHECK(log2_printf(nullptr, LOG2_ERR, "t", nullptr, 0, nullptr, "alive") > 0);
            CHILD_CHECK(pl_init() == 0);
            CHILD_CHECK(pl_exit() == 0);
            CHILD_CHECK(log2_printf(nullptr, LOG2_ERR, "t", nullptr, 0, nullptr, "gone") == -1);
            CHILD_CHECK(pl_exit() == 0);
            _exit(0);
        },
        ExitedWithCode(0), "alive");
}

// Started with its standard descriptors closed (as "jtdd of=img 2>&-" is), the process must
// not open its files under their numbers, or the console's lines would land in them.
TEST(PlInitDeathTest, ClosedStandardDescriptorsAreFilledFirst) {
    // The scratch directory is made in the parent, so the child inherits the path.
    jt_test::ScratchDir dir;
    const std::string path = dir / "image";
    // Descriptors 0 and 2 are closed before start-up, so the newly opened image must get
    // descriptor 3 or higher. A console line must leave the image at size 0, while reads from 0
    // and writes to 2 still fail with EBADF.
    EXPECT_EXIT(
        {
            close(0);
            close(2);
            pl_init();
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 3) _exit(1);
            log2_printf(nullptr, LOG2_ERR, "t", nullptr, 0, nullptr, "console line\n");
            struct stat st {};
            if (fstat(fd, &st) != 0 || st.st_size != 0) _exit(2);
            // Still closed as far as reading the input and writing the error stream go.
            char c;
            if (read(0, &c, 1) != -1 || errno != EBADF) _exit(3);
            if (write(2, "x", 1) != -1 || errno != EBADF) _exit(4);
            // Descriptor 1 was open and stays as it was.
            if (fcntl(1, F_GETFD) == -1) _exit(5);
            _exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(PlInitDeathTest, LogLevelFromTheEnvironment) {
    // With the level set to "err", log2_get_level reports 3. The regex allows one full line ending
    // in "shown error", so the warning must produce no output at all.
    EXPECT_EXIT(
        {
            setenv("JT_LOG_LEVEL", "err", 1);
            pl_init();
            CHILD_CHECK(log2_get_level(nullptr) == 3);
            // The console level follows: a warning reaches no output.
            log2_printf(nullptr, LOG2_WARN, "t", nullptr, 0, nullptr, "hidden warning\n");
            log2_printf(nullptr, LOG2_ERR, "t", nullptr, 0, nullptr, "shown error\n");
            _exit(0);
        },
        ExitedWithCode(0), "^[^\n]*shown error\n[^\n]*$");
    // An unrecognised level keeps whatever level was in force before start-up and prints the
    // complaint shown in the pattern.
    EXPECT_EXIT(
        {
            setenv("JT_LOG_LEVEL", "loud", 1);
            const int level = log2_get_level(nullptr);
            pl_init();
            CHILD_CHECK(log2_get_level(nullptr) == level);
            _exit(0);
        },
        ExitedWithCode(0), "error: invalid level \\[loud\\]");
}

TEST(PlInitDeathTest, SignalsAfterShutdownTouchNoFreedState) {
    // The stored sig_proc would end the child with code 9. The expected code is
    // OS_PANIC_EXIT_SIGNAL instead, so after shutdown the signals take the path that writes
    // "unprocessed" and "now exit!!".
    EXPECT_EXIT(
        {
            g_app.sig_proc.store([](int) -> int { _exit(9); });
            pl_init();
            PL_LOG(LOG2_INFO, "t", "running\n");
            pl_exit();
            raise(SIGUSR1);  // logged through the shut logger: standard error alone
            raise(SIGTERM);  // start-up completed once: the process ends
            _exit(0);
        },
        ExitedWithCode(OS_PANIC_EXIT_SIGNAL), "signo=10 .*unprocessed\n.*now exit!!");
}

TEST(HostName, NoneForEmptyOrPlaceholderNames) {
    char buf[128];
    struct Case {
        const char *node;
        size_t size;
        const char *expect;
    };
    // Placeholder, empty and null node names all give "none". A size of 7 leaves room for 6
    // characters plus the terminator, so "a-very-long-host-name" becomes "a-very".
    const Case cases[] = {
        {"build-host", sizeof(buf), "build-host"},
        {"(none)", sizeof(buf), "none"},
        {"", sizeof(buf), "none"},
        {nullptr, sizeof(buf), "none"},
        {"a-very-long-host-name", 7, "a-very"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(pl_init_detail::host_name_from(c.node, buf, c.size), c.expect)
            << (c.node ? c.node : "null");
    }
    char live[128];
    char host[256] = "";
    gethostname(host, sizeof(host));
    // The live lookup must agree with gethostname, using the same "none" fallback.
    EXPECT_STREQ(os_get_host_name(live, sizeof(live)), host[0] != '\0' ? host : "none");
}

TEST(BootTime, NowMinusUptime) {
    // With the flag false the result is 0. With it true, 1000 and 10 give 1000 − 10 = 990.
    EXPECT_EQ(pl_init_detail::boot_time_from(false, 1000, 10), 0);
    EXPECT_EQ(pl_init_detail::boot_time_from(true, 1000, 10), 990);
    // Against the kernel's own uptime file; a second's rounding either way.
    double uptime = 0;
    FILE *f = fopen("/proc/uptime", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%lf", &uptime), 1);
    fclose(f);
    // The first field of /proc/uptime is seconds since boot; its fraction is cut off here, hence
    // the two-second tolerance.
    const int64_t expect = time(nullptr) - static_cast<int64_t>(uptime);
    EXPECT_NEAR(static_cast<double>(os_get_boot_time()), static_cast<double>(expect), 2.0);
}

TEST(ExitNow, EndsWithoutExitHandlers) {
    // os_exit_now skips atexit handlers, so standard error must be empty.
    EXPECT_EXIT(
        {
            atexit([] { fputs("handler ran\n", stderr); });
            os_exit_now(6);
        },
        ExitedWithCode(6), "^$");
    // pl_exit_process runs the registered handlers before exiting with code 5.
    EXPECT_EXIT(
        {
            atexit([] { fputs("handler ran\n", stderr); });
            pl_exit_process(5);
        },
        ExitedWithCode(5), "handler ran");
}

}  // namespace
