// A device over bytes in memory for the jobs that read through a callback: short reads,
// failures and a record of every read on demand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct pl_error;
struct file_reader_ops;

namespace jt_test {

struct MemDevice {
    explicit MemDevice(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

    struct Read {
        int64_t offset;
        size_t len;
    };

    std::vector<uint8_t> data;          // the device's bytes; a read past them gives 0
    size_t max_read = SIZE_MAX;         // hands out at most this much per read
    int64_t fail_at = -1;               // a read covering this offset fails with -1
    std::vector<Read> reads;            // every read asked for, in order (not the handles' reads)
    std::atomic<int> handles_open{0};   // handles of readers open now
    std::atomic<long> handle_reads{0};  // reads made through them

    // Read and error callbacks of the jobs, with the MemDevice as their device. The error is
    // VERR_DISK_IO_ERROR with the text "the test device failed".
    static int64_t pread(void *device, void *buf, size_t len, int64_t offset);
    static void vperror(void *device, pl_error *errp);
    // Handles onto the device for the jobs' workers: they read as pread does (without the
    // record of reads) and fail the same way.
    static const file_reader_ops readers;
};

}  // namespace jt_test
