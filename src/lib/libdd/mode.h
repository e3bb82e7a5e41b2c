// The modes of the copy engine (copy, clear, hash, byte count, diff by block digests, diff by
// bytes, sync): one constant record per mode holds what it does differently from the others,
// dd_work chooses it once, and the shared frame (dd_work, the attempts, the loop, the report,
// dd_close_now) calls its entries. The records are listed in mode.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libdd/libdd_int.h"

// What a mode does with the output.
enum dd_out_use : uint8_t {
    DD_OUT_NONE,  // not opened
    // Written from the input's blocks: created, emptied at open unless conv=notrunc (or a seek
    // keeps what lies before it), handed the keys an image writer reads; a failed open is
    // tried once more.
    DD_OUT_MAKE,
    DD_OUT_FILL,     // written over in place; its length stays
    DD_OUT_COMPARE,  // read only, compared with the input; its length stays
    DD_OUT_UPDATE,   // read, and written in place where it differs from the input
};

// One mode. Entries that give a result return DD_RES_OK or the negative result that ends the
// run (set-up: dd_work then returns 1) or the attempt, with the reason printed; entries that
// also give a byte count return int64_t (the bytes, 0 at the end of the data, or a negative
// result). An empty entry (the default: a record lists only what its mode has) means the mode
// has nothing to do there. Each entry has one caller, named beside it.
struct dd_mode_ops {
    // ---- What the shared code asks of the mode
    int32_t mode;  // the DD_MODE_* value it stands for
    const char *operand =
        nullptr;       // the operand that asks for it, as messages name it (null: the copy)
    const char *word;  // the mode word of the report's closing line
    uint8_t reads_in;  // the input is opened (and told before the output)
    dd_out_use out;
    // The input's data pass through the run's buffers (in_buf, out_buf), which dd_work
    // allocates after the lines that tell the run: the stream cipher works on them (ibs must be
    // whole units of it), and with them come reading and packing ahead, conv=sync's padding,
    // conv=swab, re-blocking, runs of whole blocks and the running digests of status=md5 and
    // status=sha1.
    uint8_t buffers = 0;
    uint8_t resumes = 0;     // conv=resume goes on at the output's end ("is_contiue" line)
    uint8_t by_digests = 0;  // two sides compared by their block digests (else byte by byte)

    // ---- dd_work (dd_mode_setup), once per run
    // The mode's context and step size; status=md5 and status=sha1 are dropped here by the
    // modes whose data are not written.
    dd_result (*setup)(dd_ctx *ctx, const dd_options *opt) = nullptr;
    void (*tell)(dd_ctx *ctx) = nullptr;  // the mode's lines, after the sides are told

    // ---- Each attempt (dd_init_in_out3)
    dd_result (*open_in)(dd_ctx *ctx) = nullptr;   // the input is open: the mode's job starts on it
    dd_result (*open_out)(dd_ctx *ctx) = nullptr;  // the output is open (or reopened): likewise
    dd_result (*attempt)(dd_ctx *ctx) = nullptr;   // both are open, placed and sized

    // ---- The copy loop (read.cpp), once per block
    // dd_read_block: the len bytes (above 0) at the input offset read into in_buf, or digested
    // or counted by the input's job; clear reads nothing and gives the length the output has
    // room for. The bytes, 0 at the end of the data, or a negative result; packed (or null)
    // gets a packed block where packed transfer is on.
    int64_t (*read)(dd_ctx *ctx, int64_t len, void **packed) = nullptr;
    // dd_write_block: len bytes at the output offset, written from buf (with its packed block,
    // or null) or filled. Empty: the mode writes nothing and the bytes are only counted.
    dd_result (*write)(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed) = nullptr;
    // Two-sided modes: one step over both sides in place of read and write; it counts its
    // records and sets count when it meets the end of the data, which ends the loop.
    dd_result (*step)(dd_ctx *ctx) = nullptr;
    void (*loop_end)(dd_ctx *ctx) = nullptr;  // after the loop, before anything closes the devices

