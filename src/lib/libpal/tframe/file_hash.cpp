// The hashing job: batches read through a callback, digested on the caller's thread, one
// "hash_cal" thread, one thread per mode, or a thread pool.
#include "libpal/tframe/file_hash.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/mem_add.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// One digest algorithm: its whole-range and per-block bits and the operations on a context.
struct hash_algo {
    uint32_t bit;        // whole-range mode
    uint32_t block_bit;  // per-block mode
    const char *name;
    const char *block_name;
    size_t digest;
    void *(*make)();          // a fresh context, or null
    void (*init)(void *ctx);  // resets a context in place (null: xxh3, allocated by its library)
    void (*drop)(void *ctx);
    void (*update)(void *ctx, const void *data, size_t len);
    void (*final)(void *ctx, uint8_t *digest);
    int (*get_ctx)(const void *ctx, char *out, size_t size);
    int (*set_ctx)(void *ctx, const char *text);
    void (*oneshot)(const void *data, size_t len, uint8_t *digest);
};

// Room for any context but xxh3's, on the stack of a per-block digest.
constexpr size_t k_ctx_room = 256;

template <typename Ctx, void (*Init)(Ctx *)>
void *make_ctx() {
    void *mem = os_malloc_align(sizeof(Ctx), 64);
    if (mem != nullptr) Init(static_cast<Ctx *>(mem));
    return mem;
}

template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *), int (*Get)(const Ctx *, char *, size_t),
          int (*Set)(Ctx *, const char *)>
constexpr hash_algo algo_of(uint32_t bit, uint32_t block_bit, const char *name,
                            const char *block_name, size_t digest,
                            void (*oneshot)(const void *, size_t, uint8_t *)) {
    static_assert(sizeof(Ctx) <= k_ctx_room && alignof(Ctx) <= 64);
    return {bit,
            block_bit,
            name,
            block_name,
            digest,
            make_ctx<Ctx, Init>,
            [](void *c) { Init(static_cast<Ctx *>(c)); },
            [](void *c) { os_free_align(c); },
            [](void *c, const void *d, size_t n) { Update(static_cast<Ctx *>(c), d, n); },
            [](void *c, uint8_t *out) { Final(static_cast<Ctx *>(c), out); },
            [](const void *c, char *out, size_t size) {
                return Get(static_cast<const Ctx *>(c), out, size);
            },
            [](void *c, const char *text) { return Set(static_cast<Ctx *>(c), text); },
            oneshot};
}

// The fixed mode order of every text: the whole-range modes in this order, then the
// per-block modes in the same order.
constexpr hash_algo k_algos[] = {
    algo_of<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx>(
        HASH_MODE_MD5, HASH_MODE_PMD5, "md5", "pmd5", PL_MD5_DIGEST_SIZE, pl_md5),
    algo_of<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx,
            pl_sha1_set_ctx>(HASH_MODE_SHA1, HASH_MODE_PSHA1, "sha1", "psha1", PL_SHA1_DIGEST_SIZE,
                             pl_sha1),
    algo_of<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx,
            pl_sha256_set_ctx>(HASH_MODE_SHA256, HASH_MODE_PSHA256, "sha256", "psha256",
                               PL_SHA256_DIGEST_SIZE, pl_sha256),
    algo_of<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx,
            pl_sha512_set_ctx>(HASH_MODE_SHA512, HASH_MODE_PSHA512, "sha512", "psha512",
                               PL_SHA512_DIGEST_SIZE, pl_sha512),
    algo_of<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx>(
        HASH_MODE_SM3, HASH_MODE_PSM3, "sm3", "psm3", PL_SM3_DIGEST_SIZE, pl_sm3),
    {HASH_MODE_XXH3, HASH_MODE_PXXH3, "xxh3", "pxxh3", PL_XXH3_128_DIGEST_SIZE,
     [] { return static_cast<void *>(pl_xxh3_128_new()); }, nullptr,
     [](void *c) { pl_xxh3_128_free(static_cast<pl_xxh3_128_ctx *>(c)); },
     [](void *c, const void *d, size_t n) {
         pl_xxh3_128_update(static_cast<pl_xxh3_128_ctx *>(c), d, n);
     },
     [](void *c, uint8_t *out) { pl_xxh3_128_final(static_cast<pl_xxh3_128_ctx *>(c), out); },
     [](const void *c, char *out, size_t size) {
         return pl_xxh3_128_get_ctx(static_cast<const pl_xxh3_128_ctx *>(c), out, size);
     },
     [](void *c, const char *text) {
         return pl_xxh3_128_set_ctx(static_cast<pl_xxh3_128_ctx *>(c), text);
     },
     pl_xxh3_128},
};
constexpr int k_algo_count = sizeof(k_algos) / sizeof(k_algos[0]);
constexpr int k_xxh3 = k_algo_count - 1;
constexpr size_t k_max_digest = PL_SHA512_DIGEST_SIZE;

constexpr uint32_t k_plain_bits = HASH_MODE_MD5 | HASH_MODE_SHA1 | HASH_MODE_SHA256 |
                                  HASH_MODE_SHA512 | HASH_MODE_SM3 | HASH_MODE_XXH3;
constexpr uint32_t k_per_block_bits = HASH_MODE_ALL & ~k_plain_bits;
// Whole-range digests whose final step changes their context.
constexpr uint32_t k_finishing_bits = k_plain_bits & ~HASH_MODE_XXH3;

constexpr int32_t k_default_timeout_ms = 120000;
// A saved state line, and the buffer each state line is built in.
constexpr size_t k_line_size = 4096;
// How long the job's threads sleep when there is nothing to digest before they look at the
// stop flag again; stopping wakes them at once.
constexpr int64_t k_idle_poll_ms = 100;
// The slice of the end-of-batch wait between looks at the stop flag.
constexpr int64_t k_wait_slice_ms = 100;
// How long closing waits for a digest thread before saying that it still waits.
constexpr int64_t k_close_wait_ms = 1000;
// The blocks in flight between the reader and the digest threads or pool tasks: a ring of
// this many read runs (4 MiB with the default chunk), and two blocks per pool worker, not the
// whole batch: blocks digested soon after they were read are still in the processor's caches,
// which makes the fast digests a fifth faster than with a ring of a whole batch. It also keeps
// a job's memory to a few MiB however long its batches are.
constexpr uint64_t k_ring_runs = 2;
// Read runs of the workers that read through handles of their own (at most a read chunk):
// small enough that the run a worker reads is still in its cache when it digests it, large
// enough that a task costs little beside its read. Two runs per worker keep every worker busy.
constexpr uint64_t k_worker_run = 256 * 1024;
constexpr uint64_t k_worker_runs_each = 2;

