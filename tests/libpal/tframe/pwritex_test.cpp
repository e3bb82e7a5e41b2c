// Fill writer: piece sizes and totals, short targets, random and fixed patterns, errors of
// callbacks and platform files, refused arguments, and the one-shot value writer.
#include "libpal/tframe/pwritex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "support/file_fixture.h"

namespace {

// A target in memory that records every write it receives.
struct MemTarget {
    // The target's contents by offset; a write past the end first pads the gap with 0xee, so bytes
    // no write reached stand out from the fixed fill values these tests use.
    std::string bytes;
    // One entry per call, added before the call can fail or be cut short, so tests count attempts
    // and not successes.
    std::vector<std::pair<int64_t, uint64_t>> writes;  // offset, length
    uint64_t accept_at_most = UINT64_MAX;              // a write takes at most this many bytes
    // -1 matches no call index, because indexes start at 0, so by default no write fails.
    int fail_at = -1;                                  // this write (0-based) fails
    // Writes whose memory does not start on a page: a direct-i/o target would have to copy
    // every such piece.
    int off_page = 0;
    // Records the call, then fails it, takes nothing, or copies min(len, accept_at_most) bytes at
    // off and returns that count; len 4096 with a cap of 3000 stores and returns 3000.
    static int64_t write(void *t, const void *buf, size_t len, int64_t off) {
        auto *m = static_cast<MemTarget *>(t);
        const int idx = static_cast<int>(m->writes.size());
        m->writes.emplace_back(off, len);
        if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0) ++m->off_page;
        // The failure comes after the recording, so a failed call still shows in writes.
        if (idx == m->fail_at) return -1;
        const size_t n = len < m->accept_at_most ? len : m->accept_at_most;
        // Returning before the resize keeps an empty write at a huge offset, such as INT64_MAX -
        // 10, from trying to grow the string.
        if (n == 0) return 0;
        if (m->bytes.size() < off + n) m->bytes.resize(off + n, '\xee');
        memcpy(&m->bytes[off], buf, n);
        return static_cast<int64_t>(n);
    }
    // Used as the error callback: a failure reported through it reads VERR_DISK_FULL with "target
    // full", which the tests look for in err_.
    static void vperror(void *, pl_error *errp) { ERRP_SET(errp, VERR_DISK_FULL, "target full"); }
};

// Each test gets a zeroed writer whose errors land in err_; TearDown calls pwritex_exit even in
// tests where init failed or was never called.
class FillWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zeroing leaves every callback and buffer null, the never-prepared state that exec is
        // expected to refuse.
        memset(&w_, 0, sizeof w_);
        err_.code = 0;
        w_.errp = &err_;
    }
    void TearDown() override { pwritex_exit(&w_); }
    // The callbacks are set after pwritex_init, so they replace whatever init left in the writer;
    // the platform-file test calls init without setting them.
    void use(MemTarget *t, int32_t pattern, uint64_t size) {
        ASSERT_EQ(0, pwritex_init(&w_, t, pattern, size));
        w_.pwrite = MemTarget::write;
        w_.vperror = MemTarget::vperror;
    }
    pwritex w_;
    pl_error err_;
};

constexpr uint64_t MiB = 1 << 20;

TEST_F(FillWriter, CutsTheRangeIntoPiecesOfTheBufferSize) {
    struct Case {
        const char *name;
        uint64_t size, length;
        std::vector<uint64_t> pieces;
    };
    // Each row gives a buffer size, a fill length and the piece lengths expected in order; 2.5 MiB
    // over a 1 MiB buffer gives 1 MiB, 1 MiB and 0.5 MiB.
    const Case cases[] = {
        {"two and a half buffers", MiB, MiB * 5 / 2, {MiB, MiB, MiB / 2}},
        {"exact multiple", 4096, 3 * 4096, {4096, 4096, 4096}},
        {"shorter than the buffer", 4096, 100, {100}},
        {"length 0 is one empty write", 4096, 0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemTarget t;
        use(&t, 0x5a, c.size);
        // 3584 is a multiple of 512 but not of 4096, so pieces start off a page in the target
        // while their memory must still start on one.
        const int64_t off = 7 * 512;
        EXPECT_EQ(static_cast<int64_t>(c.length), pwritex_exec(&w_, off, c.length));
        ASSERT_EQ(c.pieces.size(), t.writes.size());
        int64_t at = off;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(at, t.writes[i].first);
            EXPECT_EQ(c.pieces[i], t.writes[i].second);
            at += static_cast<int64_t>(c.pieces[i]);
        }
        // For length 0 nothing is stored and bytes stays empty; the min keeps substr from throwing
        // on an offset past the end.
        EXPECT_EQ(std::string(c.length, '\x5a'),
                  t.bytes.substr(std::min<size_t>(off, t.bytes.size())));
        EXPECT_EQ(t.off_page, 0);
    }
}

