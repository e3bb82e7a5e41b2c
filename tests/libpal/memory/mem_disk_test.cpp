// The memory disk: page sizes, sparse pages and clipping at the disk size.
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "support/log_capture.h"

namespace {

using Disk = c_ptr<mem_disk, mem_disk_free>;

// Counts the non-null entries of the page array. Pages stay null until written, so this shows how
// sparse the disk is.
int64_t allocated_pages(const mem_disk *d) {
    int64_t n = 0;
    for (int64_t i = 0; i < d->page_count; ++i) n += d->pages[i] != nullptr;
    return n;
}

// Page size steps up with disk size: 64 KiB below 1 GiB, 256 KiB below 1 TiB, 1 MiB from 1 TiB.
// page_count is size over page size rounded up, so 64 KiB + 1 needs 2 pages, and TiB - 1 needs
// 2^40 / 2^18 = 4194304.
TEST(MemDisk, PageSizeFollowsDiskSize) {
    constexpr int64_t GiB = int64_t{1} << 30;
    constexpr int64_t TiB = int64_t{1} << 40;
    struct Case {
        int64_t size;
        int32_t page_size;
        int64_t page_count;
    };
    const Case cases[] = {
        {1, 64 << 10, 1},       {(64 << 10) + 1, 64 << 10, 2}, {GiB - 1, 64 << 10, 16384},
        {GiB, 256 << 10, 4096}, {TiB - 1, 256 << 10, 4194304}, {TiB, 1 << 20, 1048576},
    };
    for (const auto &c : cases) {
        // Captures log output so the chosen page size can be checked in the debug log.
        jt_test::LogCapture cap;
        Disk d(mem_disk_alloc(c.size));
        ASSERT_NE(d, nullptr) << c.size;
        EXPECT_EQ(d->page_size, c.page_size) << c.size;
        EXPECT_EQ(d->page_count, c.page_count) << c.size;
        EXPECT_EQ(d->size, c.size);
        // Allocation maps no page up front.
        EXPECT_EQ(allocated_pages(d.get()), 0);
        EXPECT_TRUE(cap.has(LOG2_DBG, "disk->page_size=" + std::to_string(c.page_size)))
            << cap.dump();
    }
}

TEST(MemDisk, RefusesWhatOneGibPagesCannotMap) {
    jt_test::LogCapture cap;
    // 2^30 pages of 1 GiB fill the 8 GiB page array exactly; one byte more cannot be mapped.
    EXPECT_EQ(mem_disk_alloc((int64_t{1} << 60) + 1), nullptr);
    EXPECT_TRUE(cap.has(LOG2_DBG, "page_size overflow")) << cap.dump();
    // The largest and negative sizes are refused too.
    EXPECT_EQ(mem_disk_alloc(INT64_MAX), nullptr);
    EXPECT_EQ(mem_disk_alloc(-1), nullptr);
}

// Reads of unwritten pages return zeros without allocating. A one-byte write at 70000 falls in
// page 1, since 70000 / 65536 = 1, and allocates only that page.
TEST(MemDisk, SparseReadsAndWrites) {
    Disk d(mem_disk_alloc(1 << 20));
    ASSERT_NE(d, nullptr);
    std::vector<char> buf(300, 'x');
    EXPECT_EQ(mem_disk_pread(d.get(), buf.data(), buf.size(), 1000), 300);
    EXPECT_EQ(buf, std::vector<char>(300, 0));
    EXPECT_EQ(allocated_pages(d.get()), 0);

    const char one = 7;
    EXPECT_EQ(mem_disk_pwrite(d.get(), &one, 1, 70000), 1);
    EXPECT_EQ(allocated_pages(d.get()), 1);
    EXPECT_NE(d->pages[1], nullptr);

    // A write across a page boundary lands in two pages and reads back whole.
    std::vector<char> pattern(1000);
    std::iota(pattern.begin(), pattern.end(), 0);
    // 196608 - 500 = 196108 is 500 bytes before the end of page 2. The 1000 bytes therefore split
    // 500 and 500 across pages 2 and 3, raising the allocated count from 1 to 3.
    const int64_t at = (64 << 10) * 3 - 500;
    EXPECT_EQ(mem_disk_pwrite(d.get(), pattern.data(), pattern.size(), at), 1000);
    EXPECT_EQ(allocated_pages(d.get()), 3);
    std::vector<char> back(1200, 'x');
    // Reading 100 extra bytes on each side shows zeros around the written range.
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), back.size(), at - 100), 1200);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 100), std::vector<char>(100, 0));
    EXPECT_EQ(std::vector<char>(back.begin() + 100, back.begin() + 1100), pattern);
    EXPECT_EQ(std::vector<char>(back.begin() + 1100, back.end()), std::vector<char>(100, 0));
}

TEST(MemDisk, ClippedAtSizeReturnsClippedCount) {
    // 100000 is not a multiple of 65536, so the last page is partial. A 100-byte transfer starting
    // 10 bytes before the end moves only 10.
    const int64_t size = 100000;  // not a whole number of pages
    Disk d(mem_disk_alloc(size));
    ASSERT_NE(d, nullptr);
    std::vector<char> data(100, 'a');
    EXPECT_EQ(mem_disk_pwrite(d.get(), data.data(), data.size(), size - 10), 10);
    std::vector<char> back(100, 'x');
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), back.size(), size - 10), 10);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 10), std::vector<char>(10, 'a'));
    // Bytes past the clipped count stay untouched.
    EXPECT_EQ(back[10], 'x');

    // An offset at or past the end returns -1, a negative offset returns -2, and a zero-length
    // read returns 0.
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), back.size(), size), -1);
    EXPECT_EQ(mem_disk_pwrite(d.get(), data.data(), data.size(), size), -1);
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), back.size(), -1), -2);
    EXPECT_EQ(mem_disk_pwrite(d.get(), data.data(), data.size(), INT64_MIN), -2);
    // A length that would run past the end of the address space is clipped too.
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), SIZE_MAX, size - 5), 5);
    EXPECT_EQ(mem_disk_pread(d.get(), back.data(), 0, 0), 0);
}

// A zero-size disk can be allocated, but every offset is past its end, so transfers return -1.
TEST(MemDisk, EmptyDisk) {
    Disk d(mem_disk_alloc(0));
    ASSERT_NE(d, nullptr);
    char b = 0;
    EXPECT_EQ(mem_disk_pread(d.get(), &b, 1, 0), -1);
    EXPECT_EQ(mem_disk_pwrite(d.get(), &b, 1, 0), -1);
}

}  // namespace
