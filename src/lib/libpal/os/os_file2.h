// Platform file handles: one handle type over file drivers, the driver record, the file
// information record, control codes, the sparse writer and the error of the last file call.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file_flag.h"

struct pl_error;

// Open flags beyond those of os_file_flag.h, understood by os_file_open itself.
constexpr uint32_t OS_FILE_O_NEW_FILE =
    0x40000;  // set by os_create_file_or_dir; no effect on drivers
constexpr uint32_t OS_FILE_O_STREAM =
    0x80000;  // the path is a NUL-separated {path, kind, name} list
constexpr uint32_t OS_FILE_O_NO_NORMALIZE = 0x200000;  // skip the normalisation step of the path

// Bit of the mode of os_file_open_posix that skips the normalisation step.
constexpr uint32_t OS_FILE_MODE_NO_NORMALIZE = 1u << 21;

// Control codes of os_file_ioctl (argument, argument size).
enum : int {
    OS_FILE_GET_INFO = 0,           // os_file_info, 160
    OS_FILE_GET_ERR_CLASS = 1,      // uint64_t out: 0 none, 1 media, 2 device gone, 3 other
    OS_FILE_GET_STAT = 2,           // os_stat (os_file.h), 128
    OS_FILE_GET_SPARSE_RANGES = 3,  // pointer, 0
    OS_FILE_SPARSE_SUPPORTED = 4,   // none
    OS_FILE_PUNCH_HOLE = 5,         // os_file_punch, 24
    OS_FILE_SET_TIMES = 6,          // os_file_times, 48
    OS_FILE_LOCK = 7,               // os_file_lock_arg, 24
    OS_FILE_SET_READ_TIMEOUT = 8,   // int32_t milliseconds, 4
    OS_FILE_SET_WRITE_TIMEOUT = 9,  // int32_t milliseconds, 4
    OS_FILE_RESERVED_10 = 10,       // {pointer, uint64_t}, 16; no driver accepts it
    OS_FILE_RESERVED_11 = 11,       // pointer, 0; no driver accepts it
    OS_FILE_SET_MODE = 12,          // the mode value itself in place of the argument pointer
    OS_FILE_SET_OWNER = 13,         // os_file_owner, 8
};

// Types of os_file_info (the low byte), and flags above them.
enum : int32_t {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,  // regular file or anything else
    OS_FILE_TYPE_VDEV = 3,  // built-in device
    OS_FILE_TYPE_BLOCK = 5,
    OS_FILE_TYPE_URL = 6,
    // The size is no end: found by reading (at least that much is there), or a stand-in of a
    // pseudo file system (/proc, /sys), whose files end where a read returns 0.
    OS_FILE_TYPE_F_NO_END = 0x100,
    // Reads cannot be repeated at an offset (a pipe, a FIFO, a socket, a terminal, standard
    // input from one of them): each byte comes once, and a failed read cannot be read again.
    OS_FILE_TYPE_F_STREAM = 0x200,
};

// Error classes of OS_FILE_GET_ERR_CLASS.
enum : int {
    OS_FILE_ERR_NONE = 0,
    OS_FILE_ERR_MEDIA = 1,
    OS_FILE_ERR_GONE = 2,
    OS_FILE_ERR_OTHER = 3,
};

// The fixed 160-byte description of an open file or device; block drivers and the remote
// server hand out the same record, so its layout must not change.
struct os_file_info {
    int32_t type;  // OS_FILE_TYPE_*
    uint32_t reserved0;
    int64_t size;    // bytes
    int64_t offset;  // current offset
    int32_t sector_size;
    char text[128];  // NUL-terminated device model
    uint32_t reserved1;
};
static_assert(sizeof(os_file_info) == 160);
static_assert(offsetof(os_file_info, size) == 8 && offsetof(os_file_info, offset) == 16);
static_assert(offsetof(os_file_info, sector_size) == 24 && offsetof(os_file_info, text) == 28);
static_assert(offsetof(os_file_info, reserved1) == 156);

struct os_file_punch {
    void *buf;  // the zero data of the range (not read by the local driver)
    int64_t offset;
    int64_t length;
};
static_assert(sizeof(os_file_punch) == 24);

struct os_file_time {
    int64_t sec;
    int64_t nsec;
};
// Access, modification and creation time; a time whose seconds are 0 is left unchanged.
struct os_file_times {
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
};
static_assert(sizeof(os_file_times) == 48);

// Kind: 3 unlocks; low four bits 1 a read lock, else a write lock; bit 0x10 fails at once
// when the range is held instead of waiting.
struct os_file_lock_arg {
    int32_t kind;
    int64_t start;
    int64_t length;
};
static_assert(sizeof(os_file_lock_arg) == 24);

struct os_file_owner {
    uint32_t uid;
    uint32_t gid;
};

