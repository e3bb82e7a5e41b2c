// Files at names the user did not type (an image's segments and extents, caches and side files
// beside what the user named), which may lie in directories where others create files too:
// such a name is made only where nothing stands, an existing one is used only when it is the
// caller's own, and a file joins a set (the segments of an image, its extents) only when it is
// a file of the set's owner, not a link, and something that can be read without waiting.
// Names that another file driver serves (os_file_add_finder: files in memory) belong to no
// user of the host: they are made and opened as they are.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_file;
struct os_stat;
struct pl_error;

// Room for the texts below ("it belongs to uid 65534", a path on the way...).
constexpr size_t OS_OWN_WHY_SIZE = 4200;

// What a file of the caller's own is used for.
enum os_own_use : uint32_t {
    // Written into (or read as the caller's own data): see os_own_file_reason.
    OS_OWN_WRITE_INTO = 0,
    // Replaced: its name removed, a new file made in its place.
    OS_OWN_REPLACE = 1,
};

// Why a file of status st (from an lstat) is not one of the caller's own, into why, or "" when
// it is: not a regular file, or of neither the caller nor root; to be written into, also
// writable by group or others, or known by more than one name (a hard link someone else may
// have made to a file of the caller's). A symbolic link of the caller's or root's own may be
// replaced. Returns why.
const char *os_own_file_reason(const struct os_stat &st, os_own_use use, char *why, size_t size);

// Why the way to path may lead elsewhere than its owner meant, into why, or "" when it may
// not: a directory on the way that is a symbolic link of neither the caller nor root (someone
// else placed it). The last name is not judged here. Returns why.
const char *os_path_way_reason(const char *path, char *why, size_t size);

// How os_file_open_own treats the last name when it is a link.
enum : uint32_t {
    OS_OWN_NO_LINK = 0,  // refused
    // Followed when the link belongs to the caller or root: the user typed this name and may
    // have put a link of his own there. The file it leads to is judged all the same.
    OS_OWN_OWN_LINK = 1,
};

// Creates path where nothing stands (O_CREAT|O_EXCL|O_NOFOLLOW), with the access of oflags
// (OS_OFLAG_*; close-on-exec added) and mode, less the caller's umask. Null with errp set:
// VERR_ACCESS_DENIED "[path] refused: ..." when something stands there or the way to it is
// refused (os_path_way_reason), the system's error otherwise; errno set either way (EEXIST
// for something standing there).
os_file *os_file_create_new(const char *path, uint32_t oflags, uint32_t mode, pl_error *errp);

// Opens path, which stands, only as one of the caller's own (os_own_file_reason): never
// through a link (but as links allows), never through a way os_path_way_reason refuses, and
// never waiting on a FIFO. Null with errno set: ENOENT when nothing stands there (errp left
// alone), else with errp set: VERR_ACCESS_DENIED "[path] refused: ..." or the system's error.
os_file *os_file_open_own(const char *path, uint32_t oflags, uint32_t links, pl_error *errp);

// Judges a member of a set of files (a segment, an extent) by path's own entry, without
// opening it: it joins only when it is not a symbolic link, is a regular file or a block
// device (a FIFO would hold the open up), and belongs to owner (the set's first file's).
// *st receives its status. "" when it joins, else why (a missing file: the system's text).
const char *os_set_member_reason(const char *path, uint32_t owner, struct os_stat *st, char *why,
                                 size_t size);

// Opens read-only a file judged before (st, from os_set_member_reason, or with follow from a
// stat of a name the user typed) as long as path still leads to that very file: without
// follow never through a link, never waiting. Null with errno ESTALE when path leads to
// another file now.
os_file *os_file_open_judged(const char *path, const struct os_stat &st, bool follow);

// A name for an open file, for a library that opens its files by name only (libewf names its
// segments after a base name): a link to the open file's own entry (/proc/self/fd) in a
// directory made afresh for it, readable by the caller alone, and reached through that
// directory's own descriptor, so that no one else can change where the name leads.
struct os_fd_name;
// Makes the name file_name (no '/') for file. Null with errp set.
os_fd_name *os_fd_name_new(os_file *file, const char *file_name, pl_error *errp);
// The directory to hand over ("/proc/self/fd/N"); file_name lies in it.
const char *os_fd_name_dir(const os_fd_name *name);
// Removes the link and its directory and frees name. Null is nothing.
void os_fd_name_free(os_fd_name *name);
