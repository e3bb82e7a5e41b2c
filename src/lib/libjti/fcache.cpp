// The JTI write cache: opening a source and its cache file (checked against the layout before
// any of it is trusted), copy-on-write of whole blocks and reads that take each block from the
// cache or the source.
#include "libjti/fcache.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "libblock/block.h"
#include "libconf/conf.h"
#include "libjti/libjti.h"
#include "liblog/liblog.h"
#include "libpal/basic/byte_order.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_own.h"
#include "libpal/string/str_mask.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vars.h"

struct libfcache {
    uint8_t read_cache;  // reads copy what they read into the cache
    pl_error *errp;      // the caller's record
    bd_dev *raw;         // the source, read-only
    os_file *file;       // null: a memory cache, or a read-only open without a cache file
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    int64_t raw_size;
    bool memory;     // blocks live in memory
    bool is_new;     // header and table are not on disk yet
    bool read_only;  // nothing is written
    int endian;      // -1 unknown, 0 little, 1 big
    // Per block: the file offset of its copy, or for a memory cache the address of its copy;
    // 0 while the block is not cached.
    uint64_t *table;
    int64_t sectors_per_block;
    int64_t read_max;     // bytes reads may cache, 0 no limit
    int64_t read_cached;  // bytes cached by reads so far
    int64_t count;        // blocks
    uint8_t *block_buf;   // one block (file caches)
    int64_t file_end;     // where the next block of the cache file goes
    char path[PATH_WORK_SIZE];
};

namespace {

constexpr const char *kTag = "jti";
constexpr size_t kNameSize = STR_URL_BUF_SIZE;
constexpr const char kMagicLe[4] = {'J', 'T', 'I', '0'};
constexpr const char kMagicBe[4] = {'J', 'T', 'I', '1'};

bool log_on(uint32_t level) {
    return log2_get_level(nullptr) >= static_cast<int>(level);
}

// A name as log lines may show it (no login, password or key), on the heap: opens of nested
// projects run through here, and their stack must stay small.
c_ptr<char, os_free> masked(const char *name) {
    c_ptr<char, os_free> text(static_cast<char *>(os_malloc(kNameSize)));
    if (text) url_safe_hide_fmt(name ? name : "", text.get(), kNameSize);
    return text;
}
const char *text_of(const c_ptr<char, os_free> &p) {
    return p ? p.get() : "";
}

// Logs with errno set to e, so that LOG2_F_ERRNO appends e's text.
#define JTI_LOG_ERRNO(e, level, ...)                       \
    do {                                                   \
        errno = (e);                                       \
        PL_LOG((level) | LOG2_F_ERRNO, kTag, __VA_ARGS__); \
    } while (0)

uint64_t load_u64(const libfcache *c, const void *p) {
    return c->endian == 1 ? load_be<uint64_t>(p) : load_le<uint64_t>(p);
}
void store_u64(const libfcache *c, void *p, uint64_t v) {
    if (c->endian == 1)
        store_be<uint64_t>(p, v);
    else
        store_le<uint64_t>(p, v);
}

int64_t table_end(const libfcache *c) {
    return static_cast<int64_t>(JTI_HEAD_SIZE) + 8 * c->count;
}

uint8_t *mem_block(const libfcache *c, int64_t idx) {
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(c->table[idx]));
}

// Bytes of the source inside block idx (the last block may hold fewer).
int64_t block_data(const libfcache *c, int64_t idx) {
    return std::min<int64_t>(c->block_size, c->raw_size - idx * c->block_size);
}

void destroy(libfcache *c) {
    if (!c) return;
    if (c->raw) bd_close(c->raw);
    if (c->file) os_file_close(c->file);
    if (c->table && c->memory)
        for (int64_t i = 0; i < c->count; ++i) os_free(mem_block(c, i));
    os_free(c->table);
    os_free_align(c->block_buf);
    os_free(c);
}
using cache_ptr = c_ptr<libfcache, destroy>;

// The cache file failed under errno e: its code and the system's text.
void file_failed(libfcache *c, int e, const char *what) {
    ERRP_SET(c->errp, os_verr_get(e) ? os_verr_get(e) : VERR_FILE_IO_ERROR, "%s [%s] failed [%s]",
             what, c->path, os_errno_str(e));
}

int write_failed(libfcache *c, int e) {
    JTI_LOG_ERRNO(e, LOG2_ERR, "pwrit error: ");
    ERRP_SET(c->errp, VERR_DISK_FULL, nullptr);
    return -1;
}

// The source's failure in the caller's record (a source that just ended has none).
int source_failed(libfcache *c, int64_t offset, size_t len) {
    bd_vperror(c->raw, c->errp);
    if (c->errp && c->errp->code == 0)
        ERRP_SET(c->errp, VERR_EOF, "source read short at offset=%lld len=%zu",
                 static_cast<long long>(offset), len);
    return -1;
}

// Reads exactly len bytes of the source at offset: 0, or -1.
int read_source(libfcache *c, void *buf, size_t len, int64_t offset) {
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        const int64_t n = bd_pread(c->raw, p + done, len - done, offset + done);
        if (n <= 0) return source_failed(c, offset + done, len - done);
        done += static_cast<size_t>(n);
    }
    return 0;
}

