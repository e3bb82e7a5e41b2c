// Device reads of the batch jobs: the chunk cache, continued reads and read errors.
#include "libpal/tframe/file_read_cache.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file2.h"

namespace {

constexpr uint64_t k_default_chunk = 0x200000;

// Bytes that may be read at offset when len are wanted: never past the limit (0: none).
uint64_t within_limit(int64_t limit, uint64_t len, int64_t offset) {
    if (limit == 0) return len;
    // A read at or past the limit gets nothing; otherwise it is cut to the room left. Example:
    // limit 100, offset 90, len 50 gives room 10, so 10 is returned.
    if (offset >= limit) return 0;
    const auto room = static_cast<uint64_t>(limit - offset);
    return len < room ? len : room;
}

uint64_t within_limit(const file_read_cache *c, uint64_t len, int64_t offset) {
    return within_limit(c->limit, len, offset);
}

// One uncached read through the caller's callback, or through the platform file when no callback
// was given. A platform failure keeps errno in last_errno for file_read_cache_error, and either
// kind of failure records its offset in failed_at. A length of 0 returns 0 without touching the
// device, which is how reads clipped to nothing at the limit end.
int64_t device_read(file_read_cache *c, void *buf, uint64_t len, int64_t offset) {
    if (len == 0) return 0;
    int64_t r;
    if (c->pread == nullptr) {
        r = os_file_pread(static_cast<os_file *>(c->device), buf, len, offset);
        if (r < 0) c->last_errno = errno;
    } else {
        r = c->pread(c->device, buf, len, offset);
    }
    if (r < 0) c->failed_at = offset;
    return r;
}

}  // namespace

file_read_cache *file_read_cache_new(void *device, file_pread_fn pread, file_vperror_fn vperror,
                                     uint64_t chunk, int64_t limit) {
    PL_CHK_ASSERT(limit >= 0, nullptr);
    auto *c = static_cast<file_read_cache *>(os_malloc0(sizeof(file_read_cache)));
    if (c == nullptr) return nullptr;
    c->device = device;
    c->pread = pread;
    c->vperror = vperror;
    c->chunk = chunk == 0 ? k_default_chunk : chunk;
    c->limit = limit;
    // -1 means no read has failed yet. os_malloc0 already zeroed valid and pos, so the cache
    // starts empty.
    c->failed_at = -1;
    c->buf = static_cast<uint8_t *>(os_malloc_align(c->chunk, 4096));
    if (c->buf == nullptr) {
        os_free(c);
        return nullptr;
    }
    return c;
}

void file_read_cache_free(file_read_cache *c) {
    if (c == nullptr) return;
    os_free_align(c->buf);
    os_free(c);
}

int64_t file_read_cache_pread(file_read_cache *c, void *buf, size_t len, int64_t offset) {
    // Reads of at least a chunk bypass the cache. The cached chunk is dropped so that a following
    // small read refills it rather than continuing from old contents.
    if (len >= c->chunk) {
        c->valid = 0;
        c->pos = 0;
        return device_read(c, buf, within_limit(c, len, offset), offset);
    }
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    // The cache serves only a read that starts exactly after the last byte handed out. Example: a
    // chunk at 0 with valid 4096 and pos 1000; a read of 500 at 1000 copies bytes 1000..1499 and
    // moves pos to 1500.
    if (c->valid > c->pos && offset == c->offset + static_cast<int64_t>(c->pos)) {
        const uint64_t have = c->valid - c->pos;
        done = len < have ? len : have;
        memcpy(out, c->buf + c->pos, done);
        c->pos += done;
        if (done == len) return static_cast<int64_t>(done);
    }
    // The first done bytes came from the cache. The rest is read as a fresh chunk starting right
    // after them. Example: have 96 and len 200 give at = offset + 96, and the new chunk supplies
    // up to 104 bytes.
    c->valid = 0;
    c->pos = 0;
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t r = device_read(c, c->buf, within_limit(c, c->chunk, at), at);
    // On failure the bytes already copied from the cache are not counted, and the cache stays
    // empty.
    if (r < 0) return r;
    c->offset = at;
    c->valid = static_cast<uint64_t>(r);
    const uint64_t rest = len - done;
    // The device may return less than a chunk at the end of the data or at the limit, so the
    // result can be below len.
    const uint64_t take = rest < c->valid ? rest : c->valid;
    memcpy(out + done, c->buf, take);
    c->pos = take;
    return static_cast<int64_t>(done + take);
}

