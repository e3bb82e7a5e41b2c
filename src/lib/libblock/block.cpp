// The block-device layer: device kinds and information, the driver registry and choice, open
// with the query keys and volume windows, I/O through windows and the device's cipher, the
// layer's control answers, fill writer and jobs, and the choice of packed transfer.
#include "libblock/block.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "libblock/bd_aff4.h"
#include "libblock/bd_curl.h"
#include "libblock/bd_file.h"
#include "libblock/bd_jti.h"
#include "libblock/bd_jtsd.h"
#include "libblock/bd_jtz.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/bd_plug.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_vdi.h"
#include "libblock/bd_vmdk2.h"
#include "libblock/block_part.h"
#include "libblock/block_drv.h"
#include "libconf/conf.h"
#include "libcrypt/crypt_bs2.h"
#include "libjti/libjti.h"
#include "libjtcli/client.h"
#include "libpal/basic/array_mt.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/os/posix/os_process.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/tframe/pwritex.h"

const char *bd_size_type_name(int32_t size_type) {
    switch (size_type) {
        case BLOCK_SIZE_FIXED:
            return "fixed size type";
        case BLOCK_SIZE_EXTENSIBLE:
            return "extensible size type";
        case BLOCK_SIZE_UNLIMITED:
            return "unlimited size type";
        default:
            return "error size type";
    }
}

const char *bd_dev_kind(int32_t type, int32_t *size_type) {
    int32_t st = BLOCK_SIZE_UNLIMITED;
    const char *kind = "file";
    switch (type & 0xff) {
        case 2:
            st = BLOCK_SIZE_EXTENSIBLE;
            break;
        case 3:
            kind = "dev";
            break;
        case 5:
            kind = "disk";
            st = BLOCK_SIZE_FIXED;
            break;
        case 6:
            kind = "bdev";
            st = BLOCK_SIZE_FIXED;
            break;
        default:
            break;
    }
    if (size_type) *size_type = st;
    return kind;
}

bool bd_retry_spent(const bd_retry_budget *b, uint64_t now_ms) {
    const int32_t used = b->used.load();
    if (used == 0) return false;
    if (b->count >= 0 && used >= b->count) return true;
    return b->timeout_ms >= 0 && now_ms - b->first_ms.load() > static_cast<uint64_t>(b->timeout_ms);
}

bool bd_retry_take(bd_retry_budget *b, uint64_t now_ms) {
    // retry_timeout_minutes=0 and retry=0: no ask at all.
    if (b->count == 0 || b->timeout_ms == 0 || bd_retry_spent(b, now_ms)) return false;
    if (b->used.fetch_add(1) == 0) b->first_ms.store(now_ms);
    return true;
}

bool bd_sector_size_valid(int64_t sector_size) {
    return sector_size == 512 || sector_size == 1024 || sector_size == 2048 || sector_size == 4096;
}

uint32_t bd_sparse_flags(uint32_t flags) {
    const uint32_t platform = flags & ~(BD_OPEN_PROBE | BD_OPEN_NO_SPARSE);
    return (flags & BD_OPEN_NO_SPARSE) ? platform & ~uint32_t{OS_FILE_O_SPARSE}
                                       : platform | OS_FILE_O_SPARSE;
}

int bd_probe_local_suffix(const char *name, const char *suffix) {
    char path[8192];
    if (url_get_proto_type(name) != URL_PROTO_FILE || url_get_path(name, path, sizeof(path)) != 0)
        return -1;
    const size_t len = std::strlen(path);
    const size_t slen = std::strlen(suffix);
    return len >= slen && strcasecmp(path + len - slen, suffix) == 0 ? 0 : -1;
}

int bd_clip_to_size(bd_dev *dev, int64_t offset, size_t *len) {
    if (offset < 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                 static_cast<long long>(offset));
        return -1;
    }
    if (offset >= dev->size) return 0;
    const uint64_t room = static_cast<uint64_t>(dev->size - offset);
    if (*len > room) *len = static_cast<size_t>(room);
    return 1;
}

int64_t bd_drv_write_refused(bd_dev *dev, void *, int64_t, const void *, size_t) {
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return -1;
}

int64_t bd_drv_stored_size(bd_dev *dev, void *) {
    return dev->size;
}

void bd_dev_info_from_drv_info(const os_file_info *drv, int64_t vol_start, bd_dev_info *out) {
    std::memset(out, 0, sizeof(*out));
    out->type = drv->type;
    bd_dev_kind(drv->type, &out->size_type);
    out->size_type_name = bd_size_type_name(out->size_type);
    out->sector_size = bd_sector_size_valid(drv->sector_size) ? drv->sector_size : 512;
    out->vol_start = vol_start;
    out->size = drv->size;
    out->offset = drv->offset;
    // The driver's text need not be terminated: read no further than its field.
    const std::string_view text(drv->text, os_strnlen(drv->text, sizeof(drv->text)));
    constexpr std::string_view kTypePrefix = "bd_type=";
    if (text.starts_with(kTypePrefix)) {
        const std::string_view name = text.substr(kTypePrefix.size());
        str_safecopy_n(out->kind, sizeof(out->kind), name.data(),
                       std::min(name.size(), sizeof(out->kind) - 1));
        return;
    }
    str_safecopy(out->kind, sizeof(out->kind), bd_dev_kind(drv->type, nullptr));
    if ((drv->type & 0xff) != 6)
        str_safecopy_n(out->info, sizeof(out->info), text.data(),
                       std::min(text.size(), sizeof(out->info) - 1));
}

int64_t bd_typed_drv_ioctl(bd_dev *dev, int code, void *arg, size_t size, const char *kind) {
    switch (code) {
        case BLOCK_GET_PACK_TYPE:
            if (!arg || size < sizeof(int32_t)) break;
            *static_cast<int32_t *>(arg) = 0;
            return 0;
        case BLOCK_GET_DRV_INFO: {
            if (!arg || size < sizeof(os_file_info)) break;
            auto *info = static_cast<os_file_info *>(arg);
            std::memset(info, 0, sizeof(*info));
            info->type = 6;
            info->size = dev->size;
            info->sector_size = dev->sector_size;
            str_sprintf_s(info->text, sizeof(info->text), "bd_type=%s", kind);
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
            return VERR_NOT_SUPPORTED;
    }
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
             size);
    return -1;
}

// ==== The layer: registry, open, windows, I/O and control ======================================

namespace {

constexpr const char *kTag = "bd";
constexpr size_t kPathSize = 8192;  // expanded names with their query
constexpr size_t kKeyBytes = 64;    // the decoded "key" buffer handed to the cipher
constexpr int64_t kCryptUnit = 512;

void free_jobs(bd_dev *dev);

// Every driver that exists, in registration order (registration order decides the probe
// order). A driver joins with one line here; its exit may be null.
struct bd_drv_entry {
    const bd_drv *(*init)();
    void (*exit)();
};
constexpr bd_drv_entry kDrivers[] = {
    {bdrv_file_init, bdrv_file_exit}, {bdrv_mem_init, bdrv_mem_exit},
    {bdrv_kmem_init, bdrv_kmem_exit}, {bdrv_jtsd_init, bdrv_jtsd_exit},
    {bdrv_jtz_init, bdrv_jtz_exit},   {bdrv_jti_init, bdrv_jti_exit},
    {bdrv_curl_init, bdrv_curl_exit}, {bdrv_vdi_init, bdrv_vdi_exit},
    {bdrv_smif_init, nullptr},        {bdrv_vmdk2_init, bdrv_vmdk2_exit},
    {bdrv_aff4_init, bdrv_aff4_exit},
};

struct bd_registry {
    std::atomic<bool> inited{false};
    array_ptr_mt drivers{};            // registered bd_drv records
    array_ptr_mt plugins{};            // bd_drv records of loaded plug-ins
    const bd_drv *first = nullptr;     // probed before all others (the write cache)
    const bd_drv *fallback = nullptr;  // plain paths without image probing
};
bd_registry g_bd;

bool log_on(uint32_t level) {
    return log2_get_level(nullptr) >= static_cast<int>(level);
}

// The masked form of a name for log lines: no login, password or key.
struct hidden_name {
    char text[kPathSize];
    explicit hidden_name(const char *name) { url_safe_hide_fmt(name, text, sizeof(text)); }
};

const bd_drv *registered_of_type(int32_t type) {
    const uint64_t n = g_bd.drivers.arr.count;
    for (uint64_t i = 0; i < n; ++i) {
        const auto *d = static_cast<const bd_drv *>(array_ptr_mt_get(&g_bd.drivers, i));
        if (d && d->type == type) return d;
    }
    return nullptr;
}

bool probe(const bd_drv *d, const char *path, uint32_t flags) {
    return d && d->bdrv_probe && d->bdrv_probe(path, flags, d->user) == 0;
}

bool has_query(const char *path) {
    return std::strchr(path, '?') != nullptr;
}

// Fills the device's error record from the calling place; the value is -1.
#define BD_FAIL(dev, code, ...) \
    (errp_set(&(dev)->err, __FILE__, __LINE__, __func__, (code), __VA_ARGS__), int64_t{-1})

int64_t bad_arg(bd_dev *dev, int code, size_t size) {
    return BD_FAIL(dev, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
                   size);
}

bool is_remote(const bd_dev *dev) {
    return dev->drv->type == BD_DRV_JTSD;
}

bool has_window(const bd_dev *dev) {
    return dev->vol_size != 0;
}

int64_t drv_ioctl(bd_dev *dev, int code, void *arg, size_t size) {
    if (!dev->drv->bdrv_ioctl) {
        ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return VERR_NOT_SUPPORTED;
    }
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, size);
}

