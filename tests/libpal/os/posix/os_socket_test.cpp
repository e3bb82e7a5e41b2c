// Sockets over loopback (127.0.0.1, ::1) and unix paths with servers started here:
// creation, connect/accept, I/O results, options, address conversions and resolution.
#include "libpal/os/posix/os_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

// Used as the timeout for waits that should succeed, so a broken socket fails the test after ten
// seconds instead of hanging it.
constexpr int kWaitMs = 10000;  // bounds a wait that must succeed; never reached when it works

// Closes the socket at the end of the scope.
struct Sock {
    // Null means there is nothing to close; a test that closes the socket itself sets this back to
    // null so the destructor does not close it again.
    os_socket s = nullptr;
    Sock() = default;
    explicit Sock(os_socket h) : s(h) {}
    // Copying is deleted so that no two Sock objects close the same handle.
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock() {
        if (s) os_socket_exit(s);
    }
    int fd() const { return os_socket_fd(s); }
};

// Formats the address into a stack buffer of the library's largest text size, and the result is
// copied into a std::string before the buffer leaves scope.
std::string text(const os_ipaddr &a) {
    char buf[OS_IPADDR_CSTR_MAXN];
    return os_ipaddr_cstr(&a, buf, sizeof(buf));
}

// Reads an int-sized socket option; the value stays -1 if getsockopt fails, and the failure
// message names the option number.
int opt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0) << name;
    return v;
}

bool nonblocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Socket creation -----------------------------------------------------------------------

