// The standard-stream drivers "stdin", "stdout" and "stderr" over descriptors 0, 1 and 2.
#include "libpal/os/posix/os_file_std.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/posix/os_local_file.h"

namespace {

std::atomic<int64_t> g_pos[3];

std::atomic<int64_t> *pos_of(uintptr_t h) {
    return h >= 1 && h <= 3 ? &g_pos[h - 1] : nullptr;
}

// Stop words of stream descriptors, by descriptor number (higher numbers have none).
constexpr int k_stop_fds = 1024;
std::atomic<const std::atomic<uint32_t> *> g_stop[k_stop_fds];

// How long one wait for data lasts before the stop word is looked at again.
constexpr int k_stop_poll_ms = 100;

// With a stop word for fd, waits for events in slices, so that a stop ends a wait on a silent
// writer or a reader that takes nothing: -1 (EINTR) when stopped, else 0 (ready, the end or an
// error: the transfer that follows tells which).
const std::atomic<uint32_t> *stop_of(int fd) {
    return fd >= 0 && fd < k_stop_fds ? g_stop[fd].load(std::memory_order_acquire) : nullptr;
}

// What a stoppable write must do to stay reachable by its stop word depends on what the
// descriptor is. A pipe's room can be asked; a socket can be written without waiting; a file,
// a device or a terminal takes a whole block at once, as it does for dd.
enum class stream_kind : uint8_t { unknown, pipe, socket, other };

// What stoppable writes to a descriptor know of it: its kind, the bytes they may still write
// without waiting, and the size of its pipe (0 not asked yet, -1 not a pipe). The room is a
// lower bound taken from the pipe and lowered by each write: the reader only ever makes more,
// so a write within it never waits, and the pipe is asked again only when a write does not
// fit. A block copied into a pipe then costs its write alone, as dd's does.
struct stream_room {
    std::atomic<int64_t> free;
    std::atomic<int32_t> pipe_size;
    std::atomic<uint8_t> grow_tried;
    std::atomic<stream_kind> kind;
};
stream_room g_room[k_stop_fds];

// The kind of fd, asked once per stop word.
stream_kind kind_of(int fd) {
    stream_room &r = g_room[fd];
    stream_kind k = r.kind.load(std::memory_order_relaxed);
    if (k != stream_kind::unknown) return k;
    struct stat st {};
    k = ::fstat(fd, &st) != 0  ? stream_kind::other
        : S_ISFIFO(st.st_mode) ? stream_kind::pipe
        : S_ISSOCK(st.st_mode) ? stream_kind::socket
                               : stream_kind::other;
    r.kind.store(k, std::memory_order_relaxed);
    return k;
}

// The bytes a write to the pipe fd can take now: its free slots' bytes, one page less for a
// part-filled last page; 0 when fd is no pipe or the room is unknown. A reader may grow its
// pipe, which only leaves room unused; the size is asked once per stop word.
int64_t pipe_room(int fd) {
    stream_room &r = g_room[fd];
    int32_t size = r.pipe_size.load(std::memory_order_relaxed);
    if (size == 0) {
        size = ::fcntl(fd, F_GETPIPE_SZ);
        if (size <= 0) size = -1;
        r.pipe_size.store(size, std::memory_order_relaxed);
    }
    int queued = 0;
    if (size < 0 || ::ioctl(fd, FIONREAD, &queued) != 0) return 0;
    return int64_t{size} - queued - 4096;
}

int wait_or_stop(int fd, short events) {
    const std::atomic<uint32_t> *stop = stop_of(fd);
    while (stop != nullptr) {
        if (stop->load(std::memory_order_relaxed) != 0) {
            errno = EINTR;
            return -1;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, k_stop_poll_ms);
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    return 0;
}

// The errno of a stream's read that failed after giving bytes, for its next read; 0 none.
std::atomic<int> g_read_fail[k_stop_fds];

int64_t read_some(int fd, void *buf, size_t len) {
    if (fd >= 0 && fd < k_stop_fds) {
        const int e = g_read_fail[fd].exchange(0, std::memory_order_relaxed);
        if (e != 0) {
            errno = e;
            return -1;
        }
    }
    if (wait_or_stop(fd, POLLIN) != 0) return -1;
    return os_retry_eintr([&] { return ::read(fd, buf, len); });
}

int64_t write_full(uintptr_t h, const void *buf, size_t len) {
    return os_stream_write(static_cast<int>(h - 1), *pos_of(h), buf, len);
}

uintptr_t open_stdin(const char *, uint32_t) {
    return 1;
}
uintptr_t open_stdout(const char *, uint32_t) {
    return 2;
}
uintptr_t open_stderr(const char *, uint32_t) {
    return 3;
}
int exit_std(uintptr_t) {
    return 1;
}

int sync_out(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return ::fsync(static_cast<int>(h - 1)) == 0 ? 1 : 0;
}

}  // namespace

int os_stream_write_at(const std::atomic<int64_t> &pos, int64_t offset) {
    const int64_t cur = pos.load();
    if (offset == -1 || offset == cur) return 0;
    PL_LOG(LOG2_ERR, "pal",
           "stream write at offset %lld is not at its position %lld: a stream cannot seek\n",
           static_cast<long long>(offset), static_cast<long long>(cur));
    errno = ESPIPE;
    return -1;
}

void os_stream_set_stop(int fd, const std::atomic<uint32_t> *stop) {
    if (fd < 0 || fd >= k_stop_fds) return;
    // Another open of the number may be another pipe.
    g_room[fd].free.store(0, std::memory_order_relaxed);
    g_room[fd].pipe_size.store(0, std::memory_order_relaxed);
    g_room[fd].grow_tried.store(0, std::memory_order_relaxed);
    g_room[fd].kind.store(stream_kind::unknown, std::memory_order_relaxed);
    os_stream_forget(fd);
    g_stop[fd].store(stop, std::memory_order_release);
}

void os_stream_forget(int fd) {
    if (fd >= 0 && fd < k_stop_fds) g_read_fail[fd].store(0, std::memory_order_relaxed);
}

namespace {

// A pipe that holds few writes is asked for its room every few writes, and a write that does
// not fit goes in pieces, each waking the reader: the pipe is grown (once per stop word) to
// hold k_pipe_writes of them with a page to spare, up to the size any user may give a pipe.
// Refused (a user's share of pipe memory used up), it stays as it is. True when it grew.
constexpr int32_t k_pipe_grow_max = 1 << 20;
constexpr int64_t k_pipe_writes = 16;

bool grow_pipe(int fd, int64_t need) {
    stream_room &r = g_room[fd];
    const int32_t size = r.pipe_size.load(std::memory_order_relaxed);
    const int64_t fits = k_pipe_writes * need + 4096;
    if (size <= 0 || size >= k_pipe_grow_max || fits <= size ||
        r.grow_tried.exchange(1, std::memory_order_relaxed) != 0)
        return false;
    int32_t want = size;
    while (want < fits && want < k_pipe_grow_max) want *= 2;
    const int got = ::fcntl(fd, F_SETPIPE_SZ, want);
    if (got <= size) return false;
    r.pipe_size.store(got, std::memory_order_relaxed);
    return true;
}

// The bytes of want (above 0) that a stoppable write to fd takes next. Into a pipe, a write
// larger than the room left would wait for the reader inside the call, where no stop can reach
// it: it takes the room known, or after a wait for room (in slices that see the stop word) the
// free room of the pipe, at least PIPE_BUF, which poll has promised. What is no pipe takes all
// of want (a socket without waiting, see socket_part). -1 (EINTR) when stopped.
int64_t stoppable_part(int fd, const std::atomic<uint32_t> &stop, size_t want) {
    if (stop.load(std::memory_order_relaxed) != 0) {
        errno = EINTR;
        return -1;
    }
    if (kind_of(fd) != stream_kind::pipe) return static_cast<int64_t>(want);
    stream_room &r = g_room[fd];
    const auto need = static_cast<int64_t>(want);
    int64_t room = r.free.load(std::memory_order_relaxed);
    if (room >= need) return need;
    room = pipe_room(fd);
    if (grow_pipe(fd, need)) room = pipe_room(fd);
    if (room < need && room < PIPE_BUF) {
        if (wait_or_stop(fd, POLLOUT) != 0) return -1;
        room = std::max<int64_t>(pipe_room(fd), PIPE_BUF);
    }
    r.free.store(room, std::memory_order_relaxed);
    return std::min(room, need);
}

// Writes what a socket's buffer takes now, without waiting inside the call; when it takes
// nothing, waits for room in slices that see the stop word. The bytes written, or -1 (EINTR
// when stopped).
ssize_t socket_part(int fd, const void *buf, size_t len) {
    for (;;) {
        const ssize_t n = os_retry_eintr([&] { return ::send(fd, buf, len, MSG_DONTWAIT); });
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (wait_or_stop(fd, POLLOUT) != 0) return -1;
    }
}

}  // namespace

int64_t os_stream_write(int fd, std::atomic<int64_t> &pos, const void *buf, size_t len) {
    const auto *p = static_cast<const char *>(buf);
    const std::atomic<uint32_t> *stop = stop_of(fd);
    size_t done = 0;
    while (done < len) {
        size_t part = len - done;
        if (stop != nullptr) {
            const int64_t take = stoppable_part(fd, *stop, part);
            // A stop in the middle fails the write: what went out is counted, but the caller
            // must not take a short write for a finished one.
            if (take < 0) {
                pos.fetch_add(static_cast<int64_t>(done));
                return -1;
            }
            part = static_cast<size_t>(take);
        }
        const ssize_t n = stop != nullptr && kind_of(fd) == stream_kind::socket
                              ? socket_part(fd, p + done, part)
                              : os_retry_eintr([&] { return ::write(fd, p + done, part); });
        if (n < 0) {
            // Stopped while a socket had no room: as a stop between two parts.
            if (stop != nullptr && errno == EINTR) {
                pos.fetch_add(static_cast<int64_t>(done));
                return -1;
            }
            if (!done) return -1;
            break;
        }
        if (stop != nullptr) g_room[fd].free.fetch_sub(n, std::memory_order_relaxed);
        done += static_cast<size_t>(n);
    }
    pos.fetch_add(static_cast<int64_t>(done));
    return static_cast<int64_t>(done);
}

int64_t os_stream_read(int fd, std::atomic<int64_t> &pos, void *buf, size_t len) {
    auto *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        int64_t n = read_some(fd, p + done, len - done);
        if (n < 0) {
            if (!done) return -1;
            // A stop (EINTR) is seen again by itself.
            if (errno != EINTR && fd >= 0 && fd < k_stop_fds)
                g_read_fail[fd].store(errno, std::memory_order_relaxed);
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    pos.fetch_add(static_cast<int64_t>(done));
    return static_cast<int64_t>(done);
}

int64_t os_stream_pread(int fd, std::atomic<int64_t> &pos, void *buf, size_t len, int64_t offset) {
    if (offset == -1) return os_stream_read(fd, pos, buf, len);
    int64_t cur = pos.load();
    if (offset < cur) {
        PL_LOG(LOG2_ERR, "pal",
               "stream read at offset %lld is behind its position %lld: a stream cannot go back\n",
               static_cast<long long>(offset), static_cast<long long>(cur));
        errno = ESPIPE;
        return -1;
    }
    // Drop the bytes up to the offset, in the caller's buffer where it is large enough.
    char scratch[4096];
    char *drop = len >= sizeof(scratch) ? static_cast<char *>(buf) : scratch;
    size_t drop_size = len >= sizeof(scratch) ? len : sizeof(scratch);
    while (cur < offset) {
        size_t want =
            static_cast<size_t>(std::min<int64_t>(offset - cur, static_cast<int64_t>(drop_size)));
        int64_t n = read_some(fd, drop, want);
        if (n < 0) return -1;
        if (n == 0) return 0;
        cur = pos.fetch_add(n) + n;
    }
    return os_stream_read(fd, pos, buf, len);
}

int64_t os_std_file_read(uintptr_t h, void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    PL_CHK_ASSERT_TXT(h <= 3, "file", -1);
    return os_stream_read(static_cast<int>(h - 1), *pos_of(h), buf, len);
}

namespace {

// Where a standard stream redirected from a regular file or a disk stood when the run began
// (the shell's "<" starts at 0; positioned reads never move it); -1 for a pipe, a terminal or
// anything else that cannot be read at an offset.
int64_t file_base(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return -1;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

}  // namespace

int64_t os_std_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    PL_CHK_ASSERT_TXT(h <= 3, "file", -1);
    const int fd = static_cast<int>(h - 1);
    // Standard input from a file or a disk is read at its offsets, as the file named by if= is:
    // a read that fails costs its own bytes only, where a stream would meet the same failure at
    // every read after it and never end.
    const int64_t base = offset >= 0 ? file_base(fd) : -1;
    if (base < 0) return os_stream_pread(fd, *pos_of(h), buf, len, offset);
    auto *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = os_retry_eintr([&] {
            return ::pread(fd, p + done, len - done, static_cast<off_t>(base + offset + done));
        });
        if (n < 0 && done == 0) return -1;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    pos_of(h)->store(offset + static_cast<int64_t>(done));
    return static_cast<int64_t>(done);
}

int os_std_in_consumed(int64_t bytes) {
    if (bytes <= 0 || file_base(STDIN_FILENO) < 0) return 0;
    return ::lseek(STDIN_FILENO, static_cast<off_t>(bytes), SEEK_CUR) < 0 ? -1 : 0;
}

int64_t os_std_file_write(uintptr_t h, const void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    PL_CHK_ASSERT_TXT(h <= 3, "file", -1);
    return write_full(h, buf, len);
}

int64_t os_std_file_pwrite(uintptr_t h, const void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    PL_CHK_ASSERT_TXT(h <= 3, "file", -1);
    std::atomic<int64_t> &pos = *pos_of(h);
    const int64_t cur = pos.load();
    // A standard stream redirected to a regular file or a device is positioned as dd positions
    // it for seek=: relative to where the descriptor stood when the run began (">" and "1<>"
    // start at 0; ">>" still appends). A pipe or a terminal cannot seek.
    if (offset >= 0 && offset != cur &&
        ::lseek(static_cast<int>(h - 1), offset - cur, SEEK_CUR) >= 0)
        pos.store(offset);
    if (os_stream_write_at(pos, offset) != 0) return -1;
    return write_full(h, buf, len);
}

int64_t os_std_file_position(uintptr_t h) {
    auto *pos = pos_of(h);
    return pos ? pos->load() : -1;
}

int os_std_fds_fill_closed() {
    int opened = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself: the ones below it are open by now.
        const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got < 0) return -1;
        if (got != fd) {
            const int r = ::dup2(got, fd);
            ::close(got);
            if (r < 0) return -1;
        }
        ++opened;
    }
    return opened;
}

