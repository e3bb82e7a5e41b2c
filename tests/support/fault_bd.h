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
//   stall_read=OFF                        a read whose range holds byte OFF waits until the
//                                         open's stop word is set, then fails with
//                                         VERR_CANCELLED_BY_USER (a transfer a stop aborted);
//                                         fault_bd_stalls counts the calls that began to wait
//   max_hits=N                            the listed failures fire only while fewer than N
//                                         faults were injected in the process (see
//                                         fault_bd_reset_hits): a fault that a retry gets past
//   short_read=OFF, short_write=OFF       a read or write whose range holds byte OFF (past its
//                                         start) stops there and returns the shorter count; the
//                                         failures above apply to what is left of the range, so
//                                         short_read=X&fail_read=X stops short at X and fails
//                                         the read that starts there (a failing disk behind a
//                                         buffered open); short_write=OFF:CODE also leaves
//                                         CODE in the error record, as the file driver gives
//                                         the reason of a short write (-301: a closed pipe)
//   dev_type=N                            the device reports type code N (5: a disk of fixed
//                                         size: writes stop at the size it had at open)
//   open_needs=MASK                       (decimal) the open fails (-38 VERR_ACCESS_DENIED) unless
//   its
//                                         flags hold every bit of MASK
//   finish=R                              BLOCK_FINISH answers R (below 0: an error record
//                                         with R as its code); fault_bd_finishes counts them
//   fail_close=1                          the close fails (-1) after closing the file
//   shrink=N                              after a fault was injected, the device's size is N
//                                         and reads end there (a file cut short, found by the
//                                         read that failed)
// A failing call returns -1 with the code and "injected fault at offset=%lld" in the device's
// error record. Offsets are the device's own (a volume window does not move them); reads and
// writes at the driver's current position (offset -1) are never failed.
//
// Header only: it stands on the block library, which not every test program links.
#pragma once

#include <algorithm>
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
#include "libblock/block_drv.h"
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
    int64_t max_hits;
    int64_t short_read;
    int64_t short_write;
    int32_t short_write_code;  // 0: the error record is left as it is
    int32_t dev_type;
    int64_t fixed_size;  // -1: the device grows
    int64_t finish;      // BLOCK_FINISH's answer; 1: the file driver's own
    bool fail_close;
    int64_t shrink;  // the size after a fault, -1 none
    bool faulted;    // a fault was injected on this device
    int64_t stall_read;  // -1 none
};

inline std::atomic<int64_t> g_hits{0};
inline std::atomic<int64_t> g_opens{0};
inline std::atomic<int64_t> g_finishes{0};
inline std::atomic<int64_t> g_syncs{0};
inline std::atomic<int64_t> g_stalls{0};
inline std::string g_last_path;  // the test's own thread reads it after the run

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
    if (h->max_hits >= 0 && g_hits.load() >= h->max_hits) return 0;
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

// The count a read or write of len bytes at offset gives when a short one is planned.
inline size_t short_len(int64_t at, int64_t offset, size_t len) {
    if (at > offset && at - offset < static_cast<int64_t>(len))
        return static_cast<size_t>(at - offset);
    return len;
}

inline void *open(const char *path, bd_open_args *args) {
    g_last_path = path;
    g_opens.fetch_add(1);
    const uint32_t needs = static_cast<uint32_t>(url_get_query_ll(path, "open_needs", 0));
    if ((args->flags & needs) != needs) {
        ERRP_SET(&args->dev->err, VERR_ACCESS_DENIED, "open flags 0x%x lack 0x%x", args->flags,
                 needs);
        return nullptr;
    }
    const char *inner = path + std::strlen(FAULT_BD_PREFIX);
    const int32_t dev_type = url_get_query_int(path, "dev_type", 0);
    // A disk keeps its bytes and its size whatever the open asks.
    if (dev_type == 5) args->flags &= ~static_cast<uint32_t>(OS_FILE_O_TRUNC);
    void *file = file_drv()->bdrv_open(inner, args);
    if (!file) return nullptr;
    auto *h = new handle{file,
                         parse_list(path, "fail_read"),
                         parse_list(path, "fail_write"),
                         url_get_query_int(path, "delay_ms", 0),
                         args->stop,
                         url_get_query_ll(path, "max_hits", -1),
                         url_get_query_ll(path, "short_read", -1),
                         -1,
                         0,
                         dev_type,
                         -1,
                         url_get_query_ll(path, "finish", 1),
                         url_get_query_int(path, "fail_close", 0) != 0,
                         url_get_query_ll(path, "shrink", -1),
                         false,
                         url_get_query_ll(path, "stall_read", -1)};
    if (h->dev_type == 5) h->fixed_size = args->dev->size;
    const auto short_write = parse_list(path, "short_write");
    if (!short_write.empty()) {
        char text[64];
        url_get_query_str(path, "short_write", "", text, sizeof(text));
        h->short_write = short_write.front().first;
        if (std::strchr(text, ':') != nullptr) h->short_write_code = short_write.front().second;
    }
    return h;
}

