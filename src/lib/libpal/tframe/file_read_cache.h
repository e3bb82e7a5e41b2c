// Device reads of the batch jobs: a caller's read callback (or a platform file), short reads
// continued, a chunk cache for small reads, and the error of a failed read.
//
// One thread at a time; the cache belongs to one job.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;

// Reads len bytes at offset: the count (0 at the end of the data) or negative on failure.
using file_pread_fn = int64_t (*)(void *device, void *buf, size_t len, int64_t offset);
// Copies the device's last error into errp.
using file_vperror_fn = void (*)(void *device, pl_error *errp);

struct file_read_cache {
    void *device;
    file_pread_fn pread;      // null: os_file_pread on device as an os_file
    file_vperror_fn vperror;  // the device's error; null only with pread null
    uint64_t chunk;           // chunk bytes
    uint8_t *buf;             // the cached chunk
    int64_t limit;            // no read reaches past this offset; 0: no limit
    int64_t offset;           // where the cached chunk starts
    uint64_t valid;           // bytes of it that were read
    uint64_t pos;             // bytes of it handed out
    int last_errno;           // errno of the last failed platform-file read
};

// A cache of chunk bytes (0: 2 MiB) over device, or null when out of memory. limit must not
// be negative.
file_read_cache *file_read_cache_new(void *device, file_pread_fn pread, file_vperror_fn vperror,
                                     uint64_t chunk, int64_t limit);
void file_read_cache_free(file_read_cache *c);
// One read of up to len bytes at offset. A read of at least a chunk goes straight to the
// device; a smaller one takes what the cache holds when it continues the previous read, and
// refills the cache with a whole chunk (up to the limit) for the rest. The bytes copied (0
// at or past the limit, or when the device has nothing more), or the device's negative
// result.
int64_t file_read_cache_pread(file_read_cache *c, void *buf, size_t len, int64_t offset);
// Reads until len bytes are there or a read gives 0 (the end of the data): the bytes read,
// or the negative result of the read that failed.
int64_t file_read_cache_pread_full(file_read_cache *c, void *buf, size_t len, int64_t offset);
// Fills errp for the failed read: for a platform file the code of its errno with the
// system's text, otherwise the device's own error through vperror.
void file_read_cache_error(const file_read_cache *c, pl_error *errp);
