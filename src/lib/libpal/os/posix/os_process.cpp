// Child processes with captured output, exit statuses, daemons, resource limits, other
// processes through /proc, and dropping and restoring privileges.
#include "libpal/os/posix/os_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_service.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"
#include "libpal/os/os_retry.h"

namespace {

constexpr const char *kTag = "pal";
// Size of each read() from a pipe or descriptor. It also sets a text_buf's first capacity of 4097:
// one chunk plus the terminator.
constexpr size_t kReadChunk = 4096;

// A growing text in os_malloc memory; the terminator is kept after every append.
struct text_buf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool lost = false;  // an append failed; what came after was dropped

    // Grows by doubling, so repeated appends cost amortised linear time. For example, from empty,
    // appending 5000 bytes needs 5001, so 4097 doubles once to 8194. On failure it returns false
    // and leaves the old text untouched.
    bool append(const char *src, size_t n) {
        if (len + n + 1 > cap) {
            size_t ncap = cap ? cap : kReadChunk + 1;
            while (len + n + 1 > ncap) ncap *= 2;
            auto *p = static_cast<char *>(os_realloc(data, ncap));
            if (p == nullptr) return false;
            data = p;
            cap = ncap;
        }
        memcpy(data + len, src, n);
        len += n;
        data[len] = '\0';
        return true;
    }
    // Hands the text to the caller: null when nothing was gathered.
    char *take(size_t *out_len) {
        // An empty buffer gives null rather than "", so callers cannot tell "no output" from a
        // failed read. Either way the buffer is left empty and reusable.
        char *r = len ? data : nullptr;
        if (r == nullptr) os_free(data);
        if (out_len) *out_len = len;
        data = nullptr;
        len = cap = 0;
        lost = false;
        return r;
    }
    // Unlike take, this discards the text. It is used when a record is torn down with read-ahead
    // output nobody asked for.
    void reset() {
        os_free(data);
        data = nullptr;
        len = cap = 0;
    }
};

}  // namespace

// Private bookkeeping of a record.
struct os_popen_priv {
    text_buf out;  // stdout read ahead while the caller asked for stderr
    text_buf err;  // stderr read ahead while the caller asked for stdout
    bool reading;  // mode "r"
    // Set once a pipe reads 0 or fails, or when its descriptor was never there. drain never polls
    // that stream again.
    bool out_eof;
    bool err_eof;
};

namespace {

using popen_priv = os_popen_priv;

popen_priv *priv_of(struct os_popen *p) {
    return p->priv;
}

// Reads what the ready descriptors hold into their buffers until the wanted streams end
// (want_out, want_err). Both pipes are polled together so neither can fill up and stall the
// child while the other is waited on.
void drain(struct os_popen *p, bool want_out, bool want_err) {
    popen_priv *v = priv_of(p);
    // In "w" mode p->fd is the child's stdin, a write end, so there is no stdout to read and it
    // counts as ended.
    if (!v->reading || p->fd < 0) v->out_eof = true;
    if (p->fd_err < 0) v->err_eof = true;
    char chunk[kReadChunk];
    // Loops until every wanted stream has ended. A stream that is not wanted is still polled and
    // buffered while it is open, so a later read_all call finds its data.
    while ((want_out && !v->out_eof) || (want_err && !v->err_eof)) {
        pollfd fds[2];
        int n = 0;
        int idx_out = -1, idx_err = -1;
        if (!v->out_eof) {
            idx_out = n;
            fds[n++] = {p->fd, POLLIN, 0};
        }
        if (!v->err_eof) {
            idx_err = n;
            fds[n++] = {p->fd_err, POLLIN, 0};
        }
        // The wait has no time limit: a child that keeps its pipes open without writing blocks the
        // caller here.
        const int r = os_retry_eintr([&] { return poll(fds, n, -1); });
        if (r < 0) {
            PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "poll pid=%d error: ", p->pid);
            v->out_eof = v->err_eof = true;
            return;
        }
        // Any revents, including POLLHUP or POLLERR, triggers a read. A hung-up pipe then reads 0
        // and is marked ended rather than being polled again.
        auto pump = [&](int idx, int fd, text_buf &buf, bool &eof) {
            if (idx < 0 || fds[idx].revents == 0) return;
            const ssize_t got = os_retry_eintr([&] { return read(fd, chunk, sizeof chunk); });
            if (got <= 0) {
                eof = true;
                return;
            }
            // Out of memory: the rest is read and dropped, so the child can still finish.
            if (!buf.lost && !buf.append(chunk, static_cast<size_t>(got))) buf.lost = true;
        };
        pump(idx_out, p->fd, v->out, v->out_eof);
        pump(idx_err, p->fd_err, v->err, v->err_eof);
    }
}

