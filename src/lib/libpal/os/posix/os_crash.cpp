// Crash reporting and signal handling.
#include "libpal/os/posix/os_crash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_target.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int k_signals[] = {SIGTERM, SIGQUIT, SIGINT,  SIGSEGV, SIGBUS,
                             SIGILL,  SIGFPE,  SIGABRT, SIGUSR1};
constexpr size_t k_altstack_size = 64 * 1024;
// How long a report line may wait for the logger's lock before it goes to the standard
// error descriptor alone.
constexpr int k_lock_wait_ms = 200;
constexpr const char *k_core_pattern_file = "/proc/sys/kernel/core_pattern";
constexpr std::string_view k_core_suffix = "/%e-%p-%t-%c.core";
constexpr size_t k_core_pattern_max = 1023;
constexpr int k_kept_cores = 10;

// Handler state: set during start-up or option set-up, read by the handler on any thread.
constinit std::atomic<bool> g_live{false};
constinit std::atomic<void (*)()> g_crash_cb{nullptr};
constinit std::atomic<void (*)(os_panic_app_view *)> g_app_reader{nullptr};
constinit std::atomic<bool> g_core_dump{false};
char g_dump_dir[4096];  // published by g_core_dump (release), read after it (acquire)

// The calling thread's alternate signal stack when this file made it.
struct AltStack {
    void *mem = nullptr;
    ~AltStack() {
        if (mem == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mem, k_altstack_size);
    }
};
thread_local AltStack t_altstack;

os_panic_app_view app_view() {
    os_panic_app_view view{nullptr, false, nullptr};
    if (void (*read)(os_panic_app_view *) = g_app_reader.load(std::memory_order_acquire))
        read(&view);
    return view;
}

// A report line built without allocation or stdio.
class SafeText {
  public:
    SafeText &put(std::string_view s) {
        const size_t n = std::min(s.size(), sizeof(buf_) - 1 - pos_);
        memcpy(buf_ + pos_, s.data(), n);
        pos_ += n;
        buf_[pos_] = '\0';
        return *this;
    }
    SafeText &put(const char *s) { return put(std::string_view(s != nullptr ? s : "(null)")); }
    SafeText &put(int v) {
        char tmp[16];
        auto [end, ec] = std::to_chars(tmp, tmp + sizeof(tmp), v);
        return put(std::string_view(tmp, static_cast<size_t>(end - tmp)));
    }
    const char *c_str() const { return buf_; }

  private:
    char buf_[512] = "";
    size_t pos_ = 0;
};

// The system's description of a signal from its constant table (strsignal may allocate and
// translate, which a signal handler must not).
const char *sig_text(int signo) {
    const char *d = sigdescr_np(signo);
    return d != nullptr ? d : "Unknown signal";
}

// One report line through the logger's crash path. wait: the lock wait left for this report;
// once a line went out without the lock the next ones do not wait again.
void report(uint32_t level, const char *func, const SafeText &text, int *wait) {
    const int r =
        log2_crash_line(nullptr, level, "pal", __FILE__, __LINE__, func, text.c_str(), *wait);
    if (r == 0) *wait = 0;
}

bool is_crash_signal(int signo) {
    return signo == SIGILL || signo == SIGABRT || signo == SIGBUS || signo == SIGFPE ||
           signo == SIGSEGV;
}

// Ends the process (status 254), or in core mode returns to let the system end it.
void crash(int signo) {
    // The default action first: a fault inside the report itself ends the process at once.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);

    // The recent lines go to the structured outputs only; those are not safe inside a signal
    // handler, and the text outputs already hold the lines, so they are left out here.
    int wait = k_lock_wait_ms;
    constexpr const char *func = "sig_panic_handler";
    report(LOG2_CRIT, func,
           SafeText().put("signo=").put(signo).put(" [").put(sig_text(signo)).put("]\n"), &wait);
    report(LOG2_CRIT, func,
           SafeText()
               .put("Info: os=")
               .put(PL_OS_NAME)
               .put(" app_arch=")
               .put(PL_ARCH_NAME)
               .put(" app_ver=")
               .put(app_view().version)
               .put("\n"),
           &wait);
    if (void (*cb)() = g_crash_cb.load(std::memory_order_acquire)) cb();

    if (g_core_dump.load(std::memory_order_acquire)) {
        // The directory was checked at set-up; it may have been removed since.
        if (mkdir(g_dump_dir, 0755) != 0 && errno != EEXIST) {
            const char *e = strerrordesc_np(errno);
            report(
                LOG2_DBG, func,
                SafeText().put("mkdir [").put(g_dump_dir).put("] error:").put(e ? e : "").put("\n"),
                &wait);
        }
        // With the default action restored, the signal raised again is delivered as soon as
        // the handler returns (it is blocked until then) and the system writes the core file;
        // this also covers signals sent by kill, which would not recur by themselves.
        // The core then shows the interrupted code, not this handler.
        raise(signo);
        return;
    }
    _exit(OS_PANIC_EXIT_CRASH);
}

// Collects every finished child of the process group without blocking. The statuses are
// not turned into logged exit codes here: that conversion logs through the ordinary
// logger, which a signal handler must not call.
void reap_children(int *wait) {
    int collected = 0;
    for (int status = 0; waitpid(0, &status, WNOHANG) > 0;) ++collected;
    if (collected == 0) {
        report(LOG2_DBG, "sig_chid_handler",
               SafeText().put("signo=").put(SIGCHLD).put(" [").put(sig_text(SIGCHLD)).put("]\n"),
               wait);
    }
}

}  // namespace

