// The blocking queue: many producers, one consumer, waits with a time-out on both sides.
//
// Producers append to a producer list under the mutex; the one consumer takes items from a
// list of its own without the mutex and swaps in the whole producer list when its list runs
// dry. Items come out in the order they were pushed.
//
// Threads: any number of threads may push; exactly one thread pops. queue_del and
// queue_clear take the mutex but also change the consumer's list: they must not run while
// the consumer pops. Size queries read an atomic count.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/mutex.h"

// Receives an item that the queue drops (queue_del, queue_clear, queue_close).
using queue_free_cb = void (*)(void *user, void *item);

struct queue_param {
    void *user;              // handed to the free callback
    uint32_t max_size;       // 0: unbounded
    uint8_t not_alloc_node;  // items are their own nodes: their first word becomes the link
    queue_free_cb free_cb;   // may be null
};

// A queue node when the queue allocates them; with not_alloc_node the item itself starts
// with the next pointer.
struct queue_node {
    queue_node *next;
    void *item;
};

struct queue_ctx {
    queue_free_cb free_cb;
    queue_node *prod_head;  // guarded by mutex
    queue_node *prod_tail;  // guarded by mutex
    queue_node *cons_head;  // the consumer's own
    uint32_t max_size;
    std::atomic<uint32_t> count;  // items in both lists
    pl_mutex *mutex;
    pcond *not_empty;
    pcond *not_full;
    uint8_t not_alloc_node;
    void *user;
};

// A queue, or null when any of its parts cannot be made.
queue_ctx *queue_init(const queue_param *param);
// Appends item, waiting up to ms milliseconds (-1: without limit) while a bounded queue is
// full. 0; -2 when the time ran out with the queue still full; -1 when the wait failed or a
// node cannot be allocated. A null item is a fatal stop.
int queue_push_wait(queue_ctx *q, void *item, int64_t ms);
int queue_push(queue_ctx *q, void *item);  // ms 0
// The oldest item, waiting up to ms milliseconds (-1: without limit) for one; null when
// none arrived in time.
void *queue_pop_wait(queue_ctx *q, int64_t ms);
void *queue_pop(queue_ctx *q);  // ms 0
uint32_t queue_size(const queue_ctx *q);
// 1 when a maximum is set and the count has reached it.
int queue_isfull(const queue_ctx *q);
int queue_empty(const queue_ctx *q);
// Removes item from the queue, hands it to the free callback and frees its node: 0, or -1
// when it is not queued. Only for queues that allocate their nodes (else a fatal stop).
int queue_del(queue_ctx *q, void *item);
// Empties the queue: allocated nodes hand their items to the free callback; items that are
// their own nodes are only dropped. Count 0; the not-empty event is reset and the not-full
// event set, so that waiting producers see the room.
void queue_clear(queue_ctx *q);
// queue_clear, then frees the queue; null accepted.
void queue_close(queue_ctx *q);
// Frees the queue without touching the items; null accepted.
void queue_free(queue_ctx *q);