// Where a transfer lands: the driver's offset, the relative position, the bytes inside the
// window. -1 with the error filled for an offset that no device has.
struct io_span {
    int64_t abs;  // handed to the driver (-1: its own position)
    int64_t rel;  // relative position of the first byte
    size_t len;   // bytes inside the window
};

int io_span_of(bd_dev *dev, int64_t offset, size_t len, io_span *s, const char *func) {
    s->rel = offset == -1 ? dev->offset : offset;
    if (offset < -1 || s->rel > INT64_MAX - dev->vol_start) {
        errp_set(&dev->err, __FILE__, __LINE__, func, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                 static_cast<long long>(offset));
        return -1;
    }
    s->abs = (offset == -1 && dev->own_pos) ? -1 : dev->vol_start + s->rel;
    s->len = len;
    if (has_window(dev)) {
        const int64_t room = s->rel >= dev->vol_size ? 0 : dev->vol_size - s->rel;
        if (static_cast<uint64_t>(room) < len) s->len = static_cast<size_t>(room);
    }
    return 0;
}

// A write of len bytes that the window's end cut to s.len: the n bytes written, with the
// reason the rest was not (the output is full there) in the error record.
int64_t window_cut(bd_dev *dev, int64_t n, const io_span &s, size_t len) {
    if (n >= 0 && s.len < len)
        errp_set(&dev->err, __FILE__, __LINE__, "bd_pwrite", VERR_DISK_FULL,
                 "offset=%lld: the volume ends after %zu of %zu bytes",
                 static_cast<long long>(s.rel), s.len, len);
    return n;
}

// Absolute position of a span for the cipher (the driver's -1 resolved).
int64_t crypt_pos(const bd_dev *dev, const io_span &s) {
    return dev->vol_start + s.rel;
}

int crypt_check(bd_dev *dev, size_t len, int64_t pos) {
    if (len % kCryptUnit != 0) {
        errp_set(&dev->err, __FILE__, __LINE__, "bd_crypt_check", VERR_INVALID_PARAMETER,
                 "len=%u crypt must 512 alignment", static_cast<unsigned>(len));
        return -1;
    }
    if (pos % kCryptUnit != 0) {
        errp_set(&dev->err, __FILE__, __LINE__, "bd_crypt_check", VERR_INVALID_PARAMETER,
                 "offset=%lld crypt must 512 alignment", static_cast<long long>(pos));
        return -1;
    }
    return 0;
}

// The device's own buffer for enciphered writes, grown to len.
uint8_t *crypt_buffer(bd_dev *dev, size_t len) {
    if (dev->crypt_buf_size >= len) return dev->crypt_buf;
    os_free_align(dev->crypt_buf);
    dev->crypt_buf_size = 0;
    dev->crypt_buf = static_cast<uint8_t *>(os_malloc_align(len, 4096));
    if (dev->crypt_buf) dev->crypt_buf_size = len;
    return dev->crypt_buf;
}

void note_position(bd_dev *dev, int64_t offset, int64_t n) {
    if (offset == -1 && n > 0) dev->offset += n;
}

}  // namespace

// ---- Registry ------------------------------------------------------------------------------

int bd_register_drv(const bd_drv *drv) {
    PL_CHK_ASSERT_TAG(drv != nullptr, "drv!=NULL", kTag, -1);
    if (!g_bd.inited.load()) {
        PL_LOG(LOG2_ERR, kTag, "register [%s] before bd_init\n", drv->name);
        return -1;
    }
    return array_ptr_mt_push(&g_bd.drivers, const_cast<bd_drv *>(drv));
}

int bd_init() {
    if (g_bd.inited.load()) return 0;
    pl_init();
    g_bd.drivers.lock = 1;
    g_bd.plugins.lock = 1;
    if (array_ptr_mt_init(&g_bd.drivers) != 0 || array_ptr_mt_init(&g_bd.plugins) != 0) {
        PL_LOG(LOG2_CRIT, kTag, "bd_init: out of memory\n");
        return -1;
    }
    // No client file is no failure: the time-outs then keep their defaults.
    jt_conf_init();
    g_bd.inited.store(true);
    for (const bd_drv_entry &e : kDrivers) bd_register_drv(e.init());
    g_bd.fallback = registered_of_type(BD_DRV_FILE);
    g_bd.first = registered_of_type(BD_DRV_JTI);
    return 0;
}

void bd_exit() {
    if (!g_bd.inited.load()) return;
    for (const bd_drv_entry &e : kDrivers)
        if (e.exit) e.exit();
    const uint64_t n = g_bd.plugins.arr.count;
    for (uint64_t i = 0; i < n; ++i)
        libplugin_free(static_cast<bd_drv *>(array_ptr_mt_get(&g_bd.plugins, i)));
    array_ptr_mt_exit(&g_bd.plugins);
    array_ptr_mt_exit(&g_bd.drivers);
    g_bd.first = nullptr;
    g_bd.fallback = nullptr;
    g_bd.inited.store(false);
}

const bd_drv *bd_probe_drv(const char *path, uint32_t flags) {
    if (!path || !g_bd.inited.load()) return nullptr;
    if (probe(g_bd.first, path, flags)) return g_bd.first;
    const uint64_t np = g_bd.plugins.arr.count;
    for (uint64_t i = 0; i < np; ++i) {
        const auto *d = static_cast<const bd_drv *>(array_ptr_mt_get(&g_bd.plugins, i));
        if (probe(d, path, flags)) return d;
    }
    for (uint64_t i = g_bd.drivers.arr.count; i-- > 0;) {
        const auto *d = static_cast<const bd_drv *>(array_ptr_mt_get(&g_bd.drivers, i));
        if (probe(d, path, flags)) return d;
    }
    return nullptr;
}

namespace {

const bd_drv *open_drv(const char *xpath, uint32_t flags) {
    return (url_is_plain_path(xpath) && !(flags & BD_OPEN_PROBE)) ? g_bd.fallback
                                                                  : bd_probe_drv(xpath, flags);
}

}  // namespace

bool bd_opens_stream_image(const char *path, uint32_t flags) {
    if (!path) return false;
    char expanded[kPathSize];
    pl_error err{};
    if (conf_client_expand_url(path, expanded, &err) != 0) return false;
    const bd_drv *d = open_drv(expanded, flags);
    if (!d) return false;
    // EWF through the image libraries: the only kind they write.
    return d->type == BD_DRV_JTZ || d->type == BD_DRV_VMDK2 ||
           (d->type == BD_DRV_SMIF && (flags & (OS_FILE_O_WRONLY | OS_FILE_O_RDWR)) != 0);
}

int32_t bd_open_drv_type(const char *path, uint32_t flags) {
    if (!path) return 0;
    char expanded[kPathSize];
    pl_error err{};
    if (conf_client_expand_url(path, expanded, &err) != 0) return 0;
    const bd_drv *d = open_drv(expanded, flags);
    return d ? d->type : 0;
}

bool bd_opens_enciphered(const char *path) {
    if (!path) return false;
    char expanded[kPathSize];
    pl_error err{};
    if (conf_client_expand_url(path, expanded, &err) != 0 || !has_query(expanded)) return false;
    char alg[kPathSize];
    url_get_query_str(expanded, "alg", "", alg, sizeof(alg));
    return alg[0] != '\0';
}

const bd_drv *bd_find_drv(const char *path) {
    if (!path) return nullptr;
    char expanded[kPathSize];
    pl_error err{};
    if (conf_client_expand_url(path, expanded, &err) != 0) return nullptr;
    return bd_probe_drv(expanded, OS_FILE_O_RDONLY);
}

