// The "vdi" block driver: opens VDI images read-only through the VDI library and reads them
// at absolute offsets; writes are refused.
#include "libblock/bd_vdi.h"

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_url.h"
#include "libvdi/libvdi.h"

namespace {

constexpr size_t kPathSize = 8192;

vdi_file *image_of(void *handle) {
    return static_cast<vdi_file *>(handle);
}

// Takes only local names that end in ".vdi", in any letter case; it ignores the flags, so a write
// open can land here and is then refused by bdrv_vdi_open.
int bdrv_vdi_probe(const char *path, uint32_t, void *) {
    return bd_probe_local_suffix(path, ".vdi");
}

void *bdrv_vdi_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    // Write-only and read-write opens fail here, before the file is touched.
    if ((args->flags & OS_FILE_O_ACCESS) != OS_FILE_O_RDONLY) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED,
                 "VDI images are read, not written: name the output as another kind (.vmdk, "
                 ".E01, .jtz or a plain file)");
        return nullptr;
    }
    char file_path[kPathSize];
    // Turns the URL form into a local path; a path that does not fit in kPathSize bytes fails as
    // an invalid parameter.
    if (url_get_path(path, file_path, sizeof(file_path)) != 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    vdi_file *f = vdi_open(file_path, OS_FILE_O_RDONLY, &dev->err);
    if (f == nullptr) return nullptr;
    // The size is taken once, at open; bd_clip_to_size and bd_drv_stored_size both read it.
    dev->size = vdi_size(f);
    return f;
}

int bdrv_vdi_close(void *handle) {
    return vdi_close(image_of(handle));
}

int64_t bdrv_vdi_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    // A negative offset returns -1 and one at or past the end returns 0; otherwise len is cut to
    // the bytes left (size 1000, offset 900, len 512 reads 100).
    if (const int r = bd_clip_to_size(dev, offset, &len); r <= 0) return r;
    vdi_file *f = image_of(handle);
    if (vdi_seek(f, offset, 0) < 0) {
        ERRP_SET(&dev->err, VERR_SEEK, "offset=%lld", static_cast<long long>(offset));
        return -1;
    }
    const int64_t n = vdi_read(f, buf, len);
    return n < 0 ? -1 : n;
}

// Answers the pack type (0) and driver information tagged "vdi"; other codes are not supported.
int64_t bdrv_vdi_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
    return bd_typed_drv_ioctl(dev, code, arg, size, "vdi");
}

// With no packed read or write slots, bd_set_best_pack_mode never turns on packed transfer for
// this driver.
constexpr bd_drv kVdiDrv = {
    .type = BD_DRV_VDI,
    .user = nullptr,
    .name = "vdi",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_pread = bdrv_vdi_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = bd_drv_write_refused,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bd_drv_stored_size,
    .bdrv_ioctl = bdrv_vdi_ioctl,
};

}  // namespace

void bdrv_vdi_exit() {}

const bd_drv *bdrv_vdi_init() {
    return &kVdiDrv;
}
