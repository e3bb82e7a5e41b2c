// Chained block I/O: collecting ranges, list and reply bytes, hostile replies and lists, the
// two sides' failures, progress stops and the simulated mode.
#include "libpal/tframe/file_chain.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_diff.h"
#include "support/file_fixture.h"
#include "support/log_capture.h"

namespace {

using jt_test::LogCapture;

// Encodes a 32-bit value as four little-endian bytes; a negative value goes through uint32_t, so
// le32(-1) gives four 0xff bytes, which is how the hostile cases below forge negative counts and
// lengths.
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
    return s;
}
// Eight little-endian bytes, the form the lists use for their base offset in the head.
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}
// One 8-byte list entry as the lists below expect it: the offset from the base, then the length.
// For example, entry(0x10, 10) gives 10 00 00 00 0a 00 00 00.
std::string entry(int32_t off, int32_t len) {
    return le32(off) + le32(len);
}

// A device in memory that records what reaches it. Direct calls come through the context's
// pread and pwrite; lists go through the executors with the plain memory operations, unless
// a forged reply stands in for the executor's.
struct MemDev {
    // The device's contents; a write that ends past the end grows it, so writes never fail for
    // lack of room.
    std::string bytes;
    // Every list handed to cpread or cpwrite, recorded before any failure or forged reply, so a
    // failing list still shows up here.
    std::vector<std::string> lists;
    // Each direct pread or pwrite call, recorded before fail_direct is applied, so failed calls
    // are listed too.
    std::vector<std::pair<int64_t, int64_t>> direct;  // offset, length
    bool use_forged = false;  // lists get the forged reply instead of the executor's
    std::string forged;
    // Lets a reply claim more bytes than were copied, for example 65 when the reply buffer holds
    // only 64.
    int64_t forged_len = -1;     // reply length claimed when not negative, else the bytes' length
    bool fail_lists = false;     // lists fail
    // Zero leaves direct calls working; only a negative value is returned in place of the data.
    int64_t fail_direct = 0;     // direct calls fail with this result (when negative)
    int64_t short_write_by = 0;  // direct writes take this many bytes less
    // Counts only what reaches mem_read and mem_write. The direct wrappers take back their own
    // increment, so a value of 0 shows that no executor touched the device.
    int64_t executor_calls = 0;
};

// Reads at or past the end return 0. Otherwise the read stops at the end: a 200-byte device asked
// for 10 bytes at 196 returns 4.
int64_t mem_read(void *d, void *buf, size_t len, int64_t off) {
    auto *m = static_cast<MemDev *>(d);
    m->executor_calls++;
    if (off >= static_cast<int64_t>(m->bytes.size())) return 0;
    const size_t n = std::min(len, m->bytes.size() - static_cast<size_t>(off));
    std::memcpy(buf, m->bytes.data() + off, n);
    return static_cast<int64_t>(n);
}
int64_t mem_write(void *d, const void *buf, size_t len, int64_t off) {
    auto *m = static_cast<MemDev *>(d);
    m->executor_calls++;
    // Grows the contents with zero bytes when the write ends past the current size.
    if (m->bytes.size() < off + len) m->bytes.resize(off + len);
    std::memcpy(m->bytes.data() + off, buf, len);
    return static_cast<int64_t>(len);
}
void mem_vperror(void *, pl_error *errp) {
    ERRP_SET(errp, VERR_DEV_IO_ERROR, "device says no");
}
// The plain memory operations, in the order read, write, error, that the executors get when a list
// is run for real.
constexpr file_chain_ops kMemOps = {mem_read, mem_write, mem_vperror};

int64_t dev_pread(void *d, void *buf, size_t len, int64_t off) {
    auto *m = static_cast<MemDev *>(d);
    m->direct.emplace_back(off, static_cast<int64_t>(len));
    // The failure is returned before any byte is copied, so a failed direct read leaves the item's
    // buffer as it was.
    if (m->fail_direct < 0) return m->fail_direct;
    const int64_t n = mem_read(d, buf, len, off);
    // Undoes mem_read's increment so that executor_calls counts executor traffic only.
    m->executor_calls--;
    return n;
}
int64_t dev_pwrite(void *d, const void *buf, size_t len, int64_t off) {
    auto *m = static_cast<MemDev *>(d);
    m->direct.emplace_back(off, static_cast<int64_t>(len));
    if (m->fail_direct < 0) return m->fail_direct;
    // Hands the device fewer bytes than asked and returns that count. With short_write_by 2, an
    // 8-byte piece comes back as 6.
    const int64_t n = mem_write(d, buf, len - m->short_write_by, off);
    m->executor_calls--;
    return n;
}
// Copies at most cap bytes of the forged reply but returns the claimed length, which may be larger
// than what was copied or than the buffer.
int64_t forged(MemDev *m, void *rep, int64_t cap) {
    std::memcpy(rep, m->forged.data(), std::min<size_t>(m->forged.size(), cap));
    return m->forged_len >= 0 ? m->forged_len : static_cast<int64_t>(m->forged.size());
}
// In order: record the list, fail it, forge a reply, or run the real read executor over memory
// with no error record.
int64_t dev_cpread(void *d, const void *list, int64_t len, void *rep, int64_t cap) {
    auto *m = static_cast<MemDev *>(d);
    m->lists.emplace_back(static_cast<const char *>(list), len);
    if (m->fail_lists) return -1;
    if (m->use_forged) return forged(m, rep, cap);
    return file_chain_cpread_buf(d, &kMemOps, list, len, rep, cap, nullptr);
}
// Same order as dev_cpread, with the write executor.
int64_t dev_cpwrite(void *d, const void *list, int64_t len, void *rep, int64_t cap) {
    auto *m = static_cast<MemDev *>(d);
    m->lists.emplace_back(static_cast<const char *>(list), len);
    if (m->fail_lists) return -1;
    if (m->use_forged) return forged(m, rep, cap);
    return file_chain_cpwrite_buf(d, &kMemOps, list, len, rep, cap, nullptr);
}

