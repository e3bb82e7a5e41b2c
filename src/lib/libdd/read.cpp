// The copy loop of one attempt: the read step with its error handling (fills, bad-sector
// walk), padding, re-blocking, the write step with fsync and the running digests, progress and
// cooling pauses. A copy reads its next blocks on a reader thread while the current ones are
// written (read_ahead.cpp), writes runs of whole blocks with one call where the output cannot
// tell, and feeds large writes to the running digests on a second thread meanwhile; every
// decision and message stays on the worker, in the order a serial loop would make it.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_url.h"

// A helper thread that runs one job at a time for the worker: post, then wait.
struct dd_ahead {
    os_thread *thread;
    pcond *go;
    pcond *done;
    std::atomic<uint32_t> state;  // 0 idle, 1 posted, 2 done
    std::atomic<uint32_t> quit;
    void (*job)(dd_ahead *);
    dd_ctx *ctx;
    // Digests: the piece to feed.
    const uint8_t *data;
    size_t size;
};

namespace {

// Writes below this size feed the digests on the worker itself: handing them over costs more.
constexpr int64_t k_digest_thread_min = 256 * 1024;

bool quiet(const dd_ctx *ctx) {
    return dd_has(ctx, DD_STATUS_NONE);
}

// ---- The helper threads ----------------------------------------------------------------------

void *helper_main(void *arg) {
    auto *h = static_cast<dd_ahead *>(arg);
    for (;;) {
        while (h->state.load(std::memory_order_acquire) != 1) {
            if (h->quit.load() != 0) return nullptr;
            pcond_wait(h->go, 100);
        }
        h->job(h);
        h->state.store(2, std::memory_order_release);
        pcond_signal(h->done);
    }
}

}  // namespace

void dd_helper_free(dd_ahead *h) {
    if (h == nullptr) return;
    if (h->thread != nullptr) {
        h->quit.store(1);
        pcond_signal(h->go);
        os_thread_wait(h->thread, -1, nullptr);
        os_thread_exit(h->thread);
    }
    pcond_exit(h->go);
    pcond_exit(h->done);
    h->~dd_ahead();
    os_free(h);
}

dd_ahead *dd_helper_new(const char *name, void (*job)(dd_ahead *), dd_ctx *ctx) {
    void *mem = os_malloc0(sizeof(dd_ahead));
    if (mem == nullptr) return nullptr;
    auto *h = new (mem) dd_ahead{};
    h->job = job;
    h->ctx = ctx;
    h->go = pcond_init();
    h->done = pcond_init();
    if (h->go != nullptr && h->done != nullptr) h->thread = os_thread_init(name, helper_main, h, 0);
    if (h->thread == nullptr) {
        dd_helper_free(h);
        return nullptr;
    }
    return h;
}

void dd_helper_post(dd_ahead *h) {
    h->state.store(1, std::memory_order_release);
    pcond_signal(h->go);
}

void dd_helper_wait(dd_ahead *h) {
    if (h->state.load(std::memory_order_acquire) == 0) return;
    while (h->state.load(std::memory_order_acquire) != 2) pcond_wait(h->done, 100);
    h->state.store(0, std::memory_order_relaxed);
}

dd_ctx *dd_helper_ctx(const dd_ahead *h) {
    return h->ctx;
}

namespace {

void digest_feed(dd_ctx *ctx, const uint8_t *data, size_t size) {
    if (dd_has(ctx, DD_STATUS_MD5)) pl_md5_update(&ctx->digests.md5, data, size);
    if (dd_has(ctx, DD_STATUS_SHA1)) pl_sha1_update(&ctx->digests.sha1, data, size);
}

void digest_job(dd_ahead *h) {
    digest_feed(h->ctx, h->data, h->size);
}

}  // namespace

// ---- Lengths, sides and mappings -------------------------------------------------------------

int64_t dd_count_room(const dd_ctx *ctx, int64_t offset) {
    if (ctx->count_opt < 0 || ctx->count_opt > (INT64_MAX - ctx->in_start) / ctx->ibs)
        return INT64_MAX;
    return std::max<int64_t>(ctx->in_start + ctx->count_opt * ctx->ibs - offset, 0);
}

int64_t dd_read_len(const dd_ctx *ctx, int64_t offset) {
    int64_t len = std::min<int64_t>(ctx->step, dd_count_room(ctx, offset));
    if (ctx->in_end >= 0) len = std::clamp<int64_t>(ctx->in_end - offset, 0, len);
    return len;
}

int64_t dd_records_left(const dd_ctx *ctx) {
    // The record count worked out from the size is no bound: a short read before the end (a
    // failing disk, a file system that answers in pieces) would use up the records before
    // the offset reaches the end, and leave readable data behind.
    if (ctx->count_opt < 0) return -1;
    return std::max<int64_t>(ctx->count_opt - ctx->rin_whole - ctx->rin_part, 0);
}

