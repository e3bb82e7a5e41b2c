// JTZ images: the header, open with crash recovery, close, accessors and appending records.
#include "libjtz/libjtz.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libjtz/jtz_inter.h"
#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file2.h"

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr uint32_t kWriteBits = OS_FILE_O_WRONLY | OS_FILE_O_RDWR;

bool write_open(const jtz_file *f) {
    return (f->oflag & OS_FILE_O_RDWR) != 0;
}

// Frees everything of the image; a file still open is closed without a word.
void release(jtz_file *f) {
    jtz_index_close(f);
    if (f->file != nullptr) os_file_close(f->file);
    zcomp_close(&f->zc);
    if (f->blk_buf != nullptr) os_free_align(f->blk_buf);
    if (f->zbuf != nullptr) os_free_align(f->zbuf);
    os_free(f->zero_rec);
    os_free(f->woff_name);
    os_free(f);
}

void new_head(jtz_head *h) {
    *h = {};
    memcpy(h->magic, "JTZ0", 4);
    h->major_ver = 1;
    h->minor_ver = 0;
    h->pack_type = ZCOMP_LZ4;
    h->block_len = 0;
    h->sector_size = 512;
    h->off_blksize = JTZ_DEF_OFF_BLKSIZE;
    guid_get_buf(h->guid, sizeof(h->guid));
}

// Reads and checks the header of an image of size bytes. 0, or -1 with the error set.
int read_head(jtz_file *f, int64_t size) {
    uint8_t raw[JTZ_HEAD_SIZE];
    errno = 0;
    const int64_t n = os_file_pread(f->file, raw, sizeof(raw), 0);
    if (n < 0) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read header");
        return -1;
    }
    if (n < JTZ_HEAD_SIZE) {
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "header of %lld bytes", static_cast<ll>(n));
        return -1;
    }
    if (memcmp(raw, "JTZ0", 4) == 0) {
        f->endian = 0;
    } else if (memcmp(raw, "JTZ1", 4) == 0) {
        f->endian = 1;
    } else {
        JTZ_ERR(f, VERR_INVALID_MAGIC, nullptr);
        return -1;
    }
    jtz_head_decode(raw, f->endian, &f->head);
    jtz_head &h = f->head;
    if (h.block_len < 1 || h.block_len > JTZ_MAX_BLOCK_LEN) {
        JTZ_LOG(LOG2_ERR, "block_len=%u error\n", h.block_len);
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "block_len=%u", h.block_len);
        return -1;
    }
    if (h.file_len < 0) {
        JTZ_LOG(LOG2_ERR, "file_len=%lld < 0 error\n", static_cast<ll>(h.file_len));
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "file_len=%lld", static_cast<ll>(h.file_len));
        return -1;
    }
    if (h.off_cache < 0) {
        JTZ_LOG(LOG2_ERR, "off_cache=%lld < 0 error\n", static_cast<ll>(h.off_cache));
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "off_cache=%lld", static_cast<ll>(h.off_cache));
        return -1;
    }
    // A trailer position that cannot be is only ignored: the records are still readable.
    if (h.off_cache != 0) {
        if (h.off_cache >= size - 8) {
            JTZ_LOG(LOG2_ERR, "off_cache=%llu error\n", static_cast<ull>(h.off_cache));
            h.off_cache = 0;
        } else if (h.off_cache % 8 != size % 8) {
            JTZ_LOG(LOG2_ERR, "off_cache=%llu error2\n", static_cast<ull>(h.off_cache));
            h.off_cache = 0;
        } else {
            f->off_cache_size = static_cast<uint32_t>((size - h.off_cache - 8) & ~int64_t{7});
        }
    }
    return 0;
}

// A record found by the recovery walk.
struct walk_rec {
    int64_t foff = -1;  // -1: none
    int64_t loff = 0;
    uint32_t zlen = 0;
};

