// The "kmem" block driver: a device of a given size that stores nothing. It answers one read,
// the first sector, so that a device probe finds an empty disk; everything else fails.
#include "libblock/bd_kmem.h"

#include <cstring>

#include "libblock/bd_mem.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

// The device holds no data; the handle only marks it open.
struct kmem_handle {
    uint8_t unused;
};

int bdrv_kmem_probe(const char *path, uint32_t, void *) {
    return bd_mem_is_dev_host(path, "kmem_disk") ? 0 : -1;
}

void *kmem_fail(bd_dev *dev, int code, const char *text) {
    PL_LOG(LOG2_ERR, "bd", "%s", text);
    ERRP_SET(&dev->err, code, "%s", text);
    return nullptr;
}

void *bdrv_kmem_open(const char *path, bd_open_args *args) {
    bd_dev *dev = args->dev;
    int64_t size = bd_mem_size_value(path);
    if (size <= 0) return kmem_fail(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    const uint64_t avail = bd_mem_avail();
    if (avail == 0) return kmem_fail(dev, VERR_GENERAL_FAILURE, "failed to get phy memory size");
    if (bd_mem_is_percent(size)) {
        PL_LOG(LOG2_DBG, "bd", "memory Percentage mode");
        size = bd_mem_percent(size, avail);
        if (size <= 0) return kmem_fail(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    } else if (static_cast<uint64_t>(size) > avail) {
        PL_LOG(LOG2_ERR, "bd", "size=%lld avail=%lld size need <= avail",
               static_cast<long long>(size), static_cast<long long>(avail));
        ERRP_SET(&dev->err, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail",
                 static_cast<long long>(size), static_cast<long long>(avail));
        return nullptr;
    }
    auto *h = static_cast<kmem_handle *>(os_malloc0(sizeof(kmem_handle)));
    if (!h) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    dev->size = size;
    return h;
}

int bdrv_kmem_close(void *handle) {
    os_free(handle);
    return 0;
}

// Only the first sector can be read, and it reads as zeros: a caller never sees its own stale
// buffer passed off as the disk's data.
int64_t bdrv_kmem_read(bd_dev *dev, void *, int64_t offset, void *buf, size_t len) {
    if (offset != 0 || dev->sector_size <= 0 || len != static_cast<size_t>(dev->sector_size)) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                 "a kmem disk holds no data: only its first sector reads (as zeros)");
        return -1;
    }
    std::memset(buf, 0, len);
    return static_cast<int64_t>(len);
}

int64_t bdrv_kmem_write(bd_dev *dev, void *, int64_t, const void *, size_t) {
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "a kmem disk holds no data: it takes no writes");
    return -1;
}

int64_t bdrv_kmem_size(bd_dev *dev, void *) {
    return dev->size;
}

int64_t bdrv_kmem_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
    return bd_typed_drv_ioctl(dev, code, arg, size, "kmem");
}

constexpr bd_drv kKmemDrv = {
    .type = BD_DRV_KMEM,
    .user = nullptr,
    .name = "kmem",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_pread = bdrv_kmem_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bdrv_kmem_write,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bdrv_kmem_size,
    .bdrv_ioctl = bdrv_kmem_ioctl,
};

}  // namespace

void bdrv_kmem_exit() {}

const bd_drv *bdrv_kmem_init() {
    return &kKmemDrv;
}
