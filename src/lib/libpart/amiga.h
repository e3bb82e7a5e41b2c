// Amiga rigid disk blocks.
#pragma once

#include "libpart/libpart.h"

// Finds the rigid disk block ("RDSK", checksum) in sectors 0 to 14 and follows its chain of
// "PART" blocks, each giving a partition from its geometry (kind LIBPART_AMIGA). The chain
// ends at its end mark, at a block that fails its magic or checksum or lies outside the
// device, at a block already visited, and after AMIGA_MAX_PART_BLOCKS blocks. 0 or -2
// (libpart.h).
int amiga_get_parts(const libpart_src *src, libpart_list *list);

constexpr int AMIGA_MAX_PART_BLOCKS = 1024;
