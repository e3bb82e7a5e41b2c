// Reading ahead: a copy reads its next blocks on a reader thread into a ring while the worker
// writes the blocks before them. Each read is the one a serial loop would make (same offset,
// same length, a short read followed from where it stopped); only from a regular file of known
// size does one read take a run of whole blocks at once, and a read that comes back short or
// fails there turns that off for the rest of the run, the block it stopped in read again by
// itself. The two threads hand over runs of blocks, not single ones: each side sleeps only when
// the ring is empty or full, and is woken once a batch is there (or free) again, so small
// blocks cost no wake-up each. A copy into the null device has nothing to overlap its reads
// with: there the worker reads a run of small blocks into a ring of its own whenever it has
// none left. Every decision and message stays on the worker: a block whose read failed or gave
// nothing ends the chain of reads and is handled by the loop when its turn comes.
#include <algorithm>
#include <cstring>
#include <new>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_mem.h"

namespace {

// Memory of the ring of small blocks; larger ones get two buffers, as a double buffer would.
constexpr int64_t k_ring_bytes = int64_t{1} << 20;
// Memory of the ring a worker reads into itself: a few reads' worth that stays in the cache.
constexpr int64_t k_own_bytes = int64_t{256} << 10;
// Blocks of the ring at most: blocks below 512 bytes get less memory, not more records.
constexpr int64_t k_ring_slots = 8192;
// Bytes worth a wake-up of the other side.
constexpr int64_t k_batch_bytes = int64_t{256} << 10;
// How long the worker that found the ring empty waits for a whole batch before it takes what
// there is: the blocks of a stream that trickles in are not held back longer.
constexpr int64_t k_batch_wait_ms = 2;

}  // namespace

struct dd_ring_slot {
    uint8_t *buf;   // stride bytes
    int64_t off;    // input offset of the block
    int64_t len;    // bytes the read asked
    int64_t res;    // the read's result
    int32_t crypt;  // the stream cipher's result on the data read
};

// The blocks of one chain of reads are numbered from 0 at the input offset where it began:
// block seq lives in slot seq % nslots. The reader fills blocks below taken + nslots; the
// worker looks at them from head and frees them by moving taken up to it.
struct dd_ring {
    int64_t nslots;
    int64_t stride;  // bytes of a slot: the copy's input buffer size
    int64_t batch;   // blocks worth a wake-up
    dd_ring_slot *slots;
    uint8_t *mem;      // the slots' memory (the second buffer where there are two)
    bool contiguous;   // slot i at mem + i * stride, so neighbours lie one after the other
    uint8_t *own_buf;  // the copy's in_buf, given back at the end of the attempt
    // A reader thread reads ahead; without one the worker reads a run of blocks itself
    // whenever it has none left.
    bool threaded;
    dd_ahead *reader;
    pcond *data;                       // blocks were read, or the reader ended
    pcond *room;                       // slots were freed, or halt
    bool on;                           // this attempt reads ahead
    bool big;                          // one read may take several whole blocks
    std::atomic<uint32_t> big_failed;  // such a read came back short: one by one from then on
    pl_error err_before;               // the input's error record before such a read
    bool running;                      // a chain was started and not dropped
    // The chain's next read (the reader's own while it runs): its block, its offset, and the
    // reads the count leaves from there (-1 no bound).
    int64_t next_seq;
    int64_t next_off;
    int64_t next_left;
    int64_t head;                 // the next block the worker looks at (worker only)
    std::atomic<int64_t> filled;  // blocks the reader has read
    std::atomic<int64_t> taken;   // blocks the worker is done with
    std::atomic<uint32_t> ended;  // the reader left the chain
    std::atomic<uint32_t> halt;
    std::atomic<uint32_t> worker_waits;
    std::atomic<int64_t> worker_wants;  // the reader wakes the worker once filled reaches it
    std::atomic<uint32_t> reader_waits;
};

