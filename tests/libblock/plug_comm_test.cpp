// The comm-plugin adapter over fake tables of both kinds: clipping, fixed against growable
// writes, control codes and how failures of the table reach the device's error record.
#include "libblock/plug_comm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "support/fake_comm.h"
#include "support/peer_run.h"
#include "support/log_capture.h"

namespace {

using jt_test::FakeComm;

// Chooses which of the two tables the driver's user pointer hands to the open: the built-in
// comm_plugin or the comm_plugin_loaded one.
enum class Kind { builtin, loaded };

// One device opened through the adapter's slots, as the layer would: a zeroed handle, the
// driver's user data in the open arguments.
class Device {
  public:
    // Both tables are built on every construction and only the one that kind selects is passed on.
    // builtin_ is made from &drv_, which is declared before it and so is already set up. fake is
    // read here only for its name, which becomes the path.
    Device(Kind kind, FakeComm *fake, bool with_type = false, bool with_sync = true)
        : kind_(kind),
          drv_(jt_test::fake_comm_drv("fakedrv", nullptr)),
          builtin_(jt_test::fake_builtin(&drv_, with_type, with_sync)),
          loaded_(jt_test::fake_loaded("fakeplug", with_sync)),
          dev_(std::make_unique<bd_dev>()) {
        // The cast to void * gives the conditional operator one common type for its two different
        // table pointers.
        drv_.user = kind == Kind::builtin ? static_cast<void *>(&builtin_) : &loaded_;
        dev_->drv = &drv_;
        // A starting value that the open replaces with the table's own sector size:
        // SizeSectorSizeAndTypeComeFromTheTable expects 4096 afterwards.
        dev_->sector_size = 512;
        // Kept in a member so the path pointer given to the open stays valid after the constructor
        // returns.
        name_ = fake->name();
        bd_open_args args{.stop = nullptr,
                          .flags = OS_FILE_O_RDWR,
                          .vol_idx = 0,
                          .dev = dev_.get(),
                          .user = drv_.user,
                          .path = name_.c_str()};
        // A null handle marks a failed open, and open() reports it. Tests that expect a refusal
        // then read the reason from dev()->err.
        dev_->handle = comm_plugin_open(name_.c_str(), &args);
    }
    // Closes only a handle that is still set. close() clears it, so the inner handle is never
    // closed twice.
    ~Device() {
        if (dev_->handle) comm_plugin_close(dev_->handle);
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool open() const { return dev_->handle != nullptr; }
    bd_dev *dev() { return dev_.get(); }
    // buf_ is refilled with len zero bytes on each call and shared with write, so only the
    // returned count matters.
    int64_t read(int64_t offset, size_t len) {
        buf_.assign(len, 0);
        return comm_plugin_read(dev(), dev_->handle, offset, buf_.data(), len);
    }
    int64_t write(int64_t offset, size_t len) {
        buf_.assign(len, 0x5a);
        return comm_plugin_write(dev(), dev_->handle, offset, buf_.data(), len);
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return comm_plugin_ioctl(dev(), dev_->handle, code, arg, size);
    }
    // Clearing the handle after the explicit close keeps the destructor from closing again.
    // ClosesTheInnerHandleOnce relies on this for its count of 1.
    int close() {
        const int r = comm_plugin_close(dev_->handle);
        dev_->handle = nullptr;
        return r;
    }
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
    bd_drv drv_;
    comm_plugin builtin_;
    comm_plugin_loaded loaded_;
    std::unique_ptr<bd_dev> dev_;
    std::string name_;
    std::vector<uint8_t> buf_;
};

const char *kind_name(Kind k) {
    return k == Kind::builtin ? "builtin" : "loaded";
}

// The fake holds 1000 bytes. From offset 512 a 4096-byte read is cut to 1000 - 512 = 488 bytes. At
// or past 1000 the table is not called. A zero-length read still reaches the table with length 0.
TEST(CommPluginRead, ClipsToTheDeviceSizeForBothKinds) {
    struct Case {
        int64_t offset;
        size_t len;
        int64_t result;
        int64_t asked;  // the length the table was asked for; -1: not asked
    };
    const Case cases[] = {
        {512, 4096, 488, 488},  // cut to what lies before the size
        {1000, 4096, 0, -1},    // at the size: nothing asked
        {4000, 512, 0, -1},     // past it
        {0, 1000, 1000, 1000}, {999, 1, 1, 1}, {0, 0, 0, 0},
    };
    // Each case gets a fresh fake and device, so fake.reads holds only that case's call.
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        for (const Case &c : cases) {
            FakeComm fake;
            fake.data = jt_test::random_bytes(1000, 7);
            Device d(kind, &fake);
            ASSERT_TRUE(d.open());
            EXPECT_EQ(d.read(c.offset, c.len), c.result) << kind_name(kind) << " " << c.offset;
            if (c.asked < 0) {
                EXPECT_TRUE(fake.reads.empty()) << kind_name(kind) << " " << c.offset;
            } else {
                ASSERT_EQ(fake.reads.size(), 1u) << kind_name(kind) << " " << c.offset;
                EXPECT_EQ(fake.reads[0].offset, c.offset);
                EXPECT_EQ(static_cast<int64_t>(fake.reads[0].len), c.asked);
            }
        }
    }
}

// Against 1000 bytes, a fixed device clips 4096 bytes at 512 to 488, as a read does. At 1000 it
// returns 0 quietly. At 1001 it also logs the offset against the size. A growable device passes
// the whole length, even at 8192.
TEST(CommPluginWrite, FixedDevicesStopAtTheirSizeGrowableOnesDoNot) {
    struct Case {
        bool growable;
        int64_t offset;
        size_t len;
        int64_t result;
        int64_t asked;  // -1: the table was not asked
        bool logged;    // the "roffset" line
    };
    const Case cases[] = {
        {false, 512, 4096, 488, 488, false},  {false, 0, 1000, 1000, 1000, false},
        {false, 1000, 512, 0, -1, false},  // no room left
        {false, 1001, 4096, 0, -1, true},  // beyond the size
        {true, 512, 4096, 4096, 4096, false}, {true, 8192, 512, 512, 512, false},
    };
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        for (const Case &c : cases) {
            FakeComm fake;
            fake.data.assign(1000, 0);
            // dev_type is what the table reports, and it decides whether the device may grow.
            fake.dev_type = c.growable ? COMM_PLUGIN_TYPE_FILE : COMM_PLUGIN_TYPE_BDEV;
            // with_type gives the built-in table a type function. Without it, the open test shows
            // the built-in type stays at 6, whatever the fake holds.
            Device d(kind, &fake, /*with_type=*/true);
            ASSERT_TRUE(d.open());
            jt_test::LogCapture log;
            EXPECT_EQ(d.write(c.offset, c.len), c.result) << kind_name(kind) << " " << c.offset;
            if (c.asked < 0) {
                EXPECT_TRUE(fake.writes.empty()) << kind_name(kind) << " " << c.offset;
            } else {
                ASSERT_EQ(fake.writes.size(), 1u) << kind_name(kind) << " " << c.offset;
                EXPECT_EQ(static_cast<int64_t>(fake.writes[0].len), c.asked);
            }
            // Only the fixed case at 1001 must produce the line. Every other case must leave it
            // out.
            EXPECT_EQ(log.has(LOG2_ERR, "roffset=1001 > fsize=1000"), c.logged) << log.dump();
        }
    }
}

