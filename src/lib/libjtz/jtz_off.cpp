// The offset index of JTZ images: the in-memory points, the trailer and the "_off" side file.
#include "libjtz/jtz_off.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libjtz/jtz_inter.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_own.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// Every open of a side file: no link is followed, no descriptor handed to a child.
constexpr uint32_t kSideOpen = OS_OFLAG_NOFOLLOW | OS_OFLAG_CLOEXEC;

bool write_open(const jtz_file *f) {
    return (f->oflag & OS_FILE_O_RDWR) != 0;
}

// The index stride of the image, off_blksize 0 read as the default.
uint32_t stride_of(const jtz_file *f) {
    const uint32_t ob = f->head.off_blksize != 0 ? f->head.off_blksize : JTZ_DEF_OFF_BLKSIZE;
    return jtz_off_stride(ob, f->head.block_len);
}

// Grows the point array to hold n points. false without memory.
bool reserve(jtz_off_cache *c, int32_t n) {
    if (n <= c->alloc) return true;
    const int64_t want = std::min<int64_t>(std::max<int64_t>(n, int64_t{c->alloc} * 2), c->max);
    auto *p = static_cast<jtz_off_point *>(
        os_realloc(c->points, static_cast<size_t>(want) * sizeof(jtz_off_point)));
    if (p == nullptr) return false;
    c->points = p;
    c->alloc = static_cast<int32_t>(want);
    return true;
}

// How many of the n entries in buf (image byte order) can be points 1, 2, ...: each a record
// start (a multiple of 4) below end, as far past the one before as the stride's records can
// be (at least 8 bytes, at most a record of 2 x block_len bytes, each). Entries are outside
// input; a writer's entry is never wrong, a damaged file's may be anything.
int32_t valid_entries(const jtz_file *f, const uint8_t *buf, int32_t n, int64_t end) {
    const int64_t bl = f->head.block_len;
    if (bl <= 0) return 0;
    const int64_t recs = stride_of(f) / bl;
    const int64_t min_gap = 8 * recs;
    const int64_t max_gap =
        recs * jtz_rec_size(static_cast<uint32_t>(std::min<int64_t>(2 * bl, UINT32_MAX)));
    int64_t prev = JTZ_HEAD_SIZE;
    for (int32_t k = 0; k < n; k++) {
        const uint64_t e = jtz_load<uint64_t>(f->endian, buf + 8 * static_cast<size_t>(k));
        if (e % 4 != 0 || e >= static_cast<uint64_t>(end) ||
            e < static_cast<uint64_t>(prev + min_gap) || e > static_cast<uint64_t>(prev + max_gap))
            return k;
        prev = static_cast<int64_t>(e);
    }
    return n;
}

// Reads the entries of an open side file of size bytes (whole entries only, at most what a
// trailer can hold). 0, or -1 (logged) with *out null.
int read_side_entries(os_file *file, int64_t size, uint8_t **out, uint32_t *len) {
    *out = nullptr;
    *len = 0;
    const int64_t bytes =
        std::min<int64_t>((size - JTZ_OFF_SIDE_HEAD) & ~int64_t{7}, JTZ_OFF_MAX_TRAILER);
    if (bytes <= 0) return 0;
    auto *buf = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(bytes)));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    errno = 0;
    if (os_file_pread(file, buf, static_cast<size_t>(bytes), JTZ_OFF_SIDE_HEAD) != bytes) {
        if (errno == 0) errno = EIO;
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "os_file_pread error: ");
        os_free(buf);
        return -1;
    }
    *out = buf;
    *len = static_cast<uint32_t>(bytes);
    return 0;
}

// The side file's length, checked: -1 (logged) when it cannot be asked or cannot hold its
// GUID.
int64_t side_size(os_file *file) {
    errno = 0;
    const int64_t size = os_file_size(file);
    if (size < 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "os_file_size error: ");
        return -1;
    }
    return size;
}

// Whether the side file starts with guid. -1 (logged) on a read error.
int side_guid_is(os_file *file, const uint8_t *guid) {
    uint8_t got[JTZ_OFF_SIDE_HEAD];
    errno = 0;
    if (os_file_pread(file, got, sizeof(got), 0) != JTZ_OFF_SIDE_HEAD) {
        if (errno == 0) errno = EIO;
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "os_file_pread error: ");
        return -1;
    }
    return memcmp(got, guid, sizeof(got)) == 0 ? 1 : 0;
}

