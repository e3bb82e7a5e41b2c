// Packing ahead: a copy from plain blocks into a JTZ image reads the next blocks in turn on a
// reader thread and packs them on a thread pool with the image's own method; the worker hands
// each over in order with its packed form, so the image holds exactly the records a one-thread
// copy would write. Errors, writes and every message stay on the worker in the order of the
// serial loop: a block whose read failed goes through the loop's read handling when its turn
// comes (the reader stops at it), and a block whose packing failed goes to the writer plain,
// which packs it itself and fails there as without the pool.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "libdd/libdd_int.h"
#include "libdd/mode.h"
#include "liblog/liblog.h"
#include "libpack/zcomp.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_mem.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Memory all slots of a run may take together: each holds a block and its packed form.
constexpr int64_t k_pack_ahead_budget = int64_t{256} << 20;
// Smaller blocks are packed in turn: each block handed over costs the reader, a pool worker
// and the writer a wake-up, more than packing it where it is written.
constexpr int64_t k_pack_ahead_min_block = 16 * 1024;

enum : uint32_t { SLOT_FREE = 0, SLOT_PACKING = 1, SLOT_READY = 2 };

}  // namespace

struct dd_pack_slot {
    dd_packer *owner;
    uint8_t *plain;   // ibs bytes: the block as read
    uint8_t *packed;  // 2 x ibs bytes: its packed form
    zcomp_ctx zc;
    int64_t off;   // input offset of the block
    int64_t len;   // bytes the read asked
    int64_t res;   // the read's result
    int64_t plen;  // bytes packed: the block as it will be written
    int32_t zlen;  // the packing's result
    bd_packed_block blk;
    std::atomic<uint32_t> state;  // SLOT_*: written by the reader and the pool, freed by the worker
};

// The blocks of one chain of reads are numbered from 0 at the input offset where it began:
// block seq lives in slot seq % nslots. The reader reads blocks below granted, the worker
// takes them in order from head.
struct dd_packer {
    int32_t nslots;
    dd_pack_slot *slots;
    dd_ahead *reader;
    pcond *ready;       // a slot became ready, or the reader ended
    pcond *go;          // more blocks granted, or pause
    bool reading;       // a chain runs
    int64_t next_off;   // the input offset of the chain's first block
    int64_t max_reads;  // blocks the count leaves from the chain's start
    int64_t head;       // the next block the worker takes
    std::atomic<int64_t> granted;
    std::atomic<int64_t> read_seq;     // blocks the reader has read
    std::atomic<uint32_t> reader_end;  // the reader met a failed or empty read, or paused
    std::atomic<uint32_t> pause;
    int32_t pack_type;  // the image's method and block length
    int64_t block_len;
    bool on;  // this attempt packs ahead
};

