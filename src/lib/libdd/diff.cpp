// The two-sided modes, their records and their entries: diff by block digests (diff_mode=hash,
// byte and bs), diff by bytes (diff_mode=bin) and sync (sync_mode). Both sides of a step work at
// once on the run's pool; steps with known lengths compare the per-block digest lists the
// devices compute where the data lie, and only differing blocks are read (and, in sync,
// written). Sides of unknown length (streams, empty files), ranges whose digests could not be
// had and devices that share no per-block digest are compared byte by byte instead: a step is
// never taken as equal without having been compared.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_size_fmt.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// What a pool task does with its side.
enum class task_kind { hash, read, chain_read };

// One side's task of a step; the worker reads its result only after the pool is idle.
struct side_task {
    dd_ctx *ctx;
    bd_dev *dev;
    task_kind kind;
    int side;  // 0 input, 1 output
    int64_t offset;
    int64_t len;
    uint8_t *buf;
    char *state;
    size_t state_size;
    int64_t res;  // bytes read, 0, or negative
    int32_t eno;  // the device's error number of a failure
};

// The per-block digest bits: those with lists of block digests to compare.
constexpr uint32_t k_block_bits = [] {
    uint32_t bits = 0;
    for (const dd_digest &d : k_dd_digests)
        if (d.per_block) bits |= d.bit;
    return bits;
}();
// Which per-block digest two devices agree on when none was asked: the fastest first.
constexpr uint32_t k_agree_order[] = {HASH_MODE_PXXH3, HASH_MODE_PSHA256, HASH_MODE_PSHA1,
                                      HASH_MODE_PMD5,  HASH_MODE_PSHA512, HASH_MODE_PSM3};

// The job's state text a hashing step hands back (the argument's field keeps a little more).
constexpr size_t k_state_size = 8192;
static_assert(sizeof(bd_hash_init_arg::state) >= k_state_size);

// Waits for the pool: this long before the wait is reported as overdue.
constexpr uint64_t k_pool_overdue_ms = 120000;
// The longest sleep of a wait for the pool, which its idle event ends as soon as both tasks are
// done: a report asked for meanwhile waits no longer than this.
constexpr int64_t k_pool_wake_ms = 200;

// A chained pass answers 0, the result that dd_chain_error set on a failing side, or -1.
dd_result chain_result(int r) {
    return static_cast<dd_result>(r);
}

}  // namespace

struct dd_diff_ctx {
    int32_t unit;       // 2 by byte, 4 by block (diff only: sync rewrites bytes)
    int32_t max_count;  // differences recorded at most
    uint8_t by_bytes;   // no per-block digest on both sides: compare bytes
    uint8_t chain_ready;
    uint8_t ended;  // the step met the end of the data
    // A chained pass failed on a read of a failing disk: the step is compared by its bytes,
    // whose reads fill what cannot be read.
    uint8_t chain_media;
    file_chain_ctx chain;
    int32_t bs_count;
    int64_t unit_size;  // the operand's ibs: plain reads, writes and byte comparisons
    uint8_t *in_buf;
    uint8_t *out_buf;
    uint8_t *in_buf2;  // diff_mode=bin: the pair the next unit is read into while one compares
    uint8_t *out_buf2;
    struct {
        bool pending;  // both sides' reads of the next unit are queued
        int cur;       // the pair (0: in_buf/out_buf, 1: the second) the next unit is in
        int64_t in_off, out_off, len;
    } ahead;
    char *list_in;  // per-block digest lists of a step
    char *list_out;
    size_t list_size;
    uint8_t *block_differs;  // bs_count flags of a step
    int64_t sync_bytes;
    mem_diff *rec;
    uint32_t user_bits;  // hash_mode as given (0: agree on one)
    bd_hash_init_arg in_arg;
    bd_hash_init_arg out_arg;
    side_task tasks[2];
};