// Failures seen by the error callback, per side.
struct Seen {
    // Each array is indexed by side: 0 for the first device, 1 for the second.
    int calls[2] = {};
    std::string op[2];
    int64_t offset[2] = {};
    int32_t is_read[2] = {};
};

// Copies the side's failure fields as the library left them; err_op may be null and is stored as
// an empty string.
void record_error(file_chain_ctx *ctx, int side) {
    auto *seen = static_cast<Seen *>(ctx->user);
    const file_chain_buf *s = ctx->sides[side];
    seen->calls[side]++;
    seen->op[side] = s->err_op ? s->err_op : "";
    seen->offset[side] = s->err_offset;
    seen->is_read[side] = s->err_is_read;
    // Gives each side its own code, -100 for side 0 and -101 for side 1. The tests then expect the
    // failing pass to return exactly this value, which shows which side failed.
    ctx->sides[side]->error_code = -100 - side;
}

// A context over memory devices with the error callback above.
struct Chain {
    // Value-initialized, so every field the constructor leaves alone starts at zero or null.
    file_chain_ctx ctx{};
    Seen seen;
    // The context is initialized and then reset before any range is added, the same order the
    // other tests follow by hand.
    Chain(uint64_t bs, bool read_chained, bool write_chained, bool two = false) {
        ctx.two_sides = two;
        ctx.chained_read = read_chained;
        ctx.chained_write = write_chained;
        ctx.pread = dev_pread;
        ctx.pwrite = dev_pwrite;
        ctx.cpread = dev_cpread;
        ctx.cpwrite = dev_cpwrite;
        ctx.error = record_error;
        ctx.user = &seen;
        // Must lie between 1 and INT32_MAX or init refuses it; the tests use 4 to 64 so that lists
        // split and large items go direct.
        ctx.buffer_size = bs;
        EXPECT_EQ(file_chain_init(&ctx), 0);
        EXPECT_EQ(file_chain_reset(&ctx), 0);
    }
    // Items are cleared before exit, as the simulation test also does.
    ~Chain() {
        file_chain_clear_items(&ctx);
        file_chain_exit(&ctx);
    }
    // Ends with a zero-length range, which closes the range still pending so that it becomes an
    // item. Without it, the last range would not be counted.
    void ranges(std::initializer_list<std::pair<int64_t, int64_t>> list) {
        for (auto [o, l] : list) ASSERT_EQ(file_chain_add_range(&ctx, o, l), 0);
        ASSERT_EQ(file_chain_add_range(&ctx, 0, 0), 0);
    }
    // Items are kept as untyped pointers and sorted by length, so index i is the i-th shortest
    // item and not the i-th range added.
    file_chain_item *item(int side, int i) const {
        return static_cast<file_chain_item *>(ctx.sides[side]->items->items[i]);
    }
    int64_t count(int side) const { return static_cast<int64_t>(ctx.sides[side]->items->count); }
};

// ---- Context life and collecting -------------------------------------------------------------

TEST(FileChainInit, BufferSizeMustFitTheLists) {
    // Zero and one past INT32_MAX are both refused, and no side buffers are left behind.
    for (uint64_t bs : {uint64_t{0}, uint64_t{INT32_MAX} + 1}) {
        file_chain_ctx ctx{};
        ctx.buffer_size = bs;
        EXPECT_EQ(file_chain_init(&ctx), -1) << bs;
        EXPECT_EQ(ctx.sides[0], nullptr);
    }
    // With two_sides set, init allocates both sides; exit sets them back to null.
    file_chain_ctx ctx{};
    ctx.buffer_size = 32;
    ctx.two_sides = 1;
    ASSERT_EQ(file_chain_init(&ctx), 0);
    EXPECT_NE(ctx.sides[0], nullptr);
    EXPECT_NE(ctx.sides[1], nullptr);
    file_chain_exit(&ctx);
    EXPECT_EQ(ctx.sides[0], nullptr);
}

// 100+10 and 110+5 touch, so they become one item at 100 of length 15; 300+7 and 307+1 become 300
// of length 8. The four items sort by length: 1, 2, 8, 15.
TEST(FileChainCollect, AdjacentRangesMergeAndItemsSortByLength) {
    Chain c(64, true, true, true);
    c.ranges({{100, 10}, {110, 5}, {200, 1}, {300, 7}, {307, 1}, {400, 2}});
    for (int side : {0, 1}) {
        ASSERT_EQ(c.count(side), 4);
        const std::vector<std::pair<int32_t, int32_t>> want = {
            {200, 1}, {400, 2}, {300, 8}, {100, 15}};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(c.item(side, i)->offset, want[i].first);
            EXPECT_EQ(c.item(side, i)->length, want[i].second);
            // Nothing has been read yet, so no item has a read length.
            EXPECT_EQ(c.item(side, i)->rlen, 0);
        }
    }
    // Each side owns its own buffers.
    EXPECT_NE(c.item(0, 0), c.item(1, 0));
    EXPECT_NE(c.item(0, 0)->data, c.item(1, 0)->data);
}

