// Remote jobs: digests, byte-value counts, fill writes and chained reads and writes run by the
// server on an open remote file, each sent as a control code with a tab-separated text (or,
// for fills on old servers, as request 50).
//
// Every operation records its status in the connection's error record; an operation that
// needs a newer server fails with -12 and JTSD_UPGRADE_MSG and sends nothing. Lengths and
// block sizes travel as 32-bit numbers: a larger value is refused with -2 before anything is
// sent. Reply texts end with a NUL inside the caller's buffer; a text that does not fit is an
// error (-466), never a cut text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/sd_file.h"

// Control codes of the remote jobs (request 8).
enum : int32_t {
    JTSD_IOCTL2_HASH_INIT = 10103,
    JTSD_IOCTL2_HASH_CAL = 10104,
    JTSD_IOCTL2_HASH_GET = 10105,
    JTSD_IOCTL2_BCOUNT_INIT = 10106,
    JTSD_IOCTL2_BCOUNT_CAL = 10107,
    JTSD_IOCTL2_PWRITEX = 10108,
    JTSD_IOCTL2_PWRITEX_INIT = 10109,
    JTSD_IOCTL2_HASH_ALGS = 10110,
    JTSD_IOCTL2_HASH_GET2 = 10113,
    JTSD_IOCTL2_CPREAD = 10114,
    JTSD_IOCTL2_CPWRITE = 10115,
};

// The server's digests before it could list them: md5 to psm3.
inline constexpr uint64_t JTSD_HASH_ALGS_OLD = 1023;

// Starts the file's hashing job on the server: the hash_mode bits, the block size, whether the
// server may use its pool, and the running state to resume from (null or "" to start afresh).
// Servers from 1.5.9; before 1.6.3 only the first ten modes. A state whose start text passes
// 4096 bytes fails with -2 ("hash state too long for the server"). 0 or -1.
int jtsd_cli_hash_init(jtsd_cli_file *file, uint32_t mode, uint64_t block_size, uint8_t pool,
                       const char *state);
// Hashes [offset, offset + length) on the server; the running state text into buf. 0 or -1.
int jtsd_cli_hash_cal(jtsd_cli_file *file, int64_t offset, uint64_t length, char *buf,
                      int32_t capacity);
// The final value of one hash_mode bit, as the server sends it, into buf, which holds at least
// the digest's size (file_hash_digest_size). A reply of another length is an error (-466),
// as is a bit that is not one digest or a smaller buffer (-2). 0 or -1.
int jtsd_cli_hash_get(jtsd_cli_file *file, uint32_t bit, void *buf, int32_t capacity);
// The per-block digest text of the last batch into buf. Servers from 1.6.8; without a buffer
// nothing is sent and the result is 0.
int jtsd_cli_hash_get2(jtsd_cli_file *file, char *buf, int32_t capacity);
// The hash_mode bits the server computes into *mask: JTSD_HASH_ALGS_OLD without asking before
// 1.6.3. A reply that is not a hexadecimal number is an error (-466). 0 or -1.
int jtsd_cli_hash_algs(jtsd_cli_file *file, uint64_t *mask);

// Starts the file's byte-count job: mode word, block size, pool flag, and the saved counter
// text to go on from (null or ""). Servers from 1.6.2; a start text past 4096 bytes fails with
// -2. 0 or -1.
int jtsd_cli_bcount_init(jtsd_cli_file *file, int32_t mode, uint64_t block_size, uint8_t pool,
                         const char *state);
// Counts [offset, offset + length); the counter text into buf. 0 or -1.
int jtsd_cli_bcount_cal(jtsd_cli_file *file, int64_t offset, uint64_t length, char *buf,
                        int32_t capacity);

// Prepares the server's fill writer: value 0 to 255, or 256 for random bytes, written in
// pieces of block_size. Before 1.6.2 nothing is sent and the result is 0 (request 50 carries
// the value). 0 or -1.
int jtsd_cli_pwritex_init(jtsd_cli_file *file, int32_t value, uint64_t block_size);
// Fills [offset, offset + length): the bytes written (at most length), or -1. Servers from
// 1.5.2 (request 50 before 1.6.2, with value). A reply that is not a decimal number or counts
// more than length is an error (-466).
int64_t jtsd_cli_pwritex(jtsd_cli_file *file, int32_t value, uint64_t length, int64_t offset);

// A chained read or write list (file_chain.h) performed by the server; its reply into buf (at
// most capacity bytes). The reply length, or -1.
int64_t jtsd_cli_cpread(jtsd_cli_file *file, const void *list, int64_t list_len, void *buf,
                        int64_t capacity);
int64_t jtsd_cli_cpwrite(jtsd_cli_file *file, const void *list, int64_t list_len, void *buf,
                         int64_t capacity);
