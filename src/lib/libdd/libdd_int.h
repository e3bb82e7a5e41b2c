// What the copy engine's files share: the copy context of one run with the state of its mode,
// and the functions of each part of a run (the frame, the device set-up, the stream cipher, the
// copy loop with its readers, the report). The command sees only libdd.h; the records of the
// modes are in mode.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "libblock/block.h"
#include "libdd/libdd.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_file2.h"
#include "libpal/tframe/file_hash.h"

struct os_thread;
struct thread_pool;
struct cipher_bs_ctx;
struct dd_ahead;
struct dd_ring;
struct os_stat;
struct dd_packer;
struct dd_mode_ops;

// Bits of the copy context's flag word beside the options' (which leave them free; dd_work
// clears them in what it is given).
inline constexpr uint32_t DD_F_REBLOCK = 0x10000000;  // writes go through out_buf (dd_reblocks)
inline constexpr uint32_t DD_F_STOP = 0x40000000;     // stop requested

// ---- The state of the modes -----------------------------------------------------------------
// Each lies behind the context's state pointer (dd_mode_state, mode.h), as many bytes as its
// record's state_size; the two-sided modes' state, dd_diff_ctx, is diff.cpp's own.

// Clear mode: what fills the output.
struct dd_clear_ctx {
    int32_t value;       // 0..0xff a byte, 0x100 random bytes
    int32_t block_size;  // the operand's ibs: the fill writer's piece
    int32_t bs_count;
};

// A digest that hash_mode can ask for: its bit, its name in the report, and whether it is one
// digest per block (folded into one value) rather than of the whole range. Its size in bytes
// is the hashing job's (file_hash_digest_size).
struct dd_digest {
    uint32_t bit;
    const char *name;
    uint8_t per_block;
};

// Every digest, in the order the report prints them. A digest list of a device names the same
// digests in lower case.
inline constexpr dd_digest k_dd_digests[] = {
    {HASH_MODE_MD5, "MD5", 0},       {HASH_MODE_PMD5, "PMD5", 1},
    {HASH_MODE_XXH3, "XXH3", 0},     {HASH_MODE_PXXH3, "PXXH3", 1},
    {HASH_MODE_SHA1, "SHA1", 0},     {HASH_MODE_PSHA1, "PSHA1", 1},
    {HASH_MODE_SHA256, "SHA256", 0}, {HASH_MODE_PSHA256, "PSHA256", 1},
    {HASH_MODE_SM3, "SM3", 0},       {HASH_MODE_PSM3, "PSM3", 1},
    {HASH_MODE_SHA512, "SHA512", 0}, {HASH_MODE_PSHA512, "PSHA512", 1},
};
constexpr size_t DD_DIGESTS = std::size(k_dd_digests);
constexpr size_t DD_DIGEST_MAX = 64;  // bytes of the longest digest

// The row of a digest's bit in k_dd_digests (DD_DIGESTS for none).
constexpr size_t dd_digest_row(uint32_t bit) {
    size_t i = 0;
    while (i < DD_DIGESTS && k_dd_digests[i].bit != bit) ++i;
    return i;
}

// Hash mode: the job's argument and the final digests. The argument's state text takes the
// job's state after each step, so a retry's new job resumes from the last good step.
struct dd_hash_ctx {
    bd_hash_init_arg arg;
    int32_t bs_count;
    uint8_t walking;  // the job reads through dd_walking_read (since a read of it failed)
    uint8_t digest[DD_DIGESTS][DD_DIGEST_MAX];  // row i: that of k_dd_digests[i]
};

// Byte-count mode: the job's argument and its counters.
struct dd_bcount_ctx {
    bd_bcount_init_arg arg;
    int32_t bs_count;
    uint8_t walking;  // as dd_hash_ctx's
};

// ---- The files of a side ---------------------------------------------------------------------

// A local file a side's driver opened, as it was then: a regular file by its device and inode,
// a block device by the device it names (dev 0, ino its device number).
struct dd_file_key {
    uint64_t dev;
    uint64_t ino;
    uint32_t kind;  // S_IFREG or S_IFBLK
    int64_t size;
    os_file_time mtime;
    char *name;  // the name it was opened by (os_malloc)
};

