// Allocation hooks that look into freed blocks for a marker.
#include "support/alloc_scan.h"

#include <cstdlib>
#include <map>
#include <string_view>

namespace jt_test {

namespace {

struct State {
    std::map<void *, size_t> sizes;
    std::string marker;
    int found = 0;
    bool fail = false;
};
State *g_state = nullptr;

void *scan_malloc(size_t n) {
    if (g_state->fail) return nullptr;
    void *p = malloc(n);
    if (p != nullptr) g_state->sizes[p] = n;
    return p;
}

void *scan_realloc(void *p, size_t n) {
    if (g_state->fail) return nullptr;
    void *q = realloc(p, n);
    if (q == nullptr) return nullptr;
    g_state->sizes.erase(p);
    g_state->sizes[q] = n;
    return q;
}

void scan_free(void *p) {
    if (p == nullptr) return;
    const auto it = g_state->sizes.find(p);
    if (it != g_state->sizes.end()) {
        if (std::string_view(static_cast<char *>(p), it->second).find(g_state->marker) !=
            std::string_view::npos)
            ++g_state->found;
        g_state->sizes.erase(it);
    }
    free(p);
}

}  // namespace

AllocScan::AllocScan(std::string marker) : saved_(g_pl_malloc_hooks) {
    g_state = new State;
    g_state->marker = std::move(marker);
    pl_malloc_init(scan_malloc, scan_realloc, scan_free);
}

AllocScan::~AllocScan() {
    pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
    delete g_state;
    g_state = nullptr;
}

int AllocScan::freed_with_marker() const {
    return g_state->found;
}

void AllocScan::set_fail(bool fail) {
    g_state->fail = fail;
}

}  // namespace jt_test
