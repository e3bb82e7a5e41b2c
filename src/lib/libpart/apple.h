// Apple partition maps.
#pragma once

#include "libpart/libpart.h"

// Reads the map that follows the driver descriptor ("ER") at byte 0: every "PM" entry up to
// the first entry's map count, in map order, with its partition name (kind LIBPART_APPLE).
// The descriptor's block size must be a power of two of at least 512. 0 or -2 (libpart.h).
int apple_get_parts(const libpart_src *src, libpart_list *list);
