// Allocation hooks that fail on demand, count the calls and look into freed blocks for a marker.
#include "support/alloc_scan.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

namespace jt_test {

namespace {

// Allocations left before they fail; kNoLimit: none fails.
constexpr long kNoLimit = LONG_MAX;

// Lives as long as the program, so that a hook another thread entered just before the previous
// hooks came back still finds it.
struct State {
    // Counts down the allocations still allowed; kNoLimit switches the count off, so nothing
    // fails.
    std::atomic<long> left{kNoLimit};
    std::atomic<int> calls_mask{AllocScan::kBoth};
    std::atomic<size_t> from{0};
    std::atomic<size_t> to{SIZE_MAX};
    std::atomic<bool> one_thread{false};
    std::atomic<pthread_t> thread{};
    // Counts every malloc and realloc through the hooks, including those the filters below let
    // through untouched.
    std::atomic<long> calls{0};
    // Only with a marker: the size of every block the hooks handed out.
    std::mutex lock;
    // Only filled while a marker is set; freed blocks not found here, such as those allocated
    // before the hooks went in, are not scanned.
    std::map<void *, size_t> sizes;
    std::string marker;
    int found = 0;
};
State g_state;

// Counts the call first, then applies the call, size and thread filters, so a filtered call never
// uses up the allowed count.
bool fails(AllocScan::Calls call, size_t n) {
    ++g_state.calls;
    if ((g_state.calls_mask.load() & call) == 0 || n < g_state.from.load() || n > g_state.to.load())
        return false;
    if (g_state.one_thread.load() && !pthread_equal(pthread_self(), g_state.thread.load()))
        return false;
    if (g_state.left.load() == kNoLimit) return false;
    // Compares the value before the decrement: after allow(2) the first two matching calls see 2
    // and 1 and succeed, and the third sees 0 and fails, as does every later one.
    return g_state.left-- <= 0;
}

void remember(void *p, size_t n) {
    if (g_state.marker.empty() || p == nullptr) return;
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.sizes[p] = n;
}

void *scan_malloc(size_t n) {
    if (fails(AllocScan::kMalloc, n)) return nullptr;
    void *p = malloc(n);
    remember(p, n);
    return p;
}

// A failed realloc leaves p allocated, so its recorded size is dropped only once the move has
// succeeded.
void *scan_realloc(void *p, size_t n) {
    if (fails(AllocScan::kRealloc, n)) return nullptr;
    void *q = realloc(p, n);
    if (q == nullptr) return nullptr;
    if (!g_state.marker.empty()) {
        std::lock_guard<std::mutex> guard(g_state.lock);
        g_state.sizes.erase(p);
    }
    remember(q, n);
    return q;
}

void scan_free(void *p) {
    if (p == nullptr) return;
    if (!g_state.marker.empty()) {
        std::lock_guard<std::mutex> guard(g_state.lock);
        const auto it = g_state.sizes.find(p);
        if (it != g_state.sizes.end()) {
            // Searches only the bytes the block was recorded with, just before they are handed
            // back to free.
            if (std::string_view(static_cast<char *>(p), it->second).find(g_state.marker) !=
                std::string_view::npos)
                ++g_state.found;
            g_state.sizes.erase(it);
        }
    }
    free(p);
}

}  // namespace

AllocScan::AllocScan() : AllocScan(std::string()) {}

// saved_ takes the hooks in place before any setting changes; every setting is reset because the
// one shared state outlives each object.
AllocScan::AllocScan(std::string marker) : saved_(g_pl_malloc_hooks) {
    g_state.left = kNoLimit;
    g_state.calls_mask = kBoth;
    g_state.from = 0;
    g_state.to = SIZE_MAX;
    g_state.one_thread = false;
    g_state.calls = 0;
    g_state.sizes.clear();
    g_state.marker = std::move(marker);
    g_state.found = 0;
    pl_malloc_init(scan_malloc, scan_realloc, scan_free);
}

AllocScan::~AllocScan() {
    // Lifts any failure first, so calls that still reach these hooks before the previous ones
    // return succeed.
    g_state.left = kNoLimit;
    pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
}

int AllocScan::freed_with_marker() const {
    std::lock_guard<std::mutex> guard(g_state.lock);
    return g_state.found;
}

void AllocScan::set_fail(bool fail) {
    // Zero makes the next matching call fail, as the countdown in fails shows.
    g_state.left = fail ? 0 : kNoLimit;
}

void AllocScan::allow(long n) {
    g_state.left = n;
}

void AllocScan::only_calls(Calls calls) {
    g_state.calls_mask = calls;
}

void AllocScan::only_sizes(size_t from, size_t to) {
    g_state.from = from;
    g_state.to = to;
}

void AllocScan::only_thread(pthread_t thread) {
    g_state.thread = thread;
    g_state.one_thread = true;
}

long AllocScan::calls() const {
    return g_state.calls.load();
}

}  // namespace jt_test