// Each range must fit the signed 32-bit entry fields. The last two cases end one byte past
// INT32_MAX and start at 2^32.
TEST(FileChainCollect, RangesOutsideTheEntryFieldsAreRefused) {
    Chain c(64, true, true);
    LogCapture log;
    const std::pair<int64_t, int64_t> bad[] = {
        {-1, 10}, {0, -1}, {INT32_MAX, 1}, {INT32_MAX - 9, 10}, {int64_t{1} << 32, 1}};
    for (auto [o, l] : bad) EXPECT_EQ(file_chain_add_range(&c.ctx, o, l), -1) << o << "+" << l;
    EXPECT_TRUE(log.has(LOG2_ERR, "error: out of range"));
    // The last byte below 2^31 is still reachable, and a range that merges up to it too.
    EXPECT_EQ(file_chain_add_range(&c.ctx, INT32_MAX - 10, 5), 0);
    EXPECT_EQ(file_chain_add_range(&c.ctx, INT32_MAX - 5, 5), 0);
    EXPECT_EQ(file_chain_add_range(&c.ctx, 0, 0), 0);
    ASSERT_EQ(c.count(0), 1);
    EXPECT_EQ(c.item(0, 0)->length, 10);
}

// A reset drops the collected items and the range still pending, so the next batch starts empty.
TEST(FileChainCollect, ResetStartsAnEmptyBatch) {
    Chain c(64, true, true);
    c.ranges({{0, 4}, {10, 4}});
    ASSERT_EQ(file_chain_add_range(&c.ctx, 50, 3), 0);  // left pending
    ASSERT_EQ(file_chain_reset(&c.ctx), 0);
    EXPECT_EQ(c.count(0), 0);
    EXPECT_EQ(c.ctx.pending_length, 0);
    c.ranges({{53, 2}});
    ASSERT_EQ(c.count(0), 1);
    EXPECT_EQ(c.item(0, 0)->offset, 53);
}

// ---- Golden bytes ----------------------------------------------------------------------------

TEST(FileChainGolden, ReadRequestReplyAndDirectPieces) {
    // With a 64-byte buffer, the two 10-byte items share one list: an 8-byte head and two entries,
    // 24 bytes. The 70-byte item is larger than the buffer, so it is read direct in pieces of 64
    // and 6.
    Chain c(64, true, true);
    MemDev dev;
    dev.bytes = jt_test::random_string(0x1200, 1);
    c.ranges({{0x10, 10}, {0x40, 10}, {0x100, 70}});
    int64_t total = -1;
    ASSERT_EQ(file_chain_pread(&dev, &c.ctx, 0x1000, &total), 0);
    EXPECT_EQ(total, 90);

    ASSERT_EQ(dev.lists.size(), 1u);
    EXPECT_EQ(dev.lists[0], le64(0x1000) + entry(0x10, 10) + entry(0x40, 10));
    // Each reply slot is a 4-byte count followed by that many bytes: 4+10+4+10 = 28 bytes in all.
    const std::string reply =
        le32(10) + dev.bytes.substr(0x1010, 10) + le32(10) + dev.bytes.substr(0x1040, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.ctx.sides[0]->rep), reply.size()), reply);
    const std::vector<std::pair<int64_t, int64_t>> pieces = {{0x1100, 64}, {0x1140, 6}};
    EXPECT_EQ(dev.direct, pieces);

    for (int i = 0; i < 3; i++) {
        const file_chain_item *it = c.item(0, i);
        EXPECT_EQ(it->rlen, it->length);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(it->data), it->length),
                  dev.bytes.substr(0x1000 + it->offset, it->length));
    }
    const file_chain_buf *s = c.ctx.sides[0];
    EXPECT_EQ(s->stat_rcap, 3u * 64);
    // 28 bytes of reply, plus the two direct pieces: 28+64+6 = 98.
    EXPECT_EQ(s->stat_rbytes, 28u + 64 + 6);
}