// Caches the converted code, so later waits return it without calling waitpid on a pid already
// reaped.
void store_status(struct os_popen *p, int status) {
    p->exit_code = os_waitpid_status_2_eno(p->pid, status, p->command);
    p->finished = 1;
}

// Waits without a time limit until the child has ended; its exit code, or -1.
int wait_child(struct os_popen *p) {
    if (p->finished) return p->exit_code;
    int status = 0;
    // A return other than the pid (error, or -1 after EINTR retries give up) leaves finished
    // unset, so a later call may try again.
    if (os_retry_eintr([&] { return waitpid(p->pid, &status, 0); }) == p->pid) {
        store_status(p, status);
        return p->exit_code;
    }
    PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, kTag, "waitpid pid=%d error: ", p->pid);
    return -1;
}

// shell runs /bin/sh with the given argv, path_search uses execvp, and exact uses execve with an
// absolute path and the caller's environment.
enum class exec_kind { shell, path_search, exact };

// Closes every descriptor from 3 up. close_range covers any descriptor limit in one call;
// the loop is for kernels without it.
void close_from_3() {
    // Flags 0 closes the descriptors outright. A failure, such as ENOSYS on an older kernel, falls
    // back to the loop.
    if (close_range(3, ~0U, 0) == 0) return;
    rlimit rl{};
    // 1048576 descriptors are tried when the soft limit is unlimited or unreadable, which can make
    // the loop slow but bounded.
    rlim_t top = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) top = rl.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}

// The child's side between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void run_child(int data_end, int target, int err_end, exec_kind kind,
                            char *const *argv, char *const *envp) {
    // Lift both ends above 2 first, so neither dup2 below can overwrite the other.
    if (data_end < 3) data_end = fcntl(data_end, F_DUPFD_CLOEXEC, 3);
    if (err_end < 3) err_end = fcntl(err_end, F_DUPFD_CLOEXEC, 3);
    // The exit status carries the errno, so the parent sees it through os_waitpid_status_2_eno.
    // Example: EMFILE gives exit code 24.
    if (data_end < 0 || err_end < 0) _exit(errno);
    // dup2 clears FD_CLOEXEC on the target, so 2 and the data target survive exec. For example,
    // err_end arriving as 1 with target 1 would otherwise be replaced by data_end before it was
    // copied to 2.
    if (dup2(data_end, target) < 0 || dup2(err_end, 2) < 0) _exit(errno);
    // This also closes the parent's ends of both pipes in the child. Otherwise the parent would
    // never see end of data while the child lived.
    close_from_3();
    // A child that inherits an ignored SIGPIPE would write on into a closed pipe for ever;
    // other programs expect the default for SIGXFSZ, too.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // Reaching _exit below means the exec failed; errno then is the exec's error.
    switch (kind) {
        case exec_kind::shell:
            execv("/bin/sh", argv);
            break;
        case exec_kind::path_search:
            execvp(argv[0], argv);
            break;
        case exec_kind::exact:
            execve(argv[0], argv, envp);
            break;
    }
    _exit(errno);
}