int write_file(libfcache *c, const void *buf, size_t len, int64_t offset) {
    const int64_t n = os_file_pwrit(c->file, buf, len, offset);
    if (n != static_cast<int64_t>(len)) return write_failed(c, n < 0 ? errno : ENOSPC);
    return 0;
}

// ---- Opening -----------------------------------------------------------------------------------

// The name builders below hold large buffers and stay out of line: the source's open, which
// may be a nested project's, runs after them and must not find them on the stack.

// The source's name: a project's raw_file beside the project, with the project name's query;
// or the device name without its "wcache" item. The items the overlay device applies itself
// go: flags, window and partition, and the cipher when the overlay has one of its own, so that
// the source hands out the same bytes the cache keeps.
__attribute__((noinline)) int raw_name(const fcache_open_args *a, char *out, size_t size) {
    const char *own = a->proj_path ? a->proj_path : a->raw_file;
    if (a->proj_path) {
        if (log_on(LOG2_DBG))
            PL_LOG(LOG2_DBG, kTag, "raw_file=[%s] param=[%s]\n", text_of(masked(a->raw_file)),
                   text_of(masked(a->proj_query)));
        char dir[kNameSize] = "";
        if (!path_is_absolute(a->raw_file) && url_get_path(a->proj_path, dir, sizeof(dir)) == 0)
            path_get_dir(dir);
        const int r = str_sprintf_s(out, size, "%s%s", dir, a->raw_file);
        if (r < 0 || static_cast<size_t>(r) >= size) return -1;
        if (a->proj_query && a->proj_query[0] != '\0' &&
            url_add_query_str(out, a->proj_query, size) != 0)
            return -1;
    } else {
        if (str_safecopy(out, size, a->raw_file) != 0) return -1;
        url_del_query(out, "wcache", size);
    }
    for (const char *key : {"flags", "sector_off", "vol_idx"}) url_del_query(out, key, size);
    char alg[64] = "";
    if (url_query_has_key(own, "alg")) url_get_query_str(own, "alg", "", alg, sizeof(alg));
    if (alg[0] != '\0') {
        url_del_query(out, "alg", size);
        url_del_query(out, "key", size);
    }
    if (log_on(LOG2_DBG)) PL_LOG(LOG2_DBG, kTag, "url=[%s]\n", text_of(masked(out)));
    return 0;
}

// A project is a file that may come from anywhere: each name in it that reaches beyond its
// own folder (another path, or a URL with the user's logins and keys behind it) is said
// where a run shows it, before it is opened.
__attribute__((noinline)) void tell_outside(const fcache_open_args *a, const char *key,
                                            const char *name) {
    char proj[kNameSize] = "";
    if (url_get_path(a->proj_path, proj, sizeof(proj)) != 0) return;
    char dir[kNameSize];
    str_safecopy(dir, sizeof(dir), proj);
    path_get_dir(dir);
    char path[kNameSize] = "";
    const bool local =
        url_get_proto_type(name) == URL_PROTO_FILE && url_get_path(name, path, sizeof(path)) == 0;
    if (local && path_is_inside(path, dir)) return;
    // A URL with its host, for the user to judge, without its login or keys.
    char shown[kNameSize];
    if (local)
        str_safecopy(shown, sizeof(shown), path);
    else
        str_mask_secrets(name, shown, sizeof(shown));
    // At the level a run shows by default.
    PL_LOG(LOG2_ERR, kTag, "project [%s] names %s [%s] outside its folder [%s]\n", proj, key, shown,
           dir[0] ? dir : "./");
}

int open_source(libfcache *c, const fcache_open_args *a, const char *raw, bd_dev_info *info) {
    const uint32_t flags = (a->flags & ~0x3fu) + OS_FILE_O_RDONLY;
    c->raw = bd_open2s(raw, flags, a->stop, c->errp);
    if (!c->raw) {
        PL_LOG(LOG2_ERR, kTag, "bd_open2s url=%s oflag=0x%x error: %s\n", text_of(masked(raw)),
               flags, errp_get_str(c->errp));
        return -1;
    }
    if (bd_ioctl(c->raw, GET_DEV_INFO, info, sizeof(*info)) < 0) {
        bd_vperror(c->raw, c->errp);
        return -1;
    }
    return 0;
}

// The cache file's full name: expanded, the default name when empty, under JT_CACHE (a device
// query) or beside the project when relative. *given: the user named this very file (an
// absolute name in a device query, or a project's name for it).
__attribute__((noinline)) int cache_path(const fcache_open_args *a, const char *raw, char *out,
                                         size_t size, bool *given) {
    char name[PATH_WORK_SIZE];
    str_expand_env_pct_buf(a->cache_file, name, sizeof(name));
    *given = a->proj_path != nullptr;
    if (name[0] == '\0') {
        *given = false;
        char def[64];
        jti_default_cache_name(a->proj_path ? raw : a->dev_name, def, sizeof(def));
        str_expand_env_pct_buf(def, name, sizeof(name));
        PL_LOG(LOG2_DBG, kTag, "cache_file= use default\n");
    }
    path_normalize(name);
    PL_LOG(LOG2_DBG, kTag, "cache_file_2=[%s]\n", name);
    if (name[0] == '\0') return -1;
    if (path_is_absolute(name)) {
        *given = *given || a->cache_file[0] != '\0';
        return str_safecopy(out, size, name) == 0 ? 0 : -1;
    }
    char dir[PATH_WORK_SIZE] = "";
    if (a->proj_path) {
        if (url_get_path(a->proj_path, dir, sizeof(dir)) == 0) path_get_dir(dir);
    } else {
        // Without a cache directory a relative name stays relative to the current directory.
        const char *t = os_getenv("JT_CACHE");
        if (t) str_safecopy(dir, sizeof(dir), t);
        PL_LOG(LOG2_DBG, kTag, "t_path=[%s]\n", dir);
    }
    path_join(out, size, dir, name);
    path_normalize(out);
    return out[0] != '\0' ? 0 : -1;
}

