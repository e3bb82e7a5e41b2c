// Reading JTZ images: the pack state, finding a block's record, packed and unpacked reads.
#include "libjtz/jtz_inter.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file2.h"
#include "libpal/string/str_safe.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// Where a block's record lies: its logical offset and length, its file offset, its packed
// length.
struct jtz_rec {
    int64_t loff;
    int64_t len;
    int64_t foff;
    uint32_t zlen;
};

void walk_past(jtz_file *f, const jtz_rec &r) {
    f->walk_loff = r.loff + r.len;
    f->walk_foff = r.foff + jtz_rec_size(r.zlen);
}

// The file ends (or its index trailer begins) where the record of the block at off, inside
// the image's length, should be: an image cut short. -1 with VERR_INVALID_FILE_BODY.
int jtz_cut_at(jtz_file *f, int64_t off, int64_t foff) {
    JTZ_ERR(f, VERR_INVALID_FILE_BODY,
            "the image is cut short: no record of offset %lld at file offset %lld (its header "
            "states %lld bytes)",
            static_cast<ll>(off), static_cast<ll>(foff), static_cast<ll>(f->head.file_len));
    return -1;
}

// Finds the record of the block that starts at off and checks its length word against the
// image: 1 found, 0 at the end of the image, -1 failure (also where the file ends, or its
// index trailer begins, before the image does). Nothing is sized from the record before these
// checks.
int locate(jtz_file *f, int64_t off, jtz_rec *r) {
    const int64_t bl = f->head.block_len;
    const int64_t file_len = f->head.file_len;
    if (off >= file_len) {
        if (off < f->stated_len) return jtz_damaged_at(f, off);
        JTZ_LOG(LOG2_DBG, "offset=%llu>=f_len return 0\n", static_cast<ull>(off));
        return 0;
    }
    if (bl == 0 || off % bl != 0) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "offset=%lld is not a multiple of block_len=%lld",
                static_cast<ll>(off), static_cast<ll>(bl));
        return -1;
    }
    const int64_t max_z = 2 * bl;
    int64_t loff = f->walk_loff, foff = f->walk_foff;
    if (off != loff) {
        int64_t iloff, ifoff;
        jtz_index_find(f, off, &iloff, &ifoff);
        if (iloff > off) {
            JTZ_LOG(LOG2_DBG, "op.boff=%llu > offset=%llu error\n", static_cast<ull>(iloff),
                    static_cast<ull>(off));
            JTZ_ERR(f, VERR_INVALID_FILE_BODY, "index point %lld above offset %lld",
                    static_cast<ll>(iloff), static_cast<ll>(off));
            return -1;
        }
        // Moving forward from the last read is never longer than walking from the index.
        if (loff > off || loff < iloff) {
            loff = iloff;
            foff = ifoff;
        }
    }
    uint32_t w = 0;
    while (loff < off) {
        const int rc = jtz_read_word(f, foff, &w);
        if (rc < 0) {
            JTZ_IO_ERR(f, VERR_READ_ERROR, "read length word");
            return -1;
        }
        // The offset lies inside file_len, so a record must follow.
        if (rc != 1 || (w & JTZ_TRAILER_BIT) != 0 || w > max_z) {
            JTZ_LOG(LOG2_DBG, "zlen=0x%x data baby error!\n", w);
            JTZ_ERR(f, VERR_INVALID_FILE_BODY, "no record of offset %lld at foffset=%lld",
                    static_cast<ll>(loff), static_cast<ll>(foff));
            return -1;
        }
        jtz_index_pass(f, loff, foff);
        foff += jtz_rec_size(w);
        loff += bl;
    }
    const int rc = jtz_read_word(f, foff, &w);
    if (rc < 0) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read length word");
        return -1;
    }
    if (rc == 0) {
        // The offset lies inside file_len: the file ends where a record should be.
        JTZ_LOG(LOG2_DBG, "offset=%llu foffset=%llu pread ret=0\n", static_cast<ull>(off),
                static_cast<ull>(foff));
        return jtz_cut_at(f, off, foff);
    }
    if (rc == 2) {
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "length word cut at foffset=%lld",
                static_cast<ll>(foff));
        return -1;
    }
    if ((w & JTZ_TRAILER_BIT) != 0) {
        f->trailer_reached = 1;
        if ((w & ~JTZ_TRAILER_BIT) > max_z)
            JTZ_LOG(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n",
                    static_cast<ull>(off), static_cast<ull>(foff), w);
        else
            JTZ_LOG(LOG2_DBG, "offset=%llu foffset=%llu last_file_off ret=0\n",
                    static_cast<ull>(off), static_cast<ull>(foff));
        return jtz_cut_at(f, off, foff);
    }
    *r = {.loff = off, .len = std::min(bl, file_len - off), .foff = foff, .zlen = w};
    if (w == 0) {
        JTZ_LOG(LOG2_DBG, "zlen==0 bad block\n");
        JTZ_ERR(f, VERR_DEV_IO_ERROR, "bad block at offset %lld", static_cast<ll>(off));
        walk_past(f, *r);
        return -1;
    }
    if (w > max_z || !jtz_zlen_fits(f, w, r->len) || foff + jtz_rec_size(w) > f->wpos) {
        JTZ_LOG(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<ull>(off),
                static_cast<ull>(foff), w);
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "record of offset %lld: zlen=%u for %lld bytes",
                static_cast<ll>(off), w, static_cast<ll>(r->len));
        return -1;
    }
    jtz_index_pass(f, off, foff);
    return 1;
}

}  // namespace

