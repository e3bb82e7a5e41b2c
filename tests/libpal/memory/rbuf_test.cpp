// The record ring: slots, drops, read modes, waits and the balance of its statistics.
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

// Deleter for ring_ptr: every ring in these tests is released through rbuf_exit when its owner
// leaves scope, even when an ASSERT ends the test early.
struct rbuf_free {
    void operator()(rbuf *h) const { rbuf_exit(h); }
};
using ring_ptr = std::unique_ptr<rbuf, rbuf_free>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
// void, so a failed init is reported and the null ring is returned to the caller.
ring_ptr make_ring(uint64_t all_size, uint32_t block_size) {
    ring_ptr h(rbuf_init(all_size, block_size));
    EXPECT_NE(h, nullptr);
    return h;
}

// An ASSERT failure here returns only from this helper, not from the calling test.
void write_text(rbuf *h, const std::string &s) {
    ASSERT_EQ(rbuf_write(h, s.data(), static_cast<uint32_t>(s.size())), 0) << s;
}

// Bytes written are read, dropped or still pending; nothing else.
void expect_balanced(rbuf *h) {
    rbuf_stat st{};
    ASSERT_EQ(rbuf_get_stat(h, &st), 0);
    // Pending counts payload bytes still held; prefixes are in no term, as read_byte of 15 for the
    // five records "a" to "eeeee" in RbufModes shows.
    EXPECT_EQ(st.write_byte, st.read_byte + st.drop_byte + static_cast<int64_t>(h->pending));
}

// Reads the length prefix through memcpy, so an odd offset into the byte buffer is no unaligned
// load; the value is in host byte order.
uint16_t prefix_at(const std::vector<uint8_t> &buf, size_t pos) {
    uint16_t n;
    memcpy(&n, buf.data() + pos, sizeof(n));
    return n;
}

// Splits what rbuf_read_all returned into its records.
std::vector<std::string> split_records(const std::vector<uint8_t> &buf, int64_t len) {
    std::vector<std::string> out;
    // Each record is a 2-byte length then that many payload bytes, so pos advances by 2 + n: "a"
    // then "bb" sit at offsets 0 and 3. This is only right for rings whose prefix is 2 bytes.
    for (size_t pos = 0; pos < static_cast<size_t>(len);) {
        const uint16_t n = prefix_at(buf, pos);
        out.emplace_back(reinterpret_cast<const char *>(buf.data()) + pos + 2, n);
        pos += 2 + size_t{n};
    }
    return out;
}

