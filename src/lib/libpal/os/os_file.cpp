// File-system services on paths: status records, thin wrappers and creation with attributes.
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir3.h"
#include "libpal/os/posix/os_service.h"
#include "libpal/string/str_safe.h"

namespace {

os_file_time from_ts(const timespec &ts) {
    return {ts.tv_sec, ts.tv_nsec};
}

// A time whose seconds are 0 becomes UTIME_OMIT, so utimensat leaves it as it was; for example,
// atime.sec 0 with mtime.sec 100 sets only the modification time. The nanoseconds are kept only
// when the seconds are nonzero.
void times_to_ts(const os_file_times *t, timespec ts[2]) {
    ts[0].tv_sec = t->atime.sec;
    ts[0].tv_nsec = t->atime.sec ? t->atime.nsec : UTIME_OMIT;
    ts[1].tv_sec = t->mtime.sec;
    ts[1].tv_nsec = t->mtime.sec ? t->mtime.nsec : UTIME_OMIT;
}

// The OS_LSTAT_MODE2 flag decides which of the two mode fields applies; without it, mode2 is
// ignored.
uint32_t attr_mode(const os_file_lstat *attr) {
    return (attr->flags & OS_LSTAT_MODE2) ? attr->mode2 : attr->mode;
}

}  // namespace

// ---- Status ------------------------------------------------------------------------------

void os_stat_from_sys(const struct stat *st, struct os_stat *out) {
    // Zeroing first leaves reserved at 0, since no field of struct stat fills it.
    std::memset(out, 0, sizeof(*out));
    // Anything that is not a directory counts as a file, including devices, fifos and sockets.
    out->kind = S_ISDIR(st->st_mode) ? OS_STAT_DIR : OS_STAT_FILE;
    // Only lstat can report a link. For one, S_ISDIR is false, so kind becomes OS_STAT_FILE |
    // OS_STAT_LINK = 0x102. Through stat the link is followed and this bit stays clear.
    if (S_ISLNK(st->st_mode)) out->kind |= OS_STAT_LINK;
    out->mode = st->st_mode;
    out->uid = st->st_uid;
    out->gid = st->st_gid;
    out->size = st->st_size;
    out->atime = from_ts(st->st_atim);
    out->mtime = from_ts(st->st_mtim);
    out->ctime = from_ts(st->st_ctim);
    out->nlink = st->st_nlink;
    out->dev = st->st_dev;
    out->rdev = st->st_rdev;
    out->ino = st->st_ino;
    out->blksize = st->st_blksize;
    out->blocks = st->st_blocks;
}

void os_stat_to_sys(const struct os_stat *in, struct stat *out) {
    std::memset(out, 0, sizeof(*out));
    out->st_mode = in->mode;
    // The kind's low byte picks the type. For example, 0x801 gives S_IFDIR|0775, while 0x802 gives
    // S_IFREG|0775. The mode copied just above is discarded.
    if (in->kind & 0x800)
        out->st_mode = ((in->kind & 0xff) == OS_STAT_DIR ? S_IFDIR : S_IFREG) | 0775;
    out->st_uid = in->uid;
    out->st_gid = in->gid;
    out->st_size = in->size;
    out->st_atim = {in->atime.sec, in->atime.nsec};
    out->st_mtim = {in->mtime.sec, in->mtime.nsec};
    out->st_ctim = {in->ctime.sec, in->ctime.nsec};
    out->st_nlink = in->nlink;
    out->st_dev = in->dev;
    out->st_rdev = in->rdev;
    out->st_ino = in->ino;
    out->st_blksize = in->blksize;
    out->st_blocks = in->blocks;
}

// The copy goes field by field, so to->reserved keeps whatever it held before.
void os_stat_copy(const struct os_stat *from, struct os_stat *to) {
    to->kind = from->kind;
    to->mode = from->mode;
    to->uid = from->uid;
    to->gid = from->gid;
    to->size = from->size;
    to->atime = from->atime;
    to->mtime = from->mtime;
    to->ctime = from->ctime;
    to->nlink = from->nlink;
    to->dev = from->dev;
    to->rdev = from->rdev;
    to->ino = from->ino;
    to->blksize = from->blksize;
    to->blocks = from->blocks;
}

int os_stat(const char *path, struct os_stat *out) {
    struct stat st;
    // A null path or out gives -1 without calling stat; otherwise errno is left as stat set it.
    if (!path || !out || ::stat(path, &st) != 0) return -1;
    os_stat_from_sys(&st, out);
    return 0;
}

int os_lstat(const char *path, struct os_stat *out) {
    struct stat st;
    if (!path || !out || ::lstat(path, &st) != 0) return -1;
    os_stat_from_sys(&st, out);
    return 0;
}

int pl_stat(const char *, struct os_stat *) {
    PL_LOG(LOG2_ERR, "pal", "no imp!");
    return -1;
}

int pl_lstat(const char *, struct os_stat *) {
    PL_LOG(LOG2_ERR, "pal", "no imp!");
    return -1;
}

