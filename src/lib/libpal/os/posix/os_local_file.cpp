// The local file driver "file": regular files, directories and block devices.
#include "libpal/os/posix/os_local_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/os/posix/os_service.h"

namespace {

int fd_of(uintptr_t h) {
    return static_cast<int>(h - 1);
}

// A set of descriptors asked on every read or write: descriptors below the bitmap's range
// cost one atomic load, the rare ones above it a lock.
class fd_marks {
  public:
    void mark(int fd, bool on) {
        if (fd < kBits) {
            uint64_t bit = uint64_t{1} << (fd % 64);
            if (on)
                bits_[fd / 64].fetch_or(bit, std::memory_order_relaxed);
            else
                bits_[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
            return;
        }
        std::lock_guard<std::mutex> lock(mtx_);
        if (on) {
            high_.insert(fd);
            any_high_.store(true);
        } else {
            high_.erase(fd);
        }
    }

    bool has(int fd) {
        if (fd < kBits) return (bits_[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1;
        if (!any_high_.load()) return false;
        std::lock_guard<std::mutex> lock(mtx_);
        return high_.count(fd) != 0;
    }

  private:
    static constexpr int kBits = 65536;
    std::atomic<uint64_t> bits_[kBits / 64]{};
    std::mutex mtx_;
    std::set<int> high_;
    std::atomic<bool> any_high_{false};
};

// Handles opened for appending. Linux writes a positioned write on an O_APPEND descriptor at
// the end, so such handles are opened without it and their sequential writes are sent to the
// end here.
fd_marks g_append;

// Descriptors that cannot seek (pipes, FIFOs, terminals) opened by name: they read forward
// like the standard input, counting what they read so far.
fd_marks g_stream;
std::mutex g_stream_mtx;
std::map<int, std::atomic<int64_t>> g_stream_pos;

void stream_open(int fd) {
    if (!os_fd_is_stream(fd)) return;
    os_stream_forget(fd);
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        g_stream_pos.try_emplace(fd, 0).first->second.store(0);
    }
    g_stream.mark(fd, true);
}

void stream_close(int fd) {
    if (!g_stream.has(fd)) return;
    os_stream_forget(fd);
    g_stream.mark(fd, false);
    std::lock_guard<std::mutex> lock(g_stream_mtx);
    g_stream_pos.erase(fd);
}

// The count of a stream descriptor; the entry lives until its handle is closed, and a handle
// is used by one thread at a time.
std::atomic<int64_t> &stream_pos(int fd) {
    std::lock_guard<std::mutex> lock(g_stream_mtx);
    return g_stream_pos[fd];
}

using aligned_buf = c_ptr<char, os_free_align>;

// Direct i/o moves whole sectors between sector-aligned offsets and memory; the system refuses
// any other transfer with EINVAL: one that ends inside a sector (a file's last bytes, the end
// of a window or of a range asked), one that starts inside one (an output sought off the grid),
// or one from or into memory off the grid (a slot of a packed request or reply). Such a
// transfer on a direct descriptor is served below instead of failing. 4096 bytes are whole
// sectors of every disk that takes direct i/o; the kernel still decides, and what it refuses
// again fails as before.
constexpr int64_t kUnit = 4096;
constexpr int64_t kMinSector = 512;
// The most one refused transfer moves through a buffer of its own; the caller goes on with
// the rest.
constexpr int64_t kMostBounced = int64_t{1} << 20;

// Guards the reads and the passing changes of a direct descriptor's status flags, so a thread
// never takes another's moment without direct i/o for the descriptor's own state.
std::mutex g_direct_mtx;

bool is_direct(int fd) {
    std::lock_guard<std::mutex> lock(g_direct_mtx);
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_DIRECT) != 0;
}

// Direct descriptors whose system has refused a transfer off the grid. The refusal holds for
// the file's whole life, so a later transfer off the grid is served at once rather than sent
// to be refused again: each refused direct write first has the system write back the cached
// bytes of its range and wait for them, a pause per piece (per record of an image).
fd_marks g_refusing;

// Whether a refusal is one to serve; a descriptor without direct i/o keeps its EINVAL.
bool direct_refusal(int fd) {
    if (g_refusing.has(fd)) return true;
    if (is_direct(fd)) {
        g_refusing.mark(fd, true);
        return true;
    }
    errno = EINVAL;
    return false;
}

// A transfer's offset, length and memory or-ed together: on the grid when all three are.
uint64_t grid_bits(const void *buf, size_t len, int64_t offset) {
    return reinterpret_cast<uintptr_t>(buf) | len | static_cast<uint64_t>(offset);
}

// Whether the system is known to refuse a direct transfer of these grid bits.
bool known_refusal(int fd, uint64_t bits) {
    return bits % kMinSector != 0 && g_refusing.has(fd);
}

constexpr int64_t kNotServed = -2;

// The whole units before an end off the grid, moved in place by move(length) when the start
// and the memory lie on the grid: its count, -1 with errno, or kNotServed when the transfer
// is not of that shape or the system refused this part too.
template <class Move>
int64_t units_in_place(const void *buf, size_t len, int64_t offset, Move move) {
    const int64_t end = offset + static_cast<int64_t>(len);
    const int64_t last = end / kUnit * kUnit;
    if (last <= offset || last == end || offset % kMinSector != 0 ||
        reinterpret_cast<uintptr_t>(buf) % kMinSector != 0)
        return kNotServed;
    const int64_t n = os_retry_eintr([&] { return move(static_cast<size_t>(last - offset)); });
    return n >= 0 || errno != EINVAL ? n : kNotServed;
}

aligned_buf bounce_of(int64_t size) {
    aligned_buf b(static_cast<char *>(os_malloc_align(static_cast<size_t>(size), kUnit)));
    if (!b) errno = ENOMEM;
    return b;
}

// A refused direct read: the whole units before its end in place when only the end is off
// the grid, anything else through a bounce buffer, keeping the bytes asked for. The count (it
// may be short: the caller reads on), or -1 with errno.
int64_t read_direct_refused(int fd, char *buf, size_t len, int64_t offset) {
    if (!direct_refusal(fd)) return -1;
    const int64_t done =
        units_in_place(buf, len, offset, [&](size_t n) { return ::pread(fd, buf, n, offset); });
    if (done != kNotServed) return done;
    const int64_t end = offset + static_cast<int64_t>(len);
    const int64_t first = offset / kUnit * kUnit;
    const int64_t span = std::min((end + kUnit - 1) / kUnit * kUnit - first, kMostBounced);
    aligned_buf bounce = bounce_of(span);
    if (!bounce) return -1;
    const int64_t n =
        os_retry_eintr([&] { return ::pread(fd, bounce.get(), static_cast<size_t>(span), first); });
    if (n < 0) return -1;
    const int64_t skip = offset - first;
    const int64_t take = std::min(n - skip, static_cast<int64_t>(len));
    if (take <= 0) return 0;
    std::memcpy(buf, bounce.get() + skip, static_cast<size_t>(take));
    return take;
}

// Writes a piece that starts or ends inside a sector with direct i/o turned off for that one
// write. Reading the rest of the sector and writing it back would race with other writers of
// the same sector and needs a readable descriptor (outputs are often write only), and a
// sector written past a file's end would have to be cut back; a write through the cache
// touches exactly the bytes asked for and the kernel keeps it coherent with the direct
// writes around it. The bytes stay cached like any buffered write's until the handle is
// synced. Turning the flag off and back on is one step under the lock.
int64_t write_without_direct(int fd, const char *buf, size_t len, int64_t offset) {
    std::lock_guard<std::mutex> lock(g_direct_mtx);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_DIRECT) < 0) return -1;
    const int64_t n = os_retry_eintr([&] { return ::pwrite(fd, buf, len, offset); });
    const int e = errno;
    // Should the flag not come back the descriptor writes through the cache: slower, the
    // bytes the same.
    (void)::fcntl(fd, F_SETFL, fl);
    errno = e;
    return n;
}

