// Files at names the user did not type: made only where nothing stands, used only when they
// are the caller's own, joined to a set only when they are what the set's first file is.
#include "libpal/os/os_file_own.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file2.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/posix/os_local_file.h"

namespace {

bool of_caller_or_root(uint32_t uid) {
    return uid == 0 || uid == static_cast<uint32_t>(geteuid());
}

// What a file of this mode is, for a refusal: "a FIFO", "a directory"...
const char *kind_of(uint32_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// The refusal of path for why, in errp and errno (EPERM): null.
os_file *refuse(const char *path, const char *why, pl_error *errp) {
    ERRP_SET(errp, VERR_ACCESS_DENIED, "[%s] refused: %s", path, why);
    errno = EPERM;
    return nullptr;
}

os_file *system_error(const char *path, const char *what, pl_error *errp) {
    const int e = errno;
    ERRP_SET(errp, os_verr_get(e) ? os_verr_get(e) : VERR_OPEN_FAILED, "%s [%s] failed [%s]", what,
             path, os_errno_str(e));
    errno = e;
    return nullptr;
}

// Whether path names a file of this host's file system. Another file driver's files (files in
// memory, devices of the platform's own) have no owner among the host's users: they are taken
// as they are.
bool on_host(const char *path) {
    return os_file_find_ops(path) == &g_os_local_file_ops;
}

// The status of what an open file is. false with errno set.
bool status_of(os_file *f, struct os_stat *st) {
    if (os_file_get_stat(f, st) == 1) return true;
    if (errno == 0) errno = EIO;
    return false;
}

}  // namespace

const char *os_own_file_reason(const struct os_stat &st, os_own_use use, char *why, size_t size) {
    why[0] = '\0';
    // A link is replaced without a look at what it leads to.
    const bool replaced_link = use == OS_OWN_REPLACE && S_ISLNK(st.mode);
    if (!S_ISREG(st.mode) && !replaced_link) {
        snprintf(why, size, "it is %s", kind_of(st.mode));
    } else if (!of_caller_or_root(st.uid)) {
        snprintf(why, size, "%s belongs to uid %u, neither to you nor to root",
                 replaced_link ? "it is a symbolic link that" : "it", st.uid);
    } else if (use == OS_OWN_REPLACE) {
        // Its name goes: who else may write it, or what other names it has, changes nothing.
    } else if ((st.mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, size, "group or others can write it (mode %03o)", st.mode & 0777u);
    } else if (st.nlink > 1) {
        snprintf(why, size, "it has %llu names (hard links)",
                 static_cast<unsigned long long>(st.nlink));
    }
    return why;
}

const char *os_path_way_reason(const char *path, char *why, size_t size) {
    why[0] = '\0';
    if (path == nullptr) return why;
    const std::string p(path);
    // Each directory named on the way, from the top down; the last name is the caller's.
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) {
        if (p[at - 1] == '/') continue;
        const std::string dir = p.substr(0, at);
        struct os_stat st {};
        if (os_lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.mode) || of_caller_or_root(st.uid))
            continue;
        snprintf(why, size, "[%s] on its way is a symbolic link of uid %u", dir.c_str(), st.uid);
        break;
    }
    return why;
}

os_file *os_file_create_new(const char *path, uint32_t oflags, uint32_t mode, pl_error *errp) {
    if (!on_host(path)) {
        os_file *f = os_file_open_posix(path, oflags | OS_OFLAG_CREAT, mode);
        return f != nullptr ? f : system_error(path, "create", errp);
    }
    char why[OS_OWN_WHY_SIZE];
    if (os_path_way_reason(path, why, sizeof(why))[0] != '\0') return refuse(path, why, errp);
    const uint32_t flags = (oflags & ~uint32_t{OS_OFLAG_TRUNC}) | OS_OFLAG_CREAT | OS_OFLAG_EXCL |
                           OS_OFLAG_NOFOLLOW | OS_OFLAG_CLOEXEC;
    os_file *f = os_file_open_posix(path, flags, mode);
    if (f != nullptr) return f;
    if (errno != EEXIST) return system_error(path, "create", errp);
    struct os_stat st {};
    if (os_lstat(path, &st) != 0) return refuse(path, "something stands there", errp);
    if (!S_ISREG(st.mode)) {
        snprintf(why, sizeof(why), "%s stands there",
                 S_ISLNK(st.mode) ? "a symbolic link" : kind_of(st.mode));
    } else {
        snprintf(why, sizeof(why), "a file of uid %u stands there", st.uid);
    }
    os_file *none = refuse(path, why, errp);
    errno = EEXIST;
    return none;
}

