// The byte-count job: batches read through a callback and counted on a "bcount_cal" thread,
// a thread pool or the calling thread; counter texts, reports and statistics.
#include "libpal/tframe/file_bcount.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr uint64_t kDefaultBlock = 0x200000;
constexpr int64_t kPoolTimeoutMs = 120000;
// How long the counting thread sleeps without work before it looks at the stop flag again;
// stopping wakes it at once.
constexpr int64_t kIdleWaitMs = 100;
constexpr int64_t kCloseWaitMs = 1000;
// Bytes counted into 32-bit sub-tables before they are added up: each of the four tables
// takes a quarter of them, far below 2^32.
constexpr size_t kChunk = size_t{1} << 30;
// The longest counter text: 256 items of up to 16 digits and their separators.
constexpr size_t kCtxMax = 256 * 17;
// Ring slots per pool worker: enough to keep every worker fed while the reader fills the next
// slots, few enough that a block is still in the processor's cache when its task counts it.
constexpr uint64_t kSlotsPerWorker = 2;
// At most this many pool workers share the count of a batch's last block.
constexpr uint32_t kMaxTailParts = 16;
// A job whose first batch is no longer than this reads and counts on the calling thread: a
// hand-off to another thread and the wait for it cost more than counting such a batch (a
// batch of 16 KiB counted on the pool took ten times as long as its count).
constexpr uint64_t kInlineBatch = 256 * 1024;

#define BCOUNT_LOG(...) PL_LOG(LOG2_ERR, "pal", __VA_ARGS__)

void count_chunk(uint64_t counts[256], const uint8_t *p, size_t len) {
    // Four sub-tables: consecutive bytes of equal value land in different counters, so the
    // increments do not wait for each other.
    uint32_t t[4][256];
    uint64_t runs[256];
    memset(t, 0, sizeof t);
    memset(runs, 0, sizeof runs);
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const uint64_t w[4] = {load_ne<uint64_t>(p + i), load_ne<uint64_t>(p + i + 8),
                               load_ne<uint64_t>(p + i + 16), load_ne<uint64_t>(p + i + 24)};
        // Runs of one value (zeroed disks, fill patterns) are counted 32 bytes at once.
        const uint64_t b = (w[0] & 0xff) * 0x0101010101010101ULL;
        if (((w[0] ^ b) | (w[1] ^ b) | (w[2] ^ b) | (w[3] ^ b)) == 0) {
            runs[w[0] & 0xff] += 32;
            continue;
        }
        for (uint64_t x : w) {
            t[0][x & 0xff]++;
            t[1][(x >> 8) & 0xff]++;
            t[2][(x >> 16) & 0xff]++;
            t[3][(x >> 24) & 0xff]++;
            t[0][(x >> 32) & 0xff]++;
            t[1][(x >> 40) & 0xff]++;
            t[2][(x >> 48) & 0xff]++;
            t[3][x >> 56]++;
        }
    }
    for (; i < len; i++) t[0][p[i]]++;
    for (int v = 0; v < 256; v++) counts[v] += runs[v] + t[0][v] + t[1][v] + t[2][v] + t[3][v];
}

}  // namespace

void file_bcount_add(uint64_t counts[256], const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const size_t n = len < kChunk ? len : kChunk;
        count_chunk(counts, p, n);
        p += n;
        len -= n;
    }
}

// What a worker made of the block in one slot: its counts, kept apart until the blocks before
// it are known to have been read whole.
struct worker_slot {
    uint64_t counts[256];
    int64_t offset;  // where the block starts on the device
    uint64_t len;    // bytes asked
    int64_t res;     // bytes read, or -1 with err filled
    pl_error err;
};

struct file_bcount {
    void *device;
    file_pread_fn pread;
    file_vperror_fn vperror;
    pl_error *errp;
    uint8_t use_pool;
    uint64_t block_size;
    uint64_t counts[256];
    pl_mutex *lock;      // pool mode: guards counts
    uint64_t max_len;    // the first batch's length, which sized the buffers; 0 before it
    uint64_t batch_len;  // bytes the current (or last) batch read
    mbuf *mb;
    mbuf2 *mb2;  // pool mode: a ring of slots, block i of a batch in slot i % slots
    uint64_t slots;
    std::atomic<uint8_t> *busy;  // per slot: tasks still counting its block (or parts of it)
    mbuf2_block *parts;          // the pool's parts of a batch's last block
    uint32_t part_count;
    pcond *slot_free;  // signalled by every task that finished
    // One block (or the first batch, when shorter), counted on the calling thread: for short
    // batches, and when no mbuf could be made.
    uint8_t *single;
    // Reading on the pool's workers through handles of their own: the slots' places in the
    // batch, and the first thing in place order that ended the batch (a failed or short read).
    file_reader_set *readers;
    const file_reader_ops *reader_ops;
    worker_slot *wslots;  // per slot: what its task read and counted
    thread_pool *pool;
    os_thread *cal;
    std::atomic<uint8_t> stop;
    bool broken;  // a pool batch timed out: its tasks may still use the buffer
};

