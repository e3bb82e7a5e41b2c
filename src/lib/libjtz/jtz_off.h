// The offset index of JTZ images: for every index point (a logical offset that is a multiple of
// the index stride) the file offset of the record that starts there. While an image is written
// the points go into the "_off" side file beside it; finishing a copy folds them into a trailer
// at the end of the image. Readers load the trailer, or the side file of an unfinished image.
//
// Index entries on disk (trailer and side file) are u64 file offsets in the image's byte order,
// entry k holding point k + 1. They are outside input: a trailer whose entries are not strictly
// increasing record starts inside the records is refused; a side file counts only up to its
// first entry that is not.
#pragma once

#include <cstdint>

struct jtz_file;
struct os_file;

inline constexpr uint32_t JTZ_OFF_MAX_TRAILER = 0x6400000;  // payload bytes of a trailer
inline constexpr int64_t JTZ_OFF_SIDE_HEAD = 16;            // the GUID at the side file's start

// The index stride of an image: the largest multiple of block_len not above off_blksize, in
// 32-bit arithmetic; block_len itself when off_blksize is below it.
uint32_t jtz_off_stride(uint32_t off_blksize, uint32_t block_len);

// One index point.
struct jtz_off_point {
    uint64_t loff;  // logical offset, point index x stride
    uint64_t foff;  // file offset of its record; 0 for point 0 stands for the first record
};

// The in-memory index. Points 0 .. count - 1 are known; the array grows as they become known,
// up to max points.
struct jtz_off_cache {
    jtz_off_point *points;
    int32_t max;    // points the image can have
    int32_t count;  // points known
    int32_t alloc;  // points allocated
    uint32_t stride;
};

// The side file of an image being written.
struct write_cache_info {
    os_file *file;     // null while closed
    int32_t last_idx;  // entries it holds
    int32_t endian;    // 0 little, 1 big
    uint32_t stride;
};

// The index state of an open image.
struct jtz_index {
    jtz_off_cache cache;
    write_cache_info side;
};

// ---- The in-memory index ---------------------------------------------------------------------

// Prepares an index for an image of file_len logical bytes: file_len / stride + 1 points (at
// most INT32_MAX), point 0 known. Allocates only point 0. 0, or -1 without memory.
int jtz_off_cache_init(jtz_off_cache *c, int64_t file_len, uint32_t off_blksize,
                       uint32_t block_len);
void jtz_off_cache_free(jtz_off_cache *c);
// The len / 8 entries in buf (byte order endian) as points 1, 2, ...: kind 1 loads them, kind 2
// compares them with the known points, kind 3 stores the known points into buf. 0; -2 when
// there are more entries than the index has points or (kind 2) one differs; -1 without memory.
int off_cache_set_buf(jtz_off_cache *c, int kind, int endian, void *buf, uint32_t len);
// Records the point of logical offset loff when it is the next one not yet known.
void jtz_off_cache_add(jtz_off_cache *c, uint64_t loff, uint64_t foff);
// The nearest known point at or below off ({0, 0} when none but point 0).
jtz_off_point jtz_off_cache_find(const jtz_off_cache *c, uint64_t off);

// ---- Trailer -------------------------------------------------------------------------------

// Reads the trailer the header names and applies off_cache_set_buf of kind to its entries.
// kind 1 or 2's result; -2 a trailer that cannot be (logged why), -1 a read error (the image's
// error record set) or no memory.
int jtz_off_cache_file(jtz_file *f, int kind);
// A read open: builds the index and loads it from the trailer, or from the side file of an
// image without one (a missing, foreign or bad side file leaves point 0 only). Once per open.
// 0, or jtz_off_cache_file's failure.
int jtz_off_cache_init_form_file(jtz_file *f);
// Finishing a copy: folds the side file into a trailer after the last record, writes its place
// into the header and removes the side file. An image without a side file (nothing appended
// through this open) keeps what it has. 0, or -1 with the error set: the side file cannot be
// read or the trailer written (the file is then cut back to its records and the side file
// kept).
int jtz_woff_cache_write_to_file(jtz_file *f);
// Compares the trailer with the points known (0 without a trailer; see off_cache_set_buf).
int jtz_off_cache_verify(jtz_file *f);
// Writes every known point but point 0 as the image's trailer (nothing with fewer than two
// points). 0, or -1 with the error set.
int jtz_off_cache_store(jtz_file *f);
// Checks that a whole record starts at every known point (and logs each). 0, or -1 at the
// first that does not.
int jtz_off_cache_test(jtz_file *f);
// Removes the trailer: the header's off_cache is cleared and the file cut where the trailer
// began. 0, or -1 with the error set.
int jtz_off_cache_fix_del(jtz_file *f);

// ---- Side file -------------------------------------------------------------------------------

// Opens the side file at path for an image with that GUID: reused when create is 0 and it
// exists, else created empty (the GUID written). A side file of another image or of an
// impossible length fails. 0, or -1 (logged).
int write_cache_info_init(write_cache_info *w, const char *path, const uint8_t *guid, int endian,
                          uint32_t off_blksize, uint32_t block_len, int create);
void write_cache_info_close(write_cache_info *w);
// The writer passed the record of logical offset loff at foff: the entry of the next index
// point is written when loff is that point. 0, or -1 when the side file is not open. A failed
// write is logged only: it costs the index, never the image.
int write_cache_info_set(write_cache_info *w, uint64_t loff, uint64_t foff);
// The entries of the side file at path (allocated with os_malloc, the caller frees them) and
// their length in bytes. 0; -1 when it cannot be read, is not of this image or its length
// cannot be (errno ENOENT when there is none).
int write_cache_info_get(const char *path, const uint8_t *guid, uint8_t **entries, uint32_t *len);

// ---- The library's calls -------------------------------------------------------------------

// A read open: jtz_off_cache_init_form_file; a bad trailer fails with -147. 0, or -1 with the
// error set.
int jtz_index_open_read(jtz_file *f);
// A write open of an image that is not complete: loads the points of its trailer, or opens its
// side file (reused when f->woff_reuse, else created afresh) and loads its entries. 0, or -1.
int jtz_index_open_write(jtz_file *f, int create);
// The first append needs the side file and the image did not open it (a new image, one with a
// trailer about to be replaced, one emptied or folded through this handle): it is created
// afresh with the points known. 0, or -1.
int jtz_index_start_append(jtz_file *f);
// Closes the side file (it stays on disk) and frees the index. Safe twice.
void jtz_index_close(jtz_file *f);
// The image was emptied: the index and the side file start again.
void jtz_index_reset(jtz_file *f);
// A write open cut the file at end: points at or past it go, from the side file too.
void jtz_index_cut(jtz_file *f, int64_t end);
// The nearest known point at or below offset: its logical offset and the file offset of its
// record (the first record, at the header's end, when none is known).
void jtz_index_find(jtz_file *f, int64_t offset, int64_t *loff, int64_t *foff);
// A walk met the record of logical offset loff at foff.
void jtz_index_pass(jtz_file *f, int64_t loff, int64_t foff);
// The writer appended the record of logical offset loff at foff.
void jtz_index_append(jtz_file *f, int64_t loff, int64_t foff);
