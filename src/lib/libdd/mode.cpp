// The records of the copy engine's modes and the choice among them (at the end of the file),
// with the entries of the modes that use one side (hash, byte count, clear) and the copy's own
// lines and end: their contexts, their lines, the jobs they start on the devices, their step
// per block, what they collect and what they report. The two-sided modes' entries are in
// diff.cpp, the copy's reads and writes in read.cpp.
#include "libdd/mode.h"

#include <climits>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// The step of a batch mode, ibs x count, in the 32-bit block size: a larger one is refused
// rather than wrapped.
dd_result dd_step_size(dd_ctx *ctx, int32_t count) {
    const int64_t step = int64_t{ctx->ibs} * count;
    if (step > INT32_MAX) {
        dd_warn("ibs=%d bs_count=%d error: a step of %lld bytes is above %d\n", ctx->ibs, count,
                static_cast<long long>(step), INT32_MAX);
        return DD_RES_FAILED;
    }
    ctx->ibs = ctx->obs = static_cast<int32_t>(step);
    return DD_RES_OK;
}

int32_t dd_bs_count(const dd_options *opt) {
    return opt->bs_count > 0 ? opt->bs_count : 1;
}

template <typename T>
T *dd_new_ctx() {
    return static_cast<T *>(os_malloc0(sizeof(T)));
}

// The running digests of status=md5 and status=sha1 are of data a copy writes: a mode that
// writes none of the input's data would print the digest of nothing.
void dd_no_running_digests(dd_ctx *ctx) {
    if (!dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1)) return;
    ctx->flags &= ~(DD_STATUS_MD5 | DD_STATUS_SHA1);
    PL_LOG(LOG2_INFO, "dd", "status=md5 and status=sha1 apply to copies only\n");
}

// The step of a job that the input's device runs over len bytes at the input offset (cal is
// bd_hash_cal or bd_count_cal, what its name in messages): the bytes it took, 0 at the end of
// the data, or a negative result.
int64_t dd_job_read(dd_ctx *ctx, int64_t len,
                    int (*cal)(bd_dev *, int64_t, int64_t, char *, size_t, void *), char *state,
                    size_t size, const char *what) {
    const int r = cal(ctx->in, ctx->in_offset, len, state, size, nullptr);
    // Where the input's size is unknown (a stream, an empty file) the data may end inside a
    // step or just before it: the run has reached its end, and counts what was really there.
    const bool open_end = ctx->in_end < 0;
    if (r == 0) return open_end ? bd_job_len(ctx->in) : len;
    if (open_end && bd_last_errno(ctx->in) == VERR_EOF) return 0;
    // A step covers many reads: the message names the one that failed where the job knows it.
    const int64_t at = bd_job_failed_at(ctx->in);
    dd_warn("%s [%s] offset=%lld error: %s\n", what, ctx->in_show,
            static_cast<long long>(at >= 0 ? at : ctx->in_offset), bd_last_errstr(ctx->in));
    return dd_job_err_result(bd_last_errno(ctx->in));
}

// ---- Copy ------------------------------------------------------------------------------------

void dd_copy_tell(dd_ctx *ctx) {
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n",
           ctx->in_show, ctx->out_show, ctx->ibs_opt, dd_has(ctx, DD_CONV_RESUME) ? 1 : 0);
}

// A copy that met its end is complete, one of unknown length that met the input's end too: an
// image writer left unfinished would keep no digests and no final size.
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
    dd_no_running_digests(ctx);
    ctx->clear = dd_new_ctx<dd_clear_ctx>();
    if (ctx->clear == nullptr) return DD_RES_FAILED;
    ctx->clear->value = opt->clear_value;
    ctx->clear->block_size = ctx->ibs;
    ctx->clear->bs_count = dd_bs_count(opt);
    return dd_step_size(ctx, ctx->clear->bs_count);
}