int jtz_damaged_at(jtz_file *f, int64_t off) {
    const int64_t whole = f->head.file_len;
    if (f->damage == JTZ_UNFINISHED) {
        char torn[64] = "";
        if (f->torn_at >= 0)
            str_sprintf_s(torn, sizeof(torn), ", a torn record at file offset %lld",
                          static_cast<ll>(f->torn_at));
        JTZ_ERR(f, VERR_INVALID_FILE_BODY,
                "the image is unfinished: its writer stopped after %lld bytes (its header "
                "states %lld%s); offset %lld is not there",
                static_cast<ll>(whole), static_cast<ll>(f->head_len), torn, static_cast<ll>(off));
    } else {
        JTZ_ERR(f, VERR_INVALID_FILE_BODY,
                "the image is cut short: its records end at %lld of the %lld bytes its header "
                "states; offset %lld is not there",
                static_cast<ll>(whole), static_cast<ll>(f->stated_len), static_cast<ll>(off));
    }
    return -1;
}

namespace {

// Unpacks the block at off into out (cap bytes), or into the block buffer when out is null.
// The block's length, 0 at the end, -1 on failure.
int64_t unpack_block(jtz_file *f, int64_t off, uint8_t *out, size_t cap) {
    if (jtz_pack_init(f) != 0) return -1;
    if (out == nullptr && f->last_valid && f->last_off == off) return f->last_len;
    jtz_rec r;
    const int rc = locate(f, off, &r);
    if (rc <= 0) return rc;
    walk_past(f, r);
    if (jtz_grow(f, &f->zbuf, &f->zcap, r.zlen) != 0) return -1;
    if (jtz_read_rec_data(f, r.foff, r.zlen, f->zbuf) != 0) return -1;
    if (out == nullptr) {
        if (jtz_grow(f, &f->blk_buf, &f->blk_cap, static_cast<size_t>(r.len)) != 0) return -1;
        f->last_valid = 0;
        out = f->blk_buf;
    } else if (cap < static_cast<size_t>(r.len)) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "buffer of %zu bytes below the block's %lld", cap,
                static_cast<ll>(r.len));
        return -1;
    }
    // Capacity is the block's length: a record that would unpack to more fails here.
    const int n = jtz_unpack(f, r.zlen, out, static_cast<size_t>(r.len));
    if (n != r.len) {
        JTZ_LOG(LOG2_ERR, "offset=%llu zlen=%u unpack ret=%d != %lld\n", static_cast<ull>(off),
                r.zlen, n, static_cast<ll>(r.len));
        // The record's bytes are damaged: a read again unpacks them the same.
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "block at offset %lld does not unpack",
                static_cast<ll>(off));
        return -1;
    }
    if (out == f->blk_buf) {
        f->last_valid = 1;
        f->last_off = off;
        f->last_len = n;
    }
    return n;
}

}  // namespace

