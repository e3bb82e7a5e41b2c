// The stop hook: how a caller asks a device open, a transfer or a network wait to give up.
#pragma once

#include <atomic>
#include <cstdint>

// Handed by the copy engine to every device open; drivers and channels poll it while they
// wait. The stop word may be set from a signal handler or another thread.
struct user_stop_hook {
    std::atomic<uint32_t> stop;                 // non-zero: stop
    int (*cb)(void *user, int32_t timeout_ms);  // non-zero: stop; may be null
    void *user;
};
