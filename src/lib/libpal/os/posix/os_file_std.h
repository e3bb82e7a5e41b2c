// The standard-stream drivers "stdin", "stdout" and "stderr" over descriptors 0, 1 and 2.
#pragma once

#include <cstddef>
#include <cstdint>

// Handles: stdin 1, stdout 2, stderr 3 (descriptor + 1).
//
// The streams cannot seek, so each driver counts the bytes it moved. A positioned read at a
// later offset reads and drops the bytes up to it; one behind the count fails with ESPIPE
// (logged). A positioned write must come at the count (or give offset -1); any other offset
// fails with ESPIPE. Reads fill the buffer unless the stream ends first; writes write all.
int64_t os_std_file_read(uintptr_t h, void *buf, size_t len);
int64_t os_std_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset);
int64_t os_std_file_write(uintptr_t h, const void *buf, size_t len);
int64_t os_std_file_pwrite(uintptr_t h, const void *buf, size_t len, int64_t offset);
// Bytes moved so far through the driver of handle h (1, 2 or 3).
int64_t os_std_file_position(uintptr_t h);
