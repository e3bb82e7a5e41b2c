// The "mem" block driver over the platform's sparse memory disk, and the size rule and control
// answers both memory disks share.
#include "libblock/bd_mem.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_mem.h"
#include "libpal/string/str_url.h"

namespace {

std::atomic<bd_mem_avail_fn> g_avail_fn{nullptr};

// One open "umem_disk": the data lives and dies with the handle.
struct mem_handle {
    mem_disk *disk;
};

mem_disk *disk_of(void *handle) {
    return static_cast<mem_handle *>(handle)->disk;
}

int bdrv_mem_probe(const char *path, uint32_t, void *) {
    return bd_mem_is_dev_host(path, "umem_disk") ? 0 : -1;
}

void *bdrv_mem_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    int64_t size = bd_mem_size_value(path);
    if (bd_mem_is_percent(size)) size = bd_mem_percent(size, bd_mem_avail());
    if (size <= 0) {
        PL_LOG(LOG2_ERR, "bd", "failed to get mem disk size");
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "failed to get mem disk size");
        return nullptr;
    }
    auto *h = static_cast<mem_handle *>(os_malloc0(sizeof(mem_handle)));
    if (h) h->disk = mem_disk_alloc(size);
    if (!h || !h->disk) {
        os_free(h);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    dev->size = size;
    return h;
}

int bdrv_mem_close(void *handle) {
    if (!handle) return 0;
    mem_disk_free(disk_of(handle));
    os_free(handle);
    return 0;
}

// Offsets come from the layer already made absolute; a negative one is a caller's error.
bool bad_offset(bd_dev *dev, int64_t offset) {
    if (offset >= 0) return false;
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld error: invalid offset",
             static_cast<long long>(offset));
    return true;
}

int64_t bdrv_mem_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    mem_disk *disk = disk_of(handle);
    if (bad_offset(dev, offset)) return -1;
    if (offset >= disk->size || len == 0) return 0;
    return mem_disk_pread(disk, buf, len, offset);
}

// A write cut at the disk's end, or one a page cannot be had for, finds the disk full: the
// error record says so (VERR_DISK_FULL) beside the short count or the failure.
int64_t bdrv_mem_write(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len) {
    mem_disk *disk = disk_of(handle);
    if (bad_offset(dev, offset)) return -1;
    if (len == 0) return 0;
    if (offset >= disk->size || len > static_cast<uint64_t>(disk->size - offset))
        ERRP_SET(&dev->err, VERR_DISK_FULL, "the memory disk ends at %lld bytes",
                 static_cast<long long>(disk->size));
    if (offset >= disk->size) return 0;
    const int64_t n = mem_disk_pwrite(disk, buf, len, offset);
    if (n < 0)
        ERRP_SET(&dev->err, VERR_DISK_FULL,
                 "no memory left for the memory disk's page at offset %lld",
                 static_cast<long long>(offset));
    return n < 0 ? n : std::min<int64_t>(n, disk->size - offset);
}

int64_t bdrv_mem_size(bd_dev *, void *handle) {
    return disk_of(handle)->size;
}

int64_t bdrv_mem_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
    return bd_typed_drv_ioctl(dev, code, arg, size, "mem");
}

constexpr bd_drv kMemDrv = {
    .type = BD_DRV_MEM,
    .user = nullptr,
    .name = "mem",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_pread = bdrv_mem_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bdrv_mem_write,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
};

}  // namespace

void bd_mem_set_avail_fn(bd_mem_avail_fn fn) {
    g_avail_fn.store(fn);
}

uint64_t bd_mem_avail() {
    const bd_mem_avail_fn fn = g_avail_fn.load();
    return fn ? fn() : os_mem_get_avail();
}

bool bd_mem_is_dev_host(const char *path, const char *host) {
    char name[STR_URL_PART_SIZE];
    return path && url_get_proto_type(path) == URL_PROTO_DEV &&
           url_get_host(path, name, sizeof(name)) == 0 && std::strcmp(name, host) == 0;
}

int64_t bd_mem_size_value(const char *path) {
    // Without a '?' the whole name would be read as query items.
    if (!path || !std::strchr(path, '?')) return 0;
    const uint64_t v = url_get_query_size(path, "size", 0);
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
}

int64_t bd_mem_percent(int64_t percent, uint64_t avail) {
    if (percent <= 0) return 0;
    const unsigned __int128 share = static_cast<unsigned __int128>(avail) * percent / 100;
    return static_cast<int64_t>(std::min<unsigned __int128>(share, INT64_MAX));
}

void bdrv_mem_exit() {}

const bd_drv *bdrv_mem_init() {
    return &kMemDrv;
}
