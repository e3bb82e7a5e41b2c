// Plain mutexes behind functions that accept a missing mutex.
//
// Objects made without a mutex run the same locking calls: every operation on a null mutex
// does nothing and reports 0.
#pragma once

#include <pthread.h>

// A default (non-recursive, non-error-checking) mutex.
struct pl_mutex {
    pthread_mutex_t mtx;
};

// A new mutex (8-byte aligned, from the allocation hooks), or null when allocation or
// initialisation fails. Freed by mutex_free.
pl_mutex *mutex_malloc();
// Destroys and frees; null does nothing. The mutex must be unlocked.
void mutex_free(pl_mutex *m);
// 1 when locked; 0 for null or a failure.
int mutex_lock(pl_mutex *m);
// 1 when unlocked; 0 for null or a failure.
int mutex_unlock(pl_mutex *m);
// 1 when it took the mutex without waiting; 0 for null or when it is busy.
int mutex_trylock(pl_mutex *m);
// Initialises a mutex in place with default attributes; 0 (also for null).
int mutex_init(pl_mutex *m);
// Destroys a mutex in place; null does nothing.
void mutex_destroy(pl_mutex *m);

// Scope guard: holds m (which may be null) from construction to destruction.
class pl_mutex_guard {
  public:
    explicit pl_mutex_guard(pl_mutex *m) : m_(m) { mutex_lock(m_); }
    ~pl_mutex_guard() { mutex_unlock(m_); }
    pl_mutex_guard(const pl_mutex_guard &) = delete;
    pl_mutex_guard &operator=(const pl_mutex_guard &) = delete;

  private:
    pl_mutex *m_;
};
