// The logger: level filter, line building, output fan-out, recent lines, hooks and sinks.
#include "liblog/liblog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/os_time_f.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_tool.h"
#include "libpal/utils/id_name.h"

namespace {

constexpr size_t k_line_size = 8192;  // line buffer, terminator included
constexpr size_t k_recent_size = 1024;
constexpr size_t k_tag_size = 256;
constexpr size_t k_dbg_size = 4096;
constexpr int32_t k_default_level = LOG2_DBG;
constexpr const char *k_format_failed = "!!! vasprintf faild not msg !!!";

// Console colour number per level (the console writer owns the escape texts); levels outside
// 2..8 are plain.
constexpr int k_colours[] = {
    OS_COLOUR_NONE,    OS_COLOUR_NONE, OS_COLOUR_RED_INVERSE, OS_COLOUR_RED,   OS_COLOUR_YELLOW,
    OS_COLOUR_INVERSE, OS_COLOUR_NONE, OS_COLOUR_CYAN,        OS_COLOUR_GREEN,
};
static_assert(std::size(k_colours) == LOG2_VERB + 1);
constexpr int colour_of(uint32_t level) {
    return level < std::size(k_colours) ? k_colours[level] : OS_COLOUR_NONE;
}

// Level texts, sorted by id for the binary-search lookups.
constexpr pl_id_name k_level_names[] = {
    {2, "crit"}, {3, "err"}, {4, "warn"}, {5, "noti"}, {6, "info"}, {7, "dbg"}, {8, "verb"},
};
constexpr pl_id_name k_level_prefixes[] = {
    {2, "CRIT"}, {3, "ERROR"}, {4, "WARN"}, {5, "NOTI"}, {6, "INFO"}, {7, "DEBUG"}, {8, "VERB"},
};
constexpr pl_id_name k_level_syslog[] = {
    {0, "panic"},  {1, "alert"}, {2, "crit"},  {3, "error"}, {4, "warn"},
    {5, "notice"}, {6, "info"},  {7, "debug"}, {8, "debug"},
};
template <size_t N>
constexpr bool sorted_by_id(const pl_id_name (&t)[N]) {
    for (size_t i = 1; i < N; ++i)
        if (t[i - 1].id >= t[i].id) return false;
    return true;
}
static_assert(sorted_by_id(k_level_names) && sorted_by_id(k_level_prefixes) &&
              sorted_by_id(k_level_syslog));
template <size_t N>
constexpr int count_of(const pl_id_name (&)[N]) {
    return static_cast<int>(N);
}

const char *id_text(int32_t id, const pl_id_name *table, int count) {
    return static_cast<const char *>(pl_id_2_name_bsearch(id, table, count));
}

// Process-wide state. Every global is trivially destructible, so a crit exit or a late log
// call from another thread never meets a destroyed object.
constinit std::atomic<log2_ctx *> g_ctx{nullptr};
constinit std::atomic<int> g_ctx_state{0};  // 0 none, 1 made by a log call, 2 configured
constinit std::atomic<bool> g_shutdown{false};
constinit std::atomic<bool> g_dbg_print{false};
constinit std::atomic<bool> g_notices{true};
constinit std::atomic<bool> g_atfork_set{false};
constinit std::atomic<const log2_sink_ops *> g_sink_ops[LOG2_SINK_COUNT] = {};
constinit std::atomic<const log2_record_ops *> g_record_ops{nullptr};

// The caller's thread id, read once per thread: it is needed by every written line.
thread_local uint32_t t_tid = 0;
// Lines of any context this thread is writing now.
thread_local int t_lines_open = 0;

uint32_t current_tid() {
    if (t_tid == 0) t_tid = os_gettid();
    return t_tid;
}

}  // namespace

struct log2_ctx {
    std::atomic<uint32_t> busy;        // lines being written now
    std::atomic<uint32_t> writer_tid;  // thread writing a line now, 0 when none
    pl_mutex mutex;
    std::atomic<uint32_t> flags;
    std::atomic<int32_t> level;
    std::atomic<uint8_t> console_on;
    std::atomic<int32_t> console_level;
    std::atomic<uint8_t> file_on;
    std::atomic<uint8_t> syslog_on;
    std::atomic<log2_output_hook> hook_info;
    std::atomic<log2_output_hook> hook_warn;
    std::atomic<log2_printf_hook> printf_hook;
    str_tail recent;
    char recent_text[k_recent_size];
    void *sink_state[LOG2_SINK_COUNT];
    const log2_sink_ops *sink_ops[LOG2_SINK_COUNT];
    // "HH:MM:SS" of time_sec, so that local time is converted once a second, not per line.
    int64_t time_sec;
    char time_text[16];
};
static_assert(std::is_trivially_destructible_v<log2_ctx>);