// The length of the last whole record's block (its closing length word checked), learnt by
// unpacking it: 1..block_len; -1 when its data is short or does not unpack into one block (it
// is then torn); -2 with the error set when it cannot be read at all.
int64_t last_block_len(jtz_file *f, const walk_rec &r) {
    const int64_t bl = f->head.block_len;
    if (r.zlen == 0) return bl;  // a bad block stands for a whole one
    int64_t cap = bl;
    if (f->head.pack_type == ZCOMP_LZ4) cap = std::min(cap, 255 * int64_t{r.zlen} + 16);
    if (f->head.pack_type == ZCOMP_NONE) cap = std::min(cap, int64_t{r.zlen});
    if (jtz_pack_init(f) != 0 || jtz_grow(f, &f->zbuf, &f->zcap, r.zlen) != 0 ||
        jtz_grow(f, &f->blk_buf, &f->blk_cap, static_cast<size_t>(cap)) != 0)
        return -2;
    f->last_valid = 0;
    errno = 0;
    const int64_t got = os_file_pread(f->file, f->zbuf, r.zlen, r.foff + 4);
    if (got < 0) {
        // A record the disk cannot read is no torn record: it must not be cut off.
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read last record");
        return -2;
    }
    if (got != r.zlen) return -1;
    const int n = jtz_unpack(f, r.zlen, f->blk_buf, static_cast<size_t>(cap));
    return n > 0 ? n : -1;
}

// Whether a whole record lies at foff: a length word that can be, and the same word closing
// the record inside the file of size bytes. 1, 0, or -1 on a read error (errno set).
int record_at(jtz_file *f, int64_t foff, int64_t size) {
    uint32_t w = 0, closing = 0;
    const int rc = jtz_read_word(f, foff, &w);
    if (rc < 0) return -1;
    if (rc != 1 || (w & JTZ_TRAILER_BIT) != 0 || w > 2 * int64_t{f->head.block_len} ||
        foff + jtz_rec_size(w) > size)
        return 0;
    const int rc2 = jtz_read_word(f, foff + jtz_rec_size(w) - 4, &closing);
    if (rc2 < 0) return -1;
    return rc2 == 1 && closing == w ? 1 : 0;
}

// The index points come from the side file or the trailer, written apart from the records: a
// damaged one (a point moved into a record) would have the walk below read lengths out of a
// record's data and append after the wrong record. The last point is checked before it is
// walked from: the records from the point before it must lead to it, and a whole record must
// start there. One that fails goes, with any after it, and the point before is checked in
// turn. 0, or -1 with the error set on a read error.
int check_last_point(jtz_file *f) {
    const int64_t bl = f->head.block_len;
    const int64_t size = f->wpos;
    for (;;) {
        const jtz_off_cache &c = f->idx.cache;
        if (c.count <= 1) return 0;
        const jtz_off_point last = c.points[c.count - 1];
        const jtz_off_point prev = c.points[c.count - 2];
        auto loff = static_cast<int64_t>(prev.loff);
        int64_t foff = prev.foff != 0 ? static_cast<int64_t>(prev.foff) : JTZ_HEAD_SIZE;
        int ok = 1;
        while (ok == 1 && loff < static_cast<int64_t>(last.loff)) {
            uint32_t w = 0;
            const int rc = jtz_read_word(f, foff, &w);
            if (rc != 1 || (w & JTZ_TRAILER_BIT) != 0 || w > 2 * bl) ok = rc < 0 ? -1 : 0;
            foff += jtz_rec_size(w);
            loff += bl;
        }
        if (ok == 1) ok = foff == static_cast<int64_t>(last.foff) ? record_at(f, foff, size) : 0;
        if (ok < 0) {
            JTZ_IO_ERR(f, VERR_READ_ERROR, "read length word");
            return -1;
        }
        if (ok == 1) return 0;
        JTZ_LOG(LOG2_WARN,
                "index point of offset %llu at foffset=%llu is no record start: dropped\n",
                static_cast<ull>(last.loff), static_cast<ull>(last.foff));
        const int32_t before = c.count;
        jtz_index_cut(f, static_cast<int64_t>(last.foff));
        // Loaded points rise in file order, so the cut took this one (and no other).
        if (f->idx.cache.count >= before) f->idx.cache.count = before - 1;
    }
}

