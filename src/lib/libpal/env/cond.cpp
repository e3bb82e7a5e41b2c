// The auto-reset event: a flag with a condition variable and its mutex.
#include "libpal/env/cond.h"

#include <cerrno>
#include <new>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

pcond *pcond_init() {
    void *mem = os_malloc_align(sizeof(pcond), 8);
    if (mem == nullptr) return nullptr;
    auto *ev = new (mem) pcond{};
    ev->mutex = mutex_malloc();
    if (ev->mutex == nullptr) {
        ev->~pcond();
        os_free_align(mem);
        return nullptr;
    }
    if (pthread_cond_init(&ev->cond, nullptr) != 0) {
        mutex_free(ev->mutex);
        ev->~pcond();
        os_free_align(mem);
        return nullptr;
    }
    return ev;
}

void pcond_exit(pcond *ev) {
    if (ev == nullptr) return;
    mutex_free(ev->mutex);
    pthread_cond_destroy(&ev->cond);
    ev->~pcond();
    os_free_align(ev);
}

int pcond_signal(pcond *ev) {
    PL_CHK_ASSERT(ev != nullptr, -1);
    pl_mutex_guard lock(ev->mutex);
    uint32_t clear = 0;
    ev->flag.compare_exchange_strong(clear, 1);
    // Signalled with the mutex held, so a waiter between its flag check and its wait
    // cannot miss the wake-up.
    return pthread_cond_signal(&ev->cond);
}

int pcond_reset(pcond *ev) {
    PL_CHK_ASSERT(ev != nullptr, -1);
    pl_mutex_guard lock(ev->mutex);
    uint32_t set = 1;
    ev->flag.compare_exchange_strong(set, 0);
    return 0;
}

int pcond_wait(pcond *ev, int64_t ms) {
    PL_CHK_ASSERT(ev != nullptr, -1);
    timespec deadline{};
    if (ms != -1) os_timespec_deadline(&deadline, ms);
    pl_mutex_guard lock(ev->mutex);
    // Wake-ups without the flag (spurious ones, or a waiter that came first took the
    // signal) go back to waiting.
    while (ev->flag.load() == 0) {
        const int ret = ms == -1 ? pthread_cond_wait(&ev->cond, &ev->mutex->mtx)
                                 : pthread_cond_timedwait(&ev->cond, &ev->mutex->mtx, &deadline);
        if (ret == ETIMEDOUT) return -2;
        if (ret != 0) {
            PL_LOG(LOG2_ERR, "pal", "pthread_cond_timedwait error ret=%d", ret);
            return -1;
        }
    }
    uint32_t set = 1;
    ev->flag.compare_exchange_strong(set, 0);
    return 0;
}
