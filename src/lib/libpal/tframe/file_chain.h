// Chained block I/O: many small ranges of a device read or written as one request list, the
// bookkeeping of the one or two sides of a diff or sync batch, and the executors that perform
// a list against a target.
//
// Lists (all integers little-endian; entry offsets signed 32-bit from the base):
//   read request   u64 base, then per range {i32 offset, i32 length}
//   read reply     per entry in request order {i32 n, n data bytes}; an entry read short
//                  (n below its length) is the last
//   write request  u64 base, then per range {i32 offset, i32 length, length data bytes}
//   write reply    per entry in request order {i32 bytes written}; a short one is the last
// Lists and replies cross to and from a remote server, so every length in them is checked
// against the buffers before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/array.h"

struct pl_error;
struct mem_diff;

// One differing range of a batch; data (length bytes, zeroed) is owned by the item.
struct file_chain_item {
    int32_t offset;  // from the base of the pass
    int32_t length;
    int32_t rlen;  // bytes read by the last read pass
    int32_t wlen;  // bytes written by the last write pass
    uint8_t *data;
};
static_assert(sizeof(file_chain_item) == 24);

// One side of a context: its request and reply buffers, the request being built, the
// failure of its last pass and its counters. A side is touched by one pass at a time, so the
// two sides of a diff may run on two threads.
struct file_chain_buf {
    uint8_t *req;          // buffer_size bytes
    uint8_t *rep;          // buffer_size bytes
    uint64_t base;         // of the current pass
    int64_t rep_need;      // reply bytes the read request being built will need
    int64_t req_len;       // bytes in the request being built
    int64_t first_idx;     // item index of the request's first entry
    int32_t entries;       // entries in the request being built
    int32_t err_is_read;   // the failure was a read
    const char *err_op;    // failed operation: "pread", "pwrite", "cpread" or "cpwrite"
    void *dev;             // device of the current pass
    int64_t err_offset;    // offset reported with the failure
    int32_t result;        // the last progress result of this side's pass
    int32_t error_code;    // set by the error callback; returned by the failed pass
    int64_t rbytes;        // bytes read in the pass
    int64_t wbytes;        // bytes written in the pass
    uint64_t stat_rcap;    // buffer_size per read operation
    uint64_t stat_rbytes;  // bytes asked for by reads
    uint64_t stat_wcap;    // buffer_size per write operation
    uint64_t stat_wbytes;  // bytes sent by writes (lists with their heads)
    array_ptr *items;      // file_chain_item pointers
};

struct file_chain_ctx;

// Direct I/O on a device: bytes moved, or negative.
using file_chain_read_fn = int64_t (*)(void *dev, void *buf, size_t len, int64_t offset);
using file_chain_write_fn = int64_t (*)(void *dev, const void *buf, size_t len, int64_t offset);
// A list sent to a device in one call: the reply length, or negative.
using file_chain_list_fn = int64_t (*)(void *dev, const void *list, int64_t list_len, void *reply,
                                       int64_t reply_cap);

// Filled by the caller before file_chain_init; side 0 is the first side, 1 the second.
struct file_chain_ctx {
    uint8_t two_sides;      // keep a second side (diff reads the same ranges from both devices)
    uint8_t no_io;          // build the lists and simulate the replies, touch no device
    uint8_t chained_read;   // pack small reads into lists
    uint8_t chained_write;  // pack small writes into lists
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    file_chain_list_fn cpread;
    file_chain_list_fn cpwrite;
    // Called after pieces and items; a non-zero answer ends the pass (with 0). Its answer is
    // kept in the side's result.
    int (*progress)(file_chain_ctx *ctx, int side);
    // Called with the side's failure fields set; may set the side's error_code.
    void (*error)(file_chain_ctx *ctx, int side);
    void *user;
    // Size of every request and reply buffer and the largest direct piece: 1 to 2^31 - 1.
    uint64_t buffer_size;
    int32_t pending_offset;  // the range being collected
    int32_t pending_length;
    file_chain_buf *sides[2];  // the second only with two_sides
};

// What an executor calls on its target.
struct file_chain_ops {
    file_chain_read_fn pread;
    file_chain_write_fn pwrite;
    void (*vperror)(void *target, pl_error *errp);  // copies the target's last error
};

// ---- Context life ----------------------------------------------------------------------------

// Creates the sides (the second with two_sides): zeroed records and buffers. 0, or -1 when
// buffer_size is out of range or memory runs out (nothing is left allocated).
int file_chain_init(file_chain_ctx *ctx);
// Frees the items, the sides' buffers and records. Null sides are fine.
void file_chain_exit(file_chain_ctx *ctx);
// Starts a batch: frees earlier items, clears the pending range and each side's request
// state, result and error code, and gives each side an empty item array. 0, or -1.
int file_chain_reset(file_chain_ctx *ctx);
// Frees every item and the item arrays of both sides.
void file_chain_clear_items(file_chain_ctx *ctx);
// Collects one differing range [offset, offset + length) relative to the batch base; adjacent
// ranges merge. Length 0 ends the collection: the pending range becomes an item and each
// side's items are sorted by length, shortest first, so that small ones are packed together.
// A range must lie within 0..2^31 - 1: anything else is refused with -1, as is a failed
// allocation.
int file_chain_add_range(file_chain_ctx *ctx, int64_t offset, int64_t length);

// ---- Passes ----------------------------------------------------------------------------------
// Each returns 0 (also when progress stopped it), the side's error_code when the error callback
// set one, or -1. A malformed reply fails the pass with a log line; items keep what was filled
// before. *total gets the bytes moved.

// Reads every item of the first side at base + item offset (rlen tells how much arrived).
int file_chain_pread(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total);
// The same for the second side; a context without one is a programming error (fatal stop).
int file_chain_pread2(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total);
// Writes the data of every item of the first side, as read by file_chain_pread. An item not
// read in full, or written short, fails the pass through the error callback: the output never
// gets stale bytes, and a sync that did not complete is never reported as done.
int file_chain_pwrite(void *dev, file_chain_ctx *ctx, uint64_t base, int64_t *total);
// Compares the bytes read on both sides item by item into the recorder (both sides sorted by
// offset first). 0, or the recorder's negative result (-2 when the sides read different
// lengths).
int file_chain_diff(file_chain_ctx *ctx, mem_diff *recorder);
// Logs a side's items at debug level (side 1 the second side, any other number the first).
void file_chain_buf_dump(file_chain_ctx *ctx, int side);

// ---- Executors ---------------------------------------------------------------------------------
// Perform a list against target through ops; without ops the reply is simulated (every entry
// complete, no data touched). Result: the reply length, or -1 with errp (when given) filled.
// A malformed list (shorter than its head, a cut entry, a negative length, an offset outside
// 0..2^63 - 1, write data past the list's end) or a reply that would not fit the reply capacity
// is refused before anything is read or written for that entry.

int64_t file_chain_cpread_buf(void *target, const file_chain_ops *ops, const void *list,
                              int64_t list_len, void *reply, int64_t reply_cap, pl_error *errp);
int64_t file_chain_cpwrite_buf(void *target, const file_chain_ops *ops, const void *list,
                               int64_t list_len, void *reply, int64_t reply_cap, pl_error *errp);
