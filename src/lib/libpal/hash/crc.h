// Table-driven CRCs: CRC-8/SMBUS, CRC-16/UMTS in a byte-swapped register, IEEE CRC-32, CRC-32C,
// CRC-64/REDIS.
#pragma once

#include <cstddef>
#include <cstdint>

// Each continues from the value passed in (0 to start). Null data logs the failed check and
// gives 0; a length that would run past the end of the address space counts as 0.

// Polynomial 0x07, not reflected, no final inversion. "123456789" from 0 gives 0xf4.
uint8_t hash_crc8(const void *data, size_t len, uint8_t start);
// Polynomial 0x8005, not reflected, kept with its two bytes exchanged: the result is the
// standard CRC-16/UMTS value byte-swapped. "123456789" from 0 gives 0xe8fe.
uint16_t hash_crc16(const void *data, size_t len, uint16_t start);
// IEEE CRC-32; previous is the result of the preceding call (0 to start), so chained calls
// continue one CRC. "123456789" gives 0xcbf43926.
uint32_t hash_crc32(const void *data, size_t len, uint32_t previous);
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), chained like hash_crc32. "123456789"
// gives 0xe3069283.
uint32_t hash_crc32c(const void *data, size_t len, uint32_t previous);
// Reflected polynomial 0x95AC9329AC4BC9B5, no inversions. "123456789" gives 0xe9c6d914c4b8d9ca.
uint64_t hash_crc64(const void *data, size_t len, uint64_t start);

// The CRC-32 from 0 as "%x" in one static buffer: not reentrant, overwritten by the next call.
const char *hash_crc32_str(const void *data, size_t len);
// CRC-32 of a whole file read through the platform file layer into out (0 at the start):
// 0, or -1 when the file does not open or a read fails.
int hash_crc32_file(const char *path, uint32_t *out);
