// The "aff4" block driver: loads the outside AFF4 library once per process, opens one image
// object per device and reads it at absolute offsets; the image format is the library's.
#include "libblock/bd_aff4.h"

#include <cerrno>
#include <mutex>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char *kTag = "aff4";

// The library takes a 32-bit length: a longer read is cut to this (a short count, which the
// caller continues from).
constexpr size_t kMaxRead = size_t{1} << 30;

enum : int { LIB_NOT_LOADED = 0, LIB_LOADED = 1, LIB_FAILED = 2 };

// The library's entry points as this driver calls them. Its answers are outside input: a size
// or a count is checked before it is used.
struct aff4_lib {
    std::once_flag once;
    int state = LIB_NOT_LOADED;  // written only inside the one load
    const char *(*version)() = nullptr;
    void (*init)() = nullptr;
    int32_t (*open)(const char *path) = nullptr;  // negative with errno set on failure
    void (*close)(int32_t h) = nullptr;
    int64_t (*object_size)(int32_t h) = nullptr;
    // Bytes read, negative with errno set on failure.
    int32_t (*read)(int32_t h, int64_t offset, void *buf, int32_t len) = nullptr;
};
aff4_lib g_lib;

bool dbg_on() {
    return log2_get_level(nullptr) >= static_cast<int>(LOG2_DBG);
}

// Binds the entry point name of lib into *fn; false (logged) when the library lacks it.
template <typename Fn>
bool bind(void *lib, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(os_dlsym(lib, name));
    if (*fn == nullptr && dbg_on()) PL_LOG(LOG2_DBG, kTag, "os_dlsym %s failed\n", name);
    return *fn != nullptr;
}

// Loads the library and binds its entry points; LIB_LOADED or LIB_FAILED. A library that
// lacks an entry point stays loaded but unused: its init may already have run.
int libaff4_init() {
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "==>\n");
    int state = LIB_FAILED;
    void *lib = os_dlopen2(AFF4_LIB_NAME);
    if (lib == nullptr) {
        if (dbg_on()) PL_LOG(LOG2_DBG | LOG2_F_ERRNO, kTag, "os_dlopen2 %s error: ", AFF4_LIB_NAME);
    } else if (bind(lib, "AFF4_version", &g_lib.version)) {
        const char *v = g_lib.version();
        if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "aff4_version=[%.256s]\n", v != nullptr ? v : "");
        if (bind(lib, "AFF4_init", &g_lib.init)) {
            g_lib.init();
            if (bind(lib, "AFF4_open", &g_lib.open) && bind(lib, "AFF4_close", &g_lib.close) &&
                bind(lib, "AFF4_object_size", &g_lib.object_size) &&
                bind(lib, "AFF4_read", &g_lib.read))
                state = LIB_LOADED;
        }
    }
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "<==\n");
    return state;
}

int32_t handle_of(void *handle) {
    return *static_cast<int32_t *>(handle);
}

int bdrv_aff4_probe(const char *path, uint32_t, void *) {
    return bd_probe_local_suffix(path, ".aff4");
}

void *bdrv_aff4_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "==>\n");
    // Refused before the library is loaded: nothing outside runs for an open that cannot work.
    if ((args->flags & OS_FILE_O_ACCESS) != OS_FILE_O_RDONLY) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    // A failed load is not tried again: every later open fails at once.
    std::call_once(g_lib.once, [] { g_lib.state = libaff4_init(); });
    if (g_lib.state != LIB_LOADED) {
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "libaff4 init failed");
        return nullptr;
    }

    char file[PATH_WORK_SIZE];
    if (url_get_path(path, file, sizeof(file)) != 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "path of the name is empty or too long");
        return nullptr;
    }
    path_normalize(file);
    errno = 0;
    const int32_t h = g_lib.open(file);
    const int eno = errno;
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "open [%s] h=%d errno=%d\n", file, h, eno);
    if (h < 0) {
        errno = eno;
        ERRP_SET_ERRNO(&dev->err, VERR_OPEN_FAILED, "AFF4_open");
        return nullptr;
    }

    const int64_t size = g_lib.object_size(h);
    if (size < 0) {
        g_lib.close(h);
        ERRP_SET(&dev->err, VERR_IO_BAD_LENGTH, "AFF4_object_size h=%d gave %lld", h,
                 static_cast<long long>(size));
        return nullptr;
    }
    auto *handle = static_cast<int32_t *>(os_malloc(sizeof(int32_t)));
    if (handle == nullptr) {
        g_lib.close(h);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    *handle = h;
    dev->size = size;
    return handle;
}

int bdrv_aff4_close(void *handle) {
    if (handle == nullptr) return 0;
    g_lib.close(handle_of(handle));
    os_free(handle);
    return 0;
}

int64_t bdrv_aff4_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    if (const int r = bd_clip_to_size(dev, offset, &len); r <= 0) return r;
    if (len > kMaxRead) len = kMaxRead;
    errno = 0;
    const int32_t n = g_lib.read(handle_of(handle), offset, buf, static_cast<int32_t>(len));
    if (n < 0) {
        ERRP_SET_ERRNO(&dev->err, VERR_READ_ERROR, "AFF4_read");
        return -1;
    }
    // A count above the length asked would send the caller past its buffer.
    if (static_cast<size_t>(n) > len) {
        ERRP_SET(&dev->err, VERR_IO_BAD_LENGTH, "AFF4_read gave %d for %zu bytes at offset=%lld", n,
                 len, static_cast<long long>(offset));
        return -1;
    }
    return n;
}

int64_t bdrv_aff4_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
    return bd_typed_drv_ioctl(dev, code, arg, size, "aff4");
}

constexpr bd_drv kAff4Drv = {
    .type = BD_DRV_AFF4,
    .user = nullptr,
    .name = "aff4",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_pread = bdrv_aff4_read,
    .bdrv_readz = nullptr,
    .bdrv_pwrite = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_fsize = bd_drv_stored_size,
    .bdrv_ioctl = bdrv_aff4_ioctl,
};

}  // namespace

void bdrv_aff4_exit() {}

const bd_drv *bdrv_aff4_init() {
    return &kAff4Drv;
}
