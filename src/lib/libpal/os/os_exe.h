// Where the running program lives, its command line for the log, and its environment.
//
// The environment is changed only during start-up (application frame, client configuration)
// while other threads may read it; the system library does not lock it.
#pragma once

#include <cstddef>
#include <cstdint>

// The full path of the running program: 0, or -1 (logged at verbose level) when it cannot be
// found or does not fit in size bytes.
int os_exe_get_name(char *buf, size_t size);
// The directory of the running program with its trailing "/": 0 or -1.
int os_exe_get_dir(char *buf, size_t size);
// Into buf (4096 bytes): <exe dir>conf/<name> when that conf directory exists, else
// <exe dir><name>; "" when the executable's directory is unknown or the path does not fit.
// Returns buf.
char *os_exe_get_conf_path(char *buf, const char *name);
// The arguments as one command-line text for the log, with secrets masked
// (str_mask_secrets): each argument followed by a blank, one that holds a blank in double
// quotes. Cut at 4095 characters, then copied bounded into buf (size bytes). Returns buf.
char *os_exe_get_cmdline(int argc, char *const argv[], char *buf, size_t size);

// The name step of os_exe_get_name over the given link and command-line file: the link's
// target, else the first item of the command-line file resolved against the working
// directory. For tests; callers use os_exe_get_name.
int os_exe_name_from(const char *link, const char *cmdline_file, char *buf, size_t size);

// The value text, or null when unset.
const char *os_getenv(const char *name);
// The value through str_atoi; 0 when unset or not a number.
int32_t os_getenv_int(const char *name);
// The value through the size parser (a number with size suffixes, "64k"); 0 when unset,
// unparsable or above INT32_MAX (logged).
int32_t os_getenv_size(const char *name);
// setenv: 0 or -1.
int os_setenv(const char *name, const char *value, int overwrite);
// Formats the value (at most 255 characters) and sets it, overwriting: 0, or -1 when it does
// not fit (logged; the variable is left as it was) or setenv fails.
int os_setenv_fmt(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Removes the variable: 0 or -1.
int os_unsetenv(const char *name);