// The files a side opened, each once, in the order of their first open (os_malloc'd array).
struct dd_file_set {
    dd_file_key *keys;
    int64_t count, cap;
    uint8_t lost;  // a file was left out for want of memory
};

// ---- The copy context ------------------------------------------------------------------------

// The running digests of status=md5 and status=sha1: of the output's bytes below off.
struct dd_digests {
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    int64_t off;
};

// The state of a run at the boundary of two input blocks: what a retry goes back to when the
// attempt failed inside a block.
struct dd_mark {
    int64_t in_offset;
    int64_t out_offset;
    int64_t out_pending;
    int64_t bytes_in;
    int64_t bytes_done;
    int64_t bad_bytes;
    int64_t rin_whole, rin_part, rout_whole, rout_part;
    int32_t swab_byte;
    dd_digests digests;
    int64_t fill_count;     // filled ranges on the record
    int64_t fill_last_len;  // the length of the last of them, which a later fill may extend
};

// One run of the copy engine, made by dd_open and freed by dd_close. main fills it through
// dd_work; from then on the worker thread owns it, apart from the words a signal may set (the
// stop bit of flags, the two stop hooks, the report request), which are atomic.
struct dd_ctx {
    // What the run's mode does differently (mode.h): chosen by dd_work, the copy's until then.
    const dd_mode_ops *ops;
    char in_path[8192];  // the operand with the proxy keys added: what the layer opens
    char out_path[8192];
    char *in_name;       // owned copy of the operand, or "/dev/stdin"
    char *out_name;      // owned copy of the operand, or "/dev/stdout"
    char in_show[8192];  // in_name as messages show it (logins and keys masked)
    char out_show[8192];
    uint8_t *in_buf;   // ibs bytes (twice the pack block in packed transfer), aligned
    uint8_t *out_buf;  // obs bytes when re-blocking, else in_buf
    int32_t ibs;       // bytes per input block: the unit of skip=, count= and the records in
    int32_t ibs_opt;   // the operand's ibs
    int32_t obs;       // bytes per output block: the unit of seek= and the records out
    // Bytes one step of the mode takes at most: ibs, or the batch of bs_count blocks that the
    // one-sided modes and the diff by digests hand their jobs. count= cuts a batch where its
    // blocks end.
    int32_t step;
    int32_t mbs;
    int64_t seek;                 // as given: blocks, or bytes with DD_OFLAG_SEEK_BYTES; -1 resume
    int64_t skip;                 // as given: blocks, or bytes with DD_IFLAG_SKIP_BYTES; -1 resume
    std::atomic<uint32_t> flags;  // DD_* of the options, DD_F_REBLOCK, DD_F_STOP
    uint32_t out_flags;           // the output's open flags
    uint8_t setup_done;           // the first attempt's set-up is done: later ones reopen
    uint8_t digest_to_stderr;     // the output is the standard output: digest lines go elsewhere
    user_stop_hook in_stop;
    user_stop_hook out_stop;
    bd_pack_param pack;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    uint8_t disable_pack_ahead;
    uint8_t pack_plain;  // the operands rule packed transfer out (found at the first set-up)
    // The output takes whole blocks only: a JTZ image, which a short block closes for good.
    uint8_t whole_blocks;
    const void *thread_attr;  // the options' thread_attr: for the pool of packing ahead
    int64_t cool_work_ms;
    int64_t cool_rest_ms;
    bd_dev_info in_info;
    bd_dev_info out_info;
    int64_t in_offset, out_offset;  // bytes, relative to each device's window
    int64_t in_start, out_start;    // where the first attempt began
    int64_t in_size, out_size;      // bytes; 0 unknown
    int32_t in_sector_size, out_sector_size;
    int64_t out_pending;           // bytes waiting in out_buf (re-blocking)
    int32_t swab_byte;             // conv=swab: a pair's first byte read, awaiting its second; -1
    int64_t count;                 // records to do, -1 unknown
    int64_t count_opt;             // the operand's count, -1 none
    int64_t all_count, off_count;  // resume: records in all and records done before
    int64_t resume_done;           // resume: input bytes the output already holds
    int64_t in_limit;              // resume with count=: input bytes left to read, -1 none
    int64_t expected;              // bytes the input should give, -1 unknown
    int64_t in_end;                // input offset where reading stops, -1 none
    int64_t in_read_end;           // count=: input offset no read goes past, -1 none
    int64_t bytes_in;              // bytes read (padding not counted)
    int64_t bytes_done;            // bytes written (or hashed, counted, filled)
    int64_t rout_whole, rout_part, rin_whole, rin_part;
    uint64_t start_ms, last_progress_ms, work_start_ms;
    int32_t retry_kind, retry_open, retry_delay_s, retry_count;
    // A side's file was replaced since its open (VERR_DISK_CHANGE): a reopen would read
    // another file, so the attempt is not tried again.
    uint8_t side_changed;
    // Bytes the run took from past the end of an input whose file changed under it (taken
    // back from the counts; a byte-count table that holds them is not the file's), 0 none.
    int64_t in_past_end;
    // What identified a URL input at its first open, which every reopen must match; told_blind:
    // the console was told once that a file without validators cannot be checked so.
    bd_file_id in_id;
    uint8_t in_id_kept, told_blind;
    // The local files the input's driver opened at the first open, and at the latest reopen
    // (compared, then emptied). A reopen reads the same files, or the run ends.
    dd_file_set in_files, in_files_now;
    // The output is the input's own plain file (or disk), copied in place: every block is read
    // in its turn, after the writes before it, as dd reads it.
    uint8_t in_place;
    // The run's retry limits as a URL input draws on them when it asks its server again by
    // itself: once they are spent, the run tries no more either.
    bd_retry_budget in_budget;
    // A side is an image whose layout is damaged (VERR_INVALID_FILE_HEAD or _BODY): a reopen
    // would meet the same damage, so the attempt is not tried again either.
    uint8_t side_damaged;
    // The output is full (dd_out_full_errno, or no room left for what the input still holds):
    // the run ends there, with no retry.
    uint8_t out_full;
    // The attempt failed on a remote side in a way that passes (dropped connection, time-out,
    // a server's "try later"): it is tried again even before its first byte. Each attempt
    // starts without it.
    uint8_t failed_passing;
    int64_t retry_timeout_ms;
    uint64_t retry_deadline_ms;
    int32_t bad_retry_count, bad_skip_sectors;
    char bad_fill_str[33];
    int64_t bad_bytes;
    int64_t bad_retries;       // reads of failing sectors again (bad_retry_count=)
    uint8_t walk_direct_said;  // the console was told the walk reads through the cache
    // bad_skip_sectors=: the input's sectors from the last one that failed by itself up to
    // skip_end are filled without being read, whichever blocks they lie in (0 none); the run of
    // them filled so far and not yet said on the console.
    int64_t skip_end;
    int64_t skip_said_at, skip_said_len;
    // What ended a read of dd_walking_read made for a job (a stop, a failure that is no media
    // error), for the job's caller: 0 none.
    int64_t walk_result;
    // The output ranges a copy filled, in order, neighbours joined (os_malloc); fill_lost counts
    // those no memory was left to keep.
    bd_fill_range *fills;
    int64_t fill_count, fill_cap, fill_lost;
    // The ranges the input holds without having read them from its medium (an EWF image's
    // acquiry errors), sorted, read at the first set-up (os_malloc): the blocks read over them
    // are filled bytes as much as those the copy fills itself.
    bd_fill_range *in_fills;
    int64_t in_fill_count;
    int32_t in_url_class, out_url_class;
    int32_t in_size_type, out_size_type;  // before the devices open: their driver types
    bd_dev *in;
    bd_dev *out;
    os_thread *worker;
    std::atomic<uint32_t> running;
    std::atomic<uint32_t> report_req;  // SIGUSR1: the worker prints the report at its next block
    int64_t prev_bytes;
    uint8_t progress_shown;
    dd_digests digests;
    dd_mark mark;  // the last block boundary
    void *state;   // the mode's state (dd_mode_state), or null
    // The pool of the two-sided modes' side tasks or of packing ahead, or null.
    thread_pool *pool;
    dd_packer *packer;  // the blocks packed ahead, or null
    cipher_bs_ctx *cipher;
    int32_t crypt_enc;  // 1 encipher the data read, 0 decipher it
    dd_ring *ring;      // the reader thread of a copy and the blocks it read ahead, or null
    dd_ahead *digest;   // the digest thread of status=md5/sha1, or null
    int64_t run_most;   // whole blocks read ahead that one write of a copy takes at most; 0 none
    // The copy passes over the input's holes (dd_copy_hole): whole blocks of them go to the
    // output as zeros it takes without their bytes. Cleared where either side cannot.
    uint8_t holes;
};

