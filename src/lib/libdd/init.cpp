// Device set-up of each attempt: open flags, the query keys of image writers, device
// information, skip and seek as byte offsets, truncation, packed transfer, resume, the record
// count and the expected byte count; reopening and rewinding for retries.
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size_fmt.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"

namespace {

int64_t ceil_div(int64_t a, int64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

int dd_dev_info(bd_dev *dev, const char *show, bd_dev_info *info) {
    if (bd_ioctl(dev, GET_DEV_INFO, info, sizeof(*info)) < 0) {
        dd_warn("bd_info [%s] error: %s\n", show, bd_last_errstr(dev));
        return -1;
    }
    return 0;
}

uint32_t dd_in_flags(const dd_ctx *ctx) {
    uint32_t fl = OS_FILE_O_RDONLY | OS_FILE_O_POSIX;
    if (dd_has(ctx, DD_IFLAG_DIRECT)) fl |= OS_FILE_O_DIRECT;
    if (dd_has(ctx, DD_IFLAG_IMAGE)) fl |= BD_OPEN_PROBE;
    if (dd_has(ctx, DD_IFLAG_VSS)) fl |= OS_FILE_O_VSS;
    return fl;
}

uint32_t dd_out_flags(dd_ctx *ctx) {
    const dd_out_use use = ctx->ops->out;
    uint32_t fl;
    if (use == DD_OUT_MAKE) {
        if (dd_has(ctx, DD_CONV_RESUME)) ctx->flags |= DD_CONV_NOTRUNC;
        fl = OS_FILE_O_RDWR | OS_FILE_O_CREAT;
        // With a seek the output is cut at the seek offset after it opens: the blocks before
        // it are kept, not emptied by a truncation at open.
        if (dd_has(ctx, DD_CONV_NOTRUNC))
            fl |= OS_FILE_O_APPEND;
        else if (ctx->seek == 0)
            fl |= OS_FILE_O_TRUNC;
    } else {
        // The other modes work on the output as it is: nothing cuts it.
        fl = use == DD_OUT_COMPARE ? OS_FILE_O_RDONLY : OS_FILE_O_RDWR;
        ctx->flags |= DD_CONV_NOTRUNC;
    }
    if (dd_has(ctx, DD_OFLAG_DIRECT) && use != DD_OUT_COMPARE) fl |= OS_FILE_O_DIRECT;
    if (dd_has(ctx, DD_OFLAG_IMAGE)) fl |= BD_OPEN_PROBE;
    // Bytes kept in place are overwritten: every zero must be written, never left as a hole
    // that would let the old bytes show through. Holes stand for the zero runs of an input
    // that has a size (a file, a disk, an image); the zeros of a device or a stream without
    // one (/dev/zero, a pipe) are data: a swap file, or a disk filled to its end to wipe its
    // free space, must hold them.
    if (dd_has(ctx, DD_CONV_NOTRUNC) || (use == DD_OUT_MAKE && ctx->in_size <= 0))
        fl |= BD_OPEN_NO_SPARSE;
    return fl;
}

// The bytes an image writer will hold at the end: where the copy starts writing plus what it
// will move (all of a known input from its skip, or count blocks; conv=sync pads the last
// block to a whole one), resumed or not. 0 when the input's size is unknown.
int64_t dd_final_size(const dd_ctx *ctx) {
    if (ctx->in_size <= 0) return 0;
    const int64_t skip = dd_skip_offset(ctx);
    const int64_t seek = dd_seek_offset(ctx);
    if (skip < 0 || seek < 0 || skip >= ctx->in_size) return 0;
    int64_t bytes = ctx->in_size - skip;
    if (ctx->count_opt >= 0 && ctx->count_opt <= bytes / ctx->ibs)
        bytes = ctx->count_opt * ctx->ibs;
    else if (dd_has(ctx, DD_CONV_SYNC) && bytes % ctx->ibs != 0)
        bytes = bytes > INT64_MAX - ctx->ibs ? 0 : bytes + ctx->ibs - bytes % ctx->ibs;
    return bytes > INT64_MAX - seek ? 0 : seek + bytes;
}

// The output's path with the keys an image writer reads; keys the user gave stay as given.
int dd_out_open_path(const dd_ctx *ctx, char *path) {
    if (str_safecopy(path, STR_URL_BUF_SIZE, ctx->out_path) != 0) return -1;
    if (ctx->ops->out != DD_OUT_MAKE) return 0;
    char ver[256];
    str_sprintf_s2(ver, sizeof(ver), "%s %s", g_app.app_name ? g_app.app_name : "jtdd",
                   g_app.app_ver ? g_app.app_ver : "");
    char num[32];
    str_sprintf_s2(num, sizeof(num), "%lld", static_cast<long long>(dd_final_size(ctx)));
    if (url_set_query_str_mode(path, "fsize", num, URL_QUERY_SET_NOT_EXIST) != 0) return -1;
    str_sprintf_s2(num, sizeof(num), "%d", ctx->in_sector_size > 0 ? ctx->in_sector_size : 512);
    if (url_set_query_str_mode(path, "sector_size", num, URL_QUERY_SET_NOT_EXIST) != 0) return -1;
    return url_set_query_str_mode(path, "acquiry_soft_ver", ver, URL_QUERY_SET_NOT_EXIST);
}

bd_dev *dd_open_out_dev(dd_ctx *ctx, uint32_t flags, pl_error *err) {
    char path[STR_URL_BUF_SIZE];
    if (dd_out_open_path(ctx, path) != 0) {
        ERRP_SET(err, VERR_BUFFER_OVERFLOW, "name too long");
        return nullptr;
    }
    return bd_open2s(path, flags, &ctx->out_stop, err);
}

// conv=resume on an output that already holds out_size bytes: when they cover the whole copy
// (all of the input from its skip, or the count= blocks) nothing is left to copy, which is
// said as for a plain file whatever the output's format, DD_RES_NO_DATA; else DD_RES_OK.
dd_result dd_resume_complete(const dd_ctx *ctx, int64_t out_size) {
    const int64_t skip = dd_skip_offset(ctx);
    const int64_t seek = dd_seek_offset(ctx);
    if (skip < 0 || seek < 0 || out_size < seek) return DD_RES_OK;
    const int64_t done = out_size - seek;
    const bool counted = ctx->count_opt >= 0 && ctx->count_opt <= INT64_MAX / ctx->ibs &&
                         done >= ctx->count_opt * ctx->ibs;
    if (!counted && (ctx->in_size <= 0 || done < ctx->in_size - skip)) return DD_RES_OK;
    dd_warn("file [%s] skip=%lld size=%lld error: no data to copy\n", ctx->out_show,
            static_cast<long long>(skip + done), static_cast<long long>(ctx->in_size));
    return DD_RES_NO_DATA;
}

// conv=resume finishes the copy that the same operands without it would make: the output
// goes on at its end, the input as far past its skip as the output is past its seek, and
// count= bounds the whole copy, the bytes already in the output included. Both offsets become
// bytes. 0, DD_RES_NO_DATA when nothing is left, or DD_RES_FAILED for an output that cannot
// show how far a copy got (printed; nothing is written).
dd_result dd_resume_offsets(dd_ctx *ctx) {
    // A device keeps its size whatever was written to it: its end says nothing of the copy. An
    // image of fixed size is a finished one, which takes no more writes: complete, it has
    // nothing left to copy.
    if (ctx->out_size_type == BLOCK_SIZE_FIXED) {
        if (bd_dev_drv_type(ctx->out) != BD_DRV_FILE) {
            const dd_result r = dd_resume_complete(ctx, ctx->out_size);
            if (r != DD_RES_OK) return r;
        }
        dd_warn(
            "conv=resume [%s] error: a device of fixed size (%lld bytes) does not show how "
            "far a copy got; copy again without conv=resume, or with skip= and seek=\n",
            ctx->out_show, static_cast<long long>(ctx->out_size));
        return DD_RES_FAILED;
    }
    const int64_t skip = dd_skip_offset(ctx);
    const int64_t seek = dd_seek_offset(ctx);
    if (skip < 0 || seek < 0) return DD_RES_OK;  // refused with the offsets
    if (ctx->out_size < seek) {
        dd_warn(
            "conv=resume [%s] size=%lld seek offset=%lld error: the output ends before the "
            "copy's start\n",
            ctx->out_show, static_cast<long long>(ctx->out_size), static_cast<long long>(seek));
        return DD_RES_FAILED;
    }
    const int64_t done = ctx->out_size - seek;
    if (done > INT64_MAX - skip) {
        dd_warn("skip=%lld seek=%lld error: offset out of range\n",
                static_cast<long long>(ctx->skip), static_cast<long long>(ctx->seek));
        return DD_RES_FAILED;
    }
    ctx->resume_done = done;
    ctx->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
    ctx->seek = ctx->out_size;
    ctx->skip = skip + done;
    if (ctx->count_opt >= 0) {
        const int64_t all =
            ctx->count_opt > INT64_MAX / ctx->ibs ? INT64_MAX : ctx->count_opt * ctx->ibs;
        if (done >= all) {
            dd_warn("file [%s] count=%lld error: no data to copy\n", ctx->out_show,
                    static_cast<long long>(ctx->count_opt));
            return DD_RES_NO_DATA;
        }
        ctx->in_limit = all - done;
        ctx->count_opt = ceil_div(ctx->in_limit, ctx->ibs);
    }
    if (ctx->in_size > 0 && ctx->in_size == ctx->skip) {
        dd_warn("file [%s] skip=%lld size=%lld error: no data to copy\n", ctx->out_show,
                static_cast<long long>(ctx->skip), static_cast<long long>(ctx->in_size));
        return DD_RES_NO_DATA;
    }
    if (ctx->in_size > 0 && ctx->in_size < ctx->skip) {
        dd_warn("file [%s] skip=%li size=%li error: offset is larger than file size\n",
                ctx->out_show, static_cast<long>(ctx->skip), static_cast<long>(ctx->in_size));
        return DD_RES_NO_DATA;
    }
    return DD_RES_OK;
}

dd_result dd_offsets(dd_ctx *ctx) {
    const int64_t in_off = dd_skip_offset(ctx);
    const int64_t out_off = dd_seek_offset(ctx);
    if (in_off < 0 || out_off < 0) {
        dd_warn("skip=%lld seek=%lld error: offset out of range\n",
                static_cast<long long>(ctx->skip), static_cast<long long>(ctx->seek));
        return DD_RES_FAILED;
    }
    ctx->in_offset = ctx->in_start = in_off;
    ctx->out_offset = ctx->out_start = out_off;
    ctx->digests.off = out_off;
    PL_LOG(LOG2_DBG, "dd", "ctx->skip: %li offset=%li blocksz=%d\n", static_cast<long>(ctx->skip),
           static_cast<long>(in_off), ctx->ibs);
    PL_LOG(LOG2_DBG, "dd", "ctx->seek: %li offset=%li blocksz=%d\n", static_cast<long>(ctx->seek),
           static_cast<long>(out_off), ctx->obs);
    if (ctx->ops->reads_in && ctx->in_size > 0 && ctx->in_size_type != BLOCK_SIZE_UNLIMITED &&
        in_off >= ctx->in_size) {
        dd_warn("file [%s] skip=%lld size=%lld error: no data to copy\n", ctx->in_show,
                static_cast<long long>(ctx->skip), static_cast<long long>(ctx->in_size));
        return DD_RES_NO_DATA;
    }
    return dd_crypt_offsets(ctx, in_off, out_off);
}

// The bytes to copy, the record count and the bytes the input should give.
void dd_counts(dd_ctx *ctx) {
    const int64_t in_left = ctx->ops->reads_in && ctx->in_size > 0
                                ? std::max<int64_t>(ctx->in_size - ctx->in_offset, 0)
                                : -1;
    // A mode that reads no input goes as far as the output.
    int64_t out_left = -1;
    if (ctx->ops->out != DD_OUT_NONE &&
        (ctx->out_size_type == BLOCK_SIZE_FIXED || !ctx->ops->reads_in))
        out_left = std::max<int64_t>(ctx->out_size - ctx->out_offset, 0);
    // A fixed output takes no more than it has room for; what does not fit is still expected
    // from the input, so a copy cut by the output's end does not pass for a complete one.
    int64_t bytes = in_left;
    if (out_left >= 0) bytes = bytes >= 0 ? std::min(bytes, out_left) : out_left;
    ctx->in_end = bytes >= 0 ? ctx->in_offset + bytes : -1;
    ctx->count = bytes >= 0 ? ceil_div(bytes, ctx->ibs) : -1;
    ctx->expected = in_left >= 0 ? in_left : bytes;
    if (ctx->count_opt >= 0) {
        const int64_t want = ctx->count_opt;
        ctx->count = ctx->count < 0 ? want : std::min(ctx->count, want);
        int64_t want_bytes = want > INT64_MAX / ctx->ibs ? INT64_MAX : want * ctx->ibs;
        // A resumed copy reads what the earlier runs left of count=, whole blocks or not.
        if (ctx->in_limit >= 0) {
            want_bytes = ctx->in_limit;
            if (ctx->in_end < 0 || ctx->in_end - ctx->in_offset > want_bytes)
                ctx->in_end = ctx->in_offset + want_bytes;
        }
        ctx->expected = ctx->expected < 0 ? want_bytes : std::min(ctx->expected, want_bytes);
        ctx->in_read_end =
            ctx->in_offset > INT64_MAX - want_bytes ? -1 : ctx->in_offset + want_bytes;
    }
    // An input whose size is not known (a stream, a file that shows 0 bytes) gives what it
    // has: one that ends before count= or the output's end is copied whole, as dd copies it.
    // Only an input of known size is held to the bytes it declared.
    if (ctx->ops->reads_in && in_left < 0) ctx->expected = -1;
    if (dd_has(ctx, DD_CONV_RESUME) && ctx->in_size > 0) {
        ctx->off_count = ceil_div(ctx->resume_done, ctx->ibs);
        if (ctx->count >= 0) ctx->all_count = ctx->off_count + ctx->count;
        PL_LOG(LOG2_DBG, "dd", "all_count=%li off_count=%li\n", static_cast<long>(ctx->all_count),
               static_cast<long>(ctx->off_count));
    }
}

void dd_tell_dev(const dd_ctx *ctx, const char *side, const bd_dev_info &info, int64_t size,
                 int64_t offset, int32_t sector) {
    char sz[32];
    dd_tell(ctx, "%s type=[%s] size: %li (%s) offset: %li sector_size: %d [%s]\n", side, info.kind,
            static_cast<long>(size),
            str_size_fmt_buf(static_cast<uint64_t>(size), 0, sz, sizeof(sz)),
            static_cast<long>(offset), sector, info.info);
}

// A side opened as one partition of a disk: which one the table gave, where it lies, and
// whether the disk holds all of it.
void dd_tell_partition(const dd_ctx *ctx, const char *side, const bd_dev *dev, const char *show,
                       int32_t sector) {
    bd_partition p{};
    if (dev == nullptr || bd_get_partition(dev, &p) == 0) return;
    char sz[32];
    dd_tell(ctx, "%s partition %d of the %s: start %lld (sector %lld) length %lld (%s)\n", side,
            p.number, p.kind, static_cast<long long>(p.start),
            static_cast<long long>(p.start / std::max(sector, 1)), static_cast<long long>(p.size),
            str_size_fmt_buf(static_cast<uint64_t>(p.size), 0, sz, sizeof(sz)));
    if (p.from_backup)
        dd_warn("[%s] the disk's main GPT is damaged: partition %d is taken from its backup\n",
                show, p.number);
    if (p.size > p.disk_size - p.start)
        dd_warn(
            "[%s] partition %d of the %s runs past the end of the disk (%lld bytes): only its "
            "first %lld bytes are there\n",
            show, p.number, p.kind, static_cast<long long>(p.disk_size),
            static_cast<long long>(std::max<int64_t>(p.disk_size - p.start, 0)));
}

// A retry reopened an output that keeps less than was written to it (an image writer resumes
// at its last whole unit, a new image at its start): both offsets go back to a block boundary
// the output still holds, so nothing is skipped. The running digests keep what they had.
dd_result dd_rewind(dd_ctx *ctx) {
    if (ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE || ctx->out_size >= ctx->out_offset)
        return DD_RES_OK;
    if (ctx->in_size_type == BLOCK_SIZE_UNLIMITED) {
        dd_warn("[%s] holds %lld of %lld bytes and [%s] cannot go back: no retry\n", ctx->out_show,
                static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->out_offset),
                ctx->in_show);
        return DD_RES_FAILED;
    }
    // A boundary of whole input and output blocks at or below what the output holds; under
    // swab an even one too, where no pair is split and input and output offsets agree.
    int64_t step = std::lcm<int64_t>(ctx->ibs, ctx->obs);
    if (dd_has(ctx, DD_CONV_SWAB)) step = std::lcm<int64_t>(step, 2);
    const int64_t kept = std::max<int64_t>(ctx->out_size - ctx->out_start, 0);
    const int64_t done = step > 0 ? kept / step * step : 0;
    dd_warn("[%s] holds %lld of %lld bytes: the copy goes back to %lld\n", ctx->out_show,
            static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->out_offset),
            static_cast<long long>(ctx->out_start + done));
    ctx->in_offset = ctx->in_start + done;
    ctx->out_offset = ctx->out_start + done;
    // What the attempts filled past that point they fill again, or read this time.
    dd_fills_back_to(ctx, ctx->out_offset);
    ctx->out_pending = 0;
    ctx->swab_byte = -1;
    ctx->bytes_in = ctx->bytes_done = done;
    ctx->rin_whole = done / ctx->ibs;
    ctx->rout_whole = done / ctx->obs;
    ctx->rin_part = ctx->rout_part = 0;
    dd_mark_take(ctx);
    return DD_RES_OK;
}

