// Socket event engine: time-outs that close their sockets, deletions asked for by owners, worker
// threads and accept callbacks for python3 and socat clients on 127.0.0.1, changes from four
// threads while the loop runs, and the teardown.
#include "libnet/sock_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "libpal/env/clock.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/lbuf.h"
#include "support/alloc_scan.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"
#include "support/net_peer.h"

namespace {

using jt_test::LogCapture;
using jt_test::PeerProcess;
using jt_test::ScratchDir;

// Waits until cond holds, at most timeout_ms; its last answer.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 5000) {
    const auto start = std::chrono::steady_clock::now();
    while (!cond()) {
        if (jt_test::elapsed_ms(start) > timeout_ms) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Open descriptors of this process.
int open_fds() {
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

uint64_t contexts() {
    return lbuf_count(sock_env_get()->events);
}

// A client on 127.0.0.1: connects, sends its text (if any), then collects what it receives
// until the server closes the connection ("closed <bytes>") or wait seconds pass ("open
// <bytes>"), and prints that.
constexpr const char *k_client = R"(
import socket, sys
port, text, wait = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
if text:
    s.sendall(text.encode())
s.settimeout(wait)
got = b""
try:
    while True:
        d = s.recv(4096)
        if not d:
            print("closed " + got.decode(errors="replace"), flush=True)
            break
        got += d
except socket.timeout:
    print("open " + got.decode(errors="replace"), flush=True)
)";

class Client {
  public:
    Client(const ScratchDir &dir, uint16_t port, const std::string &text, int wait_s)
        : log_(dir.file("client" + std::to_string(next_++) + ".log")),
          proc_("python3", {"-c", k_client, std::to_string(port), text, std::to_string(wait_s)},
                log_) {}
    // The client's report once it has ended, or "" when it still runs after timeout_ms.
    std::string report(int timeout_ms = 10000) {
        if (!eventually([&] { return !proc_.running(); }, timeout_ms)) return "";
        std::string out = jt_test::read_file(log_);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    bool running() { return proc_.running(); }

  private:
    static inline int next_ = 0;
    std::string log_;
    PeerProcess proc_;
};

// A listening TCP socket on 127.0.0.1 and a free port; closed at the end of the test (after the
// engine is gone, which never closes it).
struct Listener {
    os_socket s = nullptr;
    uint16_t port = 0;
    Listener() {
        s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
        EXPECT_NE(s, nullptr);
        os_ipaddr addr{};
        EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &addr), 1);
        os_socket_reuse_addr_port(s);
        EXPECT_EQ(os_socket_bind(s, &addr), 1);
        EXPECT_EQ(os_socket_listen(s, 16), 1);
        os_ipaddr local{};
        EXPECT_EQ(os_socket_local(s, &local), 1);
        port = os_ipaddr_port(&local);
    }
    ~Listener() { os_socket_exit(s); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
};

// A connected stream pair, closed at the end.
struct Pair {
    os_socket s[2] = {nullptr, nullptr};
    Pair() { EXPECT_EQ(os_socket_pair(OS_SOCKET_STREAM, s), 1); }
    ~Pair() {
        for (os_socket h : s)
            if (h != nullptr) os_socket_exit(h);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// What the receive procedures below saw; their user callback points at it.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> bytes{0};
    std::atomic<int> ends{0};
    int result = 0;  // what the procedure answers after reading
};

// Reads what is there; answers -1 at the end of the stream, else the Seen's result.
int read_all(os_socket s, uint64_t, void *user) {
    auto *seen = static_cast<Seen *>(user);
    ++seen->calls;
    char buf[256];
    for (;;) {
        const long n = os_socket_recv(s, buf, sizeof(buf));
        if (n > 0) {
            seen->bytes += static_cast<int>(n);
            continue;
        }
        if (n == OS_SOCKET_EOF) {
            ++seen->ends;
            return -1;
        }
        return seen->result;
    }
}

// Accept callback that registers each connection as a data socket read by read_all.
void register_data(os_socket s, const os_ipaddr *, void *user) {
    EXPECT_NE(sock_event_add(s, OS_POLLER_READ, read_all, user), nullptr);
}

void send_byte(os_socket s) {
    ASSERT_EQ(os_socket_send(s, "x", 1), 1);
}

// Stops the engine when the test's state goes: declared after the state that registered
// sockets and callbacks use, it goes first, also when an assertion ends the test early.
struct EngineStop {
    EngineStop() = default;
    ~EngineStop() { sock_env_exit(); }
    EngineStop(const EngineStop &) = delete;
    EngineStop &operator=(const EngineStop &) = delete;
};

class SockEvent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sock_env_init(), 0);
        ASSERT_NE(sock_env_get(), nullptr);
        const sock_event_conf none{};
        ASSERT_EQ(sock_event_set_conf(&none), 0);
    }
    void TearDown() override { sock_env_exit(); }
    ScratchDir dir_;
};

