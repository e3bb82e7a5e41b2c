// The growable byte buffer and the sequential reader.
#include "libpal/memory/mem_buf.h"

#include <cstring>

#include "libpal/env/malloc.h"

namespace {

constexpr uint64_t kChunk = 4096;

}  // namespace

void mem_buf_init_empty(mem_buf *buf) {
    *buf = {nullptr, 0, 0};
}

int mem_buf_init(mem_buf *buf, uint64_t n) {
    mem_buf_init_empty(buf);
    return mem_buf_reserve(buf, n);
}

int mem_buf_reserve(mem_buf *buf, uint64_t n) {
    // A request that already fits never shrinks or moves the data.
    if (buf->capacity >= n) return 0;
    // This guard keeps the round-up below from wrapping.
    if (n > UINT64_MAX - (kChunk - 1)) return -1;
    // Rounds up to whole chunks: n 5000 gives capacity 8192.
    const uint64_t cap = (n + kChunk - 1) / kChunk * kChunk;
    if (cap > SIZE_MAX) return -1;
    auto *data = static_cast<char *>(os_realloc(buf->data, static_cast<size_t>(cap)));
    // On failure the old data and capacity stay as they were.
    if (data == nullptr) return -1;
    buf->data = data;
    buf->capacity = cap;
    return 0;
}

int mem_buf_append(mem_buf *buf, const void *bytes, uint64_t n) {
    // A fresh buffer gets a first chunk even for a zero-byte append, so the NUL always has room.
    if (buf->capacity == 0 && mem_buf_reserve(buf, kChunk) != 0) return -1;
    // Keeps 2 * need below overflow; no real buffer comes near it.
    if (n > UINT64_MAX / 4 || buf->length > UINT64_MAX / 4) return -1;
    const uint64_t need = buf->length + n + 1;
    // The 1 in need is the NUL. Example: length 4000, n 200, capacity 4096 gives need 4201;
    // reserving 8402 rounds to 12288.
    if (buf->capacity < need && mem_buf_reserve(buf, 2 * need) != 0) return -1;
    if (n > 0) memcpy(buf->data + buf->length, bytes, static_cast<size_t>(n));
    buf->length += n;
    // The NUL sits just past the length and is not counted in it.
    buf->data[buf->length] = '\0';
    return 0;
}

int64_t mem_buf_write(mem_buf *buf, const void *bytes, uint64_t n) {
    // n above INT64_MAX could not come back as a positive count.
    if (n > INT64_MAX) return -1;
    return mem_buf_append(buf, bytes, n) == 0 ? static_cast<int64_t>(n) : -1;
}

int mem_buf_set_len(mem_buf *buf, uint64_t n) {
    if (mem_buf_reserve(buf, n) != 0) return -1;
    // No NUL is written here, so data[length] holds whatever was there before.
    buf->length = n;
    return 0;
}

void mem_buf_clear(mem_buf *buf) {
    buf->length = 0;
    // A buffer that never had storage has no NUL to set.
    if (buf->data != nullptr) buf->data[0] = '\0';
}

void mem_buf_exit(mem_buf *buf) {
    os_free(buf->data);
    mem_buf_init_empty(buf);
}

mem_buf *mem_buf_new() {
    auto *buf = static_cast<mem_buf *>(os_malloc0(sizeof(mem_buf)));
    if (buf == nullptr) return nullptr;
    // The reservation result is ignored; an empty record still works, because mem_buf_append
    // reserves on first use.
    mem_buf_reserve(buf, kChunk);
    return buf;
}

void mem_buf_free(mem_buf *buf) {
    if (buf == nullptr) return;
    mem_buf_exit(buf);
    os_free(buf);
}

void mem_buf_detach(mem_buf *buf, char **out) {
    // The caller owns the returned data; an empty buffer gives null rather than an empty string.
    if (buf->length > 0) {
        *out = buf->data;
    } else {
        os_free(buf->data);
        *out = nullptr;
    }
    mem_buf_init_empty(buf);
}

mem_stream *mem_stream_new(const void *bytes, uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    auto *s = static_cast<mem_stream *>(os_malloc0(sizeof(mem_stream)));
    if (s == nullptr) return nullptr;
    // For size 0 no copy is made, so data stays null and every read returns 0.
    if (size > 0) {
        s->data = static_cast<char *>(os_memdup(bytes, static_cast<size_t>(size)));
        if (s->data == nullptr) {
            os_free(s);
            return nullptr;
        }
    }
    s->size = size;
    return s;
}

void mem_stream_free(mem_stream *s) {
    if (s == nullptr) return;
    os_free(s->data);
    os_free(s);
}

uint64_t mem_stream_read(mem_stream *s, void *buffer, uint64_t n) {
    // pos never passes size, so left does not wrap; at the end, take is 0.
    const uint64_t left = s->size - s->pos;
    const uint64_t take = n < left ? n : left;
    if (take > 0) memcpy(buffer, s->data + s->pos, static_cast<size_t>(take));
    s->pos += take;
    return take;
}

void mem_stream_attach_buf(mem_stream *s, mem_buf *buf) {
    // The stream's old copy is freed before it takes over buf's storage, which buf no longer owns.
    os_free(s->data);
    s->data = buf->data;
    s->size = buf->length;
    s->pos = 0;
    mem_buf_init_empty(buf);
}