// Each call continues where the previous one stopped, so consecutive small reads are served from
// one cached chunk.
int64_t file_read_cache_pread_full(file_read_cache *c, void *buf, size_t len, int64_t offset) {
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t got = 0;
    while (got < len) {
        const int64_t r =
            file_read_cache_pread(c, out + got, len - got, offset + static_cast<int64_t>(got));
        if (r < 0) return r;
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

// Reports the most recent failure: last_errno for a platform file, otherwise whatever the vperror
// callback gives for the device.
void file_read_cache_error(const file_read_cache *c, pl_error *errp) {
    if (c->pread == nullptr) {
        ERRP_SET(errp, os_verr_get(c->last_errno), "%s", os_errno_str(c->last_errno));
        return;
    }
    c->vperror(c->device, errp);
}

const file_reader_ops k_os_file_readers = {
    .open = [](void *device) -> void * {
        return os_file_reopen_read(static_cast<os_file *>(device));
    },
    .pread =
        [](void *reader, void *buf, size_t len, int64_t offset) {
            return os_file_pread(static_cast<os_file *>(reader), buf, len, offset);
        },
    // Called at once after the failed read, on its thread: errno is still the read's.
    .vperror =
        [](void *, pl_error *errp) {
            // errno is copied first so that nothing ERRP_SET calls can change it before it is
            // used.
            const int e = errno;
            ERRP_SET(errp, os_verr_get(e), "%s", os_errno_str(e));
        },
    .close = [](void *reader) { os_file_close(static_cast<os_file *>(reader)); },
};

file_reader_set *file_reader_set_open(const file_reader_ops *ops, void *device, int32_t count,
                                      int64_t limit) {
    PL_CHK_ASSERT(ops != nullptr && count > 0 && limit >= 0, nullptr);
    auto *set = static_cast<file_reader_set *>(os_malloc0(sizeof(file_reader_set)));
    if (set == nullptr) return nullptr;
    set->ops = ops;
    set->limit = limit;
    set->handles = static_cast<void **>(os_calloc(static_cast<size_t>(count), sizeof(void *)));
    set->taken = static_cast<std::atomic<uint8_t> *>(
        os_calloc(static_cast<size_t>(count), sizeof(std::atomic<uint8_t>)));
    // count is still 0 here, so closing frees only the arrays and closes no handle.
    if (set->handles == nullptr || set->taken == nullptr) {
        file_reader_set_close(set);
        return nullptr;
    }
    // count grows only after a handle opens, so a failed open closes exactly the handles already
    // opened.
    for (int32_t i = 0; i < count; i++) {
        new (&set->taken[i]) std::atomic<uint8_t>(0);
        set->handles[i] = ops->open(device);
        if (set->handles[i] == nullptr) {
            file_reader_set_close(set);
            return nullptr;
        }
        set->count = i + 1;
    }
    return set;
}

void file_reader_set_close(file_reader_set *set) {
    if (set == nullptr) return;
    for (int32_t i = 0; i < set->count; i++) set->ops->close(set->handles[i]);
    os_free(set->handles);
    os_free(set->taken);
    os_free(set);
}

// Claims the first free slot by compare-exchanging its flag from 0 to 1. The acquire pairs with
// the release store that frees the slot, so the previous user's work on the handle is visible. It
// never waits: with every slot taken it fails with VERR_RESOURCE_BUSY.
int64_t file_reader_set_pread(file_reader_set *set, void *buf, size_t len, int64_t offset,
                              pl_error *errp, int64_t *failed_at) {
    int32_t slot = 0;
    for (;; slot++) {
        if (slot == set->count) {
            ERRP_SET(errp, VERR_RESOURCE_BUSY, "no free reader of %d", set->count);
            return -1;
        }
        uint8_t free_one = 0;
        if (set->taken[slot].compare_exchange_strong(free_one, 1, std::memory_order_acquire)) {
            break;
        }
    }
    void *h = set->handles[slot];
    auto *out = static_cast<uint8_t *>(buf);
    // The length is clipped to the limit once; the loop then continues short reads until that
    // length is reached or a read returns 0.
    const uint64_t want = within_limit(set->limit, len, offset);
    uint64_t got = 0;
    int64_t ret = 0;
    while (got < want) {
        const int64_t r =
            set->ops->pread(h, out + got, want - got, offset + static_cast<int64_t>(got));
        if (r < 0) {
            set->ops->vperror(h, errp);
            // Example: offset 4096 with 1000 bytes already read reports 5096.
            if (failed_at != nullptr) *failed_at = offset + static_cast<int64_t>(got);
            ret = -1;
            break;
        }
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    // The slot is freed on every way out of the loop, failure included.
    set->taken[slot].store(0, std::memory_order_release);
    return ret < 0 ? ret : static_cast<int64_t>(got);
}
