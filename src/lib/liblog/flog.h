// The small file log: an append-only text file with a size cap, apart from the logger, for
// components that keep records of their own (the login log of the password library).
//
// The file is cut to its newer half, from a line start, when a write brings it to the cap.
// Entries written through flog_write_locked or flog_printf hold the flog's mutex, so entries of
// several threads never interleave; flog_write takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct pl_mutex;

// Open flag: every entry starts with the local time "YYYY-MM-DD hh:mm:ss" and a blank.
inline constexpr uint32_t FLOG_F_TIME = 0x1;
// flog_printf formats into this many bytes; a longer entry is cut to one byte less.
inline constexpr size_t FLOG_LINE_SIZE = 4096;

struct flog_opt {
    uint32_t max_size;  // size cap in bytes; 0: no cap
    uint32_t flags;     // FLOG_F_*
};

struct flog {
    FILE *fp;  // opened "a+"; null after a reopen failed (the next write tries again)
    char *path;
    uint32_t max_size;
    int32_t last_ret;  // result of the last locked write
    uint32_t flags;
    pl_mutex *mutex;
};

// Opens (creating it with mode 0600, whatever the umask) the file at path for appending. Null
// when path or opt is missing, memory runs out, or the file cannot be opened; the last case
// logs "fopen %s error: %s\n" at dbg. Close with flog_close.
flog *flog_open(const char *path, const flog_opt *opt);
// Formats one entry into FLOG_LINE_SIZE bytes and writes it through flog_write_locked.
// Returns that result (-1 for a null flog or a format error).
int flog_printf(flog *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Under the mutex: the time prefix when FLOG_F_TIME is set, then len bytes of data. Returns
// the result of flog_write (stored in last_ret), -1 for a null flog.
int flog_write_locked(flog *f, const void *data, size_t len);
// Appends len bytes and flushes; a stream error closes, reopens the path and writes once more.
// Then applies the cap: a file at or above it keeps only the bytes after the first newline of
// its last max_size / 2 bytes (all of them when they hold none). 0, or -1 when the bytes
// could not be written. No lock: callers that share the flog use the locked forms.
int flog_write(flog *f, const void *data, size_t len);
// Closes the file and frees everything. 0, or -1 for a null flog.
int flog_close(flog *f);