// Only the exact strings "r" and "w" are accepted; anything else, such as "rb" or null, gives
// EINVAL.
bool parse_mode(const char *mode, bool *reading) {
    if (mode != nullptr && strcmp(mode, "r") == 0) {
        *reading = true;
        return true;
    }
    if (mode != nullptr && strcmp(mode, "w") == 0) {
        *reading = false;
        return true;
    }
    errno = EINVAL;
    return false;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Starts the child. Everything the child needs (argv, envp) is prepared by the caller, so
// the child of a threaded process never allocates.
struct os_popen *popen_imp(const char *command, exec_kind kind, char *const *argv,
                           char *const *envp, bool reading) {
    // os_malloc0 zeroes the record, so finished and exit_code start at 0 and the descriptor fields
    // are 0, not -1, until set below.
    auto *p = static_cast<struct os_popen *>(os_malloc0(sizeof(struct os_popen)));
    auto *v = static_cast<popen_priv *>(os_malloc0(sizeof(popen_priv)));
    char *copy = os_strdup(command);
    if (p == nullptr || v == nullptr || copy == nullptr) {
        os_free(p);
        os_free(v);
        os_free(copy);
        errno = ENOMEM;
        return nullptr;
    }
    int data[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Both pipes are close-on-exec, so no other child started concurrently by another thread
    // inherits them. The child re-creates the ends it needs with dup2.
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int &fd : data) close_fd(fd);
        for (int &fd : err) close_fd(fd);
        os_free(p);
        os_free(v);
        os_free(copy);
        errno = e;
        return nullptr;
    }
    // For "r" the child writes data[1] as stdout and the parent reads data[0]. For "w" the child
    // reads data[0] as stdin and the parent writes data[1].
    const int child_end = reading ? data[1] : data[0];
    const int parent_end = reading ? data[0] : data[1];
    const pid_t pid = fork();
    if (pid == 0) run_child(child_end, reading ? 1 : 0, err[1], kind, argv, envp);
    // Saved before the closes below, which could overwrite errno of a failed fork.
    const int e = errno;
    // Copies are closed so that child_end and err[1] stay const. The parent must drop them, or its
    // reads would never see end of data.
    int ce = child_end, ee = err[1];
    close_fd(ce);
    close_fd(ee);
    if (pid < 0) {
        int pe = parent_end, er = err[0];
        close_fd(pe);
        close_fd(er);
        os_free(p);
        os_free(v);
        os_free(copy);
        errno = e;
        return nullptr;
    }
    // The zeroed allocation is turned into a constructed popen_priv, giving the text_buf members
    // their initialisers before use.
    new (v) popen_priv{};
    v->reading = reading;
    p->command = copy;
    p->pid = pid;
    p->fd = parent_end;
    p->fd_err = err[0];
    p->priv = v;
    return p;
}

}  // namespace

// Runs command through "/bin/sh -c" with stdout (mode "r") or stdin (mode "w") on a pipe and
// stderr always on a second pipe. Null with errno on failure.
struct os_popen *os_popen(const char *command, const char *mode) {
    bool reading = false;
    if (!parse_mode(mode, &reading)) return nullptr;
    if (command == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The argv array lives on this frame; that is enough because the child is forked inside
    // popen_imp before this returns.
    const char *argv[] = {"sh", "-c", command, nullptr};
    return popen_imp(command, exec_kind::shell, const_cast<char *const *>(argv), nullptr, reading);
}

struct os_popen *os_popen_argv(const char *command, const char *mode) {
    bool reading = false;
    if (!parse_mode(mode, &reading)) return nullptr;
    if (command == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int argc = 0;
    size_t nchars = 0;
    // The first call, with null buffers, only sizes the pointer array and the character store; the
    // second call fills them.
    str_cmdline_to_argv(command, nullptr, nullptr, &argc, &nchars);
    // Fewer than 2 is rejected with EINVAL before anything is allocated, which covers an empty or
    // blank command.
    if (argc < 2) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<char *> argv(static_cast<size_t>(argc));
    std::vector<char> chars(nchars);
    str_cmdline_to_argv(command, argv.data(), chars.data(), &argc, &nchars);
    return popen_imp(command, exec_kind::path_search, argv.data(), nullptr, reading);
}

struct os_popen *os_popen_argv_env(const char *const argv[], const char *const envp[],
                                   const char *mode) {
    bool reading = false;
    if (!parse_mode(mode, &reading)) return nullptr;
    // execve does not search PATH, so argv[0] must be absolute; envp becomes the child's whole
    // environment.
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/' || envp == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The arguments joined by spaces become the record's command text, used only in log messages.
    std::string text;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i) text += ' ';
        text += argv[i];
    }
    return popen_imp(text.c_str(), exec_kind::exact, const_cast<char *const *>(argv),
                     const_cast<char *const *>(envp), reading);
}

