// Platform file handles: path preparation, driver choice, forwarding to the driver slots,
// the sparse writer and the error of the last file call.
#include "libpal/os/os_file2.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kSparseChunk = 65536;
// The close of a sparse handle waits for all its data to reach the disk. Starting the
// write-out of each run of this many bytes written in order lets the disk work while the
// writer goes on, so that wait finds little left.
constexpr int64_t kWriteBehind = int64_t{8} << 20;

std::array<std::atomic<os_file_finder>, 4> g_finders{};

thread_local const os_file_open_watch *t_open_watch = nullptr;

// Built-in drivers in lookup order; the first is the fallback and never matched by name.
const os_file_ops *builtin_driver(size_t i) {
    switch (i) {
        case 0:
            return &g_os_local_file_ops;
        case 1:
            return &g_os_file_stdin_ops;
        case 2:
            return &g_os_file_stdout_ops;
        case 3:
            return &g_os_file_stderr_ops;
        case 4:
            return &g_os_file_null_ops;
        case 5:
            return &g_os_file_zero_ops;
        case 6:
            return &g_os_file_random_ops;
        default:
            return nullptr;
    }
}

// Errors of the handle layer keep errno across the clean-up that follows them.
struct errno_keeper {
    int e = errno;
    ~errno_keeper() { errno = e; }
};

void free_file(os_file *f) {
    errno_keeper keep;
    os_free(f->path);
    os_free(f);
}

using open_call = uintptr_t (*)(const os_file_ops *, const char *, void *);

// Opens path through ops; the handle keeps the first path_size bytes of path (a stream path
// with all its items). flags are the platform flags of the sparse decision.
os_file *open_with(const os_file_ops *ops, const char *path, size_t path_size, uint32_t flags,
                   open_call call, void *ctx) {
    auto *f = static_cast<os_file *>(os_malloc0(sizeof(os_file)));
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    uintptr_t h = call(ops, path, ctx);
    if (!h) {
        free_file(f);
        return nullptr;
    }
    f->ops = ops;
    f->handle = h;
    f->path = static_cast<char *>(os_memdup(path, path_size));
    if (!f->path) {
        if (ops->exit) ops->exit(h);
        errno = ENOMEM;
        free_file(f);
        return nullptr;
    }
    if ((flags & OS_FILE_O_SPARSE) && (flags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR)) &&
        os_file_ioctl(f, OS_FILE_SPARSE_SUPPORTED, nullptr, 0) == 1) {
        int64_t size = os_file_size(f);
        if (size < 0) {
            errno_keeper keep;
            if (ops->exit) ops->exit(h);
            free_file(f);
            return nullptr;
        }
        f->size = size;
        f->sparse = 1;
        f->punch = (flags & OS_FILE_O_TRUNC) ? 0 : 1;
    }
    if (const os_file_open_watch *w = t_open_watch; w != nullptr && ops == &g_os_local_file_ops) {
        errno_keeper keep;
        struct os_stat st {};
        if (os_file_get_stat(f, &st) == 1) w->fn(w->ctx, &st, f->path);
    }
    return f;
}

// Opens a prepared path through the driver it names.
os_file *open_prepared(const char *path, uint32_t flags, open_call call, void *ctx) {
    return open_with(os_file_find_ops(path), path, std::strlen(path) + 1, flags, call, ctx);
}

uintptr_t call_open(const os_file_ops *ops, const char *path, void *ctx) {
    uint32_t flags = *static_cast<uint32_t *>(ctx);
    PL_CHK_ASSERT_TXT(ops->open, "ctx->ops->open", 0);
    return ops->open(path, flags);
}

struct stream_args {
    const char *path, *kind, *name;
    uint32_t flags;
};
uintptr_t call_open_stream(const os_file_ops *ops, const char *, void *ctx) {
    auto *a = static_cast<stream_args *>(ctx);
    return ops->open_stream(a->path, a->kind, a->name, a->flags);
}