// A refused direct write: the whole units before an end off the grid in place; whole units
// from memory off the grid through a bounce buffer, still direct; a piece that starts or ends
// inside a unit without direct i/o. The count (it may be short: the caller writes on), or -1
// with errno.
int64_t write_direct_refused(int fd, const char *buf, size_t len, int64_t offset) {
    if (!direct_refusal(fd)) return -1;
    const int64_t done =
        units_in_place(buf, len, offset, [&](size_t n) { return ::pwrite(fd, buf, n, offset); });
    if (done != kNotServed) return done;
    const int64_t end = offset + static_cast<int64_t>(len);
    const int64_t last = end / kUnit * kUnit;
    if (offset % kUnit == 0 && last > offset) {
        const int64_t span = std::min(last - offset, kMostBounced);
        aligned_buf bounce = bounce_of(span);
        if (!bounce) return -1;
        std::memcpy(bounce.get(), buf, static_cast<size_t>(span));
        const int64_t n = os_retry_eintr(
            [&] { return ::pwrite(fd, bounce.get(), static_cast<size_t>(span), offset); });
        if (n >= 0 || errno != EINVAL) return n;
    }
    const int64_t piece = std::min(end, (offset / kUnit + 1) * kUnit) - offset;
    return write_without_direct(fd, buf, static_cast<size_t>(piece), offset);
}