// Where a trailer written now begins: over the trailer the image has, else after the records.
int64_t trailer_start(const jtz_file *f) {
    if (f->head.off_cache != 0) return f->head.off_cache;
    if (f->trailer_pos > 0) return f->trailer_pos;
    return f->wpos;
}

// Writes n bytes of entries as the image's trailer and its place into the header. A failure
// cuts the file back to where the trailer began. 0, or -1 with the error set.
int off_cache_write(jtz_file *f, const uint8_t *entries, uint32_t n) {
    const int64_t c = trailer_start(f);
    uint8_t tag[4], raw_c[8];
    jtz_store<uint32_t>(f->endian, tag, JTZ_TRAILER_BIT + n);
    jtz_store<int64_t>(f->endian, raw_c, c);
    iovec v[3] = {{tag, 4}, {const_cast<uint8_t *>(entries), n}, {tag, 4}};
    const int64_t end = c + 8 + n;
    errno = 0;
    // The trailer ends the file: a longer one it replaces must not leave bytes behind.
    if (os_file_pwritv(f->file, v, 3, c) != end - c || os_file_ftruncate(f->file, end) == 0 ||
        os_file_pwrit(f->file, raw_c, 8, offsetof(jtz_head, off_cache)) != 8) {
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "write index trailer");
        const int e = errno;
        if (os_file_ftruncate(f->file, c) == 0)
            JTZ_LOG(LOG2_ERR, "truncate to %lld error\n", static_cast<ll>(c));
        errno = e;
        return -1;
    }
    f->head.off_cache = c;
    f->off_cache_size = n;
    f->trailer_pos = c;
    f->wpos = end;
    return 0;
}

// Makes the index ready for an image of file_len logical bytes (the image's own stride).
int cache_init(jtz_file *f, int64_t file_len) {
    jtz_off_cache_free(&f->idx.cache);
    if (f->head.off_blksize == 0) f->head.off_blksize = JTZ_DEF_OFF_BLKSIZE;
    if (jtz_off_cache_init(&f->idx.cache, file_len, f->head.off_blksize, f->head.block_len) != 0) {
        JTZ_ERR(f, VERR_NO_MEMORY, "offset index");
        return -1;
    }
    return 0;
}

// The logical length the index of the image may cover: the header's for a complete image;
// one still being written may be longer than its header says.
int64_t index_len(const jtz_file *f) {
    return f->read_only ? f->head.file_len : INT64_MAX;
}

// Loads the entries of a side file that pass as points below end. Returns how many did.
int32_t load_side(jtz_file *f, uint8_t *buf, uint32_t len, int64_t end) {
    const int32_t n = static_cast<int32_t>(len / 8);
    const int32_t ok = valid_entries(f, buf, n, end);
    if (ok < n)
        JTZ_LOG(LOG2_WARN, "side file %s: entry %d of %d is no record start\n", f->woff_name, ok,
                n);
    const int rc =
        off_cache_set_buf(&f->idx.cache, 1, f->endian, buf, static_cast<uint32_t>(ok) * 8);
    JTZ_LOG(LOG2_DBG, "off_cache_set_buf woff_wlen=%u ret=%d\n", len, rc);
    return rc == 0 ? ok : 0;
}

// Opens the image's side file (see write_cache_info_init). 0, or -1.
int side_open(jtz_file *f, int create) {
    if (write_cache_info_init(&f->idx.side, f->woff_name, f->head.guid, f->endian,
                              f->head.off_blksize, f->head.block_len, create) != 0)
        return -1;
    f->woff_open = 1;
    return 0;
}

}  // namespace

uint32_t jtz_off_stride(uint32_t off_blksize, uint32_t block_len) {
    if (block_len == 0) return 0;
    const uint32_t stride = (off_blksize / block_len) * block_len;
    // A spacing below one block cannot point between blocks: one point per block then.
    return stride != 0 ? stride : block_len;
}

// ---- The in-memory index ---------------------------------------------------------------------

