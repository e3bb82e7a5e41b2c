// Extended attributes as file streams: the "xattr" driver, wrappers, listings, stream paths.
#include "libpal/os/os_file_xattr.h"

#include <linux/limits.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/basic/c_ptr.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_builder.h"
#include "libpal/string/str_vector.h"

namespace {

// The driver's handle.
struct xattr_file {
    char *path;
    char *name;
    uint8_t *value;  // null while the value is empty
    uint64_t size;
    uint64_t pos;
};

xattr_file *handle_of(uintptr_t h) {
    return reinterpret_cast<xattr_file *>(h);
}

void free_handle(xattr_file *x) {
    os_free(x->path);
    os_free(x->name);
    os_free(x->value);
    os_free(x);
}

// The largest value and the largest name list the system hands out.
constexpr size_t kSizeMax = std::max(XATTR_SIZE_MAX, XATTR_LIST_MAX);

// Reads a value or a name list through get(buffer, size) (size 0 asks the size): the bytes
// (os_free; null for an empty value) and their count in *len. 0, or -1 with errno.
template <typename Get>
int read_sized(Get get, uint8_t **out, uint64_t *len) {
    const ssize_t want = get(nullptr, 0);
    if (want < 0) return -1;
    if (want == 0) {
        *out = nullptr;
        *len = 0;
        return 0;
    }
    // A value that grew between the size query and the read (ERANGE) is read again into a
    // buffer of the largest size there is: asking the size again could lose the race again
    // for as long as someone keeps rewriting the value.
    for (const size_t size : {static_cast<size_t>(want), kSizeMax}) {
        auto *buf = static_cast<uint8_t *>(os_malloc(size));
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        const ssize_t got = get(buf, size);
        if (got >= 0) {
            *out = buf;
            *len = static_cast<uint64_t>(got);
            return 0;
        }
        const int e = errno;
        os_free(buf);
        errno = e;
        if (e != ERANGE) return -1;
    }
    return -1;
}

int read_value(const char *path, const char *name, bool follow, uint8_t **out, uint64_t *len) {
    return read_sized(
        [&](void *buf, size_t size) {
            return follow ? ::getxattr(path, name, buf, size) : ::lgetxattr(path, name, buf, size);
        },
        out, len);
}

// The attribute names of path, each ended by NUL, in *names (os_free) and their total length.
int read_names(const char *path, uint8_t **names, uint64_t *len) {
    return read_sized(
        [&](void *buf, size_t size) { return ::llistxattr(path, static_cast<char *>(buf), size); },
        names, len);
}

// Calls fn(name) for every name of a list read by read_names.
template <typename Fn>
void for_each_name(const uint8_t *names, uint64_t len, Fn fn) {
    const char *p = reinterpret_cast<const char *>(names);
    const char *end = p + len;
    while (p < end) {
        const size_t n = strnlen(p, static_cast<size_t>(end - p));
        if (n) fn(p);
        p += n + 1;
    }
}

// Position for a positioned call: -1 keeps the current one. False (EINVAL) for other negatives.
bool set_pos(xattr_file *x, int64_t offset) {
    if (offset == -1) return true;
    if (offset < 0) {
        errno = EINVAL;
        return false;
    }
    x->pos = static_cast<uint64_t>(offset);
    return true;
}

// The stream path's items: their number (-1: too many), the kind and name (empty when absent).
struct stream_items {
    int count;
    const char *path;
    const char *kind;
    const char *name;
};
stream_items split_stream(const char *stream_path) {
    const char *items[3] = {};
    const int n = str_split_zz(stream_path, items, 3, nullptr);
    return {n, items[0], items[1] ? items[1] : "", items[2] ? items[2] : ""};
}

int fail_verr(int32_t code) {
    verr_set_errno(code);
    return -1;
}

}  // namespace

// ---- The "xattr" driver --------------------------------------------------------------------