// Whether any of the flag bits is set in the context's flag word.
inline bool dd_has(const dd_ctx *ctx, uint32_t flag) {
    return (ctx->flags.load() & flag) != 0;
}

// Whether a stop was asked for (dd_stop).
inline bool dd_stopped(const dd_ctx *ctx) {
    return dd_has(ctx, DD_F_STOP);
}

// Whether a failed call on a side was ended by a stop: a stop ends a device's wait with an
// error of its own (an aborted transfer, an interrupted read of a pipe), and sets the side's
// stop word before the stop bit, so a thread's call may fail by it before the bit shows. Such
// a failure is the stop's: the run ends DD_RES_STOPPED without a message of its own.
bool dd_side_stopped(const dd_ctx *ctx, const bd_dev *dev);

// ---- The frame of a run (libdd.cpp) ---------------------------------------------------------

// Closes both devices and frees buffers, the mode's state, pool, names and the cipher. Runs
// once per context however often it is called.
void dd_close_now(dd_ctx *ctx);
// For tests: the length of each of the ten steps that make a second of the pause before a
// retry (100 ms unless set); returns the one it replaces. In-process tests of retries need not
// sleep whole seconds.
uint32_t dd_set_retry_step_ms(uint32_t ms);
// The worker: attempts, retries, report. Its result is the run's dd_result.
void *dd_work_thread(void *arg);
// The frame of one run on the calling thread (what dd_work_thread runs): the run's result.
dd_result dd_run(dd_ctx *ctx);