namespace {

// The end of a crit line. Exit handlers and static destructors are skipped: the calling thread
// may be a worker while others still run, and the line is already out.
[[noreturn]] void end_process() {
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

bool ends_process(uint32_t flags) {
    return (flags & 0xff) == LOG2_CRIT && (flags & (LOG2_F_NO_EXIT | LOG2_F_BSV_ONLY)) == 0;
}

log2_ctx *ctx_make() {
    if (!g_atfork_set.exchange(true)) {
        // A forked child runs on a new thread id; its first line must not show the parent's.
        pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
    }
    void *mem = os_malloc0_align(sizeof(log2_ctx), 8);
    if (mem == nullptr) return nullptr;
    auto *c = new (mem) log2_ctx{};
    mutex_init(&c->mutex);
    c->flags.store(LOG2_FMT_DEFAULT, std::memory_order_relaxed);
    c->level.store(k_default_level, std::memory_order_relaxed);
    c->console_on.store(1, std::memory_order_relaxed);
    c->console_level.store(k_default_level, std::memory_order_relaxed);
    str_tail_init(&c->recent, c->recent_text, sizeof(c->recent_text));
    c->time_sec = -1;
    return c;
}

void ctx_free(log2_ctx *c) {
    // Lets a line in progress finish before the context goes.
    mutex_lock(&c->mutex);
    mutex_unlock(&c->mutex);
    for (int k : {LOG2_SINK_BSV_UDP, LOG2_SINK_SYSLOG, LOG2_SINK_FILE}) {
        if (c->sink_state[k] != nullptr) c->sink_ops[k]->destroy(c->sink_state[k]);
        c->sink_state[k] = nullptr;
    }
    mutex_destroy(&c->mutex);
    os_free_align(c);
}

// A null context means the global one, made with the defaults on first use. Two threads that
// log before any configuration agree on one context.
log2_ctx *resolve(log2_ctx *ctx) {
    if (ctx != nullptr) return ctx;
    log2_ctx *c = g_ctx.load(std::memory_order_acquire);
    if (c != nullptr) return c;
    log2_ctx *made = ctx_make();
    if (made == nullptr) return nullptr;
    if (g_ctx.compare_exchange_strong(c, made, std::memory_order_acq_rel)) {
        int none = 0;
        g_ctx_state.compare_exchange_strong(none, 1);
        return made;
    }
    ctx_free(made);
    return c;
}

// Appends into a fixed line, cutting what does not fit; one byte stays for the terminator.
class LineWriter {
  public:
    LineWriter(char *buf, size_t size) : buf_(buf), cap_(size - 1) {}
    size_t pos() const { return pos_; }
    size_t room() const { return cap_ - pos_; }
    void put(std::string_view s) {
        const size_t n = std::min(s.size(), room());
        memcpy(buf_ + pos_, s.data(), n);
        pos_ += n;
    }
    void put(char ch) {
        if (pos_ < cap_) buf_[pos_++] = ch;
    }
    template <class T>
    void put_num(T v, int min_digits = 0) {
        char tmp[24];
        auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v);
        for (int pad = min_digits - static_cast<int>(end - tmp); pad > 0; --pad) put('0');
        put(std::string_view(tmp, end - tmp));
    }
    void advance(size_t n) { pos_ += std::min(n, room()); }
    // Drops what was put after pos.
    void cut(size_t pos) { pos_ = std::min(pos, pos_); }
    char *cursor() { return buf_ + pos_; }
    void terminate() { buf_[pos_] = '\0'; }
    // The line ends with a newline; when the line is full the last byte makes way for it.
    void end_line() {
        if (pos_ > 0 && buf_[pos_ - 1] == '\n') return;
        if (pos_ == cap_) --pos_;
        buf_[pos_++] = '\n';
    }

  private:
    char *buf_;
    size_t cap_;
    size_t pos_ = 0;
};

// The line buffer: 8192 bytes on the stack, never cleared (every piece is terminated).
struct LineBuf {
    char text[k_line_size];
};

const char *file_base(const char *file) {
    const char *base = file;
    for (const char *p = file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// The time piece from its "hh:mm:ss" text: the milliseconds follow unless only the seconds
// were asked for.
void put_time(uint32_t fmt, LineWriter &w, std::string_view hms, const timespec &ts) {
    w.put(hms);
    if (!(fmt & LOG2_FMT_TIME)) {
        w.put('.');
        w.put_num(static_cast<unsigned>(ts.tv_nsec / 1000000), 3);
    }
    w.put(' ');
}

void put_tid(LineWriter &w, uint32_t tid) {
    w.put('[');
    w.put_num(tid);
    w.put("] ");
}

// The pieces that end every prefix, file and line then function; returns where the function
// piece starts (the log file's text).
size_t put_source(uint32_t fmt, LineWriter &w, const char *file, int line, const char *func) {
    if (fmt & LOG2_FMT_FILE) {
        const char *f = file == nullptr              ? "(null)"
                        : (fmt & LOG2_FMT_FILE_BASE) ? file_base(file)
                                                     : file;
        w.put('[');
        w.put(std::string_view(f));
        w.put(':');
        w.put_num(line);
        w.put("] ");
    }
    const size_t file_off = w.pos();
    if ((fmt & LOG2_FMT_FUNC) && func != nullptr) {
        w.put(std::string_view(func));
        w.put("(): ");
    }
    return file_off;
}

// Appends the prefix pieces; returns where the function piece starts (the log file's text).
size_t put_prefix(log2_ctx *c, uint32_t fmt, LineWriter &w, uint32_t tid, const char *file,
                  int line, const char *func) {
    if (fmt & (LOG2_FMT_TIME | LOG2_FMT_TIME_MS)) {
        timespec ts{};
        os_clock_realtime(&ts);
        if (ts.tv_sec != c->time_sec) {
            char hms[16] = "";
            os_time_2_str(&ts, 4, hms, sizeof(hms));
            memcpy(c->time_text, hms, sizeof(hms));
            c->time_sec = ts.tv_sec;
        }
        put_time(fmt, w, c->time_text, ts);
    }
    if (fmt & LOG2_FMT_TID) put_tid(w, tid);
    if (fmt & LOG2_FMT_TID_NAME) {
        char name[64];
        os_thread_name_get(name, sizeof(name));
        w.put('[');
        w.put(std::string_view(name));
        w.put("] ");
    }
    return put_source(fmt, w, file, line, func);
}

void console_write(const char *line, uint32_t level, uint32_t fmt) {
    os_fputs_colour(stderr, (fmt & LOG2_FMT_COLOUR) ? colour_of(level) : OS_COLOUR_NONE, line);
    fflush(stderr);
}

// The output fan-out of one line that passed the context level, under the context mutex.
// file_off: where the log file's text starts in the line.
void output(log2_ctx *c, uint32_t flags, const char *tag, LineBuf &lb, size_t len,
            size_t file_off) {
    const uint32_t level = flags & 0xff;
    char tag_buf[k_tag_size];
    if (tag != nullptr && strnlen(tag, k_tag_size) == k_tag_size) {
        memcpy(tag_buf, tag, k_tag_size - 1);
        tag_buf[k_tag_size - 1] = '\0';
        tag = tag_buf;
    }
    const uint32_t fmt = c->flags.load(std::memory_order_relaxed);
    const log2_output_hook hi = c->hook_info.load(std::memory_order_relaxed);
    const log2_output_hook hw = c->hook_warn.load(std::memory_order_relaxed);
    if (hi != nullptr && hw != nullptr) {
        (level <= LOG2_WARN ? hw : hi)(level, tag, lb.text, static_cast<int>(len));
    }
    if (c->console_on.load(std::memory_order_relaxed) &&
        c->console_level.load(std::memory_order_relaxed) >= static_cast<int32_t>(level) &&
        ((flags & LOG2_F_NOTICE) == 0 || g_notices.load(std::memory_order_relaxed))) {
        console_write(lb.text, level, fmt);
    }
    const int kinds[] = {LOG2_SINK_FILE, LOG2_SINK_SYSLOG};
    const bool on[] = {c->file_on.load(std::memory_order_relaxed) != 0,
                       c->syslog_on.load(std::memory_order_relaxed) != 0};
    for (int i = 0; i < 2; ++i) {
        const int k = kinds[i];
        if (!on[i] || c->sink_state[k] == nullptr || c->sink_ops[k]->write == nullptr) continue;
        const size_t off = k == LOG2_SINK_FILE ? file_off : 0;
        const log2_line ln{level, fmt, tag, lb.text + off, len - off};
        c->sink_ops[k]->write(c->sink_state[k], &ln);
    }
    str_tail_add(&c->recent, lb.text);
}

// Holds the context for one line: the mutex, the in-use counter and the writer's id.
class LineScope {
  public:
    LineScope(log2_ctx *c, uint32_t tid) : c_(c) {
        mutex_lock(&c_->mutex);
        c_->busy.fetch_add(1, std::memory_order_relaxed);
        c_->writer_tid.store(tid, std::memory_order_relaxed);
        ++t_lines_open;
    }
    ~LineScope() {
        --t_lines_open;
        c_->writer_tid.store(0, std::memory_order_relaxed);
        c_->busy.fetch_sub(1, std::memory_order_relaxed);
        mutex_unlock(&c_->mutex);
    }
    LineScope(const LineScope &) = delete;
    LineScope &operator=(const LineScope &) = delete;

  private:
    log2_ctx *c_;
};

// A log call made while this thread is writing a line (from an output, a sink, a record
// reader's filter or a bounded-string report inside the logger) is dropped instead of
// deadlocking. That holds for every context: the outputs behind one context take locks
// (record readers, rule sets) that a line of another context waits for while it holds its own
// context's mutex.
bool reentered(const log2_ctx *c, uint32_t tid) {
    return t_lines_open != 0 || (c->busy.load(std::memory_order_relaxed) != 0 &&
                                 c->writer_tid.load(std::memory_order_relaxed) == tid);
}

// Rewrites line[msg_off, end) of the writer's text escaped, then the newlines that followed.
// Its own frame holds the copy, so a line without control bytes (nearly every one, also on the
// small stack of a crash report) never pays for it.
[[gnu::noinline]] void escape_range(LineWriter &w, const char *line, size_t msg_off, size_t end) {
    const size_t newlines = w.pos() - end;
    char msg[k_line_size];
    const size_t len = end - msg_off;
    memcpy(msg, line + msg_off, len);
    w.cut(msg_off);
    w.advance(str_escape_ctrl(msg, len, w.cursor(), w.room() + 1));
    for (size_t i = 0; i < newlines; ++i) w.put('\n');
}

// The message from msg_off on holds names and texts from outside (paths, URLs, server
// replies): its control bytes are shown escaped, so that no message can drive the terminal or
// forge a line. The newlines that end the message are its own.
void escape_message(LineWriter &w, const char *line, size_t msg_off) {
    size_t end = w.pos();
    while (end > msg_off && line[end - 1] == '\n') --end;
    if (str_has_ctrl(line + msg_off, end - msg_off)) escape_range(w, line, msg_off, end);
}

// Without a context (no memory for it) a line still reaches the standard error stream.
template <class Fill>
int bare_line(Fill &&fill) {
    LineBuf lb;
    LineWriter w(lb.text, k_line_size);
    const int n = fill(w);
    escape_message(w, lb.text, 0);
    w.end_line();
    fwrite(lb.text, 1, w.pos(), stderr);
    fflush(stderr);
    return n;
}

// The pipeline shared by the formatted and the ready-text calls. fill appends the message and
// returns the result of the call. puts_mode: the record gets the message without the errno
// text.
template <class Fill>
int emit(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
         const char *func, int eno, bool puts_mode, Fill &&fill) {
    const uint32_t level = flags & 0xff;
    const bool ends = ends_process(flags);
    if (g_shutdown.load(std::memory_order_relaxed)) {
        if (ends) {
            bare_line(fill);
            end_process();
        }
        return -1;
    }
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) {
        if (static_cast<int32_t>(level) > k_default_level) return 0;
        const int n = bare_line(fill);
        if (ends) end_process();
        errno = eno;
        return n;
    }
    if (c->level.load(std::memory_order_relaxed) < static_cast<int32_t>(level)) {
        if (ends) end_process();
        return 0;
    }
    const uint32_t tid = current_tid();
    if (reentered(c, tid)) {
        if (ends) end_process();
        return 0;
    }
    if (tag != nullptr && tag[0] == '\0') tag = "tag";

    int result;
    {
        LineScope scope(c, tid);
        LineBuf lb;
        LineWriter w(lb.text, k_line_size);
        const uint32_t fmt = c->flags.load(std::memory_order_relaxed);
        const size_t file_off = put_prefix(c, fmt, w, tid, file, line, func);
        const size_t msg_off = w.pos();
        result = fill(w);
        escape_message(w, lb.text, msg_off);
        size_t msg_end = w.pos();
        if (flags & LOG2_F_ERRNO) {
            os_errno_str_buf(eno, w.cursor(), w.room() + 1);
            w.advance(strlen(w.cursor()));
            w.put('\n');
        }
        w.terminate();
        if (const log2_record_ops *rec = g_record_ops.load(std::memory_order_acquire)) {
            char keep = '\0';
            if (puts_mode) std::swap(keep, lb.text[msg_end]);
            rec->write_log(flags, tag, file, line, func, lb.text + msg_off);
            if (puts_mode) lb.text[msg_end] = keep;
        }
        if (!(flags & LOG2_F_BSV_ONLY)) {
            w.end_line();
            w.terminate();
            output(c, flags, tag, lb, w.pos(), file_off);
        }
        if (ends) end_process();
    }
    errno = eno;
    return result;
}

int emit_v(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
           const char *func, const char *fmt, va_list ap) {
    const int eno = errno;
    if (log2_ctx *c = ctx != nullptr ? ctx : g_ctx.load(std::memory_order_acquire);
        c != nullptr && !g_shutdown.load(std::memory_order_relaxed)) {
        if (log2_printf_hook hook = c->printf_hook.load(std::memory_order_relaxed)) {
            if (tag != nullptr && tag[0] == '\0') tag = "tag";
            va_list cp;
            va_copy(cp, ap);
            hook(flags, tag, file, line, func, eno, fmt, cp);
            va_end(cp);
            if (ends_process(flags)) end_process();
            errno = eno;
            return 0;
        }
    }
    return emit(ctx, flags, tag, file, line, func, eno, false, [&](LineWriter &w) {
        va_list cp;
        va_copy(cp, ap);
        const int n = vsnprintf(w.cursor(), w.room() + 1, fmt, cp);
        va_end(cp);
        if (n < 0) {
            w.put(std::string_view(k_format_failed));
            return -1;
        }
        w.advance(static_cast<size_t>(n));
        return n;
    });
}

}  // namespace

// ---- Logging ----------------------------------------------------------------------------

int log2_vprintf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) {
    return emit_v(ctx, flags, tag, file, line, func, fmt, ap);
}

