// Event poller over socket pairs: delivery order and flags, one-shot sockets, counting, the
// full list, wake-ups and kills from other threads, and the renewal of a broken wake-up pair.
#include "libpal/os/poller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/os/posix/os_socket.h"
#include "support/log_capture.h"
#include "support/net_peer.h"

namespace {

using jt_test::LogCapture;

// A connected stream pair whose ends are moved to the first free descriptors at or above the
// given numbers (so tests choose the order of descriptors); closed at the end.
struct Pair {
    os_socket s[2] = {nullptr, nullptr};
    explicit Pair(int at0 = 0, int at1 = 0) {
        EXPECT_EQ(os_socket_pair(OS_SOCKET_STREAM, s), 1);
        move(0, at0);
        move(1, at1);
    }
    ~Pair() {
        for (os_socket h : s)
            if (h != nullptr) os_socket_exit(h);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    int fd(int i) const { return os_socket_fd(s[i]); }
    void move(int i, int at) {
        if (at <= 0) return;
        const int d = fcntl(fd(i), F_DUPFD_CLOEXEC, at);
        ASSERT_GE(d, at);
        os_socket_exit(s[i]);
        s[i] = os_socket_from_fd(d);
    }
};

struct PollerDeleter {
    void operator()(os_poller *p) const { os_poller_exit(p); }
};
using PollerPtr = std::unique_ptr<os_poller, PollerDeleter>;

PollerPtr new_poller() {
    PollerPtr p(os_poller_init(nullptr));
    EXPECT_NE(p, nullptr);
    return p;
}

os_poller_object sock(os_socket s) {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, s};
}
os_poller_object sock_fd(int fd) {
    return sock(os_socket_from_fd(fd));
}

struct Event {
    int fd;
    uint64_t flags;
    void *user;
    bool operator==(const Event &) const = default;
};

// Collects the delivered events; the poller's private pointer holds the vector.
void record(os_poller *p, os_poller_object *obj, uint64_t flags, void *user) {
    auto *events = static_cast<std::vector<Event> *>(os_poller_priv(p));
    ASSERT_EQ(obj->type, OS_POLLER_OBJECT_SOCKET);
    events->push_back(Event{os_socket_fd(obj->handle), flags, user});
}

void ignore(os_poller *, os_poller_object *, uint64_t, void *) {}

void put_byte(os_socket s) {
    ASSERT_EQ(os_socket_send(s, "x", 1), 1);
}

// Every descriptor of the poller's items, in list order.
std::vector<int64_t> item_fds(const os_poller *p) {
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < p->listn; ++i) out.push_back(p->list[i].fd);
    return out;
}

TEST(Poller, DeliversReadySocketsInDescriptorOrderWithTheirFlags) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_poller_type(p.get()), OS_POLLER_TYPE_SELECT);

    // Inserted as 9, 3, 7 (scaled up to free descriptors): delivered as 3, 7, 9.
    Pair nine(0, 900), three(0, 300), seven(0, 700);
    int users[3];
    const auto o9 = sock(nine.s[1]), o3 = sock(three.s[1]), o7 = sock(seven.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &o9, OS_POLLER_WRITE, &users[2]), 1);
    ASSERT_EQ(os_poller_insert(p.get(), &o3, OS_POLLER_READ, &users[0]), 1);
    ASSERT_EQ(os_poller_insert(p.get(), &o7, OS_POLLER_READ | OS_POLLER_WRITE, &users[1]), 1);
    EXPECT_EQ(p->count, 4u);  // with the wake-up reader
    EXPECT_EQ(p->max_fd, nine.fd(1));
    const std::vector<int64_t> fds = item_fds(p.get());
    EXPECT_TRUE(std::is_sorted(fds.begin(), fds.end()));

    put_byte(three.s[0]);
    put_byte(seven.s[0]);
    put_byte(nine.s[0]);  // readable, but only writability is asked for
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), 3);
    const std::vector<Event> want = {{three.fd(1), OS_POLLER_READ, &users[0]},
                                     {seven.fd(1), OS_POLLER_READ | OS_POLLER_WRITE, &users[1]},
                                     {nine.fd(1), OS_POLLER_WRITE, &users[2]}};
    EXPECT_EQ(events, want);

    // Level-triggered: the same readiness is delivered again by the next wait.
    events.clear();
    EXPECT_EQ(os_poller_wait(p.get(), record, 1000), 3);
    EXPECT_EQ(events, want);
}