// An existing image takes writes of its own block length only: obs becomes it, with the
// output buffer (and re-blocking) to match (a failure printed).
dd_result dd_adopt_obs(dd_ctx *ctx, int64_t len) {
    if (len <= 0 || len > INT32_MAX) {
        dd_warn("[%s] block_len=%lld error: out of range\n", ctx->out_show,
                static_cast<long long>(len));
        return DD_RES_FAILED;
    }
    dd_tell(ctx, "obs=%lld: the block length of [%s]\n", static_cast<long long>(len),
            ctx->out_show);
    if (dd_has(ctx, DD_F_REBLOCK)) os_free_align(ctx->out_buf);
    ctx->out_buf = ctx->in_buf;
    ctx->flags &= ~DD_F_REBLOCK;
    ctx->obs = static_cast<int32_t>(len);
    if (!dd_reblocks(ctx)) return DD_RES_OK;
    ctx->out_buf =
        static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(len), mem_get_pagesize()));
    if (ctx->out_buf == nullptr) {
        ctx->out_buf = ctx->in_buf;
        dd_warn("malloc [%u] fail\n", static_cast<unsigned>(len));
        return DD_RES_FAILED;
    }
    ctx->flags |= DD_F_REBLOCK;
    return DD_RES_OK;
}

// Keeps what identifies a URL input at its first open (size, validators, modification time),
// for the reopens of the retries to be checked against.
void dd_keep_in_id(dd_ctx *ctx) {
    ctx->in_id_kept = 0;
    if (bd_dev_drv_type(ctx->in) != BD_DRV_CURL) return;
    ctx->in_id_kept = bd_ioctl(ctx->in, BLOCK_GET_FILE_ID, &ctx->in_id, sizeof(ctx->in_id)) == 0;
}