// An image that is not complete may hold records the header's length does not count yet (it
// is written at close, or at the short last block): a crash leaves it stale and the last
// record perhaps torn. Walks the records from the last known index point to the end of the
// file or the index trailer and sets file_len from them. A torn last record is ignored by a
// read open and cut off by a write open, which also writes the length into the header.
// 0, or -1 with the error set.
int recover(jtz_file *f) {
    const int64_t bl = f->head.block_len;
    const int64_t size = f->wpos;
    // The tail a crash can tear: one record being written and at most the one before it
    // (whose closing word is checked). More than that past a bad record is damage.
    const int64_t max_torn = 2 * jtz_rec_size(static_cast<uint32_t>(2 * bl));
    if (check_last_point(f) != 0) return -1;
    int64_t loff, foff;
    jtz_index_find(f, INT64_MAX, &loff, &foff);
    walk_rec last;
    int64_t torn_at = -1;
    uint32_t w = 0;
    for (;;) {
        const int rc = jtz_read_word(f, foff, &w);
        if (rc < 0) {
            JTZ_IO_ERR(f, VERR_READ_ERROR, "read length word");
            return -1;
        }
        if (rc == 0) break;
        if (rc == 1 && (w & JTZ_TRAILER_BIT) != 0) {
            f->trailer_pos = foff;
            break;
        }
        if (rc == 2 || w > 2 * bl || foff + jtz_rec_size(w) > size) {
            torn_at = foff;
            break;
        }
        last = {.foff = foff, .loff = loff, .zlen = w};
        jtz_index_pass(f, loff, foff);
        foff += jtz_rec_size(w);
        loff += bl;
    }
    int64_t file_len = loff;
    if (last.foff >= 0) {
        // Only the last record can be short; a record followed by another holds a whole block.
        int64_t n = -1;
        uint32_t closing = 0;
        if (jtz_read_word(f, last.foff + jtz_rec_size(last.zlen) - 4, &closing) == 1 &&
            closing == last.zlen)
            n = last_block_len(f, last);
        if (n == -2) return -1;
        if (n < 0) {
            JTZ_LOG(LOG2_ERR, "foffset=%llu zlen=0x%x: torn record\n", static_cast<ull>(last.foff),
                    last.zlen);
            torn_at = last.foff;
            file_len = last.loff;
        } else {
            file_len = last.loff + n;
        }
    }
    if (torn_at >= 0 && size - torn_at > max_torn) {
        JTZ_LOG(LOG2_ERR, "zlen=0x%x data baby error!\n", w);
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "records broken at foffset=%lld",
                static_cast<ll>(torn_at));
        return -1;
    }
    const int64_t stored = f->head.file_len;
    if (file_len != stored || torn_at >= 0)
        JTZ_LOG(LOG2_WARN, "file_len=%lld found %lld, torn record at %lld\n",
                static_cast<ll>(stored), static_cast<ll>(file_len), static_cast<ll>(torn_at));
    // A reader gets what the records hold whole, and fails where they end: records for fewer
    // bytes than the header states are an image cut short; more (the header's length is
    // written at the close) or a torn last record are the work of a writer that stopped, whose
    // image holds at least the block it was writing.
    if (!write_open(f) && (file_len != stored || torn_at >= 0)) {
        f->damage = file_len < stored ? JTZ_CUT : JTZ_UNFINISHED;
        f->stated_len = file_len < stored ? stored : file_len + bl;
        f->torn_at = torn_at;
        f->head_len = stored;
    }
    f->head.file_len = file_len;
    f->read_only = file_len % bl != 0;
    if (!write_open(f)) return 0;
    if (torn_at >= 0) {
        // A trailer after the torn record goes with it; the header must not name it.
        if ((f->head.off_cache != 0 || f->trailer_pos > 0) && jtz_off_cache_fix_del(f) != 0)
            return -1;
        errno = 0;
        if (os_file_ftruncate(f->file, torn_at) == 0) {
            JTZ_IO_ERR(f, VERR_WRITE_ERROR, "cut torn record");
            return -1;
        }
        f->wpos = torn_at;
        jtz_index_cut(f, torn_at);
    }
    if (file_len != stored && jtz_update_len(f, -1) == 0) return -1;
    return 0;
}

// Checks an append of a block of len bytes at offset: 0, or -1 with the error set.
int append_check(jtz_file *f, int64_t offset, size_t len) {
    if (f->read_only || !write_open(f)) {
        JTZ_ERR(f, VERR_WRITE_PROTECT, f->read_only ? "the image is complete" : "open for reading");
        return -1;
    }
    // Without a block length no record can be cut, nor an index point placed.
    if (f->head.block_len == 0) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "block_len=0: set before the first block");
        return -1;
    }
    if (!f->woff_open && jtz_index_start_append(f) != 0) {
        JTZ_ERR(f, VERR_WRITE_PROTECT, "side file %s", f->woff_name);
        return -1;
    }
    if (offset != -1 && offset != f->head.file_len) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (len > f->head.block_len) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "length %zu above block_len=%u", len, f->head.block_len);
        return -1;
    }
    return 0;
}

