// A block device opened straight through one driver's slots, filled in as the block-device
// layer fills it, with a count of the driver reads it made. Header only: the test programs
// of the platform link no block library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "libblock/block.h"

namespace jt_test {

class SlotDev {
  public:
    // Opens path through drv; ok() tells whether the driver took it (its error in err()).
    SlotDev(const bd_drv *drv, const std::string &path, int32_t sector_size = 512,
            uint32_t flags = 1)
        : rec_(std::make_unique<record>()) {
        rec_->real = drv;
        rec_->counting = *drv;
        rec_->counting.bdrv_pread = counted_pread;
        bd_dev &d = rec_->dev;
        d.drv = &rec_->counting;
        d.sector_size = sector_size;
        bd_open_args args{};
        args.flags = flags;
        args.dev = &d;
        args.path = path.c_str();
        d.handle = drv->bdrv_open(path.c_str(), &args);
    }
    ~SlotDev() {
        if (rec_->dev.handle) rec_->real->bdrv_close(rec_->dev.handle);
    }
    SlotDev(const SlotDev &) = delete;
    SlotDev &operator=(const SlotDev &) = delete;

    bool ok() const { return rec_->dev.handle != nullptr; }
    bd_dev *dev() { return &rec_->dev; }
    const pl_error &err() const { return rec_->dev.err; }
    // Driver reads made since the open (or the last reset).
    int64_t reads() const { return rec_->reads; }
    void reset_reads() { rec_->reads = 0; }

    int64_t read(int64_t off, void *buf, size_t len) {
        return rec_->counting.bdrv_pread(&rec_->dev, rec_->dev.handle, off, buf, len);
    }
    std::string read(int64_t off, size_t len) {
        std::string s(len, '\0');
        const int64_t n = read(off, s.data(), len);
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    }
    int64_t write(int64_t off, const std::string &s) {
        return rec_->real->bdrv_pwrite(&rec_->dev, rec_->dev.handle, off, s.data(), s.size());
    }
    int64_t ioctl(int code, void *arg = nullptr, size_t size = 0) {
        return rec_->real->bdrv_ioctl(&rec_->dev, rec_->dev.handle, code, arg, size);
    }

  private:
    // The device comes first, so a driver slot handed the device finds the record.
    struct record {
        bd_dev dev{};
        int64_t reads = 0;
        const bd_drv *real = nullptr;
        bd_drv counting{};
    };
    static_assert(std::is_standard_layout_v<record>);

    static int64_t counted_pread(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
        auto *r = reinterpret_cast<record *>(dev);
        ++r->reads;
        return r->real->bdrv_pread(dev, handle, off, buf, len);
    }

    std::unique_ptr<record> rec_;
};

}  // namespace jt_test