os_file *os_file_open_own(const char *path, uint32_t oflags, uint32_t links, pl_error *errp) {
    const uint32_t kept = oflags & ~uint32_t{OS_OFLAG_CREAT | OS_OFLAG_EXCL | OS_OFLAG_TRUNC};
    if (!on_host(path)) {
        os_file *f = os_file_open_posix(path, kept, 0);
        return f != nullptr || errno == ENOENT ? f : system_error(path, "open", errp);
    }
    char why[OS_OWN_WHY_SIZE];
    if (os_path_way_reason(path, why, sizeof(why))[0] != '\0') return refuse(path, why, errp);
    struct os_stat st {};
    if (os_lstat(path, &st) != 0) return errno == ENOENT ? nullptr : system_error(path, "open", errp);
    // A non-blocking open: a FIFO in the name's place must not hold the run up; a regular
    // file ignores the flag.
    uint32_t flags = kept | OS_OFLAG_NONBLOCK | OS_OFLAG_CLOEXEC | OS_OFLAG_NOFOLLOW;
    if (S_ISLNK(st.mode)) {
        if (links != OS_OWN_OWN_LINK) return refuse(path, "it is a symbolic link", errp);
        if (!of_caller_or_root(st.uid)) {
            snprintf(why, sizeof(why), "it is a symbolic link of uid %u", st.uid);
            return refuse(path, why, errp);
        }
        flags &= ~uint32_t{OS_OFLAG_NOFOLLOW};
        if (os_stat(path, &st) != 0) return system_error(path, "open", errp);
    }
    // Anything but a regular file is refused before it is opened: an open may do something
    // of its own (a device's) or wait (a FIFO's).
    if (!S_ISREG(st.mode)) {
        snprintf(why, sizeof(why), "it is %s", kind_of(st.mode));
        return refuse(path, why, errp);
    }
    os_file *f = os_file_open_posix(path, flags, 0);
    if (f == nullptr) {
        if (errno == ELOOP) return refuse(path, "it is a symbolic link", errp);
        return system_error(path, "open", errp);
    }
    if (!status_of(f, &st)) {
        os_file *none = system_error(path, "stat", errp);
        os_file_close(f);
        return none;
    }
    if (os_own_file_reason(st, OS_OWN_WRITE_INTO, why, sizeof(why))[0] != '\0') {
        os_file_close(f);
        return refuse(path, why, errp);
    }
    return f;
}

const char *os_set_member_reason(const char *path, uint32_t owner, struct os_stat *st, char *why,
                                 size_t size) {
    why[0] = '\0';
    if (!on_host(path)) {
        *st = {};
        st->mode = S_IFREG;
        st->uid = owner;
    } else if (os_lstat(path, st) != 0) {
        snprintf(why, size, "%s", strerror(errno));
    } else if (!S_ISREG(st->mode) && !S_ISBLK(st->mode)) {
        snprintf(why, size, "it is %s", kind_of(st->mode));
    } else if (st->uid != owner) {
        snprintf(why, size, "it belongs to uid %u, the set's first file to uid %u", st->uid, owner);
    }
    return why;
}

os_file *os_file_open_judged(const char *path, const struct os_stat &judged, bool follow) {
    if (!on_host(path)) return os_file_open_posix(path, OS_OFLAG_RDONLY, 0);
    uint32_t flags = OS_OFLAG_RDONLY | OS_OFLAG_NONBLOCK | OS_OFLAG_CLOEXEC;
    if (!follow) flags |= OS_OFLAG_NOFOLLOW;
    os_file *f = os_file_open_posix(path, flags, 0);
    if (f == nullptr) return nullptr;
    struct os_stat st {};
    if (!status_of(f, &st) || st.dev != judged.dev || st.ino != judged.ino ||
        ((st.mode ^ judged.mode) & S_IFMT) != 0) {
        os_file_close(f);
        errno = ESTALE;
        return nullptr;
    }
    return f;
}

struct os_fd_name {
    std::string dir;     // the directory's own path, for its removal
    int dir_fd = -1;     // held while the name is in use
    std::string link;    // the link's name in it
    std::string handed;  // "/proc/self/fd/<dir_fd>"
};

os_fd_name *os_fd_name_new(os_file *file, const char *file_name, pl_error *errp) {
    const int fd = os_file_fileno(file);
    if (fd < 0 || file_name == nullptr || file_name[0] == '\0' ||
        std::strchr(file_name, '/') != nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "no name can be made for [%s]",
                 file_name ? file_name : "");
        return nullptr;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/jtdd.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        system_error(dir.c_str(), "mkdtemp", errp);
        return nullptr;
    }
    std::unique_ptr<os_fd_name, void (*)(os_fd_name *)> n(new (std::nothrow) os_fd_name,
                                                          os_fd_name_free);
    if (n == nullptr) {
        rmdir(dir.c_str());
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    n->dir = dir;
    n->link = file_name;
    n->dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string target = "/proc/self/fd/" + std::to_string(fd);
    struct stat through {};
    struct stat held {};
    // The link must lead to the very file: without /proc it would lead nowhere.
    if (n->dir_fd < 0 || symlinkat(target.c_str(), n->dir_fd, file_name) != 0 ||
        fstatat(n->dir_fd, file_name, &through, 0) != 0 || fstat(fd, &held) != 0 ||
        through.st_dev != held.st_dev || through.st_ino != held.st_ino) {
        system_error(dir.c_str(), "a name for the open file in", errp);
        return nullptr;
    }
    n->handed = "/proc/self/fd/" + std::to_string(n->dir_fd);
    return n.release();
}

const char *os_fd_name_dir(const os_fd_name *name) {
    return name->handed.c_str();
}

void os_fd_name_free(os_fd_name *name) {
    if (name == nullptr) return;
    if (name->dir_fd >= 0) {
        unlinkat(name->dir_fd, name->link.c_str(), 0);
        ::close(name->dir_fd);
    }
    rmdir(name->dir.c_str());
    delete name;
}
