// Built-in devices (/dev/stdin, /dev/stdout, /dev/stderr, /dev/null, /dev/zero, /dev/random),
// the process's standard handles and the descriptor table over platform files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file2.h"

// The standard-stream drivers are writable: os_file_set_std_fd_proc replaces their read and
// write slots (at start-up, before other threads use them).
extern os_file_ops g_os_file_stdin_ops;
extern os_file_ops g_os_file_stdout_ops;
extern os_file_ops g_os_file_stderr_ops;
extern const os_file_ops g_os_file_null_ops;    // reads as empty, swallows writes
extern const os_file_ops g_os_file_zero_ops;    // reads zeros
extern const os_file_ops g_os_file_random_ops;  // reads the kernel's random generator

// Slots shared by the built-in devices: truncate 1; seek, offset and size 0; ioctl
// OS_FILE_GET_INFO gives type 3, size 0, offset 0, sector size 512, OS_FILE_GET_ERR_CLASS 0,
// any other code 0.
int os_comm_file_sync(uintptr_t h);
int os_comm_file_truncate(uintptr_t h, int64_t len);
int64_t os_comm_file_seek(uintptr_t h, int64_t offset, int whence);
int64_t os_comm_file_offset(uintptr_t h);
int64_t os_comm_file_size(uintptr_t h);
int os_comm_file_ioctl(uintptr_t h, int code, void *arg, int64_t size);

using os_file_read_fn = int64_t (*)(uintptr_t h, void *buf, size_t len);
using os_file_writ_fn = int64_t (*)(uintptr_t h, const void *buf, size_t len);
// Only for files of the "stdin", "stdout" and "stderr" drivers (else logged, 0): stores
// handle into the file and replaces, when given, the read and writ slots of its driver (for
// every handle of that driver). 1 on success.
int os_file_set_std_fd_proc(os_file *file, uintptr_t handle, os_file_read_fn read,
                            os_file_writ_fn writ);
// Puts the three standard handles back on their own descriptors and slots.
void os_file_reset_std_procs();

// ---- Standard handles and the descriptor table ----------------------------------------------

// Opens /dev/stdin, /dev/stdout and /dev/stderr and makes them descriptors 0, 1 and 2 of a
// locked descriptor table. 0, or -1 when a handle or the table cannot be made.
int os_file_init_std_env();
// Closes every file still in the table, then the standard handles, then frees the table.
void os_file_exit_std_env();
// The standard handle of fd 0, 1 or 2 (null before start-up or for another fd).
os_file *os_file_get_std(int fd);

// Descriptors over platform files; the table takes its own lock for every slot access, but a
// file is used by one thread at a time. Results -1 for an empty slot or a failure.
int os_fd_open(const char *path, uint32_t posix_flags);  // OS_OFLAG_* flags
int os_fd_close(int fd);                                 // the standard handles stay open
int64_t os_fd_read(int fd, void *buf, size_t len);
int64_t os_fd_write(int fd, const void *buf, size_t len);
int64_t os_fd_pread(int fd, void *buf, size_t len, int64_t offset);
int64_t os_fd_pwrite(int fd, const void *buf, size_t len, int64_t offset);
int64_t os_fd_seek(int fd, int64_t offset, int whence);
// Moves the file of oldfd to newfd (oldfd becomes empty); the file newfd held is closed unless
// it is a standard handle. newfd, or -1 when either slot is empty. oldfd == newfd gives newfd
// and changes nothing.
int os_fd_dup2(int oldfd, int newfd);
// 1 when file is the standard handle of fd (0, 1 or 2), else 0.
int os_fd_is_std(int fd, const os_file *file);
