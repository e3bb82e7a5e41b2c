// The records of the copy engine's modes and the choice among them (at the end of the file),
// with the entries of the copy's lines and end and of the modes that use one side (clear, hash,
// byte count): their set-up, their lines, the jobs they start on the devices, their read and
// write of each block, what they collect and what they report. The two-sided modes' records
// and entries are in diff.cpp, the copy's step and write in read.cpp.
#include "libdd/mode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// The set-up the one-sided modes share: the running digests dropped, bs_count (1 unless
// given), and the step of ibs x bs_count, in the 32-bit block size: a larger one is refused
// rather than wrapped.
dd_result dd_batch_setup(dd_ctx *ctx, const dd_options *opt, int32_t *bs_count) {
    dd_mode_drop_copy_flags(ctx);
    *bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    const int64_t step = int64_t{ctx->ibs} * *bs_count;
    if (step > INT32_MAX) {
        dd_warn("ibs=%d bs_count=%d error: a step of %lld bytes is above %d\n", ctx->ibs, *bs_count,
                static_cast<long long>(step), INT32_MAX);
        return DD_RES_FAILED;
    }
    ctx->step = static_cast<int32_t>(step);
    return DD_RES_OK;
}

}  // namespace

void dd_mode_drop_copy_flags(dd_ctx *ctx) {
    struct copy_only {
        uint32_t flags;
        const char *line;  // "%s": the mode's operand
    };
    static constexpr copy_only k_copy_only[] = {
        {DD_STATUS_MD5 | DD_STATUS_SHA1,
         "status=md5 and status=sha1 digest the data a copy writes: %s prints none\n"},
        {DD_CONV_SWAB, "conv=swab swaps the bytes a copy writes: %s takes them as they are\n"},
        {DD_CONV_SYNC, "conv=sync pads the blocks a copy writes: %s pads none\n"},
    };
    for (const copy_only &c : k_copy_only) {
        if (!dd_has(ctx, c.flags)) continue;
        ctx->flags &= ~c.flags;
        dd_tell(ctx, c.line, ctx->ops->operand);
    }
}