// The expected slot counts equal all_size divided by block plus prefix, rounded down: 0x100000 /
// 1474 = 711, 0x10000 / 1474 = 44, 10 / 5 = 2. One slot is refused (2947 / 1474 = 1), and block
// 0x10000 takes the 4-byte prefix, so 0x30000 / 0x10004 = 2.
TEST(Rbuf, InitSizesTheSlots) {
    struct Case {
        uint64_t all_size;
        uint32_t block;
        uint64_t slots;     // 0: refused
        uint32_t prefix;    // length prefix of an accepted ring
        const char *error;  // logged text of a refusal
    };
    const Case cases[] = {
        {0x100000, 1472, 711, 2, nullptr},
        {0x10000, 1472, 44, 2, nullptr},
        {10, 3, 2, 2, nullptr},
        {3, 1472, 0, 0, "MaxQueueSize=0 <2 error\n"},
        {2, 1472, 0, 0, "expr[all_size>2]: chk_assert failed\n"},
        {0x100000, 2, 0, 0, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed\n"},
        {2 * 1474 - 1, 1472, 0, 0, "MaxQueueSize=1 <2 error\n"},
        // records above 0xffff bytes get a 4-byte prefix
        {0x30000, 0x10000, 2, 4, nullptr},
        {0x30000, 0xffff, 2, 2, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log;
        ring_ptr h(rbuf_init(c.all_size, c.block));
        if (c.slots == 0) {
            EXPECT_EQ(h, nullptr) << c.all_size << "/" << c.block;
            // Refusals are logged under the "bsv" tag; an empty capture compares as "" so the
            // check fails instead of indexing past the end.
            EXPECT_EQ(log.lines().empty() ? "" : log.lines()[0].tag, "bsv");
            EXPECT_TRUE(log.has(LOG2_ERR, c.error)) << log.dump();
            continue;
        }
        ASSERT_NE(h, nullptr) << c.all_size << "/" << c.block;
        EXPECT_EQ(h->MaxQueueSize, c.slots);
        EXPECT_EQ(h->bs_byte, c.prefix);
        // BlockSize includes the prefix, e.g. 1472 + 2 = 1474 bytes per slot.
        EXPECT_EQ(h->BlockSize, c.block + c.prefix);
        EXPECT_EQ(h->all_size, c.all_size);
        EXPECT_TRUE(rbuf_is_empty(h.get()));
    }
}

TEST(Rbuf, FullRingDropsTheOldestRecord) {
    // 711 slots, so the 712th write finds no free slot and pushes out record 0, whose length is
    // 100.
    ring_ptr h = make_ring(0x100000, 1472);
    std::vector<uint8_t> rec(1472);
    for (uint32_t i = 0; i < 712; ++i) {
        // Each record carries its index in its first 4 bytes and has length 100 + i, so the
        // survivor read later identifies itself both ways.
        memcpy(rec.data(), &i, sizeof(i));
        ASSERT_EQ(rbuf_write(h.get(), rec.data(), 100 + i), 0);
    }
    rbuf_stat st{};
    ASSERT_EQ(rbuf_get_stat(h.get(), &st), 0);
    EXPECT_EQ(st.drop_count, 1);
    EXPECT_EQ(st.drop_byte, 100);
    EXPECT_EQ(st.write_count, 712);
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 1);
    // Indices are compared as a difference, so the test does not depend on where they start.
    EXPECT_EQ(h->write_idx - h->read_idx, 711u);
    // the dropped bytes left the pending count
    uint64_t held_bytes = 0;
    for (uint32_t i = 1; i < 712; ++i) held_bytes += 100 + i;
    // The held records are 1 to 711, with lengths 101 + ... + 811 = 324216 bytes.
    EXPECT_EQ(h->pending, held_bytes);
    expect_balanced(h.get());

    // the oldest record left is the second one written
    ASSERT_EQ(rbuf_read(h.get(), rec.data(), rec.size()), 101);
    uint32_t first = 0;
    memcpy(&first, rec.data(), sizeof(first));
    EXPECT_EQ(first, 1u);
}

TEST(Rbuf, RecordSizeLimits) {
    for (uint32_t block : {1472u, 0x10000u}) {
        // Room for four slots at either prefix size: 4 * 1476 bytes over 1474-byte slots for block
        // 1472, and 4 * 0x10004 for block 0x10000 with its 4-byte prefix.
        ring_ptr h = make_ring(4 * (uint64_t{block} + 4), block);
        std::vector<uint8_t> rec(block + 1, 0x5a);
        // Marks the last byte of the largest allowed record so the read proves the full length was
        // copied.
        rec[block - 1] = 0xa5;
        EXPECT_EQ(rbuf_write(h.get(), rec.data(), block), 0) << block;
        {
            LogCapture log;
            EXPECT_EQ(rbuf_write(h.get(), rec.data(), block + 1), -1);
            EXPECT_EQ(rbuf_write(h.get(), rec.data(), 0), -1);
            // Both refusals come from one check: a size must lie in 1 .. BlockSize - bs_byte,
            // which is block.
            EXPECT_EQ(log.count(LOG2_ERR, "expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]"), 2)
                << log.dump();
        }
        std::vector<uint8_t> out(block);
        // Only the block-byte record was stored; the refused writes left nothing behind.
        ASSERT_EQ(rbuf_read(h.get(), out.data(), out.size()), block) << block;
        EXPECT_EQ(out[block - 1], 0xa5);
        EXPECT_TRUE(rbuf_is_empty(h.get()));
        expect_balanced(h.get());
    }
}

// Five records of 1 to 5 bytes ("a", "bb", ...) in a ring of 16-byte records.
class RbufModes : public ::testing::Test {
  protected:
    // 1024 / (16 + 2) gives 56 slots, far more than five records, so nothing is dropped.
    void SetUp() override {
        h_ = make_ring(1024, 16);
        for (int i = 0; i < 5; ++i)
            write_text(h_.get(), std::string(i + 1, static_cast<char>('a' + i)));
    }
    ring_ptr h_;
    // Static because collect is passed to rbuf_read_cb as a plain function pointer with no object
    // to reach.
    static std::vector<std::string> seen_;
    static void collect(const void *data, uint32_t len) {
        seen_.emplace_back(static_cast<const char *>(data), len);
    }
};
std::vector<std::string> RbufModes::seen_;

TEST_F(RbufModes, ReadTakesOneRecordEvenWithRoomForMore) {
    std::vector<uint8_t> buf(100);
    // The buffer holds 100 bytes, yet only the single record "a" comes back.
    ASSERT_EQ(rbuf_read(h_.get(), buf.data(), buf.size()), 1);
    EXPECT_EQ(buf[0], 'a');
    // a buffer of exactly the largest record is enough
    ASSERT_EQ(rbuf_read(h_.get(), buf.data(), 16), 2);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "bb");
    rbuf_stat st{};
    rbuf_get_stat(h_.get(), &st);
    EXPECT_EQ(st.read_count, 2);
    // read_byte counts payload only: 1 + 2.
    EXPECT_EQ(st.read_byte, 3);
    expect_balanced(h_.get());
}

