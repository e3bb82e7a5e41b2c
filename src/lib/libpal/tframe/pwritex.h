// The fill writer: one fixed byte value, or fresh random bytes, written over a byte range of a
// target through a write callback, one buffer at a time.
//
// One thread at a time per writer.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;

// Value of pattern that asks for random bytes instead of one byte value.
constexpr int32_t PWRITEX_RANDOM = 256;

// Writes len bytes at offset: the count written, or negative on failure.
using pwritex_write_fn = int64_t (*)(void *target, const void *buf, size_t len, int64_t offset);
// Copies the target's last error into errp.
using pwritex_vperror_fn = void (*)(void *target, pl_error *errp);

// Embedded in its owner, which zero-fills it before first use.
struct pwritex {
    int32_t pattern;             // 0..255 the byte value to write; PWRITEX_RANDOM random bytes
    void *target;                // handed to the callbacks; without pwrite an os_file
    uint8_t *buffer;             // the fill buffer, owned by the record
    uint64_t size;               // buffer bytes: the largest piece written at once
    pwritex_write_fn pwrite;     // null: os_file_pwrit on target
    pwritex_vperror_fn vperror;  // required with pwrite
    pl_error *errp;              // where failures are reported
    int32_t value;  // what the buffer holds: a byte value, PWRITEX_RANDOM, or -1 (unknown)
};

// (Re)prepares the writer: frees an earlier buffer, allocates size bytes and, for a byte
// value, fills them with it; stores target, pattern and size. The caller sets pwrite, vperror
// and errp itself. 0, or -1 with errp filled: -2 for a size of 0 or a pattern outside 0..256,
// -8 when the buffer cannot be allocated.
int pwritex_init(pwritex *w, void *target, int32_t pattern, uint64_t size);
// Writes the pattern over [offset, offset + length) in pieces of at most size bytes; random
// pieces are drawn afresh for every write. Stops early when the target takes less than a
// whole piece. The total written (below length when the target took less: the caller
// compares), or -1 with errp filled: the target's error (through vperror, or errno's code and
// text for a platform file), -2 for a negative offset or a range past the largest offset, -4
// when the writer was never prepared. A length of 0 makes one write of 0 bytes. A writer with
// pwrite but no vperror that meets a write error is a fatal stop.
int64_t pwritex_exec(pwritex *w, int64_t offset, uint64_t length);
// Frees the buffer: 0.
int pwritex_exit(pwritex *w);
// Writes size bytes of one value (0..255, or PWRITEX_RANDOM) at offset of target through the
// writer's buffer, growing it (zero-filled) when size exceeds it. The write's result, or -1
// with errp filled (-2 bad value, -8 no memory, or the write's error as for pwritex_exec).
int64_t pwritex_fill_write(pwritex *w, void *target, int32_t value, uint64_t size, int64_t offset);
