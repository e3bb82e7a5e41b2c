// File-system services on paths: status records, thin wrappers, creation with attributes,
// whole-file reads and writes, space checks and the hole test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_file2.h"

// Kinds of a status record; 0x100 is added for a symbolic link.
enum : uint32_t {
    OS_STAT_DIR = 1,
    OS_STAT_FILE = 2,
    OS_STAT_LINK = 0x100,
};

// The platform's file status record (128 bytes), also the answer of OS_FILE_GET_STAT.
struct os_stat {
    uint32_t kind;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint64_t reserved;
    int64_t blksize;
    int64_t blocks;
};
static_assert(sizeof(os_stat) == 128);

// Flags of os_file_lstat: low byte kind (1 directory).
enum : uint32_t {
    OS_LSTAT_DIR = 1,
    OS_LSTAT_FILE = 2,
    OS_LSTAT_LINK = 0x100,
    OS_LSTAT_JUNCTION = 0x200,
    OS_LSTAT_MODE2 = 0x800,  // take the mode from mode2
};

// Attributes of a file to create.
struct os_file_lstat {
    const char *link;  // target of a symbolic link
    uint32_t flags;
    uint32_t mode;
    uint32_t mode2;
    uint32_t uid;
    uint32_t gid;
    int64_t atime;  // seconds
    int64_t mtime;
    int64_t ctime;
};

// ---- Status ------------------------------------------------------------------------------

int os_stat(const char *path, struct os_stat *out);   // 0 / -1
int os_lstat(const char *path, struct os_stat *out);  // 0 / -1, a final link not followed
void os_stat_from_sys(const struct stat *st, struct os_stat *out);
// The reverse; kind bit 0x800 replaces the mode by a directory's (kind 1) or a regular
// file's, each with permissions 0775.
void os_stat_to_sys(const struct os_stat *in, struct stat *out);
void os_stat_copy(const struct os_stat *from, struct os_stat *to);
int pl_stat(const char *path, struct os_stat *out);   // not provided here: -1
int pl_lstat(const char *path, struct os_stat *out);  // not provided here: -1
// 1 exists and is no directory, 0 a directory, -1 stat failed.
int os_file_exists(const char *path);
// 1 when both paths name the same file (device and inode), else 0.
int os_file_is_same(const char *path1, const char *path2);

// ---- Thin wrappers: 0 or -1 with errno -------------------------------------------------------

int pl_access(const char *path, int mode);
int pl_mkdir(const char *path, uint32_t mode);
int pl_rmdir(const char *path);
int pl_unlink(const char *path);
int os_unlink(const char *path);
int pl_remove(const char *path);
int os_remove(const char *path);
int pl_rename(const char *from, const char *to);
int os_rename(const char *from, const char *to);
// Without overwrite an existing target gives -1 with EEXIST.
int os_rename_safe(const char *from, const char *to, int overwrite);
int pl_link(const char *from, const char *to);
int os_link(const char *from, const char *to);
int pl_symlink(const char *target, const char *link);
int os_symlink(const char *target, const char *link);
int pl_truncate(const char *path, int64_t length);
int os_mknod(const char *path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char *path, uint32_t mode);
int os_chmod(const char *path, uint32_t mode);
int os_lchmod(const char *path, uint32_t mode);  // a final link is not followed
int os_chown(const char *path, uint32_t uid, uint32_t gid);
int os_lchown(const char *path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);  // the previous mask
// realpath into out (4096 bytes for os_realpath); out empty on failure. Returns out.
char *os_realpath_s(const char *path, char *out, size_t size);
char *os_realpath(const char *path, char *out);
// The resolved target of a symbolic link, or a copy of path when it is none. 0.
int os_readlink_s(const char *path, char *out, size_t size);
// remove, and rmdir when that fails.
int os_remove_any(const char *path);
// Access and modification time (a time whose seconds are 0 stays), relative to the current
// directory; os_set_file_ltime does not follow a final link.
int os_set_file_time(const char *path, const os_file_times *times);
int os_set_file_ltime(const char *path, const os_file_times *times);

// ---- Creation ----------------------------------------------------------------------------------

// Directory (with parents), symbolic link, or regular file, with the given attributes.
int os_create_file_or_dir(const char *path, const os_file_lstat *attr);
int os_create_symlink(const char *target, const char *link, int is_dir, const os_file_lstat *attr);
// Mode, owner and times on an open file; -1 when the owner or the times failed.
int os_file_set_attr(os_file *file, const os_file_lstat *attr);
// Owner, mode and times on a path without following a final link.
int os_set_file_lstat(const char *path, const os_file_lstat *attr);
// Sets the three times of the path to now.
int os_file_touch(const char *path);
// An existing file gives 0, an existing directory -1 with EACCES; else parents and the file.
int os_file_create_empty(const char *path);
// Parents, then an empty file (truncating one that exists).
int os_file_create_new(const char *path);

// ---- Whole files -------------------------------------------------------------------------------

// The text of a file up to its first NUL (os_free); NULL when unreadable or empty.
char *os_cat(const char *path);
// All bytes, NUL-terminated after the data (os_free); len gets the data length. NULL when
// unreadable or empty.
char *os_cat_bin(const char *path, size_t *len);
// os_cat_bin with one more NUL byte counted as data.
char *os_cat_bin_z(const char *path, size_t *len);
// Writes the text / the bytes as the whole file (parents made). 0, or -1 when any write or
// the close fails; length 0 gives -1.
int os_echo(const char *path, const char *text);
int os_echo_bin(const char *path, const void *data, size_t len);
// Copies a file; a destination ending in '/' or '\' receives the source's name. 0 / -1.
int os_copy_file(const char *from, const char *to);
// Skips a UTF-8 byte-order mark, else goes back to the start.
void os_fskip_bom(FILE *stream);
int os_fwrite_bom(FILE *stream);  // 0 / -1

// ---- Space and holes ----------------------------------------------------------------------------

// Reserves length bytes for the file (created 0644 when missing) and gives back what it did
// not hold before; 0, or -1 when the space cannot be had.
int os_file_save_space_check(const char *path, int64_t length);
// Holds the space for the open local file to grow to length bytes (its end does not move; a
// truncation to its size gives back what it did not fill), within the process's file size
// limit. 0, or -1 with errno: ENOSPC when the file system lacks the space, EFBIG past the
// limit. A file system that allocates nothing ahead is taken at its free space.
int os_file_keep_room(os_file *file, int64_t length);
// 0 enough free space in the file system of path, 1 not enough (message filled, 4096
// bytes), -1 failure.
int os_disk_space_check(const char *path, int64_t length, char *message);
// 1 the file system keeps holes (or path is already sparse), 0 it does not, -1 unknown.
int os_fs_sparse_test(const char *path);
int os_fs_sparse_supported(const char *path);
