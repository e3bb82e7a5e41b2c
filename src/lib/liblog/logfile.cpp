// The log file sink: text lines with their head, the size cap, reopening, pruning, the key,
// and log records in a capture file.
#include "liblog/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/liblog.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time_f.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vars.h"
#include "libpal/os/os_retry.h"
#include "libpal/vfile/jtile.h"

struct log_file {
    char path[LOG_FILE_PATH_SIZE];     // the open file; "" while closed
    char pattern[LOG_FILE_PATH_SIZE];  // the configured name as a wildcard of its files
    char dir[LOG_FILE_PATH_SIZE];
    char key[LOG_FILE_KEY_SIZE];
    char mode[2];
    std::atomic<int32_t> max_size;
    int kind;
    // A key is set that no file could take: nothing is opened or written until it changes.
    bool key_refused;
    char error[LOG_FILE_ERROR_SIZE];  // why the last open failed; "" when it did not
    jtile *file;
    std::atomic<int> fd;  // under file, for the crash path
    // The capture writer; the structured-record layer writes to it from any context's thread.
    pl_mutex pcap_lock;
    bsvf_pcap *pcap;
    // "YYYY-MM-DD hh:mm:ss" of time_sec, so local time is converted once a second.
    int64_t time_sec;
    char time_text[24];
};

