// JTI overlays: the cache types, device names and projects turned into cache open parameters,
// default cache names and project files.
#include "libjti/libjti.h"

#include <cerrno>
#include <cstring>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_own.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char *kTag = "jti";
constexpr size_t kNameSize = STR_URL_BUF_SIZE;
constexpr size_t kCacheNameSize = 4096;

const jti_cache_type *g_type = nullptr;

// Opens of overlays in progress on this thread: a project whose source leads back to itself
// would open without end.
thread_local int t_depth = 0;

struct depth_guard {
    depth_guard() { ++t_depth; }
    ~depth_guard() { --t_depth; }
    depth_guard(const depth_guard &) = delete;
    depth_guard &operator=(const depth_guard &) = delete;
};

// The texts of one open, on the heap: nested projects come through here once per level.
struct open_work {
    char name[kNameSize];
    char path[kNameSize];
    char cache[kCacheNameSize];
    char masked[kNameSize];
};

// Opens the project at the name's path into the open arguments (whose texts point into conf).
int load_project(open_work *w, c_ptr<conf_handle, conf_unload> &conf, fcache_open_args *a) {
    if (url_get_path(w->name, w->path, sizeof(w->path)) != 0) {
        ERRP_SET(a->errp, VERR_INVALID_NAME, "[%s] has no path",
                 url_safe_hide_fmt(w->name, w->masked, sizeof(w->masked)));
        return -1;
    }
    errno = 0;
    conf.reset(conf_load(w->path));
    if (!conf) {
        const int e = errno;
        PL_LOG(LOG2_ERR, kTag, "conf_load [%s] failed\n", w->path);
        ERRP_SET(a->errp, os_verr_get(e) ? os_verr_get(e) : VERR_OPEN_FAILED,
                 "conf_load [%s] failed", w->path);
        return -1;
    }
    const char *type = conf_get_str(conf.get(), "base", "type", "");
    if (std::strcmp(type, JTI_TYPE_WFILE) != 0) {
        ERRP_SET(a->errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
        return -1;
    }
    a->raw_file = conf_get_str(conf.get(), JTI_TYPE_WFILE, "raw_file", "");
    a->cache_file = conf_get_str(conf.get(), JTI_TYPE_WFILE, "cache_file", "");
    a->proj_path = w->name;
    const char *q = std::strchr(w->name, '?');
    a->proj_query = q ? q + 1 : "";
    return 0;
}

}  // namespace

const jti_cache_type *libjti_init() {
    g_type = libfcache_get_type();
    return g_type;
}

jti_handle *jti_open(const char *name, uint32_t flags, user_stop_hook *stop, pl_error *errp,
                     const char *caller_name) {
    if (!name) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    const jti_cache_type *type = g_type ? g_type : libjti_init();
    depth_guard depth;
    c_ptr<open_work, os_free> w(static_cast<open_work *>(os_malloc0(sizeof(open_work))));
    if (!w) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    if (t_depth > JTI_MAX_NESTING) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "[%s] overlays nested deeper than %d levels",
                 url_safe_hide_fmt(name, w->masked, sizeof(w->masked)), JTI_MAX_NESTING);
        return nullptr;
    }
    if (str_safecopy(w->name, sizeof(w->name), name) != 0) {
        ERRP_SET(errp, VERR_FILENAME_TOO_LONG, nullptr);
        return nullptr;
    }

    fcache_open_args a{};
    a.dev_name = caller_name ? caller_name : name;
    a.flags = flags;
    a.stop = stop;
    a.errp = errp;
    c_ptr<conf_handle, conf_unload> conf;
    if (url_query_has_key(w->name, "wcache")) {
        url_get_query_str(w->name, "wcache", "", w->cache, sizeof(w->cache));
        a.raw_file = w->name;
        a.cache_file = w->cache;
        a.proj_path = nullptr;
        a.proj_query = "";
        const uint64_t max = url_get_query_size(w->name, "wcache_max_size", 0);
        a.read_max = max > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(max);
        a.read_cache = url_get_query_int(w->name, "wcache_read", 0) != 0;
    } else if (load_project(w.get(), conf, &a) != 0) {
        return nullptr;
    }

    void *cache = type->open(&a);
    if (!cache) return nullptr;
    auto *h = static_cast<jti_handle *>(os_malloc0(sizeof(jti_handle)));
    if (!h) {
        type->close(cache);
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->type = type;
    h->cache = cache;
    return h;
}

