// Allocator managers over a linked buffer.
#include "libpal/memory/mem_mgr.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Slab allocations ignore the requested size: the linked buffer hands out blocks of the item size
// given to lbuf_new.
void *slab_alloc(lbuf *b, size_t) {
    return lbuf_slab_malloc(b);
}

// Builds the record and its linked buffer; if either allocation fails, nothing stays allocated and
// null is returned. The pool form passes item size 0.
mem_mgr *mgr_new(int32_t kind, uint64_t item_size, void *(*alloc)(lbuf *, size_t)) {
    PL_ASSERT_TXT(kind == MEM_MGR_LBUF, "0");
    auto *m = static_cast<mem_mgr *>(os_malloc0(sizeof(mem_mgr)));
    if (m == nullptr) return nullptr;
    const lbuf_param param{nullptr, nullptr, nullptr, nullptr, item_size};
    m->b = lbuf_new(&param);
    if (m->b == nullptr) {
        os_free(m);
        return nullptr;
    }
    m->kind = kind;
    m->item_size = item_size;
    m->alloc = alloc;
    // Free, reset and destroy go straight to the linked buffer for both kinds; only alloc differs
    // between slab and pool.
    m->free = lbuf_free;
    m->free_all = lbuf_free_all;
    m->destroy = lbuf_exit;
    return m;
}

// destroy releases the linked buffer and every block in it before the record itself is freed.
void mgr_exit(mem_mgr *m) {
    if (m == nullptr) return;
    if (m->destroy != nullptr) m->destroy(m->b);
    os_free(m);
}

void mgr_free(mem_mgr *m, void *block) {
    if (block != nullptr && m->free != nullptr) m->free(m->b, block);
}

}  // namespace

mem_mgr *mem_slab_mgr_init(int32_t kind, void *, uint64_t item_size) {
    return mgr_new(kind, item_size, slab_alloc);
}

mem_mgr *mem_pool_mgr_init(int32_t kind, void *) {
    return mgr_new(kind, 0, lbuf_malloc);
}

void mem_slab_mgr_exit(mem_mgr *m) {
    mgr_exit(m);
}
void mem_pool_mgr_exit(mem_mgr *m) {
    mgr_exit(m);
}

void mem_slab_mgr_reset(mem_mgr *m) {
    // m must not be null here, unlike the exit functions.
    m->free_all(m->b);
}
void mem_pool_mgr_reset(mem_mgr *m) {
    m->free_all(m->b);
}

void *mem_slab_mgr_malloc(mem_mgr *m) {
    return m->alloc(m->b, m->item_size);
}

// Clears exactly item_size bytes, the size the slab hands out.
void *mem_slab_mgr_malloc0(mem_mgr *m) {
    void *p = mem_slab_mgr_malloc(m);
    if (p != nullptr) memset(p, 0, m->item_size);
    return p;
}

void *mem_pool_mgr_malloc(mem_mgr *m, size_t size) {
    return m->alloc(m->b, size);
}

char *mem_pool_mgr_strdup(mem_mgr *m, const char *text) {
    // n counts the NUL, so "ab" takes a 3-byte block and the copy carries the terminator.
    const size_t n = strlen(text) + 1;
    auto *out = static_cast<char *>(mem_pool_mgr_malloc(m, n));
    if (out != nullptr) memcpy(out, text, n);
    return out;
}

void mem_slab_mgr_free(mem_mgr *m, void *block) {
    mgr_free(m, block);
}
void mem_pool_mgr_free(mem_mgr *m, void *block) {
    mgr_free(m, block);
}