int32_t bd_get_drv_type(const char *path) {
    const bd_drv *d = bd_find_drv(path);
    return d ? d->type : 0;
}

const char *bd_get_drv_name(const char *path) {
    const bd_drv *d = bd_find_drv(path);
    return d ? d->name : "unkown";
}

int bd_load_conf_plugins(const char *ini_path) {
    PL_CHK_ASSERT_TAG(ini_path != nullptr, "ini_path!=NULL", kTag, -1);
    if (!g_bd.inited.load()) return -1;
    // The list names libraries to load into the process: only a file of the user's own.
    c_ptr<conf_handle, conf_unload> conf(conf_load_imp(ini_path, CONF_LOAD_OWN));
    if (!conf) {
        PL_LOG(LOG2_ERR, kTag, "load [%s] failed\n", ini_path);
        return -1;
    }
    c_ptr<str_vector, str_vector_free> items(conf_list_get(conf.get(), "bd_plugins_load"));
    if (!items) return -1;
    const std::span<char *> libs(items->items, static_cast<size_t>(items->top));
    char list[4096] = "";
    for (const char *lib : libs) {
        str_safecat(list, sizeof(list), lib);
        str_safecat(list, sizeof(list), "|");
    }
    if (list[0] != '\0') list[std::strlen(list) - 1] = '\0';
    PL_LOG(LOG2_DBG, kTag, "bd_plug_list=[%s]\n", list);
    for (const char *lib : libs) {
        bd_drv *drv = libplugin_init(lib);
        if (!drv || array_ptr_mt_push(&g_bd.plugins, drv) != 0) {
            libplugin_free(drv);
            PL_LOG(LOG2_ERR, kTag, "load [%s] failed\n", lib);
            return -1;
        }
    }
    return 0;
}

// ---- Open and close ------------------------------------------------------------------------

namespace {

// Frees what the layer owns in a device; the driver handle must be closed already.
void free_dev(bd_dev *dev) {
    free_jobs(dev);
    cipher_bs_close(dev->cipher);
    os_free_align(dev->crypt_buf);
    os_free(dev->path);
    os_free(dev);
}

// "alg" and "key" of the query: the device's sector cipher. 0, or -1 with errp filled.
int open_cipher(bd_dev *dev, const char *xpath, const char *alg, pl_error *errp) {
    if (bd_get_drv_type(xpath) == BD_DRV_KMEM) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    dev->cipher = cipher_bs_open(alg);
    if (!dev->cipher) {
        // A known name fails when its library is missing: that is the reason given.
        if (strcmp(alg, "aes") != 0 || cipher_bs_load(errp) == 0)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    // Key texts never reach a log line or an error text, and leave no copy behind; the
    // cipher keeps the key for the device's life, which no other process of the user may
    // read from this one's memory.
    os_set_dumpable(0);
    char text[kPathSize];
    uint8_t key[kKeyBytes] = {};
    url_get_query_str(xpath, "key", "", text, sizeof(text));
    const char *source = "key=";
    if (text[0] == '\0') {
        const char *setting = os_getenv(BD_DEFAULT_KEY_ENV);
        str_lcpy(text, setting ? setting : "", sizeof(text));
        source = BD_DEFAULT_KEY_ENV;
    }
    // Exactly the cipher's key, or nothing: a key padded with zeros, cut, or left all zero
    // would encipher without the protection the user asked for and without a word.
    int r = 0;
    if (text[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "alg=%s needs key= or %s: %zu hexadecimal digits",
                 alg, BD_DEFAULT_KEY_ENV, 2 * CIPHER_BS_KEY_SIZE);
        r = -1;
    } else if (strlen(text) != 2 * CIPHER_BS_KEY_SIZE ||
               str_hex_decode_bin(text, 0, key, sizeof(key)) != CIPHER_BS_KEY_SIZE) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 "invalid encryption key: %s must be %zu hexadecimal digits", source,
                 2 * CIPHER_BS_KEY_SIZE);
        r = -1;
    } else if (cipher_setkey(dev->cipher, key) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "cipher_setkey failed");
        r = -1;
    } else if (std::all_of(std::begin(key), std::end(key), [](uint8_t b) { return b == 0; })) {
        hidden_name name(xpath);
        PL_LOG(LOG2_WARN, kTag,
               "[%s] is enciphered with the all-zero key: its data is not protected\n", name.text);
    }
    explicit_bzero(text, sizeof(text));
    explicit_bzero(key, sizeof(key));
    return r;
}

// The partition of "vol_idx": its byte range, from the tables read through the device itself
// before its window is set (a remote device is not opened, nor logged into, a second time).
// 0, or -1 with errp filled.
int find_partition(bd_dev *dev, int32_t vol_idx, bd_partition *part, pl_error *errp) {
    char err[LIBPART_ERR_SIZE] = "";
    if (bd_part_vol(dev, vol_idx, part, err) != 0) {
        PL_LOG(LOG2_ERR, kTag, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, err);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", err);
        return -1;
    }
    return 0;
}

// Closes the driver handle of a device that is being opened, if it has one, and frees it.
void discard_dev(bd_dev *dev) {
    if (dev->handle && dev->drv->bdrv_close) dev->drv->bdrv_close(dev->handle);
    free_dev(dev);
}

// A device under construction: every way out but a finished open closes and frees it.
using dev_guard = c_ptr<bd_dev, discard_dev>;

// What the layer itself takes from the query of an open; every other key is the driver's.
struct open_query {
    char alg[kPathSize];  // the sector cipher's name, empty for none
    uint32_t flags;       // the caller's open flags with the query's "flags" words
    int32_t sector_size;  // the handle's preset: 512 without a query, else "sector_size" or 0
    int32_t vol_idx;      // partition number, 0 for the whole device
    int64_t sector_off;   // start of the window in sectors
};

// Reads the query of an expanded name into q (all of it, before anything is opened). 0, or -1
// with errp filled for a partition number or sector offset that is not a whole number.
int parse_open_query(const char *xpath, uint32_t flags, open_query *q, pl_error *errp) {
    *q = open_query{};
    q->flags = flags;
    q->sector_size = 512;
    if (has_query(xpath)) {
        url_get_query_str(xpath, "alg", "", q->alg, sizeof(q->alg));
        char value[kPathSize];
        url_get_query_str(xpath, "flags", "", value, sizeof(value));
        if (value[0] != '\0') q->flags |= os_sflag2pf(value);
        q->sector_size = url_get_query_int(xpath, "sector_size", 0);
        // A value read in part ("abc" as 0) would open the whole disk where the user asked for
        // one partition, or read from another offset: refused with the value as written.
        int64_t idx = 0;
        const char *bad = nullptr;
        if (url_get_query_ll_exact(xpath, "vol_idx", 0, &idx) != 0 || idx < INT32_MIN ||
            idx > INT32_MAX)
            bad = "vol_idx";
        else if (url_get_query_ll_exact(xpath, "sector_off", 0, &q->sector_off) != 0)
            bad = "sector_off";
        if (bad != nullptr) {
            url_get_query_str(xpath, bad, "", value, sizeof(value));
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "url param %s=%s invalid", bad, value);
            return -1;
        }
        q->vol_idx = static_cast<int32_t>(idx);
    }
    // Writing into a window must never cut the whole device: truncation is for whole outputs.
    if ((q->vol_idx != 0 || q->sector_off != 0) && (q->flags & OS_FILE_O_TRUNC)) {
        PL_LOG(LOG2_INFO, kTag, "a volume window is never truncated: flag 0x%x dropped\n",
               OS_FILE_O_TRUNC);
        q->flags &= ~static_cast<uint32_t>(OS_FILE_O_TRUNC);
    }
    // A partition is found in the table of a device that exists: such a name creates nothing.
    if (q->vol_idx != 0) q->flags &= ~static_cast<uint32_t>(OS_FILE_O_CREAT);
    return 0;
}

// The driver of an expanded name: a plain path goes to the file driver unless the caller asks
// for image probing. Null with errp filled when no driver can open it.
const bd_drv *choose_driver(const char *xpath, uint32_t flags, pl_error *errp) {
    const bd_drv *drv = open_drv(xpath, flags);
    if (!drv || !drv->bdrv_open) {
        ERRP_SET(errp, VERR_NOT_SUPPORTED, "no block driver takes the name");
        return nullptr;
    }
    return drv;
}

