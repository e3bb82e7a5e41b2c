// Virtual-file driver 4: a descriptor, the object being the descriptor plus one so that
// descriptor 0 is not a null object.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "libpal/os/os_retry.h"
#include "libpal/vfile/jtile_drv.h"

// Subtracting one turns the object back into the descriptor: pointer value 1 gives descriptor 0,
// value 4 gives descriptor 3.
int jtile_fd_of(void *obj) {
    return static_cast<int>(reinterpret_cast<intptr_t>(obj) - 1);
}

namespace {

int fd_close(void *obj) {
    // The result of close is folded to 0 or -1, and errno is left as close set it.
    return close(jtile_fd_of(obj)) == 0 ? 0 : -1;
}

int64_t fd_size(void *obj) {
    struct stat st {};
    return fstat(jtile_fd_of(obj), &st) == 0 ? st.st_size : -1;
}

int64_t fd_seek(void *obj, int64_t offset, int whence) {
    // The result of lseek is passed through unchanged: the new offset, or -1 with errno set, for
    // instance ESPIPE on a pipe.
    return lseek(jtile_fd_of(obj), offset, whence);
}

int64_t fd_read(void *obj, void *buf, size_t len) {
    // Only one read is made, so a short count is returned as it is and 0 means end of file.
    return os_retry_eintr([&] { return read(jtile_fd_of(obj), buf, len); });
}

int64_t fd_write(void *obj, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop resumes from where the last call
    // stopped until all len bytes are written.
    while (done < len) {
        const ssize_t n =
            os_retry_eintr([&] { return write(jtile_fd_of(obj), p + done, len - done); });
        // A failure or a zero-byte write after some progress reports the bytes already written, so
        // only a failure on the first attempt gives -1. For example, with len 100, a first write
        // of 60 and a second that fails, the result is 60.
        if (n <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Pipes and terminals cannot be synchronised; that is no loss of data.
int fd_fsync(void *obj) {
    // EINVAL and EROFS count as success; any other failure gives -1.
    if (fsync(jtile_fd_of(obj)) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return -1;
}

}  // namespace

const jtile_drv jtile_drv_fd = {.mount = nullptr,
                                .umount = nullptr,
                                .open = nullptr,
                                .close = fd_close,
                                .size = fd_size,
                                .seek = fd_seek,
                                .read = fd_read,
                                .write = fd_write,
                                .fsync = fd_fsync,
                                .udata = nullptr};
