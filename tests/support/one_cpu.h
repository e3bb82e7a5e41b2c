// Keeps the calling thread, and every thread it starts meanwhile, on one processor.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace jt_test {

// The processor the thread runs on now (the first of its set when that is not known). The
// threads started meanwhile keep the one processor; the caller's own set comes back at the end
// of the scope. Made with on false it changes nothing, for tables of cases with and without.
class OneProcessor {
  public:
    explicit OneProcessor(bool on = true) : on_(on) {
        CPU_ZERO(&old_);
        if (!on) return;
        if (pthread_getaffinity_np(pthread_self(), sizeof(old_), &old_) != 0) return;
        int cpu = sched_getcpu();
        if (cpu < 0 || !CPU_ISSET(cpu, &old_)) {
            for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &old_); ++cpu) {
            }
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ok_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    }
    ~OneProcessor() {
        if (ok_) pthread_setaffinity_np(pthread_self(), sizeof(old_), &old_);
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;
    // Whether the thread is held to one processor now, or was not to be.
    bool ok() const { return ok_ || !on_; }

  private:
    cpu_set_t old_;
    bool on_;
    bool ok_ = false;
};

}  // namespace jt_test