namespace {

int pack_job(void *arg) {
    auto *s = static_cast<dd_pack_slot *>(arg);
    // The capacity the image's own writer gives: the records come out the same.
    s->zlen = zcomp_pack(&s->zc, s->plain, static_cast<size_t>(s->plen), s->packed,
                         static_cast<size_t>(2 * s->plen));
    s->state.store(SLOT_READY, std::memory_order_release);
    pcond_signal(s->owner->ready);
    return 0;
}

// The reader: the blocks of the chain in turn, as the serial loop would read them, each handed
// to the pool once read. A read that fails or gives nothing ends the chain: its block is
// handled when its turn comes, and where the copy goes on from there depends on that.
void read_job(dd_ahead *h) {
    dd_ctx *ctx = dd_helper_ctx(h);
    dd_packer *p = ctx->packer;
    int64_t off = p->next_off;
    for (int64_t seq = 0; p->pause.load() == 0; ++seq) {
        while (seq >= p->granted.load(std::memory_order_acquire) && p->pause.load() == 0)
            pcond_wait(p->go, 100);
        if (p->pause.load() != 0) break;
        dd_pack_slot &s = p->slots[seq % p->nslots];
        const int64_t len = dd_read_len(ctx, off);
        s.off = off;
        s.len = len;
        s.zlen = 0;
        s.res = len == 0 ? 0 : bd_pread(ctx->in, s.plain, static_cast<size_t>(len), off);
        if (s.res <= 0 || s.res > len) {
            s.state.store(SLOT_READY, std::memory_order_release);
            p->read_seq.store(seq + 1, std::memory_order_release);
            break;
        }
        off += s.res;
        s.plen = s.res;
        // The padding of a short block is written too, so it is packed with it.
        if (s.res < ctx->ibs && dd_has(ctx, DD_CONV_SYNC)) {
            memset(s.plain + s.res, 0, static_cast<size_t>(ctx->ibs - s.res));
            s.plen = ctx->ibs;
        }
        s.state.store(SLOT_PACKING, std::memory_order_release);
        p->read_seq.store(seq + 1, std::memory_order_release);
        // Without a task the block goes plain, and the writer packs it.
        if (thead_ctx_create(ctx->pool, pack_job, &s) != 0) {
            s.state.store(SLOT_READY, std::memory_order_release);
            pcond_signal(p->ready);
        }
    }
    p->reader_end.store(1, std::memory_order_release);
    pcond_signal(p->ready);
}

void packer_free(dd_packer *p) {
    if (p == nullptr) return;
    dd_helper_free(p->reader);
    for (int32_t i = 0; p->slots != nullptr && i < p->nslots; ++i) {
        dd_pack_slot &s = p->slots[i];
        zcomp_close(&s.zc);
        os_free_align(s.plain);
        os_free_align(s.packed);
        s.~dd_pack_slot();
    }
    os_free(p->slots);
    pcond_exit(p->ready);
    pcond_exit(p->go);
    p->~dd_packer();
    os_free(p);
}

// Slots for as many blocks as the budget allows, two per pool worker at most, and the reader:
// null when not even two slots fit or memory runs out.
dd_packer *packer_new(dd_ctx *ctx, int32_t workers) {
    const int64_t per_slot = 3 * int64_t{ctx->ibs};
    const int64_t n = std::min<int64_t>(2 * int64_t{workers}, k_pack_ahead_budget / per_slot);
    if (n < 2) return nullptr;
    void *mem = os_malloc0(sizeof(dd_packer));
    if (mem == nullptr) return nullptr;
    auto *p = new (mem) dd_packer{};
    p->ready = pcond_init();
    p->go = pcond_init();
    p->slots = static_cast<dd_pack_slot *>(os_malloc0(sizeof(dd_pack_slot) * n));
    if (p->ready == nullptr || p->go == nullptr || p->slots == nullptr) {
        packer_free(p);
        return nullptr;
    }
    p->nslots = static_cast<int32_t>(n);
    const size_t page = mem_get_pagesize();
    for (int32_t i = 0; i < p->nslots; ++i) {
        dd_pack_slot &s = *new (&p->slots[i]) dd_pack_slot{};
        s.owner = p;
        s.plain = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(ctx->ibs), page));
        s.packed = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(2 * ctx->ibs), page));
        if (s.plain == nullptr || s.packed == nullptr) {
            packer_free(p);
            return nullptr;
        }
    }
    p->reader = dd_helper_new("dd_pack_read", read_job, ctx);
    if (p->reader == nullptr) {
        packer_free(p);
        return nullptr;
    }
    return p;
}

// Ends the chain: the reader stops, no packing runs on, every slot is free again (a retry
// reopens the devices, a stop ends the run, an unexpected offset starts a new chain).
void packer_drop(dd_ctx *ctx) {
    dd_packer *p = ctx->packer;
    if (!p->reading) return;
    p->pause.store(1);
    pcond_signal(p->go);
    dd_helper_wait(p->reader);
    thread_pool_wait_idle(ctx->pool, -1);
    for (int32_t i = 0; i < p->nslots; ++i) p->slots[i].state.store(SLOT_FREE);
    p->reading = false;
}

// A new chain from the input offset.
void packer_start(dd_ctx *ctx) {
    dd_packer *p = ctx->packer;
    p->next_off = ctx->in_offset;
    const int64_t left = dd_records_left(ctx);
    p->max_reads = left < 0 ? INT64_MAX : left;
    p->head = 0;
    p->granted.store(std::min<int64_t>(p->nslots, p->max_reads));
    p->read_seq.store(0);
    p->reader_end.store(0);
    p->pause.store(0);
    pcond_reset(p->ready);
    p->reading = true;
    dd_helper_post(p->reader);
}

// The slot of the block at the input offset once it is ready, or null when the chain cannot
// give it (it ended before, or holds another offset or length).
dd_pack_slot *packer_head(dd_ctx *ctx, int64_t len) {
    dd_packer *p = ctx->packer;
    dd_pack_slot &s = p->slots[p->head % p->nslots];
    while (s.state.load(std::memory_order_acquire) != SLOT_READY) {
        if (p->reader_end.load(std::memory_order_acquire) != 0 &&
            p->head >= p->read_seq.load(std::memory_order_acquire))
            return nullptr;
        pcond_wait(p->ready, 100);
    }
    return s.off == ctx->in_offset && s.len == len ? &s : nullptr;
}

}  // namespace