namespace {

int32_t side_class(const dd_ctx *ctx, const bd_dev *dev) {
    return dev == ctx->in ? ctx->in_url_class : ctx->out_url_class;
}

const char *side_show(const dd_ctx *ctx, const bd_dev *dev) {
    return dev == ctx->in ? ctx->in_show : ctx->out_show;
}

// Any failure but a stop ends a bad-sector walk: by the side's kind.
int walk_fail(const dd_ctx *ctx, const bd_dev *dev) {
    return side_class(ctx, dev) == URL_PROTO_FILE ? DD_RES_FAILED : DD_RES_UNREADABLE;
}

// The repeated 32-byte pattern over a unit of any length.
void fill_pattern(const dd_ctx *ctx, uint8_t *p, int64_t len) {
    constexpr int64_t piece = sizeof(ctx->bad_fill_str) - 1;
    for (int64_t i = 0; i < len; i += piece)
        memcpy(p + i, ctx->bad_fill_str, static_cast<size_t>(std::min(piece, len - i)));
}

// The bad-sector walk: a block whose read failed with a media or device error is read again
// until every sector in it is either read or known to fail; only a sector whose read by itself
// failed (and failed bad_retry_count= more times) is filled (with the pattern of conv=bad_read,
// zeros without it) and counts as bad bytes. A failed read of several sectors marks nothing:
// an intermittent sector, a time-out or a sector that fails only inside longer reads reads
// later. Every cut lies on the device's sector grid, wherever the block starts and whatever its
// length: a piece at the block's edge is the part of a sector the block holds.
//
// Failing reads are what wear a dying disk and what its user waits for (each may take seconds),
// so the walk spends as few as it can and reads good sectors freely, as ddrescue -d does:
// - Where a failed read leaves a failure somewhere in a span (the page of a read through the
//   cache, the whole of a direct read, a cluster), the span is read sector by sector: each of
//   its failing reads is one of a sector that fails by itself.
// - The rest is read a cluster (64 KiB) at a time; a cluster whose read fails is such a span.
// Every read of the walk reaches the device, past the system's cache where it can
// (bd_pread_direct): a cached read fails a whole page or read-ahead window for one bad sector,
// and no failure kept from an earlier read answers it.
// bad_skip_sectors= asks to fill the N sectors from each failing one on without reading them
// (a failing disk is spared those reads), across the ends of blocks; the console says which
// ranges those were.
struct bad_walk {
    dd_ctx *ctx;
    bd_dev *dev;
    uint8_t *buf;
    int64_t offset;   // the block's offset on the device
    int64_t len;      // the block's length
    int64_t sector;   // the device's sector: the grid of every cut
    int64_t cluster;  // a whole number of sectors
    bool direct;      // reads go through the file driver's path past the cache
};

constexpr int64_t k_walk_cluster = 64 * 1024;

// The first boundary of the grid of step (on the device) after the block offset at, held to
// the block's end.
int64_t walk_cut(const bad_walk &w, int64_t at, int64_t step) {
    return std::min((w.offset + at) / step * step + step - w.offset, w.len);
}

// After each read of a walk: a stop ends it, the progress line shows where it is.
int walk_progress(const bad_walk &w, int64_t at) {
    if (dd_stopped(w.ctx)) return DD_RES_STOPPED;
    dd_poll_report(w.ctx);
    if (!quiet(w.ctx)) dd_print_progress(w.ctx, w.ctx->count, w.offset + at, -1);
    return 0;
}

// A failed read of the walk: 0 when it is a media or device error (the piece holds a bad
// spot), else the result that ends the walk, its reason printed (a device that is gone ends the
// run as a failed set-up does).
int walk_error(const bad_walk &w, int64_t at, int64_t n) {
    if (dd_side_stopped(w.ctx, w.dev)) return DD_RES_STOPPED;
    const int32_t e = bd_last_errno(w.dev);
    const dd_result r = dd_read_err_result(e);
    if (r == DD_RES_OK) return 0;
    dd_warn("read [%s] offset=%lld bs=%lld error: %s\n", side_show(w.ctx, w.dev),
            static_cast<long long>(w.offset + at), static_cast<long long>(n),
            bd_last_errstr(w.dev));
    return r == DD_RES_FAILED ? DD_RES_FAILED : walk_fail(w.ctx, w.dev);
}

int64_t walk_read(const bad_walk &w, int64_t at, int64_t n) {
    const auto len = static_cast<size_t>(n);
    return w.direct ? bd_pread_direct(w.dev, w.buf + at, len, w.offset + at)
                    : bd_pread(w.dev, w.buf + at, len, w.offset + at);
}

// Says the run of sectors a skip filled, when it holds more than the sector that failed.
void skip_say(dd_ctx *ctx) {
    if (ctx->skip_said_len > std::max(ctx->in_sector_size, 512))
        dd_warn(
            "skip [%s] offset=%lld len=%lld: filled without reading its sectors one by one "
            "(bad_skip_sectors=%d)\n",
            ctx->in_show, static_cast<long long>(ctx->skip_said_at),
            static_cast<long long>(ctx->skip_said_len), ctx->bad_skip_sectors);
    ctx->skip_said_len = 0;
}

// [at, at + n) could not be read (or is skipped): filled (zeros where the input ended before
// it, as a source that shrank since its size was taken), counted, on the record.
void walk_fill(const bad_walk &w, int64_t at, int64_t n, bool ended) {
    if (ended)
        memset(w.buf + at, 0, static_cast<size_t>(n));
    else
        fill_pattern(w.ctx, w.buf + at, n);
    dd_ctx *ctx = w.ctx;
    ctx->bad_bytes += n;
    // A comparison's second side is read at the same place of the run as the input.
    dd_fill_note(
        ctx, w.dev == ctx->in ? w.offset + at : w.offset + at - ctx->out_offset + ctx->in_offset,
        n);
}

// Bytes from the block offset at that a skip asked for fills (bad_skip_sectors=): filled now.
int64_t walk_skip(const bad_walk &w, int64_t at) {
    dd_ctx *ctx = w.ctx;
    if (w.dev != ctx->in || ctx->skip_end <= w.offset + at) return 0;
    const int64_t n = std::min(ctx->skip_end - w.offset, w.len) - at;
    walk_fill(w, at, n, false);
    if (ctx->skip_said_at + ctx->skip_said_len != w.offset + at) skip_say(ctx);
    if (ctx->skip_said_len == 0) ctx->skip_said_at = w.offset + at;
    ctx->skip_said_len += n;
    if (w.offset + at + n >= ctx->skip_end) skip_say(ctx);
    return n;
}

// The sector piece [at, end) failed by itself: it is read again up to bad_retry_count times.
// 1 when a retry read it whole, 0 when it still fails, else the result that ends the walk.
int walk_retry(const bad_walk &w, int64_t at, int64_t end) {
    for (int32_t i = 0; i < w.ctx->bad_retry_count; ++i) {
        ++w.ctx->bad_retries;
        const int64_t r = walk_read(w, at, end - at);
        if (r >= end - at) return 1;
        if (r < 0) {
            const int e = walk_error(w, at, end - at);
            if (e != 0) return e;
        }
        const int p = walk_progress(w, at);
        if (p != 0) return p;
    }
    return 0;
}

// The sector piece [at, end) is bad: filled, and under bad_skip_sectors= the sectors after it
// up to the skip's end are filled next without a read.
void walk_bad(const bad_walk &w, int64_t at, int64_t end) {
    walk_fill(w, at, end - at, false);
    dd_ctx *ctx = w.ctx;
    if (w.dev != ctx->in || ctx->bad_skip_sectors <= 1) return;
    const int64_t first = (w.offset + at) / w.sector * w.sector;
    skip_say(ctx);
    ctx->skip_said_at = w.offset + at;
    ctx->skip_said_len = end - at;
    ctx->skip_end = std::max(ctx->skip_end, first + w.sector * ctx->bad_skip_sectors);
}

// Walks the block; suspect: the block offset up to which a failure is known to lie somewhere
// (read sector by sector), 0 where none is.
int walk_block(const bad_walk &w, int64_t suspect) {
    int64_t at = 0;
    while (at < w.len) {
        const int64_t skipped = walk_skip(w, at);
        if (skipped > 0) {
            at += skipped;
            continue;
        }
        const bool single = at < suspect;
        const int64_t end = walk_cut(w, at, single ? w.sector : w.cluster);
        const int64_t r = walk_read(w, at, end - at);
        if (r >= end - at) {
            at = end;
        } else if (r == 0) {
            // The input ends before the size it had at its open: it was cut under the run.
            if (w.dev == w.ctx->in && dd_in_shrunk(w.ctx)) return DD_RES_UNREADABLE;
            walk_fill(w, at, w.len - at, true);
            at = w.len;
        } else if (r > 0) {
            // A short count: the failure lies in the rest of the piece.
            at += r;
            suspect = std::max(suspect, end);
        } else if (const int e = walk_error(w, at, end - at); e != 0) {
            return e;
        } else if (!single) {
            suspect = end;
        } else {
            const int k = walk_retry(w, at, end);
            if (k < 0) return k;
            if (k == 0) walk_bad(w, at, end);
            at = end;
        }
        const int p = walk_progress(w, at);
        if (p != 0) return p;
    }
    return 0;
}

// Whether the walk's reads go through the file driver's path past the cache (also where the
// file takes no direct i/o: then through the main descriptor, never a failure kept); says once
// on the console where a local file or disk takes no direct i/o.
bool walk_direct(dd_ctx *ctx, bd_dev *dev, int64_t len) {
    if (bd_dev_drv_type(dev) != BD_DRV_FILE) return false;
    int64_t most = std::max<int64_t>(len, ctx->ibs);
    if (bd_ioctl(dev, BLOCK_DIRECT_OPEN, &most, sizeof(most)) >= 0) return true;
    const uint8_t bit = dev == ctx->in ? 1 : 2;
    if ((ctx->walk_direct_said & bit) == 0 && bd_last_errno(dev) != VERR_NOT_SUPPORTED) {
        ctx->walk_direct_said |= bit;
        dd_warn(
            "read [%s] note: failing blocks are read again through the system's cache (no "
            "direct i/o here: %s), which may fail readable sectors beside a bad one\n",
            side_show(ctx, dev), bd_last_errstr(dev));
    }
    return true;
}

// The walk of len bytes at offset into buf; failed: the block's read failed there (else only a
// skip in force brought it here).
int dd_bad_walk(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset, bool failed) {
    const int32_t ss = dev == ctx->in ? ctx->in_sector_size : ctx->out_sector_size;
    const int64_t sector = ss > 0 ? ss : 512;
    const bad_walk w{ctx,
                     dev,
                     buf,
                     offset,
                     len,
                     sector,
                     std::max(sector, k_walk_cluster / sector * sector),
                     walk_direct(ctx, dev, len)};
    int64_t suspect = 0;
    if (failed) {
        const int64_t span = bd_failed_span(dev, offset);
        suspect = span > offset ? std::min(span - offset, len) : len;
    }
    return walk_block(w, suspect);
}

}  // namespace

