// JTZ images: a 64-byte header, then one compressed record per block of a fixed logical
// length, appended strictly in order; opened, created, read (unpacked or still packed) and
// appended to through one handle.
//
// Operations take the open image first. On failure they fill the error record given to
// jtz_open (a verrno code and a message) and return a negative value, unless said otherwise.
// An image is used by one thread at a time; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;
struct jtz_file;

// The header as it lies at file offset 0. Integers are in the byte order the magic names:
// "JTZ0" little-endian, "JTZ1" big-endian.
struct jtz_head {
    char magic[4];
    uint16_t major_ver;    // 1
    uint16_t minor_ver;    // 0
    uint32_t pack_type;    // compression method number (libpack/zcomp.h)
    uint32_t block_len;    // logical bytes of every block but the last
    uint32_t sector_size;  // of the source
    uint32_t reserved1;    // kept as read, never interpreted
    int64_t file_len;      // logical length of the image
    uint32_t off_blksize;  // spacing of the offset index in logical bytes
    uint32_t reserved2;    // 0
    int64_t off_cache;     // file offset of the index trailer, 0 when none
    uint8_t guid[16];      // ties the "_off" side file to the image
};
static_assert(sizeof(jtz_head) == 64);
static_assert(offsetof(jtz_head, major_ver) == 4 && offsetof(jtz_head, pack_type) == 8);
static_assert(offsetof(jtz_head, block_len) == 12 && offsetof(jtz_head, sector_size) == 16);
static_assert(offsetof(jtz_head, file_len) == 24 && offsetof(jtz_head, off_blksize) == 32);
static_assert(offsetof(jtz_head, off_cache) == 40 && offsetof(jtz_head, guid) == 48);

inline constexpr int64_t JTZ_HEAD_SIZE = 64;
inline constexpr uint32_t JTZ_MAX_BLOCK_LEN = 0x40000000;     // largest block_len read
inline constexpr uint32_t JTZ_MAX_SET_BLOCK_LEN = 0x7FFFFFF;  // largest block_len written
inline constexpr uint32_t JTZ_DEF_OFF_BLKSIZE = 0x8000000;
inline constexpr uint32_t JTZ_TRAILER_BIT = 0x80000000;  // a length word opening the trailer

// Decodes 64 header bytes in the given byte order (0 little, 1 big) into host order, and back.
void jtz_head_decode(const uint8_t *raw, int big_endian, jtz_head *out);
void jtz_head_encode(const jtz_head *in, int big_endian, uint8_t *raw);

// Opens or creates an image. flags: OS_FILE_O_* (libpal/os/os_file_flag.h); any write bit
// opens read-write (append asks to reuse the side file of an unfinished write). An empty file
// is a new image whose header is written with its first block. An image that is not complete
// is checked record by record from the last known index point (itself checked first: a point
// that leads to no record start is dropped): a torn last record (what a crash leaves) is cut
// off by a write open, which also writes the length it found into the header; a read open
// reads the whole records and fails past them (see jtz_stated_len). A read open loads the offset
// index from the trailer, or from the side file of an unfinished image; a write open reuses the
// side file when the flags ask for append, else starts it afresh. Null on failure with errp filled:
// -147 bad header, bad index trailer (read opens) or a side file of another image (write opens), -3
// bad magic, -148 records that cannot be, -8 no memory, else the file's error.
jtz_file *jtz_open(const char *path, uint32_t flags, pl_error *errp);
// Writes a changed length into the header (read-write images), closes the side file and
// releases the image. 0, or -1 when the header or the file's close failed: the image is then
// damaged, and the error record says why. The image is released either way.
int jtz_close(jtz_file *f);