inline int close(void *h) {
    auto *fh = static_cast<handle *>(h);
    const int r = file_drv()->bdrv_close(fh->file);
    const bool fail = fh->fail_close;
    delete fh;
    return fail ? -1 : r;
}

// Waits for the stop word when the range holds byte at: -1 with the device's error then.
inline int64_t stall(bd_dev *dev, handle *h, int64_t at, int64_t offset, size_t len) {
    if (at < 0 || offset < 0 || at < offset || at - offset >= static_cast<int64_t>(len)) return 0;
    g_stalls.fetch_add(1);
    // Bounded, so that a test that never stops the run fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((h->stop == nullptr || h->stop->stop.load() == 0) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ERRP_SET(&dev->err, VERR_CANCELLED_BY_USER, "aborted at offset=%lld",
             static_cast<long long>(at));
    return -1;
}

inline int64_t pread(bd_dev *dev, void *h, int64_t offset, void *buf, size_t len) {
    auto *fh = static_cast<handle *>(h);
    if (stall(dev, fh, fh->stall_read, offset, len) != 0) return -1;
    len = short_len(fh->short_read, offset, len);
    if (fh->faulted && fh->shrink >= 0 && offset >= 0) {
        if (offset >= fh->shrink) return 0;
        len = std::min<size_t>(len, static_cast<size_t>(fh->shrink - offset));
    }
    if (inject(dev, fh, fh->fail_read, offset, len) != 0) {
        fh->faulted = true;
        return -1;
    }
    return file_drv()->bdrv_pread(dev, fh->file, offset, buf, len);
}

inline int64_t pwrite(bd_dev *dev, void *h, int64_t offset, const void *buf, size_t len) {
    auto *fh = static_cast<handle *>(h);
    const size_t asked = len;
    len = short_len(fh->short_write, offset, len);
    if (inject(dev, fh, fh->fail_write, offset, len) != 0) return -1;
    if (fh->fixed_size >= 0 && offset >= 0) {
        if (offset >= fh->fixed_size) {
            ERRP_SET(&dev->err, VERR_DISK_FULL, "write at %lld past the disk's end",
                     static_cast<long long>(offset));
            return -1;
        }
        len = std::min<size_t>(len, static_cast<size_t>(fh->fixed_size - offset));
    }
    const int64_t n = file_drv()->bdrv_pwrite(dev, fh->file, offset, buf, len);
    if (n >= 0 && len < asked && fh->short_write_code != 0)
        ERRP_SET(&dev->err, fh->short_write_code, nullptr);
    return n;
}

inline int64_t fsize(bd_dev *dev, void *h) {
    auto *fh = static_cast<handle *>(h);
    if (fh->faulted && fh->shrink >= 0) return fh->shrink;
    return file_drv()->bdrv_fsize(dev, fh->file);
}

inline int64_t ioctl(bd_dev *dev, void *h, int code, void *arg, size_t size) {
    auto *fh = static_cast<handle *>(h);
    if (code == BLOCK_FINISH) g_finishes.fetch_add(1);
    if (code == BLOCK_SYNC) g_syncs.fetch_add(1);
    if (code == BLOCK_FINISH && fh->finish != 1) {
        if (fh->finish < 0)
            ERRP_SET(&dev->err, static_cast<int32_t>(fh->finish), "injected finish answer");
        return fh->finish;
    }
    const int64_t r = file_drv()->bdrv_ioctl(dev, fh->file, code, arg, size);
    if (r >= 0 && code == BLOCK_GET_DRV_INFO && fh->dev_type != 0)
        static_cast<os_file_info *>(arg)->type = fh->dev_type;
    return r;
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

// The name that opens path through the driver with the query's faults.
inline std::string fault(const std::string &path, const std::string &query) {
    return FAULT_BD_PREFIX + path + (query.empty() ? "" : "?" + query);
}

// Faults injected since the last reset, over every device.
inline int64_t fault_bd_hits() {
    return fault_bd_detail::g_hits.load();
}
inline void fault_bd_reset_hits() {
    fault_bd_detail::g_hits.store(0);
    fault_bd_detail::g_opens.store(0);
    fault_bd_detail::g_finishes.store(0);
    fault_bd_detail::g_syncs.store(0);
    fault_bd_detail::g_stalls.store(0);
}
// Calls that began to wait at a stall_read= byte since the last reset.
inline int64_t fault_bd_stalls() {
    return fault_bd_detail::g_stalls.load();
}
// BLOCK_FINISH requests since the last reset.
inline int64_t fault_bd_finishes() {
    return fault_bd_detail::g_finishes.load();
}
// BLOCK_SYNC requests (conv=fsync's syncs) since the last reset.
inline int64_t fault_bd_syncs() {
    return fault_bd_detail::g_syncs.load();
}
// Opens since the last reset, and the name (with its query) the last one was given.
inline int64_t fault_bd_opens() {
    return fault_bd_detail::g_opens.load();
}
inline std::string fault_bd_last_path() {
    return fault_bd_detail::g_last_path;
}

}  // namespace jt_test