// The project beside a cache that a device query opened: the caller's name as the source,
// without the items that belong to the overlay device (its cipher among them: the project is
// reopened with the key on its own name, and no key is kept in a file). 0, or -1 with the
// reason in the error record: the project is the record of which base the cache belongs to,
// and a cache without it could be taken over another base later.
__attribute__((noinline)) int write_project(libfcache *c, const fcache_open_args *a) {
    char proj[PATH_WORK_SIZE];
    char raw[kNameSize];
    if (jti_proj_path(c->path, proj, sizeof(proj)) != 0 ||
        str_safecopy(raw, sizeof(raw), a->dev_name) != 0) {
        ERRP_SET(c->errp, VERR_FILENAME_TOO_LONG, "the project of cache_file=[%s] has no name",
                 c->path);
        return -1;
    }
    for (const char *key : {"flags", "wcache", "alg", "key"}) url_del_query(raw, key, sizeof(raw));
    // The project lives elsewhere than the caller: a relative local name must name the same
    // file from there.
    if (url_is_plain_path(raw) && !path_is_absolute(raw)) {
        char *q = std::strchr(raw, '?');
        char query[kNameSize] = "";
        if (q) {
            str_safecopy(query, sizeof(query), q);
            *q = '\0';
        }
        char abs[PATH_WORK_SIZE];
        path_get_abs(raw, nullptr, abs, sizeof(abs));
        const int r = abs[0] == '\0' ? -1 : str_sprintf_s(raw, sizeof(raw), "%s%s", abs, query);
        if (r < 0 || static_cast<size_t>(r) >= sizeof(raw)) {
            ERRP_SET(c->errp, VERR_FILENAME_TOO_LONG, "the source's name does not fit [%s]", proj);
            return -1;
        }
    }
    if (jti_create_wcache_proj(proj, raw, c->path, c->errp) != 0) {
        PL_LOG(LOG2_ERR, kTag, "jti_create_wcache_proj error: %s\n", errp_get_str(c->errp));
        return -1;
    }
    return 0;
}

// A base as a message shows it: a local one by its path, any other masked.
c_ptr<char, os_free> base_shown(const char *name) {
    if (url_get_proto_type(name) != URL_PROTO_FILE) return masked(name);
    c_ptr<char, os_free> path(static_cast<char *>(os_malloc(kNameSize)));
    if (path && url_get_path(name, path.get(), kNameSize) != 0) path.get()[0] = '\0';
    return path;
}

// Whether two source names lead to the same base: the same file for local names, else the
// same name once the items the overlay device applies itself are gone.
bool same_base(const char *x, const char *y) {
    if (url_get_proto_type(x) == URL_PROTO_FILE && url_get_proto_type(y) == URL_PROTO_FILE) {
        char px[PATH_WORK_SIZE], py[PATH_WORK_SIZE];
        return url_get_path(x, px, sizeof(px)) == 0 && url_get_path(y, py, sizeof(py)) == 0 &&
               os_file_is_same(px, py) == 1;
    }
    c_ptr<char, os_free> bx(static_cast<char *>(os_malloc(kNameSize)));
    c_ptr<char, os_free> by(static_cast<char *>(os_malloc(kNameSize)));
    if (!bx || !by || str_safecopy(bx.get(), kNameSize, x) != 0 ||
        str_safecopy(by.get(), kNameSize, y) != 0)
        return false;
    for (const char *key : {"flags", "sector_off", "vol_idx", "wcache", "wcache_read",
                            "wcache_max_size", "alg", "key"}) {
        url_del_query(bx.get(), key, kNameSize);
        url_del_query(by.get(), key, kNameSize);
    }
    return std::strcmp(bx.get(), by.get()) == 0;
}