// An input opened again for a retry is not the file of the first open: its bytes would join
// those of the old file. A local input's files (one, or an image's segments and side files)
// must be those of the first open, each with its size and modification time; a remote one must
// have its size and (where the server names them) its ETag, Last-Modified or modification time.
// Said; true then.
bool dd_in_other_file(dd_ctx *ctx) {
    if (!dd_remote_drv(bd_dev_drv_type(ctx->in))) {
        char why[512];
        dd_files_differ(ctx->in_files, ctx->in_files_now, why, sizeof(why));
        dd_files_free(&ctx->in_files_now);
        if (why[0] == '\0') return false;
        ctx->side_changed = 1;
        dd_warn("[%s] input file changed: %s at the first open: no retry\n", ctx->in_show, why);
        return true;
    }
    if (ctx->in_id_kept) {
        const bd_file_id &id = ctx->in_id;
        if (id.etag[0] == '\0' && id.modified[0] == '\0' && id.mtime < 0 && !ctx->told_blind) {
            ctx->told_blind = 1;
            dd_warn(
                "[%s] names no ETag, Last-Modified or modification time: a file replaced by "
                "one of the same size between attempts cannot be told apart\n",
                ctx->in_show);
        }
        bd_file_id first = id;
        if (bd_ioctl(ctx->in, BLOCK_SAME_FILE, &first, sizeof(first)) == 0) return false;
        if (bd_last_errno(ctx->in) != VERR_DISK_CHANGE) return false;
        ctx->side_changed = 1;
        dd_warn("[%s] %s: no retry\n", ctx->in_show, bd_last_errstr(ctx->in));
        return true;
    }
    if (ctx->in_size <= 0) return false;
    const int64_t now = bd_fsize(ctx->in);
    if (now < 0 || now == ctx->in_size) return false;
    ctx->side_changed = 1;
    dd_warn("[%s] remote file changed: size %lld, was %lld at the first open: no retry\n",
            ctx->in_show, static_cast<long long>(now), static_cast<long long>(ctx->in_size));
    return true;
}

