// Built-in devices (/dev/null, /dev/zero, /dev/random), the slots they share with the
// standard streams, and the process's standard handles.
#include "libpal/os/os_file_vdev.h"

#include <cerrno>
#include <cstring>

#include "libpal/basic/array_mt.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/posix/os_file_std.h"

namespace {

// Every device open succeeds and hands back the same non-zero handle, 1, which the asserts in the
// read and write slots require. No state is kept per open.
uintptr_t open_one(const char *, uint32_t) {
    return 1;
}
// There is nothing to release, so closing always reports success.
int exit_one(uintptr_t) {
    return 1;
}

// Reports end of file at once (0 bytes) whatever len is, as /dev/null does.
int64_t null_read(uintptr_t h, void *buf, size_t) {
    PL_CHK_ASSERT_TXT(h && buf, "file && buf", -1);
    return 0;
}
int64_t null_pread(uintptr_t h, void *buf, size_t len, int64_t) {
    return null_read(h, buf, len);
}

// What is written to /dev/null, /dev/zero or /dev/random is taken whole and dropped, as the
// kernel's devices do, so any of them serves as an output that keeps nothing.
int64_t null_write(uintptr_t h, const void *buf, size_t len) {
    PL_CHK_ASSERT_TXT(h && buf, "file && data", -1);
    return static_cast<int64_t>(len);
}
int64_t null_pwrite(uintptr_t h, const void *buf, size_t len, int64_t) {
    return null_write(h, buf, len);
}

// Fills all len bytes with zeros and reports them all read, so a read never comes up short.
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
    // A failure of the random source fails the whole read with -1 rather than returning a partial
    // count.
    if (pl_random_secure(buf, len) != 0) return -1;
    return static_cast<int64_t>(len);
}
int64_t random_pread(uintptr_t h, void *buf, size_t len, int64_t) {
    return random_read(h, buf, len);
}

}  // namespace

// These common slots serve all three devices. Sync and truncate report success, and seek, offset
// and size report 0, so a device always looks empty and positioned at its start.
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

// Answers only OS_FILE_GET_INFO (a zeroed record typed OS_FILE_TYPE_VDEV with 512-byte sectors)
// and OS_FILE_GET_ERR_CLASS (class 0), each only with a non-null arg. Any other code, or a null
// arg, returns 0.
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

