// Block batch buffers: the two-event mbuf and the lock-free mbuf2.
#include "libpal/memory/mbuf.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

// Blocks are handed to digest kernels and device reads: page alignment suits both, and
// O_DIRECT reads need it.
constexpr size_t k_buf_align = 4096;

// Under the lock: the block at read_count, or null when the consumer has caught up.
uint8_t *read_block_locked(const mbuf *mb, uint64_t *size) {
    // The consumer has caught up when read_count reaches write_count, since both count blocks from
    // the last reset.
    if (mb->read_count >= mb->write_count) return nullptr;
    // Block n lies at buffer + n * block_size: with block_size 4096, read_count 3 gives buffer +
    // 12288.
    uint8_t *block = mb->buffer + static_cast<uint64_t>(mb->read_count) * mb->block_size;
    // Only one short block is remembered. A 100-byte write into block 3 points short_block at that
    // block, so reading block 3 reports 100 and every other block reports block_size.
    if (size != nullptr) *size = block == mb->short_block ? mb->short_size : mb->block_size;
    return block;
}

// This counts unreleased blocks, not the write position. With max_blocks 4, four written and
// unreleased blocks make a fifth write fail or wait.
bool full_locked(const mbuf *mb) {
    return static_cast<uint64_t>(mb->in_use) + 1 > mb->max_blocks;
}

}  // namespace

