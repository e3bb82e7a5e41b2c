// JTI overlays: device names with a "wcache" query item and ".jti" project files turned into
// write caches, the default cache name and the project file written beside a cache.
//
// A project is an ini file:
//   [base]        type=cache_wfile
//   [cache_wfile] raw_file=<the source: a path relative to the project unless absolute, or
//                           any device name with its query>
//                 cache_file=<"memory", empty for the default name, or a path relative to the
//                             project unless absolute>
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjti/fcache.h"

struct pl_error;
struct user_stop_hook;

// The only type of cache.
inline constexpr const char *JTI_TYPE_WFILE = "cache_wfile";
// Projects may name projects as their source, down to this depth.
constexpr int JTI_MAX_NESTING = 4;

// An open overlay: the cache type and its cache.
struct jti_handle {
    const jti_cache_type *type;
    void *cache;
};

// Makes "cache_wfile" the current type and returns it.
const jti_cache_type *libjti_init();

// Opens the overlay that name describes: with a "wcache" query item the cache it names over
// the name itself as the source (query items "wcache_read" and "wcache_max_size" for read
// caching), else the project file at the name's path, whose query is added to the source's.
// caller_name is the name as the device's caller gave it. The handle (os_free), or null with
// the reason in errp: a project that cannot be read, another type (-2), nesting deeper than
// JTI_MAX_NESTING (-2), a failure of the cache.
jti_handle *jti_open(const char *name, uint32_t flags, user_stop_hook *stop, pl_error *errp,
                     const char *caller_name);

// "%x.cache" of the CRC-32 of name's bytes into out. 0, or -1 when it does not fit.
int jti_default_cache_name(const char *name, char *out, size_t size);
// The project's path of a cache file: the extension of its file name replaced by ".jti" (added
// when the file name has none). 0, or -1 when it does not fit.
int jti_proj_path(const char *cache_file, char *out, size_t size);
// Writes the project at proj_path (parent directories made; readable by its owner only, since
// a device name may carry a password): raw_name as the source, cache_name as the cache (its
// file name alone when it lies beside the project), each quoted when it holds a blank, '#' or
// ';'. A new project is made only where nothing stands, an old one rewritten only when it is
// the caller's own (os_file_own.h). 0, or -1 with errno set (EINVAL for a value the project
// could not give back as it is) and the reason in errp (may be null).
int jti_create_wcache_proj(const char *proj_path, const char *raw_name, const char *cache_name,
                           pl_error *errp);
