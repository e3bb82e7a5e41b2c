// The "curl" block driver: a file on an HTTP, HTTPS, FTP, FTPS, SCP or SFTP server read as a
// read-only block device through libcurl.
#pragma once

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_CURL, name "curl"), filled in slot order.
const bd_drv *bdrv_curl_init();
// Releases libcurl's global state when an open initialised it; a later open initialises it
// again. Called by the block layer's exit, while no curl device is open.
void bdrv_curl_exit();