int log2_printf(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = emit_v(ctx, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

int log2_vprintf_eno(uint32_t flags, const char *tag, const char *file, int line, const char *func,
                     int eno, const char *fmt, va_list ap) {
    if (flags & LOG2_F_ERRNO) errno = eno;
    return emit_v(nullptr, flags, tag, file, line, func, fmt, ap);
}

int log2_plugin_printf(uint32_t flags, const char *tag, const char *file, int line,
                       const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = emit_v(nullptr, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

int log2_puts(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int line,
              const char *func, const char *text) {
    const int eno = errno;
    const int r = emit(ctx, flags, tag, file, line, func, eno, true, [&](LineWriter &w) {
        w.put(std::string_view(text != nullptr ? text : ""));
        return 0;
    });
    return r < 0 ? -1 : 0;
}

int log2_write_line(log2_ctx *ctx, uint32_t flags, const char *tag, const char *line, int len) {
    const uint32_t level = flags & 0xff;
    const bool ends = ends_process(flags);
    if (line == nullptr) line = "";
    const size_t n = len < 0 ? strlen(line) : static_cast<size_t>(len);
    if (g_shutdown.load(std::memory_order_relaxed)) return -1;
    log2_ctx *c = resolve(ctx);
    if (c == nullptr || c->level.load(std::memory_order_relaxed) < static_cast<int32_t>(level)) {
        if (ends) end_process();
        return 0;
    }
    const int eno = errno;
    const uint32_t tid = current_tid();
    if (reentered(c, tid)) {
        if (ends) end_process();
        return 0;
    }
    {
        LineScope scope(c, tid);
        LineBuf lb;
        LineWriter w(lb.text, k_line_size);
        w.put(std::string_view(line, strnlen(line, n)));
        w.terminate();
        output(c, flags, tag, lb, w.pos(), 0);
        if (ends) end_process();
    }
    errno = eno;
    return 0;
}

// ---- Configuration ----------------------------------------------------------------------

log2_ctx *log2_ctx_new() {
    return ctx_make();
}

log2_ctx *log2_ctx_for_init() {
    if (g_shutdown.load()) return nullptr;
    if (g_ctx_state.load() == 2) return ctx_make();
    log2_ctx *c = resolve(nullptr);
    if (c != nullptr) g_ctx_state.store(2);
    return c;
}

namespace {

int sink_kind_of(int code) {
    if (code >= LOG2_IOC_FILE_OPEN && code <= LOG2_IOC_FILE_KEY) return LOG2_SINK_FILE;
    if (code == LOG2_IOC_BSV_URL) return LOG2_SINK_BSV_UDP;
    if (code == LOG2_IOC_SYSLOG_URL) return LOG2_SINK_SYSLOG;
    return -1;
}

// Makes the context's state of a sink kind on first use, under the context mutex.
void *sink_state(log2_ctx *c, int kind) {
    if (c->sink_state[kind] != nullptr) return c->sink_state[kind];
    const log2_sink_ops *ops = g_sink_ops[kind].load(std::memory_order_acquire);
    if (ops == nullptr) return nullptr;
    c->sink_state[kind] = ops->create();
    if (c->sink_state[kind] != nullptr) c->sink_ops[kind] = ops;
    return c->sink_state[kind];
}

int sink_ioctl(log2_ctx *c, int kind, int code, void *value, size_t size) {
    // Marked as a line of this thread: what the sink logs on this context while it is being
    // configured is dropped instead of waiting for the mutex held here.
    LineScope scope(c, current_tid());
    void *state = sink_state(c, kind);
    if (state == nullptr) {
        log2_dbg_printf("no sink for code=%d\n", code);
        return -1;
    }
    return c->sink_ops[kind]->ioctl(state, code, value, size);
}

int32_t int_value(const void *value) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

}  // namespace

int log2_ioctl(log2_ctx *ctx, int code, void *value, size_t size) {
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) return -1;
    constexpr auto relaxed = std::memory_order_relaxed;
    switch (code) {
        case LOG2_IOC_LEVEL:
            c->level.store(int_value(value), relaxed);
            return 0;
        case LOG2_IOC_FLAGS:
            c->flags.store(static_cast<uint32_t>(int_value(value)), relaxed);
            return 0;
        case LOG2_IOC_LEVEL_STR:
        case LOG2_IOC_CONSOLE_LEVEL_STR: {
            // An unknown name (a typo in a configuration) keeps the level: silencing the log,
            // crit lines included, would hide every later failure.
            const int level = log_level_str_2_int(static_cast<const char *>(value));
            if (level < 0) return -1;
            (code == LOG2_IOC_LEVEL_STR ? c->level : c->console_level).store(level, relaxed);
            return 0;
        }
        case LOG2_IOC_FLAGS_STR: {
            const int f = log_flags_2_int(static_cast<const char *>(value));
            if (f < 0) return -1;
            c->flags.store(static_cast<uint32_t>(f), relaxed);
            return 0;
        }
        case LOG2_IOC_HOOK_INFO:
            c->hook_info.store(reinterpret_cast<log2_output_hook>(value), relaxed);
            return 0;
        case LOG2_IOC_HOOK_WARN:
            c->hook_warn.store(reinterpret_cast<log2_output_hook>(value), relaxed);
            return 0;
        case LOG2_IOC_GET_LEVEL:
            if (value == nullptr || size < sizeof(int32_t)) return -1;
            *static_cast<int32_t *>(value) = c->level.load(relaxed);
            return 0;
        case LOG2_IOC_CONSOLE:
            c->console_on.store(int_value(value) != 0, relaxed);
            return 0;
        case LOG2_IOC_FILE:
            c->file_on.store(int_value(value) != 0, relaxed);
            return 0;
        case LOG2_IOC_SYSLOG:
            c->syslog_on.store(int_value(value) != 0, relaxed);
            return 0;
        default:
            break;
    }
    if (const int kind = sink_kind_of(code); kind >= 0)
        return sink_ioctl(c, kind, code, value, size);
    fprintf(stderr, "Invalid command code=%d\n", code);
    return -1;
}

int log2_sink_ioctl(log2_ctx *ctx, int kind, int code, void *value, size_t size) {
    log2_ctx *c = resolve(ctx);
    if (c == nullptr || kind < 0 || kind >= LOG2_SINK_COUNT) return -1;
    return sink_ioctl(c, kind, code, value, size);
}

int log2_set_level(log2_ctx *ctx, int level) {
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) return -1;
    c->level.store(level, std::memory_order_relaxed);
    c->console_level.store(level, std::memory_order_relaxed);
    return 0;
}

int log2_set_level_str(log2_ctx *ctx, const char *name) {
    const int level = log_level_str_2_int(name);
    if (level < 0) return -1;
    return log2_set_level(ctx, level);
}

int log2_get_level(log2_ctx *ctx) {
    log2_ctx *c = resolve(ctx);
    return c == nullptr ? -1 : c->level.load(std::memory_order_relaxed);
}

const char *log2_get_level_str(log2_ctx *ctx) {
    return log_level_2_str(log2_get_level(ctx));
}

int log2_set_file(log2_ctx *ctx, const char *path) {
    const int r = log2_ioctl(ctx, LOG2_IOC_FILE_OPEN, const_cast<char *>(path), 0);
    log2_ioctl(ctx, LOG2_IOC_FILE, reinterpret_cast<void *>(intptr_t{1}), 0);
    return r;
}

int log2_get_info(log2_ctx *ctx, log2_info *out) {
    constexpr auto relaxed = std::memory_order_relaxed;
    *out = log2_info{};
    out->file_path = out->file_error = out->syslog_url = out->bsvlog_url = "";
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) return -1;
    pl_mutex_guard lock(&c->mutex);
    out->level = c->level.load(relaxed);
    out->flags = c->flags.load(relaxed);
    out->console_on = c->console_on.load(relaxed);
    out->file_on = c->file_on.load(relaxed);
    out->syslog_on = c->syslog_on.load(relaxed);
    for (int k = 0; k < LOG2_SINK_COUNT; ++k) {
        if (c->sink_state[k] != nullptr && c->sink_ops[k]->info != nullptr)
            c->sink_ops[k]->info(c->sink_state[k], out);
    }
    return 0;
}

const char *log2_get_file_name(log2_ctx *ctx) {
    log2_info info;
    log2_get_info(ctx, &info);
    return info.file_path;
}

int log2_get_file_fd(log2_ctx *ctx) {
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) return -1;
    pl_mutex_guard lock(&c->mutex);
    void *state = c->sink_state[LOG2_SINK_FILE];
    if (state == nullptr || c->sink_ops[LOG2_SINK_FILE]->fd == nullptr) return -1;
    return c->sink_ops[LOG2_SINK_FILE]->fd(state);
}