uintptr_t os_xattr_file_open(const char *path, const char *, const char *name, uint32_t flags) {
    PL_CHK_ASSERT(path && name, 0);
    // Access as the local driver reads the flags: the read-only bit first.
    const bool read_only = (flags & OS_FILE_O_RDONLY) || !(flags & OS_FILE_O_ACCESS);
    const bool write_only = !read_only && (flags & OS_FILE_O_WRONLY);
    // A truncating open with write access stands for an empty value, or a shorter value
    // written later would keep the old value's tail.
    const bool load = read_only || (!write_only && !(flags & OS_FILE_O_TRUNC));
    auto *x = static_cast<xattr_file *>(os_malloc0(sizeof(xattr_file)));
    if (!x) {
        errno = ENOMEM;
        return 0;
    }
    // A read-write open of a missing attribute starts empty; reading needs the attribute.
    if (load && read_value(path, name, false, &x->value, &x->size) != 0 &&
        (read_only || errno != ENODATA)) {
        const int e = errno;
        free_handle(x);
        errno = e;
        return 0;
    }
    x->path = os_strdup(path);
    x->name = os_strdup(name);
    if (!x->path || !x->name) {
        free_handle(x);
        errno = ENOMEM;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(x);
}

int os_xattr_file_exit(uintptr_t h) {
    PL_CHK_ASSERT(h, 0);
    free_handle(handle_of(h));
    return 1;
}

int64_t os_xattr_file_read(uintptr_t h, void *buf, size_t len) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT(x && (buf || len == 0), -1);
    if (x->pos >= x->size) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, x->size - x->pos));
    if (n) std::memcpy(buf, x->value + x->pos, n);
    x->pos += n;
    return static_cast<int64_t>(n);
}

int64_t os_xattr_file_writ(uintptr_t h, const void *buf, size_t len) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT_TXT(x && buf, "h && buf", -1);
    if (len == 0) return 0;
    if (x->pos > XATTR_SIZE_MAX || len > XATTR_SIZE_MAX - x->pos) {
        errno = E2BIG;
        return -1;
    }
    const uint64_t end = x->pos + len;
    const uint64_t new_size = std::max(x->size, end);
    // The new value is built beside the old one, which stays when the store fails.
    auto *v = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(new_size)));
    if (!v) {
        errno = ENOMEM;
        return -1;
    }
    if (x->size) std::memcpy(v, x->value, static_cast<size_t>(x->size));
    if (x->pos > x->size) std::memset(v + x->size, 0, static_cast<size_t>(x->pos - x->size));
    std::memcpy(v + x->pos, buf, len);
    if (::lsetxattr(x->path, x->name, v, static_cast<size_t>(new_size), 0) != 0) {
        const int e = errno;
        os_free(v);
        errno = e;
        return -1;
    }
    os_free(x->value);
    x->value = v;
    x->size = new_size;
    x->pos = end;
    return static_cast<int64_t>(len);
}

int64_t os_xattr_file_pread(uintptr_t h, void *buf, size_t len, int64_t offset) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT(x, -1);
    if (!set_pos(x, offset)) return -1;
    return os_xattr_file_read(h, buf, len);
}

int64_t os_xattr_file_pwrit(uintptr_t h, const void *buf, size_t len, int64_t offset) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT_TXT(x && buf, "h && buf", -1);
    if (!set_pos(x, offset)) return -1;
    return os_xattr_file_writ(h, buf, len);
}

int os_xattr_file_sync(uintptr_t) {
    return 0;
}

int os_xattr_file_truncate(uintptr_t, int64_t) {
    return 0;
}

int64_t os_xattr_file_seek(uintptr_t, int64_t, int) {
    return -1;
}

int64_t os_xattr_file_offset(uintptr_t h) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT(x, -1);
    return static_cast<int64_t>(x->pos);
}

int64_t os_xattr_file_size(uintptr_t h) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT(x, -1);
    return static_cast<int64_t>(x->size);
}

int os_xattr_file_ioctl(uintptr_t h, int code, void *arg, int64_t) {
    xattr_file *x = handle_of(h);
    PL_CHK_ASSERT_TXT(x, "h", 0);
    switch (code) {
        case OS_FILE_GET_INFO: {
            if (!arg) return 0;
            auto *info = static_cast<os_file_info *>(arg);
            std::memset(info, 0, sizeof(*info));
            info->type = OS_FILE_TYPE_FILE;
            info->size = static_cast<int64_t>(x->size);
            info->offset = static_cast<int64_t>(x->pos);
            info->sector_size = 512;
            return 1;
        }
        case OS_FILE_GET_ERR_CLASS: {
            const int e = errno;
            if (arg)
                *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(os_eno_2_err_class(2, e));
            return 1;
        }
        default:
            return 0;
    }
}

const os_file_ops g_os_xattr_file_ops = {
    .name = "xattr",
    .open = nullptr,
    .open_mode = nullptr,
    .open_posix = nullptr,
    .open_stream = os_xattr_file_open,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = os_xattr_file_sync,
    .truncate = os_xattr_file_truncate,
    .seek = os_xattr_file_seek,
    .offset = os_xattr_file_offset,
    .size = os_xattr_file_size,
    .ioctl = os_xattr_file_ioctl,
};

// ---- Wrappers --------------------------------------------------------------------------------

