// The wall clock as the platform reads it, for tests that bound a recorded time.
#pragma once

#include <ctime>

namespace jt_test {

// Seconds of CLOCK_REALTIME. time() reads the coarse clock, which can lag this one by a tick,
// so a time the code under test took can be a second past what time() says right after it.
inline time_t now_sec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace jt_test
