// Partition tables of disks and images: the list of partitions that vol_idx numbers, the SGI
// volume header reader, and what every table reader (dos.h, apple.h, amiga.h) shares.
//
// Every byte a reader takes comes from the disk: a table that does not hold together gives
// no entry (or fewer), never a read outside the device, a loop without end or a value that
// overflows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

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

// One partition, in device sectors.
struct libpart_entry {
    uint64_t start;
    uint64_t count;
    char desc[256];  // a type or partition name, UTF-8; may be empty
};

// The partitions of one device. start + count of every entry, in bytes, fits an int64_t.
struct libpart_list {
    libpart_entry *entries;  // count entries in the reader's order (os_malloc family)
    int32_t count;
    uint64_t size;          // device size in bytes
    uint32_t sector_bytes;  // the device's sector size
    uint8_t kind;           // LIBPART_*
    const char *kind_name;  // libpart_type_name(kind)
    char dev_kind[128];     // the device's kind text ("file", "mem", ...)
};

// Opens path read-only with image probing and fills list (which the caller releases with
// libpart_free): the first reader that finds a table decides the kind (SGI volume header,
// Amiga, Apple, then MBR or GPT); without a table, or on a "kmem" device, the list holds one
// entry "disk or volume" over the whole device. 0; -1 when the device cannot be opened or
// queried or is smaller than one sector; -2 when a reader's read fails. On failure err
// (LIBPART_ERR_SIZE bytes, may be null) holds the reason and list is empty.
int libpart_get(const char *path, libpart_list *list, char *err);
// The byte range of partition vol_idx (1-based, in the order of libpart_get) of path. 0, or
// -1 with err filled: libpart_get failed, or "vol_idx=%d valid values: 1-%d".
int libpart_get_vol(const char *path, int vol_idx, bd_volume *out, char *err);
// Frees the entries; count becomes 0. Null accepted.
void libpart_free(libpart_list *list);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH" by kind; "UNKOWN" for any other.
const char *libpart_type_name(int kind);

// ---- For the table readers ---------------------------------------------------------------
// A reader takes an open device whose list has size and sector_bytes set, adds the entries of
// its table to the list, and returns 0 (whether or not it found a table), or -2 when the
// device failed (the reason in the device's error record).

// No list holds more entries: a table that claims more is cut there.
constexpr int32_t LIBPART_MAX_ENTRIES = 16384;

// Reads len bytes at byte offset of the device through whole sectors. 1 when read; 0 when the
// range does not lie inside the device (nothing is read: a table pointing there is not a
// failure of the device); -2 when the device failed or read short.
int libpart_read(bd_dev *dev, const libpart_list *list, void *buf, size_t len, uint64_t offset);
// Appends a partition of count sectors at start and makes kind the list's kind. An entry whose
// byte range would not fit an int64_t is passed over (0). 0 when added or passed over; 1 when
// the list is full (the reader stops); -2 when memory runs out (the device's error record
// says so).
int libpart_add(bd_dev *dev, libpart_list *list, uint8_t kind, uint64_t start, uint64_t count,
                const char *desc);

// The SGI volume header at sector 0: every entry with blocks but the whole-volume one.
int dvh_get_parts(bd_dev *dev, libpart_list *list);
