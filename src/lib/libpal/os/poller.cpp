// The event poller's select back end: sorted items, wanted and result sets, the wake-up pair.
//
// The sets and the item list keep the shape of a select poller (1024 descriptors, descriptor
// order), but each pass waits with poll: a socket that its owner closes while the wait blocks
// then shows as invalid on its own instead of failing the whole wait with EBADF.
#include "libpal/os/poller.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr char k_wake_spak = 'p';
constexpr char k_wake_kill = 'k';

int fd_of(const os_poller_object *obj) {
    return os_socket_fd(obj->handle);
}

bool fits(int64_t fd) {
    return fd >= 0 && fd < static_cast<int64_t>(OS_POLLER_MAX);
}

// The first item whose descriptor is not below fd.
os_poller_item *lower_bound(os_poller *p, int64_t fd) {
    return std::lower_bound(p->list, p->list + p->listn, fd,
                            [](const os_poller_item &it, int64_t v) { return it.fd < v; });
}

// Adds or updates an item; the caller holds the lock. 1, or 0 when refused.
int put_locked(os_poller *p, int64_t fd, uint64_t flags, void *user) {
    if (!fits(fd)) return 0;
    if (p->list == nullptr) {
        p->list = static_cast<os_poller_item *>(os_calloc(OS_POLLER_MAX, sizeof(os_poller_item)));
        if (p->list == nullptr) return 0;
    }
    os_poller_item *it = lower_bound(p, fd);
    const bool present = it != p->list + p->listn && it->fd == fd;
    if (!present) {
        // With every descriptor below the limit in, a new one cannot fit the sets anyway; the
        // check keeps the list inside its allocation whatever happens.
        if (p->listn >= OS_POLLER_MAX) return 0;
        std::move_backward(it, p->list + p->listn, p->list + p->listn + 1);
        ++p->listn;
        ++p->count;
        p->max_fd = std::max(p->max_fd, fd);
    }
    *it = os_poller_item{fd, user, flags};
    const int d = static_cast<int>(fd);
    if (flags & OS_POLLER_READ)
        FD_SET(d, &p->want_read);
    else
        FD_CLR(d, &p->want_read);
    if (flags & OS_POLLER_WRITE)
        FD_SET(d, &p->want_write);
    else
        FD_CLR(d, &p->want_write);
    return 1;
}

// Removes an item if present; the caller holds the lock.
void remove_locked(os_poller *p, int64_t fd) {
    if (!fits(fd) || p->list == nullptr) return;
    FD_CLR(static_cast<int>(fd), &p->want_read);
    FD_CLR(static_cast<int>(fd), &p->want_write);
    os_poller_item *it = lower_bound(p, fd);
    if (it == p->list + p->listn || it->fd != fd) return;
    std::move(it + 1, p->list + p->listn, it);
    --p->listn;
    --p->count;
}

void close_pair_locked(os_poller *p) {
    if (p->pair_w != nullptr) os_socket_exit(p->pair_w);
    if (p->pair_r != nullptr) os_socket_exit(p->pair_r);
    p->pair_w = p->pair_r = nullptr;
}

// Makes a new wake-up pair and puts its reading end in for reading; the caller holds the lock.
// 0, or -1 (logged) with no pair.
int make_pair_locked(os_poller *p) {
    os_socket pair[2];
    if (os_socket_pair(OS_SOCKET_STREAM, pair) != 1) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "os_socket_pair error: ");
        return -1;
    }
    p->pair_w = pair[0];
    p->pair_r = pair[1];
    if (put_locked(p, os_socket_fd(p->pair_r), OS_POLLER_READ, nullptr) != 1) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "os_poller_select_insert error: ");
        close_pair_locked(p);
        return -1;
    }
    return 0;
}

// Replaces a broken wake-up pair; the caller holds the lock, so no wake-up writes meanwhile.
int reset_pair_locked(os_poller *p) {
    if (p->pair_r != nullptr) remove_locked(p, os_socket_fd(p->pair_r));
    close_pair_locked(p);
    return make_pair_locked(p);
}

int wake(os_poller *p, char byte) {
    pl_mutex_guard guard(&p->lock);
    if (p->pair_w == nullptr) return -1;
    const long n = os_socket_send(p->pair_w, &byte, 1);
    if (n != 1) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "wake-up byte '%c' not written: ", byte);
        return -1;
    }
    return 0;
}

int select_kill(os_poller *p) {
    return wake(p, k_wake_kill);
}

int select_spak(os_poller *p) {
    // One pending "p" wakes the loop; the wait clears the mark before it reads the byte, so a
    // later spak writes again.
    if (p->woken.exchange(true)) return 0;
    const int r = wake(p, k_wake_spak);
    if (r != 0) p->woken.store(false);
    return r;
}

int select_insert(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user) {
    pl_mutex_guard guard(&p->lock);
    return put_locked(p, fd_of(obj), flags, user);
}