int pl_setxattr_flag_2_os(int flags) {
    if (flags == OS_XATTR_SET_ANY || flags == OS_XATTR_CREATE || flags == OS_XATTR_REPLACE)
        return flags;
    PL_LOG(LOG2_ERR, "pal", "flag=%d error: unspport\n", flags);
    return 0;
}

int os_setxattr_flag_2_pl(int flags) {
    return pl_setxattr_flag_2_os(flags);
}

int os_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
    return ::lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(flags));
}

int os_lremovexattr(const char *path, const char *name) {
    return ::lremovexattr(path, name);
}

int64_t os_llistxattr(const char *path, char *list, size_t size) {
    return ::llistxattr(path, list, size);
}

// ---- Listings ----------------------------------------------------------------------------------

char *os_get_file_xattr_info(const char *path) {
    PL_CHK_ASSERT(path, nullptr);
    uint8_t *raw = nullptr;
    uint64_t len = 0;
    if (read_names(path, &raw, &len) != 0 || len == 0) return nullptr;
    c_ptr<uint8_t, os_free> names(raw);
    c_ptr<str_builder, str_builder_free> text(str_builder_new());
    if (!text) return nullptr;
    bool ok = true;
    for_each_name(names.get(), len, [&](const char *name) {
        const ssize_t size = ::lgetxattr(path, name, nullptr, 0);
        if (size < 0) {
            PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "getxattr");
            return;
        }
        if (str_builder_printf(text.get(), "%s\t%s\t%lld\n", name, "X",
                               static_cast<long long>(size)) < 0)
            ok = false;
    });
    if (!ok || text->length == 0) return nullptr;
    return str_builder_detach(text.release());
}

int os_llistxattr2(const char *path) {
    PL_CHK_ASSERT(path, -1);
    uint8_t *raw = nullptr;
    uint64_t len = 0;
    if (read_names(path, &raw, &len) != 0) return -1;
    c_ptr<uint8_t, os_free> names(raw);
    for_each_name(names.get(), len, [&](const char *name) {
        std::printf("%s: ", name);
        uint8_t *value = nullptr;
        uint64_t size = 0;
        if (read_value(path, name, true, &value, &size) != 0) {
            PL_LOG(uint32_t{LOG2_ERR} | LOG2_F_ERRNO, "pal", "getxattr");
            return;
        }
        // Values are bytes, not texts: all of them, NULs included.
        std::fwrite(value, 1, static_cast<size_t>(size), stdout);
        os_free(value);
    });
    std::fflush(stdout);
    return 0;
}

// ---- Stream paths ------------------------------------------------------------------------------

int os_stream_kind(const char *stream_path) {
    PL_CHK_ASSERT(stream_path, -1);
    const stream_items s = split_stream(stream_path);
    if (s.count <= 0) return -1;
    if (s.count == 1) return 0;
    if (std::strcmp(s.kind, "S") == 0) return 1;
    if (std::strcmp(s.kind, "A") == 0) return 2;
    if (std::strcmp(s.kind, "X") == 0) return 3;
    return -1;
}

int os_remove2(const char *stream_path) {
    PL_CHK_ASSERT(stream_path, -1);
    const stream_items s = split_stream(stream_path);
    if (s.count <= 0) return fail_verr(VERR_INVALID_PARAMETER);
    if (s.count == 1) return os_remove(s.path);
    if (std::strcmp(s.kind, "X") == 0) return os_lremovexattr(s.path, s.name);
    return fail_verr(VERR_NOT_SUPPORTED);
}

int os_remove3(const char *path, const void *flag) {
    return flag ? os_remove(path) : os_remove2(path);
}

int os_remove4(const char *path, const void *flag) {
    PL_CHK_ASSERT(path, -1);
    const stream_items s = split_stream(path);
    if (s.count <= 0) return fail_verr(VERR_INVALID_PARAMETER);
    return os_remove3(path, s.count == 1 ? flag : nullptr);
}

int os_create_file_or_dir2(const char *stream_path, const os_file_lstat *attr) {
    PL_CHK_ASSERT(stream_path, -1);
    const stream_items s = split_stream(stream_path);
    if (s.count == 1) return os_create_file_or_dir(s.path, attr);
    if (s.count == 3 && std::strcmp(s.kind, "S") == 0) return fail_verr(VERR_NOT_SUPPORTED);
    if (s.count == 3 && std::strcmp(s.kind, "X") == 0)
        return os_lsetxattr(s.path, s.name, nullptr, 0, OS_XATTR_SET_ANY);
    return fail_verr(VERR_INVALID_PARAMETER);
}
