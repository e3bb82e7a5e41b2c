// Writes to streams that a stop word can end: whole and in order into pipes and sockets of
// any speed, and ended by the stop while the reader takes nothing. Reads of streams that break.
#include "libpal/os/posix/os_file_std.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/failing_stream.h"
#include "support/file_fixture.h"

namespace {

// The two ends of a pipe or a socket pair, closed at the end; the stop word of the writing end
// is taken back first.
struct Ends {
    int rd = -1, wr = -1;
    explicit Ends(bool pipe_pair) {
        int fds[2];
        const int r = pipe_pair ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        if (r == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Ends() {
        if (wr >= 0) os_stream_set_stop(wr, nullptr);
        close(rd);
        close(wr);
    }
    Ends(const Ends &) = delete;
    Ends &operator=(const Ends &) = delete;
};

// Ends a pipe's reading side without closing its number (the test still owns it): a dup2 of
// /dev/null over it leaves the pipe without a reader.
void shutdown_reader(int fd) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, fd);
    close(null_fd);
}

// Every block size a copy writes (sizes below, at and above a pipe's 64 KiB, some off the page
// grid), into a pipe and a socket whose reader takes small pieces with pauses, so that writes
// meet a full pipe, wait for room, go out in parts and grow the pipe: the reader gets every
// byte in order, and the position counts them.
TEST(StreamWrite, StoppableWritesArriveWholeAndInOrder) {
    const std::string data = jt_test::random_string(6 << 20, 51);
    struct Case {
        bool pipe;
        size_t block;
    };
    const Case cases[] = {{true, 512},    {true, 4096},    {true, 65536}, {true, 65536 + 7},
                          {true, 300001}, {true, 2 << 20}, {false, 4096}, {false, 1 << 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pipe ? "pipe " : "socket ") + std::to_string(c.block));
        Ends e(c.pipe);
        ASSERT_GE(e.wr, 0);
        const size_t total = std::min(data.size(), c.block * 40);
        std::string got;
        std::thread reader([&] {
            char buf[20000];
            for (int i = 0;; ++i) {
                const ssize_t n = read(e.rd, buf, 1000 + i % 19000);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::atomic<uint32_t> stop{0};
        std::atomic<int64_t> pos{0};
        os_stream_set_stop(e.wr, &stop);
        for (size_t at = 0; at < total; at += c.block) {
            const size_t n = std::min(c.block, total - at);
            ASSERT_EQ(os_stream_write(e.wr, pos, data.data() + at, n), static_cast<int64_t>(n));
        }
        EXPECT_EQ(pos.load(), static_cast<int64_t>(total));
        os_stream_set_stop(e.wr, nullptr);
        close(e.wr);
        e.wr = -1;
        reader.join();
        EXPECT_TRUE(got == data.substr(0, total)) << got.size() << " of " << total << " bytes";
    }
}

// A reader that stops taking: the write waits for room, not inside the system's call, so the
// stop word ends it with -1 (EINTR) and the position holds what went out, also in the middle of
// one large write, into a pipe as into a socket. (Were the write to wait in the call, nothing
// but its safety net would end it: the reader closed after 20 s, and the write ending with a
// broken pipe.)
TEST(StreamWrite, AStopEndsAWriteThatWaitsForRoom) {
    const std::string data = jt_test::random_string(8 << 20, 52);
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    struct Case {
        bool pipe;
        size_t block;
    };
    const Case cases[] = {{true, 4096},
                          {true, 65536},
                          {true, size_t{4} << 20},
                          {false, 65536},
                          {false, size_t{4} << 20}};
    for (const auto [pipe_pair, block] : cases) {
        SCOPED_TRACE(std::string(pipe_pair ? "pipe " : "socket ") + std::to_string(block));
        Ends e(pipe_pair);
        ASSERT_GE(e.wr, 0);
        std::atomic<uint32_t> stop{0};
        std::atomic<int64_t> pos{0};
        std::atomic<bool> done{false}, net{false};
        os_stream_set_stop(e.wr, &stop);
        std::thread stopper([&] {
            // Bytes in the pipe that stay as they are: the writer waits. Stop it.
            int queued = 0, last = -1, still = 0;
            for (int i = 0; i < 20000 && !done.load(); ++i) {
                ioctl(e.rd, FIONREAD, &queued);
                still = queued > 0 && queued == last ? still + 1 : 0;
                last = queued;
                if (still == 50) stop.store(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!done.load()) {
                net.store(true);
                shutdown_reader(e.rd);
            }
        });
        int64_t r = 0;
        for (size_t at = 0; r >= 0 && at < data.size(); at += block)
            r = os_stream_write(e.wr, pos, data.data() + at, std::min(block, data.size() - at));
        const int eno = errno;
        done.store(true);
        stopper.join();
        ASSERT_FALSE(net.load()) << "the write waited inside the system's call";
        EXPECT_EQ(r, -1);
        EXPECT_EQ(eno, EINTR);
        EXPECT_EQ(stop.load(), 1u);
        // The bytes counted are those in the pipe.
        fcntl(e.rd, F_SETFL, O_NONBLOCK);
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(e.rd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_GT(got.size(), 0u);
        EXPECT_EQ(static_cast<int64_t>(got.size()), pos.load());
        EXPECT_TRUE(got == data.substr(0, got.size()));
    }
    signal(SIGPIPE, old_pipe);
}

// A read that meets the failure after some bytes gives those bytes, and the next read gives
// the failure: a socket reports a reset once, and a failure not kept would pass for the end
// of the stream after it. A terminal whose other side closed fails every read after its
// bytes; a reset socket ends after its one failure.
TEST(StreamRead, AFailureAfterSomeBytesComesWithTheNextRead) {
    const std::string data = jt_test::random_string(1500, 11);
    struct Case {
        jt_test::FailingStream::Kind kind;
        int eno;
        int64_t third;  // the read after the failure
    };
    const Case cases[] = {{jt_test::FailingStream::kTerminal, EIO, -1},
                          {jt_test::FailingStream::kSocket, ECONNRESET, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eno);
        jt_test::FailingStream in(c.kind, data);
        std::atomic<int64_t> pos{0};
        std::string buf(4096, '\0');
        ASSERT_EQ(os_stream_read(in.fd(), pos, buf.data(), buf.size()), 1500);
        EXPECT_TRUE(buf.substr(0, 1500) == data);
        errno = 0;
        EXPECT_EQ(os_stream_read(in.fd(), pos, buf.data(), buf.size()), -1);
        EXPECT_EQ(errno, c.eno);
        EXPECT_EQ(os_stream_read(in.fd(), pos, buf.data(), buf.size()), c.third);
        EXPECT_EQ(pos.load(), 1500);
    }
}

}  // namespace
