// The digest-mode bit set shared by the command line, the block devices and the hashing job.
#pragma once

#include <cstdint>

// hash_mode bits; a leading p means one digest per block. A value above 0xfff is invalid.
enum : uint32_t {
    HASH_MODE_MD5 = 0x1,
    HASH_MODE_SHA1 = 0x2,
    HASH_MODE_PMD5 = 0x4,
    HASH_MODE_PSHA1 = 0x8,
    HASH_MODE_SHA256 = 0x10,
    HASH_MODE_PSHA256 = 0x20,
    HASH_MODE_SHA512 = 0x40,
    HASH_MODE_PSHA512 = 0x80,
    HASH_MODE_SM3 = 0x100,
    HASH_MODE_PSM3 = 0x200,
    HASH_MODE_XXH3 = 0x400,
    HASH_MODE_PXXH3 = 0x800,
    HASH_MODE_ALL = 0xfff,
};

// Names separated by ","; unknown fields are ignored. -1 when no field names a mode.
int32_t file_hash_mode_parse(const char *text);
// Names of the set bits in the fixed mode order joined by "|" (one static buffer: not
// reentrant); "" for an empty set.
const char *file_hash_mode_str(uint32_t mode);
