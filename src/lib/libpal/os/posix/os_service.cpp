// Thin POSIX services: byte-range locks, files and directories, symbolic links, finding a
// program on the PATH, user and group ids, and local-time conversions.
#include "libpal/os/posix/os_service.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/posix/os_sysinfo.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Fields not set here, such as l_pid, stay zero. For fcntl a length of 0 locks up to the end of
// the file, however far it grows.
flock range(short type, int64_t offset, int64_t length) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    return fl;
}

// Writes text into out when it fits; 0, or -1 with out emptied.
int put(char *out, size_t size, const char *text) {
    // Text is copied only whole, NUL included. With size 4, "abc" fits and gives 0, but "abcd"
    // needs 5 bytes, so out becomes empty and -1 comes back.
    if (out == nullptr || size == 0) return -1;
    if (strlen(text) + 1 > size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, text, strlen(text) + 1);
    return 0;
}

bool is_exec_file(const std::string &path) {
    struct stat st {};
    // access with X_OK also succeeds on a searchable directory. The regular-file check keeps a
    // directory named like the program from being returned.
    return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs a reentrant database lookup with a buffer that grows while the system asks for more.
template <typename Fn>
int64_t db_lookup(Fn fn) {
    // The buffer doubles after each ERANGE: 16384, 32768 and so on. An ERANGE once it has reached
    // 1 << 24 bytes, or any other error, gives -1.
    std::vector<char> buf(16384);
    for (;;) {
        int64_t id = -1;
        const int r = fn(buf, id);
        if (r == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return r == 0 ? id : -1;
    }
}

}  // namespace

// ---- Locks, files and directories ---------------------------------------------------------

int os_fd_lock(int fd, int mode, int64_t offset, int64_t length) {
    // Mode 0x11 traces to a shared lock that fails at once on conflict, and mode 0x02 to an
    // exclusive lock that waits. Any negative result from the fcntl call passed through
    // os_retry_eintr becomes -1.
    flock fl = range((mode & 0xF) == 1 ? F_RDLCK : F_WRLCK, offset, length);
    const int cmd = (mode & 0x10) ? F_SETLK : F_SETLKW;
    return os_retry_eintr([&] { return fcntl(fd, cmd, &fl); }) < 0 ? -1 : 0;
}

int os_fd_unlock(int fd, int, int64_t offset, int64_t length) {
    flock fl = range(F_UNLCK, offset, length);
    return os_retry_eintr([&] { return fcntl(fd, F_SETLKW, &fl); }) < 0 ? -1 : 0;
}

int os_access(const char *path, int mode) {
    return access(path, mode);
}

FILE *os_fopen(const char *path, const char *mode) {
    return fopen(path, mode);
}

FILE *os_fsopen(const char *path, const char *mode, int) {
    return fopen(path, mode);
}

char *os_getcwd(char *buf, size_t size) {
    return getcwd(buf, size);
}

int os_chdir(const char *path) {
    return chdir(path);
}

ssize_t os_readlink(const char *path, char *buf, size_t size, int) {
    if (buf == nullptr || size == 0) return -1;
    // One byte is held back because readlink writes no NUL. Size 8 and a 10-byte target give 7
    // bytes plus NUL and a return of 7, so a cut target shows as n == size - 1.
    const ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return n;
}

ssize_t os_readlink_path(const char *path, char *buf, size_t size) {
    return os_readlink(path, buf, size, 0);
}

int os_readlink_full2(const char *path, char *out, size_t size, int) {
    if (out == nullptr || size == 0) return -1;
    // Emptying out first means every failure below leaves an empty string. The final test then
    // judges path_join by whether it wrote anything.
    out[0] = '\0';
    char target[PATH_WORK_SIZE];
    if (os_readlink(path, target, sizeof target, 0) < 0) return -1;
    // A relative target is relative to the link's directory, not the current one: for a/b/l
    // pointing at ../x, the directory of a/b/l is joined with ../x.
    if (target[0] == '/') return put(out, size, target);
    char dir[PATH_WORK_SIZE];
    if (str_safecopy(dir, sizeof dir, path) != 0) return -1;
    path_get_dir(dir);
    path_join(out, size, dir, target);
    return out[0] != '\0' ? 0 : -1;
}

int os_readlink_full(const char *path, char *out, size_t size) {
    return os_readlink_full2(path, out, size, 0);
}

int os_which(const char *program, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    if (program == nullptr || program[0] == '\0') return -1;
    char real[PATH_MAX];
    if (strchr(program, '/') != nullptr) {
        // A name with a directory part means that file, as a shell would run it.
        if (realpath(program, real) != nullptr) return put(out, size, real);
        put(out, size, program);
        return -1;
    }
    const char *env = getenv("PATH");
    std::string_view dirs = env != nullptr ? env : "";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // An empty entry would otherwise pick programs from whatever directory is current.
        if (dir.empty()) continue;
        std::string cand(dir);
        cand += '/';
        cand += program;
        if (!is_exec_file(cand)) continue;
        if (realpath(cand.c_str(), real) == nullptr) return -1;
        return put(out, size, real);
    }
    put(out, size, program);
    return -1;
}

