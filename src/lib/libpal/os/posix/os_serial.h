// Serial ports: opening with a line speed in raw 8N1 mode, reads bounded by a time-out, writes
// that finish the whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the port read-write without making it the controlling terminal, in blocking mode, and
// applies raw mode, 8 data bits, no parity, 1 stop bit and the speed for input and output.
// Speeds: 38400, 19200, 9600, 4800, 2400, 1200, 300; any other logs "BaudRate=%d invaild".
// The descriptor, or 0 on failure (logged; 0 is never a port, start-up keeps it open).
int os_serial_open(const char *path, int baud_rate);
// Waits up to timeout_ms for the first byte, then goes on reading only while more bytes
// arrive within what is left of the time-out, and returns once len bytes came, the time-out
// ended, or the port reached its end. The bytes read; 0 when nothing came in time (or at the
// end of data); -1 when the wait failed or the read failed before any byte (errno set). Any
// descriptor value can be waited on.
int64_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms);
// Writes all len bytes: interrupted writes are repeated at once, a port that would block is
// tried again after one second. len, or -1 on any other failure.
int64_t os_serial_write(int fd, const void *data, size_t len);
int os_serial_close(int fd);  // close's result
