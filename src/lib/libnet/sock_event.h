// The socket event engine: one process-wide thread "listen" that waits on the platform's event
// poller and dispatches readiness to registered sockets: data sockets with first-receive and
// idle time-outs, listening sockets whose connections go to a callback or to a thread each,
// and plain callback sockets.
//
// Threads: sockets are registered, and deletions asked for, from any thread; contexts are
// deleted only on the engine's thread (its check pass after every wait). Callbacks run on the
// engine's thread and may register further sockets. sock_env_init and sock_env_exit run while
// no other thread registers sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "libpal/os/os_thread.h"
#include "libpal/os/poller.h"
#include "libpal/os/posix/os_socket.h"

struct lbuf;

// Context kinds: the first field of every context.
enum : uint32_t {
    SOCKET_TYPE_CALLBACK = 1,
    SOCKET_TYPE_LISTEN = 2,
    SOCKET_TYPE_EVENT = 3,  // data socket
};

// A data socket's receive procedure: called with the socket, the event flags (OS_POLLER_*) and
// the user callback given to sock_event_add. A negative result asks for the context's
// deletion, which leaves the socket to its owner (see sock_del_event_proc).
using sock_event_recv_proc = int (*)(os_socket s, uint64_t events, void *user_cb);
// A listening socket's accept callback: owns the accepted socket from the call on.
using sock_event_accept_cb = void (*)(os_socket s, const os_ipaddr *peer, void *user);
// A callback socket's callback: the socket, 0, its user data and its context.
using sock_event_cb = int (*)(os_socket s, uint64_t events, void *user, void *ctx);
// Called on the engine's thread after every pass of the loop.
using sock_event_periodic_cb = void (*)(void *user);

struct sock_event_conf {
    int32_t first_recv_timeout;  // milliseconds until a data socket's first readiness; 0 none
    int32_t idle_timeout;        // milliseconds without readiness after that; 0 none
    sock_event_periodic_cb periodic;
    void *user;  // of the periodic callback
};

struct sock_event_data_ctx {
    uint32_t type;  // SOCKET_TYPE_EVENT
    sock_event_recv_proc recv_proc;
    void *user_cb;
    os_socket sock;
    uint64_t last_active_ms;       // monotonic; engine thread only once added
    uint8_t first_recv_pending;    // 1 until the first readiness; engine thread only once added
    std::atomic<uint8_t> del_req;  // deletion asked for
};

struct sock_event_listen_ctx {
    uint32_t type;  // SOCKET_TYPE_LISTEN
    char name[128];
    sock_event_accept_cb accept_cb;
    os_thread_fn work_proc;  // runs on a thread "<name>_work" with the accepted socket as argument
    void *user;
};

struct sock_event_cb_ctx {
    uint32_t type;  // SOCKET_TYPE_CALLBACK
    sock_event_cb cb;
    void *user;
};

struct sock_event_engine {
    os_poller *poller;
    lbuf *events;  // the contexts
    os_thread *thread;
    std::atomic<uint32_t> stop;
    int32_t wait_ms;
    // Guards the four values below, which sock_event_set_conf writes from any thread.
    std::mutex conf_lock;
    int32_t first_recv_timeout;
    int32_t idle_timeout;
    sock_event_periodic_cb periodic;
    void *periodic_user;
    std::atomic<bool> started;  // the thread has begun its loop
};

// Creates the engine unless it exists and waits (at most a second) until its thread runs. A
// failure to create it is a crit line, which ends the process. 0.
int sock_env_init();
// Stops the engine's thread (through its stop flag and a kill of the poller's wait; a thread
// that does not end within a second is cancelled) and frees it. The contexts still registered
// are freed, their sockets are not closed. Safe without an engine. 0.
int sock_env_exit();
// The engine, or null.
sock_event_engine *sock_env_get();

// A new engine with its poller, list and running thread (crit, ending the process, on failure).
sock_event_engine *poller_event_open();
// Stops the engine's thread: 0 when it ended (or there was none), -1 when it still runs after
// the bound and its cancellation (logged; the engine must then not be freed).
int poller_event_stop(sock_event_engine *engine);

// Copies the time-outs and the periodic callback into the engine. 0; -1 without an engine.
int sock_event_set_conf(const sock_event_conf *conf);

// Registers a data socket for the poller events (OS_POLLER_READ, ...): recv_proc is called
// with user_cb on each readiness. The context, or null when there is no engine or the socket
// cannot be added: the socket has then been closed.
sock_event_data_ctx *sock_event_add(os_socket s, uint64_t events, sock_event_recv_proc recv_proc,
                                    void *user_cb);
// Registers a listening socket for reading: each connection goes to accept_cb (with user),
// else to a new thread "<name>_work" running work_proc with the accepted socket, which then owns
// it. A connection whose thread cannot start is closed. One of the two must be given. The
// context, or null as for sock_event_add.
sock_event_listen_ctx *sock_event_add_listen(os_socket s, const char *name,
                                             sock_event_accept_cb accept_cb, os_thread_fn work_proc,
                                             void *user);
// Registers a socket whose readiness calls cb. The context, or null as for sock_event_add.
sock_event_cb_ctx *sock_event_add_cb(os_socket s, uint64_t events, sock_event_cb cb, void *user);

// Asks for the deletion of a data context; the engine's thread deletes it at its next check.
// The socket stays open and the owner's: close it only after the deletion (for example from
// the periodic callback, which runs after the check). 0; -1 when the context is no longer
// registered (it timed out). Another kind is a fatal stop.
int sock_del_event_proc(sock_event_data_ctx *ctx);
// Removes a data context's socket from the poller and frees the context; the socket is not
// closed. Engine thread only (its callbacks included). Another kind is a fatal stop.
void sock_del_event(sock_event_engine *engine, sock_event_data_ctx *ctx);