namespace {

dd_ring_slot &slot_of(dd_ring *r, int64_t seq) {
    return r->slots[seq % r->nslots];
}

// ---- The reader ------------------------------------------------------------------------------

void wake_worker(dd_ring *r, int64_t filled) {
    if (r->worker_waits.load() != 0 && filled >= r->worker_wants.load()) pcond_signal(r->data);
}

// Until block seq has a free slot: false when the chain is to end first.
bool wait_room(dd_ring *r, int64_t seq) {
    while (seq - r->taken.load() >= r->nslots) {
        if (r->halt.load() != 0) return false;
        r->reader_waits.store(1);
        // Stored before the check, as the worker frees before it looks: one of the two sees
        // the other, so no wake-up is lost.
        if (seq - r->taken.load() >= r->nslots && r->halt.load() == 0) pcond_wait(r->room, 100);
        r->reader_waits.store(0);
    }
    return r->halt.load() == 0;
}

// Publishes the blocks below seq and wakes the worker where it waits for them.
void publish(dd_ring *r, int64_t seq) {
    r->filled.store(seq);
    wake_worker(r, seq);
}

// Whole blocks the read at seq may take at once: as many as follow one another in free slots
// (half the ring where a thread reads the other half meanwhile), within the count and the
// input's end; 1 where reads go one by one.
int64_t big_blocks(const dd_ctx *ctx, const dd_ring *r, int64_t seq, int64_t off, int64_t left) {
    if (!r->big || r->big_failed.load() != 0) return 1;
    int64_t m = std::min({r->nslots - (seq - r->taken.load()), r->nslots - seq % r->nslots,
                          r->threaded ? r->nslots / 2 : r->nslots, (ctx->in_end - off) / ctx->ibs});
    if (left > 0) m = std::min(m, left);
    return std::max<int64_t>(m, 1);
}

// One read of m whole blocks into the slots from seq: the blocks it read whole, published. The
// block a short or failed read stopped in is read again by itself, as the serial loop reads it,
// and the failure leaves no trace in the input's error record.
int64_t read_big(dd_ctx *ctx, dd_ring *r, int64_t seq, int64_t off, int64_t m) {
    const int64_t ibs = ctx->ibs;
    bd_dev *in = ctx->in;
    const bool had_error = bd_last_errno(in) != 0;
    if (had_error) bd_vperror(in, &r->err_before);
    const int64_t n = bd_pread(in, slot_of(r, seq).buf, static_cast<size_t>(m * ibs), off);
    const int64_t whole = n > 0 && n <= m * ibs ? n / ibs : 0;
    if (whole < m) {
        r->big_failed.store(1);
        bd_set_error(in, had_error ? &r->err_before : nullptr);
    }
    for (int64_t i = 0; i < whole; ++i) {
        dd_ring_slot &s = slot_of(r, seq + i);
        s.off = off + i * ibs;
        s.len = ibs;
        s.res = ibs;
        s.crypt = ctx->cipher != nullptr
                      ? dd_crypt_buf(ctx, s.off, s.buf, static_cast<uint64_t>(ibs))
                      : 0;
    }
    if (whole > 0) publish(r, seq + whole);
    return whole;
}

// One read of the block at seq, published: its result.
int64_t read_one(dd_ctx *ctx, dd_ring *r, int64_t seq, int64_t off, int64_t len) {
    dd_ring_slot &s = slot_of(r, seq);
    s.off = off;
    s.len = len;
    s.crypt = 0;
    const int64_t n = bd_pread(ctx->in, s.buf, static_cast<size_t>(len), off);
    s.res = n;
    if (n > 0 && n <= len && ctx->cipher != nullptr)
        s.crypt = dd_crypt_buf(ctx, off, s.buf, static_cast<uint64_t>(n));
    publish(r, seq + 1);
    return n;
}

// The chain's next read into free slots, published: false when the chain ends with it (a read
// that failed or gave nothing: the worker decides) or before it (the count or the input's end).
bool read_step(dd_ctx *ctx, dd_ring *r) {
    const int64_t seq = r->next_seq;
    const int64_t off = r->next_off;
    const int64_t len = r->next_left != 0 ? dd_read_len(ctx, off) : 0;
    if (len == 0) return false;
    const int64_t m = len == ctx->ibs ? big_blocks(ctx, r, seq, off, r->next_left) : 1;
    int64_t got = m > 1 ? read_big(ctx, r, seq, off, m) : 0;
    if (got > 0) {
        r->next_off = off + got * ctx->ibs;
    } else {
        const int64_t n = read_one(ctx, r, seq, off, len);
        if (n <= 0 || n > len) return false;
        r->next_off = off + n;
        got = 1;
    }
    r->next_seq = seq + got;
    if (r->next_left > 0) r->next_left -= got;
    return true;
}

void read_job(dd_ahead *h) {
    dd_ctx *ctx = dd_helper_ctx(h);
    dd_ring *r = ctx->ring;
    while (!dd_stopped(ctx) && wait_room(r, r->next_seq) && read_step(ctx, r)) {
    }
    r->ended.store(1);
    pcond_signal(r->data);
}

// ---- The worker's side -----------------------------------------------------------------------

void wake_reader(dd_ring *r) {
    if (r->reader_waits.load() == 0) return;
    if (r->nslots - (r->filled.load() - r->taken.load()) >= r->batch) pcond_signal(r->room);
}

// Frees every block the worker has looked at.
void release_held(dd_ring *r) {
    if (r->taken.load(std::memory_order_relaxed) == r->head) return;
    r->taken.store(r->head);
    wake_reader(r);
}

// Ends the chain: the reader is idle afterwards and the input is the worker's again.
void ring_drop(dd_ring *r) {
    if (!r->running) return;
    if (r->threaded) {
        r->halt.store(1);
        pcond_signal(r->room);
        dd_helper_wait(r->reader);
    }
    r->running = false;
}

// A new chain from the input offset.
void ring_start(dd_ctx *ctx) {
    dd_ring *r = ctx->ring;
    ring_drop(r);
    r->next_seq = 0;
    r->next_off = ctx->in_offset;
    r->next_left = dd_records_left(ctx);
    r->head = 0;
    r->filled.store(0);
    r->taken.store(0);
    r->ended.store(0);
    r->halt.store(0);
    r->worker_waits.store(0);
    r->reader_waits.store(0);
    pcond_reset(r->data);
    pcond_reset(r->room);
    r->running = true;
    if (r->threaded) dd_helper_post(r->reader);
}

// Blocks ready from head: want_now of them, or fewer when the reader goes slowly. A worker
// short of blocks waits briefly for a batch, then takes what there is (a slow device or a
// stream trickling in is not held back); with none at all it waits for the next one. None only
// when the reader ended before head or a stop came.
int64_t ring_wait(dd_ctx *ctx, dd_ring *r, int64_t want_now) {
    for (int round = 0;; ++round) {
        // ended before filled: a reader that has ended has published everything it read.
        const bool ended = r->ended.load() != 0;
        const int64_t avail = r->filled.load() - r->head;
        if (!r->threaded) {
            // The worker has given back every block it had: the whole ring is free.
            if (avail > 0 || ended || dd_stopped(ctx)) return avail;
            if (!read_step(ctx, r)) r->ended.store(1);
            continue;
        }
        if (avail >= want_now || (avail > 0 && round > 0) || ended) return avail;
        if (dd_stopped(ctx)) {
            if (avail > 0) return avail;
            // The worker waits here where a serial loop would wait in its read, and a read the
            // stop ends there still gives the bytes it had (a stream's part of a block): the
            // reader's read ends first, and what it handed over goes out before the stop.
            dd_helper_wait(r->reader);
            return r->filled.load() - r->head;
        }
        const int64_t want = round > 0 ? 1 : std::max(want_now, r->batch);
        r->worker_wants.store(r->head + want);
        r->worker_waits.store(1);
        if (r->filled.load() - r->head < want && r->ended.load() == 0)
            pcond_wait(r->data, round > 0 ? 100 : k_batch_wait_ms);
        r->worker_waits.store(0);
    }
}

// The block at the input offset, read len bytes from there, once it is ready (with a batch
// after it where want is one); null when the reader cannot give it (a stop, or a fresh chain
// that ended at once).
const dd_ring_slot *ring_head(dd_ctx *ctx, int64_t len, int64_t want) {
    dd_ring *r = ctx->ring;
    for (int fresh = 0;; ++fresh) {
        if (r->running) {
            const int64_t avail = ring_wait(ctx, r, want);
            if (avail > 0) {
                const dd_ring_slot &s = slot_of(r, r->head);
                if (s.off == ctx->in_offset && s.len == len) return &s;
            } else if (dd_stopped(ctx)) {
                return nullptr;
            }
        }
        // The chain ended before this block (after a failed read, say) or read another one
        // (a fill moved the offset on): a new one starts here.
        if (fresh == 1) return nullptr;
        ring_start(ctx);
    }
}

void lend_buf(dd_ctx *ctx, uint8_t *buf) {
    ctx->in_buf = buf;
    if (!(ctx->flags.load() & DD_F_REBLOCK)) ctx->out_buf = buf;
}

void ring_free(dd_ring *r) {
    if (r == nullptr) return;
    dd_helper_free(r->reader);
    os_free_align(r->mem);
    os_free(r->slots);
    pcond_exit(r->data);
    pcond_exit(r->room);
    r->~dd_ring();
    os_free(r);
}

// Slots of a ring of bytes for a copy: no more blocks than it has to read, at least two.
int64_t ring_slots(const dd_ctx *ctx, int64_t bytes) {
    int64_t most = dd_records_left(ctx);
    if (ctx->in_end >= 0) {
        // Any end an input's size gives: no sum that could pass INT64_MAX.
        const int64_t left = ctx->in_end - ctx->in_offset;
        const int64_t blocks = left / ctx->ibs + (left % ctx->ibs != 0 ? 1 : 0);
        most = most < 0 ? blocks : std::min(most, blocks);
    }
    if (most < 0) most = k_ring_slots;
    const auto stride = static_cast<int64_t>(dd_in_buf_size(ctx));
    return std::clamp<int64_t>(std::min(bytes / stride, most), 2, k_ring_slots);
}

// The ring of a copy, with its reader thread where threaded: null when memory or the thread
// cannot be had (the copy then reads in turn with its writes).
dd_ring *ring_new(dd_ctx *ctx, bool threaded) {
    void *p = os_malloc0(sizeof(dd_ring));
    if (p == nullptr) return nullptr;
    auto *r = new (p) dd_ring{};
    r->threaded = threaded;
    r->stride = static_cast<int64_t>(dd_in_buf_size(ctx));
    r->nslots = ring_slots(ctx, threaded ? k_ring_bytes : k_own_bytes);
    // Two slots (large blocks) are a double buffer: the copy's own buffer and one more, so a
    // large block costs one buffer more, not two. More slots lie one after another in memory of
    // their own, where a run of them is read or written with one call.
    r->contiguous = r->nslots > 2;
    r->batch = std::clamp<int64_t>(k_batch_bytes / r->stride, 1, r->nslots / 2);
    const size_t bytes = static_cast<size_t>(r->contiguous ? r->nslots * r->stride : r->stride);
    r->mem = static_cast<uint8_t *>(os_malloc_align(bytes, mem_get_pagesize()));
    r->slots = static_cast<dd_ring_slot *>(
        os_malloc0(sizeof(dd_ring_slot) * static_cast<size_t>(r->nslots)));
    r->data = pcond_init();
    r->room = pcond_init();
    if (r->mem == nullptr || r->slots == nullptr || r->data == nullptr || r->room == nullptr) {
        ring_free(r);
        return nullptr;
    }
    for (int64_t i = 0; i < r->nslots; ++i)
        new (&r->slots[i])
            dd_ring_slot{r->contiguous ? r->mem + i * r->stride : r->mem, 0, 0, 0, 0};
    if (threaded) {
        r->reader = dd_helper_new("dd_read", read_job, ctx);
        if (r->reader == nullptr) {
            ring_free(r);
            return nullptr;
        }
    }
    return r;
}

// Whether reads may take several whole blocks at once: blocks in slots that follow one another
// in memory (none larger, as conv=swab makes them), from a regular file whose size bounds the
// copy, where one read gives what the same bytes read in pieces give.
bool reads_big(const dd_ctx *ctx) {
    if (static_cast<int64_t>(dd_in_buf_size(ctx)) != ctx->ibs || ctx->in_end < 0) return false;
    struct os_stat st {};
    return dd_side_stat(ctx, ctx->in, &st) && S_ISREG(st.mode) && st.size > 0;
}

}  // namespace