// An existing cache holds blocks of one base, the one its own project (the project beside it,
// written by the open that made it) names: over any other base of the same size it would give
// that base's reader blocks of the first. raw is the source this open reads. A device query
// needs that project; a project names the base itself, so only another project beside the
// cache can say it belongs elsewhere. 0, or -1 with the reason in the error record.
__attribute__((noinline)) int check_base(libfcache *c, const fcache_open_args *a,
                                         const char *raw) {
    // Beside the name given, or beside the file a link of the user's own there leads to.
    char own[PATH_WORK_SIZE];
    bool made_here = jti_proj_path(c->path, own, sizeof(own)) == 0;
    if (made_here && os_file_exists(own) != 1) {
        char real[PATH_WORK_SIZE];
        if (os_realpath_s(c->path, real, sizeof(real))[0] != '\0' &&
            std::strcmp(real, c->path) != 0)
            made_here = jti_proj_path(real, own, sizeof(own)) == 0;
    }
    if (a->proj_path) {
        char opened[PATH_WORK_SIZE];
        if (!made_here || url_get_path(a->proj_path, opened, sizeof(opened)) != 0 ||
            std::strcmp(own, c->path) == 0 || os_file_is_same(own, opened) == 1 ||
            os_file_exists(own) != 1)
            return 0;
    }
    c_ptr<conf_handle, conf_unload> conf(made_here ? conf_load_imp(own, CONF_LOAD_OWN) : nullptr);
    const char *named =
        conf ? conf_get_str(conf.get(), JTI_TYPE_WFILE, "raw_file", "") : "";
    if (!conf || named[0] == '\0' ||
        std::strcmp(conf_get_str(conf.get(), "base", "type", ""), JTI_TYPE_WFILE) != 0) {
        if (a->proj_path) return 0;
        ERRP_SET(c->errp, VERR_VERSION_MISMATCH,
                 "[%s] names no base: its project [%s] is missing, passed over or names none; "
                 "the cache is not used",
                 c->path, own);
        return -1;
    }
    fcache_open_args b{};
    b.raw_file = named;
    b.proj_path = own;
    b.proj_query = "";
    c_ptr<char, os_free> base(static_cast<char *>(os_malloc(kNameSize)));
    if (!base) {
        ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (raw_name(&b, base.get(), kNameSize) == 0 && same_base(raw, base.get())) return 0;
    ERRP_SET(c->errp, VERR_VERSION_MISMATCH,
             "[%s] belongs to the base [%s] (its project [%s] names it), not to [%s]: the cache "
             "is not used",
             c->path, text_of(base_shown(base.get())), own, text_of(base_shown(raw)));
    return -1;
}

bool geometry_valid(uint32_t sector_size, uint32_t block_size) {
    return bd_sector_size_valid(sector_size) && std::has_single_bit(block_size) &&
           block_size >= sector_size && block_size <= JTI_MAX_BLOCK_SIZE;
}

// Reads and checks the header of an existing cache file.
int read_head(libfcache *c) {
    uint8_t h[JTI_HEAD_SIZE];
    const int64_t n = os_file_pread(c->file, h, sizeof(h), 0);
    if (n < 0) {
        file_failed(c, errno, "read");
        return -1;
    }
    if (n < static_cast<int64_t>(sizeof(h))) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", c->path);
        return -1;
    }
    if (std::memcmp(h, kMagicLe, 4) == 0) {
        c->endian = 0;
    } else if (std::memcmp(h, kMagicBe, 4) == 0) {
        c->endian = 1;
    } else {
        ERRP_SET(c->errp, VERR_INVALID_MAGIC, "[%s] invalid magic", c->path);
        return -1;
    }
    PL_LOG(LOG2_DBG, kTag, "endian=%d\n", c->endian);
    const bool be = c->endian == 1;
    std::memcpy(c->magic, h, 4);
    c->major = be ? load_be<uint16_t>(h + 4) : load_le<uint16_t>(h + 4);
    c->minor = be ? load_be<uint16_t>(h + 6) : load_le<uint16_t>(h + 6);
    c->sector_size = be ? load_be<uint32_t>(h + 8) : load_le<uint32_t>(h + 8);
    c->block_size = be ? load_be<uint32_t>(h + 12) : load_le<uint32_t>(h + 12);
    const uint64_t raw_size = load_u64(c, h + 16);
    // A sector size of 0 would divide by zero and a huge block would be allocated.
    if (!geometry_valid(c->sector_size, c->block_size)) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head sector_size=%u block_size=%u",
                 c->path, c->sector_size, c->block_size);
        return -1;
    }
    if (raw_size != static_cast<uint64_t>(c->raw_size)) {
        ERRP_SET(c->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->path);
        return -1;
    }
    return 0;
}

// Reads the block table of an existing cache file and checks that every entry is a whole
// block of its own after the table: writes through a bad entry would land in the header, the
// table or another block.
int read_table(libfcache *c) {
    const int64_t file_size = os_file_size(c->file);
    if (file_size < 0) {
        file_failed(c, errno, "read");
        return -1;
    }
    const int64_t end = table_end(c);
    if (file_size < end) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->path);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(8 * c->count);
    c_ptr<uint8_t, os_free> raw(static_cast<uint8_t *>(os_malloc(bytes ? bytes : 1)));
    if (!raw) {
        ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    const int64_t n = os_file_pread(c->file, raw.get(), bytes, static_cast<int64_t>(JTI_HEAD_SIZE));
    if (n < 0) {
        file_failed(c, errno, "read");
        return -1;
    }
    if (n < static_cast<int64_t>(bytes)) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->path);
        return -1;
    }
    const int64_t bs = c->block_size;
    const int64_t slots = (file_size - end) / bs;
    std::vector<bool> taken(static_cast<size_t>(slots), false);
    for (int64_t i = 0; i < c->count; ++i) {
        const uint64_t e = load_u64(c, raw.get() + 8 * i);
        c->table[i] = e;
        if (e == 0) continue;
        const bool inside = e >= static_cast<uint64_t>(end) &&
                            (e - static_cast<uint64_t>(end)) % static_cast<uint64_t>(bs) == 0 &&
                            (e - static_cast<uint64_t>(end)) / static_cast<uint64_t>(bs) <
                                static_cast<uint64_t>(slots);
        const size_t slot = inside ? static_cast<size_t>((e - end) / bs) : 0;
        if (!inside || taken[slot]) {
            ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD,
                     "[%s] invalid head: block %lld at offset=%llu", c->path,
                     static_cast<long long>(i), static_cast<unsigned long long>(e));
            return -1;
        }
        taken[slot] = true;
    }
    // New blocks go after the last whole slot, so that they stay on the block grid.
    c->file_end = end + slots * bs;
    if ((file_size - end) % bs != 0) c->file_end += bs;
    return 0;
}