namespace {

constexpr const char *k_pcap_ext = ".pcap";
constexpr const char *k_glob_specials = "*?[\\|";
constexpr size_t k_head_size = 1024;

void say_key_refused() {
    fputs(
        "log file key refused: log files cannot be enciphered here; nothing is written to the "
        "log file while the key is set\n",
        stderr);
    fflush(stderr);
}

// The configured name as a wildcard of the files it names: fixed text matches only itself,
// each variable reference any non-empty text. Empty when it does not fit.
void name_pattern(const char *name, char *out, size_t size) {
    std::string escaped;
    for (const char *p = name; *p != '\0'; ++p) {
        if (strchr(k_glob_specials, *p) != nullptr) escaped += '\\';
        escaped += *p;
    }
    str_vars_to_glob_buf(escaped.c_str(), out, size);
}

// True when the pattern holds fixed text besides its wildcards.
bool has_fixed_text(const char *pattern) {
    return strspn(pattern, "?*") != strlen(pattern);
}

int set_fd(log_file *s) {
    s->fd.store(s->file != nullptr ? jtfileno(s->file) : -1, std::memory_order_relaxed);
    return 0;
}

void close_text(log_file *s) {
    if (s->file == nullptr) return;
    s->fd.store(-1, std::memory_order_relaxed);
    jtclose(s->file);
    s->file = nullptr;
}

void raw_write(uint32_t, const void *record, int len, void *ctx) {
    auto *s = static_cast<log_file *>(ctx);
    pl_mutex_guard lock(&s->pcap_lock);
    if (s->pcap == nullptr) return;
    bsvf_pcap_write(s->pcap, record, len);
    bsvf_pcap_set_fsize(s->pcap, s->max_size.load(std::memory_order_relaxed));
    bsvf_pcap_flush(s->pcap);
}

void close_pcap(log_file *s) {
    // After this no record is on its way to the writer.
    bsv_unset_raw_proc(raw_write, s);
    pl_mutex_guard lock(&s->pcap_lock);
    bsvf_pcap_close(s->pcap);
    s->pcap = nullptr;
}

void close_handles(log_file *s) {
    close_text(s);
    close_pcap(s);
}

// ---- Opening a log file where others may write ------------------------------------------

// A descriptor closed with its scope.
class fd_guard {
  public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

bool own_or_root(uid_t uid) {
    return uid == geteuid() || uid == 0;
}

// Whether anyone besides the caller and root may add, remove or rename the directory's entries.
bool others_can_write(const struct stat &dir) {
    return !own_or_root(dir.st_uid) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the entry st of the directory dir can only have been put there, and can only be
// replaced, by the caller or root: in a sticky directory of theirs others remove only their own
// entries.
bool entry_is_safe(const struct stat &dir, const struct stat &st) {
    return !others_can_write(dir) ||
           ((dir.st_mode & S_ISVTX) != 0 && own_or_root(dir.st_uid) && own_or_root(st.st_uid));
}

constexpr int k_max_links = 40;

// Why the file open on fd, in the directory dir, is not one to write a log into, or "".
void refused_reason(int fd, const struct stat &dir, char *why, size_t size) {
    struct stat st {};
    why[0] = '\0';
    if (fstat(fd, &st) != 0) {
        snprintf(why, size, "it cannot be examined (%s)", strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(why, size, "it is not a regular file");
    } else if (!own_or_root(st.st_uid) && others_can_write(dir)) {
        snprintf(why, size, "it belongs to uid %u, in a directory others can write",
                 static_cast<unsigned>(st.st_uid));
    } else if (st.st_nlink > 1 && others_can_write(dir)) {
        snprintf(why, size, "it has %ju names (hard links), in a directory others can write",
                 static_cast<uintmax_t>(st.st_nlink));
    }
}

// The components of an absolute or relative path, in order ("." and empty ones left out).
void push_parts(std::string_view path, std::vector<std::string> &out) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = slash + 1;
    }
    // out holds the components still to walk, the next one last.
    out.insert(out.end(), parts.rbegin(), parts.rend());
}

// Opens the log file at the absolute path for reading and writing (appending with append),
// made with mode 0600 when missing. Every directory on the way is walked through descriptors,
// so nothing can be swapped in behind a check: a symbolic link in the path is followed only
// where no one but the caller and root can have put it or can replace it, the file itself
// never through a link, and it is written only when refused_reason finds nothing against it.
// Either would let another user who can write there send the log, or its cut, into a file of
// their choice, or read it. The descriptor (the file not yet cut: the caller does that once it
// is known to be the right one), or -1 with errno; why is set when the file is refused.
int open_checked(const char *path, bool append, char *why, size_t why_size) {
    why[0] = '\0';
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    constexpr int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd_guard dir(os_retry_eintr([] { return ::open("/", dir_flags); }));
    if (dir.get() < 0) return -1;
    std::vector<std::string> todo;
    push_parts(path, todo);
    if (todo.empty()) {
        errno = EISDIR;
        return -1;
    }
    int links = 0;
    while (todo.size() > 1) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        struct stat here {
        }, st{};
        if (fstat(dir.get(), &here) != 0 ||
            fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (S_ISLNK(st.st_mode)) {
            if (!entry_is_safe(here, st)) {
                snprintf(why, why_size,
                         "its path goes through the symbolic link [%s], which others could "
                         "have put there",
                         name.c_str());
                errno = EPERM;
                return -1;
            }
            char target[LOG_FILE_PATH_SIZE];
            const ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof(target));
            if (n < 0) return -1;
            if (++links > k_max_links || static_cast<size_t>(n) >= sizeof(target)) {
                errno = ELOOP;
                return -1;
            }
            const std::string_view to(target, static_cast<size_t>(n));
            if (to.starts_with('/')) {
                dir.reset(os_retry_eintr([] { return ::open("/", dir_flags); }));
                if (dir.get() < 0) return -1;
            }
            push_parts(to, todo);
            if (todo.empty()) {
                errno = EISDIR;
                return -1;
            }
            continue;
        }
        const int next = os_retry_eintr([&] { return openat(dir.get(), name.c_str(), dir_flags); });
        if (next < 0) return -1;
        dir.reset(next);
    }
    struct stat here {};
    if (fstat(dir.get(), &here) != 0) return -1;
    const char *name = todo.back().c_str();
    // Non-blocking: a planted FIFO must not hold the open up; a regular file ignores it.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    fd_guard fd(os_retry_eintr([&] { return openat(dir.get(), name, flags); }));
    if (fd.get() < 0 && errno == ENOENT) {
        fd.reset(os_retry_eintr(
            [&] { return openat(dir.get(), name, flags | O_CREAT | O_EXCL, 0600); }));
    }
    if (fd.get() < 0) {
        const int eno = errno;
        struct stat st {};
        if (eno == ELOOP ||
            (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
            snprintf(why, why_size, "it is a symbolic link");
            errno = EPERM;
        } else {
            errno = eno;
        }
        return -1;
    }
    refused_reason(fd.get(), here, why, why_size);
    if (why[0] != '\0') {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

// Keeps why the last open failed, for the one line that tells the user.
void note_open_error(log_file *s, const char *why, int eno) {
    if (why[0] != '\0') {
        snprintf(s->error, sizeof(s->error), "refused, %s", why);
    } else {
        snprintf(s->error, sizeof(s->error), "cannot be opened (%s)", strerror(eno));
    }
}

// A line torn by a full disk or a crash is ended, so that this run's first line starts a line
// of its own.
void end_torn_line(int fd) {
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        os_retry_eintr([&] { return ::write(fd, "\n", 1); });
    }
}

// Opens the log file at path with mode ("a+" or "w+") through open_checked; the file is cut
// ("w+") only once it is known to be the right one.
jtile *open_log(log_file *s, const char *path, const char *mode) {
    char why[256];
    const int fd = open_checked(path, mode[0] == 'a', why, sizeof(why));
    if (fd < 0) {
        note_open_error(s, why, errno);
        return nullptr;
    }
    if (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
        note_open_error(s, "", errno);
        ::close(fd);
        return nullptr;
    }
    // Enciphered bytes cannot be told from a newline.
    if (mode[0] == 'a' && s->key[0] == '\0') end_torn_line(fd);
    return jtfdopen_fd(fd, mode);  // owns fd from here on, also when it fails
}

// Opens the current path; with a key the file must take it, else it is closed again.
int reopen(log_file *s, const char *mode) {
    close_text(s);
    if (s->key_refused) return -1;
    s->file = open_log(s, s->path, mode);
    if (s->file == nullptr) return -1;
    if (s->key[0] != '\0' && jtile_crypt_open(s->file, "", s->key) != 0) {
        close_text(s);
        s->key_refused = true;
        say_key_refused();
        return -1;
    }
    return set_fd(s);
}

size_t put_head(log_file *s, char *head, uint32_t level, const char *tag) {
    timespec ts{};
    os_clock_realtime(&ts);
    if (ts.tv_sec != s->time_sec) {
        os_time_2_str(&ts, 0, s->time_text, sizeof(s->time_text));
        s->time_sec = ts.tv_sec;
    }
    char name[64];
    os_thread_name_get(name, sizeof(name));
    const int n = snprintf(head, k_head_size, "%s.%06d %-5s %d --- [%s] %s ", s->time_text,
                           static_cast<int>(ts.tv_nsec / 1000), log_level_2_prefix(level),
                           static_cast<int>(os_getpid()), name, tag != nullptr ? tag : "(null)");
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), k_head_size - 1);
}

bool write_line(log_file *s, const char *head, size_t head_len, const char *text, size_t len) {
    return jtwrite(head, 1, head_len, s->file) == head_len &&
           jtwrite(text, 1, len, s->file) == len && jtflush(s->file) == 0;
}

// Keeps the newer half of a file at or above its cap, starting at a line start.
void apply_cap(log_file *s) {
    if (jtseek(s->file, 0, SEEK_END) != 0) return;
    const int64_t size = jttell(s->file);
    const int64_t cap = s->max_size.load(std::memory_order_relaxed);
    if (size < cap) return;
    const int64_t keep = cap / 2;
    c_ptr<char, os_free> buf(static_cast<char *>(os_malloc(keep > 0 ? keep : 1)));
    if (!buf) return;  // tried again at the next line
    size_t got = 0;
    if (jtseek(s->file, size - keep, SEEK_SET) == 0)
        got = jtread(buf.get(), 1, static_cast<size_t>(keep), s->file);
    if (got > 0) {
        // Cut after the first newline, but never after the last byte: a newest line longer
        // than the half kept keeps its tail rather than leaving an empty file.
        const char *nl = static_cast<const char *>(memchr(buf.get(), '\n', got - 1));
        const char *from = nl != nullptr ? nl + 1 : buf.get();
        const size_t n = got - static_cast<size_t>(from - buf.get());
        if (reopen(s, "w+") != 0) return;
        jtwrite(from, 1, n, s->file);
        jtflush(s->file);
    }
    jtseek(s->file, 0, SEEK_END);
}

// Whether the file open on fd begins as the sink writes its files: a text line's head
// ("YYYY-MM-DD hh:mm:ss.uuuuuu ") or a capture header of log records.
bool sink_wrote(int fd) {
    char head[32] = {};
    const ssize_t n = pread(fd, head, sizeof(head), 0);
    if (n >= 24 && memcmp(head, "\xd4\xc3\xb2\xa1", 4) == 0) {
        uint32_t link = 0;
        memcpy(&link, head + 20, sizeof(link));
        return static_cast<int>(link) == bsvf_type_2_dlt(bsv_get_log_type());
    }
    constexpr std::string_view form = "dddd-dd-dd dd:dd:dd.dddddd ";
    if (n < static_cast<ssize_t>(form.size())) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = head[i] >= '0' && head[i] <= '9';
        if (form[i] == 'd' ? !digit : head[i] != form[i]) return false;
    }
    return true;
}

