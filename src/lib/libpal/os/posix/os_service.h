// Thin POSIX services: byte-range locks, files and directories, symbolic links, finding a
// program on the PATH, user and group ids, and local-time conversions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct os_vol_info;

// ---- Locks, files and directories ---------------------------------------------------------

// Locks length bytes from offset (from the start of the file) with an fcntl record lock:
// a mode whose low four bits are 1 takes a shared lock, any other an exclusive one; with
// mode bit 0x10 a range held by another process fails at once, otherwise the call waits.
// 0, or -1 with errno.
int os_fd_lock(int fd, int mode, int64_t offset, int64_t length);
// Releases the range. 0, or -1 with errno.
int os_fd_unlock(int fd, int ignored, int64_t offset, int64_t length);

int os_access(const char *path, int mode);
FILE *os_fopen(const char *path, const char *mode);
// share has no meaning on this platform.
FILE *os_fsopen(const char *path, const char *mode, int share);
char *os_getcwd(char *buf, size_t size);
int os_chdir(const char *path);

// The target of the link path, cut to size - 1 bytes and NUL-terminated; its length, or -1.
ssize_t os_readlink(const char *path, char *buf, size_t size, int ignored);
ssize_t os_readlink_path(const char *path, char *buf, size_t size);
// The link's target as a path usable from the current directory: an absolute target as it
// is, a relative one joined to the directory of the link (a link without a directory part
// lies in the current directory, and so does its target). 0, or -1 (out empty).
int os_readlink_full2(const char *path, char *out, size_t size, int ignored);
int os_readlink_full(const char *path, char *out, size_t size);

// The real path of an executable program: a name with a '/' is resolved as it stands,
// a bare name in the directories of PATH in order (empty entries skipped). 0, or -1 with
// out holding the program name (or empty when even that does not fit).
int os_which(const char *program, char *out, size_t size);
// The command line with its first argument (which may be in double quotes) made absolute
// through os_which: the path (in double quotes when it holds a blank), then " " and the
// rest of the line when there is one. An absolute program leaves the line as it is. 0, or
// -1 when the program is not found or the result does not fit.
int os_cmdline_abs(const char *cmdline, char *out, size_t size);

// Ids from the user and group databases, or -1 when there is no such name.
int64_t os_user_uid(const char *name);
int64_t os_group_gid(const char *name);

// Share of the volume in use, 0 to 100; 0 for a volume of 0 bytes.
double os_percent_used(const os_vol_info *info);

// ---- Time ----------------------------------------------------------------------------------

// The broken-down local time of seconds into *out; out, or null when it cannot be
// converted. Reentrant: nothing is shared between calls.
tm *os_localtime(int64_t seconds, tm *out);
// Seconds of a broken-down local time (normalising *t) and of a broken-down UTC time.
int64_t os_mktime(tm *t);
int64_t os_timegm(tm *t);
// The current local date as (years since 1900 << 16) | (month 0..11 << 8) | day of month.
uint32_t os_local_date();

struct os_local_time {
    uint16_t year;
    uint16_t month;  // 1..12
    uint16_t wday;   // 0 Sunday
    uint16_t mday;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t msec;
};
static_assert(sizeof(os_local_time) == 16);

// Fills *t from the realtime clock.
void os_local_time_get(os_local_time *t);