// Cuts the file back to size after a failed write, so no part of a record stays.
void cut_back(jtz_file *f, int64_t size) {
    const int e = errno;
    if (os_file_ftruncate(f->file, size) == 0)
        JTZ_LOG(LOG2_ERR, "truncate to %lld error\n", static_cast<ll>(size));
    errno = e;
}

// Before the first record: the header of a new image, or the end of an index trailer that a
// write open found, which the new records replace. 0, or -1 with the error set.
int prepare_append(jtz_file *f) {
    if (f->head_pending) {
        uint8_t raw[JTZ_HEAD_SIZE];
        jtz_head_encode(&f->head, f->endian, raw);
        errno = 0;
        if (os_file_pwrit(f->file, raw, sizeof(raw), 0) != JTZ_HEAD_SIZE) {
            JTZ_IO_ERR(f, VERR_WRITE_ERROR, "write header");
            cut_back(f, 0);
            return -1;
        }
        f->head_pending = 0;
        f->wpos = JTZ_HEAD_SIZE;
    }
    // Records written after the trailer would never be reached: readers stop at it. Its
    // points are in the side file by now.
    if (f->trailer_pos > 0 || f->head.off_cache != 0) return jtz_off_cache_fix_del(f);
    return 0;
}

// Appends the checked record of a block of len bytes. The length, or -1.
// Records a write of zeros appends with one write each.
constexpr int kZeroBatch = 256;

// Appends count records of the same packed block (count above 1 only for whole blocks), with
// one write: the logical bytes appended, or -1 with the error set and none of them in the file.
int64_t append_records(jtz_file *f, const void *zdata, size_t len, uint32_t zlen, int count) {
    if (len == 0) return 0;
    if ((zlen & JTZ_TRAILER_BIT) != 0 || zlen > 2 * int64_t{f->head.block_len} ||
        !jtz_zlen_fits(f, zlen, static_cast<int64_t>(len))) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "zlen=%u cannot hold %zu bytes", zlen, len);
        return -1;
    }
    if (prepare_append(f) != 0) return -1;
    const int64_t start = f->wpos;
    const int64_t rec = jtz_rec_size(zlen);
    uint8_t word[4], tail[8] = {};
    jtz_store<uint32_t>(f->endian, word, zlen);
    const size_t pad = static_cast<size_t>(rec - 8) - zlen;
    jtz_store<uint32_t>(f->endian, tail + pad, zlen);
    iovec v[3 * kZeroBatch];
    for (int i = 0; i < count; ++i) {
        v[3 * i] = {word, 4};
        v[3 * i + 1] = {const_cast<void *>(zdata), zlen};
        v[3 * i + 2] = {tail, pad + 4};
    }
    errno = 0;
    if (os_file_pwritv(f->file, v, 3 * count, start) != rec * count) {
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "write record");
        cut_back(f, start);
        return -1;
    }
    for (int i = 0; i + 1 < count; ++i) {
        jtz_index_pass(f, f->head.file_len, start + rec * i);
        f->head.file_len += static_cast<int64_t>(len);
    }
    const int64_t last = start + rec * (count - 1);
    const int64_t loff = f->head.file_len;
    f->len_dirty = 1;
    f->head.file_len += static_cast<int64_t>(len);
    if (len < f->head.block_len) {
        // The short block completes the image: its length goes to the header at once.
        f->read_only = 1;
        if (jtz_update_len(f, -1) == 0) {
            cut_back(f, start);
            f->head.file_len = loff;
            f->read_only = 0;
            return -1;
        }
    }
    jtz_index_pass(f, loff, last);
    f->wpos = last + rec;
    f->cur_off = f->head.file_len;
    return static_cast<int64_t>(len) * count;
}

int64_t append(jtz_file *f, const void *zdata, size_t len, uint32_t zlen) {
    return append_records(f, zdata, len, zlen, 1);
}

}  // namespace

