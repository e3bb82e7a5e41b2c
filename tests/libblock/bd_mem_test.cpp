// The memory disks through their slots: the size rule of both drivers over a set available
// memory, the "mem" disk's clipped I/O, zeros where nothing was written, separate disks per
// open, a page that cannot be allocated, the control answers, and both disks behind the layer.
#include "libblock/bd_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_kmem.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/os/os_file_flag.h"
#include "support/alloc_scan.h"
#include "support/slot_dev.h"
#include "support/log_capture.h"

namespace {

using jt_test::DriverDev;
using jt_test::LogCapture;

constexpr int64_t kMiB = 1 << 20;

// Sets the available memory the drivers see for its scope.
class AvailMemory {
  public:
    explicit AvailMemory(uint64_t bytes) {
        value_ = bytes;
        bd_mem_set_avail_fn([] { return value_; });
    }
    ~AvailMemory() { bd_mem_set_avail_fn(nullptr); }

  private:
    static inline uint64_t value_ = 0;
};

TEST(MemDiskProbe, TakesOnlyItsOwnDevUrl) {
    struct Case {
        const char *name;
        int mem;
        int kmem;
    };
    constexpr Case kCases[] = {
        {"dev://umem_disk?size=1M", 0, -1},   {"dev://umem_disk", 0, -1},
        {"DEV://umem_disk?size=1M", 0, -1},   {"dev://kmem_disk?size=1M", -1, 0},
        {"dev://umem_disk2?size=1M", -1, -1}, {"dev://kmem_disk/x?size=1", -1, 0},
        {"file://umem_disk?size=1M", -1, -1}, {"umem_disk?size=1M", -1, -1},
        {"/dev/umem_disk", -1, -1},           {"dev://", -1, -1},
    };
    const bd_drv *mem = bdrv_mem_init();
    const bd_drv *kmem = bdrv_kmem_init();
    for (const Case &c : kCases) {
        EXPECT_EQ(mem->bdrv_probe(c.name, 1, nullptr), c.mem) << c.name;
        EXPECT_EQ(kmem->bdrv_probe(c.name, 1, nullptr), c.kmem) << c.name;
    }
    EXPECT_NE(mem->bdrv_probe(nullptr, 1, nullptr), 0);
}

// Both drivers read "size" the same way; only kmem refuses more than the available memory.
TEST(MemDiskSize, QueryValueInBytesOrPercentOfAvailableMemory) {
    constexpr uint64_t kAvail = 2ull << 30;
    struct Case {
        const char *query;
        int64_t mem;   // size, or the negative error code
        int64_t kmem;  // the same
    };
    constexpr Case kCases[] = {
        {"size=50", kAvail / 2, kAvail / 2},
        {"size=1", kAvail / 100, kAvail / 100},
        {"size=99", kAvail * 99 / 100, kAvail * 99 / 100},
        {"size=100", 100, 100},
        {"size=1G", 1 << 30, 1 << 30},
        {"size=2G", 2ll << 30, 2ll << 30},
        {"size=3G", 3ll << 30, VERR_NO_MEMORY},
        {"size=1M&alg=", kMiB, kMiB},
        {"size=0", -1, -1},
        {"size=", -1, -1},
        {"size=abc", -1, -1},
        {"size=-5", -1, -1},
        {"size=1Q", -1, -1},
        {"size=9223372036854775808", -1, -1},
        {"", -1, -1},
    };
    const AvailMemory avail(kAvail);
    for (const Case &c : kCases) {
        const std::string q = c.query;
        for (const bool is_kmem : {false, true}) {
            const std::string name = std::string(is_kmem ? "dev://kmem_disk" : "dev://umem_disk") +
                                     (q.empty() ? "" : "?" + q);
            const int64_t want = is_kmem ? c.kmem : c.mem;
            DriverDev d(is_kmem ? bdrv_kmem_init() : bdrv_mem_init(), name, 1, 512);
            if (want > 0) {
                ASSERT_TRUE(d.ok()) << name << ": " << d.dev->err.message;
                EXPECT_EQ(d.dev->size, want) << name;
                EXPECT_EQ(d.dev->drv->bdrv_fsize(d.dev.get(), d.dev->handle), want) << name;
            } else {
                EXPECT_FALSE(d.ok()) << name;
                EXPECT_EQ(d.dev->err.code, want) << name;
                if (want == -1) {
                    EXPECT_STREQ(d.dev->err.message, "failed to get mem disk size") << name;
                }
            }
        }
    }
}

TEST(MemDiskSize, PercentageOfTooLittleMemoryIsRefused) {
    const AvailMemory avail(50);  // 1 % of 50 bytes is nothing
    for (const bd_drv *drv : {bdrv_mem_init(), bdrv_kmem_init()}) {
        DriverDev named(
            drv,
            std::string("dev://") + (drv == bdrv_mem_init() ? "umem" : "kmem") + "_disk?size=1", 1,
            512);
        EXPECT_FALSE(named.ok()) << drv->name;
        EXPECT_STREQ(named.dev->err.message, "failed to get mem disk size") << drv->name;
    }
}

TEST(MemDiskSize, SystemFigureIsTheDefaultSource) {
    // With no source set, the drivers read the system's available memory.
    bd_mem_set_avail_fn(nullptr);
    const uint64_t avail = bd_mem_avail();
    ASSERT_GT(avail, 0u);
    DriverDev d(bdrv_mem_init(), "dev://umem_disk?size=10", 1, 512);
    ASSERT_TRUE(d.ok());
    // The figure moves while other programs run; a tenth of it is near the share asked for.
    EXPECT_GT(d.dev->size, static_cast<int64_t>(avail / 20));
    EXPECT_LT(d.dev->size, static_cast<int64_t>(avail / 5));
}

TEST(MemDisk, WritesAreClippedAtTheEndAndUnwrittenBytesReadAsZeros) {
    DriverDev d(bdrv_mem_init(), "dev://umem_disk?size=1M", 1, 512);
    ASSERT_TRUE(d.ok());
    const std::string data = std::string(4096, 'x');
    // What does not fit finds the disk full, which the error record says beside the count.
    EXPECT_EQ(d.write(kMiB - 1024, data), 1024);
    EXPECT_EQ(d.dev->err.code, VERR_DISK_FULL);
    d.dev->err = {};
    EXPECT_EQ(d.write(kMiB, data), 0);
    EXPECT_EQ(d.dev->err.code, VERR_DISK_FULL);
    EXPECT_STREQ(d.dev->err.message, "the memory disk ends at 1048576 bytes");
    EXPECT_EQ(d.read(kMiB - 1024, 4096), std::string(1024, 'x'));
    EXPECT_EQ(d.read(kMiB, 16), "");

    // A buffer full of stale bytes must come back holding the disk's zeros.
    std::vector<char> buf(300000, '\xAA');
    ASSERT_EQ(d.read(1000, buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), '\0'));

