// Sets the global logger's level for the life of the object, so that lines above the normal
// level are formatted (and seen by a LogCapture) too.
#pragma once

#include "liblog/liblog.h"

namespace jt_test {

class ScopedLogLevel {
  public:
    explicit ScopedLogLevel(int level) : old_(log2_get_level(nullptr)) {
        log2_set_level(nullptr, level);
    }
    ~ScopedLogLevel() { log2_set_level(nullptr, old_); }
    ScopedLogLevel(const ScopedLogLevel &) = delete;
    ScopedLogLevel &operator=(const ScopedLogLevel &) = delete;

  private:
    int old_;
};

}  // namespace jt_test