TEST_F(RbufModes, ReadAllCopiesWholeSlotsWithPrefixes) {
    // exactly one slot: one record with its 2-byte prefix
    std::vector<uint8_t> buf(h_->BlockSize);
    // A buffer of BlockSize 18 takes "a" with its prefix, 3 bytes; the 15 bytes left are less than
    // a slot.
    ASSERT_EQ(rbuf_read_all(h_.get(), buf.data(), buf.size()), 3);
    EXPECT_EQ(split_records(buf, 3), std::vector<std::string>{"a"});
    // then records as long as a whole slot is left
    buf.resize(h_->BlockSize + 12);
    // With 30 bytes, "bb" (4), "ccc" (5) and "dddd" (6) leave 26, 21 and then 15 bytes; 15 < 18
    // stops the copy at 15.
    const int64_t n = rbuf_read_all(h_.get(), buf.data(), buf.size());
    EXPECT_EQ(split_records(buf, n), (std::vector<std::string>{"bb", "ccc", "dddd"}));
    buf.resize(10 * h_->BlockSize);
    const int64_t rest = rbuf_read_all(h_.get(), buf.data(), buf.size());
    EXPECT_EQ(split_records(buf, rest), (std::vector<std::string>{"eeeee"}));
    rbuf_stat st{};
    rbuf_get_stat(h_.get(), &st);
    EXPECT_EQ(st.read_count, 3);  // read calls, not records
    // Prefix bytes are not counted: 1 + 2 + 3 + 4 + 5.
    EXPECT_EQ(st.read_byte, 15);
    expect_balanced(h_.get());
    EXPECT_EQ(h_->pending, 0u);
}

TEST_F(RbufModes, ReadDataPacksPayloadsBackToBack) {
    std::vector<uint8_t> buf(16);
    // one record fits whatever its size: after it less than a whole record is left
    ASSERT_EQ(rbuf_read_data(h_.get(), buf.data(), buf.size()), 1);
    buf.resize(20);
    const int64_t n = rbuf_read_data(h_.get(), buf.data(), buf.size());
    // With 20 bytes, "bb" leaves 18, room for another record; "ccc" then leaves 15, so reading
    // stops at 5.
    ASSERT_EQ(n, 2 + 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "bbccc");
    buf.resize(32);
    // A limit of 0 with data present: "dddd" and "eeeee" fill 9 of the 32 bytes and empty the
    // ring.
    ASSERT_EQ(rbuf_read_data_wait(h_.get(), buf.data(), buf.size(), 0), 4 + 5);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 9), "ddddeeeee");
    expect_balanced(h_.get());
}

TEST_F(RbufModes, ReadCbHandsOverEveryRecord) {
    seen_.clear();
    // One call drains all five records in write order, and read_count grows by one per call, not
    // per record.
    EXPECT_EQ(rbuf_read_cb(h_.get(), collect), 0);
    EXPECT_EQ(seen_, (std::vector<std::string>{"a", "bb", "ccc", "dddd", "eeeee"}));
    EXPECT_TRUE(rbuf_is_empty(h_.get()));
    rbuf_stat st{};
    rbuf_get_stat(h_.get(), &st);
    EXPECT_EQ(st.read_byte, 15);
    EXPECT_EQ(st.read_count, 1);
    expect_balanced(h_.get());
}

