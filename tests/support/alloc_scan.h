// Allocation hooks for tests: they can be told to fail (at once, after a number of allocations,
// only some calls, sizes or one thread), count the calls, and for code that holds secrets they
// remember each block's size and look into every freed block for a marker.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <optional>
#include <string>

#include "libpal/env/malloc.h"

namespace jt_test {

// Installs the hooks for its lifetime and restores the previous ones after. One at a time.
// Other threads may allocate through the hooks while they are installed; the settings below
// may change meanwhile.
class AllocScan {
  public:
    // Lets every allocation through until told otherwise and scans for nothing.
    AllocScan();
    // Also counts the freed blocks that still hold marker.
    explicit AllocScan(std::string marker);
    ~AllocScan();
    AllocScan(const AllocScan &) = delete;
    AllocScan &operator=(const AllocScan &) = delete;

    // Freed blocks that still held the marker.
    int freed_with_marker() const;
    // While set, allocations fail.
    void set_fail(bool fail);
    // The next n allocations succeed and every one after them fails, until set_fail(false) or
    // another allow.
    void allow(long n);

    // Which allocations may fail (the others always succeed and use up nothing of allow's
    // count): by default both calls, every size and every thread.
    enum Calls { kMalloc = 1, kRealloc = 2, kBoth = 3 };
    void only_calls(Calls calls);
    // Sizes from..to, both included.
    void only_sizes(size_t from, size_t to);
    void only_thread(pthread_t thread);

    // The malloc and realloc calls made through the hooks since they were installed.
    long calls() const;

  private:
    pl_malloc_hooks saved_;
};

// A fixture for tests that run code out of memory: allow(n) installs hooks that let n more
// allocations through and fail the rest; restore() puts the previous hooks back, as the end of
// the test does.
class AllocLimit : public ::testing::Test {
  protected:
    void allow(long n) {
        scan_.emplace();
        scan_->allow(n);
    }
    void restore() { scan_.reset(); }

  private:
    std::optional<AllocScan> scan_;
};

}  // namespace jt_test