char *log2_info_text(log2_ctx *ctx) {
    log2_info info;
    if (log2_get_info(ctx, &info) != 0) return nullptr;
    auto quoted = [](const char *text) {
        const size_t size = strlen(text) + 3;
        char *out = static_cast<char *>(os_malloc(size));
        if (out != nullptr) str_squote_if_blank(text, out, size);
        return out;
    };
    char *file = quoted(info.file_path);
    char *syslog = quoted(info.syslog_url);
    char *bsv = quoted(info.bsvlog_url);
    char *text = nullptr;
    if (file != nullptr && syslog != nullptr && bsv != nullptr) {
        os_asprintf(&text,
                    "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\n"
                    "log_file_name=%s\nlog_file_max_size=%d\nlog_syslog_enale_out=%d\n"
                    "log_syslog_url=%s\nlog_bsvlog_url=%s\n",
                    log_level_2_str(info.level), info.console_on, info.file_on, file,
                    info.file_max_size, info.syslog_on, syslog, bsv);
    }
    os_free(file);
    os_free(syslog);
    os_free(bsv);
    return text;
}

const char *log2_get_last_lines(log2_ctx *ctx) {
    log2_ctx *c = resolve(ctx);
    return c == nullptr ? "" : c->recent_text;
}

int log2_get_busy(log2_ctx *ctx) {
    log2_ctx *c = resolve(ctx);
    return c == nullptr ? 0 : static_cast<int>(c->busy.load(std::memory_order_relaxed));
}