int jtz_off_cache_init(jtz_off_cache *c, int64_t file_len, uint32_t off_blksize,
                       uint32_t block_len) {
    *c = {};
    c->stride = jtz_off_stride(off_blksize, block_len);
    const int64_t more = c->stride != 0 ? std::max<int64_t>(file_len, 0) / c->stride : 0;
    c->max = static_cast<int32_t>(std::min<int64_t>(more, INT32_MAX - 1) + 1);
    if (!reserve(c, 1)) return -1;
    c->points[0] = {0, 0};
    c->count = 1;
    return 0;
}

void jtz_off_cache_free(jtz_off_cache *c) {
    os_free(c->points);
    *c = {};
}

int off_cache_set_buf(jtz_off_cache *c, int kind, int endian, void *buf, uint32_t len) {
    const int32_t n = static_cast<int32_t>(len / 8);
    if (n > c->max - 1) {
        JTZ_LOG(LOG2_DBG, "last_idx=%d max_idx=%d\n", n, c->max - 1);
        return -2;
    }
    auto *b = static_cast<uint8_t *>(buf);
    for (int32_t k = 0; k < n; k++) {
        uint8_t *e = b + 8 * static_cast<size_t>(k);
        const int32_t i = k + 1;
        switch (kind) {
            case 1:
                if (!reserve(c, i + 1)) return -1;
                c->points[i] = {uint64_t{c->stride} * static_cast<uint64_t>(i),
                                jtz_load<uint64_t>(endian, e)};
                break;
            case 2: {
                const uint64_t have = i < c->count ? c->points[i].foff : 0;
                const uint64_t eoff = jtz_load<uint64_t>(endian, e);
                if (have != eoff) {
                    JTZ_LOG(LOG2_DBG, "foff=%llx != eoff=%llx error\n", static_cast<ull>(have),
                            static_cast<ull>(eoff));
                    return -2;
                }
                break;
            }
            case 3:
                jtz_store<uint64_t>(endian, e, i < c->count ? c->points[i].foff : 0);
                break;
            default:
                return -2;
        }
    }
    if (kind == 1 || n + 1 > c->count) c->count = n + 1;
    return 0;
}

void jtz_off_cache_add(jtz_off_cache *c, uint64_t loff, uint64_t foff) {
    if (c->points == nullptr || loff == 0 || c->count >= c->max) return;
    if (loff != uint64_t{c->stride} * static_cast<uint64_t>(c->count)) return;
    // Without memory the point is only not known: reads walk a little further.
    if (!reserve(c, c->count + 1)) return;
    c->points[c->count++] = {loff, foff};
}

jtz_off_point jtz_off_cache_find(const jtz_off_cache *c, uint64_t off) {
    if (c->points == nullptr || c->count <= 1 || off == 0 || c->stride == 0) return {0, 0};
    int64_t i = static_cast<int64_t>(std::min<uint64_t>(off / c->stride, c->count - 1));
    while (i >= 1 && c->points[i].foff == 0) i--;
    return i >= 1 ? c->points[i] : jtz_off_point{0, 0};
}

// ---- Trailer -------------------------------------------------------------------------------

