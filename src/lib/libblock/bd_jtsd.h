// The "jtsd" block driver: a file on the remote file server ("jtp://" and "jtps://" names) as a
// block device, one connection per device; packed blocks, digests, byte counts, fills and
// chained reads and writes pass to the server.
#pragma once

#include "libblock/block_drv.h"

// Starts the remote client library and gives the driver's one static record (type
// BD_DRV_JTSD, name "jtsd").
const bd_drv *bdrv_jtsd_init();
// Tears the remote client library down; called by the block layer's exit, while no remote
// device is open.
void bdrv_jtsd_exit();
