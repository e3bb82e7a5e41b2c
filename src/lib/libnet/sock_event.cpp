// The socket event engine: the "listen" thread, its dispatch, its check pass and its teardown.
#include "libnet/sock_event.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "liblog/liblog.h"
#include "libnet/net_log.h"
#include "libnet/sock_cli.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_assert.h"

namespace {

// Poller option that a poller supporting it gets for every data socket; select has none.
constexpr uint64_t k_poller_option_16 = 0x10;
// Used twice: as the poller's wait per loop, and as the number of 1 ms sleeps sock_env_init allows
// the thread to start (about a second).
constexpr int32_t k_wait_ms = 1000;
// How long poller_event_stop waits for the listen thread to end.
constexpr int64_t k_stop_wait_ms = 1000;

// The one engine of the process. Set and cleared only under g_env_lock, and read without a lock by
// the add and delete calls.
std::atomic<sock_event_engine *> g_sock_event{nullptr};
// Serialises creation and teardown.
std::mutex g_env_lock;

class lbuf_hold {
  public:
    // Holds the lbuf's lock for this object's lifetime, so early returns still unlock.
    explicit lbuf_hold(lbuf *b) : b_(b) { lbuf_lock(b_); }
    ~lbuf_hold() { lbuf_unlock(b_); }
    lbuf_hold(const lbuf_hold &) = delete;
    lbuf_hold &operator=(const lbuf_hold &) = delete;

  private:
    lbuf *b_;
};

os_poller_object socket_object(os_socket s) {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, s};
}

// Adds a context of kind Ctx, filled by fill, with its socket in the poller. Allocation, filling
// and the insert happen under the list's lock, so the check pass never sees a half-made
// context. The context, or null with the socket closed.
template <typename Ctx, typename Fill>
Ctx *add_context(os_socket s, uint64_t events, Fill fill) {
    sock_event_engine *e = g_sock_event.load();
    // With no engine the socket has no owner, so it is closed here. On every failure the caller's
    // socket is closed; the caller must not use it after a null return.
    if (e == nullptr) {
        NET_LOG(LOG2_ERR, "no socket event engine: socket closed\n");
        sock_close(s);
        return nullptr;
    }
    Ctx *ctx = nullptr;
    {
        lbuf_hold hold(e->events);
        void *mem = lbuf_malloc0(e->events, sizeof(Ctx));
        if (mem != nullptr) {
            // The first field of every context is its type word. The dispatcher and the check pass
            // read that word to tell the kinds apart.
            ctx = new (mem) Ctx{};
            fill(*ctx);
            const os_poller_object obj = socket_object(s);
            // Only a return of 1 counts as inserted. Otherwise the context goes back to the list
            // and the socket is closed below.
            if (os_poller_insert(e->poller, &obj, events, ctx) != 1) {
                lbuf_free(e->events, ctx);
                ctx = nullptr;
            }
        }
    }
    if (ctx == nullptr) {
        NET_LOG(LOG2_ERR, "socket %d not added to the poller: closed\n", os_socket_fd(s));
        sock_close(s);
        return nullptr;
    }
    // Called after the list lock is released.
    os_poller_spak(e->poller);
    return ctx;
}

