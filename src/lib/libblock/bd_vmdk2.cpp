// The "vmdk2" block driver: takes local ".vmdk" names opened without reading and writes them
// through the VMDK writer behind a built-in comm-plugin table.
#include "libblock/bd_vmdk2.h"

#include "libblock/plug_comm.h"
#include "libpal/os/os_file_flag.h"
#include "libvmdk/libvmdk.h"

namespace {

vmdk_file *writer_of(void *inner) {
    return static_cast<vmdk_file *>(inner);
}

void *vmdk2_open(const char *path, uint32_t flags, user_stop_hook *, pl_error *errp, const char *) {
    return vmdk_open(path, flags, errp);
}

// Finishes an image that is not complete: its tables and header, or "kdmv" to resume.
int vmdk2_close(void *inner) {
    return vmdk_close(writer_of(inner));
}

int64_t vmdk2_size(void *inner) {
    return vmdk_size(writer_of(inner));
}

int32_t vmdk2_sector_size(void *) {
    return 512;
}

int32_t vmdk2_dev_type(void *inner) {
    return vmdk_dev_type(writer_of(inner));
}

// The writer reads nothing: VMDK input goes through another driver.
int64_t vmdk2_pread(void *, void *, size_t, int64_t) {
    return 0;
}

int64_t vmdk2_pwrite(void *inner, const void *buf, size_t len, int64_t offset) {
    return vmdk_pwrite(writer_of(inner), buf, len, offset);
}

int vmdk2_sync(void *inner) {
    return vmdk_sync(writer_of(inner));
}

// Zeros left out as absent grains.
int64_t vmdk2_zeros(void *inner, int64_t len, int64_t offset) {
    return vmdk_pwrite_zeros(writer_of(inner), len, offset);
}

// The copy ended: an image short of its size is said to be so, and stays resumable.
int vmdk2_finish(void *inner) {
    return vmdk_check_complete(writer_of(inner));
}

// Only opens without the read bit: a VMDK opened for reading goes to the image reader.
int bdrv_vmdk2_probe(const char *path, uint32_t flags, void *) {
    return (flags & OS_FILE_O_RDONLY) != 0 ? -1 : bd_probe_local_suffix(path, ".vmdk");
}

extern const bd_drv kVmdk2Drv;

comm_plugin kVmdk2Table = {
    .kind = COMM_PLUGIN_BUILTIN,
    .drv = &kVmdk2Drv,
    .open = vmdk2_open,
    .close = vmdk2_close,
    .size = vmdk2_size,
    .sector_size = vmdk2_sector_size,
    .dev_type = vmdk2_dev_type,
    .pread = vmdk2_pread,
    .pwrite = vmdk2_pwrite,
    .sync = vmdk2_sync,
    .finish = vmdk2_finish,
    .zeros = vmdk2_zeros,
};

// The slots that open, move data and answer control codes are the comm-plugin adapter's.
const bd_drv kVmdk2Drv = comm_plugin_drv(BD_DRV_VMDK2, &kVmdk2Table, "vmdk2", bdrv_vmdk2_probe);

}  // namespace

void bdrv_vmdk2_exit() {}

const bd_drv *bdrv_vmdk2_init() {
    return &kVmdk2Drv;
}
