// Space checks and the test whether a file system keeps holes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size_fmt.h"

namespace {
// The file system's free space for unprivileged writers holds need more bytes; a file system
// that cannot tell is taken at its word by the allocation that follows.
bool enough_free(int fd, int64_t need) {
    struct statvfs vs;
    if (::fstatvfs(fd, &vs) != 0) return true;
    unsigned __int128 free_bytes = static_cast<unsigned __int128>(vs.f_bavail) * vs.f_frsize;
    return free_bytes >= static_cast<unsigned __int128>(need);
}

// Holds the blocks of the open file fd up to length without moving its end. The free space
// is asked first, against the blocks the file does not hold yet: a reservation beyond it
// would fill the disk for every other writer before it fails. 0, or -1 with errno.
int reserve_to(int fd, int64_t length) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (st.st_size >= length) return 0;
    const int64_t held = std::max<int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
    if (held < length && !enough_free(fd, length - held)) {
        errno = ENOSPC;
        return -1;
    }
    // Allocate the blocks beyond the end without moving it: the space is then really held
    // for the file. Growing by truncation would only make a hole.
    const int r = os_retry_eintr(
        [&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, length - st.st_size); });
    // Without allocation on this file system the free space asked above is the answer.
    return r != 0 && errno != EOPNOTSUPP && errno != ENOSYS ? -1 : 0;
}
}  // namespace

int os_file_save_space_check(const char *path, int64_t length) {
    PL_CHK_ASSERT(path, -1);
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const int ret = reserve_to(fd, length);
    int e = errno;
    ::close(fd);
    errno = e;
    return ret;
}

int os_file_keep_room(os_file *file, int64_t length) {
    const int fd = os_file_fileno(file);
    if (fd < 0 || file->ops != &g_os_local_file_ops || length < 0) {
        errno = EINVAL;
        return -1;
    }
    // The file may not grow past the process's size limit: what would be written there is
    // refused (EFBIG), so room past it is no room.
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(length) > rl.rlim_cur) {
        errno = EFBIG;
        return -1;
    }
    return reserve_to(fd, length);
}

int os_disk_space_check(const char *path, int64_t length, char *message) {
    PL_CHK_ASSERT(path, -1);
    // The directory that will hold the file; the volume service walks up to what exists.
    char dir[PATH_WORK_SIZE];
    const char *cut = std::strrchr(path, '/');
    if (!cut)
        str_safecopy(dir, sizeof(dir), ".");
    else if (cut == path)
        str_safecopy(dir, sizeof(dir), "/");
    else if (static_cast<size_t>(cut - path) < sizeof(dir))
        str_safecopy_n(dir, sizeof(dir), path, static_cast<size_t>(cut - path));
    else
        return -1;
    os_vol_info vi{};
    if (get_popen_val(dir, &vi) != 0) return -1;
    if (length <= 0 || vi.avail >= static_cast<uint64_t>(length)) return 0;
    if (message) {
        char have[32], need[32];
        str_size_fmt_buf(vi.avail, 0, have, sizeof(have));
        str_size_fmt_buf(static_cast<uint64_t>(length), 0, need, sizeof(need));
        str_sprintf_s2(message, 4096, "%s free=[%s]  need=[%s] not enough space", dir, have, need);
    }
    return 1;
}

int os_fs_sparse_test(const char *path) {
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size) return 1;
    char probe[PATH_WORK_SIZE];
    path_tmp_guid_name(path, probe);
    if (!probe[0]) return -1;
    // Made new and never through a link: a name planted in a shared directory must not
    // redirect the probe's write or its removal.
    int fd = ::open(probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool wrote = ::pwrite(fd, "x", 1, 16384) == 1;
    bool examined = ::fstat(fd, &st) == 0;
    ::close(fd);
    ::unlink(probe);
    if (!wrote || !examined) return -1;
    return st.st_blocks * 512 < st.st_size ? 1 : 0;
}

int os_fs_sparse_supported(const char *path) {
    return os_fs_sparse_test(path) == 1 ? 1 : 0;
}
