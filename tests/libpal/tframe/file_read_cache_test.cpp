// Device reads of the batch jobs: the chunk cache, the read limit, continued short reads and
// the error of a failed read.
#include "libpal/tframe/file_read_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"
#include "support/file_fixture.h"
#include "support/mem_device.h"
#include "support/peer_run.h"

namespace {

using jt_test::MemDevice;

std::vector<uint8_t> pattern(size_t n) {
    return jt_test::random_bytes(n, 17);
}

TEST(FileReadCache, SmallReadsShareOneChunk) {
    MemDevice dev{pattern(10000)};
    file_read_cache *c = file_read_cache_new(&dev, MemDevice::pread, MemDevice::vperror, 1024, 0);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> out(300);
    // 300 + 300 + 300 come from one chunk; the fourth read takes the last 124 cached bytes
    // and refills at 1024 for the rest.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(file_read_cache_pread(c, out.data(), 300, i * 300), 300);
        EXPECT_EQ(memcmp(out.data(), dev.data.data() + i * 300, 300), 0) << i;
    }
    ASSERT_EQ(dev.reads.size(), 2u);
    EXPECT_EQ(dev.reads[0].offset, 0);
    EXPECT_EQ(dev.reads[0].len, 1024u);
    EXPECT_EQ(dev.reads[1].offset, 1024);
    // A read elsewhere drops the cache.
    ASSERT_EQ(file_read_cache_pread(c, out.data(), 100, 5000), 100);
    EXPECT_EQ(memcmp(out.data(), dev.data.data() + 5000, 100), 0);
    EXPECT_EQ(dev.reads.back().offset, 5000);
    // A read of a whole chunk or more goes straight to the device.
    std::vector<uint8_t> big(2048);
    ASSERT_EQ(file_read_cache_pread(c, big.data(), 2048, 100), 2048);
    EXPECT_EQ(memcmp(big.data(), dev.data.data() + 100, 2048), 0);
    EXPECT_EQ(dev.reads.back().offset, 100);
    EXPECT_EQ(dev.reads.back().len, 2048u);
    file_read_cache_free(c);
}

// No read reaches past the limit, and a read at or past it asks the device nothing.
TEST(FileReadCache, ReadLimit) {
    MemDevice dev{pattern(5000)};
    file_read_cache *c =
        file_read_cache_new(&dev, MemDevice::pread, MemDevice::vperror, 1024, 1500);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 1000, 0), 1000);
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 1000, 1000), 500);
    EXPECT_EQ(dev.reads.back().offset, 1024);
    EXPECT_EQ(dev.reads.back().len, 476u);
    const size_t asked = dev.reads.size();
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 10, 1500), 0);
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 10, 4000), 0);
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 4096, 1400), 100);
    EXPECT_EQ(dev.reads.back().len, 100u);
    EXPECT_EQ(file_read_cache_pread(c, out.data(), 4096, 3000), 0);
    EXPECT_EQ(dev.reads.size(), asked + 1);
    file_read_cache_free(c);
}

TEST(FileReadCache, ShortReadsAreContinued) {
    MemDevice dev{pattern(3000)};
    dev.max_read = 7;
    file_read_cache *c = file_read_cache_new(&dev, MemDevice::pread, MemDevice::vperror, 64, 0);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> out(2500);
    ASSERT_EQ(file_read_cache_pread_full(c, out.data(), out.size(), 100), 2500);
    EXPECT_EQ(memcmp(out.data(), dev.data.data() + 100, 2500), 0);
    // The end of the data stops it with what there was.
    EXPECT_EQ(file_read_cache_pread_full(c, out.data(), out.size(), 2000), 1000);
    EXPECT_EQ(memcmp(out.data(), dev.data.data() + 2000, 1000), 0);
    file_read_cache_free(c);
}

TEST(FileReadCache, FailedReadsAndTheirErrors) {
    MemDevice dev{pattern(3000)};
    dev.fail_at = 1500;
    file_read_cache *c = file_read_cache_new(&dev, MemDevice::pread, MemDevice::vperror, 1024, 0);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> out(2000);
    EXPECT_LT(file_read_cache_pread_full(c, out.data(), out.size(), 0), 0);
    pl_error err{};
    file_read_cache_error(c, &err);
    EXPECT_EQ(err.code, VERR_DISK_IO_ERROR);
    EXPECT_STREQ(err.message, "the test device failed");
    file_read_cache_free(c);

    // A platform file reports the code of its errno with the system's text.
    jt_test::ScratchDir dir;
    jt_test::write_file(dir / "f", "data");
    os_file *f = os_file_open((dir / "f").c_str(), OS_FILE_O_WRONLY);
    ASSERT_NE(f, nullptr);
    c = file_read_cache_new(f, nullptr, nullptr, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(file_read_cache_pread(c, out.data(), 10, 0), 0);
    err = {};
    file_read_cache_error(c, &err);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_STREQ(err.message, os_errno_str(EBADF));
    file_read_cache_free(c);
    os_file_close(f);
}

}  // namespace