bool dd_ring_begin(dd_ctx *ctx, bool own) {
    if (ctx->ring != nullptr) ctx->ring->on = false;
    // The worker's own reads save something only where each takes many blocks.
    const bool big = reads_big(ctx);
    if (own && (!big || ring_slots(ctx, k_own_bytes) <= 2)) return false;
    if (ctx->ring == nullptr) {
        ctx->ring = ring_new(ctx, !own);
        if (ctx->ring == nullptr) {
            PL_LOG(LOG2_WARN, "dd", "read ahead: no memory or thread, reading in turn\n");
            return false;
        }
    }
    dd_ring *r = ctx->ring;
    r->own_buf = ctx->in_buf;
    if (!r->contiguous) r->slots[0].buf = ctx->in_buf;
    // A ring made for fewer blocks by an earlier attempt may have no run of slots.
    r->big = big && r->contiguous;
    r->on = true;
    return true;
}

bool dd_ring_on(const dd_ctx *ctx) {
    return ctx->ring != nullptr && ctx->ring->on;
}

int64_t dd_ring_read(dd_ctx *ctx, int64_t len) {
    dd_ring *r = ctx->ring;
    release_held(r);
    const dd_ring_slot *s = ring_head(ctx, len, 1);
    if (s == nullptr) {
        if (dd_stopped(ctx)) return DD_RES_STOPPED;
        // Never left without the block: the worker reads it itself.
        ring_drop(r);
        lend_buf(ctx, r->own_buf);
        return dd_read_in_turn(ctx, len, nullptr);
    }
    ++r->head;
    lend_buf(ctx, s->buf);
    int64_t n = s->res;
    if (n > 0 && n <= len) {
        if (s->crypt != 0) return dd_crypt_fail(ctx, s->off, n);
        if (!dd_sync_reads_rest(ctx, n, len)) return n;
        // conv=sync asks the rest of a short block at once: the input is the worker's then,
        // and the next block may start elsewhere than where the reader went on.
        ring_drop(r);
        return dd_sync_rest(ctx, n, len, s->off);
    }
    // The reader has stopped at this block: the input is the worker's again (a fill may read).
    if (r->threaded) dd_helper_wait(r->reader);
    n = dd_read_after(ctx, ctx->in, ctx->in_buf, len, s->off, n, nullptr, "bd_pread");
    return dd_crypt_block(ctx, ctx->in_buf, n, s->off);
}

