// Virtual-file driver 2: an anonymous temporary file of the system library.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "libpal/vfile/jtile_drv.h"

namespace {

void *tmp_open(void *, const char *, int) {
    // The path and flags are ignored; the standard tmpfile stream is opened for update and removed
    // when it is closed.
    return tmpfile();
}

int tmp_close(void *obj) {
    return fclose(static_cast<FILE *>(obj)) == 0 ? 0 : -1;
}

// The real size: the stream's buffered bytes are written out first.
int64_t tmp_size(void *obj) {
    auto *fp = static_cast<FILE *>(obj);
    struct stat st {};
    // If either the flush or fstat fails, the result is -1.
    if (fflush(fp) != 0 || fstat(fileno(fp), &st) != 0) return -1;
    return st.st_size;
}

int64_t tmp_seek(void *obj, int64_t offset, int whence) {
    auto *fp = static_cast<FILE *>(obj);
    // fseeko returns 0 on success, so the new position is read afterwards with ftello.
    if (fseeko(fp, offset, whence) != 0) return -1;
    return ftello(fp);
}

int64_t tmp_read(void *obj, void *buf, size_t len) {
    auto *fp = static_cast<FILE *>(obj);
    const size_t n = fread(buf, 1, len, fp);
    // A short count without an error is end of file. Only an empty read with the error flag set
    // gives -1, and the flag is cleared so later calls start fresh.
    if (n == 0 && ferror(fp)) {
        clearerr(fp);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t tmp_write(void *obj, const void *buf, size_t len) {
    auto *fp = static_cast<FILE *>(obj);
    const size_t n = fwrite(buf, 1, len, fp);
    // Only writing nothing from a nonempty buffer counts as a failure.
    if (n == 0 && len != 0) {
        clearerr(fp);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int tmp_flush(void *obj) {
    // Here the fsync slot only flushes the stream's buffer into the file; it does not sync the
    // file to disk.
    return fflush(static_cast<FILE *>(obj)) == 0 ? 0 : -1;
}

}  // namespace

const jtile_drv jtile_drv_tmp = {.mount = nullptr,
                                 .umount = nullptr,
                                 .open = tmp_open,
                                 .close = tmp_close,
                                 .size = tmp_size,
                                 .seek = tmp_seek,
                                 .read = tmp_read,
                                 .write = tmp_write,
                                 .fsync = tmp_flush,
                                 .udata = nullptr};
