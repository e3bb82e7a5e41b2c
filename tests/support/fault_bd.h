// A block driver for tests that injects device failures: "fault://<path>?<query>" opens the
// file at <path> through the file driver and fails the reads and writes that touch chosen
// byte offsets, optionally after a delay.
//
// Query keys (beside the layer's own):
//   fail_read=OFF[:CODE][,OFF[:CODE]...]  a read whose range holds absolute byte OFF fails
//                                         with CODE (default VERR_DEV_IO_ERROR, -250; media
//                                         errors are VERR_IO_CRC, -254)
//   fail_write=...                        the same for writes
//   delay_ms=N                            every read and write waits N ms first; a stop word
//                                         set in the open's stop hook ends the wait, and the
//                                         call then fails with VERR_CANCELLED_BY_USER (-70)
// A failing call returns -1 with the code and "injected fault at offset=%lld" in the device's
// error record. Offsets are the device's own (a volume window does not move them); reads and
// writes at the driver's current position (offset -1) are never failed.
//
// Header only: it stands on the block library, which not every test program links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libblock/bd_file.h"
#include "libblock/block.h"
#include "libpal/string/str_url.h"

namespace jt_test {

// The driver's type number: none of the system's, so the layer treats it as a plain local
// driver.
constexpr int32_t FAULT_BD_TYPE = 100;
constexpr const char *FAULT_BD_PREFIX = "fault://";

namespace fault_bd_detail {

struct handle {
    void *file;  // the file driver's handle
    std::vector<std::pair<int64_t, int32_t>> fail_read;
    std::vector<std::pair<int64_t, int32_t>> fail_write;
    int32_t delay_ms;
    user_stop_hook *stop;
};

inline std::atomic<int64_t> g_hits{0};

inline const bd_drv *file_drv() {
    return bdrv_file_init();
}

inline std::vector<std::pair<int64_t, int32_t>> parse_list(const char *path, const char *key) {
    std::vector<std::pair<int64_t, int32_t>> out;
    char text[4096];
    url_get_query_str(path, key, "", text, sizeof(text));
    std::string list(text);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        const size_t colon = item.find(':');
        const int64_t off = std::strtoll(item.c_str(), nullptr, 0);
        const int32_t code =
            colon == std::string::npos
                ? VERR_DEV_IO_ERROR
                : static_cast<int32_t>(std::strtol(item.c_str() + colon + 1, nullptr, 0));
        if (!item.empty()) out.emplace_back(off, code);
        pos = end + 1;
    }
    return out;
}

// -1 with the device's error filled when the call must fail.
inline int64_t inject(bd_dev *dev, handle *h, const std::vector<std::pair<int64_t, int32_t>> &plan,
                      int64_t offset, size_t len) {
    if (h->delay_ms > 0) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(h->delay_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (h->stop && h->stop->stop.load() != 0) {
                ERRP_SET(&dev->err, VERR_CANCELLED_BY_USER, nullptr);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (offset < 0) return 0;
    for (const auto &[at, code] : plan) {
        if (at >= offset && at - offset < static_cast<int64_t>(len)) {
            g_hits.fetch_add(1);
            ERRP_SET(&dev->err, code, "injected fault at offset=%lld", static_cast<long long>(at));
            return -1;
        }
    }
    return 0;
}

inline int probe(const char *path, uint32_t, void *) {
    return std::strncmp(path, FAULT_BD_PREFIX, std::strlen(FAULT_BD_PREFIX)) == 0 ? 0 : -1;
}

inline void *open(const char *path, bd_open_args *args) {
    const char *inner = path + std::strlen(FAULT_BD_PREFIX);
    void *file = file_drv()->bdrv_open(inner, args);
    if (!file) return nullptr;
    auto *h = new handle{file, parse_list(path, "fail_read"), parse_list(path, "fail_write"),
                         url_get_query_int(path, "delay_ms", 0), args->stop};
    return h;
}

inline int close(void *h) {
    auto *fh = static_cast<handle *>(h);
    const int r = file_drv()->bdrv_close(fh->file);
    delete fh;
    return r;
}

inline int64_t pread(bd_dev *dev, void *h, int64_t offset, void *buf, size_t len) {
    auto *fh = static_cast<handle *>(h);
    if (inject(dev, fh, fh->fail_read, offset, len) != 0) return -1;
    return file_drv()->bdrv_pread(dev, fh->file, offset, buf, len);
}

inline int64_t pwrite(bd_dev *dev, void *h, int64_t offset, const void *buf, size_t len) {
    auto *fh = static_cast<handle *>(h);
    if (inject(dev, fh, fh->fail_write, offset, len) != 0) return -1;
    return file_drv()->bdrv_pwrite(dev, fh->file, offset, buf, len);
}

inline int64_t fsize(bd_dev *dev, void *h) {
    return file_drv()->bdrv_fsize(dev, static_cast<handle *>(h)->file);
}

inline int64_t ioctl(bd_dev *dev, void *h, int code, void *arg, size_t size) {
    return file_drv()->bdrv_ioctl(dev, static_cast<handle *>(h)->file, code, arg, size);
}

inline constexpr bd_drv kRecord = {
    .type = FAULT_BD_TYPE,
    .user = nullptr,
    .name = "fault",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = probe,
    .bdrv_open = open,
    .bdrv_close = close,
    .bdrv_pread = pread,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = pwrite,
    .bdrv_writez = nullptr,
    .bdrv_fsize = fsize,
    .bdrv_ioctl = ioctl,
};

}  // namespace fault_bd_detail

// Prepares the block layer (bd_init) and registers the driver once: it stays registered until
// bd_exit and takes no name but "fault://...". True when the driver is in place.
inline bool fault_bd_install() {
    bd_init();
    if (bd_get_drv_type("fault:///x") == FAULT_BD_TYPE) return true;
    return bd_register_drv(&fault_bd_detail::kRecord) == 0;
}

// Faults injected since the last reset, over every device.
inline int64_t fault_bd_hits() {
    return fault_bd_detail::g_hits.load();
}
inline void fault_bd_reset_hits() {
    fault_bd_detail::g_hits.store(0);
}

}  // namespace jt_test
