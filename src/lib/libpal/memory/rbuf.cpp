// The record ring: fixed slots with a length prefix, a drop-oldest writer and waiting readers.
#include "libpal/memory/rbuf.h"

#include <cstring>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Logs a failed check under the "bsv" tag and returns ret from the calling function.
#define RBUF_CHK(expr, text, ret) PL_CHK_ASSERT_TAG(expr, text, "bsv", ret)

uint8_t *slot_of(const rbuf *h, uint64_t idx) {
    // BlockSize already includes the prefix, so slots are whole strides. The indices only grow,
    // and the wrap happens here.
    return h->data + (idx % h->MaxQueueSize) * h->BlockSize;
}

uint32_t prefix_get(const rbuf *h, const uint8_t *slot) {
    // The prefix is 2 bytes when block_size fits 16 bits, else 4, stored in the machine's byte
    // order; memcpy allows any alignment.
    if (h->bs_byte == 2) {
        uint16_t n;
        memcpy(&n, slot, sizeof(n));
        return n;
    }
    uint32_t n;
    memcpy(&n, slot, sizeof(n));
    return n;
}

void prefix_set(const rbuf *h, uint8_t *slot, uint32_t size) {
    if (h->bs_byte == 2) {
        const auto n = static_cast<uint16_t>(size);
        memcpy(slot, &n, sizeof(n));
    } else {
        memcpy(slot, &size, sizeof(size));
    }
}

uint64_t held(const rbuf *h) {
    // Both counters only grow until a clear, so the difference is the number of records held;
    // alloc_lock keeps it at most MaxQueueSize.
    return h->write_idx - h->read_idx;
}

// Whether a further record of the given mode still fits into the remaining length.
bool room_for_slot(const rbuf *h, int mode, size_t left) {
    // Tests the largest possible record, not the next record's length: a callback has no limit,
    // READ_ALL copies prefix and payload, and the other modes copy the payload only.
    if (mode == RBUF_READ_CB) return true;
    if (mode == RBUF_READ_ALL) return left >= h->BlockSize;
    return left >= h->BlockSize - h->bs_byte;
}

}  // namespace

rbuf *rbuf_init(uint64_t all_size, uint32_t block_size) {
    RBUF_CHK(all_size > 2, "all_size>2", nullptr);
    RBUF_CHK(block_size > 2, "block_size>2 && block_size<=UINT16_MAX", nullptr);
    // Example: all_size 1000 and block_size 100 give a 2-byte prefix and 9 slots of 102 bytes;
    // block_size 70000 takes a 4-byte prefix.
    const uint32_t bs_byte = block_size > 0xffff ? 4 : 2;
    const uint64_t slot = uint64_t{block_size} + bs_byte;
    const uint64_t count = all_size / slot;
    if (count < 2) {
        PL_LOG(LOG2_ERR, "bsv", "MaxQueueSize=%d <2 error\n", static_cast<int>(count));
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(rbuf));
    if (mem == nullptr) return nullptr;
    // Placement new on zeroed memory builds members such as the atomic pending; rbuf_exit runs the
    // destructor before the free.
    auto *h = new (mem) rbuf{};
    h->all_size = all_size;
    h->BlockSize = slot;
    h->bs_byte = bs_byte;
    h->MaxQueueSize = count;
    // The slot area is count * slot <= all_size, so it cannot overflow.
    h->data = static_cast<uint8_t *>(os_malloc(count * slot));
    h->mutex = mutex_malloc();
    h->written = pcond_init();
    h->consumed = pcond_init();
    if (h->data == nullptr || h->mutex == nullptr || h->written == nullptr ||
        h->consumed == nullptr) {
        // rbuf_exit releases the parts built so far together with the record.
        rbuf_exit(h);
        return nullptr;
    }
    return h;
}

int rbuf_exit(rbuf *h) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    pcond_exit(h->consumed);
    pcond_exit(h->written);
    mutex_free(h->mutex);
    os_free(h->data);
    h->~rbuf();
    os_free(h);
    return 0;
}