int64_t dd_ring_whole(dd_ctx *ctx, int64_t most, const uint8_t **buf) {
    dd_ring *r = ctx->ring;
    release_held(r);
    const int64_t ibs = ctx->ibs;
    if (most <= 0 || dd_read_len(ctx, ctx->in_offset) != ibs) return 0;
    if (ring_head(ctx, ibs, std::min(r->batch, most)) == nullptr)
        return dd_stopped(ctx) ? DD_RES_STOPPED : 0;
    const int64_t first = r->head % r->nslots;
    // Blocks of the other buffer, or past the ring's end, do not follow this one in memory.
    const int64_t end = r->contiguous ? r->nslots : first + 1;
    most = std::min({most, r->filled.load() - r->head, end - first});
    // The reader goes on from where each read ended: blocks read whole follow one another.
    int64_t k = 0;
    while (k < most && r->slots[first + k].res == ibs && r->slots[first + k].crypt == 0) ++k;
    *buf = r->slots[first].buf;
    return k;
}

void dd_ring_release(dd_ctx *ctx, int64_t n) {
    dd_ring *r = ctx->ring;
    if (n <= 0) return;
    r->head += n;
    release_held(r);
}

int64_t dd_ring_run_max(const dd_ctx *ctx) {
    const dd_ring *r = ctx->ring;
    if (!r->contiguous) return 1;
    return r->threaded ? r->nslots / 2 : r->nslots;
}

void dd_ring_pause(dd_ctx *ctx) {
    if (!dd_ring_on(ctx)) return;
    ring_drop(ctx->ring);
    lend_buf(ctx, ctx->ring->own_buf);
}

void dd_ring_end(dd_ctx *ctx) {
    dd_ring *r = ctx->ring;
    if (r == nullptr || !r->on) return;
    ring_drop(r);
    lend_buf(ctx, r->own_buf);
    r->on = false;
}

void dd_ring_free(dd_ctx *ctx) {
    dd_ring_end(ctx);
    ring_free(ctx->ring);
    ctx->ring = nullptr;
}