// Opens drv on the device and takes the sector size it answers. 0, or -1 with the device's
// error record filled (by the driver when its open fails).
int open_driver(bd_dev *dev, const bd_drv *drv, const char *xpath, const char *path,
                const open_query &q, user_stop_hook *stop) {
    // The window is not known yet: a partition's is read through the open device.
    if (log_on(LOG2_DBG)) {
        hidden_name name(xpath);
        PL_LOG(LOG2_DBG, kTag,
               "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n",
               name.text, q.flags, q.vol_idx, 0LL, 0LL, drv->name);
    }
    dev->drv = drv;
    bd_open_args args{};
    args.stop = stop;
    args.flags = q.flags;
    args.vol_idx = q.vol_idx;
    args.dev = dev;
    args.user = drv->user;
    args.path = path;
    dev->handle = drv->bdrv_open(xpath, &args);
    if (!dev->handle) return -1;

    int32_t sector_size = 0;
    if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &sector_size, sizeof(sector_size)) < 0) return -1;
    dev->sector_size = sector_size;
    PL_LOG(LOG2_DBG, kTag, "fsize=%lld sector_size=%d\n", static_cast<long long>(dev->size),
           sector_size);
    if (!bd_sector_size_valid(sector_size)) {
        (void)BD_FAIL(dev, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", sector_size);
        return -1;
    }
    return 0;
}

// Sets the volume window of an open device and leaves its position at the window's start. 0,
// or -1 with the device's error record filled.
int open_window(bd_dev *dev, const open_query &q, const bd_partition &part) {
    if (q.vol_idx != 0 && part.start >= dev->size) {
        (void)BD_FAIL(dev, VERR_INVALID_PARAMETER,
                      "partition %d of the %s starts at byte %lld, past the end of the disk "
                      "(%lld bytes)",
                      part.number, part.kind, static_cast<long long>(part.start),
                      static_cast<long long>(dev->size));
        return -1;
    }
    bd_volume win{};
    const bd_volume range{part.start, part.size};
    if (bd_compute_window(dev->size, dev->sector_size, q.sector_off,
                          q.vol_idx != 0 ? &range : nullptr, &win, &dev->err) != 0)
        return -1;
    if (q.vol_idx != 0) {
        dev->part = part;
        if (part.size > dev->size - part.start) {
            PL_LOG(LOG2_WARN, kTag,
                   "partition %d of the %s (start=%lld size=%lld) runs past the end of the disk "
                   "(%lld bytes): cut to %lld bytes\n",
                   part.number, part.kind, static_cast<long long>(part.start),
                   static_cast<long long>(part.size), static_cast<long long>(dev->size),
                   static_cast<long long>(win.size));
        }
    }
    if (q.vol_idx != 0)
        PL_LOG(LOG2_DBG, kTag, "1_vol_start=%lld vol_size=%lld\n",
               static_cast<long long>(win.start), static_cast<long long>(win.size));
    else
        PL_LOG(LOG2_DBG, kTag, "2_vol_start=%lld vol_size=%lld\n",
               static_cast<long long>(win.start), static_cast<long long>(win.size));
    dev->vol_start = win.start;
    // The whole device keeps following the driver's size (a new output grows); a window is
    // fixed.
    dev->vol_size = q.vol_idx != 0 || q.sector_off != 0 ? win.size : 0;
    dev->offset = 0;
    if (dev->own_pos && win.start != 0) {
        int64_t abs = win.start;
        if (drv_ioctl(dev, BLOCK_SET_OFFSET, &abs, sizeof(abs)) < 0) return -1;
    }
    return 0;
}

}  // namespace

int64_t bd_vol_clip(int64_t dev_size, int64_t start, int64_t len) {
    if (start >= dev_size) return 0;
    return std::min(len, dev_size - start);
}

int bd_compute_window(int64_t dev_size, int32_t sector_size, int64_t sector_off,
                      const bd_volume *part, bd_volume *win, pl_error *errp) {
    if (sector_size <= 0 || sector_off < 0 || sector_off > INT64_MAX / sector_size) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "sector_off=%lld invalid",
                 static_cast<long long>(sector_off));
        return -1;
    }
    const int64_t dev_offset = sector_off * sector_size;
    if (dev_offset != 0 && dev_offset >= dev_size) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "dev_offset=%llu >= %llu",
                 static_cast<unsigned long long>(dev_offset),
                 static_cast<unsigned long long>(dev_size));
        return -1;
    }
    if (!part) {
        *win = bd_volume{dev_offset, dev_size - dev_offset};
        return 0;
    }
    // The range comes from an on-disk table: outside data. A sector offset moves the start
    // inside the partition, whose end stays where it is.
    const bool sane =
        part->start >= 0 && part->size > dev_offset && part->start <= INT64_MAX - dev_offset;
    const int64_t start = sane ? part->start + dev_offset : part->start;
    const int64_t size = sane ? bd_vol_clip(dev_size, start, part->size - dev_offset) : 0;
    if (size <= 0) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(size));
        return -1;
    }
    *win = bd_volume{start, size};
    return 0;
}

