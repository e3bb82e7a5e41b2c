// Platform start-up and shutdown, and the facts about the build and the host that it records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_target.h"

// Prepares the platform once per process (main thread, before any other thread): log level
// from JT_LOG_LEVEL, process limits, random seeds, signal handling, SIGPIPE and SIGXFSZ
// ignored, memory facts, standard handles, virtual files, then the system information in
// g_app.sys, whose started word is set last. Logs "==>" on every call; a repeated call does
// nothing else.
// Always 0: a failing step is logged and start-up goes on.
int pl_init();
// Undoes pl_init once (main thread, after the last other thread); without a pl_init it does
// nothing. The logger is shut down for good. 0.
int pl_exit();
// The process steps inside pl_init and pl_exit. 0.
int os_init();
int os_exit();

// The machine id: the first MAC address of the host as a number, 0 when it has none.
uint64_t os_get_host_mac_id();
// The machine id as the structured records publish it (g_app.sys.sid): os_get_host_mac_id,
// read on the first call (from any thread) and kept. Start-up does not read it: walking the
// network interfaces is work a run that sends no records has no use for.
uint64_t pl_host_id();
// The system's host name (node name), cut to fit buf with its terminator; an empty name or
// "(none)" gives "none". Returns buf.
char *os_get_host_name(char *buf, size_t size);
// Seconds since the epoch at boot: realtime now minus the uptime; 0 when the uptime cannot
// be read.
int64_t os_get_boot_time();

// pl_exit, then exit(status) with the exit handlers.
[[noreturn]] void pl_exit_process(int status);
// Ends the process at once: no exit handlers, no flushing.
[[noreturn]] void os_exit_now(int status);

// The rules above over given system answers, for checks without the live system.
namespace pl_init_detail {
char *host_name_from(const char *node, char *buf, size_t size);
int64_t boot_time_from(bool uptime_ok, int64_t now, int64_t uptime);
}  // namespace pl_init_detail
