// Plain mutexes behind functions that accept a missing mutex.
#include "libpal/env/mutex.h"

#include "libpal/env/malloc.h"

pl_mutex *mutex_malloc() {
    // The block comes from the aligned allocator, so it must be released through os_free_align, as
    // mutex_free does.
    auto *m = static_cast<pl_mutex *>(os_malloc_align(sizeof(pl_mutex), 8));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(&m->mtx, nullptr) != 0) {
        os_free_align(m);
        return nullptr;
    }
    return m;
}

void mutex_free(pl_mutex *m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mtx);
    os_free_align(m);
}

int mutex_lock(pl_mutex *m) {
    // Returns 1 or 0 rather than the pthread error, so callers cannot tell a null mutex from a
    // failed lock.
    return m != nullptr && pthread_mutex_lock(&m->mtx) == 0 ? 1 : 0;
}

int mutex_unlock(pl_mutex *m) {
    return m != nullptr && pthread_mutex_unlock(&m->mtx) == 0 ? 1 : 0;
}

int mutex_trylock(pl_mutex *m) {
    return m != nullptr && pthread_mutex_trylock(&m->mtx) == 0 ? 1 : 0;
}

int mutex_init(pl_mutex *m) {
    // The result of pthread_mutex_init is not checked; the function reports 0 in every case.
    if (m != nullptr) pthread_mutex_init(&m->mtx, nullptr);
    return 0;
}

void mutex_destroy(pl_mutex *m) {
    if (m != nullptr) pthread_mutex_destroy(&m->mtx);
}
