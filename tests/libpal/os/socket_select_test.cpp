// Readiness waits: ready bits, time-outs, interruption, hang-up, bad descriptors, and
// descriptors above the 1024 that a select set could hold.
#include "libpal/os/socket_select.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/os/posix/os_socket.h"
#include "support/log_capture.h"

namespace {

// A connected stream pair, closed at the end of the test.
struct Pair {
    // The two ends of the pair. A test that closes an end itself sets its slot to null, so the
    // destructor does not close it a second time.
    os_socket s[2] = {nullptr, nullptr};
    // os_socket_pair returns 1 on success. A constructor cannot return early, so a failure is only
    // reported; the destructor skips null slots.
    Pair() { EXPECT_EQ(os_socket_pair(OS_SOCKET_STREAM, s), 1); }
    ~Pair() {
        for (os_socket h : s)
            if (h) os_socket_exit(h);
    }
};

TEST(SocketWait, ReportsOnlyTheAskedBitsThatAreReady) {
    Pair p;
    // A fresh pair holds no data, so a poll with a zero time-out reports no read bit. The write
    // bit is ready because nothing has been sent yet.
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ, 0), 0);
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_WRITE, 0), OS_SOCKET_WRITE);
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ, 20), 0);  // a bounded wait ends

    ASSERT_EQ(os_socket_send(p.s[1], "x", 1), 1);
    // A time-out of -1 waits without limit. The wait returns only once the byte sent from the
    // other end is readable.
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ, -1), OS_SOCKET_READ);
    // When both bits are asked and both are ready, the result is their OR.
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ | OS_SOCKET_WRITE, 0),
              OS_SOCKET_READ | OS_SOCKET_WRITE);
    // The public os_socket_wait gives the same answer as the _impl function here.
    EXPECT_EQ(os_socket_wait(p.s[0], OS_SOCKET_READ, 0), OS_SOCKET_READ);
}

TEST(SocketWait, PeerCloseMakesTheSocketReadableAndTheReceiveReportsTheEnd) {
    Pair p;
    // Closing one end is the hang-up. The slot is cleared so Pair's destructor leaves it alone.
    ASSERT_EQ(os_socket_exit(p.s[1]), 1);
    p.s[1] = nullptr;
    // A hang-up counts as readable, so the waiter wakes and then meets the end of stream in the
    // receive.
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ, -1), OS_SOCKET_READ);
    char c;
    errno = 0;
    EXPECT_EQ(os_socket_recv(p.s[0], &c, 1), OS_SOCKET_EOF);
}

TEST(SocketWait, BadDescriptorsFail) {
    jt_test::LogCapture log;
    // A null handle fails the fd >= 0 check, which logs an error, and the wait returns -1.
    EXPECT_EQ(os_socket_wait_impl(nullptr, OS_SOCKET_READ, 0), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[fd >= 0]: chk_assert failed")) << log.dump();

    Pair p;
    // The raw number is kept so that, once the socket is closed, the wait can be handed a
    // descriptor that is no longer open.
    const int fd = os_socket_fd(p.s[0]);
    ASSERT_EQ(os_socket_exit(p.s[0]), 1);
    p.s[0] = nullptr;
    errno = 0;
    EXPECT_EQ(os_socket_wait_impl(os_socket_from_fd(fd), OS_SOCKET_READ, 0), -1);
    // The wait passes the system's EBADF on to the caller through errno.
    EXPECT_EQ(errno, EBADF);
}

// The handler does nothing; installing it makes SIGALRM interrupt the wait instead of ending the
// process.
void on_alarm(int) {}

TEST(SocketWait, InterruptedWaitReturnsZero) {
    Pair p;
    // Both structures are zero-initialised, so sa_flags is 0 and the mask is empty.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval tv{};
    // A one-shot timer of 50 ms: it_interval stays zero, so it fires only once.
    tv.it_value.tv_usec = 50 * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &tv, nullptr), 0);
    // Nothing is ever sent, so only the signal ends this unbounded wait. An interruption yields 0,
    // the same as a time-out.
    EXPECT_EQ(os_socket_wait_impl(p.s[0], OS_SOCKET_READ, -1), 0);
    // Restores the previous SIGALRM handler; the timer has already fired and does not rearm.
    sigaction(SIGALRM, &old, nullptr);
}

// Raises the soft limit on open files for the test and restores it after.
class HighDescriptor : public ::testing::Test {
  protected:
    // 1500 lies above the 1024 descriptors a select set holds.
    static constexpr int kFd = 1500;

    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        // setrlimit can raise the soft limit only up to the hard limit, so the hard limit must
        // exceed kFd.
        ASSERT_GT(saved_.rlim_max, rlim_t{kFd}) << "the hard limit on open files is too low";
        rlimit raised = saved_;
        // Descriptors run from 0 to the limit minus 1. With a soft limit of 1024, for example, it
        // is raised to 1501 so that 1500 is usable.
        if (raised.rlim_cur <= rlim_t{kFd}) raised.rlim_cur = kFd + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
        // F_GETFD fails on a descriptor that is not open, so this guarantees dup2 below replaces
        // nothing.
        ASSERT_EQ(fcntl(kFd, F_GETFD), -1) << "descriptor already in use";
    }
    void TearDown() override {
        // The high handle is closed before the limit is restored.
        if (high_) os_socket_exit(high_);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

    rlimit saved_{};
    os_socket high_ = nullptr;
};

TEST_F(HighDescriptor, WaitWorksAboveTheSelectSetSize) {
    Pair p;
    // dup2 makes kFd a second descriptor of the same socket. It stays open after Pair closes its
    // own ends and is closed in TearDown.
    ASSERT_EQ(dup2(os_socket_fd(p.s[0]), kFd), kFd);
    high_ = os_socket_from_fd(kFd);

    EXPECT_EQ(os_socket_wait_impl(high_, OS_SOCKET_READ, 0), 0);
    EXPECT_EQ(os_socket_wait_impl(high_, OS_SOCKET_WRITE, 0), OS_SOCKET_WRITE);
    ASSERT_EQ(os_socket_send(p.s[1], "ab", 2), 2);
    EXPECT_EQ(os_socket_wait_impl(high_, OS_SOCKET_READ, -1), OS_SOCKET_READ);
    char buf[2];
    // Both bytes are consumed, so the bounded wait that follows finds nothing to read.
    EXPECT_EQ(os_socket_recv(high_, buf, sizeof(buf)), 2);
    EXPECT_EQ(os_socket_wait_impl(high_, OS_SOCKET_READ, 10), 0);
}

}  // namespace
