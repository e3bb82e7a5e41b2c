// The local file driver "file": regular files, directories and block devices through one
// POSIX descriptor per handle (handle = descriptor + 1).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file2.h"

extern const os_file_ops g_os_local_file_ops;

// Platform open flags (OS_FILE_O_*); 0 with errno on failure. A create that fails for a
// reason other than permissions makes the parent directories and tries once more.
// Non-regular files (FIFOs, pipes, terminals) are switched to blocking I/O after the open;
// a FIFO opened for reading waits for its writer.
uintptr_t os_local_file_init(const char *path, uint32_t flags);
// Disposition 1 (create new) on an existing path fails with EEXIST.
uintptr_t os_local_file_init_mode(const char *path, uint32_t access, uint32_t mode,
                                  uint32_t disposition, uint32_t extra);
// System open flags and mode as open(2) takes them.
uintptr_t os_local_file_init_posix(const char *path, int flags, uint32_t mode);
int os_local_file_exit(uintptr_t h);
// Reads fill the buffer unless the end comes first; writes write everything or fail.
// Interrupted calls are repeated.
int64_t os_local_file_read(uintptr_t h, void *buf, size_t len);
int64_t os_local_file_writ(uintptr_t h, const void *buf, size_t len);
int64_t os_local_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset);
int64_t os_local_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset);
int64_t os_local_file_readv(uintptr_t h, const iovec *list, int count);
int64_t os_local_file_writv(uintptr_t h, const iovec *list, int count);
int64_t os_local_file_preadv(uintptr_t h, const iovec *list, int count, int64_t offset);
int64_t os_local_file_pwritv(uintptr_t h, const iovec *list, int count, int64_t offset);
int os_local_file_sync(uintptr_t h);
int os_local_file_truncate(uintptr_t h, int64_t len);
int64_t os_local_file_seek(uintptr_t h, int64_t offset, int whence);
int64_t os_local_file_offset(uintptr_t h);
// Size in bytes; devices that report none are measured by reading. -1 when it cannot be
// found (errno EFBIG for a device that has no end).
int64_t os_local_file_size(uintptr_t h);
// First of 512, 1024, 2048, 4096 that reads completely from the start; 0 when none does or
// the file cannot seek (a stream would lose the bytes read).
int os_local_file_probe_sector(uintptr_t h);
int os_local_file_ioctl(uintptr_t h, int code, void *arg, int64_t size);
// Whether fd cannot seek (a pipe, a FIFO, a socket, a terminal): its bytes come once, in order.
bool os_fd_is_stream(int fd);
