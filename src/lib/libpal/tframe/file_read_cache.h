// Device reads of the batch jobs: a caller's read callback (or a platform file), short reads
// continued, a chunk cache for small reads, and the error of a failed read.
//
// One thread at a time; the cache belongs to one job. A device that can be opened more than
// once (a local file) also offers readers of its own to the threads that read beside the
// owner's thread, one thread per handle.
#pragma once

#include <atomic>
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
    int64_t failed_at;        // offset of the last device read that failed, -1 none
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

// Handles of their own onto a device's data, for pool workers that read ranges of it side by
// side (a local file opened once more per handle). Each handle serves one thread at a time.
struct file_reader_ops {
    // A new handle onto device, or null when none can be had.
    void *(*open)(void *device);
    // As file_pread_fn, on a handle of open.
    int64_t (*pread)(void *reader, void *buf, size_t len, int64_t offset);
    // The handle's last error into errp.
    void (*vperror)(void *reader, pl_error *errp);
    void (*close)(void *reader);
};

// Handles onto a platform file (the device is an os_file): the same local regular file
// opened once more for each (os_file_reopen_read); anything else has none.
extern const file_reader_ops k_os_file_readers;

// A fixed set of handles that threads take and give back. Taking never waits: the owner opens
// as many handles as threads can read at once.
struct file_reader_set {
    const file_reader_ops *ops;
    int32_t count;
    int64_t limit;  // no read reaches past this offset; 0: none
    void **handles;
    std::atomic<uint8_t> *taken;
};

// count handles onto device through ops, reading below limit (0: none), or null when any of
// them cannot be opened (those opened are closed again) or memory runs out.
file_reader_set *file_reader_set_open(const file_reader_ops *ops, void *device, int32_t count,
                                      int64_t limit);
void file_reader_set_close(file_reader_set *set);
// Reads len bytes at offset through a free handle of the set, continuing short reads, never
// past the limit: the bytes read (fewer only at the end of the data), or -1 with errp filled
// with the handle's error and *failed_at (when not null) the offset of the read that failed.
// errp is the caller's own: threads reading at once pass their own records. -1 with
// VERR_RESOURCE_BUSY when no handle is free (more readers than handles).
int64_t file_reader_set_pread(file_reader_set *set, void *buf, size_t len, int64_t offset,
                              pl_error *errp, int64_t *failed_at);