// Keeps the keep newest (by name) of the files this sink made: those of its directory whose
// names its configured name can give, that belong to the caller, have no other name, and hold
// what the sink writes. Anything else there (a user's file that merely matches the name, a
// link, another user's file) is never deleted.
void prune(log_file *s, int32_t keep) {
    if (!has_fixed_text(s->pattern)) {
        fprintf(stderr, "log_file_set_max_num: pattern [%s] has no fixed text, no file pruned\n",
                s->pattern);
        return;
    }
    std::string dir = path_get_dir_static(s->path);
    const int dfd =
        os_retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd < 0) return;
    fd_guard dir_fd(dfd);
    c_ptr<os_dir, os_closedir> d(os_opendir(dir.c_str()));
    if (!d) return;
    struct stat open_st {};
    const bool have_open = stat(s->path, &open_st) == 0;
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d.get())) {
        if (!pl_glob_match(s->pattern, e->name, 0, 0)) continue;
        const int fd = os_retry_eintr([&] {
            return openat(dir_fd.get(), e->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        });
        if (fd < 0) continue;
        fd_guard f(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            st.st_nlink != 1)
            continue;
        // The open file stays and counts among those kept.
        if (have_open && st.st_dev == open_st.st_dev && st.st_ino == open_st.st_ino) continue;
        if (sink_wrote(fd)) names.emplace_back(e->name);
    }
    d.reset();
    const size_t others = have_open ? static_cast<size_t>(keep) - 1 : static_cast<size_t>(keep);
    if (names.size() <= others) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size() - others; ++i) unlinkat(dir_fd.get(), names[i].c_str(), 0);
}

}  // namespace