bd_dev *bd_open2s(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *errp) {
    PL_CHK_ASSERT_TAG(path != nullptr, "path!=NULL", kTag, nullptr);
    if (!g_bd.inited.load()) {
        ERRP_SET(errp, VERR_INVALID_STATE, "the block-device layer is not initialised");
        return nullptr;
    }
    char xpath[kPathSize];
    if (conf_client_expand_url(path, xpath, errp) != 0) return nullptr;
    jt_conf_add_url_timeouts(xpath, sizeof(xpath));
    open_query q;
    if (parse_open_query(xpath, flags, &q, errp) != 0) return nullptr;

    dev_guard dev(static_cast<bd_dev *>(os_malloc0(sizeof(bd_dev))));
    if (!dev) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    dev->sector_size = q.sector_size;
    dev->job_failed_at = -1;
    dev->job_read_failed_at = -1;
    if (q.alg[0] != '\0' && open_cipher(dev.get(), xpath, q.alg, errp) != 0) return nullptr;
    url_set_query_int_mode(xpath, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST, sizeof(xpath));
    url_set_query_int_mode(xpath, "read_timeout", JT_DEF_READ_TIMEOUT, URL_QUERY_SET_NOT_EXIST,
                           sizeof(xpath));
    url_set_query_int_mode(xpath, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST, sizeof(xpath));

    const bd_drv *drv = choose_driver(xpath, q.flags, errp);
    if (!drv) return nullptr;
    // A partition's range comes from the tables of the whole device, read through the device
    // just opened; the window is set after.
    bd_partition part{};
    if (open_driver(dev.get(), drv, xpath, path, q, stop) != 0) {
        errp_copy_from(errp, &dev->err);
        return nullptr;
    }
    if (q.vol_idx != 0 && find_partition(dev.get(), q.vol_idx, &part, errp) != 0) return nullptr;
    if (open_window(dev.get(), q, part) != 0) {
        errp_copy_from(errp, &dev->err);
        return nullptr;
    }
    dev->path = os_strdup(path);
    if (!dev->path) {
        ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    return dev.release();
}

bd_dev *bd_open_errp(const char *path, uint32_t flags, pl_error *errp) {
    return bd_open2s(path, flags, nullptr, errp);
}

bd_dev *bd_open_abort(const char *path, uint32_t flags, user_stop_hook *stop, char *err) {
    pl_error e{};
    bd_dev *dev = bd_open2s(path, flags, stop, &e);
    if (!dev && err) str_lcpy(err, errp_get_str(&e), PL_ERROR_MSG_SIZE);
    return dev;
}

bd_dev *bd_open(const char *path, uint32_t flags, char *err) {
    return bd_open_abort(path, flags, nullptr, err);
}

int bd_close(bd_dev *dev) {
    if (!dev) return 0;
    const int r = dev->drv->bdrv_close ? dev->drv->bdrv_close(dev->handle) : 0;
    dev->handle = nullptr;
    free_dev(dev);
    return r;
}

// ---- Offsets -------------------------------------------------------------------------------

int64_t bd_abs_offset(bd_dev *dev, int64_t offset) {
    if (offset == -1) return dev->own_pos ? -1 : dev->vol_start + dev->offset;
    return dev->vol_start + offset;
}

int64_t bd_offset_2_rel(bd_dev *dev, int64_t offset) {
    if (offset == -1) return 0;
    // Drivers report these offsets, so one outside the window is a failure, not a fault.
    if (offset < dev->vol_start)
        return BD_FAIL(dev, VERR_INVALID_PARAMETER, "offset=%lld below vol_start=%lld",
                       static_cast<long long>(offset), static_cast<long long>(dev->vol_start));
    return offset - dev->vol_start;
}

int bd_set_offset(bd_dev *dev, int64_t offset) {
    if (offset < 0 || offset > INT64_MAX - dev->vol_start)
        return static_cast<int>(BD_FAIL(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                                        static_cast<long long>(offset)));
    if (dev->own_pos) {
        int64_t abs = dev->vol_start + offset;
        if (drv_ioctl(dev, BLOCK_SET_OFFSET, &abs, sizeof(abs)) < 0) return -1;
    }
    dev->offset = offset;
    return 0;
}

// ---- I/O -----------------------------------------------------------------------------------

namespace {

// A read through the window and the cipher; read(absolute offset, length) makes it.
template <class Read>
int64_t pread_by(bd_dev *dev, void *buf, size_t len, int64_t offset, const char *what, Read read) {
    io_span s{};
    if (io_span_of(dev, offset, len, &s, what) != 0) return -1;
    if (s.len == 0 && len != 0) return 0;  // at the end of the window
    const int64_t n = read(s.abs, s.len);
    if (n > 0 && dev->cipher) {
        const int64_t pos = crypt_pos(dev, s);
        if (crypt_check(dev, len, pos) != 0) return -1;
        if (cipher_bs_decrypt(dev->cipher, pos, static_cast<uint8_t *>(buf),
                              static_cast<uint64_t>(n)) != 0)
            return BD_FAIL(dev, VERR_GENERAL_FAILURE, "decrypt at offset=%lld failed",
                           static_cast<long long>(pos));
    }
    return n;
}

}  // namespace

int64_t bd_pread(bd_dev *dev, void *buf, size_t len, int64_t offset) {
    return pread_by(dev, buf, len, offset, __func__, [&](int64_t abs, size_t n) {
        return dev->drv->bdrv_pread(dev, dev->handle, abs, buf, n);
    });
}

int64_t bd_pread_direct(bd_dev *dev, void *buf, size_t len, int64_t offset) {
    return pread_by(dev, buf, len, offset, __func__, [&](int64_t abs, size_t n) {
        bd_direct_read_arg a{buf, n, abs};
        // The driver's answer is the count.
        const int64_t r = drv_ioctl(dev, BLOCK_DIRECT_PREAD, &a, sizeof(a));
        return r < 0 ? int64_t{-1} : r;
    });
}

int64_t bd_failed_span(bd_dev *dev, int64_t offset) {
    // Only the file driver keeps its failures; asking no other leaves the read's error alone.
    if (offset < 0 || dev->drv->type != BD_DRV_FILE || offset > INT64_MAX - dev->vol_start)
        return -1;
    int64_t span = dev->vol_start + offset;
    if (drv_ioctl(dev, BLOCK_FAILED_SPAN, &span, sizeof(span)) < 0 || span < 0) return -1;
    return span - dev->vol_start;
}

int64_t bd_pwrite(bd_dev *dev, const void *buf, size_t len, int64_t offset) {
    if (!dev->drv->bdrv_pwrite) return BD_FAIL(dev, VERR_NOT_IMPLEMENTED, nullptr);
    io_span s{};
    if (io_span_of(dev, offset, len, &s, __func__) != 0) return -1;
    if (s.len == 0 && len != 0)
        return BD_FAIL(dev, VERR_DISK_FULL, "offset=%lld is at the end of the volume (%lld bytes)",
                       static_cast<long long>(s.rel), static_cast<long long>(dev->vol_size));
    const void *data = buf;
    size_t pad = 0;
    if (dev->cipher) {
        const int64_t pos = crypt_pos(dev, s);
        // A unit is enciphered whole: a write that ends inside one (the last block of an input
        // whose size is no multiple of it) is padded with zeros to the unit's end, as an EWF
        // image pads its last sector, where the device has room for it.
        if (s.len == len && len % kCryptUnit != 0) {
            pad = kCryptUnit - len % kCryptUnit;
            if (has_window(dev) && static_cast<uint64_t>(dev->vol_size - s.rel) < len + pad)
                pad = 0;
        }
        if (crypt_check(dev, len + pad, pos) != 0) return -1;
        // A window end that is no unit boundary leaves its last part unwritten: it could not
        // be enciphered whole.
        if (pad == 0) s.len -= s.len % kCryptUnit;
        if (s.len == 0) return BD_FAIL(dev, VERR_DISK_FULL, "no whole unit left in the volume");
        uint8_t *out = crypt_buffer(dev, s.len + pad);
        if (!out) return BD_FAIL(dev, VERR_NO_MEMORY, nullptr);
        std::memcpy(out, buf, s.len);
        std::memset(out + s.len, 0, pad);
        s.len += pad;
        if (cipher_bs_encrypt(dev->cipher, pos, out, s.len) != 0)
            return BD_FAIL(dev, VERR_GENERAL_FAILURE, "encrypt at offset=%lld failed",
                           static_cast<long long>(pos));
        data = out;
    }
    const int64_t n = dev->drv->bdrv_pwrite(dev, dev->handle, s.abs, data, s.len);
    if (pad == 0 || n < 0) return window_cut(dev, n, s, len);
    if (n == static_cast<int64_t>(s.len)) {
        // Said at the level a run shows by default (the output holds more than was read), as a
        // notice: status=none leaves it out.
        const hidden_name name(dev->path);
        PL_LOG(LOG2_ERR | LOG2_F_NOTICE, kTag,
               "[%s] the data end at offset %lld, inside a sector: the last sector is padded "
               "with %zu zero bytes to be enciphered whole\n",
               name.text, static_cast<long long>(s.rel + static_cast<int64_t>(len)), pad);
    }
    // The caller's bytes are counted, never the padding.
    return std::min<int64_t>(n, static_cast<int64_t>(len));
}

int64_t bd_preadz(bd_dev *dev, void *buf, size_t len, void **packed, int64_t offset) {
    if (!dev->pack_read) return bd_pread(dev, buf, len, offset);
    PL_ASSERT_TXT(dev->drv->bdrv_readz != nullptr, "dev->drv->bdrv_readz!=NULL");
    io_span s{};
    if (io_span_of(dev, offset, len, &s, __func__) != 0) return -1;
    return dev->drv->bdrv_readz(dev, dev->handle, s.abs, buf, s.len, packed);
}

int64_t bd_pwritez(bd_dev *dev, const void *buf, size_t len, const void *packed, int64_t offset) {
    if (!dev->drv->bdrv_pwrite) return BD_FAIL(dev, VERR_NOT_IMPLEMENTED, nullptr);
    if (!dev->pack_write) return bd_pwrite(dev, buf, len, offset);
    PL_ASSERT_TXT(dev->drv->bdrv_writez != nullptr, "dev->drv->bdrv_writez!=NULL");
    io_span s{};
    if (io_span_of(dev, offset, len, &s, __func__) != 0) return -1;
    if (s.len == 0 && len != 0)
        return BD_FAIL(dev, VERR_DISK_FULL, "offset=%lld is at the end of the volume (%lld bytes)",
                       static_cast<long long>(s.rel), static_cast<long long>(dev->vol_size));
    return window_cut(dev, dev->drv->bdrv_writez(dev, dev->handle, s.abs, buf, s.len, packed), s,
                      len);
}

int64_t bd_read(bd_dev *dev, void *buf, size_t len) {
    const int64_t n = bd_pread(dev, buf, len, -1);
    note_position(dev, -1, n);
    return n;
}

int64_t bd_readz(bd_dev *dev, void *buf, size_t len, void **packed) {
    const int64_t n = bd_preadz(dev, buf, len, packed, -1);
    note_position(dev, -1, n);
    return n;
}

int64_t bd_write(bd_dev *dev, const void *buf, size_t len) {
    const int64_t n = bd_pwrite(dev, buf, len, -1);
    note_position(dev, -1, n);
    return n;
}

int64_t bd_writez(bd_dev *dev, const void *buf, size_t len, const void *packed) {
    const int64_t n = bd_pwritez(dev, buf, len, packed, -1);
    note_position(dev, -1, n);
    return n;
}

int64_t bd_pread_buf(bd_dev *dev, void *buf, size_t len, int64_t offset) {
    if (offset < 0)
        return BD_FAIL(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                       static_cast<long long>(offset));
    const int64_t ss = dev->sector_size;
    if (!bd_sector_size_valid(ss))
        return BD_FAIL(dev, VERR_INVALID_PARAMETER, "sector_size=%lld invalid",
                       static_cast<long long>(ss));
    uint8_t sector[4096];
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const int64_t base = pos - pos % ss;
        const size_t skip = static_cast<size_t>(pos - base);
        const size_t want = std::min(len - done, static_cast<size_t>(ss) - skip);
        const int64_t n = bd_pread(dev, sector, static_cast<size_t>(ss), base);
        if (n < 0) return -1;
        if (static_cast<size_t>(n) < skip + want)
            return BD_FAIL(dev, VERR_EOF, "sector at offset=%lld read %lld of %lld bytes",
                           static_cast<long long>(base), static_cast<long long>(n),
                           static_cast<long long>(skip + want));
        std::memcpy(out + done, sector + skip, want);
        done += want;
    }
    return static_cast<int64_t>(len);
}

