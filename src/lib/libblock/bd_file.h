// The "file" block driver: plain paths, block devices and the platform's built-in devices.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_FILE, name "file"), filled in slot order.
const bd_drv *bdrv_file_init();
// Nothing to release.
void bdrv_file_exit();
