// A device over bytes in memory for the jobs that read through a callback.
#include "support/mem_device.h"

#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libpal/tframe/file_read_cache.h"

namespace jt_test {

namespace {

// Both read paths end here. A read whose range [offset, offset+len) covers fail_at gets -1 before
// any copy: with fail_at 100, offset 64 and len 64 the range 64..127 fails. Otherwise the count is
// the smallest of the bytes left, len and max_read: with 1000 bytes, offset 900, len 512 and
// max_read 64, that gives 64.
int64_t read_at(const MemDevice *d, void *buf, size_t len, int64_t offset) {
    if (d->fail_at >= offset && d->fail_at < offset + static_cast<int64_t>(len)) return -1;
    if (offset >= static_cast<int64_t>(d->data.size())) return 0;
    size_t n = d->data.size() - static_cast<size_t>(offset);
    if (n > len) n = len;
    if (n > d->max_read) n = d->max_read;
    memcpy(buf, d->data.data() + offset, n);
    return static_cast<int64_t>(n);
}

}  // namespace

// Only this path appends to reads; the handles' pread counts into handle_reads instead.
int64_t MemDevice::pread(void *device, void *buf, size_t len, int64_t offset) {
    auto *d = static_cast<MemDevice *>(device);
    d->reads.push_back({offset, len});
    return read_at(d, buf, len, offset);
}

const file_reader_ops MemDevice::readers = {
    .open = [](void *device) -> void * {
        // The handle is the MemDevice itself, and open and close move handles_open up and down, so
        // a test can check that each handle was closed.
        static_cast<MemDevice *>(device)->handles_open++;
        return device;
    },
    .pread =
        [](void *reader, void *buf, size_t len, int64_t offset) {
            auto *d = static_cast<MemDevice *>(reader);
            d->handle_reads++;
            return read_at(d, buf, len, offset);
        },
    .vperror = MemDevice::vperror,
    .close = [](void *reader) { static_cast<MemDevice *>(reader)->handles_open--; },
};

void MemDevice::vperror(void *, pl_error *errp) {
    // The device argument is ignored, so every failure reports the same error.
    ERRP_SET(errp, VERR_DISK_IO_ERROR, "the test device failed");
}

}  // namespace jt_test
