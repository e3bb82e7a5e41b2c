// Fake function tables for the comm-plugin adapter: a built-in table and a disk plug-in's entry
// points, both over bytes in memory, recording what the adapter asked of them.
//
// The device is named "fake:<address of its FakeComm>" so that each test owns its own state.
// Header only: it stands on the block library, which not every test program links.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/plug_comm.h"
#include "libpal/comm/verrmsg.h"

namespace jt_test {

struct FakeComm {
    std::vector<uint8_t> data;  // the device's bytes; its size is the device's size
    int32_t sector_size = 512;
    int32_t dev_type = COMM_PLUGIN_TYPE_BDEV;  // what the dev_type function or is_fixed_size says
    bool fail_open = false;
    bool fail_io = false;      // pread, pwrite and sync fail
    bool overlong_io = false;  // pread and pwrite claim one byte more than asked
    int fail_errno = EIO;      // the plug-in's last_errno after a failure (0: none)
    int sync_result = 0;
    int close_result = 0;  // what a built-in close answers

    struct Call {
        int64_t offset;
        size_t len;
    };
    std::vector<Call> reads, writes;
    int syncs = 0;
    int closes = 0;
    pl_error *open_errp = nullptr;  // the record a built-in open was given

    std::string name() const {
        char text[64];
        std::snprintf(text, sizeof(text), "fake:%p", static_cast<const void *>(this));
        return text;
    }
    static FakeComm *of_name(const char *path) {
        void *p = nullptr;
        return std::sscanf(path, "fake:%p", &p) == 1 ? static_cast<FakeComm *>(p) : nullptr;
    }
    static FakeComm *of(void *inner) { return static_cast<FakeComm *>(inner); }

    int64_t pread(void *buf, size_t len, int64_t offset) {
        reads.push_back({offset, len});
        if (fail_io) return -1;
        const size_t n = static_cast<uint64_t>(offset) >= data.size()
                             ? 0
                             : std::min(len, data.size() - static_cast<size_t>(offset));
        if (n) std::memcpy(buf, data.data() + offset, n);
        return overlong_io ? static_cast<int64_t>(len) + 1 : static_cast<int64_t>(n);
    }
    int64_t pwrite(const void *buf, size_t len, int64_t offset) {
        writes.push_back({offset, len});
        if (fail_io) return -1;
        if (data.size() < static_cast<size_t>(offset) + len) data.resize(offset + len);
        std::memcpy(data.data() + offset, buf, len);
        return overlong_io ? static_cast<int64_t>(len) + 1 : static_cast<int64_t>(len);
    }
};

namespace fake_comm_detail {

// ---- Built-in table ----------------------------------------------------------------------------

inline void *b_open(const char *path, uint32_t, user_stop_hook *, pl_error *errp, const char *) {
    FakeComm *f = FakeComm::of_name(path);
    if (!f) return nullptr;
    f->open_errp = errp;
    if (f->fail_open) {
        ERRP_SET(errp, VERR_FILE_NOT_FOUND, "fake open refused");
        return nullptr;
    }
    return f;
}
inline int b_close(void *inner) {
    FakeComm *f = FakeComm::of(inner);
    ++f->closes;
    return f->close_result;
}
inline int64_t b_size(void *inner) {
    return static_cast<int64_t>(FakeComm::of(inner)->data.size());
}
inline int32_t b_sector_size(void *inner) {
    return FakeComm::of(inner)->sector_size;
}
inline int32_t b_dev_type(void *inner) {
    return FakeComm::of(inner)->dev_type;
}
inline int64_t b_pread(void *inner, void *buf, size_t len, int64_t offset) {
    FakeComm *f = FakeComm::of(inner);
    const int64_t n = f->pread(buf, len, offset);
    if (n < 0) ERRP_SET(f->open_errp, VERR_DISK_IO_ERROR, "fake read failed");
    return n;
}
inline int64_t b_pwrite(void *inner, const void *buf, size_t len, int64_t offset) {
    FakeComm *f = FakeComm::of(inner);
    const int64_t n = f->pwrite(buf, len, offset);
    if (n < 0) ERRP_SET(f->open_errp, VERR_DISK_FULL, "fake write failed");
    return n;
}
inline int b_sync(void *inner) {
    FakeComm *f = FakeComm::of(inner);
    ++f->syncs;
    if (f->sync_result < 0) ERRP_SET(f->open_errp, VERR_DISK_IO_ERROR, "fake sync failed");
    return f->sync_result;
}

// ---- Disk plug-in entry points -----------------------------------------------------------------

inline void *p_open(const char *path, uint32_t, char *err) {
    FakeComm *f = FakeComm::of_name(path);
    if (f && !f->fail_open) return f;
    // A careless plug-in: fills the whole buffer and leaves no terminator.
    std::memset(err, 'E', COMM_PLUGIN_ERR_SIZE);
    return nullptr;
}
inline void p_close(void *h) {
    ++FakeComm::of(h)->closes;
}
inline int p_last_errno(void *h) {
    return FakeComm::of(h)->fail_errno;
}
inline int64_t p_fsize(void *h) {
    return static_cast<int64_t>(FakeComm::of(h)->data.size());
}
inline int32_t p_sector_size(void *h) {
    return FakeComm::of(h)->sector_size;
}
inline int p_is_fixed_size(void *h) {
    return FakeComm::of(h)->dev_type == COMM_PLUGIN_TYPE_BDEV;
}
inline int64_t p_pread(void *h, void *buf, size_t len, int64_t offset) {
    return FakeComm::of(h)->pread(buf, len, offset);
}
inline int64_t p_pwrite(void *h, const void *buf, size_t len, int64_t offset) {
    return FakeComm::of(h)->pwrite(buf, len, offset);
}
inline int p_sync(void *h) {
    FakeComm *f = FakeComm::of(h);
    ++f->syncs;
    return f->sync_result;
}

}  // namespace fake_comm_detail

// A built-in descriptor over FakeComm devices; with_type adds the device-type function (else
// the device is fixed-size), with_sync the sync function.
inline comm_plugin fake_builtin(const bd_drv *drv, bool with_type, bool with_sync) {
    using namespace fake_comm_detail;
    return comm_plugin{
        .kind = COMM_PLUGIN_BUILTIN,
        .drv = drv,
        .open = b_open,
        .close = b_close,
        .size = b_size,
        .sector_size = b_sector_size,
        .dev_type = with_type ? b_dev_type : nullptr,
        .pread = b_pread,
        .pwrite = b_pwrite,
        .sync = with_sync ? b_sync : nullptr,
        .finish = nullptr,
        .zeros = nullptr,
    };
}

// A loaded plug-in's descriptor over FakeComm devices, named name.
inline comm_plugin_loaded fake_loaded(const char *name, bool with_sync) {
    using namespace fake_comm_detail;
    comm_plugin_loaded p{};
    p.kind = COMM_PLUGIN_LOADED;
    p.name = name;
    p.open = p_open;
    p.close = p_close;
    p.last_errno = p_last_errno;
    p.fsize = p_fsize;
    p.sector_size = p_sector_size;
    p.is_fixed_size = p_is_fixed_size;
    p.pread = p_pread;
    p.pwrite = p_pwrite;
    p.sync = with_sync ? p_sync : nullptr;
    return p;
}

// A driver record whose slots are the adapter's, for a descriptor of either kind.
inline bd_drv fake_comm_drv(const char *name, void *descriptor) {
    return comm_plugin_drv(100, descriptor, name, nullptr);
}

}  // namespace jt_test