namespace {

dd_diff_ctx *diff_of(const dd_ctx *ctx) {
    return dd_mode_state<dd_diff_ctx>(ctx);
}

// ---- The pool --------------------------------------------------------------------------------

int read_full(bd_dev *dev, uint8_t *buf, int64_t len, int64_t offset) {
    int64_t got = 0;
    while (got < len) {
        const int64_t n = bd_pread(dev, buf + got, static_cast<size_t>(len - got), offset + got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return static_cast<int>(std::min<int64_t>(got, INT_MAX));
}

int run_task(void *arg) {
    auto *t = static_cast<side_task *>(arg);
    dd_diff_ctx *d = diff_of(t->ctx);
    t->eno = 0;
    switch (t->kind) {
        case task_kind::hash:
            t->res = bd_hash_cal(t->dev, t->offset, t->len, t->state, t->state_size, nullptr);
            break;
        case task_kind::read:
            t->res = read_full(t->dev, t->buf, t->len, t->offset);
            break;
        case task_kind::chain_read: {
            int64_t total = 0;
            t->res = t->side == 0 ? file_chain_pread(t->dev, &d->chain,
                                                     static_cast<uint64_t>(t->offset), &total)
                                  : file_chain_pread2(t->dev, &d->chain,
                                                      static_cast<uint64_t>(t->offset), &total);
            break;
        }
    }
    if (t->res < 0) t->eno = bd_last_errno(t->dev);
    return 0;
}

// Waits until both tasks are done. A stop or an overdue wait never returns while a task still
// uses a device: the devices close after the step, so the wait goes on (the stop hooks end
// the drivers' waits) and only then answers DD_RES_STOPPED.
dd_result pool_wait(dd_ctx *ctx) {
    const uint64_t start = os_get_mono_ms();
    bool told = false;
    while (thread_pool_wait_idle(ctx->pool, k_pool_wake_ms) != 0) {
        if (!told && os_get_mono_ms() - start >= k_pool_overdue_ms) {
            PL_LOG(LOG2_ERR, "dd", "thread_pool_wait_idle timeout\n");
            told = true;
        }
        dd_poll_report(ctx);
    }
    return dd_stopped(ctx) ? DD_RES_STOPPED : DD_RES_OK;
}

// Sets up both sides' tasks of kind over their ranges, reading into in_buf and out_buf, and
// queues them; with inline_input the input side is left for the caller to run. 0, or -1 when a
// task cannot be queued (finish_pair then waits for what was queued).
int queue_pair(dd_ctx *ctx, task_kind kind, int64_t in_off, int64_t out_off, int64_t len,
               uint8_t *in_buf, uint8_t *out_buf, bool inline_input) {
    dd_diff_ctx *d = diff_of(ctx);
    for (int side = 0; side < 2; ++side) {
        side_task &t = d->tasks[side];
        bd_hash_init_arg &arg = side == 0 ? d->in_arg : d->out_arg;
        t = side_task{};
        t.ctx = ctx;
        t.dev = side == 0 ? ctx->in : ctx->out;
        t.kind = kind;
        t.side = side;
        t.offset = side == 0 ? in_off : out_off;
        t.len = len;
        t.buf = side == 0 ? in_buf : out_buf;
        t.state = arg.state;
        t.state_size = k_state_size;
    }
    for (side_task &task : d->tasks) {
        if (inline_input && &task == &d->tasks[0]) continue;
        if (thead_ctx_create(ctx->pool, run_task, &task) != 0) return -1;
    }
    return 0;
}

// Waits for the queued tasks: DD_RES_FAILED when queueing failed (queued), else pool_wait's.
dd_result finish_pair(dd_ctx *ctx, int queued) {
    const dd_result w = pool_wait(ctx);
    if (queued != 0) {
        dd_warn("thead_ctx_create error\n");
        return DD_RES_FAILED;
    }
    return w;
}

// Both sides' tasks of kind over their ranges, reading into in_buf and out_buf (the first
// pair of buffers unless given); DD_RES_FAILED when a task cannot be queued (the other one is
// waited for first).
dd_result run_pair(dd_ctx *ctx, task_kind kind, int64_t in_off, int64_t out_off, int64_t len,
                   uint8_t *in_buf = nullptr, uint8_t *out_buf = nullptr) {
    dd_diff_ctx *d = diff_of(ctx);
    // A plain read of a unit is short: the calling thread reads the input side itself while a
    // worker reads the output side, one hand-off per unit instead of two. Digest tasks run
    // longer and both go to the pool, so the caller keeps polling the report meanwhile.
    const bool inline_input = kind == task_kind::read;
    const int q = queue_pair(ctx, kind, in_off, out_off, len, in_buf ? in_buf : d->in_buf,
                             out_buf ? out_buf : d->out_buf, inline_input);
    if (inline_input && q == 0) run_task(&d->tasks[0]);
    return finish_pair(ctx, q);
}

const char *side_show(const dd_ctx *ctx, int side) {
    return side == 0 ? ctx->in_show : ctx->out_show;
}

// A side's failed read: printed, and the run's result for it.
dd_result read_failed(dd_ctx *ctx, int side, int64_t offset, int64_t len) {
    bd_dev *dev = side == 0 ? ctx->in : ctx->out;
    if (dd_side_stopped(ctx, dev)) return DD_RES_STOPPED;
    const int32_t eno = bd_last_errno(dev);
    dd_warn("pread [%s] offset=%li bs=%d error: %s\n", side_show(ctx, side),
            static_cast<long>(offset), static_cast<int>(len), bd_last_errstr(dev));
    return dd_read_err_final(side == 0 ? ctx->in_url_class : ctx->out_url_class, eno);
}

// A side's read of a unit into buf failed (its task's eno): a media error is read again on the
// worker as a copy reads it, its unreadable sectors filled and named (the tasks are done, so
// the side's device is the worker's), and the task's count is the unit's. A sync does not read
// an output sector again: the unit it could not read is written anew. Any other failure, and
// any under conv=noerror, ends the run as read_failed says.
dd_result read_again(dd_ctx *ctx, int side, uint8_t *buf, int64_t len, int64_t offset) {
    side_task &t = diff_of(ctx)->tasks[side];
    if (dd_has(ctx, DD_CONV_NOERROR) || dd_read_err_result(t.eno) != DD_RES_OK)
        return read_failed(ctx, side, offset, len);
    if (side == 1 && ctx->ops->out == DD_OUT_UPDATE) {
        t.res = 0;
        return DD_RES_OK;
    }
    int64_t got = 0;
    while (got < len) {
        const int64_t n = dd_walking_read(ctx, side == 0 ? ctx->in : ctx->out, buf + got, len - got,
                                          offset + got);
        if (n < 0) return static_cast<dd_result>(n);
        if (n == 0) break;
        got += n;
    }
    t.res = got;
    return DD_RES_OK;
}

// ---- Byte comparison and plain copies ---------------------------------------------------------

// Records the differences of one pair of buffers at input offset off: in block unit per mbs
// piece, so the offsets are those of the digest blocks.
int record_pair(dd_ctx *ctx, int64_t off, const uint8_t *a, const uint8_t *b, int64_t n) {
    dd_diff_ctx *d = diff_of(ctx);
    const int64_t piece = d->unit == 4 ? ctx->mbs : n;
    for (int64_t at = 0; at < n; at += piece) {
        const int64_t len = std::min(piece, n - at);
        const int r = mem_diff_add(d->rec, static_cast<uint64_t>(off + at), a + at,
                                   static_cast<size_t>(len), b + at, static_cast<size_t>(len));
        if (r == MDIFF_RET_NO_MEMORY) {
            dd_warn("diff offset=%lld error: out of memory\n", static_cast<long long>(off + at));
            return -1;
        }
    }
    return 0;
}

void sync_progress(dd_ctx *ctx) {
    dd_poll_report(ctx);
    if (!dd_has(ctx, DD_STATUS_NONE)) dd_print_progress(ctx, ctx->count, -1, -1);
}

// Sync's write entry: len bytes of buf at offset, in place.
int64_t dd_sync_write(dd_ctx *ctx, const uint8_t *buf, int64_t len, const void *, int64_t offset) {
    const int64_t n = bd_pwrite(ctx->out, buf, static_cast<size_t>(len), offset);
    if (n == len) return len;
    if (dd_side_stopped(ctx, ctx->out)) return DD_RES_STOPPED;
    const int32_t eno = n < 0 ? bd_last_errno(ctx->out) : 0;
    dd_warn("pwrite [%s] offset=%li bs=%d error: %s\n", ctx->out_show, static_cast<long>(offset),
            static_cast<int>(len), n < 0 ? bd_last_errstr(ctx->out) : "short write");
    return dd_write_err_result(ctx->out_url_class, eno);
}

// A sync's write through the engine's one write path (conv=fsync included), counted as synced.
dd_result write_out(dd_ctx *ctx, const uint8_t *buf, int64_t len, int64_t offset) {
    const int64_t n = dd_write_at(ctx, buf, len, nullptr, offset);
    if (n < 0) return static_cast<dd_result>(n);
    diff_of(ctx)->sync_bytes += len;
    return DD_RES_OK;
}

// Copies [in_off, in_off + len) of the input over the output at out_off, in units. What the
// output lacks (a sync's tail) needs no comparison.
dd_result dd_copy_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len) {
    dd_diff_ctx *d = diff_of(ctx);
    for (int64_t at = 0; at < len; at += d->unit_size) {
        if (dd_stopped(ctx)) return DD_RES_STOPPED;
        const int64_t n = std::min(d->unit_size, len - at);
        d->tasks[0].res = read_full(ctx->in, d->in_buf, n, in_off + at);
        if (d->tasks[0].res < 0) {
            d->tasks[0].eno = bd_last_errno(ctx->in);
            const dd_result r = read_again(ctx, 0, d->in_buf, n, in_off + at);
            if (r != DD_RES_OK) return r;
        }
        const int64_t got = d->tasks[0].res;
        if (got < n && dd_side_stopped(ctx, ctx->in)) return DD_RES_STOPPED;
        if (got < n) {
            dd_warn("pread [%s] offset=%li bs=%d error: the data ended after %d bytes\n",
                    ctx->in_show, static_cast<long>(in_off + at), static_cast<int>(n),
                    static_cast<int>(got));
            return DD_RES_FAILED;
        }
        const dd_result r = write_out(ctx, d->in_buf, n, out_off + at);
        if (r != DD_RES_OK) return r;
        sync_progress(ctx);
    }
    return DD_RES_OK;
}

// Waits for the unit read ahead, if any, and forgets it.
void drop_ahead(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    if (!d->ahead.pending) return;
    d->ahead.pending = false;
    pool_wait(ctx);
}

// The byte comparison of a diff, unit by unit. With a second pair of buffers (bin mode), while
// the calling thread compares one unit the pool reads the next one (of this step or of the
// next) into the other pair. A unit's errors are taken before the next is asked for; a read
// ahead that the next step does not ask for is waited for and dropped, and so is one left
// when the loop ends (dd_diff_loop_end). As dd_bytes_range.
dd_result diff_bytes(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len, int64_t *done) {
    dd_diff_ctx *d = diff_of(ctx);
    uint8_t *const bufs[2][2] = {{d->in_buf, d->out_buf}, {d->in_buf2, d->out_buf2}};
    *done = 0;
    for (;;) {
        const int64_t want = std::min(d->unit_size, len - *done);
        if (want <= 0) return DD_RES_OK;
        const int64_t at_in = in_off + *done;
        const int64_t at_out = out_off + *done;
        dd_result r = DD_RES_OK;
        if (d->ahead.pending && d->ahead.in_off == at_in && d->ahead.out_off == at_out &&
            d->ahead.len == want) {
            d->ahead.pending = false;
            r = pool_wait(ctx);
        } else {
            drop_ahead(ctx);
            r = run_pair(ctx, task_kind::read, at_in, at_out, want, bufs[d->ahead.cur][0],
                         bufs[d->ahead.cur][1]);
        }
        if (r != 0) return r;
        for (int side = 0; side < 2; ++side) {
            if (d->tasks[side].res >= 0) continue;
            r = read_again(ctx, side, bufs[d->ahead.cur][side], want, side ? at_out : at_in);
            if (r != DD_RES_OK) return r;
        }
        const int64_t nin = d->tasks[0].res;
        const int64_t nout = d->tasks[1].res;
        const int64_t n = std::min(nin, nout);
        if (nin != nout) mem_diff_set_ret(d->rec, MDIFF_RET_LENGTH);
        // The next unit: the rest of this step, else the next step's first (as diff_sync
        // will ask for it, up to the known size).
        int64_t next = 0;
        if (d->in_buf2 != nullptr && n == want && !dd_stopped(ctx)) {
            if (*done + n < len)
                next = std::min(d->unit_size, len - *done - n);
            else if (ctx->in_size > at_in + n)
                next = std::min<int64_t>(dd_read_len(ctx, at_in + n), ctx->in_size - (at_in + n));
        }
        const int cur = d->ahead.cur;
        if (next > 0) {
            uint8_t *const *pair = bufs[cur ^ 1];
            if (queue_pair(ctx, task_kind::read, at_in + n, at_out + n, next, pair[0], pair[1],
                           false) == 0) {
                d->ahead = {true, cur ^ 1, at_in + n, at_out + n, next};
            } else {
                // Not read ahead after all: the unit is read when it is asked for.
                pool_wait(ctx);
            }
        }
        const int c = n > 0 ? record_pair(ctx, at_in, bufs[cur][0], bufs[cur][1], n) : 0;
        if (c != 0) {
            drop_ahead(ctx);
            return DD_RES_FAILED;
        }
        *done += n;
        if (n < want) return DD_RES_OK;
        if (dd_stopped(ctx)) return DD_RES_STOPPED;
    }
}

// Compares (diff) or brings up to date (sync) the two sides unit by unit from the given
// offsets, up to len bytes or the end of the data. *done gets the bytes of the input gone
// through (diff: of both sides).
dd_result dd_bytes_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len, int64_t *done) {
    if (ctx->ops->out == DD_OUT_COMPARE) return diff_bytes(ctx, in_off, out_off, len, done);
    dd_diff_ctx *d = diff_of(ctx);
    *done = 0;
    for (;;) {
        const int64_t want = std::min(d->unit_size, len - *done);
        if (want <= 0) return DD_RES_OK;
        const int64_t at_in = in_off + *done;
        const int64_t at_out = out_off + *done;
        dd_result r = run_pair(ctx, task_kind::read, at_in, at_out, want);
        if (r != DD_RES_OK) return r;
        for (int side = 0; side < 2; ++side) {
            if (d->tasks[side].res >= 0) continue;
            r = read_again(ctx, side, side ? d->out_buf : d->in_buf, want, side ? at_out : at_in);
            if (r != DD_RES_OK) return r;
        }
        const int64_t nin = d->tasks[0].res;
        const int64_t nout = d->tasks[1].res;
        if (nin > 0 &&
            (nout < nin || memcmp(d->in_buf, d->out_buf, static_cast<size_t>(nin)) != 0)) {
            r = write_out(ctx, d->in_buf, nin, at_out);
            if (r != DD_RES_OK) return r;
        }
        *done += nin;
        if (nin < want) return DD_RES_OK;
        if (dd_stopped(ctx)) return DD_RES_STOPPED;
        sync_progress(ctx);
    }
}

// The data ended within the step: the loop ends after it.
void end_of_data(dd_ctx *ctx) {
    diff_of(ctx)->ended = 1;
}

// The byte path over a step of known length: a side that ends early is a shorter side for a
// diff and a failure for a sync, which cannot bring the output up to date.
dd_result dd_bytes_known(dd_ctx *ctx, int64_t len, int64_t *done) {
    const dd_result r = dd_bytes_range(ctx, ctx->in_offset, ctx->out_offset, len, done);
    if (r != DD_RES_OK || *done == len) return r;
    if (ctx->ops->out == DD_OUT_UPDATE) {
        dd_warn("pread [%s] offset=%li error: the data ended early\n", ctx->in_show,
                static_cast<long>(ctx->in_offset + *done));
        return DD_RES_FAILED;
    }
    mem_diff_set_ret(diff_of(ctx)->rec, MDIFF_RET_LENGTH);
    end_of_data(ctx);
    return DD_RES_OK;
}

// ---- Digest lists ----------------------------------------------------------------------------

// Bytes of a list of bits' per-block digests of bs_count blocks: a line a digest, its name
// (in lower case, as long as in the report) and the digests in hex between '|'.
size_t list_size_for(uint32_t bits, int32_t bs_count) {
    size_t size = 1;
    for (const dd_digest &d : k_dd_digests) {
        if (d.per_block && (bits & d.bit))
            size += strlen(d.name) + 2 +
                    static_cast<size_t>(bs_count) * (2 * file_hash_digest_size(d.bit) + 1);
    }
    return size;
}

// The next item of a list line: [p, end of item); items end at '|', lines at '\n' or '\0'.
const char *item_end(const char *p) {
    while (*p != '\0' && *p != '|' && *p != '\n') ++p;
    return p;
}

int fetch_lists(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    int r = 0;
    if (bd_hash_bs_get(ctx->in, d->list_in, d->list_size) != 0) {
        PL_LOG(LOG2_WARN, "dd", "bd_hash_bs_get [%s] error: %s\n", ctx->in_show,
               bd_last_errstr(ctx->in));
        r = -1;
    }
    if (bd_hash_bs_get(ctx->out, d->list_out, d->list_size) != 0) {
        PL_LOG(LOG2_WARN, "dd", "bd_hash_bs_get [%s] error: %s\n", ctx->out_show,
               bd_last_errstr(ctx->out));
        r = -1;
    }
    return r;
}

// ---- Chained I/O -----------------------------------------------------------------------------

int64_t chain_read(void *dev, void *buf, size_t len, int64_t offset) {
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, offset);
}