bool dd_side_stopped(const dd_ctx *ctx, const bd_dev *dev) {
    const user_stop_hook &hook = dev == ctx->in ? ctx->in_stop : ctx->out_stop;
    return dd_stopped(ctx) || hook.stop.load() != 0;
}

int64_t dd_read_after(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset,
                      int64_t n, void **packed, const char *what) {
    if (n == 0) {
        if (bd_last_errno(dev) != 0)
            PL_LOG(LOG2_WARN, "dd", "%s rlen=%u ret=0 ioerr=%d error\n", what,
                   static_cast<unsigned>(len), bd_last_errno(dev));
        return 0;
    }
    if (n > len) {
        PL_LOG(LOG2_ERR, "dd", "%s req_len=%d ret=%d ret>reqlen\n", what, static_cast<int>(len),
               static_cast<int>(n));
        return DD_RES_FAILED;
    }
    if (n > 0) return n;
    if (dd_side_stopped(ctx, dev)) return DD_RES_STOPPED;
    const int32_t e = bd_last_errno(dev);
    dd_warn("read [%s] offset=%li bs=%d error: %s\n", side_show(ctx, dev),
            static_cast<long>(offset), static_cast<int>(len), bd_last_errstr(dev));
    if (dd_has(ctx, DD_CONV_NOERROR)) return dd_read_err_final(side_class(ctx, dev), e);
    const dd_result s = dd_stream_read_fail(ctx, dev, e);
    if (s != DD_RES_OK) return s;
    const int r = dd_read_err_result(e);
    if (r != 0) return r;
    const int w = dd_bad_walk(ctx, dev, buf, len, offset, true);
    if (w != 0) return w;
    if (packed != nullptr) *packed = nullptr;
    return len;
}

int64_t dd_walking_read(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset) {
    if (dev == ctx->in && ctx->skip_end > offset) {
        const int w = dd_bad_walk(ctx, dev, buf, len, offset, false);
        return w != 0 ? int64_t{w} : len;
    }
    const int64_t n = bd_pread(dev, buf, static_cast<size_t>(len), offset);
    return dd_read_after(ctx, dev, buf, len, offset, n, nullptr, "bd_pread");
}

void dd_skip_say(dd_ctx *ctx) {
    skip_say(ctx);
}

// A block the stream cipher failed on is never written as it was read.
int64_t dd_crypt_fail(const dd_ctx *ctx, int64_t offset, int64_t n) {
    dd_warn("cipher [%s] offset=%li len=%li error: the block cannot be %s\n", ctx->in_show,
            static_cast<long>(offset), static_cast<long>(n),
            ctx->crypt_enc ? "enciphered" : "deciphered");
    return DD_RES_FAILED;
}

int64_t dd_crypt_block(dd_ctx *ctx, uint8_t *buf, int64_t n, int64_t offset) {
    if (n <= 0 || ctx->cipher == nullptr) return n;
    if (dd_crypt_buf(ctx, offset, buf, static_cast<uint64_t>(n)) != 0)
        return dd_crypt_fail(ctx, offset, n);
    return n;
}

bool dd_side_stat(const dd_ctx *ctx, bd_dev *dev, struct os_stat *st) {
    const bool in = dev == ctx->in;
    if (dev == nullptr || bd_dev_drv_type(dev) != BD_DRV_FILE ||
        (in ? ctx->in_url_class : ctx->out_url_class) != URL_PROTO_FILE)
        return false;
    char path[STR_URL_BUF_SIZE];
    return url_get_path(in ? ctx->in_path : ctx->out_path, path, sizeof(path)) == 0 &&
           os_stat(path, st) == 0;
}

bool dd_sync_reads_rest(const dd_ctx *ctx, int64_t n, int64_t len) {
    return n > 0 && n < len &&
           (dd_has(ctx, DD_CONV_SYNC) || ctx->whole_blocks || ctx->count_opt >= 0) &&
           !dd_has(ctx, DD_CONV_NOERROR) && ctx->in_size > 0;
}

int64_t dd_sync_rest(dd_ctx *ctx, int64_t n, int64_t len, int64_t offset) {
    if (!dd_sync_reads_rest(ctx, n, len)) return n;
    // Under conv=sync the padding goes over what the rest reads, and under count= alone the
    // next read takes those bytes again; an output of whole blocks takes them as data.
    const bool appends = ctx->whole_blocks && !dd_has(ctx, DD_CONV_SYNC);
    while (n < len) {
        uint8_t *rest = ctx->in_buf + n;
        const int64_t want = len - n;
        const int64_t r = bd_pread(ctx->in, rest, static_cast<size_t>(want), offset + n);
        if (r > 0 && r <= want && appends) {
            const int64_t c = dd_crypt_block(ctx, rest, r, offset + n);
            if (c < 0) return c;
            n += c;
            continue;
        }
        // What the rest read (or a failure a fill would not cover, which the next read meets
        // again) leaves the short block as it was.
        if (r >= 0 || dd_stopped(ctx) || dd_read_err_result(bd_last_errno(ctx->in)) != 0) return n;
        const int64_t f =
            dd_read_after(ctx, ctx->in, rest, want, offset + n, r, nullptr, "bd_pread");
        if (f <= 0) return f;
        const int64_t c = dd_crypt_block(ctx, rest, f, offset + n);
        return c < 0 ? c : n + c;
    }
    return n;
}