int jtz_off_cache_file(jtz_file *f, int kind) {
    errno = 0;
    const int64_t s = os_file_size(f->file);
    if (s < 0) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "size");
        return -1;
    }
    const int64_t c = f->head.off_cache;
    const char *bad = nullptr;
    uint32_t tlen = 0, tlen1 = 0;
    if (c + 8 >= s) {
        bad = "does not fit the file";
    } else {
        uint32_t w = 0;
        const int r0 = jtz_read_word(f, c, &tlen);
        const int r1 = r0 == 1 ? jtz_read_word(f, s - 4, &w) : r0;
        if (r0 < 0 || r1 < 0) {
            JTZ_IO_ERR(f, VERR_READ_ERROR, "read index trailer");
            return -1;
        }
        tlen1 = w;
        const uint32_t n = tlen & ~JTZ_TRAILER_BIT;
        if (r0 != 1 || r1 != 1) {
            bad = "cut";
        } else if (tlen != tlen1) {
            JTZ_LOG(LOG2_DBG, "off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
            bad = "tags differ";
        } else if ((tlen & JTZ_TRAILER_BIT) == 0) {
            JTZ_LOG(LOG2_DBG, "off cache len data error\n");
            bad = "no trailer tag";
        } else if (n < 8 || n > JTZ_OFF_MAX_TRAILER || n % 8 != 0) {
            JTZ_LOG(LOG2_DBG, "tlen=%u off cache len data error2\n", n);
            bad = "impossible length";
        } else if (n != s - c - 8) {
            JTZ_LOG(LOG2_DBG, "len=%u tlen=%u off cache len data error3\n",
                    static_cast<uint32_t>(s - c - 8), n);
            bad = "does not end the file";
        }
    }
    if (bad != nullptr) {
        JTZ_ERR(f, VERR_INVALID_FILE_HEAD, "index trailer at off_cache=%lld: %s",
                static_cast<ll>(c), bad);
        return -2;
    }
    const uint32_t n = tlen & ~JTZ_TRAILER_BIT;
    c_ptr<uint8_t, os_free> buf(static_cast<uint8_t *>(os_malloc(n)));
    if (buf == nullptr) {
        JTZ_ERR(f, VERR_NO_MEMORY, "index trailer of %u bytes", n);
        return -1;
    }
    errno = 0;
    const int64_t got = os_file_pread(f->file, buf.get(), n, c + 4);
    if (got != n) {
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read index trailer");
        return -1;
    }
    const int32_t entries = static_cast<int32_t>(n / 8);
    const int32_t ok = valid_entries(f, buf.get(), entries, c);
    int rc = ok == entries ? off_cache_set_buf(&f->idx.cache, kind, f->endian, buf.get(), n) : -2;
    if (rc == -1) {
        JTZ_ERR(f, VERR_NO_MEMORY, "offset index");
    } else if (rc == -2) {
        if (ok < entries)
            JTZ_ERR(f, VERR_INVALID_FILE_HEAD,
                    "index trailer at off_cache=%lld: entry %d of %d is no record start",
                    static_cast<ll>(c), ok, entries);
        else
            JTZ_ERR(f, VERR_INVALID_FILE_HEAD,
                    "index trailer at off_cache=%lld: %d entries do not match the image",
                    static_cast<ll>(c), entries);
    }
    return rc;
}

int jtz_off_cache_init_form_file(jtz_file *f) {
    if (f->off_loaded) return 0;
    if (cache_init(f, index_len(f)) != 0) return -1;
    if (f->head.off_cache != 0) {
        const int rc = jtz_off_cache_file(f, 1);
        if (rc != 0) {
            JTZ_LOG(LOG2_ERR, "jtz_off_cache_init_form_file failed\n");
            return rc;
        }
    } else {
        JTZ_LOG(LOG2_DBG, "load woff_name %s\n", f->woff_name);
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        // A missing or foreign side file costs only speed: reads walk from the first record.
        if (write_cache_info_get(f->woff_name, f->head.guid, &buf, &len) == 0 && len > 0)
            load_side(f, buf, len, f->wpos);
        os_free(buf);
    }
    f->off_loaded = 1;
    return 0;
}

int jtz_woff_cache_write_to_file(jtz_file *f) {
    JTZ_LOG(LOG2_VERB, "==>\n");
    if (!write_open(f)) {
        JTZ_ERR(f, VERR_WRITE_PROTECT, "open for reading");
        return -1;
    }
    write_cache_info_close(&f->idx.side);
    f->woff_open = 0;
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    errno = 0;
    if (write_cache_info_get(f->woff_name, f->head.guid, &raw, &len) != 0) {
        // Nothing was appended through a side file: the image keeps the index it has.
        if (errno == ENOENT) return 0;
        // Another user's file in its place is left where it stands.
        const bool own = errno != EPERM;
        JTZ_IO_ERR(f, VERR_READ_ERROR, "read side file");
        if (own) os_unlink(f->woff_name);
        return -1;
    }
    c_ptr<uint8_t, os_free> buf(raw);
    // Only entries that are record starts become the trailer: a reader refuses any other.
    const int32_t n = valid_entries(f, buf.get(), static_cast<int32_t>(len / 8), trailer_start(f));
    if (n > 0 && off_cache_write(f, buf.get(), static_cast<uint32_t>(n) * 8) != 0)
        return -1;  // the side file stays: a later finish can still fold it
    os_unlink(f->woff_name);
    return 0;
}

int jtz_off_cache_verify(jtz_file *f) {
    return f->head.off_cache != 0 ? jtz_off_cache_file(f, 2) : 0;
}