void sock_event_check(sock_event_engine *e) {
    int32_t first_recv_timeout;
    int32_t idle_timeout;
    {
        // The time-outs are copied under conf_lock, so the list walk below does not hold that
        // lock.
        std::lock_guard<std::mutex> guard(e->conf_lock);
        first_recv_timeout = e->first_recv_timeout;
        idle_timeout = e->idle_timeout;
    }
    lbuf_hold hold(e->events);
    // Taken under the lock: a context added meanwhile has an activity time before it.
    const int64_t now = static_cast<int64_t>(os_get_mono_ms());
    lbuf_iter it;
    lbuf_iter_init(e->events, &it);
    while (void *data = lbuf_iter_next(&it)) {
        // Only data contexts are checked. Listen and callback contexts are never timed out or
        // removed here.
        if (*static_cast<uint32_t *>(data) != SOCKET_TYPE_EVENT) continue;
        auto *ctx = static_cast<sock_event_data_ctx *>(data);
        if (ctx->del_req.load()) {
            NET_LOG(LOG2_VERB, "ectx=%p req_del", data);
            // A requested deletion removes the context and its poller entry but does not close the
            // socket; its owner does.
            sock_del_event(e, ctx);
            continue;
        }
        const bool first = ctx->first_recv_pending != 0;
        const int32_t timeout = first ? first_recv_timeout : idle_timeout;
        // A time-out of 0 turns the check off. The timer starts from the last activity. For
        // example, idle_timeout 30000 with last activity at 1000 and now at 31000 gives 30000,
        // which is not below the limit, so the context is killed.
        if (timeout == 0 || now - static_cast<int64_t>(ctx->last_active_ms) < timeout) continue;
        if (first)
            NET_LOG(LOG2_VERB, "ectx=%p first_recv_timeout=%d kill", data, timeout);
        else
            NET_LOG(LOG2_VERB, "ectx=%p, idle_timeout=%d kill", data, timeout);
        // No one else holds this socket any more: the engine closes it.
        const os_socket s = ctx->sock;
        sock_del_event(e, ctx);
        sock_close(s);
    }
}

void accept_connections(os_socket listener, sock_event_listen_ctx *tctx) {
    // A listen context needs either an accept callback or a thread procedure.
    if (tctx->accept_cb == nullptr)
        PL_ASSERT_TXT(tctx->work_proc != nullptr, "tctx->work_proc!=NULL");
    for (;;) {
        os_ipaddr peer{};
        // Accepts in a loop until os_socket_accept returns null, so one wake takes every pending
        // connection.
        os_socket s = os_socket_accept(listener, &peer);
        if (s == nullptr) return;
        if (tctx->accept_cb != nullptr) {
            tctx->accept_cb(s, &peer, tctx->user);
            continue;
        }
        // Eight extra bytes leave room for the "_work" suffix after the longest name.
        char name[sizeof(tctx->name) + 8];
        snprintf(name, sizeof(name), "%s_work", tctx->name);
        // The accepted socket is the thread's argument; from here on the work procedure owns it.
        os_thread *t = os_thread_init(name, tctx->work_proc, s, 0);
        if (t == nullptr) {
            NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_thread_init error: ");
            // The connection would otherwise stay open with no one to serve or close it.
            sock_close(s);
            // Connections still queued are left for the next wake of the listener.
            return;
        }
        os_thread_exit(t);
    }
}

void sock_events_callback(os_poller *poller, os_poller_object *obj, uint64_t events, void *user) {
    (void)poller;
    PL_ASSERT_TXT(user != nullptr, "ctx!=NULL");
    switch (*static_cast<uint32_t *>(user)) {
        case SOCKET_TYPE_EVENT: {
            auto *ctx = static_cast<sock_event_data_ctx *>(user);
            // Its owner asked for the deletion and may be closing the socket.
            if (ctx->del_req.load()) return;
            // Any event counts as activity and ends the first-receive wait, even when recv_proc
            // then fails.
            ctx->first_recv_pending = 0;
            ctx->last_active_ms = os_get_mono_ms();
            // A negative result only marks the context. The check pass on this same thread removes
            // it after the wait returns.
            if (ctx->recv_proc(obj->handle, events, ctx->user_cb) < 0) ctx->del_req.store(1);
            return;
        }
        case SOCKET_TYPE_CALLBACK: {
            auto *ctx = static_cast<sock_event_cb_ctx *>(user);
            // The callback gets 0 in place of the event mask, and its own context as the last
            // argument.
            ctx->cb(obj->handle, 0, ctx->user, ctx);
            return;
        }
        case SOCKET_TYPE_LISTEN:
            accept_connections(obj->handle, static_cast<sock_event_listen_ctx *>(user));
            return;
        default:
            NET_LOG(LOG2_CRIT, "invalid ctx=%p\n", user);
    }
}