void dd_clear_tell(dd_ctx *ctx) {
    if (ctx->clear->value == 0x100)
        dd_tell(ctx, "clear_chr=[RANDOM]\n");
    else
        dd_tell(ctx, "clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear->value));
    dd_tell(ctx, "clear_bs_count=[%d]\n", ctx->clear->bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd",
           "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", ctx->out_show, ctx->ibs_opt,
           ctx->clear->value, ctx->clear->bs_count);
}

dd_result dd_clear_open_out(dd_ctx *ctx) {
    if (bd_pwritex_init(ctx->out, ctx->clear->value, ctx->clear->block_size) == 0) return DD_RES_OK;
    dd_warn("bd_pwritex_init [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
    return DD_RES_FAILED;
}

// Clear reads nothing: its step is the length the output has room for.
int64_t dd_clear_read(dd_ctx *ctx, int64_t len, void **) {
    if (ctx->out_size <= 0) return len;
    return std::min(len, std::max<int64_t>(ctx->out_size - ctx->out_offset, 0));
}

// The fill over len bytes at the output offset. A fill the output took only in part leaves old
// bytes behind: a failed write like a short one of a copy.
dd_result dd_clear_write(dd_ctx *ctx, const uint8_t *, int64_t len, const void *) {
    const int64_t n = bd_pwritex(ctx->out, ctx->clear->value, len, ctx->out_offset);
    if (n < 0) {
        dd_warn("pwritex [%s] offset=%li mode=%x eno=%d error: %s\n", ctx->out_show,
                static_cast<long>(ctx->out_offset), static_cast<unsigned>(ctx->clear->value),
                bd_last_errno(ctx->out), bd_last_errstr(ctx->out));
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    if (n != len) {
        dd_warn("pwritex [%s] offset=%li len=%lld rlen=%lld len!=rlen error\n", ctx->out_show,
                static_cast<long>(ctx->out_offset), static_cast<long long>(len),
                static_cast<long long>(n));
        return DD_RES_WRITE_FAILED;
    }
    return DD_RES_OK;
}

void dd_clear_free(dd_ctx *ctx) {
    os_free(ctx->clear);
    ctx->clear = nullptr;
}

// ---- Hash ------------------------------------------------------------------------------------

dd_result dd_hash_setup(dd_ctx *ctx, const dd_options *opt) {
    dd_no_running_digests(ctx);
    ctx->hash = dd_new_ctx<dd_hash_ctx>();
    if (ctx->hash == nullptr) return DD_RES_FAILED;
    bd_hash_init_arg &a = ctx->hash->arg;
    a.hash_bits = opt->hash_mode;
    a.block_size = ctx->ibs;
    a.use_pool = dd_has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    a.force_local = dd_has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    ctx->hash->bs_count = dd_bs_count(opt);
    return dd_step_size(ctx, ctx->hash->bs_count);
}

void dd_hash_tell(dd_ctx *ctx) {
    const char *modes = file_hash_mode_str(ctx->hash->arg.hash_bits);
    dd_tell(ctx, "hash_mode=[%s]\n", modes);
    dd_tell(ctx, "hash_bs_count=[%d]\n", ctx->hash->bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n",
           ctx->in_show, modes, ctx->hash->bs_count);
}

dd_result dd_hash_open_in(dd_ctx *ctx) {
    if (bd_hash_init(ctx->in, &ctx->hash->arg) == 0) return DD_RES_OK;
    dd_warn("bd_hash_init [%s] error: %s\n", ctx->in_show, bd_last_errstr(ctx->in));
    return DD_RES_FAILED;
}

int64_t dd_hash_read(dd_ctx *ctx, int64_t len, void **) {
    return dd_job_read(ctx, len, bd_hash_cal, ctx->hash->arg.state, sizeof(ctx->hash->arg.state),
                       "bd_hash_cal");
}

// The final digests into their slots: DD_RES_UNREADABLE when one cannot be had (a digest of
// zeros would pass for a real one).
dd_result dd_hash_collect(dd_ctx *ctx) {
    dd_hash_ctx *h = ctx->hash;
    struct slot {
        uint32_t bit;
        uint8_t *digest;
        size_t size;
    };
    const slot slots[] = {
        {HASH_MODE_MD5, h->md5, sizeof(h->md5)},
        {HASH_MODE_SHA1, h->sha1, sizeof(h->sha1)},
        {HASH_MODE_SHA256, h->sha256, sizeof(h->sha256)},
        {HASH_MODE_SHA512, h->sha512, sizeof(h->sha512)},
        {HASH_MODE_SM3, h->sm3, sizeof(h->sm3)},
        {HASH_MODE_XXH3, h->xxh3, sizeof(h->xxh3)},
        {HASH_MODE_PMD5, h->pmd5, sizeof(h->pmd5)},
        {HASH_MODE_PSHA1, h->psha1, sizeof(h->psha1)},
        {HASH_MODE_PSHA256, h->psha256, sizeof(h->psha256)},
        {HASH_MODE_PSHA512, h->psha512, sizeof(h->psha512)},
        {HASH_MODE_PSM3, h->psm3, sizeof(h->psm3)},
        {HASH_MODE_PXXH3, h->pxxh3, sizeof(h->pxxh3)},
    };
    for (const slot &s : slots) {
        if (!(h->arg.hash_bits & s.bit)) continue;
        if (bd_hash_get(ctx->in, s.bit, s.digest, s.size) != 0) {
            memset(s.digest, 0, s.size);
            dd_warn("bd_hash_get [%s] %s error: %s\n", ctx->in_show, file_hash_mode_str(s.bit),
                    bd_last_errstr(ctx->in));
            return DD_RES_UNREADABLE;
        }
    }
    return DD_RES_OK;
}

// Digests of a failed run would be of data that is not all there.
dd_result dd_hash_report(dd_ctx *ctx, dd_result ret, bool show) {
    if (show && ret == DD_RES_OK) dd_hash_print(ctx);
    return ret;
}

void dd_hash_free(dd_ctx *ctx) {
    os_free(ctx->hash);
    ctx->hash = nullptr;
}

// ---- Byte count ------------------------------------------------------------------------------

dd_result dd_bcount_setup(dd_ctx *ctx, const dd_options *opt) {
    dd_no_running_digests(ctx);
    ctx->bcount = dd_new_ctx<dd_bcount_ctx>();
    if (ctx->bcount == nullptr) return DD_RES_FAILED;
    bd_bcount_init_arg &a = ctx->bcount->arg;
    a.block_size = ctx->ibs;
    a.use_pool = dd_has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    a.force_local = dd_has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    ctx->bcount->bs_count = dd_bs_count(opt);
    return dd_step_size(ctx, ctx->bcount->bs_count);
}

void dd_bcount_tell(dd_ctx *ctx) {
    dd_tell(ctx, "bcount_mode=u8\n");
    dd_tell(ctx, "bcount_bs_count=[%d]\n", ctx->bcount->bs_count);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n",
           ctx->in_show, ctx->bcount->bs_count);
}

dd_result dd_bcount_open_in(dd_ctx *ctx) {
    if (bd_count_init(ctx->in, &ctx->bcount->arg) == 0) return DD_RES_OK;
    dd_warn("bd_count_init [%s] error: %s\n", ctx->in_show, bd_last_errstr(ctx->in));
    return DD_RES_FAILED;
}

int64_t dd_bcount_read(dd_ctx *ctx, int64_t len, void **) {
    return dd_job_read(ctx, len, bd_count_cal, ctx->bcount->arg.state,
                       sizeof(ctx->bcount->arg.state), "bd_count_cal");
}

// The counters of a run that met the end of its data before any step counted a byte: all
// zero, taken from the job itself so the report shows its table.
dd_result dd_bcount_collect(dd_ctx *ctx) {
    dd_bcount_ctx *b = ctx->bcount;
    if (b->arg.state[0] != '\0') return DD_RES_OK;
    if (bd_count_cal(ctx->in, ctx->in_offset, 0, b->arg.state, sizeof(b->arg.state), nullptr) == 0)
        return DD_RES_OK;
    dd_warn("bd_count_cal [%s] offset=%lld error: %s\n", ctx->in_show,
            static_cast<long long>(ctx->in_offset), bd_last_errstr(ctx->in));
    return DD_RES_UNREADABLE;
}

// The byte-value table, of what was counted however the run ended.
dd_result dd_bcount_report(dd_ctx *ctx, dd_result ret, bool show) {
    if (!show || ctx->bcount == nullptr) return ret;
    char *text = file_bcount_str_report(ctx->bcount->arg.state);
    if (text != nullptr) fprintf(stderr, "%s\n", text);
    os_free(text);
    return ret;
}

void dd_bcount_free(dd_ctx *ctx) {
    os_free(ctx->bcount);
    ctx->bcount = nullptr;
}

// ---- The records -----------------------------------------------------------------------------

constexpr dd_mode_ops k_copy = {
    .mode = DD_MODE_COPY,
    .word = "copied",
    .reads_in = 1,
    .out = DD_OUT_MAKE,
    .buffers = 1,
    .resumes = 1,
    .tell = dd_copy_tell,
    .attempt = dd_copy_attempt,
    .read = dd_copy_read,
    .write = dd_write_copy,
    .after_loop = dd_copy_finish,
    .counts = dd_copy_counts,
    .report = dd_copy_report,
};

constexpr dd_mode_ops k_clear = {
    .mode = DD_MODE_CLEAR,
    .operand = "clear_mode",
    .word = "clear",
    .reads_in = 0,
    .out = DD_OUT_FILL,
    .setup = dd_clear_setup,
    .tell = dd_clear_tell,
    .open_out = dd_clear_open_out,
    .read = dd_clear_read,
    .write = dd_clear_write,
    .release = dd_clear_free,
};

constexpr dd_mode_ops k_hash = {
    .mode = DD_MODE_HASH,
    .operand = "hash_mode",
    .word = "hash",
    .reads_in = 1,
    .out = DD_OUT_NONE,
    .setup = dd_hash_setup,
    .tell = dd_hash_tell,
    .open_in = dd_hash_open_in,
    .read = dd_hash_read,
    .after_loop = dd_hash_collect,
    .report = dd_hash_report,
    .release = dd_hash_free,
};

constexpr dd_mode_ops k_bcount = {
    .mode = DD_MODE_BCOUNT,
    .operand = "bcount_mode",
    .word = "bcount",
    .reads_in = 1,
    .out = DD_OUT_NONE,
    .setup = dd_bcount_setup,
    .tell = dd_bcount_tell,
    .open_in = dd_bcount_open_in,
    .read = dd_bcount_read,
    .after_loop = dd_bcount_collect,
    .report = dd_bcount_report,
    .release = dd_bcount_free,
};

constexpr dd_mode_ops k_diff_hash = {
    .mode = DD_MODE_DIFF_HASH,
    .operand = "diff_mode",
    .word = "diff_hash",
    .reads_in = 1,
    .out = DD_OUT_COMPARE,
    .by_digests = 1,
    .setup = dd_diff_setup,
    .tell = dd_diff_tell,
    .attempt = dd_diff_open,
    .step = diff_sync,
    .loop_end = dd_diff_loop_end,
    .progress = dd_diff_progress,
    .report = dd_diff_report,
    .release = dd_diff_free,
};

constexpr dd_mode_ops k_diff_bin = {
    .mode = DD_MODE_DIFF_BIN,
    .operand = "diff_mode",
    .word = "diff_bin",
    .reads_in = 1,
    .out = DD_OUT_COMPARE,
    .setup = dd_diff_setup,
    .tell = dd_diff_tell,
    .attempt = dd_diff_open,
    .step = diff_sync,
    .loop_end = dd_diff_loop_end,
    .report = dd_diff_report,
    .release = dd_diff_free,
};

constexpr dd_mode_ops k_sync = {
    .mode = DD_MODE_SYNC,
    .operand = "sync_mode",
    .word = "copied",
    .reads_in = 1,
    .out = DD_OUT_UPDATE,
    .by_digests = 1,
    .setup = dd_diff_setup,
    .tell = dd_sync_tell,
    .attempt = dd_diff_open,
    .step = diff_sync,
    .loop_end = dd_diff_loop_end,
    .after_loop = dd_sync_after_loop,
    .progress = dd_sync_progress,
    .report = dd_sync_report,
    .closing = dd_sync_closing,
    .release = dd_diff_free,
};

constexpr const dd_mode_ops *k_modes[] = {&k_copy,      &k_clear,    &k_hash, &k_bcount,
                                          &k_diff_hash, &k_diff_bin, &k_sync};

}  // namespace

const dd_mode_ops *dd_mode_find(int32_t mode) {
    // diff_mode=byte and diff_mode=bs ask for the comparison by digests under a number of their
    // own, which says that the command chose it (dd_diff_setup tells it).
    if (mode == DD_MODE_DIFF) mode = DD_MODE_DIFF_HASH;
    for (const dd_mode_ops *m : k_modes)
        if (m->mode == mode) return m;
    return nullptr;
}

dd_result dd_mode_setup(dd_ctx *ctx, const dd_options *opt) {
    return ctx->ops->setup != nullptr ? ctx->ops->setup(ctx, opt) : DD_RES_OK;
}

dd_result dd_mode_after_loop(dd_ctx *ctx, dd_result ret) {
    if (ret != DD_RES_OK || ctx->ops->after_loop == nullptr) return ret;
    return ctx->ops->after_loop(ctx);
}
