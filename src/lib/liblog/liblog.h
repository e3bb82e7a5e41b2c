// The logger: the one logging call of every library, its levels, line formats, outputs and hooks.
//
// A context (log2_ctx) filters calls by level, builds one text line from the prefix pieces of
// its line-format flags and the message, hands a structured record of the call to the record
// sink, and fans the line out to its outputs: the two output hooks, the console (standard
// error, coloured per level), the log file, the syslog target and the recent-lines buffer.
// A null context means the global one, made on first use. Any thread may log; one mutex per
// context keeps lines whole.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct log2_ctx;

// Levels: the low byte of the call flags; a smaller number is more severe. Levels compare as
// signed numbers: a context at level -1 drops every line.
inline constexpr uint32_t LOG2_CRIT = 2;
inline constexpr uint32_t LOG2_ERR = 3;
inline constexpr uint32_t LOG2_WARN = 4;
inline constexpr uint32_t LOG2_NOTI = 5;
inline constexpr uint32_t LOG2_INFO = 6;
inline constexpr uint32_t LOG2_DBG = 7;
inline constexpr uint32_t LOG2_VERB = 8;

// Call flags, above the level byte.
inline constexpr uint32_t LOG2_F_ERRNO = 0x100;     // append errno's text at entry and "\n"
inline constexpr uint32_t LOG2_F_NO_EXIT = 0x200;   // a crit line does not end the process
inline constexpr uint32_t LOG2_F_BSV_NET = 0x400;   // also send the record to the UDP target
inline constexpr uint32_t LOG2_F_BSV_ONLY = 0x800;  // structured outputs only, no text line
// A notice: a line that tells what happened without being an error (a padded sector, a log
// target that cannot be reached), at a level a run shows by default. The console drops it
// while notices are off (log2_set_notices); the other outputs keep it.
inline constexpr uint32_t LOG2_F_NOTICE = 0x1000;

// Line-format flags of a context; the pieces come in the order time (or time_ms), tid,
// tid_name, file, func.
inline constexpr uint32_t LOG2_FMT_TID = 0x01;        // "[%u] " kernel thread id
inline constexpr uint32_t LOG2_FMT_TIME = 0x02;       // "HH:MM:SS "
inline constexpr uint32_t LOG2_FMT_FUNC = 0x04;       // "%s(): " when the call names a function
inline constexpr uint32_t LOG2_FMT_FILE = 0x08;       // "[%s:%d] " source file and line
inline constexpr uint32_t LOG2_FMT_FILE_BASE = 0x10;  // the file after its last '/' or '\'
inline constexpr uint32_t LOG2_FMT_COLOUR = 0x20;     // console lines coloured per level
inline constexpr uint32_t LOG2_FMT_TIME_MS = 0x40;    // "HH:MM:SS.mmm " when TIME is clear
inline constexpr uint32_t LOG2_FMT_TID_NAME = 0x80;   // "[%s] " the thread's display name
inline constexpr uint32_t LOG2_FMT_DEFAULT = 0x27;

// Control codes of log2_ioctl. value carries an integer (cast to a pointer), a text, a
// function or, for LOG2_IOC_GET_LEVEL, a pointer to a 32-bit integer.
inline constexpr int LOG2_IOC_LEVEL = 1;              // integer level
inline constexpr int LOG2_IOC_FLAGS = 2;              // integer line-format flags
inline constexpr int LOG2_IOC_LEVEL_STR = 3;          // level name; unknown: level kept, -1
inline constexpr int LOG2_IOC_CONSOLE_LEVEL_STR = 4;  // the same for the console level
inline constexpr int LOG2_IOC_FLAGS_STR = 5;          // line-format words joined by "|"
inline constexpr int LOG2_IOC_HOOK_INFO = 6;          // output hook for levels above warn
inline constexpr int LOG2_IOC_HOOK_WARN = 7;          // output hook for warn and worse
inline constexpr int LOG2_IOC_GET_LEVEL = 8;          // stores the level; size must be 4 or more
inline constexpr int LOG2_IOC_FILE_OPEN = 20;         // file sink codes 20..24
inline constexpr int LOG2_IOC_FILE_DIR = 21;
inline constexpr int LOG2_IOC_FILE_SIZE = 22;
inline constexpr int LOG2_IOC_FILE_NUM = 23;
inline constexpr int LOG2_IOC_FILE_KEY = 24;
inline constexpr int LOG2_IOC_BSV_URL = 30;     // structured UDP sink
inline constexpr int LOG2_IOC_SYSLOG_URL = 31;  // syslog sink
inline constexpr int LOG2_IOC_CONSOLE = 40;     // 0 or 1: console switch
inline constexpr int LOG2_IOC_FILE = 42;        // 0 or 1: file switch
inline constexpr int LOG2_IOC_SYSLOG = 43;      // 0 or 1: syslog switch

