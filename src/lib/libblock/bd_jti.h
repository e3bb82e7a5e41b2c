// The "jti" block driver: a write-cache overlay over any device, opened through a "wcache"
// query item or a ".jti" project file; the layer asks it before every other driver.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_JTI, name "jti"); also makes the cache types
// ready.
const bd_drv *bdrv_jti_init();
// Nothing to release.
void bdrv_jti_exit();
// 0 when the driver takes the name: its query has a "wcache" item, or it is a local path ending
// in ".jti" (case ignored); else -1.
int bdrv_jti_probe(const char *name, uint32_t flags, void *user);
// 1 when name is a local path ending in ".jti", case ignored; else 0.
int bdrv_jti_is_proj(const char *name);