// The write side reuses the items filled by the read from in, so each item's bytes come from that
// device.
TEST(FileChainGolden, WriteRequestAndReply) {
    Chain c(64, true, true);
    MemDev in;
    in.bytes = jt_test::random_string(0x1200, 2);
    c.ranges({{0x10, 10}, {0x40, 10}, {0x100, 70}});
    ASSERT_EQ(file_chain_pread(&in, &c.ctx, 0x1000, nullptr), 0);

    MemDev out;
    out.bytes = std::string(0x1200, 'o');
    int64_t total = -1;
    ASSERT_EQ(file_chain_pwrite(&out, &c.ctx, 0x1000, &total), 0);
    EXPECT_EQ(total, 90);
    // One list with both small items; the large item goes direct after that list was sent,
    // and the list is not sent again by the final flush.
    ASSERT_EQ(out.lists.size(), 1u);
    // A write list carries each entry's data right after the entry: 8 + 2*(8+10) = 44 bytes, the
    // 44 in stat_wbytes below.
    EXPECT_EQ(out.lists[0], le64(0x1000) + entry(0x10, 10) + in.bytes.substr(0x1010, 10) +
                                entry(0x40, 10) + in.bytes.substr(0x1040, 10));
    // A write reply holds only the counts: 4 bytes per entry.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.ctx.sides[0]->rep), 8), le32(10) + le32(10));
    const std::vector<std::pair<int64_t, int64_t>> pieces = {{0x1100, 64}, {0x1140, 6}};
    EXPECT_EQ(out.direct, pieces);
    for (int64_t off : {0x1010, 0x1040, 0x1100})
        EXPECT_EQ(out.bytes.substr(off, 10), in.bytes.substr(off, 10)) << off;
    EXPECT_EQ(out.bytes.substr(0x1100, 70), in.bytes.substr(0x1100, 70));
    // The bytes just past the 70-byte item at 0x1100 still hold 'o', so the direct pieces wrote no
    // further than the item's end.
    EXPECT_EQ(out.bytes.substr(0x1146, 10), std::string(10, 'o'));
    EXPECT_EQ(c.ctx.sides[0]->stat_wbytes, 44u + 64 + 6);
}

// A list of five entries would take 8+5*8 = 48 bytes, more than 40, so the fifth entry starts a
// second list with its own head.
TEST(FileChainGolden, RequestsSplitWhereTheBufferIsFull) {
    // bs 40: a request holds the base and four entries (40 bytes); replies of 4 + 4 bytes per
    // entry fit five. The fifth item starts a second list.
    Chain c(40, true, true);
    MemDev dev;
    dev.bytes = jt_test::random_string(256, 3);
    c.ranges({{0, 4}, {10, 4}, {20, 4}, {30, 4}, {40, 4}});
    ASSERT_EQ(file_chain_pread(&dev, &c.ctx, 0, nullptr), 0);
    ASSERT_EQ(dev.lists.size(), 2u);
    EXPECT_EQ(dev.lists[0], le64(0) + entry(0, 4) + entry(10, 4) + entry(20, 4) + entry(30, 4));
    EXPECT_EQ(dev.lists[1], le64(0) + entry(40, 4));
    // Every item fits the buffer, so nothing goes direct.
    EXPECT_TRUE(dev.direct.empty());
}

// ---- Hostile replies ---------------------------------------------------------------------------

struct ReplyCase {
    const char *name;
    std::string reply;
    // A value such as 65 claims more than the 64-byte reply buffer can hold.
    int64_t claimed;  // reply length the device answers, -1: the bytes' length
    const char *log;
};

// Two packed items of 10 bytes each at base 0.
std::vector<ReplyCase> bad_read_replies() {
    const std::string ten(10, 'x');
    return {
        {"count above the item", le32(11) + std::string(11, 'x') + le32(10) + ten, -1,
         "len=11 error: Data may be incorrect or incomplete"},
        {"huge count", le32(INT32_MAX) + ten, -1, "error: Data may be incorrect or incomplete"},
        {"negative count", le32(-1) + le32(10) + ten, -1,
         "len=-1 error: Data may be incorrect or incomplete"},
        {"data past the reply", le32(10) + ten + le32(10) + "abc", -1,
         "len=10 error: Data may be incorrect or incomplete"},
        {"cut slot", le32(10) + ten + le32(10) + ten + "\1\2", -1, "blen=2 error: Not Enough Data"},
        {"more entries than asked", le32(10) + ten + le32(10) + ten + le32(0), -1,
         "idx=2 error: Too much Data"},
        {"entry after a short one", le32(3) + "abc" + le32(10) + ten, -1,
         "idx=1 error: Too much Data"},
        {"entry missing", le32(10) + ten, -1, "error: Not Enough Data"},
        {"empty reply", "", -1, "blen=0 error: Not Enough Data"},
        {"longer than the buffer", le32(10) + ten + le32(10) + ten, 65,
         "len=65 error: Data may be incorrect or incomplete"},
    };
}

// Each case gets a fresh context and device. A bad reply fails the pass with -1 and never lets an
// item's read length exceed its length.
TEST(FileChainReply, MalformedReadRepliesFailThePass) {
    for (const auto &rc : bad_read_replies()) {
        SCOPED_TRACE(rc.name);
        Chain c(64, true, true);
        MemDev dev;
        dev.use_forged = true;
        dev.forged = rc.reply;
        dev.forged_len = rc.claimed;
        c.ranges({{0, 10}, {20, 10}});
        LogCapture log;
        EXPECT_EQ(file_chain_pread(&dev, &c.ctx, 0, nullptr), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, rc.log)) << log.dump();
        EXPECT_EQ(c.seen.calls[0], 0);  // a bad reply is no device error
        for (int i = 0; i < 2; i++) EXPECT_LE(c.item(0, i)->rlen, c.item(0, i)->length);
    }
}