int select_remove(os_poller *p, const os_poller_object *obj) {
    pl_mutex_guard guard(&p->lock);
    remove_locked(p, fd_of(obj));
    return 1;
}

int select_exit(os_poller *p) {
    {
        pl_mutex_guard guard(&p->lock);
        close_pair_locked(p);
    }
    os_free(p->list);
    mutex_destroy(&p->lock);
    p->~os_poller();
    os_free(p);
    return 0;
}

struct poller_event {
    int64_t fd;
    uint64_t flags;
    void *user;
};

// What one pass found, walked under the lock.
struct pass_result {
    uint32_t eventn = 0;
    bool killed = false;
    bool woken = false;
    bool stop = false;  // the pass ends the wait with status at once
    int status = 0;
};

// Reads one wake-up byte; the caller holds the lock.
void read_wake_byte(os_poller *p, pass_result &res) {
    p->woken.store(false);
    char byte = 0;
    const long n = os_socket_recv(p->pair_r, &byte, 1);
    if (n == 0) return;  // nothing there after all
    if (n != 1) {
        // The writing end is gone or the pair failed: without a pair no one could wake or
        // end the loop any more.
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "recv ret=%ld error: ", n);
        res.stop = true;
        res.status = reset_pair_locked(p);
        return;
    }
    if (byte == k_wake_kill)
        res.killed = true;
    else
        res.woken = true;
}

// Walks the items in descriptor order after a wait; the caller holds the lock.
void walk_locked(os_poller *p, const pollfd *fds, int nfds, poller_event *events,
                 pass_result &res) {
    FD_ZERO(&p->ready_read);
    FD_ZERO(&p->ready_write);
    // The bits select would report: an error counts as both. Unlike select, poll reports a
    // hang-up whatever was asked, so it counts as both too: a socket wanted for writing only
    // would otherwise wake every pass without an event. A descriptor closed while still in
    // counts as both as well; its failing SO_ERROR query marks the event with the error flag,
    // so its owner learns of it.
    constexpr short k_both = POLLHUP | POLLERR | POLLNVAL;
    for (int i = 0; i < nfds; ++i) {
        const short re = fds[i].revents;
        if (re & (POLLIN | k_both)) FD_SET(fds[i].fd, &p->ready_read);
        if (re & (POLLOUT | k_both)) FD_SET(fds[i].fd, &p->ready_write);
    }
    const int64_t wake_fd = os_socket_fd(p->pair_r);
    bool overflow_logged = false;
    for (uint32_t i = 0; i < p->listn; ++i) {
        const os_poller_item &it = p->list[i];
        const int d = static_cast<int>(it.fd);
        // Only what is still wanted: the item may have changed since the sets were copied.
        const bool rd = FD_ISSET(d, &p->ready_read) && FD_ISSET(d, &p->want_read);
        const bool wr = FD_ISSET(d, &p->ready_write) && FD_ISSET(d, &p->want_write);
        if (it.fd == wake_fd) {
            if (!rd) continue;
            read_wake_byte(p, res);
            if (res.stop) return;
            if (res.killed) break;
            continue;
        }
        if (!rd && !wr) continue;
        if (res.eventn >= OS_POLLER_MAX_EVENTS) {
            // Left for the next pass; the walk goes on so that a wake-up byte is still read.
            if (!overflow_logged) {
                PL_LOG(LOG2_ERR, "pal", "expr[%s]: chk_assert failed\n",
                       "eventn < pl_arrayn(poller_events)");
                pl_dump_stack();
                overflow_logged = true;
            }
            continue;
        }
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (getsockopt(d, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        uint64_t flags = (rd ? OS_POLLER_READ : 0) | (wr ? OS_POLLER_WRITE : 0);
        if (soerr != 0) flags |= OS_POLLER_ERROR;
        events[res.eventn++] = poller_event{it.fd, flags | (it.flags & OS_POLLER_ONESHOT), it.user};
    }
    // One-shot sockets leave before their event is delivered, in the same hold of the lock,
    // so no other thread's change comes between.
    for (uint32_t i = 0; i < res.eventn; ++i) {
        if (events[i].flags & OS_POLLER_ONESHOT) {
            remove_locked(p, events[i].fd);
            events[i].flags &= ~OS_POLLER_ONESHOT;
        }
    }
}

// Copies the wanted sets into a poll list; the caller holds the lock. The number of entries.
int copy_sets_locked(os_poller *p, pollfd *fds) {
    int n = 0;
    for (uint32_t i = 0; i < p->listn; ++i) {
        const int d = static_cast<int>(p->list[i].fd);
        short ev = 0;
        if (FD_ISSET(d, &p->want_read)) ev |= POLLIN;
        if (FD_ISSET(d, &p->want_write)) ev |= POLLOUT;
        if (ev == 0) continue;
        fds[n++] = pollfd{d, ev, 0};
    }
    return n;
}

int select_wait(os_poller *p, os_poller_cb cb, int ms) {
    const uint64_t start = os_get_mono_ms();
    pollfd fds[OS_POLLER_MAX];
    poller_event events[OS_POLLER_MAX_EVENTS];
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            const uint64_t spent = os_get_mono_ms() - start;
            if (spent >= static_cast<uint64_t>(ms)) return 0;
            timeout = static_cast<int>(static_cast<uint64_t>(ms) - spent);
        }
        int nfds;
        {
            pl_mutex_guard guard(&p->lock);
            // A pair that could not be renewed is tried again: without it the wait could
            // block for ever.
            if (p->pair_r == nullptr && make_pair_locked(p) != 0) return -1;
            PL_ASSERT_TXT(p->list != nullptr, "poller->list!=NULL");
            nfds = copy_sets_locked(p, fds);
        }
        const int r = poll(fds, static_cast<nfds_t>(nfds), timeout);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;

        pass_result res;
        {
            pl_mutex_guard guard(&p->lock);
            walk_locked(p, fds, nfds, events, res);
        }
        if (res.stop) return res.status;
        for (uint32_t i = 0; i < res.eventn; ++i) {
            os_poller_object obj{OS_POLLER_OBJECT_SOCKET,
                                 os_socket_from_fd(static_cast<int>(events[i].fd))};
            cb(p, &obj, events[i].flags, events[i].user);
        }
        if (res.killed) return -1;
        if (res.eventn > 0) return static_cast<int>(res.eventn);
        if (res.woken) return 0;
    }
}