// Reads until end of data, a read error, or a failed allocation, keeping what came before. Returns
// null when nothing was read; *len gets the length when len is not null.
char *os_fd_read_all(int fd, size_t *len) {
    text_buf buf;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = os_retry_eintr([&] { return read(fd, chunk, sizeof chunk); });
        if (got <= 0) break;
        if (!buf.append(chunk, static_cast<size_t>(got))) break;
    }
    return buf.take(len);
}

// Returns all of stdout once it has ended, or null if empty. stderr that arrives meanwhile is kept
// for os_popen_read_err_all.
char *os_popen_read_all(struct os_popen *p) {
    if (p == nullptr) return nullptr;
    drain(p, true, false);
    return priv_of(p)->out.take(nullptr);
}

char *os_popen_read_err_all(struct os_popen *p) {
    if (p == nullptr) return nullptr;
    drain(p, false, true);
    return priv_of(p)->err.take(nullptr);
}

// The exit code is discarded; callers that need it read it first with wait_child, os_perrno_get or
// os_perrno_wait.
int os_pclose(struct os_popen *p) {
    if (p == nullptr) return 0;
    // The descriptors are closed before the wait, so a child blocked writing a full pipe gets
    // SIGPIPE or EPIPE instead of waiting on a reader that is waiting on it.
    close_fd(p->fd);
    close_fd(p->fd_err);
    // Blocking: the child sees its pipes closed and ends; leaving it would make a zombie.
    wait_child(p);
    popen_priv *v = priv_of(p);
    v->out.reset();
    v->err.reset();
    os_free(v);
    os_free(p->command);
    os_free(p);
    return 0;
}

// Does not block. It returns 0 while the child runs, which matches an exit code of 0; p->finished
// tells them apart, as os_perrno_wait checks.
int os_perrno_get(struct os_popen *p) {
    if (p->finished) return p->exit_code;
    int status = 0;
    const pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == 0) return 0;
    if (r < 0) {
        PL_LOG(LOG2_DBG | uint32_t{LOG2_F_ERRNO}, kTag, "waitpid pid=%d error: ", p->pid);
        return -1;
    }
    store_status(p, status);
    return p->exit_code;
}

int os_perrno_wait(struct os_popen *p, uint32_t timeout_ms) {
    // Polls about once a millisecond, timeout_ms + 1 times. With timeout 0 the child is checked
    // once, with no sleep.
    for (uint32_t i = 0; i <= timeout_ms; ++i) {
        const int r = os_perrno_get(p);
        if (p->finished) return p->exit_code;
        if (r < 0) return -1;
        if (i < timeout_ms) os_usleep(1000);
    }
    PL_LOG(LOG2_ERR, kTag, "waitpid pid=%d timeout_ms=%u...", p->pid, timeout_ms);
    return -1;
}