    // A write across a page boundary lands whole, and its neighbours stay zero.
    EXPECT_EQ(d.write(65536 - 3, "abcdef"), 6);
    EXPECT_EQ(d.read(65536 - 4, 8), std::string("\0abcdef\0", 8));
}

TEST(MemDisk, NegativeOffsetsAreRefused) {
    DriverDev d(bdrv_mem_init(), "dev://umem_disk?size=64K", 1, 512);
    ASSERT_TRUE(d.ok());
    char b[16];
    EXPECT_EQ(d.read(-1, b, sizeof(b)), -1);
    EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(d.write(-512, "x"), -1);
    EXPECT_EQ(d.dev->err.code, VERR_INVALID_PARAMETER);
}

TEST(MemDisk, EachOpenIsItsOwnDisk) {
    DriverDev a(bdrv_mem_init(), "dev://umem_disk?size=1M", 1, 512);
    DriverDev b(bdrv_mem_init(), "dev://umem_disk?size=1M", 1, 512);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a.write(0, "only in a"), 9);
    EXPECT_EQ(a.read(0, 9), "only in a");
    EXPECT_EQ(b.read(0, 9), std::string(9, '\0'));
}

// Allocations of one page size fail while armed; everything else goes to the C library.
class MemDiskNoPages : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks_.only_calls(jt_test::AllocScan::kMalloc);
        hooks_.only_sizes(65536, 65536);  // the page size of a disk below 1 GiB
    }
    jt_test::AllocScan hooks_;
};

// A disk that cannot get the memory for a page is full: a failed write that ends a copy at once
// (status 4, no retry, which would only open an empty disk).
TEST_F(MemDiskNoPages, WriteThatCannotGetAPageFindsTheDiskFull) {
    DriverDev d(bdrv_mem_init(), "dev://umem_disk?size=1M", 1, 512);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.write(0, "kept"), 4);
    hooks_.set_fail(true);
    EXPECT_LT(d.write(200000, "lost"), 0);
    EXPECT_EQ(d.dev->err.code, VERR_DISK_FULL);
    EXPECT_STREQ(d.dev->err.message, "no memory left for the memory disk's page at offset 200000");
    EXPECT_EQ(d.write(2, "pt"), 2);  // pages already there still take writes
    hooks_.set_fail(false);
    EXPECT_EQ(d.read(0, 4), "kept");
}

