// The thread pool: workers with a queue each, tasks dealt in turn, an idle wait on a
// condition, cooperative stop.
#include "libpal/tframe/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_safe.h"

// A task record is its own queue node (the link comes first), so queuing allocates nothing;
// done records go back to the pool for the next task.
struct thread_pool_node {
    thread_pool_node *link;  // the queue's, while queued
    thread_pool_task task;
    thread_pool_node *free_next;
};

namespace {

// How long an idle worker sleeps on its queue before it looks at its running flag again.
// Stopping wakes it at once with an empty task, so this only bounds a stop whose wake-up
// could not be queued.
constexpr int64_t k_idle_poll_ms = 100;
// How long a worker that ran out of tasks, and a producer waiting for the pool to go idle,
// keep looking before they sleep. Waking a sleeping thread costs tens of microseconds here,
// as much as a small task itself: a producer that deals the slices of one buffer and waits
// for them, call after call, finds its workers still awake. Bounded, so that an idle pool
// gives its processors back at once.
constexpr uint64_t k_spin_ns = 50000;
// Whether threads look at all is learnt: each look that found what it looked for earns the
// pool a credit, each that did not costs one, and threads look only while there is credit.
// Tasks that come further apart than a look lasts (a copy that reads between them), or a
// producer or workers that a busy machine keeps waiting, soon stop the looking, and the
// processors go to other work. Each thread still looks at every k_probe_every-th chance, to
// notice when tasks come close together again.
constexpr int32_t k_spin_credit_max = 16;
constexpr uint32_t k_probe_every = 16;
// How long stopping waits for each worker to leave its task.
constexpr int64_t k_stop_wait_ms = 1000;
// The system keeps 15 characters of a thread's name.
constexpr size_t k_os_name_len = 15;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks at ready() for up to k_spin_ns: true as soon as it holds. The looker never offers
// its processor to others meanwhile: on a processor shared with a busy program, a yield hands
// that program a whole time slice, and the looking ends long after the work came. Looking
// pays only while another thread runs beside the looker, which the caller decides.
template <typename Ready>
bool spin_until(Ready ready) {
    const uint64_t end = os_get_mono_ns() + k_spin_ns;
    for (;;) {
        for (int i = 0; i < 16; i++) {
            if (ready()) return true;
            cpu_relax();
        }
        if (os_get_mono_ns() >= end) return ready();
    }
}

// One look of a worker for a task or of the producer for the idle pool, when the pool looks
// at all and has credit or the look is a probe (every k_probe_every-th of each thread):
// whether ready() came to hold. The look's outcome moves the credit.
template <typename Ready>
bool look(thread_pool *pool, bool probe, Ready ready) {
    if (!pool->may_look) return false;
    int32_t c = pool->spin_credit.load(std::memory_order_relaxed);
    if (c <= 0 && !probe) return false;
    const bool found = spin_until(ready);
    c = pool->spin_credit.load(std::memory_order_relaxed);
    const int32_t next = found ? std::min(c + 1, k_spin_credit_max) : std::max(c - 1, 0);
    pool->spin_credit.compare_exchange_strong(c, next, std::memory_order_relaxed);
    return found;
}

void free_list(thread_pool_node *n) {
    while (n != nullptr) {
        thread_pool_node *next = n->free_next;
        os_free(n);
        n = next;
    }
}

// Workers give records back; only the producer takes them (by taking the whole list), so
// the push needs no protection against a record coming back under it.
void give_back(thread_pool *pool, thread_pool_node *n) {
    thread_pool_node *head = pool->free_shared.load(std::memory_order_relaxed);
    do {
        n->free_next = head;
    } while (!pool->free_shared.compare_exchange_weak(head, n, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

thread_pool_node *take_node(thread_pool *pool) {
    if (pool->free_own == nullptr) {
        pool->free_own = pool->free_shared.exchange(nullptr, std::memory_order_acquire);
    }
    thread_pool_node *n = pool->free_own;
    if (n != nullptr) {
        pool->free_own = n->free_next;
        return n;
    }
    return static_cast<thread_pool_node *>(os_malloc(sizeof(thread_pool_node)));
}

// Frees everything the pool owns; runs when the last of the owner and the workers lets go.
void pool_destroy(thread_pool *pool) {
    for (int32_t i = 0; i < pool->count; i++) {
        thread_worker *w = &pool->workers[i];
        if (w->queue == nullptr) continue;
        // No worker consumes any more: this thread may take the queue's items.
        while (void *item = queue_pop(w->queue)) os_free(item);
        queue_free(w->queue);
    }
    free_list(pool->free_own);
    free_list(pool->free_shared.load());
    pcond_exit(pool->idle);
    for (int32_t i = 0; i < pool->count; i++) pool->workers[i].~thread_worker();
    os_free(pool->workers);
    pool->~thread_pool();
    os_free(pool);
}

void pool_unref(thread_pool *pool) {
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_destroy(pool);
}

// Counts one task of w as done. The release makes the task's writes visible to the
// producer that sees the total drop to 0.
void task_done(thread_pool *pool, thread_worker *w, thread_pool_node *n) {
    give_back(pool, n);
    w->pending.fetch_sub(1, std::memory_order_release);
    if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pcond_signal(pool->idle);
}

// Queues a task on worker w: 0 or -1.
int queue_task(thread_pool *pool, thread_worker *w, thread_pool_cb callback, void *arg) {
    thread_pool_node *n = take_node(pool);
    if (n == nullptr) return -1;
    n->task.callback = callback;
    n->task.arg = arg;
    // Counted before the push: a worker may run the task and count it done at once.
    w->pending.fetch_add(1, std::memory_order_relaxed);
    pool->pending.fetch_add(1, std::memory_order_relaxed);
    if (queue_push(w->queue, n) != 0) {
        PL_LOG(LOG2_ERR, "pal", "Failed to push task to queue");
        w->pending.fetch_sub(1, std::memory_order_relaxed);
        if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pcond_signal(pool->idle);
        give_back(pool, n);
        return -1;
    }
    return 0;
}

void *thread_pool_worker(void *arg) {
    auto *w = static_cast<thread_worker *>(arg);
    thread_pool *pool = w->pool;
    // The logger shows the whole name; the system's tools see what fits.
    char os_name[k_os_name_len + 1];
    str_lcpy(os_name, w->name, sizeof(os_name));
    pthread_setname_np(pthread_self(), os_name);
    PL_LOG(LOG2_VERB, "pal", "==>\n");
    pool->started.fetch_add(1, std::memory_order_release);
    pcond_signal(pool->idle);
    while (w->running.load(std::memory_order_acquire) != 0) {
        auto *n = static_cast<thread_pool_node *>(queue_pop(w->queue));
        if (n == nullptr) {
            // Stopping queues a task too, so a looking worker sees the stop at once.
            const bool probe = ++w->idle_moments % k_probe_every == 0;
            const bool found = look(pool, probe, [w] { return queue_size(w->queue) != 0; });
            n = static_cast<thread_pool_node *>(
                queue_pop_wait(w->queue, found ? 0 : k_idle_poll_ms));
        }
        if (n == nullptr) continue;
        if (n->task.callback != nullptr) n->task.callback(n->task.arg);
        task_done(pool, w, n);
    }
    // Tasks queued after the stop are dropped without running.
    while (auto *n = static_cast<thread_pool_node *>(queue_pop(w->queue))) task_done(pool, w, n);
    PL_LOG(LOG2_VERB, "pal", "<==\n");
    pool_unref(pool);
    return nullptr;
}

}  // namespace

thread_pool *thread_pool_init(thread_pool_param *param) {
    PL_CHK_ASSERT(param != nullptr && param->name != nullptr, nullptr);
    if (param->workers <= 0) param->workers = os_get_cpu_count();
    void *mem = os_malloc0(sizeof(thread_pool));
    if (mem == nullptr) return nullptr;
    auto *pool = new (mem) thread_pool{};
    pool->refs.store(1);
    // Threads that may share one processor only wait for each other: a look there runs
    // while the thread it waits for cannot.
    pool->may_look = os_get_cpu_usable() > 1;
    pool->spin_credit.store(k_spin_credit_max);
    void *arr = os_calloc(static_cast<size_t>(param->workers), sizeof(thread_worker));
    if (arr == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "malloc workq failed!\n");
        pool->~thread_pool();
        os_free(pool);
        return nullptr;
    }
    pool->workers = static_cast<thread_worker *>(arr);
    pool->count = param->workers;
    for (int32_t i = 0; i < pool->count; i++) new (&pool->workers[i]) thread_worker{};
    pool->idle = pcond_init();
    if (pool->idle == nullptr) {
        thread_ctx_exit(pool);
        return nullptr;
    }
    const queue_param qp{nullptr, 0, 1, nullptr};
    for (int32_t i = 0; i < pool->count; i++) {
        thread_worker *w = &pool->workers[i];
        w->pool = pool;
        str_sprintf_s2(w->name, sizeof(w->name), "%s_%d", param->name, i);
        w->queue = queue_init(&qp);
        if (w->queue == nullptr) {
            thread_ctx_exit(pool);
            return nullptr;
        }
        w->running.store(1);
        pool->refs.fetch_add(1);
        w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, param->attr);
        if (w->thread == nullptr) {
            w->running.store(0);
            pool->refs.fetch_sub(1);
            thread_ctx_exit(pool);
            return nullptr;
        }
    }
    // A pool whose workers are still starting would have them register their names, and so
    // allocate, under the first tasks.
    while (pool->started.load(std::memory_order_acquire) < pool->count) {
        pcond_wait(pool->idle, k_idle_poll_ms);
    }
    return pool;
}

int thead_ctx_create(thread_pool *pool, thread_pool_cb callback, void *arg) {
    PL_CHK_ASSERT(pool != nullptr, -1);
    if (thread_pool_pending(pool) == 0) pcond_reset(pool->idle);
    pool->next++;
    thread_worker *w = &pool->workers[pool->next % static_cast<uint32_t>(pool->count)];
    return queue_task(pool, w, callback, arg);
}

int thread_pool_wait_idle(thread_pool *pool, int64_t ms) {
    PL_CHK_ASSERT(pool != nullptr, -1);
    if (thread_pool_pending(pool) == 0) return 0;
    const uint64_t start = os_get_mono_ms();
    const bool probe = ++pool->idle_waits % k_probe_every == 0;
    if (ms != 0 && look(pool, probe, [pool] { return thread_pool_pending(pool) == 0; })) return 0;
    for (;;) {
        int64_t left = -1;
        if (ms >= 0) {
            left = ms - static_cast<int64_t>(os_get_mono_ms() - start);
            if (left <= 0) return thread_pool_pending(pool) == 0 ? 0 : -2;
        }
        // The event may hold a signal of an earlier idle moment: the count decides.
        pcond_wait(pool->idle, left);
        if (thread_pool_pending(pool) == 0) return 0;
    }
}

int64_t thread_pool_pending(const thread_pool *pool) {
    return pool->pending.load(std::memory_order_acquire);
}

int thread_ctx_exit(thread_pool *pool) {
    if (pool == nullptr) return 0;
    // Every worker is told first, so they all wind down while the first one is waited for.
    for (int32_t i = 0; i < pool->count; i++) {
        thread_worker *w = &pool->workers[i];
        if (w->thread == nullptr) continue;
        PL_LOG(LOG2_VERB, "pal", "[%s]\n", w->name);
        w->running.store(0, std::memory_order_release);
        // An empty task wakes a worker that sleeps on its queue.
        queue_task(pool, w, nullptr, nullptr);
    }
    for (int32_t i = 0; i < pool->count; i++) {
        thread_worker *w = &pool->workers[i];
        if (w->thread == nullptr) continue;
        const int ret = os_thread_wait(w->thread, k_stop_wait_ms, nullptr);
        if (ret < 0) {
            // Cancelling a worker inside its task could leave the task's locks held and its
            // results half written: it finishes on its own and then lets go of the pool.
            PL_LOG(LOG2_ERR, "pal", "worker [%s] still busy after %lld ms: detached, ret=%d\n",
                   w->name, static_cast<long long>(k_stop_wait_ms), ret);
        }
        os_thread_exit(w->thread);
        w->thread = nullptr;
    }
    pool_unref(pool);
    return 0;
}