int log2_set_printf_hook(log2_ctx *ctx, log2_printf_hook fn) {
    log2_ctx *c = resolve(ctx);
    if (c == nullptr) return -1;
    c->printf_hook.store(fn, std::memory_order_relaxed);
    return 0;
}

int log2_set_thread_name(const char *name) {
    return name != nullptr ? os_thread_name_set(name) : os_thread_name_del();
}

int log2_level_by_elapsed(int timed, int failed, uint64_t *stamp, int level, int default_level) {
    if (!timed) return failed ? static_cast<int>(LOG2_ERR) : default_level;
    *stamp = os_get_mono_ms() - *stamp;
    if (failed) return LOG2_ERR;
    return *stamp >= 3000 ? static_cast<int>(LOG2_WARN) : level;
}

int log2_exit(log2_ctx *ctx) {
    if (ctx != nullptr && ctx != g_ctx.load(std::memory_order_acquire)) {
        ctx_free(ctx);
        return 0;
    }
    if (g_shutdown.exchange(true)) return 0;
    if (log2_ctx *c = g_ctx.exchange(nullptr, std::memory_order_acq_rel)) ctx_free(c);
    g_ctx_state.store(0);
    if (const log2_record_ops *rec = g_record_ops.load(std::memory_order_acquire);
        rec != nullptr && rec->exit != nullptr) {
        rec->exit();
    }
    os_thread_name_exit();
    return 0;
}