namespace {

// Standard input from a file or a disk has the size and kind of what it reads, counted from
// where it stood when the run began: a copy of it is a copy of that file. Other streams have
// none.
int64_t in_size(uintptr_t h) {
    const int64_t base = file_base(static_cast<int>(h - 1));
    if (base < 0) return os_comm_file_size(h);
    const int64_t size = os_local_file_size(h);
    return size > base ? size - base : 0;
}

int in_ioctl(uintptr_t h, int code, void *arg, int64_t size) {
    const int fd = static_cast<int>(h - 1);
    const int64_t base = file_base(fd);
    if (base < 0 || code != OS_FILE_GET_INFO) {
        const int r = os_comm_file_ioctl(h, code, arg, size);
        if (r == 1 && code == OS_FILE_GET_INFO && os_fd_is_stream(fd))
            static_cast<os_file_info *>(arg)->type |= OS_FILE_TYPE_F_STREAM;
        return r;
    }
    const int r = os_local_file_ioctl(h, code, arg, size);
    if (r == 1) {
        auto *info = static_cast<os_file_info *>(arg);
        info->size = info->size > base ? info->size - base : 0;
        info->offset = 0;
    }
    return r;
}

// The three drivers differ in name, handle and direction: an input reads, an output writes
// and syncs its descriptor. Their records stay writable: os_file_set_std_fd_proc replaces the
// read and write slots at start-up.
constexpr os_file_ops std_ops(const char *name, uintptr_t (*open)(const char *, uint32_t),
                              bool input) {
    return {
        .name = name,
        .open = open,
        .open_mode = nullptr,
        .open_posix = nullptr,
        .open_stream = nullptr,
        .exit = exit_std,
        .read = input ? os_std_file_read : nullptr,
        .writ = input ? nullptr : os_std_file_write,
        .pread = input ? os_std_file_pread : nullptr,
        .pwrit = input ? nullptr : os_std_file_pwrite,
        .readv = nullptr,
        .writv = nullptr,
        .preadv = nullptr,
        .pwritv = nullptr,
        .sync = input ? os_comm_file_sync : sync_out,
        .truncate = os_comm_file_truncate,
        .seek = os_comm_file_seek,
        .offset = os_comm_file_offset,
        .size = input ? in_size : os_comm_file_size,
        .ioctl = input ? in_ioctl : os_comm_file_ioctl,
    };
}

}  // namespace

constinit os_file_ops g_os_file_stdin_ops = std_ops("stdin", open_stdin, true);
constinit os_file_ops g_os_file_stdout_ops = std_ops("stdout", open_stdout, false);
constinit os_file_ops g_os_file_stderr_ops = std_ops("stderr", open_stderr, false);

int os_file_set_std_fd_proc(os_file *file, uintptr_t handle, os_file_read_fn read,
                            os_file_writ_fn writ) {
    PL_CHK_ASSERT(file, 0);
    os_file_ops *ops = nullptr;
    if (file->ops == &g_os_file_stdin_ops)
        ops = &g_os_file_stdin_ops;
    else if (file->ops == &g_os_file_stdout_ops)
        ops = &g_os_file_stdout_ops;
    else if (file->ops == &g_os_file_stderr_ops)
        ops = &g_os_file_stderr_ops;
    if (!ops) {
        PL_LOG(LOG2_ERR, "pal", "error: only support stdin|stdout|stderr");
        return 0;
    }
    file->handle = handle;
    if (read) ops->read = read;
    if (writ) ops->writ = writ;
    return 1;
}