int rbuf_clear(rbuf *h) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    pl_mutex_guard lock(h->mutex);
    // Indices restart at 0 and every statistic goes to zero; the slot bytes are left as they were.
    h->read_idx = 0;
    h->write_idx = 0;
    h->lock_size = 0;
    h->stat = rbuf_stat{};
    h->pending.store(0);
    // Under the ring's mutex, so the reset cannot swallow the signal of a record written
    // after the clear.
    pcond_reset(h->written);
    pcond_reset(h->consumed);
    return 0;
}

void *rbuf_alloc_lock(rbuf *h, uint32_t size) {
    RBUF_CHK(h != nullptr, "h!=NULL", nullptr);
    RBUF_CHK(size > 0 && size <= h->BlockSize - h->bs_byte,
             "size>0 && size<=ctx->BlockSize-ctx->bs_byte", nullptr);
    // The mutex stays held on return and rbuf_unlock releases it, so each successful call needs
    // exactly one rbuf_unlock. A failed size check returns before locking.
    mutex_lock(h->mutex);
    if (held(h) >= h->MaxQueueSize) {
        // Full: the oldest record goes. Its bytes leave the pending count too, or readers
        // would see data where there is none and stop waiting.
        const uint32_t n = prefix_get(h, slot_of(h, h->read_idx));
        ++h->read_idx;
        h->stat.drop_byte += n;
        ++h->stat.drop_count;
        h->pending.fetch_sub(n);
    }
    // Example: size 50 with a 2-byte prefix writes 50 into the slot's first 2 bytes and returns
    // the address 2 bytes further on.
    uint8_t *slot = slot_of(h, h->write_idx);
    prefix_set(h, slot, size);
    ++h->write_idx;
    h->stat.write_byte += size;
    ++h->stat.write_count;
    // Kept for rbuf_unlock, which adds it to pending once the bytes are copied.
    h->lock_size = size;
    return slot + h->bs_byte;
}

void rbuf_unlock(rbuf *h) {
    RBUF_CHK(h != nullptr, "h!=NULL", );
    // The record counts as pending only now that its bytes are in place.
    h->pending.fetch_add(h->lock_size);
    h->lock_size = 0;
    mutex_unlock(h->mutex);
    pcond_signal(h->written);
}

int rbuf_write(rbuf *h, const void *block, uint32_t size) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    RBUF_CHK(block != nullptr, "block!=NULL", -1);
    void *p = rbuf_alloc_lock(h, size);
    if (p == nullptr) return -1;
    // The copy happens while the mutex is still held, so no reader sees the slot half-filled.
    memcpy(p, block, size);
    rbuf_unlock(h);
    return 0;
}

int rbuf_write_wait(rbuf *h, const void *block, uint32_t size, int64_t ms) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    // At most two waits on consumed, since a wake-up may be a stale signal; a non-zero result from
    // pcond_wait is returned unchanged.
    for (int i = 0; i < 2 && rbuf_is_full(h); ++i) {
        const int ret = pcond_wait(h->consumed, ms);
        if (ret != 0) return ret;
    }
    // If a racing writer fills the ring between this check and the write, rbuf_alloc_lock drops
    // the oldest record.
    if (rbuf_is_full(h)) return -1;
    return rbuf_write(h, block, size);
}

int rbuf_is_full(rbuf *h) {
    if (h == nullptr) return 0;
    pl_mutex_guard lock(h->mutex);
    // One slot is kept free: with MaxQueueSize 9 the ring counts as full at 8 records, before the
    // drop-oldest path would start.
    return held(h) + 1 >= h->MaxQueueSize ? 1 : 0;
}

int rbuf_is_empty(rbuf *h) {
    if (h == nullptr) return 1;
    pl_mutex_guard lock(h->mutex);
    return h->read_idx >= h->write_idx ? 1 : 0;
}

