// Extended attributes as file streams: the "xattr" file driver, thin wrappers over the
// system's attribute calls, attribute listings, and the stream paths of the file-system
// wrappers.
//
// A stream path is a NUL-separated list {file path, stream kind, stream name} ended by an
// empty item. The only kind on this system is "X", an extended attribute of the file (names
// pass through as given, "user.x" for a user's own); the kinds "S" and "A" of other systems
// are refused with -37 "Not supported.".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"

// ---- The "xattr" driver ------------------------------------------------------------------
// An opened attribute is a small file in memory: its value is read at the open (unless the
// open is write-only, or truncates with read-write access), read and written at a position,
// and stored whole after every write. A handle belongs to one thread at a time.

extern const os_file_ops g_os_xattr_file_ops;

// Handle, or 0 with errno. A read-only open of a missing attribute fails (ENODATA); a
// read-write one starts empty, as does a write-only one. The value is re-read when it changes
// size while being read. kind is not looked at (the handle layer passes only "X").
uintptr_t os_xattr_file_open(const char *path, const char *kind, const char *name, uint32_t flags);
int os_xattr_file_exit(uintptr_t h);  // 1
// min(len, size - position) bytes from the position, which advances; 0 at or past the end.
int64_t os_xattr_file_read(uintptr_t h, void *buf, size_t len);
// Puts the bytes into the value at the position (growing the value, zeros filling a gap),
// stores the whole value (created when missing) and advances the position. len, 0 for
// len 0, or -1 with errno (E2BIG beyond the system's 64 KiB value limit); a failed store
// leaves the handle's value as it was.
int64_t os_xattr_file_writ(uintptr_t h, const void *buf, size_t len);
// The same at offset (-1: the current position; other negative offsets fail with EINVAL).
int64_t os_xattr_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset);
int64_t os_xattr_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset);
int os_xattr_file_sync(uintptr_t h);                                  // 0: not supported
int os_xattr_file_truncate(uintptr_t h, int64_t len);                 // 0: not supported
int64_t os_xattr_file_seek(uintptr_t h, int64_t offset, int whence);  // -1: not supported
int64_t os_xattr_file_offset(uintptr_t h);
int64_t os_xattr_file_size(uintptr_t h);
// OS_FILE_GET_INFO (type 2, the value's size, the position, sector size 512) and
// OS_FILE_GET_ERR_CLASS answer 1; other codes 0.
int os_xattr_file_ioctl(uintptr_t h, int code, void *arg, int64_t size);

// ---- Wrappers (0 or -1 with errno; a final symbolic link is not followed) ------------------

// Set flags, the same numbers as the system's.
enum : int {
    OS_XATTR_SET_ANY = 0,
    OS_XATTR_CREATE = 1,   // fail when the attribute exists
    OS_XATTR_REPLACE = 2,  // fail when it is missing
};
// Flags 0, 1 and 2 pass unchanged; any other logs "flag=%d error: unspport" and gives 0.
int pl_setxattr_flag_2_os(int flags);
int os_setxattr_flag_2_pl(int flags);
int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags);
int os_lremovexattr(const char *path, const char *name);
// The system's result: the size of the name list (NUL-ended names), or -1.
int64_t os_llistxattr(const char *path, char *list, size_t size);

// ---- Listings ------------------------------------------------------------------------------

// One line "<name>\tX\t<value size>\n" per attribute of path (os_free), or NULL when it has
// none or the list cannot be read. A name whose size cannot be read is logged and left out.
char *os_get_file_xattr_info(const char *path);
// Prints "<name>: " and the value's bytes for every attribute of path to the standard output
// (values read through a final symbolic link). 0, or -1 when the names cannot be listed.
int os_llistxattr2(const char *path);

// ---- Stream paths ----------------------------------------------------------------------------

// 0 a plain path (one item), 1 kind "S", 2 kind "A", 3 kind "X"; -1 no item or another kind.
int os_stream_kind(const char *stream_path);
// One item: removes the file. Kind "X": removes the attribute. Other kinds: -37 "Not
// supported."; no item: -2 "Invalid parameter." (errno through the platform's codes).
int os_remove2(const char *stream_path);
// With a flag, path is a plain path and is removed; without, it is a stream path.
int os_remove3(const char *path, const void *flag);
// Splits path first: the flag is passed on only for a single-item path.
int os_remove4(const char *path, const void *flag);
// One item: os_create_file_or_dir. Three items of kind "X": creates the attribute with an
// empty value. Kind "S": -37. Any other shape: -2.
int os_create_file_or_dir2(const char *stream_path, const os_file_lstat *attr);