constexpr os_poller_ops k_select_ops = {
    .exit = select_exit,
    .kill = select_kill,
    .spak = select_spak,
    .wait = select_wait,
    .insert = select_insert,
    .remove = select_remove,
    .modify = select_insert,  // insert updates a socket already in, modify adds one that is not
    .attach = nullptr,
};

}  // namespace

os_poller *os_poller_init(void *priv) {
    void *mem = os_malloc0(sizeof(os_poller));
    PL_CHK_ASSERT_TXT(mem != nullptr, "poller", nullptr);
    auto *p = new (mem) os_poller{};
    p->priv = priv;
    p->type = OS_POLLER_TYPE_SELECT;
    p->mask = OS_POLLER_SELECT_MASK;
    p->ops = k_select_ops;
    FD_ZERO(&p->want_read);
    FD_ZERO(&p->want_write);
    FD_ZERO(&p->ready_read);
    FD_ZERO(&p->ready_write);
    mutex_init(&p->lock);
    int r;
    {
        pl_mutex_guard guard(&p->lock);
        r = make_pair_locked(p);
    }
    if (r != 0) {
        select_exit(p);
        return nullptr;
    }
    return p;
}

int os_poller_exit(os_poller *p) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.exit != nullptr, "poller && poller->exit", -1);
    os_poller_kill(p);
    return p->ops.exit(p);
}

int os_poller_kill(os_poller *p) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.kill != nullptr, "poller && poller->kill", -1);
    return p->ops.kill(p);
}

int os_poller_spak(os_poller *p) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.spak != nullptr, "poller && poller->spak", -1);
    return p->ops.spak(p);
}

void *os_poller_priv(const os_poller *p) {
    PL_CHK_ASSERT_TXT(p != nullptr, "poller", nullptr);
    return p->priv;
}

int os_poller_type(const os_poller *p) {
    PL_CHK_ASSERT_TXT(p != nullptr, "poller", -1);
    return p->type;
}

int os_poller_support(const os_poller *p, uint64_t flags) {
    PL_CHK_ASSERT_TXT(p != nullptr, "poller", 0);
    return (flags & ~uint64_t{p->mask}) == 0 ? 1 : 0;
}

int os_poller_insert(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.insert != nullptr && obj != nullptr,
                      "poller && poller->insert && object", 0);
    PL_CHK_ASSERT_TXT(obj->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC",
                      0);
    return p->ops.insert(p, obj, flags, user);
}

int os_poller_remove(os_poller *p, const os_poller_object *obj) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.remove != nullptr && obj != nullptr,
                      "poller && poller->remove && object", 0);
    PL_CHK_ASSERT_TXT(obj->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC",
                      0);
    return p->ops.remove(p, obj);
}

int os_poller_modify(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.modify != nullptr && obj != nullptr,
                      "poller && poller->modify && object", 0);
    PL_CHK_ASSERT_TXT(obj->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC",
                      0);
    return p->ops.modify(p, obj, flags, user);
}

int os_poller_wait(os_poller *p, os_poller_cb cb, int ms) {
    PL_CHK_ASSERT_TXT(p != nullptr && p->ops.wait != nullptr && cb != nullptr,
                      "poller && poller->wait && func", -1);
    return p->ops.wait(p, cb, ms);
}

int os_poller_attach(os_poller *p, void *value) {
    PL_CHK_ASSERT_TXT(p != nullptr, "poller", -1);
    if (p->ops.attach != nullptr) p->ops.attach(p, value);
    return 0;
}