bool dd_one_read(const dd_ctx *ctx) {
    const int64_t left = dd_records_left(ctx);
    return (left >= 0 && left <= 1) ||
           (ctx->in_end >= 0 && ctx->in_end - ctx->in_offset <= ctx->step);
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {

// Feeds the part of a written piece the digests do not have yet (a rewound output rewrites
// bytes they took before): a large one on the digest thread, to be waited for after the write.
void digest_post(dd_ctx *ctx, const uint8_t *buf, int64_t len, bool *posted) {
    *posted = false;
    if (!dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1)) return;
    const int64_t skip = std::clamp<int64_t>(ctx->digests.off - ctx->out_offset, 0, len);
    if (skip == len) return;
    const uint8_t *p = buf + skip;
    const size_t n = static_cast<size_t>(len - skip);
    ctx->digests.off = ctx->out_offset + len;
    if (ctx->digest != nullptr && len >= k_digest_thread_min) {
        ctx->digest->data = p;
        ctx->digest->size = n;
        dd_helper_post(ctx->digest);
        *posted = true;
        return;
    }
    digest_feed(ctx, p, n);
}

// The reasons the file driver gives for a short write after which the output takes nothing.
bool dd_short_for_good(int32_t eno) {
    return eno == VERR_BROKEN_PIPE || eno == VERR_DISK_FULL || eno == VERR_FILE_TOO_BIG;
}

void dd_write_error(const dd_ctx *ctx, int64_t len) {
    dd_warn("writing '%s' offset=%li len=%d error: %s\n", ctx->out_show,
            static_cast<long>(ctx->out_offset), static_cast<int>(len), bd_last_errstr(ctx->out));
}

// A run of len bytes of which n went out: the bytes of its whole blocks that went out. The
// digests go back to what they had before the run and take those blocks alone.
int64_t dd_run_cut(dd_ctx *ctx, const uint8_t *buf, int64_t n, int64_t len,
                   const dd_digests &before) {
    if (n >= len) return len;
    const int64_t whole = std::max<int64_t>(n, 0) / ctx->obs * ctx->obs;
    ctx->digests = before;
    bool posted = false;
    digest_post(ctx, buf, whole, &posted);
    if (posted) dd_helper_wait(ctx->digest);
    return whole;
}

}  // namespace

void dd_count_out(dd_ctx *ctx, int64_t len) {
    ctx->out_offset += len;
    ctx->rout_whole += len / ctx->obs;
    if (len % ctx->obs != 0) ++ctx->rout_part;
    ctx->bytes_done += len;
}

namespace {

void count_records_in(dd_ctx *ctx, int64_t len) {
    ctx->rin_whole += len / ctx->ibs;
    if (len % ctx->ibs != 0) ++ctx->rin_part;
}

}  // namespace

void dd_count_in(dd_ctx *ctx, int64_t len) {
    ctx->in_offset += len;
    ctx->bytes_in += len;
    count_records_in(ctx, len);
}

