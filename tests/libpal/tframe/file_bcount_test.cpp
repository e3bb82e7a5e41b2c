// Byte-count job: the counting kernel against a plain loop, batches on the counting thread and
// on the pool, short blocks and later batches, refused and failed batches, saved counters,
// the counter text, the report, the statistics and whole files.
#include "libpal/tframe/file_bcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "support/file_fixture.h"

namespace {

std::vector<uint64_t> plain_count(const std::string &data, size_t from = 0,
                                  size_t len = std::string::npos) {
    std::vector<uint64_t> c(256, 0);
    const std::string part = data.substr(from, len);
    for (unsigned char ch : part) c[ch]++;
    return c;
}

std::string counter_text(const std::vector<uint64_t> &c) {
    std::string s;
    char item[24];
    for (size_t v = 0; v < 256; v++) {
        snprintf(item, sizeof item, v == 0 ? "%lx" : ",%lx", static_cast<unsigned long>(c[v]));
        s += item;
    }
    return s;
}

TEST(ByteCountKernel, MatchesAPlainLoop) {
    std::string runs(5000, '\0');
    runs.replace(100, 40, 40, '\xff');  // a run broken inside a 32-byte step
    runs[4000] = 'x';
    std::string all;
    for (int i = 0; i < 1024; i++) all += static_cast<char>(i & 0xff);
    const std::string rnd = jt_test::random_string(100000, 9);
    const struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"one byte", "\x80"},
        {"31 bytes, no whole step", rnd.substr(0, 31)},
        {"33 bytes", rnd.substr(1, 33)},
        {"1000 x 0x41", std::string(1000, 'A')},
        {"runs with breaks", runs},
        {"every value", all},
        {"random, odd length", rnd.substr(3, 99999 - 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> got(256, 7);  // adds to what is there
        file_bcount_add(got.data(), c.data.data(), c.data.size());
        std::vector<uint64_t> want = plain_count(c.data);
        for (auto &w : want) w += 7;
        EXPECT_EQ(want, got);
    }
}

// A device in memory: a read that starts at a chosen offset fails. It has handles of its own
// for the pool's workers, which read the same way.
struct MemDev {
    std::string bytes;
    int64_t fail_at = -1;  // a read starting here fails
    std::atomic<int> handles{0};
    std::atomic<int> handle_reads{0};
    static int64_t pread(void *d, void *buf, size_t len, int64_t off) {
        auto *m = static_cast<MemDev *>(d);
        if (off == m->fail_at) return -1;
        if (static_cast<size_t>(off) >= m->bytes.size()) return 0;
        const size_t n = std::min(len, m->bytes.size() - static_cast<size_t>(off));
        memcpy(buf, m->bytes.data() + off, n);
        return static_cast<int64_t>(n);
    }
    static void vperror(void *, pl_error *errp) { ERRP_SET(errp, VERR_IO_CRC, "crc error"); }
    static constexpr file_reader_ops readers = {
        .open = [](void *d) -> void * {
            static_cast<MemDev *>(d)->handles++;
            return d;
        },
        .pread =
            [](void *d, void *buf, size_t len, int64_t off) {
                static_cast<MemDev *>(d)->handle_reads++;
                return pread(d, buf, len, off);
            },
        .vperror = vperror,
        .close = [](void *d) { static_cast<MemDev *>(d)->handles--; },
    };
};

// Who counts: the counting thread, the pool's workers fed by the calling thread, or the pool's
// workers reading the blocks themselves through their own handles.
enum class Way { thread, pool, workers_read };

class ByteCountJob : public ::testing::TestWithParam<Way> {
  protected:
    void SetUp() override { err_.code = 0; }
    void TearDown() override {
        file_bcount_close(job_);
        job_ = nullptr;
        EXPECT_EQ(dev_.handles.load(), 0);
        // The calling thread read nothing itself.
        if (GetParam() == Way::workers_read) {
            EXPECT_GT(dev_.handle_reads.load(), 0);
        }
    }
    void open(MemDev *dev, uint64_t bs, const char *saved = nullptr) {
        file_bcount_param p{};
        p.device = dev;
        p.pread = MemDev::pread;
        p.vperror = MemDev::vperror;
        p.block_size = bs;
        p.use_pool = GetParam() == Way::thread ? 0 : 1;
        p.counters = saved;
        if (GetParam() == Way::workers_read) {
            p.pread = [](void *, void *, size_t, int64_t) -> int64_t {
                ADD_FAILURE() << "the calling thread read";
                return -1;
            };
            p.readers = &MemDev::readers;
        }
        job_ = file_bcount_open(&p, &err_);
        ASSERT_NE(nullptr, job_) << err_.code;
    }
    std::string ctx() {
        char buf[256 * 17 + 1];
        EXPECT_EQ(0, file_bcount_get_ctx(job_, buf, sizeof buf));
        return buf;
    }
    file_bcount *job_ = nullptr;
    pl_error err_;
    MemDev dev_;  // outlives the job, which closes its handles in TearDown
};

TEST_P(ByteCountJob, BatchesAddUpToThePlainCount) {
    MemDev &dev = dev_;
    dev.bytes = jt_test::random_string(300000, 4) + std::string(70000, '\0');
    open(&dev, 4096);
    // Several batches, the first sizing the buffers; later ones shorter, one ending in a
    // partial block, one empty.
    const std::pair<int64_t, uint64_t> batches[] = {
        {0, 100000}, {100000, 100000}, {200000, 4096 * 3 + 17},
        {212305, 0}, {212305, 100000}, {312305, 57695}};
    for (const auto &[off, len] : batches) ASSERT_EQ(0, file_bcount_cal(job_, off, len));
    EXPECT_EQ(counter_text(plain_count(dev.bytes)), ctx());
}

// Batches longer than a small one, of many blocks, go to the counting thread or the pool (a
// small batch is counted on the calling thread): the same counts, a short block inside one
// ending it there.
TEST_P(ByteCountJob, LongBatchesOfSmallBlocksAddUpToThePlainCount) {
    MemDev &dev = dev_;
    dev.bytes = jt_test::random_string(1 << 20, 8) + std::string(300000, 'q');
    open(&dev, 4096);
    const std::pair<int64_t, uint64_t> batches[] = {
        {0, 600000}, {600000, 400000}, {1000000, 4096 * 7 + 5}, {1028677, 600000}};
    for (const auto &[off, len] : batches) ASSERT_EQ(0, file_bcount_cal(job_, off, len));
    EXPECT_EQ(file_bcount_batch_len(job_), dev.bytes.size() - 1028677) << "ended by the data";
    EXPECT_EQ(counter_text(plain_count(dev.bytes)), ctx());
}

// A batch's last block is counted in parts by several threads on the pool: every byte once,
// whether it is whole, cut a byte past a page, or shorter than a page.
TEST_P(ByteCountJob, LastBlocksOfBatchesAddUpToThePlainCount) {
    MemDev &dev = dev_;
    constexpr uint64_t kBs = 1 << 20;
    dev.bytes = jt_test::random_string(2 * kBs, 6) + std::string(kBs / 2, 'z') +
                jt_test::random_string(kBs, 7);
    open(&dev, kBs);
    const std::pair<int64_t, uint64_t> batches[] = {
        {0, 2 * kBs},                   // ends in a whole block
        {2 * kBs, 4097},                // one block, a byte past a page
        {2 * kBs + 4097, kBs + 12345},  // a whole block and a partial one
        {3 * kBs + 16442, 3000},        // shorter than a page
    };
    uint64_t end = 0;
    for (const auto &[off, len] : batches) {
        ASSERT_EQ(0, file_bcount_cal(job_, off, len));
        end = static_cast<uint64_t>(off) + len;
    }
    EXPECT_EQ(counter_text(plain_count(dev.bytes, 0, end)), ctx());
}

TEST_P(ByteCountJob, ShortBlockBeforeTheEndDoesNotStallTheNextBatch) {
    MemDev &dev = dev_;
    const std::string full = jt_test::random_string(64 * 1024, 5);
    // The data ends in the third block of the first batch, and grows afterwards.
    dev.bytes = full.substr(0, 2 * 4096 + 1000);
    open(&dev, 4096);
    ASSERT_EQ(0, file_bcount_cal(job_, 0, 32 * 1024));
    dev.bytes = full;
    EXPECT_EQ(file_bcount_batch_len(job_), 2 * 4096 + 1000u) << "the bytes counted";
    std::vector<uint64_t> want = plain_count(dev.bytes, 0, 2 * 4096 + 1000);
    EXPECT_EQ(counter_text(want), ctx());
    // The next batches are counted in full, whichever threads count them.
    ASSERT_EQ(0, file_bcount_cal(job_, 32 * 1024, 32 * 1024));
    EXPECT_EQ(file_bcount_batch_len(job_), 32 * 1024u);
    ASSERT_EQ(0, file_bcount_cal(job_, 0, 4096));
    const std::vector<uint64_t> more = plain_count(dev.bytes, 32 * 1024);
    const std::vector<uint64_t> first = plain_count(dev.bytes, 0, 4096);
    for (int v = 0; v < 256; v++) want[v] += more[v] + first[v];
    EXPECT_EQ(counter_text(want), ctx());
}

TEST_P(ByteCountJob, RefusedAndFailedBatches) {
    MemDev &dev = dev_;
    dev.bytes = jt_test::random_string(50000, 6);
    open(&dev, 4096);
    ASSERT_EQ(0, file_bcount_cal(job_, 0, 10000));
    const std::string after_first = ctx();
    // Longer than the first batch: the buffers have no room for it.
    EXPECT_EQ(-1, file_bcount_cal(job_, 0, 10001));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err_.code);
    EXPECT_EQ(-1, file_bcount_cal(job_, -4096, 100));
    EXPECT_EQ(after_first, ctx());
    // A read error carries the device's error; blocks read before it are counted, and none
    // after it, whoever read them.
    dev.fail_at = 10000 + 4096;
    EXPECT_EQ(-1, file_bcount_cal(job_, 10000, 10000));
    EXPECT_EQ(VERR_IO_CRC, err_.code);
    EXPECT_STREQ("crc error", err_.message);
    std::vector<uint64_t> want = plain_count(dev.bytes, 0, 10000 + 4096);
    EXPECT_EQ(counter_text(want), ctx());
    // Nothing to read is the end of the file.
    EXPECT_EQ(-1, file_bcount_cal(job_, 50000, 100));
    EXPECT_EQ(VERR_EOF, err_.code);
    // The job still counts afterwards.
    ASSERT_EQ(0, file_bcount_cal(job_, 0, 100));
    const std::vector<uint64_t> head = plain_count(dev.bytes, 0, 100);
    for (int v = 0; v < 256; v++) want[v] += head[v];
    EXPECT_EQ(counter_text(want), ctx());
}

