// Directory creation with all parents, removal and the directory test.
#include "libpal/os/os_dir3.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/string/str_safe.h"

namespace {
constexpr size_t kPathMax = 4096;
}

// stat follows links, so a link to a directory gives 1; a null path gives -1 without setting
// errno.
int os_dir_exists(const char *path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int os_mkdir_owner(const char *path, uint32_t mode, uint32_t uid, uint32_t gid) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // An existing non-directory is refused with EACCES instead of being handed to mkdir.
    int d = os_dir_exists(path);
    if (d == 1) return 0;
    if (d == 0) {
        errno = EACCES;
        return -1;
    }
    if (::mkdir(path, mode) != 0) {
        // Another process may have made it between the test and the call.
        int e = errno;
        if (e == EEXIST && os_dir_exists(path) == 1) return 0;
        errno = e;
        return -1;
    }
    // The chown result is discarded, so 0 is returned even when the ownership change fails.
    if (uid != UINT32_MAX && gid != UINT32_MAX) (void)!::chown(path, uid, gid);
    return 0;
}

int os_mkdir(const char *path, uint32_t mode) {
    return os_mkdir_owner(path, mode, UINT32_MAX, UINT32_MAX);
}

int os_mkdir_default(const char *path) {
    return os_mkdir(path, 0755);
}

// Each separator is cut in turn: "a/b/c" makes "a", "a/b", then "a/b/c". Scanning starts at 1 so a
// leading '/' never yields an empty path. Backslashes become '/' in the copy.
int os_mkdirs(const char *path) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    size_t len = std::strlen(path);
    if (len >= kPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[kPathMax];
    std::memcpy(buf, path, len + 1);
    for (size_t i = 1; i < len; i++) {
        if (buf[i] != '/' && buf[i] != '\\') continue;
        buf[i] = '\0';
        // access skips parts that already exist; an existing non-directory part fails through
        // os_mkdir_default with EACCES.
        if (::access(buf, F_OK) != 0 && os_mkdir_default(buf) != 0) return -1;
        buf[i] = '/';
    }
    return os_mkdir_default(buf);
}

// The text before the last separator: "a/b/f" makes "a/b". "/f" cuts at 0 and counts as the root.
int os_mkdirs_parent(const char *path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const char *cut = nullptr;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) {
        errno = ENOENT;
        return -1;
    }
    size_t len = static_cast<size_t>(cut - path);
    if (len >= kPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (len == 0) return 0;  // the root
    char buf[kPathMax];
    std::memcpy(buf, path, len);
    buf[len] = '\0';
    return os_mkdirs(buf);
}

int os_rmdir(const char *path) {
    return path ? ::rmdir(path) : -1;
}
