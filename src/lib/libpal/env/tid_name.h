// Readable thread names for log lines and structured records, and the system's thread ids.
//
// Each thread registers a name; its display name is "<name>_<4 hex digits>_<thread id>", or
// the bare thread id when it registered none. The process-wide table is created by
// os_thread_name_init during start-up (or by the first set or get) and closed for good by
// os_thread_name_exit at shutdown, when no other thread uses it any more.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates the table once. 0 when it is ready; -1 when its creation failed (not retried) or
// the table was closed.
int os_thread_name_init();
// Registers name for the calling thread, replacing an earlier one. The stored text is the
// name with "_" and four hexadecimal digits from the clock appended, at most 63 characters
// (a longer text is logged and stored empty). 0, or -1 when there is no table (creation
// failed, or closed) or name is null.
int os_thread_name_set(const char *name);
// The calling thread's display name into buffer (bounded); returns buffer.
char *os_thread_name_get(char *buffer, size_t size);
// Removes the calling thread's entry; 0.
int os_thread_name_del();
// Frees the table and its mutex. Idempotent: after it, gets give the bare id, sets and
// deletes do nothing, and nothing creates the table again.
void os_thread_name_exit();

// The calling thread's system thread id (gettid) and the process id.
uint32_t os_gettid();
uint32_t os_getpid();