TEST_P(ByteCountJob, SavedCountersOnlyOfTheRightShape) {
    std::vector<uint64_t> saved(256);
    for (int v = 0; v < 256; v++) saved[v] = static_cast<uint64_t>(v) * 0x100000001ULL;
    const std::string text = counter_text(saved);
    MemDev &dev = dev_;
    dev.bytes = std::string(1000, 'A');
    open(&dev, 0, text.c_str());
    ASSERT_EQ(0, file_bcount_cal(job_, 0, 1000));
    saved['A'] += 1000;
    EXPECT_EQ(counter_text(saved), ctx());
    file_bcount_close(job_);

    const std::string short_text = text.substr(0, text.rfind(','));  // 255 items
    const std::string long_text = text + ",5";
    for (const std::string &bad : {short_text, long_text}) {
        open(&dev, 0, bad.c_str());
        ASSERT_EQ(0, file_bcount_cal(job_, 0, 1000));
        std::vector<uint64_t> want(256, 0);
        want['A'] = 1000;
        EXPECT_EQ(counter_text(want), ctx());
        file_bcount_close(job_);
    }
    job_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(ThreadAndPool, ByteCountJob,
                         ::testing::Values(Way::thread, Way::pool, Way::workers_read),
                         [](const auto &info) {
                             return info.param == Way::thread ? "thread"
                                    : info.param == Way::pool ? "pool"
                                                              : "workers_read";
                         });

TEST(ByteCountJobOpen, RefusesAReadCallbackWithoutErrorCallbackAndASmallBuffer) {
    pl_error err{};
    file_bcount_param p{};
    p.pread = MemDev::pread;
    EXPECT_EQ(nullptr, file_bcount_open(&p, &err));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err.code);

    p.vperror = MemDev::vperror;
    MemDev dev;
    dev.bytes = std::string(300, '\x01');
    p.device = &dev;
    file_bcount *job = file_bcount_open(&p, &err);
    ASSERT_NE(nullptr, job);
    ASSERT_EQ(0, file_bcount_cal(job, 0, 300));
    char small[100] = "old";
    EXPECT_EQ(-1, file_bcount_get_ctx(job, small, sizeof small));
    EXPECT_EQ(VERR_BUFFER_OVERFLOW, err.code);
    EXPECT_STREQ("", small);
    char fits[3 + 2 * 255 + 1];  // "0,12c,0,...,0": 255 one-digit items and one of three
    EXPECT_EQ(0, file_bcount_get_ctx(job, fits, sizeof fits));
    EXPECT_EQ(0, strncmp(fits, "0,12c,0,", 8));
    file_bcount_close(job);
}

