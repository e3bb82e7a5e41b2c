// Files in memory for the harnesses whose parser opens a path through the platform file layer:
// paths under FUZZ_MEM_DIR go to a driver over byte vectors, so that a run costs no system
// call per input and no disk synchronisation.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"

// Below "/dev/null", which is no directory, no file system object can exist: a call that
// bypasses the driver (a stat, a mkdir of the parent) fails and leaves nothing behind.
inline constexpr const char *FUZZ_MEM_DIR = "/dev/null/jt_fuzz_mem/";

namespace fuzz_mem {

using bytes = std::vector<uint8_t>;

inline std::map<std::string, std::shared_ptr<bytes>> &files() {
    static std::map<std::string, std::shared_ptr<bytes>> all;
    return all;
}

// Hostile sizes may ask for offsets far beyond what a fuzzing run can hold.
inline constexpr uint64_t max_size = 256u << 20;

struct handle {
    std::shared_ptr<bytes> data;
    int64_t pos = 0;
    bool append = false;
    bool readable = false;
    bool writable = false;
};

inline handle *of(uintptr_t h) {
    return reinterpret_cast<handle *>(h);
}

inline uintptr_t open(const char *path, uint32_t flags) {
    auto &all = files();
    auto it = all.find(path);
    if (it == all.end()) {
        if ((flags & OS_FILE_O_CREAT) == 0) {
            errno = ENOENT;
            return 0;
        }
        it = all.emplace(path, std::make_shared<bytes>()).first;
    }
    const uint32_t access = flags & OS_FILE_O_ACCESS;
    auto h =
        std::make_unique<handle>(handle{it->second, 0, (flags & OS_FILE_O_APPEND) != 0,
                                        access != OS_FILE_O_WRONLY, access != OS_FILE_O_RDONLY});
    if ((flags & OS_FILE_O_TRUNC) != 0 && h->writable) h->data->clear();
    return reinterpret_cast<uintptr_t>(h.release());
}

inline int exit(uintptr_t h) {
    std::unique_ptr<handle> owned(of(h));
    return 1;
}

inline int64_t pread(uintptr_t h, void *buf, size_t len, int64_t offset) {
    handle *f = of(h);
    if (!f->readable) {
        errno = EBADF;
        return -1;
    }
    const bool at_pos = offset == -1;
    if (at_pos) offset = f->pos;
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto size = static_cast<int64_t>(f->data->size());
    const int64_t n =
        offset >= size ? 0 : std::min<int64_t>(static_cast<int64_t>(len), size - offset);
    if (n > 0) memcpy(buf, f->data->data() + offset, static_cast<size_t>(n));
    if (at_pos) f->pos += n;
    return n;
}

inline int64_t pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset) {
    handle *f = of(h);
    if (!f->writable) {
        errno = EBADF;
        return -1;
    }
    const bool at_pos = offset == -1;
    if (at_pos) offset = f->append ? static_cast<int64_t>(f->data->size()) : f->pos;
    if (offset < 0 || static_cast<uint64_t>(offset) + len > max_size) {
        errno = offset < 0 ? EINVAL : ENOSPC;
        return -1;
    }
    const auto end = static_cast<size_t>(offset) + len;
    if (f->data->size() < end) f->data->resize(end);
    if (len > 0) memcpy(f->data->data() + offset, buf, len);
    if (at_pos) f->pos = static_cast<int64_t>(end);
    return static_cast<int64_t>(len);
}

inline int64_t read(uintptr_t h, void *buf, size_t len) {
    return pread(h, buf, len, -1);
}

inline int64_t writ(uintptr_t h, const void *buf, size_t len) {
    return pwrit(h, buf, len, -1);
}

template <typename Fn>
int64_t vector_io(const iovec *list, int count, int64_t offset, Fn fn) {
    int64_t done = 0;
    for (int i = 0; i < count; i++) {
        const int64_t r = fn(list[i].iov_base, list[i].iov_len, offset < 0 ? -1 : offset + done);
        if (r < 0) return done > 0 ? done : -1;
        done += r;
        if (static_cast<size_t>(r) < list[i].iov_len) break;
    }
    return done;
}

inline int64_t preadv(uintptr_t h, const iovec *list, int count, int64_t offset) {
    return vector_io(list, count, offset,
                     [h](void *b, size_t n, int64_t o) { return pread(h, b, n, o); });
}

inline int64_t pwritv(uintptr_t h, const iovec *list, int count, int64_t offset) {
    return vector_io(list, count, offset,
                     [h](void *b, size_t n, int64_t o) { return pwrit(h, b, n, o); });
}

inline int64_t readv(uintptr_t h, const iovec *list, int count) {
    return preadv(h, list, count, -1);
}

inline int64_t writv(uintptr_t h, const iovec *list, int count) {
    return pwritv(h, list, count, -1);
}

inline int sync(uintptr_t) {
    return 1;
}

inline int truncate(uintptr_t h, int64_t len) {
    if (len < 0 || static_cast<uint64_t>(len) > max_size) {
        errno = len < 0 ? EINVAL : ENOSPC;
        return 0;
    }
    of(h)->data->resize(static_cast<size_t>(len));
    return 1;
}

inline int64_t size(uintptr_t h) {
    return static_cast<int64_t>(of(h)->data->size());
}

inline int64_t seek(uintptr_t h, int64_t offset, int whence) {
    handle *f = of(h);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : size(h);
    if (offset < -base) {
        errno = EINVAL;
        return -1;
    }
    f->pos = base + offset;
    return f->pos;
}

inline int64_t offset(uintptr_t h) {
    return of(h)->pos;
}

inline int ioctl(uintptr_t, int, void *, int64_t) {
    errno = ENOTSUP;
    return 0;
}

inline const os_file_ops &ops() {
    static const os_file_ops o = {.name = "fuzz_mem",
                                  .open = open,
                                  .open_mode = nullptr,
                                  .open_posix = nullptr,
                                  .open_stream = nullptr,
                                  .exit = exit,
                                  .read = read,
                                  .writ = writ,
                                  .pread = pread,
                                  .pwrit = pwrit,
                                  .readv = readv,
                                  .writv = writv,
                                  .preadv = preadv,
                                  .pwritv = pwritv,
                                  .sync = sync,
                                  .truncate = truncate,
                                  .seek = seek,
                                  .offset = offset,
                                  .size = size,
                                  .ioctl = ioctl};
    return o;
}

inline const os_file_ops *finder(const char *path) {
    return strncmp(path, FUZZ_MEM_DIR, strlen(FUZZ_MEM_DIR)) == 0 ? &ops() : nullptr;
}

}  // namespace fuzz_mem

// Replaces the memory file name (a name under FUZZ_MEM_DIR) with the input and returns its
// path. The first use installs the driver and silences the logger: hostile inputs log on most
// calls, which only slows the run down.
inline std::string fuzz_mem_put(const char *name, const uint8_t *data, size_t size) {
    static const bool installed = [] {
        if (os_file_add_finder(fuzz_mem::finder) != 0) abort();
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)installed;
    std::string path = std::string(FUZZ_MEM_DIR) + name;
    fuzz_mem::files()[path] = std::make_shared<fuzz_mem::bytes>(data, data + size);
    return path;
}

// Removes a memory file (a later open without create fails as for a missing file).
inline void fuzz_mem_drop(const std::string &path) {
    fuzz_mem::files().erase(path);
}

// The bytes of a memory file, or null when there is none.
inline const fuzz_mem::bytes *fuzz_mem_get(const std::string &path) {
    const auto it = fuzz_mem::files().find(path);
    return it == fuzz_mem::files().end() ? nullptr : it->second.get();
}
