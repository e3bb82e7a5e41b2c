// The record ring rbuf: variable-length records in fixed-size slots, written by any number of
// producers and read by a consumer; a full ring drops its oldest record instead of blocking.
//
// Every record is at most the block size given at creation (and at least 1 byte). A slot holds
// a length prefix in host byte order (2 bytes, or 4 when the block size exceeds 0xffff) and
// then the record's bytes.
//
// Threads: every operation may be called from any thread; the slot work runs under the ring's
// mutex. Writers never allocate and never wait for readers. The statistics stay balanced:
// write_byte = read_byte + drop_byte + pending, counted in payload bytes. Check failures of
// this component log under the tag "bsv".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/mutex.h"

struct rbuf_stat {
    int64_t write_byte;   // payload bytes written
    int64_t read_byte;    // payload bytes read
    int64_t drop_byte;    // payload bytes of the records dropped by a full ring
    int64_t write_count;  // records written
    int64_t read_count;   // read calls that took at least one record
    int64_t drop_count;   // records dropped
};

struct rbuf {
    uint64_t all_size;      // the storage size asked for at creation
    uint64_t BlockSize;     // slot size: the largest record plus the length prefix
    uint32_t bs_byte;       // length prefix: 2, or 4 when the block size exceeds 0xffff
    uint64_t MaxQueueSize;  // number of slots, at least 2
    uint8_t *data;          // MaxQueueSize slots of BlockSize bytes
    // Counters that only grow; held records are write_idx - read_idx, a record's slot is its
    // index modulo MaxQueueSize.
    uint64_t read_idx;
    uint64_t write_idx;
    uint32_t lock_size;  // the record size reserved by the current rbuf_alloc_lock
    rbuf_stat stat;
    // Unread payload bytes. Changed under the mutex but read without it, so that a reader
    // can see whether to wait before it takes the lock.
    std::atomic<uint64_t> pending;
    pl_mutex *mutex;
    pcond *written;   // set after each write; wakes one waiting reader
    pcond *consumed;  // set after each read; wakes one waiting writer
};

// Read modes of rbuf_read_imp.
inline constexpr int RBUF_READ_ALL = 0;   // whole records with their length prefixes
inline constexpr int RBUF_READ_ONE = 1;   // one record's bytes
inline constexpr int RBUF_READ_CB = 2;    // every held record handed to a callback
inline constexpr int RBUF_READ_DATA = 3;  // whole records' bytes one after another

// Receives one record (its bytes, without prefix) while the ring's mutex is held: it must not
// call back into the same ring.
using rbuf_read_fn = void (*)(const void *data, uint32_t len);

// A new empty ring of all_size / (block_size + prefix) slots, or null: all_size of 2 or less,
// block_size below 3, fewer than 2 slots (each logged at error level) or no memory.
rbuf *rbuf_init(uint64_t all_size, uint32_t block_size);
// Frees the ring; no thread may use it any more. -1 for null.
int rbuf_exit(rbuf *h);
// Forgets every record and zeroes every counter and statistic; a reader that calls next waits
// for new data. -1 for null, else 0.
int rbuf_clear(rbuf *h);

// Reserves the next slot for a record of size bytes and returns its payload area with the
// ring's mutex held; a full ring drops its oldest record first. The caller fills the area and
// calls rbuf_unlock, which publishes the record. Null (nothing held) for a size of 0 or above
// the block size.
void *rbuf_alloc_lock(rbuf *h, uint32_t size);
// Publishes the record reserved by rbuf_alloc_lock, releases the mutex and wakes a reader.
void rbuf_unlock(rbuf *h);
// Copies one record into the ring (dropping the oldest when full). 0, or -1 for a null ring or
// block or a size that rbuf_alloc_lock refuses.
int rbuf_write(rbuf *h, const void *block, uint32_t size);
// Like rbuf_write, but first waits while the ring is full, up to ms milliseconds (-1 without
// limit) at most twice: -1 when it stays full, the wait's result (-2 time-out) when a wait fails.
int rbuf_write_wait(rbuf *h, const void *block, uint32_t size, int64_t ms);

// 1 when only one free slot is left (a waiting writer waits), else 0; 0 for null.
int rbuf_is_full(rbuf *h);
// 1 when no record is held (or for null), else 0.
int rbuf_is_empty(rbuf *h);

// The readers. When nothing is pending they wait up to ms milliseconds (-1 without limit, 0
// not at all) for a write, at most twice, and return 0 when still nothing is there. Results
// are the bytes copied into buf, 0 when nothing was read, -1 for a bad argument (logged).
//   RBUF_READ_ALL: len must hold one whole slot (BlockSize); as many records with their
//     prefixes as fit.
//   RBUF_READ_ONE, RBUF_READ_DATA: len must hold the largest record (BlockSize - bs_byte);
//     one record, or as many records' bytes as fit, back to back.
//   RBUF_READ_CB: fn receives every held record; buf and len are not used; the result is 0.
int64_t rbuf_read_imp(rbuf *h, void *buf, rbuf_read_fn fn, size_t len, int mode, int64_t ms);
int64_t rbuf_read(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_wait(rbuf *h, void *buf, size_t len, int64_t ms);
int64_t rbuf_read_cb(rbuf *h, rbuf_read_fn fn);
int64_t rbuf_read_all(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_data(rbuf *h, void *buf, size_t len);
int64_t rbuf_read_data_wait(rbuf *h, void *buf, size_t len, int64_t ms);

// Copies the statistics; -1 for a null argument, else 0.
int rbuf_get_stat(rbuf *h, rbuf_stat *out);
// Records dropped so far; 0 for null (logged).
int64_t rbuf_get_drop_count(rbuf *h);
