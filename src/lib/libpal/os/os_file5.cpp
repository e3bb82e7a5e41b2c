// Space checks and the test whether a file system keeps holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

namespace {
// The file system's free space for unprivileged writers holds need more bytes; a file system
// that cannot tell is taken at its word by the allocation that follows.
bool enough_free(int fd, int64_t need) {
    struct statvfs vs;
    if (::fstatvfs(fd, &vs) != 0) return true;
    unsigned __int128 free_bytes = static_cast<unsigned __int128>(vs.f_bavail) * vs.f_frsize;
    return free_bytes >= static_cast<unsigned __int128>(need);
}
}  // namespace

int os_file_save_space_check(const char *path, int64_t length) {
    PL_CHK_ASSERT(path, -1);
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int ret = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ret = -1;
    } else if (st.st_size < length && !enough_free(fd, length - st.st_size)) {
        // Asking first: a reservation beyond the free space would fill the disk for every
        // other writer before it fails.
        errno = ENOSPC;
        ret = -1;
    } else if (st.st_size < length) {
        // Allocate the blocks beyond the end without moving it: the space is then really
        // held for the file. Growing by truncation would only make a hole.
        int r;
        do {
            r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, length - st.st_size);
        } while (r != 0 && errno == EINTR);
        // Without allocation on this file system the free space asked above is the answer.
        if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) ret = -1;
    }
    int e = errno;
    ::close(fd);
    errno = e;
    return ret;
}