int64_t dd_write_copy(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed,
                      int64_t offset) {
    // Only a run of whole blocks read ahead is longer than an output block.
    const bool run = len > ctx->obs;
    std::optional<dd_digests> before;
    if (run) before = ctx->digests;
    bool posted = false;
    digest_post(ctx, buf, len, &posted);
    const int64_t n = bd_pwritez(ctx->out, buf, static_cast<size_t>(len), packed, offset);
    if (posted) dd_helper_wait(ctx->digest);
    if (n == len) return len;
    if (run) return dd_run_cut(ctx, buf, n, len, *before);
    if (n < 0) {
        if (dd_side_stopped(ctx, ctx->out)) return DD_RES_STOPPED;  // as for a read
        dd_write_error(ctx, len);
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    // A write cut short for good (a reader that closed its pipe, a full disk, a file size
    // limit) is a failed write: what went out before counts as written, and the run ends at
    // once, as no retry gets past it.
    const int32_t e = bd_last_errno(ctx->out);
    if (n < len && dd_short_for_good(e)) {
        dd_count_out(ctx, n);
        dd_write_error(ctx, len - n);
        return dd_out_full_errno(e) ? DD_RES_WRITE_FAILED : DD_RES_FAILED;
    }
    dd_warn("writing '%s' offset=%li len=%d rlen=%d len!=rlen error\n", ctx->out_show,
            static_cast<long>(ctx->out_offset), static_cast<int>(len), static_cast<int>(n));
    return DD_RES_WRITE_FAILED;
}

dd_result dd_write_synced(dd_ctx *ctx) {
    if (!dd_has(ctx, DD_CONV_FSYNC) || bd_sync(ctx->out) == 0) return DD_RES_OK;
    dd_warn("sync [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
    return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
}

int64_t dd_write_at(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed,
                    int64_t offset) {
    const int64_t n = ctx->ops->write(ctx, buf, len, packed, offset);
    if (n < len) return n;
    const dd_result s = dd_write_synced(ctx);
    return s != DD_RES_OK ? int64_t{s} : len;
}

int64_t dd_write_block(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *packed) {
    // A mode that writes nothing only counts.
    if (ctx->ops->write != nullptr) {
        const int64_t n = dd_write_at(ctx, buf, len, packed, ctx->out_offset);
        if (n < 0) return n;
        if (n < len) {
            dd_count_out(ctx, n);
            return n;
        }
    }
    dd_count_out(ctx, len);
    return len;
}

namespace {

// Whether the output is a null device, where a write costs nothing: the built-in one, or the
// system's own (a standard output sent there, say).
bool dd_out_is_null(const dd_ctx *ctx) {
    if (strcmp(ctx->out_name, "/dev/null") == 0) return true;
    struct os_stat out {};
    struct os_stat null {};
    return dd_side_stat(ctx, ctx->out, &out) && S_ISCHR(out.mode) &&
           os_stat("/dev/null", &null) == 0 && S_ISCHR(null.mode) && out.rdev == null.rdev;
}

// Whether the output takes a run of whole blocks in one write with nothing to tell it from
// block-sized writes: a regular file, a block device or a null device through the file
// driver, without per-write syncs, re-blocking, packing or a cipher of the device. A pipe or
// another character device (a tape's records, a stream whose reader counts what arrived) gets
// the writes a serial copy makes.
bool dd_out_takes_runs(const dd_ctx *ctx) {
    if (dd_has(ctx, DD_F_REBLOCK | DD_CONV_FSYNC) || ctx->pack.pack_on || ctx->out == nullptr ||
        bd_is_enciphered(ctx->out) != 0)
        return false;
    struct os_stat st {};
    if (!dd_side_stat(ctx, ctx->out, &st)) return false;
    return S_ISREG(st.mode) || S_ISBLK(st.mode) || dd_out_is_null(ctx);
}

// One write of the whole blocks read ahead at the input offset, counted as blocks read and
// written one by one: the bytes done; 0 when the next block is no whole one or the write took
// none of them (the block step takes the block then, see dd_mode_ops::write); or a negative
// result.
int64_t dd_copy_run(dd_ctx *ctx) {
    const int64_t left = dd_records_left(ctx);
    const uint8_t *buf = nullptr;
    // A block with bytes on the input's list of filled ones goes by itself, to be put on the
    // record before it is written.
    if (ctx->skip_end > ctx->in_offset) return 0;
    const int64_t most = std::min({left < 0 ? ctx->run_most : std::min(left, ctx->run_most),
                                   dd_listed_fills_clear(ctx) / ctx->ibs});
    const int64_t k = dd_ring_whole(ctx, most, &buf);
    if (k <= 0) return k;
    const int64_t n = dd_write_block(ctx, buf, k * ctx->ibs, nullptr);
    if (n <= 0) return n;
    dd_ring_release(ctx, n / ctx->ibs);
    dd_count_in(ctx, n);
    return n;
}

// conv=swab: swaps each pair of the input's bytes in place at the start of in_buf, pairs
// counted from the input's first byte, as dd does. A pair split by the end of a block waits in
// the context for its second byte, and comes first in the next block (in_buf has room for it).
// Returns the bytes to write now.
int64_t dd_swab_block(dd_ctx *ctx, int64_t len) {
    uint8_t *b = ctx->in_buf;
    if (ctx->swab_byte >= 0) {
        memmove(b + 1, b, static_cast<size_t>(len));
        b[0] = static_cast<uint8_t>(ctx->swab_byte);
        ++len;
    }
    ctx->swab_byte = -1;
    if (len % 2 != 0) ctx->swab_byte = b[--len];
    for (int64_t i = 0; i < len; i += 2) std::swap(b[i], b[i + 1]);
    return len;
}

// A copy's block of n bytes read into in_buf, written: padding, swab, re-blocking, writes.
dd_result dd_put_block(dd_ctx *ctx, int64_t n, const void *packed) {
    int64_t len = n;
    if (n < ctx->ibs && dd_has(ctx, DD_CONV_SYNC)) {
        // The padding is written, never counted as data read.
        memset(ctx->in_buf + n, 0, static_cast<size_t>(ctx->ibs - n));
        len = ctx->ibs;
    }
    if (dd_has(ctx, DD_CONV_SWAB)) len = dd_swab_block(ctx, len);
    if (!dd_has(ctx, DD_F_REBLOCK)) {
        const int64_t w = dd_write_block(ctx, ctx->in_buf, len, packed);
        return w < 0 ? static_cast<dd_result>(w) : DD_RES_OK;
    }
    // Re-blocking writes whole pieces straight from the input buffer and keeps only the rest in
    // the output buffer, after the last write of the block: the bytes waiting there from
    // earlier blocks stay intact until then, so a failed write can go back to the block's start.
    const uint8_t *p = ctx->in_buf;
    int64_t left = len;
    const int64_t obs = ctx->obs;
    if (ctx->out_pending > 0) {
        const int64_t take = std::min(left, obs - ctx->out_pending);
        memcpy(ctx->out_buf + ctx->out_pending, p, static_cast<size_t>(take));
        p += take;
        left -= take;
        if (ctx->out_pending + take < obs) {
            ctx->out_pending += take;
            return DD_RES_OK;
        }
        const int64_t w = dd_write_block(ctx, ctx->out_buf, obs, nullptr);
        if (w < 0) return static_cast<dd_result>(w);
        ctx->out_pending = 0;
    }
    for (; left >= obs; p += obs, left -= obs) {
        const int64_t w = dd_write_block(ctx, p, obs, nullptr);
        if (w < 0) return static_cast<dd_result>(w);
    }
    if (left > 0) {
        memcpy(ctx->out_buf, p, static_cast<size_t>(left));
        ctx->out_pending = left;
    }
    return DD_RES_OK;
}

// An input of unknown size (a pipe) that ended at or before the skip: as for a file whose
// size shows it at set-up, there is nothing to copy (or hash, or count).
bool dd_skipped_past_end(const dd_ctx *ctx) {
    if (!ctx->ops->reads_in || ctx->in_end >= 0 || ctx->in_start == 0 || ctx->bytes_in != 0 ||
        ctx->in_offset != ctx->in_start)
        return false;
    dd_warn("file [%s] skip=%lld size=%lld error: no data to copy\n", ctx->in_show,
            static_cast<long long>(ctx->skip), static_cast<long long>(ctx->in_size));
    return true;
}

}  // namespace

// ---- Which reader serves a copy's blocks -----------------------------------------------------
//
// A copy reads each block in its turn, where a serial loop would read it, unless a reader reads
// it ahead. Which one serves an attempt is decided once, at the start of its loop
// (dd_copy_loop_begin), and dd_copy_read takes each block from it. Whoever reads, every
// decision and message about a block stays on the worker, in the order of the serial loop.
//
// - The packer's reader (pack_ahead.cpp) serves a copy of plain blocks into a JTZ image that
//   packs them (ibs its block length, no cipher). Packing costs far more than reading, so a
//   reader thread reads the next blocks in turn and a pool packs them with the image's own
//   method while the worker writes; the image gets the records a one-thread copy writes.
// - The ring and its reader thread (read_ahead.cpp) serve any other copy from an input with a
//   size (a file, a disk, an image, a remote file) that takes more than one read: the reader
//   reads the next blocks while the worker writes, so the waits of the two sides overlap.
//   Whole blocks read ahead go out in runs of one write where the output cannot tell
//   (dd_out_takes_runs).
// - The worker's own ring (read_ahead.cpp) serves the same copy into a null device. Writes
//   there cost nothing, so a reader thread would have nothing to overlap and would only add its
//   wake-ups; the worker reads a run of small blocks with one read of its own whenever it has
//   none left, which pays only where one read takes many blocks (a regular file of known size).
// - Without them the worker reads in turn (dd_read_in_turn): a stream (bytes read ahead of a
//   failure or a stop would be lost), packed transfer (the image's blocks move as they are), a
//   copy of one read, or a reader that cannot be had (no memory, no thread).
//
// The two-sided modes read both sides at once on the run's pool (diff.cpp). Only diff_mode=bin
// reads ahead: it compares every byte, so while the worker compares one unit of the two sides
// the pool reads the next unit into a second pair of buffers (diff_bytes). The modes that
// compare digests read only the blocks whose digests differ.

namespace {

// Whether a copy may pass over the input's holes: every byte of them goes out as the zero it
// is, and nothing needs the bytes themselves: no digest of the data, no cipher of the copy's
// own, blocks of one size (a hole's whole blocks are whole output blocks), no packed transfer.
// The devices say at the first hole whether they can (bd_hole_end, bd_pwrite_zeros).
bool dd_may_pass_holes(const dd_ctx *ctx) {
    return ctx->in != nullptr && ctx->out != nullptr && !ctx->pack.pack_on &&
           ctx->cipher == nullptr && !dd_reblocks(ctx) &&
           !dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1 | DD_F_REBLOCK) &&
           ctx->in_size_type != BLOCK_SIZE_UNLIMITED;
}

}  // namespace

void dd_copy_loop_begin(dd_ctx *ctx) {
    ctx->holes = dd_may_pass_holes(ctx) ? 1 : 0;
    const bool packs_ahead = dd_pack_ahead_begin(ctx);
    // A copy in place reads each block after the writes before it, as dd does: a block read
    // ahead could be one that a later write of the copy changes first.
    const bool can_read_ahead = !packs_ahead && !ctx->pack.pack_on && ctx->in != nullptr &&
                                ctx->in_size_type != BLOCK_SIZE_UNLIMITED && !dd_one_read(ctx) &&
                                !ctx->in_place;
    const bool reads_ahead = can_read_ahead && dd_ring_begin(ctx, dd_out_is_null(ctx));
    ctx->run_most = reads_ahead && dd_out_takes_runs(ctx) ? dd_ring_run_max(ctx) : 0;
    // Large writes feed the running digests on a thread of their own while they go out.
    if (ctx->digest == nullptr && dd_has(ctx, DD_STATUS_MD5 | DD_STATUS_SHA1) &&
        std::max<int64_t>(ctx->ibs, ctx->run_most * ctx->ibs) >= k_digest_thread_min &&
        !dd_one_read(ctx))
        ctx->digest = dd_helper_new("dd_digest", digest_job, ctx);
}

namespace {

// The copy's block of len bytes at the input offset, from the attempt's reader. A block a
// skip of bad_skip_sectors= reaches is the worker's: its skipped sectors are never read.
int64_t dd_copy_read(dd_ctx *ctx, int64_t len, void **packed) {
    if (ctx->skip_end > ctx->in_offset) {
        dd_ring_pause(ctx);
        dd_pack_ahead_pause(ctx);
        const int64_t n = dd_walking_read(ctx, ctx->in, ctx->in_buf, len, ctx->in_offset);
        return dd_crypt_block(ctx, ctx->in_buf, n, ctx->in_offset);
    }
    if (packed != nullptr && dd_pack_ahead_on(ctx)) return dd_pack_ahead_read(ctx, len, packed);
    if (packed == nullptr && dd_ring_on(ctx)) return dd_ring_read(ctx, len);
    return dd_read_in_turn(ctx, len, packed);
}

}  // namespace

void dd_copy_loop_end(dd_ctx *ctx) {
    dd_ring_end(ctx);
    dd_pack_ahead_end(ctx);
}

// ---- Result mappings -------------------------------------------------------------------------

dd_result dd_read_err_result(int32_t eno) {
    if (eno == VERR_DEV_NO_SUCH_DEVICE || eno == VERR_FILE_NOT_FOUND) return DD_RES_FAILED;
    if (eno == VERR_IO_CRC || eno == VERR_DEV_IO_ERROR) return DD_RES_OK;
    return DD_RES_UNREADABLE;
}

dd_result dd_read_err_final(int32_t url_class, int32_t eno) {
    if (url_class == URL_PROTO_FILE || eno == VERR_NOT_IMPLEMENTED ||
        eno == VERR_DEV_NO_SUCH_DEVICE || eno == VERR_FILE_NOT_FOUND)
        return DD_RES_FAILED;
    return DD_RES_UNREADABLE;
}

dd_result dd_stream_read_fail(const dd_ctx *ctx, const bd_dev *dev, int32_t eno) {
    const bd_dev_info &info = dev == ctx->in ? ctx->in_info : ctx->out_info;
    if ((info.type & OS_FILE_TYPE_F_STREAM) == 0) return DD_RES_OK;
    // A walk would read on past the failure and fill bytes the stream never gave (a terminal
    // fails every read after it: without end), and a retry would take what follows the
    // failure (a reset connection's end) for the rest of the input.
    dd_warn("read [%s] note: a stream cannot be read again: the run ends at its error\n",
            side_show(ctx, dev));
    return dd_read_err_final(side_class(ctx, dev), eno);
}

bool dd_out_full_errno(int32_t eno) {
    return eno == VERR_DISK_FULL || eno == VERR_FILE_TOO_BIG;
}

dd_result dd_write_err_result(int32_t url_class, int32_t eno) {
    if (dd_out_full_errno(eno)) return DD_RES_WRITE_FAILED;
    if (url_class == URL_PROTO_FILE || eno == VERR_NOT_IMPLEMENTED || eno == VERR_NO_MEMORY ||
        eno == VERR_DEV_NO_SUCH_DEVICE || eno == VERR_FILE_NOT_FOUND)
        return DD_RES_FAILED;
    return DD_RES_WRITE_FAILED;
}

dd_result dd_job_err_result(int32_t eno) {
    if (eno == VERR_EOF) return DD_RES_NO_DATA;
    if (eno == VERR_DEV_NO_SUCH_DEVICE || eno == VERR_FILE_NOT_FOUND || eno == VERR_IO_CRC ||
        eno == VERR_DEV_IO_ERROR)
        return DD_RES_FAILED;
    return DD_RES_UNREADABLE;
}

dd_result dd_out_room_check(dd_ctx *ctx) {
    if (ctx->out == nullptr || ctx->out_size_type != BLOCK_SIZE_FIXED ||
        ctx->out_offset < ctx->out_size || dd_records_left(ctx) == 0)
        return DD_RES_OK;
    const bool sized = ctx->in_size > 0 && ctx->in_size_type != BLOCK_SIZE_UNLIMITED;
    if (sized && ctx->in_offset >= ctx->in_size) return DD_RES_OK;
    // The block that finds no room is read and counts in, as dd reads and counts it before its
    // write fails; an input without a size (a pipe, a character device) shows by it whether it
    // holds more at all. After a block cut at the output's end one byte tells, counting nothing.
    const bool whole = ctx->rin_part == 0;
    int64_t n = 0;
    if (!sized) {
        n = dd_preadz_imp(ctx, ctx->in, ctx->in_buf, whole ? ctx->ibs : 1, ctx->in_offset, nullptr);
        if (n <= 0) return static_cast<dd_result>(n);
    } else if (whole) {
        // Its size says the input holds more than the output takes, whether the block reads
        // or not: a read that fails here is neither reported nor walked.
        const int64_t len = std::min<int64_t>(ctx->ibs, ctx->in_size - ctx->in_offset);
        n = bd_pread(ctx->in, ctx->in_buf, static_cast<size_t>(len), ctx->in_offset);
    }
    if (n > 0 && whole) dd_count_in(ctx, n);
    dd_warn("writing [%s] offset=%lld error: No space left on device\n", ctx->out_show,
            static_cast<long long>(ctx->out_offset));
    ctx->out_full = 1;
    return DD_RES_WRITE_FAILED;
}

bool dd_remote_drv(int32_t drv_type) {
    return drv_type == BD_DRV_CURL || drv_type == BD_DRV_JTSD;
}

bool dd_passing_failure(int32_t drv_type, int32_t eno) {
    if (!dd_remote_drv(drv_type)) return false;
    switch (eno) {
        case VERR_TIMEOUT:
        case VERR_TRY_AGAIN:
        case VERR_NET_IO_ERROR:
        case VERR_NET_CONNECTION_RESET:
        case VERR_NET_CONNECTION_ABORTED:
        case VERR_NET_CONNECTION_RESET_BY_PEER:
        case VERR_NET_NOT_CONNECTED:
        case VERR_NET_SHUTDOWN:
        case VERR_BROKEN_PIPE:
            return true;
        default:
            return false;
    }
}

// ---- Steps -----------------------------------------------------------------------------------

int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset,
                      void **packed) {
    // A packed block comes back only when its record fits what the read may fill: the whole
    // buffer of twice the block. Its data is never more than len.
    const int64_t n = packed != nullptr
                          ? bd_preadz(dev, buf, static_cast<size_t>(len) * 2, packed, offset)
                          : bd_pread(dev, buf, static_cast<size_t>(len), offset);
    return dd_read_after(ctx, dev, buf, len, offset, n, packed,
                         packed != nullptr ? "bd_preadz" : "bd_pread");
}