log_file *log_file_new() {
    void *mem = os_malloc0(sizeof(log_file));
    if (mem == nullptr) return nullptr;
    auto *s = new (mem) log_file{};
    // The lines of earlier runs are kept: a new run adds to them.
    s->mode[0] = 'a';
    s->max_size.store(LOG_FILE_DEFAULT_MAX_SIZE, std::memory_order_relaxed);
    s->kind = LOG_FILE_KIND_TEXT;
    s->fd.store(-1, std::memory_order_relaxed);
    s->time_sec = -1;
    mutex_init(&s->pcap_lock);
    return s;
}

void log_file_free(log_file *s) {
    if (s == nullptr) return;
    log_file_close(s);
    memset(s->key, 0, sizeof(s->key));
    mutex_destroy(&s->pcap_lock);
    s->~log_file();
    os_free(s);
}

int log_file_open(log_file *s, const char *name) {
    PL_ASSERT_TXT(name != nullptr, "name!=NULL");
    log_file_close(s);
    s->error[0] = '\0';
    char *expanded = str_expand_env_vars(name);
    if (expanded == nullptr) {
        note_open_error(s, "", ENOMEM);
        return -1;
    }
    std::string joined = expanded;
    os_free(expanded);
    // The files this name gives all lie in one directory: the pattern is of the last part.
    const char *slash = strrchr(name, '/');
    name_pattern(slash != nullptr ? slash + 1 : name, s->pattern, sizeof(s->pattern));
    if (!path_is_absolute(joined.c_str()) && s->dir[0] != '\0')
        joined = std::string(s->dir) + '/' + joined;
    char path[LOG_FILE_PATH_SIZE] = "";
    if (joined.size() < sizeof(path)) path_get_abs(joined.c_str(), nullptr, path, sizeof(path));
    log2_dbg_printf("log_file_path=[%s] buf=[%s]\n", path, joined.c_str());
    if (path[0] == '\0') {
        note_open_error(s, "", ENAMETOOLONG);
        return -1;
    }

    const size_t len = strlen(path);
    const size_t ext = strlen(k_pcap_ext);
    s->kind = len >= ext && strcmp(path + len - ext, k_pcap_ext) == 0 ? LOG_FILE_KIND_PCAP
                                                                      : LOG_FILE_KIND_TEXT;
    if (s->kind == LOG_FILE_KIND_TEXT) {
        str_lcpy(s->path, path, sizeof(s->path));
        // Readable too: the size cap reads the newer half back.
        const char mode[] = {s->mode[0], '+', '\0'};
        if (reopen(s, mode) != 0) {
            if (!s->key_refused) log2_dbg_printf("fopen [%s] failed\n", path);
            s->path[0] = '\0';
            return -1;
        }
        return 0;
    }
    // A capture cannot carry a cipher: with a key set it stays closed.
    if (s->key[0] != '\0') {
        s->key_refused = true;
        say_key_refused();
        snprintf(s->error, sizeof(s->error), "refused, a capture cannot be enciphered");
        return -1;
    }
    // The same checks as a text file: the capture holds the same lines.
    char why[256];
    const bool append = s->mode[0] == 'a';
    const int fd = open_checked(path, append, why, sizeof(why));
    if (fd < 0) {
        note_open_error(s, why, errno);
        return -1;
    }
    bsvf_pcap *w = bsvf_pcap_fdopen(fd, bsv_get_log_type(), append);
    if (w == nullptr) {
        log2_dbg_printf("bsvf_pcap_file %s err\n", path);
        snprintf(s->error, sizeof(s->error), "refused, it is no capture of log records");
        return -1;
    }
    {
        pl_mutex_guard lock(&s->pcap_lock);
        s->pcap = w;
    }
    bsv_set_raw_proc(raw_write, s);
    str_lcpy(s->path, path, sizeof(s->path));
    return 0;
}

