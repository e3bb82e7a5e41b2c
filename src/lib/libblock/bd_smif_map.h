// Media that an image format's tables lay out over files, read by the libyal image driver
// itself: the format tells where each offset of the medium lies (zeros, bytes of a file, or a
// compressed unit) and the reader turns one read into one positioned read per run of bytes
// that lie side by side in one file. The qcow2 and sparse VMDK readers share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_smif_chk.h"

// One file of an image as the reader reads it.
struct smif_map_file {
    smif_read_fn read;
    void *ctx;
    int64_t size;      // bytes when it was opened: a format's entries are checked against it
    const char *name;  // for messages, printable
    // What a piece places past the file's end reads as zeros (told once), for a format whose
    // peers read a last cluster that the end of the file cuts that way; else such a read fails.
    bool zeros_past_end;
};

enum smif_piece_kind : int32_t {
    SMIF_PIECE_ZEROS = 0,   // reads as zeros (unallocated, zeroed, an extent of zeros)
    SMIF_PIECE_DATA = 1,    // bytes of a file, as they are
    SMIF_PIECE_PACKED = 2,  // part of a compressed unit (a cluster, a grain)
};

// Where an offset of the medium lies, as a format's lookup tells it.
struct smif_piece {
    smif_piece_kind kind;
    uint64_t length;            // bytes from the offset asked that lie alike (at least 1)
    const smif_map_file *file;  // DATA, PACKED
    int64_t host;               // DATA: the file's offset of the byte asked; PACKED: of the
                                // unit's stored bytes (inside the file)
    uint32_t stored;            // PACKED: stored bytes at most (cut at the file's end)
    uint32_t unit;              // PACKED: bytes the unit inflates to
    uint64_t unit_start;        // PACKED: the medium's offset of the unit's first byte
};

struct smif_inflater;

// What a format gives the reader; fmt is its own state.
struct smif_map_ops {
    // Where offset (below the medium's end) lies: 0 with *piece set, or -1 with err set
    // naming the entry of the format's tables that is damaged.
    int (*lookup)(void *fmt, int64_t offset, smif_piece *piece, pl_error *err);
    // Inflates a unit's n stored bytes into out (piece.unit bytes) with smif_inflate: the
    // bytes it gave, or -1 with err set naming the unit. Empty for a format without
    // compression.
    int64_t (*unpack)(void *fmt, smif_inflater *z, const uint8_t *in, size_t n, uint8_t *out,
                      const smif_piece &piece, pl_error *err);
};

enum smif_inflate_kind : int32_t {
    SMIF_INFLATE_RAW = 0,   // a bare deflate stream
    SMIF_INFLATE_ZLIB = 1,  // a deflate stream with the zlib header and trailer
};

// Inflates in (n bytes) into out until out is full or the stream ends: the bytes given, or -1
// when the stream is damaged. With more, *more tells whether the stream goes on past out_size
// bytes (a unit that inflates to more than its size, for a format where that is damage).
int64_t smif_inflate(smif_inflater *z, smif_inflate_kind kind, const uint8_t *in, size_t n,
                     uint8_t *out, size_t out_size, bool *more = nullptr);

struct smif_map;

// A reader of a medium of media bytes; the ops and fmt outlive it. Null when memory runs out.
smif_map *smif_map_new(const smif_map_ops *ops, void *fmt, int64_t media);
void smif_map_free(smif_map *m);
// Reads up to len bytes at offset: the count (short only at the medium's end, 0 at or past
// it), or -1 with err set: the format's message for a damaged entry, VERR_READ_ERROR when a
// file cannot be read, VERR_INVALID_FILE_BODY when a file ends before the bytes an entry
// places in it.
int64_t smif_map_read(smif_map *m, void *buf, size_t len, int64_t offset, pl_error *err);

// Reads len bytes at offset of a file of the medium's image through smif_map_file_read, and
// when the file says so, gives zeros for what lies past its end, telling it once for the
// medium. 0, or -1 with err set.
int smif_map_fill(smif_map *m, const smif_map_file *f, void *buf, size_t len, int64_t offset,
                  pl_error *err);

// Says once, at the level a run shows by default, that file name ends at size and what the
// image keeps past it reads as zeros.
void smif_tell_past_end(const char *name, int64_t size);

// A smif_read_fn over an os_file (the context): positioned reads.
int64_t smif_os_file_read(void *ctx, void *buf, size_t len, int64_t offset);

// Reads exactly len bytes at offset of a file: 0, or -1 with err set as smif_map_read sets it.
int smif_map_file_read(const smif_map_file *f, void *buf, size_t len, int64_t offset,
                       pl_error *err);