int64_t jtz_size(jtz_file *f);  // logical length (file_len)
// The length the image should have: its header's, when a read open found records for fewer
// bytes (an image cut short); the whole records' and one block more when its writer stopped
// (the header's length stale, or a torn last record); else jtz_size. Reads below jtz_size are
// whole; reads from there to the stated length fail (VERR_INVALID_FILE_BODY, saying why), so
// a damaged image is read as far as it is whole and never passes as complete.
int64_t jtz_stated_len(jtz_file *f);
int64_t jtz_get_offset(jtz_file *f);
// Sets the current byte position; an image open for writing refuses one above its length
// (-2, -1). 0 or -1.
int jtz_set_offset(jtz_file *f, int64_t offset);
// 1 while this open's new image has no block yet: its block length and method may be set.
int jtz_is_new(jtz_file *f);
uint32_t jtz_get_pack_type(jtz_file *f);
// Only before the first block of a new image (another method than the image's refused
// afterwards). 0 or -1.
int jtz_set_pack_type(jtz_file *f, uint32_t type);
uint32_t jtz_get_block_len(jtz_file *f);
// Only before the first block of a new image, n at most JTZ_MAX_SET_BLOCK_LEN. 0 or -1.
int jtz_set_block_len(jtz_file *f, uint32_t n);
uint32_t jtz_get_sector_size(jtz_file *f);
void jtz_set_sector_size(jtz_file *f, uint32_t n);
// 5 when the image is complete (a disk of fixed size), 2 while it can grow.
int jtz_get_dev_type(jtz_file *f);
// A copy of the header fields in host order.
void jtz_get_head(jtz_file *f, jtz_head *out);

// Opens the compression method of the image; once per open. 0 or -1 (-2 unknown method).
int jtz_pack_init(jtz_file *f);

// Reads the stored record of the block that starts at offset (-1: the block after the last
// one read this way). With read set, the packed bytes go to buf (buf_len must hold them; 2 x
// block_len always does) and their count to *zlen; without it only *zlen is learnt, and the
// block stays the next one to read this way. The block's logical length, 0 at the end
// (or at an index trailer), -1 on failure: -2 offset not on a block start, -148 impossible
// record or short data (an image cut short), -250 a bad block (recorded as one).
int64_t jtz_preadz_imp(jtz_file *f, int64_t offset, void *buf, size_t buf_len, uint32_t *zlen,
                       int read);
int64_t jtz_preadz(jtz_file *f, int64_t offset, void *buf, size_t buf_len, uint32_t *zlen);
// Unpacks the block at offset into out (cap bytes). Its length, 0 at the end, -1 on failure
// (-148 when the record does not unpack to exactly the block's length).
int64_t jtz_pread_block(jtz_file *f, int64_t offset, void *out, size_t cap);
// Reads len bytes at offset (-1: the current byte position); the position moves past the
// bytes read. The count, 0 at or beyond the end, -1 on failure.
int64_t jtz_pread(jtz_file *f, int64_t offset, void *buf, size_t len);

// Appends one block packed by the image's method (zlen 0: buf holds it unpacked and is packed
// here). offset must be -1 or the image's length. The block's length, 0 for an empty block,
// -1 on failure: -113 complete image (or opened for reading), -2 offset not at the end,
// length above block_len or packed data that cannot hold it, else the file's error. A failed
// write leaves no part of the record in the file. A block shorter than block_len completes
// the image and writes its length into the header at once.
int64_t jtz_pwritez(jtz_file *f, int64_t offset, const void *buf, size_t len, uint32_t zlen);
int64_t jtz_pwrite(jtz_file *f, int64_t offset, const void *buf, size_t len);
// Appends len zero bytes, whole blocks (-37 otherwise, and nothing is written), without a
// buffer: a block of zeros is packed once and its record written for each, many with one write.
// The bytes appended: len, fewer (the whole blocks that went in before a failure, the error
// set), or -1.
int64_t jtz_pwrite_zeros(jtz_file *f, int64_t offset, int64_t len);

// Sets file_len (unless len is -1) and writes it into the header. 1 written, 0 failed.
int jtz_update_len(jtz_file *f, int64_t len);
// Only size 0: empties the file; the image starts again as new. 1, or 0 (-12 other sizes).
int jtz_truncate(jtz_file *f, int64_t size);
// Flushes an image open for writing to the disk. 1, or 0 on failure.
int jtz_sync(jtz_file *f);
