// The growable byte buffer mem_buf and the sequential reader mem_stream.
//
// Neither locks: each belongs to one owner. Their storage comes from the allocation hooks;
// detached data is freed by the caller with os_free.
#pragma once

#include <cstddef>
#include <cstdint>

// A growable byte array, usually embedded. capacity is 0 or a multiple of 4096; after any
// append data[length] is NUL, so text appended to it can be read as a C string.
struct mem_buf {
    char *data;
    uint64_t length;
    uint64_t capacity;
};
static_assert(sizeof(mem_buf) == 24);

// A private copy of bytes read from front to back.
struct mem_stream {
    char *data;
    uint64_t pos;
    uint64_t size;
};
static_assert(sizeof(mem_stream) == 24);

// {NULL, 0, 0}.
void mem_buf_init_empty(mem_buf *buf);
// Empty, then mem_buf_reserve(n): 0 or -1.
int mem_buf_init(mem_buf *buf, uint64_t n);
// Makes room for n bytes (capacity n rounded up to 4096); nothing when capacity >= n.
// 0, or -1 when out of memory (buffer unchanged).
int mem_buf_reserve(mem_buf *buf, uint64_t n);
// Appends n bytes and keeps a NUL after them. An empty buffer first reserves 4096; when the
// bytes and the NUL do not fit, the buffer grows to twice what they need. 0, or -1 when out
// of memory (buffer unchanged).
int mem_buf_append(mem_buf *buf, const void *bytes, uint64_t n);
// mem_buf_append for writer callbacks: n, or -1.
int64_t mem_buf_write(mem_buf *buf, const void *bytes, uint64_t n);
// Reserves n bytes and sets the length to n (bytes past the old length are not cleared).
// 0 or -1.
int mem_buf_set_len(mem_buf *buf, uint64_t n);
// Length 0; the storage stays.
void mem_buf_clear(mem_buf *buf);
// Frees the data; the buffer becomes {NULL, 0, 0}.
void mem_buf_exit(mem_buf *buf);
// A zeroed record with 4096 bytes reserved (the record is returned even when that
// reservation failed), or null. Freed by mem_buf_free.
mem_buf *mem_buf_new();
void mem_buf_free(mem_buf *buf);
// Hands a non-empty buffer's data to *out (the caller frees it with os_free); an empty one
// frees its data and gives null. The buffer is left {NULL, 0, 0}.
void mem_buf_detach(mem_buf *buf, char **out);

// A stream over a private copy of size bytes, or null when out of memory.
mem_stream *mem_stream_new(const void *bytes, uint64_t size);
void mem_stream_free(mem_stream *s);
// Copies min(n, size - pos) bytes from the position into buffer and advances; the count.
uint64_t mem_stream_read(mem_stream *s, void *buffer, uint64_t n);
// Drops the stream's data and takes over buf's data and length (position 0); buf is left
// {NULL, 0, 0}.
void mem_stream_attach_buf(mem_stream *s, mem_buf *buf);