// ---- Device set-up of an attempt (init.cpp) --------------------------------------------------
// Each returns DD_RES_OK, or the negative result that ends the attempt with its reason printed.

dd_result dd_init_in_out3(dd_ctx *ctx);
dd_result dd_open_in(dd_ctx *ctx);
dd_result dd_open_out(dd_ctx *ctx);
dd_result dd_reopen_in_out(dd_ctx *ctx);
// The result of a failed open: DD_RES_FAILED for "File not found." and "Path not found.",
// else DD_RES_OPEN_FAILED.
dd_result dd_open_errno(const pl_error *errp);
// Whether a local input is shorter now than at its first open (a file cut under the run): said
// once ("input file changed"), side_changed set and the counts taken back to the file's new end.
// A read that ends before the input's size asks it; the run then ends DD_RES_UNREADABLE.
bool dd_in_shrunk(dd_ctx *ctx);
// skip and seek as byte offsets (blocks of ibs and obs, or bytes): -1 when out of range.
int64_t dd_skip_offset(const dd_ctx *ctx);
int64_t dd_seek_offset(const dd_ctx *ctx);
// Agrees on packed transfer between the two devices of a copy (DD_RES_FAILED only).
dd_result dd_pack_mode(dd_ctx *ctx);
// Closes both devices; a failed close of the output turns DD_RES_OK into the mapping of a
// failed write. A side whose last error says its file was replaced (VERR_DISK_CHANGE) sets
// side_changed; after a failed attempt, one whose last error is a damaged image's
// (VERR_INVALID_FILE_HEAD or _BODY) sets side_damaged. Returns the result.
dd_result dd_close_devs(dd_ctx *ctx, dd_result ret);

// ---- The files of the sides (side_files.cpp) ---------------------------------------------------

void dd_files_free(dd_file_set *s);
// bd_open2s of path, with every local file its driver opens on this thread added to files.
bd_dev *dd_open_watched(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *err,
                        dd_file_set *files);