void *sock_events_thread(void *arg) {
    auto *e = static_cast<sock_event_engine *>(arg);
    NET_LOG(LOG2_VERB, "==>\n");
    // sock_env_init polls this flag to wait for the loop to start.
    e->started.store(true);
    for (;;) {
        const int r = os_poller_wait(e->poller, sock_events_callback, e->wait_ms);
        // The stop flag is checked after every wait, before any context is touched, so a stop ends
        // the thread without another check pass.
        if (e->stop.load() != 0) {
            NET_LOG(LOG2_VERB, "<==\n");
            return nullptr;
        }
        if (r < 0) NET_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_poller_wait error: ");
        sock_event_check(e);
        // The periodic hook and its argument are copied under conf_lock and called outside it. A
        // callback can therefore call sock_event_set_conf without deadlocking.
        sock_event_periodic_cb periodic;
        void *periodic_user;
        {
            std::lock_guard<std::mutex> guard(e->conf_lock);
            periodic = e->periodic;
            periodic_user = e->periodic_user;
        }
        if (periodic != nullptr) periodic(periodic_user);
    }
}

// Frees the poller, the contexts and the engine; its thread has ended.
void poller_event_free(sock_event_engine *e) {
    if (e->poller != nullptr) os_poller_exit(e->poller);
    lbuf_exit(e->events);
    // The engine was built with placement new on os_malloc0 memory, so it is destroyed explicitly
    // and then freed with os_free.
    e->~sock_event_engine();
    os_free(e);
}

}  // namespace

sock_event_engine *poller_event_open() {
    void *mem = os_malloc0(sizeof(sock_event_engine));
    if (mem == nullptr) {
        NET_LOG(LOG2_CRIT, "os_malloc failed\n");
        return nullptr;
    }
    // Value-initialised: the stop flag, started flag and time-outs all start at zero, so both
    // time-out checks are off until sock_event_set_conf is called.
    auto *e = new (mem) sock_event_engine{};
    e->wait_ms = k_wait_ms;
    e->poller = os_poller_init(e);
    if (e->poller == nullptr) NET_LOG(LOG2_CRIT, "os_poller_init failed\n");
    // The poller, the list and then the thread are made in that order. The wait slice is also set
    // before the thread reads it.
    os_poller_attach(e->poller, e);
    // The list exists before the thread that walks it starts.
    lbuf_param param{};
    param.name = "events";
    e->events = lbuf_new(&param);
    if (e->events == nullptr) NET_LOG(LOG2_CRIT, "lbuf_init failed");
    e->thread = os_thread_init("listen", sock_events_thread, e, 0);
    // Failures here are only logged; the engine is returned all the same.
    if (e->thread == nullptr) NET_LOG(LOG2_CRIT, "os_thread_init failed");
    return e;
}

