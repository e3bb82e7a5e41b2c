// Random fills, bounded packing and integers in a chosen byte order.
#include "libpal/memory/memory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/byte_order.h"
#include "libpal/env/clock.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"

namespace {

// Values drawn per slice of a kind-0 fill.
constexpr size_t kSliceWords = 256;

// Draws (n + 7) / 8 values per slice of at most 2048 bytes through pl_random_u64_run and copies
// only n bytes, so len 10 uses two values and drops the last 6 bytes of the second.
void fill_xorshift(unsigned char *p, size_t len) {
    uint64_t words[kSliceWords];
    while (len > 0) {
        const size_t n = std::min(len, sizeof(words));
        pl_random_u64_run(words, (n + 7) / 8);
        memcpy(p, words, n);
        p += n;
        len -= n;
    }
}

// One pl_rand_u64 per 8 bytes; a short tail takes the first bytes of the value as it lies in
// memory.
void fill_rand(unsigned char *p, size_t len) {
    while (len > 0) {
        const uint64_t v = pl_rand_u64();
        const size_t n = std::min(len, sizeof(v));
        memcpy(p, &v, n);
        p += n;
        len -= n;
    }
}

// Readers take big_endian as a yes/no; writers read 0 as little-endian, 1 as big-endian and
// any other value as the machine's own order.
template <typename T>
T load(int big_endian, const void *buf, size_t offset) {
    const auto *p = static_cast<const unsigned char *>(buf) + offset;
    return big_endian != 0 ? load_be<T>(p) : load_le<T>(p);
}

template <typename T>
void store(int big_endian, void *buf, size_t offset, T v) {
    auto *p = static_cast<unsigned char *>(buf) + offset;
    // Any value other than 0 and 1, for example 2, stores in the machine's own order.
    if (big_endian == 0) {
        store_le<T>(p, v);
    } else if (big_endian == 1) {
        store_be<T>(p, v);
    } else {
        store_ne<T>(p, v);
    }
}

// Shared by both list packers; the caller starts and ends ap. When not truncating, a null buf
// makes size 0, so the first text, which has at least its NUL, fails the check.
int64_t add_str_list(char *buf, size_t size, va_list ap, bool trunc) {
    size_t pos = 0;
    if (buf == nullptr) size = 0;
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        const size_t blen = size - pos;
        const size_t slen = strlen(s) + 1;
        if (trunc) {
            // Only when size is 0 from the start, because a buffer that becomes full already stops
            // the loop below.
            if (blen == 0) break;
            const size_t n = std::min(slen, blen);
            memcpy(buf + pos, s, n);
            pos += n;
            if (pos == size) {
                // The cut text loses its last copied byte to the NUL: size 4 with "hello" copies
                // "hell", ends as "hel" plus NUL and returns 4.
                buf[size - 1] = '\0';
                break;
            }
            continue;
        }
        // The texts before this one stay in buf, and the -1 does not say how many there were.
        PL_CHK_ASSERT(slen <= blen, -1);
        memcpy(buf + pos, s, slen);
        pos += slen;
    }
    return static_cast<int64_t>(pos);
}

}  // namespace

int64_t memory_random_imp(int kind, void *buf, size_t len) {
    // Zero length returns before the null and kind checks, so (null, 0) succeeds.
    if (len == 0) return 0;
    PL_CHK_ASSERT(buf, -1);
    PL_CHK_ASSERT(kind == 0 || kind == 1, -1);
    auto *p = static_cast<unsigned char *>(buf);
    if (kind == 0) {
        fill_xorshift(p, len);
    } else {
        fill_rand(p, len);
    }
    return static_cast<int64_t>(len);
}

int64_t memory_random(void *buf, size_t len) {
    return memory_random_imp(0, buf, len);
}

int64_t memory_random_reseed(void *buf, size_t len) {
    // Seeding on every call means two calls in the same millisecond produce the same bytes.
    srand(static_cast<unsigned>(os_get_mono_ms()));
    return memory_random_imp(1, buf, len);
}

int64_t mem_add_str_list(char *buf, size_t size, ...) {
    va_list ap;
    va_start(ap, size);
    const int64_t r = add_str_list(buf, size, ap, false);
    va_end(ap);
    return r;
}

int64_t mem_add_str_list_trunc(char *buf, size_t size, ...) {
    va_list ap;
    va_start(ap, size);
    const int64_t r = add_str_list(buf, size, ap, true);
    va_end(ap);
    return r;
}

int64_t mem_add_str_vec(char *buf, size_t size, const mem_str_vec *vec, size_t count) {
    if (buf == nullptr) size = 0;
    size_t pos = 0;
    for (size_t i = 0; vec != nullptr && i < count; ++i) {
        const size_t slen = vec[i].len;
        const size_t blen = size - pos;
        // A zero-length piece always passes this check and is then skipped, so its pointer may be
        // null.
        PL_CHK_ASSERT(slen <= blen, -1);
        if (slen == 0) continue;
        PL_CHK_ASSERT(vec[i].ptr, -1);
        memcpy(buf + pos, vec[i].ptr, slen);
        pos += slen;
    }
    return static_cast<int64_t>(pos);
}

int64_t mem_add_str_vec_trunc(char *buf, size_t size, const mem_str_vec *vec, size_t count) {
    if (buf == nullptr) size = 0;
    size_t pos = 0;
    // pos < size ends the loop once the buffer is full; a null pointer on a non-empty piece ends
    // packing without an error.
    for (size_t i = 0; vec != nullptr && i < count && pos < size; ++i) {
        if (vec[i].len == 0) continue;
        if (vec[i].ptr == nullptr) break;
        const size_t n = std::min(vec[i].len, size - pos);
        memcpy(buf + pos, vec[i].ptr, n);
        pos += n;
        // Example: size 5 with pieces "abc" and "defg" copies 3 bytes, then "de", and byte 4
        // becomes NUL, so buf holds "abcd" plus NUL and 5 is returned.
        if (pos == size) buf[size - 1] = '\0';
    }
    return static_cast<int64_t>(pos);
}

uint16_t mem_get_u16(int big_endian, const void *buf, size_t offset) {
    return load<uint16_t>(big_endian, buf, offset);
}
uint32_t mem_get_u32(int big_endian, const void *buf, size_t offset) {
    return load<uint32_t>(big_endian, buf, offset);
}
uint64_t mem_get_u64(int big_endian, const void *buf, size_t offset) {
    return load<uint64_t>(big_endian, buf, offset);
}
void mem_set_u16(int big_endian, void *buf, size_t offset, uint16_t value) {
    store(big_endian, buf, offset, value);
}
void mem_set_u32(int big_endian, void *buf, size_t offset, uint32_t value) {
    store(big_endian, buf, offset, value);
}
void mem_set_u64(int big_endian, void *buf, size_t offset, uint64_t value) {
    store(big_endian, buf, offset, value);
}