namespace {

int fail(file_bcount *job, int32_t code, const char *fmt, unsigned long a, unsigned long b) {
    ERRP_SET(job->errp, code, fmt, a, b);
    return -1;
}

// One read of n bytes at pos into buf: the count, or -1 with errp filled (a read of nothing
// is the end of the file). A job that counts on the calling thread reads through a handle of
// the device's own when it offers them, as its workers would.
int64_t read_block(file_bcount *job, uint8_t *buf, uint64_t n, int64_t pos) {
    int64_t r;
    if (job->readers != nullptr) {
        r = file_reader_set_pread(job->readers, buf, n, pos, job->errp, nullptr);
    } else if (job->pread != nullptr) {
        r = job->pread(job->device, buf, n, pos);
        if (r < 0) job->vperror(job->device, job->errp);
    } else {
        r = os_file_pread(static_cast<os_file *>(job->device), buf, n, pos);
        if (r < 0) {
            const int e = errno;
            ERRP_SET(job->errp, os_verr_get(e), "%s", os_errno_str(e));
        }
    }
    if (r == 0) ERRP_SET(job->errp, VERR_EOF, nullptr);
    return r > 0 ? r : -1;
}

void *bcount_cal_main(void *arg) {
    auto *job = static_cast<file_bcount *>(arg);
    // The thread lives as long as the job: a short block ends a batch, not the thread, so a
    // later batch always finds its consumer.
    while (job->stop.load(std::memory_order_acquire) == 0) {
        uint64_t size = 0;
        const uint8_t *block = mbuf_read_block_wait(job->mb, &size, kIdleWaitMs);
        if (block == nullptr) continue;
        file_bcount_add(job->counts, block, size);
        mbuf_read_release(job->mb);
    }
    return nullptr;
}

// Counts len bytes on a pool worker or the calling thread and adds them to the job's counts.
void count_shared(file_bcount *job, const uint8_t *data, uint64_t len) {
    uint64_t local[256] = {};
    file_bcount_add(local, data, len);
    pl_mutex_guard lock(job->lock);
    for (int v = 0; v < 256; v++) job->counts[v] += local[v];
}

int count_task(void *arg) {
    auto *d = static_cast<mbuf2_block *>(arg);
    auto *job = static_cast<file_bcount *>(d->owner);
    count_shared(job, d->data, d->len);
    job->busy[d->index].fetch_sub(1, std::memory_order_release);
    pcond_signal(job->slot_free);
    return 0;
}

// A pool task of the worker-read path: reads its block through a handle of the worker's own
// and counts it into its slot's own table; the dealer adds the tables up in block order.
int read_count_task(void *arg) {
    auto *d = static_cast<mbuf2_block *>(arg);
    auto *job = static_cast<file_bcount *>(d->owner);
    worker_slot &w = job->wslots[d->index];
    memset(w.counts, 0, sizeof w.counts);
    if (job->stop.load(std::memory_order_acquire) == 0) {
        w.res = file_reader_set_pread(job->readers, d->data, d->len, w.offset, &w.err, nullptr);
    } else {
        w.res = -1;
        ERRP_SET(&w.err, VERR_CANCELLED_BY_USER, nullptr);
    }
    if (w.res > 0) file_bcount_add(w.counts, d->data, static_cast<size_t>(w.res));
    job->busy[d->index].store(0, std::memory_order_release);
    pcond_signal(job->slot_free);
    return 0;
}

// A batch's last block: no read follows to overlap its count with, and the batch ends only
// when it is counted, so the pool's workers and this thread count a part each rather than
// one worker counting it alone while the others wait.
void count_last(file_bcount *job, mbuf2_block *d, uint64_t slot) {
    const uint64_t parts = job->part_count + 1;
    const uint64_t piece = ((d->len + parts - 1) / parts + 4095) & ~uint64_t{4095};
    uint8_t queued = 0;
    for (uint64_t at = piece; at < d->len; at += piece) queued++;
    job->busy[slot].store(queued, std::memory_order_relaxed);
    mbuf2_block *p = job->parts;
    for (uint64_t at = piece; at < d->len; at += piece, p++) {
        *p = mbuf2_block{d->data + at, d->len - at < piece ? d->len - at : piece, slot, job};
        if (thead_ctx_create(job->pool, count_task, p) != 0) count_task(p);
    }
    count_shared(job, d->data, d->len < piece ? d->len : piece);
}

// Makes the buffers (and the counting thread) sized by the first batch.
int prepare(file_bcount *job, uint64_t length) {
    const uint64_t bs = job->block_size;
    const uint64_t blocks = length / bs + (length % bs != 0 ? 1 : 0);
    uint64_t all = 0;
    if (__builtin_mul_overflow(blocks, bs, &all)) {
        return fail(job, VERR_INVALID_PARAMETER, "len=%lu bs=%lu", length, bs);
    }
    // The buffers refuse sizes below 3 bytes; a larger one still holds the same blocks.
    if (all < 3) all = 3;
    if (length <= kInlineBatch) {
        job->single = static_cast<uint8_t *>(os_malloc(bs < length ? bs : length));
        if (job->single == nullptr) return fail(job, VERR_NO_MEMORY, "len=%lu bs=%lu", length, bs);
        if (job->reader_ops != nullptr)
            job->readers = file_reader_set_open(job->reader_ops, job->device, 1, 0);
    } else if (job->use_pool != 0) {
        const uint64_t ring = kSlotsPerWorker * static_cast<uint64_t>(job->pool->count);
        job->slots = blocks < ring ? blocks : ring;
        job->busy = static_cast<std::atomic<uint8_t> *>(os_calloc(job->slots, 1));
        job->part_count = static_cast<uint32_t>(job->pool->count) < kMaxTailParts
                              ? static_cast<uint32_t>(job->pool->count)
                              : kMaxTailParts;
        job->parts = static_cast<mbuf2_block *>(os_calloc(job->part_count, sizeof(mbuf2_block)));
        job->slot_free = pcond_init();
        job->mb2 = mbuf2_init(job->slots * bs < 3 ? 3 : job->slots * bs, bs);
        if (job->busy == nullptr || job->parts == nullptr || job->slot_free == nullptr ||
            job->mb2 == nullptr)
            return fail(job, VERR_NO_MEMORY, "mbuf2_init(len=%lu bs=%lu) failed", all, bs);
        for (uint64_t i = 0; i < job->slots; i++) new (&job->busy[i]) std::atomic<uint8_t>(0);
        // One handle per worker, and one for the calling thread when a task cannot be queued.
        if (job->reader_ops != nullptr) {
            job->wslots = static_cast<worker_slot *>(os_calloc(job->slots, sizeof(worker_slot)));
            if (job->wslots != nullptr) {
                job->readers =
                    file_reader_set_open(job->reader_ops, job->device, job->pool->count + 1, 0);
            }
        }
    } else if ((job->mb = mbuf_init(all, bs)) != nullptr) {
        job->cal = os_thread_init("bcount_cal", bcount_cal_main, job, 0);
        if (job->cal == nullptr) {
            mbuf_exit(job->mb);
            job->mb = nullptr;
            return fail(job, VERR_NO_MEMORY, "bcount_cal thread failed len=%lu bs=%lu", all, bs);
        }
    } else {
        BCOUNT_LOG("mbuf_init(bs=%lu) failed\n", static_cast<unsigned long>(all));
        if ((job->single = static_cast<uint8_t *>(os_malloc0(bs))) == nullptr)
            return fail(job, VERR_NO_MEMORY, "len=%lu bs=%lu", all, bs);
    }
    job->max_len = length;
    return 0;
}

int batch_thread(file_bcount *job, int64_t offset, uint64_t length) {
    mbuf_reset(job->mb);
    int rc = 0;
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = length - done < job->block_size ? length - done : job->block_size;
        uint8_t *block = mbuf_get_write_block(job->mb);
        if (block == nullptr) {
            rc = fail(job, VERR_INTERNAL_ERROR, "no free block at %lu of %lu", done, length);
            break;
        }
        const int64_t r = read_block(job, block, n, offset + static_cast<int64_t>(done));
        if (r < 0) {
            rc = -1;
            break;
        }
        mbuf_alloc_unref(job->mb, static_cast<uint64_t>(r));
        done += static_cast<uint64_t>(r);
        job->batch_len = done;
        if (static_cast<uint64_t>(r) < job->block_size) break;
    }
    // The consumer never ends on its own, so this wait ends when it has counted the batch.
    while (mbuf_wait_consumed(job->mb, kIdleWaitMs) == 0) {
        if (job->stop.load(std::memory_order_acquire) != 0) return -1;
    }
    return rc;
}