namespace {

// ---- The jobs of hash and byte-count mode ----------------------------------------------------
// Both modes start a job on the input's device and hand it one step at a time; the job keeps
// its state in the argument's text, so a retry's new job goes on from the last good step. What
// differs between the two is the job's calls (a dd_job row below); State is the mode's state,
// the job's argument arg and bs_count.

template <typename Arg>
struct dd_job {
    int (*init)(bd_dev *dev, const Arg *arg);
    int (*cal)(bd_dev *dev, int64_t offset, int64_t len, char *text, size_t size, void *packed);
    const char *init_name;  // the calls as messages name them
    const char *cal_name;
};

constexpr dd_job<bd_hash_init_arg> k_hash_job{bd_hash_init, bd_hash_cal, "bd_hash_init",
                                              "bd_hash_cal"};
constexpr dd_job<bd_bcount_init_arg> k_count_job{bd_count_init, bd_count_cal, "bd_count_init",
                                                 "bd_count_cal"};

// The job's argument for the operand's ibs (its unit of work) and the run's step.
template <typename State>
dd_result dd_job_setup(dd_ctx *ctx, const dd_options *opt) {
    State *s = dd_mode_state<State>(ctx);
    s->arg.block_size = ctx->ibs;
    s->arg.use_pool = dd_has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    s->arg.force_local = dd_has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    return dd_batch_setup(ctx, opt, &s->bs_count);
}

// The job's reads, once one failed with a media error: those of a copy (dd_walking_read), so
// that the job takes what a copy writes, the sectors a failing disk cannot give filled.
int64_t dd_job_walk_read(void *user, bd_dev *dev, void *buf, size_t len, int64_t offset) {
    auto *ctx = static_cast<dd_ctx *>(user);
    const int64_t n =
        dd_walking_read(ctx, dev, static_cast<uint8_t *>(buf), static_cast<int64_t>(len), offset);
    if (n >= 0) return n;
    ctx->walk_result = n;
    return -1;
}

// Starts the job on the input from its state after the last good step, walking when asked
// (on this machine then, so that the reads are this run's own): 0, DD_RES_STOPPED when a stop
// cut it short, or DD_RES_FAILED printed.
template <typename State, const auto &job>
dd_result dd_job_start(dd_ctx *ctx) {
    State *s = dd_mode_state<State>(ctx);
    if (s->walking) {
        bd_set_job_read(ctx->in, dd_job_walk_read, ctx);
        s->arg.force_local = 1;
    }
    if (job.init(ctx->in, &s->arg) == 0) return DD_RES_OK;
    if (dd_side_stopped(ctx, ctx->in)) return DD_RES_STOPPED;
    dd_warn("%s [%s] error: %s\n", job.init_name, ctx->in_show, bd_last_errstr(ctx->in));
    return DD_RES_FAILED;
}

// The input is open: the job starts on it. A retry's job takes one block of ibs at a time: a
// link that drops every few MiB would fail a batch of many blocks again and again from its
// start, while the state of each block fed is kept, so a later retry reads again only the
// block it failed in.
template <typename State, const auto &job>
dd_result dd_job_open_in(dd_ctx *ctx) {
    // A stream (a pipe, a terminal) gives its bytes as they come: a step of many blocks could
    // wait for them for a long time, and a report asked for meanwhile (SIGUSR1) would wait with
    // it and count none of them. Such an input is taken one block at a time, as a copy takes it.
    if (ctx->setup_done || bd_fsize(ctx->in) == 0) ctx->step = std::min(ctx->step, ctx->ibs);
    return dd_job_start<State, job>(ctx);
}

// A step that failed on a read of a failing disk is taken again with the copy's reads, which
// fill what cannot be read (as a copy does, dc3dd's habit too); the job keeps them for the
// rest of the run. Not under conv=noerror, which ends at the first error, nor for a stream,
// which cannot be read again.
template <typename State, const auto &job>
bool dd_job_walks_now(dd_ctx *ctx) {
    State *s = dd_mode_state<State>(ctx);
    const bd_dev_info &info = ctx->in_info;
    if (s->walking || dd_has(ctx, DD_CONV_NOERROR) || (info.type & OS_FILE_TYPE_F_STREAM) != 0 ||
        dd_read_err_result(bd_last_errno(ctx->in)) != DD_RES_OK)
        return false;
    s->walking = 1;
    return dd_job_start<State, job>(ctx) == DD_RES_OK;
}

// The job's step over len bytes at the input offset: the bytes it took, 0 at the end of the
// data, or a negative result.
template <typename State, const auto &job>
int64_t dd_job_read(dd_ctx *ctx, int64_t len, void **) {
    State *s = dd_mode_state<State>(ctx);
    const auto step = [&] {
        ctx->walk_result = 0;
        return job.cal(ctx->in, ctx->in_offset, len, s->arg.state, sizeof(s->arg.state), nullptr);
    };
    int r = step();
    if (r != 0 && dd_job_walks_now<State, job>(ctx)) r = step();
    // Where the input's size is unknown (a stream, an empty file) the data may end inside a
    // step or just before it: the run has reached its end, and counts what was really there.
    const bool open_end = ctx->in_end < 0;
    if (r == 0) return open_end ? bd_job_len(ctx->in) : len;
    // A walk that ended the step said why.
    if (ctx->walk_result != 0) return ctx->walk_result;
    if (open_end && bd_last_errno(ctx->in) == VERR_EOF) return 0;
    // A step that a stop cut short (an aborted transfer, a read of a pipe interrupted) is no
    // read error.
    if (dd_side_stopped(ctx, ctx->in)) return DD_RES_STOPPED;
    // The data ended before the size the input had at its open: a file cut under the run.
    if (bd_last_errno(ctx->in) == VERR_EOF && dd_in_shrunk(ctx)) return DD_RES_UNREADABLE;
    // A step covers many reads: the message names the one that failed where the job knows it.
    const int64_t at = bd_job_failed_at(ctx->in);
    dd_warn("%s [%s] offset=%lld error: %s\n", job.cal_name, ctx->in_show,
            static_cast<long long>(at >= 0 ? at : ctx->in_offset), bd_last_errstr(ctx->in));
    const dd_result end = dd_stream_read_fail(ctx, ctx->in, bd_last_errno(ctx->in));
    return end != DD_RES_OK ? end : dd_job_err_result(bd_last_errno(ctx->in));
}

// ---- Copy ------------------------------------------------------------------------------------

void dd_copy_tell(dd_ctx *ctx) {
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n",
           ctx->in_show, ctx->out_show, ctx->ibs_opt, dd_has(ctx, DD_CONV_RESUME) ? 1 : 0);
}