TEST(ByteCountReport, LinesHeaderCharactersAndShares) {
    std::vector<uint64_t> c(256, 0);
    c[0x41] = 1000;
    char *r = file_bcount_report(c.data(), 1000);
    ASSERT_NE(nullptr, r);
    const std::string rep = r;
    os_free(r);
    EXPECT_EQ(0u, rep.find("Hex\tDec\tChr\tNo\t%\n00\t0\t.\t0\t0.00%\n"));
    EXPECT_NE(std::string::npos, rep.find("\n41\t65\tA\t1000\t100.00%\n"));
    EXPECT_NE(std::string::npos, rep.find("\n7F\t127\t.\t0\t0.00%\n"));
    EXPECT_NE(std::string::npos, rep.find("\n20\t32\t \t0\t0.00%\n"));
    EXPECT_EQ(257, std::count(rep.begin(), rep.end(), '\n'));
    // A total of 0 gives the C library's not-a-number text in every share.
    r = file_bcount_report(c.data(), 0);
    ASSERT_NE(nullptr, r);
    EXPECT_NE(nullptr, strstr(r, "\n41\t65\tA\t1000\t")) << r;
    EXPECT_NE(nullptr, strstr(r, "nan%")) << r;
    os_free(r);
}

TEST(ByteCountReport, CounterTextsParseOnlyWithExactly256Items) {
    std::vector<uint64_t> c(256, 0);
    c[0] = 0x10;
    c[255] = 0x30;
    const std::string text = counter_text(c);
    char *r = file_bcount_str_report(text.c_str());
    ASSERT_NE(nullptr, r);
    EXPECT_NE(nullptr, strstr(r, "\nFF\t255\t.\t48\t75.00%\n"));
    os_free(r);
    EXPECT_EQ(nullptr, file_bcount_str_report((text + ",0").c_str()));
    EXPECT_EQ(nullptr, file_bcount_str_report(text.substr(0, text.rfind(',')).c_str()));
    EXPECT_EQ(nullptr, file_bcount_str_report(""));

    uint64_t counts[257];
    file_bcount_stat st;
    ASSERT_EQ(0, file_bcount_str_parse(text.c_str(), counts, &st));
    EXPECT_EQ(0x40u, counts[256]);
    EXPECT_DOUBLE_EQ(25.0, st.ratio[0]);
    EXPECT_DOUBLE_EQ(75.0, st.max);
    EXPECT_DOUBLE_EQ(0.0, st.min);
    EXPECT_DOUBLE_EQ(75.0, st.max_nonzero);
    EXPECT_EQ(-1, file_bcount_str_parse((text + ",1").c_str(), counts, &st));

    std::vector<uint64_t> zeros(256, 0);
    zeros[0] = 4096;
    ASSERT_EQ(0, file_bcount_str_parse(counter_text(zeros).c_str(), counts, &st));
    EXPECT_DOUBLE_EQ(100.0, st.max);
    EXPECT_DOUBLE_EQ(0.0, st.min);
    EXPECT_DOUBLE_EQ(0.0, st.max_nonzero);
}