TEST_F(SockEvent, FirstReceiveAndIdleTimeOutsCloseTheirSockets) {
    LogCapture log;
    Listener l;
    Seen seen;
    const EngineStop stop;
    ASSERT_NE(sock_event_add_listen(l.s, "timeouts", register_data, nullptr, &seen), nullptr);
    // A second for the first bytes: the talker's process may be put aside between its connect
    // and its send on a busy machine, and must not be taken for a silent one.
    const sock_event_conf first_only{1000, 0, nullptr, nullptr};
    ASSERT_EQ(sock_event_set_conf(&first_only), 0);
    const int base = open_fds();

    Client silent(dir_, l.port, "", 20);
    Client talker(dir_, l.port, "hi", 20);
    // The silent client's socket goes after a second; the talker's stays, as there is no idle
    // time-out yet.
    EXPECT_EQ(silent.report(), "closed ");
    EXPECT_TRUE(eventually([&] { return seen.bytes == 2; }));
    EXPECT_TRUE(eventually([&] { return open_fds() == base + 1; })) << open_fds() - base;
    EXPECT_EQ(contexts(), 2u);  // the listener and the talker
    EXPECT_EQ(log.count(LOG2_VERB, "first_recv_timeout=1000 kill"), 1) << log.dump();
    EXPECT_TRUE(talker.running());

    const sock_event_conf both{200, 200, nullptr, nullptr};
    ASSERT_EQ(sock_event_set_conf(&both), 0);
    EXPECT_EQ(talker.report(), "closed ");
    EXPECT_TRUE(eventually([&] { return open_fds() == base; })) << open_fds() - base;
    EXPECT_EQ(contexts(), 1u);
    EXPECT_EQ(log.count(LOG2_VERB, "idle_timeout=200 kill"), 1) << log.dump();
    EXPECT_EQ(seen.ends, 0);
}