TEST(SocketInit, TypeWordAndFamilyChooseTheSocket) {
    // Each case pairs a type word and family with the domain, socket type and protocol the kernel
    // must report: family 1 is IPv4, 2 is IPv6 and 3 is unix, while the type word's high byte
    // picks stream or datagram and its low byte the protocol.
    struct {
        int type, family;
        int domain, kind, proto;
    } cases[] = {
        {0x101, 2, AF_INET6, SOCK_STREAM, IPPROTO_TCP},
        {0x101, 1, AF_INET, SOCK_STREAM, IPPROTO_TCP},
        {0x202, 1, AF_INET, SOCK_DGRAM, IPPROTO_UDP},
        {0x202, 2, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
        {0x101, 7, AF_INET, SOCK_STREAM, IPPROTO_TCP},  // unknown family: IPv4
        {0x100, 3, AF_UNIX, SOCK_STREAM, 0},
        {0x203, 3, AF_UNIX, SOCK_DGRAM, 0},  // unix ignores the protocol byte
    };
    for (const auto &c : cases) {
        Sock s(os_socket_init(c.type, c.family));
        ASSERT_NE(s.s, nullptr) << std::hex << c.type << " " << c.family;
        // The handle is the descriptor plus one, so descriptor 0 still gives a non-null handle.
        EXPECT_EQ(reinterpret_cast<intptr_t>(s.s), s.fd() + 1);
        // Each socket created here must be non-blocking and close-on-exec.
        EXPECT_TRUE(nonblocking(s.fd()));
        EXPECT_TRUE(fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(opt(s.fd(), SOL_SOCKET, SO_DOMAIN), c.domain);
        EXPECT_EQ(opt(s.fd(), SOL_SOCKET, SO_TYPE), c.kind);
        // Unix cases list protocol 0, which skips the protocol check.
        if (c.proto) {
            EXPECT_EQ(opt(s.fd(), SOL_SOCKET, SO_PROTOCOL), c.proto);
        }
    }
}

// Each bad word must return null and log its failed check; a fresh LogCapture for each case keeps
// one case's message from passing another.
TEST(SocketInit, BadTypeWordsFailWithTheirCheck) {
    struct {
        int type, family;
        const char *check;
    } cases[] = {
        {0, 1, "expr[type]: chk_assert failed"},
        {0x401, 1, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x104, 1, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x100, 1, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x201, 1, "expr[fd >= 0]: chk_assert failed"},  // datagram over TCP
    };
    for (const auto &c : cases) {
        jt_test::LogCapture log;
        EXPECT_EQ(os_socket_init(c.type, c.family), nullptr) << std::hex << c.type;
        EXPECT_TRUE(log.has(LOG2_ERR, c.check)) << log.dump();
    }
}

// Family 9 with this type word aborts instead of returning null, so the call runs in a death test.
TEST(SocketInitDeathTest, IcmpNeedsAKnownFamily) {
    EXPECT_EXIT(os_socket_init(0x303, 9), ::testing::KilledBySignal(SIGABRT), "assert failed");
}

// os_socket_pair returns 1 on success, and its ends pass a 4-byte message for both the stream and
// the datagram type.
TEST(SocketPair, BothEndsNonBlockingAndConnected) {
    for (int type : {OS_SOCKET_STREAM, OS_SOCKET_DGRAM}) {
        os_socket p[2] = {};
        ASSERT_EQ(os_socket_pair(type, p), 1);
        Sock a(p[0]), b(p[1]);
        EXPECT_TRUE(nonblocking(a.fd()));
        EXPECT_TRUE(nonblocking(b.fd()));
        EXPECT_EQ(os_socket_send(a.s, "ping", 4), 4);
        char buf[8];
        EXPECT_EQ(os_socket_recv(b.s, buf, sizeof(buf)), 4);
    }
    // The slots start as non-null values to show that a failed call writes null into both.
    os_socket p[2] = {reinterpret_cast<os_socket>(1), reinterpret_cast<os_socket>(1)};
    EXPECT_EQ(os_socket_pair(0x900, p), 0);
    EXPECT_EQ(p[0], nullptr);
    EXPECT_EQ(p[1], nullptr);
}

// TCP over loopback ---------------------------------------------------------------------

class TcpLoopback : public ::testing::TestWithParam<const char *> {
  protected:
    // An address containing a colon is taken as IPv6 (family 2), any other as IPv4 (family 1).
    int family() const { return strchr(GetParam(), ':') ? 2 : 1; }

    // Listener on the loopback address with a port the system picks.
    void SetUp() override {
        // Binding port 0 lets the system choose one; os_socket_local then reads the chosen address
        // into addr_, which clients connect to.
        listener_.s = os_socket_init(OS_SOCKET_TCP, family());
        ASSERT_NE(listener_.s, nullptr);
        os_socket_reuse_addr_port(listener_.s);
        os_ipaddr a{};
        ASSERT_EQ(os_ipaddr_set(&a, GetParam(), 0, family()), 1);
        ASSERT_EQ(os_socket_bind(listener_.s, &a), 1) << strerror(errno);
        ASSERT_EQ(os_socket_listen(listener_.s, 8), 1);
        ASSERT_EQ(os_socket_local(listener_.s, &addr_), 1);
    }

    // Connects a client and accepts it; peer receives the client's address as accepted.
    void connect(Sock *client, Sock *server, os_ipaddr *peer) {
        client->s = os_socket_init(OS_SOCKET_TCP, family());
        ASSERT_NE(client->s, nullptr);
        // A non-blocking connect returns 1 when it finishes at once and 0 while still in progress;
        // only the second case needs a wait for writability before the connection can be used.
        int r = os_socket_connect(client->s, &addr_);
        ASSERT_GE(r, 0) << strerror(errno);
        if (r == 0) {
            ASSERT_EQ(os_socket_wait(client->s, OS_SOCKET_WRITE, kWaitMs), OS_SOCKET_WRITE);
        }
        // Calling connect again on a connected socket returns 1, not an error.
        EXPECT_EQ(os_socket_connect(client->s, &addr_), 1);  // already connected
        // The listener turns readable once a connection is queued; accepting before that would
        // return null with EAGAIN.
        ASSERT_EQ(os_socket_wait(listener_.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
        server->s = os_socket_accept(listener_.s, peer);
        ASSERT_NE(server->s, nullptr) << strerror(errno);
    }

    Sock listener_;
    os_ipaddr addr_{};
};

// Each TEST_P runs twice, once over IPv4 loopback and once over IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(Loopback, TcpLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(TcpLoopback, ConnectAcceptAndAddresses) {
    EXPECT_EQ(os_ipaddr_family(&addr_), family());
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&addr_));
    EXPECT_NE(os_ipaddr_port(&addr_), 0);
    if (family() == 2) {
        // IPv6 listeners are set to IPv6 only, so they do not accept IPv4-mapped connections.
        EXPECT_EQ(opt(listener_.fd(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    EXPECT_EQ(opt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(opt(listener_.fd(), SOL_SOCKET, SO_REUSEPORT), 1);

    // Nothing pending: no socket, errno says so.
    EXPECT_EQ(os_socket_accept(listener_.s, nullptr), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    Sock client, server;
    os_ipaddr peer{}, client_local{}, server_peer{}, client_peer{};
    connect(&client, &server, &peer);
    ASSERT_EQ(os_socket_local(client.s, &client_local), 1);
    ASSERT_EQ(os_socket_peer(server.s, &server_peer), 1);
    ASSERT_EQ(os_socket_peer(client.s, &client_peer), 1);
    // The accepted peer, the server side's peer and the client's local address must all be the
    // same address and port.
    EXPECT_TRUE(os_ipaddr_is_equal(&peer, &client_local))
        << text(peer) << " " << text(client_local);
    EXPECT_TRUE(os_ipaddr_is_equal(&server_peer, &client_local));
    EXPECT_TRUE(os_ipaddr_is_equal(&client_peer, &addr_));

    EXPECT_TRUE(nonblocking(server.fd()));
    // The accepted socket is non-blocking and has Nagle's algorithm turned off.
    EXPECT_EQ(opt(server.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
}

// recv gives 0 with EAGAIN when it would block, a positive count for data, and OS_SOCKET_EOF once
// the peer has shut down, so no two of these can be confused.
TEST_P(TcpLoopback, WouldBlockDataAndEndOfStreamAreThreeResults) {
    Sock client, server;
    os_ipaddr peer{};
    connect(&client, &server, &peer);

    char buf[16];
    errno = 0;
    EXPECT_EQ(os_socket_recv(server.s, buf, sizeof(buf)), 0);
    EXPECT_EQ(errno, EAGAIN);
    // A wait with zero timeout on an idle socket returns 0, meaning no events.
    EXPECT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, 0), 0);

    EXPECT_EQ(os_socket_send(client.s, "hello", 5), 5);
    ASSERT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    ASSERT_EQ(os_socket_recv(server.s, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    char a[3] = {'a', 'b', 'c'}, b[2] = {'d', 'e'};
    iovec out[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    // The gather send writes 3+2 bytes; the scatter receive fills x with four and puts the fifth
    // in y[0].
    EXPECT_EQ(os_socket_sendv(client.s, out, 2), 5);
    char x[4] = {}, y[8] = {};
    iovec in[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
    ASSERT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    ASSERT_EQ(os_socket_recvv(server.s, in, 2), 5);
    EXPECT_EQ(std::string(x, 4) + y[0], "abcde");

    // A stream socket has no sender address per receive.
    EXPECT_EQ(os_socket_send(client.s, "z", 1), 1);
    ASSERT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    os_ipaddr from{};
    ASSERT_EQ(os_socket_urecv(server.s, &from, buf, sizeof(buf)), 1);
    EXPECT_TRUE(os_ipaddr_is_empty(&from));

    // Zero-length send and receive both return 0, which is not taken as an end of stream.
    EXPECT_EQ(os_socket_send(client.s, "", 0), 0);
    EXPECT_EQ(os_socket_recv(server.s, buf, 0), 0);

    // The peer ends its side: readable, then the end is reported whatever errno holds.
    ASSERT_EQ(os_socket_kill(client.s, 1), 1);
    ASSERT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    for (int eno : {0, EAGAIN, EINTR}) {
        errno = eno;
        // errno is preset to several values to show that the end result does not depend on what
        // errno held before.
        EXPECT_EQ(os_socket_recv(server.s, buf, sizeof(buf)), OS_SOCKET_EOF);
        errno = eno;
        EXPECT_EQ(os_socket_recvv(server.s, in, 2), OS_SOCKET_EOF);
        errno = eno;
        EXPECT_EQ(os_socket_urecv(server.s, nullptr, buf, sizeof(buf)), OS_SOCKET_EOF);
    }
    // The other direction still works.
    EXPECT_EQ(os_socket_send(server.s, "back", 4), 4);
    ASSERT_EQ(os_socket_wait(client.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    EXPECT_EQ(os_socket_recv(client.s, buf, sizeof(buf)), 4);
}

// A socket bound but never listening, then closed, leaves a loopback port with no listener behind
// it, unless something else takes that port in between.
TEST_P(TcpLoopback, ConnectToAClosedPortIsRefused) {
    os_ipaddr closed{};
    {
        Sock probe(os_socket_init(OS_SOCKET_TCP, family()));
        os_ipaddr a{};
        ASSERT_EQ(os_ipaddr_set(&a, GetParam(), 0, family()), 1);
        ASSERT_EQ(os_socket_bind(probe.s, &a), 1);
        ASSERT_EQ(os_socket_local(probe.s, &closed), 1);
    }
    Sock client(os_socket_init(OS_SOCKET_TCP, family()));
    errno = 0;
    const int r = os_socket_connect(client.s, &closed);
    // Refusal can come at once or from the wait after an in-progress connect; either path must
    // leave ECONNREFUSED in errno.
    if (r == 0) {
        EXPECT_EQ(os_socket_wait(client.s, OS_SOCKET_WRITE, kWaitMs), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
}

// A send to a connection the peer has closed fails with an error instead of raising
// SIGPIPE, even where the process has not ignored the signal.
TEST_P(TcpLoopback, SendToAClosedPeerFailsWithoutSigpipe) {
    Sock client, server;
    os_ipaddr peer{};
    connect(&client, &server, &peer);
    // With the server end closed, sends from the client soon run into a reset connection.
    os_socket_exit(server.s);
    server.s = nullptr;
    // Runs in the death-test child with SIGPIPE at its default action, which would kill the
    // process; exit 0 means a send failed with EPIPE or ECONNRESET, 2 another error, and 3 that
    // 1000 sends never failed.
    auto body = [&] {
        signal(SIGPIPE, SIG_DFL);
        char block[4096] = {};
        for (int i = 0; i < 1000; ++i) {
            const long r = os_socket_send(client.s, block, sizeof(block));
            if (r < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 2);
            // A zero return means the send buffer is full, so the loop waits briefly for room
            // before sending again.
            if (r == 0) os_socket_wait(client.s, OS_SOCKET_WRITE, 100);
        }
        _exit(3);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A plain write() has no per-call flag to suppress the signal, so the EPIPE here depends on
// os_socket_init_env having set SIGPIPE to be ignored for the process; without that the child
// would be killed.
TEST(SocketEnv, IgnoringSigpipeTurnsAWriteToAClosedPeerIntoEpipe) {
    auto body = [] {
        signal(SIGPIPE, SIG_DFL);
        os_socket p[2];
        if (!os_socket_pair(OS_SOCKET_STREAM, p) || os_socket_init_env() != 1) _exit(2);
        os_socket_exit(p[1]);
        const ssize_t r = write(os_socket_fd(p[0]), "x", 1);  // write(), which has no flag
        _exit(r < 0 && errno == EPIPE ? 0 : 3);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// UDP over loopback ---------------------------------------------------------------------

class UdpLoopback : public ::testing::TestWithParam<const char *> {
  protected:
    int family() const { return strchr(GetParam(), ':') ? 2 : 1; }

    // Creates a UDP socket bound to the parameter's loopback address on a port the system chooses,
    // and reports that address for peers to send to.
    void bound(Sock *s, os_ipaddr *local) {
        s->s = os_socket_init(OS_SOCKET_UDP, family());
        ASSERT_NE(s->s, nullptr);
        os_ipaddr a{};
        ASSERT_EQ(os_ipaddr_set(&a, GetParam(), 0, family()), 1);
        ASSERT_EQ(os_socket_bind(s->s, &a), 1);
        ASSERT_EQ(os_socket_local(s->s, local), 1);
    }
};

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(UdpLoopback, DatagramsCarryTheSenderAndEmptyOnesAreNotAnEnd) {
    Sock rx, tx;
    os_ipaddr rx_addr{}, tx_addr{}, from{};
    bound(&rx, &rx_addr);
    bound(&tx, &tx_addr);

    char buf[32];
    // With nothing queued the result is 0 with EAGAIN, as it is for streams.
    EXPECT_EQ(os_socket_urecv(rx.s, &from, buf, sizeof(buf)), 0);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(os_socket_usend(tx.s, &rx_addr, "dgram", 5), 5);
    ASSERT_EQ(os_socket_wait(rx.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    ASSERT_EQ(os_socket_urecv(rx.s, &from, buf, sizeof(buf)), 5);
    // The sender address that urecv records matches tx's bound address, port included.
    EXPECT_TRUE(os_ipaddr_is_equal(&from, &tx_addr)) << text(from) << " " << text(tx_addr);

    char h[2] = {'h', 'i'}, t[1] = {'!'};
    iovec out[2] = {{h, 2}, {t, 1}};
    // The 2+1 bytes go out as one datagram; receiving it into a 1-byte and then an 8-byte buffer
    // gives 'h' and "i!".
    EXPECT_EQ(os_socket_usendv(tx.s, &rx_addr, out, 2), 3);
    char a[1], b[8];
    iovec in[2] = {{a, 1}, {b, sizeof(b)}};
    ASSERT_EQ(os_socket_wait(rx.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    os_ipaddr from2{};
    ASSERT_EQ(os_socket_urecvv(rx.s, &from2, in, 2), 3);
    EXPECT_EQ(std::string(a, 1) + std::string(b, 2), "hi!");
    EXPECT_TRUE(os_ipaddr_is_equal(&from2, &tx_addr));

    EXPECT_EQ(os_socket_usend(tx.s, &rx_addr, "", 0), 0);
    ASSERT_EQ(os_socket_wait(rx.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
    EXPECT_EQ(os_socket_recv(rx.s, buf, sizeof(buf)), 0);  // the empty datagram, not an end

    jt_test::LogCapture log;
    os_ipaddr nowhere{};
    // An empty destination is refused with -1 and a logged check, and nothing is sent.
    EXPECT_EQ(os_socket_usend(tx.s, &nowhere, "x", 1), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[!os_ipaddr_is_empty(to)]")) << log.dump();
}

// Unix sockets --------------------------------------------------------------------------

TEST(UnixSocket, PathAndAbstractNames) {
    jt_test::ScratchDir dir;
    const std::string path = dir.file("s.sock");
    // The process id in the name keeps parallel runs apart, since abstract names share one
    // namespace outside the filesystem.
    const std::string abstract = "jt_test_" + std::to_string(getpid());

    // abs 0 binds a filesystem path in the scratch directory and 1 an abstract name; both must
    // come back from os_socket_local with the same flag and name.
    for (int abs : {0, 1}) {
        Sock listener(os_socket_init(OS_SOCKET_STREAM, OS_SOCKET_AF_UNIX));
        os_ipaddr a{};
        ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, abs ? abstract.c_str() : path.c_str(), abs), 1);
        ASSERT_EQ(os_socket_bind(listener.s, &a), 1) << strerror(errno);
        ASSERT_EQ(os_socket_listen(listener.s, 4), 1);
        os_ipaddr local{};
        ASSERT_EQ(os_socket_local(listener.s, &local), 1);
        EXPECT_EQ(os_ipaddr_family(&local), OS_IPADDR_UNIX);
        EXPECT_EQ(local.u.unixaddr.abstract, abs);
        EXPECT_STREQ(local.u.unixaddr.path, abs ? abstract.c_str() : path.c_str());

        Sock client(os_socket_init(OS_SOCKET_STREAM, OS_SOCKET_AF_UNIX));
        // A unix connect may finish at once, so r only has to be free of error before the listener
        // is waited on.
        const int r = os_socket_connect(client.s, &a);
        ASSERT_GE(r, 0) << strerror(errno);
        ASSERT_EQ(os_socket_wait(listener.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
        os_ipaddr peer{};
        Sock server(os_socket_accept(listener.s, &peer));
        ASSERT_NE(server.s, nullptr);
        // A client that never bound has no name, so accept reports a unix address with an empty
        // path.
        EXPECT_EQ(os_ipaddr_family(&peer), OS_IPADDR_UNIX);  // an unnamed client
        EXPECT_STREQ(peer.u.unixaddr.path, "");
        EXPECT_EQ(os_socket_send(client.s, "u", 1), 1);
        ASSERT_EQ(os_socket_wait(server.s, OS_SOCKET_READ, kWaitMs), OS_SOCKET_READ);
        char c;
        EXPECT_EQ(os_socket_recv(server.s, &c, 1), 1);
    }
}

// Address conversions -------------------------------------------------------------------

TEST(SockaddrConvert, Ipv6ScopeOnlyForLinkLocal) {
    // Each case sets a scope id; link-local unicast (fe80::) and link-local multicast (ff02::)
    // keep it through conversion, while global and loopback addresses drop it to 0.
    struct {
        const char *text;
        uint32_t scope_in, scope_out;
    } cases[] = {
        {"fe80::1", 3, 3},
        {"ff02::1", 4, 4},
        {"2001:db8::1", 5, 0},
        {"::1", 6, 0},
    };
    for (const auto &c : cases) {
        os_ipaddr a{};
        ASSERT_EQ(os_ipaddr_set(&a, c.text, 443, 2), 1);
        a.u.ipv6.scope_id = c.scope_in;
        sockaddr_storage ss;
        // 28 is the size of sockaddr_in6, the length the load returns.
        ASSERT_EQ(os_sockaddr_load(&ss, &a), 28);
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        EXPECT_EQ(in6->sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(in6->sin6_port), 443);
        EXPECT_EQ(in6->sin6_scope_id, c.scope_out) << c.text;
        EXPECT_EQ(memcmp(&in6->sin6_addr, a.u.ipv6.addr, 16), 0);

        // Back again, with a scope the system reports for a global address dropped.
        sockaddr_in6 sys = *in6;
        sys.sin6_scope_id = c.scope_in;
        os_ipaddr back{};
        // The save also returns the filled length, and it sets the tag to set plus IPv6.
        ASSERT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr *>(&sys)), 28);
        EXPECT_EQ(back.tag, OS_IPADDR_SET | OS_IPADDR_IPV6);
        EXPECT_EQ(back.port, 443);
        EXPECT_EQ(back.u.ipv6.scope_id, c.scope_out) << c.text;
    }

    // "Any" (no address, or ::) loads as all zeros whatever bytes the record holds.
    os_ipaddr any{};
    memset(any.u.ipv6.addr, 0xab, 16);
    // Null text marks the record as "any" of the IPv6 family without clearing the 0xab bytes
    // written above.
    os_ipaddr_ip_cstr_set(&any, nullptr, OS_IPADDR_IPV6);
    any.port = 80;
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &any), 28);
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr));
}

TEST(SockaddrConvert, Ipv4AndUnix) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(8080);
    in.sin_addr.s_addr = htonl(0x7f000001);
    os_ipaddr a{};
    ASSERT_EQ(os_sockaddr_save(&a, reinterpret_cast<const sockaddr *>(&in)), 16);
    EXPECT_EQ(text(a), "127.0.0.1:8080");
    sockaddr_storage ss;
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 16);
    // Loading back reproduces the original bytes exactly, which depends on in having been
    // zero-initialised.
    EXPECT_EQ(memcmp(&ss, &in, sizeof(in)), 0);

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/run/jt.sock");
    os_ipaddr u{};
    // 110 is the size of sockaddr_un here, and save reports the whole structure even for a short
    // path.
    ASSERT_EQ(os_sockaddr_save(&u, reinterpret_cast<const sockaddr *>(&un)), 110);
    EXPECT_EQ(u.tag, OS_IPADDR_SET | OS_IPADDR_UNIX);
    EXPECT_EQ(u.u.unixaddr.abstract, 0);
    EXPECT_STREQ(u.u.unixaddr.path, "/run/jt.sock");

    un.sun_path[0] = '\0';  // abstract: the name follows the NUL
    ASSERT_EQ(os_sockaddr_save(&u, reinterpret_cast<const sockaddr *>(&un)), 110);
    EXPECT_EQ(u.u.unixaddr.abstract, 1);
    // The stored name drops the leading NUL and the abstract flag records it instead; the load
    // puts the NUL back, so the bytes match un again.
    EXPECT_STREQ(u.u.unixaddr.path, "run/jt.sock");
    ASSERT_EQ(os_sockaddr_load(&ss, &u), 110);
    EXPECT_EQ(memcmp(&ss, &un, sizeof(un)), 0);

    // A path that fills the system field without terminator does not fit the record.
    memset(un.sun_path, 'p', sizeof(un.sun_path));
    jt_test::LogCapture log;
    EXPECT_EQ(os_sockaddr_save(&u, reinterpret_cast<const sockaddr *>(&un)), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[n < sizeof(addru->sun_path)]")) << log.dump();

    // Abstract names take at most 106 characters, paths 107.
    log.clear();
    // Of the 110 bytes, 2 hold the family, leaving 108: a path keeps one for its terminator, and
    // an abstract name needs one more for its leading NUL.
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&u, std::string(107, 'a').c_str(), 0));
    EXPECT_EQ(os_sockaddr_load(&ss, &u), 110);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&u, std::string(106, 'a').c_str(), 1));
    EXPECT_EQ(os_sockaddr_load(&ss, &u), 110);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&u, std::string(107, 'a').c_str(), 1));
    // 107 abstract characters plus the leading NUL leave no room for a terminator, so the load
    // returns 0 and logs its check.
    EXPECT_EQ(os_sockaddr_load(&ss, &u), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[n < sizeof(addru->sun_path) - 1]")) << log.dump();
}

// Families other than IPv4, IPv6 and unix abort in both directions rather than returning 0.
TEST(SockaddrConvertDeathTest, UnknownFamiliesAreFatal) {
    sockaddr_storage ss{};
    ss.ss_family = AF_PACKET;
    os_ipaddr a{};
    EXPECT_EXIT(os_sockaddr_save(&a, reinterpret_cast<const sockaddr *>(&ss)),
                ::testing::KilledBySignal(SIGABRT), "expr\\[0\\]: assert failed");
    EXPECT_EXIT(os_sockaddr_load(&ss, &a), ::testing::KilledBySignal(SIGABRT),
                "expr\\[0\\]: assert failed");
}

// Options -------------------------------------------------------------------------------

TEST(SocketCtrl, SetAndGetOptions) {
    // os_socket_ctrl takes a code and one uintptr_t, a value for setters and the address of the
    // result for getters, and returns 1 on success.
    Sock s(os_socket_init(OS_SOCKET_TCP, 1));
    ASSERT_NE(s.s, nullptr);
    uint8_t flag = 9;
    // flag starts at 9, so a getter that writes nothing would be noticed; a new socket reports 0,
    // not blocking.
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&flag)), 1);
    EXPECT_EQ(flag, 0);
    // SET_BLOCK with 1 clears O_NONBLOCK, and with 0 sets it again.
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    EXPECT_FALSE(nonblocking(s.fd()));
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&flag)), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
    EXPECT_TRUE(nonblocking(s.fd()));

    uint64_t size = 0;
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
    EXPECT_EQ(
        os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<uintptr_t>(&size)),
        1);
    EXPECT_EQ(size, static_cast<uint64_t>(opt(s.fd(), SOL_SOCKET, SO_RCVBUF)));
    // The kernel may enlarge the requested size (Linux doubles it), so only a lower bound is
    // checked, and the getter has to match the kernel's value.
    EXPECT_GE(size, 65536u);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 65536), 1);
    EXPECT_EQ(
        os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, reinterpret_cast<uintptr_t>(&size)),
        1);
    EXPECT_EQ(size, static_cast<uint64_t>(opt(s.fd(), SOL_SOCKET, SO_SNDBUF)));

    for (uintptr_t on : {1u, 0u}) {
        EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_NODELAY, on), 1);
        EXPECT_EQ(
            os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<uintptr_t>(&flag)),
            1);
        EXPECT_EQ(flag, on);
    }

    struct {
        unsigned long code;
        int level, name, value;
    } sets[] = {
        {OS_SOCKET_CTRL_SET_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, 1},
        {OS_SOCKET_CTRL_SET_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, 30},
        {OS_SOCKET_CTRL_SET_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, 5},
        {OS_SOCKET_CTRL_SET_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, 3},
        {OS_SOCKET_CTRL_SET_TCP_QUICKACK, IPPROTO_TCP, TCP_QUICKACK, 1},
    };
    // Each setter's value must be what getsockopt reads back at the given level.
    for (const auto &c : sets) {
        EXPECT_EQ(os_socket_ctrl(s.s, c.code, static_cast<uintptr_t>(c.value)), 1) << c.code;
        EXPECT_EQ(opt(s.fd(), c.level, c.name), c.value) << c.code;
    }
}

// The call returns 0 for codes not supported here and for rejected arguments, logging unknown
// codes and null result pointers.
TEST(SocketCtrl, RefusedCodesAndArguments) {
    Sock s(os_socket_init(OS_SOCKET_UDP, 1));
    ASSERT_NE(s.s, nullptr);
    jt_test::LogCapture log;
    // SET_NOSIGPIPE is refused with 0 here.
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_NOSIGPIPE, 1), 0);
    EXPECT_EQ(os_socket_ctrl(s.s, 15, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "unknown socket ctrl: 15\n")) << log.dump();
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[pis_block]")) << log.dump();
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[pbuff_size]")) << log.dump();
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, 0), 0);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[penable]")) << log.dump();

    // Incomplete or out-of-range dotted quads, an IPv6 group and an empty string are all refused
    // for membership.
    const char *bad_groups[] = {"224.0.0", "224.0.0.300", "ff02::1", ""};
    for (const char *g : bad_groups)
        EXPECT_EQ(
            os_socket_ctrl(s.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, reinterpret_cast<uintptr_t>(g)), 0)
            << g;

    // A getter that fails writes 0 into its word.
    Sock u(os_socket_init(OS_SOCKET_STREAM, OS_SOCKET_AF_UNIX));
    uint8_t flag = 7;
    // TCP_NODELAY cannot be read on a unix socket, so the getter fails and writes 0 over the 7.
    EXPECT_EQ(
        os_socket_ctrl(u.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<uintptr_t>(&flag)), 0);
    EXPECT_EQ(flag, 0);
}