// Whether a cache file of this name would be its own project (a name ending in ".jti").
bool names_its_project(const char *cache) {
    char proj[PATH_WORK_SIZE];
    return jti_proj_path(cache, proj, sizeof(proj)) == 0 && std::strcmp(proj, cache) == 0;
}

// Opens the cache file that stands at the cache's name; *missing when none does (a write
// open makes it later, make_cache_file, once every check passed; a read open uses none). The
// cache file holds the data written over the base, and its name may lie where others create
// files: whatever stands there is used only when it is the caller's own (no link, except one
// of the user's own at a name the user gave), and a write open takes it only when no other
// writer holds it.
int open_cache_file(libfcache *c, uint32_t flags, bool given, bool *missing) {
    PL_LOG(LOG2_DBG, kTag, "cache_file_real=[%s]\n", c->path);
    if (os_dir_exists(c->path) == 1) {
        PL_LOG(LOG2_ERR, kTag, "cache_file=[%s] is_dir\n", c->path);
        ERRP_SET(c->errp, VERR_IS_A_DIRECTORY, "cache_file=[%s] is_dir", c->path);
        return -1;
    }
    const bool write = (flags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR)) != 0;
    c->read_only = !write;
    c->file = os_file_open_own(c->path, write ? OS_OFLAG_RDWR : OS_OFLAG_RDONLY,
                               given ? OS_OWN_OWN_LINK : OS_OWN_NO_LINK, c->errp);
    if (!c->file && errno == ENOENT) {
        *missing = true;
        c->is_new = true;
        return 0;
    }
    if (!c->file) {
        PL_LOG(LOG2_ERR, kTag, "os_file_open url=%s error: %s\n", c->path,
               errp_get_str(c->errp));
        return -1;
    }
    if (write && os_file_lock_writer(c->file, c->path, c->errp) != 0) return -1;
    const int64_t size = os_file_size(c->file);
    if (size < 0) {
        file_failed(c, errno, "read");
        return -1;
    }
    if (size == 0) c->is_new = true;
    return 0;
}

// A write open whose cache file did not stand: it is made now, where nothing stands, readable
// by its owner alone, and held for this writer. A device query then writes the project beside
// it (also over an empty cache of an earlier open), which ties the cache to its base; a
// project that cannot be written takes the cache file made here with it. 0, or -1.
int make_cache_file(libfcache *c, const fcache_open_args *a, bool missing) {
    if (c->read_only || c->memory || !c->is_new) return 0;
    if (missing) {
        os_mkdirs_parent(c->path);
        c->file = os_file_create_new(c->path, OS_OFLAG_RDWR, 0600, c->errp);
        if (!c->file) {
            PL_LOG(LOG2_ERR, kTag, "os_file_open url=%s error: %s\n", c->path,
                   errp_get_str(c->errp));
            return -1;
        }
        if (os_file_lock_writer(c->file, c->path, c->errp) != 0) return -1;
    }
    if (a->proj_path || write_project(c, a) == 0) return 0;
    if (missing) {
        struct os_stat held {};
        struct os_stat now {};
        if (os_file_get_stat(c->file, &held) == 1 && os_lstat(c->path, &now) == 0 &&
            held.dev == now.dev && held.ino == now.ino)
            os_unlink(c->path);
    }
    return -1;
}

// A new file cache ("JTI0", little-endian) puts its header and its table on disk before its
// first block.
int write_head(libfcache *c) {
    uint8_t h[JTI_HEAD_SIZE];
    std::memcpy(h, kMagicLe, 4);
    store_le<uint16_t>(h + 4, c->major);
    store_le<uint16_t>(h + 6, c->minor);
    store_le<uint32_t>(h + 8, c->sector_size);
    store_le<uint32_t>(h + 12, c->block_size);
    store_le<uint64_t>(h + 16, static_cast<uint64_t>(c->raw_size));
    if (write_file(c, h, sizeof(h), 0) != 0) return -1;
    // Nothing is cached yet: the table is all zeros in either byte order.
    if (c->count > 0 && write_file(c, c->table, static_cast<size_t>(8 * c->count),
                                   static_cast<int64_t>(JTI_HEAD_SIZE)) != 0)
        return -1;
    c->file_end = table_end(c);
    c->is_new = false;
    return 0;
}

// ---- Blocks ------------------------------------------------------------------------------------