// Moves len bytes in as many calls as it takes (offset -1: at the descriptor's position).
// A read stops early at the end; a write that takes nothing fails with ENOSPC. A failure
// after some bytes gives the bytes moved.
template <bool Write, class Byte>
int64_t transfer_full(int fd, Byte *p, size_t len, int64_t offset) {
    size_t done = 0;
    while (done < len) {
        const int64_t at = offset + static_cast<int64_t>(done);
        const bool known = offset >= 0 && known_refusal(fd, grid_bits(p + done, len - done, at));
        int64_t n = known ? -1 : os_retry_eintr([&] {
            if constexpr (Write)
                return offset < 0 ? ::write(fd, p + done, len - done)
                                  : ::pwrite(fd, p + done, len - done, at);
            else
                return offset < 0 ? ::read(fd, p + done, len - done)
                                  : ::pread(fd, p + done, len - done, at);
        });
        if (known || (n < 0 && errno == EINVAL && offset >= 0)) {
            if constexpr (Write)
                n = write_direct_refused(fd, p + done, len - done, at);
            else
                n = read_direct_refused(fd, p + done, len - done, at);
        }
        if (n < 0) return done ? static_cast<int64_t>(done) : -1;
        if (n == 0) {
            if constexpr (!Write) break;
            errno = ENOSPC;
            return done ? static_cast<int64_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Reads until len bytes, the end or an error; an error after some bytes gives the bytes.
int64_t read_full(int fd, void *buf, size_t len, int64_t offset) {
    return transfer_full<false>(fd, static_cast<char *>(buf), len, offset);
}

// Writes everything or fails; a failure after some bytes gives the bytes written.
int64_t write_full(int fd, const void *buf, size_t len, int64_t offset) {
    return transfer_full<true>(fd, static_cast<const char *>(buf), len, offset);
}

int64_t write_seq(int fd, const void *buf, size_t len) {
    if (g_append.has(fd)) {
        // Each write goes to the end as it is then; RWF_APPEND makes that one atomic step.
        iovec v{const_cast<void *>(buf), len};
        const ssize_t n = os_retry_eintr([&] { return ::pwritev2(fd, &v, 1, -1, RWF_APPEND); });
        if (n >= 0 && static_cast<size_t>(n) == len) return n;
        if (n < 0 && errno != EOPNOTSUPP && errno != EINVAL) return -1;
        size_t done = n > 0 ? static_cast<size_t>(n) : 0;
        if (::lseek(fd, 0, SEEK_END) < 0) return done ? static_cast<int64_t>(done) : -1;
        int64_t r = write_full(fd, static_cast<const char *>(buf) + done, len - done, -1);
        if (r < 0) return done ? static_cast<int64_t>(done) : -1;
        return static_cast<int64_t>(done) + r;
    }
    return write_full(fd, buf, len, -1);
}

size_t iov_total(const iovec *list, int count) {
    size_t t = 0;
    for (int i = 0; i < count; i++) t += list[i].iov_len;
    return t;
}

// One vector call; a short transfer is completed segment by segment, and so is a positioned
// one that direct i/o refused (a segment off the sector grid): the single transfers serve it.
int64_t vec_io(int fd, const iovec *list, int count, int64_t offset, bool write) {
    uint64_t bits = static_cast<uint64_t>(offset);
    for (int i = 0; i < count; i++) bits |= grid_bits(list[i].iov_base, list[i].iov_len, 0);
    const bool known = offset >= 0 && known_refusal(fd, bits);
    ssize_t n = known ? 0 : os_retry_eintr([&] {
        if (write)
            return offset < 0 ? ::writev(fd, list, count) : ::pwritev(fd, list, count, offset);
        return offset < 0 ? ::readv(fd, list, count) : ::preadv(fd, list, count, offset);
    });
    if (known || (n < 0 && errno == EINVAL && offset >= 0 && direct_refusal(fd)))
        n = 0;
    else if (n <= 0)
        return n;
    size_t total = iov_total(list, count);
    size_t done = static_cast<size_t>(n);
    if (done >= total) return n;
    size_t skip = done;
    for (int i = 0; i < count; i++) {
        size_t seg = list[i].iov_len;
        if (skip >= seg) {
            skip -= seg;
            continue;
        }
        const char *base = static_cast<const char *>(list[i].iov_base) + skip;
        size_t rest = seg - skip;
        skip = 0;
        int64_t off = offset < 0 ? -1 : offset + static_cast<int64_t>(done);
        int64_t r = write
                        ? (offset < 0 ? write_seq(fd, base, rest) : write_full(fd, base, rest, off))
                        : read_full(fd, const_cast<char *>(base), rest, off);
        if (r < 0) return done ? static_cast<int64_t>(done) : -1;
        done += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < rest) break;
    }
    return static_cast<int64_t>(done);
}

// A vector read from a stream descriptor, segment after segment, forward to offset first
// (-1: from where it stands).
int64_t stream_readv(int fd, const iovec *list, int count, int64_t offset) {
    std::atomic<int64_t> &pos = stream_pos(fd);
    int64_t done = 0;
    for (int i = 0; i < count; i++) {
        int64_t at = i == 0 ? offset : -1;
        int64_t r = os_stream_pread(fd, pos, list[i].iov_base, list[i].iov_len, at);
        if (r < 0) return done ? done : -1;
        done += r;
        if (static_cast<size_t>(r) < list[i].iov_len) break;
    }
    return done;
}

int sys_flags(uint32_t flags, bool *append) {
    int f;
    if (flags & OS_FILE_O_RDONLY)
        f = O_RDONLY;
    else if (flags & OS_FILE_O_WRONLY)
        f = O_WRONLY;
    else if (flags & OS_FILE_O_RDWR)
        f = O_RDWR;
    else
        f = O_RDONLY;
    if (flags & OS_FILE_O_CREAT) f |= O_CREAT;
    *append = (flags & OS_FILE_O_APPEND) != 0;
    if (flags & OS_FILE_O_TRUNC) f |= O_TRUNC;
    if (flags & OS_FILE_O_SYNC) f |= O_SYNC;
    if (flags & OS_FILE_O_DIRECT) f |= O_DIRECT;
    return f | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC;
}

int open_retry(const char *path, int f, mode_t mode) {
    return os_retry_eintr([&] { return ::open(path, f, mode); });
}

// Descriptors of anything but regular files and directories read and write blocking: with
// O_NONBLOCK a pipe or terminal would answer "no data yet" as an error or an empty read.
void make_blocking(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        return;
    int cur = ::fcntl(fd, F_GETFL);
    if (cur >= 0 && (cur & O_NONBLOCK)) ::fcntl(fd, F_SETFL, cur & ~O_NONBLOCK);
}

// A complete 4096-byte read at offset.
bool probe_read(int fd, char *buf, int64_t offset) {
    return read_full(fd, buf, 4096, offset) == 4096;
}

// The size of a device that reports none, by reading 4096-byte blocks (a whole number of
// them). 0 (unknown) when no end is found before 2^62 bytes: an endless device such as
// /dev/urandom is read as a stream, as a pipe is.
int64_t probe_size_by_read(int fd) {
    aligned_buf buf(static_cast<char *>(os_malloc_align(4096, 4096)));
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    int64_t c = 0;
    int64_t d = 4096;
    constexpr int64_t kLimit = int64_t{1} << 62;
    while (probe_read(fd, buf.get(), d)) {
        c = d;
        if (d >= kLimit) return 0;
        d *= 2;
    }
    while (c <= d) {
        int64_t m = (c + d) / 8192 * 4096;
        if (probe_read(fd, buf.get(), m)) {
            c = m + 4096;
        } else {
            if (m <= 4095) break;
            d = m - 4096;
        }
    }
    if (probe_read(fd, buf.get(), c)) c += 4096;
    return c;
}

int set_times_fd(int fd, const os_file_times *t) {
    timespec ts[2];
    ts[0].tv_sec = t->atime.sec;
    ts[0].tv_nsec = t->atime.sec ? t->atime.nsec : UTIME_OMIT;
    ts[1].tv_sec = t->mtime.sec;
    ts[1].tv_nsec = t->mtime.sec ? t->mtime.nsec : UTIME_OMIT;
    if (::futimens(fd, ts) == 0) return 1;
    // Older kernels: microseconds, with the kept time taken from the file.
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    timeval tv[2];
    tv[0].tv_sec = t->atime.sec ? t->atime.sec : st.st_atim.tv_sec;
    tv[0].tv_usec = (t->atime.sec ? t->atime.nsec : st.st_atim.tv_nsec) / 1000;
    tv[1].tv_sec = t->mtime.sec ? t->mtime.sec : st.st_mtim.tv_sec;
    tv[1].tv_usec = (t->mtime.sec ? t->mtime.nsec : st.st_mtim.tv_nsec) / 1000;
    return ::futimes(fd, tv) == 0 ? 1 : 0;
}

// A file of a file system that makes its files' contents when they are read: the size it
// gives (0, or one page for a sysfs attribute) is no content size.
bool on_pseudo_fs(int fd) {
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return false;
    switch (static_cast<uint64_t>(sf.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

int get_info(int fd, uintptr_t h, os_file_info *info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    std::memset(info, 0, sizeof(*info));
    if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_size = 512;
    } else if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ss = 0;
        if (::ioctl(fd, BLKSSZGET, &ss) == 0) info->sector_size = ss;
    } else {
        info->type = OS_FILE_TYPE_FILE;
    }
    if (info->sector_size == 0) {
        int ss = os_local_file_probe_sector(h);
        info->sector_size = ss ? ss : 512;
    }
    // Only a regular file of a real file system and a block device know where they end; the
    // size probed by reading a character device is what was there at least. A pseudo file is
    // not probed at all: each probing read makes its content again up to the offset, and the
    // size found would be no end either.
    const bool sized = S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
    const bool pseudo = on_pseudo_fs(fd);
    if (!sized || pseudo) info->type |= OS_FILE_TYPE_F_NO_END;
    if (g_stream.has(fd)) info->type |= OS_FILE_TYPE_F_STREAM;
    info->size = st.st_size;
    if (info->size == 0 && !S_ISDIR(st.st_mode) && !pseudo) {
        int64_t s = os_local_file_size(h);
        info->size = s < 0 ? 0 : s;
    }
    int64_t off = ::lseek(fd, 0, SEEK_CUR);
    info->offset = off < 0 ? 0 : off;
    return 1;
}

}  // namespace

bool os_fd_is_stream(int fd) {
    return ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

uintptr_t os_local_file_init(const char *path, uint32_t flags) {
    PL_CHK_ASSERT(path, 0);
    bool append = false;
    int f = sys_flags(flags, &append);
    // A named FIFO read opens blocking at once, waiting for its writer (without one it would
    // read as ended). Opening it twice instead would lose a writer that wrote and went between
    // the two opens, and leave the second one waiting for ever.
    struct stat pre;
    const bool fifo_in =
        (f & O_ACCMODE) == O_RDONLY && ::stat(path, &pre) == 0 && S_ISFIFO(pre.st_mode);
    int fd = open_retry(path, fifo_in ? f & ~O_NONBLOCK : f, 0644);
    if (fd < 0 && errno == ENXIO && (f & O_ACCMODE) != O_RDONLY) {
        // A FIFO without a reader refuses a non-blocking writer: wait for the reader.
        struct stat st;
        if (::stat(path, &st) == 0 && S_ISFIFO(st.st_mode))
            fd = open_retry(path, f & ~O_NONBLOCK, 0644);
    }
    if (fd < 0 && (flags & OS_FILE_O_CREAT) && errno != EPERM && errno != EACCES) {
        int e = errno;
        if (os_mkdirs_parent(path) == 0)
            fd = open_retry(path, f, 0644);
        else
            errno = e;
    }
    if (fd < 0) return 0;
    make_blocking(fd);
    g_append.mark(fd, append);
    stream_open(fd);
    return static_cast<uintptr_t>(fd) + 1;
}

uintptr_t os_local_file_init_mode(const char *path, uint32_t access, uint32_t, uint32_t disposition,
                                  uint32_t) {
    PL_CHK_ASSERT(path, 0);
    if (disposition == OS_WFLAG_CREATE_NEW && os_file_exists(path) != -1) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, os_wflag2pf(access, disposition));
}

uintptr_t os_local_file_init_posix(const char *path, int flags, uint32_t mode) {
    PL_CHK_ASSERT(path, 0);
    // O_APPEND is served by the driver, so that positioned writes keep their offset.
    bool append = (flags & O_APPEND) != 0;
    int fd = open_retry(path, flags & ~O_APPEND, mode);
    if (fd < 0) return 0;
    g_append.mark(fd, append);
    stream_open(fd);
    return static_cast<uintptr_t>(fd) + 1;
}

int os_local_file_exit(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    g_append.mark(fd_of(h), false);
    g_refusing.mark(fd_of(h), false);
    stream_close(fd_of(h));
    return ::close(fd_of(h)) == 0 ? 1 : 0;
}

int64_t os_local_file_read(uintptr_t h, void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && data", -1);
    int fd = fd_of(h);
    if (g_stream.has(fd)) return os_stream_read(fd, stream_pos(fd), buf, len);
    return read_full(fd, buf, len, -1);
}

int64_t os_local_file_writ(uintptr_t h, const void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && data", -1);
    return g_stream.has(fd_of(h)) ? os_local_file_pwrit(h, buf, len, -1)
                                  : write_seq(fd_of(h), buf, len);
}

int64_t os_local_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = fd_of(h);
    if (g_stream.has(fd)) return os_stream_pread(fd, stream_pos(fd), buf, len, offset);
    return read_full(fd, buf, len, offset);
}

int64_t os_local_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    const int fd = fd_of(h);
    // A pipe or FIFO opened by name takes writes in order, at its position, like the standard
    // output.
    if (g_stream.has(fd)) {
        std::atomic<int64_t> &pos = stream_pos(fd);
        if (os_stream_write_at(pos, offset) != 0) return -1;
        return os_stream_write(fd, pos, buf, len);
    }
    if (offset == -1) return write_seq(fd, buf, len);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return write_full(fd, buf, len, offset);
}