int log_file_set_dir(log_file *s, const char *dir) {
    if (dir == nullptr || dir[0] == '\0') {
        s->dir[0] = '\0';
        return 0;
    }
    if (path_is_absolute(dir)) {
        str_lcpy(s->dir, dir, sizeof(s->dir));
    } else {
        char exe_dir[LOG_FILE_PATH_SIZE];
        if (os_exe_get_dir(exe_dir, sizeof(exe_dir)) != 0) exe_dir[0] = '\0';
        path_join(s->dir, sizeof(s->dir), exe_dir, dir);
    }
    if (os_mkdirs(s->dir) != 0) log2_dbg_printf("os_mkdirs %s failed\n", s->dir);
    return 0;
}

int log_file_set_max_size(log_file *s, int32_t n) {
    s->max_size.store(std::max(n, LOG_FILE_MIN_MAX_SIZE), std::memory_order_relaxed);
    return 0;
}

int log_file_set_max_num(log_file *s, int32_t n) {
    if (n >= 2 && s->path[0] != '\0') prune(s, n);
    return 0;
}

int log_file_set_key(log_file *s, const char *key) {
    str_lcpy(s->key, key != nullptr ? key : "", sizeof(s->key));
    s->key_refused = false;
    if (s->key[0] == '\0') return 0;
    if (s->file != nullptr && jtile_crypt_open(s->file, "", s->key) == 0) return 0;
    // No file took the key: close what is open and write nothing while it is set.
    const bool open = s->file != nullptr || s->pcap != nullptr;
    close_handles(s);
    s->key_refused = true;
    if (open) {
        say_key_refused();
    } else {
        fputs("log file key refused: no log file is open to take it\n", stderr);
    }
    return -1;
}