// Any range inside the source's bytes: the cache keeps whole blocks, so a piece of a sector is
// merged with the source's bytes around it as a write into a plain file would be.
int check_range(libfcache *c, size_t len, int64_t offset, const char *op) {
    if (offset >= 0 && offset <= c->raw_size && len <= static_cast<uint64_t>(c->raw_size - offset))
        return 0;
    ERRP_SET(c->errp, VERR_INVALID_PARAMETER,
             "%s offset=%lld len=%zu: outside the overlay's %lld bytes", op,
             static_cast<long long>(offset), len, static_cast<long long>(c->raw_size));
    return -1;
}

int write_entry(libfcache *c, int64_t idx) {
    uint8_t e[8];
    store_u64(c, e, c->table[idx]);
    return write_file(c, e, sizeof(e), static_cast<int64_t>(JTI_HEAD_SIZE) + 8 * idx);
}

// Slots up to end that the data (written up to written_end) did not fill, as the source's
// short last block leaves them, still take whole blocks: every entry names a whole block
// inside the file.
int grow_file(libfcache *c, int64_t written_end, int64_t end) {
    if (written_end >= end || os_file_ftruncate(c->file, end) == 1) return 0;
    const int e = errno;
    JTI_LOG_ERRNO(e, LOG2_ERR, "ftruncate error: ");
    ERRP_SET(c->errp, VERR_DISK_FULL, "ftruncate [%s] failed [%s]", c->path, os_errno_str(e));
    return -1;
}

// Block idx enters the cache with src (n bytes at inner) over the source's bytes. A write
// that covers every byte the block holds needs nothing from the source.
int cache_block(libfcache *c, int64_t idx, int64_t inner, const uint8_t *src, size_t n) {
    const int64_t start = idx * c->block_size;
    const int64_t data = block_data(c, idx);
    const bool whole = inner == 0 && static_cast<int64_t>(n) >= data;
    const size_t span = static_cast<size_t>(std::max<int64_t>(data, inner + n));
    if (c->memory) {
        c_ptr<uint8_t, os_free> blk(static_cast<uint8_t *>(os_malloc(c->block_size)));
        if (!blk) {
            PL_LOG(LOG2_ERR, kTag, "malloc %d failed\n", static_cast<int>(c->block_size));
            ERRP_SET(c->errp, VERR_DISK_FULL, "malloc %u failed", c->block_size);
            return -1;
        }
        if (!whole && data > 0 && read_source(c, blk.get(), static_cast<size_t>(data), start) != 0)
            return -1;
        std::memcpy(blk.get() + inner, src, n);
        c->table[idx] = reinterpret_cast<uintptr_t>(blk.release());
        return 0;
    }
    // The source first: a fill that fails takes no slot.
    if (data > 0 && read_source(c, c->block_buf, static_cast<size_t>(data), start) != 0) return -1;
    std::memcpy(c->block_buf + inner, src, n);
    const int64_t place = c->file_end;
    // The data first, then the entry that points at it.
    if (write_file(c, c->block_buf, span, place) != 0 ||
        grow_file(c, place + static_cast<int64_t>(span), place + c->block_size) != 0)
        return -1;
    c->file_end = place + c->block_size;
    c->table[idx] = static_cast<uint64_t>(place);
    return write_entry(c, idx);
}

// Uncached blocks from idx on that src covers whole go into the cache in one write, one after
// the other at the end of the file, with their entries in one more: a copy onto an overlay
// costs about what a copy onto a plain file does. The bytes taken from src: 0 when block idx
// is not such a block, -1 on failure.
int64_t cache_whole_blocks(libfcache *c, int64_t idx, const uint8_t *src, size_t len) {
    const int64_t bs = c->block_size;
    int64_t last = idx;
    size_t bytes = 0;
    while (last < c->count && c->table[last] == 0 &&
           static_cast<int64_t>(len - bytes) >= block_data(c, last)) {
        bytes += static_cast<size_t>(block_data(c, last));
        ++last;
    }
    if (last == idx) return 0;
    const int64_t place = c->file_end;
    const int64_t end = place + (last - idx) * bs;
    if (write_file(c, src, bytes, place) != 0 ||
        grow_file(c, place + static_cast<int64_t>(bytes), end) != 0)
        return -1;
    c->file_end = end;
    // Entries go to disk in pieces of a small buffer, after the data they point at.
    uint8_t entries[4096];
    constexpr int64_t kPer = sizeof(entries) / 8;
    for (int64_t first = idx; first < last; first += kPer) {
        const int64_t n = std::min(kPer, last - first);
        for (int64_t j = 0; j < n; ++j) {
            c->table[first + j] = static_cast<uint64_t>(place + (first + j - idx) * bs);
            store_u64(c, entries + 8 * j, c->table[first + j]);
        }
        if (write_file(c, entries, static_cast<size_t>(8 * n),
                       static_cast<int64_t>(JTI_HEAD_SIZE) + 8 * first) != 0)
            return -1;
    }
    return static_cast<int64_t>(bytes);
}

