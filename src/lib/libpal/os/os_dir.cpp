// Directory listing with name patterns and rich entries, and the pruning of old files.
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_xattr.h"
#include "libpal/os/posix/os_service.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace {

// Maps a stat mode to the low kind value: device, FIFO and socket give 3, directory 1, regular
// file and link 2. Any other mode is logged as an error with the directory and name, then counted
// as a file, so callers always get one of these three values.
uint32_t kind_of(mode_t mode, const char *dir, const char *name) {
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return OS_DIRENT_DEV;
    if (S_ISDIR(mode)) return OS_DIRENT_DIR;
    if (S_ISREG(mode) || S_ISLNK(mode)) return OS_DIRENT_FILE;
    PL_LOG(LOG2_ERR, "pal", "dir=[%s] item=[%s] unrecognized mode 0x%x", dir, name,
           static_cast<unsigned>(mode));
    return OS_DIRENT_FILE;
}

// True only for the exact names "." and ".."; a name such as "..x" is not one.
bool is_dot(const char *name) {
    return !std::strcmp(name, ".") || !std::strcmp(name, "..");
}

// Frees whatever os_dir_open or a listing holds, including the last entry's xattr text. errno is
// saved and restored so the error that made os_dir_open fail reaches its caller, not one raised by
// closing.
void free_dir(os_dir *d) {
    int e = errno;
    if (d->stream) closedir(d->stream);
    if (d->fd >= 0) ::close(d->fd);
    os_free(d->entry.xattr);
    os_free(d->pattern);
    os_free(d->path);
    os_free(d);
    errno = e;
}

// Fills the entry for name inside dir_path (dir_fd), following the listing's flags.
void fill_entry(os_dirent *e, int dir_fd, const char *dir_path, uint64_t dir_dev, uint32_t flags,
                const char *name) {
    // Cleared first so that, when the fstatat below fails, the entry carries the name alone with
    // an empty status and link.
    std::memset(&e->st, 0, sizeof(e->st));
    e->link[0] = '\0';
    str_safecopy_trunc(e->name, sizeof(e->name), name);
    struct stat st;
    // Status of the entry itself, looked up relative to the listing's descriptor; a link is not
    // followed here.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // only the name is known
    os_stat_from_sys(&st, &e->st);
    const std::string full = std::string(dir_path) + "/" + name;
    uint32_t kind = kind_of(st.st_mode, dir_path, name);
    uint32_t extra = 0;
    // A link gets its target text, and its kind comes from a second fstatat that follows it.
    if (S_ISLNK(st.st_mode)) {
        if (flags & OS_DIR_F_LINK_FULL)
            os_readlink_full2(full.c_str(), e->link, sizeof(e->link), 0);
        else
            os_readlink(full.c_str(), e->link, sizeof(e->link), 0);
        struct stat tst;
        // A dangling link keeps the kind from its own mode, 2 (file).
        if (::fstatat(dir_fd, name, &tst, 0) == 0) kind = kind_of(tst.st_mode, dir_path, name);
        extra |= OS_DIRENT_LINK;
    }
    // Allocated per entry; os_readdir frees it before reading the next one.
    if (flags & OS_DIR_F_XATTR) e->xattr = os_get_file_xattr_info(full.c_str());
    if (kind == OS_DIRENT_DIR) {
        // A directory on another device than the listed directory is marked as a mount point.
        // Links are skipped so that the target text read above is not replaced by ".".
        if ((flags & OS_DIR_F_MOUNT) && st.st_dev != dir_dev && !S_ISLNK(st.st_mode)) {
            extra |= OS_DIRENT_LINK;
            str_safecopy(e->link, sizeof(e->link), ".");
        }
        if (flags & OS_DIR_F_SUBDIR) {
            // Opens and reads the subdirectory, so this costs one extra listing per directory
            // entry; a failure is logged at verbose level and leaves the flag unset.
            int r = os_dir_is_has_subdir(full.c_str());
            if (r == 1)
                extra |= OS_DIRENT_HAS_SUBDIR;
            else if (r < 0)
                PL_LOG(uint32_t{LOG2_VERB} | LOG2_F_ERRNO, "pal",
                       "os_dir_is_has_subdir [%s] err: ", full.c_str());
        }
    } else if (S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size) {
        // Example: a 1048576-byte file with 8 blocks gives 8 * 512 = 4096 < 1048576, so it is
        // flagged.
        extra |= OS_DIRENT_SPARSE;
    }
    // The low kind and the flags share one field: a test for the plain kind must mask with 0xff,
    // as os_dir_prune_files does.
    e->st.kind = kind | extra;
}

}  // namespace

// A null path gives EINVAL. A DIR stream supplies the names and a separate O_DIRECTORY descriptor
// serves fstatat. The stat supplies the device for mount detection.
os_dir *os_dir_open(const char *path, const char *pattern, uint32_t flags) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    auto *d = static_cast<os_dir *>(os_malloc0(sizeof(os_dir)));
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->fd = -1;
    d->flags = flags;
    // A link given as the directory is listed under its target's name.
    char resolved[4096];
    // A non-empty result replaces the given path, both for opening and for every entry's full
    // path.
    os_readlink_s(path, resolved, sizeof(resolved));
    d->path = os_strdup(resolved[0] ? resolved : path);
    d->stream = d->path ? ::opendir(d->path) : nullptr;
    struct stat st;
    if (!d->stream || ::stat(d->path, &st) != 0) {
        free_dir(d);
        return nullptr;
    }
    d->dev = st.st_dev;
    d->fd = ::open(d->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An empty pattern counts as no pattern.
    if (d->fd < 0 || (pattern && *pattern && !(d->pattern = os_strdup(pattern)))) {
        free_dir(d);
        return nullptr;
    }
    return d;
}

