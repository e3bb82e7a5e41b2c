// Named threads: start, wait with a time-out, cancel and release.
#include "libpal/os/os_thread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_crash.h"
#include "libpal/string/str_safe.h"

namespace {

// Handed to the new thread, which frees it.
struct start_rec {
    char name[256];
    os_thread_attr attr;
    os_thread_fn fn;
    void *arg;
    os_thread *h;
};

void handle_free(os_thread *h) {
    h->~os_thread();
    os_free_align(h);
}

// Drops one of the two references; the last one out frees the handle.
void handle_unref(os_thread *h) {
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) handle_free(h);
}

// Settles the thread's end however it comes: return, os_thread_quit or cancellation, which
// all leave the trampoline's frame through this destructor.
class thread_end {
  public:
    explicit thread_end(os_thread *h) : h_(h) {}
    ~thread_end() {
        os_thread_name_del();
        h_->finished.store(1, std::memory_order_release);
        handle_unref(h_);
    }
    thread_end(const thread_end &) = delete;
    thread_end &operator=(const thread_end &) = delete;

  private:
    os_thread *h_;
};

void *trampoline(void *p) {
    // Cancellation strikes only inside the waits that open an os_thread_cancel_point, never
    // while the thread holds a plain lock or runs a destructor.
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    auto *rec = static_cast<start_rec *>(p);
    const os_thread_fn fn = rec->fn;
    void *arg = rec->arg;
    thread_end end(rec->h);
    os_thread_name_set(rec->name);
    // A stack overflow on this thread is then reported like any other crash.
    os_panic_thread_init();
    os_free(rec);
    return fn(arg);
}

uint32_t stack_size_for(uint32_t wanted) {
    size_t size = wanted;
    if (size == 0) {
        const int32_t env = os_getenv_size("JT_THREAD_STACK_SIZE");
        if (env > 0) {
            PL_LOG(LOG2_VERB, "pal", "JT_ENV_STACK_SIZE=%d", env);
            size = static_cast<size_t>(env);
        } else {
            size = OS_THREAD_STACK_DEFAULT;
        }
    }
    // Below the platform's floor the thread would crash at its first log line; below the
    // system's minimum every thread creation would fail.
    size = std::max({size, size_t{OS_THREAD_STACK_MIN}, static_cast<size_t>(PTHREAD_STACK_MIN)});
    return static_cast<uint32_t>(size);
}

int join_cancellable(os_thread *h, void **result) {
    os_thread_cancel_point cancel;
    return pthread_join(h->tid, result);
}

// Joins within ms milliseconds of the monotonic clock: ETIMEDOUT when the thread is still
// running then. The join's own deadline is on the realtime clock, so it is set at most a
// second ahead each time: a jump of that clock moves the end by a second at most.
int timed_join(os_thread *h, int64_t ms, void **result) {
    const uint64_t start = os_get_mono_ms();
    os_thread_cancel_point cancel;
    for (;;) {
        const int64_t left = ms - static_cast<int64_t>(os_get_mono_ms() - start);
        const int64_t step = std::clamp<int64_t>(left, 0, 1000);
        timespec until{};
        os_clock_realtime(&until);
        until.tv_sec += static_cast<time_t>(step / 1000);
        until.tv_nsec += static_cast<long>(step % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        const int r = pthread_timedjoin_np(h->tid, result, &until);
        if (r != ETIMEDOUT || left <= step) return r;
    }
}

}  // namespace

os_thread *os_thread_init2(const char *name, os_thread_fn fn, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr) {
    PL_ASSERT_TXT(name != nullptr, "name!=NULL");
    PL_ASSERT_TXT(fn != nullptr, "func!=NULL");
    auto *rec = static_cast<start_rec *>(os_malloc0(sizeof(start_rec)));
    if (rec == nullptr) return nullptr;
    str_safecopy_trunc(rec->name, sizeof(rec->name), name);
    rec->fn = fn;
    rec->arg = arg;
    if (attr != nullptr) rec->attr = *attr;
    void *mem = os_malloc0_align(sizeof(os_thread), 8);
    if (mem == nullptr) {
        os_free(rec);
        return nullptr;
    }
    auto *h = new (mem) os_thread{};
    h->refs.store(2);
    rec->h = h;

    pthread_attr_t pattr;
    pthread_attr_init(&pattr);
    pthread_attr_setstacksize(&pattr, stack_size_for(stack_size));
    const int r = pthread_create(&h->tid, &pattr, trampoline, rec);
    pthread_attr_destroy(&pattr);
    if (r != 0) {
        errno = r;
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal",
               "pthread_create name:%s error: ", rec->name);
        handle_free(h);
        os_free(rec);
        return nullptr;
    }
    return h;
}

os_thread *os_thread_init(const char *name, os_thread_fn fn, void *arg, uint32_t stack_size) {
    return os_thread_init2(name, fn, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread *h, int64_t ms, int32_t *value) {
    PL_CHK_ASSERT(h != nullptr, -1);
    if (h->joined.load() != 0) {
        if (value != nullptr) *value = 0;
        return 0;
    }
    // A join, not polling: the waiter wakes the moment the thread ends (a copy of one byte
    // would otherwise wait out a polling step for each of its threads).
    void *result = nullptr;
    const int r = ms == -1 ? join_cancellable(h, &result) : timed_join(h, ms, &result);
    if (r == ETIMEDOUT) return -2;
    if (r != 0) {
        PL_LOG(LOG2_WARN, "pal", "pthread_join ret=%d failed", r);
        pthread_detach(h->tid);
        // Detached now: neither a wait nor the release may join or detach it again.
        h->joined.store(1);
        return -1;
    }
    h->joined.store(1);
    if (value != nullptr) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result)));
    }
    return 0;
}

int os_thread_exit(os_thread *h) {
    PL_CHK_ASSERT(h != nullptr, -1);
    uint32_t not_joined = 0;
    if (h->joined.compare_exchange_strong(not_joined, 1)) pthread_detach(h->tid);
    // One atomic step decides who frees: when the thread's end is still to come, the
    // handle may be gone as soon as this returns.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        handle_free(h);
        return 0;
    }
    return -1;
}

int os_thread_kill(os_thread *h) {
    PL_CHK_ASSERT(h != nullptr, -1);
    return pthread_cancel(h->tid) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread *h, int64_t ms, int32_t *value) {
    PL_CHK_ASSERT(h != nullptr, -1);
    const int r = os_thread_wait(h, ms, value);
    if (r < 0) os_thread_kill(h);
    os_thread_exit(h);
    return r;
}

void os_thread_quit(int32_t value) {
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
}

os_thread_cancel_point::os_thread_cancel_point() : old_state_(PTHREAD_CANCEL_ENABLE) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state_);
    // A request that arrived while cancellation was off takes effect here.
    if (old_state_ == PTHREAD_CANCEL_DISABLE) pthread_testcancel();
}

os_thread_cancel_point::~os_thread_cancel_point() {
    pthread_setcancelstate(old_state_, nullptr);
}