int64_t chain_write(void *dev, const void *buf, size_t len, int64_t offset) {
    return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, offset);
}

int dd_chain_progress(file_chain_ctx *chain, int side) {
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    // Passes of a diff run on two pool threads at once: only sync's passes, on the worker,
    // draw the progress line.
    if (ctx->ops->out == DD_OUT_UPDATE && side == 0) sync_progress(ctx);
    return dd_stopped(ctx) ? DD_RES_STOPPED : DD_RES_OK;
}

void dd_chain_error(file_chain_ctx *chain, int side) {
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    file_chain_buf *s = chain->sides[side];
    auto *dev = static_cast<bd_dev *>(s->dev);
    const bool input = dev == ctx->in;
    // A pass that a stop cut short fails by it, silently.
    if (dd_side_stopped(ctx, dev)) {
        s->error_code = DD_RES_STOPPED;
        return;
    }
    const int32_t eno = bd_last_errno(dev);
    const bool read = input || ctx->ops->out == DD_OUT_COMPARE;
    if (read && !dd_has(ctx, DD_CONV_NOERROR) && dd_read_err_result(eno) == DD_RES_OK) {
        diff_of(ctx)->chain_media = 1;
        s->error_code = DD_RES_UNREADABLE;
        return;
    }
    dd_warn("%s [%s] offset=%li error: %s\n", s->err_op, input ? ctx->in_show : ctx->out_show,
            static_cast<long>(s->err_offset), bd_last_errstr(dev));
    s->error_code = input ? dd_read_err_final(ctx->in_url_class, eno)
                          : dd_write_err_result(ctx->out_url_class, eno);
}