void app_sig_handler(int signo) {
    const int eno = errno;
    // After shutdown the program's state behind its callback may be gone. A crash signal
    // is reported whatever the callback answers: returning would run the faulting
    // instruction again.
    if (g_live.load(std::memory_order_acquire)) {
        if (int (*cb)(int) = app_view().sig_proc;
            cb != nullptr && cb(signo) == 0 && !is_crash_signal(signo)) {
            errno = eno;
            return;
        }
    }
    int wait = k_lock_wait_ms;
    switch (signo) {
        case SIGILL:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV:
            crash(signo);
            break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            if (!app_view().started) break;
            report(LOG2_WARN, "app_sig_handler",
                   SafeText()
                       .put("signo=")
                       .put(signo)
                       .put(" [")
                       .put(sig_text(signo))
                       .put("] now exit!!"),
                   &wait);
            _exit(OS_PANIC_EXIT_SIGNAL);
        case SIGCHLD:
            reap_children(&wait);
            break;
        default:
            report(LOG2_WARN, "app_sig_handler",
                   SafeText()
                       .put("signo=")
                       .put(signo)
                       .put(" [")
                       .put(sig_text(signo))
                       .put("] unprocessed\n"),
                   &wait);
            break;
    }
    errno = eno;
}

int os_panic_thread_init() {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return 0;
    void *mem =
        mmap(nullptr, k_altstack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return -1;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = k_altstack_size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, k_altstack_size);
        return -1;
    }
    t_altstack.mem = mem;
    return 0;
}

int os_panic_init() {
    if (os_panic_thread_init() != 0) PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "sigaltstack error: ");
    int ret = 0;
    for (int signo : k_signals) {
        struct sigaction sa {};
        sa.sa_handler = app_sig_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_ONSTACK | SA_RESTART;
        if (sigaction(signo, &sa, nullptr) != 0) {
            PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "sigaction %d error: ", signo);
            ret = -1;
        }
    }
    g_live.store(true, std::memory_order_release);
    return ret;
}

int os_panic_exit() {
    g_live.store(false, std::memory_order_release);
    return 0;
}

void os_panic_set_crash_callback(void (*fn)()) {
    g_crash_cb.store(fn, std::memory_order_release);
}

void os_panic_set_app_reader(void (*fn)(os_panic_app_view *view)) {
    g_app_reader.store(fn, std::memory_order_release);
}

namespace {

// The kernel reads a pattern starting with '|' as a pipe to a program, '%' as a placeholder
// and white space as an argument separator: none of them may come from the directory.
bool dump_dir_usable(const char *dir) {
    if (dir == nullptr || dir[0] != '/') return false;
    const size_t len = strnlen(dir, sizeof(g_dump_dir));
    if (len >= sizeof(g_dump_dir) || len + k_core_suffix.size() > k_core_pattern_max) return false;
    for (const char *p = dir; *p != '\0'; ++p)
        if (*p == '|' || *p == '%' || isspace(static_cast<unsigned char>(*p))) return false;
    struct stat st {};
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int os_crash_detail::core_dump_setup(const char *directory, const char *pattern_file) {
    if (!dump_dir_usable(directory)) {
        PL_LOG(LOG2_ERR, "pal", "invalid core dump directory [%s]\n",
               directory != nullptr ? directory : "(null)");
        return -1;
    }
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "pal", "setrlimit error: ");
        return -1;
    }
    // The handler may read the directory at any moment: switch core mode off while it changes.
    g_core_dump.store(false, std::memory_order_release);
    str_safecopy(g_dump_dir, sizeof(g_dump_dir), directory);
    char pattern[k_core_pattern_max + 1];
    str_sprintf_s(pattern, sizeof(pattern), "%s%.*s", directory,
                  static_cast<int>(k_core_suffix.size()), k_core_suffix.data());
    PL_LOG(LOG2_VERB, "pal", "buf=%s\n", pattern);
    const int fd = open(pattern_file, O_WRONLY | O_CLOEXEC);
    const size_t len = strlen(pattern);
    if (fd < 0 || write(fd, pattern, len) != static_cast<ssize_t>(len))
        PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "pal", "write %s error:", pattern_file);
    if (fd >= 0) close(fd);
    g_core_dump.store(true, std::memory_order_release);
    return 0;
}

int os_panic_init_core_dump(const char *directory) {
    return os_crash_detail::core_dump_setup(directory, k_core_pattern_file);
}

int os_crash_detail::set_dump_dir(const char *directory, const char *second,
                                  const char *pattern_file) {
    PL_LOG(LOG2_VERB, "pal", "[%s][%s]==>\n", directory != nullptr ? directory : "(null)",
           second != nullptr ? second : "(null)");
    if (!os_is_root()) return -1;
    if (directory == nullptr || directory[0] == '\0') return 0;
    core_dump_setup(directory, pattern_file);
    os_dir_prune_files(directory, "*.core", k_kept_cores);
    return 0;
}

int os_painc_set_dump_dir(const char *directory, const char *second) {
    return os_crash_detail::set_dump_dir(directory, second, k_core_pattern_file);
}

int os_signo_is_exit(int signo) {
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM ? 1 : 0;
}

const char *os_backtrace_str() {
    return "release no stack info";
}