// Who digests the blocks of a batch.
enum class runner {
    caller,  // the calling thread, one block at a time (no batch buffer could be made)
    lanes,   // digest threads fed through an mbuf2 ring: one per mode, or one for all
    pool,    // per-block modes only: one pool task per block (or run) of an mbuf2 ring
};

}  // namespace

struct file_hash_lane;
struct file_hash_run;

struct file_hash {
    pl_error *errp;
    uint32_t hash_mode;
    file_read_cache *cache;  // the device, its callbacks and the read limit
    uint64_t block_size;
    int32_t block_count;  // blocks per batch
    uint64_t max_len;     // batch length: block_size * block_count; 0 until the first batch
    uint8_t use_pool;     // the caller allows threads
    int32_t timeout;
    char *state;  // the saved state text, or null
    os_thread_attr attr;
    bool has_attr;
    void *ctx[k_algo_count];      // whole-range contexts of the selected modes
    mem_add *sums[k_algo_count];  // per-block record arrays of the selected modes
    uint32_t finished;            // whole-range modes whose final was taken
    str_builder *sb;
    runner kind;
    bool prepared;
    bool broken;  // preparation failed half way: no batch may run
    mbuf2 *mb2;
    uint8_t *single;
    thread_pool *pool;
    uint8_t pool_outside;
    std::atomic<uint8_t> stop;
    // On the ring paths block i of a batch lives in slot i % ring of the mbuf2, which is
    // handed out again from its start at each wrap; a slot is refilled only after every
    // lane, or its pool task, is done with the block in it.
    uint64_t ring;                  // slots
    uint64_t run;                   // blocks read at once
    std::atomic<uint8_t> *busy;     // pool path: a task still reads or digests the slot's block
    std::atomic<uint32_t> waiting;  // the reader sleeps on room until a consumer moves on
    pcond *room;
    // The lanes: digest threads. Blocks are numbered from the job's start, so a lane needs no
    // reset between batches: it digests while its count trails published.
    file_hash_lane *lanes;
    int32_t lane_count;
    std::atomic<uint64_t> published;  // blocks handed to the lanes since the job began
    uint64_t batch_base;              // published at the start of the current batch
    std::atomic<uint64_t> batch_len;  // bytes the current (or last) batch read
    // Reading on the pool's workers, each through a handle of its own: the caller only deals
    // runs of blocks. Null readers: the caller reads every block itself.
    file_reader_set *readers;
    file_hash_run *runs;           // per ring slot: the read task of the run starting there
    std::atomic<uint8_t> *filled;  // lanes: the slot's block is read, not yet published
    pl_mutex *publish_lock;        // guards to_publish, queued_end and read_err
    uint64_t to_publish;           // the next block (counted as published) to hand over
    uint64_t queued_end;           // blocks queued for reading so far, counted the same way
    std::atomic<int32_t> reads_pending;
    std::atomic<uint8_t> read_failed;
    const file_reader_ops *reader_ops;  // the device's handles for workers, or null
    int64_t batch_offset;               // the current batch's range
    uint64_t batch_want;
    std::atomic<uint64_t> read_err_block;  // the first failed block of the batch, or UINT64_MAX
    pl_error read_err;                     // its error, handed to errp when the batch ends
    int64_t read_err_at;                   // where its read failed (or its data ended)
    int64_t failed_at;  // the same for the last batch that ended on a read, else -1
};

struct file_hash_lane {
    file_hash *job;
    uint32_t modes;  // the mode bits this lane digests
    os_thread *thread;
    pcond *wake;  // published grew, or the job stops
    std::atomic<uint64_t> consumed;
};

// One run of blocks that a pool worker reads through its own handle.
struct file_hash_run {
    file_hash *job;
    mbuf2_block *descs;  // the run's descriptors, consecutive in the ring
    uint64_t n;          // blocks
    uint64_t first;      // the first block's number in the batch
    int64_t offset;
    uint64_t len;  // bytes: whole blocks but the batch's last
};