int chain_setup(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    if (d->chain_ready) file_chain_exit(&d->chain);
    d->chain_ready = 0;
    file_chain_ctx &c = d->chain;
    c = file_chain_ctx{};
    // A diff reads the differing ranges of both sides, a sync reads the input's and writes them.
    const bool two = ctx->ops->out == DD_OUT_COMPARE;
    c.two_sides = two ? 1 : 0;
    const int in_can = bd_can_chain(ctx->in);
    const int out_can = bd_can_chain(ctx->out);
    c.chained_read = two ? (in_can && out_can) : in_can;
    c.chained_write = two ? 0 : out_can;
    c.pread = chain_read;
    c.pwrite = chain_write;
    c.cpread = bd_chain_pread;
    c.cpwrite = bd_chain_pwrite;
    c.progress = dd_chain_progress;
    c.error = dd_chain_error;
    c.user = ctx;
    c.buffer_size = static_cast<uint64_t>(d->unit_size);
    if (file_chain_init(&c) != 0) {
        dd_warn("file_chain_init error\n");
        return -1;
    }
    d->chain_ready = 1;
    return 0;
}

// The differing blocks of a step of length len: recorded (diff by block), compared byte by
// byte (diff by byte) or rewritten from the input (sync). *done as dd_bytes_range's where the
// step goes by its bytes after all.
dd_result dd_diff_or_sync(dd_ctx *ctx, int64_t len, int64_t *done) {
    dd_diff_ctx *d = diff_of(ctx);
    const int64_t mbs = ctx->mbs;
    const int64_t blocks = (len + mbs - 1) / mbs;
    const bool by_block = d->unit == 4;
    bool any = false;
    if (!by_block && file_chain_reset(&d->chain) != 0) return DD_RES_FAILED;
    dd_result ret = DD_RES_OK;
    for (int64_t i = 0; i < blocks && ret == 0; ++i) {
        if (!d->block_differs[i]) continue;
        if (dd_stopped(ctx)) {
            ret = DD_RES_STOPPED;
            break;
        }
        const int64_t off = i * mbs;
        const int64_t n = std::min(mbs, len - off);
        any = true;
        if (by_block) {
            if (mem_diff_add_bs(d->rec, static_cast<uint64_t>(ctx->in_offset + off),
                                static_cast<size_t>(n)) == MDIFF_RET_NO_MEMORY) {
                dd_warn("diff offset=%lld error: out of memory\n",
                        static_cast<long long>(ctx->in_offset + off));
                ret = DD_RES_FAILED;
            }
        } else if (file_chain_add_range(&d->chain, off, n) != 0) {
            ret = DD_RES_FAILED;
        }
    }
    if (by_block || ret != 0 || !any) {
        if (!by_block) file_chain_clear_items(&d->chain);
        return ret;
    }
    if (file_chain_add_range(&d->chain, 0, 0) != 0) ret = DD_RES_FAILED;
    if (ret == 0 && ctx->ops->out == DD_OUT_COMPARE) {
        ret = run_pair(ctx, task_kind::chain_read, ctx->in_offset, ctx->out_offset, len);
        // A pass that a stop ended read only part of its ranges.
        if (ret == 0 && dd_stopped(ctx)) ret = DD_RES_STOPPED;
        for (int side = 0; side < 2 && ret == 0; ++side)
            if (d->tasks[side].res != 0) ret = chain_result(static_cast<int>(d->tasks[side].res));
        // Sides read short (a side shrank) leave the recorder's unequal length: no failure.
        if (ret == 0 && file_chain_diff(&d->chain, d->rec) == -1) ret = DD_RES_FAILED;
        if (ret == 0 && mem_diff_get_ret(d->rec) == MDIFF_RET_NO_MEMORY) ret = DD_RES_FAILED;
    } else if (ret == 0) {
        int64_t total = 0;
        ret = chain_result(
            file_chain_pread(ctx->in, &d->chain, static_cast<uint64_t>(ctx->in_offset), &total));
        // A read pass that a stop ended holds only part of its ranges: none is written.
        if (ret == 0 && dd_side_stopped(ctx, ctx->in)) ret = DD_RES_STOPPED;
        if (ret == 0) {
            ret = chain_result(file_chain_pwrite(ctx->out, &d->chain,
                                                 static_cast<uint64_t>(ctx->out_offset), &total));
            d->sync_bytes += total;
            // The pass wrote its ranges with the chain's own calls: conv=fsync follows it.
            if (ret == 0) ret = dd_write_synced(ctx);
        }
    }
    if (ret == 0 && dd_stopped(ctx)) ret = DD_RES_STOPPED;
    file_chain_clear_items(&d->chain);
    if (ret != 0 && d->chain_media && !dd_stopped(ctx)) {
        // Nothing of the pass was written or recorded: its reads stopped first.
        d->chain_media = 0;
        return dd_bytes_known(ctx, len, done);
    }
    d->chain_media = 0;
    return ret;
}