int log_file_set_mode(log_file *s, const char *mode) {
    if (mode == nullptr || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_dbg_printf("mode %s err\n", mode != nullptr ? mode : "(null)");
        return -1;
    }
    s->mode[0] = mode[0];
    return 0;
}

int log_file_write(log_file *s, uint32_t level, const char *tag, const char *text, size_t len) {
    if (s->path[0] == '\0' || s->kind == LOG_FILE_KIND_PCAP || s->key_refused) return 0;
    // A file deleted, moved or replaced by a directory is made again.
    if (s->file == nullptr || os_file_exists(s->path) != 1) {
        if (reopen(s, "a+") != 0) return -1;
    }
    char head[k_head_size];
    const size_t head_len = put_head(s, head, level, tag);
    if (!write_line(s, head, head_len, text, len)) {
        log2_dbg_printf("log_file_write: fwrite error\n");
        if (reopen(s, "a+") != 0 || !write_line(s, head, head_len, text, len)) {
            close_text(s);  // the next line tries again
            return -1;
        }
    }
    apply_cap(s);
    return 0;
}

void log_file_close(log_file *s) {
    close_handles(s);
    s->path[0] = '\0';
}

const char *log_file_get_path(const log_file *s) {
    return s->path;
}

const char *log_file_get_error(const log_file *s) {
    return s->error;
}

int32_t log_file_get_max_size(const log_file *s) {
    return s->max_size.load(std::memory_order_relaxed);
}

int log_file_get_fd(const log_file *s) {
    return s->fd.load(std::memory_order_relaxed);
}

// ---- The sink behind the logger -----------------------------------------------------------

namespace {

int32_t int_value(const void *value) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

void *sink_create() {
    return log_file_new();
}

void sink_destroy(void *state) {
    log_file_free(static_cast<log_file *>(state));
}

int sink_ioctl(void *state, int code, void *value, size_t) {
    auto *s = static_cast<log_file *>(state);
    const char *text = static_cast<const char *>(value);
    switch (code) {
        case LOG2_IOC_FILE_OPEN:
            return log_file_open(s, text);
        case LOG2_IOC_FILE_DIR:
            return log_file_set_dir(s, text);
        case LOG2_IOC_FILE_SIZE:
            return log_file_set_max_size(s, int_value(value));
        case LOG2_IOC_FILE_NUM:
            return log_file_set_max_num(s, int_value(value));
        case LOG2_IOC_FILE_KEY:
            return log_file_set_key(s, text);
        case LOG2_SINK_IOC_FILE_MODE:
            return log_file_set_mode(s, text);
        default:
            return -1;
    }
}

int sink_write(void *state, const log2_line *line) {
    return log_file_write(static_cast<log_file *>(state), line->level, line->tag, line->text,
                          line->len);
}

void sink_info(const void *state, log2_info *out) {
    const auto *s = static_cast<const log_file *>(state);
    out->file_path = s->path;
    out->file_error = s->error;
    out->file_max_size = log_file_get_max_size(s);
}

int sink_fd(const void *state) {
    return log_file_get_fd(static_cast<const log_file *>(state));
}

constexpr log2_sink_ops k_ops{
    .create = sink_create,
    .destroy = sink_destroy,
    .ioctl = sink_ioctl,
    .write = sink_write,
    .info = sink_info,
    .fd = sink_fd,
};

}  // namespace

void log_file_sink_init() {
    log2_register_sink(LOG2_SINK_FILE, &k_ops);
}
