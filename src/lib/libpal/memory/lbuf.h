// The linked buffer lbuf: an owner of many small blocks that can be walked, found or freed
// at once.
//
// Every block is one allocation: a 32-byte reserved header ({next, prev, data size} and
// padding) followed by the data, so the data is 16-byte aligned like the allocator's own
// blocks. Callers get the data pointer. The "slab" form hands out blocks of one fixed size.
//
// Threads: allocation, release, lbuf_has and lbuf_count are safe from several threads
// through the lbuf's mutex. lbuf_free_all, lbuf_exit and iteration take no lock: the owner
// runs them when no other thread uses the lbuf, or between lbuf_lock and lbuf_unlock. The
// thread that holds the lbuf through lbuf_lock may call any operation without deadlocking;
// other threads wait for lbuf_unlock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/list.h"
#include "libpal/env/mutex.h"

// Runs on a block's data with the lbuf's user data: after it is made (before it is linked) or
// before it is freed.
using lbuf_cb = void (*)(void *data, void *user);

struct lbuf_param {
    const char *name;  // copied; may be null
    lbuf_cb init_cb;   // may be null
    lbuf_cb free_cb;   // may be null
    void *user;
    uint64_t item_size;  // block size of the slab form; 0 for variable-size use
};

struct lbuf {
    list_node head;  // the blocks, in allocation order
    char *name;
    void *user;
    uint64_t item_size;
    lbuf_cb init_cb;
    lbuf_cb free_cb;
    std::atomic<uint64_t> count;
    pl_mutex *mutex;              // guards the list and the count
    std::atomic<pthread_t> held;  // the thread holding the lbuf through lbuf_lock, or 0
};
static_assert(sizeof(lbuf) == 80);

struct lbuf_iter {
    lbuf *b;
    list_node *cur;  // the node to hand out next
};

// A new empty lbuf, or null when out of memory.
lbuf *lbuf_new(const lbuf_param *param);
// Frees every block (free callback each), the mutex, the name and the record; null accepted.
void lbuf_exit(lbuf *b);

// A new block of size bytes (zero-filled for the 0 forms), or null when out of memory.
void *lbuf_malloc(lbuf *b, size_t size);
void *lbuf_malloc0(lbuf *b, size_t size);
// A block of the item size; null (and a check line) when the lbuf has item size 0.
void *lbuf_slab_malloc(lbuf *b);
void *lbuf_slab_malloc0(lbuf *b);
// Runs the free callback, unlinks and frees the block; null does nothing.
void lbuf_free(lbuf *b, void *data);
// Frees every block (free callback each); count 0. Takes no lock.
void lbuf_free_all(lbuf *b);
// Null data allocates; a size above the block's size gives a new block holding the old
// bytes and frees the old one (null, old block kept, when out of memory); a size not above it
// returns the same block (blocks never shrink); size 0 frees it and gives null.
void *lbuf_realloc(lbuf *b, void *data, size_t size);
// New blocks holding a copy of text (at most n characters for strndup) or the formatted
// text; null when out of memory.
char *lbuf_strdup(lbuf *b, const char *text);
char *lbuf_strndup(lbuf *b, const char *text, size_t n);
char *lbuf_asprintf(lbuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The formatted text's length with the block in *out, or -1 with *out null.
int lbuf_vasprintf(lbuf *b, char **out, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Number of blocks.
uint64_t lbuf_count(const lbuf *b);
// 1 when data is the data of one of the blocks (searched under the mutex), else 0.
int lbuf_has(lbuf *b, const void *data);
// Holds / releases the mutex around a sequence of calls by the calling thread.
void lbuf_lock(lbuf *b);
void lbuf_unlock(lbuf *b);

// Iteration in allocation order: lbuf_iter_next gives the next block's data, null at the
// end. The block just handed out may be freed before the next step. A null iterator is a
// fatal stop.
void lbuf_iter_init(lbuf *b, lbuf_iter *it);
void *lbuf_iter_next(lbuf_iter *it);