// Starts both hashing jobs afresh (a failed batch leaves a job's lists behind).
dd_result hash_jobs_init(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    for (int side = 0; side < 2; ++side) {
        bd_dev *dev = side == 0 ? ctx->in : ctx->out;
        bd_hash_init_arg &arg = side == 0 ? d->in_arg : d->out_arg;
        arg.state[0] = '\0';
        if (bd_hash_init(dev, &arg) != 0) {
            if (dd_side_stopped(ctx, dev)) return DD_RES_STOPPED;
            dd_warn("bd_hash_init [%s] error: %s\n", side_show(ctx, side), bd_last_errstr(dev));
            return DD_RES_FAILED;
        }
        if (bd_hash_bs_get(dev, d->list_in, d->list_size) != 0)
            dd_warn("bd_hash_bs_get [%s] error: %s\n", side_show(ctx, side), bd_last_errstr(dev));
    }
    return DD_RES_OK;
}

// One digest step over len bytes at both offsets.
dd_result dd_hash_step(dd_ctx *ctx, int64_t len, int64_t *done) {
    dd_diff_ctx *d = diff_of(ctx);
    dd_result r = run_pair(ctx, task_kind::hash, ctx->in_offset, ctx->out_offset, len);
    if (r != DD_RES_OK) return r;
    bool bytes = false;
    for (int side = 0; side < 2; ++side) {
        const side_task &t = d->tasks[side];
        if (t.res == 0) continue;
        if (dd_side_stopped(ctx, t.dev)) return DD_RES_STOPPED;
        const int64_t at = bd_job_failed_at(t.dev);
        dd_warn("bd_hash_cal [%s] offset=%lld error: %s\n", side_show(ctx, side),
                static_cast<long long>(at >= 0 ? at : t.offset), bd_last_errstr(t.dev));
        // Unreadable media: the range is compared by its bytes, whose reads tell what holds.
        if (t.eno != VERR_IO_CRC && t.eno != VERR_DEV_IO_ERROR) return dd_job_err_result(t.eno);
        bytes = true;
    }
    if (bytes) {
        r = hash_jobs_init(ctx);
        return r != DD_RES_OK ? r : dd_bytes_known(ctx, len, done);
    }
    if (fetch_lists(ctx) != 0 ||
        dd_diff_lists_compare(d->list_in, d->list_out, (len + ctx->mbs - 1) / ctx->mbs,
                              d->block_differs) != 0) {
        PL_LOG(LOG2_WARN, "dd", "return hash_item error\n");
        // Without lists the step is compared by its bytes, never taken as equal.
        return dd_bytes_known(ctx, len, done);
    }
    return dd_diff_or_sync(ctx, len, done);
}

// Per-block digest agreement: the bits both jobs use, or by_bytes. 0 or -1.
int agree_hash(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    d->by_bytes = 0;
    uint32_t bits = d->user_bits;
    if ((bits & k_block_bits) == 0) {
        uint64_t in_algo = 0, out_algo = 0;
        if (bd_ioctl(ctx->in, BLOCK_GET_HASH_ALGO, &in_algo, sizeof(in_algo)) < 0) {
            dd_warn("bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", ctx->in_show,
                    bd_last_errstr(ctx->in));
            return -1;
        }
        if (bd_ioctl(ctx->out, BLOCK_GET_HASH_ALGO, &out_algo, sizeof(out_algo)) < 0) {
            dd_warn("bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", ctx->out_show,
                    bd_last_errstr(ctx->out));
            return -1;
        }
        const uint64_t both = in_algo & out_algo;
        uint32_t pick = 0;
        for (uint32_t bit : k_agree_order) {
            if (both & bit) {
                pick = bit;
                break;
            }
        }
        if (pick == 0) {
            PL_LOG(LOG2_INFO, "dd", "real_hash_mode=none: the sides share no block digest\n");
            d->by_bytes = 1;
            return 0;
        }
        if (pick == HASH_MODE_PXXH3 && bits == 0)
            PL_LOG(LOG2_INFO, "dd", "real_hash_mode=xxh3_128\n");
        else
            PL_LOG(LOG2_INFO, "dd", "real_hash_mode=%s\n", file_hash_mode_str(bits | pick));
        bits |= pick;
    }
    d->in_arg.hash_bits = d->out_arg.hash_bits = bits;
    // The two sides already hash at once on the run's pool. XXH3 digests a block faster than a
    // pool hands it over, so each side then keeps its blocks on one digest thread.
    const uint8_t use_pool = bits == HASH_MODE_PXXH3 || dd_has(ctx, DD_CONV_CAL_ONE_TASK) ? 0 : 1;
    d->in_arg.use_pool = d->out_arg.use_pool = use_pool;
    const size_t need = list_size_for(bits, d->bs_count);
    if (need > d->list_size) {
        os_free(d->list_in);
        os_free(d->list_out);
        d->list_in = static_cast<char *>(os_malloc(need));
        d->list_out = static_cast<char *>(os_malloc(need));
        d->list_size = need;
        if (d->list_in == nullptr || d->list_out == nullptr) {
            dd_warn("malloc [%zu] fail\n", need);
            d->list_size = 0;
            return -1;
        }
    }
    return 0;
}