mbuf *mbuf_init(uint64_t all_size, uint64_t block_size) {
    PL_CHK_ASSERT_TXT(all_size > 2, "all_size>2", nullptr);
    PL_CHK_ASSERT_TXT(block_size > 0, "block_size>0", nullptr);
    // Integer division drops a tail: all_size 10000 with block_size 4096 gives 2 blocks, and the
    // last 1808 allocated bytes are never handed out.
    const uint64_t max_blocks = all_size / block_size;
    if (max_blocks == 0) {
        PL_LOG(LOG2_ERR, "pal", "max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    // The record is zero-filled, so the counters start at 0 and short_block at null.
    auto *mb = static_cast<mbuf *>(os_malloc0(sizeof(mbuf)));
    if (mb == nullptr) return nullptr;
    mb->all_size = all_size;
    mb->block_size = block_size;
    mb->max_blocks = max_blocks;
    mb->buffer = static_cast<uint8_t *>(os_malloc_align(all_size, k_buf_align));
    mb->lock = mutex_malloc();
    mb->written = pcond_init();
    mb->consumed = pcond_init();
    // If any of the four allocations failed, whatever was made is torn down and null is returned.
    if (mb->buffer == nullptr || mb->lock == nullptr || mb->written == nullptr ||
        mb->consumed == nullptr) {
        mbuf_exit(mb);
        return nullptr;
    }
    return mb;
}

int mbuf_exit(mbuf *mb) {
    PL_CHK_ASSERT_TXT(mb != nullptr, "h!=NULL", -1);
    mutex_free(mb->lock);
    pcond_exit(mb->written);
    pcond_exit(mb->consumed);
    os_free_align(mb->buffer);
    os_free(mb);
    return 0;
}

void mbuf_reset(mbuf *mb) {
    {
        // The counters are cleared under the lock; the events are cleared only afterwards, so a
        // signal from the previous batch is dropped too.
        pl_mutex_guard lock(mb->lock);
        mb->read_count = 0;
        mb->write_count = 0;
        mb->in_use = 0;
        mb->short_block = nullptr;
        mb->short_size = 0;
    }
    pcond_reset(mb->written);
    pcond_reset(mb->consumed);
}

uint8_t *mbuf_get_write_block(mbuf *mb) {
    pl_mutex_guard lock(mb->lock);
    if (full_locked(mb)) return nullptr;
    // No lock is held while the caller fills this block. The consumer cannot see it until
    // mbuf_alloc_unref advances write_count.
    return mb->buffer + static_cast<uint64_t>(mb->write_count) * mb->block_size;
}

void mbuf_alloc_unref(mbuf *mb, uint64_t size) {
    PL_CHK_ASSERT_TXT(size > 0 && size <= mb->block_size, "size>0 && size<=ctx->block_size", );
    {
        pl_mutex_guard lock(mb->lock);
        // A full-size write leaves an earlier short-block marker as it was.
        if (size < mb->block_size) {
            mb->short_block = mb->buffer + static_cast<uint64_t>(mb->write_count) * mb->block_size;
            mb->short_size = size;
        }
        mb->in_use++;
        mb->write_count++;
    }
    // The signal follows the counter update, so a consumer it wakes finds the block through
    // read_block_locked.
    pcond_signal(mb->written);
}

int mbuf_write(mbuf *mb, const void *data, uint64_t size) {
    PL_CHK_ASSERT_TXT(data != nullptr, "block!=NULL", -1);
    PL_CHK_ASSERT_TXT(size > 0 && size <= mb->block_size, "size>0 && size<=ctx->block_size", -1);
    uint8_t *block = mbuf_get_write_block(mb);
    if (block == nullptr) return -1;
    // The copy runs outside the lock; the block stays invisible to the reader until the next call
    // announces it.
    memcpy(block, data, size);
    mbuf_alloc_unref(mb, size);
    return 0;
}

int mbuf_write_wait(mbuf *mb, const void *data, uint64_t size, int64_t ms) {
    // At most two waits of up to ms each. The loop stops as soon as a block is free, so the total
    // wait is at most 2 * ms.
    for (int i = 0; i < 2 && mbuf_is_full(mb) != 0; i++) pcond_wait(mb->consumed, ms);
    if (mbuf_is_full(mb) != 0) return -1;
    return mbuf_write(mb, data, size);
}

int mbuf_wait_consumed(mbuf *mb, int64_t ms) {
    // Releases that came before this call left at most one merged signal: the counters, not
    // the event, say whether the consumer has caught up.
    if (mbuf_is_empty(mb) != 0) return 1;
    // A single wait: a release that still leaves blocks unreleased also ends it, so 0 can come
    // back before ms has passed.
    pcond_wait(mb->consumed, ms);
    return mbuf_is_empty(mb);
}

int mbuf_is_empty(mbuf *mb) {
    pl_mutex_guard lock(mb->lock);
    return mb->read_count >= mb->write_count ? 1 : 0;
}

int mbuf_is_full(mbuf *mb) {
    pl_mutex_guard lock(mb->lock);
    return full_locked(mb) ? 1 : 0;
}

uint8_t *mbuf_get_read_block(mbuf *mb, uint64_t *size) {
    pl_mutex_guard lock(mb->lock);
    return read_block_locked(mb, size);
}

int mbuf_read_release(mbuf *mb) {
    {
        pl_mutex_guard lock(mb->lock);
        mb->in_use--;
        // One block freed for full_locked, and the reader moves on to the next block address.
        mb->read_count++;
    }
    pcond_signal(mb->consumed);
    return 0;
}

uint8_t *mbuf_read_block_wait(mbuf *mb, uint64_t *size, int64_t ms) {
    // Several blocks written while the consumer was busy merge into one signal: look at the
    // counters first, so a ready block is never left waiting for a time-out.
    uint8_t *block = mbuf_get_read_block(mb, size);
    if (block != nullptr) return block;
    // One wait, then one more look; null when ms passes with nothing written.
    pcond_wait(mb->written, ms);
    return mbuf_get_read_block(mb, size);
}

int64_t mbuf_read_wait(mbuf *mb, void *buf, uint64_t len, int64_t ms) {
    PL_CHK_ASSERT_TXT(mb != nullptr, "h!=NULL", -1);
    PL_CHK_ASSERT_TXT(buf != nullptr, "buf!=NULL", -1);
    // A buf of at least block_size holds any block, full or short.
    PL_CHK_ASSERT_TXT(len >= mb->block_size, "len>=ctx->block_size", -1);
    uint64_t size = 0;
    const uint8_t *block = mbuf_read_block_wait(mb, &size, ms);
    if (block == nullptr) return 0;
    memcpy(buf, block, size);
    // The block is released only after its bytes have been copied out.
    mbuf_read_release(mb);
    return static_cast<int64_t>(size);
}

mbuf2 *mbuf2_init(uint64_t all_size, uint64_t block_size) {
    PL_CHK_ASSERT_TXT(all_size > 2, "all_size>2", nullptr);
    PL_CHK_ASSERT_TXT(block_size > 0, "block_size>0", nullptr);
    const uint64_t max_blocks = all_size / block_size;
    // The data buffer rounds up while max_blocks rounds down: all_size 10000 and block_size 4096
    // allocate 3 blocks (12288 bytes) but hand out 2.
    const uint64_t buf_blocks = max_blocks + (all_size % block_size != 0 ? 1 : 0);
    uint64_t buf_size = 0;
    uint64_t desc_size = 0;
    // Either size overflowing, or the descriptors not fitting beside the record in a size_t, gives
    // null before anything is allocated.
    if (__builtin_mul_overflow(buf_blocks, block_size, &buf_size) ||
        __builtin_mul_overflow(max_blocks, sizeof(mbuf2_block), &desc_size) ||
        desc_size > SIZE_MAX - sizeof(mbuf2)) {
        return nullptr;
    }
    auto *buffer = static_cast<uint8_t *>(os_malloc_align(buf_size, k_buf_align));
    if (buffer == nullptr) return nullptr;
    // One zero-filled allocation holds the record and its max_blocks descriptors, so next starts
    // at 0 and the caller's descriptor fields start cleared.
    auto *mb = static_cast<mbuf2 *>(os_malloc0(sizeof(mbuf2) + desc_size));
    if (mb == nullptr) {
        os_free_align(buffer);
        return nullptr;
    }
    mb->block_size = block_size;
    mb->max_blocks = max_blocks;
    mb->buffer = buffer;
    // mb + 1 is the first byte past the record, where the descriptors begin.
    mb->blocks = reinterpret_cast<mbuf2_block *>(mb + 1);
    return mb;
}

int mbuf2_exit(mbuf2 *mb) {
    if (mb == nullptr) return 0;
    os_free_align(mb->buffer);
    os_free(mb);
    return 0;
}

void mbuf2_reset(mbuf2 *mb) {
    // Only the index goes back. A descriptor keeps its caller fields from the last batch, and
    // mbuf2_get_block rewrites only data.
    mb->next = 0;
}

mbuf2_block *mbuf2_get_block(mbuf2 *mb) {
    // No lock is taken: only the reading thread may call this.
    PL_CHK_ASSERT_TXT(mb->next < mb->max_blocks, "ctx->alloc_idx<ctx->max_idx", nullptr);
    mbuf2_block *d = &mb->blocks[mb->next];
    // With next 2, data is buffer + 2 * block_size.
    d->data = mb->buffer + mb->next * mb->block_size;
    mb->next++;
    return d;
}
