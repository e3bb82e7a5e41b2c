// The "file" block driver: plain paths, block devices and the platform's built-in devices.
#pragma once

#include "libblock/block_drv.h"
#include "libpal/tframe/file_read_cache.h"

// The driver's one static record (type BD_DRV_FILE, name "file"), filled in slot order.
const bd_drv *bdrv_file_init();
// Nothing to release.
void bdrv_file_exit();
// Handles of a file device's own for the pool workers of its hashing and counting jobs: the
// local regular file opened once more per handle (os_file_reopen_read), read within the
// device's window. The device must be open on this driver and without a cipher (the cipher
// serves one thread); a device over anything but a local regular file opens no handle.
extern const file_reader_ops k_bd_file_readers;