const char *size_text(int64_t n, char *buf, size_t size) {
    return str_size_fmt_buf(static_cast<uint64_t>(n < 0 ? 0 : n), 0, buf, size);
}

}  // namespace

int dd_diff_lists_compare(const char *a, const char *b, int64_t blocks, uint8_t *differs) {
    memset(differs, 0, static_cast<size_t>(blocks));
    int lines = 0;
    while (*a != '\0' || *b != '\0') {
        const char *sa = strchr(a, ' ');
        const char *sb = strchr(b, ' ');
        if (sa == nullptr || sb == nullptr || sa - a != sb - b ||
            memcmp(a, b, static_cast<size_t>(sa - a)) != 0)
            return -1;
        a = sa + 1;
        b = sb + 1;
        int64_t i = 0;
        for (;; ++i) {
            const char *ea = item_end(a);
            const char *eb = item_end(b);
            if (i >= blocks || ea == a || eb == b) return -1;
            if (ea - a != eb - b || memcmp(a, b, static_cast<size_t>(ea - a)) != 0) differs[i] = 1;
            a = ea;
            b = eb;
            if (*a != *b) return -1;
            if (*a != '|') break;
            ++a;
            ++b;
        }
        if (i + 1 != blocks) return -1;
        if (*a == '\n') {
            ++a;
            ++b;
        }
        ++lines;
    }
    return lines > 0 ? 0 : -1;
}

namespace {

dd_result dd_diff_setup(dd_ctx *ctx, const dd_options *opt) {
    // Digests of the whole input would need every block read, which comparing by block digests
    // is there to avoid.
    dd_mode_drop_copy_flags(ctx);
    const bool hashed = ctx->ops->by_digests;
    if (hashed) {
        if (opt->mbs <= 0) {
            PL_LOG(LOG2_ERR, "dd", "hash_bs must > 0\n");
            return DD_RES_FAILED;
        }
        if (opt->ibs % opt->mbs != 0) {
            PL_LOG(LOG2_ERR, "dd", "hash_bs=%d bs/hash_bs Must be a multiple\n", opt->mbs);
            return DD_RES_FAILED;
        }
    }
    dd_diff_ctx *d = diff_of(ctx);
    d->unit = ctx->ops->out == DD_OUT_UPDATE ? 2 : (opt->diff_unit == 4 ? 4 : 2);
    d->max_count = opt->diff_max_count;
    d->bs_count = opt->bs_count > 0 ? opt->bs_count : 1024;
    d->unit_size = ctx->ibs;
    d->user_bits = opt->hash_mode;
    for (bd_hash_init_arg *a : {&d->in_arg, &d->out_arg}) {
        a->block_size = ctx->mbs;
        a->force_local = dd_has(ctx, DD_CONV_CAL_FORCE_LOCAL) ? 1 : 0;
    }
    if (hashed) {
        const int64_t step = int64_t{d->bs_count} * ctx->mbs;
        if (step > INT32_MAX) {
            dd_warn("mbs=%d bs_count=%d error: a step of %lld bytes is above %d\n", ctx->mbs,
                    d->bs_count, static_cast<long long>(step), INT32_MAX);
            return DD_RES_FAILED;
        }
        ctx->step = static_cast<int32_t>(step);
        d->block_differs = static_cast<uint8_t *>(os_malloc0(static_cast<size_t>(d->bs_count)));
        if (d->block_differs == nullptr) return DD_RES_FAILED;
    }
    const size_t page = mem_get_pagesize();
    d->in_buf = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(d->unit_size), page));
    d->out_buf = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(d->unit_size), page));
    // Every byte compared: the next unit is read into a second pair while one is compared.
    if (!hashed) {
        d->in_buf2 =
            static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(d->unit_size), page));
        d->out_buf2 =
            static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(d->unit_size), page));
    }
    if (d->in_buf == nullptr || d->out_buf == nullptr ||
        (!hashed && (d->in_buf2 == nullptr || d->out_buf2 == nullptr))) {
        dd_warn("malloc [%u] fail\n", static_cast<unsigned>(d->unit_size));
        return DD_RES_FAILED;
    }
    if (ctx->ops->out == DD_OUT_COMPARE) {
        d->rec = mem_diff_init(d->unit == 4 ? uint32_t{MDIFF_BS_MODE} : 0u, d->max_count);
        if (d->rec == nullptr) return DD_RES_FAILED;
    }
    thread_pool_param param{0, "dd_thread_pool",
                            static_cast<const os_thread_attr *>(opt->thread_attr)};
    ctx->pool = thread_pool_init(&param);
    if (ctx->pool == nullptr) {
        PL_LOG(LOG2_ERR, "dd", "thread_pool_init failed\n");
        return DD_RES_FAILED;
    }
    return DD_RES_OK;
}

const char *hash_modes_text(const dd_diff_ctx *d) {
    return d->user_bits != 0 ? file_hash_mode_str(d->user_bits) : "auto";
}

void dd_sync_tell(dd_ctx *ctx) {
    const dd_diff_ctx *d = diff_of(ctx);
    dd_tell(ctx, "sync_hash_mode=[%s]\n", hash_modes_text(d));
    dd_tell(ctx, "sync_hash_bs_count=[%d]\n", d->bs_count);
    dd_tell(ctx, "sync_hash_bs=[%d]\n", ctx->mbs);
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] out=[%s] sync_mode\n", ctx->in_show,
           ctx->out_show);
}

void dd_diff_tell(dd_ctx *ctx) {
    const dd_diff_ctx *d = diff_of(ctx);
    if (ctx->ops->way_auto) dd_tell(ctx, "diff_mode=[auto]\n");
    const bool hashed = ctx->ops->by_digests;
    if (hashed) {
        dd_tell(ctx, "diff_real_mode=[hash]\n");
        dd_tell(ctx, "diff_hash_mode=[%s]\n", hash_modes_text(d));
        dd_tell(ctx, "diff_hash_bs_count=[%d]\n", d->bs_count);
        dd_tell(ctx, "diff_hash_bs=[%d]\n", ctx->mbs);
    } else {
        dd_tell(ctx, "diff_real_mode=[bin]\n");
    }
    dd_tell(ctx, "diff_max=%u\n", static_cast<unsigned>(d->max_count));
    PL_LOG(LOG2_INFO | LOG2_F_BSV_ONLY, "dd", "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n",
           ctx->in_show, ctx->out_show, hashed ? "hash" : "bin",
           static_cast<unsigned>(d->max_count));
}