int64_t dd_read_block(dd_ctx *ctx, void **packed) {
    const int64_t len = dd_read_len(ctx, ctx->in_offset);
    if (len == 0) return 0;
    return ctx->ops->read(ctx, len, packed);
}

int64_t dd_read_end(dd_ctx *ctx, int64_t n) {
    if (n != 0) return n;
    // The data ended before the size the input had at its open: a file cut under the run.
    if (ctx->in_end >= 0 && ctx->in_offset < ctx->in_end && dd_in_shrunk(ctx))
        return DD_RES_UNREADABLE;
    return dd_skipped_past_end(ctx) ? int64_t{DD_RES_NO_DATA} : n;
}

int64_t dd_read_in_turn(dd_ctx *ctx, int64_t len, void **packed) {
    const int64_t n = dd_preadz_imp(ctx, ctx->in, ctx->in_buf, len, ctx->in_offset, packed);
    return dd_sync_rest(ctx, dd_crypt_block(ctx, ctx->in_buf, n, ctx->in_offset), len,
                        ctx->in_offset);
}

int64_t dd_block_step(dd_ctx *ctx) {
    const int64_t n = dd_read_block(ctx, nullptr);
    if (n <= 0) return dd_read_end(ctx, n);
    dd_listed_fills_note(ctx, n);
    const int64_t w = dd_write_block(ctx, nullptr, n, nullptr);
    // A block read counts in whether or not its write goes out, as dd counts it; a retry
    // takes the counters back to the last block boundary.
    dd_count_in(ctx, n);
    return w < 0 ? w : n;
}