int jtz_off_cache_store(jtz_file *f) {
    if (!write_open(f)) {
        JTZ_ERR(f, VERR_WRITE_PROTECT, "open for reading");
        return -1;
    }
    jtz_off_cache &c = f->idx.cache;
    if (c.count < 2) return 0;
    const uint32_t n = static_cast<uint32_t>(c.count - 1) * 8;
    c_ptr<uint8_t, os_free> buf(static_cast<uint8_t *>(os_malloc(n)));
    if (buf == nullptr) {
        JTZ_ERR(f, VERR_NO_MEMORY, "index trailer of %u bytes", n);
        return -1;
    }
    off_cache_set_buf(&c, 3, f->endian, buf.get(), n);
    return off_cache_write(f, buf.get(), n);
}

int jtz_off_cache_test(jtz_file *f) {
    const jtz_off_cache &c = f->idx.cache;
    JTZ_LOG(LOG2_DBG, "count=%d\n", c.count);
    for (int32_t i = 0; i < c.count; i++) {
        const uint64_t foff = i == 0 ? JTZ_HEAD_SIZE : c.points[i].foff;
        JTZ_LOG(LOG2_DBG, "off=%llu foff=%llu\n", static_cast<ull>(c.points[i].loff),
                static_cast<ull>(foff));
        uint32_t zlen = 0;
        int rc = jtz_read_word(f, static_cast<int64_t>(foff), &zlen) == 1 &&
                         zlen <= 2 * int64_t{f->head.block_len} && zlen != 0 &&
                         jtz_grow(f, &f->zbuf, &f->zcap, zlen) == 0
                     ? jtz_read_rec_data(f, static_cast<int64_t>(foff), zlen, f->zbuf)
                     : -1;
        if (rc != 0) {
            const int e = errno;
            JTZ_LOG(LOG2_ERR, "read errno=%d error:%s\n", e, e != 0 ? strerror(e) : "no record");
            JTZ_ERR(f, VERR_INVALID_FILE_BODY, "no record of index point %d at foffset=%llu", i,
                    static_cast<ull>(foff));
            return -1;
        }
    }
    return 0;
}

int jtz_off_cache_fix_del(jtz_file *f) {
    // A walk that met the trailer knows where it is, even when the header lost its place.
    const int64_t at = f->trailer_pos > 0 ? f->trailer_pos : f->head.off_cache;
    if (at <= 0) return 0;
    uint8_t zero[8] = {};
    errno = 0;
    if (os_file_pwrit(f->file, zero, sizeof(zero), offsetof(jtz_head, off_cache)) != 8 ||
        os_file_ftruncate(f->file, at) == 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "truncate error: ");
        JTZ_IO_ERR(f, VERR_WRITE_ERROR, "remove index trailer");
        return -1;
    }
    f->head.off_cache = 0;
    f->off_cache_size = 0;
    f->trailer_pos = 0;
    f->wpos = at;
    return 0;
}

// ---- Side file -------------------------------------------------------------------------------

