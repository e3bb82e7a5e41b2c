// The fill writer: a fixed byte value or fresh random bytes over a byte range of a target.
#include "libpal/tframe/pwritex.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_mem.h"

namespace {

bool valid_value(int32_t v) {
    return v >= 0 && v <= PWRITEX_RANDOM;
}

// The buffer starts on a page, so a target opened for direct i/o takes its pieces as they are.
uint8_t *buffer_new(uint64_t size, bool zero) {
    const auto page = static_cast<size_t>(mem_get_pagesize());
    return static_cast<uint8_t *>(zero ? os_malloc0_align(size, page)
                                       : os_malloc_align(size, page));
}

// One write of n bytes of the buffer at offset; a failure fills the writer's error record.
int64_t write_piece(pwritex *w, void *target, uint64_t n, int64_t offset) {
    if (w->pwrite != nullptr) {
        const int64_t r = w->pwrite(target, w->buffer, n, offset);
        if (r < 0) {
            PL_ASSERT_TXT(w->vperror != nullptr, "ctx->vperror!=NULL");
            w->vperror(target, w->errp);
        }
        return r;
    }
    const int64_t r = os_file_pwrit(static_cast<os_file *>(target), w->buffer, n, offset);
    if (r < 0) {
        const int e = errno;
        ERRP_SET(w->errp, os_verr_get(e), "%s", os_errno_str(e));
    }
    return r;
}

// Makes the first n bytes of the buffer hold value: random bytes are drawn for every piece,
// a byte value only when the buffer holds something else.
void prepare_piece(pwritex *w, int32_t value, uint64_t n) {
    if (value == PWRITEX_RANDOM) {
        memory_random(w->buffer, n);
    } else if (w->value != value) {
        memset(w->buffer, value, w->size);
    }
    w->value = value;
}

}  // namespace

int pwritex_init(pwritex *w, void *target, int32_t pattern, uint64_t size) {
    // A piece of 0 bytes would never advance the position.
    if (size == 0 || !valid_value(pattern)) {
        ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "pattern=%d size=%lu", pattern,
                 static_cast<unsigned long>(size));
        return -1;
    }
    os_free_align(w->buffer);
    w->buffer = nullptr;
    w->size = 0;
    w->value = -1;
    w->buffer = buffer_new(size, false);
    if (w->buffer == nullptr) {
        ERRP_SET(w->errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    w->target = target;
    w->pattern = pattern;
    w->size = size;
    if (pattern < PWRITEX_RANDOM) prepare_piece(w, pattern, size);
    return 0;
}

int64_t pwritex_exec(pwritex *w, int64_t offset, uint64_t length) {
    if (w->buffer == nullptr || w->size == 0 || !valid_value(w->pattern)) {
        ERRP_SET(w->errp, VERR_INVALID_HANDLE, "fill writer not prepared");
        return -1;
    }
    if (offset < 0 || length > static_cast<uint64_t>(INT64_MAX - offset)) {
        ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "offset=%ld length=%lu",
                 static_cast<long>(offset), static_cast<unsigned long>(length));
        return -1;
    }
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    uint64_t pos = static_cast<uint64_t>(offset);
    int64_t total = 0;
    for (;;) {
        const uint64_t n = end - pos < w->size ? end - pos : w->size;
        prepare_piece(w, w->pattern, n);
        const int64_t r = write_piece(w, w->target, n, static_cast<int64_t>(pos));
        if (r < 0) return -1;
        pos += static_cast<uint64_t>(r);
        total += r;
        // A piece shorter than the buffer is either the range's last or a target that took
        // less than it was given: both end the fill.
        if (static_cast<uint64_t>(r) < w->size || pos >= end) break;
    }
    return total;
}

int pwritex_exit(pwritex *w) {
    os_free_align(w->buffer);
    w->buffer = nullptr;
    w->size = 0;
    w->value = -1;
    return 0;
}

int64_t pwritex_fill_write(pwritex *w, void *target, int32_t value, uint64_t size, int64_t offset) {
    if (!valid_value(value)) {
        ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "value=%d", value);
        return -1;
    }
    if (w->buffer == nullptr || size > w->size) {
        uint8_t *grown = buffer_new(size > 0 ? size : 1, true);
        if (grown == nullptr) {
            ERRP_SET(w->errp, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        os_free_align(w->buffer);
        w->buffer = grown;
        w->size = size > 0 ? size : 1;
        w->value = 0;
    }
    prepare_piece(w, value, size);
    return write_piece(w, target, size, offset);
}
