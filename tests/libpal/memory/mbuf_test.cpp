// Block batch buffers: the two-event mbuf and the descriptor-handing mbuf2.
#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

// One mebibyte, 1048576 bytes.
constexpr uint64_t k_mib = 1 << 20;

TEST(Mbuf, BatchOfFourBlocksWithAShortLast) {
    // 8 MiB in 2 MiB blocks gives four blocks; the buffer must also be 4096-byte aligned.
    mbuf *mb = mbuf_init(8 * k_mib, 2 * k_mib);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(mb->max_blocks, 4u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mb->buffer) % 4096, 0u);
    // Blocks are consecutive in the buffer.
    for (int i = 0; i < 4; i++) {
        uint8_t *w = mbuf_get_write_block(mb);
        ASSERT_EQ(w, mb->buffer + i * 2 * k_mib);
        w[0] = static_cast<uint8_t>(i);
        // mbuf_alloc_unref commits the block from mbuf_get_write_block with its used size; the
        // last block is short at 100 bytes.
        mbuf_alloc_unref(mb, i < 3 ? 2 * k_mib : 100);
    }
    EXPECT_EQ(mbuf_get_write_block(mb), nullptr);
    EXPECT_EQ(mbuf_is_full(mb), 1);
    const uint64_t want[] = {2 * k_mib, 2 * k_mib, 2 * k_mib, 100};
    for (int i = 0; i < 4; i++) {
        uint64_t size = 0;
        // Blocks come back in write order, each with the size it was committed with.
        uint8_t *r = mbuf_get_read_block(mb, &size);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(size, want[i]);
        EXPECT_EQ(r[0], i);
        mbuf_read_release(mb);
    }
    // A null size pointer is accepted when no block is left.
    EXPECT_EQ(mbuf_get_read_block(mb, nullptr), nullptr);
    EXPECT_EQ(mbuf_is_empty(mb), 1);
    // The next batch starts at the first block again and forgets the short one.
    mbuf_reset(mb);
    EXPECT_EQ(mbuf_get_write_block(mb), mb->buffer);
    // Each mbuf_write fills one block, so "abc" uses a whole block with size 3, and a full 2 MiB
    // write fits exactly.
    EXPECT_EQ(mbuf_write(mb, "abc", 3), 0);
    ASSERT_EQ(mbuf_write(mb, std::vector<uint8_t>(2 * k_mib, 7).data(), 2 * k_mib), 0);
    uint64_t size = 0;
    // Timeout 0 still succeeds because the block is already ready.
    ASSERT_NE(mbuf_read_block_wait(mb, &size, 0), nullptr);
    EXPECT_EQ(size, 3u);
    mbuf_read_release(mb);
    ASSERT_NE(mbuf_read_block_wait(mb, &size, 0), nullptr);
    EXPECT_EQ(size, 2 * k_mib);
    EXPECT_EQ(mbuf_exit(mb), 0);
}

TEST(Mbuf, RefusedArguments) {
    jt_test::LogCapture log;
    // A total size of 2 fails the all_size>2 check.
    EXPECT_EQ(mbuf_init(2, 1), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[all_size>2]: chk_assert failed")) << log.dump();
    EXPECT_EQ(mbuf_init(100, 0), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "expr[block_size>0]")) << log.dump();
    // A block larger than the total leaves room for no blocks: 1000 / 2000 gives 0, logged as
    // max_queue_size=0.
    EXPECT_EQ(mbuf_init(1000, 2000), nullptr);
    EXPECT_TRUE(log.has(LOG2_ERR, "max_queue_size=0 <=0 error")) << log.dump();
    // Unlike mbuf2_exit, a null mbuf returns -1.
    EXPECT_EQ(mbuf_exit(nullptr), -1);

    mbuf *mb = mbuf_init(4096, 1024);
    ASSERT_NE(mb, nullptr);
    char small[1023];
    // A destination smaller than the 1024-byte block is refused.
    EXPECT_EQ(mbuf_read_wait(mb, small, sizeof(small), 0), -1);
    EXPECT_EQ(mbuf_write(mb, "x", 0), -1);
    EXPECT_EQ(mbuf_write(mb, std::vector<char>(1025).data(), 1025), -1);
    EXPECT_EQ(mbuf_write(mb, nullptr, 1), -1);
    // The zero-length, oversized and null writes are all refused without counting a write.
    EXPECT_EQ(mb->write_count, 0);
    char big[1024];
    // Timeout 0 with nothing written returns 0 bytes.
    EXPECT_EQ(mbuf_read_wait(mb, big, sizeof(big), 0), 0);  // nothing written
    mbuf_exit(mb);
}

TEST(Mbuf, WriteWaitGivesUpOnAFullBuffer) {
    mbuf *mb = mbuf_init(2048, 1024);
    ASSERT_NE(mb, nullptr);
    const std::vector<char> a(1024, 'a'), b(1024, 'b');
    EXPECT_EQ(mbuf_write(mb, a.data(), a.size()), 0);
    EXPECT_EQ(mbuf_write(mb, b.data(), b.size()), 0);
    // Both blocks hold data, so the write gives up after its short timeout and returns -1.
    EXPECT_EQ(mbuf_write_wait(mb, "c", 1, 1), -1);
    char out[1024];
    // Reading copies the whole first block and returns its length. That frees a slot, so the next
    // write_wait succeeds.
    EXPECT_EQ(mbuf_read_wait(mb, out, sizeof(out), 0), 1024);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(mbuf_write_wait(mb, "c", 1, 1), 0);
    mbuf_exit(mb);
}

