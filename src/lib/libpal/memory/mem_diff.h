// The difference recorder of pairs of equal-length buffers, and the one-byte-value test.
//
// A recorder belongs to one diff run and does not lock (its record lbuf locks its own list).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

enum : uint32_t {
    MDIFF_STOP_AT_MAX = 0x1,  // stop (-4) when the record limit is reached
    MDIFF_BS_MODE = 0x4,      // one record per differing block instead of per byte
};

// Result codes kept in mem_diff::ret.
enum : int32_t {
    MDIFF_RET_NONE = 0,
    MDIFF_RET_NO_MEMORY = -1,
    MDIFF_RET_LENGTH = -2,
    MDIFF_RET_DIFF = -3,
    MDIFF_RET_STOP = -4,
};

// A record of byte mode.
struct mem_diff_byte {
    uint64_t offset;
    uint8_t a;  // the byte of the first buffer
    uint8_t b;  // the byte of the second buffer
};
static_assert(sizeof(mem_diff_byte) == 16);

// A record of block mode: the offset of the differing block.
struct mem_diff_block {
    uint64_t offset;
};
static_assert(sizeof(mem_diff_block) == 8);

struct mem_diff {
    uint32_t flags;
    int64_t max_records;
    uint8_t limit_reached;  // later differences are counted, not recorded
    int64_t count;          // differences found, also those beyond the limit
    int32_t ret;            // MDIFF_RET_*
    int64_t end_offset;     // offset + length of the last pair compared
    lbuf *records;          // mem_diff_byte or mem_diff_block items, in the order found
};
static_assert(sizeof(mem_diff) == 56);

// A recorder, or null when out of memory.
mem_diff *mem_diff_init(uint32_t flags, int64_t max_records);
// Frees the records and the recorder; 0. Null accepted.
int mem_diff_exit(mem_diff *d);
// Compares a pair taken at offset and records what differs. 0; -2 when the lengths differ;
// -1 when a record cannot be allocated (the counts stay as before that difference); -4 once
// the limit is reached with MDIFF_STOP_AT_MAX.
int mem_diff_add(mem_diff *d, uint64_t offset, const void *a, size_t a_length, const void *b,
                 size_t b_length);
// The same without first comparing the whole pair (byte mode scans every byte).
int mem_diff_add_scan(mem_diff *d, uint64_t offset, const void *a, size_t a_length, const void *b,
                      size_t b_length);
// Records one differing block of length bytes at offset: 0, -1 or -4. Only in block mode:
// otherwise a fatal stop.
int mem_diff_add_bs(mem_diff *d, uint64_t offset, size_t length);

void mem_diff_set_ret(mem_diff *d, int32_t code);
int32_t mem_diff_get_ret(const mem_diff *d);
lbuf *mem_diff_get_lbuf(const mem_diff *d);
// Items in the record lbuf.
int64_t mem_diff_get_record_count(const mem_diff *d);
// Differences found, also those beyond the limit.
int64_t mem_diff_get_count(const mem_diff *d);
// end_offset.
int64_t mem_diff_get_offset(const mem_diff *d);

// 1 when each of the length bytes (length >= 1) equals byte, else 0.
int mem_is_all_chr(const void *buffer, uint8_t byte, size_t length);
