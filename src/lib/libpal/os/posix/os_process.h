// Child processes with captured output, exit statuses, daemons, resource limits, other
// processes through /proc, and dropping and restoring privileges.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/array.h"

struct os_popen_priv;

// A running command (made by os_popen and its relatives, freed by os_pclose). The fields up
// to exit_code are the public record; priv belongs to the implementation.
struct os_popen {
    char *command;     // owned copy of the command text
    int32_t pid;       // the child
    int32_t fd;        // mode "r": read end of the child's stdout; mode "w": write end of its stdin
    int32_t fd_err;    // read end of the child's stderr
    int32_t finished;  // 1 once the child's status was collected
    int32_t exit_code;  // valid when finished
    // Output read ahead from one pipe while the caller waited on the other.
    os_popen_priv *priv;
};

// Runs command through "/bin/sh -c" (argument 0 "sh"). mode is exactly "r" (read the
// child's stdout) or "w" (write its stdin); anything else sets errno = EINVAL and gives null.
// The child inherits no descriptor beyond 0 to 2. Null when pipes or fork fail.
struct os_popen *os_popen(const char *command, const char *mode);
// The same without a shell: the command line is split into arguments (quotes and
// backslashes as str_cmdline_to_argv reads them) and the first is found through PATH.
// An empty command line gives null with errno = EINVAL.
struct os_popen *os_popen_argv(const char *command, const char *mode);
// Runs argv[0], an absolute path, with exactly the arguments argv and the environment envp
// (both null-terminated); no PATH search, no shell. errno = EINVAL for a relative program.
struct os_popen *os_popen_argv_env(const char *const argv[], const char *const envp[],
                                   const char *mode);

// Reads all bytes of fd until its end in 4096-byte reads (EINTR retried). Returns a new
// NUL-terminated text (os_free) and its length in *len (may be null), or null when nothing
// was read or memory ran out.
char *os_fd_read_all(int fd, size_t *len);
// The child's stdout (mode "r") to its end, or its stderr (any mode) to its end, as a new
// text (os_free); null when nothing was read. Reading stdout also drains stderr into the
// record so the child never blocks on a full error pipe.
char *os_popen_read_all(struct os_popen *p);
char *os_popen_read_err_all(struct os_popen *p);
// Closes both pipes, waits until the child has ended (so none is left as a zombie), frees
// the record. A null record is ignored. Returns 0.
int os_pclose(struct os_popen *p);
// One non-blocking look at the child: 0 while it runs, -1 when waitpid fails (logged at
// debug level), else its exit code (os_waitpid_status_2_eno), kept in the record.
int os_perrno_get(struct os_popen *p);
// The exit code, polling every millisecond for at most timeout_ms; -1 on time-out (logged).
int os_perrno_wait(struct os_popen *p, uint32_t timeout_ms);

// A waitpid status as an exit code: a normal exit gives the status as a signed 8-bit value
// (255 gives -1); death by a signal or a stop gives the signal number (logged at error level
// with name, which may be null); anything else gives -1.
int os_waitpid_status_2_eno(pid_t pid, int status, const char *name);

// Runs command (how 1: shell, 2: split arguments without a shell), reads its stdout and
// stderr together until both end, hands them to *out and *err (os_free; null when empty, or
// when the pointer is null they are dropped), waits for the child and returns its exit code;
// -1 when it could not be started.
int os_popen_run(const char *command, int how, char **out, char **err);
int os_popen_sh(const char *command, int ignored, char **out, char **err);
int os_popen_exec(const char *command, int ignored, char **out, char **err);

// Runs command through "/bin/sh -c" and waits for it, with the signal handling of system();
// the shell gets no descriptor beyond 0 to 2. The waitpid status, or -1 (logged with the
// errno text). A null command tells whether the shell is there (1) or not (0).
int os_system1(const char *command);
// os_system1, with a non-negative status turned into an exit code.
int os_system(const char *command);

// Detaches the process as a daemon: two forks (the parents exit with 0), a new session,
// SIGHUP ignored, file-creation mask 0, descriptors 0 to 2 on /dev/null. 0 in the daemon,
// -1 when a fork fails.
int os_daemonize();
// Raises the soft and hard limit of resource to unlimited, or else the soft one to the hard
// one. 0, or -1 (logged).
int os_ulimit(int resource);
// Raises the open-files and lock limits; the file-creation mask and the file-size limit are
// left as the caller set them.
int os_ulimit_init();

uint32_t os_getpid2();
// 1 when /proc/<pid>/ is a directory, else 0.
int os_pid_exists(uint32_t pid);
// The target of /proc/<pid>/exe into out (4096 bytes). 0 or -1.
int os_pid_exe(uint32_t pid, char *out);
// The arguments of pid joined by one blank; an argument holding a blank, tab, ' or " is put
// in double quotes with each " and \ inside preceded by \. 0, or -1 when it cannot be read
// or does not fit in size bytes (out then empty).
int os_pid_cmdline(uint32_t pid, char *out, size_t size);
// Pids of every process running the same file as program (found as os_which does), in a new
// array (array_u32_free). Null when the program is not found or memory ran out.
array_u32 *os_pids_of_exe(const char *program);
// 1 when SIGKILL was sent to pid, else 0.
int os_process_kill(uint32_t pid);
// os_system1 of "halt" (0), "poweroff" (1) or "reboot" (2): 1 when it returned 0, else 0.
int os_power(int what);

// Makes the real user and group ids the effective ones. Temporary drops save the old
// effective ids and supplementary groups for os_privilege_restore. Any failed step ends the
// process (abort) rather than run with the wrong identity. Process-wide, not guarded.
void os_privilege_drop(int permanent);
void os_privilege_restore();

// on 0: marks the process as holding a key or a login (PR_SET_DUMPABLE 0): no core dump, no
// attaching by another process of the same user, and its /proc files (memory, environment)
// readable by root only. Callers never turn it back on while the secret is in memory.
// Process-wide. 0, or -1 with errno.
int os_set_dumpable(int on);

// Forks a child that only writes "execl failed: <errno text>" to stderr and exits with 1;
// the parent reaps it. 0 in the parent, -1 when fork fails. The arguments are not used.
int os_fork_child(const char *ignored1, const char *ignored2);
