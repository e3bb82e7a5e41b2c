// The standard-stream drivers "stdin", "stdout" and "stderr" over descriptors 0, 1 and 2.
#include "libpal/os/posix/os_file_std.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_vdev.h"
#include "libpal/os/os_retry.h"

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

size_t pipe_room(int fd) {
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    if (size <= 0 || ::ioctl(fd, FIONREAD, &queued) != 0) return PIPE_BUF;
    const int room = size - queued - 4096;
    return room > PIPE_BUF ? static_cast<size_t>(room) : PIPE_BUF;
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

int64_t read_some(int fd, void *buf, size_t len) {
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
    if (fd >= 0 && fd < k_stop_fds) g_stop[fd].store(stop, std::memory_order_release);
}

int64_t os_stream_write(int fd, std::atomic<int64_t> &pos, const void *buf, size_t len) {
    const auto *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        // A stop in the middle fails the write: what went out is counted, but the caller must
        // not take a short write for a finished one.
        if (wait_or_stop(fd, POLLOUT) != 0) {
            pos.fetch_add(static_cast<int64_t>(done));
            return -1;
        }
        // A write larger than the room left would wait for the reader inside the call, where
        // no stop can reach it: a stoppable write takes the free room of a pipe (less a page
        // for a part-filled one), at least PIPE_BUF, which poll has promised.
        const size_t part =
            stop_of(fd) != nullptr ? std::min(len - done, pipe_room(fd)) : len - done;
        const ssize_t n = os_retry_eintr([&] { return ::write(fd, p + done, part); });
        if (n < 0) {
            if (!done) return -1;
            break;
        }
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

int64_t os_std_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    PL_CHK_ASSERT_TXT(h <= 3, "file", -1);
    return os_stream_pread(static_cast<int>(h - 1), *pos_of(h), buf, len, offset);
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
        .size = os_comm_file_size,
        .ioctl = os_comm_file_ioctl,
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