// A deletion asked for by the owner (a negative receive result, or sock_del_event_proc) happens
// on the next pass and leaves the socket open: it is the owner's.
TEST_F(SockEvent, DeletionsAskedForByTheOwnerLeaveTheSocketOpen) {
    os_poller *poller = sock_env_get()->poller;
    const uint32_t base = poller->count;

    Pair a, b;
    Seen seen_a, seen_b;
    const EngineStop stop;
    seen_a.result = -1;
    sock_event_data_ctx *ca = sock_event_add(a.s[1], OS_POLLER_READ, read_all, &seen_a);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(poller->count, base + 1);
    send_byte(a.s[0]);
    ASSERT_TRUE(eventually([&] { return contexts() == 0; }));
    EXPECT_EQ(poller->count, base);
    EXPECT_EQ(seen_a.calls, 1);
    EXPECT_TRUE(fd_open(os_socket_fd(a.s[1])));
    EXPECT_EQ(os_socket_send(a.s[0], "y", 1), 1);  // the connection still works
    // Gone already: asking again changes nothing.
    {
        LogCapture log;
        EXPECT_EQ(sock_del_event_proc(ca), -1);
        EXPECT_TRUE(log.has(LOG2_DBG, "not registered")) << log.dump();
    }

    sock_event_data_ctx *cb = sock_event_add(b.s[1], OS_POLLER_READ, read_all, &seen_b);
    ASSERT_NE(cb, nullptr);
    send_byte(b.s[0]);
    ASSERT_TRUE(eventually([&] { return seen_b.bytes == 1; }));
    EXPECT_EQ(sock_del_event_proc(cb), 0);
    ASSERT_TRUE(eventually([&] { return contexts() == 0; }));
    EXPECT_EQ(poller->count, base);
    send_byte(b.s[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen_b.bytes, 1);  // no longer read
    EXPECT_TRUE(fd_open(os_socket_fd(b.s[1])));
}

struct Accepted {
    std::mutex lock;
    std::vector<std::string> peers;
};

void note_peer(os_socket s, const os_ipaddr *peer, void *user) {
    auto *acc = static_cast<Accepted *>(user);
    char text[64] = "";
    os_ipaddr_ip_cstr(peer, text, sizeof(text));
    {
        std::lock_guard<std::mutex> guard(acc->lock);
        acc->peers.push_back(std::string(text) + (os_ipaddr_port(peer) != 0 ? ":port" : ":0"));
    }
    sock_close(s);
}

// Answers the first thing the client sends with "<thread name>|<text>", then closes.
void *echo_work(void *arg) {
    auto s = static_cast<os_socket>(arg);
    char name[96];
    os_thread_name_get(name, sizeof(name));
    std::string reply = std::string(name) + "|";
    if (os_socket_wait(s, OS_SOCKET_READ, 5000) > 0) {
        char buf[64];
        const long n = os_socket_recv(s, buf, sizeof(buf));
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
    os_socket_send(s, reply.data(), reply.size());
    sock_close(s);
    return nullptr;
}

TEST_F(SockEvent, ConnectionsGoToWorkThreadsOrTheAcceptCallback) {
    Listener work, cb;
    Accepted acc;
    const EngineStop stop;
    ASSERT_NE(sock_event_add_listen(work.s, "web", nullptr, echo_work, nullptr), nullptr);
    ASSERT_NE(sock_event_add_listen(cb.s, "cb", note_peer, nullptr, &acc), nullptr);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(
            std::make_unique<Client>(dir_, work.port, "ping" + std::to_string(i), 10));
    jt_test::PeerProcess socat1(
        "socat", {"-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + std::to_string(cb.port)});
    jt_test::PeerProcess socat2(
        "socat", {"-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + std::to_string(cb.port)});

    for (int i = 0; i < 3; ++i) {
        const std::string r = clients[i]->report();
        EXPECT_EQ(r.rfind("closed web_work_", 0), 0u) << r;
        EXPECT_NE(r.find("|ping" + std::to_string(i)), std::string::npos) << r;
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(acc.lock);
        return acc.peers.size() == 2;
    }));
    std::lock_guard<std::mutex> guard(acc.lock);
    EXPECT_EQ(acc.peers, (std::vector<std::string>{"127.0.0.1:port", "127.0.0.1:port"}));
}

TEST_F(SockEvent, ConnectionWhoseWorkThreadCannotStartIsClosed) {
    Listener work;
    const EngineStop stop;
    ASSERT_NE(sock_event_add_listen(work.s, "web", nullptr, echo_work, nullptr), nullptr);
    // Allocations fail on the event thread only; every other thread allocates as usual.
    jt_test::AllocScan hooks;
    hooks.only_thread(sock_env_get()->thread->tid);
    hooks.set_fail(true);
    {
        LogCapture log;
        Client refused(dir_, work.port, "ping", 10);
        EXPECT_EQ(refused.report(), "closed ");
        EXPECT_TRUE(log.has(LOG2_ERR, "os_thread_init error: ")) << log.dump();
    }
    hooks.set_fail(false);
    Client served(dir_, work.port, "pong", 10);
    const std::string r = served.report();
    EXPECT_EQ(r.rfind("closed web_work_", 0), 0u) << r;
}

int note_callback(os_socket s, uint64_t events, void *user, void *ctx) {
    auto *got = static_cast<std::vector<uintptr_t> *>(user);
    if (got->empty()) {
        *got = {reinterpret_cast<uintptr_t>(s), events, reinterpret_cast<uintptr_t>(ctx)};
        char c;
        os_socket_recv(s, &c, 1);
    }
    return 0;
}

TEST_F(SockEvent, CallbackSocketGetsItsSocketAndUserData) {
    Pair p;
    std::vector<uintptr_t> got;
    std::atomic<int> passes{0};
    const EngineStop stop;
    sock_event_cb_ctx *ctx = sock_event_add_cb(p.s[1], OS_POLLER_READ, note_callback, &got);
    ASSERT_NE(ctx, nullptr);
    send_byte(p.s[0]);
    // The engine's periodic callback tells when a pass is over.
    const sock_event_conf conf{0, 0, [](void *u) { ++*static_cast<std::atomic<int> *>(u); },
                               &passes};
    ASSERT_EQ(sock_event_set_conf(&conf), 0);
    const int before = passes;
    ASSERT_TRUE(eventually([&] { return passes > before + 1; }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], reinterpret_cast<uintptr_t>(p.s[1]));
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], reinterpret_cast<uintptr_t>(ctx));
}

TEST_F(SockEvent, RegistrationWithoutAnEngineClosesTheSocket) {
    sock_env_exit();
    Pair p;
    const int fd = os_socket_fd(p.s[1]);
    Seen seen;
    LogCapture log;
    EXPECT_EQ(sock_event_add(p.s[1], OS_POLLER_READ, read_all, &seen), nullptr);
    p.s[1] = nullptr;
    EXPECT_FALSE(fd_open(fd));
    const sock_event_conf none{};
    EXPECT_EQ(sock_event_set_conf(&none), -1);
}

TEST_F(SockEvent, ExitStopsALiveEngineThroughItsStopFlag) {
    Listener l;
    Pair p;
    Seen seen;
    const EngineStop stop;
    ASSERT_NE(sock_event_add_listen(l.s, "live", register_data, nullptr, &seen), nullptr);
    ASSERT_NE(sock_event_add(p.s[1], OS_POLLER_READ, read_all, &seen), nullptr);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_env_exit(), 0);
    // Well inside the second after which the thread would be cancelled.
    EXPECT_LT(jt_test::elapsed_ms(start), 1000);
    EXPECT_EQ(sock_env_get(), nullptr);
    int ends = 0;
    for (const auto &line : log.lines())
        if (line.func == "sock_events_thread" && line.text == "<==\n") ++ends;
    EXPECT_EQ(ends, 1) << log.dump();
    EXPECT_FALSE(log.has(LOG2_ERR, "os_thread_wait_kill_exit")) << log.dump();
    // The sockets stay with their owners.
    EXPECT_TRUE(fd_open(os_socket_fd(p.s[1])));
    EXPECT_TRUE(fd_open(os_socket_fd(l.s)));

    // Without an engine only the two lines.
    log.clear();
    EXPECT_EQ(sock_env_exit(), 0);
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "==>\n");
    EXPECT_EQ(log.lines()[1].text, "<==\n");

    // The network library's teardown stops the engine too.
    ASSERT_EQ(sock_env_init(), 0);
    ASSERT_NE(sock_env_get(), nullptr);
    libnet_exit();
    EXPECT_EQ(sock_env_get(), nullptr);
}