int put_block(libfcache *c, int64_t idx, int64_t inner, const uint8_t *src, size_t n) {
    if (c->table[idx] == 0) return cache_block(c, idx, inner, src, n);
    if (c->memory) {
        std::memcpy(mem_block(c, idx) + inner, src, n);
        return 0;
    }
    return write_file(c, src, n, static_cast<int64_t>(c->table[idx]) + inner);
}

bool may_cache_read(const libfcache *c) {
    return c->read_cache && !c->read_only && (c->read_max == 0 || c->read_cached < c->read_max);
}

// Cached blocks from idx on whose copies follow each other in the cache file, within len
// bytes from inner: the bytes they cover.
size_t cached_run(const libfcache *c, int64_t idx, int64_t inner, size_t len) {
    const int64_t bs = c->block_size;
    size_t run = std::min<size_t>(len, static_cast<size_t>(bs - inner));
    if (c->memory) return run;
    for (int64_t j = idx + 1; run < len && j < c->count; ++j) {
        if (c->table[j] != c->table[j - 1] + static_cast<uint64_t>(bs)) break;
        run += std::min<size_t>(len - run, static_cast<size_t>(bs));
    }
    return run;
}

size_t uncached_run(const libfcache *c, int64_t idx, int64_t inner, size_t len) {
    const int64_t bs = c->block_size;
    size_t run = std::min<size_t>(len, static_cast<size_t>(bs - inner));
    for (int64_t j = idx + 1; run < len && j < c->count && c->table[j] == 0; ++j)
        run += std::min<size_t>(len - run, static_cast<size_t>(bs));
    return run;
}

int read_cached(libfcache *c, int64_t idx, int64_t inner, uint8_t *dst, size_t n) {
    if (c->memory) {
        std::memcpy(dst, mem_block(c, idx) + inner, n);
        return 0;
    }
    const int64_t at = static_cast<int64_t>(c->table[idx]) + inner;
    const int64_t r = os_file_pread(c->file, dst, n, at);
    if (r == static_cast<int64_t>(n)) return 0;
    const int e = r < 0 ? errno : 0;
    JTI_LOG_ERRNO(e, LOG2_ERR, "pread offset=%lilen=%d rlen=%d  error: ", static_cast<long>(at),
                  static_cast<int>(n), static_cast<int>(r));
    ERRP_SET(c->errp, VERR_DEV_NO_SUCH_DEVICE, "[%s] read offset=%lld len=%zu failed", c->path,
             static_cast<long long>(at), n);
    return -1;
}

// ---- The type table ------------------------------------------------------------------------

void *type_open(const fcache_open_args *a) {
    return libfcache_open(a);
}
int type_close(void *c) {
    return libfcache_close(static_cast<libfcache *>(c));
}
int64_t type_size(void *c) {
    return libfcache_size(static_cast<libfcache *>(c));
}
int32_t type_sector_size(void *c) {
    return libfcache_sector_size(static_cast<libfcache *>(c));
}
int64_t type_pread(void *c, void *buf, size_t len, int64_t offset) {
    return libfcache_pread(static_cast<libfcache *>(c), buf, len, offset);
}
int64_t type_pwrite(void *c, const void *buf, size_t len, int64_t offset) {
    return libfcache_pwrite(static_cast<libfcache *>(c), buf, len, offset);
}
int type_fsync(void *c) {
    return libfcache_fsync(static_cast<libfcache *>(c));
}

constexpr jti_cache_type kWfile = {
    .name = JTI_TYPE_WFILE,
    .open = type_open,
    .close = type_close,
    .size = type_size,
    .sector_size = type_sector_size,
    .pread = type_pread,
    .pwrite = type_pwrite,
    .fsync = type_fsync,
};

}  // namespace

const jti_cache_type *libfcache_get_type() {
    return &kWfile;
}

