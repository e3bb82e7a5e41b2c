// Device reads of the batch jobs: the chunk cache, continued reads and read errors.
#include "libpal/tframe/file_read_cache.h"

#include <cerrno>
#include <cstring>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file2.h"

namespace {

constexpr uint64_t k_default_chunk = 0x200000;

// Bytes that may be read at offset when len are wanted: never past the limit.
uint64_t within_limit(const file_read_cache *c, uint64_t len, int64_t offset) {
    if (c->limit == 0) return len;
    if (offset >= c->limit) return 0;
    const auto room = static_cast<uint64_t>(c->limit - offset);
    return len < room ? len : room;
}

int64_t device_read(file_read_cache *c, void *buf, uint64_t len, int64_t offset) {
    if (len == 0) return 0;
    int64_t r;
    if (c->pread == nullptr) {
        r = os_file_pread(static_cast<os_file *>(c->device), buf, len, offset);
        if (r < 0) c->last_errno = errno;
    } else {
        r = c->pread(c->device, buf, len, offset);
    }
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
    if (len >= c->chunk) {
        c->valid = 0;
        c->pos = 0;
        return device_read(c, buf, within_limit(c, len, offset), offset);
    }
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    if (c->valid > c->pos && offset == c->offset + static_cast<int64_t>(c->pos)) {
        const uint64_t have = c->valid - c->pos;
        done = len < have ? len : have;
        memcpy(out, c->buf + c->pos, done);
        c->pos += done;
        if (done == len) return static_cast<int64_t>(done);
    }
    c->valid = 0;
    c->pos = 0;
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t r = device_read(c, c->buf, within_limit(c, c->chunk, at), at);
    if (r < 0) return r;
    c->offset = at;
    c->valid = static_cast<uint64_t>(r);
    const uint64_t rest = len - done;
    const uint64_t take = rest < c->valid ? rest : c->valid;
    memcpy(out + done, c->buf, take);
    c->pos = take;
    return static_cast<int64_t>(done + take);
}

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

void file_read_cache_error(const file_read_cache *c, pl_error *errp) {
    if (c->pread == nullptr) {
        ERRP_SET(errp, os_verr_get(c->last_errno), "%s", os_errno_str(c->last_errno));
        return;
    }
    c->vperror(c->device, errp);
}
