// Block digest sums: per-block digests folded byte-wise into column sums, with the digests of
// the current batch kept for listing.
//
// Every block digest adds each of its bytes to a 32-bit sum of its byte position; the final
// value of a per-block digest mode is one CRC-8 per column sum. The sums survive an
// interruption as a text of hexadecimal items.
//
// Threads: mem_add_buf may run on several threads at once (it locks). The readers, reset,
// rewind and set_sum run while no thread adds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/mutex.h"

struct mem_add {
    int32_t length;       // bytes per record (the digest length)
    int32_t capacity;     // records that can be stored; 0 stores none
    uint32_t *sums;       // length column sums
    uint8_t *records;     // length * capacity bytes, only when capacity > 0
    char *hex;            // work text for one record, only when capacity > 0
    int32_t hex_size;     // 2 * length + 1
    uint64_t sums_bytes;  // 4 * length
    int32_t now_count;    // records added since the last rewind
    int64_t total;        // records added since creation
    pl_mutex *lock;       // guards mem_add_buf
};
static_assert(sizeof(mem_add) == 72);

// A record array for records of length bytes (above 0) that stores capacity of them (0: none),
// with zeroed sums; or null when out of memory or an argument is wrong. A non-empty state
// text is loaded with mem_add_set_sum; when that fails "set_sum [%s] failed" is logged and
// the sums stay 0 (callers that must not start from zero load the text themselves).
mem_add *mem_add_malloc(int32_t length, int32_t capacity, const char *state);
// Frees the array: 0; null accepted.
int mem_add_free(mem_add *ma);
// Stores record (length bytes) at index when the array stores records, adds its bytes to the
// column sums and counts it. A null record, or an index outside 0..capacity-1 on a storing
// array, is a fatal stop.
void mem_add_buf(mem_add *ma, const uint8_t *record, int32_t index);
// All sums 0 and now_count 0.
void mem_add_reset(mem_add *ma);
// now_count 0; sums and stored records stay.
void mem_add_rewind(mem_add *ma);
// out[i] = CRC-8 of sum i as 4 little-endian bytes: 0, or -1 when size < length.
int mem_add_get_sum_crc8(const mem_add *ma, uint8_t *out, size_t size);
// The sums as "%x" items joined by ",": 0, or -1 with out emptied when the text does not fit.
int mem_add_get_sum(const mem_add *ma, char *out, size_t size);
// Loads sums from such a text: it must hold exactly length hexadecimal items of at most 32
// bits each. 0, or -1 with the sums unchanged. now_count becomes 0 either way.
int mem_add_set_sum(mem_add *ma, const char *text);
// The first now_count stored records in hexadecimal joined by "|": 0, or -1 with out emptied
// when the text does not fit. now_count above capacity is a fatal stop.
int mem_add_get_record(mem_add *ma, char *out, size_t size);