// ---- Size and control ----------------------------------------------------------------------

namespace {

template <typename T>
T *arg_of(void *arg, size_t size) {
    return (arg && size >= sizeof(T)) ? static_cast<T *>(arg) : nullptr;
}

// The driver's information as the layer sees the device: its sector size, its relative
// offset and the window's size.
int64_t drv_info(bd_dev *dev, os_file_info *info) {
    const int64_t r = drv_ioctl(dev, BLOCK_GET_DRV_INFO, info, sizeof(*info));
    if (r < 0) return r;
    info->sector_size = dev->sector_size;
    if (dev->own_pos) {
        const int64_t rel = bd_offset_2_rel(dev, info->offset);
        if (rel < 0) return -1;
        info->offset = rel;
    } else {
        info->offset = dev->offset;
    }
    info->size = has_window(dev) ? dev->vol_size : dev->size;
    return r;
}

int64_t dev_info(bd_dev *dev, bd_dev_info *out) {
    os_file_info info{};
    if (drv_info(dev, &info) < 0) return -1;
    bd_dev_info_from_drv_info(&info, dev->vol_start, out);
    // A window has the size it was opened with, whatever the device under it can do.
    if (has_window(dev)) {
        out->size_type = BLOCK_SIZE_FIXED;
        out->size_type_name = bd_size_type_name(BLOCK_SIZE_FIXED);
    }
    return 0;
}

int64_t cache_name(void *arg, size_t size) {
    auto *a = arg_of<bd_cache_name_arg>(arg, size);
    if (!a || !a->path || !a->out || a->out_size <= 0) return -1;
    return jti_default_cache_name(a->path, a->out, static_cast<size_t>(a->out_size));
}

int64_t fill_init(bd_dev *dev, void *arg, size_t size);
int64_t fill_exec(bd_dev *dev, void *arg, size_t size);

}  // namespace

int64_t bd_ioctl(bd_dev *dev, int code, void *arg, size_t size) {
    if (code == BLOCK_GET_CACHE_NAME) return cache_name(arg, size);
    PL_CHK_ASSERT_TAG(dev != nullptr, "dev!=NULL", kTag, -1);
    const bool local = !is_remote(dev);
    switch (code) {
        case BLOCK_SET_OFFSET: {
            const auto *off = arg_of<int64_t>(arg, size);
            return off ? bd_set_offset(dev, *off) : bad_arg(dev, code, size);
        }
        case BLOCK_GET_OFFSET:
        case BLOCK_GET_SECTOR_SIZE:
        case BLOCK_GET_SIZE_TYPE: {
            const size_t need = code == BLOCK_GET_OFFSET ? sizeof(int64_t) : sizeof(int32_t);
            if (!arg || size < need) return bad_arg(dev, code, size);
            bd_dev_info info{};
            if (dev_info(dev, &info) < 0) return -1;
            if (code == BLOCK_GET_OFFSET)
                *static_cast<int64_t *>(arg) = info.offset;
            else
                *static_cast<int32_t *>(arg) =
                    code == BLOCK_GET_SECTOR_SIZE ? info.sector_size : info.size_type;
            return 0;
        }
        case BLOCK_SET_SIZE:
            if (has_window(dev))
                return BD_FAIL(dev, VERR_INVALID_PARAMETER, "a volume window cannot be resized");
            return drv_ioctl(dev, code, arg, size);
        case BLOCK_GET_VOLUME: {
            auto *v = arg_of<bd_volume>(arg, size);
            if (!v) return bad_arg(dev, code, size);
            v->start = dev->vol_start;
            v->size = dev->vol_size;
            return 0;
        }
        case BLOCK_CAN_CHAIN:
            // Lists reach the driver as they are: past the window's offsets and the cipher.
            if (local || has_window(dev) || dev->cipher) {
                if (!arg_of<int32_t>(arg, size)) return bad_arg(dev, code, size);
                *static_cast<int32_t *>(arg) =
                    local && dev->drv->type == BD_DRV_FILE && !has_window(dev) && !dev->cipher;
                return 0;
            }
            break;
        case BLOCK_PWRITEX:
            if (!local) {
                // The server fills the file itself, at the device's absolute offsets.
                auto *a = arg_of<bd_pwritex_arg>(arg, size);
                if (!a || a->offset < 0) return bad_arg(dev, code, size);
                bd_pwritex_arg abs = *a;
                abs.offset = bd_abs_offset(dev, a->offset);
                return drv_ioctl(dev, code, &abs, sizeof(abs));
            }
            return fill_exec(dev, arg, size);
        case BLOCK_PWRITEX_INIT:
            if (!local) break;
            return fill_init(dev, arg, size);
        case BLOCK_FILLED_RANGE: {
            // The remote server keeps no such record.
            if (!local) return BD_FAIL(dev, VERR_NOT_SUPPORTED, nullptr);
            const auto *a = arg_of<bd_fill_range>(arg, size);
            if (!a || a->offset < 0 || a->length <= 0) return bad_arg(dev, code, size);
            bd_fill_range abs{bd_abs_offset(dev, a->offset), a->length};
            return drv_ioctl(dev, code, &abs, sizeof(abs));
        }
        case BLOCK_GET_FILLED_RANGE: {
            if (!local) return BD_FAIL(dev, VERR_NOT_SUPPORTED, nullptr);
            auto *q = arg_of<bd_fill_query>(arg, size);
            if (!q || q->index < 0) return bad_arg(dev, code, size);
            const int64_t r = drv_ioctl(dev, code, q, size);
            if (r != 1 || !has_window(dev)) return r;
            // The driver's range is of the whole device: the window's part of it.
            const int64_t start = std::max(q->range.offset, dev->vol_start);
            const int64_t end =
                std::min(q->range.offset + q->range.length, dev->vol_start + dev->vol_size);
            q->range = end > start ? bd_fill_range{start - dev->vol_start, end - start}
                                   : bd_fill_range{0, 0};
            return 1;
        }
        case BLOCK_SET_READ_END: {
            const auto *end = arg_of<int64_t>(arg, size);
            if (!end) return bad_arg(dev, code, size);
            int64_t abs = *end < 0 ? -1 : bd_abs_offset(dev, *end);
            return drv_ioctl(dev, code, &abs, sizeof(abs));
        }
        case BLOCK_GET_HASH_ALGO:
            if (!local) break;
            if (!arg_of<uint64_t>(arg, size)) return bad_arg(dev, code, size);
            *static_cast<uint64_t *>(arg) = BD_LOCAL_HASH_ALGO;
            return 0;
        case BLOCK_GET_DRV_INFO: {
            auto *info = arg_of<os_file_info>(arg, size);
            return info ? drv_info(dev, info) : bad_arg(dev, code, size);
        }
        case GET_DEV_INFO: {
            auto *info = arg_of<bd_dev_info>(arg, size);
            return info ? dev_info(dev, info) : bad_arg(dev, code, size);
        }
        case BLOCK_GET_ERROR: {
            auto *e = arg_of<pl_error>(arg, size);
            if (!e) return bad_arg(dev, code, size);
            errp_copy_from(e, &dev->err);
            return 0;
        }
        case BLOCK_HOLE_END: {
            auto *off = arg_of<int64_t>(arg, size);
            if (!off) return bad_arg(dev, code, size);
            const int64_t end = bd_hole_end(dev, *off);
            if (end < 0) return -1;
            *off = end;
            return 0;
        }
        case BLOCK_PUT_ZEROS: {
            const auto *z = arg_of<bd_zero_run>(arg, size);
            return z ? bd_pwrite_zeros(dev, z->length, z->offset) : bad_arg(dev, code, size);
        }
        case BLOCK_GET_PATH: {
            auto *p = arg_of<const char *>(arg, size);
            if (!p) return bad_arg(dev, code, size);
            *p = dev->path;
            return 0;
        }
        default:
            break;
    }
    return drv_ioctl(dev, code, arg, size);
}

int64_t bd_hole_end(bd_dev *dev, int64_t offset) {
    // A hole of an enciphered device holds no zeros of the plain data; a window's offsets
    // are not the driver's; a remote side has no such request.
    if (dev->cipher || has_window(dev) || is_remote(dev) || offset < 0)
        return BD_FAIL(dev, VERR_NOT_SUPPORTED, nullptr);
    int64_t end = offset;
    if (drv_ioctl(dev, BLOCK_HOLE_END, &end, sizeof(end)) < 0) return -1;
    return std::max(end, offset);
}