// The first way the files of a reopen (now) differ from those of the first open: "[name]
// what" (the name only where there are several files), "" when they are the same files with
// the same size and modification time.
void dd_files_differ(const dd_file_set &first, const dd_file_set &now, char *out, size_t size);
// Before a mode that writes opens its output: an output that is one of the input's files
// (itself, through a link, or a segment, extent or side file of an input image) is refused
// (DD_RES_FAILED, printed), unless the run is a copy of a plain file or disk onto itself that
// cuts nothing (conv=notrunc), which goes on in place (in_place set).
dd_result dd_check_out_is_in(dd_ctx *ctx);

// ---- Stream encryption (crypt.cpp) -----------------------------------------------------------
// Each returns DD_RES_OK or DD_RES_FAILED.

// From JT_CRYPT_NAME, JT_CRYPT_KEY and JT_CRYPT_ENC, before the worker starts (failures
// logged: dd_work ends with 1).
dd_result dd_crypt_init(dd_ctx *ctx);
// Enciphers or deciphers len bytes of buf in place as the data at input offset (the caller
// reports a failure).
dd_result dd_crypt_buf(dd_ctx *ctx, int64_t offset, uint8_t *buf, uint64_t len);
void dd_crypt_close(dd_ctx *ctx);
// With a stream cipher, both offsets must be whole units (a failure printed).
dd_result dd_crypt_offsets(const dd_ctx *ctx, int64_t in_off, int64_t out_off);
// The sides whose names ask for a sector cipher ("alg=", see bd_opens_enciphered) take whole
// units only: the block sizes each is read and written in and the offset it starts at must be
// multiples of DD_CRYPT_UNIT, checked before anything opens (a failure logged: dd_work ends
// with 1, the output untouched). Enciphered every other way, a run would fail at its second
// block after its first had gone out padded.
dd_result dd_crypt_devices(const dd_ctx *ctx);
// Multiple of which the stream cipher needs ibs and both offsets.
constexpr int64_t DD_CRYPT_UNIT = 512;

// ---- The copy loop (read.cpp) ----------------------------------------------------------------
// Steps return DD_RES_OK or the negative result that ends the attempt, its reason printed;
// those that also give a byte count return int64_t: the bytes, 0 at the end of the data, or a
// negative result. The mode's part of each step is an entry of its record (mode.h).

// One attempt's loop: the mode's steps until none is due, the input ends or a step fails. A
// step's result: DD_RES_OK when the count is reached or the input ends, else the failing step's
// (DD_RES_STOPPED when stopped).
dd_result dd_copy_loop(dd_ctx *ctx);
// The step of the one-sided modes (clear, hash, byte count): dd_read_block, dd_write_block, the
// records in. The bytes, 0 at the end of the data, or a negative result.
int64_t dd_block_step(dd_ctx *ctx);
// The read step of the one-sided modes: the mode's read of the next block.
int64_t dd_read_block(dd_ctx *ctx, void **packed);
// What a read step's n means for its loop: n, or DD_RES_NO_DATA where an input of unknown size
// ended before anything was read past its skip.
int64_t dd_read_end(dd_ctx *ctx, int64_t n);
// One read of a side with the error handling of a copy (fills, bad-sector walk).
int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset,
                      void **packed);
