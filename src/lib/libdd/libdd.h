// The copy engine as its callers see it: the options record, the results of a run and the calls
// that drive one (open, work, wait, stop, close). What the engine's own files share (the copy
// context, the mode records, the steps of the loop) is in libdd_int.h.
#pragma once

#include <cstdint>

// Flag word of the options (and of the copy context).
enum : uint32_t {
    DD_CONV_NOTRUNC = 0x1,
    DD_CONV_SYNC = 0x2,
    DD_CONV_NOERROR = 0x4,
    DD_CONV_FSYNC = 0x8,
    DD_CONV_SWAB = 0x10,
    DD_CONV_RESUME = 0x20,
    DD_CONV_BAD_READ = 0x40,
    DD_CONV_OFF_BLOCKS = 0x80,
    DD_CONV_CAL_ONE_TASK = 0x100,
    DD_CONV_CAL_FORCE_LOCAL = 0x200,
    DD_IFLAG_SKIP_BYTES = 0x10000,
    DD_IFLAG_DIRECT = 0x20000,
    DD_IFLAG_IMAGE = 0x40000,  // open the input with image probing
    DD_IFLAG_VSS = 0x80000,
    DD_OFLAG_SEEK_BYTES = 0x100000,
    DD_OFLAG_DIRECT = 0x200000,
    DD_OFLAG_IMAGE = 0x400000,  // open the output with image probing
    DD_STATUS_NONE = 0x1000000,
    DD_STATUS_NOXFER = 0x2000000,
    DD_STATUS_MD5 = 0x4000000,
    DD_STATUS_SHA1 = 0x8000000,
    // 0x10000000 and 0x40000000 are the copy context's own (libdd_int.h).
    DD_F_COUNT = 0x20000000,  // a count= operand is present
};

// Run modes of the options. dd_work chooses the mode's record once (mode.cpp lists them).
enum : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF = 3,
    DD_MODE_DIFF_HASH = 4,
    DD_MODE_DIFF_BIN = 5,
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,
};

// Results of the copy engine: of a step, of an attempt and of the run. The run's result
// negated is the command's exit status. Functions that give a result return this type (those
// that also give a byte count return int64_t: the bytes, 0 at the end of the data, or one of
// these negated values); each group below says what its members may return.
enum dd_result : int {
    DD_RES_OK = 0,
    // Set-up, a plain local path, a device that is gone, a copy short of its expected size.
    DD_RES_FAILED = -1,
    // The input fails to open for another reason than being missing, or a side to reopen.
    DD_RES_OPEN_FAILED = -2,
    // Input data unreadable (also a failed hash or count step or keep-alive).
    DD_RES_UNREADABLE = -3,
    // A write failed or wrote fewer bytes than asked.
    DD_RES_WRITE_FAILED = -4,
    DD_RES_DIFFERENT = -5,       // a diff run: the two sides differ
    DD_RES_DIFFERENT_SIZE = -6,  // a diff run: the two sides differ in length
    // Nothing to copy (skip at or past the input's end), or a hash or count step met the end.
    DD_RES_NO_DATA = -7,
    DD_RES_STOPPED = -8,  // a stop request (SIGINT, SIGQUIT, SIGTERM)
};

// retry_kind values.
enum : int32_t { DD_RETRY_BY_TIME = 1, DD_RETRY_BY_OPEN = 2 };

constexpr uint32_t DD_DEFAULT_BS = 0x200000;  // bytes

// Sizes are in bytes, counts in the blocks named beside them; the time fields say their unit.
struct dd_options {
    int32_t mode;      // DD_MODE_*
    uint32_t flags;    // DD_CONV_*, DD_IFLAG_*, DD_OFLAG_*, DD_STATUS_*, DD_F_COUNT
    char *if_;         // owned (os_malloc); null means "/dev/stdin"
    char *of;          // owned; null means "/dev/stdout"
    char *proxy;       // owned
    char *proxy_url;   // owned
    uint64_t count;    // input blocks (ibs bytes each) to copy; with DD_F_COUNT only
    uint64_t seek;     // output blocks (obs bytes each) skipped; bytes with DD_OFLAG_SEEK_BYTES
    uint64_t skip;     // input blocks (ibs bytes each) skipped; bytes with DD_IFLAG_SKIP_BYTES
    int32_t ibs;       // bytes per input block
    int32_t obs;       // bytes per output block
    int32_t mbs;       // bytes per hash block of diff and sync
    int32_t bs_count;  // blocks (ibs, or mbs in diff and sync) handled as one batch
    int32_t bad_retry_count;  // reads of a failing sector again before it is filled
    // Sectors filled together from a failing one on; 0 (not given): a failing block is read
    // again down to single sectors, and only those that fail are filled.
    int32_t bad_skip_sectors;
    char bad_fill_str[33];  // pattern of up to 32 bytes for unreadable units
    int32_t retry_kind;     // DD_RETRY_*
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;  // retries by reopening both devices, with DD_RETRY_BY_OPEN
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    uint8_t disable_pack_ahead;  // a JTZ output fed plain blocks packs them in turn
    int64_t cool_down_work_ms;
    int64_t cool_down_rest_ms;
    int32_t clear_value;     // 0..0xff a byte, 0x100 random bytes
    uint32_t hash_mode;      // digest bits (hash_mode)
    int32_t diff_unit;       // 2 by byte, 4 by block
    int32_t diff_max_count;  // differences recorded at most
    void *thread_attr;       // never set by the command; handed to thread and pool creation
};

// Zero-fills the record and sets the defaults.
void dd_options_init(dd_options *opt);
// Frees the four owned strings.
void dd_options_free(dd_options *opt);

// ---- Running a copy (libdd.cpp) --------------------------------------------------------------
// The calls answer in the command's terms: dd_work 0 or 1, dd_wait_stop an exit status.

// One run of the copy engine, made by dd_open and freed by dd_close; its fields are the
// engine's own.
struct dd_ctx;

// Prepares the block-device layer once per process (main thread); dd_global_exit ends it.
int dd_global_init();
void dd_global_exit();
// A new zeroed context, or null when memory is short.
dd_ctx *dd_open();
// Checks and copies the options, sets up the mode, the buffers, the stream cipher and starts
// the worker: 0 when it runs, 1 on any failure (no thread then; dd_close is still due).
int dd_work(dd_ctx *ctx, const dd_options *opt);
// Waits for the worker without limit: its result negated (the exit status), 1 when the wait
// fails.
int dd_wait_stop(dd_ctx *ctx);
// Asks the run to stop: atomic stores only, callable from a signal handler.
void dd_stop(dd_ctx *ctx);
// Asks the worker to print the report at its next block: an atomic store, callable from a
// signal handler.
void dd_request_report(dd_ctx *ctx);
// Stops the run, waits up to about a second for the worker, then closes and frees everything.
// A worker that does not end in time keeps the context (it is left, never freed under it).
void dd_close(dd_ctx *ctx);
// 1 while the worker runs, else 0 (null accepted).
int dd_is_running(dd_ctx *ctx);
