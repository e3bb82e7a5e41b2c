// The byte-count job: how often each of the 256 byte values occurs in byte ranges of one
// device that the job reads itself through a read callback, batch by batch, with the running
// counters as text after each batch; and the report and statistics of such counters.
//
// Counter text: the 256 counters in byte-value order, each in lower-case hexadecimal without
// leading zeros, joined by ",".
//
// Threads: the caller's thread reads; a "bcount_cal" thread, or the workers of a pool
// ("bcount_thread_pool"), count while it reads the next blocks. A device with handles for
// other threads (readers) is read by the pool's workers themselves, each through its own. All calls
// on one job come from one thread; the job's threads are idle whenever a call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_thread.h"
#include "libpal/tframe/file_read_cache.h"

struct pl_error;

// Adds the occurrences of every byte value of data to counts (index = byte value).
void file_bcount_add(uint64_t counts[256], const void *data, size_t len);

// Filled by the caller and read once by file_bcount_open.
struct file_bcount_param {
    void *device;                // handed unchanged to pread and vperror
    file_pread_fn pread;         // null: os_file_pread on device as an os_file
    file_vperror_fn vperror;     // the device's last error; required with a pread of one's own
    uint64_t block_size;         // bytes per read and per piece of work; 0: 2 MiB
    // 1: count blocks on a thread pool. A job whose first batch is 256 KiB or less reads and
    // counts on the calling thread whatever this says: a hand-off would cost more than the count.
    uint8_t use_pool;
    const char *counters;        // saved counter text to start from, or null
    const os_thread_attr *attr;  // attributes of the pool's workers, or null
    // Handles of the device's own for the pool's workers (null: none): with use_pool each
    // worker then reads the blocks it counts through its own handle, and the calling thread
    // only deals them out.
    const file_reader_ops *readers;
};

// The job; its record is private to the platform library.
struct file_bcount;

// A new job, or null with errp filled: -2 for a pread without vperror, -8 when memory or the
// pool cannot be had ("thread_pool_init failed"). Saved counters that are not exactly 256
// items start the count from 0. errp is kept for the job's life and receives every later
// failure.
file_bcount *file_bcount_open(const file_bcount_param *param, pl_error *errp);
// Counts bytes [offset, offset + length) as one batch: 0, or -1 with errp filled: the
// device's error for a failed read, -110 when a read gives nothing, -2 for a negative offset
// or a batch longer than the job's first (the buffers are sized by it), -40 when the pool does
// not finish within 120 s (the job then refuses later batches). A read shorter than the block
// is the end of the data: the batch ends there and succeeds. After a failure the counters
// hold whatever was counted before it.
int file_bcount_cal(file_bcount *job, int64_t offset, uint64_t length);
// The bytes the last batch counted: its length, or less where the data ended inside it.
uint64_t file_bcount_batch_len(const file_bcount *job);
// The counter text into out: 0, or -1 (errp -41, out emptied) when out cannot hold it.
int file_bcount_get_ctx(file_bcount *job, char *out, size_t size);
// Stops the job's threads and frees everything: 0; null accepted.
int file_bcount_close(file_bcount *job);

// Each value's share of the total in percent, then the smallest and largest share, and the
// largest among the values 1 to 255 (0 left out).
struct file_bcount_stat {
    double ratio[256];
    double min;
    double max;
    double max_nonzero;
};

// The distribution table: a header line, then one line per byte value with its hexadecimal
// and decimal value, its character ('.' outside 32..126), its count and its share of total.
// A new text (os_free) or null when memory runs out.
char *file_bcount_report(const uint64_t counts[256], uint64_t total);
// file_bcount_report of a counter text; null unless it holds exactly 256 items.
char *file_bcount_str_report(const char *counters);
// The 256 counters of a counter text with their sum in counts[256], and the statistics: 0, or
// -1 unless it holds exactly 256 items.
int file_bcount_str_parse(const char *counters, uint64_t counts[257], file_bcount_stat *stat);
// Counts a whole file in batches of chunk bytes (0: 2 MiB) on a job without pool: the
// counters with the file size in counts[256], the shares of the file size in stat. 0, or -1
// when the file or the job does not open or a batch fails.
int file_bcount_file(const char *path, uint64_t chunk, uint64_t counts[257],
                     file_bcount_stat *stat);