// Shutdown and close --------------------------------------------------------------------

TEST(SocketClose, KillAndExitReportFailures) {
    jt_test::LogCapture log;
    Sock unconnected(os_socket_init(OS_SOCKET_TCP, 1));
    // shutdown on an unconnected socket fails with ENOTCONN; kill returns 0 and logs only at the
    // verbose level.
    EXPECT_EQ(os_socket_kill(unconnected.s, 2), 0);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(log.has(LOG2_VERB, "kill: ")) << log.dump();

    // A plain handle is used instead of Sock because it is closed by hand twice; the second close
    // fails with EBADF (errno 9) and logs exactly one error line.
    os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(os_socket_exit(s), 1);
    log.clear();
    EXPECT_EQ(os_socket_exit(s), 0);  // already closed
    EXPECT_EQ(log.count(LOG2_ERR, "failed, errno: 9\n"), 1) << log.dump();

    // A null handle makes recv and send return -1.
    EXPECT_EQ(os_socket_recv(nullptr, nullptr, 1), -1);
    EXPECT_EQ(os_socket_send(nullptr, "x", 1), -1);
    os_ipaddr empty{};
    // An empty address is caught before any system call, giving -1 and a logged check.
    EXPECT_EQ(os_socket_connect(unconnected.s, &empty), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[!os_ipaddr_is_empty(addr)]")) << log.dump();
}

// Name resolution -----------------------------------------------------------------------

TEST(AddrInfo, LiteralsAndLocalNames) {
    // Each case presets the family (0 for any, 1 for IPv4, 2 for IPv6) and the port; resolution
    // fills in the address and keeps the port, and IPv6 text prints fully expanded in brackets.
    struct {
        const char *name;
        int family;
        uint16_t port;
        const char *want;
    } cases[] = {
        {"127.0.0.1", 0, 80, "127.0.0.1:80"},
        {"::1", 0, 443, "[0000:0000:0000:0000:0000:0000:0000:0001]:443"},
        {"::1", 2, 0, "[0000:0000:0000:0000:0000:0000:0000:0001]:0"},
        {"localhost", 1, 22, "127.0.0.1:22"},
    };
    for (const auto &c : cases) {
        os_ipaddr a{};
        os_ipaddr_ip_cstr_set(&a, nullptr, c.family);
        a.port = c.port;
        ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1) << c.name;
        EXPECT_EQ(text(a), c.want);
    }
    os_ipaddr v6only{};
    os_ipaddr_ip_cstr_set(&v6only, nullptr, OS_IPADDR_IPV6);
    // An IPv4 literal cannot satisfy a request for IPv6, so resolution reports 0.
    EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &v6only), 0);  // an IPv4 literal asked as IPv6

    os_ipaddr lo{};
    ASSERT_EQ(os_ipaddr_set(&lo, "127.0.0.1", 0, 1), 1);
    char name[256];
    ASSERT_NE(os_addrinfo_name(&lo, name, sizeof(name)), nullptr);
    EXPECT_STREQ(name, "localhost");
}

}  // namespace