// Tells a URL input where count= ends the reads, so that it asks the server for no byte past
// it.
void dd_tell_read_end(dd_ctx *ctx) {
    if (ctx->in_read_end < 0 || bd_dev_drv_type(ctx->in) != BD_DRV_CURL) return;
    int64_t end = ctx->in_read_end;
    bd_ioctl(ctx->in, BLOCK_SET_READ_END, &end, sizeof(end));
}

// Takes the last dropped bytes back from a count of whole and partial records of bs bytes,
// which they were read in as whole blocks: a block that the cut splits is a partial one now.
void dd_uncount_records(int64_t dropped, int64_t bs, int64_t *whole, int64_t *part) {
    int64_t gone = dropped / bs;
    if (dropped % bs != 0) {
        ++gone;
        ++*part;
    }
    *whole = std::max<int64_t>(*whole - gone, 0);
}

// The input's file changed and now ends before the bytes the run took from it: those past
// that end are none of the file's (a server that pads a file cut short while it is sent fills
// them with zeros). The closing line and the records count only the bytes up to the end. A
// copy's output keeps none of the rest where this run wrote the end of a plain file, so that a
// later conv=resume goes on where the file still has bytes; any other output is said to hold
// them, and where.
void dd_end_at_changed_input(dd_ctx *ctx) {
    const dd_mode_ops *ops = ctx->ops;
    if (!ops->reads_in || (ops->out != DD_OUT_MAKE && ops->out != DD_OUT_NONE)) return;
    const int64_t now = bd_fsize(ctx->in);
    // An input whose size was unknown at open (a stream) shows none now either.
    if (now < 0 || now >= ctx->in_offset || ctx->in_size <= 0) return;
    const int64_t dropped = ctx->in_offset - std::max(now, ctx->in_start);
    ctx->in_past_end = dropped;
    ctx->bytes_in = std::max<int64_t>(ctx->bytes_in - dropped, 0);
    dd_uncount_records(dropped, ctx->ibs, &ctx->rin_whole, &ctx->rin_part);
    if (ops->out == DD_OUT_NONE) {
        ctx->bytes_done = std::max<int64_t>(ctx->bytes_done - dropped, 0);
        return;
    }
    if (ctx->out == nullptr) return;
    const int64_t keep = ctx->out_start + std::max<int64_t>(now - ctx->in_start, 0);
    if (keep >= ctx->out_offset) return;
    // Bytes filled past the file's new end are none of its bytes either.
    dd_fills_back_to(ctx, keep);
    const int64_t written_past = ctx->out_offset - keep;
    ctx->bytes_done = std::max<int64_t>(ctx->bytes_done - written_past, 0);
    dd_uncount_records(written_past, ctx->obs, &ctx->rout_whole, &ctx->rout_part);
    if (bd_dev_drv_type(ctx->out) == BD_DRV_FILE && bd_fsize(ctx->out) == ctx->out_offset) {
        if (bd_truncate(ctx->out, keep) == 0) {
            dd_warn("[%s] has %lld bytes now: [%s] cut back to %lld bytes\n", ctx->in_show,
                    static_cast<long long>(now), ctx->out_show, static_cast<long long>(keep));
            return;
        }
        dd_warn("truncate [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
    }
    dd_warn(
        "[%s] has %lld bytes now: [%s] holds bytes read past its end from offset %lld to "
        "%lld\n",
        ctx->in_show, static_cast<long long>(now), ctx->out_show, static_cast<long long>(keep),
        static_cast<long long>(ctx->out_offset));
}

// Blocks (or bytes) as a byte offset: -1 when it does not fit in 64 bits.
int64_t dd_block_offset(int64_t n, int32_t bs, bool bytes) {
    if (bytes) return n;
    if (n > INT64_MAX / bs) return -1;
    return n * bs;
}

// The size of the output as an image opened for reading (probed), -1 when it cannot be read.
int64_t dd_out_size_read_only(dd_ctx *ctx) {
    pl_error err{};
    bd_dev *dev = bd_open2s(ctx->out_path, OS_FILE_O_RDONLY | BD_OPEN_PROBE, &ctx->out_stop, &err);
    if (dev == nullptr) return -1;
    const int64_t size = bd_fsize(dev);
    bd_close(dev);
    return size;
}

}  // namespace

