// The "aff4" block driver: AFF4 images, read-only, through an outside AFF4 library that is
// loaded at the first open of a ".aff4" name.
#pragma once

#include "libblock/block_drv.h"

// The library's file name, looked up on the system's library search path.
inline constexpr const char *AFF4_LIB_NAME = "libaff4.dll";

// The driver's one static record (type BD_DRV_AFF4, name "aff4"), filled in slot order.
const bd_drv *bdrv_aff4_init();
// Nothing to release: a loaded library stays loaded for the life of the process.
void bdrv_aff4_exit();
