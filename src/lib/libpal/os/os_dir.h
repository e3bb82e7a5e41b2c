// Directory listing with name patterns and rich entries, and the pruning of old files.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "libpal/os/os_file.h"

// Kind bits of an entry (in st.kind): low bits 1 directory, 2 regular file or link, 3 device,
// FIFO or socket; then these flags.
enum : uint32_t {
    OS_DIRENT_DIR = 1,
    OS_DIRENT_FILE = 2,
    OS_DIRENT_DEV = 3,
    OS_DIRENT_LINK = 0x100,    // a symbolic link (kind tells its target) or a mount point
    OS_DIRENT_SPARSE = 0x400,  // allocated blocks * 512 < size
    OS_DIRENT_HAS_SUBDIR = 0x1000,
};

// Open flags.
enum : uint32_t {
    OS_DIR_F_LINK_FULL = 0x2,  // link targets as paths usable from the current directory
    OS_DIR_F_XATTR = 0x4,      // attach the extended-attribute description
    OS_DIR_F_SUBDIR = 0x20,    // mark directories that hold subdirectories
    OS_DIR_F_MOUNT = 0x10000,  // mark mount points
};

struct os_dirent {
    struct os_stat st;  // status of the entry itself (a link's own), kind as above
    char *xattr;        // extended-attribute description or null (owned by the listing)
    char link[4096];    // link target; "." for a mount point
    char name[512];
};

struct os_dir {
    DIR *stream;
    uint32_t flags;
    int fd;         // read-only descriptor of the directory
    char *pattern;  // '|'-separated wildcards, or null
    os_dirent entry;
    char *path;  // the directory's resolved path
    uint64_t dev;
    int64_t pos;  // entries read so far (also those the pattern skipped)
};

os_dir *os_dir_open(const char *path, const char *pattern, uint32_t flags);
os_dir *os_opendir(const char *path);
os_dir *os_opendir_match(const char *path, const char *pattern);
// The next entry (overwritten by the next read), or null at the end (errno 0) or on a read
// error (errno set). "." and ".." are returned like other names when they match.
os_dirent *os_readdir(os_dir *dir);
int os_closedir(os_dir *dir);  // 0
// Makes entry number index the next one read. 0 / -1.
int os_seekdir(os_dir *dir, int64_t index);
// One entry for a single path without listing: 0 or the negative status result.
int os_ldirent(const char *path, uint32_t flags, os_dirent *entry);
// 1 when the directory holds a real subdirectory (not a link to one), 0 none, -1 unreadable.
int os_dir_is_has_subdir(const char *path);
// Keeps the keep matching regular files whose names sort last, unlinks the others. 0 / -1.
int os_dir_prune_files(const char *dir, const char *pattern, int keep);
