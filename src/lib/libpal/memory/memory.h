// Random fills, bounded packing and integers in a chosen byte order; the memory facts (page
// size, installed memory) come with it from libpal/os/os_mem.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_mem.h"

// --- Random fills ---------------------------------------------------------------------------
// Predictable generators for fills and wipe patterns only: for key material, challenges or
// the "/dev/random" device use pl_random_secure (libpal/memory/random.h).

// Fills len bytes of buf: kind 0 from the xorshift generator (pl_random_u64), kind 1 from
// pl_rand_u64. Each whole 8-byte word gets one value in the machine's byte order; a
// remainder of len % 8 bytes gets the first bytes of one further value. Returns len, 0 for
// len 0, -1 (logged) for a null buf or an unknown kind.
int64_t memory_random_imp(int kind, void *buf, size_t len);
// Kind 0: the fast fill of wipe patterns.
int64_t memory_random(void *buf, size_t len);
// Seeds the C library's rand() with the monotonic clock in milliseconds, then kind 1.
int64_t memory_random_reseed(void *buf, size_t len);

// --- Packing into a bounded buffer ------------------------------------------------------------

// A counted piece of bytes.
struct mem_str_vec {
    const void *ptr;
    size_t len;
};

// Packs each text with its NUL, one after another, from the start of buf (size bytes); the
// list ends with a null pointer. Returns the bytes written, or -1 (logged) when a text does
// not fit (the texts before it stay written).
int64_t mem_add_str_list(char *buf, size_t size, ...) __attribute__((sentinel));
// The same, cutting instead of failing: when a text reaches the end of buf (cut or exactly
// filling it) the last byte becomes NUL and packing stops. Returns the bytes written.
int64_t mem_add_str_list_trunc(char *buf, size_t size, ...) __attribute__((sentinel));
// Packs the pieces' bytes without terminators; -1 (logged) when a piece does not fit.
int64_t mem_add_str_vec(char *buf, size_t size, const mem_str_vec *vec, size_t count);
// The same, cutting: when a piece reaches the end of buf the last byte becomes NUL (it
// replaces the piece's last byte) and packing stops. Returns the bytes written.
int64_t mem_add_str_vec_trunc(char *buf, size_t size, const mem_str_vec *vec, size_t count);

// --- Integers at byte offsets -----------------------------------------------------------------
// The readers reverse the bytes (read most significant byte first) when big_endian is
// non-zero; the writers only when it is exactly 1. Any alignment is fine.

uint16_t mem_get_u16(int big_endian, const void *buf, size_t offset);
uint32_t mem_get_u32(int big_endian, const void *buf, size_t offset);
uint64_t mem_get_u64(int big_endian, const void *buf, size_t offset);
void mem_set_u16(int big_endian, void *buf, size_t offset, uint16_t value);
void mem_set_u32(int big_endian, void *buf, size_t offset, uint32_t value);
void mem_set_u64(int big_endian, void *buf, size_t offset, uint64_t value);