void jtz_head_decode(const uint8_t *raw, int big_endian, jtz_head *out) {
    const int b = big_endian;
    memcpy(out->magic, raw, 4);
    out->major_ver = jtz_load<uint16_t>(b, raw + offsetof(jtz_head, major_ver));
    out->minor_ver = jtz_load<uint16_t>(b, raw + offsetof(jtz_head, minor_ver));
    out->pack_type = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, pack_type));
    out->block_len = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, block_len));
    out->sector_size = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, sector_size));
    out->reserved1 = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, reserved1));
    out->file_len = jtz_load<int64_t>(b, raw + offsetof(jtz_head, file_len));
    out->off_blksize = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, off_blksize));
    out->reserved2 = jtz_load<uint32_t>(b, raw + offsetof(jtz_head, reserved2));
    out->off_cache = jtz_load<int64_t>(b, raw + offsetof(jtz_head, off_cache));
    memcpy(out->guid, raw + offsetof(jtz_head, guid), sizeof(out->guid));
}

void jtz_head_encode(const jtz_head *in, int big_endian, uint8_t *raw) {
    const int b = big_endian;
    memcpy(raw, in->magic, 4);
    jtz_store<uint16_t>(b, raw + offsetof(jtz_head, major_ver), in->major_ver);
    jtz_store<uint16_t>(b, raw + offsetof(jtz_head, minor_ver), in->minor_ver);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, pack_type), in->pack_type);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, block_len), in->block_len);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, sector_size), in->sector_size);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, reserved1), in->reserved1);
    jtz_store<int64_t>(b, raw + offsetof(jtz_head, file_len), in->file_len);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, off_blksize), in->off_blksize);
    jtz_store<uint32_t>(b, raw + offsetof(jtz_head, reserved2), in->reserved2);
    jtz_store<int64_t>(b, raw + offsetof(jtz_head, off_cache), in->off_cache);
    memcpy(raw + offsetof(jtz_head, guid), in->guid, sizeof(in->guid));
}

jtz_file *jtz_open(const char *path, uint32_t flags, pl_error *errp) {
    if (path == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no path");
        return nullptr;
    }
    const bool writing = (flags & kWriteBits) != 0;
    const bool reuse = writing && (flags & OS_FILE_O_APPEND) != 0;
    if (writing) flags = (flags & ~(OS_FILE_O_WRONLY | OS_FILE_O_APPEND)) | OS_FILE_O_RDWR;
    // A writer empties the image only once it holds it: another writer's image stays whole.
    const bool trunc = writing && (flags & OS_FILE_O_TRUNC) != 0;
    errno = 0;
    os_file *file = os_file_open(path, trunc ? flags & ~uint32_t{OS_FILE_O_TRUNC} : flags);
    if (file != nullptr && writing && os_file_lock_writer(file, path, errp) != 0) {
        os_file_close(file);
        return nullptr;
    }
    if (file != nullptr && trunc && os_file_ftruncate(file, 0) == 0) {
        const int e = errno;
        os_file_close(file);
        file = nullptr;
        errno = e;
    }
    if (file == nullptr) {
        const int e = errno;
        const int32_t code = e != 0 ? os_verr_get(e) : VERR_OPEN_FAILED;
        ERRP_SET(errp, code != 0 ? code : VERR_OPEN_FAILED, "open %s: %s", path, os_errno_str(e));
        return nullptr;
    }
    auto *f = static_cast<jtz_file *>(os_malloc0(sizeof(jtz_file)));
    if (f == nullptr || os_asprintf(&f->woff_name, "%s_off", path) < 0) {
        os_free(f);
        os_file_close(file);
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    f->file = file;
    f->oflag = flags;
    f->errp = errp;
    f->woff_reuse = reuse;
    f->walk_foff = JTZ_HEAD_SIZE;
    f->last_off = -1;
    f->torn_at = -1;
    errno = 0;
    const int64_t size = os_file_size(file);
    if (size < 0) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "size");
        release(f);
        return nullptr;
    }
    if (size > 0 && size < JTZ_HEAD_SIZE) {
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "file of %lld bytes", static_cast<ll>(size));
        release(f);
        return nullptr;
    }
    if (size == 0) {
        new_head(&f->head);
        f->is_new = 1;
        f->head_pending = 1;
        return f;
    }
    if (read_head(f, size) != 0) {
        release(f);
        return nullptr;
    }
    f->wpos = size;
    f->read_only = f->head.file_len % f->head.block_len != 0;
    int rc = 0;
    if (!writing) {
        JTZ_LOG(LOG2_DBG, "ro flag\n");
        if (jtz_index_open_read(f) != 0) rc = -1;
    } else if (!f->read_only && jtz_index_open_write(f, !reuse) != 0) {
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "side file %s", f->woff_name);
        rc = -1;
    }
    if (rc == 0 && !f->read_only) rc = recover(f);
    if (rc != 0) {
        release(f);
        return nullptr;
    }
    const jtz_head &h = f->head;
    JTZ_LOG(LOG2_DBG, "endian=%d major_ver=%u minor_ver=%u\n", f->endian, h.major_ver, h.minor_ver);
    JTZ_LOG(LOG2_DBG, "pack_type=%u block_len=%u  read_only=%u\n", h.pack_type, h.block_len,
            f->read_only);
    JTZ_LOG(LOG2_DBG, "file_len=%llu sector_size=%u\n", static_cast<ull>(h.file_len),
            h.sector_size);
    JTZ_LOG(LOG2_DBG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n",
            static_cast<ull>(h.off_cache), f->off_cache_size, h.off_blksize);
    return f;
}