// A count of 3 for the 10-byte second item ends the reply there. The third item is left unread,
// and the total is 10+3 = 13.
TEST(FileChainReply, ShortEntryEndsTheReply) {
    Chain c(64, true, true);
    MemDev dev;
    dev.use_forged = true;
    dev.forged = le32(10) + std::string(10, 'a') + le32(3) + "bcd";
    c.ranges({{0, 10}, {20, 10}, {40, 10}});
    int64_t total = 0;
    EXPECT_EQ(file_chain_pread(&dev, &c.ctx, 0, &total), 0);
    EXPECT_EQ(total, 13);
    EXPECT_EQ(c.item(0, 0)->rlen, 10);
    EXPECT_EQ(c.item(0, 1)->rlen, 3);
    EXPECT_EQ(c.item(0, 2)->rlen, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.item(0, 1)->data), 3), "bcd");

    // Nothing of what was not read may reach an output.
    MemDev out;
    out.bytes = std::string(64, 'o');
    // Writing what was only partly read fails at once, with op "pwrite" and offset 23 (item at 20
    // plus its 3 read bytes). No list goes out and the output keeps its 'o' bytes.
    EXPECT_EQ(file_chain_pwrite(&out, &c.ctx, 0, &total), -100);
    EXPECT_EQ(c.seen.calls[0], 1);
    EXPECT_EQ(c.seen.op[0], "pwrite");
    EXPECT_EQ(c.seen.offset[0], 23);
    EXPECT_EQ(out.bytes, std::string(64, 'o'));
    EXPECT_TRUE(out.lists.empty());
}

// A write reply holds counts only, so a cut slot is any remainder shorter than 4 bytes.
std::vector<ReplyCase> bad_write_replies() {
    return {
        {"count above the item", le32(11) + le32(10), -1,
         "len=11 error: Data may be incorrect or incomplete"},
        {"negative count", le32(-5) + le32(10), -1,
         "len=-5 error: Data may be incorrect or incomplete"},
        {"cut slot", le32(10) + le32(10) + "\1", -1, "blen=1 error: Not Enough Data"},
        {"more entries than asked", le32(10) + le32(10) + le32(10), -1,
         "idx=2 error: Too much Data"},
        {"entry after a short one", le32(3) + le32(10), -1, "idx=1 error: Too much Data"},
        {"entry missing", le32(10), -1, "blen=4 error: Not Enough Data"},
        {"longer than the buffer", le32(10) + le32(10), 65,
         "len=65 error: Data may be incorrect or incomplete"},
    };
}

TEST(FileChainReply, MalformedWriteRepliesFailThePass) {
    for (const auto &rc : bad_write_replies()) {
        SCOPED_TRACE(rc.name);
        Chain c(64, true, true);
        c.ranges({{0, 10}, {20, 10}});
        MemDev in;
        in.bytes = jt_test::random_string(64, 4);
        ASSERT_EQ(file_chain_pread(&in, &c.ctx, 0, nullptr), 0);
        MemDev out;
        out.use_forged = true;
        out.forged = rc.reply;
        out.forged_len = rc.claimed;
        LogCapture log;
        EXPECT_EQ(file_chain_pwrite(&out, &c.ctx, 0, nullptr), -1);
        EXPECT_TRUE(log.has(LOG2_ERR, rc.log)) << log.dump();
    }
}

// The reply takes all 10 bytes of the first item and 3 of the second. The failure offset is base
// plus item offset plus bytes taken: 0x100+20+3.
TEST(FileChainReply, ShortWriteIsAFailureOfTheOutput) {
    Chain c(64, true, true);
    c.ranges({{0, 10}, {20, 10}});
    MemDev in;
    in.bytes = jt_test::random_string(0x200, 5);
    ASSERT_EQ(file_chain_pread(&in, &c.ctx, 0x100, nullptr), 0);
    MemDev out;
    out.use_forged = true;
    out.forged = le32(10) + le32(3);
    int64_t total = 0;
    EXPECT_EQ(file_chain_pwrite(&out, &c.ctx, 0x100, &total), -100);
    EXPECT_EQ(total, 13);
    EXPECT_EQ(c.seen.op[0], "cpwrite");
    EXPECT_EQ(c.seen.is_read[0], 0);
    EXPECT_EQ(c.seen.offset[0], 0x100 + 20 + 3);
    EXPECT_EQ(c.item(0, 1)->wlen, 3);

    // The same for a direct write that the device takes only in part.
    Chain d(8, false, false);
    d.ranges({{0, 20}});
    ASSERT_EQ(file_chain_pread(&in, &d.ctx, 0, nullptr), 0);
    MemDev out2;
    out2.short_write_by = 2;
    EXPECT_EQ(file_chain_pwrite(&out2, &d.ctx, 0, &total), -100);
    EXPECT_EQ(d.seen.op[0], "pwrite");
    EXPECT_EQ(d.seen.offset[0], 6);
}

// ---- Device failures ---------------------------------------------------------------------------

