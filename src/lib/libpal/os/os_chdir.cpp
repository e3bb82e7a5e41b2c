// Working-directory services that several threads can share.
#include "libpal/os/os_chdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/mutex.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {
// Created by os_chdir_init and freed by os_chdir_exit; os_chdir_exe_dir holds it around its chdir
// call.
pl_mutex *g_chdir_mtx = nullptr;
constexpr size_t kPathMax = 4096;
}  // namespace

int os_chdir_init() {
    // A repeated init keeps the mutex it already has; -1 comes only when allocation fails.
    if (!g_chdir_mtx) g_chdir_mtx = mutex_malloc();
    return g_chdir_mtx ? 0 : -1;
}

void os_chdir_exit() {
    mutex_free(g_chdir_mtx);
    g_chdir_mtx = nullptr;
}

char *os_realpath_mt(const char *path, const char *base, char *out, size_t size) {
    // Bad arguments, or a base that is not a directory, return out unchanged.
    if (!path || !base || !out || size == 0) return out;
    struct stat st;
    if (::stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    // A relative path is joined to the base instead of changing into it: another thread's
    // relative paths must never see a borrowed working directory.
    char joined[kPathMax];
    int n = path[0] == '/' ? std::snprintf(joined, sizeof(joined), "%s", path)
                           : std::snprintf(joined, sizeof(joined), "%s/%s", base, path);
    // snprintf reports the length it wanted, so n at or above the buffer size means the join was
    // cut: a 4090-byte base with a 10-byte path needs 4101 bytes and leaves out empty with
    // ENAMETOOLONG.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(joined)) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return out;
    }
    return os_realpath_s(joined, out, size);
}

char *os_path_copy_s(const char *path, char *out, size_t size) {
    if (!out || size == 0) return out;
    // A null path gives an empty string; a longer path is cut to fit size.
    str_safecopy_trunc(out, size, path ? path : "");
    return out;
}

int os_chdir_exe_dir() {
    char dir[kPathMax];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0) return -1;
    pl_mutex_guard guard(g_chdir_mtx);
    return ::chdir(dir);
}

// Moves only the caller's cwd string, not the process working directory: on success cwd holds the
// target directory with a trailing slash.
int os_chdir_mt(char *cwd, size_t size, const char *arg) {
    PL_CHK_ASSERT(cwd && size && arg, -1);
    char target[kPathMax];
    target[0] = '\0';
    if (!std::strcmp(arg, ".")) {
        path_to_posix_buf(cwd, target, sizeof(target));
    } else if (!std::strcmp(arg, "..")) {
        path_to_posix_buf(cwd, target, sizeof(target));
        // Trailing slashes go first, then the last component: "/a/b/" becomes "/a", and "/a"
        // becomes "/".
        size_t len = std::strlen(target);
        while (len > 1 && target[len - 1] == '/') target[--len] = '\0';
        char *slash = std::strrchr(target, '/');
        if (slash == target)
            std::strcpy(target, "/");
        else if (slash)
            *slash = '\0';
    } else {
        char abs[kPathMax];
        path_get_abs_posix(arg, cwd, abs, sizeof(abs));
        if (abs[0]) path_to_posix_buf(abs, target, sizeof(target));
    }
    if (!target[0]) {
        PL_LOG(LOG2_ERR, "pal", "realpath_mt [%s] failed", arg);
        return -1;
    }
    // The root skips stat; a target that is no directory is replaced by its parent, so "/a/file"
    // becomes "/a".
    if (std::strcmp(target, "/") != 0) {
        struct stat st;
        if (::stat(target, &st) != 0) {
            verr_set_errno(VERR_PATH_NOT_FOUND);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            char *slash = std::strrchr(target, '/');
            if (!slash || slash == target)
                std::strcpy(target, "/");
            else
                *slash = '\0';
        }
    }
    size_t len = std::strlen(target);
    bool slash_end = target[len - 1] == '/';
    // Room for the added slash and the terminator: "/a" needs a size of at least 4.
    if (len + (slash_end ? 0 : 1) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(cwd, target, len + 1);
    if (!slash_end) std::strcat(cwd, "/");
    return 0;
}