// ---- Level and format texts --------------------------------------------------------------

int log_level_str_2_int(const char *name) {
    if (name == nullptr) return -1;
    const int32_t id = pl_name_2_id(name, k_level_names, count_of(k_level_names));
    if (id < 0) fprintf(stderr, "error: invalid level [%s]\n", name);
    return id;
}

const char *log_level_2_str(int level) {
    return id_text(level, k_level_names, count_of(k_level_names));
}

const char *log_level_2_prefix(int level) {
    return id_text(level, k_level_prefixes, count_of(k_level_prefixes));
}

int log_prefix_2_int(const char *name) {
    const int32_t id = pl_name_2_id(name, k_level_prefixes, count_of(k_level_prefixes));
    if (id < 0) fprintf(stderr, "error: invalid prefix [%s]\n", name != nullptr ? name : "");
    return id;
}

const char *log_level_2_syslog_str(int level) {
    return id_text(level, k_level_syslog, count_of(k_level_syslog));
}

const char *log_level_names_str() {
    return "verb|dbg|info|noti|warn|err|crit";
}

const char *log_level_help_str() {
    // Built once; a function-local static is initialised once even with several threads.
    static const char *const text = [] {
        static char buf[128];
        snprintf(buf, sizeof(buf),
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\n"
                 "log.crit=%d",
                 LOG2_VERB, LOG2_DBG, LOG2_INFO, LOG2_NOTI, LOG2_WARN, LOG2_ERR, LOG2_CRIT);
        return buf;
    }();
    return text;
}