using SockEventDeathTest = SockEvent;

TEST_F(SockEventDeathTest, OnlyDataContextsAreDeleted) {
    // A fresh process: a forked child could inherit a lock the engine's thread held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Listener l;
    Seen seen;
    const EngineStop stop;
    sock_event_listen_ctx *ctx = sock_event_add_listen(l.s, "x", register_data, nullptr, &seen);
    ASSERT_NE(ctx, nullptr);
    EXPECT_DEATH(sock_del_event_proc(reinterpret_cast<sock_event_data_ctx *>(ctx)),
                 "ectx->type == SOCKET_TYPE_EVENT");
    GTEST_FLAG_SET(death_test_style, "fast");
}

using SockEventThreads = SockEvent;

// Four threads add sockets, feed them, ask for their deletion and change the configuration
// while the loop runs (run under TSan).
TEST_F(SockEventThreads, AddAndMarkFromFourThreadsWhileTheLoopRuns) {
    constexpr int k_threads = 4;
    constexpr int k_rounds = 24;  // even: every thread marks half of its contexts
    std::vector<std::unique_ptr<Pair>> pairs(k_threads * k_rounds);
    std::vector<Seen> seen(k_threads * k_rounds);
    std::atomic<int> passes{0};
    const EngineStop stop;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; ++i) {
                const int k = t * k_rounds + i;
                pairs[k] = std::make_unique<Pair>();
                sock_event_data_ctx *ctx =
                    sock_event_add(pairs[k]->s[1], OS_POLLER_READ, read_all, &seen[k]);
                ASSERT_NE(ctx, nullptr);
                os_socket_send(pairs[k]->s[0], "abc", 3);
                if (i % 2 == 0) {
                    EXPECT_EQ(sock_del_event_proc(ctx), 0);
                }
                const sock_event_conf conf{
                    0, 0, [](void *u) { ++*static_cast<std::atomic<int> *>(u); }, &passes};
                sock_event_set_conf(&conf);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // The unmarked half is read and stays; the marked half goes.
    ASSERT_TRUE(eventually([&] { return contexts() == k_threads * k_rounds / 2; })) << contexts();
    for (int k = 0; k < k_threads * k_rounds; ++k) {
        if ((k % k_rounds) % 2 == 1) {
            EXPECT_TRUE(eventually([&] { return seen[k].bytes == 3; })) << k;
        }
    }
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(sock_env_get()->poller->count, 1u + k_threads * k_rounds / 2);
}

}  // namespace