namespace {

// A consumer moved on: wakes the reader when it waits for room or for the batch's end.
// Sequentially consistent with the reader's flag and its look at the progress, so that one
// of the two always sees the other.
void progressed(file_hash *job) {
    if (job->waiting.load() != 0) pcond_signal(job->room);
}

bool selected(const file_hash *job, uint32_t bit) {
    return (job->hash_mode & bit) != 0;
}

// Calls f(algorithm, per_block) for each selected mode in the fixed mode order.
template <typename F>
void for_each_mode(const file_hash *job, F f) {
    for (const bool per_block : {false, true}) {
        for (int a = 0; a < k_algo_count; a++) {
            if (selected(job, per_block ? k_algos[a].block_bit : k_algos[a].bit)) f(a, per_block);
        }
    }
}

const char *mode_name(int a, bool per_block) {
    return per_block ? k_algos[a].block_name : k_algos[a].name;
}

// Forgets the per-block digests of the last batch; their column sums stay.
void rewind_records(file_hash *job) {
    for (mem_add *sums : job->sums) {
        if (sums != nullptr) mem_add_rewind(sums);
    }
}

// Feeds a block to a context in small pieces, asking the processor for the data a few pieces
// ahead while the current one is digested. Blocks were written by the reading thread on
// another processor; its prefetchers stop at every page, and the digest would wait for memory
// at each one (SHA-1 a fifth slower without this). The window asked for at a time stays
// small: asking for a whole 16 KiB at once filled the processor's miss buffers, and the
// digest thread stalled on its own prefetches (SHA-1 and SHA-256 about a tenth slower).
void feed(const hash_algo &algo, void *ctx, const uint8_t *data, uint64_t len) {
    constexpr uint64_t k_piece = 1024;
    constexpr uint64_t k_ahead = 4096;
    for (uint64_t off = 0; off < len; off += k_piece) {
        const uint64_t n = len - off < k_piece ? len - off : k_piece;
        const uint64_t end = off + k_ahead + k_piece < len ? off + k_ahead + k_piece : len;
        for (uint64_t p = off + k_ahead; p < end; p += 64) __builtin_prefetch(data + p);
        algo.update(ctx, data + off, n);
    }
}

// One block's per-block digest into its record array at its index.
void block_digest(file_hash *job, int a, const uint8_t *data, uint64_t len, uint64_t index) {
    const hash_algo &algo = k_algos[a];
    uint8_t digest[k_max_digest];
    if (algo.init != nullptr) {
        alignas(64) uint8_t ctx[k_ctx_room];
        algo.init(ctx);
        feed(algo, ctx, data, len);
        algo.final(ctx, digest);
    } else {
        algo.oneshot(data, len, digest);
    }
    mem_add_buf(job->sums[a], digest, static_cast<int32_t>(index));
}

// Feeds one block to the selected modes among modes.
void update_modes(file_hash *job, uint32_t modes, const uint8_t *data, uint64_t len,
                  uint64_t index) {
    const uint32_t take = job->hash_mode & modes;
    for (int a = 0; a < k_algo_count; a++) {
        if ((take & k_algos[a].bit) != 0) feed(k_algos[a], job->ctx[a], data, len);
    }
    for (int a = 0; a < k_algo_count; a++) {
        if ((take & k_algos[a].block_bit) != 0) block_digest(job, a, data, len, index);
    }
}

// Feeds one block to every selected mode (file_hash_update).
void file_hash_update(file_hash *job, const uint8_t *data, uint64_t len, uint64_t index) {
    update_modes(job, HASH_MODE_ALL, data, len, index);
}

// The rest of the saved line of mode name ("name state"); a null view when there is none.
std::string_view file_hash_find_saved_ctx(const char *text, const char *name) {
    if (text == nullptr) return {};
    std::string_view rest(text);
    const size_t nlen = strlen(name);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (line.size() > nlen && line.compare(0, nlen, name) == 0 && line[nlen] == ' ') {
            return line.substr(nlen + 1);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return {};
}

// The saved line as a terminated text in buf ("" when there is none; a line longer than
// k_line_size - 1 characters is cut and then fails to restore). False when there is none.
bool saved_line(const char *text, const char *name, char *buf) {
    const std::string_view line = file_hash_find_saved_ctx(text, name);
    buf[0] = '\0';
    if (line.data() == nullptr) return false;
    str_safecopy_n(buf, k_line_size, line.data(),
                   line.size() < k_line_size ? line.size() : k_line_size - 1);
    return true;
}

int fail(file_hash *job, int32_t code, const char *msg) {
    ERRP_SET(job->errp, code, "%s", msg);
    return -1;
}

// The context and the record array of algorithm a, as far as its modes are selected, from the
// saved state. A line that is there but does not restore fails: the copy engine reopens its
// job from the saved text after every failure, and a digest silently restarted from zero
// would be printed as the result. 0, or -1 with errp filled.
int make_contexts(file_hash *job, int a) {
    const hash_algo &algo = k_algos[a];
    char line[k_line_size];
    if (selected(job, algo.bit)) {
        job->ctx[a] = algo.make();
        if (job->ctx[a] == nullptr) return fail(job, VERR_NO_MEMORY, "digest context");
        if (saved_line(job->state, algo.name, line) && algo.set_ctx(job->ctx[a], line) != 0) {
            PL_LOG(LOG2_ERR, "pal", "pl_%s_set_ctx [%s] failed\n", algo.name, line);
            ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "saved state of %s does not restore",
                     algo.name);
            return -1;
        }
    }
    if (selected(job, algo.block_bit)) {
        job->sums[a] = mem_add_malloc(static_cast<int32_t>(algo.digest), job->block_count, nullptr);
        if (job->sums[a] == nullptr) return fail(job, VERR_NO_MEMORY, "per-block records");
        if (saved_line(job->state, algo.block_name, line) &&
            mem_add_set_sum(job->sums[a], line) != 0) {
            PL_LOG(LOG2_ERR, "pal", "set_sum [%s] failed\n", line);
            ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "saved state of %s does not restore",
                     algo.block_name);
            return -1;
        }
    }
    return 0;
}

// ---- The threads ----------------------------------------------------------------------

// A lane: digests every published block for its modes, then sleeps until more come.
void *lane_main(void *arg) {
    auto *lane = static_cast<file_hash_lane *>(arg);
    file_hash *job = lane->job;
    uint64_t mine = lane->consumed.load(std::memory_order_relaxed);
    while (job->stop.load(std::memory_order_acquire) == 0) {
        // The acquire pairs with the release of whoever published: the descriptors and the
        // batch base written before a block was published are visible here.
        const uint64_t pub = job->published.load(std::memory_order_acquire);
        if (mine == pub) {
            pcond_wait(lane->wake, k_idle_poll_ms);
            continue;
        }
        for (; mine < pub && job->stop.load(std::memory_order_relaxed) == 0; mine++) {
            const mbuf2_block *d = &job->mb2->blocks[(mine - job->batch_base) % job->ring];
            update_modes(job, lane->modes, d->data, d->len, d->index);
            lane->consumed.store(mine + 1);
            progressed(job);
        }
    }
    return nullptr;
}

void wake_lanes(file_hash *job) {
    for (int32_t i = 0; i < job->lane_count; i++) pcond_signal(job->lanes[i].wake);
}

// A pool task: the per-block digests of one block.
int pool_task(void *arg) {
    auto *d = static_cast<mbuf2_block *>(arg);
    auto *job = static_cast<file_hash *>(d->owner);
    // A closing job only waits for its tasks to end.
    if (job->stop.load(std::memory_order_acquire) == 0) {
        update_modes(job, k_per_block_bits, d->data, d->len, d->index);
    }
    job->busy[d - job->mb2->blocks].store(0);
    progressed(job);
    return 0;
}

// Notes the failure of the read of block first (errp: its error, at: where the read failed)
// when it is the batch's first.
void read_failed_at(file_hash *job, uint64_t first, const pl_error &err, int64_t at) {
    pl_mutex_guard lock(job->publish_lock);
    if (first < job->read_err_block.load()) {
        job->read_err = err;
        job->read_err_at = at;
        job->read_err_block.store(first);
    }
    job->read_failed.store(1);
}

