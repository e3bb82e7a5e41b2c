// A block device opened straight through one driver's slots, filled in as the block-device
// layer fills it, for tests that drive one block driver (or a reader of devices) without the
// layer; it counts the driver reads made through the device. Header only: the test programs
// of the platform link no block library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "libblock/block_drv.h"

namespace jt_test {

class DriverDev {
  private:
    // The device comes first, so the counting read slot handed the device finds the record.
    struct record {
        bd_dev dev{};
        int64_t reads = 0;
        const bd_drv *real = nullptr;
        bd_drv counting{};
    };
    static_assert(std::is_standard_layout_v<record>);
    struct record_free {
        void operator()(bd_dev *d) const { delete reinterpret_cast<record *>(d); }
    };
    static record *record_of(const bd_dev *d) {
        return reinterpret_cast<record *>(const_cast<bd_dev *>(d));
    }
    static int64_t counted_pread(bd_dev *d, void *handle, int64_t off, void *buf, size_t len) {
        record *r = record_of(d);
        ++r->reads;
        return r->real->bdrv_pread(d, handle, off, buf, len);
    }
    static std::unique_ptr<bd_dev, record_free> make(const bd_drv *driver) {
        auto *r = new record;
        r->real = driver;
        r->counting = *driver;
        r->counting.bdrv_pread = counted_pread;
        return std::unique_ptr<bd_dev, record_free>(&r->dev);
    }

  public:
    explicit DriverDev(const bd_drv *driver) : dev(make(driver)), drv(driver) {}
    // Opens path; a sector size of 0 leaves it to the driver, as the layer's preset would be
    // replaced. ok() tells whether the driver took it (its reason in dev->err).
    DriverDev(const bd_drv *driver, const std::string &path, uint32_t flags,
              int32_t sector_size = 0)
        : DriverDev(driver) {
        dev->sector_size = sector_size;
        open(path, flags);
    }
    ~DriverDev() {
        if (dev->handle) drv->bdrv_close(dev->handle);
    }
    DriverDev(const DriverDev &) = delete;
    DriverDev &operator=(const DriverDev &) = delete;

    bool open(const std::string &path, uint32_t flags) {
        dev->drv = &record_of(dev.get())->counting;
        bd_open_args args{};
        args.flags = flags;
        args.dev = dev.get();
        args.path = path.c_str();
        dev->handle = drv->bdrv_open(path.c_str(), &args);
        flags_seen = args.flags;
        return dev->handle != nullptr;
    }
    bool ok() const { return dev->handle != nullptr; }
    int close() {
        const int r = drv->bdrv_close(dev->handle);
        dev->handle = nullptr;
        return r;
    }
    // Driver reads made through the device since it was made (or the last reset).
    int64_t reads() const { return record_of(dev.get())->reads; }
    void reset_reads() { record_of(dev.get())->reads = 0; }

    int64_t read(int64_t off, void *buf, size_t len) {
        return dev->drv->bdrv_pread(dev.get(), dev->handle, off, buf, len);
    }
    std::string read(int64_t off, size_t len) {
        std::string s(len, '\0');
        const int64_t n = read(off, s.data(), len);
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    }
    int64_t write(int64_t off, const std::string &s) {
        return drv->bdrv_pwrite(dev.get(), dev->handle, off, s.data(), s.size());
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, size);
    }
    int64_t set_size(int64_t size) { return ioctl(BLOCK_SET_SIZE, &size, sizeof(size)); }
    int64_t seek(int64_t off) { return ioctl(BLOCK_SET_OFFSET, &off, sizeof(off)); }
    const char *error() const { return errp_get_str(&dev->err); }

    std::unique_ptr<bd_dev, record_free> dev;
    const bd_drv *drv;        // the driver (the device holds a copy whose reads are counted)
    uint32_t flags_seen = 0;  // the open flags as the driver stored them back
};

// The same for one driver chosen at compile time; the path form expects the open to succeed.
template <const bd_drv *(*Init)()>
struct SlotDev : DriverDev {
    SlotDev() : DriverDev(Init()) {}
    SlotDev(const std::string &path, uint32_t flags) : DriverDev(Init()) {
        EXPECT_TRUE(open(path, flags)) << path;
    }
};

}  // namespace jt_test