// The bytes the next step asks at input offset: the mode's step, or less where the run stops
// (the input's end, or the end of the count= blocks).
int64_t dd_read_len(const dd_ctx *ctx, int64_t offset);
// The input bytes from offset that count= still lets a step go through (INT64_MAX without
// count=): the count's blocks end at the skip offset plus count times ibs. A step that meets
// them reads no further, whatever its size.
int64_t dd_count_room(const dd_ctx *ctx, int64_t offset);
// The records count= still lets a copy, hash, count or clear step read (a short read counts
// as one, as dd counts them); -1 without count=, where the input's end alone ends the run.
int64_t dd_records_left(const dd_ctx *ctx);
// Whether a side of the copy is a local path opened by the file driver, and then what the path
// names (a regular file, a device; links followed) in *st.
bool dd_side_stat(const dd_ctx *ctx, bd_dev *dev, struct os_stat *st);
// conv=sync pads a short read to a whole block. On a failing disk behind a buffered open the
// read that reaches a bad spot stops short there and the read that starts there fails: the
// padding then stands for the rest of the block, which cannot be read. So the rest is asked at
// once. Where it fails it is filled as any failed read is (zeros, or the bad-sector walk), the
// block counts as read whole and the input goes on at the next block, in step with the output,
// as dd's conv=sync,noerror moves its input on by the rest of the block. Where the rest reads, or
// the input ends there, the padding stays and the input goes on after the short read.
// An output that takes whole blocks only (whole_blocks) would be closed by the short block:
// there the rest is read on until the block is whole, its failing sectors filled, or the input
// ends. Under count= the same holds without the padding: a short read that stops at a bad
// spot would use up a record and leave the rest of the block unread, so a failing rest is
// filled and the block counts whole; a rest that reads leaves the short block a record of its
// own, as dd counts it. Streams are never read ahead of their turn (their bytes would be lost), nor
// under conv=noerror, which ends the run at the failure anyway. dd_sync_rest takes the n bytes read
// of len at offset, in in_buf, and returns the bytes of the block now, or a negative result;
// dd_sync_reads_rest says whether it reads the input.
int64_t dd_sync_rest(dd_ctx *ctx, int64_t n, int64_t len, int64_t offset);
bool dd_sync_reads_rest(const dd_ctx *ctx, int64_t n, int64_t len);
// The input's block of len bytes at the input offset read in its turn, as the serial loop reads
// it: into in_buf, deciphered, a short read under conv=sync completed. The bytes or a negative
// result.
int64_t dd_read_in_turn(dd_ctx *ctx, int64_t len, void **packed);
// Whether the rest of the copy is one read at most: nothing to read ahead of it.
bool dd_one_read(const dd_ctx *ctx);
// A read's result n at offset deciphered in place by the stream cipher (when there is one): n,
// or DD_RES_FAILED with the message of dd_crypt_fail, which reports a block the cipher failed
// on (it is never written as it was read).
int64_t dd_crypt_block(dd_ctx *ctx, uint8_t *buf, int64_t n, int64_t offset);
int64_t dd_crypt_fail(const dd_ctx *ctx, int64_t offset, int64_t n);
// Reads len bytes at offset of a side into buf as a copy reads them: the bytes (the sectors a
// failing disk cannot give filled by the bad-sector walk, and those a skip of bad_skip_sectors=
// covers filled without a read), 0 at the end, or a negative result with its reason printed.
int64_t dd_walking_read(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset);
// Says the run of sectors a skip of bad_skip_sectors= filled that the console has not been told
// yet (one cut short by the input's end).
void dd_skip_say(dd_ctx *ctx);
// What a read's result n means for the copy: the bytes (a fill gives the whole block), 0 at
// the end, or a negative result (what names the read in messages).
int64_t dd_read_after(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset,
                      int64_t n, void **packed, const char *what);
// The write step of len bytes of buf: the mode's write (copy writes, clear fills; hash and
// count only count), conv=fsync, the counters (dd_count_out). The bytes that went out (fewer
// than len only for a copy's run of whole blocks, see dd_mode_ops::write) or a negative result.
int64_t dd_write_block(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed);
// The one write of every mode that writes: the mode's write entry of len bytes at output
// offset offset, then conv=fsync (dd_write_synced). The counters are the caller's: a mode that
// writes in place (sync) keeps its own. Results as dd_write_block.
int64_t dd_write_at(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed,
                    int64_t offset);
// conv=fsync after writes that went out whole (also after a chained pass that wrote many
// ranges): DD_RES_OK, or the mapping of a failed sync with its reason printed.
dd_result dd_write_synced(dd_ctx *ctx);
// The counters after len bytes went out: the output offset, records out (a whole one for each
// obs bytes, a partial one for the rest), bytes done. Likewise dd_count_in after len bytes of
// the input were read: the input offset, records in (of ibs bytes), bytes read.
void dd_count_out(dd_ctx *ctx, int64_t len);
void dd_count_in(dd_ctx *ctx, int64_t len);
// Writes what waits in the output buffer (under conv=swab with the odd last byte of the input).
dd_result dd_flush_pending(dd_ctx *ctx);
// Whether a copy writes through out_buf in obs-sized pieces: when ibs and obs differ, and under
// conv=swab, whose blocks come out a byte longer or shorter than they were read.
bool dd_reblocks(const dd_ctx *ctx);
// Bytes of an input buffer of a copy: ibs, and one more under conv=swab for the byte that a
// block takes over from the one before.
size_t dd_in_buf_size(const dd_ctx *ctx);
dd_result dd_cool_down(dd_ctx *ctx);

