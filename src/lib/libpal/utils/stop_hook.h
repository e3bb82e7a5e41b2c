// The stop request that a caller hands to devices and channels, polled by their waits.
#pragma once

#include <atomic>
#include <cstdint>

// Another thread raises the stop word; a waiting call checks the word, and asks the callback
// when there is one, between two wait slices. The record belongs to the caller and outlives
// every device or channel it was handed to.
struct user_stop_hook {
    std::atomic<uint32_t> stop;  // non-zero: stop
    // Non-zero: stop. Called with user and the waiting call's time-out in milliseconds; may
    // be null.
    int (*callback)(void *user, int32_t timeout_ms);
    void *user;
};

// 1 when the hook asks to stop, else 0; a null hook never does.
inline int user_stop_hook_check(user_stop_hook *hook, int32_t timeout_ms) {
    if (hook == nullptr) return 0;
    if (hook->stop.load(std::memory_order_relaxed) != 0) return 1;
    return hook->callback != nullptr && hook->callback(hook->user, timeout_ms) != 0 ? 1 : 0;
}
