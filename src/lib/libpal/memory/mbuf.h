// Block batch buffers: mbuf links one reader thread and one worker thread through two
// events; mbuf2 hands out consecutive blocks with a descriptor each for pool tasks.
//
// Both are batch buffers, not rings: block n since the last reset lies at buffer + n *
// block_size, so the blocks of one batch are contiguous. The owner resets the buffer before
// each batch and never writes more than max_blocks blocks between two resets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"
#include "libpal/env/mutex.h"

// One producer thread fills blocks and announces them; one consumer thread takes them in
// order and releases them. The counters change under lock; each side computes the address of
// its own block without it.
struct mbuf {
    uint64_t all_size;     // buffer bytes
    uint64_t block_size;   // bytes per block
    int64_t in_use;        // blocks written and not yet released
    uint64_t max_blocks;   // all_size / block_size
    uint8_t *buffer;       // all_size bytes, page-aligned, not zero-filled
    uint8_t *short_block;  // the last block written with fewer than block_size bytes, or null
    uint64_t short_size;   // its byte count
    int32_t read_count;    // blocks released since the reset
    int32_t write_count;   // blocks written since the reset
    pl_mutex *lock;        // guards the counters and the short-block marker
    pcond *written;        // signalled once per written block; waited on by the consumer
    pcond *consumed;       // signalled once per released block; waited on by the producer
};
static_assert(sizeof(mbuf) == 88);

// A buffer of all_size bytes (above 2) in blocks of block_size (above 0) bytes, or null: a
// failed check is logged with the stack line; a size that holds no whole block logs
// "max_queue_size=0 <=0 error"; out of memory gives null too.
mbuf *mbuf_init(uint64_t all_size, uint64_t block_size);
// Frees the buffer, its lock, its events and the record: 0, -1 for null.
int mbuf_exit(mbuf *mb);
// Counters, in_use and the short-block marker to 0; both events cleared.
void mbuf_reset(mbuf *mb);

// Producer side.
// The next block to fill, or null when in_use + 1 > max_blocks.
uint8_t *mbuf_get_write_block(mbuf *mb);
// Announces the block just filled with size bytes (1..block_size, else logged and ignored);
// a size below block_size marks it as the short block. Wakes the consumer.
void mbuf_alloc_unref(mbuf *mb, uint64_t size);
// Copies size bytes (1..block_size) into the next block and announces it: 0, or -1 when no
// block is free or an argument is wrong (logged).
int mbuf_write(mbuf *mb, const void *data, uint64_t size);
// mbuf_write after waiting, at most twice up to ms each, for the consumer to free a block:
// -1 when it is still full.
int mbuf_write_wait(mbuf *mb, const void *data, uint64_t size, int64_t ms);
// Waits up to ms for the consumer to release everything written: 1 when nothing written is
// left unreleased, 0 otherwise. Returns at once when that already holds.
int mbuf_wait_consumed(mbuf *mb, int64_t ms);

// 1 when every written block has been released.
int mbuf_is_empty(mbuf *mb);
// 1 when no block is free for writing.
int mbuf_is_full(mbuf *mb);

// Consumer side.
// The next written block (with its byte count in *size), or null when none waits.
uint8_t *mbuf_get_read_block(mbuf *mb, uint64_t *size);
// Releases the block taken last and wakes the producer: 0.
int mbuf_read_release(mbuf *mb);
// The next written block; when none waits yet, waits up to ms for one. Null when none came.
uint8_t *mbuf_read_block_wait(mbuf *mb, uint64_t *size, int64_t ms);
// Copies the next block (waiting up to ms) into buf (len at least block_size) and releases
// it: the byte count, 0 when no block came, -1 on a failed argument check (logged).
int64_t mbuf_read_wait(mbuf *mb, void *buf, uint64_t len, int64_t ms);

// A block handed out by mbuf2: its address, then 24 bytes that belong to the caller.
struct mbuf2_block {
    uint8_t *data;
    uint64_t len;    // caller's: bytes filled
    uint64_t index;  // caller's: block number within the batch
    void *owner;     // caller's: whatever the task needs
};
static_assert(sizeof(mbuf2_block) == 32);

// The lock-free form: only the reading thread hands out blocks; their descriptors then go to
// pool tasks. Followed in memory by max_blocks descriptors.
struct mbuf2 {
    uint64_t block_size;
    uint64_t next;        // index of the next block to hand out
    uint64_t max_blocks;  // all_size / block_size
    uint8_t *buffer;      // block_size * ceil(all_size / block_size) bytes, page-aligned
    mbuf2_block *blocks;  // the descriptors after the record
};
static_assert(sizeof(mbuf2) == 40);

// A buffer of all_size bytes (above 2) in blocks of block_size (above 0), or null (failed
// checks logged with the stack line, or out of memory).
mbuf2 *mbuf2_init(uint64_t all_size, uint64_t block_size);
// Frees buffer and record: 0 (null accepted).
int mbuf2_exit(mbuf2 *mb);
// Hands out blocks from the first again.
void mbuf2_reset(mbuf2 *mb);
// The descriptor of the next block with its address set, or null (logged) when all
// max_blocks are out.
mbuf2_block *mbuf2_get_block(mbuf2 *mb);