TEST(FileChainFailure, EachOperationReportsItsNameAndOffset) {
    // The expected operation name, read flag and offset for one path of a pass.
    struct Case {
        bool chained;
        bool write;
        const char *op;
        int32_t is_read;
        int64_t offset;
    };
    // Reads and lists report the pass base; a direct write the end of its failed piece.
    const Case cases[] = {
        {false, false, "pread", 1, 0x500},
        {true, false, "cpread", 1, 0x500},
        {false, true, "pwrite", 0, 0x504 + 2},
        {true, true, "cpwrite", 0, 0x500},
    };
    // bad fails both direct calls and lists, so the pass fails whichever path it takes. Only the
    // reported name and offset tell the paths apart.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.op);
        Chain c(32, k.chained, k.chained);
        c.ranges({{4, 2}, {20, 3}});
        MemDev good;
        good.bytes = jt_test::random_string(0x600, 6);
        MemDev bad;
        bad.fail_direct = -1;
        bad.fail_lists = true;
        if (k.write) {
            ASSERT_EQ(file_chain_pread(&good, &c.ctx, 0x500, nullptr), 0);
            EXPECT_EQ(file_chain_pwrite(&bad, &c.ctx, 0x500, nullptr), -100);
        } else {
            EXPECT_EQ(file_chain_pread(&bad, &c.ctx, 0x500, nullptr), -100);
        }
        EXPECT_EQ(c.seen.calls[0], 1);
        EXPECT_EQ(c.seen.op[0], k.op);
        EXPECT_EQ(c.seen.is_read[0], k.is_read);
        EXPECT_EQ(c.seen.offset[0], k.offset);
    }
}

// With no error callback, no side code is set, and the failed pass returns -1.
TEST(FileChainFailure, WithoutAnErrorCodeThePassGivesMinusOne) {
    Chain c(32, false, false);
    c.ctx.error = nullptr;
    c.ranges({{0, 4}});
    MemDev dev;
    dev.fail_direct = -1;
    EXPECT_EQ(file_chain_pread(&dev, &c.ctx, 0, nullptr), -1);
}

TEST(FileChainFailure, EachSideKeepsItsOwnFailure) {
    MemDev good;
    good.bytes = jt_test::random_string(4096, 7);
    MemDev bad;
    bad.fail_direct = -1;
    bad.fail_lists = true;
    for (bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "chained" : "direct");
        // One after the other: the second pass must not wipe the first side's failure.
        {
            Chain c(64, chained, chained, true);
            c.ranges({{0, 10}, {100, 100}});
            EXPECT_EQ(file_chain_pread(&bad, &c.ctx, 0, nullptr), -100);
            EXPECT_EQ(file_chain_pread2(&good, &c.ctx, 0, nullptr), 0);
            EXPECT_EQ(c.ctx.sides[0]->error_code, -100);
            const char *op = c.ctx.sides[0]->err_op;
            EXPECT_STREQ(op ? op : "", chained ? "cpread" : "pread");
            EXPECT_EQ(c.ctx.sides[1]->error_code, 0);
        }
        // At the same time, as the diff step runs them.
        for (int round = 0; round < 20; round++) {
            Chain c(64, chained, chained, true);
            c.ranges({{0, 10}, {100, 100}, {300, 5}});
            int r0 = 1;
            int r1 = 1;
            std::thread t0([&] { r0 = file_chain_pread2(&bad, &c.ctx, 0, nullptr); });
            std::thread t1([&] { r1 = file_chain_pread(&good, &c.ctx, 0, nullptr); });
            t0.join();
            t1.join();
            EXPECT_EQ(r0, -101);
            EXPECT_EQ(r1, 0);
            EXPECT_EQ(c.ctx.sides[1]->error_code, -101);
            EXPECT_EQ(c.ctx.sides[0]->error_code, 0);
            EXPECT_EQ(c.item(0, 2)->rlen, 100);
        }
    }
}

// ---- Progress and simulation -------------------------------------------------------------------

int stop_at_first(file_chain_ctx *ctx, int side) {
    (void)ctx;
    (void)side;
    // A nonzero answer at every progress call, so each pass stops at its first report.
    return 7;
}

// The 4-byte buffer forces direct pieces of 4. The pass stops after the first one, returns 0 and
// keeps the answer 7 in the side's result.
TEST(FileChainProgress, NonZeroAnswerEndsThePassWithoutFailure) {
    MemDev dev;
    dev.bytes = jt_test::random_string(256, 8);
    // Direct: the first piece of the first item, then stop.
    Chain c(4, false, false);
    c.ctx.progress = stop_at_first;
    c.ranges({{0, 10}, {100, 20}});
    int64_t total = 0;
    EXPECT_EQ(file_chain_pread(&dev, &c.ctx, 0, &total), 0);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(c.ctx.sides[0]->result, 7);
    EXPECT_EQ(c.item(0, 0)->rlen, 4);
    EXPECT_EQ(c.item(0, 1)->rlen, 0);
    // Chained: items are only collected before the stop; no list is sent.
    dev.lists.clear();
    Chain p(64, true, true);
    p.ctx.progress = stop_at_first;
    p.ranges({{0, 10}, {100, 20}});
    EXPECT_EQ(file_chain_pread(&dev, &p.ctx, 0, &total), 0);
    EXPECT_EQ(total, 0);
    EXPECT_TRUE(dev.lists.empty());
}

// With no_io, a null device is accepted. Both passes report every byte, 3+5+100 = 108, and still
// fill the statistics.
TEST(FileChainSimulation, NoIoBuildsListsAndCountsWithoutDevices) {
    for (bool chained : {false, true}) {
        file_chain_ctx ctx{};
        ctx.no_io = 1;
        ctx.chained_read = chained;
        ctx.chained_write = chained;
        ctx.buffer_size = 32;
        ASSERT_EQ(file_chain_init(&ctx), 0);
        ASSERT_EQ(file_chain_reset(&ctx), 0);
        for (auto [o, l] : {std::pair{0, 3}, {10, 5}, {40, 100}})
            ASSERT_EQ(file_chain_add_range(&ctx, o, l), 0);
        ASSERT_EQ(file_chain_add_range(&ctx, 0, 0), 0);
        int64_t total = 0;
        EXPECT_EQ(file_chain_pread(nullptr, &ctx, 0, &total), 0);
        EXPECT_EQ(total, 108);
        EXPECT_EQ(file_chain_pwrite(nullptr, &ctx, 0, &total), 0);
        EXPECT_EQ(total, 108);
        EXPECT_GT(ctx.sides[0]->stat_rcap, 0u);
        EXPECT_GT(ctx.sides[0]->stat_wbytes, 0u);
        file_chain_clear_items(&ctx);
        file_chain_exit(&ctx);
    }
}