// A file driver: 20 slots, an empty one means "not supported". Handles are driver words
// where 0 never names an open file.
struct os_file_ops {
    const char *name;
    uintptr_t (*open)(const char *path, uint32_t flags);
    uintptr_t (*open_mode)(const char *path, uint32_t access, uint32_t mode, uint32_t disposition,
                           uint32_t extra);
    uintptr_t (*open_posix)(const char *path, int flags, uint32_t mode);
    uintptr_t (*open_stream)(const char *path, const char *kind, const char *name, uint32_t flags);
    int (*exit)(uintptr_t h);  // non-zero on success
    int64_t (*read)(uintptr_t h, void *buf, size_t len);
    int64_t (*writ)(uintptr_t h, const void *buf, size_t len);
    int64_t (*pread)(uintptr_t h, void *buf, size_t len, int64_t offset);
    int64_t (*pwrit)(uintptr_t h, const void *buf, size_t len, int64_t offset);
    int64_t (*readv)(uintptr_t h, const iovec *list, int count);
    int64_t (*writv)(uintptr_t h, const iovec *list, int count);
    int64_t (*preadv)(uintptr_t h, const iovec *list, int count, int64_t offset);
    int64_t (*pwritv)(uintptr_t h, const iovec *list, int count, int64_t offset);
    int (*sync)(uintptr_t h);                   // 1 success, 0 failure
    int (*truncate)(uintptr_t h, int64_t len);  // 1 success, 0 failure
    int64_t (*seek)(uintptr_t h, int64_t offset, int whence);
    int64_t (*offset)(uintptr_t h);
    int64_t (*size)(uintptr_t h);
    int (*ioctl)(uintptr_t h, int code, void *arg, int64_t size);  // 1 success, 0 failure
};

// An open platform file. One thread at a time; the layer takes no lock.
struct os_file {
    uintptr_t handle;
    const os_file_ops *ops;
    char *path;    // normalised path (for a stream path the whole NUL-separated list)
    int64_t size;  // sparse handles: highest end written so far, from the size at open
    uint8_t delete_on_close;
    uint8_t sparse;  // positioned writes go through the sparse writer
    uint8_t punch;   // zero ranges below the recorded size are deallocated, not written
    // Sparse local files: the run written in order since its write-out was last started.
    int64_t behind_start;
    int64_t behind_end;
};

// ---- Opening and closing -----------------------------------------------------------------

// NULL on failure with errno set. flags: OS_FILE_O_*.
os_file *os_file_open(const char *path, uint32_t flags);
// Windows-style access bits and disposition (os_file_flag.h); unused is not read.
os_file *os_file_open_mode(const char *path, uint32_t access, uint32_t mode, uint32_t unused,
                           uint32_t disposition, uint32_t extra);
// The platform's POSIX-style flag word (OS_OFLAG_*); bit 21 of mode skips normalisation.
os_file *os_file_open_posix(const char *path, uint32_t flags, uint32_t mode);
// The exit slot's result (non-zero success). A sparse handle is first grown to its recorded
// size and synchronised; the first of these steps and the close that fails gives 0 with its
// errno (the descriptor is closed in any case).
int os_file_close(os_file *file);
// A second handle, for reading, onto the local regular file that file has open (the same
// file even when its name changed since, and direct when file is): for a thread that reads
// beside file's own. NULL with errno set for anything but a local regular file.
os_file *os_file_reopen_read(os_file *file);
// The same with direct i/o (past the system's cache), onto a local regular file or block
// device, also one that standard input reads: NULL with errno set for anything else, or where
// the file system takes no direct i/o. *base gets the byte of the new handle where file's
// offset 0 lies (standard input starts where its descriptor stood when the run began).
os_file *os_file_reopen_direct(os_file *file, int64_t *base);
// Opens path for reading, asks OS_FILE_GET_INFO, closes; 0 when the open fails.
int os_file_get_info(const char *path, os_file_info *info);
// Holds the whole of a local file for one writer while this handle stays open, without
// waiting: the lock belongs to the open handle, not to the process, so a second handle on the
// same file (in this process or another) cannot take it, and closing some other handle of the
// file keeps it. 0 when held, or when the file or its file system takes no such lock (nothing
// is then refused); -1 with errp set (-138 "... is locked by another writer", shown names the
// file) when another handle holds it.
int os_file_lock_writer(os_file *file, const char *shown, pl_error *errp);

// ---- I/O (results as the driver's slots) -------------------------------------------------

int64_t os_file_read(os_file *file, void *buf, size_t len);
int64_t os_file_write(os_file *file, const void *buf, size_t len);
int64_t os_file_pread(os_file *file, void *buf, size_t len, int64_t offset);
// Offset -1 writes at the current position. Sparse handles send positioned writes through
// the sparse writer. A write whose end passes 2^63 - 1 fails with EFBIG; a sparse handle
// refuses other negative offsets with EINVAL. Every write path of a sparse handle raises its
// recorded end.
int64_t os_file_pwrit(os_file *file, const void *buf, size_t len, int64_t offset);
int64_t os_file_readv(os_file *file, const iovec *list, int count);
int64_t os_file_writv(os_file *file, const iovec *list, int count);
int64_t os_file_preadv(os_file *file, const iovec *list, int count, int64_t offset);
int64_t os_file_pwritv(os_file *file, const iovec *list, int count, int64_t offset);
int os_file_fsync(os_file *file);                   // 1 / 0
int os_file_ftruncate(os_file *file, int64_t len);  // 1 / 0; a sparse handle records len
int64_t os_file_seek(os_file *file, int64_t offset, int whence);
int64_t os_file_offset(os_file *file);
int64_t os_file_size(os_file *file);
// 0 for a NULL file; OS_FILE_GET_INFO of a local file also fills the device model.
int os_file_ioctl(os_file *file, int code, void *arg, int64_t size);