// Works like the null device but reads zeros. Its truncate slot is left empty, unlike the one for
// /dev/null.
const os_file_ops g_os_file_zero_ops = {
    .name = "zero",
    .open = open_one,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = nullptr,
    .exit = exit_one,
    .read = zero_read,
    .writ = null_write,
    .pread = zero_pread,
    .pwrit = null_pwrite,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_comm_file_sync,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Reads come from pl_random_secure, and writes are dropped as on the other devices. It has no
// truncate slot.
const os_file_ops g_os_file_random_ops = {
    .name = "random",
    .open = open_one,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = nullptr,
    .exit = exit_one,
    .read = random_read,
    .writ = null_write,
    .pread = random_pread,
    .pwrit = null_pwrite,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_comm_file_sync,
    .truncate = nullptr,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// ---- Standard handles and the descriptor table ----------------------------------------------

namespace {

// Holds the standard input, output and error handles by number. Each entry is null until
// os_file_init_std_env opens it.
os_file *g_std[3];
// Maps the numbers handed out by os_fd_open to open files. It is usable only while g_fd_table_made
// is true.
slot_array g_fd_table;
bool g_fd_table_made = false;

// Returns null for a negative number or before the table is made; otherwise returns whatever slot
// fd holds.
os_file *fd_file(int fd) {
    if (fd < 0 || !g_fd_table_made) return nullptr;
    return static_cast<os_file *>(slot_array_get(&g_fd_table, static_cast<uint64_t>(fd)));
}

// Closes a file taken out of slot fd unless it is that number's standard handle.
int close_unless_std(int fd, os_file *f) {
    if (!f || os_fd_is_std(fd, f)) return 1;
    return os_file_close(f);
}

}  // namespace

// Can be called again: handles already open are kept, only missing ones are retried, and the table
// is built just once. Returns -1 if any standard handle cannot be opened, leaving those already
// opened in place.
int os_file_init_std_env() {
    static const char *const names[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int i = 0; i < 3; i++) {
        if (!g_std[i])
            g_std[i] = os_file_open(names[i], i == 0 ? OS_FILE_O_RDONLY : OS_FILE_O_WRONLY);
        if (!g_std[i]) return -1;
    }
    if (g_fd_table_made) return 0;
    g_fd_table = slot_array{};
    g_fd_table.lock = 1;
    if (slot_array_init(&g_fd_table) != 0) return -1;
    g_fd_table_made = true;
    // The handles are added right after the table is made, before any os_fd_open can run, so the
    // three standard handles are its first entries.
    for (int i = 0; i < 3; i++) slot_array_add(&g_fd_table, g_std[i]);
    return 0;
}

// Closes every file still in the table, then any standard handle not met there, then drops the
// table. A standard handle found in the table is first cleared from g_std so that the second loop
// does not close it again.
void os_file_exit_std_env() {
    if (g_fd_table_made) {
        for (uint64_t i = 0; i < g_fd_table.count; i++) {
            void *p = nullptr;
            if (slot_array_take(&g_fd_table, i, &p) != 0 || !p) continue;
            auto *f = static_cast<os_file *>(p);
            if (i < 3 && g_std[i] == f) g_std[i] = nullptr;
            os_file_close(f);
        }
    }
    for (auto &f : g_std) {
        if (f) os_file_close(f);
        f = nullptr;
    }
    if (g_fd_table_made) {
        slot_array_exit(&g_fd_table);
        g_fd_table_made = false;
    }
}

os_file *os_file_get_std(int fd) {
    return fd >= 0 && fd < 3 ? g_std[fd] : nullptr;
}

// Reinstalls the read procedure on standard input and the write procedure on standard output and
// error, skipping any handle that is not open.
void os_file_reset_std_procs() {
    if (g_std[0]) os_file_set_std_fd_proc(g_std[0], 1, os_std_file_read, nullptr);
    if (g_std[1]) os_file_set_std_fd_proc(g_std[1], 2, nullptr, os_std_file_write);
    if (g_std[2]) os_file_set_std_fd_proc(g_std[2], 3, nullptr, os_std_file_write);
}

// Opens through os_file_open_posix and returns, as the file's number, the slot index the table
// gives it. Returns -1 before os_file_init_std_env, on an open failure, or when the table refuses
// the file.
int os_fd_open(const char *path, uint32_t posix_flags) {
    if (!g_fd_table_made) return -1;
    os_file *f = os_file_open_posix(path, posix_flags, 0);
    if (!f) return -1;
    uint64_t idx = 0;
    if (slot_array_add_idx(&g_fd_table, f, &idx) != 0 || idx > INT32_MAX) {
        if (idx <= INT32_MAX) os_file_close(f);
        return -1;
    }
    return static_cast<int>(idx);
}

// Empties the slot first, so the number no longer reaches the file even if its close fails. A
// standard handle is only unlisted and stays open for os_file_get_std.
int os_fd_close(int fd) {
    if (fd < 0 || !g_fd_table_made) return -1;
    void *p = nullptr;
    if (slot_array_take(&g_fd_table, static_cast<uint64_t>(fd), &p) != 0 || !p) return -1;
    return close_unless_std(fd, static_cast<os_file *>(p)) ? 0 : -1;
}

// Any negative result from the file layer is reported as -1. The same holds for the write, pread,
// pwrite and seek wrappers below.
int64_t os_fd_read(int fd, void *buf, size_t len) {
    os_file *f = fd_file(fd);
    int64_t r = f ? os_file_read(f, buf, len) : -1;
    return r < 0 ? -1 : r;
}

int64_t os_fd_write(int fd, const void *buf, size_t len) {
    os_file *f = fd_file(fd);
    int64_t r = f ? os_file_write(f, buf, len) : -1;
    return r < 0 ? -1 : r;
}

int64_t os_fd_pread(int fd, void *buf, size_t len, int64_t offset) {
    os_file *f = fd_file(fd);
    int64_t r = f ? os_file_pread(f, buf, len, offset) : -1;
    return r < 0 ? -1 : r;
}

int64_t os_fd_pwrite(int fd, const void *buf, size_t len, int64_t offset) {
    os_file *f = fd_file(fd);
    int64_t r = f ? os_file_pwrit(f, buf, len, offset) : -1;
    return r < 0 ? -1 : r;
}

int64_t os_fd_seek(int fd, int64_t offset, int whence) {
    os_file *f = fd_file(fd);
    int64_t r = f ? os_file_seek(f, offset, whence) : -1;
    return r < 0 ? -1 : r;
}

// Both numbers must already name open files, else the call returns -1. The file at oldfd moves to
// newfd and oldfd is emptied, and the file that stood at newfd is closed unless it is that
// number's standard handle. For example, os_fd_dup2(5, 1) with standard output at 1 leaves slot 1
// holding file 5, slot 5 empty, and standard output open.
int os_fd_dup2(int oldfd, int newfd) {
    os_file *from = fd_file(oldfd);
    os_file *to = fd_file(newfd);
    if (!from || !to) return -1;
    if (oldfd == newfd) return newfd;  // moving a file onto itself must not close it
    // Slot newfd takes the file before oldfd is emptied, so the file stays listed in some slot
    // throughout.
    slot_array_set(&g_fd_table, static_cast<uint64_t>(newfd), from);
    slot_array_take(&g_fd_table, static_cast<uint64_t>(oldfd), nullptr);
    close_unless_std(newfd, to);
    return newfd;
}

// True only when file is the very handle g_std holds for fd 0, 1 or 2. Another file placed at
// those numbers does not count.
int os_fd_is_std(int fd, const os_file *file) {
    return fd >= 0 && fd < 3 && file && g_std[fd] == file ? 1 : 0;
}
