// Named pipes: a FIFO pair per name, private to the user that makes and opens it.
#include "libpal/os/posix/os_name_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_retry.h"

namespace {

constexpr size_t kPathMax = 4096;

// "<dir>/<name>_<index>" into out; false (ENAMETOOLONG) when it does not fit.
bool pipe_path(const char *name, int index, char (&out)[kPathMax]) {
    const int n = std::snprintf(out, sizeof(out), "%s/%s_%d", os_name_pipe_dir, name, index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(out)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Another user could have made the path first, to read what is sent or to send data of their
// own: only the caller's own FIFO, closed to everybody else, is used. Logs why it refuses.
bool fifo_is_private(const char *path, const struct stat &st) {
    const char *why = nullptr;
    if (!S_ISFIFO(st.st_mode))
        why = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a FIFO";
    else if (st.st_uid != ::geteuid())
        why = "owned by another user";
    else if (st.st_mode & 077)
        why = "open to group or others";
    if (!why) return true;
    PL_LOG(LOG2_ERR, "pal", "named pipe [%s] refused: %s (uid=%u mode=0%o)\n", path, why,
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return false;
}

// Opens one FIFO of the pair: the path is checked before the open (so that nothing else is
// opened at all), the open does not follow a link, and what was opened is checked again.
// The descriptor, or -1 with errno.
int open_fifo(const char *path, int flags) {
    struct stat st;
    if (::lstat(path, &st) != 0 || !fifo_is_private(path, st)) return -1;
    const int fd = os_retry_eintr([&] { return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !fifo_is_private(path, st)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Makes the FIFO, or accepts one that exists when it is private. 0, or -1 (logged).
int make_fifo(const char *path) {
    if (::mkfifo(path, 0600) == 0) return 0;
    if (errno != EEXIST) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "mkfifo [%s] error: ", path);
        return -1;
    }
    struct stat st;
    if (::lstat(path, &st) != 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "lstat [%s] error: ", path);
        return -1;
    }
    return fifo_is_private(path, st) ? 0 : -1;
}

void close_fd(int32_t *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

int64_t fd_read(int fd, void *buf, size_t len) {
    return os_retry_eintr([&] { return ::read(fd, buf, len); });
}

int64_t fd_write(int fd, const void *data, size_t len) {
    return os_retry_eintr([&] { return ::write(fd, data, len); });
}

}  // namespace

// ---- Server ------------------------------------------------------------------------------

os_name_pipe_srv *os_name_pipe_srv_new(const char *name) {
    PL_CHK_ASSERT(name, nullptr);
    char p0[kPathMax], p1[kPathMax];
    if (!pipe_path(name, 0, p0) || !pipe_path(name, 1, p1)) return nullptr;
    auto *srv = static_cast<os_name_pipe_srv *>(os_malloc0(sizeof(os_name_pipe_srv)));
    if (!srv) {
        errno = ENOMEM;
        return nullptr;
    }
    srv->rfd = srv->wfd = -1;
    srv->path0 = os_strdup(p0);
    srv->path1 = os_strdup(p1);
    if (!srv->path0 || !srv->path1) errno = ENOMEM;
    if (!srv->path0 || !srv->path1 || make_fifo(p0) != 0 || make_fifo(p1) != 0) {
        const int e = errno;
        os_name_pipe_srv_free(srv);
        errno = e;
        return nullptr;
    }
    return srv;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv, int, int flags) {
    PL_CHK_ASSERT(srv, -1);
    close_fd(&srv->rfd);
    close_fd(&srv->wfd);
    const int rfd = open_fifo(srv->path0, O_RDONLY | flags);
    if (rfd < 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "open [%s] error: ", srv->path0);
        return -1;
    }
    const int wfd = open_fifo(srv->path1, O_WRONLY | flags);
    if (wfd < 0) {
        PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "open [%s] error: ", srv->path1);
        ::close(rfd);
        return -1;
    }
    srv->rfd = rfd;
    srv->wfd = wfd;
    return 0;
}

int os_name_pipe_srv_is_connected(os_name_pipe_srv *srv, int unused, int flags) {
    PL_CHK_ASSERT(srv, 0);
    if (srv->rfd < 0) os_name_pipe_srv_wait_connect(srv, unused, flags);
    return srv->rfd >= 0 ? 1 : 0;
}

int os_name_pipe_srv_wait(os_name_pipe_srv *, int) {
    return -1;
}

int os_name_pipe_srv_check(os_name_pipe_srv *) {
    return 0;
}

int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, int) {
    PL_CHK_ASSERT(srv, -1);
    return fd_read(srv->rfd, buf, len);
}

int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *data, size_t len) {
    PL_CHK_ASSERT(srv, -1);
    return fd_write(srv->wfd, data, len);
}

int os_name_pipe_srv_free(os_name_pipe_srv *srv) {
    if (!srv) return 0;
    // Only what a client connection opened: -1 never names a descriptor of someone else.
    close_fd(&srv->rfd);
    close_fd(&srv->wfd);
    os_free(srv->path0);
    os_free(srv->path1);
    os_free(srv);
    return 0;
}

// ---- Client ------------------------------------------------------------------------------

os_name_pipe_cli *os_name_pipe_cli_open(const char *name) {
    PL_CHK_ASSERT(name, nullptr);
    char p0[kPathMax], p1[kPathMax];
    if (!pipe_path(name, 0, p0) || !pipe_path(name, 1, p1)) return nullptr;
    const int wfd = open_fifo(p0, O_WRONLY);
    if (wfd < 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "open [%s] error: ", p0);
        return nullptr;
    }
    const int rfd = open_fifo(p1, O_RDONLY);
    if (rfd < 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "open [%s] error: ", p1);
        ::close(wfd);
        return nullptr;
    }
    auto *cli = static_cast<os_name_pipe_cli *>(os_malloc0(sizeof(os_name_pipe_cli)));
    if (!cli) {
        ::close(wfd);
        ::close(rfd);
        errno = ENOMEM;
        return nullptr;
    }
    cli->wfd = wfd;
    cli->rfd = rfd;
    return cli;
}

int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len, int) {
    PL_CHK_ASSERT(cli, -1);
    return fd_read(cli->rfd, buf, len);
}

int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *data, size_t len) {
    PL_CHK_ASSERT(cli, -1);
    return fd_write(cli->wfd, data, len);
}

int os_name_pipe_cli_close(os_name_pipe_cli *cli) {
    if (!cli) return 0;
    close_fd(&cli->wfd);
    close_fd(&cli->rfd);
    os_free(cli);
    return 0;
}
