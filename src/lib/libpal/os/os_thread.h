// Named threads with a chosen or default stack, waited for with a time-out in milliseconds.
//
// Every thread of the system starts here. Its name is registered in the thread-name table
// while its function runs. The caller keeps the handle and later waits for the thread,
// cancels it or releases it; whichever of the release and the thread's end comes second
// frees the handle.
//
// Cancellation: a thread started here runs with cancellation disabled, so a cancel request
// takes effect only inside the blocking waits that open an os_thread_cancel_point (the
// queue's waits, os_thread_wait). There the stack unwinds: locks held by scope guards are
// released, and the thread unregisters its name and settles its handle as on a normal end.
// Functions run on these threads must let that unwinding pass (no noexcept frame around a
// blocking wait, no catch (...) that swallows it). A thread that never reaches such a wait
// runs on until its function returns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The caller's attribute record, copied into the start record; the platform does not read it.
struct os_thread_attr {
    uint64_t word[2];
};

using os_thread_fn = void *(*)(void *arg);

struct os_thread {
    pthread_t tid;
    std::atomic<uint32_t> joined;    // joined, detached or released: never joined or detached again
    std::atomic<uint32_t> finished;  // set by the thread when its function has returned
    std::atomic<uint32_t> refs;      // the owner and the thread: the last one out frees the handle
};

// Default stack size when none is given and JT_THREAD_STACK_SIZE gives none.
constexpr uint32_t OS_THREAD_STACK_DEFAULT = 0x40000;
// The least stack a thread gets, whatever is asked: the platform's own work on any thread (a
// log line, URL texts, ini and virtual files, each with buffers of 4 to 8 KiB on the stack)
// was measured at about 45 KiB, and 100 KiB with AddressSanitizer. The crash report runs on
// an alternate stack of its own.
constexpr uint32_t OS_THREAD_STACK_MIN = 0x20000;

// Starts fn(arg) on a new thread named name (at most 255 characters kept). stack_size 0
// takes JT_THREAD_STACK_SIZE (a size text such as "1M") or else 256 KiB; a size below
// OS_THREAD_STACK_MIN (or the system's minimum) is raised to it. attr may be null. The handle, or
// null when allocation or creation failed (logged). A null name or fn is a fatal stop.
os_thread *os_thread_init2(const char *name, os_thread_fn fn, void *arg, uint32_t stack_size,
                           const os_thread_attr *attr);
os_thread *os_thread_init(const char *name, os_thread_fn fn, void *arg, uint32_t stack_size);
// Waits up to ms milliseconds (-1: without limit) for the thread to end, joining it.
// 0 when it ended and was joined (its result's low 32 bits to *value when given; 0 when it
// had been joined before), -2 when the time ran out (nothing changed), -1 when joining failed
// (logged; the thread is detached then).
int os_thread_wait(os_thread *h, int64_t ms, int32_t *value);
// Releases the handle: detaches a thread not yet joined. 0 when the handle was freed now;
// -1 when the thread still runs (it frees the handle when it ends). The handle must not be
// used afterwards either way.
int os_thread_exit(os_thread *h);
// Asks the system to cancel the thread: 0 or -1.
int os_thread_kill(os_thread *h);
// Waits up to ms; when that fails or times out, cancels the thread; then releases the handle.
// The result of the wait.
int os_thread_wait_kill_exit(os_thread *h, int64_t ms, int32_t *value);
// Ends the calling thread at once with value (its handle is settled as on a normal end).
[[noreturn]] void os_thread_quit(int32_t value);

// Opens a blocking wait to cancellation for the life of the object: a pending or arriving
// cancel request of the calling thread takes effect inside the wait. Restores the previous
// state on exit. Only for waits whose locks are held by scope guards.
class os_thread_cancel_point {
  public:
    os_thread_cancel_point();
    ~os_thread_cancel_point();
    os_thread_cancel_point(const os_thread_cancel_point &) = delete;
    os_thread_cancel_point &operator=(const os_thread_cancel_point &) = delete;

  private:
    int old_state_;
};
