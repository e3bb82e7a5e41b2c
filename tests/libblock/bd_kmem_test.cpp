// The "kmem" disk through its slots: the one read it answers, zeros in the caller's buffer,
// refused writes, and the opens that the available memory decides.
#include "libblock/bd_kmem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/bd_mem.h"
#include "liblog/liblog.h"
#include "support/slot_dev.h"
#include "support/log_capture.h"

namespace {

using jt_test::DriverDev;
using jt_test::LogCapture;

// Each test starts with 1 GiB of available memory, reported through the hook that reads avail;
// TearDown clears the hook so later suites do not see this value.
class KmemDisk : public ::testing::Test {
  protected:
    // Static so the captureless lambda can read it; a test that changes it before opening a disk
    // sets the memory that the open checks against.
    static inline uint64_t avail = 0;
    void SetUp() override {
        avail = 1ull << 30;
        bd_mem_set_avail_fn([] { return avail; });
    }
    void TearDown() override { bd_mem_set_avail_fn(nullptr); }
};

TEST_F(KmemDisk, OnlyTheFirstSectorReadsAndItReadsAsZeros) {
    struct Case {
        int32_t sector;
        int64_t offset;
        size_t len;
        int64_t result;
    };
    // Only offset 0 with a length equal to the sector size succeeds: a 512-byte read on a
    // 4096-byte-sector disk fails, and so do zero-length and longer reads.
    constexpr Case kCases[] = {
        {512, 0, 512, 512},    {4096, 0, 4096, 4096}, {512, 0, 1024, -1},
        {512, 0, 2 << 20, -1}, {512, 0, 511, -1},     {512, 512, 512, -1},
        {512, -1, 512, -1},    {4096, 0, 512, -1},    {512, 0, 0, -1},
    };
    for (const Case &c : kCases) {
        DriverDev d(bdrv_kmem_init(), "dev://kmem_disk?size=1G", 1, c.sector);
        ASSERT_TRUE(d.ok());
        // The extra trailing 0xAA byte is a guard that catches any write past len.
        std::vector<char> buf(c.len + 1, '\xAA');
        EXPECT_EQ(d.read(c.offset, buf.data(), c.len), c.result)
            << c.sector << " " << c.offset << " " << c.len;
        // Stale bytes never pass as the disk's data; a refused read leaves the buffer alone.
        const std::string want =
            c.result > 0 ? std::string(c.len, '\0') + '\xAA' : std::string(c.len + 1, '\xAA');
        EXPECT_EQ(std::string(buf.begin(), buf.end()), want) << c.offset << " " << c.len;
        // A refused read says why: "eno=0 error: Success." tells a user nothing.
        if (c.result < 0) {
            EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED);
            EXPECT_STREQ(d.dev->err.message,
                         "a kmem disk holds no data: only its first sector reads (as zeros)");
        }
    }
}

TEST_F(KmemDisk, WritesAlwaysFail) {
    DriverDev d(bdrv_kmem_init(), "dev://kmem_disk?size=1M", 1, 512);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.write(0, std::string(512, 'x')), -1);
    EXPECT_EQ(d.write(4096, "x"), -1);
    EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED);
    EXPECT_STREQ(d.dev->err.message, "a kmem disk holds no data: it takes no writes");
    // The reported size stays the full 1M (1 << 20 bytes) even though the disk stores nothing.
    EXPECT_EQ(d.dev->drv->bdrv_fsize(d.dev.get(), d.dev->handle), 1 << 20);
}

TEST_F(KmemDisk, MoreThanTheAvailableMemoryFailsWithNoMemory) {
    avail = 100 << 20;
    LogCapture log;
    DriverDev d(bdrv_kmem_init(), "dev://kmem_disk?size=101M", 1, 512);
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.dev->err.code, VERR_NO_MEMORY);
    // 101M is 101 × 1048576 = 105906176 bytes, above the 100 << 20 = 104857600 available.
    EXPECT_TRUE(log.has(LOG2_ERR, "size=105906176 avail=104857600 size need <= avail"))
        << log.dump();
    // A size exactly equal to the available memory passes, so the limit is inclusive.
    DriverDev fits(bdrv_kmem_init(), "dev://kmem_disk?size=100M", 1, 512);
    EXPECT_TRUE(fits.ok());
}

TEST_F(KmemDisk, UnknownAvailableMemoryFails) {
    avail = 0;
    // Both the bare-number size and the absolute size fail when the available memory reads as 0,
    // with code -1 rather than VERR_NO_MEMORY.
    for (const char *name : {"dev://kmem_disk?size=50", "dev://kmem_disk?size=1M"}) {
        LogCapture log;
        DriverDev d(bdrv_kmem_init(), name, 1, 512);
        EXPECT_FALSE(d.ok()) << name;
        EXPECT_EQ(d.dev->err.code, -1) << name;
        EXPECT_STREQ(d.dev->err.message, "failed to get phy memory size") << name;
        EXPECT_TRUE(log.has(LOG2_ERR, "failed to get phy memory size")) << name;
    }
}

TEST_F(KmemDisk, PercentageModeIsLogged) {
    LogCapture log;
    DriverDev d(bdrv_kmem_init(), "dev://kmem_disk?size=25", 1, 512);
    ASSERT_TRUE(d.ok());
    // A size with no unit is a percentage here: 25% of 1 GiB gives 256 MiB.
    EXPECT_EQ(d.dev->size, 256 << 20);
    EXPECT_TRUE(log.has(LOG2_DBG, "memory Percentage mode"));
}

}  // namespace