int jtz_close(jtz_file *f) {
    if (f == nullptr) return 0;
    JTZ_LOG(LOG2_DBG, "h=0x%p oflag=%x\n", static_cast<void *>(f), f->oflag);
    int rc = 0;
    if (write_open(f) && f->len_dirty && jtz_update_len(f, -1) == 0) rc = -1;
    jtz_index_close(f);
    errno = 0;
    const int closed = os_file_close(f->file);
    f->file = nullptr;
    // A written file whose close fails may not hold what was written.
    if (closed == 0 && write_open(f) && rc == 0) {
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "close");
        rc = -1;
    }
    release(f);
    return rc;
}

int64_t jtz_stated_len(jtz_file *f) {
    if (!f) return -1;
    return std::max(f->stated_len, f->head.file_len);
}

int64_t jtz_size(jtz_file *f) {
    JTZ_LOG(LOG2_DBG, "file_len=%lld\n", static_cast<ll>(f->head.file_len));
    return f->head.file_len;
}

int64_t jtz_get_offset(jtz_file *f) {
    return f->cur_off;
}

int jtz_set_offset(jtz_file *f, int64_t offset) {
    if (offset < 0 || (write_open(f) && offset > f->head.file_len)) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
        return -1;
    }
    f->cur_off = offset;
    return 0;
}

int jtz_is_new(jtz_file *f) {
    return f->is_new && f->head_pending;
}
uint32_t jtz_get_pack_type(jtz_file *f) {
    return f->head.pack_type;
}
int jtz_set_pack_type(jtz_file *f, uint32_t type) {
    if (type == f->head.pack_type) return 0;
    // The header on disk names the method of every record already written.
    if (!f->head_pending) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "pack_type of an image that has blocks");
        return -1;
    }
    f->head.pack_type = type;
    if (f->pack_inited) {
        zcomp_close(&f->zc);
        f->pack_inited = 0;
    }
    return 0;
}
uint32_t jtz_get_block_len(jtz_file *f) {
    return f->head.block_len;
}
uint32_t jtz_get_sector_size(jtz_file *f) {
    return f->head.sector_size;
}
void jtz_set_sector_size(jtz_file *f, uint32_t n) {
    f->head.sector_size = n;
}
int jtz_get_dev_type(jtz_file *f) {
    return f->read_only ? 5 : 2;
}
void jtz_get_head(jtz_file *f, jtz_head *out) {
    *out = f->head;
}

int jtz_set_block_len(jtz_file *f, uint32_t n) {
    // Once the first block is written the records are cut by the old length.
    if (!f->is_new || !f->head_pending) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "block_len of an image that has blocks");
        return -1;
    }
    if (n > JTZ_MAX_SET_BLOCK_LEN) {
        JTZ_LOG(LOG2_ERR, "len=%u error: max=%u\n", n, JTZ_MAX_SET_BLOCK_LEN + 1);
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "block_len=%u", n);
        return -1;
    }
    f->head.block_len = n;
    return 0;
}

int64_t jtz_pwritez(jtz_file *f, int64_t offset, const void *buf, size_t len, uint32_t zlen) {
    if (zlen == 0) return jtz_pwrite(f, offset, buf, len);
    if (append_check(f, offset, len) != 0) return -1;
    return append(f, buf, len, zlen);
}