int batch_single(file_bcount *job, int64_t offset, uint64_t length) {
    // The buffer holds a block, or the first batch when that was shorter.
    const uint64_t piece = job->block_size < job->max_len ? job->block_size : job->max_len;
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = length - done < piece ? length - done : piece;
        const int64_t r = read_block(job, job->single, n, offset + static_cast<int64_t>(done));
        if (r < 0) return -1;
        file_bcount_add(job->counts, job->single, static_cast<size_t>(r));
        done += static_cast<uint64_t>(r);
        job->batch_len = done;
        if (static_cast<uint64_t>(r) < n) break;
    }
    return 0;
}

// The pool's workers read and count the blocks, the caller deals them out and adds up their
// counts in block order up to the first read that failed or came short, so the batch ends as
// if its blocks had been read in turn: 0, or -1 with errp filled.
int batch_workers(file_bcount *job, int64_t offset, uint64_t length) {
    uint64_t dealt = 0;   // blocks handed out
    uint64_t merged = 0;  // blocks added up
    bool ended = false;   // a block that failed or came short was added up
    int rc = 0;
    // Adds up block k once its task is done: where the data ended or a read failed, the
    // batch ends, and what was read after it is not counted.
    const auto merge_next = [&] {
        const uint64_t slot = merged % job->slots;
        while (job->busy[slot].load(std::memory_order_acquire) != 0)
            pcond_wait(job->slot_free, kIdleWaitMs);
        worker_slot &w = job->wslots[slot];
        merged++;
        if (ended) return;
        if (w.res < 0) {
            *job->errp = w.err;
            rc = -1;
            ended = true;
            return;
        }
        for (int v = 0; v < 256; v++) job->counts[v] += w.counts[v];
        job->batch_len += static_cast<uint64_t>(w.res);
        if (w.res == 0) {
            ERRP_SET(job->errp, VERR_EOF, nullptr);
            rc = -1;
        }
        ended = static_cast<uint64_t>(w.res) < w.len;
    };
    for (uint64_t done = 0; done < length && !ended; dealt++) {
        const uint64_t n = length - done < job->block_size ? length - done : job->block_size;
        const uint64_t slot = dealt % job->slots;
        while (dealt - merged >= job->slots && !ended) merge_next();
        if (ended) break;
        mbuf2_block *d = &job->mb2->blocks[slot];
        *d = mbuf2_block{job->mb2->buffer + slot * job->block_size, n, slot, job};
        worker_slot &w = job->wslots[slot];
        w.offset = offset + static_cast<int64_t>(done);
        w.len = n;
        job->busy[slot].store(1, std::memory_order_relaxed);
        if (thead_ctx_create(job->pool, read_count_task, d) != 0) read_count_task(d);
        done += n;
    }
    // Every task dealt ends before the buffer may be used again; their tasks always finish.
    while (merged < dealt) merge_next();
    return rc;
}

