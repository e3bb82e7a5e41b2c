// The "curl" block driver: a file on an HTTP, HTTPS, FTP, FTPS, SCP or SFTP server read as a
// read-only block device through libcurl.
#pragma once

#include <cstdint>
#include <string_view>

#include "libblock/block_drv.h"

// The driver's one static record (type BD_DRV_CURL, name "curl"), filled in slot order.
const bd_drv *bdrv_curl_init();
// Releases libcurl's global state when an open initialised it; a later open initialises it
// again. Called by the block layer's exit, while no curl device is open.
void bdrv_curl_exit();

// The parsers of an answer's head that decide where a read's bytes start and whether the file
// is still the one measured at open: the status of a status line "HTTP/<version> <3 digits>[
// <reason>]", or -1; a Content-Range value "bytes <first>-<last>/<length or *>": true with
// its first and last byte and its length (-1 for '*'), false for any other form (also first >
// last, or a last byte at or past a given length), the outputs then untouched.
int bd_curl_http_status(std::string_view line);
bool bd_curl_content_range(std::string_view value, int64_t *first, int64_t *last, int64_t *length);
