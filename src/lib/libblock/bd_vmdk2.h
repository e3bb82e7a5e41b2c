// The "vmdk2" block driver: stream-optimised VMDK images, written in order, through a
// built-in function table of the comm-plugin adapter.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_VMDK2, name "vmdk2"); its user data is the
// built-in comm_plugin table (plug_comm.h) over the VMDK writer.
const bd_drv *bdrv_vmdk2_init();
// Nothing to release.
void bdrv_vmdk2_exit();