// Hands the lanes every block read in order from the next one to publish on: a block read
// out of turn waits until the blocks before it are read.
void publish_ready(file_hash *job) {
    bool more = false;
    {
        pl_mutex_guard lock(job->publish_lock);
        while (job->to_publish < job->queued_end) {
            std::atomic<uint8_t> &f = job->filled[(job->to_publish - job->batch_base) % job->ring];
            if (f.load(std::memory_order_acquire) == 0) break;
            f.store(0, std::memory_order_relaxed);
            job->to_publish++;
            more = true;
        }
        if (more) job->published.store(job->to_publish, std::memory_order_release);
    }
    if (more) wake_lanes(job);
}

// A pool task of the worker-read paths: reads one run through a handle of the worker's own,
// then digests its blocks (per-block modes) or hands them to the lanes in order.
int read_task(void *arg) {
    // The run's record belongs to the dealing thread again once the run's first slot is free,
    // and it may then describe the next turn's run there, of another length: the task keeps
    // its own copy, taken before it releases anything.
    const file_hash_run r = *static_cast<const file_hash_run *>(arg);
    file_hash *job = r.job;
    const uint64_t first_slot = static_cast<uint64_t>(r.descs - job->mb2->blocks);
    // A run after a failed one is not read: the batch ends at the failure. One before it
    // still is: the first failure in block order is the batch's.
    bool ok =
        job->stop.load(std::memory_order_acquire) == 0 && job->read_err_block.load() > r.first;
    if (ok) {
        // A task's own record: workers fail side by side, the first failure in block order
        // is kept.
        pl_error err;
        int64_t at = r.offset;
        const int64_t got =
            file_reader_set_pread(job->readers, r.descs->data, r.len, r.offset, &err, &at);
        if (got >= 0 && static_cast<uint64_t>(got) < r.len) {
            at = r.offset + got;
            ERRP_SET(&err, VERR_EOF, "the data ends at offset %lld, %lld of %llu bytes",
                     static_cast<long long>(at), static_cast<long long>(at - job->batch_offset),
                     static_cast<unsigned long long>(job->batch_want));
        }
        ok = got == static_cast<int64_t>(r.len);
        if (!ok) read_failed_at(job, r.first, err, at);
    }
    if (ok) job->batch_len.fetch_add(r.len);
    if (job->kind == runner::pool) {
        for (uint64_t i = 0; i < r.n; i++) {
            mbuf2_block *d = &r.descs[i];
            if (ok && job->stop.load(std::memory_order_acquire) == 0) {
                update_modes(job, k_per_block_bits, d->data, d->len, d->index);
            }
        }
        for (uint64_t i = 0; i < r.n; i++) job->busy[first_slot + i].store(0);
    } else if (ok) {
        for (uint64_t i = 0; i < r.n; i++) {
            job->filled[first_slot + i].store(1, std::memory_order_release);
        }
        publish_ready(job);
    }
    job->reads_pending.fetch_sub(1);
    progressed(job);
    return 0;
}

// Waits for a digest thread to end. Its work is digesting memory that is about to be freed,
// so it is never cancelled: it ends after the block it is digesting.
void join_digest_thread(os_thread *t, const char *what) {
    if (os_thread_wait(t, k_close_wait_ms, nullptr) == -2) {
        PL_LOG(LOG2_WARN, "pal", "%s still digesting after %lld ms, waiting for it\n", what,
               static_cast<long long>(k_close_wait_ms));
        os_thread_wait(t, -1, nullptr);
    }
    os_thread_exit(t);
}

// Pool path: whether no task still digests a block in the slots of blocks [first, first + n).
bool slots_free(file_hash *job, uint64_t first, uint64_t n) {
    for (uint64_t i = first; i < first + n; i++) {
        if (job->busy[i % job->ring].load() != 0) return false;
    }
    return true;
}

bool workers_idle(file_hash *job) {
    if (job->reads_pending.load() != 0) return false;
    switch (job->kind) {
        case runner::caller:
            return true;
        case runner::pool:
            // The slots, not the pool's count: a task signals the job after it cleared its
            // slot but before the pool counts it done, so a wait woken by that signal could
            // see the task still pending and sleep on without another signal. The pool may
            // also be the caller's, with other work of its own.
            return slots_free(job, 0, job->ring);
        case runner::lanes: {
            const uint64_t pub = job->published.load(std::memory_order_relaxed);
            for (int32_t i = 0; i < job->lane_count; i++) {
                if (job->lanes[i].consumed.load(std::memory_order_acquire) != pub) return false;
            }
            return true;
        }
    }
    return true;
}

// Whether the ring slots of blocks [first, first + n) of the batch may be filled: the blocks
// that were in them are digested.
bool ring_room(file_hash *job, uint64_t first, uint64_t n) {
    if (job->kind == runner::pool) return slots_free(job, first, n);
    if (first + n <= job->ring) return true;
    const uint64_t need = job->batch_base + first + n - job->ring;
    for (int32_t i = 0; i < job->lane_count; i++) {
        if (job->lanes[i].consumed.load() < need) return false;
    }
    return true;
}

// Waits until ready() holds: 0, or -1 when the job stops or its timeout passes (-40).
template <typename Ready>
int wait_for(file_hash *job, Ready ready) {
    if (ready()) return 0;
    const uint64_t start = os_get_mono_ms();
    job->waiting.store(1);
    int ret = 0;
    for (;;) {
        if (ready()) break;
        if (job->stop.load(std::memory_order_acquire) != 0) {
            ret = -1;
            break;
        }
        const int64_t left = job->timeout - static_cast<int64_t>(os_get_mono_ms() - start);
        if (left <= 0) {
            PL_LOG(LOG2_ERR, "pal", "blocks still digesting after %d ms\n", job->timeout);
            ret = fail(job, VERR_TIMEOUT, "digest threads did not keep up in time");
            break;
        }
        pcond_wait(job->room, left < k_wait_slice_ms ? left : k_wait_slice_ms);
    }
    job->waiting.store(0);
    return ret;
}

// Waits until the job's threads have digested every block handed to them.
int wait_workers(file_hash *job) {
    return wait_for(job, [job] { return workers_idle(job); });
}

// ---- Preparation ----------------------------------------------------------------------

// Gives each per-block array room for the records of one batch, keeping its sums.
int size_record_arrays(file_hash *job) {
    for (int a = 0; a < k_algo_count; a++) {
        mem_add *old = job->sums[a];
        if (old == nullptr || old->capacity == job->block_count) continue;
        char sums[k_line_size];
        mem_add *grown = nullptr;
        if (mem_add_get_sum(old, sums, sizeof(sums)) == 0) {
            grown = mem_add_malloc(old->length, job->block_count, sums);
        }
        if (grown == nullptr) return fail(job, VERR_NO_MEMORY, "per-block records");
        mem_add_free(old);
        job->sums[a] = grown;
    }
    return 0;
}

