// The "jtz" block driver: local ".jtz" names as JTZ images, read and appended plain or in their
// packed form (packed transfer between devices that store the same method), the packed-transfer
// questions of the layer, and the index fold when a copy is finished.
#include "libblock/bd_jtz.h"

#include <strings.h>

#include <cstring>

#include "libjtz/libjtz.h"
#include "libjtz/jtz_off.h"
#include "liblog/liblog.h"
#include "libpack/zcomp.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char *kTag = "bd";
constexpr size_t kPathSize = 4096;
constexpr char kSuffix[] = ".jtz";

// One open image.
struct jtz_drv_handle {
    jtz_file *f;
    bd_packed_block packed;  // the block the last bdrv_jtz_readz handed out
};

jtz_drv_handle *handle_of(void *h) {
    return static_cast<jtz_drv_handle *>(h);
}

// Offset -1 is the image's current byte position.
int64_t at(jtz_drv_handle *h, int64_t offset) {
    return offset == -1 ? jtz_get_offset(h->f) : offset;
}

int bdrv_jtz_probe(const char *path, uint32_t, void *) {
    if (url_get_proto_type(path) != URL_PROTO_FILE) return -1;
    char p[kPathSize];
    if (url_get_path(path, p, sizeof(p)) != 0) return -1;
    const size_t n = std::strlen(p);
    const size_t s = sizeof(kSuffix) - 1;
    return n >= s && strcasecmp(p + n - s, kSuffix) == 0 ? 0 : -1;
}

void *bdrv_jtz_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    char p[kPathSize];
    if (url_get_path(path, p, sizeof(p)) != 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "no path in the name");
        return nullptr;
    }
    path_normalize(p);
    // Records are never sparse: the option of plain files is not the image's.
    jtz_file *f = jtz_open(p, args->flags & ~BD_OPEN_NO_SPARSE, &dev->err);
    if (f == nullptr) return nullptr;
    // An image cut short reads as far as it goes, at the length it should have: the copy
    // then ends short of it, as with any input that ends early.
    const int64_t size = jtz_stated_len(f);
    if (size < 0) {
        PL_LOG(LOG2_ERR, kTag, "jtz_size failed\n");
        jtz_close(f);
        ERRP_SET(&dev->err, VERR_INVALID_FILE_HEAD, "file_len=%lld", static_cast<long long>(size));
        return nullptr;
    }
    auto *h = static_cast<jtz_drv_handle *>(os_malloc0(sizeof(jtz_drv_handle)));
    if (h == nullptr) {
        jtz_close(f);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->f = f;
    dev->size = size;
    dev->own_pos = 1;
    return h;
}

int bdrv_jtz_close(void *handle) {
    jtz_drv_handle *h = handle_of(handle);
    if (h == nullptr) return 0;
    // A length that did not reach the header leaves a damaged image: a failure, not a close.
    const int rc = jtz_close(h->f);
    os_free(h);
    return rc;
}

int64_t bdrv_jtz_read(bd_dev *, void *handle, int64_t offset, void *buf, size_t len) {
    jtz_drv_handle *h = handle_of(handle);
    return jtz_pread(h->f, at(h, offset), buf, len);
}

// One stored block at offset (a block start) into buf, which holds len bytes: packed, with
// *packed describing it, when its record fits; else plain, with *packed null.
int64_t bdrv_jtz_readz(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len,
                       void **packed) {
    jtz_drv_handle *h = handle_of(handle);
    if (packed == nullptr) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "no place for the packed block");
        return -1;
    }
    *packed = nullptr;
    offset = at(h, offset);
    // The record's size first: the walk stays at it, so the read that follows finds it again
    // without a step.
    uint32_t zlen = 0;
    int64_t n = jtz_preadz_imp(h->f, offset, nullptr, 1, &zlen, 0);
    if (n <= 0) return n;
    if (zlen > len) {
        // A block that packs badly may not fit a buffer of one block: it travels plain.
        if (static_cast<size_t>(n) > len) {
            ERRP_SET(&dev->err, VERR_INVALID_PARAMETER,
                     "buffer of %zu bytes below the block's %lld", len, static_cast<long long>(n));
            return -1;
        }
        return jtz_pread(h->f, offset, buf, static_cast<size_t>(n));
    }
    n = jtz_preadz(h->f, offset, buf, len, &zlen);
    if (n <= 0) return n;
    h->packed = {.data = buf,
                 .zlen = zlen,
                 .pack_type = static_cast<int32_t>(jtz_get_pack_type(h->f)),
                 .block_len = jtz_get_block_len(h->f)};
    *packed = &h->packed;
    jtz_set_offset(h->f, offset + n);
    return n;
}

int64_t bdrv_jtz_write(bd_dev *, void *handle, int64_t offset, const void *buf, size_t len) {
    jtz_drv_handle *h = handle_of(handle);
    return jtz_pwrite(h->f, at(h, offset), buf, len);
}

// One block of len bytes at the image's end: packed as *packed describes, or plain (packed
// null) and packed here.
int64_t bdrv_jtz_writez(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len,
                        const void *packed) {
    jtz_drv_handle *h = handle_of(handle);
    offset = at(h, offset);
    const auto *z = static_cast<const bd_packed_block *>(packed);
    if (z == nullptr || z->zlen == 0) return jtz_pwrite(h->f, offset, buf, len);
    // A block cut by another length or packed by another method would complete or damage the
    // image: its records must all be of its own block length and method.
    const uint32_t type = jtz_get_pack_type(h->f);
    const uint32_t bl = jtz_get_block_len(h->f);
    if (z->pack_type != static_cast<int32_t>(type) || z->block_len != int64_t{bl}) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER,
                 "packed block of pack_type=%d block_len=%lld into an image of pack_type=%u "
                 "block_len=%u",
                 z->pack_type, static_cast<long long>(z->block_len), type, bl);
        return -1;
    }
    return jtz_pwritez(h->f, offset, z->data, len, z->zlen);
}

