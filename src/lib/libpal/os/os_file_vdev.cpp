// Built-in devices (/dev/null, /dev/zero, /dev/random), the slots they share with the
// standard streams, and the process's standard handles.
#include "libpal/os/os_file_vdev.h"

#include <cerrno>
#include <cstring>

#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/posix/os_file_std.h"

namespace {

uintptr_t open_one(const char *, uint32_t) {
    return 1;
}
int exit_one(uintptr_t) {
    return 1;
}

int64_t null_read(uintptr_t h, void *buf, size_t) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    return 0;
}
int64_t null_pread(uintptr_t h, void *buf, size_t len, int64_t) {
    return null_read(h, buf, len);
}

int64_t null_write(uintptr_t h, const void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && data", -1);
    return static_cast<int64_t>(len);
}
int64_t null_pwrite(uintptr_t h, const void *buf, size_t len, int64_t) {
    return null_write(h, buf, len);
}

int64_t zero_read(uintptr_t h, void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    std::memset(buf, 0, len);
    return static_cast<int64_t>(len);
}
int64_t zero_pread(uintptr_t h, void *buf, size_t len, int64_t) {
    return zero_read(h, buf, len);
}

// Random data that someone may rely on being unpredictable comes from the kernel.
int64_t random_read(uintptr_t h, void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    if (pl_random_secure(buf, len) != 0) return -1;
    return static_cast<int64_t>(len);
}
int64_t random_pread(uintptr_t h, void *buf, size_t len, int64_t) {
    return random_read(h, buf, len);
}

}  // namespace

int os_comm_file_sync(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return 1;
}

int os_comm_file_truncate(uintptr_t h, int64_t) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return 1;
}

int64_t os_comm_file_seek(uintptr_t h, int64_t, int) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    return 0;
}

int64_t os_comm_file_offset(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", -1);
    return 0;
}

int64_t os_comm_file_size(uintptr_t h) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    return 0;
}

int os_comm_file_ioctl(uintptr_t h, int code, void *arg, int64_t) {
    PL_CHK_ASSERT_TXT(h, "file", 0);
    if (code == OS_FILE_GET_INFO && arg) {
        auto *info = static_cast<os_file_info *>(arg);
        std::memset(info, 0, sizeof(*info));
        info->type = OS_FILE_TYPE_VDEV;
        info->sector_size = 512;
        return 1;
    }
    if (code == OS_FILE_GET_ERR_CLASS && arg) {
        *static_cast<uint64_t *>(arg) = 0;
        return 1;
    }
    return 0;
}

const os_file_ops g_os_file_null_ops = {
    .name = "null",
    .open = open_one,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = nullptr,
    .exit = exit_one,
    .read = null_read,
    .writ = null_write,
    .pread = null_pread,
    .pwrit = null_pwrite,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops g_os_file_zero_ops = {
    .name = "zero",
    .open = open_one,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = nullptr,
    .exit = exit_one,
    .read = zero_read,
    .writ = nullptr,
    .pread = zero_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

const os_file_ops g_os_file_random_ops = {
    .name = "random",
    .open = open_one,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = nullptr,
    .exit = exit_one,
    .read = random_read,
    .writ = nullptr,
    .pread = random_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