dd_result dd_diff_open(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    d->ended = 0;
    // (An input that shows no size, an empty file among them, is read to its end as a pipe is.)
    if (ctx->setup_done == 0 && ctx->ops->out == DD_OUT_COMPARE && ctx->in_size > 0 &&
        ctx->in_size_type != BLOCK_SIZE_UNLIMITED && ctx->out_size_type != BLOCK_SIZE_UNLIMITED) {
        // The ranges the operands name are compared, as cmp -n compares them: count= bounds both
        // sides, and bytes past it are none of the comparison. Only the common length is
        // compared; the verdict says the lengths differ.
        int64_t in_left = std::max<int64_t>(ctx->in_size - ctx->in_offset, 0);
        int64_t out_left = std::max<int64_t>(ctx->out_size - ctx->out_offset, 0);
        if (ctx->count_opt >= 0) {
            const int64_t want =
                ctx->count_opt > INT64_MAX / ctx->ibs ? INT64_MAX : ctx->count_opt * ctx->ibs;
            in_left = std::min(in_left, want);
            out_left = std::min(out_left, want);
        }
        if (in_left != out_left) {
            mem_diff_set_ret(d->rec, MDIFF_RET_LENGTH);
            const int64_t common = std::min(in_left, out_left);
            ctx->in_size = ctx->in_offset + common;
            ctx->out_size = ctx->out_offset + common;
        }
    }
    if (!ctx->ops->by_digests) return DD_RES_OK;
    if (agree_hash(ctx) != 0) return DD_RES_FAILED;
    if (d->by_bytes) return DD_RES_OK;
    const bool chained = ctx->ops->out == DD_OUT_UPDATE || d->unit == 2;
    if (chained && chain_setup(ctx) != 0) return DD_RES_FAILED;
    return hash_jobs_init(ctx);
}

// One step of both sides: compares (and in sync rewrites) up to a step's bytes, counts the
// records and sets the count once it meets the end of the data. The bytes it went through (0 only
// at the end), or a negative result.
int64_t diff_sync(dd_ctx *ctx) {
    dd_diff_ctx *d = diff_of(ctx);
    int64_t len = std::min<int64_t>(ctx->step, dd_count_room(ctx, ctx->in_offset));
    int64_t tail = 0;
    const bool known = ctx->count >= 0 && ctx->in_size > 0;
    if (known) {
        const int64_t in_left = std::max<int64_t>(ctx->in_size - ctx->in_offset, 0);
        len = std::min(len, in_left);
        // Sync compares what both sides hold and copies the rest of the input.
        if (ctx->ops->out == DD_OUT_UPDATE) {
            const int64_t out_left = std::max<int64_t>(ctx->out_size - ctx->out_offset, 0);
            const int64_t whole = len;
            len = std::min(whole, out_left);
            tail = whole - len;
        }
    }
    PL_LOG(LOG2_DBG, "dd", "off=%lld len=%d", static_cast<long long>(ctx->in_offset),
           static_cast<int>(len));
    dd_result r = DD_RES_OK;
    int64_t done = len;
    if (!known) {
        r = dd_bytes_range(ctx, ctx->in_offset, ctx->out_offset, len, &done);
        if (r == DD_RES_OK && done < len) end_of_data(ctx);
        // An input without a size (a pipe, an empty file) that ended at or before the skip
        // has nothing to compare or bring over: as a skip past the end of a file of known
        // size, the run ends 7 and the output stays as it was.
        if (r == DD_RES_OK && done == 0) {
            const int64_t end = dd_read_end(ctx, 0);
            if (end < 0) return end;
        }
    } else if (!ctx->ops->by_digests || d->by_bytes || ctx->skip_end > ctx->in_offset) {
        // The sectors a skip of bad_skip_sectors= fills are never read: no digest of them.
        r = dd_bytes_known(ctx, len, &done);
    } else if (len > 0) {
        r = dd_hash_step(ctx, len, &done);
    }
    PL_LOG(LOG2_DBG, "dd", "ret=%d\n", r);
    if (r < 0) return r;
    if (tail > 0) {
        r = dd_copy_range(ctx, ctx->in_offset + done, ctx->out_offset + done, tail);
        if (r < 0) return r;
        done += tail;
    }
    // The records of the step in blocks of ibs and obs, as a copy of its bytes counts them. A
    // step that found the end counts what it went through, if anything, and is the last.
    dd_count_in(ctx, done);
    dd_count_out(ctx, done);
    if (d->ended) ctx->count = ctx->rin_whole + ctx->rin_part;
    return done;
}

// The steps go on until one meets the end of the data (a step of known length that has nothing
// left gives 0, which ends the loop too) or the end of the count= blocks. A step holds any
// number of blocks, whole or not, so its records cannot tell.
bool dd_diff_more(const dd_ctx *ctx) {
    return !diff_of(ctx)->ended && dd_count_room(ctx, ctx->in_offset) > 0;
}

// Waits for a read that a step started for the step after it.
void dd_diff_loop_end(dd_ctx *ctx) {
    if (diff_of(ctx) != nullptr) drop_ahead(ctx);
}

dd_result dd_sync_after_loop(dd_ctx *ctx) {
    // The output ends where the input does, as after rsync --inplace; only a run that count=
    // cut short before the input's end leaves what follows in the output.
    const bool input_ended =
        diff_of(ctx)->ended || (ctx->in_size > 0 && ctx->in_offset >= ctx->in_size);
    if ((ctx->count_opt >= 0 && !input_ended) || ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE)
        return DD_RES_OK;
    const int64_t size = bd_fsize(ctx->out);
    if (size >= 0 && size == ctx->out_offset) return DD_RES_OK;
    if (size < 0 || bd_truncate(ctx->out, ctx->out_offset) != 0) {
        dd_warn("truncate [%s] error: %s\n", ctx->out_show, bd_last_errstr(ctx->out));
        return dd_write_err_result(ctx->out_url_class, bd_last_errno(ctx->out));
    }
    return DD_RES_OK;
}

dd_result dd_sync_report(dd_ctx *ctx, dd_result ret, bool) {
    return dd_stopped(ctx) ? DD_RES_STOPPED : ret;
}

void dd_sync_closing(const dd_ctx *ctx, const char *tail) {
    char sz[32], sz2[32];
    const int64_t synced = diff_of(ctx) != nullptr ? diff_of(ctx)->sync_bytes : 0;
    fprintf(stderr, "Check %lu (%s) Sync %lu (%s) Bytes%s\n",
            static_cast<unsigned long>(ctx->bytes_done), size_text(ctx->bytes_done, sz, sizeof(sz)),
            static_cast<unsigned long>(synced), size_text(synced, sz2, sizeof(sz2)), tail);
}

