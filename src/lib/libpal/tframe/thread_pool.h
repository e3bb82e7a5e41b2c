// The thread pool: named workers with one task queue each, fed in turn by one producer that
// then waits until every task is done.
//
// A worker that runs out of tasks keeps looking at its queue for a few tens of microseconds
// before it sleeps, so that tasks dealt call after call do not pay a wake-up each; as long as
// such looks keep finding tasks. When they come up empty (tasks further apart, a busy
// machine), workers sleep at once and leave their processors to other work. A look never
// yields the processor, and a pool whose threads may run on one processor only never looks:
// every hand-over there is a wait on an event.
//
// Threads: one producer per pool calls thead_ctx_create, thread_pool_wait_idle and
// thread_ctx_exit; tasks run on the workers, several at once, and lock what they share
// themselves. Everything a task wrote is visible to the producer once thread_pool_wait_idle
// returned 0 (the pending counts are released by the workers and acquired by the wait).
//
// Stopping is cooperative: a worker is never cancelled. thread_ctx_exit clears every
// worker's running flag, drops the tasks still queued and waits for the workers; a worker
// still inside a long task after the wait is detached and reported, and frees the pool's
// shared parts itself when its task returns. Tasks that can run long should poll a stop flag
// of their own owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/basic/queue.h"
#include "libpal/env/cond.h"
#include "libpal/os/os_thread.h"

// Filled by the caller.
struct thread_pool_param {
    int32_t workers;             // 0: one per processor; the chosen count is written back
    const char *name;            // workers are named "<name>_<index>"
    const os_thread_attr *attr;  // handed to os_thread_init2; may be null
};

// The work of one task; the callback's result is ignored.
using thread_pool_cb = int (*)(void *arg);
struct thread_pool_task {
    thread_pool_cb callback;  // null runs nothing
    void *arg;                // not owned by the pool
};

struct thread_pool;
struct thread_pool_node;  // a queued task record (private)

struct thread_worker {
    std::atomic<uint32_t> running;  // 1 while the worker must go on
    os_thread *thread;
    queue_ctx *queue;              // its tasks, oldest first
    std::atomic<int32_t> pending;  // tasks queued to it and not yet done
    uint32_t idle_moments;         // times it ran out of tasks; the worker's own
    char name[256];                // "%s_%d": pool name and index
    thread_pool *pool;
};

struct thread_pool {
    int32_t count;        // workers
    uint32_t next;        // next-worker counter; the producer's alone
    uint32_t idle_waits;  // thread_pool_wait_idle calls that found tasks; the producer's alone
    thread_worker *workers;
    pcond *idle;                       // signalled when the pending total drops to 0
    std::atomic<int64_t> pending;      // tasks queued and not yet done, over all workers
    std::atomic<int32_t> refs;         // the owner and each running worker; the last frees
    std::atomic<int32_t> started;      // workers that reached their loop
    bool may_look;                     // threads look before they sleep: several processors
    std::atomic<int32_t> spin_credit;  // looks that workers and the producer may still spend
    thread_pool_node *free_own;        // recycled task records, the producer's alone
    std::atomic<thread_pool_node *> free_shared;  // records that workers gave back
};

// Starts a pool of param->workers workers (0: one per processor, written back) and returns
// once every worker runs, or null when memory runs out or a worker's queue or thread cannot
// be made ("malloc workq failed!" for the worker array; whatever was made is stopped and
// freed).
thread_pool *thread_pool_init(thread_pool_param *param);
// Queues callback(arg) on the next worker in turn (the first task of a fresh pool goes to
// worker 1 when there are several): 0, or -1 when no task record can be had or the push
// fails (logged). Task records are recycled: a busy pool allocates nothing per task.
int thead_ctx_create(thread_pool *pool, thread_pool_cb callback, void *arg);
// Waits until no task is pending: 0, or -2 when ms milliseconds passed first (-1: without
// limit). Looks for a few tens of microseconds, then sleeps on a condition that the worker
// finishing the last task signals.
int thread_pool_wait_idle(thread_pool *pool, int64_t ms);
// Tasks queued and not yet done over all workers (0 = idle).
int64_t thread_pool_pending(const thread_pool *pool);
// Stops the workers (see above), drops queued tasks without running them, frees the pool:
// 0; null accepted.
int thread_ctx_exit(thread_pool *pool);