void jtz_io_error(jtz_file *f, const char *file, int line, const char *func, int32_t fallback,
                  const char *what) {
    const int e = errno;
    const int32_t code = e != 0 ? os_verr_get(e) : fallback;
    errp_set(f->errp, file, line, func, code != 0 ? code : fallback, "%s: %s", what,
             e != 0 ? os_errno_str(e) : verr2str(fallback));
    errno = e;
}

bool jtz_zlen_fits(const jtz_file *f, uint32_t zlen, int64_t len) {
    switch (static_cast<int32_t>(f->head.pack_type)) {
        case ZCOMP_NONE:
            return zlen == len;
        case ZCOMP_LZ4:
            return len <= 255 * int64_t{zlen} + 16;
        default:
            return true;  // unknown methods are refused when the pack state opens
    }
}

int jtz_read_word(jtz_file *f, int64_t foff, uint32_t *word) {
    uint8_t b[4];
    errno = 0;
    const int64_t n = os_file_pread(f->file, b, sizeof(b), foff);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (n < 4) return 2;
    *word = jtz_load<uint32_t>(f->endian, b);
    return 1;
}

int jtz_unpack(jtz_file *f, uint32_t zlen, void *out, size_t cap) {
    return zcomp_unpack(&f->zc, f->zbuf, zlen, out, cap);
}

int jtz_grow(jtz_file *f, uint8_t **buf, size_t *cap, size_t need) {
    if (*cap >= need) return 0;
    if (*buf != nullptr) os_free_align(*buf);
    *cap = 0;
    *buf = static_cast<uint8_t *>(
        os_malloc_align(need, static_cast<size_t>(std::max(mem_get_pagesize(), 8))));
    if (*buf == nullptr) {
        JTZ_ERR(f, VERR_NO_MEMORY, "buffer of %zu bytes", need);
        return -1;
    }
    *cap = need;
    return 0;
}

int jtz_read_rec_data(jtz_file *f, int64_t foff, uint32_t zlen, void *buf) {
    const size_t pad = static_cast<size_t>(jtz_rec_size(zlen) - 8) - zlen;
    uint8_t tail[8];
    iovec v[2] = {{buf, zlen}, {tail, pad + 4}};
    errno = 0;
    const int64_t n = os_file_preadv(f->file, v, 2, foff + 4);
    if (n < 0) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read record");
        return -1;
    }
    if (static_cast<size_t>(n) < zlen + pad + 4) {
        // The file ends inside the record: an image cut short.
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "record at foffset=%lld: short data",
                static_cast<long long>(foff));
        return -1;
    }
    const uint32_t closing = jtz_load<uint32_t>(f->endian, tail + pad);
    if (closing != zlen) {
        JTZ_LOG(LOG2_ERR, "foffset=%llu zlen=0x%x != 0x%x\n", static_cast<ull>(foff), zlen,
                closing);
        JTZ_ERR(f, VERR_INVALID_FILE_BODY, "record at foffset=%lld: length words differ",
                static_cast<long long>(foff));
        return -1;
    }
    return 0;
}

