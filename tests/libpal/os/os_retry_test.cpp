// The EINTR retry: interrupted calls are made again, other failures and results come back.
#include "libpal/os/os_retry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace {

TEST(OsRetry, RepeatsOnlyCallsInterruptedBySignals) {
    struct Case {
        int fail_errno;  // errno of the failing calls
        int failures;    // calls that fail before one succeeds
        long want;       // result seen
        int calls;       // calls made
    };
    const Case cases[] = {
        {EINTR, 0, 7, 1},
        {EINTR, 3, 7, 4},
        {EAGAIN, 1, -1, 1},  // not an interruption: the failure is the answer
        {EBADF, 2, -1, 1},
    };
    for (const Case &c : cases) {
        int calls = 0;
        errno = 0;
        const long r = os_retry_eintr([&]() -> long {
            if (calls++ < c.failures) {
                errno = c.fail_errno;
                return -1;
            }
            return 7;
        });
        EXPECT_EQ(r, c.want) << c.fail_errno << " x" << c.failures;
        EXPECT_EQ(calls, c.calls) << c.fail_errno << " x" << c.failures;
        if (c.want < 0) {
            EXPECT_EQ(errno, c.fail_errno);
        }
    }
    // Results other than -1 come back as they are, whatever errno holds.
    errno = EINTR;
    EXPECT_EQ(os_retry_eintr([] { return -2; }), -2);
}

// A read that signals interrupt (no SA_RESTART) goes on until the data arrives.
TEST(OsRetry, ReadOutlastsSignals) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i) {
            usleep(3000);
            pthread_kill(reader, SIGUSR2);
        }
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    });
    char c = 0;
    int calls = 0;
    const ssize_t n = os_retry_eintr([&] {
        ++calls;
        return read(fds[0], &c, 1);
    });
    writer.join();
    sigaction(SIGUSR2, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 'x');
    EXPECT_GT(calls, 1);  // the signals did interrupt it
}

}  // namespace
