// The memory disks: the "mem" block driver (a sparse disk in memory, "dev://umem_disk") and
// the size rule it shares with the "kmem" driver (bd_kmem.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_MEM, name "mem"), filled in slot order.
const bd_drv *bdrv_mem_init();
// Nothing to release.
void bdrv_mem_exit();

// ---- Shared by both memory disks ------------------------------------------------------------

// Where the memory disks learn the available memory in bytes (0: unknown).
using bd_mem_avail_fn = uint64_t (*)();
// Replaces the source (null: the system's figure, os_mem_get_avail, again). Meant for tests;
// the source is read once per open, from any thread.
void bd_mem_set_avail_fn(bd_mem_avail_fn fn);
uint64_t bd_mem_avail();

// True when path is a "dev" URL whose host part is exactly host ("umem_disk", "kmem_disk").
bool bd_mem_is_dev_host(const char *path, const char *host);

// The value of the query key "size" of a memory-disk name, parsed with the size suffixes:
// 0 when the name has no query, the key is absent or empty, the text does not parse, or the
// value does not fit a signed 64-bit number. A value of 1 to 99 asks for that share of the
// available memory in percent (bd_mem_is_percent), a larger one for bytes.
int64_t bd_mem_size_value(const char *path);
constexpr bool bd_mem_is_percent(int64_t value) {
    return value >= 1 && value <= 99;
}
// percent % of avail bytes, rounded down; never overflows.
int64_t bd_mem_percent(int64_t percent, uint64_t avail);