// Result mappings of a device's error number on a side of the given URL class.
dd_result dd_read_err_result(int32_t eno);
dd_result dd_read_err_final(int32_t url_class, int32_t eno);
// A write that fails because the output is full (dd_out_full_errno) is a failed write,
// DD_RES_WRITE_FAILED, whatever the output; other failures of a plain file's are
// DD_RES_FAILED.
dd_result dd_write_err_result(int32_t url_class, int32_t eno);
// Whether a write failed because the output is full: no space left (VERR_DISK_FULL: a full
// file system, the end of a device, a partition, a memory disk, an image's declared size) or
// the file size limit (VERR_FILE_TOO_BIG). Such a run ends at once with DD_RES_WRITE_FAILED and
// is not tried again: an output driver says its output is full by failing a write with one of
// these codes.
bool dd_out_full_errno(int32_t eno);
// A copy whose loop stopped at the end of an output of fixed size: when the input still holds
// data (its size says so, or a read of the next byte gives one), the output was too small,
// which ends the run as a write that failed for want of room (the message printed). Else
// DD_RES_OK.
dd_result dd_out_room_check(dd_ctx *ctx);
dd_result dd_job_err_result(int32_t eno);
// A failed read of a side that is a stream (each of its bytes comes once): it cannot be read
// again to fill what failed, nor retried, so it ends the run as under conv=noerror, with a
// line that says so. DD_RES_OK when the side is no stream.
dd_result dd_stream_read_fail(const dd_ctx *ctx, const bd_dev *dev, int32_t eno);
// A fill of len bytes at input offset in_off, inside the block the copy is reading at the
// input offset: recorded at the place those bytes take in the output.
void dd_fill_note(dd_ctx *ctx, int64_t in_off, int64_t len);
// Reads the input's own list of filled ranges (BLOCK_GET_FILLED_RANGE) into in_fills and says
// on the console how many there are; an input that keeps none has none. At the first set-up.
void dd_listed_fills_load(dd_ctx *ctx);
// The block of n bytes at the input offset, just read and not yet written: the parts of it on
// the input's list are on the copy's record (dd_fill_note) and count as bad bytes.
void dd_listed_fills_note(dd_ctx *ctx, int64_t n);
// Bytes from the input offset on before the first byte on the input's list (INT64_MAX when
// none lies ahead): a run of blocks written at once stays short of it.
int64_t dd_listed_fills_clear(const dd_ctx *ctx);
// A copy that goes back to the output offset out_off makes its fills from there again: those
// past it leave the record and the bad bytes.
void dd_fills_back_to(dd_ctx *ctx, int64_t out_off);
// Tells an output that keeps a record of filled ranges (BLOCK_FILLED_RANGE) each range, before
// it closes: DD_RES_OK (also for an output that keeps none), or the mapping of a failed write
// with the reason printed.
dd_result dd_fills_to_out(dd_ctx *ctx);
// Whether a device of driver type drv_type (BD_DRV_*) reads or writes a file over the network.
bool dd_remote_drv(int32_t drv_type);
// Whether a failure with the error number eno on a device of driver type drv_type (BD_DRV_*)
// passes: a remote side's dropped connection, time-out or overloaded server, which the same
// request may not meet again.
bool dd_passing_failure(int32_t drv_type, int32_t eno);
// The block boundary the next retry goes back to: taken after each block, restored by
// dd_mark_restore.
void dd_mark_take(dd_ctx *ctx);
void dd_mark_restore(dd_ctx *ctx);
// Stops the helper threads of the loop (idle first); idempotent.
void dd_loop_helpers_exit(dd_ctx *ctx);
// A helper thread that runs one job at a time for the worker: made with its job (null when it
// cannot be), posted, waited for (at once when nothing was posted), stopped and freed (null
// accepted). The job finds its run through dd_helper_ctx.
dd_ahead *dd_helper_new(const char *name, void (*job)(dd_ahead *), dd_ctx *ctx);
void dd_helper_post(dd_ahead *h);
void dd_helper_wait(dd_ahead *h);
void dd_helper_free(dd_ahead *h);
dd_ctx *dd_helper_ctx(const dd_ahead *h);

