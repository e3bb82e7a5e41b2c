// Inside the JTZ library: the open image record and the record-level helpers that the
// opener, the reader, the writer and the offset index share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtz/jtz_off.h"
#include "libjtz/libjtz.h"
#include "liblog/liblog.h"
#include "libpack/zcomp.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/basic/byte_order.h"

// The library's log lines, under one tag.
#define JTZ_LOG(level, ...) PL_LOG((level), "jtz", __VA_ARGS__)

struct os_file;

struct jtz_file {
    os_file *file;
    uint32_t oflag;        // after normalising: a write bit became OS_FILE_O_RDWR
    int32_t endian;        // 0 little, 1 big
    pl_error *errp;        // the caller's
    char *woff_name;       // path + "_off"
    uint8_t read_only;     // complete: the short last block is written
    uint8_t is_new;        // this open created the image
    uint8_t head_pending;  // new and the header not yet written
    uint8_t off_loaded;
    uint8_t trailer_reached;
    uint8_t woff_open;
    uint8_t woff_reuse;   // the caller asked for append: reuse an existing side file
    uint8_t len_dirty;    // file_len changed since it was last written to the header
    int64_t wpos;         // where the next record goes (the file's size)
    int64_t trailer_pos;  // a walk met an index trailer here; the first append removes it
    int64_t walk_foff;    // the packed reader's walk: the next record and its logical offset
    int64_t walk_loff;
    int64_t cur_off;  // the current byte position (offset -1)
    // A read open found the records short of what the image should hold: the length it should
    // have (stated_len, see jtz_stated_len), why (damage: JTZ_CUT or JTZ_UNFINISHED) and where
    // a torn record begins (torn_at, -1 none). Reads between file_len and stated_len fail.
    int64_t stated_len;
    uint8_t damage;
    int64_t torn_at;
    int64_t head_len;         // the length the header held at the open
    jtz_head head;            // host order
    uint32_t off_cache_size;  // payload bytes of the trailer the header names
    // Pack state. The buffers only grow: the block buffer to the longest block unpacked
    // through it, the packed buffer to the longest record read or packed.
    uint8_t pack_inited;
    zcomp_ctx zc;
    uint8_t *blk_buf;
    size_t blk_cap;
    uint8_t *zbuf;
    size_t zcap;
    uint8_t *zero_rec;  // a whole block of zeros packed, once a run of zeros was appended
    uint32_t zero_zlen;
    uint8_t last_valid;  // blk_buf holds the block at last_off, last_len bytes
    int64_t last_off;
    int64_t last_len;
    jtz_index idx;  // offset index and side file
};

// Why a read open found an image short of what it should hold (jtz_file.damage).
enum : uint8_t {
    JTZ_WHOLE = 0,
    JTZ_CUT = 1,         // the records end before the length the header states
    JTZ_UNFINISHED = 2,  // its writer stopped: a stale header length, or a torn last record
};

// Fails a read at logical offset off, past the whole records of a damaged image, saying why:
// -1 with VERR_INVALID_FILE_BODY.
int jtz_damaged_at(jtz_file *f, int64_t off);

// Fills the image's error record from the calling place.
#define JTZ_ERR(f, code, ...) ERRP_SET((f)->errp, (code), __VA_ARGS__)
// From errno after a failed file call; fallback when errno says nothing (a short transfer).
#define JTZ_IO_ERR(f, fallback, what) \
    jtz_io_error((f), __FILE__, __LINE__, __func__, (fallback), (what))
void jtz_io_error(jtz_file *f, const char *file, int line, const char *func, int32_t fallback,
                  const char *what);

// Integers in an image's byte order (big_endian 0 little, 1 big): header fields and length
// words of both orders go through these two.
template <std::integral T>
inline T jtz_load(int big_endian, const void *p) {
    return big_endian ? load_be<T>(p) : load_le<T>(p);
}
template <std::integral T>
inline void jtz_store(int big_endian, void *p, T v) {
    if (big_endian)
        store_be<T>(p, v);
    else
        store_le<T>(p, v);
}

// Bytes a record with zlen packed bytes takes: two length words and the data padded to 4.
// A bad-block record (zlen 0) is the two length words alone.
inline int64_t jtz_rec_size(uint32_t zlen) {
    return 8 + ((int64_t{zlen} + 3) & ~int64_t{3});
}

// Whether a record of zlen packed bytes can hold len logical bytes with the image's method:
// LZ4 expands a byte to at most 255, "none" stores the bytes as they are. Checked before any
// buffer is sized from a record.
bool jtz_zlen_fits(const jtz_file *f, uint32_t zlen, int64_t len);
// A record's length word at foff. 1 read, 0 at the end of the file, 2 a partial word, -1 a
// read error (errno set).
int jtz_read_word(jtz_file *f, int64_t foff, uint32_t *word);
// Unpacks zlen bytes (in the packed buffer) into out of cap bytes; the unpacked length or a
// negative value.
int jtz_unpack(jtz_file *f, uint32_t zlen, void *out, size_t cap);
// Grows one of the image's buffers to at least need bytes (page-aligned). 0, or -1 with -8.
int jtz_grow(jtz_file *f, uint8_t **buf, size_t *cap, size_t need);
// Reads a record's packed bytes at foff into buf and checks its closing length word. 0, -1
// with -148 for short data or a closing word that differs, or the file's error.
int jtz_read_rec_data(jtz_file *f, int64_t foff, uint32_t zlen, void *buf);