libfcache *libfcache_open(const fcache_open_args *a) {
    PL_LOG(LOG2_DBG, kTag, "==>\n");
    cache_ptr c(static_cast<libfcache *>(os_malloc0(sizeof(libfcache))));
    if (!c) {
        ERRP_SET(a->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->errp = a->errp;
    c->endian = -1;

    // On the heap: the source's open may be a nested project's, down the same path.
    c_ptr<char, os_free> raw_buf(static_cast<char *>(os_malloc(kNameSize)));
    char *raw = raw_buf.get();
    if (!raw) {
        ERRP_SET(a->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (raw_name(a, raw, kNameSize) != 0) {
        ERRP_SET(a->errp, VERR_INVALID_PARAMETER, "raw_file name too long");
        return nullptr;
    }
    if (a->proj_path) tell_outside(a, "raw_file", raw);
    bd_dev_info info{};
    if (open_source(c.get(), a, raw, &info) != 0) return nullptr;
    c->raw_size = info.size;
    PL_LOG(LOG2_DBG, kTag, "cache_file=[%s]\n", a->cache_file);

    bool missing = false;
    if (std::strcmp(a->cache_file, JTI_CACHE_MEMORY) == 0) {
        c->memory = true;
        c->is_new = true;
        str_safecopy(c->path, sizeof(c->path), JTI_CACHE_MEMORY);
    } else {
        bool given = false;
        if (cache_path(a, raw, c->path, sizeof(c->path), &given) != 0) {
            ERRP_SET(a->errp, VERR_INVALID_NAME, "cache_file=[%s] invalid", a->cache_file);
            return nullptr;
        }
        if (a->proj_path) {
            tell_outside(a, "cache_file", c->path);
        } else if (names_its_project(c->path)) {
            ERRP_SET(a->errp, VERR_INVALID_NAME,
                     "cache_file=[%s] is the name of its own project: name the cache otherwise",
                     c->path);
            return nullptr;
        }
        if (open_cache_file(c.get(), a->flags, given, &missing) != 0) return nullptr;
        if (!c->is_new && read_head(c.get()) != 0) return nullptr;
    }
    if (c->is_new) {
        std::memcpy(c->magic, kMagicLe, 4);
        c->endian = 0;
        c->major = 1;
        c->minor = 0;
        c->block_size = JTI_BLOCK_SIZE;
        c->sector_size = static_cast<uint32_t>(info.sector_size);
    }
    c->read_max = a->read_max;

    const int64_t bs = c->block_size;
    c->sectors_per_block = bs / c->sector_size;
    c->count = c->raw_size / bs + (c->raw_size % bs != 0 ? 1 : 0);
    c->table = static_cast<uint64_t *>(os_calloc(static_cast<size_t>(c->count ? c->count : 1), 8));
    if (!c->table) {
        PL_LOG(LOG2_ERR, kTag, "malloc blen=%zu alloc failed\n", static_cast<size_t>(c->count) * 8);
        ERRP_SET(a->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (!c->is_new && (read_table(c.get()) != 0 || check_base(c.get(), a, raw) != 0))
        return nullptr;
    if (make_cache_file(c.get(), a, missing) != 0) return nullptr;
    if (c->file) {
        c->block_buf = static_cast<uint8_t *>(os_malloc_align(c->block_size, 4096));
        if (!c->block_buf) {
            ERRP_SET(a->errp, VERR_NO_MEMORY, nullptr);
            return nullptr;
        }
    }
    c->read_cache = a->read_cache;
    PL_LOG(LOG2_DBG, kTag, "cache_read=%d block_size=%d\n", c->read_cache,
           static_cast<int>(c->block_size));
    return c.release();
}

int libfcache_close(libfcache *c) {
    PL_LOG(LOG2_DBG, kTag, "==>\n");
    if (!c) return 0;
    int r = 0;
    if (c->file && os_file_close(c->file) == 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, kTag, "close [%s] error: ", c->path);
        r = -1;
    }
    c->file = nullptr;
    destroy(c);
    return r;
}

int64_t libfcache_size(const libfcache *c) {
    return c->raw_size;
}

int32_t libfcache_sector_size(const libfcache *c) {
    return static_cast<int32_t>(c->sector_size);
}

int64_t libfcache_pwrite(libfcache *c, const void *buf, size_t len, int64_t offset) {
    if (check_range(c, len, offset, "pwrite") != 0) return -1;
    if (c->read_only) {
        ERRP_SET(c->errp, VERR_FILE_READ_ONLY, "[%s] opened read-only", c->path);
        return -1;
    }
    if (len == 0) return 0;
    if (c->is_new && c->file && write_head(c) != 0) return -1;
    const auto *src = static_cast<const uint8_t *>(buf);
    const int64_t bs = c->block_size;
    size_t done = 0;
    while (done < len) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const int64_t idx = pos / bs;
        const int64_t inner = pos % bs;
        if (inner == 0 && !c->memory) {
            const int64_t whole = cache_whole_blocks(c, idx, src + done, len - done);
            if (whole < 0) return -1;
            if (whole > 0) {
                done += static_cast<size_t>(whole);
                continue;
            }
        }
        const size_t n = std::min<size_t>(len - done, static_cast<size_t>(bs - inner));
        if (put_block(c, idx, inner, src + done, n) != 0) return -1;
        done += n;
    }
    return static_cast<int64_t>(len);
}

int64_t libfcache_pread(libfcache *c, void *buf, size_t len, int64_t offset) {
    if (check_range(c, len, offset, "pread") != 0) return -1;
    auto *dst = static_cast<uint8_t *>(buf);
    const int64_t bs = c->block_size;
    size_t done = 0;
    while (done < len) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const int64_t idx = pos / bs;
        const int64_t inner = pos % bs;
        size_t n;
        if (c->table[idx] != 0) {
            n = cached_run(c, idx, inner, len - done);
            if (read_cached(c, idx, inner, dst + done, n) != 0) return -1;
        } else if (may_cache_read(c)) {
            // Block by block, so that the limit is checked before each block enters.
            n = std::min<size_t>(len - done, static_cast<size_t>(bs - inner));
            if (read_source(c, dst + done, n, pos) != 0) return -1;
            if (libfcache_pwrite(c, dst + done, n, pos) == static_cast<int64_t>(n))
                c->read_cached += static_cast<int64_t>(n);
        } else {
            n = uncached_run(c, idx, inner, len - done);
            if (read_source(c, dst + done, n, pos) != 0) return -1;
        }
        done += n;
    }
    return static_cast<int64_t>(len);
}

int libfcache_fsync(libfcache *c) {
    if (!c->file) return 0;
    if (os_file_fsync(c->file) != 1) {
        file_failed(c, errno, "fsync");
        return -1;
    }
    return 0;
}
