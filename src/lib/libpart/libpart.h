// Partition tables of disks and images: the list of partitions that vol_idx numbers, read
// from a device through a reader callback, the SGI volume header reader, and what every table
// reader (dos.h, apple.h, amiga.h) shares. Opening a device is the caller's: the block layer
// reads the tables of a device it has open (libblock/block_part.h).
//
// Every byte a reader takes comes from the disk: a table that does not hold together gives
// no entry (or fewer), never a read outside the device, a loop without end or a value that
// overflows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

// Size of the error texts of libpart_get and libpart_get_vol.
constexpr size_t LIBPART_ERR_SIZE = 4096;

// Kinds of table (libpart_list.kind).
enum : uint8_t {
    LIBPART_VOLUME = 0,  // no table: the whole device is one volume
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

// libpart_entry.flags: the table has an entry of this number, but no partition that can be
// opened (an extended partition, an entry whose range cannot be); desc says why.
inline constexpr uint32_t LIBPART_F_REFUSED = 1;

// One partition, in device sectors.
struct libpart_entry {
    uint64_t start;
    uint64_t count;
    char desc[256];  // a type or partition name, UTF-8; may be empty. Refused: the reason
    // The number the table gives it, which vol_idx names, as the kernel and sfdisk number
    // them: MBR slots 1-4 and logical partitions from 5 in chain order, the GPT's entry
    // index from 1, the SGI volume header's and the Apple map's entry from 1, Amiga
    // partitions in chain order from 1; 1 for a device without a table.
    int32_t number;
    uint32_t flags;  // LIBPART_F_*
};

// The partitions of one device. start + count of every entry, in bytes, fits an int64_t;
// numbers rise with the index.
struct libpart_list {
    libpart_entry *entries;  // count entries in the reader's order (os_malloc family)
    int32_t count;
    uint64_t size;          // device size in bytes
    uint32_t sector_bytes;  // the device's sector size
    uint8_t kind;           // LIBPART_*
    const char *kind_name;  // libpart_type_name(kind)
    char dev_kind[128];     // the device's kind text ("file", "mem", ...)
    // The entries come from the backup GPT at the disk's end: the main header or its entry
    // array failed its checks.
    uint8_t from_backup;
};

// The device a table is read from.
struct libpart_src {
    // Reads len bytes at byte offset of the whole device into buf: len when all of them came;
    // any other count, or a negative one, when the device failed (the reason in *err).
    int64_t (*pread)(void *dev, void *buf, size_t len, uint64_t offset);
    void *dev;
    pl_error *err;  // the device's error record: every failure of a reader is told there
};

// Fills list (which the caller releases with libpart_free) from the device src reads, whose
// size, sector_bytes and dev_kind the caller has set in list (the rest of it zero): the first
// reader that finds a table decides the kind (SGI volume header, Amiga, Apple, then MBR or
// GPT); without a table, or with read_tables false (a device that holds no data, such as a
// kmem disk), the list holds one entry "disk or volume" over the whole device, numbered 1 (a
// table without partitions leaves the list empty). 0; -1 with
// "invalid image file size" when the device is smaller than one sector; -2 when a reader's
// read fails, with the device's error text; -3 when a table is there but cannot be trusted
// (a GPT whose main and backup copies both fail their checks): the disk is then no volume
// either. On failure err (LIBPART_ERR_SIZE bytes, may be null) holds the reason and list has
// no entries.
int libpart_read_list(const libpart_src *src, libpart_list *list, bool read_tables, char *err);
// The entry the table numbers vol_idx (libpart_entry.number), refused ones included; null
// when the table has none of that number.
const libpart_entry *libpart_find(const libpart_list *list, int vol_idx);
// The byte range of the partition the table numbers vol_idx: 0 with *start and *size set, or
// -1 with err (LIBPART_ERR_SIZE bytes, may be null) filled: "vol_idx=%d valid values: %s"
// (the numbers of the partitions there are, "1-%d" when they run from 1 without a gap) when
// the table has no such number, or why its entry is refused.
int libpart_vol_range(const libpart_list *list, int vol_idx, int64_t *start, int64_t *size,
                      char *err);
// Frees the entries; count becomes 0. Null accepted.
void libpart_free(libpart_list *list);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH" by kind; "UNKOWN" for any other.
const char *libpart_type_name(int kind);

// ---- For the table readers ---------------------------------------------------------------
// A reader takes the device's source and a list with size and sector_bytes set, adds the
// entries of its table to the list, and returns 0 (whether or not it found a table), -2 when
// the device failed or memory ran out, or -3 when it found a table it cannot trust (the reason
// in *src->err either way).

// No list holds more entries: a table that claims more is cut there.
constexpr int32_t LIBPART_MAX_ENTRIES = 16384;

// Reads len bytes at byte offset of the device. 1 when read; 0 when the range does not lie
// inside the device (nothing is read: a table pointing there is not a failure of the device);
// -2 when the device failed or read short.
int libpart_read(const libpart_src *src, const libpart_list *list, void *buf, size_t len,
                 uint64_t offset);
// Appends the partition numbered number (above the list's last) of count sectors at start and
// makes kind the list's kind. An entry whose byte range would not fit an int64_t is added
// refused. 0 when added; 1 when the list is full (the reader stops); -2 when memory runs out
// (*src->err says so).
int libpart_add(const libpart_src *src, libpart_list *list, uint8_t kind, int32_t number,
                uint64_t start, uint64_t count, const char *desc);
// Appends the table's entry numbered number as refused, why being the reason. Results as
// libpart_add.
int libpart_refuse(const libpart_src *src, libpart_list *list, uint8_t kind, int32_t number,
                   const char *why);

// The SGI volume header at sector 0: every entry with blocks but the whole-volume one.
int dvh_get_parts(const libpart_src *src, libpart_list *list);