dd_result dd_diff_report(dd_ctx *ctx, dd_result ret, bool) {
    dd_diff_ctx *d = diff_of(ctx);
    char sz[32];
    if (ret != DD_RES_OK || d == nullptr || d->rec == nullptr)
        return dd_stopped(ctx) ? DD_RES_STOPPED : ret;
    // One verdict whatever order the run met them in (a file's lengths are known at the start,
    // a pipe's at its end): differing bytes in the common length first, as cmp lists them
    // before it says where one side ended, then a differing length.
    const int32_t verdict = mem_diff_get_count(d->rec) > 0 ? MDIFF_RET_DIFF
                            : mem_diff_get_ret(d->rec) == MDIFF_RET_LENGTH ? MDIFF_RET_LENGTH
                                                                           : 0;
    const dd_result outcome = verdict == 0                  ? DD_RES_OK
                              : verdict == MDIFF_RET_LENGTH ? DD_RES_DIFFERENT_SIZE
                                                            : DD_RES_DIFFERENT;
    // The verdict and its offsets are the run's result on standard output: status=none keeps
    // them.
    {
        FILE *out = stdout;
        const char *text = verdict == 0                  ? "diff_same=[YES]\n"
                           : verdict == MDIFF_RET_LENGTH ? "diff_same=[Unequal length]\n"
                                                         : "diff_same=[NO not same!!!]\n";
        os_fprintf_colour(out, OS_COLOUR_INVERSE, "%s", text);
        const int64_t shown = mem_diff_get_record_count(d->rec);
        if (shown > 0) {
            os_fprintf_colour(out, OS_COLOUR_INVERSE, "Offsets:\n");
            lbuf_iter it;
            lbuf_iter_init(mem_diff_get_lbuf(d->rec), &it);
            for (void *p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it)) {
                if (d->unit == 4) {
                    const auto *b = static_cast<const mem_diff_block *>(p);
                    os_fprintf_colour(out, OS_COLOUR_INVERSE, "0x%lx\n",
                                      static_cast<unsigned long>(b->offset));
                } else {
                    const auto *b = static_cast<const mem_diff_byte *>(p);
                    os_fprintf_colour(out, OS_COLOUR_INVERSE, "0x%lx:\t %02x %02x\n",
                                      static_cast<unsigned long>(b->offset), b->a, b->b);
                }
            }
        }
        const int64_t found = mem_diff_get_count(d->rec);
        const bool by_block = d->unit == 4;
        const int64_t compared =
            by_block ? (ctx->bytes_done + ctx->mbs - 1) / ctx->mbs : ctx->bytes_done;
        const double share =
            compared > 0 ? static_cast<double>(found) / static_cast<double>(compared) * 100 : 0;
        os_fprintf_colour(out, OS_COLOUR_INVERSE,
                          "%d Show, %li (%s) difference(s) found, %0.3f%%\n",
                          static_cast<int>(shown), static_cast<long>(found),
                          size_text(by_block ? found * ctx->mbs : found, sz, sizeof(sz)), share);
        fflush(out);
    }
    return dd_stopped(ctx) ? DD_RES_STOPPED : outcome;
}

void append(char *line, size_t size, const char *piece) {
    const size_t used = strlen(line);
    if (used < size) snprintf(line + used, size - used, "%s", piece);
}

void dd_sync_progress(const dd_ctx *ctx, char *line, size_t size) {
    const dd_diff_ctx *d = diff_of(ctx);
    if (d == nullptr) return;
    char sz[32], piece[96];
    snprintf(piece, sizeof(piece), " sync_bytes=%li (%s)", static_cast<long>(d->sync_bytes),
             size_text(d->sync_bytes, sz, sizeof(sz)));
    append(line, size, piece);
}

void dd_diff_progress(const dd_ctx *ctx, char *line, size_t size) {
    const dd_diff_ctx *d = diff_of(ctx);
    if (d == nullptr || d->rec == nullptr) return;
    char sz[32], piece[96];
    const int64_t found = mem_diff_get_count(d->rec);
    snprintf(piece, sizeof(piece), " diff_count=%li (%s)", static_cast<long>(found),
             size_text(d->unit == 4 ? found * ctx->mbs : found, sz, sizeof(sz)));
    append(line, size, piece);
}

void dd_diff_free(dd_ctx *ctx) {
    thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
    dd_diff_ctx *d = diff_of(ctx);
    if (d == nullptr) return;
    if (d->chain_ready) file_chain_exit(&d->chain);
    mem_diff_exit(d->rec);
    os_free_align(d->in_buf);
    os_free_align(d->out_buf);
    os_free_align(d->in_buf2);
    os_free_align(d->out_buf2);
    os_free(d->list_in);
    os_free(d->list_out);
    os_free(d->block_differs);
}

}  // namespace

// ---- The records -----------------------------------------------------------------------------

constexpr dd_mode_ops dd_diff_hash_ops = {
    .operand = "diff_mode",
    .word = "diff_hash",
    .reads_in = 1,
    .out = DD_OUT_COMPARE,
    .by_digests = 1,
    .state_size = sizeof(dd_diff_ctx),
    .setup = dd_diff_setup,
    .tell = dd_diff_tell,
    .attempt = dd_diff_open,
    .more = dd_diff_more,
    .step = diff_sync,
    .loop_end = dd_diff_loop_end,
    .progress = dd_diff_progress,
    .report = dd_diff_report,
    .release = dd_diff_free,
};

constexpr dd_mode_ops dd_diff_auto_ops = [] {
    dd_mode_ops ops = dd_diff_hash_ops;
    ops.way_auto = 1;
    return ops;
}();

constexpr dd_mode_ops dd_diff_bin_ops = {
    .operand = "diff_mode",
    .word = "diff_bin",
    .reads_in = 1,
    .out = DD_OUT_COMPARE,
    .state_size = sizeof(dd_diff_ctx),
    .setup = dd_diff_setup,
    .tell = dd_diff_tell,
    .attempt = dd_diff_open,
    .more = dd_diff_more,
    .step = diff_sync,
    .loop_end = dd_diff_loop_end,
    .report = dd_diff_report,
    .release = dd_diff_free,
};

constexpr dd_mode_ops dd_sync_ops = {
    .operand = "sync_mode",
    .word = "copied",
    .reads_in = 1,
    .out = DD_OUT_UPDATE,
    .by_digests = 1,
    .state_size = sizeof(dd_diff_ctx),
    .setup = dd_diff_setup,
    .tell = dd_sync_tell,
    .attempt = dd_diff_open,
    .more = dd_diff_more,
    .step = diff_sync,
    .write = dd_sync_write,
    .loop_end = dd_diff_loop_end,
    .after_loop = dd_sync_after_loop,
    .progress = dd_sync_progress,
    .report = dd_sync_report,
    .closing = dd_sync_closing,
    .release = dd_diff_free,
};