int os_file_exists(const char *path) {
    struct stat st;
    // stat follows links, so a dangling link gives -1. A directory gives 0, which is false in a
    // test, so callers must compare with 1 to mean "a file exists".
    if (!path || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int os_file_is_same(const char *path1, const char *path2) {
    struct stat a, b;
    // A stat failure on either path reads as "not the same" (0), not as an error.
    if (!path1 || !path2 || ::stat(path1, &a) != 0 || ::stat(path2, &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

// ---- Thin wrappers -------------------------------------------------------------------------

int pl_access(const char *path, int mode) {
    return ::access(path, mode);
}
int pl_mkdir(const char *path, uint32_t mode) {
    return os_mkdir(path, mode);
}
int pl_rmdir(const char *path) {
    return ::rmdir(path);
}
int pl_unlink(const char *path) {
    return ::unlink(path);
}
int os_unlink(const char *path) {
    return ::unlink(path);
}
int pl_remove(const char *path) {
    return ::remove(path);
}
int os_remove(const char *path) {
    return ::remove(path);
}
int pl_rename(const char *from, const char *to) {
    return ::rename(from, to);
}
int os_rename(const char *from, const char *to) {
    return ::rename(from, to);
}

int os_rename_safe(const char *from, const char *to, int overwrite) {
    if (overwrite) return ::rename(from, to);
    // One step where the kernel offers it, so no file that appears meanwhile is replaced.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Only "not supported" answers fall back to the check below. Any other failure, such as EEXIST
    // for an existing target, is returned as it is.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    struct stat st;
    // lstat is used so that a dangling symbolic link at the target also counts as existing.
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

int pl_link(const char *from, const char *to) {
    return ::link(from, to);
}
int os_link(const char *from, const char *to) {
    return ::link(from, to);
}
int pl_symlink(const char *target, const char *link) {
    return ::symlink(target, link);
}
int os_symlink(const char *target, const char *link) {
    return ::symlink(target, link);
}
int pl_truncate(const char *path, int64_t length) {
    return ::truncate(path, length);
}
int os_mknod(const char *path, uint32_t mode, uint64_t dev) {
    return ::mknod(path, mode, dev);
}
int os_mkfifo(const char *path, uint32_t mode) {
    return ::mkfifo(path, mode);
}
int os_chmod(const char *path, uint32_t mode) {
    return ::chmod(path, mode);
}
int os_lchmod(const char *path, uint32_t mode) {
    return ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}
int os_chown(const char *path, uint32_t uid, uint32_t gid) {
    return ::chown(path, uid, gid);
}
int os_lchown(const char *path, uint32_t uid, uint32_t gid) {
    return ::lchown(path, uid, gid);
}
uint32_t os_umask(uint32_t mask) {
    return ::umask(mask);
}

char *os_realpath_s(const char *path, char *out, size_t size) {
    if (!out || size == 0) return out;
    // out is emptied before anything else, so every failure path returns an empty string.
    out[0] = '\0';
    char buf[PATH_MAX];
    if (!path || !::realpath(path, buf)) return out;
    // A resolved path that does not fit is refused with ENAMETOOLONG rather than cut short.
    if (std::strlen(buf) >= size) {
        errno = ENAMETOOLONG;
        return out;
    }
    str_safecopy(out, size, buf);
    return out;
}

char *os_realpath(const char *path, char *out) {
    return os_realpath_s(path, out, 4096);
}

int os_readlink_s(const char *path, char *out, size_t size) {
    if (!out || size == 0) return 0;
    struct stat st;
    if (path && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) &&
        os_readlink_full(path, out, size) == 0)
        return 0;
    // This is reached when path is not a link or reading it failed: out gets path itself, or ""
    // for a null path. The result is 0 in every case.
    str_safecopy(out, size, path ? path : "");
    return 0;
}

int os_remove_any(const char *path) {
    if (::remove(path) == 0) return 0;
    // This runs when remove failed; its errno is replaced by rmdir's.
    return ::rmdir(path);
}

int os_set_file_time(const char *path, const os_file_times *times) {
    timespec ts[2];
    times_to_ts(times, ts);
    return ::utimensat(AT_FDCWD, path, ts, 0);
}

int os_set_file_ltime(const char *path, const os_file_times *times) {
    timespec ts[2];
    times_to_ts(times, ts);
    // With AT_SYMLINK_NOFOLLOW, a final link gets its own times set, not its target's.
    return ::utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

// ---- Creation ----------------------------------------------------------------------------------

int os_set_file_lstat(const char *path, const os_file_lstat *attr) {
    PL_CHK_ASSERT(path && attr, -1);
    uint32_t mode = attr_mode(attr);
    int ret = 0;
    // The mask 0xc00 is 04000|02000 octal. After a failed lchown, the mode is applied without
    // those bits, and the result becomes -1 even if the later steps succeed.
    if (::lchown(path, attr->uid, attr->gid) != 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "lchown [%s] uid=%u gid=%u err: ", path,
               attr->uid, attr->gid);
        // Set-id bits must not survive on a file that kept someone else's ownership.
        mode &= ~0xc00u;
        ret = -1;
    }
    struct stat st;
    // If lstat fails, the path is treated as no link, so chmod is still tried and its failure
    // reported.
    bool is_link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    // A symbolic link has no mode of its own on this system.
    if (!is_link && ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) != 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "lchmod [%s] mode=0%o err: ", path, mode);
        ret = -1;
    }
    // Only whole seconds are passed, so the nanoseconds become 0. ctime is not set here. An atime
    // or mtime of 0 leaves that time unchanged.
    os_file_times t{};
    t.atime.sec = attr->atime;
    t.mtime.sec = attr->mtime;
    if (os_set_file_ltime(path, &t) != 0) {
        PL_LOG(uint32_t{LOG2_DBG} | LOG2_F_ERRNO, "pal", "lutime [%s] err: ", path);
        // Returning here gives -1 whatever ret held, since earlier failures also meant -1.
        return -1;
    }
    return ret;
}

int os_file_set_attr(os_file *file, const os_file_lstat *attr) {
    PL_CHK_ASSERT(file && attr, -1);
    int ret = 0;
    // Owner before mode: a change of owner clears the set-id bits the mode asks for.
    if (os_file_set_owner(file, attr->uid, attr->gid) != 1) ret = -1;
    // The result of setting the mode is not checked and does not affect the return value.
    os_file_set_mode(file, attr_mode(attr));
    os_file_times t{};
    t.atime.sec = attr->atime;
    t.mtime.sec = attr->mtime;
    // Unlike os_set_file_lstat, ctime is passed on; whether it takes effect is up to the driver.
    t.ctime.sec = attr->ctime;
    if (os_file_set_times(file, &t) != 1) ret = -1;
    return ret;
}

int os_create_symlink(const char *target, const char *link, int, const os_file_lstat *attr) {
    // The is_dir argument is not used. Failures while applying attributes are not reported: the
    // result is only symlink's.
    int r = ::symlink(target, link);
    if (r == 0 && attr) os_set_file_lstat(link, attr);
    return r;
}

int os_create_file_or_dir(const char *path, const os_file_lstat *attr) {
    PL_CHK_ASSERT(path && attr, -1);
    // A directory is created only when the low byte is 1 and the link flag is clear. A link
    // flagged as a directory goes to the link branch.
    if ((attr->flags & 0xff) == OS_LSTAT_DIR && !(attr->flags & OS_LSTAT_LINK)) {
        if (os_mkdirs(path) != 0) return -1;
        // Failures while applying attributes to the directory are ignored; a created directory
        // always gives 0.
        os_set_file_lstat(path, attr);
        return 0;
    }
    if (attr->flags & OS_LSTAT_LINK) {
        struct stat st;
        // Whatever already stands at path is removed so the link can take its place. If removal
        // fails, symlink later fails with EEXIST.
        if (::lstat(path, &st) == 0) os_remove_any(path);
        if (attr->flags & OS_LSTAT_JUNCTION) {
            PL_LOG(LOG2_ERR, "pal", "os_create_junction [%s]->[%s] error: not supported", path,
                   attr->link ? attr->link : "");
            verr_set_errno(VERR_NOT_SUPPORTED);
            return -1;
        }
        if (!attr->link) {
            errno = EINVAL;
            return -1;
        }
        return os_create_symlink(attr->link, path, (attr->flags & 0xff) == OS_LSTAT_DIR, attr);
    }
    os_file *f = os_file_open(
        path, OS_FILE_O_WRONLY | OS_FILE_O_CREAT | OS_FILE_O_TRUNC | OS_FILE_O_NEW_FILE);
    if (!f) return -1;
    int r = os_file_set_attr(f, attr);
    // os_file_close answers 0 on failure, so a failed close turns an otherwise successful result
    // into -1.
    if (os_file_close(f) == 0) r = -1;
    return r;
}

int os_file_touch(const char *path) {
    // The file must already exist, since it is opened read-only without creation. The times are
    // set through the handle.
    os_file *f = os_file_open(path, OS_FILE_O_RDONLY);
    if (!f) return -1;
    os_file_times t{};
    t.atime.sec = t.mtime.sec = t.ctime.sec = os_time_sec();
    int r = os_file_set_times(f, &t) == 1 ? 0 : -1;
    os_file_close(f);
    return r;
}

namespace {
int create_file(const char *path, int extra) {
    // The result of creating the parents is not checked; if they are missing, the open below fails
    // and reports it.
    os_mkdirs_parent(path);
    // Permissions 0644 are reduced by the process umask. O_CLOEXEC keeps the descriptor out of
    // child programs.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | extra, 0644);
    if (fd < 0) return -1;
    return ::close(fd) == 0 ? 0 : -1;
}
}  // namespace

int os_file_create_empty(const char *path) {
    PL_CHK_ASSERT(path, -1);
    // An existing regular file is left untouched and not truncated. Only a missing path (-1) leads
    // to creation.
    int e = os_file_exists(path);
    if (e == 1) return 0;
    if (e == 0) {
        errno = EACCES;
        return -1;
    }
    return create_file(path, 0);
}

int os_file_create_new(const char *path) {
    PL_CHK_ASSERT(path, -1);
    // O_TRUNC empties a file that already exists; os_file_create_empty keeps one.
    return create_file(path, O_TRUNC);
}
