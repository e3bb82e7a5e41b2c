// DOS partition tables: the MBR with its chain of extended partitions, and the GPT behind a
// protective MBR.
#pragma once

#include <cstdint>

#include "libpart/libpart.h"

// Reads the MBR at sector 0: its primary partitions in slot order, then the logical ones of
// each extended partition in chain order, each named by its type (kind LIBPART_MBR); or, when
// a slot has the protective type 0xEE, the used entries of the GPT (kind LIBPART_GPT, named
// by their UTF-8 partition names). A GPT with logical sectors 2 to 64 times the device's is
// found too, and its entries come out in device sectors. 0 or -2 (see libpart.h).
int dos_get_parts(const libpart_src *src, libpart_list *list);

// The name of an MBR partition type; "unknown type or empty" for a code without one.
const char *dos_type_name(uint8_t type);
