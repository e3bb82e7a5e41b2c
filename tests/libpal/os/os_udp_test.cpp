// The UDP sender (loopback over IPv4 and IPv6, closed ports, names that do not resolve, sends
// that never wait) and the whole-buffer socket loops.
#include "libpal/os/os_udp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "support/peer_run.h"

namespace {

struct Udp {
    os_socket h;
    explicit Udp(os_socket s) : h(s) {}
    ~Udp() { os_udp_close(h); }
};

TEST(OsUdp, LoopbackReceivesTheExactBytes) {
    const std::string bytes("\x00\x01\0\xff bsv\n", 9);
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        jt_test::UdpReceiver r(v6);
        Udp u(os_udp_open(v6 ? "::1" : "127.0.0.1", r.port()));
        ASSERT_NE(u.h, nullptr);
        EXPECT_EQ(os_udp_send(u.h, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
        EXPECT_EQ(os_udp_send(u.h, "second", 6), 6);
        EXPECT_EQ(r.next(), bytes);
        EXPECT_EQ(r.next(), "second");
    }
}

// Nothing listens: the handle is still made (a datagram socket connects without a peer), and
// once the refusal has come back a send reports the lost datagram.
TEST(OsUdp, ClosedPortGivesAHandleWhoseLaterSendFails) {
    const uint16_t port = jt_test::free_udp_port();
    Udp u(os_udp_open("127.0.0.1", port));
    ASSERT_NE(u.h, nullptr);
    long r = 0;
    int eno = 0;
    for (int i = 0; i < 200 && r >= 0; ++i) {
        r = os_udp_send(u.h, "lost", 4);
        eno = errno;
        if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(eno, ECONNREFUSED);
    EXPECT_EQ(os_udp_send(nullptr, "x", 1), -1);
    os_udp_close(nullptr);
}

TEST(OsUdp, NameThatDoesNotResolveIsLoggedAtVerb) {
    jt_test::LogCapture cap;
    // Not a valid host name: refused by the resolver without asking any name server.
    EXPECT_EQ(os_udp_open("bad_host!", 514), nullptr);
    EXPECT_TRUE(cap.has(LOG2_VERB, "failed to resolve name bad_host! port 514 error: "))
        << cap.dump();
}

// A send never waits, even on a blocking socket whose peer reads nothing: the datagram that
// does not fit is lost.
TEST(OsUdp, FullQueueLosesTheDatagramInsteadOfWaiting) {
    os_socket pair[2] = {nullptr, nullptr};
    ASSERT_EQ(os_socket_pair(OS_SOCKET_DGRAM, pair), 1);
    Udp a(pair[0]), b(pair[1]);
    ASSERT_EQ(os_socket_ctrl(a.h, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    const std::string d(1000, 'd');
    long r = 0;
    int eno = 0;
    for (int i = 0; i < 100000 && r >= 0; ++i) {
        r = os_udp_send(a.h, d.data(), d.size());
        eno = errno;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(eno, EAGAIN);
}

// ---- Whole-buffer loops ---------------------------------------------------------------------

struct StreamPair {
    os_socket s[2] = {nullptr, nullptr};
    StreamPair() { EXPECT_EQ(os_socket_pair(OS_SOCKET_STREAM, s), 1); }
    ~StreamPair() { close_end(0), close_end(1); }
    void close_end(int i) {
        if (s[i] != nullptr) os_socket_exit(s[i]);
        s[i] = nullptr;
    }
};

TEST(SocketLoops, RecvAllGathersChunksThatArriveLater) {
    StreamPair p;
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(os_socket_send_all(p.s[1], data.data() + at,
                                           std::min<size_t>(10, data.size() - at)));
        }
    });
    std::string got(data.size(), '\0');
    EXPECT_EQ(os_socket_recv_all(p.s[0], got.data(), got.size()), 1);
    writer.join();
    EXPECT_EQ(got, data);
}

TEST(SocketLoops, RecvAllReturnsZeroWhenThePeerSendsHalfAndCloses) {
    StreamPair p;
    ASSERT_EQ(os_socket_send(p.s[1], "half", 4), 4);
    p.close_end(1);
    char buf[8];
    EXPECT_EQ(os_socket_recv_all(p.s[0], buf, sizeof(buf)), 0);
}

TEST(SocketLoops, LengthZeroSucceedsWithoutTouchingTheSocket) {
    // A descriptor that is not open: any call on it would fail.
    const os_socket bad = os_socket_from_fd(1 << 20);
    char buf[1];
    EXPECT_EQ(os_socket_recv_all(bad, buf, 0), 1);
    EXPECT_EQ(os_socket_send_all(bad, buf, 0), 1);
    EXPECT_EQ(os_socket_recv_all(bad, buf, 1), 0);
}

// More than the socket buffers hold: the sender waits for room while the reader drains.
TEST(SocketLoops, SendAllWaitsForRoomUntilEverythingWent) {
    StreamPair p;
    ASSERT_EQ(os_socket_ctrl(p.s[1], OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 4096), 1);
    const auto random = jt_test::random_bytes(1 << 19, 38);
    const std::string data(random.begin(), random.end());
    std::string got(data.size(), '\0');
    int received = 0;
    std::thread reader([&] { received = os_socket_recv_all(p.s[0], got.data(), got.size()); });
    EXPECT_EQ(os_socket_send_all(p.s[1], data.data(), data.size()), 1);
    reader.join();
    EXPECT_EQ(received, 1);
    EXPECT_EQ(got, data);
}

TEST(SocketLoops, SendAllToAClosedPeerReturnsZero) {
    StreamPair p;
    p.close_end(0);
    const std::string data(1 << 16, 'y');
    EXPECT_EQ(os_socket_send_all(p.s[1], data.data(), data.size()), 0);
}

}  // namespace