// Runs fn on a thread; a call that never returns is reported and then released by unstick,
// so the test fails instead of hanging.
template <typename Fn, typename Unstick>
void expect_returns(Fn fn, Unstick unstick) {
    auto done = std::async(std::launch::async, fn);
    // Thirty seconds is the bound taken as never returning.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the wait slept although its condition held";
        // unstick supplies the event the call waits for, so done.get() can return.
        unstick();
    }
    done.get();
}

// Signals merge: three blocks written before the consumer looks leave one signal. Waits
// without limit must still return at once for every ready block, and the producer's wait
// must see that everything was released.
TEST(Mbuf, WaitsLookAtTheCountersFirst) {
    mbuf *mb = mbuf_init(4 * 1024, 1024);
    ASSERT_NE(mb, nullptr);
    for (char c : {'a', 'b', 'c'}) ASSERT_EQ(mbuf_write(mb, &c, 1), 0);
    expect_returns(
        [mb] {
            for (char c : {'a', 'b', 'c'}) {
                uint64_t size = 0;
                // -1 waits without limit; it must return at once for each block already written.
                const uint8_t *block = mbuf_read_block_wait(mb, &size, -1);
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(block[0], c);
                mbuf_read_release(mb);
            }
        },
        [mb] { mbuf_write(mb, "z", 1); });
    // After all three blocks are released, mbuf_wait_consumed must report 1 without waiting;
    // unstick signals the consumed condition directly.
    expect_returns([mb] { EXPECT_EQ(mbuf_wait_consumed(mb, -1), 1); },
                   [mb] { pcond_signal(mb->consumed); });
    mbuf_exit(mb);
}

TEST(Mbuf, ProducerAndConsumerThreads) {
    constexpr uint64_t k_block = 512;
    constexpr int k_blocks = 64;
    constexpr int k_batches = 20;
    mbuf *mb = mbuf_init(k_block * k_blocks, k_block);
    ASSERT_NE(mb, nullptr);
    for (int batch = 0; batch < k_batches; batch++) {
        // Each batch restarts writing at the first block.
        mbuf_reset(mb);
        std::vector<uint64_t> seen;
        std::thread consumer([&] {
            while (static_cast<int>(seen.size()) < k_blocks) {
                uint64_t size = 0;
                // A null result means the 1000 wait expired, so the consumer tries again.
                uint8_t *block = mbuf_read_block_wait(mb, &size, 1000);
                if (block == nullptr) continue;
                // The block's index within the batch follows from its address.
                const uint64_t index = static_cast<uint64_t>(block - mb->buffer) / k_block;
                // The producer filled block i with i + batch, truncated to a byte, so both sides
                // wrap the same way.
                EXPECT_EQ(block[0], static_cast<uint8_t>(index + batch));
                // Only the last block of the batch was committed with 7 bytes.
                EXPECT_EQ(size, index + 1 == k_blocks ? 7u : k_block);
                seen.push_back(index);
                mbuf_read_release(mb);
            }
        });
        for (int i = 0; i < k_blocks; i++) {
            uint8_t *w = mbuf_get_write_block(mb);
            ASSERT_NE(w, nullptr);
            memset(w, i + batch, k_block);
            mbuf_alloc_unref(mb, i + 1 == k_blocks ? 7 : k_block);
        }
        // Retries until the producer sees every block consumed.
        while (mbuf_wait_consumed(mb, 1000) == 0) {
        }
        consumer.join();
        ASSERT_EQ(seen.size(), static_cast<size_t>(k_blocks));
        // The consumer must see the blocks in write order.
        for (int i = 0; i < k_blocks; i++) EXPECT_EQ(seen[i], static_cast<uint64_t>(i));
    }
    mbuf_exit(mb);
}

TEST(Mbuf2, HandsOutWholeBlocksOnly) {
    // max_blocks is 10 / 4 rounded down, 2, while the buffer holds three blocks.
    mbuf2 *mb = mbuf2_init(10, 4);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(mb->max_blocks, 2u);
    mbuf2_block *a = mbuf2_get_block(mb);
    mbuf2_block *b = mbuf2_get_block(mb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->data, mb->buffer);
    EXPECT_EQ(b->data, mb->buffer + 4);
    EXPECT_EQ(b, a + 1);  // descriptors are consecutive too
    // The buffer holds ceil(10 / 4) blocks: the third is writable memory, but not handed out.
    memset(mb->buffer, 0xee, 12);
    {
        jt_test::LogCapture log;
        // The third request is refused and logs the failed alloc_idx<max_idx check.
        EXPECT_EQ(mbuf2_get_block(mb), nullptr);
        EXPECT_TRUE(log.has(LOG2_ERR, "ctx->alloc_idx<ctx->max_idx")) << log.dump();
    }
    mbuf2_reset(mb);
    // After reset, descriptors are handed out again from the first block.
    EXPECT_EQ(mbuf2_get_block(mb)->data, mb->buffer);
    EXPECT_EQ(mbuf2_exit(mb), 0);
    EXPECT_EQ(mbuf2_exit(nullptr), 0);
    jt_test::LogCapture log;
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_EQ(mbuf2_init(8, 0), nullptr);
    // Both bad sizes fail a chk_assert, giving two logged errors.
    EXPECT_EQ(log.count(LOG2_ERR, "chk_assert failed"), 2) << log.dump();
}

}  // namespace