int batch_pool(file_bcount *job, int64_t offset, uint64_t length) {
    if (job->readers != nullptr) return batch_workers(job, offset, length);
    int rc = 0;
    for (uint64_t done = 0, i = 0; done < length; i++) {
        const uint64_t n = length - done < job->block_size ? length - done : job->block_size;
        const uint64_t slot = i % job->slots;
        // The slot's previous block may still be counted; tasks always finish, so this waits
        // for a few blocks' counting at most.
        while (job->busy[slot].load(std::memory_order_acquire) != 0)
            pcond_wait(job->slot_free, kIdleWaitMs);
        mbuf2_block *d = &job->mb2->blocks[slot];
        d->data = job->mb2->buffer + slot * job->block_size;
        const int64_t r = read_block(job, d->data, n, offset + static_cast<int64_t>(done));
        if (r < 0) {
            rc = -1;
            break;
        }
        d->len = static_cast<uint64_t>(r);
        d->index = slot;
        d->owner = job;
        done += static_cast<uint64_t>(r);
        job->batch_len = done;
        if (done == length || d->len < job->block_size) {
            count_last(job, d, slot);
            break;
        }
        job->busy[slot].store(1, std::memory_order_relaxed);
        // A task that cannot be queued is counted here instead of being lost.
        if (thead_ctx_create(job->pool, count_task, d) != 0) count_task(d);
    }
    // Blocks already handed out are counted even when a read failed: the next batch reuses
    // the buffer, so no task may still be running when this returns.
    const int w = thread_pool_wait_idle(job->pool, kPoolTimeoutMs);
    if (w != 0) {
        BCOUNT_LOG("thread_pool_wait_idle timeout !!!\n");
        job->broken = true;
        return fail(job, VERR_TIMEOUT, "pool still busy after %lu ms (%lu)",
                    static_cast<unsigned long>(kPoolTimeoutMs), static_cast<unsigned long>(-w));
    }
    return rc;
}

