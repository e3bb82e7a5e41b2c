// Crash reporting and signal handling.
//
// One handler, app_sig_handler, serves SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT and SIGUSR1. Each signal is first offered to the program's signal callback
// (read through os_panic_set_app_reader); what the program does not take is handled here (a
// crash signal is reported even when the callback takes it, since returning would fault
// again):
// - a crash signal (SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV) writes a short crash report and
//   ends the process with status 254, or, with core dumps enabled, lets the system end it
//   with a core file;
// - SIGINT, SIGQUIT and SIGTERM are ignored until start-up has completed
//   (as the program's record tells), afterwards they end the process with status 253;
// - anything else is logged as unprocessed.
// The handler uses async-signal-safe calls only and takes the logger's lock with a bounded
// wait, so a crash inside the allocator or while another thread holds the logger's lock
// still ends the process. It runs on an alternate signal stack, so a stack overflow is
// reported too.
#pragma once

// Status of a process ended by a crash report, and by SIGINT, SIGQUIT or SIGTERM.
inline constexpr int OS_PANIC_EXIT_CRASH = 254;
inline constexpr int OS_PANIC_EXIT_SIGNAL = 253;

// Installs app_sig_handler for the nine signals (sigaction, on the alternate stack, system
// calls restarted) and gives the calling thread an alternate signal stack when it has none.
// Called by platform start-up on the main thread; 0, or -1 when a signal could not be set
// (logged; the others are still installed).
int os_panic_init();
// After platform shutdown: the handler no longer calls the program's callback nor the
// logger's context, whose state may be gone; a crash still ends with its status and a line
// on the standard error descriptor. 0.
int os_panic_exit();
// Gives the calling thread an alternate signal stack of its own (freed when the thread ends)
// unless it already has one, so that a stack overflow in that thread is reported. 0 or -1.
int os_panic_thread_init();

// The handler itself (installed by os_panic_init).
void app_sig_handler(int signo);

// What the handler reads of the program's record: its signal callback (null: none), whether
// its start-up has completed, and its version text for the crash report.
struct os_panic_app_view {
    int (*sig_proc)(int signo);
    bool started;
    const char *version;
};
// Sets the function that fills that view (null removes it); platform start-up sets the
// application frame's. Without one the handler knows no callback, counts start-up as not
// completed and reports the version "(null)". The function runs inside the signal handler:
// async-signal-safe calls only.
void os_panic_set_app_reader(void (*fn)(os_panic_app_view *view));

// A function called during a crash report, after the report's lines, when set (null
// removes it). It runs inside the signal handler: it must use async-signal-safe calls only.
void os_panic_set_crash_callback(void (*fn)());

// Enables core files: unlimited RLIMIT_CORE, the dump directory kept, and the pattern
// "<directory>/%e-%p-%t-%c.core" written to /proc/sys/kernel/core_pattern. The directory
// must be an absolute path to an existing directory whose name holds no '|', '%' or white
// space (the kernel would read those as a pipe, a placeholder or a separator); another one
// is refused with -1 (logged) and nothing changes. 0, or -1 when the limit cannot be raised.
// A failed write of the pattern is logged and does not fail the call.
int os_panic_init_core_dump(const char *directory);
// For the super-user only, with a non-empty directory: os_panic_init_core_dump, then keeps
// the 10 newest "*.core" files there. -1 without super-user rights, 0 for an empty
// directory. second is logged only.
int os_painc_set_dump_dir(const char *directory, const char *second);

// 1 for SIGINT, SIGQUIT and SIGTERM, else 0.
int os_signo_is_exit(int signo);

// The call-stack text of crash reports and stack lines; this build walks no stack.
const char *os_backtrace_str();

// os_panic_init_core_dump and os_painc_set_dump_dir writing their pattern to pattern_file, so that
// checks need not change the system's setting.
namespace os_crash_detail {
int core_dump_setup(const char *directory, const char *pattern_file);
int set_dump_dir(const char *directory, const char *second, const char *pattern_file);
}  // namespace os_crash_detail