// A built-in table with no type function yields 6. With one, FILE yields 2 and 5 passes through
// unchanged. A loaded table gives 6 for BDEV and 2 for FILE. Size and sector size come from the
// table in every case.
TEST(CommPluginOpen, SizeSectorSizeAndTypeComeFromTheTable) {
    struct Case {
        Kind kind;
        bool with_type;
        int32_t fake_type;
        int32_t expect_type;
        const char *text;
    };
    const Case cases[] = {
        {Kind::builtin, false, COMM_PLUGIN_TYPE_FILE, 6, "bd_type=fakedrv"},  // no function: 6
        {Kind::builtin, true, COMM_PLUGIN_TYPE_FILE, 2, "bd_type=fakedrv"},
        {Kind::builtin, true, 5, 5, "bd_type=fakedrv"},
        {Kind::loaded, false, COMM_PLUGIN_TYPE_BDEV, 6, "bd_type=fakeplug"},
        {Kind::loaded, false, COMM_PLUGIN_TYPE_FILE, 2, "bd_type=fakeplug"},
    };
    for (const Case &c : cases) {
        FakeComm fake;
        fake.data.assign(8192, 1);
        fake.sector_size = 4096;
        fake.dev_type = c.fake_type;
        Device d(c.kind, &fake, c.with_type);
        ASSERT_TRUE(d.open());
        EXPECT_EQ(d.dev()->size, 8192);
        EXPECT_EQ(d.dev()->sector_size, 4096);
        EXPECT_EQ(comm_plugin_size(d.dev(), nullptr), 8192);
        os_file_info info;
        // Filling info with 0x7f first means any field the ioctl leaves unset fails its check.
        std::memset(&info, 0x7f, sizeof(info));
        ASSERT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.type, c.expect_type) << kind_name(c.kind) << " " << c.fake_type;
        EXPECT_STREQ(info.text, c.text);
        EXPECT_EQ(info.size, 8192);
        EXPECT_EQ(info.sector_size, 4096);
        // A buffer one byte short of os_file_info is refused with -1, and VERR_INVALID_PARAMETER
        // is left in the record.
        EXPECT_EQ(d.ioctl(BLOCK_GET_DRV_INFO, &info, sizeof(info) - 1), -1);  // short argument
        EXPECT_EQ(d.dev()->err.code, VERR_INVALID_PARAMETER);
    }
}

