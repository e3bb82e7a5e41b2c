// Allocator managers: a record of four operations over a linked buffer, so that a container
// can take its nodes from a fixed-size (slab) or a variable-size (pool) source.
//
// Managers add no locking of their own beyond the linked buffer's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

// The only kind: a manager over a linked buffer.
constexpr int32_t MEM_MGR_LBUF = 0;

struct mem_mgr {
    int32_t kind;
    lbuf *b;
    uint64_t item_size;                    // slab managers only
    void *(*alloc)(lbuf *b, size_t size);  // slab managers pass the item size
    void (*free)(lbuf *b, void *block);
    void (*free_all)(lbuf *b);
    void (*destroy)(lbuf *b);
};
static_assert(sizeof(mem_mgr) == 56);

// A manager of blocks of item_size bytes, or null. The second argument is not read. A kind
// other than MEM_MGR_LBUF is a fatal stop.
mem_mgr *mem_slab_mgr_init(int32_t kind, void *unused, uint64_t item_size);
// A manager of blocks of any size, or null; as mem_slab_mgr_init otherwise.
mem_mgr *mem_pool_mgr_init(int32_t kind, void *unused);
// Destroys the linked buffer (every block) and frees the record; null accepted.
void mem_slab_mgr_exit(mem_mgr *m);
void mem_pool_mgr_exit(mem_mgr *m);
// Frees every block; the manager stays usable.
void mem_slab_mgr_reset(mem_mgr *m);
void mem_pool_mgr_reset(mem_mgr *m);
// A block of the item size (zero-filled for malloc0), or null.
void *mem_slab_mgr_malloc(mem_mgr *m);
void *mem_slab_mgr_malloc0(mem_mgr *m);
// A block of size bytes, or null.
void *mem_pool_mgr_malloc(mem_mgr *m, size_t size);
// A block holding a copy of text, or null.
char *mem_pool_mgr_strdup(mem_mgr *m, const char *text);
// Frees a block of the manager; null does nothing.
void mem_slab_mgr_free(mem_mgr *m, void *block);
void mem_pool_mgr_free(mem_mgr *m, void *block);
