// At the end of a test program the leak checker stops every thread to scan its memory. A thread
// that the last cases let go without a join (a pool's worker, which ends on its own after the
// pool is closed) may be ending right then, and the checker's tracer can crash on it ("Tracer
// caught signal 11"), failing a program whose cases all passed. The program waits until its
// threads stop ending before it exits; threads that live to the end cost it a short pause.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

int thread_count() {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

class ThreadsSettle : public testing::Environment {
  public:
    void TearDown() override {
        // Settled: one thread, or the same count for kSteady steps; never longer than kMost.
        constexpr int kStepMs = 10, kSteady = 20, kMost = 500;
        int last = thread_count();
        for (int i = 0, same = 0; i < kMost && last > 1 && same < kSteady; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
            const int now = thread_count();
            same = now == last ? same + 1 : 0;
            last = now;
        }
        if (last > 1) fprintf(stderr, "[ NOTE     ] %d threads at the end\n", last);
    }
};

const testing::Environment *const g_settle = testing::AddGlobalTestEnvironment(new ThreadsSettle);

}  // namespace