TEST_F(RbufModes, BadArgumentsAreRefused) {
    // Every call below fails an argument check and logs it; four of them pass a null handle,
    // matching the four "h!=NULL" lines expected.
    std::vector<uint8_t> buf(100);
    LogCapture log;
    // rbuf_read_all copies whole slots with prefixes, so it needs at least BlockSize bytes.
    EXPECT_EQ(rbuf_read_all(h_.get(), buf.data(), h_->BlockSize - 1), -1);
    // 15 + 2 < 18: a payload buffer must hold the largest record.
    EXPECT_EQ(rbuf_read(h_.get(), buf.data(), 15), -1);
    EXPECT_EQ(rbuf_read_data(h_.get(), buf.data(), 15), -1);
    EXPECT_EQ(rbuf_read(h_.get(), nullptr, 100), -1);
    EXPECT_EQ(rbuf_read_cb(h_.get(), nullptr), -1);
    EXPECT_EQ(rbuf_read(nullptr, buf.data(), 100), -1);
    EXPECT_EQ(rbuf_read_imp(h_.get(), buf.data(), nullptr, 100, 4, 0), -1);
    EXPECT_EQ(rbuf_write(h_.get(), nullptr, 1), -1);
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    EXPECT_EQ(rbuf_get_drop_count(nullptr), 0);
    EXPECT_EQ(rbuf_get_stat(nullptr, nullptr), -1);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[len>=ctx->BlockSize]"), 1);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[len+ctx->bs_byte>=ctx->BlockSize]"), 2);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[buf!=NULL]"), 2);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[h!=NULL]"), 4);
    EXPECT_EQ(log.count(LOG2_ERR, "expr[block!=NULL]"), 1);
    // nothing was taken
    EXPECT_EQ(h_->write_idx - h_->read_idx, 5u);
}

TEST(Rbuf, EmptyRingReadWithoutWaitReturnsAtOnce) {
    ring_ptr h = make_ring(1024, 16);
    std::vector<uint8_t> buf(16);
    // An empty ring read without waiting gives 0 at once, not -1.
    EXPECT_EQ(rbuf_read(h.get(), buf.data(), buf.size()), 0);
    // a leftover written signal from a record read without waiting does not make a reader
    // report data
    write_text(h.get(), "x");
    ASSERT_EQ(rbuf_read(h.get(), buf.data(), buf.size()), 1);
    // The ring is empty again, so the waiting read ends with 0 after its limit instead of
    // returning a record.
    EXPECT_EQ(rbuf_read_wait(h.get(), buf.data(), buf.size(), 1), 0);
    rbuf_stat st{};
    rbuf_get_stat(h.get(), &st);
    // Only the call that returned data is counted; the empty reads add nothing.
    EXPECT_EQ(st.read_count, 1);
}