TEST(Poller, PendingSocketErrorIsReportedAndClosedDescriptorsDoNotBreakTheWait) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);

    Pair other;  // made first, so that it cannot take the closed socket's number below
    // A refused connect leaves ECONNREFUSED pending on the socket.
    os_socket c = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    ASSERT_NE(c, nullptr);
    os_ipaddr to{};
    ASSERT_EQ(os_addrinfo_addr("127.0.0.1", &to), 1);
    os_ipaddr_port_set(&to, jt_test::free_tcp_port());
    ASSERT_GE(os_socket_connect(c, &to), 0);
    const auto oc = sock(c);
    ASSERT_EQ(os_poller_insert(p.get(), &oc, OS_POLLER_WRITE, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), record, 5000), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, OS_POLLER_WRITE | OS_POLLER_ERROR);

    // A socket its owner closed without removing it shows as an error event each pass
    // (select would fail the whole wait with EBADF, and a loop around it would spin).
    os_socket_exit(c);
    const auto oo = sock(other.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &oo, OS_POLLER_READ, nullptr), 1);
    put_byte(other.s[0]);
    events.clear();
    EXPECT_EQ(os_poller_wait(p.get(), record, 5000), 2);
    ASSERT_EQ(events.size(), 2u);
    for (const Event &e : events) {
        if (e.fd == other.fd(1))
            EXPECT_EQ(e.flags, OS_POLLER_READ);
        else
            EXPECT_EQ(e.flags, OS_POLLER_WRITE | OS_POLLER_ERROR);
    }
    ASSERT_EQ(os_poller_remove(p.get(), &oc), 1);
}

TEST(Poller, OneShotSocketIsDeliveredOnceAndLeaves) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);
    Pair a;
    const auto o = sock(a.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ | OS_POLLER_ONESHOT, &events), 1);
    EXPECT_EQ(p->count, 2u);
    put_byte(a.s[0]);
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{a.fd(1), OS_POLLER_READ, &events}));
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->listn, 1u);
    // Still readable, but gone from the poller.
    EXPECT_EQ(os_poller_wait(p.get(), record, 50), 0);
    EXPECT_EQ(events.size(), 1u);
}

TEST(Poller, WaitOfZeroReturnsAtOnceAndALimitEndsTheWait) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);
    Pair a;
    const auto o = sock(a.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_WRITE, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), record, 0), 0);  // ready, but ms 0 does not look
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(os_poller_modify(p.get(), &o, OS_POLLER_READ, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), record, 30), 0);
    EXPECT_TRUE(events.empty());
}

// Counting: the count always equals the list's length, whatever the order of calls.
TEST(Poller, CountFollowsTheListThroughInsertModifyAndRemove) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    Pair a(0, 200), b(0, 600);
    const auto oa = sock(a.s[1]), ob = sock(b.s[1]), absent = sock(a.s[0]);
    const uint32_t base = p->count;
    ASSERT_EQ(base, 1u);  // the wake-up reader

    struct Step {
        const char *what;
        int (*call)(os_poller *, const os_poller_object *, void *);
        const os_poller_object *obj;
        int result;
        uint32_t count;
    };
    const auto insert = [](os_poller *q, const os_poller_object *o, void *u) {
        return os_poller_insert(q, o, OS_POLLER_READ, u);
    };
    const auto modify = [](os_poller *q, const os_poller_object *o, void *u) {
        return os_poller_modify(q, o, OS_POLLER_WRITE, u);
    };
    const auto remove = [](os_poller *q, const os_poller_object *o, void *) {
        return os_poller_remove(q, o);
    };
    int user = 0;
    const Step steps[] = {
        {"modify of an absent socket adds it", modify, &ob, 1, base + 1},
        {"insert of another", insert, &oa, 1, base + 2},
        {"second insert updates in place", insert, &oa, 1, base + 2},
        {"modify of a present socket", modify, &oa, 1, base + 2},
        {"remove of an absent socket", remove, &absent, 1, base + 2},
        {"remove", remove, &oa, 1, base + 1},
        {"second remove", remove, &oa, 1, base + 1},
        {"remove of the last", remove, &ob, 1, base},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.call(p.get(), s.obj, &user), s.result) << s.what;
        EXPECT_EQ(p->count, s.count) << s.what;
        EXPECT_EQ(p->listn, p->count) << s.what;
    }

    // modify raised the largest descriptor and set exactly the asked bits.
    ASSERT_EQ(os_poller_modify(p.get(), &ob, OS_POLLER_WRITE, &user), 1);
    EXPECT_EQ(p->max_fd, b.fd(1));
    EXPECT_FALSE(FD_ISSET(b.fd(1), &p->want_read));
    EXPECT_TRUE(FD_ISSET(b.fd(1), &p->want_write));
    // A second insert replaces flags and user: the write bit goes.
    int user2 = 0;
    ASSERT_EQ(os_poller_insert(p.get(), &ob, OS_POLLER_READ, &user2), 1);
    EXPECT_TRUE(FD_ISSET(b.fd(1), &p->want_read));
    EXPECT_FALSE(FD_ISSET(b.fd(1), &p->want_write));
    ASSERT_EQ(p->list[1].fd, b.fd(1));
    EXPECT_EQ(p->list[1].user, &user2);
    EXPECT_EQ(p->list[1].flags, OS_POLLER_READ);
    ASSERT_EQ(os_poller_remove(p.get(), &ob), 1);
    EXPECT_FALSE(FD_ISSET(b.fd(1), &p->want_read));
}

