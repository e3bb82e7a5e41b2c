// The application frame: the program's descriptor g_app and its start and end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_crash.h"

// The program's signal callback: 0 when it handled the signal. It runs inside the signal
// handler: async-signal-safe calls only (record the request, let a thread act on it).
using app_sig_proc = int (*)(int signo);

// What platform start-up records about the host and this build (pl_init); the names in
// comments are those the structured records publish.
struct app_sys_info {
    const char *os_name;     // "linux"
    const char *arch_name;   // the build's processor, e.g. "x86_64"
    uint64_t sid;            // sid: the machine id, first MAC address as a number, or 0;
                             // filled and read through pl_host_id
    int64_t bid;             // bid: boot time, seconds since the epoch
    uint64_t start_mono_ms;  // start on the monotonic clock
    char hostname[128];      // hostname
    int64_t stime;           // stime: start, realtime seconds
    uint8_t os_id;           // os_id: 2
    uint8_t arch_id;         // arch_id: the build's processor
    // Set to 1 as the very last step of pl_init; never cleared. Until it is set, SIGINT,
    // SIGQUIT and SIGTERM that the program does not take are ignored.
    std::atomic<uint32_t> started;
};

// Start-up switches and values of programs with an option hook. Every text here is owned
// (os_malloc) and freed by app_opt_exit, which then clears the area.
struct app_switches {
    os_opt_kv *opt_kv;  // key settings applied and freed by app_opt_set (not owned)
    char *conf_path;    // configuration file path
    char *log_level;    // level name
    char *log_file;     // log file path: turns the file sink on
    char *log_net;      // network log target: turns the structured UDP sink on
    char *shell_cmd;    // shell-connect command and its two arguments
    char *shell_arg1;
    char *shell_arg2;
    char *shell_loop;     // shell loop argument
    char *core_dump_dir;  // relative: against the executable's directory
    uint8_t daemon;
    uint8_t no_baner;
    uint8_t conf_dump;
    uint8_t check_root;
    uint8_t baner_cmdline;  // the banner and the command line also go to the log
    uint8_t chdir_exe;      // change into the executable's directory
};

// The program's descriptor, filled by the program before app_opt_init.
struct app_info {
    const char *app_name;
    const char *app_ver;
    const char *app_ver_date;
    const char *app_desc;
    const char *app_notice;      // maker's notice line printed under the banner
    const char *app_build_arch;  // the two build texts of the banner
    const char *app_build_os;
    uint32_t ver_id;  // packed version, 0x01070700 for "1.7.7.0"
    std::atomic<app_sig_proc> sig_proc;
    char cmdline[4096];  // the masked command line, kept by app_opt_init

    int (*opt_proc)(int argc, char **argv);  // its presence enables app_opt_set
    int (*init_proc)();
    int (*conf_proc)(const char *path);
    int (*start_proc)();
    int (*check_proc)();  // negative: the program ends with status 1
    void (*exit_proc)();  // called once by app_opt_exit
    const char *(*conf_dump_proc)();
    int (*shell_stdio_loop)(const char *arg);
    int (*shell_connet_cmd)(const char *cmd, const char *arg1, const char *arg2);

    const char *app_conf_file;  // default configuration file name
    app_switches opt;
    app_sys_info sys;
};

extern app_info g_app;

// Reads the signal callback, the started-up word and the version out of g_app for the signal
// handler (os_panic_set_app_reader; platform start-up registers it). Async-signal-safe.
void app_panic_view(os_panic_app_view *view);

// The second stage for programs with an option hook (called by app_opt_init): the identity
// must be set (else a fatal stop); the logger gets level "info" and the line format
// "time|tid|func" (JT_LOG_LEVEL overrides the level); the configuration path defaults to the
// executable's directory joined with app_conf_file ("Load default %s" and the bare name
// when that file is missing); the log switches, the configuration hook, the key settings and
// the banner follow; then one start-up form: configuration dump, shell loop or shell command
// (each ends the process with 0), or the start and check hooks (a negative check ends it
// with 1), the super-user warning, the core-dump directory and daemon mode. 0.
int app_opt_set();
// Starts a program: logs "==>", keeps sig_proc, starts the platform (pl_init), names the
// calling thread "main", sets the environment variables "proc_start_time" (local time
// "YYYYMMDDhhmmss") and "pid", calls the init hook and keeps the masked command line. With an
// option hook: calls it with argc and argv, then app_opt_set. Call first thing in main. 0.
int app_opt_init(int argc, char **argv, app_sig_proc sig_proc);
// Ends a program: calls the exit hook once, frees the owned texts and clears the switch
// area, removes the main thread's name and shuts the platform down (pl_exit). 0.
int app_opt_exit();
// The banner "<name>-<build arch>-<build os> v<version> (<date>) - <description>" (a static
// text, returned). In daemon mode or with baner_cmdline it is logged (with the latter also
// the command line); unless no_baner is set it and the notice line go to the standard error
// stream, in daemon mode followed by a prompt line.
const char *app_baner();