namespace {

// The whole blocks of a hole of the input at its offset (within count= and the input's end), to
// an output that takes zeros without their bytes: nothing is read or written for them, and a
// reader thread that read ahead into the hole starts again after it. The bytes moved, 0 where
// none are (data at the offset, or a side that cannot: the copy then reads and writes every
// block), or the result that ends the run as a failed write would.
int64_t dd_copy_hole(dd_ctx *ctx) {
    const int64_t end = bd_hole_end(ctx->in, ctx->in_offset);
    if (end < 0) {
        ctx->holes = 0;
        return 0;
    }
    int64_t room = dd_count_room(ctx, ctx->in_offset);
    if (ctx->in_end >= 0) room = std::min(room, ctx->in_end - ctx->in_offset);
    const int64_t len = std::min(end - ctx->in_offset, room) / ctx->ibs * ctx->ibs;
    if (len <= 0) return 0;
    const int64_t n = bd_pwrite_zeros(ctx->out, len, ctx->out_offset);
    if (n < 0 && bd_last_errno(ctx->out) == VERR_NOT_SUPPORTED) {
        ctx->holes = 0;
        return 0;
    }
    // An output full at its size took the part before its end, as a write does.
    if (n > 0) {
        dd_count_out(ctx, n);
        dd_count_in(ctx, n);
    }
    if (n == len) return len;
    if (dd_side_stopped(ctx, ctx->out)) return DD_RES_STOPPED;
    dd_write_error(ctx, len - std::max<int64_t>(n, 0));
    return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
}

}  // namespace

int64_t dd_copy_step(dd_ctx *ctx) {
    if (ctx->holes) {
        const int64_t h = dd_copy_hole(ctx);
        if (h != 0) return h;
    }
    if (ctx->run_most > 0) {
        const int64_t r = dd_copy_run(ctx);
        if (r != 0) return r;
    }
    const int64_t len = dd_read_len(ctx, ctx->in_offset);
    void *packed = nullptr;
    const bool packs = ctx->pack.pack_on || dd_pack_ahead_on(ctx);
    const int64_t n = len == 0 ? 0 : dd_copy_read(ctx, len, packs ? &packed : nullptr);
    if (n <= 0) return dd_read_end(ctx, n);
    dd_listed_fills_note(ctx, n);
    const dd_result r = dd_put_block(ctx, n, packed);
    dd_count_in(ctx, n);
    return r < 0 ? int64_t{r} : n;
}

bool dd_reblocks(const dd_ctx *ctx) {
    return ctx->obs != ctx->ibs || dd_has(ctx, DD_CONV_SWAB);
}

size_t dd_in_buf_size(const dd_ctx *ctx) {
    return static_cast<size_t>(ctx->ibs) + (dd_has(ctx, DD_CONV_SWAB) ? 1 : 0);
}

dd_result dd_flush_pending(dd_ctx *ctx) {
    if (ctx->out == nullptr) return DD_RES_OK;
    // An odd last byte of a swab copy has no partner: it ends the output as it came. The
    // output buffer has room, as a block's rest left there is always shorter than obs.
    if (ctx->swab_byte >= 0) {
        ctx->out_buf[ctx->out_pending++] = static_cast<uint8_t>(ctx->swab_byte);
        ctx->swab_byte = -1;
    }
    if (ctx->out_pending <= 0) return DD_RES_OK;
    const int64_t w = dd_write_block(ctx, ctx->out_buf, ctx->out_pending, nullptr);
    if (w < 0) return static_cast<dd_result>(w);
    ctx->out_pending = 0;
    return DD_RES_OK;
}

dd_result dd_cool_down(dd_ctx *ctx) {
    if (os_get_mono_ms() - ctx->work_start_ms < static_cast<uint64_t>(ctx->cool_work_ms))
        return DD_RES_OK;
    int64_t left = ctx->cool_rest_ms / 1000;
    while (left > 0) {
        for (int i = 0; i < 30 && left > 0; ++i, --left) {
            for (int slice = 0; slice < 10; ++slice) {
                if (dd_stopped(ctx)) return DD_RES_STOPPED;
                dd_poll_report(ctx);
                os_sleep_ms(100);
            }
            if (!quiet(ctx)) dd_print_progress(ctx, ctx->count, -1, static_cast<int32_t>(left));
        }
        if (left == 0) break;
        // A remote connection idle through a long rest would be dropped by its server.
        for (bd_dev *dev : {ctx->in, ctx->out}) {
            if (dev != nullptr && side_class(ctx, dev) == URL_PROTO_JTP && bd_fsize(dev) < 0)
                return DD_RES_UNREADABLE;
        }
    }
    ctx->work_start_ms = os_get_mono_ms();
    return DD_RES_OK;
}