// ---- Comparing ---------------------------------------------------------------------------------

TEST(FileChainDiff, RecordsTheDifferingBytesOfEachPair) {
    Chain c(64, true, true, true);
    MemDev a;
    a.bytes = jt_test::random_string(512, 9);
    MemDev b = a;
    b.bytes[0x105] ^= 0x55;
    b.bytes[0x1f0] ^= 0x0f;
    c.ranges({{0x1f0, 16}, {0x100, 8}});
    ASSERT_EQ(file_chain_pread(&a, &c.ctx, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&b, &c.ctx, 0, nullptr), 0);
    mem_diff *rec = mem_diff_init(0, 100);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(file_chain_diff(&c.ctx, rec), 0);
    EXPECT_EQ(mem_diff_get_count(rec), 2);
    std::vector<uint64_t> offsets;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(rec), &it);
    while (void *p = lbuf_iter_next(&it))
        offsets.push_back(static_cast<mem_diff_byte *>(p)->offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0x105, 0x1f0}));
    mem_diff_exit(rec);

    // A side that read less than the other cannot be compared as if it were complete.
    MemDev shorter;
    shorter.bytes = a.bytes.substr(0, 0x1f4);
    ASSERT_EQ(file_chain_pread2(&shorter, &c.ctx, 0, nullptr), 0);
    rec = mem_diff_init(0, 100);
    EXPECT_EQ(file_chain_diff(&c.ctx, rec), -2);
    mem_diff_exit(rec);
}

// Items are logged at debug level after a header naming the side, each with its offset, length and
// both transferred lengths.
TEST(FileChainDump, LogsEveryItemOfTheChosenSide) {
    Chain c(64, true, true, true);
    c.ranges({{5, 1}, {9, 2}});
    LogCapture log;
    file_chain_buf_dump(&c.ctx, 1);
    EXPECT_TRUE(log.has(LOG2_DBG, "[1]==========================="));
    EXPECT_TRUE(log.has(LOG2_DBG, "off=5 len=1 rlen=0 wlen=0"));
    EXPECT_TRUE(log.has(LOG2_DBG, "off=9 len=2 rlen=0 wlen=0"));
}

// ---- Executors ---------------------------------------------------------------------------------

struct ListCase {
    const char *name;
    bool write;
    std::string list;
    // The capacity passed to the executor; the buffer allocated below is at least 1 byte even when
    // this is 0.
    int64_t reply_cap;
    const char *message;  // of the error record
};

// Each list is refused with error code -1. "before the start" gives 10-11 = -1. A base of 2^63 is
// negative as a signed value. The overflow cases pass INT64_MAX. Two read entries need 2*(4+10) =
// 28 reply bytes but have 27. Two write counts need 8 bytes but have 7.
std::vector<ListCase> hostile_lists() {
    const std::string data10(10, 'd');
    return {
        {"empty", false, "", 64, "invalid param lbs=0 <8"},
        {"head cut", true, std::string(7, '\0'), 64, "invalid param lbs=7 <8"},
        {"entry cut", false, le64(0) + "\1\2\3\4\5", 64, "invalid param lbs=5 <8"},
        {"negative length", false, le64(0) + entry(0, -1), 64, "Data may be incorrect"},
        {"negative write length", true, le64(0) + entry(0, -4), 64, "Data may be incorrect"},
        {"before the start", false, le64(10) + entry(-11, 1), 64, "Data may be incorrect"},
        {"base beyond 2^63", false, le64(uint64_t{1} << 63) + entry(0, 1), 64,
         "Data may be incorrect"},
        {"offset overflows", true, le64(INT64_MAX - 5) + entry(10, 0), 64, "Data may be incorrect"},
        {"end overflows", false, le64(INT64_MAX - 10) + entry(0, 20), 64, "Data may be incorrect"},
        {"read reply too small", false, le64(0) + entry(0, 10) + entry(20, 10), 27,
         "Data may be incorrect"},
        {"write data past the list", true, le64(0) + entry(0, 10) + "abcde", 64,
         "Data may be incorrect"},
        {"write reply too small", true, le64(0) + entry(0, 10) + data10 + entry(20, 10) + data10, 7,
         "Data may be incorrect"},
        {"good entry before a bad one", true,
         le64(0) + entry(0, 10) + data10 + entry(20, INT32_MAX), 64, "Data may be incorrect"},
    };
}