// One lane per selected mode (whole-range digests are chains through every byte, each
// context stays on its thread), or one "hash_cal" lane for every mode.
int start_lanes(file_hash *job, bool per_mode) {
    int32_t count = 1;
    if (per_mode) {
        count = 0;
        for_each_mode(job, [&count](int, bool) { count++; });
    }
    void *mem = os_calloc(static_cast<size_t>(count), sizeof(file_hash_lane));
    if (mem == nullptr) return fail(job, VERR_NO_MEMORY, "digest threads");
    job->lanes = static_cast<file_hash_lane *>(mem);
    const auto start = [job](uint32_t modes, const char *name) {
        file_hash_lane *lane = new (&job->lanes[job->lane_count]) file_hash_lane{};
        lane->job = job;
        lane->modes = modes;
        lane->wake = pcond_init();
        if (lane->wake == nullptr) return false;
        job->lane_count++;
        lane->thread = os_thread_init(name, lane_main, lane, 0);
        return lane->thread != nullptr;
    };
    bool ok = true;
    if (!per_mode) {
        ok = start(HASH_MODE_ALL, "hash_cal");
    } else {
        for_each_mode(job, [&ok, &start](int a, bool per_block) {
            if (!ok) return;
            char name[32];
            str_sprintf_s2(name, sizeof(name), "hash_cal_%s", mode_name(a, per_block));
            ok = start(per_block ? k_algos[a].block_bit : k_algos[a].bit, name);
        });
    }
    return ok ? 0 : fail(job, VERR_NO_MEMORY, "digest threads");
}

// The reads of the pool's workers, when the device offers handles of their own and has a
// known size: a stream is read in order by its one handle. Without them the caller reads.
void open_readers(file_hash *job) {
    if (job->reader_ops == nullptr || job->cache->limit <= 0 || job->use_pool == 0) return;
    if (job->pool == nullptr) {
        thread_pool_param tp{0, "phash_thread_pool", job->has_attr ? &job->attr : nullptr};
        job->pool = thread_pool_init(&tp);
        if (job->pool == nullptr) return;
    }
    job->readers = file_reader_set_open(job->reader_ops, job->cache->device, job->pool->count,
                                        job->cache->limit);
    job->publish_lock = job->readers != nullptr ? mutex_malloc() : nullptr;
    if (job->publish_lock == nullptr) {
        file_reader_set_close(job->readers);
        job->readers = nullptr;
    }
}

// The ring of the lanes or the pool, and what it needs besides.
int make_ring(file_hash *job) {
    const uint64_t bs = job->block_size;
    uint64_t ring = 0;
    if (job->readers != nullptr) {
        const uint64_t piece = job->cache->chunk < k_worker_run ? job->cache->chunk : k_worker_run;
        job->run = piece / bs == 0 ? 1 : piece / bs;
        ring = k_worker_runs_each * job->run * static_cast<uint64_t>(job->pool->count);
    } else {
        job->run = job->cache->chunk / bs == 0 ? 1 : job->cache->chunk / bs;
        ring = k_ring_runs * job->run;
        if (job->kind == runner::pool && ring < 2 * static_cast<uint64_t>(job->pool->count)) {
            ring = 2 * static_cast<uint64_t>(job->pool->count);
        }
    }
    if (ring > static_cast<uint64_t>(job->block_count)) ring = job->block_count;
    if (job->run > ring) job->run = ring;
    job->ring = ring;
    job->mb2 = mbuf2_init(ring * bs, bs);
    job->room = pcond_init();
    const auto flags = [ring] {
        return static_cast<std::atomic<uint8_t> *>(os_calloc(ring, sizeof(std::atomic<uint8_t>)));
    };
    if (job->kind == runner::pool) job->busy = flags();
    if (job->readers != nullptr) {
        job->runs = static_cast<file_hash_run *>(os_calloc(ring, sizeof(file_hash_run)));
        if (job->kind == runner::lanes) job->filled = flags();
    }
    if (job->mb2 == nullptr) {
        PL_LOG(LOG2_ERR, "pal", "mbuf_init(len=%llu) failed\n",
               static_cast<unsigned long long>(ring * bs));
    }
    const bool ok =
        job->mb2 != nullptr && job->room != nullptr &&
        (job->kind != runner::pool || job->busy != nullptr) &&
        (job->readers == nullptr ||
         (job->runs != nullptr && (job->kind != runner::lanes || job->filled != nullptr)));
    return ok ? 0 : -1;
}

// Forgets the ring (and the workers' reads) after it could not be made.
void drop_ring(file_hash *job) {
    mbuf2_exit(job->mb2);
    job->mb2 = nullptr;
    job->ring = 0;
    os_free(job->filled);
    job->filled = nullptr;
    os_free(job->runs);
    job->runs = nullptr;
    file_reader_set_close(job->readers);
    job->readers = nullptr;
}

// Record arrays, then the batch buffer and the threads that digest it.
int file_hash_init_env(file_hash *job) {
    job->block_count = static_cast<int32_t>((job->max_len + job->block_size - 1) / job->block_size);
    if (size_record_arrays(job) != 0) return -1;
    const bool plain = (job->hash_mode & k_plain_bits) != 0;
    if (job->use_pool != 0 && !plain) {
        job->kind = runner::pool;
        if (job->pool == nullptr) {
            thread_pool_param tp{0, "phash_thread_pool", job->has_attr ? &job->attr : nullptr};
            job->pool = thread_pool_init(&tp);
            if (job->pool == nullptr) {
                PL_LOG(LOG2_ERR, "pal", "thread_pool_init failed\n");
                return fail(job, VERR_NO_MEMORY, "thread_pool_init failed");
            }
        }
        open_readers(job);
        return make_ring(job) == 0 ? 0 : fail(job, VERR_NO_MEMORY, "batch buffer");
    }
    // A whole-range digest is a chain through every byte: its context stays on one thread.
    // Without threads allowed, one thread digests every mode.
    const bool per_mode = job->use_pool != 0;
    open_readers(job);
    job->use_pool = 0;
    job->kind = runner::lanes;
    if (make_ring(job) != 0) {
        drop_ring(job);
        job->kind = runner::caller;
        job->single = static_cast<uint8_t *>(os_malloc_align(job->block_size, 4096));
        return job->single == nullptr ? fail(job, VERR_NO_MEMORY, "block buffer") : 0;
    }
    return start_lanes(job, per_mode);
}