// The 256 counters of a counter text: 0, or -1 (out untouched) unless exactly 256 items.
int parse_counters(const char *text, uint64_t out[256]) {
    if (text == nullptr) return -1;
    str_vector vec;
    str_vector_init(&vec, STR_VEC_BORROWED);
    int rc = -1;
    if (str_split(text, ",", &vec) == 0 && vec.top == 256) {
        for (int v = 0; v < 256; v++) out[v] = str_ato64x(vec.items[v]);
        rc = 0;
    }
    str_vector_exit(&vec);
    return rc;
}

void fill_stat(const uint64_t counts[256], uint64_t total, file_bcount_stat *stat) {
    if (stat == nullptr) return;
    for (int v = 0; v < 256; v++) {
        const double r = static_cast<double>(counts[v]) / static_cast<double>(total) * 100;
        stat->ratio[v] = r;
        if (v == 0 || r < stat->min) stat->min = r;
        if (v == 0 || r > stat->max) stat->max = r;
        if (v == 1 || (v > 1 && r > stat->max_nonzero)) stat->max_nonzero = r;
    }
}

}  // namespace

file_bcount *file_bcount_open(const file_bcount_param *param, pl_error *errp) {
    if (param == nullptr || (param->pread != nullptr && param->vperror == nullptr)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "a read callback needs an error callback");
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(file_bcount));
    if (mem == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    auto *job = new (mem) file_bcount{};
    job->device = param->device;
    job->pread = param->pread;
    job->vperror = param->vperror;
    job->errp = errp;
    job->use_pool = param->use_pool != 0 ? 1 : 0;
    job->block_size = param->block_size != 0 ? param->block_size : kDefaultBlock;
    job->reader_ops = param->readers;
    if (job->use_pool != 0) {
        thread_pool_param pp{0, "bcount_thread_pool", param->attr};
        job->pool = thread_pool_init(&pp);
        if (job->pool == nullptr) {
            BCOUNT_LOG("thread_pool_init failed\n");
            ERRP_SET(errp, VERR_NO_MEMORY, "thread_pool_init failed");
            file_bcount_close(job);
            return nullptr;
        }
        if ((job->lock = mutex_malloc()) == nullptr) {
            ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
            file_bcount_close(job);
            return nullptr;
        }
    }
    // Saved counters of the wrong shape are ignored: the count starts from 0.
    parse_counters(param->counters, job->counts);
    return job;
}

int file_bcount_cal(file_bcount *job, int64_t offset, uint64_t length) {
    if (job->broken) {
        return fail(job, VERR_TIMEOUT,
                    "an earlier batch of %lu bytes in blocks of %lu never finished", job->max_len,
                    job->block_size);
    }
    if (offset < 0 || length > static_cast<uint64_t>(INT64_MAX - offset))
        return fail(job, VERR_INVALID_PARAMETER, "offset=%lu len=%lu",
                    static_cast<unsigned long>(offset), length);
    job->batch_len = 0;
    if (length == 0) return 0;
    if (job->max_len == 0 && prepare(job, length) != 0) return -1;
    // The buffers hold the first batch; a longer one would run past them.
    if (length > job->max_len)
        return fail(job, VERR_INVALID_PARAMETER, "len=%lu > max_len=%lu", length, job->max_len);
    if (job->mb2 != nullptr) return batch_pool(job, offset, length);
    if (job->mb != nullptr) return batch_thread(job, offset, length);
    return batch_single(job, offset, length);
}

uint64_t file_bcount_batch_len(const file_bcount *job) {
    return job->batch_len;
}

