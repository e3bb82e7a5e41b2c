// A device handle filled in as the block-device layer does, for tests that drive one block
// driver through its slots.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libblock/block.h"

namespace jt_test {

// Each instantiation drives the one driver returned by Init, called once per object as drv is
// initialised.
template <const bd_drv *(*Init)()>
struct SlotDev {
    std::unique_ptr<bd_dev> dev = std::make_unique<bd_dev>();
    const bd_drv *drv = Init();
    // The open arguments are passed by pointer, so a driver may rewrite flags. open copies the
    // value back here.
    uint32_t flags_seen = 0;  // the open flags as the driver stored them back

    SlotDev() = default;
    // A failed open is reported through EXPECT and does not stop the test, so the handle may stay
    // null.
    SlotDev(const std::string &path, uint32_t flags) { EXPECT_TRUE(open(path, flags)) << path; }
    ~SlotDev() {
        if (dev->handle) drv->bdrv_close(dev->handle);
    }
    SlotDev(const SlotDev &) = delete;
    SlotDev &operator=(const SlotDev &) = delete;

    bool open(const std::string &path, uint32_t flags) {
        dev->drv = drv;
        // Zero-initialised, so every argument apart from flags, dev and path is zero or null.
        bd_open_args args{};
        args.flags = flags;
        args.dev = dev.get();
        args.path = path.c_str();
        dev->handle = drv->bdrv_open(path.c_str(), &args);
        flags_seen = args.flags;
        return dev->handle != nullptr;
    }
    int close() {
        const int r = drv->bdrv_close(dev->handle);
        dev->handle = nullptr;
        return r;
    }
    int64_t read(int64_t off, void *buf, size_t len) {
        return drv->bdrv_pread(dev.get(), dev->handle, off, buf, len);
    }
    std::string read(int64_t off, size_t len) {
        std::string s(len, '\0');
        const int64_t n = read(off, s.data(), len);
        // A negative result gives an empty string, and a short read trims the string to the
        // returned count.
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    }
    int64_t write(int64_t off, const std::string &s) {
        return drv->bdrv_pwrite(dev.get(), dev->handle, off, s.data(), s.size());
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, size);
    }
    // Both helpers pass the address of their by-value parameter with sizeof(int64_t) as the
    // argument size.
    int64_t set_size(int64_t size) { return ioctl(BLOCK_SET_SIZE, &size, sizeof(size)); }
    int64_t seek(int64_t off) { return ioctl(BLOCK_SET_OFFSET, &off, sizeof(off)); }
    const char *error() const { return errp_get_str(&dev->err); }
};

}  // namespace jt_test