int prepare(file_hash *job) {
    job->prepared = true;
    if (file_hash_init_env(job) != 0) {
        job->broken = true;
        return -1;
    }
    return 0;
}

// ---- One batch ----------------------------------------------------------------------------

// Sets the descriptors of blocks [first, first + n) of the batch, filled with len bytes in all.
void describe(file_hash *job, mbuf2_block *descs, uint64_t first, uint64_t n, uint64_t len) {
    const uint64_t bs = job->block_size;
    for (uint64_t i = 0; i < n; i++) {
        mbuf2_block *d = &descs[i];
        d->len = i + 1 < n ? bs : len - i * bs;
        d->index = first + i;
        d->owner = job;
    }
}

// Hands blocks [first, first + n) of the batch, filled with len bytes in all, to whoever
// digests them; descs are their descriptors on the mbuf2 paths. 0, or -1 when a pool task
// cannot be queued.
int publish(file_hash *job, uint64_t first, uint64_t n, uint64_t len, mbuf2_block *descs) {
    if (job->kind == runner::caller) {
        file_hash_update(job, job->single, len, first);
        return 0;
    }
    describe(job, descs, first, n, len);
    if (job->kind == runner::lanes) {
        job->published.fetch_add(n, std::memory_order_release);
        wake_lanes(job);
        return 0;
    }
    for (uint64_t i = 0; i < n; i++) {
        mbuf2_block *d = &descs[i];
        std::atomic<uint8_t> &busy = job->busy[d - job->mb2->blocks];
        busy.store(1);
        if (thead_ctx_create(job->pool, pool_task, d) != 0) {
            busy.store(0);
            return fail(job, VERR_NO_MEMORY, "cannot queue a digest task");
        }
    }
    return 0;
}

// Where blocks [first, first + n) of the batch are read to, once their place is free; on the
// ring paths *descs gets the first of their consecutive descriptors. Null with errp filled
// when no place came free.
uint8_t *reserve(file_hash *job, uint64_t first, uint64_t n, mbuf2_block **descs) {
    if (job->kind == runner::caller) return job->single;
    // A failed worker read ends the batch: no room is waited for after it.
    if (wait_for(job, [job, first, n] {
            return ring_room(job, first, n) || job->read_failed.load() != 0;
        }) != 0) {
        return nullptr;
    }
    if (job->mb2->next == job->ring) mbuf2_reset(job->mb2);
    for (uint64_t i = 0; i < n; i++) {
        mbuf2_block *d = mbuf2_get_block(job->mb2);
        if (d == nullptr) {
            fail(job, VERR_INTERNAL_ERROR, "batch buffer has no room");
            return nullptr;
        }
        if (i == 0) *descs = d;
    }
    return (*descs)->data;
}

// The blocks of a run: up to the run's length, never across the ring's end.
uint64_t run_length(const file_hash *job, uint64_t block, uint64_t left) {
    const uint64_t bs = job->block_size;
    const uint64_t blocks_left = (left + bs - 1) / bs;
    uint64_t n = blocks_left < job->run ? blocks_left : job->run;
    if (job->ring != 0 && n > job->ring - block % job->ring) n = job->ring - block % job->ring;
    return n;
}

// Deals the batch to the pool's workers in runs that each reads through its own handle: 0, or
// -1 with errp filled (the first failed read in block order).
int deal_batch(file_hash *job, int64_t offset, uint64_t length) {
    const uint64_t bs = job->block_size;
    uint64_t block = 0;
    uint64_t left = length;
    int64_t at = offset;
    int ret = 0;
    while (left > 0 && job->read_failed.load() == 0) {
        const uint64_t n = run_length(job, block, left);
        const uint64_t want = n * bs < left ? n * bs : left;
        mbuf2_block *descs = nullptr;
        if (reserve(job, block, n, &descs) == nullptr) {
            ret = -1;
            break;
        }
        if (job->read_failed.load() != 0) {
            job->mb2->next -= n;
            break;
        }
        describe(job, descs, block, n, want);
        const uint64_t first_slot = static_cast<uint64_t>(descs - job->mb2->blocks);
        file_hash_run *r = &job->runs[first_slot];
        *r = file_hash_run{job, descs, n, block, at, want};
        if (job->kind == runner::pool) {
            for (uint64_t i = 0; i < n; i++) job->busy[first_slot + i].store(1);
        } else {
            pl_mutex_guard lock(job->publish_lock);
            job->queued_end += n;
        }
        job->reads_pending.fetch_add(1);
        if (thead_ctx_create(job->pool, read_task, r) != 0) {
            // Told as the failure of this run, so that nothing after it is handed on.
            pl_error err;
            ERRP_SET(&err, VERR_NO_MEMORY, "cannot queue a read task");
            read_failed_at(job, block, err, -1);
            read_task(r);
            break;
        }
        block += n;
        left -= want;
        at += static_cast<int64_t>(want);
    }
    return ret;
}

// Reads the batch in runs of whole blocks and hands them on: 0, or -1 with errp filled.
int read_batch(file_hash *job, int64_t offset, uint64_t length) {
    const uint64_t bs = job->block_size;
    // Small blocks are read a chunk at a time straight into the buffer, whose blocks are
    // contiguous up to the ring's end; only the single block of the fallback is read alone.
    uint64_t block = 0;
    uint64_t left = length;
    int64_t at = offset;
    while (left > 0) {
        const uint64_t n = job->kind == runner::caller ? 1 : run_length(job, block, left);
        const uint64_t want = n * bs < left ? n * bs : left;
        mbuf2_block *descs = nullptr;
        uint8_t *dst = reserve(job, block, n, &descs);
        if (dst == nullptr) return -1;
        const int64_t got = file_read_cache_pread_full(job->cache, dst, want, at);
        const uint64_t filled = got > 0 ? (static_cast<uint64_t>(got) + bs - 1) / bs : 0;
        // Slots handed out for blocks that did not come are handed out again next time.
        if (job->mb2 != nullptr) job->mb2->next -= n - filled;
        if (got < 0) {
            file_read_cache_error(job->cache, job->errp);
            job->failed_at = job->cache->failed_at;
            return -1;
        }
        const auto ugot = static_cast<uint64_t>(got);
        job->batch_len += ugot;
        if (ugot > 0 && publish(job, block, filled, ugot, descs) != 0) return -1;
        if (ugot < want) {
            // The data ended before the range did. A device that knows its size has lost
            // data (or the range runs past its end); a stream just ends here.
            if (job->cache->limit != 0 || (block == 0 && ugot == 0)) {
                job->failed_at = at + got;
                ERRP_SET(job->errp, VERR_EOF, "the data ends at offset %lld, %lld of %llu bytes",
                         static_cast<long long>(at + got),
                         static_cast<long long>(at + got - offset),
                         static_cast<unsigned long long>(length));
                return -1;
            }
            return 0;
        }
        block += n;
        left -= ugot;
        at += got;
    }
    return 0;
}

}  // namespace

