// The auto-reset event: the one waiting primitive of pools, queues and buffers.
//
// A signal sets the event and wakes one waiter; a successful wait clears it again. The event
// keeps at most one pending signal: several signals before a wait count as one, so a waiter
// re-checks the condition it waits for (a queue length, a stop flag) after every wake-up
// rather than counting signals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "libpal/env/mutex.h"

struct pcond {
    pthread_cond_t cond;         // waits against the realtime clock
    pl_mutex *mutex;             // guards flag
    std::atomic<uint32_t> flag;  // 0 clear, 1 set
};

// A new clear event, or null when allocation or initialisation fails. Freed by pcond_exit.
pcond *pcond_init();
// Frees the event; null does nothing. No thread may wait on it any more.
void pcond_exit(pcond *ev);
// Sets the event and wakes one waiter; 0, or the error of the wake-up.
int pcond_signal(pcond *ev);
// Clears the event without waking anyone; 0.
int pcond_reset(pcond *ev);
// Waits up to ms milliseconds for the event (-1 without limit, 0 only looks) and clears it.
// 0 when the event was or became set, -2 on time-out, -1 on another failure (logged).
int pcond_wait(pcond *ev, int64_t ms);