TEST(MemDiskControl, AnswersPackTypeAndDriverInfoOnly) {
    const AvailMemory avail(1ull << 30);
    for (const bd_drv *drv : {bdrv_mem_init(), bdrv_kmem_init()}) {
        const std::string kind = drv == bdrv_mem_init() ? "mem" : "kmem";
        DriverDev d(drv, "dev://" + std::string(kind == "mem" ? "umem" : "kmem") + "_disk?size=2M",
                    1, 4096);
        ASSERT_TRUE(d.ok()) << kind;

        int32_t pack = 7;
        EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
        EXPECT_EQ(pack, 0);

        os_file_info info;
        std::memset(&info, 0x55, sizeof(info));
        ASSERT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0) << kind;
        EXPECT_EQ(info.type, 6);
        EXPECT_EQ(info.size, 2 * kMiB);
        EXPECT_EQ(info.sector_size, 4096);
        EXPECT_STREQ(info.text, ("bd_type=" + kind).c_str());
        bd_dev_info di;
        bd_dev_info_from_drv_info(&info, 0, &di);
        EXPECT_STREQ(di.kind, kind.c_str());
        EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
        EXPECT_STREQ(di.info, "");

        int64_t size = 1;
        for (const int code :
             {+BLOCK_SYNC, +BLOCK_SET_SIZE, +BLOCK_FINISH, +BLOCK_CHAIN_PREAD, 99}) {
            d.dev->err = {};
            EXPECT_EQ(d.ioctl(code, &size, sizeof(size)), VERR_NOT_SUPPORTED) << kind << code;
            EXPECT_EQ(d.dev->err.code, VERR_NOT_SUPPORTED) << kind << code;
        }
        // A record too small for the answer is refused, and nothing is written past it.
        int16_t small = 0x1234;
        EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &small, sizeof(small)), -1);
        EXPECT_EQ(small, 0x1234);
        EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info) - 1), -1);
        EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, nullptr, sizeof(info)), -1);
    }
}

// Both disks registered with the layer: chosen by name, opened with their query, and a
// memory disk written and read through the layer like any device.
TEST(MemDiskLayer, ChosenByNameAndUsedThroughTheLayer) {
    ASSERT_EQ(bd_init(), 0);
    EXPECT_EQ(bd_get_drv_type("dev://umem_disk?size=1M"), BD_DRV_MEM);
    EXPECT_EQ(bd_get_drv_type("dev://kmem_disk?size=1M"), BD_DRV_KMEM);
    EXPECT_EQ(bd_get_drv_type("dev://other_disk?size=1M"), BD_DRV_FILE);

    pl_error err{};
    const c_ptr<bd_dev, bd_close> a(
        bd_open2s("dev://umem_disk?size=1M", OS_FILE_O_RDWR, nullptr, &err));
    const c_ptr<bd_dev, bd_close> b(
        bd_open2s("dev://umem_disk?size=1M", OS_FILE_O_RDWR, nullptr, &err));
    ASSERT_TRUE(a && b) << errp_get_str(&err);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(a.get(), GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.kind, "mem");
    EXPECT_EQ(info.size, kMiB);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_can_chain(a.get()), 0);

    std::string data = "through the layer";
    ASSERT_EQ(bd_pwrite(a.get(), data.data(), data.size(), kMiB - 5), 5);
    std::string back(5, '\0');
    EXPECT_EQ(bd_pread(a.get(), back.data(), back.size(), kMiB - 5), 5);
    EXPECT_EQ(back, "throu");  // clipped at the end
    EXPECT_EQ(bd_pread(b.get(), back.data(), back.size(), kMiB - 5), 5);
    EXPECT_EQ(back, std::string(5, '\0'));  // the other open is another disk
}

TEST(MemDiskLayer, KmemDiskCannotBeEnciphered) {
    ASSERT_EQ(bd_init(), 0);
    pl_error err{};
    EXPECT_EQ(bd_open2s("dev://kmem_disk?size=1M&alg=aes&key=00", OS_FILE_O_RDONLY, nullptr, &err),
              nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(err.message, "KMEM_DISK Unsupported encryption");
}

}  // namespace
