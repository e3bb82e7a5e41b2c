// Platform open flags and their conversions from option words, Windows-style access bits
// and the platform's POSIX-style flag word.
#pragma once

#include <cstdint>

// Platform open flags (the flags of os_file_open and of a file driver's open slot).
enum : uint32_t {
    OS_FILE_O_RDONLY = 0x1,
    OS_FILE_O_WRONLY = 0x2,
    OS_FILE_O_RDWR = 0x4,
    OS_FILE_O_ACCESS = 0x7,  // mask of the access part
    OS_FILE_O_CREAT = 0x8,   // create when missing (mode 0644)
    OS_FILE_O_APPEND = 0x10,
    OS_FILE_O_TRUNC = 0x20,
    OS_FILE_O_DIRECT = 0x40,  // bypass the page cache
    OS_FILE_O_POSIX = 0x80,   // set by the POSIX-flag conversion; no effect on the drivers
    OS_FILE_O_SYNC = 0x800,
    OS_FILE_O_VSS = 0x10000,     // "vss" option word; no effect on the drivers
    OS_FILE_O_SPARSE = 0x20000,  // sparse writes where the driver supports them
};

// POSIX-style flag word of the platform's own numbering.
enum : uint32_t {
    OS_OFLAG_RDONLY = 0,
    OS_OFLAG_WRONLY = 1,
    OS_OFLAG_RDWR = 2,
    OS_OFLAG_ACCMODE = 3,
    OS_OFLAG_CREAT = 0x4,
    OS_OFLAG_APPEND = 0x8,
    OS_OFLAG_TRUNC = 0x10,
    OS_OFLAG_DIRECT = 0x20,
    OS_OFLAG_EXCL = 0x40,
    OS_OFLAG_NOFOLLOW = 0x80,
    OS_OFLAG_NONBLOCK = 0x100,
    OS_OFLAG_SYNC = 0x200,
    OS_OFLAG_DIRECTORY = 0x800,
    OS_OFLAG_CLOEXEC = 0x1000,
    OS_OFLAG_LARGEFILE = 0x80000,
};

// Windows-style access bits and creation dispositions.
enum : uint32_t {
    OS_WFLAG_READ = 0x80000000u,
    OS_WFLAG_WRITE = 0x40000000u,
    OS_WFLAG_EXECUTE = 0x20000000u,
    OS_WFLAG_CREATE_NEW = 1,
    OS_WFLAG_CREATE_ALWAYS = 2,
    OS_WFLAG_OPEN_EXISTING = 3,
    OS_WFLAG_OPEN_ALWAYS = 4,
    OS_WFLAG_TRUNCATE_EXISTING = 5,
};

// Option words separated by ',', '.' or '-' ("rw", "readonly", "direct", "sync", "vss",
// case ignored); unknown words are logged and skipped. The text is split in place.
uint32_t os_sflag2pf(char *text);
uint32_t os_wflag2pf(uint32_t access, uint32_t disposition);
uint32_t os_oflag2pf(uint32_t flags);
// System open flags (O_*) for a POSIX-style flag word.
int os_oflag2os(uint32_t flags);
