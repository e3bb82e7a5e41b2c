// The hashing job and the digest-mode bit set shared by the command line, the block devices
// and the job.
//
// A job reads byte ranges of one device itself, through a read callback, and computes any
// set of digests over them at once: whole-range digests and per-block digests (one digest
// per block, folded into column sums). The caller hands it one range (a batch) at a time;
// after each batch it can take the running state of every digest as text (to resume later or
// elsewhere) and the per-block digests of the batch; at the end the final digests.
//
// Threads: the caller's thread reads; other threads digest while it reads the next blocks.
// A job that may use threads (use_pool) gives each selected mode its own thread when a
// whole-range digest is among them (each digest context is touched by its thread alone, and a
// batch ends when every thread has consumed every block), and spreads the blocks of per-block
// digests over a thread pool otherwise. Without use_pool a single "hash_cal" thread computes
// everything. A device with handles for other threads (readers) and a known size is read by
// the pool's workers instead, each through its own handle. Blocks pass through a ring of a
// few MiB, whatever the batch length. All calls on one job come from one thread; the job's
// threads are idle whenever a call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_thread.h"
#include "libpal/tframe/file_read_cache.h"

struct pl_error;
struct str_vector;
struct thread_pool;

// hash_mode bits; a leading p means one digest per block. A value above 0xfff is invalid.
enum : uint32_t {
    HASH_MODE_MD5 = 0x1,
    HASH_MODE_SHA1 = 0x2,
    HASH_MODE_PMD5 = 0x4,
    HASH_MODE_PSHA1 = 0x8,
    HASH_MODE_SHA256 = 0x10,
    HASH_MODE_PSHA256 = 0x20,
    HASH_MODE_SHA512 = 0x40,
    HASH_MODE_PSHA512 = 0x80,
    HASH_MODE_SM3 = 0x100,
    HASH_MODE_PSM3 = 0x200,
    HASH_MODE_XXH3 = 0x400,
    HASH_MODE_PXXH3 = 0x800,
    HASH_MODE_ALL = 0xfff,
};

// Names separated by ","; unknown fields are ignored. -1 when no field names a mode.
int32_t file_hash_mode_parse(const char *text);
// Names of the set bits in the fixed mode order joined by "|" (one static buffer: not
// reentrant); "" for an empty set.
const char *file_hash_mode_str(uint32_t mode);
// Bytes of the final value of one mode bit (file_hash_final); 0 for anything but one bit.
size_t file_hash_digest_size(uint32_t bit);

// Filled by the caller and read once by file_hash_open; 0 in a field takes its default.
struct file_hash_param {
    uint32_t hash_mode;          // the modes to compute: non-zero, within HASH_MODE_ALL
    void *device;                // handed unchanged to pread and vperror
    file_pread_fn pread;         // null: os_file_pread on device as an os_file
    file_vperror_fn vperror;     // the device's last error; required with a pread of one's own
    int32_t timeout;             // ms a batch may wait for its threads; 0: 120000
    int64_t read_limit;          // no read past this offset (the device size); 0: none (a stream)
    uint64_t read_chunk;         // chunk of the read cache; 0: 2 MiB
    uint64_t block_size;         // unit of reading, of per-block digests and of work; above 0
    int32_t block_count;         // blocks per batch; 0: the first batch sizes the job
    uint8_t use_pool;            // 1: the job may digest on several threads
    const char *state;           // saved running state to resume from (file_hash_get_ctx form)
    thread_pool *pool;           // a pool of the caller's for per-block work (not owned)
    const os_thread_attr *attr;  // attributes of the own pool's workers (copied)
    // Handles of the device's own for the pool's workers (null: none). With use_pool and a
    // read limit, the workers read the blocks themselves, each through its own handle, while
    // the calling thread only deals them out; the lanes then digest whole-range modes.
    const file_reader_ops *readers;
};

// The job; its record is private to the platform library.
struct file_hash;

// A new job, or null with errp filled: -37 for modes above 0xfff; -2 for no mode, a negative
// read limit or block count, a block size of 0, a pread without vperror, or a saved state
// line of a selected mode that does not restore (resuming from zero would give a wrong
// digest); -8 when memory or a thread runs out. errp is kept for the job's life and receives
// every later failure. A null param or errp is a fatal stop.
file_hash *file_hash_open(const file_hash_param *param, pl_error *errp);
// Hashes bytes [offset, offset + length) as one batch: 0, or -1 with the error record filled.
// The first batch of a job opened without a block count fixes the batch length; a longer
// batch later fails. A read error is the device's error; data that ends before the range
// does gives -110 when the device has a read limit; a stream (no limit) ends its data there
// and the batch succeeds, unless it read nothing at all (-110). A batch that failed leaves
// the digests as far as they got: resume from the state text taken before it.
int file_hash_cal(file_hash *job, int64_t offset, uint64_t length);
// The bytes the last batch read: its length, or less where a stream ended inside it.
uint64_t file_hash_batch_len(const file_hash *job);
// Where the last batch's reading ended it: the offset of the read that failed, or where the
// data ended before the range did; -1 when it did not end on a read.
int64_t file_hash_failed_at(const file_hash *job);
// The running state of every selected mode, one "name state" line each in the fixed mode
// order, joined by "\n": 0, or -1 (errp -41, out emptied) when out cannot hold it.
int file_hash_get_ctx(file_hash *job, char *out, size_t size);
// The per-block digests of the last batch: for each selected per-block mode a line "name "
// followed by the blocks' digests in hexadecimal joined by "|", lines joined by "\n"; then
// they are forgotten (the column sums stay). A null out only forgets them. 0, or -1 (errp
// -41, out emptied, digests kept) when out cannot hold the text.
int file_hash_get_records(file_hash *job, char *out, size_t size);
// The final digest of the first selected mode of wanted (in the order md5, sha1, sha256,
// sha512, sm3, then the per-block modes, then xxh3) into out: 0, or -1 with errp filled when
// no wanted mode is selected, out is too small, or that digest was finished before. A
// whole-range digest other than xxh3 is finished by this: no batch and no state follow.
int file_hash_final(file_hash *job, uint32_t wanted, uint8_t *out, size_t size);
// Restores every selected mode from a state text: 0, or the first failure (-1, errp -2).
int file_hash_set_ctx(file_hash *job, const char *text);
// Stops the job's threads and frees everything: 0; null accepted.
int file_hash_close(file_hash *job);
// Splits one line of file_hash_get_records into its digests: the text after the first blank
// up to the first newline, split at "|". 0, or -1 for a line without a blank.
int file_hash_result_split(const char *line, str_vector *vec);