TEST(Rbuf, DirectReservationIsPublishedByUnlock) {
    ring_ptr h = make_ring(1024, 16);
    // rbuf_alloc_lock hands out room for 3 bytes inside a slot; the record becomes readable and
    // counted in pending only after rbuf_unlock.
    auto *p = static_cast<char *>(rbuf_alloc_lock(h.get(), 3));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abc", 3);
    rbuf_unlock(h.get());
    EXPECT_EQ(h->pending, 3u);
    std::vector<uint8_t> buf(16);
    ASSERT_EQ(rbuf_read(h.get(), buf.data(), buf.size()), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
    expect_balanced(h.get());
}

TEST(Rbuf, ClearForgetsRecordsAndStatistics) {
    // 64 / 18 gives 3 slots, so five writes drop two records before the clear.
    ring_ptr h = make_ring(64, 16);  // 3 slots
    for (int i = 0; i < 5; ++i) write_text(h.get(), "abcd");
    rbuf_clear(h.get());
    rbuf_stat st{};
    rbuf_get_stat(h.get(), &st);
    EXPECT_EQ(st.write_byte + st.read_byte + st.drop_byte, 0);
    EXPECT_EQ(st.write_count + st.read_count + st.drop_count, 0);
    EXPECT_EQ(h->pending, 0u);
    EXPECT_TRUE(rbuf_is_empty(h.get()));
    std::vector<uint8_t> buf(16);
    // After the clear a read finds nothing and returns 0.
    EXPECT_EQ(rbuf_read(h.get(), buf.data(), buf.size()), 0);
}

// A reader waiting without limit on an empty ring must sleep until the next write, whatever
// happened to the ring before: drops then a drain, or a clear.
TEST(Rbuf, WaitingReaderReceivesTheNextRecord) {
    enum class Before { drops_and_drain, clear };
    // Both histories move the ring's indices and signals away from their starting state before the
    // reader waits.
    for (Before before : {Before::drops_and_drain, Before::clear}) {
        ring_ptr h = make_ring(64, 16);  // 3 slots
        for (int i = 0; i < 7; ++i) write_text(h.get(), "abcd");
        std::vector<uint8_t> buf(16);
        if (before == Before::clear) {
            rbuf_clear(h.get());
        } else {
            // The 3 slots keep the last three of seven writes; the other four were dropped.
            EXPECT_EQ(rbuf_get_drop_count(h.get()), 4);
            while (rbuf_read(h.get(), buf.data(), buf.size()) > 0) {
            }
            EXPECT_EQ(h->pending, 0u);
            expect_balanced(h.get());
        }
        std::atomic<bool> done{false};
        // A value no read returns here, so a reader that never stored a result shows up.
        int64_t got = -9;
        std::vector<uint8_t> rbuf_out(16);
        std::thread reader([&] {
            // A limit of -1 asks for a wait without end.
            got = rbuf_read_wait(h.get(), rbuf_out.data(), rbuf_out.size(), -1);
            done = true;
        });
        // Long enough for the reader to reach its wait; a reader that does not wait has
        // returned by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // done is atomic because the reader thread sets it while this thread reads it.
        EXPECT_FALSE(done) << "the reader returned without a record";
        write_text(h.get(), "late");
        reader.join();
        // "late" is 4 bytes.
        EXPECT_EQ(got, 4);
        EXPECT_EQ(std::string(rbuf_out.begin(), rbuf_out.begin() + 4), "late");
        expect_balanced(h.get());
    }
}

TEST(Rbuf, WriteWaitWaitsForRoom) {
    ring_ptr h = make_ring(64, 16);  // 3 slots: a waiting writer keeps one free
    write_text(h.get(), "a");
    EXPECT_FALSE(rbuf_is_full(h.get()));
    write_text(h.get(), "b");
    // With two of the three slots used the ring already counts as full.
    EXPECT_TRUE(rbuf_is_full(h.get()));
    // A limit of 0 on a full ring gives -2, and unlike rbuf_write nothing is dropped.
    EXPECT_EQ(rbuf_write_wait(h.get(), "c", 1, 0), -2);
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 0);

    // a writer waiting without limit goes on once the reader has taken a record
    int ret = -9;
    // The writer either waits for room or, if the read below comes first, finds room at once; both
    // end with ret 0.
    std::thread writer([&] { ret = rbuf_write_wait(h.get(), "c", 1, -1); });
    std::vector<uint8_t> buf(16);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taking "a" frees a slot for the waiting writer.
    ASSERT_EQ(rbuf_read(h.get(), buf.data(), buf.size()), 1);
    writer.join();
    EXPECT_EQ(ret, 0);
    std::string rest;
    while (rbuf_read(h.get(), buf.data(), buf.size()) == 1) rest += static_cast<char>(buf[0]);
    EXPECT_EQ(rest, "bc");
    // The waiting writer never made room by dropping.
    EXPECT_EQ(rbuf_get_drop_count(h.get()), 0);
}