int write_cache_info_init(write_cache_info *w, const char *path, const uint8_t *guid, int endian,
                          uint32_t off_blksize, uint32_t block_len, int create) {
    write_cache_info_close(w);
    // The side file is a name beside the image that nobody gave, maybe in a directory where
    // others create files: what stands there is reused, or removed for a new one, only when it
    // is the caller's own file; a new one is made only where nothing stands.
    pl_error err{};
    struct os_stat st {};
    const bool stands = os_lstat(path, &st) == 0;
    char why[OS_OWN_WHY_SIZE] = "";
    os_file *file = nullptr;
    if (stands && !create)
        file = os_file_open_own(path, kSideOpen | OS_OFLAG_RDWR, OS_OWN_NO_LINK, nullptr);
    if (file == nullptr && stands) {
        if (os_own_file_reason(st, OS_OWN_REPLACE, why, sizeof(why))[0] != '\0')
            ERRP_SET(&err, VERR_ACCESS_DENIED, "[%s] refused: %s", path, why);
        else if (os_unlink(path) != 0 && errno != ENOENT)
            ERRP_SET(&err, os_verr_get(errno), "remove [%s] failed [%s]", path,
                     os_errno_str(errno));
    }
    if (file == nullptr && err.code == 0)
        file = os_file_create_new(path, kSideOpen | OS_OFLAG_RDWR, 0600, &err);
    if (file == nullptr) {
        PL_LOG(LOG2_ERR, "jtz", "side file: %s\n", err.message);
        return -1;
    }
    c_ptr<os_file, os_file_close> owner(file);
    int64_t size = side_size(file);
    if (size < 0) return -1;
    // Shorter than its GUID it holds no entry of any image: it starts again.
    if (size < JTZ_OFF_SIDE_HEAD) {
        errno = 0;
        if ((size > 0 && os_file_ftruncate(file, 0) == 0) ||
            os_file_pwrit(file, guid, JTZ_OFF_SIDE_HEAD, 0) != JTZ_OFF_SIDE_HEAD) {
            if (errno == 0) errno = EIO;
            PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "os_file_pwrite error: ");
            return -1;
        }
        size = JTZ_OFF_SIDE_HEAD;
    }
    const int same = side_guid_is(file, guid);
    if (same < 0) return -1;
    if (same == 0) {
        JTZ_LOG(LOG2_ERR, "guid unequal error\n");
        return -1;
    }
    // A crash may tear the last entry: the whole ones before it stand.
    const int64_t whole = JTZ_OFF_SIDE_HEAD + ((size - JTZ_OFF_SIDE_HEAD) & ~int64_t{7});
    if (whole != size) {
        JTZ_LOG(LOG2_WARN, "cache_file len=%d error\n", static_cast<int>(size));
        if (os_file_ftruncate(file, whole) == 0) {
            PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "truncate error: ");
            return -1;
        }
    }
    w->file = owner.release();
    w->last_idx =
        static_cast<int32_t>(std::min<int64_t>((whole - JTZ_OFF_SIDE_HEAD) / 8, INT32_MAX));
    w->endian = endian;
    w->stride = jtz_off_stride(off_blksize, block_len);
    JTZ_LOG(LOG2_VERB, "ctx->last_idx=%d\n", w->last_idx);
    return 0;
}

void write_cache_info_close(write_cache_info *w) {
    if (w->file != nullptr) os_file_close(w->file);
    w->file = nullptr;
    w->last_idx = 0;
}

int write_cache_info_set(write_cache_info *w, uint64_t loff, uint64_t foff) {
    if (w->file == nullptr) return -1;
    if (w->last_idx == INT32_MAX ||
        loff != uint64_t{w->stride} * (static_cast<uint64_t>(w->last_idx) + 1))
        return 0;
    uint8_t e[8];
    jtz_store<uint64_t>(w->endian, e, foff);
    errno = 0;
    if (os_file_pwrit(w->file, e, sizeof(e), JTZ_OFF_SIDE_HEAD + 8 * int64_t{w->last_idx}) != 8) {
        if (errno == 0) errno = EIO;
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "error: ");
    }
    // The place of the next entry follows the point, written or not: a hole is no record
    // start, so readers stop using the entries there.
    w->last_idx++;
    return 0;
}

int write_cache_info_get(const char *path, const uint8_t *guid, uint8_t **entries, uint32_t *len) {
    *entries = nullptr;
    *len = 0;
    errno = 0;
    // Read only when it is the caller's own: another user's file there could lead reads to
    // other records.
    pl_error err{};
    c_ptr<os_file, os_file_close> file(
        os_file_open_own(path, kSideOpen | OS_OFLAG_RDONLY, OS_OWN_NO_LINK, &err));
    if (file == nullptr) {
        const int e = errno;
        if (e == ENOENT)
            PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "jtz", "name=%s error: ", path);
        else
            PL_LOG(LOG2_ERR, "jtz", "side file: %s\n", err.message);
        errno = e;
        return -1;
    }
    const int64_t size = side_size(file.get());
    if (size < 0) return -1;
    if (size < JTZ_OFF_SIDE_HEAD) {
        JTZ_LOG(LOG2_ERR, "cache_file len=%d error\n", static_cast<int>(size));
        errno = EINVAL;
        return -1;
    }
    const int same = side_guid_is(file.get(), guid);
    if (same <= 0) {
        if (same == 0) errno = EINVAL;
        return -1;
    }
    if (size < JTZ_OFF_SIDE_HEAD + 8) {
        JTZ_LOG(LOG2_DBG, "no off_cache data\n");
        return 0;
    }
    return read_side_entries(file.get(), size, entries, len);
}

