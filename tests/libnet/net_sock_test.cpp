// Socket reads and writes of a channel against loopback peers: short reads, closed peers,
// time-outs, stops, full pipes, and bulk data through socat.
#include "libnet/net_sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/posix/os_socket.h"
#include "support/file_fixture.h"
#include "support/net_peer.h"

namespace {

using jt_test::PeerProcess;
using jt_test::ScriptPeer;
using clock_type = std::chrono::steady_clock;
using jt_test::elapsed_ms;

// A TCP channel connected to 127.0.0.1:port, closed when it goes.
struct Chan {
    explicit Chan(uint16_t port, int32_t read_timeout_ms) : c(std::make_unique<net_chan>()) {
        auto opts = std::make_unique<net_open_opts>();
        opts->connect_timeout = 5000;
        pl_error err{};
        c->handle = sock_tcp_init("127.0.0.1", port, opts.get(), &err);
        EXPECT_NE(c->handle, nullptr) << errp_get_str(&err);
        c->type = NET_TCP_TYPE;
        c->read_timeout = read_timeout_ms;
    }
    ~Chan() { net_close(c.get()); }
    net_chan *operator->() { return c.get(); }
    net_chan *get() { return c.get(); }
    std::unique_ptr<net_chan> c;
};

int stop_always(void *, int32_t) {
    return 1;
}

enum class Stop { none, flag, hook_word, hook_callback };

TEST(NetSockRead, Outcomes) {
    struct Case {
        const char *why;
        ScriptPeer::Handler peer;
        size_t ask;
        int32_t timeout_ms;
        Stop stop;
        long result;
        const char *bytes;  // what the read delivers
        int32_t code;
        bool peer_closed;
    };
    const auto send_and_close = [](ScriptPeer &p, int fd) { p.write_all(fd, "0123456789"); };
    const auto silent = [](ScriptPeer &p, int fd) { p.hold(fd); };
    const Case cases[] = {
        {"peer sends 10 bytes and closes", send_and_close, 100, 5000, Stop::none, 10, "0123456789",
         0, true},
        {"silent peer", silent, 4, 1000, Stop::none, 0, "", VERR_TIMEOUT, false},
        {"some bytes, then silence",
         [](ScriptPeer &p, int fd) {
             p.write_all(fd, "abc");
             p.hold(fd);
         },
         10, 1000, Stop::none, 3, "abc", VERR_TIMEOUT, false},
        {"bytes in pieces",
         [](ScriptPeer &p, int fd) {
             p.write_all(fd, "01234");
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             p.write_all(fd, "56789");
             p.hold(fd);
         },
         10, 5000, Stop::none, 10, "0123456789", 0, false},
        {"stop flag during the wait", silent, 4, 20000, Stop::flag, -1, "", VERR_CANCELLED_BY_USER,
         false},
        {"stop word of the hook", silent, 4, 20000, Stop::hook_word, -1, "", VERR_CANCELLED_BY_USER,
         false},
        {"stop callback of the hook", silent, 4, 20000, Stop::hook_callback, -1, "",
         VERR_CANCELLED_BY_USER, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptPeer peer(c.peer);
        Chan ch(peer.port(), c.timeout_ms);
        user_stop_hook hook{};
        if (c.stop == Stop::hook_callback) hook.cb = stop_always;
        ch->stop_hook = &hook;
        std::thread raiser;
        if (c.stop == Stop::flag || c.stop == Stop::hook_word) {
            raiser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (c.stop == Stop::flag) {
                    ch->stop = 1;
                } else {
                    hook.stop = 1;
                }
            });
        }
        std::string buf(c.ask, '\0');
        errno = 0;
        const auto start = clock_type::now();
        const long n = net_sock_read(ch.get(), buf.data(), buf.size());
        const long ms = elapsed_ms(start);
        const int eno = errno;
        if (raiser.joinable()) raiser.join();
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(ch->err.code, c.code);
        EXPECT_EQ(ch->peer_closed != 0, c.peer_closed);
        EXPECT_EQ(buf.substr(0, n > 0 ? static_cast<size_t>(n) : 0), c.bytes);
        if (c.code == VERR_TIMEOUT) {
            EXPECT_GE(ms, c.timeout_ms);
        }
        if (c.code == VERR_CANCELLED_BY_USER) {
            EXPECT_EQ(eno, verr_2_posix(VERR_CANCELLED_BY_USER));
            EXPECT_LT(ms, c.timeout_ms / 2);
        }
        if (c.peer_closed) {
            // Every later transfer fails at once until the channel is reset.
            EXPECT_EQ(net_sock_read(ch.get(), buf.data(), 1), -1);
            EXPECT_EQ(ch->err.code, VERR_NET_CONNECTION_RESET);
            ch->err.code = 0;
            EXPECT_EQ(net_sock_write(ch.get(), "x", 1), -1);
            EXPECT_EQ(ch->err.code, VERR_NET_CONNECTION_RESET);
            net_reset_flags(ch.get());
            EXPECT_EQ(ch->peer_closed, 0);
        }
    }
}