// Normal exit gives the status as a signed byte: exit 3 gives 3, and exit 255 gives -1. A kill or
// stop gives the signal number, for example 9 for SIGKILL.
int os_waitpid_status_2_eno(pid_t pid, int status, const char *name) {
    if (name == nullptr) name = "";
    if (WIFEXITED(status)) return static_cast<int8_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        PL_LOG(LOG2_ERR, kTag, "[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        PL_LOG(LOG2_ERR, kTag, "[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    PL_LOG(LOG2_ERR, kTag, "[%s] pid=%d wait_ret status=0x%x", name, pid,
           static_cast<unsigned>(status));
    return -1;
}

// how 2 splits the command into words and execs it without a shell; any other value uses "/bin/sh
// -c". Both outputs are caller-owned, null when empty.
int os_popen_run(const char *command, int how, char **out, char **err) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    struct os_popen *p = how == 2 ? os_popen_argv(command, "r") : os_popen(command, "r");
    if (p == nullptr) return -1;
    // Both streams are gathered together, so a child that fills the stderr pipe while stdout is
    // being read cannot block.
    drain(p, true, true);
    popen_priv *v = priv_of(p);
    char *o = v->out.take(nullptr);
    char *e = v->err.take(nullptr);
    if (out)
        *out = o;
    else
        os_free(o);
    if (err)
        *err = e;
    else
        os_free(e);
    // Both streams ended; the child may still be finishing, so wait for it rather than
    // report a slow success as a failure.
    const int code = wait_child(p);
    os_pclose(p);
    return code;
}

// The int parameter is ignored; the shell form of os_popen_run.
int os_popen_sh(const char *command, int, char **out, char **err) {
    return os_popen_run(command, 1, out, err);
}

int os_popen_exec(const char *command, int, char **out, char **err) {
    return os_popen_run(command, 2, out, err);
}

namespace {

// system() as the C library does it (SIGINT and SIGQUIT ignored and SIGCHLD blocked while
// the shell runs), except that the shell inherits no descriptor beyond 0 to 2.
int run_system(const char *command) {
    // A null command only asks whether a shell is available: 1 if /bin/sh is executable, else 0.
    if (command == nullptr) return access("/bin/sh", X_OK) == 0 ? 1 : 0;
    struct sigaction ign {};
    struct sigaction old_int {};
    struct sigaction old_quit {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    sigset_t chld;
    sigset_t old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old_mask);

    // Only signals the caller did not already ignore are reset to default in the shell; an ignored
    // SIGINT stays ignored there.
    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &old_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors from 3 up are closed in the shell before it runs, which is the difference from
    // the C library system().
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // "--" ends the shell's options, so a command starting with '-' is run rather than read as an
    // option.
    const char *argv[] = {"sh", "-c", "--", command, nullptr};
    pid_t pid = -1;
    int status = -1;
    int eno =
        posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char *const *>(argv), environ);
    if (eno == 0) {
        if (os_retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0) {
            eno = errno;
            status = -1;
        }
    } else {
        // The shell could not be started: the status of a shell that failed to run.
        status = W_EXITCODE(127, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // -1 comes only from a failed waitpid; errno is restored after the sigaction and sigprocmask
    // calls above may have changed it.
    if (status == -1) errno = eno;
    return status;
}

}  // namespace

// Returns the raw wait status, as system() does, and logs only on -1.
int os_system1(const char *command) {
    const int r = run_system(command);
    if (r == -1) PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "system [%s] error: ", command);
    return r;
}

int os_system(const char *command) {
    const int r = os_system1(command);
    if (r < 0) return r;
    // pid 0 is passed because the pid is not known here; the log messages show pid=0.
    return os_waitpid_status_2_eno(0, r, command);
}

// Each parent of the double fork calls exit(0), so only the second child returns. It is no session
// leader, so it cannot regain a controlling terminal.
int os_daemonize() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "can't get file limit\n");
    // Buffered output would otherwise be written once by each process that exits.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "can't fork\n");
        return -1;
    }
    if (pid != 0) exit(0);
    // The first child becomes leader of a new session with no controlling terminal.
    setsid();
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "can't ignore SIGHUP\n");
    pid = fork();
    if (pid < 0) {
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "can't fork\n");
        return -1;
    }
    if (pid != 0) exit(0);
    // With mask 0, files the daemon makes get exactly the modes it asks for.
    umask(0);
    close(0);
    close(1);
    close(2);
    // 0 to 2 were just closed, so open takes the lowest free number, 0, and the two dups take 1
    // and 2.
    const int fd0 = open("/dev/null", O_RDWR);
    if (fd0 != 0) PL_LOG(LOG2_DBG, kTag, "open /dev/null fail\n");
    if (dup(0) != 1 || dup(0) != 2) PL_LOG(LOG2_ERR, kTag, "dup(0)fail\n");
    return 0;
}