bool dd_in_shrunk(dd_ctx *ctx) {
    if (ctx->in == nullptr || ctx->side_changed || ctx->in_size <= 0 ||
        ctx->in_size_type == BLOCK_SIZE_UNLIMITED || dd_remote_drv(bd_dev_drv_type(ctx->in)))
        return false;
    const int64_t now = bd_fsize(ctx->in);
    if (now < 0 || now >= ctx->in_size) return false;
    ctx->side_changed = 1;
    dd_warn("[%s] input file changed: size %lld, was %lld at the first open: no retry\n",
            ctx->in_show, static_cast<long long>(now), static_cast<long long>(ctx->in_size));
    dd_end_at_changed_input(ctx);
    return true;
}

int64_t dd_skip_offset(const dd_ctx *ctx) {
    return dd_block_offset(ctx->skip, ctx->ibs, dd_has(ctx, DD_IFLAG_SKIP_BYTES));
}

int64_t dd_seek_offset(const dd_ctx *ctx) {
    return dd_block_offset(ctx->seek, ctx->obs, dd_has(ctx, DD_OFLAG_SEEK_BYTES));
}

dd_result dd_open_errno(const pl_error *errp) {
    PL_LOG(LOG2_DBG, "dd", "ioerr=%d\n", errp->code);
    return errp->code == VERR_FILE_NOT_FOUND || errp->code == VERR_PATH_NOT_FOUND
               ? DD_RES_FAILED
               : DD_RES_OPEN_FAILED;
}