// ---- The library's calls -------------------------------------------------------------------

int jtz_index_open_read(jtz_file *f) {
    // Every failure has set the error: -147 for a trailer that cannot be.
    return jtz_off_cache_init_form_file(f) == 0 ? 0 : -1;
}

int jtz_index_open_write(jtz_file *f, int create) {
    if (cache_init(f, index_len(f)) != 0) return -1;
    if (f->head.off_cache != 0) {
        // The trailer is replaced by a side file at the first append; until then it stands.
        // One that cannot be only costs the points: the records are walked instead, and the
        // open succeeds with its error record as it was.
        pl_error saved{};
        if (f->errp != nullptr) errp_copy_from(&saved, f->errp);
        const int rc = jtz_off_cache_file(f, 1);
        if (rc == -1) return -1;
        if (rc != 0) {
            if (f->errp != nullptr) {
                JTZ_LOG(LOG2_WARN, "%s\n", errp_get_str(f->errp));
                errp_copy_from(f->errp, &saved);
            }
            if (cache_init(f, index_len(f)) != 0) return -1;
        }
        return 0;
    }
    write_cache_info &w = f->idx.side;
    if (side_open(f, create) != 0) return -1;
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    if (read_side_entries(w.file, JTZ_OFF_SIDE_HEAD + 8 * int64_t{w.last_idx}, &raw, &len) != 0)
        return -1;
    c_ptr<uint8_t, os_free> buf(raw);
    const int32_t ok = len > 0 ? load_side(f, buf.get(), len, f->wpos) : 0;
    // Entries past the usable ones are dropped, so the writer adds the next point after them.
    if (ok < w.last_idx) jtz_index_cut(f, INT64_MAX);
    return 0;
}

int jtz_index_start_append(jtz_file *f) {
    // The side file was not opened with the image: a new image, one whose trailer is about to
    // go, or one emptied or folded through this handle. The points known here are all there
    // are, so it starts afresh with them; the trailer's points move into it before the
    // trailer is cut.
    if (f->idx.cache.points == nullptr && cache_init(f, index_len(f)) != 0) return -1;
    if (side_open(f, 1) != 0) return -1;
    const jtz_off_cache &c = f->idx.cache;
    for (int32_t i = 1; i < c.count; i++)
        write_cache_info_set(&f->idx.side, c.points[i].loff, c.points[i].foff);
    return 0;
}

void jtz_index_close(jtz_file *f) {
    write_cache_info_close(&f->idx.side);
    f->woff_open = 0;
    jtz_off_cache_free(&f->idx.cache);
}

void jtz_index_reset(jtz_file *f) {
    jtz_index_close(f);
    f->off_loaded = 0;
}

void jtz_index_cut(jtz_file *f, int64_t end) {
    jtz_off_cache &c = f->idx.cache;
    while (c.count > 1 && c.points[c.count - 1].foff >= static_cast<uint64_t>(end)) c.count--;
    write_cache_info &w = f->idx.side;
    if (w.file == nullptr || w.last_idx <= c.count - 1) return;
    w.last_idx = c.count - 1;
    if (os_file_ftruncate(w.file, JTZ_OFF_SIDE_HEAD + 8 * int64_t{w.last_idx}) == 0)
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "jtz", "truncate error: ");
}

void jtz_index_find(jtz_file *f, int64_t offset, int64_t *loff, int64_t *foff) {
    const jtz_off_point p = jtz_off_cache_find(&f->idx.cache, static_cast<uint64_t>(offset));
    *loff = static_cast<int64_t>(p.loff);
    *foff = p.foff != 0 ? static_cast<int64_t>(p.foff) : JTZ_HEAD_SIZE;
}

void jtz_index_pass(jtz_file *f, int64_t loff, int64_t foff) {
    jtz_off_cache_add(&f->idx.cache, static_cast<uint64_t>(loff), static_cast<uint64_t>(foff));
    // A writer's walk also fills the points its side file is missing (a crash between a record
    // and its entry, or a side file created afresh over an unfinished image).
    if (f->idx.side.file != nullptr)
        write_cache_info_set(&f->idx.side, static_cast<uint64_t>(loff),
                             static_cast<uint64_t>(foff));
}
