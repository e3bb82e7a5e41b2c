// The "kmem" block driver: a memory disk that has a size and holds no data ("dev://kmem_disk").
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_KMEM, name "kmem"), filled in slot order.
const bd_drv *bdrv_kmem_init();
// Nothing to release.
void bdrv_kmem_exit();