// Producers write numbered records of varying length into a small ring while one consumer
// reads with every mode in turn. Records must arrive whole and in each producer's order, and
// written = read + dropped, in bytes and in records.
TEST(RbufThreads, ProducersAndConsumerKeepOrderAndBalance) {
    constexpr int kProducers = 4;
    constexpr uint32_t kPerProducer = 20000;
    constexpr uint32_t kBlock = 64;
    // 4096 / (64 + 2) gives 62 slots; four producers writing 80000 records can outrun the reader,
    // so drops may occur and the balance must include them.
    ring_ptr h = make_ring(4096, kBlock);

    struct record_check {
        // Next sequence expected per producer; drops may skip numbers, so only a smaller one is a
        // fault.
        uint32_t next_seq[kProducers]{};
        int64_t records = 0;
        int64_t bytes = 0;
        bool bad = false;
        void take(const uint8_t *p, uint32_t len) {
            if (len < 5) {
                bad = true;
                return;
            }
            const uint8_t id = p[0];
            uint32_t seq;
            memcpy(&seq, p + 1, sizeof(seq));
            // Length must be 5 + seq % 60, from 5 up to 64 = kBlock bytes.
            if (id >= kProducers || seq < next_seq[id] || len != 5 + seq % (kBlock - 4)) {
                bad = true;
                return;
            }
            // Fill byte is (id + seq + i) mod 256, as the producer writes it, so a torn or mixed
            // record fails.
            for (uint32_t i = 5; i < len; ++i) bad |= p[i] != static_cast<uint8_t>(id + seq + i);
            next_seq[id] = seq + 1;
            ++records;
            bytes += len;
        }
    };
    // Static so the captureless lambda given to rbuf_read_cb, a plain function pointer, can reach
    // it.
    static record_check check;
    // Static storage keeps its state across repeated runs in one process, so it is reset here.
    check = record_check{};

    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; ++id) {
        producers.emplace_back([&, id] {
            uint8_t rec[kBlock];
            for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
                const uint32_t len = 5 + seq % (kBlock - 4);
                rec[0] = static_cast<uint8_t>(id);
                memcpy(rec + 1, &seq, sizeof(seq));
                for (uint32_t i = 5; i < len; ++i) rec[i] = static_cast<uint8_t>(id + seq + i);
                // abort rather than ASSERT: an ASSERT here would only return from this thread's
                // lambda.
                if (rbuf_write(h.get(), rec, len) != 0) std::abort();
            }
            // Decremented only after the producer's last write has returned.
            --running;
        });
    }

    int64_t calls_with_data = 0;
    // Eight slots' worth, 528 bytes, so rbuf_read_all can return several records per call.
    std::vector<uint8_t> buf(8 * h->BlockSize);
    for (int turn = 0;; ++turn) {
        // Sampled before this turn's read: once every producer has finished no write follows, so
        // an empty ring after the read means all records were taken or dropped.
        const bool last = running == 0;
        int64_t n = 0;
        // Turns cycle through four read modes so each runs against concurrent writes.
        switch (turn % 4) {
            case 0: {
                n = rbuf_read_all(h.get(), buf.data(), buf.size());
                // Block 64 gives 2-byte prefixes, so prefix_at can split the copy.
                for (int64_t pos = 0; pos < n;) {
                    const uint16_t len = prefix_at(buf, static_cast<size_t>(pos));
                    check.take(buf.data() + pos + 2, len);
                    pos += 2 + len;
                }
                break;
            }
            case 1:
                // 64 + 2 = 66 = BlockSize, the smallest buffer accepted; 5 is the wait limit.
                n = rbuf_read_wait(h.get(), buf.data(), kBlock, 5);
                if (n > 0) check.take(buf.data(), static_cast<uint32_t>(n));
                break;
            case 2: {
                const int64_t before = check.records;
                ASSERT_EQ(rbuf_read_cb(h.get(),
                                       [](const void *p, uint32_t len) {
                                           check.take(static_cast<const uint8_t *>(p), len);
                                       }),
                          0);
                // rbuf_read_cb returns no count, so the records handed over are counted through
                // check.
                n = check.records - before;
                break;
            }
            default:
                // payloads back to back cannot be split again: take one record's worth
                n = rbuf_read_data_wait(h.get(), buf.data(), kBlock, 5);
                // A record is at least 5 bytes, leaving under 64, so the 64-byte buffer holds
                // exactly one record and n is its length.
                if (n > 0) check.take(buf.data(), static_cast<uint32_t>(n));
                break;
        }
        ASSERT_FALSE(check.bad) << "turn " << turn;
        // Counted to compare with read_count, which only grows on calls that return data.
        if (n > 0) ++calls_with_data;
        if (last && rbuf_is_empty(h.get())) break;
    }
    for (auto &t : producers) t.join();

    rbuf_stat st{};
    ASSERT_EQ(rbuf_get_stat(h.get(), &st), 0);
    EXPECT_EQ(st.write_count, int64_t{kProducers} * kPerProducer);
    // Every record written was either taken whole by check or dropped.
    EXPECT_EQ(st.write_count, check.records + st.drop_count);
    EXPECT_EQ(st.read_byte, check.bytes);
    EXPECT_EQ(st.write_byte, st.read_byte + st.drop_byte);
    EXPECT_EQ(h->pending, 0u);
    EXPECT_EQ(st.read_count, calls_with_data);
    EXPECT_GT(check.records, 0);
}

}  // namespace