int64_t rbuf_read_imp(rbuf *h, void *buf, rbuf_read_fn fn, size_t len, int mode, int64_t ms) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    RBUF_CHK(mode >= RBUF_READ_ALL && mode <= RBUF_READ_DATA, "mode>=0 && mode<=3", -1);
    if (mode == RBUF_READ_CB) {
        RBUF_CHK(fn != nullptr, "buf!=NULL", -1);
    } else {
        RBUF_CHK(buf != nullptr, "buf!=NULL", -1);
    }
    // Each mode must accept the largest record it could meet, so a short buffer is refused before
    // any wait.
    if (mode == RBUF_READ_ALL) RBUF_CHK(len >= h->BlockSize, "len>=ctx->BlockSize", -1);
    if (mode == RBUF_READ_ONE || mode == RBUF_READ_DATA) {
        RBUF_CHK(len >= h->BlockSize - h->bs_byte, "len+ctx->bs_byte>=ctx->BlockSize", -1);
    }

    // A wake-up may be a signal left over from a write that was read without waiting: the
    // second wait is the real one.
    for (int i = 0; i < 2 && h->pending.load() == 0; ++i) {
        // pending is read without the mutex; a timeout or wait failure returns 0, the same as an
        // empty ring.
        if (pcond_wait(h->written, ms) != 0) return 0;
    }
    if (h->pending.load() == 0) return 0;

    auto *out = static_cast<uint8_t *>(buf);
    size_t copied = 0;
    {
        pl_mutex_guard lock(h->mutex);
        uint64_t taken = 0;
        // READ_ONE takes one record, READ_ALL and READ_DATA take records while another full-size
        // one would fit, and READ_CB takes every record held.
        while (held(h) > 0 && room_for_slot(h, mode, len - copied)) {
            const uint8_t *slot = slot_of(h, h->read_idx);
            const uint32_t n = prefix_get(h, slot);
            ++h->read_idx;
            h->stat.read_byte += n;
            if (mode == RBUF_READ_CB) {
                // fn runs with the ring's mutex held, so no writer can reuse the slot while fn
                // reads it.
                fn(slot + h->bs_byte, n);
            } else if (mode == RBUF_READ_ALL) {
                // READ_ALL keeps each prefix, so buf holds prefix and payload pairs back to back,
                // and each pair is walked by reading its length.
                memcpy(out + copied, slot, h->bs_byte + size_t{n});
                copied += h->bs_byte + size_t{n};
            } else {
                memcpy(out + copied, slot + h->bs_byte, n);
                copied += n;
            }
            h->pending.fetch_sub(n);
            ++taken;
            if (mode == RBUF_READ_ONE) break;
        }
        // read_count counts the calls that took records, not the records.
        if (taken > 0) ++h->stat.read_count;
    }
    pcond_signal(h->consumed);
    // Callback mode always returns 0, since nothing is copied into buf.
    return static_cast<int64_t>(copied);
}

int64_t rbuf_read(rbuf *h, void *buf, size_t len) {
    return rbuf_read_imp(h, buf, nullptr, len, RBUF_READ_ONE, 0);
}

int64_t rbuf_read_wait(rbuf *h, void *buf, size_t len, int64_t ms) {
    return rbuf_read_imp(h, buf, nullptr, len, RBUF_READ_ONE, ms);
}

int64_t rbuf_read_cb(rbuf *h, rbuf_read_fn fn) {
    return rbuf_read_imp(h, nullptr, fn, 0, RBUF_READ_CB, 0);
}

int64_t rbuf_read_all(rbuf *h, void *buf, size_t len) {
    return rbuf_read_imp(h, buf, nullptr, len, RBUF_READ_ALL, 0);
}

int64_t rbuf_read_data(rbuf *h, void *buf, size_t len) {
    return rbuf_read_imp(h, buf, nullptr, len, RBUF_READ_DATA, 0);
}

int64_t rbuf_read_data_wait(rbuf *h, void *buf, size_t len, int64_t ms) {
    return rbuf_read_imp(h, buf, nullptr, len, RBUF_READ_DATA, ms);
}

int rbuf_get_stat(rbuf *h, rbuf_stat *out) {
    RBUF_CHK(h != nullptr, "h!=NULL", -1);
    RBUF_CHK(out != nullptr, "out!=NULL", -1);
    pl_mutex_guard lock(h->mutex);
    *out = h->stat;
    return 0;
}

int64_t rbuf_get_drop_count(rbuf *h) {
    RBUF_CHK(h != nullptr, "h!=NULL", 0);
    pl_mutex_guard lock(h->mutex);
    return h->stat.drop_count;
}