// Receives every call instead of the logger when set (errno as it was at entry).
using log2_printf_hook = void (*)(uint32_t flags, const char *tag, const char *file, int line,
                                  const char *func, int eno, const char *fmt, va_list ap);
// Receives each line that passes the context level; used only when both output hooks are set.
// Called under the context mutex: a log call from inside it on the same thread is dropped.
using log2_output_hook = void (*)(uint32_t level, const char *tag, const char *line, int len);

// What log2_get_info reports. The texts point into the context's sinks ("" when a sink is
// missing) and stay valid until that sink is reconfigured or the context is closed.
struct log2_info {
    int32_t level;
    uint32_t flags;
    uint8_t console_on;
    uint8_t file_on;
    const char *file_path;
    const char *file_error;  // why the last open of the log file failed; "" when it did not
    int32_t file_max_size;
    uint8_t syslog_on;
    const char *syslog_url;
    const char *bsvlog_url;
};

// ---- Logging ----------------------------------------------------------------------------

// ctx null means the global context. Returns the message length, 0 when the line was dropped
// or handed to the replacement hook, -1 when the message could not be formatted (the line is
// still written, with a placeholder text) or the logger is shut down. errno is preserved.
// A crit call without LOG2_F_NO_EXIT or LOG2_F_BSV_ONLY ends the process with status 1
// whatever the level, hooks and state of the logger are.
int log2_printf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
// On the global context; with LOG2_F_ERRNO errno is first set to eno, so that its text is
// appended.
int log2_vprintf_eno(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                     int eno, const char *fmt, va_list ap) __attribute__((format(printf, 7, 0)));
// On the global context: the logging function handed to disk plug-ins.
int log2_plugin_printf(uint32_t flags, const char *tag, const char *file, int line,
                       const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// The same pipeline with a ready text: ignores the replacement hook, gives the record sink the
// text without the errno text. Returns 0 (-1 when shut down).
int log2_puts(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
              const char *func, const char *text);
// Hands a ready line straight to the outputs (len -1: its own length); the log file gets the
// line itself. Returns 0, -1 when shut down.
int log2_write_line(log2_ctx *ctx, uint32_t flags, const char *tag, const char *line, int len);

// Logs from the calling place with the global context.
#define PL_LOG(flags, tag, ...) \
    log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- Configuration ----------------------------------------------------------------------

// A new private context with the defaults (level 7, console on at level 7, flags 0x27, no
// file, no syslog), closed by its owner with log2_exit(ctx); null when memory runs out.
log2_ctx *log2_ctx_new();
// The context that a configuration from ini sets up: the global one while it is unconfigured
// (made lazily or not at all; it is then marked configured), a new private one afterwards.
// Null once the logger is shut down. Call on the main thread during start-up.
log2_ctx *log2_ctx_for_init();

// 0 on success, -1 on failure. Sink codes (20..24, 30, 31) go to the sink registered for them
// and give its result (-1 when none is registered). Other codes print "Invalid command
// code=%d\n" on the standard error stream and give -1.
int log2_ioctl(log2_ctx *ctx, int code, void *value, size_t size);

// Configures a context from the "log" section (or "log_<name>" when name is given) of an ini
// file (kind "ini_file", conf the path) or ini text (kind "ini_str", conf the text): keys
// "debug", "level", "flags", "syslog", "bsvlog", "file_dir", "file_mode", "file",
// "max_num_file", "key" and "file_size". Returns the context it configured (see
// log2_ctx_for_init), also when the configuration could not be read; null once the logger
// is shut down. Its own messages go to the set-up printer. JT_LOG_DBG holding a non-zero
// integer switches the set-up printer on.
log2_ctx *log2_init_imp(const char *kind, const char *conf, const char *name);
log2_ctx *log2_init_ini_file(const char *path, const char *name);
log2_ctx *log2_init_ini_str(const char *text, const char *name);

// Level and console level to one value; 0.
int log2_set_level(log2_ctx *ctx, int level);
// The same by name; an unknown name prints "error: invalid level [%s]\n" and gives -1 with
// the levels unchanged.
int log2_set_level_str(log2_ctx *ctx, const char *name);
int log2_get_level(log2_ctx *ctx);
// The level's name ("unkown(%d)" for a level outside the table).
const char *log2_get_level_str(log2_ctx *ctx);
// Opens the log file and turns the file switch on; the result of the open (-1 without a file
// sink).
int log2_set_file(log2_ctx *ctx, const char *path);
// The open log file's path ("" when none) and OS descriptor (-1 when none).
const char *log2_get_file_name(log2_ctx *ctx);
int log2_get_file_fd(log2_ctx *ctx);
// Fills out; 0.
int log2_get_info(log2_ctx *ctx, log2_info *out);
// A new text (os_malloc, the caller frees it with os_free) of the settings, one "key=value"
// line each; null when memory runs out.
char *log2_info_text(log2_ctx *ctx);
// The recent-lines buffer: the last whole lines within 1024 bytes. Read without the lock: for
// the crash report, and for callers that know no other thread logs.
const char *log2_get_last_lines(log2_ctx *ctx);
// The number of lines being written now.
int log2_get_busy(log2_ctx *ctx);
// Sets the replacement hook (null removes it); 0.
int log2_set_printf_hook(log2_ctx *ctx, log2_printf_hook fn);
// Registers the calling thread's name for the "tid_name" piece; null removes it.
int log2_set_thread_name(const char *name);

// Level for a timed operation. timed non-zero: *stamp (a monotonic start time in ms) becomes
// the elapsed ms, and the result is LOG2_ERR when failed, LOG2_WARN after 3000 ms or more,
// else level. timed zero: LOG2_ERR when failed, else default_level.
int log2_level_by_elapsed(int timed, int failed, uint64_t *stamp, int level, int default_level);

// Closes a context: its sinks, then the context. Null (or the global context) shuts the
// logger down for good: every later log call returns -1; the record sink's exit and the
// thread-name table's close run as well; a second call returns 0 at once. Returns 0.
int log2_exit(log2_ctx *ctx);

// ---- Crash path ---------------------------------------------------------------------------

// Writes text as one line from a signal handler, with async-signal-safe calls only: no
// allocation, no stdio, no time-zone look-up, no lock that is not bounded. ctx null means the
// global context, which is never made here. The context's mutex is tried for at most wait_ms
// milliseconds; with it the line passes the context's level and goes to the console (the
// standard error descriptor), the log file's descriptor and the recent-lines buffer, prefixed
// as the context's line format asks (the thread-name piece shows the bare thread id). When
// the mutex stays busy (another thread holds it, or the interrupted code of this thread does),
// when there is no context or once the logger is shut down, the line goes to the standard
// error descriptor alone. Hooks, syslog and the structured outputs are never called: none of
// them is safe inside a signal handler. Never ends the process. Returns 1 when written under
// the mutex, 0 when written without it, -1 when the level dropped it.
int log2_crash_line(log2_ctx *ctx, uint32_t level, const char *tag, const char *file, int line,
                    const char *func, const char *text, int wait_ms);

// ---- Level and format texts --------------------------------------------------------------

// Level by name ("verb" .. "crit"); null gives -1, an unknown name prints "error: invalid
// level [%s]\n" on the standard error stream and gives -1.
int log_level_str_2_int(const char *name);
const char *log_level_2_str(int level);     // "dbg"; "unkown(%d)" outside the table
const char *log_level_2_prefix(int level);  // "DEBUG"
// Level by file-line prefix; unknown: "error: invalid prefix [%s]\n", -1.
int log_prefix_2_int(const char *name);
const char *log_level_2_syslog_str(int level);  // "debug"; 0 "panic", 1 "alert"
const char *log_level_names_str();              // "verb|dbg|info|noti|warn|err|crit"
const char *log_level_help_str();               // "log.verb=8\n...log.crit=2"
// Line-format flags from words joined by "|": "no_colour", "time", "time_ms", "func", "tid",
// "tid_name", "file"; starts from 0x20 (colour). Another word prints "Invalid tags: [%s]\n"
// and is skipped. Null gives -1.
int log_flags_2_int(const char *words);

// The logger's own set-up printer: silent unless switched on (JT_LOG_DBG or the ini "debug"
// key, applied by the configuration).
void log2_dbg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_set_dbg_print(int on);

// Notices on the console, process-wide (on at start): a run asked to keep the standard error
// to errors (status=none) turns them off for its length. Outputs that print on their own (the
// syslog sink's one line about an unreachable receiver) ask log2_notices_on first.
void log2_set_notices(int on);
int log2_notices_on();

// ---- Sinks behind the logger --------------------------------------------------------------

// One line handed to an output sink, under the context mutex.
struct log2_line {
    uint32_t level;
    uint32_t fmt_flags;  // the context's line-format flags
    const char *tag;     // null when the call gave none
    const char *text;    // NUL-terminated
    size_t len;
};

// The per-context outputs that plug in behind the logger. The file sink gets the line from the
// function piece on (its own head replaces time and thread pieces); the syslog sink gets the
// whole line.
inline constexpr int LOG2_SINK_FILE = 0;
inline constexpr int LOG2_SINK_SYSLOG = 1;
inline constexpr int LOG2_SINK_BSV_UDP = 2;
inline constexpr int LOG2_SINK_COUNT = 3;

// The operations of one sink kind. A context makes its state on the first control code for it
// and destroys it when the context closes. Every call runs under the context mutex.
struct log2_sink_ops {
    void *(*create)();                                              // null: no memory
    void (*destroy)(void *state);                                   // closes and frees
    int (*ioctl)(void *state, int code, void *value, size_t size);  // the sink's codes
    int (*write)(void *state, const log2_line *line);               // may be null
    void (*info)(const void *state, log2_info *out);                // its info fields
    int (*fd)(const void *state);                                   // may be null
};
// Codes that only reach a sink through log2_sink_ioctl (log2_ioctl refuses them).
inline constexpr int LOG2_SINK_IOC_FILE_MODE = 1020;  // file sink: open mode text "a" or "w"

// Hands a code to the context's sink of that kind (made on first use): the sink's result, -1
// when no sink of that kind is registered.
int log2_sink_ioctl(log2_ctx *ctx, int kind, int code, void *value, size_t size);

// Installs the operations of a sink kind (null removes them) for contexts that have no state of
// that kind yet; call during start-up. 0, or -1 for an unknown kind.
int log2_register_sink(int kind, const log2_sink_ops *ops);

// The process-wide structured-record sink: receives every call that passes a context's level
// (message with the errno text when asked), under that context's mutex; exit runs when the
// global context closes.
struct log2_record_ops {
    void (*write_log)(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                      const char *msg);
    void (*exit)();
};
// Installs the record sink (null removes it); call during start-up.
void log2_set_record_sink(const log2_record_ops *ops);