int file_bcount_get_ctx(file_bcount *job, char *out, size_t size) {
    char text[kCtxMax + 1];
    size_t at = 0;
    for (int v = 0; v < 256; v++) {
        at += static_cast<size_t>(snprintf(text + at, sizeof text - at, v == 0 ? "%lx" : ",%lx",
                                           static_cast<unsigned long>(job->counts[v])));
    }
    if (out == nullptr || size == 0 || str_safecopy_imp(out, size, text, STR_ALL, 1) != 0) {
        if (out != nullptr && size > 0) out[0] = '\0';
        return fail(job, VERR_BUFFER_OVERFLOW, "need=%lu size=%lu", at + 1, size);
    }
    return 0;
}

int file_bcount_close(file_bcount *job) {
    if (job == nullptr) return 0;
    job->stop.store(1, std::memory_order_release);
    if (job->pool != nullptr) {
        // Counting tasks always finish; none may outlive the counters they add to.
        thread_pool_wait_idle(job->pool, -1);
        thread_ctx_exit(job->pool);
    }
    if (job->cal != nullptr) {
        pcond_signal(job->mb->written);
        os_thread_wait_kill_exit(job->cal, kCloseWaitMs, nullptr);
    }
    mbuf2_exit(job->mb2);
    os_free(job->busy);
    os_free(job->wslots);
    file_reader_set_close(job->readers);
    os_free(job->parts);
    if (job->slot_free != nullptr) pcond_exit(job->slot_free);
    if (job->mb != nullptr) mbuf_exit(job->mb);
    mutex_free(job->lock);
    os_free(job->single);
    job->~file_bcount();
    os_free(job);
    return 0;
}

char *file_bcount_report(const uint64_t counts[256], uint64_t total) {
    str_builder *sb = str_builder_new();
    if (sb == nullptr) return nullptr;
    int rc = str_builder_printf(sb, "Hex\tDec\tChr\tNo\t%%\n");
    for (int v = 0; v < 256 && rc >= 0; v++) {
        const double share = static_cast<double>(counts[v]) / static_cast<double>(total) * 100;
        rc = str_builder_printf(sb, "%02X\t%d\t%c\t%lu\t%0.2f%%\n", v, v,
                                v >= 32 && v <= 126 ? static_cast<char>(v) : '.',
                                static_cast<unsigned long>(counts[v]), share);
    }
    if (rc < 0) {
        str_builder_free(sb);
        return nullptr;
    }
    return str_builder_detach(sb);
}

char *file_bcount_str_report(const char *counters) {
    uint64_t counts[257];
    if (file_bcount_str_parse(counters, counts, nullptr) != 0) return nullptr;
    return file_bcount_report(counts, counts[256]);
}

int file_bcount_str_parse(const char *counters, uint64_t counts[257], file_bcount_stat *stat) {
    uint64_t c[256];
    if (parse_counters(counters, c) != 0) return -1;
    uint64_t total = 0;
    for (int v = 0; v < 256; v++) total += c[v];
    memcpy(counts, c, sizeof c);
    counts[256] = total;
    fill_stat(counts, total, stat);
    return 0;
}

int file_bcount_file(const char *path, uint64_t chunk, uint64_t counts[257],
                     file_bcount_stat *stat) {
    os_file *f = os_file_open(path, OS_FILE_O_RDONLY);
    if (f == nullptr) return -1;
    const int64_t size = os_file_size(f);
    auto *err = static_cast<pl_error *>(os_malloc0(sizeof(pl_error)));
    file_bcount_param param{};
    param.device = f;
    param.block_size = chunk;
    file_bcount *job = err != nullptr && size >= 0 ? file_bcount_open(&param, err) : nullptr;
    int rc = job != nullptr ? 0 : -1;
    if (job != nullptr) {
        const int64_t step = static_cast<int64_t>(job->block_size);
        for (int64_t pos = 0; pos < size && rc == 0; pos += step) {
            const int64_t n = size - pos < step ? size - pos : step;
            rc = file_bcount_cal(job, pos, static_cast<uint64_t>(n));
        }
        if (rc != 0) {
            BCOUNT_LOG("[%s] %d %s\n", path, err->code, errp_get_str(err));
        } else {
            memcpy(counts, job->counts, sizeof job->counts);
            counts[256] = static_cast<uint64_t>(size);
            fill_stat(counts, counts[256], stat);
        }
        file_bcount_close(job);
    }
    os_free(err);
    os_file_close(f);
    return rc;
}
