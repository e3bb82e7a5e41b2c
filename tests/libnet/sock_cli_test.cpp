// TCP connect against loopback listeners: refused, never answered, stopped, connected; UDP open.
#include "libnet/sock_cli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "libnet/libnet.h"
#include "libpal/comm/verrmsg.h"
#include "support/net_peer.h"

namespace {

using jt_test::ScriptPeer;
using clock_type = std::chrono::steady_clock;
using jt_test::elapsed_ms;

std::unique_ptr<net_open_opts> direct_opts(int32_t timeout_ms, user_stop_hook *hook = nullptr) {
    auto o = std::make_unique<net_open_opts>();
    o->connect_timeout = timeout_ms;
    o->stop_hook = hook;
    return o;
}

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a new
// connect stays in progress for as long as the test waits.
class FullListener {
  public:
    FullListener() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(listen_fd_, 0), 0);
        socklen_t len = sizeof(a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(filler_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    }
    ~FullListener() {
        close(filler_fd_);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    uint16_t port_ = 0;
};

int stop_always(void *, int32_t) {
    return 1;
}

TEST(SockTcpInit, FailuresOfTheConnect) {
    FullListener full;
    const uint16_t closed = jt_test::free_tcp_port();
    struct Case {
        const char *why;
        const char *host;
        uint16_t port;
        int32_t timeout_ms;
        int raise_stop_after_ms;  // -1: never
        bool callback_stops;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"closed port", "127.0.0.1", closed, 20000, -1, false, VERR_NET_CONNECTION_REFUSED,
         "connection refused"},
        {"never answered", "127.0.0.1", full.port(), 1000, -1, false, VERR_TIMEOUT,
         "connection timeout"},
        {"stop word raised while waiting", "127.0.0.1", full.port(), 20000, 100, false,
         VERR_CANCELLED, "connection aborted"},
        {"stop callback", "127.0.0.1", full.port(), 20000, -1, true, VERR_CANCELLED,
         "connection aborted"},
        {"no host", "", 1, 1000, -1, false, VERR_INVALID_PARAMETER, "addrinfo_addr  failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        user_stop_hook hook{};
        if (c.callback_stops) hook.cb = stop_always;
        auto opts = direct_opts(c.timeout_ms, &hook);
        std::thread raiser;
        if (c.raise_stop_after_ms >= 0) {
            raiser = std::thread([&hook, &c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.raise_stop_after_ms));
                hook.stop = 1;
            });
        }
        pl_error err{};
        const auto start = clock_type::now();
        os_socket s = sock_tcp_init(c.host, c.port, opts.get(), &err);
        const long ms = elapsed_ms(start);
        if (raiser.joinable()) raiser.join();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(errp_get_str(&err), c.text);
        if (c.code == VERR_TIMEOUT) {
            EXPECT_GE(ms, c.timeout_ms);
        }
        // A refusal or a stop ends the wait long before the connect time-out.
        if (c.code == VERR_NET_CONNECTION_REFUSED || c.code == VERR_CANCELLED) {
            EXPECT_LT(ms, c.timeout_ms / 2);
        }
        if (s != nullptr) sock_close(s);
    }
}

TEST(SockTcpInit, ConnectsOverBothFamiliesWithItsSocketOptions) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        ScriptPeer peer([](ScriptPeer &p, int fd) { p.write_all(fd, "hi"); }, v6);
        auto opts = direct_opts(5000);
        opts->buf_size = 0x200000;
        pl_error err{};
        os_socket s = sock_tcp_init(v6 ? "::1" : "127.0.0.1", peer.port(), opts.get(), &err);
        ASSERT_NE(s, nullptr) << errp_get_str(&err);
        uint8_t nodelay = 0;
        ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY,
                                   reinterpret_cast<uintptr_t>(&nodelay)));
        EXPECT_EQ(nodelay, 1);
        uint64_t rcv = 0, snd = 0;
        os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<uintptr_t>(&rcv));
        os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, reinterpret_cast<uintptr_t>(&snd));
        // The kernel doubles what it is given and may cap it; it is above its default either way.
        EXPECT_GT(rcv, 0x40000u);
        EXPECT_GT(snd, 0x40000u);
        uint8_t blocking = 1;
        os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&blocking));
        EXPECT_EQ(blocking, 0);
        sock_close(s);
    }
}

TEST(SockTcpInit, BlockingConnectGivesANonBlockingSocket) {
    ScriptPeer peer([](ScriptPeer &, int) {});
    auto opts = direct_opts(5000);
    opts->block_connect = 1;
    pl_error err{};
    os_socket s = sock_tcp_init("127.0.0.1", peer.port(), opts.get(), &err);
    ASSERT_NE(s, nullptr) << errp_get_str(&err);
    uint8_t blocking = 1;
    os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&blocking));
    EXPECT_EQ(blocking, 0);
    sock_close(s);
}

TEST(SockUdpOpen, SendsToTheResolvedAddress) {
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
    pl_error err{};
    os_socket s = sock_udp_open("127.0.0.1", ntohs(a.sin_port), &err);
    ASSERT_NE(s, nullptr) << errp_get_str(&err);
    EXPECT_EQ(sock_send(s, "dgram", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "dgram");
    sock_close(s);
    close(rx);
    EXPECT_EQ(sock_udp_open("", 1, &err), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
}

}  // namespace