// A positioned write must end inside the signed 64-bit range: refused before any addition.
bool write_range_ok(int64_t offset, uint64_t len) {
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    if (len > static_cast<uint64_t>(INT64_MAX - offset)) {
        errno = EFBIG;
        return false;
    }
    return true;
}

uint64_t iov_length(const iovec *list, int count) {
    uint64_t total = 0;
    for (int i = 0; list && i < count; i++) {
        if (list[i].iov_len > UINT64_MAX - total) return UINT64_MAX;
        total += list[i].iov_len;
    }
    return total;
}

// After a sequential write on a sparse handle: the descriptor stands at the end of what it
// wrote, which the recorded end must cover, or a later zero write there would be skipped.
void note_sequential_end(os_file *file) {
    int64_t at = os_file_offset(file);
    if (at > file->size) file->size = at;
}

// Grows the file to end when it is shorter. A zero range beyond the end is left as a hole,
// but the file must reach the range's end now: a size the file system cannot hold fails
// here, at the write, and not later at the close. 0, or -1 with errno.
int grow_to(os_file *file, int64_t end) {
    int64_t now = os_file_size(file);
    if (now < 0) return -1;
    if (now >= end) return 0;
    return os_file_ftruncate(file, end) == 1 ? 0 : -1;
}

// Deallocates a zero range that lies below the recorded end, or writes the zeros there
// when the file system refuses to punch (or punching was not asked for).
int zero_existing(os_file *file, int punch, os_file_pwrit_fn pwrit, uintptr_t h,
                  const uint8_t *zeros, int64_t offset, int64_t len) {
    if (punch && os_file_punch_hole(file, const_cast<uint8_t *>(zeros), offset, len) == 1) return 0;
    int64_t r = pwrit(h, zeros, static_cast<size_t>(len), offset);
    return r == len ? 0 : -1;
}

// After a write of len bytes at offset on a sparse handle: starts the write-out of the run
// written in order once it is long enough. A write elsewhere starts a new run; what the old
// one held is left to the close. Errors of the write-out surface at the close's fsync.
void write_behind(os_file *file, int64_t offset, int64_t len) {
    if (file->ops != &g_os_local_file_ops || len <= 0) return;
    if (offset != file->behind_end) file->behind_start = offset;
    file->behind_end = offset + len;
    if (file->behind_end - file->behind_start < kWriteBehind) return;
    sync_file_range(os_file_fileno(file), file->behind_start, file->behind_end - file->behind_start,
                    SYNC_FILE_RANGE_WRITE);
    file->behind_start = file->behind_end;
}

}  // namespace

// ---- Paths and drivers ---------------------------------------------------------------------

char *os_path_strip_file_url(char *path) {
    if (!path) return path;
    size_t skip = 0;
    if (std::strncmp(path, "file:\\\\", 7) == 0 || std::strncmp(path, "file://", 7) == 0) {
        skip = 7;
        if (std::strncmp(path + 7, "\\?\\", 3) == 0 || std::strncmp(path + 7, "/?/", 3) == 0)
            skip += 3;
    }
    if (skip) std::memmove(path, path + skip, std::strlen(path + skip) + 1);
    for (char *p = path; *p; p++)
        if (*p == '\\') *p = '/';
    return path;
}

int os_file_path_prepare(const char *path, int skip_normalize, char *out, size_t size) {
    if (!path || !out || size == 0) return -1;
    if (std::strlen(path) >= std::min(size, kPathMax)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    str_safecopy(out, size, path);
    if (!skip_normalize) path_normalize(out);
    os_path_strip_file_url(out);
    return 0;
}

int os_file_add_finder(os_file_finder finder) {
    for (auto &slot : g_finders) {
        os_file_finder expected = nullptr;
        if (slot.compare_exchange_strong(expected, finder)) return 0;
    }
    return -1;
}

const os_file_ops *os_file_find_ops(const char *path) {
    for (auto &slot : g_finders) {
        os_file_finder fn = slot.load();
        if (!fn) break;
        if (const os_file_ops *ops = fn(path)) return ops;
    }
    if (std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "\\dev\\", 5) == 0) {
        for (size_t i = 1; const os_file_ops *ops = builtin_driver(i); i++)
            if (std::strcmp(path + 5, ops->name) == 0) return ops;
    }
    return &g_os_local_file_ops;
}