TEST_F(FillWriter, TargetTakingLessEndsTheFillWithWhatWasWritten) {
    MemTarget t;
    t.accept_at_most = 3000;
    use(&t, 0, 4096);
    // The first 4096-byte piece is cut to 3000; the fill stops there and reports 3000 instead of
    // retrying the rest.
    EXPECT_EQ(3000, pwritex_exec(&w_, 0, 10 * 4096));
    EXPECT_EQ(1u, t.writes.size());
    // A target that takes nothing ends the fill at once too, instead of looping.
    t.accept_at_most = 0;
    t.writes.clear();
    EXPECT_EQ(0, pwritex_exec(&w_, 0, 10 * 4096));
    EXPECT_EQ(1u, t.writes.size());
}

TEST_F(FillWriter, RandomPiecesDifferAndFixedValuesAreExact) {
    MemTarget t;
    use(&t, PWRITEX_RANDOM, 4096);
    ASSERT_EQ(4 * 4096 + 100, pwritex_exec(&w_, 0, 4 * 4096 + 100));
    std::vector<std::string> pieces;
    for (int i = 0; i < 4; i++) pieces.push_back(t.bytes.substr(i * 4096, 4096));
    for (int i = 0; i < 4; i++) {
        // No piece is all zeros and no two are equal, so each piece gets its own random bytes
        // rather than one buffer repeated.
        EXPECT_NE(std::string(4096, '\0'), pieces[i]);
        for (int j = i + 1; j < 4; j++) EXPECT_NE(pieces[i], pieces[j]) << i << " " << j;
    }
    // The same writer prepared again with a byte value writes only that value.
    MemTarget z;
    use(&z, 0, 4096);
    ASSERT_EQ(3 * 4096, pwritex_exec(&w_, 0, 3 * 4096));
    EXPECT_EQ(std::string(3 * 4096, '\0'), z.bytes);
}

TEST_F(FillWriter, RefusesArgumentsThatCannotWork) {
    MemTarget t;
    EXPECT_EQ(-1, pwritex_init(&w_, &t, 0, 0));  // a piece of 0 bytes never advances
    EXPECT_EQ(VERR_INVALID_PARAMETER, err_.code);
    // 257 is above a byte and -1 is neither a byte nor PWRITEX_RANDOM; both are refused like the
    // zero size.
    EXPECT_EQ(-1, pwritex_init(&w_, &t, 257, 4096));
    EXPECT_EQ(-1, pwritex_init(&w_, &t, -1, 4096));
    err_.code = 0;
    EXPECT_EQ(-1, pwritex_exec(&w_, 0, 10));  // never prepared
    EXPECT_EQ(VERR_INVALID_HANDLE, err_.code);

    use(&t, 1, 4096);
    err_.code = 0;
    EXPECT_EQ(-1, pwritex_exec(&w_, -512, 10));
    EXPECT_EQ(VERR_INVALID_PARAMETER, err_.code);
    // INT64_MAX - 10 plus 11 passes INT64_MAX, so the range is refused; with length 0 the same
    // offset is accepted and makes the only recorded write.
    EXPECT_EQ(-1, pwritex_exec(&w_, INT64_MAX - 10, 11));
    EXPECT_EQ(0, pwritex_exec(&w_, INT64_MAX - 10, 0));
    EXPECT_TRUE(t.writes.size() == 1 && t.writes[0].second == 0);
}

TEST_F(FillWriter, WriteErrorCarriesTheTargetsError) {
    MemTarget t;
    // The second write fails, so exec returns -1 although 4096 bytes were stored, and the third
    // piece is not attempted, leaving two recorded calls.
    t.fail_at = 1;
    use(&t, 0xff, 4096);
    EXPECT_EQ(-1, pwritex_exec(&w_, 0, 3 * 4096));
    EXPECT_EQ(VERR_DISK_FULL, err_.code);
    EXPECT_STREQ("target full", err_.message);
    EXPECT_EQ(2u, t.writes.size());
}