dd_result dd_open_in(dd_ctx *ctx) {
    pl_error err{};
    const uint32_t flags = dd_in_flags(ctx);
    if (dd_remote_drv(bd_get_drv_type(ctx->in_path))) {
        // A remote input has no local files: it is known by what its server says of it.
        ctx->in = bd_open2s(ctx->in_path, flags, &ctx->in_stop, &err);
    } else {
        dd_file_set *files = ctx->setup_done ? &ctx->in_files_now : &ctx->in_files;
        dd_files_free(files);
        ctx->in = dd_open_watched(ctx->in_path, flags, &ctx->in_stop, &err, files);
    }
    if (ctx->in == nullptr) {
        // An open that a stop ended (a FIFO without a writer, a server's answer) is the stop's.
        if (ctx->in_stop.stop.load() != 0) return DD_RES_STOPPED;
        dd_warn("open [%s] error: %s\n", ctx->in_show, errp_get_str(&err));
        const int32_t type = bd_get_drv_type(ctx->in_path);
        // A server that refuses the connection may not be up yet: retry= asks to wait for it,
        // as curl's --retry-connrefused; a name that leads nowhere fails at once otherwise.
        ctx->failed_passing = dd_passing_failure(type, err.code) ||
                              (err.code == VERR_NET_CONNECTION_REFUSED && dd_remote_drv(type) &&
                               ctx->retry_kind == DD_RETRY_BY_OPEN);
        return dd_open_errno(&err);
    }
    return ctx->ops->open_in != nullptr ? ctx->ops->open_in(ctx) : DD_RES_OK;
}

dd_result dd_open_out(dd_ctx *ctx) {
    ctx->out_flags = dd_out_flags(ctx);
    // The cut at the seek offset comes after the open: an image that cannot be cut is refused
    // before it is created.
    if (ctx->ops->out == DD_OUT_MAKE && ctx->seek != 0 && !dd_has(ctx, DD_CONV_NOTRUNC) &&
        bd_opens_stream_image(ctx->out_path, ctx->out_flags)) {
        dd_warn(
            "seek=%lld [%s] error: an image is written from its start and cannot be cut at "
            "the seek offset\n",
            static_cast<long long>(ctx->seek), ctx->out_show);
        return DD_RES_FAILED;
    }
    pl_error err{};
    ctx->out = dd_open_out_dev(ctx, ctx->out_flags, &err);
    // Another writer's image is not opened again, nor started over; what the output's driver
    // does not do at all, a second open does not either.
    const bool final_refusal = err.code == VERR_RESOURCE_BUSY || err.code == VERR_NOT_SUPPORTED;
    // The reason shown already: a second try that fails alike does not repeat it.
    char shown[PL_ERROR_MSG_SIZE] = "";
    if (ctx->out == nullptr && ctx->out_stop.stop.load() != 0) return DD_RES_STOPPED;
    if (ctx->out == nullptr && ctx->ops->out == DD_OUT_MAKE && !final_refusal) {
        dd_warn("open [%s] error: %s\n", ctx->out_show, errp_get_str(&err));
        str_safecopy_trunc(shown, sizeof(shown), errp_get_str(&err));
        if (dd_has(ctx, DD_CONV_RESUME)) {
            // A format that cannot go on at its end is not copied again when it is complete.
            const dd_result r = dd_resume_complete(ctx, dd_out_size_read_only(ctx));
            if (r != DD_RES_OK) return r;
            dd_warn("[%s] cannot be resumed: the copy restarts from the beginning\n",
                    ctx->out_show);
            ctx->out_flags = (ctx->out_flags & ~OS_FILE_O_APPEND) | OS_FILE_O_TRUNC;
        }
        ctx->out = dd_open_out_dev(ctx, ctx->out_flags, &err);
    }
    if (ctx->out == nullptr) {
        if (ctx->out_stop.stop.load() != 0) return DD_RES_STOPPED;
        if (strcmp(shown, errp_get_str(&err)) != 0)
            dd_warn("open [%s] error: %s\n", ctx->out_show, errp_get_str(&err));
        return DD_RES_FAILED;
    }
    if (dd_dev_info(ctx->out, ctx->out_show, &ctx->out_info) != 0) return DD_RES_FAILED;
    ctx->out_size = ctx->out_info.size;
    ctx->out_size_type = ctx->out_info.size_type;
    ctx->out_sector_size = ctx->out_info.sector_size;
    return ctx->ops->open_out != nullptr ? ctx->ops->open_out(ctx) : DD_RES_OK;
}

dd_result dd_reopen_in_out(dd_ctx *ctx) {
    PL_LOG(LOG2_DBG, "dd", "i_offset=%li\n", static_cast<long>(ctx->in_offset));
    pl_error err{};
    uint32_t flags = ctx->out_flags & ~OS_FILE_O_TRUNC;
    // An image reopened without it would start its index over and walk the whole image again.
    if (bd_get_drv_type(ctx->out_path) == BD_DRV_JTZ) flags |= OS_FILE_O_APPEND;
    ctx->out = dd_open_out_dev(ctx, flags, &err);
    if (ctx->out == nullptr) {
        if (ctx->out_stop.stop.load() != 0) return DD_RES_STOPPED;
        dd_warn("open [%s] error: %s\n", ctx->out_show, errp_get_str(&err));
        ctx->failed_passing = dd_passing_failure(bd_get_drv_type(ctx->out_path), err.code);
        return DD_RES_OPEN_FAILED;
    }
    if (ctx->ops->open_out != nullptr) {
        const dd_result r = ctx->ops->open_out(ctx);
        if (r != DD_RES_OK) return r;
    }
    PL_LOG(LOG2_DBG, "dd", "o_offset=%li\n", static_cast<long>(ctx->out_offset));
    return DD_RES_OK;
}