int os_cmdline_abs(const char *cmdline, char *out, size_t size) {
    if (out == nullptr || size == 0 || cmdline == nullptr) return -1;
    char work[PATH_WORK_SIZE];
    if (str_safecopy(work, sizeof work, cmdline) != 0) return -1;
    const char *rest = str_cut_first_arg(work);
    char prog[PATH_WORK_SIZE];
    str_safecopy(prog, sizeof prog, work);
    str_unwrap(prog, '"', '"');
    // Quotes are stripped only to find the program; an absolute program returns the original line,
    // quotes and all.
    if (prog[0] == '/') return put(out, size, cmdline);
    char abs[PATH_WORK_SIZE];
    if (os_which(prog, abs, sizeof abs) != 0) {
        out[0] = '\0';
        return -1;
    }
    // For "my tool" -v found as /opt/my tool, the result is "/opt/my tool" -v. The found path is
    // quoted when it holds a blank, and the rest follows after one space.
    path_dquote_if_blank(abs, sizeof abs);
    std::string res = abs;
    if (rest != nullptr && rest[0] != '\0') {
        res += ' ';
        res += rest;
    }
    return put(out, size, res.c_str());
}

int64_t os_user_uid(const char *name) {
    if (name == nullptr) return -1;
    return db_lookup([name](std::vector<char> &buf, int64_t &id) {
        passwd pw{};
        passwd *res = nullptr;
        const int r = getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
        // A missing name comes back as 0 with a null result. Mapping it to ENOENT sends it down
        // the failure path instead of the grow loop, so it ends as -1.
        if (r == 0 && res == nullptr) return ENOENT;
        if (r == 0) id = res->pw_uid;
        return r;
    });
}

int64_t os_group_gid(const char *name) {
    if (name == nullptr) return -1;
    return db_lookup([name](std::vector<char> &buf, int64_t &id) {
        group gr{};
        group *res = nullptr;
        const int r = getgrnam_r(name, &gr, buf.data(), buf.size(), &res);
        if (r == 0 && res == nullptr) return ENOENT;
        if (r == 0) id = res->gr_gid;
        return r;
    });
}

double os_percent_used(const os_vol_info *info) {
    if (info->total == 0) return 0;
    // Clamping free keeps the result in 0..100: total 200 with free 50 gives 75.0, and a reported
    // free of 300 counts as 200 and gives 0.0.
    const uint64_t free = info->free < info->total ? info->free : info->total;
    return static_cast<double>(info->total - free) / static_cast<double>(info->total) * 100.0;
}

// ---- Time ----------------------------------------------------------------------------------

tm *os_localtime(int64_t seconds, tm *out) {
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out);
}

int64_t os_mktime(tm *t) {
    return mktime(t);
}

int64_t os_timegm(tm *t) {
    return timegm(t);
}

uint32_t os_local_date() {
    tm t{};
    // tm_mday is 1..31, so a real date is never 0 and 0 can signal failure. The month stays
    // 0-based, so tm_mon 11 with tm_mday 5 puts 0x0B05 in the low 16 bits.
    if (os_localtime(os_time_sec(), &t) == nullptr) return 0;
    return (static_cast<uint32_t>(t.tm_year) << 16) | (static_cast<uint32_t>(t.tm_mon) << 8) |
           static_cast<uint32_t>(t.tm_mday);
}

void os_local_time_get(os_local_time *lt) {
    timespec ts{};
    // One clock reading feeds both the converted seconds and msec, so they describe one instant.
    // The record is cleared first, so a failed conversion leaves every field 0.
    os_clock_realtime(&ts);
    tm t{};
    *lt = {};
    if (os_localtime(ts.tv_sec, &t) == nullptr) return;
    lt->year = static_cast<uint16_t>(t.tm_year + 1900);
    lt->month = static_cast<uint16_t>(t.tm_mon + 1);
    lt->wday = static_cast<uint16_t>(t.tm_wday);
    lt->mday = static_cast<uint16_t>(t.tm_mday);
    lt->hour = static_cast<uint16_t>(t.tm_hour);
    lt->minute = static_cast<uint16_t>(t.tm_min);
    lt->second = static_cast<uint16_t>(t.tm_sec);
    lt->msec = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}