TEST_F(FillWriter, WriteErrorWithoutErrorCallbackIsAFatalStop) {
    // The block runs in a child process, which must die with output matching the expression when a
    // write fails and there is no error callback.
    EXPECT_DEATH(
        {
            MemTarget t;
            t.fail_at = 0;
            use(&t, 0, 4096);
            w_.vperror = nullptr;
            pwritex_exec(&w_, 0, 4096);
        },
        "ctx->vperror!=NULL");
}

TEST_F(FillWriter, PlatformFileIsWrittenDirectlyAndItsErrnoReported) {
    jt_test::ScratchDir dir;
    const std::string path = dir / "out.bin";
    jt_test::write_file(path, std::string(10000, 'x'));
    os_file *f = os_file_open(path.c_str(), OS_FILE_O_RDWR);
    ASSERT_NE(nullptr, f);
    // No pwrite or vperror is set here: the os_file is written through what init itself prepares.
    ASSERT_EQ(0, pwritex_init(&w_, f, 0x33, 4096));
    // 512 + 9000 = 9512, which leaves the last 488 of the 10000 bytes as 'x'.
    EXPECT_EQ(9000, pwritex_exec(&w_, 512, 9000));
    os_file_close(f);
    EXPECT_EQ(std::string(512, 'x') + std::string(9000, '\x33') + std::string(488, 'x'),
              jt_test::read_file(path));

    f = os_file_open(path.c_str(), OS_FILE_O_RDONLY);
    ASSERT_NE(nullptr, f);
    w_.target = f;
    EXPECT_EQ(-1, pwritex_exec(&w_, 0, 100));
    EXPECT_EQ(VERR_INVALID_HANDLE, err_.code) << err_.message;  // EBADF
    EXPECT_NE('\0', err_.message[0]);
    EXPECT_NE(nullptr, strstr(err_.file, "pwritex"));
    os_file_close(f);
}

TEST_F(FillWriter, ValueWriterGrowsItsBufferAndLeavesTheFillPatternIntact) {
    MemTarget t;
    use(&t, 0x11, 512);
    // 2048 is more than the 512 prepared, yet one call writes all of it as 0x22.
    EXPECT_EQ(2048, pwritex_fill_write(&w_, &t, 0x22, 2048, 0));
    EXPECT_EQ(std::string(2048, '\x22'), t.bytes);
    // Writing at 4096 pads 2048..4095 with 0xee in the target, so only the part from 4096 is
    // compared.
    EXPECT_EQ(100, pwritex_fill_write(&w_, &t, 0, 100, 4096));
    EXPECT_EQ(std::string(100, '\0'), t.bytes.substr(4096));
    const std::string before = t.bytes.substr(0, 2048);
    EXPECT_EQ(64, pwritex_fill_write(&w_, &t, PWRITEX_RANDOM, 64, 0));
    EXPECT_NE(before.substr(0, 64), t.bytes.substr(0, 64));
    EXPECT_EQ(-1, pwritex_fill_write(&w_, &t, 300, 64, 0));
    EXPECT_EQ(t.off_page, 0);
    // The range fill still writes its own value after the buffer was reused and grown.
    t.bytes.clear();
    // Every byte must be 0x11, the value given to init, not the 0x22, 0 or random bytes of the
    // value-writer calls above.
    EXPECT_EQ(5000, pwritex_exec(&w_, 0, 5000));
    EXPECT_EQ(std::string(5000, '\x11'), t.bytes);
}

TEST_F(FillWriter, ValueWriterStartsWithoutAPreparedBuffer) {
    MemTarget t;
    w_.pwrite = MemTarget::write;
    w_.vperror = MemTarget::vperror;
    // There is no init and no buffer, only callbacks; bytes before 512 are target padding, so the
    // check starts at 512.
    EXPECT_EQ(300, pwritex_fill_write(&w_, &t, 0x7f, 300, 512));
    EXPECT_EQ(std::string(300, '\x7f'), t.bytes.substr(512));
}

}  // namespace