void dd_fill_note(dd_ctx *ctx, int64_t in_off, int64_t len) {
    if (len <= 0) return;
    // The block's bytes follow what waits in the output buffer.
    const int64_t at = ctx->out_offset + ctx->out_pending + (in_off - ctx->in_offset);
    // Fills come in order, each after the last; only a comparison's second side may fill bytes
    // the first one filled, or ones before them: those join the ranges they touch.
    int64_t i = ctx->fill_count;
    while (i > 0 && ctx->fills[i - 1].offset > at) --i;
    if (i > 0 && ctx->fills[i - 1].offset + ctx->fills[i - 1].length >= at) {
        bd_fill_range &prev = ctx->fills[i - 1];
        prev.length = std::max(prev.offset + prev.length, at + len) - prev.offset;
    } else {
        if (ctx->fill_count == ctx->fill_cap) {
            const int64_t cap = ctx->fill_cap == 0 ? 64 : ctx->fill_cap * 2;
            void *p = os_realloc(ctx->fills, static_cast<size_t>(cap) * sizeof(bd_fill_range));
            if (p == nullptr) {
                if (ctx->fill_lost++ == 0)
                    dd_warn(
                        "filled [%s] offset=%lld len=%lld: no memory to keep it on the record\n",
                        ctx->out_show, static_cast<long long>(at), static_cast<long long>(len));
                return;
            }
            ctx->fills = static_cast<bd_fill_range *>(p);
            ctx->fill_cap = cap;
        }
        std::copy_backward(ctx->fills + i, ctx->fills + ctx->fill_count,
                           ctx->fills + ctx->fill_count + 1);
        ctx->fills[i] = bd_fill_range{at, len};
        ++ctx->fill_count;
        ++i;
    }
    // The range that took the fill may now reach the ones after it.
    bd_fill_range &r = ctx->fills[i - 1];
    int64_t next = i;
    while (next < ctx->fill_count && ctx->fills[next].offset <= r.offset + r.length) {
        r.length =
            std::max(r.offset + r.length, ctx->fills[next].offset + ctx->fills[next].length) -
            r.offset;
        ++next;
    }
    std::copy(ctx->fills + next, ctx->fills + ctx->fill_count, ctx->fills + i);
    ctx->fill_count -= next - i;
}

void dd_fills_back_to(dd_ctx *ctx, int64_t out_off) {
    while (ctx->fill_count > 0) {
        bd_fill_range &last = ctx->fills[ctx->fill_count - 1];
        if (last.offset + last.length <= out_off) break;
        const int64_t kept = std::max<int64_t>(out_off - last.offset, 0);
        ctx->bad_bytes -= last.length - kept;
        last.length = kept;
        if (kept > 0) break;
        --ctx->fill_count;
    }
}

dd_result dd_fills_to_out(dd_ctx *ctx) {
    for (int64_t i = 0; i < ctx->fill_count && ctx->out != nullptr; ++i) {
        bd_fill_range range = ctx->fills[i];
        const int64_t r = bd_ioctl(ctx->out, BLOCK_FILLED_RANGE, &range, sizeof(range));
        if (r >= 0) continue;
        if (r == VERR_NOT_SUPPORTED || bd_last_errno(ctx->out) == VERR_NOT_SUPPORTED)
            return DD_RES_OK;
        // An image that cannot say where its data were filled would pass them for the disk's.
        dd_warn("filled [%s] offset=%lld len=%lld error: %s\n", ctx->out_show,
                static_cast<long long>(range.offset), static_cast<long long>(range.length),
                bd_last_errstr(ctx->out));
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    return DD_RES_OK;
}

void dd_mark_take(dd_ctx *ctx) {
    dd_mark &m = ctx->mark;
    m.in_offset = ctx->in_offset;
    m.out_offset = ctx->out_offset;
    m.out_pending = ctx->out_pending;
    m.bytes_in = ctx->bytes_in;
    m.bytes_done = ctx->bytes_done;
    m.bad_bytes = ctx->bad_bytes;
    m.rin_whole = ctx->rin_whole;
    m.rin_part = ctx->rin_part;
    m.rout_whole = ctx->rout_whole;
    m.rout_part = ctx->rout_part;
    m.swab_byte = ctx->swab_byte;
    m.digests = ctx->digests;
    m.fill_count = ctx->fill_count;
    m.fill_last_len = ctx->fill_count > 0 ? ctx->fills[ctx->fill_count - 1].length : 0;
}

void dd_mark_restore(dd_ctx *ctx) {
    // An attempt that failed before its set-up ended took no mark, and moved nothing either.
    if (!ctx->setup_done) return;
    const dd_mark &m = ctx->mark;
    ctx->in_offset = m.in_offset;
    ctx->out_offset = m.out_offset;
    ctx->out_pending = m.out_pending;
    ctx->bytes_in = m.bytes_in;
    ctx->bytes_done = m.bytes_done;
    ctx->bad_bytes = m.bad_bytes;
    ctx->rin_whole = m.rin_whole;
    ctx->rin_part = m.rin_part;
    ctx->rout_whole = m.rout_whole;
    ctx->rout_part = m.rout_part;
    ctx->swab_byte = m.swab_byte;
    ctx->digests = m.digests;
    // The fills of the block a retry reads again are made again.
    ctx->fill_count = m.fill_count;
    if (m.fill_count > 0) ctx->fills[m.fill_count - 1].length = m.fill_last_len;
}

dd_result dd_copy_loop(dd_ctx *ctx) {
    const dd_mode_ops *ops = ctx->ops;
    int64_t (*const step)(dd_ctx *) = ops->step != nullptr ? ops->step : dd_block_step;
    ctx->work_start_ms = os_get_mono_ms();
    if (ops->loop_begin != nullptr) ops->loop_begin(ctx);
    dd_result ret = DD_RES_OK;
    while (ops->more != nullptr ? ops->more(ctx) : dd_records_left(ctx) != 0) {
        if (dd_stopped(ctx)) {
            ret = DD_RES_STOPPED;
            break;
        }
        dd_poll_report(ctx);
        const int64_t n = step(ctx);
        if (n <= 0) {
            ret = static_cast<dd_result>(n);
            break;
        }
        ret = DD_RES_OK;
        ctx->retry_count = 0;
        dd_mark_take(ctx);
        if (!quiet(ctx)) dd_print_progress(ctx, ctx->count, -1, -1);
        if (ctx->cool_work_ms > 0) {
            ret = dd_cool_down(ctx);
            if (ret < 0) break;
        }
    }
    if (ops->loop_end != nullptr) ops->loop_end(ctx);
    dd_skip_say(ctx);
    return ret;
}

void dd_loop_helpers_exit(dd_ctx *ctx) {
    dd_ring_free(ctx);
    dd_helper_free(ctx->digest);
    ctx->digest = nullptr;
    dd_pack_ahead_free(ctx);
}