// ---- Reading ahead (read_ahead.cpp) ----------------------------------------------------------

// At the start of an attempt's loop that may read ahead (dd_copy_loop_begin says when, and
// why): true when this attempt reads ahead, on a reader thread, or with own on the worker
// itself where one read takes many blocks. The ring and its reader thread are made once per
// run; without them the copy reads in turn with its writes.
bool dd_ring_begin(dd_ctx *ctx, bool own);
bool dd_ring_on(const dd_ctx *ctx);
// The read step while reading ahead: the block at the input offset (len bytes asked) ends up
// in in_buf, which points into the ring until the next call. Results as dd_read_block.
int64_t dd_ring_read(dd_ctx *ctx, int64_t len);
// The whole blocks (ibs read in full, nothing for the cipher to report) ready at the input
// offset, at most most of them, lying one after another from *buf: their count; 0 when the
// next block is none (the read step takes it), DD_RES_STOPPED on a stop. They stay until
// dd_ring_release gives back the first n of them.
int64_t dd_ring_whole(dd_ctx *ctx, int64_t most, const uint8_t **buf);
void dd_ring_release(dd_ctx *ctx, int64_t n);
// The most blocks dd_ring_whole hands out at once: half the ring, so that a reader thread fills
// the other half meanwhile (the whole ring without one).
int64_t dd_ring_run_max(const dd_ctx *ctx);
// The reader stops and the blocks read ahead are dropped, in_buf is the copy's own buffer
// again: the worker reads the next block itself, and the chain starts afresh at the block after.
void dd_ring_pause(dd_ctx *ctx);
// The end of an attempt's loop: the reader stops (a read it is in finishes), the blocks read
// ahead are dropped and in_buf is the copy's own buffer again.
void dd_ring_end(dd_ctx *ctx);
// Stops the thread and frees the ring; idempotent.
void dd_ring_free(dd_ctx *ctx);

// ---- Packing ahead (pack_ahead.cpp) ----------------------------------------------------------

// At the start of a copy's loop: true when this attempt packs ahead (a copy of plain
// blocks into a JTZ image of a real method, ibs its block length, no cipher anywhere, the
// switch not off). Sets the output's packed-write flag then. Slots and pool are made once per
// run; without them the copy packs in turn.
bool dd_pack_ahead_begin(dd_ctx *ctx);
bool dd_pack_ahead_on(const dd_ctx *ctx);
// The read step while packing ahead: the block at the input offset ends up in in_buf, *packed
// is its packed form (a bd_packed_block valid until the next call) or null when the writer
// must pack it. Results as dd_read_block.
int64_t dd_pack_ahead_read(dd_ctx *ctx, int64_t len, void **packed);
// The same as dd_ring_pause for the packer's chain.
void dd_pack_ahead_pause(dd_ctx *ctx);
// The end of an attempt's loop: waits for the packing still running and drops every block.
void dd_pack_ahead_end(dd_ctx *ctx);
// Stops the pool and frees the slots; idempotent.
void dd_pack_ahead_free(dd_ctx *ctx);

// ---- Progress and report (misc.cpp) ----------------------------------------------------------

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_offset, int32_t sleep_left);
// Ends the progress line with its newline when it is the last thing written: every message and
// the report begin on a line of their own.
void dd_progress_close();
// The end of a run: the report (under status=none only its result lines on standard output)
// and the run's outcome, which the mode's
// report gives (a complete-looking copy that fell short of its expected bytes becomes
// DD_RES_FAILED, a diff its verdict).
dd_result dd_report_final(dd_ctx *ctx, dd_result result);
// The report of a running copy (SIGUSR1): counters only.
void dd_print_report_now(dd_ctx *ctx);
// Prints the report when one was asked for; the worker calls it between blocks and in waits.
void dd_poll_report(dd_ctx *ctx);
void dd_hash_print(dd_ctx *ctx);
// Messages of the engine: on the standard error stream in the warning colour.
void dd_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Plain lines of a run on the standard error stream (what it opens, its settings); none under
// status=none, which leaves the stream to errors.
void dd_tell(const dd_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