namespace {

// Whether blocks may travel packed at these offsets and count. A packed block is the image's
// whole block, moved as it is: a start, an end or a count that cuts a block would make the
// drivers refuse it.
bool dd_pack_fits(const dd_ctx *ctx) {
    const int64_t len = ctx->pack.block_len;
    if (len <= 0 || ctx->in_start % len != 0 || ctx->out_start % len != 0) return false;
    if (ctx->in_limit >= 0 && ctx->in_limit % len != 0) return false;
    if (ctx->count_opt < 0 || ctx->count_opt > INT64_MAX / ctx->ibs) return true;
    return ctx->count_opt * ctx->ibs % len == 0;
}

}  // namespace

dd_result dd_pack_mode(dd_ctx *ctx) {
    // A new image learns its block length and method only here, so an image output always
    // takes part, with packed transfer switched off afterwards when the user said so.
    const bool image_out = bd_dev_drv_type(ctx->out) == BD_DRV_JTZ;
    ctx->whole_blocks = image_out ? 1 : 0;
    ctx->pack.pack_on = 0;
    // A packed block carries the input's bytes as they are: swapped bytes, or the padding of a
    // short block, would never reach the output.
    const bool no_pack = ctx->disable_pack_transport || dd_has(ctx, DD_CONV_SWAB | DD_CONV_SYNC);
    if (no_pack && !image_out) {
        bd_clear_pack_mode(ctx->in, ctx->out);
        return DD_RES_OK;
    }
    ctx->pack.sector_size = ctx->in_sector_size;
    ctx->pack.block_len = ctx->obs;
    ctx->pack.cipher = ctx->cipher != nullptr ? 1 : 0;
    if (bd_set_best_pack_mode(ctx->in, ctx->out, &ctx->pack) != 0) {
        dd_warn("bd_set_best_pack_mode failed: %s\n", bd_last_errstr(ctx->out));
        return DD_RES_FAILED;
    }
    if (ctx->pack.pack_on && !ctx->setup_done && !dd_pack_fits(ctx)) {
        PL_LOG(LOG2_INFO, "dd", "block_len=%d: the operands cut blocks, copied plain\n",
               static_cast<int>(ctx->pack.block_len));
        ctx->pack_plain = 1;
    }
    if (no_pack || ctx->pack_plain) {
        bd_clear_pack_mode(ctx->in, ctx->out);
        ctx->pack.pack_on = 0;
    }
    if (ctx->setup_done) return DD_RES_OK;
    if (!ctx->pack.pack_on)
        return image_out && ctx->pack.block_len != ctx->obs ? dd_adopt_obs(ctx, ctx->pack.block_len)
                                                            : DD_RES_OK;
    PL_LOG(LOG2_INFO, "dd", "pack mode start...\n");
    if (dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1)) {
        // Packed blocks are never seen as data here, so no digest of them can be made.
        ctx->flags &= ~(DD_STATUS_MD5 | DD_STATUS_SHA1);
        PL_LOG(LOG2_WARN, "dd", "Pack Mode not support calculating md5\n");
    }
    const int64_t len = ctx->pack.block_len;
    if (len <= 0 || len > INT32_MAX / 2) {
        dd_warn("pack block_len=%lld error: out of range\n", static_cast<long long>(len));
        return DD_RES_FAILED;
    }
    // Twice the block: a packed record may be longer than the data it holds.
    auto *buf =
        static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(len) * 2, mem_get_pagesize()));
    if (buf == nullptr) {
        dd_warn("malloc [%u] fail\n", static_cast<unsigned>(len * 2));
        return DD_RES_FAILED;
    }
    if (dd_has(ctx, DD_F_REBLOCK)) os_free_align(ctx->out_buf);
    os_free_align(ctx->in_buf);
    ctx->in_buf = ctx->out_buf = buf;
    ctx->flags &= ~DD_F_REBLOCK;
    // count= was given in blocks of the operand's ibs: the same bytes in the image's blocks.
    if (ctx->count_opt >= 0)
        ctx->count_opt = ctx->count_opt > INT64_MAX / ctx->ibs ? INT64_MAX / len
                                                               : ctx->count_opt * ctx->ibs / len;
    ctx->ibs = ctx->obs = ctx->step = static_cast<int32_t>(len);
    return DD_RES_OK;
}