// One fake refuses both opens. The built-in table's own code and message reach the record. A
// loaded plug-in gives VERR_GENERAL_FAILURE and text cut to COMM_PLUGIN_ERR_SIZE - 1 bytes.
TEST(CommPluginOpen, FailuresKeepTheTablesReason) {
    FakeComm fake;
    fake.fail_open = true;
    {
        Device d(Kind::builtin, &fake);
        EXPECT_FALSE(d.open());
        EXPECT_EQ(d.dev()->err.code, VERR_FILE_NOT_FOUND);
        EXPECT_STREQ(d.dev()->err.message, "fake open refused");
    }
    {
        // The plug-in leaves its text unterminated: the record holds it cut, not more.
        Device d(Kind::loaded, &fake);
        EXPECT_FALSE(d.open());
        EXPECT_EQ(d.dev()->err.code, VERR_GENERAL_FAILURE);
        EXPECT_EQ(std::string(d.dev()->err.message), std::string(COMM_PLUGIN_ERR_SIZE - 1, 'E'));
    }
    // Neither refused open reaches the fake's close.
    EXPECT_EQ(fake.closes, 0);
}

// With no sync function, VERR_NOT_SUPPORTED is both returned and recorded, and the fake is never
// called. A working sync returns 0 and leaves the record at 0.
TEST(CommPluginSync, MissingFailingAndWorkingSync) {
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        SCOPED_TRACE(kind_name(kind));
        FakeComm fake;
        fake.data.assign(512, 0);
        {
            Device d(kind, &fake, false, /*with_sync=*/false);
            EXPECT_EQ(d.ioctl(BLOCK_SYNC), VERR_NOT_SUPPORTED);
            EXPECT_EQ(d.dev()->err.code, VERR_NOT_SUPPORTED);
            EXPECT_EQ(fake.syncs, 0);
        }
        {
            Device d(kind, &fake);
            EXPECT_EQ(d.ioctl(BLOCK_SYNC), 0);
            EXPECT_EQ(fake.syncs, 1);
            EXPECT_EQ(d.dev()->err.code, 0);
            // Set after the first sync, so only the second one fails.
            fake.sync_result = -1;
            fake.fail_errno = ENOSPC;
            EXPECT_EQ(d.ioctl(BLOCK_SYNC), -1);
            // A built-in table fills the record itself; a plug-in's errno is mapped.
            EXPECT_EQ(d.dev()->err.code,
                      kind == Kind::builtin ? VERR_DISK_IO_ERROR : os_verr_get(ENOSPC));
        }
    }
}

// Codes the tables cannot serve return VERR_NOT_SUPPORTED itself, not -1. BLOCK_SET_SIZE leaves
// the fake's 512 bytes as they were. BLOCK_GET_PACK_TYPE succeeds and writes 0.
TEST(CommPluginIoctl, CodesTheTablesCannotServe) {
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        FakeComm fake;
        fake.data.assign(512, 0);
        Device d(kind, &fake);
        int64_t size = 4096;
        EXPECT_EQ(d.ioctl(BLOCK_SET_SIZE, &size, sizeof(size)), VERR_NOT_SUPPORTED);
        EXPECT_EQ(d.dev()->err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(fake.data.size(), 512u);
        for (int code : {int{BLOCK_FINISH}, int{BLOCK_CHAIN_PREAD}, int{BLOCK_HASH_INIT}, 99})
            EXPECT_EQ(d.ioctl(code), VERR_NOT_SUPPORTED) << code;
        // Starts at 7 so that the 0 the ioctl writes is seen.
        int32_t pack = 7;
        EXPECT_EQ(d.ioctl(BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
        EXPECT_EQ(pack, 0);
    }
}

// A built-in table records its own codes: a disk I/O error on read, disk full on write, with the
// errno ignored. For a loaded plug-in the errno is mapped through os_verr_get, and a failure with
// errno 0 becomes VERR_GENERAL_FAILURE.
TEST(CommPluginIo, FailuresOfTheTableReachTheDeviceRecord) {
    struct Case {
        Kind kind;
        int fail_errno;
        int32_t read_code;   // in the record after a failed read
        int32_t write_code;  // after a failed write
    };
    const Case cases[] = {
        {Kind::builtin, 0, VERR_DISK_IO_ERROR, VERR_DISK_FULL},  // the table's own record
        {Kind::loaded, EIO, os_verr_get(EIO), os_verr_get(EIO)},
        {Kind::loaded, ENOSPC, os_verr_get(ENOSPC), os_verr_get(ENOSPC)},
        {Kind::loaded, 0, VERR_GENERAL_FAILURE, VERR_GENERAL_FAILURE},  // failed, no errno
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " errno " + std::to_string(c.fail_errno));
        FakeComm fake;
        fake.data.assign(4096, 0);
        fake.fail_errno = c.fail_errno;
        Device d(c.kind, &fake);
        ASSERT_TRUE(d.open());
        // Turned on after the open, so only the read and write fail.
        fake.fail_io = true;
        EXPECT_EQ(d.read(0, 512), -1);
        EXPECT_EQ(d.dev()->err.code, c.read_code);
        EXPECT_EQ(d.write(512, 512), -1);
        EXPECT_EQ(d.dev()->err.code, c.write_code);
        // Guards the table itself: a row expecting 0 would pass even when nothing was recorded.
        EXPECT_NE(c.read_code, 0);
    }
}

// A table that reports more bytes than were asked for makes both read and write return -1 with
// VERR_IO_BAD_LENGTH, for either kind.
TEST(CommPluginIo, ACountAboveTheRequestIsAFailure) {
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        FakeComm fake;
        fake.data.assign(4096, 0);
        Device d(kind, &fake);
        fake.overlong_io = true;
        EXPECT_EQ(d.read(0, 512), -1) << kind_name(kind);
        EXPECT_EQ(d.dev()->err.code, VERR_IO_BAD_LENGTH);
        EXPECT_EQ(d.write(0, 512), -1) << kind_name(kind);
        EXPECT_EQ(d.dev()->err.code, VERR_IO_BAD_LENGTH);
    }
}