// ---- Opening and closing -----------------------------------------------------------------

os_file *os_file_open(const char *path, uint32_t flags) {
    PL_CHK_ASSERT(path, nullptr);
    if (flags & OS_FILE_O_STREAM) {
        // {file path, stream kind, stream name}: a single item is a plain path.
        const char *items[3] = {};
        size_t total = 0;
        int n = str_split_zz(path, items, 3, &total);
        if (n <= 0) {
            verr_set_errno(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        if (n > 1) {
            // Extended attributes are the only kind of stream on this system.
            if (std::strcmp(items[1], "X") != 0) {
                verr_set_errno(VERR_NOT_SUPPORTED);
                return nullptr;
            }
            stream_args a{items[0], items[1], items[2] ? items[2] : "", flags & ~OS_FILE_O_STREAM};
            return open_with(&g_os_xattr_file_ops, path, total, a.flags, call_open_stream, &a);
        }
        path = items[0];
        flags &= ~OS_FILE_O_STREAM;
    }
    char prepared[kPathMax];
    if (os_file_path_prepare(path, (flags & OS_FILE_O_NO_NORMALIZE) != 0, prepared,
                             sizeof(prepared)) != 0)
        return nullptr;
    return open_prepared(prepared, flags, call_open, &flags);
}

namespace {
struct mode_args {
    uint32_t access, mode, disposition, extra;
};
uintptr_t call_open_mode(const os_file_ops *ops, const char *path, void *ctx) {
    auto *a = static_cast<mode_args *>(ctx);
    if (ops->open_mode) return ops->open_mode(path, a->access, a->mode, a->disposition, a->extra);
    PL_CHK_ASSERT_TXT(ops->open, "ctx->ops->open", 0);
    return ops->open(path, os_wflag2pf(a->access, a->disposition));
}
struct posix_args {
    uint32_t flags, mode;
};
uintptr_t call_open_posix(const os_file_ops *ops, const char *path, void *ctx) {
    auto *a = static_cast<posix_args *>(ctx);
    if (ops->open_posix) return ops->open_posix(path, os_oflag2os(a->flags), a->mode & 07777);
    PL_CHK_ASSERT_TXT(ops->open, "ctx->ops->open", 0);
    return ops->open(path, os_oflag2pf(a->flags));
}
}  // namespace

os_file *os_file_open_mode(const char *path, uint32_t access, uint32_t mode, uint32_t,
                           uint32_t disposition, uint32_t extra) {
    PL_CHK_ASSERT(path, nullptr);
    char prepared[kPathMax];
    if (os_file_path_prepare(path, 0, prepared, sizeof(prepared)) != 0) return nullptr;
    mode_args a{access, mode, disposition, extra};
    return open_prepared(prepared, os_wflag2pf(access, disposition), call_open_mode, &a);
}

int os_file_lock_writer(os_file *file, const char *shown, pl_error *errp) {
    const int fd = os_file_fileno(file);
    if (fd < 0 || file->ops != &g_os_local_file_ops) return 0;
    // An open-file-description lock: a process-wide one would let two handles of this process
    // write together, and would go with the close of any handle of the file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    const int e = errno;
    if (e != EAGAIN && e != EACCES) {
        PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "pal",
               "[%s] takes no lock, written without one: ", shown ? shown : "");
        errno = e;
        return 0;
    }
    ERRP_SET(errp, VERR_RESOURCE_BUSY, "%s is locked by another writer", shown ? shown : "");
    errno = e;
    return -1;
}

namespace {

// A second read handle onto what file has open, through its descriptor's own entry (the same
// file whatever became of its path): direct when asked or when file is. Devices only with
// devices_too. Standard input only where base takes where its reads start in what the new
// handle reads (where its descriptor stood when the run began; 0 for any other file).
os_file *reopen_for_read(os_file *file, bool direct, bool devices_too, int64_t *base) {
    const int fd = os_file_fileno(file);
    struct stat st {};
    const bool std_in = base != nullptr && file != nullptr && file->ops == &g_os_file_stdin_ops;
    if (fd < 0 || (file->ops != &g_os_local_file_ops && !std_in)) {
        errno = EINVAL;
        return nullptr;
    }
    if (fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !(devices_too && S_ISBLK(st.st_mode))) {
        errno = EINVAL;
        return nullptr;
    }
    int64_t start = 0;
    if (std_in) {
        // Positioned reads never move it: it stands where the run found it.
        start = lseek(fd, 0, SEEK_CUR);
        if (start < 0) return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return nullptr;
    char proc[64];
    str_sprintf_s2(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    uint32_t flags = OS_FILE_O_RDONLY | OS_FILE_O_NO_NORMALIZE;
    if (direct || (fl & O_DIRECT) != 0) flags |= OS_FILE_O_DIRECT;
    os_file *copy = os_file_open(proc, flags);
    if (copy == nullptr) return nullptr;
    struct stat st2 {};
    if (fstat(os_file_fileno(copy), &st2) != 0 || st2.st_dev != st.st_dev ||
        st2.st_ino != st.st_ino || st2.st_rdev != st.st_rdev) {
        os_file_close(copy);
        errno = ESTALE;
        return nullptr;
    }
    if (base != nullptr) *base = start;
    return copy;
}

}  // namespace

const os_file_open_watch *os_file_watch_opens(const os_file_open_watch *watch) {
    return std::exchange(t_open_watch, watch);
}

void os_file_watch_name(const char *path) {
    const os_file_open_watch *w = t_open_watch;
    if (w == nullptr || path == nullptr) return;
    errno_keeper keep;
    struct os_stat st {};
    if (os_stat(path, &st) == 0) w->fn(w->ctx, &st, path);
}

os_file *os_file_reopen_read(os_file *file) {
    return reopen_for_read(file, false, false, nullptr);
}

os_file *os_file_reopen_direct(os_file *file, int64_t *base) {
    return reopen_for_read(file, true, true, base);
}

os_file *os_file_open_posix(const char *path, uint32_t flags, uint32_t mode) {
    PL_CHK_ASSERT(path, nullptr);
    char prepared[kPathMax];
    if (os_file_path_prepare(path, (mode & OS_FILE_MODE_NO_NORMALIZE) != 0, prepared,
                             sizeof(prepared)) != 0)
        return nullptr;
    posix_args a{flags, mode};
    return open_prepared(prepared, os_oflag2pf(flags), call_open_posix, &a);
}

int os_file_close(os_file *file) {
    PL_CHK_ASSERT_TXT(file, "ctx", 0);
    PL_CHK_ASSERT_TXT(file->ops->exit, "ctx->ops->exit", 0);
    // The first failure decides the result and its errno; the descriptor is closed anyway.
    int failed_errno = 0;
    auto fail = [&failed_errno] {
        if (!failed_errno) failed_errno = errno ? errno : EIO;
    };
    if (file->sparse) {
        // Trailing zero ranges were never written; the recorded end makes them part of the
        // file. A file longer than the record (written around this handle) is kept.
        int64_t now = os_file_size(file);
        if (now < 0 || (now < file->size && os_file_ftruncate(file, file->size) != 1)) fail();
        if (os_file_fsync(file) != 1) fail();
    }
    int r = file->ops->exit(file->handle);
    if (r == 0) fail();
    int e = failed_errno ? failed_errno : errno;
    // A stream handle's path is the whole stream path: the mark removes the stream, not the
    // file that holds it.
    if (file->delete_on_close && file->path) {
        if (file->ops == &g_os_xattr_file_ops)
            os_remove2(file->path);
        else
            os_remove(file->path);
    }
    if (failed_errno) {
        errno = e;
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal",
               "close [%s] error: ", file->path ? file->path : "");
        r = 0;
    }
    os_free(file->path);
    os_free(file);
    errno = e;
    return r;
}

int os_file_get_info(const char *path, os_file_info *info) {
    os_file *f = os_file_open(path, OS_FILE_O_RDONLY);
    if (!f) return 0;
    int r = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
    os_file_close(f);
    return r;
}

// ---- I/O -------------------------------------------------------------------------------------

#define OS_FILE_SLOT(file, slot, ret)                                  \
    do {                                                               \
        PL_CHK_ASSERT_TXT(file, "ctx", ret);                           \
        PL_CHK_ASSERT_TXT((file)->ops->slot, "ctx->ops->" #slot, ret); \
    } while (0)

int64_t os_file_read(os_file *file, void *buf, size_t len) {
    OS_FILE_SLOT(file, read, -1);
    return file->ops->read(file->handle, buf, len);
}

int64_t os_file_write(os_file *file, const void *buf, size_t len) {
    OS_FILE_SLOT(file, writ, -1);
    int64_t r = file->ops->writ(file->handle, buf, len);
    if (r > 0 && file->sparse) note_sequential_end(file);
    return r;
}

int64_t os_file_pread(os_file *file, void *buf, size_t len, int64_t offset) {
    OS_FILE_SLOT(file, pread, -1);
    return file->ops->pread(file->handle, buf, len, offset);
}

int64_t os_file_pwrit(os_file *file, const void *buf, size_t len, int64_t offset) {
    OS_FILE_SLOT(file, pwrit, -1);
    if (offset == -1) {
        int64_t r = file->ops->pwrit(file->handle, buf, len, offset);
        if (r > 0 && file->sparse) note_sequential_end(file);
        return r;
    }
    // Other negative offsets are the driver's to judge, but never a sparse handle's end.
    if ((offset >= 0 || file->sparse) && !write_range_ok(offset, len)) return -1;
    if (!file->sparse) return file->ops->pwrit(file->handle, buf, len, offset);
    int64_t r =
        os_file_pwrit_sparse(file, file->punch, file->ops->pwrit, file->handle, buf, len, offset);
    if (r < 0) return -1;
    file->size = std::max(file->size, offset + r);
    write_behind(file, offset, r);
    return r;
}

int64_t os_file_readv(os_file *file, const iovec *list, int count) {
    OS_FILE_SLOT(file, readv, -1);
    return file->ops->readv(file->handle, list, count);
}

int64_t os_file_writv(os_file *file, const iovec *list, int count) {
    OS_FILE_SLOT(file, writv, -1);
    int64_t r = file->ops->writv(file->handle, list, count);
    if (r > 0 && file->sparse) note_sequential_end(file);
    return r;
}

int64_t os_file_preadv(os_file *file, const iovec *list, int count, int64_t offset) {
    OS_FILE_SLOT(file, preadv, -1);
    return file->ops->preadv(file->handle, list, count, offset);
}

int64_t os_file_pwritv(os_file *file, const iovec *list, int count, int64_t offset) {
    OS_FILE_SLOT(file, pwritv, -1);
    if (offset >= 0 && !write_range_ok(offset, iov_length(list, count))) return -1;
    int64_t r = file->ops->pwritv(file->handle, list, count, offset);
    if (r > 0 && file->sparse) {
        if (offset >= 0)
            file->size = std::max(file->size, offset + r);
        else
            note_sequential_end(file);
    }
    return r;
}

int os_file_fsync(os_file *file) {
    OS_FILE_SLOT(file, sync, 0);
    return file->ops->sync(file->handle);
}

int os_file_ftruncate(os_file *file, int64_t len) {
    OS_FILE_SLOT(file, truncate, 0);
    int r = file->ops->truncate(file->handle, len);
    // The recorded end follows a cut, or the close would grow the file back.
    if (r && file->sparse) file->size = len;
    return r;
}

int64_t os_file_seek(os_file *file, int64_t offset, int whence) {
    OS_FILE_SLOT(file, seek, -1);
    return file->ops->seek(file->handle, offset, whence);
}

int64_t os_file_offset(os_file *file) {
    OS_FILE_SLOT(file, offset, -1);
    return file->ops->offset(file->handle);
}

int64_t os_file_size(os_file *file) {
    OS_FILE_SLOT(file, size, -1);
    return file->ops->size(file->handle);
}

int os_file_ioctl(os_file *file, int code, void *arg, int64_t size) {
    if (!file) return 0;
    PL_CHK_ASSERT_TXT(file->ops->ioctl, "ctx->ops->ioctl", 0);
    int r = file->ops->ioctl(file->handle, code, arg, size);
    // Only a descriptor of the local driver names a device; other drivers' handles are not
    // descriptors at all.
    if (code == OS_FILE_GET_INFO && arg && file->ops == &g_os_local_file_ops) {
        auto *info = static_cast<os_file_info *>(arg);
        info->text[0] = '\0';
        os_dev_get_model(os_file_fileno(file), info->text, sizeof(info->text), file->path);
    }
    return r;
}

// ---- Accessors -------------------------------------------------------------------------------

int os_file_fileno(const os_file *file) {
    if (!file || !file->handle) return -1;
    return static_cast<int32_t>(file->handle - 1);
}

void os_file_set_stop(os_file *file, const std::atomic<uint32_t> *stop) {
    // Only these drivers hold a descriptor in their handle.
    if (file && (file->ops == &g_os_local_file_ops || file->ops == &g_os_file_stdin_ops ||
                 file->ops == &g_os_file_stdout_ops)) {
        os_stream_set_stop(os_file_fileno(file), stop);
    }
}

uintptr_t os_file_get_handle(const os_file *file) {
    return file ? file->handle : 0;
}

const char *os_file_get_path(const os_file *file) {
    return file ? file->path : nullptr;
}

int os_file_set_delete_on_close(os_file *file, int flag) {
    if (file) file->delete_on_close = flag ? 1 : 0;
    return 1;
}

// ---- Control-code entries ----------------------------------------------------------------------

int os_file_get_stat(os_file *file, struct os_stat *out) {
    return os_file_ioctl(file, OS_FILE_GET_STAT, out, sizeof(*out));
}

int os_file_set_times(os_file *file, const os_file_times *times) {
    return os_file_ioctl(file, OS_FILE_SET_TIMES, const_cast<os_file_times *>(times),
                         sizeof(*times));
}

int os_file_lock(os_file *file, int32_t kind, int64_t start, int64_t length) {
    os_file_lock_arg a{kind, start, length};
    return os_file_ioctl(file, OS_FILE_LOCK, &a, sizeof(a));
}

int os_file_read_write_timeout(os_file *file, int read, int32_t ms) {
    if (ms < 1000) {
        PL_LOG(LOG2_WARN, "pal", "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        PL_LOG(LOG2_WARN, "pal", "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(file, read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &ms, 4);
}

int os_file_read_timeout(os_file *file, int32_t ms) {
    return os_file_read_write_timeout(file, 1, ms);
}

int os_file_write_timeout(os_file *file, int32_t ms) {
    return os_file_read_write_timeout(file, 0, ms);
}

int os_file_set_mode(os_file *file, uint32_t mode) {
    return os_file_ioctl(file, OS_FILE_SET_MODE,
                         reinterpret_cast<void *>(static_cast<uintptr_t>(mode)), 0);
}

int os_file_set_owner(os_file *file, uint32_t uid, uint32_t gid) {
    os_file_owner o{uid, gid};
    return os_file_ioctl(file, OS_FILE_SET_OWNER, &o, sizeof(o));
}

int os_file_get_sparse_ranges(os_file *file, void *ranges) {
    return os_file_ioctl(file, OS_FILE_GET_SPARSE_RANGES, ranges, 0);
}

int os_file_is_sparse_supported(os_file *file) {
    return os_file_ioctl(file, OS_FILE_SPARSE_SUPPORTED, nullptr, 0);
}

int os_file_punch_hole(os_file *file, void *buf, int64_t offset, int64_t length) {
    os_file_punch p{buf, offset, length};
    return os_file_ioctl(file, OS_FILE_PUNCH_HOLE, &p, sizeof(p));
}

// ---- Sparse writer and errors ----------------------------------------------------------------

int64_t os_file_pwrit_sparse(os_file *file, int punch, os_file_pwrit_fn pwrit, uintptr_t h,
                             const void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(file && pwrit && buf, "file && pwrit && buf", -1);
    if (!write_range_ok(offset, len)) return -1;
    const auto *p = static_cast<const uint8_t *>(buf);
    int64_t result = 0;
    size_t data_start = 0, data_len = 0;
    size_t zero_start = 0, zero_len = 0;

    auto flush_data = [&]() -> bool {
        if (!data_len) return true;
        int64_t r = pwrit(h, p + data_start, data_len, offset + static_cast<int64_t>(data_start));
        if (r < 0) return false;
        result += r;
        bool whole = static_cast<size_t>(r) == data_len;
        data_len = 0;
        return whole;
    };
    auto flush_zero = [&]() -> bool {
        if (!zero_len) return true;
        // Only the part below the recorded end can hold old bytes; beyond it a hole reads
        // as zeros once the file reaches its final length.
        int64_t start = offset + static_cast<int64_t>(zero_start);
        int64_t end = std::min(start + static_cast<int64_t>(zero_len), file->size);
        if (end > start &&
            zero_existing(file, punch, pwrit, h, p + zero_start, start, end - start) != 0)
            return false;
        result += static_cast<int64_t>(zero_len);
        zero_len = 0;
        return true;
    };

    for (size_t pos = 0; pos < len; pos += kSparseChunk) {
        size_t n = std::min(kSparseChunk, len - pos);
        if (mem_is_all_chr(p + pos, 0, n)) {
            if (!flush_data()) return result ? result : -1;
            if (!zero_len) zero_start = pos;
            zero_len += n;
        } else {
            if (!flush_zero()) return -1;
            if (!data_len) data_start = pos;
            data_len += n;
        }
    }
    // A zero tail past the recorded end is not written: the file is grown over it instead.
    const int64_t end = offset + static_cast<int64_t>(len);
    const int64_t tail = end > file->size ? static_cast<int64_t>(zero_len) : 0;
    if (!flush_zero()) return -1;
    if (!flush_data()) return result ? result : -1;
    if (tail && grow_to(file, end) != 0) return result > tail ? result - tail : -1;
    return result;
}

void os_file_last_vperror(os_file *, pl_error *errp) {
    int e = errno;
    errp_set(errp, "src/lib/libpal/os/os_file2", __LINE__, "os_file_last_vperror", os_verr_get(e),
             "%s", os_errno_str(e));
    errno = e;
}

int32_t os_file_last_verr(os_file *) {
    return os_verr_get(errno);
}

int os_eno_2_err_class(int kind, int number) {
    if (number == 0) return OS_FILE_ERR_NONE;
    if (kind == 1) {
        if (number == 23 || number == 1117) return OS_FILE_ERR_MEDIA;
        if (number == 2 || number == 55) return OS_FILE_ERR_GONE;
        return OS_FILE_ERR_OTHER;
    }
    if (number == EIO) return OS_FILE_ERR_MEDIA;
    if (number == ENXIO) return OS_FILE_ERR_GONE;
    return OS_FILE_ERR_OTHER;
}
