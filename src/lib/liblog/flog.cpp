// The small file log: appends, the reopen after a stream error, and the cut to the newer half.
#include "liblog/flog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"
#include "libpal/os/os_retry.h"
#include "libpal/os/os_time_f.h"
#include "liblog/liblog.h"

namespace {

constexpr const char *k_tag = "flog";
constexpr size_t k_time_size = 32;

// Opens path for appending ("a+") or, with truncate, empty for writing ("w+"). A file made here
// gets mode 0600 whatever the umask: the login log names users and addresses.
FILE *open_stream(const char *path, bool truncate) {
    const int flags = O_RDWR | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    // Another process may remove or create the file between the two opens: a few rounds.
    for (int round = 0; round < 3; ++round) {
        int fd = os_retry_eintr([&] { return open(path, flags | O_CREAT | O_EXCL, 0600); });
        if (fd >= 0) {
            if (fchmod(fd, 0600) != 0) {
                close(fd);
                return nullptr;
            }
        } else if (errno == EEXIST) {
            fd = os_retry_eintr([&] { return open(path, flags); });
            if (fd < 0 && errno == ENOENT) continue;
        }
        if (fd < 0) return nullptr;
        FILE *fp = fdopen(fd, truncate ? "w+" : "a+");
        if (fp == nullptr) close(fd);
        return fp;
    }
    return nullptr;
}

void close_stream(flog *f) {
    if (f->fp != nullptr) fclose(f->fp);
    f->fp = nullptr;
}

bool reopen(flog *f) {
    close_stream(f);
    f->fp = open_stream(f->path, false);
    return f->fp != nullptr;
}

bool put(flog *f, const void *prefix, size_t prefix_len, const void *data, size_t len) {
    if (f->fp == nullptr) return false;
    return fwrite(prefix, 1, prefix_len, f->fp) == prefix_len &&
           fwrite(data, 1, len, f->fp) == len && fflush(f->fp) == 0;
}

// Keeps the bytes after the first newline of the file's last max_size / 2 bytes.
void apply_cap(flog *f) {
    if (fseeko(f->fp, 0, SEEK_END) != 0) return;
    const int64_t size = ftello(f->fp);
    if (size < static_cast<int64_t>(f->max_size)) return;
    const size_t keep = f->max_size / 2;
    c_ptr<char, os_free> buf(static_cast<char *>(os_malloc(keep > 0 ? keep : 1)));
    if (!buf) return;  // tried again at the next write
    size_t got = 0;
    if (fseeko(f->fp, size - static_cast<int64_t>(keep), SEEK_SET) == 0)
        got = fread(buf.get(), 1, keep, f->fp);
    if (got > 0) {
        const char *nl = static_cast<const char *>(memchr(buf.get(), '\n', got));
        const char *from = nl != nullptr ? nl + 1 : buf.get();
        const size_t n = got - static_cast<size_t>(from - buf.get());
        // The kept half goes through a stream of its own; the log then reopens for appending,
        // so later entries land at the end even where another writer appended meanwhile.
        close_stream(f);
        if (FILE *out = open_stream(f->path, true)) {
            fwrite(from, 1, n, out);
            fclose(out);
        }
        if (!reopen(f)) return;
    }
    fseeko(f->fp, 0, SEEK_END);
}

int write_entry(flog *f, const void *prefix, size_t prefix_len, const void *data, size_t len) {
    if (!put(f, prefix, prefix_len, data, len)) {
        if (f->fp != nullptr) clearerr(f->fp);
        if (!reopen(f) || !put(f, prefix, prefix_len, data, len)) return -1;
    }
    if (f->max_size == 0) return 0;
    apply_cap(f);
    return 0;
}

}  // namespace

flog *flog_open(const char *path, const flog_opt *opt) {
    if (path == nullptr || opt == nullptr) return nullptr;
    auto *f = static_cast<flog *>(os_malloc0(sizeof(flog)));
    if (f == nullptr) return nullptr;
    f->path = os_strdup(path);
    f->mutex = mutex_malloc();
    f->max_size = opt->max_size;
    f->flags = opt->flags;
    if (f->path == nullptr || f->mutex == nullptr) {
        flog_close(f);
        return nullptr;
    }
    f->fp = open_stream(path, false);
    if (f->fp == nullptr) {
        PL_LOG(LOG2_DBG, k_tag, "fopen %s error: %s\n", path, strerror(errno));
        flog_close(f);
        return nullptr;
    }
    return f;
}

int flog_printf(flog *f, const char *fmt, ...) {
    if (f == nullptr) return -1;
    char line[FLOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    return flog_write_locked(f, line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
}

int flog_write_locked(flog *f, const void *data, size_t len) {
    if (f == nullptr) return -1;
    pl_mutex_guard lock(f->mutex);
    char stamp[k_time_size] = "";
    size_t stamp_len = 0;
    if ((f->flags & FLOG_F_TIME) != 0) {
        os_get_now_time_type(0, stamp, sizeof(stamp));
        stamp_len = strlen(stamp);
        stamp[stamp_len++] = ' ';
    }
    f->last_ret = write_entry(f, stamp, stamp_len, data, len);
    return f->last_ret;
}

int flog_write(flog *f, const void *data, size_t len) {
    if (f == nullptr) return -1;
    return write_entry(f, "", 0, data, len);
}

int flog_close(flog *f) {
    if (f == nullptr) return -1;
    close_stream(f);
    os_free(f->path);
    mutex_free(f->mutex);
    os_free(f);
    return 0;
}
