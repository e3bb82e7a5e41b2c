// The process-wide table of thread names and the thread and process ids.
#include "libpal/env/tid_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "libpal/basic/pl_map.h"
#include "libpal/env/clock.h"
#include "libpal/env/mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

enum : int { kNone = 0, kFailed = 1, kReady = 2, kClosed = 3 };

// Thread id keys, copied name texts as values.
constexpr uint32_t k_map_flags = PL_MAP_VAL_COPY | 0x4;

std::atomic<int> g_state{kNone};
// Serialises creation and closing: the first set or get may come from any thread.
std::mutex g_life;
// Both live while g_state is kReady; every lookup, insert and delete holds g_mutex.
pl_mutex *g_mutex = nullptr;
pl_map *g_map = nullptr;

void *tid_key(uint32_t tid) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(tid));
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
    pl_map *map = pl_map_new_dict(k_map_flags);
    if (map == nullptr) {
        mutex_free(m);
        PL_LOG(LOG2_ERR, "pal", "pl_map_new filed\n");
        g_state.store(kFailed, std::memory_order_release);
        return -1;
    }
    g_mutex = m;
    g_map = map;  // owned by the table until os_thread_name_exit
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
    str_sprintf_s(text, sizeof(text), "%s_%04x", name, hash_crc16(&now, sizeof(now), 0));
    pl_mutex_guard lock(g_mutex);
    return pl_map_set(g_map, tid_key(tid), text);
}

char *os_thread_name_get(char *buffer, size_t size) {
    const uint32_t tid = os_gettid();
    if (ensure_table() == kReady) {
        pl_mutex_guard lock(g_mutex);
        const auto *name = static_cast<const char *>(pl_map_get_nolock(g_map, tid_key(tid)));
        if (name != nullptr) {
            str_sprintf_s(buffer, size, "%s_%lu", name, static_cast<unsigned long>(tid));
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
    pl_map_del(g_map, tid_key(tid));
    return 0;
}

void os_thread_name_exit() {
    std::lock_guard<std::mutex> life(g_life);
    const int st = g_state.exchange(kClosed, std::memory_order_acq_rel);
    if (st != kReady) return;
    pl_map_exit(g_map);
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
