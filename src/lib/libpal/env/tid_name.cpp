// The process-wide table of thread names and the thread and process ids.
#include "libpal/env/tid_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libpal/env/clock.h"
#include "libpal/env/mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

enum : int { kNone = 0, kFailed = 1, kReady = 2, kClosed = 3 };

using name_map = std::unordered_map<uint32_t, std::string>;

std::atomic<int> g_state{kNone};
// Serialises creation and closing: the first set or get may come from any thread.
std::mutex g_life;
// Both live while g_state is kReady; every lookup, insert and delete holds g_mutex.
pl_mutex *g_mutex = nullptr;
name_map *g_map = nullptr;

// Four hexadecimal digits that tell apart threads that reuse an id.
uint16_t name_stamp(const timespec &ts) {
    unsigned char bytes[sizeof(ts)];
    memcpy(bytes, &ts, sizeof(bytes));
    uint16_t v = 0;
    for (size_t i = 0; i < sizeof(bytes); i += 2) {
        v ^= static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return v;
}

// The table's state, creating the table when nobody has yet.
int ensure_table() {
    const int st = g_state.load(std::memory_order_acquire);
    if (st != kNone) return st;
    os_thread_name_init();
    return g_state.load(std::memory_order_acquire);
}

}  // namespace

int os_thread_name_init() {
    std::lock_guard<std::mutex> life(g_life);
    const int st = g_state.load(std::memory_order_acquire);
    if (st != kNone) return st == kReady ? 0 : -1;
    // Other threads wait on g_life while this runs; they must not see a half-made table
    // as failed, so the state changes only once the outcome is known.
    pl_mutex *m = mutex_malloc();
    if (m == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "mutex_malloc filed\n");
        g_state.store(kFailed, std::memory_order_release);
        return -1;
    }
    // A failed allocation ends as a failed creation, like the mutex.
    std::unique_ptr<name_map> map;
    try {
        map = std::make_unique<name_map>();
    } catch (...) {
    }
    if (!map) {
        mutex_free(m);
        PL_LOG(LOG2_ERR, "pal", "pl_map_new filed\n");
        g_state.store(kFailed, std::memory_order_release);
        return -1;
    }
    g_mutex = m;
    g_map = map.release();  // owned by the table until os_thread_name_exit
    g_state.store(kReady, std::memory_order_release);
    return 0;
}

int os_thread_name_set(const char *name) {
    PL_CHK_ASSERT(name != nullptr, -1);
    const uint32_t tid = os_gettid();
    if (ensure_table() != kReady) return -1;
    timespec now{};
    os_clock_realtime(&now);
    char text[64];
    str_sprintf_s(text, sizeof(text), "%s_%04x", name, name_stamp(now));
    pl_mutex_guard lock(g_mutex);
    // std::string may throw on memory exhaustion; a thread without a name is the lesser harm.
    try {
        (*g_map)[tid] = text;
    } catch (...) {
        return -1;
    }
    return 0;
}

char *os_thread_name_get(char *buffer, size_t size) {
    const uint32_t tid = os_gettid();
    if (ensure_table() == kReady) {
        pl_mutex_guard lock(g_mutex);
        auto it = g_map->find(tid);
        if (it != g_map->end()) {
            str_sprintf_s(buffer, size, "%s_%lu", it->second.c_str(),
                          static_cast<unsigned long>(tid));
            return buffer;
        }
    }
    str_sprintf_s(buffer, size, "%lu", static_cast<unsigned long>(tid));
    return buffer;
}

int os_thread_name_del() {
    const uint32_t tid = os_gettid();
    if (g_state.load(std::memory_order_acquire) != kReady) return 0;
    pl_mutex_guard lock(g_mutex);
    g_map->erase(tid);
    return 0;
}

void os_thread_name_exit() {
    std::lock_guard<std::mutex> life(g_life);
    const int st = g_state.exchange(kClosed, std::memory_order_acq_rel);
    if (st != kReady) return;
    std::unique_ptr<name_map> map(g_map);
    g_map = nullptr;
    mutex_free(g_mutex);
    g_mutex = nullptr;
}

uint32_t os_gettid() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t os_getpid() {
    return static_cast<uint32_t>(getpid());
}