int64_t os_local_file_readv(uintptr_t h, const iovec *list, int count) {
    PL_CHK_ASSERT_TXT(h && list && count, "file && list && size", -1);
    int fd = fd_of(h);
    if (g_stream.has(fd)) return stream_readv(fd, list, count, -1);
    return vec_io(fd, list, count, -1, false);
}

int64_t os_local_file_writv(uintptr_t h, const iovec *list, int count) {
    PL_CHK_ASSERT_TXT(h && list && count, "file && list && size", -1);
    int fd = fd_of(h);
    if (g_append.has(fd)) {
        int64_t done = 0;
        for (int i = 0; i < count; i++) {
            int64_t r = write_seq(fd, list[i].iov_base, list[i].iov_len);
            if (r < 0) return done ? done : -1;
            done += r;
            if (static_cast<size_t>(r) < list[i].iov_len) break;
        }
        return done;
    }
    return vec_io(fd, list, count, -1, true);
}

// The system's positioned vector calls leave the descriptor's offset alone, which is what
// moving there and back would give.
int64_t os_local_file_preadv(uintptr_t h, const iovec *list, int count, int64_t offset) {
    PL_CHK_ASSERT_TXT(h && list && count, "file && list && size", -1);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = fd_of(h);
    if (g_stream.has(fd)) return stream_readv(fd, list, count, offset);
    return vec_io(fd, list, count, offset, false);
}