int64_t jtz_pwrite(jtz_file *f, int64_t offset, const void *buf, size_t len) {
    if (append_check(f, offset, len) != 0) return -1;
    if (len == 0) return 0;
    if (jtz_pack_init(f) != 0 || jtz_grow(f, &f->zbuf, &f->zcap, 2 * len) != 0) return -1;
    const int zlen = zcomp_pack(&f->zc, buf, len, f->zbuf, 2 * len);
    if (zlen <= 0) {
        JTZ_ERR(f, VERR_GENERAL_FAILURE, "pack of %zu bytes failed: %d", len, zlen);
        return -1;
    }
    return append(f, f->zbuf, len, static_cast<uint32_t>(zlen));
}

int64_t jtz_pwrite_zeros(jtz_file *f, int64_t offset, int64_t len) {
    const int64_t block = f->head.block_len;
    if (len < 0 || block == 0 || len % block != 0) {
        JTZ_ERR(f, VERR_NOT_SUPPORTED, "zeros of %lld bytes: not whole blocks",
                static_cast<ll>(len));
        return -1;
    }
    if (append_check(f, offset, static_cast<size_t>(block)) != 0) return -1;
    if (len == 0) return 0;
    // The record of a block of zeros, packed once for the image.
    if (f->zero_rec == nullptr) {
        if (jtz_pack_init(f) != 0) return -1;
        const auto n = static_cast<size_t>(block);
        uint8_t *zeros = static_cast<uint8_t *>(os_malloc0(n));
        f->zero_rec = static_cast<uint8_t *>(os_malloc(2 * n));
        const int zlen = zeros != nullptr && f->zero_rec != nullptr
                             ? zcomp_pack(&f->zc, zeros, n, f->zero_rec, 2 * n)
                             : 0;
        os_free(zeros);
        if (zlen <= 0) {
            os_free(f->zero_rec);
            f->zero_rec = nullptr;
            JTZ_ERR(f, VERR_GENERAL_FAILURE, "pack of %zu zero bytes failed: %d", n, zlen);
            return -1;
        }
        f->zero_zlen = static_cast<uint32_t>(zlen);
    }
    int64_t done = 0;
    while (done < len) {
        const auto count = static_cast<int>(std::min<int64_t>((len - done) / block, kZeroBatch));
        const int64_t n =
            append_records(f, f->zero_rec, static_cast<size_t>(block), f->zero_zlen, count);
        if (n < 0) return done > 0 ? done : -1;
        done += n;
    }
    return len;
}

int jtz_update_len(jtz_file *f, int64_t len) {
    if (len != -1) f->head.file_len = len;
    // A header not yet written takes the length when it is.
    if (!f->head_pending) {
        uint8_t raw[8];
        jtz_store<int64_t>(f->endian, raw, f->head.file_len);
        errno = 0;
        if (os_file_pwrit(f->file, raw, sizeof(raw), offsetof(jtz_head, file_len)) != 8) {
            JTZ_LOG(LOG2_ERR, "os_file_pwrit 8 error\n");
            JTZ_IO_ERR(f, VERR_WRITE_ERROR, "write file_len");
            return 0;
        }
    }
    f->len_dirty = 0;
    return 1;
}

int jtz_truncate(jtz_file *f, int64_t size) {
    if (size != 0) {
        JTZ_ERR(f, VERR_NOT_IMPLEMENTED, nullptr);
        return 0;
    }
    errno = 0;
    if (os_file_ftruncate(f->file, 0) == 0) {
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "truncate");
        return 0;
    }
    // The image starts over as a new one: header with the next block, every position back.
    f->head.file_len = 0;
    f->head.off_cache = 0;
    f->off_cache_size = 0;
    f->is_new = 1;
    f->head_pending = 1;
    f->read_only = 0;
    f->len_dirty = 0;
    f->trailer_reached = 0;
    f->trailer_pos = 0;
    f->wpos = 0;
    f->walk_loff = 0;
    f->walk_foff = JTZ_HEAD_SIZE;
    f->cur_off = 0;
    f->last_valid = 0;
    jtz_index_reset(f);
    return 1;
}

int jtz_sync(jtz_file *f) {
    if (!write_open(f)) return 1;
    errno = 0;
    if (os_file_fsync(f->file) == 0) {
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "sync");
        return 0;
    }
    return 1;
}