// Request-reply traffic makes the system put off the ACK of a reply, for the next request to
// carry it. A sender that keeps its next small segment until the last one is acknowledged
// (Nagle's rule, as relaying proxies keep it) then holds the rest of the reply until that
// delayed ACK comes, some 40 ms a reply. So a read that must wait for more first acknowledges
// what it has: when it starts waiting (the first poll of the stop hook) the socket is in the
// mode that acknowledges at once.
TEST(NetSockRead, AReadThatWaitsAcknowledgesAtOnce) {
    constexpr int kExchanges = 4;
    ScriptPeer peer([](ScriptPeer &p, int fd) {
        for (int i = 0; i < kExchanges; ++i) {
            if (p.read_exact(fd, 4).size() != 4) return;
            p.write_all(fd, std::string(100, 'r'));
        }
        // The first part of the last reply; the rest never comes.
        if (p.read_exact(fd, 4).size() != 4) return;
        p.write_all(fd, "0123456789");
        p.hold(fd);
    });
    Chan ch(peer.port(), 300);
    struct Probe {
        int fd = -1;
        std::atomic<bool> armed{false};
        int quickack = -1;  // at the first wait after arming
    };
    static Probe probe;
    probe.fd = os_socket_fd(static_cast<os_socket>(ch->handle));
    probe.armed = false;
    probe.quickack = -1;
    user_stop_hook hook{};
    hook.cb = [](void *, int32_t) {
        if (probe.armed.exchange(false)) {
            int v = -1;
            socklen_t len = sizeof(v);
            getsockopt(probe.fd, IPPROTO_TCP, TCP_QUICKACK, &v, &len);
            probe.quickack = v;
        }
        return 0;
    };
    ch->stop_hook = &hook;
    std::string buf(100, '\0');
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(net_sock_write(ch.get(), "req!", 4), 4);
        ASSERT_EQ(net_sock_read(ch.get(), buf.data(), 100), 100);
    }
    ASSERT_EQ(net_sock_write(ch.get(), "req!", 4), 4);
    probe.armed = true;
    EXPECT_EQ(net_sock_read(ch.get(), buf.data(), 20), 10);
    EXPECT_EQ(probe.quickack, 1);
}

TEST(NetSockWrite, PeerThatStopsReadingEndsWithTheCountSoFar) {
    ScriptPeer peer([](ScriptPeer &p, int fd) { p.hold(fd); });
    Chan ch(peer.port(), 1000);
    std::vector<char> data(64 << 20, 'w');
    const auto start = clock_type::now();
    const long n = net_sock_write(ch.get(), data.data(), data.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<long>(data.size()));
    EXPECT_EQ(ch->err.code, VERR_TIMEOUT);
    EXPECT_GE(elapsed_ms(start), 1000);
}

TEST(NetSockWrite, StopFlagEndsAFullPipe) {
    ScriptPeer peer([](ScriptPeer &p, int fd) { p.hold(fd); });
    Chan ch(peer.port(), 20000);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ch->stop = 1;
    });
    std::vector<char> data(64 << 20, 'w');
    const long n = net_sock_write(ch.get(), data.data(), data.size());
    raiser.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(ch->err.code, VERR_CANCELLED_BY_USER);
}

TEST(NetSockWrite, WritesToAClosedPeerFail) {
    ScriptPeer peer([](ScriptPeer &, int) {});
    Chan ch(peer.port(), 2000);
    while (peer.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<char> data(1 << 16, 'x');
    long n = 0;
    // The first writes may still be taken by the kernel; the peer's reset then fails them.
    for (int i = 0; i < 200 && n >= 0; ++i) {
        n = net_sock_write(ch.get(), data.data(), data.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(ch->err.code == VERR_BROKEN_PIPE ||
                ch->err.code == VERR_NET_CONNECTION_RESET_BY_PEER)
        << ch->err.code;
    EXPECT_EQ(net_write(ch.get(), data.data(), 0), 0);  // a zero length never touches it
}

TEST(NetSock, BulkDataThroughSocatEchoArrivesIntact) {
    const uint16_t port = jt_test::free_tcp_port();
    PeerProcess socat(
        "socat",
        {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay", "PIPE"});
    ASSERT_TRUE(jt_test::wait_tcp_port(port, 5000)) << "socat did not start";
    Chan ch(port, 10000);
    // Random bytes, each chunk a different rotation of one random megabyte.
    const std::string pattern = jt_test::random_string(1 << 20, 7);
    constexpr size_t k_chunk = 256 << 10;
    std::vector<uint8_t> data(64 << 20);
    for (size_t off = 0, rot = 0; off < data.size(); off += k_chunk, rot += 7919) {
        const size_t from = rot % pattern.size();
        const size_t head = std::min(k_chunk, pattern.size() - from);
        memcpy(data.data() + off, pattern.data() + from, head);
        memcpy(data.data() + off + head, pattern.data(), k_chunk - head);
    }
    std::vector<uint8_t> back(data.size());
    for (size_t off = 0; off < data.size(); off += k_chunk) {
        ASSERT_EQ(net_write(ch.get(), data.data() + off, k_chunk), static_cast<long>(k_chunk));
        ASSERT_EQ(net_read(ch.get(), back.data() + off, k_chunk), static_cast<long>(k_chunk))
            << errp_get_str(&ch->err);
    }
    EXPECT_TRUE(data == back);
}

// The standard-stream channel counts what really reached its destination.
TEST(NetStd, WritesReportWhatReachedStandardOutput) {
    jt_test::ScratchDir dir;
    fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);

    const int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 1);
    close(file);
    net_chan ch{};
    ch.type = NET_STD_TYPE;
    const long good = net_sock_write(&ch, "abc", 3);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    const long broken = net_write(&ch, "abc", 3);

    dup2(saved, 1);
    close(saved);
    clearerr(stdout);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(good, 3);
    EXPECT_EQ(jt_test::read_file(dir / "out"), "abc");
    EXPECT_EQ(broken, -1);
}

}  // namespace