int64_t os_local_file_pwritv(uintptr_t h, const iovec *list, int count, int64_t offset) {
    PL_CHK_ASSERT_TXT(h && list && count, "file && list && size", -1);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return vec_io(fd_of(h), list, count, offset, true);
}

int os_local_file_sync(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return ::fsync(fd_of(h)) == 0 ? 1 : 0;
}

int os_local_file_truncate(uintptr_t h, int64_t len) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return os_retry_eintr([&] { return ::ftruncate(fd_of(h), len); }) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(uintptr_t h, int64_t offset, int whence) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    return ::lseek(fd_of(h), offset, whence);
}

int64_t os_local_file_offset(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    return ::lseek(fd_of(h), 0, SEEK_CUR);
}

int64_t os_local_file_size(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    int fd = fd_of(h);
    int64_t cur = ::lseek(fd, 0, SEEK_CUR);
    if (cur >= 0) {
        int64_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, cur, SEEK_SET);
        if (end > 0) return end;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
        int ss = 0;
        if (::ioctl(fd, BLKSSZGET, &ss) != 0) return 0;
        unsigned long sectors = 0;
        if (::ioctl(fd, BLKGETSIZE, &sectors) != 0) return 0;
        return static_cast<int64_t>(sectors) * 512;
    }
    if (st.st_size != 0) return st.st_size;
    int64_t saved = ::lseek(fd, 0, SEEK_CUR);
    int64_t size = probe_size_by_read(fd);
    int e = errno;
    if (saved >= 0) ::lseek(fd, saved, SEEK_SET);
    errno = e;
    return size;
}