int64_t bd_pwrite_zeros(bd_dev *dev, int64_t len, int64_t offset) {
    if (dev->cipher || has_window(dev) || is_remote(dev) || offset < 0 || len < 0)
        return BD_FAIL(dev, VERR_NOT_SUPPORTED, nullptr);
    bd_zero_run run{offset, len};
    const int64_t n = drv_ioctl(dev, BLOCK_PUT_ZEROS, &run, sizeof(run));
    return n < 0 ? -1 : n;
}

int64_t bd_fsize(bd_dev *dev) {
    if (has_window(dev)) return dev->vol_size;
    return dev->drv->bdrv_fsize(dev, dev->handle);
}

int bd_truncate(bd_dev *dev, int64_t size) {
    return bd_ioctl(dev, BLOCK_SET_SIZE, &size, sizeof(size)) < 0 ? -1 : 0;
}

int bd_sync(bd_dev *dev) {
    return bd_ioctl(dev, BLOCK_SYNC, nullptr, 0) < 0 ? -1 : 0;
}

int64_t bd_get_offset(bd_dev *dev) {
    int64_t off = 0;
    return bd_ioctl(dev, BLOCK_GET_OFFSET, &off, sizeof(off)) < 0 ? -1 : off;
}

int32_t bd_last_errno(bd_dev *dev) {
    return dev->err.code;
}

const char *bd_last_errstr(bd_dev *dev) {
    return errp_get_str(&dev->err);
}

void bd_vperror(void *dev, pl_error *errp) {
    bd_ioctl(static_cast<bd_dev *>(dev), BLOCK_GET_ERROR, errp, sizeof(*errp));
}

void bd_set_error(bd_dev *dev, const pl_error *err) {
    if (err != nullptr) {
        errp_copy_from(&dev->err, err);
    } else {
        dev->err.code = 0;
        dev->err.message[0] = '\0';
    }
}

int bd_is_enciphered(const bd_dev *dev) {
    return dev->cipher != nullptr ? 1 : 0;
}

int bd_can_chain(bd_dev *dev) {
    int32_t can = 0;
    return bd_ioctl(dev, BLOCK_CAN_CHAIN, &can, sizeof(can)) == 0 && can == 1 ? 1 : 0;
}

int32_t bd_dev_drv_type(bd_dev *dev) {
    return dev->drv->type;
}

const char *bd_dev_drv_name(bd_dev *dev) {
    return dev->drv->name;
}

int bd_get_partition(const bd_dev *dev, bd_partition *out) {
    if (dev->part.number == 0) return 0;
    *out = dev->part;
    return 1;
}

int64_t bd_drv_get_volume(bd_dev *dev, bd_volume *out) {
    return drv_ioctl(dev, BLOCK_GET_VOLUME, out, sizeof(*out));
}

int32_t bd_get_pack_type(bd_dev *dev) {
    int32_t type = 0;
    return bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &type, sizeof(type)) < 0 ? -1 : type;
}

int bd_get_pack_info(bd_dev *dev, bd_pack_info *out) {
    return bd_ioctl(dev, BLOCK_GET_PACK_INFO, out, sizeof(*out)) < 0 ? -1 : 0;
}

int64_t bd_chain_pread(void *dev, const void *list, int64_t list_len, void *reply,
                       int64_t reply_cap) {
    bd_chain_args a{list, reply, list_len, reply_cap};
    return bd_ioctl(static_cast<bd_dev *>(dev), BLOCK_CHAIN_PREAD, &a, sizeof(a));
}

int64_t bd_chain_pwrite(void *dev, const void *list, int64_t list_len, void *reply,
                        int64_t reply_cap) {
    bd_chain_args a{list, reply, list_len, reply_cap};
    return bd_ioctl(static_cast<bd_dev *>(dev), BLOCK_CHAIN_PWRITE, &a, sizeof(a));
}

// ---- Packed transfer -----------------------------------------------------------------------

int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_param *param) {
    PL_CHK_ASSERT_TAG(in && out && param, "in && out && param", kTag, -1);
    const int32_t in_type = bd_get_pack_type(in);
    int32_t out_type = bd_get_pack_type(out);
    if (in_type < 0 || out_type < 0) return -1;
    const bool in_jtz = in->drv->type == BD_DRV_JTZ;
    bd_pack_info in_info{};
    if (in_jtz && bd_get_pack_info(in, &in_info) != 0) return -1;
    bool same_len = true;
    if (out->drv->type == BD_DRV_JTZ) {
        bd_pack_info out_info{};
        if (bd_get_pack_info(out, &out_info) != 0) return -1;
        if (out_info.new_image == 0) {
            // Its records all hold one length: a packed block of another would end the image
            // (a shorter one reads as its last block) or not fit it.
            same_len = !in_jtz || in_info.block_len == out_info.block_len;
            param->block_len = out_info.block_len;
        } else {
            // A new image takes the input's method (a plain input's only when it has one)
            // and the length its blocks come in.
            if (in_jtz || in_type != 0) out_type = in_type;
            if (in_jtz) param->block_len = in_info.block_len;
            bd_pack_info set{1, out_type, param->sector_size, param->block_len};
            if (bd_ioctl(out, BLOCK_SET_PACK_INFO, &set, sizeof(set)) < 0) return -1;
        }
    } else if (in_jtz) {
        param->block_len = in_info.block_len;
    }
    // Packed blocks pass the layer by: they need both slots and the same real method, and
    // they would skip every cipher and window on the way.
    const bool on = in_type != 0 && in_type == out_type && same_len && in->drv->bdrv_readz &&
                    !in->cipher && !has_window(in) && bd_can_write_packed(out) && !param->cipher;
    param->pack_on = on ? 1 : 0;
    in->pack_read = on ? 1 : 0;
    out->pack_write = on ? 1 : 0;
    in->pack_len = out->pack_len = on ? param->block_len : 0;
    return 0;
}

int bd_can_write_packed(const bd_dev *dev) {
    return dev->drv->bdrv_writez != nullptr && dev->cipher == nullptr && !has_window(dev) ? 1 : 0;
}

int bd_set_pack_write(bd_dev *dev, bool on) {
    if (on && !bd_can_write_packed(dev)) return -1;
    dev->pack_write = on ? 1 : 0;
    return 0;
}

void bd_clear_pack_mode(bd_dev *in, bd_dev *out) {
    if (in) {
        in->pack_read = 0;
        in->pack_len = 0;
    }
    if (out) {
        out->pack_write = 0;
        out->pack_len = 0;
    }
}

// ---- Fill writer and jobs ------------------------------------------------------------------

