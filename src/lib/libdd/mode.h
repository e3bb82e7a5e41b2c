// The modes of the copy engine (copy, clear, hash, byte count, diff by block digests, diff by
// bytes, sync): one constant record per mode holds what it does differently from the others,
// dd_work chooses it once, and the shared frame (dd_work, the attempts, the loop, the report,
// dd_close_now) calls its entries. The frame also keeps the mode's state: the record says its
// size, and the state lies behind the context's state pointer from set-up to release. The
// records of the one-sided modes and of the copy are in mode.cpp, those of the two-sided ones
// in diff.cpp; mode.cpp lists them all.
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
// has nothing to do there, or takes the shared way named beside it. The headings and notes say
// where the shared frame calls each entry.
struct dd_mode_ops {
    // ---- What the shared code asks of the mode (the options' mode number that chooses it is
    // kept in the list of dd_mode_find alone)
    // The operand that asks for it, as messages name it (null: the copy).
    const char *operand = nullptr;
    const char *word;  // the mode word of the report's closing line
    uint8_t reads_in;  // the input is opened (and told before the output)
    dd_out_use out;
    // The input's data pass through the run's buffers (in_buf, out_buf), which dd_work
    // allocates after the lines that tell the run: the stream cipher works on them, so ibs must
    // be whole units of it.
    uint8_t buffers = 0;
    uint8_t resumes = 0;     // conv=resume goes on at the output's end ("is_contiue" line)
    uint8_t by_digests = 0;  // two sides compared by their block digests (else byte by byte)
    // The command chose how to compare (diff_mode=byte and diff_mode=bs): the run says
    // "diff_mode=[auto]".
    uint8_t way_auto = 0;
    // Bytes of the mode's state (0: none): dd_mode_setup allocates them zeroed before the
    // set-up entry, dd_mode_release frees them after the release entry; the entries reach them
    // with dd_mode_state.
    size_t state_size = 0;

    // ---- dd_work (dd_mode_setup), once per run
    // The mode's state and step size; status=md5, status=sha1, conv=swab and conv=sync are
    // dropped here by the modes whose data are not written (dd_mode_drop_copy_flags).
    dd_result (*setup)(dd_ctx *ctx, const dd_options *opt) = nullptr;
    void (*tell)(dd_ctx *ctx) = nullptr;  // the mode's lines, after the sides are told

    // ---- Each attempt (dd_init_in_out3)
    dd_result (*open_in)(dd_ctx *ctx) = nullptr;   // the input is open: the mode's job starts on it
    dd_result (*open_out)(dd_ctx *ctx) = nullptr;  // the output is open (or reopened): likewise
    dd_result (*attempt)(dd_ctx *ctx) = nullptr;   // both are open, placed and sized

    // ---- The loop (dd_copy_loop, read.cpp), once per attempt and once per step
    void (*loop_begin)(dd_ctx *ctx) = nullptr;  // before the first step: the copy's readers
    // Whether another step is due. Empty: until count= is used up, as a step that meets the end
    // of the data ends the loop itself. The two-sided steps go on until one meets the end of
    // the data or of the count= blocks.
    bool (*more)(const dd_ctx *ctx) = nullptr;
    // One step over as many input bytes as the mode takes at once, its records and bytes
    // counted: the bytes it went through, 0 at the end of the data (the loop ends with
    // DD_RES_OK), or a negative result. Empty: the one-sided step (dd_block_step), the record's
    // read and then its write.
    int64_t (*step)(dd_ctx *ctx) = nullptr;
    // dd_read_block: the len bytes (above 0) at the input offset digested or counted by the
    // input's job; clear reads nothing and gives the length the output has room for. The bytes,
    // 0 at the end of the data, or a negative result.
    int64_t (*read)(dd_ctx *ctx, int64_t len, void **packed) = nullptr;
    // dd_write_at (through dd_write_block, at the output offset, or called by a mode that
    // writes in place): len bytes at output offset offset, written from buf (with its packed
    // block, or null) or filled: the bytes that went out (len), or a negative result. A copy
    // also writes runs of whole blocks read ahead (more than obs bytes): one that the output
    // takes only in part gives the bytes of the whole blocks that went out and says nothing, as
    // the block it stopped in is written again by itself, which meets the failure again and
    // says it as a serial copy would. Empty: the mode writes nothing and the bytes are only
    // counted.
    int64_t (*write)(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed,
                     int64_t offset) = nullptr;
    void (*loop_end)(dd_ctx *ctx) = nullptr;  // after the loop, before anything closes the devices

