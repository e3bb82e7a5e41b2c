// Space checks and the test whether a file system keeps holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

int os_file_save_space_check(const char *path, int64_t length) {
    PL_CHK_ASSERT(path, -1);
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int ret = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ret = -1;
    } else if (st.st_size < length) {
        // Allocate the blocks beyond the end without moving it: the space is then really
        // held for the file. Growing by truncation would only make a hole.
        int r;
        do {
            r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, length - st.st_size);
        } while (r != 0 && errno == EINTR);
        if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            // No allocation on this file system: ask it for its free space instead.
            struct statvfs vs;
            if (::fstatvfs(fd, &vs) != 0) {
                ret = -1;
            } else {
                uint64_t free_bytes = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
                if (free_bytes < static_cast<uint64_t>(length - st.st_size)) {
                    errno = ENOSPC;
                    ret = -1;
                }
            }
        } else if (r != 0) {
            ret = -1;
        }
    }
    int e = errno;
    ::close(fd);
    errno = e;
    return ret;
}