int poller_event_stop(sock_event_engine *e) {
    // A null thread means never started or already stopped, so a second stop returns 0 at once.
    if (e->thread == nullptr) return 0;
    uint32_t running = 0;
    // Sets stop from 0 to 1; an already set flag is left as it is.
    e->stop.compare_exchange_strong(running, 1);
    // Wakes the poller, so the thread need not sit out the rest of its 1000 ms wait.
    os_poller_kill(e->poller);
    const int r = os_thread_wait_kill_exit(e->thread, k_stop_wait_ms, nullptr);
    // The handle is cleared even when the wait failed, so the thread is never waited on twice.
    e->thread = nullptr;
    if (r != 0) {
        NET_LOG(LOG2_ERR, "os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
        return -1;
    }
    return 0;
}

int sock_env_init() {
    std::lock_guard<std::mutex> guard(g_env_lock);
    // Repeated calls keep the first engine and return 0.
    if (g_sock_event.load() != nullptr) return 0;
    sock_event_engine *e = poller_event_open();
    g_sock_event.store(e);
    // Callers may count on a running loop once this returns.
    for (int i = 0; i < k_wait_ms && !e->started.load(); ++i) os_usleep(1000);
    return 0;
}

int sock_env_exit() {
    NET_LOG(LOG2_VERB, "==>\n");
    std::lock_guard<std::mutex> guard(g_env_lock);
    // The engine is unpublished first, so add and delete calls made from now on find none and fail
    // early.
    sock_event_engine *e = g_sock_event.exchange(nullptr);
    if (e != nullptr) {
        if (poller_event_stop(e) == 0)
            poller_event_free(e);
        else
            // The thread may still use the engine: it is left to it rather than freed under it.
            NET_LOG(LOG2_ERR, "listen thread still running: engine %p not freed\n",
                    static_cast<void *>(e));
    }
    NET_LOG(LOG2_VERB, "<==\n");
    return 0;
}

sock_event_engine *sock_env_get() {
    return g_sock_event.load();
}

int sock_event_set_conf(const sock_event_conf *conf) {
    sock_event_engine *e = g_sock_event.load();
    PL_CHK_ASSERT_TAG(e != nullptr && conf != nullptr, "engine && conf", "net", -1);
    std::lock_guard<std::mutex> guard(e->conf_lock);
    // The check pass and the listen loop read these four fields only under conf_lock.
    e->first_recv_timeout = conf->first_recv_timeout;
    e->idle_timeout = conf->idle_timeout;
    e->periodic = conf->periodic;
    e->periodic_user = conf->user;
    return 0;
}

sock_event_data_ctx *sock_event_add(os_socket s, uint64_t events, sock_event_recv_proc recv_proc,
                                    void *user_cb) {
    sock_event_engine *e = g_sock_event.load();
    // The option bit is added only when the poller reports support for it; select never gets it.
    if (e != nullptr && os_poller_support(e->poller, k_poller_option_16))
        events |= k_poller_option_16;
    return add_context<sock_event_data_ctx>(s, events, [&](sock_event_data_ctx &ctx) {
        ctx.type = SOCKET_TYPE_EVENT;
        ctx.recv_proc = recv_proc;
        ctx.user_cb = user_cb;
        ctx.sock = s;
        // The activity time and first_recv_pending start the first-receive timer from the moment
        // of adding.
        ctx.last_active_ms = os_get_mono_ms();
        ctx.first_recv_pending = 1;
    });
}

sock_event_listen_ctx *sock_event_add_listen(os_socket s, const char *name,
                                             sock_event_accept_cb accept_cb, os_thread_fn work_proc,
                                             void *user) {
    return add_context<sock_event_listen_ctx>(s, OS_POLLER_READ, [&](sock_event_listen_ctx &ctx) {
        ctx.type = SOCKET_TYPE_LISTEN;
        // Names too long for ctx.name are truncated by snprintf.
        snprintf(ctx.name, sizeof(ctx.name), "%s", name != nullptr ? name : "");
        ctx.accept_cb = accept_cb;
        ctx.work_proc = work_proc;
        ctx.user = user;
    });
}

sock_event_cb_ctx *sock_event_add_cb(os_socket s, uint64_t events, sock_event_cb cb, void *user) {
    return add_context<sock_event_cb_ctx>(s, events, [&](sock_event_cb_ctx &ctx) {
        ctx.type = SOCKET_TYPE_CALLBACK;
        ctx.cb = cb;
        ctx.user = user;
    });
}

// Only marks the context. The listen thread removes it at its next check pass, so the caller must
// not free the context.
int sock_del_event_proc(sock_event_data_ctx *ctx) {
    sock_event_engine *e = g_sock_event.load();
    if (e == nullptr) return -1;
    {
        lbuf_hold hold(e->events);
        // A context the engine deleted on a time-out is gone: nothing to mark.
        if (lbuf_has(e->events, ctx) == 0) {
            NET_LOG(LOG2_DBG, "ectx=%p not registered\n", static_cast<void *>(ctx));
            return -1;
        }
        PL_ASSERT_TXT(ctx->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT");
        ctx->del_req.store(1);
    }
    os_poller_spak(e->poller);
    return 0;
}

// Removes the socket from the poller and frees the context, without closing the socket. The check
// pass calls it while holding the list lock.
void sock_del_event(sock_event_engine *engine, sock_event_data_ctx *ctx) {
    PL_ASSERT_TXT(ctx->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT");
    const os_poller_object obj = socket_object(ctx->sock);
    os_poller_remove(engine->poller, &obj);
    lbuf_free(engine->events, ctx);
}