// Every list is checked in full before any operation runs: no executor call, an unchanged device
// and a reply buffer still all 0xEE, even where a good entry comes first.
TEST(FileChainExecutor, HostileListsAreRefusedBeforeTouchingTheTarget) {
    for (const auto &k : hostile_lists()) {
        SCOPED_TRACE(k.name);
        MemDev dev;
        dev.bytes = jt_test::random_string(64, 10);
        const std::string before = dev.bytes;
        std::vector<uint8_t> reply(std::max<int64_t>(k.reply_cap, 1), 0xEE);
        pl_error err{};
        LogCapture log;
        const int64_t r = k.write
                              ? file_chain_cpwrite_buf(&dev, &kMemOps, k.list.data(), k.list.size(),
                                                       reply.data(), k.reply_cap, &err)
                              : file_chain_cpread_buf(&dev, &kMemOps, k.list.data(), k.list.size(),
                                                      reply.data(), k.reply_cap, &err);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err.code, -1);
        EXPECT_STREQ(err.message, k.message);
        EXPECT_FALSE(log.lines().empty());
        EXPECT_EQ(dev.executor_calls, 0);
        EXPECT_EQ(dev.bytes, before);
        for (size_t i = 0; i < reply.size(); i++) ASSERT_EQ(reply[i], 0xEE) << i;
    }
    // A null list is refused the same way.
    pl_error err{};
    // A null list with a length of 16 is refused before any operation or reply buffer is used.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, nullptr, 16, nullptr, 0, &err), -1);
    EXPECT_STREQ(err.message, "invalid param lbs=16 <8");
}

TEST(FileChainExecutor, ListsAgainstATarget) {
    MemDev dev;
    dev.bytes = jt_test::random_string(200, 11);
    std::vector<uint8_t> reply(64, 0);
    // A head alone is an empty list.
    const std::string head = le64(100);
    // An 8-byte list is only a head, and both executors answer it with an empty reply.
    EXPECT_EQ(file_chain_cpread_buf(&dev, &kMemOps, head.data(), 8, reply.data(), 64, nullptr), 0);
    EXPECT_EQ(file_chain_cpwrite_buf(&dev, &kMemOps, head.data(), 8, reply.data(), 64, nullptr), 0);

    // Offsets are signed from the base; the second entry runs past the end and ends the list.
    const std::string list = le64(100) + entry(-50, 4) + entry(96, 10) + entry(0, 4);
    const int64_t n =
        file_chain_cpread_buf(&dev, &kMemOps, list.data(), list.size(), reply.data(), 64, nullptr);
    ASSERT_EQ(n, 4 + 4 + 4 + 4);
    const std::string got(reinterpret_cast<char *>(reply.data()), n);
    EXPECT_EQ(got, le32(4) + dev.bytes.substr(50, 4) + le32(4) + dev.bytes.substr(196, 4));

    // At base 10, XYZ lands at 10..12 and PQ at 15..16; 13 and 14 keep their old bytes.
    const std::string wlist = le64(10) + entry(0, 3) + "XYZ" + entry(5, 2) + "PQ";
    ASSERT_EQ(file_chain_cpwrite_buf(&dev, &kMemOps, wlist.data(), wlist.size(), reply.data(), 64,
                                     nullptr),
              8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply.data()), 8), le32(3) + le32(2));
    EXPECT_EQ(dev.bytes.substr(10, 7), "XYZ" + dev.bytes.substr(13, 2) + "PQ");

    // Without operations the reply is simulated: every entry complete, no data touched.
    std::vector<uint8_t> sim(64, 0xEE);
    EXPECT_EQ(
        file_chain_cpread_buf(nullptr, nullptr, list.data(), list.size(), sim.data(), 64, nullptr),
        3 * 4 + 4 + 10 + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sim.data()), 4), le32(4));
    EXPECT_EQ(sim[4], 0xEE);
    EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, wlist.data(), wlist.size(), sim.data(), 64,
                                     nullptr),
              8);
}

int64_t fails(void *, void *, size_t, int64_t) {
    return -1;
}
int64_t says_more(void *, void *, size_t len, int64_t) {
    return static_cast<int64_t>(len) + 1;
}
int64_t writes_more(void *, const void *, size_t len, int64_t) {
    return static_cast<int64_t>(len) + 1;
}

TEST(FileChainExecutor, TargetFailuresAndOverlongAnswers) {
    const std::string list = le64(0) + entry(0, 4);
    std::vector<uint8_t> reply(64);
    pl_error err{};
    // A failing read hands over the target's own error, taken from its vperror callback.
    const file_chain_ops failing = {fails, mem_write, mem_vperror};
    EXPECT_EQ(
        file_chain_cpread_buf(nullptr, &failing, list.data(), list.size(), reply.data(), 64, &err),
        -1);
    EXPECT_EQ(err.code, VERR_DEV_IO_ERROR);
    EXPECT_STREQ(err.message, "device says no");

    // An answer longer than the request is refused for both reads and writes, with the same
    // message as a malformed list.
    const file_chain_ops liar = {says_more, writes_more, mem_vperror};
    EXPECT_EQ(
        file_chain_cpread_buf(nullptr, &liar, list.data(), list.size(), reply.data(), 64, &err),
        -1);
    EXPECT_STREQ(err.message, "Data may be incorrect");
    const std::string wlist = le64(0) + entry(0, 4) + "abcd";
    EXPECT_EQ(
        file_chain_cpwrite_buf(nullptr, &liar, wlist.data(), wlist.size(), reply.data(), 64, &err),
        -1);
}

}  // namespace
