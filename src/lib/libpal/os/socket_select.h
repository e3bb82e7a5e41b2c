// Readiness wait on one socket, built on poll so that any descriptor value can be waited on.
#pragma once

struct os_socket_tag;
using os_socket = os_socket_tag *;

// bits: 1 readable, 2 writable. ms > 0 limits the wait, 0 polls, < 0 waits without limit.
// Returns the ready bits among those asked (> 0); 0 on time-out or interruption; -1 on
// failure with errno set: a pending socket error (ECONNREFUSED for a refused connect), an
// invalid descriptor (EBADF), or a failed poll.
int os_socket_wait_impl(os_socket s, int bits, int ms);
