// The reader of media laid out by an image format's tables: runs of adjacent bytes in one
// positioned read, zeros without a read, compressed units inflated once and kept while they
// are read.
#include "libblock/bd_smif_map.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"

struct smif_inflater {
    z_stream zs{};
    bool ready = false;

    ~smif_inflater() {
        if (ready) inflateEnd(&zs);
    }
};

struct smif_map {
    const smif_map_ops *ops = nullptr;
    void *fmt = nullptr;
    int64_t media = 0;
    smif_inflater z;
    // The unit inflated last, while reads go on inside it: its file and stored offset.
    const smif_map_file *unit_file = nullptr;
    int64_t unit_host = -1;
    int64_t unit_got = 0;  // the bytes it inflated to
    // Grown to the largest unit met, kept; left uninitialised: only what inflate gives is read.
    std::unique_ptr<uint8_t[]> stored;
    size_t stored_size = 0;
    std::unique_ptr<uint8_t[]> unit;
    size_t unit_size = 0;
    bool told_past_end = false;
};

namespace {

// Makes buf hold at least n bytes: false when memory runs out.
bool reserve(std::unique_ptr<uint8_t[]> *buf, size_t *size, size_t n) {
    if (*size >= n) return true;
    buf->reset(new (std::nothrow) uint8_t[n]);
    *size = *buf ? n : 0;
    return *buf != nullptr;
}

// A run of bytes adjacent in one file and in the caller's buffer, read at once.
struct run {
    const smif_map_file *file = nullptr;
    int64_t host = 0;
    uint8_t *dst = nullptr;
    size_t len = 0;
};

int flush(smif_map *m, run *r, pl_error *err) {
    if (r->len == 0) return 0;
    const int ret = smif_map_fill(m, r->file, r->dst, r->len, r->host, err);
    r->len = 0;
    return ret;
}

// Inflates the unit of p unless it is the one inflated last: 0, or -1 with err set.
int load_unit(smif_map *m, const smif_piece &p, pl_error *err) {
    // The medium may end inside its last unit, whose stored bytes then need not go further:
    // no read reaches past what they gave.
    const auto needed = static_cast<int64_t>(
        std::min<uint64_t>(p.unit, static_cast<uint64_t>(m->media) - p.unit_start));
    // Another entry may name the same stored bytes for a place that needs more of them.
    if (m->unit_file == p.file && m->unit_host == p.host && m->unit_got >= needed) return 0;
    m->unit_file = nullptr;
    const smif_map_file *f = p.file;
    if (!m->ops->unpack || p.host < 0 || p.host >= f->size) {
        ERRP_SET(err, VERR_INVALID_FILE_BODY, "[%s]: compressed data at offset %lld not read",
                 f->name, static_cast<long long>(p.host));
        return -1;
    }
    const auto n = static_cast<size_t>(std::min<int64_t>(p.stored, f->size - p.host));
    if (!reserve(&m->stored, &m->stored_size, n) || !reserve(&m->unit, &m->unit_size, p.unit)) {
        ERRP_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (smif_map_fill(m, f, m->stored.get(), n, p.host, err) != 0) return -1;
    const int64_t got = m->ops->unpack(m->fmt, &m->z, m->stored.get(), n, m->unit.get(), p, err);
    if (got < 0) return -1;
    if (got < needed) {
        ERRP_SET(err, VERR_INVALID_FILE_BODY,
                 "[%s]: compressed data at offset %lld inflate to %lld of %lld bytes", f->name,
                 static_cast<long long>(p.host), static_cast<long long>(got),
                 static_cast<long long>(needed));
        return -1;
    }
    m->unit_file = f;
    m->unit_host = p.host;
    m->unit_got = got;
    return 0;
}

}  // namespace

int64_t smif_inflate(smif_inflater *z, smif_inflate_kind kind, const uint8_t *in, size_t n,
                     uint8_t *out, size_t out_size, bool *more) {
    if (more) *more = false;
    // A bare stream of any window up to 32 KiB; the zlib header names its own.
    const int bits = kind == SMIF_INFLATE_RAW ? -MAX_WBITS : MAX_WBITS;
    if (!z->ready) {
        if (inflateInit2(&z->zs, bits) != Z_OK) return -1;
        z->ready = true;
    } else if (inflateReset2(&z->zs, bits) != Z_OK) {
        return -1;
    }
    z->zs.next_in = const_cast<Bytef *>(in);
    z->zs.avail_in = static_cast<uInt>(n);
    z->zs.next_out = out;
    z->zs.avail_out = static_cast<uInt>(out_size);
    const int r = inflate(&z->zs, Z_FINISH);
    // Full before the stream's end is enough (what follows belongs to no byte of the unit); a
    // stream cut short gives what it holds, and the caller judges whether that is enough.
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return -1;
    const auto got = static_cast<int64_t>(out_size - z->zs.avail_out);
    if (more && r != Z_STREAM_END && z->zs.avail_out == 0) {
        // Whether one more byte comes out: a stream that ends where out ends says so here.
        uint8_t next;
        z->zs.next_out = &next;
        z->zs.avail_out = 1;
        const int r2 = inflate(&z->zs, Z_FINISH);
        *more = z->zs.avail_out == 0;
        if (!*more && r2 != Z_STREAM_END && r2 != Z_OK && r2 != Z_BUF_ERROR) return -1;
    }
    return got;
}

smif_map *smif_map_new(const smif_map_ops *ops, void *fmt, int64_t media) {
    auto *m = new (std::nothrow) smif_map;
    if (!m) return nullptr;
    m->ops = ops;
    m->fmt = fmt;
    m->media = media;
    return m;
}

void smif_map_free(smif_map *m) {
    delete m;
}

int smif_map_fill(smif_map *m, const smif_map_file *f, void *buf, size_t len, int64_t offset,
                  pl_error *err) {
    size_t in_file = len;
    if (f->zeros_past_end && offset + static_cast<int64_t>(len) > f->size) {
        in_file = offset < f->size ? static_cast<size_t>(f->size - offset) : 0;
        std::memset(static_cast<uint8_t *>(buf) + in_file, 0, len - in_file);
        if (!m->told_past_end) smif_tell_past_end(f->name, f->size);
        m->told_past_end = true;
    }
    return in_file == 0 ? 0 : smif_map_file_read(f, buf, in_file, offset, err);
}

void smif_tell_past_end(const char *name, int64_t size) {
    PL_LOG(LOG2_ERR, "bd", "[%s] ends at %lld: what the image keeps past it reads as zeros\n", name,
           static_cast<long long>(size));
}

int64_t smif_os_file_read(void *ctx, void *buf, size_t len, int64_t offset) {
    return os_file_pread(static_cast<os_file *>(ctx), buf, len, offset);
}

int smif_map_file_read(const smif_map_file *f, void *buf, size_t len, int64_t offset,
                       pl_error *err) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        const int64_t at = offset + static_cast<int64_t>(got);
        const int64_t n = f->read(f->ctx, p + got, len - got, at);
        if (n < 0) {
            const int eno = errno;
            ERRP_SET(err, VERR_READ_ERROR, "[%s]: reading %zu bytes at offset %lld: %s", f->name,
                     len - got, static_cast<long long>(at), os_errno_str(eno));
            return -1;
        }
        if (n == 0) {
            ERRP_SET(err, VERR_INVALID_FILE_BODY,
                     "[%s] ends before offset %lld: %zu bytes the image places there are missing",
                     f->name, static_cast<long long>(at), len - got);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int64_t smif_map_read(smif_map *m, void *buf, size_t len, int64_t offset, pl_error *err) {
    if (offset < 0 || offset >= m->media) return 0;
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), m->media - offset));
    auto *out = static_cast<uint8_t *>(buf);
    run r;
    for (size_t done = 0; done < len;) {
        const int64_t at = offset + static_cast<int64_t>(done);
        smif_piece p{};
        if (m->ops->lookup(m->fmt, at, &p, err) != 0) return -1;
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(len - done, std::max<uint64_t>(p.length, 1)));
        uint8_t *dst = out + done;
        switch (p.kind) {
            case SMIF_PIECE_DATA:
                if (r.len != 0 && r.file == p.file &&
                    r.host + static_cast<int64_t>(r.len) == p.host && r.dst + r.len == dst) {
                    r.len += n;
                    break;
                }
                if (flush(m, &r, err) != 0) return -1;
                r = run{p.file, p.host, dst, n};
                break;
            case SMIF_PIECE_PACKED:
                if (flush(m, &r, err) != 0 || load_unit(m, p, err) != 0) return -1;
                std::memcpy(dst, m->unit.get() + (static_cast<uint64_t>(at) - p.unit_start), n);
                break;
            default:
                std::memset(dst, 0, n);
                break;
        }
        done += n;
    }
    if (flush(m, &r, err) != 0) return -1;
    return static_cast<int64_t>(len);
}
