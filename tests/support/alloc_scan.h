// Allocation hooks for tests of code that holds secrets: they remember each block's size,
// look into every freed block for a marker, and can be told to fail.
#pragma once

#include <string>

#include "libpal/env/malloc.h"

namespace jt_test {

// Installs the hooks for its lifetime and restores the previous ones after. One at a time,
// while no other thread allocates through the hooks.
class AllocScan {
  public:
    explicit AllocScan(std::string marker);
    ~AllocScan();
    AllocScan(const AllocScan &) = delete;
    AllocScan &operator=(const AllocScan &) = delete;

    // Freed blocks that still held the marker.
    int freed_with_marker() const;
    // While set, allocations fail.
    void set_fail(bool fail);

  private:
    pl_malloc_hooks saved_;
};

}  // namespace jt_test