int jtz_pack_init(jtz_file *f) {
    if (f->pack_inited) return 0;
    f->zc.name[0] = '\0';
    f->zc.id = static_cast<int32_t>(f->head.pack_type);
    if (zcomp_open_ex(&f->zc) != 0) {
        JTZ_LOG(LOG2_ERR, "zcomp_open_ex pack_type=%d failed\n",
                static_cast<int>(f->head.pack_type));
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "pack_type=%u", f->head.pack_type);
        return -1;
    }
    f->pack_inited = 1;
    f->last_valid = 0;
    f->last_off = -1;
    return 0;
}

int64_t jtz_preadz_imp(jtz_file *f, int64_t offset, void *buf, size_t buf_len, uint32_t *zlen,
                       int read) {
    if (buf_len == 0) return 0;
    if (offset == -1) offset = f->walk_loff;
    if (offset < 0) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "offset=%lld", static_cast<ll>(offset));
        return -1;
    }
    jtz_rec r;
    const int rc = locate(f, offset, &r);
    if (rc <= 0) return rc;
    // Learning the lengths leaves the walk at the record, so the read that follows finds it
    // without a step.
    if (!read) {
        f->walk_loff = r.loff;
        f->walk_foff = r.foff;
    } else {
        walk_past(f, r);
        if (buf_len < r.zlen) {
            JTZ_ERR(f, VERR_INVALID_PARAMETER, "buffer of %zu bytes below the record's %u", buf_len,
                    r.zlen);
            return -1;
        }
        if (jtz_read_rec_data(f, r.foff, r.zlen, buf) != 0) return -1;
    }
    if (zlen != nullptr) *zlen = r.zlen;
    return r.len;
}

int64_t jtz_preadz(jtz_file *f, int64_t offset, void *buf, size_t buf_len, uint32_t *zlen) {
    return jtz_preadz_imp(f, offset, buf, buf_len, zlen, 1);
}

int64_t jtz_pread_block(jtz_file *f, int64_t offset, void *out, size_t cap) {
    if (out == nullptr || offset < 0) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "offset=%lld", static_cast<ll>(offset));
        return -1;
    }
    return unpack_block(f, offset, static_cast<uint8_t *>(out), cap);
}

int64_t jtz_pread(jtz_file *f, int64_t offset, void *buf, size_t len) {
    if (jtz_pack_init(f) != 0) return -1;
    if (offset == -1) offset = f->cur_off;
    if (offset < 0) {
        JTZ_ERR(f, VERR_INVALID_PARAMETER, "offset=%lld", static_cast<ll>(offset));
        return -1;
    }
    const int64_t file_len = f->head.file_len;
    // A damaged image reads as far as its records are whole; a read past them fails.
    if (offset >= file_len && offset < f->stated_len) return jtz_damaged_at(f, offset);
    if (offset >= file_len || len == 0) return 0;
    const int64_t want =
        std::min(static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)), file_len - offset);
    const int64_t bl = f->head.block_len;
    auto *out = static_cast<uint8_t *>(buf);
    int64_t done = 0;
    bool failed = false;
    while (done < want) {
        const int64_t pos = offset + done;
        const int64_t in = pos % bl;
        const int64_t left = want - done;
        int64_t n;
        if (in == 0 && left >= std::min(bl, file_len - pos)) {
            // A whole block (or the image's rest) unpacks straight into the caller's buffer.
            n = unpack_block(f, pos, out + done, static_cast<size_t>(left));
            if ((failed = n < 0)) break;
            done += n;
        } else {
            n = unpack_block(f, pos - in, nullptr, 0);
            if ((failed = n < 0) || n <= in) break;
            const int64_t take = std::min(n - in, left);
            memcpy(out + done, f->blk_buf + in, static_cast<size_t>(take));
            done += take;
        }
        if (n < bl) break;  // a short block ends the image
    }
    f->cur_off = offset + done;
    // The bytes before a failure count; the read that follows meets the failure itself.
    return failed && done == 0 ? -1 : done;
}