    // ---- After the loop (dd_mode_after_loop)
    dd_result (*after_loop)(dd_ctx *ctx) = nullptr;  // the loop ended without a failing step

    // ---- The report (misc.cpp)
    // dd_print_progress: appends the mode's counter to a progress line of size bytes.
    void (*progress)(const dd_ctx *ctx, char *line, size_t size) = nullptr;
    void (*counts)(const dd_ctx *ctx) = nullptr;  // lines of every report, the interim one included
    // The final report's lines of the mode and the run's outcome. Lines on standard error are
    // printed only when show (status=none clears it); the result lines a mode writes to
    // standard output (digests, a diff's verdict) are printed whatever show says.
    dd_result (*report)(dd_ctx *ctx, dd_result ret, bool show) = nullptr;
    // The closing line of every report (the interim one of SIGUSR1 too) in place of the common
    // one; tail is what follows its counts: ", " with the bad bytes, duration and speed, or
    // less (status=noxfer leaves out the duration and speed), or "".
    void (*closing)(const dd_ctx *ctx, const char *tail) = nullptr;

    // ---- dd_mode_release (dd_close_now): frees what the mode's state holds
    void (*release)(dd_ctx *ctx) = nullptr;
};

// The record of an options' mode, or null.
const dd_mode_ops *dd_mode_find(int32_t mode);
// The mode's state, zeroed, and its set-up entry; DD_RES_FAILED when memory is short.
dd_result dd_mode_setup(dd_ctx *ctx, const dd_options *opt);
// The after-loop entry, run only when ret (the loop's result) is DD_RES_OK; ret otherwise.
dd_result dd_mode_after_loop(dd_ctx *ctx, dd_result ret);
// The release entry and the state; once per context however often it is called.
void dd_mode_release(dd_ctx *ctx);

// What changes only the data a copy writes dropped, each with a line that says so: status=md5
// and status=sha1 digest them, and a mode that writes none of the input's data (or only the
// blocks that differ) would print a digest of nothing, or of a part that passes for the whole;
// conv=swab and conv=sync swap and pad them, which no other mode does.
void dd_mode_drop_copy_flags(dd_ctx *ctx);

// The mode's state as the type its entries know it by (null before set-up and after release).
template <typename T>
T *dd_mode_state(const dd_ctx *ctx) {
    return static_cast<T *>(ctx->state);
}

// ---- The records of the two-sided modes (diff.cpp) -------------------------------------------

extern const dd_mode_ops dd_diff_hash_ops;  // by block digests (diff_mode=hash)
extern const dd_mode_ops dd_diff_auto_ops;  // the same, chosen by the command (byte, bs)
extern const dd_mode_ops dd_diff_bin_ops;   // by bytes
extern const dd_mode_ops dd_sync_ops;

// Compares two per-block digest lists (lines "name d0|d1|...", the same names in the same
// order on both sides, exactly blocks digests a line) and sets differs[i] (blocks bytes) for
// each block whose digests differ in any line. 0, or -1 for lists that do not have that form:
// they come from the devices, remote servers included, and are never trusted.
int dd_diff_lists_compare(const char *a, const char *b, int64_t blocks, uint8_t *differs);

// ---- Entries of the copy kept beside the code they belong to ---------------------------------

// init.cpp: packed transfer agreed each attempt, and a retry's output that keeps less than was
// written sends both offsets back.
dd_result dd_copy_attempt(dd_ctx *ctx);
// read.cpp: the readers of each attempt (which one serves the blocks, and why, is said there),
// the step (a run of whole blocks read ahead, or one block read, padded, swapped, re-blocked
// and written), the write (with the running digests) and the end of the loop.
void dd_copy_loop_begin(dd_ctx *ctx);
int64_t dd_copy_step(dd_ctx *ctx);
int64_t dd_write_copy(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed,
                      int64_t offset);
void dd_copy_loop_end(dd_ctx *ctx);