// A copy that read the bytes it expected, or one of unknown length whose loop ended without a
// failure, tells the output it is complete: an image writer that is never told keeps no
// digests and no final size.
dd_result dd_copy_finish(dd_ctx *ctx) {
    const dd_result room = dd_out_room_check(ctx);
    if (room != DD_RES_OK) return room;
    if (ctx->expected >= 0 && ctx->expected != ctx->bytes_in) return DD_RES_OK;
    const int64_t f = bd_ioctl(ctx->out, BLOCK_FINISH, nullptr, 0);
    // Outputs with nothing to finish answer that they do not know the request.
    if (f < 0 && f != VERR_NOT_SUPPORTED) {
        dd_warn("finish [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    return DD_RES_OK;
}

void dd_copy_counts(const dd_ctx *ctx) {
    fprintf(stderr, "%li+%li records in\n%li+%li records out\n", static_cast<long>(ctx->rin_whole),
            static_cast<long>(ctx->rin_part), static_cast<long>(ctx->rout_whole),
            static_cast<long>(ctx->rout_part));
}

// A copy that looked complete but moved other than the bytes it expected fails: the input had
// more than the output took, or gave less than its size said.
dd_result dd_copy_report(dd_ctx *ctx, dd_result ret, bool show) {
    if (ret != DD_RES_OK || ctx->expected < 0 || ctx->expected == ctx->bytes_in) return ret;
    if (!show) return DD_RES_FAILED;
    os_fprintf_colour(stderr, OS_COLOUR_RED, "need_bytes=%lu error: Unread completed\n",
                      static_cast<unsigned long>(ctx->expected - ctx->bytes_in));
    return DD_RES_FAILED;
}

// ---- Clear -----------------------------------------------------------------------------------

dd_result dd_clear_setup(dd_ctx *ctx, const dd_options *opt) {
    dd_clear_ctx *c = dd_mode_state<dd_clear_ctx>(ctx);
    c->value = opt->clear_value;
    c->block_size = ctx->ibs;
    return dd_batch_setup(ctx, opt, &c->bs_count);
}

void dd_clear_tell(dd_ctx *ctx) {
    const dd_clear_ctx *c = dd_mode_state<dd_clear_ctx>(ctx);
    if (c->value == 0x100)
        dd_tell(ctx, "clear_chr=[RANDOM]\n");
    else
        dd_tell(ctx, "clear_chr=[%02X]\n", static_cast<unsigned>(c->value));
    dd_tell(ctx, "clear_bs_count=[%d]\n", c->bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd",
           "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", ctx->out_show, ctx->ibs_opt,
           c->value, c->bs_count);
}

dd_result dd_clear_open_out(dd_ctx *ctx) {
    const dd_clear_ctx *c = dd_mode_state<dd_clear_ctx>(ctx);
    if (bd_pwritex_init(ctx->out, c->value, c->block_size) == 0) return DD_RES_OK;
    dd_warn("bd_pwritex_init [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
    return DD_RES_FAILED;
}

// Clear reads nothing: its step is the length the output has room for.
int64_t dd_clear_read(dd_ctx *ctx, int64_t len, void **) {
    if (ctx->out_size <= 0) return len;
    return std::min(len, std::max<int64_t>(ctx->out_size - ctx->out_offset, 0));
}

// The fill over len bytes at offset. A fill the output took only in part leaves old
// bytes behind: a failed write like a short one of a copy.
int64_t dd_clear_write(dd_ctx *ctx, const uint8_t *, int64_t len, const void *, int64_t offset) {
    const int32_t value = dd_mode_state<dd_clear_ctx>(ctx)->value;
    const int64_t n = bd_pwritex(ctx->out, value, len, offset);
    if (n < 0) {
        if (dd_side_stopped(ctx, ctx->out)) return DD_RES_STOPPED;
        dd_warn("pwritex [%s] offset=%li mode=%x error: %s\n", ctx->out_show,
                static_cast<long>(offset), static_cast<unsigned>(value), bd_last_errstr(ctx->out));
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    if (n != len) {
        dd_warn("pwritex [%s] offset=%li len=%lld rlen=%lld len!=rlen error\n", ctx->out_show,
                static_cast<long>(offset), static_cast<long long>(len), static_cast<long long>(n));
        return DD_RES_WRITE_FAILED;
    }
    return len;
}

// ---- Hash ------------------------------------------------------------------------------------

dd_result dd_hash_setup(dd_ctx *ctx, const dd_options *opt) {
    dd_mode_state<dd_hash_ctx>(ctx)->arg.hash_bits = opt->hash_mode;
    return dd_job_setup<dd_hash_ctx>(ctx, opt);
}

void dd_hash_tell(dd_ctx *ctx) {
    const dd_hash_ctx *h = dd_mode_state<dd_hash_ctx>(ctx);
    const char *modes = file_hash_mode_str(h->arg.hash_bits);
    dd_tell(ctx, "hash_mode=[%s]\n", modes);
    dd_tell(ctx, "hash_bs_count=[%d]\n", h->bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n",
           ctx->in_show, modes, h->bs_count);
}

// The final digests into their rows: DD_RES_UNREADABLE when one cannot be had (a digest of
// zeros would pass for a real one).
dd_result dd_hash_collect(dd_ctx *ctx) {
    dd_hash_ctx *h = dd_mode_state<dd_hash_ctx>(ctx);
    for (size_t i = 0; i < DD_DIGESTS; ++i) {
        const dd_digest &d = k_dd_digests[i];
        if (!(h->arg.hash_bits & d.bit)) continue;
        const size_t size = file_hash_digest_size(d.bit);
        if (bd_hash_get(ctx->in, d.bit, h->digest[i], size) != 0) {
            memset(h->digest[i], 0, size);
            dd_warn("bd_hash_get [%s] %s error: %s\n", ctx->in_show, file_hash_mode_str(d.bit),
                    bd_last_errstr(ctx->in));
            return DD_RES_UNREADABLE;
        }
    }
    return DD_RES_OK;
}

// Digests of a failed run would be of data that is not all there. They are the run's result
// on standard output: status=none keeps them.
dd_result dd_hash_report(dd_ctx *ctx, dd_result ret, bool) {
    if (ret == DD_RES_OK) dd_hash_print(ctx);
    return ret;
}

// ---- Byte count ------------------------------------------------------------------------------

// Pieces the counting job reads and counts at most, when the operand's blocks are smaller.
constexpr int64_t k_bcount_piece = int64_t{1} << 20;

// Counts do not depend on where the blocks of the input end: the job reads and counts a step
// in pieces of up to k_bcount_piece, never smaller than ibs, rather than in the operand's
// blocks, each of which would cost a read and a hand-off of its own (bs=512 counted at a tenth
// of the speed of its hash).
dd_result dd_bcount_setup(dd_ctx *ctx, const dd_options *opt) {
    const dd_result r = dd_job_setup<dd_bcount_ctx>(ctx, opt);
    if (r != DD_RES_OK) return r;
    dd_mode_state<dd_bcount_ctx>(ctx)->arg.block_size =
        std::max<int64_t>(ctx->ibs, std::min<int64_t>(ctx->step, k_bcount_piece));
    return DD_RES_OK;
}

void dd_bcount_tell(dd_ctx *ctx) {
    const int32_t bs_count = dd_mode_state<dd_bcount_ctx>(ctx)->bs_count;
    dd_tell(ctx, "bcount_mode=u8\n");
    dd_tell(ctx, "bcount_bs_count=[%d]\n", bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n",
           ctx->in_show, bs_count);
}

// The counters of a run that met the end of its data before any step counted a byte: all
// zero, taken from the job itself so the report shows its table.
dd_result dd_bcount_collect(dd_ctx *ctx) {
    dd_bcount_ctx *b = dd_mode_state<dd_bcount_ctx>(ctx);
    if (b->arg.state[0] != '\0') return DD_RES_OK;
    if (bd_count_cal(ctx->in, ctx->in_offset, 0, b->arg.state, sizeof(b->arg.state), nullptr) == 0)
        return DD_RES_OK;
    dd_warn("bd_count_cal [%s] offset=%lld error: %s\n", ctx->in_show,
            static_cast<long long>(ctx->in_offset), bd_last_errstr(ctx->in));
    return DD_RES_UNREADABLE;
}

// The byte-value table, of what was counted however the run ended; but not of an input whose
// file changed under the run and that was counted past the end it has now: those bytes were
// none of the file's, and a table cannot take them back. The table is the run's result, as a
// digest is: on standard output, which status=none keeps.
dd_result dd_bcount_report(dd_ctx *ctx, dd_result ret, bool) {
    const dd_bcount_ctx *b = dd_mode_state<dd_bcount_ctx>(ctx);
    if (b == nullptr) return ret;
    // Counts of an input that changed under the run are of no one file (its message said so).
    if (ctx->side_changed && ctx->in_past_end == 0) return ret;
    if (ctx->in_past_end > 0) {
        dd_warn("[%s]: the byte counts took in %lld bytes read past its end: no table\n",
                ctx->in_show, static_cast<long long>(ctx->in_past_end));
        return ret;
    }
    char *text = file_bcount_str_report(b->arg.state);
    if (text != nullptr) fprintf(stdout, "%s\n", text);
    os_free(text);
    fflush(stdout);
    return ret;
}

// ---- The records -----------------------------------------------------------------------------

constexpr dd_mode_ops k_copy = {
    .word = "copied",
    .reads_in = 1,
    .out = DD_OUT_MAKE,
    .buffers = 1,
    .resumes = 1,
    .tell = dd_copy_tell,
    .attempt = dd_copy_attempt,
    .loop_begin = dd_copy_loop_begin,
    .step = dd_copy_step,
    .write = dd_write_copy,
    .loop_end = dd_copy_loop_end,
    .after_loop = dd_copy_finish,
    .counts = dd_copy_counts,
    .report = dd_copy_report,
};

constexpr dd_mode_ops k_clear = {
    .operand = "clear_mode",
    .word = "clear",
    .reads_in = 0,
    .out = DD_OUT_FILL,
    .state_size = sizeof(dd_clear_ctx),
    .setup = dd_clear_setup,
    .tell = dd_clear_tell,
    .open_out = dd_clear_open_out,
    .read = dd_clear_read,
    .write = dd_clear_write,
};

constexpr dd_mode_ops k_hash = {
    .operand = "hash_mode",
    .word = "hash",
    .reads_in = 1,
    .out = DD_OUT_NONE,
    .state_size = sizeof(dd_hash_ctx),
    .setup = dd_hash_setup,
    .tell = dd_hash_tell,
    .open_in = dd_job_open_in<dd_hash_ctx, k_hash_job>,
    .read = dd_job_read<dd_hash_ctx, k_hash_job>,
    .after_loop = dd_hash_collect,
    .report = dd_hash_report,
};

constexpr dd_mode_ops k_bcount = {
    .operand = "bcount_mode",
    .word = "bcount",
    .reads_in = 1,
    .out = DD_OUT_NONE,
    .state_size = sizeof(dd_bcount_ctx),
    .setup = dd_bcount_setup,
    .tell = dd_bcount_tell,
    .open_in = dd_job_open_in<dd_bcount_ctx, k_count_job>,
    .read = dd_job_read<dd_bcount_ctx, k_count_job>,
    .after_loop = dd_bcount_collect,
    .report = dd_bcount_report,
};

// The record of each mode number of the options.
struct mode_row {
    int32_t mode;
    const dd_mode_ops *ops;
};
constexpr mode_row k_modes[] = {
    {DD_MODE_COPY, &k_copy},
    {DD_MODE_CLEAR, &k_clear},
    {DD_MODE_HASH, &k_hash},
    {DD_MODE_DIFF, &dd_diff_auto_ops},
    {DD_MODE_DIFF_HASH, &dd_diff_hash_ops},
    {DD_MODE_DIFF_BIN, &dd_diff_bin_ops},
    {DD_MODE_SYNC, &dd_sync_ops},
    {DD_MODE_BCOUNT, &k_bcount},
};

}  // namespace

const dd_mode_ops *dd_mode_find(int32_t mode) {
    for (const mode_row &m : k_modes)
        if (m.mode == mode) return m.ops;
    return nullptr;
}

dd_result dd_mode_setup(dd_ctx *ctx, const dd_options *opt) {
    const dd_mode_ops *ops = ctx->ops;
    if (ops->state_size > 0) {
        ctx->state = os_malloc0(ops->state_size);
        if (ctx->state == nullptr) return DD_RES_FAILED;
    }
    return ops->setup != nullptr ? ops->setup(ctx, opt) : DD_RES_OK;
}

dd_result dd_mode_after_loop(dd_ctx *ctx, dd_result ret) {
    if (ret != DD_RES_OK || ctx->ops->after_loop == nullptr) return ret;
    return ctx->ops->after_loop(ctx);
}

void dd_mode_release(dd_ctx *ctx) {
    if (ctx->state == nullptr) return;
    if (ctx->ops->release != nullptr) ctx->ops->release(ctx);
    os_free(ctx->state);
    ctx->state = nullptr;
}
