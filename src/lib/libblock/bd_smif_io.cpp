// libbfio handles over local files for the libyal image driver: positioned reads, and zeros
// past the end of a file for libraries that read whole clusters.
#include "libblock/bd_smif_io.h"

#include "libblock/bd_smif_map.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_own.h"

static_assert(std::is_same_v<libbfio_handle_t, smif_obj> &&
              std::is_same_v<libbfio_pool_t, smif_obj>);

namespace {

// Beyond any offset a qcow cluster entry can hold (56 bits), far below what off64_t holds.
constexpr int64_t kSizeWithoutEnd = int64_t{1} << 62;
// Segment files a pool keeps open at once: an image split in 2 GiB pieces has hundreds.
constexpr int kPoolOpenMax = 64;

// The state behind one handle; libbfio seeks and then reads, so the offset is kept here and
// every read is one positioned read.
struct file_io {
    os_file *file;    // null while closed
    os_file *shared;  // the caller's open file the handle reads, or null: path is opened
    char *path;
    uint32_t flags;  // SMIF_IO_*
    bool judged;     // path is opened only while it leads to the file of status st
    bool follow;     // ... also through a link
    struct os_stat st;
    int64_t offset;
    int64_t size;   // the file's size when it was opened
    bool past_end;  // a read went past the file's end (told once)
};

file_io *io_of(intptr_t *p) {
    return reinterpret_cast<file_io *>(p);
}

file_io *io_new(const char *path, os_file *shared, uint32_t flags, const struct os_stat *judged,
                bool follow) {
    auto *io = static_cast<file_io *>(os_malloc0(sizeof(file_io)));
    if (!io) return nullptr;
    if (judged) {
        io->judged = true;
        io->follow = follow;
        io->st = *judged;
    }
    io->shared = shared;
    io->path = os_strdup(path);
    if (!io->path) {
        os_free(io);
        return nullptr;
    }
    io->flags = flags;
    return io;
}

int io_free(intptr_t **p, libbfio_error_t **) {
    if (!p || !*p) return 1;
    file_io *io = io_of(*p);
    if (io->file && io->file != io->shared) os_file_close(io->file);
    os_free(io->path);
    os_free(io);
    *p = nullptr;
    return 1;
}

// A clone names the same file and opens it on its own when libbfio asks (or reads the same
// open file).
int io_clone(intptr_t **dst, intptr_t *src, libbfio_error_t **) {
    if (!dst || !src) return -1;
    const file_io *from = io_of(src);
    file_io *io = io_new(from->path, from->shared, from->flags, from->judged ? &from->st : nullptr,
                         from->follow);
    if (!io) return -1;
    *dst = reinterpret_cast<intptr_t *>(io);
    return 1;
}

int io_open(intptr_t *p, int access, libbfio_error_t **) {
    file_io *io = io_of(p);
    if (!io || io->file || (access & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
    if (io->shared)
        io->file = io->shared;
    else if (io->judged)
        io->file = os_file_open_judged(io->path, io->st, io->follow);
    else
        io->file = os_file_open(io->path, OS_FILE_O_RDONLY);
    if (!io->file) return -1;
    io->size = os_file_size(io->file);
    if (io->size < 0) {
        if (io->file != io->shared) os_file_close(io->file);
        io->file = nullptr;
        return -1;
    }
    io->offset = 0;
    return 1;
}

int io_close(intptr_t *p, libbfio_error_t **) {
    file_io *io = io_of(p);
    if (!io || !io->file) return -1;
    if (io->file != io->shared) os_file_close(io->file);
    io->file = nullptr;
    return 0;
}

ssize_t io_read(intptr_t *p, uint8_t *buf, size_t len, libbfio_error_t **) {
    file_io *io = io_of(p);
    if (!io || !io->file || !buf || len > SSIZE_MAX) return -1;
    size_t got = 0;
    while (got < len) {
        const int64_t n =
            os_file_pread(io->file, buf + got, len - got, io->offset + static_cast<int64_t>(got));
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < len && (io->flags & SMIF_IO_ZEROS_PAST_END) != 0) {
        // Once, where a run shows it by default: the copy succeeds on bytes the file lacks.
        if (!io->past_end) smif_tell_past_end(io->path, io->size);
        io->past_end = true;
        std::memset(buf + got, 0, len - got);
        got = len;
    }
    io->offset += static_cast<int64_t>(got);
    return static_cast<ssize_t>(got);
}

ssize_t io_write(intptr_t *, const uint8_t *, size_t, libbfio_error_t **) {
    return -1;
}

off64_t io_seek(intptr_t *p, off64_t offset, int whence, libbfio_error_t **) {
    file_io *io = io_of(p);
    if (!io || !io->file) return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = io->offset;
    else if (whence == SEEK_END)
        base = (io->flags & SMIF_IO_ZEROS_PAST_END) != 0 ? kSizeWithoutEnd : io->size;
    else if (whence != SEEK_SET)
        return -1;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    io->offset = base + offset;
    return io->offset;
}

int io_exists(intptr_t *p, libbfio_error_t **) {
    file_io *io = io_of(p);
    return io && (io->shared || os_file_exists(io->path) == 1) ? 1 : 0;
}

int io_is_open(intptr_t *p, libbfio_error_t **) {
    file_io *io = io_of(p);
    return io && io->file ? 1 : 0;
}

int io_get_size(intptr_t *p, size64_t *size, libbfio_error_t **) {
    file_io *io = io_of(p);
    if (!io || !io->file || !size) return -1;
    *size = static_cast<size64_t>((io->flags & SMIF_IO_ZEROS_PAST_END) != 0 ? kSizeWithoutEnd
                                                                            : io->size);
    return 1;
}

}  // namespace

namespace {

// A libbfio handle over io (owned from here on, also when it fails). 0, or -1.
int make_handle(const smif_bfio *bfio, file_io *io, smif_obj **handle) {
    *handle = nullptr;
    if (!io) return -1;
    // Managed: libbfio frees the state with the handle, and clones it through io_clone.
    if (bfio->handle_initialize(handle, reinterpret_cast<intptr_t *>(io), io_free, io_clone,
                                io_open, io_close, io_read, io_write, io_seek, io_exists,
                                io_is_open, io_get_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED,
                                nullptr) != 1) {
        intptr_t *p = reinterpret_cast<intptr_t *>(io);
        io_free(&p, nullptr);
        *handle = nullptr;
        return -1;
    }
    return 0;
}

}  // namespace

int smif_io_handle_new(const smif_bfio *bfio, const char *path, os_file *file, uint32_t flags,
                       smif_obj **handle) {
    if (!bfio || !path || !handle) return -1;
    return make_handle(bfio, io_new(path, file, flags, nullptr, false), handle);
}

void smif_io_handle_free(const smif_bfio *bfio, smif_obj **handle) {
    if (bfio && handle && *handle) bfio->handle_free(handle, nullptr);
}

int smif_io_pool_new(const smif_bfio *bfio, bool bounded, smif_obj **pool) {
    if (!bfio || !pool) return -1;
    *pool = nullptr;
    return bfio->pool_initialize(pool, 0, bounded ? kPoolOpenMax : 0, nullptr) == 1 ? 0 : -1;
}

int smif_io_pool_append(const smif_bfio *bfio, smif_obj *pool, const char *path, os_file *file,
                        const struct os_stat *judged, bool follow) {
    smif_obj *h = nullptr;
    if (make_handle(bfio, io_new(path, file, 0, judged, follow), &h) != 0) return -1;
    int entry = 0;
    if (bfio->pool_append_handle(pool, &entry, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
        smif_io_handle_free(bfio, &h);
        return -1;
    }
    return 0;
}

void smif_io_pool_free(const smif_bfio *bfio, smif_obj **pool) {
    if (bfio && pool && *pool) bfio->pool_free(pool, nullptr);
}