// The wake-up reader is always in, so the list is full only when every descriptor below 1024
// is in: no distinct 1025th insert exists. The items are never waited on here.
TEST(Poller, FullListAndDescriptorsThatDoNotFit) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    const int reader = os_socket_fd(p->pair_r);
    const auto o1500 = sock_fd(1500), onull = sock(nullptr);
    EXPECT_EQ(os_poller_insert(p.get(), &o1500, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_modify(p.get(), &o1500, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p.get(), &o1500), 1);
    EXPECT_EQ(os_poller_insert(p.get(), &onull, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->max_fd, reader);

    for (int fd = 0; fd < 1024; ++fd) {
        if (fd == reader) continue;
        const auto o = sock_fd(fd);
        ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1) << fd;
    }
    EXPECT_EQ(p->count, 1024u);
    EXPECT_EQ(p->listn, 1024u);
    EXPECT_EQ(p->max_fd, 1023);

    int user = 0;
    const auto o5 = sock_fd(5);
    EXPECT_EQ(os_poller_insert(p.get(), &o5, OS_POLLER_WRITE, &user), 1);
    EXPECT_EQ(os_poller_modify(p.get(), &o5, OS_POLLER_READ, &user), 1);
    EXPECT_EQ(p->count, 1024u);
    EXPECT_EQ(p->list[5].user, &user);
    EXPECT_EQ(os_poller_insert(p.get(), &o1500, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(p->count, 1024u);
    EXPECT_FALSE(FD_ISSET(1023, &p->want_write));

    for (int fd = 0; fd < 1024; ++fd) {
        if (fd == reader) continue;
        const auto o = sock_fd(fd);
        os_poller_remove(p.get(), &o);
    }
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->list[0].fd, reader);
}

// At most 512 events per pass; the rest come with the next pass.
TEST(Poller, MoreReadySocketsThanOnePassHoldsWaitForTheNextPass) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 300; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        for (os_socket s : pairs.back()->s) {
            const auto o = sock(s);
            ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_WRITE, nullptr), 1);
        }
    }
    LogCapture log;
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), 512);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[eventn < pl_arrayn(poller_events)]"), 1) << log.dump();
    // Only the lowest 512 descriptors, in order.
    ASSERT_EQ(events.size(), 512u);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].fd, events[i].fd);
    const int last = events.back().fd;
    for (auto &pair : pairs)
        for (os_socket s : pair->s) {
            const auto o = sock(s);
            if (os_socket_fd(s) <= last) os_poller_remove(p.get(), &o);
        }
    events.clear();
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), 600 - 512);
}

TEST(Poller, CallbackMayChangeThePoller) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    Pair a, b;
    os_poller_object ob = sock(b.s[1]);
    const auto oa = sock(a.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &oa, OS_POLLER_WRITE, &ob), 1);
    // The callback removes its own socket and adds another: the wait holds no lock meanwhile.
    const auto swap = [](os_poller *q, os_poller_object *obj, uint64_t, void *user) {
        EXPECT_EQ(os_poller_remove(q, obj), 1);
        EXPECT_EQ(
            os_poller_insert(q, static_cast<os_poller_object *>(user), OS_POLLER_READ, nullptr), 1);
    };
    EXPECT_EQ(os_poller_wait(p.get(), swap, -1), 1);
    const std::vector<int64_t> fds = item_fds(p.get());
    EXPECT_EQ(fds.size(), 2u);
    EXPECT_NE(std::find(fds.begin(), fds.end(), b.fd(1)), fds.end());
    EXPECT_EQ(std::find(fds.begin(), fds.end(), a.fd(1)), fds.end());
}

TEST(Poller, KillEndsOneWaitAndSpakWakesIt) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    // A kill before the wait is kept for it; the wait after that waits again.
    ASSERT_EQ(os_poller_kill(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), ignore, -1), -1);
    EXPECT_EQ(os_poller_wait(p.get(), ignore, 20), 0);
    // Several wake-ups before a wait write one byte, which that wait takes.
    ASSERT_EQ(os_poller_spak(p.get()), 0);
    ASSERT_EQ(os_poller_spak(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), ignore, -1), 0);
    char byte;
    EXPECT_EQ(os_socket_recv(p->pair_r, &byte, 1), 0);

    // A wake-up in the pass that finds events: their number is the result.
    std::vector<Event> events;
    p->priv = &events;
    Pair a;
    const auto o = sock(a.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_WRITE, nullptr), 1);
    ASSERT_EQ(os_poller_spak(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), 1);
    // A kill ends the wait with -1 whatever else the pass found.
    ASSERT_EQ(os_poller_kill(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), record, -1), -1);
}