bool dd_pack_ahead_begin(dd_ctx *ctx) {
    if (ctx->packer != nullptr) ctx->packer->on = false;
    if (ctx->disable_pack_ahead || ctx->ibs < k_pack_ahead_min_block || ctx->pack.pack_on ||
        ctx->cipher != nullptr || dd_has(ctx, DD_F_REBLOCK) || ctx->out == nullptr ||
        bd_dev_drv_type(ctx->out) != BD_DRV_JTZ || !bd_can_write_packed(ctx->out))
        return false;
    bd_pack_info info{};
    if (bd_get_pack_info(ctx->out, &info) != 0 || info.pack_type == ZCOMP_NONE ||
        info.block_len != ctx->ibs)
        return false;
    if (ctx->packer == nullptr) {
        // Workers for the processors the copy may run on: more would only take turns.
        thread_pool_param tp{os_get_cpu_usable(), "dd_pack",
                             static_cast<const os_thread_attr *>(ctx->thread_attr)};
        ctx->packer = packer_new(ctx, tp.workers);
        if (ctx->packer == nullptr) {
            PL_LOG(LOG2_WARN, "dd", "pack ahead: no memory for its blocks, packing in turn\n");
            return false;
        }
        tp.workers = std::min(tp.workers, ctx->packer->nslots);
        if (ctx->pool == nullptr) ctx->pool = thread_pool_init(&tp);
        if (ctx->pool == nullptr) {
            PL_LOG(LOG2_WARN, "dd", "pack ahead: no thread pool, packing in turn\n");
            dd_pack_ahead_free(ctx);
            return false;
        }
        PL_LOG(LOG2_INFO, "dd", "pack ahead: %d blocks on %d threads\n", ctx->packer->nslots,
               tp.workers);
    }
    dd_packer *p = ctx->packer;
    for (int32_t i = 0; i < p->nslots; ++i) {
        zcomp_ctx &zc = p->slots[i].zc;
        if (zc.inst != nullptr && zc.id == info.pack_type) continue;
        zc.name[0] = '\0';
        zc.id = info.pack_type;
        if (zcomp_open_ex(&zc) != 0) return false;
    }
    p->pack_type = info.pack_type;
    p->block_len = info.block_len;
    // Packed blocks reach the image only through its packed-write path.
    if (bd_set_pack_write(ctx->out, true) != 0) return false;
    p->on = true;
    return true;
}

bool dd_pack_ahead_on(const dd_ctx *ctx) {
    return ctx->packer != nullptr && ctx->packer->on;
}

int64_t dd_pack_ahead_read(dd_ctx *ctx, int64_t len, void **packed) {
    dd_packer *p = ctx->packer;
    *packed = nullptr;
    dd_pack_slot *s = nullptr;
    if (p->reading) {
        // The block handed over last is written by now: its slot may take another.
        p->granted.store(std::min(p->head + p->nslots, p->max_reads), std::memory_order_release);
        pcond_signal(p->go);
        s = packer_head(ctx, len);
        if (s == nullptr) packer_drop(ctx);
    }
    if (s == nullptr) {
        packer_start(ctx);
        s = packer_head(ctx, len);
        // A fresh chain's first block is always the one asked for.
        if (s == nullptr) return DD_RES_FAILED;
    }
    std::swap(ctx->in_buf, s->plain);
    ctx->out_buf = ctx->in_buf;
    s->state.store(SLOT_FREE);
    ++p->head;
    if (s->res <= 0 || s->res > len) {
        // The reader has stopped at this block: the input is the worker's again.
        dd_helper_wait(p->reader);
        return dd_read_after(ctx, ctx->in, ctx->in_buf, len, s->off, s->res, nullptr, "bd_pread");
    }
    if (dd_sync_reads_rest(ctx, s->res, len)) {
        // The rest of a short block is asked at once, by the worker: the chain the reader went
        // on with after the short read ends, and the next block starts a new one.
        packer_drop(ctx);
        return dd_sync_rest(ctx, s->res, len, s->off);
    }
    if (s->zlen > 0) {
        s->blk =
            bd_packed_block{s->packed, static_cast<uint32_t>(s->zlen), p->pack_type, p->block_len};
        *packed = &s->blk;
    }
    return s->res;
}

void dd_pack_ahead_pause(dd_ctx *ctx) {
    if (dd_pack_ahead_on(ctx)) packer_drop(ctx);
}

void dd_pack_ahead_end(dd_ctx *ctx) {
    if (!dd_pack_ahead_on(ctx)) return;
    packer_drop(ctx);
    ctx->packer->on = false;
    if (ctx->out != nullptr) bd_set_pack_write(ctx->out, false);
}

void dd_pack_ahead_free(dd_ctx *ctx) {
    if (ctx->packer != nullptr) packer_drop(ctx);
    thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
    packer_free(ctx->packer);
    ctx->packer = nullptr;
}