os_dir *os_opendir(const char *path) {
    return os_dir_open(path, nullptr, 0);
}

os_dir *os_opendir_match(const char *path, const char *pattern) {
    return os_dir_open(path, pattern, 0);
}

// pos counts every entry read, including the ones the pattern skips; os_seekdir depends on that
// count.
os_dirent *os_readdir(os_dir *dir) {
    PL_CHK_ASSERT(dir, nullptr);
    errno = 0;
    os_free(dir->entry.xattr);
    dir->entry.xattr = nullptr;
    dir->entry.link[0] = '\0';
    for (;;) {
        // Reset before each readdir so that null with errno 0 means the end and null with errno
        // set means an error.
        errno = 0;
        struct dirent *de = ::readdir(dir->stream);
        if (!de) return nullptr;
        dir->pos++;
        if (dir->pattern && !pl_glob_match_any(de->d_name, dir->pattern)) continue;
        fill_entry(&dir->entry, dir->fd, dir->path, dir->dev, dir->flags, de->d_name);
        // Cleared because a failed fstatat or link read inside fill_entry may have set errno, yet
        // the entry is still returned.
        errno = 0;
        return &dir->entry;
    }
}

int os_closedir(os_dir *dir) {
    if (dir) free_dir(dir);
    return 0;
}

// A forward move reads and discards entries. A backward move reopens the directory by path and
// counts from 0. pos becomes index even when the listing ends sooner: index 10 in a 4-entry
// directory leaves pos 10, and the next read gives null.
int os_seekdir(os_dir *dir, int64_t index) {
    PL_CHK_ASSERT(dir, -1);
    if (index == dir->pos) return 0;
    if (index < dir->pos) {
        // The new stream is opened before the old one is closed, so a failed reopen leaves the
        // listing unchanged.
        DIR *s = ::opendir(dir->path);
        if (!s) return -1;
        ::closedir(dir->stream);
        dir->stream = s;
        dir->pos = 0;
    }
    while (dir->pos < index && ::readdir(dir->stream)) dir->pos++;
    dir->pos = index;
    return 0;
}

// One trailing separator is dropped unless the path is a single character: "/tmp/" gives name
// "tmp", while "/" stays "/" with an empty name.
int os_ldirent(const char *path, uint32_t flags, os_dirent *entry) {
    PL_CHK_ASSERT(path && entry, -1);
    std::string p = path;
    if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    std::memset(entry, 0, sizeof(*entry));
    // On failure the entry stays zeroed and the status result is returned.
    int r = os_lstat(p.c_str(), &entry->st);
    if (r != 0) return r;
    size_t cut = p.find_last_of("/\\");
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    str_safecopy_trunc(entry->name, sizeof(entry->name), name.c_str());
    if (entry->st.kind & OS_STAT_LINK) {
        if (flags & OS_DIR_F_LINK_FULL)
            os_readlink_full2(p.c_str(), entry->link, sizeof(entry->link), 0);
        else
            os_readlink(p.c_str(), entry->link, sizeof(entry->link), 0);
    }
    // The whole kind must equal OS_STAT_DIR, so a kind with any flag bit set is not checked for
    // subdirectories.
    if (entry->st.kind == OS_STAT_DIR && (flags & OS_DIR_F_SUBDIR) &&
        os_dir_is_has_subdir(p.c_str()) == 1)
        entry->st.kind |= OS_DIRENT_HAS_SUBDIR;
    return 0;
}

// Stops at the first match. A link to a directory has kind DIR|LINK, and an entry whose status
// failed has kind 0, so neither matches.
int os_dir_is_has_subdir(const char *path) {
    os_dir *d = os_opendir(path);
    if (!d) return -1;
    int found = 0;
    while (os_dirent *e = os_readdir(d)) {
        if (!is_dot(e->name) && e->st.kind == OS_DIRENT_DIR) {
            found = 1;
            break;
        }
    }
    os_closedir(d);
    return found;
}

// Names sort by bytes: with log-1, log-2 and log-3 and keep 2, only log-1 is unlinked. Links to
// files carry FILE|LINK and pass the mask; the link itself is removed. A negative keep removes all
// matches. unlink failures are ignored, and the result is still 0.
int os_dir_prune_files(const char *dir, const char *pattern, int keep) {
    os_dir *d = os_opendir_match(dir, pattern);
    if (!d) return -1;
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d)) {
        if ((e->st.kind & 0xff) == OS_DIRENT_FILE && !is_dot(e->name)) names.emplace_back(e->name);
    }
    os_closedir(d);
    if (keep < 0) keep = 0;
    if (names.size() > static_cast<size_t>(keep)) {
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return std::strcmp(a.c_str(), b.c_str()) < 0;
        });
        // Cannot underflow: the test above ensures size > keep.
        for (size_t i = 0; i < names.size() - static_cast<size_t>(keep); i++)
            ::unlink((std::string(dir) + "/" + names[i]).c_str());
    }
    return 0;
}
