// The one-sided modes of the copy engine (hash, byte count, clear) and the copy's own set-up:
// their contexts, their lines, the jobs they start on the devices and what they collect.
#include <climits>
#include <cstring>

#include "libdd/libdd.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/tframe/file_hash.h"

namespace {

bool has(const dd_ctx *ctx, uint32_t flag) {
    return (ctx->flags.load() & flag) != 0;
}

// The step of a batch mode, ibs x count, in the 32-bit block size: a larger one is refused
// rather than wrapped. 0, or 1 (printed).
int dd_step_size(dd_ctx *ctx, int32_t count) {
    const int64_t step = int64_t{ctx->ibs} * count;
    if (step > INT32_MAX) {
        dd_warn("ibs=%d bs_count=%d error: a step of %lld bytes is above %d\n", ctx->ibs, count,
                static_cast<long long>(step), INT32_MAX);
        return 1;
    }
    ctx->ibs = ctx->obs = static_cast<int32_t>(step);
    return 0;
}

template <typename T>
T *dd_new_ctx() {
    return static_cast<T *>(os_malloc0(sizeof(T)));
}

// The final digests into their slots: 0, or DD_RES_UNREADABLE when one cannot be had (a digest
// of zeros would pass for a real one).
int dd_hash_collect(dd_ctx *ctx) {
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
    return 0;
}

// The counters of a run that met the end of its data before any step counted a byte: all
// zero, taken from the job itself so the report shows its table.
int dd_bcount_collect(dd_ctx *ctx) {
    dd_bcount_ctx *b = ctx->bcount;
    if (b->arg.state[0] != '\0') return 0;
    if (bd_count_cal(ctx->in, ctx->in_offset, 0, b->arg.state, sizeof(b->arg.state), nullptr) == 0)
        return 0;
    dd_warn("bd_count_cal [%s] offset=%lld error: %s\n", ctx->in_show,
            static_cast<long long>(ctx->in_offset), bd_last_errstr(ctx->in));
    return DD_RES_UNREADABLE;
}

}  // namespace

int dd_mode_setup(dd_ctx *ctx, const dd_options *opt) {
    const int32_t bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    // The running digests of status=md5 and status=sha1 are of data a copy writes: the
    // one-sided modes write none, and would print the digest of nothing.
    if ((ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT || ctx->mode == DD_MODE_CLEAR) &&
        has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1)) {
        ctx->flags &= ~(DD_STATUS_MD5 | DD_STATUS_SHA1);
        PL_LOG(LOG2_INFO, "dd", "status=md5 and status=sha1 apply to copies only\n");
    }
    switch (ctx->mode) {
        case DD_MODE_COPY:
            ctx->reads_in = ctx->writes_out = 1;
            return 0;
        case DD_MODE_HASH: {
            ctx->hash = dd_new_ctx<dd_hash_ctx>();
            if (ctx->hash == nullptr) return 1;
            bd_hash_init_arg &a = ctx->hash->arg;
            a.hash_bits = opt->hash_mode;
            a.block_size = ctx->ibs;
            a.use_pool = has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
            a.force_local = has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
            ctx->hash->bs_count = bs_count;
            ctx->reads_in = 1;
            return dd_step_size(ctx, bs_count);
        }
        case DD_MODE_BCOUNT: {
            ctx->bcount = dd_new_ctx<dd_bcount_ctx>();
            if (ctx->bcount == nullptr) return 1;
            bd_bcount_init_arg &a = ctx->bcount->arg;
            a.block_size = ctx->ibs;
            a.use_pool = has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
            a.force_local = has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
            ctx->bcount->bs_count = bs_count;
            ctx->reads_in = 1;
            return dd_step_size(ctx, bs_count);
        }
        case DD_MODE_CLEAR:
            ctx->clear = dd_new_ctx<dd_clear_ctx>();
            if (ctx->clear == nullptr) return 1;
            ctx->clear->value = opt->clear_value;
            ctx->clear->block_size = ctx->ibs;
            ctx->clear->bs_count = bs_count;
            ctx->writes_out = 1;
            return dd_step_size(ctx, bs_count);
        case DD_MODE_DIFF_HASH:
        case DD_MODE_DIFF_BIN:
        case DD_MODE_SYNC:
            ctx->reads_in = ctx->writes_out = 1;
            return dd_diff_setup(ctx, opt);
        default:
            dd_warn("mode=%d error: unknown mode\n", ctx->mode);
            return 1;
    }
}

void dd_mode_tell(dd_ctx *ctx) {
    switch (ctx->mode) {
        case DD_MODE_CLEAR:
            if (ctx->clear->value == 0x100)
                dd_tell("clear_chr=[RANDOM]\n");
            else
                dd_tell("clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear->value));
            dd_tell("clear_bs_count=[%d]\n", ctx->clear->bs_count);
            PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd",
                   "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", ctx->out_show,
                   ctx->ibs_opt, ctx->clear->value, ctx->clear->bs_count);
            break;
        case DD_MODE_HASH: {
            const char *modes = file_hash_mode_str(ctx->hash->arg.hash_bits);
            dd_tell("hash_mode=[%s]\n", modes);
            dd_tell("hash_bs_count=[%d]\n", ctx->hash->bs_count);
            PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n",
                   ctx->in_show, modes, ctx->hash->bs_count);
            break;
        }
        case DD_MODE_BCOUNT:
            dd_tell("bcount_mode=u8\n");
            dd_tell("bcount_bs_count=[%d]\n", ctx->bcount->bs_count);
            PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd",
                   "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", ctx->in_show,
                   ctx->bcount->bs_count);
            break;
        case DD_MODE_COPY:
            PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd",
                   "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", ctx->in_show, ctx->out_show,
                   ctx->ibs_opt, has(ctx, DD_CONV_RESUME) ? 1 : 0);
            break;
        default:
            dd_diff_tell(ctx);
            break;
    }
}

int dd_mode_open_in(dd_ctx *ctx) {
    if (ctx->mode == DD_MODE_HASH && bd_hash_init(ctx->in, &ctx->hash->arg) != 0) {
        dd_warn("bd_hash_init [%s] error: %s\n", ctx->in_show, bd_last_errstr(ctx->in));
        return DD_RES_FAILED;
    }
    if (ctx->mode == DD_MODE_BCOUNT && bd_count_init(ctx->in, &ctx->bcount->arg) != 0) {
        dd_warn("bd_count_init [%s] error: %s\n", ctx->in_show, bd_last_errstr(ctx->in));
        return DD_RES_FAILED;
    }
    return 0;
}

int dd_mode_open_out(dd_ctx *ctx) {
    if (ctx->mode == DD_MODE_CLEAR &&
        bd_pwritex_init(ctx->out, ctx->clear->value, ctx->clear->block_size) != 0) {
        dd_warn("bd_pwritex_init [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
        return DD_RES_FAILED;
    }
    return 0;
}

int dd_mode_after_loop(dd_ctx *ctx, int ret) {
    if (ctx->mode == DD_MODE_HASH && ret == DD_RES_OK) return dd_hash_collect(ctx);
    if (ctx->mode == DD_MODE_BCOUNT && ret == DD_RES_OK) return dd_bcount_collect(ctx);
    if (ctx->mode == DD_MODE_SYNC) return dd_diff_after_loop(ctx, ret);
    return ret;
}

void dd_mode_free(dd_ctx *ctx) {
    os_free(ctx->hash);
    os_free(ctx->bcount);
    os_free(ctx->clear);
    ctx->hash = nullptr;
    ctx->bcount = nullptr;
    ctx->clear = nullptr;
    dd_diff_free(ctx);
}