// ---- The interface ----------------------------------------------------------------------

file_hash *file_hash_open(const file_hash_param *param, pl_error *errp) {
    PL_ASSERT_TXT(param != nullptr, "param!=NULL");
    PL_ASSERT_TXT(errp != nullptr, "errp!=NULL");
    if (param->hash_mode > HASH_MODE_ALL) {
        PL_LOG(LOG2_ERR, "pal", "flag=0x%x\n", param->hash_mode);
        ERRP_SET(errp, VERR_NOT_SUPPORTED, nullptr);
        return nullptr;
    }
    const char *bad = nullptr;
    if (param->hash_mode == 0) bad = "no digest mode";
    if (param->read_limit < 0) bad = "negative read limit";
    if (param->block_size == 0) bad = "block size 0";
    if (param->block_count < 0) bad = "negative block count";
    if (param->timeout < 0) bad = "negative timeout";
    if (param->block_size != 0 &&
        static_cast<uint64_t>(param->block_count) > UINT64_MAX / param->block_size) {
        bad = "batch length overflows";
    }
    // A read error would have nobody to say what went wrong.
    if (param->pread != nullptr && param->vperror == nullptr) bad = "pread without vperror";
    if (bad != nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", bad);
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(file_hash));
    if (mem == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    auto *job = new (mem) file_hash{};
    job->errp = errp;
    job->failed_at = -1;
    job->hash_mode = param->hash_mode;
    job->block_size = param->block_size;
    job->block_count = param->block_count;
    job->max_len = param->block_size * static_cast<uint64_t>(param->block_count);
    job->use_pool = param->use_pool != 0 ? 1 : 0;
    job->timeout = param->timeout == 0 ? k_default_timeout_ms : param->timeout;
    job->pool = param->pool;
    job->pool_outside = param->pool != nullptr ? 1 : 0;
    job->reader_ops = param->readers;
    if (param->attr != nullptr) {
        job->attr = *param->attr;
        job->has_attr = true;
    }
    job->state = param->state != nullptr ? os_strdup(param->state) : nullptr;
    job->sb = str_builder_new();
    job->cache = file_read_cache_new(param->device, param->pread, param->vperror, param->read_chunk,
                                     param->read_limit);
    if ((param->state != nullptr && job->state == nullptr) || job->sb == nullptr ||
        job->cache == nullptr) {
        file_hash_close(job);
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    for (int a = 0; a < k_algo_count; a++) {
        if (make_contexts(job, a) != 0) {
            file_hash_close(job);
            return nullptr;
        }
    }
    if (job->max_len != 0 && prepare(job) != 0) {
        file_hash_close(job);
        return nullptr;
    }
    return job;
}

int file_hash_cal(file_hash *job, int64_t offset, uint64_t length) {
    PL_CHK_ASSERT(job != nullptr, -1);
    if (offset < 0 || length > static_cast<uint64_t>(INT64_MAX - offset)) {
        return fail(job, VERR_INVALID_PARAMETER, "range outside 0..2^63");
    }
    if ((job->finished & job->hash_mode) != 0) {
        return fail(job, VERR_INVALID_STATE, "a digest of this job is already finished");
    }
    job->batch_len = 0;
    if (length == 0) return 0;
    if (job->max_len == 0) {
        const uint64_t blocks = (length + job->block_size - 1) / job->block_size;
        if (blocks > INT32_MAX) return fail(job, VERR_INVALID_PARAMETER, "batch too long");
        job->max_len = blocks * job->block_size;
    }
    if (!job->prepared && prepare(job) != 0) return -1;
    if (job->broken) return fail(job, VERR_INVALID_STATE, "the job could not be prepared");
    if (length > job->max_len) {
        PL_LOG(LOG2_ERR, "pal", "len=%llu > max_len=%llu\n",
               static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(job->max_len));
        ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "len=%llu > max_len=%llu",
                 static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(job->max_len));
        return -1;
    }
    // A batch that timed out may still be digested: its buffer must not be refilled.
    if (!workers_idle(job)) {
        PL_LOG(LOG2_ERR, "pal", "thread_pool must empty");
        return fail(job, VERR_GENERAL_FAILURE, "the previous batch is still being digested");
    }
    rewind_records(job);
    if (job->mb2 != nullptr) mbuf2_reset(job->mb2);
    job->batch_base = job->published.load(std::memory_order_relaxed);
    job->batch_offset = offset;
    job->batch_want = length;
    job->failed_at = -1;
    int read = 0;
    if (job->readers != nullptr) {
        job->to_publish = job->queued_end = job->batch_base;
        job->read_failed.store(0);
        job->read_err_block.store(UINT64_MAX);
        if (job->filled != nullptr) {
            for (uint64_t i = 0; i < job->ring; i++) job->filled[i].store(0);
        }
        read = deal_batch(job, offset, length);
    } else {
        read = read_batch(job, offset, length);
    }
    // Blocks already handed out are digested before the buffer may be used again, also
    // after a read error.
    const int wait = wait_workers(job);
    if (wait == 0 && job->read_failed.load() != 0) {
        *job->errp = job->read_err;
        job->failed_at = job->read_err_at;
        return -1;
    }
    return read != 0 || wait != 0 ? -1 : 0;
}

uint64_t file_hash_batch_len(const file_hash *job) {
    return job->batch_len;
}

int64_t file_hash_failed_at(const file_hash *job) {
    return job->failed_at;
}

int file_hash_get_ctx(file_hash *job, char *out, size_t size) {
    PL_CHK_ASSERT(job != nullptr && out != nullptr && size > 0, -1);
    str_builder_reset(job->sb);
    for_each_mode(job, [job](int a, bool per_block) {
        char line[k_line_size];
        if (per_block) {
            mem_add_get_sum(job->sums[a], line, sizeof(line));
        } else {
            k_algos[a].get_ctx(job->ctx[a], line, sizeof(line));
        }
        if (job->sb->length > 0) str_builder_add_chr(job->sb, '\n');
        str_builder_printf(job->sb, "%s %s", mode_name(a, per_block), line);
    });
    const char *text = str_builder_get(job->sb);
    const size_t len = static_cast<size_t>(job->sb->length);
    out[0] = '\0';
    if (len + 1 > size) {
        ERRP_SET(job->errp, VERR_BUFFER_OVERFLOW, "state text needs %zu bytes, buffer holds %zu",
                 len + 1, size);
        return -1;
    }
    if (text != nullptr) memcpy(out, text, len + 1);
    return 0;
}

int file_hash_get_records(file_hash *job, char *out, size_t size) {
    PL_CHK_ASSERT(job != nullptr, -1);
    if (out != nullptr) {
        PL_CHK_ASSERT(size > 0, -1);
        out[0] = '\0';
        size_t pos = 0;
        for (int a = 0; a < k_algo_count; a++) {
            if (!selected(job, k_algos[a].block_bit)) continue;
            const int n = snprintf(out + pos, size - pos, "%s%s ", pos > 0 ? "\n" : "",
                                   k_algos[a].block_name);
            if (n < 0 || static_cast<size_t>(n) >= size - pos ||
                mem_add_get_record(job->sums[a], out + pos + n, size - pos - n) != 0) {
                out[0] = '\0';
                ERRP_SET(job->errp, VERR_BUFFER_OVERFLOW, "per-block digests do not fit %zu bytes",
                         size);
                return -1;
            }
            pos += strlen(out + pos);
        }
    }
    rewind_records(job);
    return 0;
}

int file_hash_final(file_hash *job, uint32_t wanted, uint8_t *out, size_t size) {
    PL_CHK_ASSERT(job != nullptr && out != nullptr, -1);
    const uint32_t take = job->hash_mode & wanted;
    const auto too_small = [job] {
        return fail(job, VERR_BUFFER_OVERFLOW, "digest buffer too small");
    };
    for (int a = 0; a < k_xxh3; a++) {
        const hash_algo &algo = k_algos[a];
        if ((take & algo.bit) == 0) continue;
        if (size < algo.digest) return too_small();
        if ((job->finished & algo.bit) != 0) {
            return fail(job, VERR_INVALID_STATE, "digest already finished");
        }
        algo.final(job->ctx[a], out);
        job->finished |= algo.bit & k_finishing_bits;
        return 0;
    }
    for (int a = 0; a < k_algo_count; a++) {
        if ((take & k_algos[a].block_bit) == 0) continue;
        if (mem_add_get_sum_crc8(job->sums[a], out, size) != 0) return too_small();
        return 0;
    }
    if ((take & HASH_MODE_XXH3) != 0) {
        if (size < PL_XXH3_128_DIGEST_SIZE) return too_small();
        k_algos[k_xxh3].final(job->ctx[k_xxh3], out);
        return 0;
    }
    return fail(job, VERR_INVALID_PARAMETER, "no selected digest wanted");
}

int file_hash_set_ctx(file_hash *job, const char *text) {
    PL_CHK_ASSERT(job != nullptr, -1);
    int ret = 0;
    for_each_mode(job, [job, text, &ret](int a, bool per_block) {
        if (ret != 0) return;
        char line[k_line_size];
        saved_line(text, mode_name(a, per_block), line);
        if (per_block) {
            mem_add_reset(job->sums[a]);
            ret = mem_add_set_sum(job->sums[a], line);
        } else {
            ret = k_algos[a].set_ctx(job->ctx[a], line);
            if (ret == 0) job->finished &= ~k_algos[a].bit;
        }
        if (ret != 0) {
            ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "state of %s does not restore",
                     mode_name(a, per_block));
        }
    });
    return ret;
}