    // ---- After the loop (dd_mode_after_loop)
    dd_result (*after_loop)(dd_ctx *ctx) = nullptr;  // the loop ended without a failing step

    // ---- The report (misc.cpp)
    // dd_print_progress: appends the mode's counter to a progress line of size bytes.
    void (*progress)(const dd_ctx *ctx, char *line, size_t size) = nullptr;
    void (*counts)(const dd_ctx *ctx) = nullptr;  // lines of every report, the interim one included
    // The final report's lines of the mode (printed only when show) and the run's outcome.
    dd_result (*report)(dd_ctx *ctx, dd_result ret, bool show) = nullptr;
    // The final report's closing line in place of the common one (bad bytes, duration and
    // speed texts).
    void (*closing)(const dd_ctx *ctx, const char *bad, const char *dur,
                    const char *speed) = nullptr;

    // ---- dd_close_now: frees the mode's context
    void (*release)(dd_ctx *ctx) = nullptr;
};

// The record of an options' mode (DD_MODE_DIFF shares that of DD_MODE_DIFF_HASH), or null.
const dd_mode_ops *dd_mode_find(int32_t mode);
// The set-up entry of the context's mode; DD_RES_OK for a mode without one.
dd_result dd_mode_setup(dd_ctx *ctx, const dd_options *opt);
// The after-loop entry, run only when ret (the loop's result) is DD_RES_OK; ret otherwise.
dd_result dd_mode_after_loop(dd_ctx *ctx, dd_result ret);

// ---- Entries of the two-sided modes (diff.cpp) ------------------------------------------------

dd_result dd_diff_setup(dd_ctx *ctx, const dd_options *opt);
void dd_diff_tell(dd_ctx *ctx);
void dd_sync_tell(dd_ctx *ctx);
dd_result dd_diff_open(dd_ctx *ctx);
// One step of both sides: compares (and in sync rewrites) up to ibs bytes, counts the records
// and sets the count once it meets the end of the data.
dd_result diff_sync(dd_ctx *ctx);
// Waits for a read that a step started for the step after it.
void dd_diff_loop_end(dd_ctx *ctx);
// Sync: the output is cut where the input ended.
dd_result dd_sync_after_loop(dd_ctx *ctx);
void dd_diff_progress(const dd_ctx *ctx, char *line, size_t size);
void dd_sync_progress(const dd_ctx *ctx, char *line, size_t size);
// The verdict and the list of differences; the outcome: DD_RES_OK the same,
// DD_RES_DIFFERENT_SIZE, DD_RES_DIFFERENT, or DD_RES_STOPPED.
dd_result dd_diff_report(dd_ctx *ctx, dd_result ret, bool show);
dd_result dd_sync_report(dd_ctx *ctx, dd_result ret, bool show);
void dd_sync_closing(const dd_ctx *ctx, const char *bad, const char *dur, const char *speed);
void dd_diff_free(dd_ctx *ctx);
// Compares two per-block digest lists (lines "name d0|d1|...", the same names in the same
// order on both sides, exactly blocks digests a line) and sets differs[i] (blocks bytes) for
// each block whose digests differ in any line. 0, or -1 for lists that do not have that form:
// they come from the devices, remote servers included, and are never trusted.
int dd_diff_lists_compare(const char *a, const char *b, int64_t blocks, uint8_t *differs);

// ---- Entries of the copy kept beside the code they belong to ---------------------------------

// init.cpp: packed transfer agreed each attempt, and a retry's output that keeps less than was
// written sends both offsets back.
dd_result dd_copy_attempt(dd_ctx *ctx);
// read.cpp: the copy's read (packed ahead, from the ring read ahead, or in turn; deciphered;
// conv=sync's rest of a short block asked at once) and its write (with the running digests).
int64_t dd_copy_read(dd_ctx *ctx, int64_t len, void **packed);
dd_result dd_write_copy(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed);
