// Stream-optimised VMDK images written from data that arrives in order: a sparse extent
// header, an embedded descriptor, the grain directory and tables, then one zlib-compressed
// grain after another. An interrupted image ("kdmv") can be resumed where its last whole
// grain ends; a finished one ("KDMV") takes no more writes.
//
// Operations take the open writer first. On failure they fill the error record given to
// vmdk_open (a verrno code and a message) and return -1, unless said otherwise. A writer is
// used by one thread at a time; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;
struct vmdk_file;

// The sparse extent header (512 bytes, little-endian): byte offsets of its fields.
inline constexpr size_t VMDK_HEAD_SIZE = 512;
inline constexpr size_t VMDK_OFF_MAGIC = 0;  // "KDMV" complete, "kdmv" not yet
inline constexpr size_t VMDK_OFF_VERSION = 4;
inline constexpr size_t VMDK_OFF_FLAGS = 8;
inline constexpr size_t VMDK_OFF_CAPACITY = 12;  // u64 sectors
inline constexpr size_t VMDK_OFF_GRAIN_SIZE = 20;
inline constexpr size_t VMDK_OFF_DESC_OFFSET = 28;
inline constexpr size_t VMDK_OFF_DESC_SIZE = 36;
inline constexpr size_t VMDK_OFF_GTES_PER_GT = 44;  // u32
inline constexpr size_t VMDK_OFF_RGD_OFFSET = 48;
inline constexpr size_t VMDK_OFF_GD_OFFSET = 56;
inline constexpr size_t VMDK_OFF_OVERHEAD = 64;
inline constexpr size_t VMDK_OFF_UNCLEAN = 72;    // 1 byte
inline constexpr size_t VMDK_OFF_NEWLINE = 73;    // '\n', ' ', '\r', '\n'
inline constexpr size_t VMDK_OFF_COMPRESS = 77;   // u16, 1 deflate
inline constexpr size_t VMDK_OFF_WRITTEN = 79;    // u64, "kdmv" only: bytes written
inline constexpr size_t VMDK_OFF_NEXT_FREE = 87;  // u32, "kdmv" only: sector of the next grain
inline constexpr size_t VMDK_OFF_LEVEL = 91;      // 1 byte, "kdmv" only: deflate level

inline constexpr uint32_t VMDK_FLAG_NEWLINE_TEST = 0x1;
inline constexpr uint32_t VMDK_FLAG_COMPRESSED = 0x10000;
inline constexpr uint32_t VMDK_FLAG_MARKERS = 0x20000;
inline constexpr uint16_t VMDK_COMPRESS_DEFLATE = 1;  // at VMDK_OFF_COMPRESS

// Opens or creates a writer. name: a path with its query: "fsize" (required, above 0: the bytes
// the image will hold; nothing is made without it), "sector_size" (only 512), "pack_level" (deflate
// level -1..9, default 0: stored). flags: OS_FILE_O_*; any write bit opens read-write. An empty
// file becomes a new image; an image left incomplete is resumed at its written length (its stored
// level is kept) and a complete one takes no writes. Null on failure with errp filled: -2 bad name,
// "fsize" or level, -147 a file that is not a resumable image of this size, -8 no memory, else the
// file's error.
vmdk_file *vmdk_open(const char *name, uint32_t flags, pl_error *errp);
// Finishes an incomplete image (vmdk_finish), then frees the writer. 0, or -1 when the finish
// failed: the image on disk is then not what was written. Null is accepted (0).
int vmdk_close(vmdk_file *f);
// Writes the image's tables, descriptor and header: "KDMV" when every byte up to "fsize" was
// written (after the last grain and an end-of-stream sector), else "kdmv" with the written
// length cut to the last whole grain, from where a resumed writer continues. 0, or -1.
int vmdk_finish(vmdk_file *f);

// Sends what the image's file holds to the disk now, and the tables and header that the close
// writes when it closes (a grain still being filled goes with the close). 0, or -1.
int vmdk_sync(vmdk_file *f);

// At the end of a copy: 0 when every byte up to "fsize" was taken; else -1 with the error
// saying how many bytes the image lacks (it is finished at close as an incomplete image,
// resumable from its last whole grain).
int vmdk_check_complete(vmdk_file *f);

// Takes len bytes at offset, which may not lie below the written length: the bytes taken
// (cut at "fsize"; 0 beyond it), or -1 (-2 below the written length, -113 on a complete
// image, else the failure of compressing or writing the grain left behind). A gap before
// offset reads as zeros.
int64_t vmdk_pwrite(vmdk_file *f, const void *buf, size_t len, int64_t offset);
// The same for len zero bytes, taken without a buffer: whole grains of them stay absent, so a
// run of any length costs about what one grain does.
int64_t vmdk_pwrite_zeros(vmdk_file *f, int64_t len, int64_t offset);

// 1 for a complete image.
int vmdk_is_complete(const vmdk_file *f);
// "fsize" when complete, else the bytes written so far (a resumed image: its stored length).
int64_t vmdk_size(const vmdk_file *f);
// Device type code: 5 complete, 2 growing.
int32_t vmdk_dev_type(const vmdk_file *f);