TEST(ByteCountFile, CountsAWholeFileAndReportsFailures) {
    jt_test::ScratchDir dir;
    const std::string data = jt_test::random_string(3 * 65536 + 999, 12) + std::string(5000, 'z');
    jt_test::write_file(dir / "f", data);
    for (uint64_t chunk : {uint64_t{65536}, uint64_t{4096 + 7}, uint64_t{0}}) {
        SCOPED_TRACE(chunk);
        uint64_t counts[257];
        file_bcount_stat st;
        ASSERT_EQ(0, file_bcount_file((dir / "f").c_str(), chunk, counts, &st));
        EXPECT_EQ(plain_count(data), std::vector<uint64_t>(counts, counts + 256));
        EXPECT_EQ(data.size(), counts[256]);
        EXPECT_DOUBLE_EQ(100.0 * counts['z'] / data.size(), st.ratio['z']);
    }
    uint64_t counts[257];
    file_bcount_stat st;
    EXPECT_EQ(-1, file_bcount_file((dir / "missing").c_str(), 0, counts, &st));
    // A directory opens but every read fails: the count fails instead of reporting zeros.
    jt_test::write_file(dir / "empty", "");
    ASSERT_EQ(0, file_bcount_file((dir / "empty").c_str(), 0, counts, &st));
    EXPECT_EQ(0u, counts[256]);
    EXPECT_EQ(-1, file_bcount_file(dir.path().c_str(), 0, counts, &st));
}

}  // namespace
