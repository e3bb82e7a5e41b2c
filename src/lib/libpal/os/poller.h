// The event poller: readiness of up to 1024 sockets at once, delivered to a callback in
// descriptor order, with a wake-up socket pair through which other threads interrupt or end
// the wait.
//
// Threads: one thread runs os_poller_wait in a loop. Any thread may insert, remove and modify
// sockets and call os_poller_spak or os_poller_kill at the same time: the poller's lock
// serialises them with the wait, which holds it only while it copies its sets and walks its
// items, never while it blocks or while the callback runs (the callback may insert, remove and
// modify). os_poller_exit runs when no other thread uses the poller any more.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <cstdint>

#include "libpal/env/mutex.h"
#include "libpal/os/posix/os_socket.h"

// Object kinds; every operation refuses a process object.
enum : uint8_t {
    OS_POLLER_OBJECT_SOCKET = 1,
    OS_POLLER_OBJECT_PROC = 3,
};

struct os_poller_object {
    uint8_t type;  // OS_POLLER_OBJECT_*
    os_socket handle;
};

// Event flags: in what insert and modify ask for and in what the callback receives.
inline constexpr uint64_t OS_POLLER_READ = 1;
inline constexpr uint64_t OS_POLLER_WRITE = 2;
// The socket is removed before its first event is delivered; the callback gets the event
// without this bit.
inline constexpr uint64_t OS_POLLER_ONESHOT = 0x20;
// Received only: an error was pending on the socket (the query cleared it), or the descriptor
// was closed while still in the poller (reported each pass until removed).
inline constexpr uint64_t OS_POLLER_ERROR = 0x200;

constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;
constexpr uint16_t OS_POLLER_SELECT_MASK = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
// Items of a poller, the wake-up pair's reading end among them; also the first descriptor
// that does not fit: descriptors of 1024 or more are refused.
constexpr uint32_t OS_POLLER_MAX = 1024;
// Events delivered by one pass of the wait; further ready sockets wait for the next pass.
constexpr uint32_t OS_POLLER_MAX_EVENTS = 512;

struct os_poller;

// Called for each ready socket with its event flags and the user pointer it was inserted
// with. object is a temporary {OS_POLLER_OBJECT_SOCKET, handle}, valid during the call.
using os_poller_cb = void (*)(os_poller *poller, os_poller_object *object, uint64_t flags,
                              void *user);

struct os_poller_ops {
    int (*exit)(os_poller *p);
    int (*kill)(os_poller *p);
    int (*spak)(os_poller *p);
    int (*wait)(os_poller *p, os_poller_cb cb, int ms);
    int (*insert)(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user);
    int (*remove)(os_poller *p, const os_poller_object *obj);
    int (*modify)(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user);
    int (*attach)(os_poller *p, void *value);  // empty for select
};

struct os_poller_item {
    int64_t fd;
    void *user;
    uint64_t flags;
};

struct os_poller {
    void *priv;     // the owner's context
    uint16_t type;  // OS_POLLER_TYPE_SELECT
    uint16_t mask;  // OS_POLLER_SELECT_MASK
    os_poller_ops ops;
    os_socket pair_w;  // wake-up pair: writing end
    os_socket pair_r;  // wake-up pair: reading end, an item of the list (read)
    int64_t max_fd;    // the largest descriptor inserted so far
    fd_set want_read;
    fd_set want_write;
    fd_set ready_read;  // results of the last pass
    fd_set ready_write;
    uint32_t count;        // items in the list: always equal to listn
    os_poller_item *list;  // OS_POLLER_MAX items, sorted by descriptor; made by the first insert
    uint32_t listn;
    // Guards everything above from the pair on, so a wake-up never writes into a pair that
    // the wait is renewing.
    pl_mutex lock;
    // A wake-up byte "p" is pending: further spaks need not write another.
    std::atomic<bool> woken;
};

// A new select poller holding priv, or null (logged).
os_poller *os_poller_init(void *priv);
// Kills the wait, closes the wake-up pair and frees the list and the poller. 0; -1 for null.
int os_poller_exit(os_poller *p);
// Ends the waiting loop: the wait returns -1 after delivering what it found in the same pass.
// 0, or -1 when the byte could not be written (logged).
int os_poller_kill(os_poller *p);
// Wakes the waiting loop: the wait returns 0 after the current pass (or the number of events
// that pass delivered). 0, or -1 when the byte could not be written (logged).
int os_poller_spak(os_poller *p);
void *os_poller_priv(const os_poller *p);
int os_poller_type(const os_poller *p);
// 1 when every bit of flags is supported (OS_POLLER_SELECT_MASK), else 0.
int os_poller_support(const os_poller *p, uint64_t flags);
// Adds a socket for the events in flags (READ, WRITE, ONESHOT) with its user pointer, or
// replaces flags and user pointer of a socket already in. 1; 0 when the poller is full or the
// descriptor is 1024 or more (or invalid).
int os_poller_insert(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user);
// Removes a socket; 1 (also when it was not in). 0 for a refused argument.
int os_poller_remove(os_poller *p, const os_poller_object *obj);
// Replaces flags and user pointer of a socket, adding it when it is not in: as insert.
int os_poller_modify(os_poller *p, const os_poller_object *obj, uint64_t flags, void *user);
// Waits for readiness and calls cb for each ready socket in descriptor order, pass after pass,
// until events were delivered (their number), ms milliseconds passed (0; ms 0 returns 0 at
// once, a negative ms waits without limit), a wake-up (0) or a kill (-1). -1 also on a failed
// wait, a broken wake-up pair that cannot be renewed, or a refused argument.
int os_poller_wait(os_poller *p, os_poller_cb cb, int ms);
// The back end's attach operation; select has none: nothing happens. 0.
int os_poller_attach(os_poller *p, void *value);