int log_flags_2_int(const char *words) {
    if (words == nullptr) return -1;
    uint32_t flags = LOG2_FMT_COLOUR;
    std::string_view rest(words);
    while (true) {
        const size_t bar = rest.find('|');
        const std::string_view word = rest.substr(0, bar);
        if (word == "no_colour") {
            flags &= ~LOG2_FMT_COLOUR;
        } else if (word == "time") {
            flags |= LOG2_FMT_TIME;
        } else if (word == "time_ms") {
            flags = (flags & ~(LOG2_FMT_TIME | LOG2_FMT_TIME_MS)) | LOG2_FMT_TIME_MS;
        } else if (word == "func") {
            flags |= LOG2_FMT_FUNC;
        } else if (word == "tid") {
            flags |= LOG2_FMT_TID;
        } else if (word == "tid_name") {
            flags |= LOG2_FMT_TID_NAME;
        } else if (word == "file") {
            flags |= LOG2_FMT_FILE | LOG2_FMT_FILE_BASE;
        } else {
            fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(word.size()), word.data());
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    log2_dbg_printf("log_flags_2_int=%s 0x%x\n", words, flags);
    return static_cast<int>(flags);
}

void log2_dbg_printf(const char *fmt, ...) {
    if (!g_dbg_print.load(std::memory_order_relaxed)) return;
    char buf[k_dbg_size];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
}

void log2_set_dbg_print(int on) {
    g_dbg_print.store(on != 0, std::memory_order_relaxed);
}

void log2_set_notices(int on) {
    g_notices.store(on != 0, std::memory_order_relaxed);
}

int log2_notices_on() {
    return g_notices.load(std::memory_order_relaxed) ? 1 : 0;
}

// ---- Crash path ---------------------------------------------------------------------------
// Everything below runs inside signal handlers: only async-signal-safe calls, no allocation.

namespace {

constexpr size_t k_crash_line_size = 2048;

void write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        const ssize_t n = os_retry_eintr([&] { return write(fd, p, len); });
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Timed mutex waits are not async-signal-safe, so the wait is a poll in 1 ms steps.
bool lock_bounded(pl_mutex *m, int wait_ms) {
    for (int waited = 0;; ++waited) {
        if (mutex_trylock(m)) return true;
        if (waited >= wait_ms) return false;
        timespec step{0, 1000000};
        nanosleep(&step, nullptr);
    }
}

// "HH:MM:SS" of now without a time-zone look-up: the context's cached local time of time_sec
// moved on by the seconds since. False when the context never formatted a time.
bool crash_time_text(const log2_ctx *c, int64_t now, char out[9]) {
    if (c->time_sec < 0) return false;
    const char *t = c->time_text;
    auto two = [&](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
    for (int at : {0, 3, 6})
        if (t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
    int64_t sec = two(0) * 3600 + two(3) * 60 + two(6) + (now - c->time_sec);
    sec = ((sec % 86400) + 86400) % 86400;
    const int parts[] = {static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60),
                         static_cast<int>(sec % 60)};
    for (int i = 0; i < 3; ++i) {
        out[i * 3] = static_cast<char>('0' + parts[i] / 10);
        out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
        out[i * 3 + 2] = i < 2 ? ':' : '\0';
    }
    return true;
}

// The prefix pieces of put_prefix from safe sources only; c null gives the thread id and the
// function. Returns where the log file's text starts.
size_t crash_prefix(const log2_ctx *c, uint32_t fmt, LineWriter &w, uint32_t tid, const char *file,
                    int line, const char *func) {
    if (c != nullptr && (fmt & (LOG2_FMT_TIME | LOG2_FMT_TIME_MS))) {
        timespec ts{};
        char hms[9];
        if (os_clock_realtime(&ts) == 0 && crash_time_text(c, ts.tv_sec, hms))
            put_time(fmt, w, hms, ts);
    }
    // The thread-name table has a lock of its own: the name piece shows the bare id.
    if (fmt & (LOG2_FMT_TID | LOG2_FMT_TID_NAME)) put_tid(w, tid);
    return put_source(fmt, w, file, line, func);
}

}  // namespace

int log2_crash_line(log2_ctx *ctx, uint32_t level, const char *tag, const char *file, int line,
                    const char *func, const char *text, int wait_ms) {
    (void)tag;
    const int eno = errno;
    level &= 0xff;
    if (text == nullptr) text = "";
    const uint32_t tid = t_tid != 0 ? t_tid : os_gettid();
    char buf[k_crash_line_size];
    LineWriter w(buf, sizeof(buf));

    log2_ctx *c = nullptr;
    if (!g_shutdown.load(std::memory_order_acquire))
        c = ctx != nullptr ? ctx : g_ctx.load(std::memory_order_acquire);
    // The interrupted code of this thread may be inside a line: its mutex is never free.
    if (c != nullptr && !reentered(c, tid) && lock_bounded(&c->mutex, wait_ms)) {
        // The global context may have been closed while this thread waited.
        if (ctx == nullptr && (g_shutdown.load(std::memory_order_acquire) ||
                               g_ctx.load(std::memory_order_acquire) != c)) {
            mutex_unlock(&c->mutex);
            c = nullptr;
        }
    } else {
        c = nullptr;
    }
    if (c == nullptr) {
        crash_prefix(nullptr, LOG2_FMT_TID | LOG2_FMT_FUNC, w, tid, file, line, func);
        w.put(std::string_view(text));
        w.end_line();
        write_all(STDERR_FILENO, buf, w.pos());
        errno = eno;
        return 0;
    }

    int result = 1;
    c->busy.fetch_add(1, std::memory_order_relaxed);
    c->writer_tid.store(tid, std::memory_order_relaxed);
    if (c->level.load(std::memory_order_relaxed) < static_cast<int32_t>(level)) {
        result = -1;
    } else {
        const uint32_t fmt = c->flags.load(std::memory_order_relaxed);
        const size_t file_off = crash_prefix(c, fmt, w, tid, file, line, func);
        w.put(std::string_view(text));
        w.end_line();
        w.terminate();
        if (c->console_on.load(std::memory_order_relaxed) &&
            c->console_level.load(std::memory_order_relaxed) >= static_cast<int32_t>(level)) {
            write_all(STDERR_FILENO, buf, w.pos());
        }
        void *file_state = c->sink_state[LOG2_SINK_FILE];
        if (c->file_on.load(std::memory_order_relaxed) && file_state != nullptr &&
            c->sink_ops[LOG2_SINK_FILE]->fd != nullptr) {
            if (const int fd = c->sink_ops[LOG2_SINK_FILE]->fd(file_state); fd >= 0)
                write_all(fd, buf + file_off, w.pos() - file_off);
        }
        str_tail_add(&c->recent, buf);
    }
    c->writer_tid.store(0, std::memory_order_relaxed);
    c->busy.fetch_sub(1, std::memory_order_relaxed);
    mutex_unlock(&c->mutex);
    errno = eno;
    return result;
}

// ---- Sinks behind the logger --------------------------------------------------------------

int log2_register_sink(int kind, const log2_sink_ops *ops) {
    if (kind < 0 || kind >= LOG2_SINK_COUNT) return -1;
    g_sink_ops[kind].store(ops, std::memory_order_release);
    return 0;
}

void log2_set_record_sink(const log2_record_ops *ops) {
    g_record_ops.store(ops, std::memory_order_release);
}