int os_local_file_probe_sector(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    int fd = fd_of(h);
    int64_t saved = ::lseek(fd, 0, SEEK_CUR);
    if (saved < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return 0;
    aligned_buf buf(static_cast<char *>(os_malloc_align(4096, 4096)));
    int found = 0;
    if (buf) {
        for (int n = 512; n <= 4096; n *= 2) {
            if (read_full(fd, buf.get(), static_cast<size_t>(n), -1) == n) {
                found = n;
                break;
            }
        }
    }
    ::lseek(fd, saved, SEEK_SET);
    return found;
}

int os_local_file_ioctl(uintptr_t h, int code, void *arg, int64_t) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    int fd = fd_of(h);
    switch (code) {
        case OS_FILE_GET_INFO:
            return arg ? get_info(fd, h, static_cast<os_file_info *>(arg)) : 0;
        case OS_FILE_GET_ERR_CLASS: {
            int e = errno;
            if (arg)
                *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(os_eno_2_err_class(2, e));
            return 1;
        }
        case OS_FILE_GET_STAT: {
            struct stat st;
            if (!arg || ::fstat(fd, &st) != 0) return 0;
            os_stat_from_sys(&st, static_cast<struct os_stat *>(arg));
            return 1;
        }
        case OS_FILE_GET_SPARSE_RANGES:
            PL_LOG(LOG2_ERR, "pal", "OS_FILE_GET_SPARSE_RANGES not imp!");
            return 0;
        case OS_FILE_SPARSE_SUPPORTED: {
            // Holes exist only in regular files; a device keeps its old bytes where the writer
            // skips a range, so it must be written in full.
            struct stat st;
            return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
        }
        case OS_FILE_PUNCH_HOLE: {
            if (!arg) return 0;
            const auto *p = static_cast<const os_file_punch *>(arg);
            const int r = os_retry_eintr([&] {
                return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p->offset,
                                   p->length);
            });
            return r == 0 ? 1 : 0;
        }
        case OS_FILE_SET_TIMES:
            return arg ? set_times_fd(fd, static_cast<const os_file_times *>(arg)) : 0;
        case OS_FILE_LOCK: {
            if (!arg) {
                errno = EINVAL;
                return -1;
            }
            const auto *l = static_cast<const os_file_lock_arg *>(arg);
            if (l->kind == 3) return os_fd_unlock(fd, 0, l->start, l->length) == 0 ? 0 : -1;
            return os_fd_lock(fd, l->kind, l->start, l->length) == 0 ? 0 : -1;
        }
        case OS_FILE_SET_READ_TIMEOUT:
        case OS_FILE_SET_WRITE_TIMEOUT:
            return 1;
        case OS_FILE_SET_MODE:
            return ::fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))) == 0 ? 1 : 0;
        case OS_FILE_SET_OWNER: {
            if (!arg) return 0;
            const auto *o = static_cast<const os_file_owner *>(arg);
            return ::fchown(fd, o->uid, o->gid) == 0 ? 1 : 0;
        }
        default:
            errno = EPERM;
            return 0;
    }
}

const os_file_ops g_os_local_file_ops = {
    .name = "file",
    .open = os_local_file_init,
    .open_mode = os_local_file_init_mode,
    .open_posix = os_local_file_init_posix,
    .open_stream = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
