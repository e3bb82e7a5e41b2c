// The JTI write cache: a copy-on-write overlay of whole blocks over a read-only source device,
// kept in a cache file ("JTI0"/"JTI1": a 24-byte header, a block-offset table, the blocks in
// the order they were first written) or, for the name "memory", in memory only.
//
// A cache is used by one thread at a time. Failures return -1 (or null) with the reason in
// the error record handed in at open.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_error;
struct user_stop_hook;
struct libfcache;

// The cache file's header: the magic names the byte order of every integer in the file
// ("JTI0" little-endian, "JTI1" big-endian); the block table follows it.
struct jti_head {
    char magic[4];
    uint16_t major;  // 1
    uint16_t minor;  // 0
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t raw_size;  // the source's size in bytes
};
static_assert(sizeof(jti_head) == 24);
static_assert(offsetof(jti_head, sector_size) == 8 && offsetof(jti_head, block_size) == 12);
static_assert(offsetof(jti_head, raw_size) == 16);

constexpr size_t JTI_HEAD_SIZE = sizeof(jti_head);
constexpr uint32_t JTI_BLOCK_SIZE = 0x100000;  // blocks of new caches
// The largest block a cache file may declare: the cache holds one block in memory.
constexpr uint32_t JTI_MAX_BLOCK_SIZE = 64u << 20;
// The name of a cache that lives in memory only.
inline constexpr const char *JTI_CACHE_MEMORY = "memory";

// What opens a cache (filled from a device name or a project file).
struct fcache_open_args {
    const char *raw_file;    // the source: a device name, or a project's raw_file value
    const char *dev_name;    // the device's name as its caller gave it
    const char *cache_file;  // "memory", "" for the default name, or a path
    const char *proj_path;   // the project's name; null when a device query opens the cache
    const char *proj_query;  // the project name's query, "" when none
    uint32_t flags;          // the device's open flags
    int64_t read_max;        // bytes reads may cache, 0 no limit
    uint8_t read_cache;      // reads copy what they read into the cache
    user_stop_hook *stop;    // handed to the source's open; may be null
    pl_error *errp;          // receives every failure while the cache is open
};

// A type of cache: the table the JTI driver calls. Results as the libfcache_* functions.
struct jti_cache_type {
    const char *name;
    void *(*open)(const fcache_open_args *args);
    int (*close)(void *cache);
    int64_t (*size)(void *cache);         // the source's size
    int32_t (*sector_size)(void *cache);  // the cache's sector size
    int64_t (*pread)(void *cache, void *buf, size_t len, int64_t offset);
    int64_t (*pwrite)(void *cache, const void *buf, size_t len, int64_t offset);
    int (*fsync)(void *cache);
};

// The "cache_wfile" type.
const jti_cache_type *libfcache_get_type();

// Opens the source read-only and the cache over it (creating the cache file, and for a device
// query the project beside it, when the open flags ask for writing). Null with the reason in
// args->errp: the source's own failure, -2, -3, -11 or -147 for a cache file that does not
// fit the source or the layout, -8 for memory.
libfcache *libfcache_open(const fcache_open_args *args);
// Closes the source and the cache file and frees the cache. 0, or -1 when the cache file's
// close failed.
int libfcache_close(libfcache *cache);
int64_t libfcache_size(const libfcache *cache);
int32_t libfcache_sector_size(const libfcache *cache);
// Any range within the source's bytes, on the sector grid or not; else -2. Bytes read, or -1.
int64_t libfcache_pread(libfcache *cache, void *buf, size_t len, int64_t offset);
// The same range rule; the first write into a block copies the block from the source, so a
// piece of a sector keeps the source's bytes around it. Bytes written, or -1 (-152 when the
// cache cannot grow or be written, -149 for a read-only cache).
int64_t libfcache_pwrite(libfcache *cache, const void *buf, size_t len, int64_t offset);
// Flushes the cache file: 0, or -1. A cache without a file gives 0.
int libfcache_fsync(libfcache *cache);
