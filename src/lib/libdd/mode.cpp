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
    dd_mode_no_running_digests(ctx);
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

void dd_mode_no_running_digests(dd_ctx *ctx) {
    if (!dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1)) return;
    ctx->flags &= ~(DD_STATUS_MD5 | DD_STATUS_SHA1);
    dd_tell(ctx, "status=md5 and status=sha1 digest the data a copy writes: %s prints none\n",
            ctx->ops->operand);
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

// The input is open: the job starts on it. A retry's job takes one block of ibs at a time: a
// link that drops every few MiB would fail a batch of many blocks again and again from its
// start, while the state of each block fed is kept, so a later retry reads again only the
// block it failed in.
template <typename State, const auto &job>
dd_result dd_job_open_in(dd_ctx *ctx) {
    if (ctx->setup_done) ctx->step = std::min(ctx->step, ctx->ibs);
    if (job.init(ctx->in, &dd_mode_state<State>(ctx)->arg) == 0) return DD_RES_OK;
    if (dd_side_stopped(ctx, ctx->in)) return DD_RES_STOPPED;
    dd_warn("%s [%s] error: %s\n", job.init_name, ctx->in_show, bd_last_errstr(ctx->in));
    return DD_RES_FAILED;
}

// The job's step over len bytes at the input offset: the bytes it took, 0 at the end of the
// data, or a negative result.
template <typename State, const auto &job>
int64_t dd_job_read(dd_ctx *ctx, int64_t len, void **) {
    State *s = dd_mode_state<State>(ctx);
    const int r =
        job.cal(ctx->in, ctx->in_offset, len, s->arg.state, sizeof(s->arg.state), nullptr);
    // Where the input's size is unknown (a stream, an empty file) the data may end inside a
    // step or just before it: the run has reached its end, and counts what was really there.
    const bool open_end = ctx->in_end < 0;
    if (r == 0) return open_end ? bd_job_len(ctx->in) : len;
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
    // A copy that stopped short of its input's end because a disk (or a window of it) is full,
    // or because seek= put the output at or past its end.
    if (ctx->out_size_type == BLOCK_SIZE_FIXED && ctx->out_offset >= ctx->out_size) {
        // The input had more: the output has no room for it, which is what dd says too.
        os_fprintf_colour(stderr, OS_COLOUR_RED,
                          "writing [%s] offset=%lld error: No space left on device\n",
                          ctx->out_show, static_cast<long long>(ctx->out_offset));
    } else {
        os_fprintf_colour(stderr, OS_COLOUR_RED, "need_bytes=%lu error: Unread completed\n",
                          static_cast<unsigned long>(ctx->expected - ctx->bytes_in));
    }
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
// none of the file's, and a table cannot take them back.
dd_result dd_bcount_report(dd_ctx *ctx, dd_result ret, bool show) {
    const dd_bcount_ctx *b = dd_mode_state<dd_bcount_ctx>(ctx);
    if (!show || b == nullptr) return ret;
    // Counts of an input that changed under the run are of no one file (its message said so).
    if (ctx->side_changed && ctx->in_past_end == 0) return ret;
    if (ctx->in_past_end > 0) {
        dd_warn("[%s]: the byte counts took in %lld bytes read past its end: no table\n",
                ctx->in_show, static_cast<long long>(ctx->in_past_end));
        return ret;
    }
    char *text = file_bcount_str_report(b->arg.state);
    if (text != nullptr) fprintf(stderr, "%s\n", text);
    os_free(text);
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
    .setup = dd_job_setup<dd_bcount_ctx>,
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