dd_result dd_init_in_out3(dd_ctx *ctx) {
    const bool first = !ctx->setup_done;
    ctx->failed_passing = 0;
    const bool opens_out = ctx->ops->out != DD_OUT_NONE;
    if (ctx->ops->reads_in) {
        const dd_result r = dd_open_in(ctx);
        if (r != DD_RES_OK) return r;
        if (!first && dd_in_other_file(ctx)) return DD_RES_UNREADABLE;
        if (first) dd_keep_in_id(ctx);
        if (bd_dev_drv_type(ctx->in) == BD_DRV_CURL)
            bd_ioctl(ctx->in, BLOCK_SET_RETRY_BUDGET, &ctx->in_budget, sizeof(ctx->in_budget));
    } else {
        ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
    }
    if (first && ctx->ops->reads_in) {
        if (dd_dev_info(ctx->in, ctx->in_show, &ctx->in_info) != 0) return DD_RES_FAILED;
        ctx->in_size = ctx->in_info.size;
        ctx->in_size_type = ctx->in_info.size_type;
        ctx->in_sector_size = ctx->in_info.sector_size;
        PL_LOG(LOG2_DBG, "dd", "itype: %d [%s] sector_size=%d info=[%s]\n", ctx->in_info.type,
               ctx->in_info.kind, ctx->in_sector_size, ctx->in_info.info);
        PL_LOG(LOG2_DBG, "dd", "%s [%s] vol_offset=%lld %lld [%s]\n", ctx->in_show,
               ctx->in_info.size_type_name, static_cast<long long>(ctx->in_info.vol_start),
               static_cast<long long>(ctx->in_info.size), ctx->in_info.kind);
        if (dd_has(ctx, DD_CONV_BAD_READ)) {
            if (ctx->ibs % ctx->in_sector_size != 0) {
                dd_warn("ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs,
                        ctx->in_sector_size);
                return DD_RES_FAILED;
            }
        }
    }
    if (opens_out) {
        // Nothing is opened for writing that the input reads.
        if (first && ctx->ops->reads_in) {
            ctx->out_flags = dd_out_flags(ctx);
            const dd_result r = dd_check_out_is_in(ctx);
            if (r != DD_RES_OK) return r;
        }
        const dd_result r = first ? dd_open_out(ctx) : dd_reopen_in_out(ctx);
        if (r != DD_RES_OK) return r;
    }
    if (first) {
        if (dd_has(ctx, DD_CONV_RESUME) && ctx->ops->resumes) {
            const dd_result r = dd_resume_offsets(ctx);
            if (r != DD_RES_OK) return r;
        }
        const dd_result r = dd_offsets(ctx);
        if (r != DD_RES_OK) return r;
        if (opens_out && ctx->seek != 0 && ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE &&
            !dd_has(ctx, DD_CONV_NOTRUNC) && bd_truncate(ctx->out, ctx->out_offset) != 0) {
            dd_warn("truncate [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
            return DD_RES_FAILED;
        }
    }
    if (opens_out) {
        ctx->out_size = bd_fsize(ctx->out);
        if (ctx->out_size < 0) {
            dd_warn("size [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
            return DD_RES_FAILED;
        }
    }
    if (!first && ctx->ops->reads_in) dd_tell_read_end(ctx);
    if (ctx->ops->attempt != nullptr) {
        const dd_result r = ctx->ops->attempt(ctx);
        if (r != DD_RES_OK) return r;
    }
    if (!first) return DD_RES_OK;

    if (ctx->ops->reads_in) {
        dd_tell_dev(ctx, "in", ctx->in_info, ctx->in_size, ctx->in_offset, ctx->in_sector_size);
        dd_tell_partition(ctx, "in", ctx->in, ctx->in_show, ctx->in_sector_size);
        dd_listed_fills_load(ctx);
    }
    if (opens_out) {
        dd_tell_dev(ctx, "out", ctx->out_info, ctx->out_size, ctx->out_offset,
                    ctx->out_sector_size);
        dd_tell_partition(ctx, "out", ctx->out, ctx->out_show, ctx->out_sector_size);
    }
    dd_counts(ctx);
    if (ctx->ops->reads_in) dd_tell_read_end(ctx);
    dd_mark_take(ctx);
    ctx->setup_done = 1;
    return DD_RES_OK;
}

dd_result dd_copy_attempt(dd_ctx *ctx) {
    if (dd_pack_mode(ctx) != DD_RES_OK) return DD_RES_FAILED;
    return ctx->setup_done ? dd_rewind(ctx) : DD_RES_OK;
}

dd_result dd_close_devs(dd_ctx *ctx, dd_result ret) {
    // Only what reached the output holds fills: those of a block the run did not write (a stop
    // inside its walk, a write that failed) are none of the output's, nor of its bad bytes.
    if (ctx->setup_done) dd_fills_back_to(ctx, ctx->out_offset);
    for (bd_dev *dev : {ctx->in, ctx->out}) {
        if (dev == nullptr) continue;
        const int32_t e = bd_last_errno(dev);
        const char *show = dev == ctx->in ? ctx->in_show : ctx->out_show;
        if (ret != DD_RES_OK && dd_passing_failure(bd_dev_drv_type(dev), e))
            ctx->failed_passing = 1;
        // A full output stays full: no retry gets past it.
        if (dev == ctx->out && ret != DD_RES_OK && dd_out_full_errno(e)) ctx->out_full = 1;
        if (e == VERR_DISK_CHANGE && !ctx->side_changed) {
            ctx->side_changed = 1;
            dd_warn("[%s] is not the file opened: no retry\n", show);
            if (dev == ctx->in) dd_end_at_changed_input(ctx);
        } else if ((e == VERR_INVALID_FILE_HEAD || e == VERR_INVALID_FILE_BODY) &&
                   ret != DD_RES_OK && !ctx->side_damaged) {
            // A damaged table or record of an image reads the same after a reopen.
            ctx->side_damaged = 1;
            dd_warn("[%s] is a damaged image: no retry\n", show);
        }
    }
    if (ctx->in != nullptr) {
        if (bd_close(ctx->in) < 0) dd_warn("close file %s error\n", ctx->in_show);
        ctx->in = nullptr;
    }
    if (ctx->out != nullptr) {
        const dd_result f = dd_fills_to_out(ctx);
        if (f != DD_RES_OK && ret == DD_RES_OK) ret = f;
        // A writer may say at its close what it made of an unfinished copy: on a line of its
        // own.
        dd_progress_close();
        PL_LOG(LOG2_INFO, "dd", "Closing file for writing, please wait...\n");
        // What a writer keeps in memory reaches the output at its close: a close that fails
        // loses data like a failed write.
        if (bd_close(ctx->out) < 0) {
            dd_warn("close file %s error\n", ctx->out_show);
            if (ret == DD_RES_OK) ret = dd_write_err_result(ctx->out_url_class, 0);
        }
        ctx->out = nullptr;
    }
    return ret;
}