int jti_default_cache_name(const char *name, char *out, size_t size) {
    if (!name || !out) return -1;
    const uint32_t crc = hash_crc32(name, std::strlen(name), 0);
    const int r = str_sprintf_s(out, size, "%x.cache", crc);
    return r < 0 || static_cast<size_t>(r) >= size ? -1 : 0;
}

int jti_proj_path(const char *cache_file, char *out, size_t size) {
    if (!cache_file || str_safecopy(out, size, cache_file) != 0) return -1;
    // Only the file name has an extension: a dot in a directory ("~/.cache/abc") is none.
    char *file = path_get_name(out);
    char *dot = std::strrchr(file, '.');
    if (dot) *dot = '\0';
    return str_safecat(out, size, ".jti") == 0 ? 0 : -1;
}

int jti_create_wcache_proj(const char *proj_path, const char *raw_name, const char *cache_name,
                           pl_error *errp) {
    if (!proj_path || !raw_name || !cache_name) {
        errno = EINVAL;
        ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    const char *cache =
        path_is_same_dir(proj_path, cache_name) ? path_get_name(cache_name) : cache_name;
    c_ptr<char, os_free> text(static_cast<char *>(os_malloc(3 * kNameSize)));
    c_ptr<char, os_free> raw_q(static_cast<char *>(os_malloc(kNameSize + 2)));
    c_ptr<char, os_free> cache_q(static_cast<char *>(os_malloc(kNameSize + 2)));
    if (!text || !raw_q || !cache_q) {
        errno = ENOMEM;
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    str_dquote_if_comment(raw_name, raw_q.get(), kNameSize + 2);
    str_dquote_if_comment(cache, cache_q.get(), kNameSize + 2);
    const int r =
        str_sprintf_s(text.get(), 3 * kNameSize,
                      "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n",
                      raw_q.get(), cache_q.get());
    if (r < 0 || static_cast<size_t>(r) >= 3 * kNameSize) {
        errno = ENAMETOOLONG;
        ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "[%s]: the names do not fit a project", proj_path);
        return -1;
    }
    // A value that would read back as something else (a line break, a quote the quoting cannot
    // carry) would make the project name another source: such a project is not written.
    c_ptr<conf_handle, conf_unload> check(conf_load_str(text.get(), CONF_TYPE_INI));
    if (!check ||
        std::strcmp(conf_get_str(check.get(), JTI_TYPE_WFILE, "raw_file", ""), raw_name) != 0 ||
        std::strcmp(conf_get_str(check.get(), JTI_TYPE_WFILE, "cache_file", ""), cache) != 0) {
        errno = EINVAL;
        ERRP_SET(errp, VERR_INVALID_NAME,
                 "[%s]: a name the project could not give back as it is (a line break, a quote)",
                 proj_path);
        return -1;
    }
    // The source's name may carry a login: the project is the owner's alone, like the client
    // configuration. Its name may lie where others create files: a new one is made only where
    // nothing stands, an old one rewritten only when it is the caller's own.
    c_ptr<os_file, os_file_close> f(
        os_file_open_own(proj_path, OS_OFLAG_WRONLY, OS_OWN_NO_LINK, errp));
    if (!f && errno == ENOENT) {
        os_mkdirs_parent(proj_path);
        f.reset(os_file_create_new(proj_path, OS_OFLAG_WRONLY, 0600, errp));
    }
    if (!f) return -1;
    const size_t len = std::strlen(text.get());
    const bool ok = os_file_ftruncate(f.get(), 0) == 1 && os_file_set_mode(f.get(), 0600) == 1 &&
                    os_file_write(f.get(), text.get(), len) == static_cast<int64_t>(len);
    const int e = errno;
    const bool closed = os_file_close(f.release()) != 0;
    if (!ok || !closed) {
        errno = ok ? errno : e;
        ERRP_SET(errp, os_verr_get(errno) ? os_verr_get(errno) : VERR_WRITE_ERROR,
                 "write [%s] failed [%s]", proj_path, os_errno_str(errno));
        return -1;
    }
    return 0;
}