int64_t bdrv_jtz_size(bd_dev *, void *handle) {
    return jtz_stated_len(handle_of(handle)->f);
}

bool known_method(int32_t id) {
    for (const zcomp_method *m = g_zcomp_methods; m->name != nullptr; m++)
        if (m->id == id) return true;
    return false;
}

// New parameters take effect together or not at all.
int64_t set_pack_info(bd_dev *dev, jtz_file *f, const bd_pack_info &pi) {
    if (!jtz_is_new(f)) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "the image has blocks: its parameters stay");
        return -1;
    }
    if (pi.block_len <= 0 || pi.block_len > JTZ_MAX_SET_BLOCK_LEN) {
        PL_LOG(LOG2_ERR, kTag, "block_len=%lld error: JTZ blocks hold at most %u bytes\n",
               static_cast<long long>(pi.block_len), JTZ_MAX_SET_BLOCK_LEN);
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER,
                 "block_len=%lld: JTZ blocks hold 1 to %u bytes (below 128 MiB)",
                 static_cast<long long>(pi.block_len), JTZ_MAX_SET_BLOCK_LEN);
        return -1;
    }
    if (!known_method(pi.pack_type)) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "pack_type=%d is no compression method",
                 pi.pack_type);
        return -1;
    }
    if (!bd_sector_size_valid(pi.sector_size)) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "sector_size=%d", pi.sector_size);
        return -1;
    }
    if (jtz_set_pack_type(f, static_cast<uint32_t>(pi.pack_type)) != 0 ||
        jtz_set_block_len(f, static_cast<uint32_t>(pi.block_len)) != 0)
        return -1;
    jtz_set_sector_size(f, static_cast<uint32_t>(pi.sector_size));
    dev->sector_size = pi.sector_size;
    return 0;
}

int64_t bdrv_jtz_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    jtz_file *f = handle_of(handle)->f;
    switch (code) {
        case BLOCK_SYNC:
            return jtz_sync(f) == 1 ? 0 : -1;
        case BLOCK_SET_OFFSET: {
            const auto *off = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return off != nullptr ? jtz_set_offset(f, *off) : -1;
        }
        case BLOCK_SET_SIZE: {
            const auto *n = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return n != nullptr && jtz_truncate(f, *n) == 1 ? 0 : -1;
        }
        case BLOCK_FINISH:
            return jtz_woff_cache_write_to_file(f);
        case BLOCK_PUT_ZEROS: {
            const auto *z = bd_ioctl_arg<bd_zero_run>(dev, code, arg, size);
            return z != nullptr ? jtz_pwrite_zeros(f, at(handle_of(handle), z->offset), z->length)
                                : -1;
        }
        case BLOCK_GET_PACK_TYPE: {
            auto *type = bd_ioctl_arg<int32_t>(dev, code, arg, size);
            if (type == nullptr) return -1;
            *type = static_cast<int32_t>(jtz_get_pack_type(f));
            return 0;
        }
        case BLOCK_GET_PACK_INFO: {
            auto *pi = bd_ioctl_arg<bd_pack_info>(dev, code, arg, size);
            if (pi == nullptr) return -1;
            *pi = {.new_image = jtz_is_new(f),
                   .pack_type = static_cast<int32_t>(jtz_get_pack_type(f)),
                   .sector_size = dev->sector_size,
                   .block_len = jtz_get_block_len(f)};
            return 0;
        }
        case BLOCK_SET_PACK_INFO: {
            const auto *pi = bd_ioctl_arg<bd_pack_info>(dev, code, arg, size);
            return pi != nullptr ? set_pack_info(dev, f, *pi) : -1;
        }
        case BLOCK_GET_DRV_INFO: {
            auto *info = bd_ioctl_arg<os_file_info>(dev, code, arg, size);
            if (info == nullptr) return -1;
            std::memset(info, 0, sizeof(*info));
            info->type = jtz_get_dev_type(f);
            info->size = jtz_size(f);
            info->offset = jtz_get_offset(f);
            info->sector_size = dev->sector_size;
            str_safecopy(info->text, sizeof(info->text), "bd_type=jtz");
            return 0;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
            return VERR_NOT_SUPPORTED;
    }
}

constexpr bd_drv kJtzDrv = {
    .type = BD_DRV_JTZ,
    .user = nullptr,
    .name = "jtz",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_jtz_probe,
    .bdrv_open = bdrv_jtz_open,
    .bdrv_close = bdrv_jtz_close,
    .bdrv_pread = bdrv_jtz_read,
    .bdrv_readz = bdrv_jtz_readz,
    .bdrv_pwrite = bdrv_jtz_write,
    .bdrv_writez = bdrv_jtz_writez,
    .bdrv_fsize = bdrv_jtz_size,
    .bdrv_ioctl = bdrv_jtz_ioctl,
};

}  // namespace

void bdrv_jtz_exit() {}

const bd_drv *bdrv_jtz_init() {
    return &kJtzDrv;
}