// ---- Accessors -----------------------------------------------------------------------------

int os_file_fileno(const os_file *file);  // driver handle - 1, -1 for handle 0
// A stop word for the transfers of a file that cannot seek (standard input or output, a pipe,
// a FIFO, a terminal): a non-zero word ends a read that waits for data or a write that waits
// for room (EINTR). Null removes it; the word must outlive the file or be removed before.
void os_file_set_stop(os_file *file, const std::atomic<uint32_t> *stop);
uintptr_t os_file_get_handle(const os_file *file);
const char *os_file_get_path(const os_file *file);
int os_file_set_delete_on_close(os_file *file, int flag);  // 1

// ---- Control-code entries --------------------------------------------------------------------

int os_file_get_stat(os_file *file, struct os_stat *out);
int os_file_set_times(os_file *file, const os_file_times *times);
int os_file_lock(os_file *file, int32_t kind, int64_t start, int64_t length);  // 0 / -1
// Milliseconds are held to 1000..600000 (logged when changed).
int os_file_read_write_timeout(os_file *file, int read, int32_t ms);
int os_file_read_timeout(os_file *file, int32_t ms);
int os_file_write_timeout(os_file *file, int32_t ms);
int os_file_set_mode(os_file *file, uint32_t mode);
int os_file_set_owner(os_file *file, uint32_t uid, uint32_t gid);
int os_file_get_sparse_ranges(os_file *file, void *ranges);
int os_file_is_sparse_supported(os_file *file);
int os_file_punch_hole(os_file *file, void *buf, int64_t offset, int64_t length);

// ---- Watching a thread's opens ----------------------------------------------------------------

// Told of every local file the calling thread opens while it is set, right after the open: fn
// gets ctx, the file's status and the name it was opened by. How a caller learns which files a
// driver or a library opens for it, the segments and side files of an image included.
struct os_file_open_watch {
    void (*fn)(void *ctx, const struct os_stat *st, const char *name);
    void *ctx;
};
// Sets the calling thread's watch (null: none) and returns the one it replaces, which the
// caller sets again when done.
const os_file_open_watch *os_file_watch_opens(const os_file_open_watch *watch);
// A library that opens files by itself (not through these handles) names each here before it
// opens it: the calling thread's watch, if any, is told of the file path names (links
// followed), as of an open. Nothing happens when path names nothing.
void os_file_watch_name(const char *path);

// ---- Drivers -----------------------------------------------------------------------------------

using os_file_finder = const os_file_ops *(*)(const char *path);
// Stores a finder in the first of 4 free places; 0, or -1 when all are taken.
int os_file_add_finder(os_file_finder finder);
// The driver for a prepared path: finders, then "/dev/<name>" of a built-in device, else the
// local file driver.
const os_file_ops *os_file_find_ops(const char *path);
// Bounded copy of path into out (4096 bytes), normalised unless skip, then with a leading
// "file:\\" or "file://" and a following "\?\" dropped and back slashes turned into '/'.
// 0, or -1 when the path does not fit.
int os_file_path_prepare(const char *path, int skip_normalize, char *out, size_t size);
// Drops a leading file URL prefix and long-path prefix, back slashes to '/'. In place.
char *os_path_strip_file_url(char *path);

// ---- Sparse writer and errors -----------------------------------------------------------------

using os_file_pwrit_fn = int64_t (*)(uintptr_t h, const void *buf, size_t len, int64_t offset);
// Writes len bytes at offset in 64 KiB chunks; all-zero chunks are not written. A zero range
// at or beyond the file's recorded size is left as a hole; one below it holds old data, so it
// is deallocated (punch set; zeros are written where that is refused) or written as zeros.
// A write that ends in such a hole grows the file to its end at once, so that a size the file
// system cannot hold fails here. Returns len, the bytes before a zero tail that could not be
// had, or -1 (a negative offset EINVAL, an end past 2^63 - 1 EFBIG).
int64_t os_file_pwrit_sparse(os_file *file, int punch, os_file_pwrit_fn pwrit, uintptr_t h,
                             const void *buf, size_t len, int64_t offset);
// Fills errp from the current errno (file is not read).
void os_file_last_vperror(os_file *file, pl_error *errp);
int32_t os_file_last_verr(os_file *file);
// Class of an I/O error number: kind 1 Windows numbers, other kinds errno numbers.
int os_eno_2_err_class(int kind, int number);