// Raises the limit to unlimited when allowed, else raises the soft limit to the hard one. Example:
// soft 1024 and hard 4096 for an unprivileged process: the first setrlimit fails, the second sets
// 4096/4096.
int os_ulimit(int resource) {
    const auto res = static_cast<__rlimit_resource_t>(resource);
    rlimit rl{};
    if (getrlimit(res, &rl) < 0) {
        PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "getrlimit [%d] error:", resource);
        return -1;
    }
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &unlimited) == 0) return 0;
    PL_LOG(LOG2_VERB, kTag, "rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
    const rlimit hard{rl.rlim_max, rl.rlim_max};
    if (setrlimit(res, &hard) == 0) return 0;
    PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "setrlimit [%d] error:", resource);
    return -1;
}

int os_ulimit_init() {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_LOCKS);
    // The file-creation mask and the file-size limit stay the caller's: a mask of 077 keeps
    // images and deciphered copies from other users, and a size limit that a user or an
    // administrator set is theirs to lift.
    return 0;
}

uint32_t os_getpid2() {
    return static_cast<uint32_t>(getpid());
}

// 1 when /proc/<pid>/ exists as a directory; a process just ended but not reaped still counts.
int os_pid_exists(uint32_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/", pid);
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// out must hold at least 4096 bytes; readlink does not terminate, so the code writes the
// terminator.
int os_pid_exe(uint32_t pid, char *out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    out[0] = '\0';
    const ssize_t n = readlink(path, out, 4095);
    // A target that fills the buffer may have been cut.
    if (n < 0 || n >= 4095) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int os_pid_cmdline(uint32_t pid, char *out, size_t size) {
    if (size == 0) return -1;
    out[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    // A read of nothing gives null and len 0, so the loop below never touches raw.
    char *raw = os_fd_read_all(fd, &len);
    close(fd);
    std::string text;
    size_t pos = 0;
    while (pos < len) {
        const char *arg = raw + pos;
        const size_t n = strnlen(arg, len - pos);
        if (!text.empty()) text += ' ';
        if (strpbrk(arg, " \t'\"") != nullptr) {
            text += '"';
            for (size_t i = 0; i < n; ++i) {
                if (arg[i] == '"' || arg[i] == '\\') text += '\\';
                text += arg[i];
            }
            text += '"';
        } else {
            text.append(arg, n);
        }
        pos += n + 1;
    }
    os_free(raw);
    // When the text does not fit, out stays "" and the result is -1; nothing is cut short.
    if (text.size() + 1 > size) return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// Finds PIDs whose /proc/<pid>/exe is the same file as the program os_which resolves. An empty
// array when /proc cannot be opened; null on allocation failure.
array_u32 *os_pids_of_exe(const char *program) {
    char exe[4096];
    if (os_which(program, exe, sizeof exe) != 0) return nullptr;
    // A program that cannot be examined has no processes to list.
    struct stat want {};
    if (stat(exe, &want) != 0) return nullptr;
    array_u32 *pids = array_u32_new(0);
    if (pids == nullptr) return nullptr;
    DIR *dir = opendir("/proc/");
    if (dir == nullptr) return pids;
    while (dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        // Only all-digit names in /proc are processes; other entries are skipped.
        if (name[0] == '\0' || strspn(name, "0123456789") != strlen(name)) continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/%s/exe", name);
        // Comparison by file identity, not by path text, so links and other spellings of the same
        // binary match.
        if (os_file_is_same(path, exe) != 1) continue;
        const unsigned long pid = strtoul(name, nullptr, 10);
        if (pid > UINT32_MAX) continue;
        if (array_u32_push(pids, static_cast<uint32_t>(pid)) != 0) {
            array_u32_free(pids);
            pids = nullptr;
            break;
        }
    }
    closedir(dir);
    return pids;
}

int os_process_kill(uint32_t pid) {
    // 0 and values that turn negative as a pid_t would hit whole process groups.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return 0;
    // 1 when SIGKILL was sent, which does not mean the process has already ended.
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 1 : 0;
}

// 0 halt, 1 poweroff, 2 reboot, run as shell commands. 1 only when the raw wait status is 0.
int os_power(int what) {
    static constexpr const char *kCmds[] = {"halt", "poweroff", "reboot"};
    if (what < 0 || what > 2) return 0;
    return os_system1(kCmds[what]) == 0 ? 1 : 0;
}

namespace {

// One process-wide record filled by a temporary drop and read by os_privilege_restore, so drops
// and restores must not interleave across threads.
struct saved_ids {
    uid_t uid;
    gid_t gid;
    int ngroups;
    // getgroups into this array fails when the process has more than 32 groups, and the drop then
    // aborts.
    gid_t groups[32];
};
saved_ids g_saved{};

[[noreturn]] void privilege_fail(const char *what) {
    PL_LOG(LOG2_ERR | uint32_t{LOG2_F_ERRNO}, kTag, "privilege %s failed: ", what);
    abort();
}

}  // namespace

// Linux: 0 turns off core dumps and ptrace attachment by unprivileged processes of the same user;
// 1 turns them back on.
int os_set_dumpable(int on) {
    return prctl(PR_SET_DUMPABLE, on != 0 ? 1 : 0, 0, 0, 0) == 0 ? 0 : -1;
}

// Sets the effective ids to the real ones. Temporary: real and saved ids keep the old privilege
// for os_privilege_restore. Permanent: setreuid and setregid also replace the real id, and thus
// the saved id. Any failure aborts the process.
void os_privilege_drop(int permanent) {
    const gid_t newgid = getgid();
    const gid_t oldgid = getegid();
    const uid_t newuid = getuid();
    const uid_t olduid = geteuid();
    if (!permanent) {
        g_saved.uid = olduid;
        g_saved.gid = oldgid;
        const int n = getgroups(32, g_saved.groups);
        if (n < 0) privilege_fail("getgroups");
        g_saved.ngroups = n;
    }
    // Done while still privileged: once the effective uid is dropped, setgroups is no longer
    // allowed.
    if (olduid == 0 && setgroups(1, &newgid) != 0) privilege_fail("setgroups");
    // The group goes before the user for the same reason: after the uid drop the process could no
    // longer change its gid.
    if (newgid != oldgid && setregid(permanent ? newgid : static_cast<gid_t>(-1), newgid) != 0)
        privilege_fail("setregid");
    if (newuid != olduid && setreuid(permanent ? newuid : static_cast<uid_t>(-1), newuid) != 0)
        privilege_fail("setreuid");
    // A permanent drop is proved by trying to regain the old ids: success, or any change in the
    // effective id, aborts.
    if (permanent) {
        if (newgid != oldgid && (setegid(oldgid) != -1 || getegid() != newgid))
            privilege_fail("check gid");
        if (newuid != olduid && (seteuid(olduid) != -1 || geteuid() != newuid))
            privilege_fail("check uid");
    }
    if (getegid() != newgid) privilege_fail("check egid");
    if (geteuid() != newuid) privilege_fail("check euid");
}

// The uid comes back first, because restoring the gid and the groups needs the privilege it
// returns.
void os_privilege_restore() {
    if (geteuid() != g_saved.uid) {
        if (seteuid(g_saved.uid) != 0 || geteuid() != g_saved.uid) privilege_fail("seteuid");
    }
    if (getegid() != g_saved.gid) {
        if (setegid(g_saved.gid) != 0 || getegid() != g_saved.gid) privilege_fail("setegid");
    }
    // The groups are reset only when the saved user is root, matching os_privilege_drop replacing
    // them only for root.
    if (g_saved.uid == 0 && setgroups(static_cast<size_t>(g_saved.ngroups), g_saved.groups) != 0)
        privilege_fail("setgroups");
}

int os_fork_child(const char *, const char *) {
    // The message is made before fork: the child of a threaded process must not format.
    char msg[256];
    snprintf(msg, sizeof msg, "execl failed: %s\n", os_errno_str(errno));
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const ssize_t w = write(2, msg, strlen(msg));
        (void)w;
        _exit(1);
    }
    int status = 0;
    os_retry_eintr([&] { return waitpid(pid, &status, 0); });
    return 0;
}