int file_hash_close(file_hash *job) {
    if (job == nullptr) return 0;
    job->stop.store(1, std::memory_order_release);
    if (job->pool != nullptr && (job->kind == runner::pool || job->readers != nullptr)) {
        // Tasks of a batch that timed out still point into the ring, and read tasks wake the
        // lanes: they end before anything goes.
        thread_pool_wait_idle(job->pool, -1);
    }
    for (int32_t i = 0; i < job->lane_count; i++) {
        if (job->lanes[i].thread != nullptr) pcond_signal(job->lanes[i].wake);
    }
    for (int32_t i = 0; i < job->lane_count; i++) {
        file_hash_lane *lane = &job->lanes[i];
        if (lane->thread != nullptr) join_digest_thread(lane->thread, "digest lane");
        pcond_exit(lane->wake);
        lane->~file_hash_lane();
    }
    os_free(job->lanes);
    if (job->pool != nullptr && job->pool_outside == 0) thread_ctx_exit(job->pool);
    pcond_exit(job->room);
    os_free(job->busy);
    for (int a = 0; a < k_algo_count; a++) {
        if (job->ctx[a] != nullptr) k_algos[a].drop(job->ctx[a]);
        mem_add_free(job->sums[a]);
    }
    mbuf2_exit(job->mb2);
    os_free(job->filled);
    os_free(job->runs);
    file_reader_set_close(job->readers);
    mutex_free(job->publish_lock);
    os_free_align(job->single);
    str_builder_free(job->sb);
    file_read_cache_free(job->cache);
    os_free(job->state);
    job->~file_hash();
    os_free(job);
    return 0;
}

int file_hash_result_split(const char *line, str_vector *vec) {
    PL_CHK_ASSERT(line != nullptr && vec != nullptr, -1);
    const char *blank = strchr(line, ' ');
    if (blank == nullptr) return -1;
    const char *start = blank + 1;
    const char *nl = strchr(start, '\n');
    char *part = os_strndup(start, nl == nullptr ? strlen(start) : static_cast<size_t>(nl - start));
    if (part == nullptr) return -1;
    const int r = str_split(part, "|", vec);
    os_free(part);
    return r;
}
