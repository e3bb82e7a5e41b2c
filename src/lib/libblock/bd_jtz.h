// The "jtz" block driver: JTZ images behind the block-device layer.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_JTZ, name "jtz"), filled in slot order.
const bd_drv *bdrv_jtz_init();
// Nothing to release.
void bdrv_jtz_exit();