namespace {

void free_jobs(bd_dev *dev) {
    file_hash_close(dev->hash);
    dev->hash = nullptr;
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    if (dev->fill) pwritex_exit(dev->fill);
    os_free(dev->fill);
    dev->fill = nullptr;
}

// A job's read: all of len, or less where the data end. A read that stops short before them
// (a failing disk gives the bytes before its bad spot) is asked on, and its failure fails the
// read: a job takes a short read for the end of the data.
int64_t job_pread(void *device, void *buf, size_t len, int64_t offset) {
    auto *dev = static_cast<bd_dev *>(device);
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        const int64_t at = offset + static_cast<int64_t>(got);
        const int64_t n = dev->job_read != nullptr
                              ? dev->job_read(dev->job_read_user, dev, p + got, len - got, at)
                              : bd_pread(dev, p + got, len - got, at);
        if (n < 0) {
            dev->job_read_failed_at = at;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

// Handles for the jobs' pool workers: a local file reads just as well side by side, through a
// handle per worker; an enciphered one deciphers on its one cipher. Reads through the caller's
// function have none.
const file_reader_ops *job_readers(const bd_dev *dev) {
    return dev->drv == bdrv_file_init() && !dev->cipher && dev->job_read == nullptr
               ? &k_bd_file_readers
               : nullptr;
}

// A state text handed in must end inside its field.
bool state_ok(const char *state, size_t size) {
    return std::memchr(state, '\0', size) != nullptr;
}

// A job's request to a remote device, which runs the job on its server: 0 or -1.
template <typename Arg>
int remote_call(bd_dev *dev, int code, const Arg *arg) {
    return bd_ioctl(dev, code, const_cast<Arg *>(arg), sizeof(*arg)) < 0 ? -1 : 0;
}

// Blocks of a job whose argument names none (no per-block digests asked).
constexpr int64_t kJobBlock = 0x200000;

// One range of a hashing or counting job, with the job's state text copied into text: on the
// server at absolute offsets, or here over the relative range.
template <typename Job>
int job_cal(bd_dev *dev, bool remote, int code, Job *job, int (*cal)(Job *, int64_t, uint64_t),
            uint64_t (*took)(const Job *), int64_t (*failed_at)(const Job *),
            int (*state)(Job *, char *, size_t), int64_t offset, int64_t len, char *text,
            size_t size, void *packed, const char *func) {
    dev->job_failed_at = -1;
    dev->job_read_failed_at = -1;
    if (offset < 0 || len < 0) {
        errp_set(&dev->err, __FILE__, __LINE__, func, VERR_INVALID_PARAMETER,
                 "offset=%lld len=%lld invalid", static_cast<long long>(offset),
                 static_cast<long long>(len));
        return -1;
    }
    if (remote) {
        const bd_job_cal_arg a{bd_abs_offset(dev, offset), len, text, static_cast<int64_t>(size),
                               packed};
        if (remote_call(dev, code, &a) != 0) return -1;
        dev->job_len = len;
        return 0;
    }
    if (!job) {
        errp_set(&dev->err, __FILE__, __LINE__, func, VERR_INVALID_STATE, "no job started");
        return -1;
    }
    if (cal(job, offset, static_cast<uint64_t>(len)) != 0) {
        // The job knows the read it asked; its reads on this thread know where inside it the
        // device failed.
        if (failed_at != nullptr) dev->job_failed_at = failed_at(job);
        if (dev->job_read_failed_at >= 0) dev->job_failed_at = dev->job_read_failed_at;
        return -1;
    }
    dev->job_len = static_cast<int64_t>(took(job));
    return text ? state(job, text, size) : 0;
}

int64_t fill_write(void *dev, const void *buf, size_t len, int64_t offset) {
    return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, offset);
}

// Prepares the fill writer to write value in pieces of size bytes through bd_pwrite, so every
// piece takes the window and the cipher on its way.
int64_t fill_prepare(bd_dev *dev, int32_t value, int64_t size) {
    if (size <= 0)
        return BD_FAIL(dev, VERR_INVALID_PARAMETER, "block_size=%lld invalid",
                       static_cast<long long>(size));
    if (!dev->fill) {
        dev->fill = static_cast<pwritex *>(os_malloc0(sizeof(pwritex)));
        if (!dev->fill) return BD_FAIL(dev, VERR_NO_MEMORY, nullptr);
    }
    dev->fill->pwrite = fill_write;
    dev->fill->vperror = bd_vperror;
    dev->fill->errp = &dev->err;
    return pwritex_init(dev->fill, dev, value, static_cast<uint64_t>(size));
}

int64_t fill_init(bd_dev *dev, void *arg, size_t size) {
    const auto *a = arg_of<bd_pwritex_init_arg>(arg, size);
    if (!a) return bad_arg(dev, BLOCK_PWRITEX_INIT, size);
    return fill_prepare(dev, a->value, a->block_size);
}

// The range is relative to the window: the writes add its start, once.
int64_t fill_exec(bd_dev *dev, void *arg, size_t size) {
    const auto *a = arg_of<bd_pwritex_arg>(arg, size);
    if (!a || a->offset < 0 || a->length < 0) return bad_arg(dev, BLOCK_PWRITEX, size);
    if (!dev->fill) return BD_FAIL(dev, VERR_INVALID_HANDLE, "fill writer not prepared");
    if (a->value != dev->fill->pattern &&
        fill_prepare(dev, a->value, static_cast<int64_t>(dev->fill->size)) != 0)
        return -1;
    return pwritex_exec(dev->fill, a->offset, static_cast<uint64_t>(a->length));
}

}  // namespace

int bd_pwritex_init(bd_dev *dev, int32_t value, int64_t block_size) {
    bd_pwritex_init_arg a{value, block_size};
    return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof(a)) < 0 ? -1 : 0;
}

int64_t bd_pwritex(bd_dev *dev, int32_t value, int64_t len, int64_t offset) {
    if (offset < 0)
        return BD_FAIL(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                       static_cast<long long>(offset));
    bd_pwritex_arg a{value, offset, len};
    return bd_ioctl(dev, BLOCK_PWRITEX, &a, sizeof(a));
}

// ---- Hashing job ---------------------------------------------------------------------------

int bd_hash_init(bd_dev *dev, const bd_hash_init_arg *arg) {
    PL_CHK_ASSERT_TAG(dev && arg, "dev && arg", kTag, -1);
    dev->hash_local = arg->force_local;
    if (is_remote(dev) && !arg->force_local) return remote_call(dev, BLOCK_HASH_INIT, arg);
    if (!state_ok(arg->state, sizeof(arg->state)))
        return static_cast<int>(BD_FAIL(dev, VERR_INVALID_PARAMETER, "state text unterminated"));
    file_hash_close(dev->hash);
    dev->hash = nullptr;
    const int64_t size = bd_fsize(dev);
    if (size < 0) return -1;
    file_hash_param p{};
    p.hash_mode = arg->hash_bits;
    p.device = dev;
    p.pread = job_pread;
    p.vperror = bd_vperror;
    p.read_limit = size;  // 0: a stream, read until it ends
    p.block_size = static_cast<uint64_t>(arg->block_size > 0 ? arg->block_size : kJobBlock);
    p.use_pool = arg->use_pool;
    p.state = arg->state[0] != '\0' ? arg->state : nullptr;
    p.readers = job_readers(dev);
    dev->hash = file_hash_open(&p, &dev->err);
    return dev->hash ? 0 : -1;
}

int bd_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, size_t size, void *packed) {
    return job_cal(dev, is_remote(dev) && !dev->hash_local, BLOCK_HASH_CAL, dev->hash,
                   file_hash_cal, file_hash_batch_len, file_hash_failed_at, file_hash_get_ctx,
                   offset, len, text, size, packed, __func__);
}

int bd_hash_get(bd_dev *dev, uint32_t algo, void *out, size_t size) {
    if (is_remote(dev) && !dev->hash_local) {
        const bd_hash_get_arg a{algo, out, static_cast<int64_t>(size)};
        return remote_call(dev, BLOCK_HASH_GET, &a);
    }
    if (!dev->hash)
        return static_cast<int>(BD_FAIL(dev, VERR_INVALID_STATE, "no hashing job started"));
    return file_hash_final(dev->hash, algo, static_cast<uint8_t *>(out), size);
}

int bd_hash_bs_get(bd_dev *dev, char *text, size_t size) {
    if (is_remote(dev) && !dev->hash_local) {
        const bd_text_arg a{text, static_cast<int64_t>(size)};
        return remote_call(dev, BLOCK_HASH_BS_GET, &a);
    }
    if (!text) return 0;
    if (!dev->hash)
        return static_cast<int>(BD_FAIL(dev, VERR_INVALID_STATE, "no hashing job started"));
    return file_hash_get_records(dev->hash, text, size);
}

void bd_set_job_read(bd_dev *dev, bd_job_read_fn fn, void *user) {
    dev->job_read = fn;
    dev->job_read_user = user;
}

int64_t bd_job_len(const bd_dev *dev) {
    return dev->job_len;
}

int64_t bd_job_failed_at(const bd_dev *dev) {
    return dev->job_failed_at;
}

// ---- Byte-count job ------------------------------------------------------------------------

int bd_count_init(bd_dev *dev, const bd_bcount_init_arg *arg) {
    PL_CHK_ASSERT_TAG(dev && arg, "dev && arg", kTag, -1);
    dev->bcount_local = arg->force_local;
    if (is_remote(dev) && !arg->force_local) return remote_call(dev, BLOCK_BCOUNT_INIT, arg);
    if (!state_ok(arg->state, sizeof(arg->state)))
        return static_cast<int>(BD_FAIL(dev, VERR_INVALID_PARAMETER, "state text unterminated"));
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    file_bcount_param p{};
    p.device = dev;
    p.pread = job_pread;
    p.vperror = bd_vperror;
    p.block_size = static_cast<uint64_t>(arg->block_size > 0 ? arg->block_size : kJobBlock);
    p.use_pool = arg->use_pool;
    p.counters = arg->state[0] != '\0' ? arg->state : nullptr;
    p.readers = job_readers(dev);
    dev->bcount = file_bcount_open(&p, &dev->err);
    return dev->bcount ? 0 : -1;
}

int bd_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, size_t size, void *packed) {
    return job_cal(dev, is_remote(dev) && !dev->bcount_local, BLOCK_BCOUNT_CAL, dev->bcount,
                   file_bcount_cal, file_bcount_batch_len,
                   static_cast<int64_t (*)(const file_bcount *)>(nullptr), file_bcount_get_ctx,
                   offset, len, text, size, packed, __func__);
}
