// The "vdi" block driver: VDI disk images, read-only.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_VDI, name "vdi"), filled in slot order.
const bd_drv *bdrv_vdi_init();
// Nothing to release.
void bdrv_vdi_exit();
