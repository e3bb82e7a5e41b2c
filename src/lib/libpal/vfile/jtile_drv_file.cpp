// Virtual-file driver 0 over platform files, and the standard streams over the platform's
// standard handles.
#include <cerrno>
#include <cstdint>

#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/vfile/jtile_drv.h"

namespace {

// The object passed to every slot is the os_file that osf_open returned.
os_file *osf(void *obj) {
    return static_cast<os_file *>(obj);
}

void *osf_open(void *, const char *path, int flags) {
    // The virtual-file flags are handed to the platform open unchanged, only reinterpreted as
    // unsigned.
    return os_file_open(path, static_cast<uint32_t>(flags));
}

int osf_close(void *obj) {
    // The platform close reports success as nonzero, while this table wants 0, so nonzero maps to
    // 0 and zero maps to -1.
    return os_file_close(osf(obj)) != 0 ? 0 : -1;
}

// Slots a platform driver lacks are answered here, without the platform's assertion line.
int64_t osf_size(void *obj) {
    // Without a size slot the result is -1, and errno is not set here.
    return osf(obj)->ops->size != nullptr ? os_file_size(osf(obj)) : -1;
}

int64_t osf_seek(void *obj, int64_t offset, int whence) {
    // A handle without a seek slot behaves like a pipe and gets ESPIPE, the same error lseek
    // gives.
    if (osf(obj)->ops->seek == nullptr) {
        errno = ESPIPE;
        return -1;
    }
    return os_file_seek(osf(obj), offset, whence);
}

int64_t osf_read(void *obj, void *buf, size_t len) {
    // Without a read slot the handle counts as not open for reading.
    if (osf(obj)->ops->read == nullptr) {
        errno = EBADF;
        return -1;
    }
    return os_file_read(osf(obj), buf, len);
}

int64_t osf_write(void *obj, const void *buf, size_t len) {
    // Without a writ slot the handle counts as not open for writing.
    if (osf(obj)->ops->writ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return os_file_write(osf(obj), buf, len);
}

int osf_sync(void *obj) {
    // A handle without a sync slot has nothing to sync, so this counts as success.
    if (osf(obj)->ops->sync == nullptr) return 0;
    // Like close, os_file_fsync reports success as nonzero.
    return os_file_fsync(osf(obj)) != 0 ? 0 : -1;
}

// ---- The standard streams: each call looks its platform handle up ---------------------------

int64_t std_size(void *obj) {
    // When the stream has no handle, jtile_std_file has already set EBADF, so each of these
    // wrappers returns -1 with errno set.
    os_file *f = jtile_std_file(obj);
    return f != nullptr ? osf_size(f) : -1;
}

int64_t std_seek(void *obj, int64_t offset, int whence) {
    os_file *f = jtile_std_file(obj);
    return f != nullptr ? osf_seek(f, offset, whence) : -1;
}

int64_t std_read(void *obj, void *buf, size_t len) {
    os_file *f = jtile_std_file(obj);
    return f != nullptr ? osf_read(f, buf, len) : -1;
}

int64_t std_write(void *obj, const void *buf, size_t len) {
    os_file *f = jtile_std_file(obj);
    return f != nullptr ? osf_write(f, buf, len) : -1;
}

int std_sync(void *obj) {
    os_file *f = jtile_std_file(obj);
    return f != nullptr ? osf_sync(f) : -1;
}

}  // namespace

os_file *jtile_std_file(void *obj) {
    // The object is the stream's index plus one, as with descriptors: pointer value 1 looks up
    // stream 0.
    os_file *f = os_file_get_std(static_cast<int>(reinterpret_cast<intptr_t>(obj) - 1));
    if (f == nullptr) errno = EBADF;
    return f;
}

const jtile_drv jtile_drv_os_file = {.mount = nullptr,
                                     .umount = nullptr,
                                     .open = osf_open,
                                     .close = osf_close,
                                     .size = osf_size,
                                     .seek = osf_seek,
                                     .read = osf_read,
                                     .write = osf_write,
                                     .fsync = osf_sync,
                                     .udata = nullptr};

// open and close are null because the objects for the standard streams come from an index through
// jtile_std_file and are never opened or closed here.
const jtile_drv jtile_drv_std = {.mount = nullptr,
                                 .umount = nullptr,
                                 .open = nullptr,
                                 .close = nullptr,
                                 .size = std_size,
                                 .seek = std_seek,
                                 .read = std_read,
                                 .write = std_write,
                                 .fsync = std_sync,
                                 .udata = nullptr};