// A 4096-byte read at 1000 of 3000 bytes returns the 2000 that remain. Without with_type the
// device is fixed: of 100 bytes written at 2950, only 50 fit, and the data stays at 3000 bytes.
TEST(CommPluginIo, BytesGoBothWaysThroughTheTable) {
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        FakeComm fake;
        fake.data = jt_test::random_bytes(3000, 11);
        const std::vector<uint8_t> before = fake.data;
        Device d(kind, &fake);
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(comm_plugin_read(d.dev(), d.dev()->handle, 1000, buf.data(), buf.size()), 2000);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 2000, before.begin() + 1000));
        const std::vector<uint8_t> patch(100, 0xee);
        ASSERT_EQ(comm_plugin_write(d.dev(), d.dev()->handle, 2950, patch.data(), patch.size()),
                  50);
        EXPECT_EQ(fake.data.size(), 3000u);
        EXPECT_TRUE(std::all_of(fake.data.begin() + 2950, fake.data.end(),
                                [](uint8_t b) { return b == 0xee; }));
    }
}

// The fake's close fails with -1. The built-in adapter passes that on, while the loaded one
// returns 0. Either way the inner close runs once, and closing a null handle returns 0.
TEST(CommPluginClose, ClosesTheInnerHandleOnceAndPassesAFailureOn) {
    for (Kind kind : {Kind::builtin, Kind::loaded}) {
        FakeComm fake;
        fake.data.assign(512, 0);
        fake.close_result = -1;
        Device d(kind, &fake);
        // A plug-in's close answers nothing; a built-in one that lost data says so.
        EXPECT_EQ(d.close(), kind == Kind::builtin ? -1 : 0);
        EXPECT_EQ(fake.closes, 1);
        EXPECT_EQ(comm_plugin_close(nullptr), 0);
    }
}

// Built by hand because Device cannot swap out the size function. The open must fail with a
// nonzero code and close the inner handle it had already opened, which fake.closes counts.
TEST(CommPluginOpen, NegativeSizeFailsTheOpen) {
    // An empty FakeComm has size 0; a negative one comes from an fsize that failed.
    struct Failing {
        static int64_t size(void *) { return -1; }
    };
    FakeComm fake;
    fake.data.assign(512, 0);
    bd_drv drv = jt_test::fake_comm_drv("neg", nullptr);
    comm_plugin b = jt_test::fake_builtin(&drv, false, false);
    // Only the size slot is replaced, after fake_builtin has filled the rest of the table.
    b.size = Failing::size;
    drv.user = &b;
    auto dev = std::make_unique<bd_dev>();
    dev->drv = &drv;
    const std::string name = fake.name();
    // Positional fields in the same order as the designated ones in Device: stop, flags, vol_idx,
    // dev, user, path.
    bd_open_args args{nullptr, OS_FILE_O_RDONLY, 0, dev.get(), &b, name.c_str()};
    EXPECT_EQ(comm_plugin_open(name.c_str(), &args), nullptr);
    EXPECT_NE(dev->err.code, 0);
    EXPECT_EQ(fake.closes, 1);
}

}  // namespace
