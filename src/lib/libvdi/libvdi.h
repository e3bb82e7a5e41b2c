// VDI disk images (header version 1.1, dynamic and fixed): a 512-byte header, a block map read
// lazily in pages, and the blocks it points at. Read by the "vdi" block driver; writing
// allocates blocks at the end of the file and writes the changed map pages back at close.
//
// Operations take the open image first. On failure they fill the error record given to
// vdi_open (a verrno code and a message) and return -1, unless said otherwise. An image is
// used by one thread at a time; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;
struct vdi_file;

// Header fields as byte offsets of the file (little-endian).
inline constexpr int64_t VDI_HEAD_SIZE = 512;
inline constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
inline constexpr size_t VDI_OFF_SIGNATURE = 64;
inline constexpr size_t VDI_OFF_VERSION = 68;  // u32: major << 16 | minor
inline constexpr size_t VDI_OFF_TYPE = 76;     // u32: 1 dynamic, 2 fixed, 4 differencing
inline constexpr size_t VDI_OFF_BLOCKS = 340;
inline constexpr size_t VDI_OFF_DATA = 344;
inline constexpr size_t VDI_OFF_SECTOR_SIZE = 360;
inline constexpr size_t VDI_OFF_DISK_SIZE = 368;  // u64 cbDisk
inline constexpr size_t VDI_OFF_BLOCK_SIZE = 376;
inline constexpr size_t VDI_OFF_BLOCK_EXTRA = 380;
inline constexpr size_t VDI_OFF_BLOCK_COUNT = 384;
inline constexpr size_t VDI_OFF_BLOCKS_ALLOCATED = 388;
inline constexpr size_t VDI_OFF_UUID_LINK = 424;    // the parent's UUID, all zeros for none
inline constexpr size_t VDI_OFF_UUID_PARENT = 440;  // the parent's state when linked

inline constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
inline constexpr uint32_t VDI_SECTOR_SIZE = 512;

inline constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
inline constexpr uint32_t VDI_TYPE_FIXED = 2;
inline constexpr uint32_t VDI_TYPE_DIFF = 4;
// Map entries that name no data: the block reads as zeros.
inline constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;
inline constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;

// Opens an image. flags: OS_FILE_O_* (libpal/os/os_file_flag.h); writing needs a write bit.
// The header is outside input: images that would read wrong are refused. Null on failure
// with errp filled: -147 for a header that is not a dynamic or fixed VDI image this reader
// can read (bad size or signature, another image type, a sector size other than 512, extra
// block data, a map or data offset off the 512-byte grid, a block size that is not a power
// of two of at least 512, a map too small for the disk or outside the file), -37 for a header
// of another version than 1.1 or of a differencing image (one that names a parent), -8 no
// memory, else the file's error.
vdi_file *vdi_open(const char *path, uint32_t flags, pl_error *errp);
// Writes the changed map pages and then the header back (when any block was allocated),
// closes the file and frees the image. 0, or -1 when a write-back or the file's close failed
// (the image may then miss blocks); the image is freed either way. Null is accepted (0).
int vdi_close(vdi_file *f);

// The disk size in bytes (cbDisk).
int64_t vdi_size(const vdi_file *f);
// Moves the position: whence 0 from the start, 1 from the position, 2 from the end of the
// disk. The new position, or -1 (position unchanged, no error set) when it would fall below
// 0 or at or beyond the disk size.
int64_t vdi_seek(vdi_file *f, int64_t offset, int whence);
// The file offset of the byte at the position; 0 for a position at or beyond the disk size
// or in a block without data; -1 when the map page cannot be read.
int64_t vdi_block_pos(vdi_file *f);
// Reads up to len bytes at the position (no further than the disk's end), which moves on:
// the bytes read, or -1. Blocks without data read as zeros. Data or map pages the file holds
// too little of (an image cut short, a map entry past the end) fail with -148, a failed file
// read with its error.
int64_t vdi_read(vdi_file *f, void *buf, size_t len);
// Writes len bytes at the position, which moves on: len, or -1. A block without data is first
// appended to the file as zeros and mapped. The write must lie inside the disk (-2) and the
// image must be open for writing (-113).
int64_t vdi_write(vdi_file *f, const void *buf, size_t len);