TEST(Poller, BrokenWakeReaderRenewsThePair) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    Pair a;
    const auto o = sock(a.s[1]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1);
    // The writing end shut down: the reader reads the end of the stream, and no wake-up could
    // be written into the old pair any more.
    ASSERT_EQ(shutdown(os_socket_fd(p->pair_w), SHUT_WR), 0);
    {
        LogCapture log;
        EXPECT_EQ(os_poller_wait(p.get(), ignore, -1), 0);
        EXPECT_TRUE(log.has(LOG2_ERR, "recv ret=")) << log.dump();
    }
    EXPECT_EQ(p->count, 2u);
    EXPECT_EQ(p->listn, 2u);
    EXPECT_TRUE(FD_ISSET(os_socket_fd(p->pair_r), &p->want_read));
    ASSERT_EQ(os_poller_spak(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), ignore, -1), 0);
    ASSERT_EQ(os_poller_kill(p.get()), 0);
    EXPECT_EQ(os_poller_wait(p.get(), ignore, -1), -1);
}

TEST(Poller, RefusedArgumentsAreLoggedChecks) {
    PollerPtr p = new_poller();
    ASSERT_NE(p, nullptr);
    LogCapture log;
    Pair a;
    const auto o = sock(a.s[1]);
    const os_poller_object proc{OS_POLLER_OBJECT_PROC, a.s[1]};
    EXPECT_EQ(os_poller_insert(nullptr, &o, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_insert(p.get(), nullptr, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[poller && poller->insert && object]"), 2);
    EXPECT_EQ(os_poller_insert(p.get(), &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_modify(p.get(), &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p.get(), &proc), 0);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[object->type != OS_POLLER_OBJECT_PROC]"), 3);
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(os_poller_wait(p.get(), nullptr, 0), -1);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[poller && poller->wait && func]"));
    EXPECT_EQ(os_poller_spak(nullptr), -1);
    EXPECT_EQ(os_poller_kill(nullptr), -1);
    EXPECT_EQ(os_poller_exit(nullptr), -1);

    // The select back end supports read, write and one-shot only.
    EXPECT_EQ(os_poller_support(p.get(), OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT), 1);
    EXPECT_EQ(os_poller_support(p.get(), 0x10), 0);
    EXPECT_EQ(os_poller_support(p.get(), OS_POLLER_ERROR), 0);
    EXPECT_EQ(os_poller_attach(p.get(), &log), 0);
    EXPECT_EQ(os_poller_priv(p.get()), nullptr);
}

// Wake-ups, kills and changes from other threads while one thread waits (run under TSan).
TEST(PollerThreads, SpakKillAndChangesFromOtherThreads) {
    std::vector<Event> events;
    PollerPtr p(os_poller_init(&events));
    ASSERT_NE(p, nullptr);

    // A waiting wait(-1) returns 0 on a wake-up and -1 on a kill from another thread.
    for (int round = 0; round < 20; ++round) {
        std::thread t([&] { os_poller_spak(p.get()); });
        EXPECT_EQ(os_poller_wait(p.get(), record, -1), 0);
        t.join();
        std::thread k([&] { os_poller_kill(p.get()); });
        EXPECT_EQ(os_poller_wait(p.get(), record, -1), -1);
        k.join();
    }
    EXPECT_TRUE(events.empty());

    // Four threads insert, modify and remove their own sockets and wake the loop while it
    // runs; the main thread waits until all are done, then kills it.
    std::atomic<int> done{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Pair a;
                const auto o = sock(a.s[1]);
                EXPECT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1);
                EXPECT_EQ(os_poller_modify(p.get(), &o, OS_POLLER_WRITE, nullptr), 1);
                os_poller_spak(p.get());
                EXPECT_EQ(os_poller_remove(p.get(), &o), 1);
            }
            if (++done == 4) {
                killed = true;
                os_poller_kill(p.get());
            }
        });
    }
    int r = 0;
    int passes = 0;
    // A socket closed and its number reused by another thread between the copy of the sets
    // and the walk may show stale readiness, as with any level-triggered wait: only the kinds
    // of flags are certain.
    const auto count_only = [](os_poller *, os_poller_object *, uint64_t flags, void *) {
        EXPECT_EQ(flags & ~(OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ERROR), 0u);
    };
    while ((r = os_poller_wait(p.get(), count_only, -1)) != -1) ++passes;
    for (std::thread &t : workers) t.join();
    EXPECT_TRUE(killed.load());
    EXPECT_GT(passes, 0);
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->listn, 1u);
}

}  // namespace
