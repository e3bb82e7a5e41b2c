// The "jtsd" block driver: a file on the remote file server opened through the remote client,
// one connection per device. Data go in requests of the connection's block size; packed
// blocks pass unchanged between the server and a device that stores the same method; digests,
// byte counts, fills and chained lists run on the server.
//
// A device may be used by two threads at once (the copy's reader and the keep-alive of a long
// pause, packing ahead, a pool's read-ahead), while a connection takes no lock and expects
// each request's reply before the next request: every slot holds the device's lock for the
// whole exchange.
#include "libblock/bd_jtsd.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libjtsd/sd_client.h"
#include "libjtsd/sd_file.h"
#include "libjtsd/sd_job.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char *kTag = "block2";
constexpr size_t kPathSize = 4096;
constexpr char kJtp[] = "jtp://";
constexpr char kJtps[] = "jtps://";

// One open remote file.
struct jtsd_drv_handle {
    std::mutex lock;  // held by each slot from its request to its reply
    jtsd_cli_ctx *conn;
    jtsd_cli_file *file;
    os_file_info info;       // as read at open
    bd_packed_block packed;  // the block the last bdrv_jtsd_readz handed out
};

jtsd_drv_handle *handle_of(void *h) {
    return static_cast<jtsd_drv_handle *>(h);
}

// The device's connection for one slot's exchange.
struct locked_handle {
    explicit locked_handle(void *h) : h(handle_of(h)), hold(this->h->lock) {}
    jtsd_drv_handle *operator->() const { return h; }
    jtsd_drv_handle *h;
    std::lock_guard<std::mutex> hold;
};

// Reply buffers of the remote jobs are sized in 32 bits.
int32_t cap32(int64_t size) {
    return static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX));
}

// Closes what a failed open made (the file when given, then the connection) and leaves the
// first reason in the device's error record: the close requests record their own outcome in
// the same record, which would put "success" in the place of the failure.
void undo_open(bd_dev *dev, jtsd_cli_ctx *conn, jtsd_cli_file *file) {
    const auto reason = std::make_unique<pl_error>(dev->err);
    if (file != nullptr) jtsd_cli_close(file);
    jtsd_cli_exit(conn);
    errp_copy_from(&dev->err, reason.get());
}

int bdrv_jtsd_probe(const char *path, uint32_t, void *) {
    if (path == nullptr) return 1;
    return std::strncmp(path, kJtp, sizeof(kJtp) - 1) == 0 ||
                   std::strncmp(path, kJtps, sizeof(kJtps) - 1) == 0
               ? 0
               : 1;
}

void *bdrv_jtsd_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT(path && args && args->dev, nullptr);
    bd_dev *dev = args->dev;
    // Log lines show the name without its user, password and port.
    char shown[STR_URL_BUF_SIZE];
    url_safe_hide_fmt(path, shown, sizeof(shown));

    jtsd_cli_ctx *conn = jtsd_cli_connect(path, args->stop, &dev->err);
    if (conn == nullptr) {
        PL_LOG(LOG2_DBG, kTag, "jtsd_cli_connect [%s] failed\n", shown);
        return nullptr;
    }
    char remote[kPathSize];
    if (url_get_path(path, remote, sizeof(remote)) != 0) {
        PL_LOG(LOG2_DBG, kTag, "url_get_path [%s] failed\n", shown);
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "no path in the name");
        undo_open(dev, conn, nullptr);
        return nullptr;
    }
    args->flags = bd_sparse_flags(args->flags);
    jtsd_cli_file *file = jtsd_cli_open(conn, remote, args->flags);
    if (file == nullptr) {
        PL_LOG(LOG2_DBG, kTag, "jtsd_cli_open [%s] oflag=0x%x error: %s\n", shown, args->flags,
               jtsd_cli_get_last_error(conn));
        undo_open(dev, conn, nullptr);
        return nullptr;
    }
    os_file_info info{};
    if (jtsd_cli_ioctl(file, JTSD_IOCTL_GET_INFO, &info, sizeof(info)) != 0) {
        PL_LOG(LOG2_DBG, kTag, "jtsd_cli_ioctl get_info error: %s\n",
               jtsd_cli_get_last_error(conn));
        undo_open(dev, conn, file);
        return nullptr;
    }
    void *mem = os_malloc0(sizeof(jtsd_drv_handle));
    if (mem == nullptr) {
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        undo_open(dev, conn, file);
        return nullptr;
    }
    auto *h = new (mem) jtsd_drv_handle{};
    h->conn = conn;
    h->file = file;
    h->info = info;
    if (dev->sector_size == 0) dev->sector_size = info.sector_size;
    dev->size = info.size;
    dev->own_pos = 1;
    return h;
}

int bdrv_jtsd_close(void *handle) {
    jtsd_drv_handle *h = handle_of(handle);
    if (h == nullptr) return 0;
    jtsd_cli_close(h->file);
    jtsd_cli_exit(h->conn);
    h->~jtsd_drv_handle();
    os_free(h);
    return 0;
}

int64_t bdrv_jtsd_read(bd_dev *, void *handle, int64_t offset, void *buf, size_t len) {
    return jtsd_cli_pread(locked_handle(handle)->file, buf, len, offset);
}

// The layer hands a buffer of twice the block: the server is asked for the block, and its
// packed form fills at most the whole buffer. The block goes on packed with the connection's
// method, as one of the length packed transfer agreed (the last one may be shorter); its plain
// length is the result.
int64_t bdrv_jtsd_readz(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len,
                        void **packed) {
    const locked_handle h(handle);
    if (packed == nullptr) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "no place for the packed block");
        return -1;
    }
    *packed = nullptr;
    const size_t block = len / 2;
    int64_t zlen = 0;
    const int64_t n = jtsd_cli_preadz(h->file, buf, block, &zlen, offset);
    if (n <= 0) return n;
    h->packed = {.data = buf,
                 .zlen = static_cast<uint32_t>(zlen),
                 .pack_type = jtsd_cli_pack_id(h->file),
                 .block_len = dev->pack_len > 0 ? dev->pack_len : static_cast<int64_t>(block)};
    *packed = &h->packed;
    return n;
}

int64_t bdrv_jtsd_write(bd_dev *, void *handle, int64_t offset, const void *buf, size_t len) {
    return jtsd_cli_pwrite(locked_handle(handle)->file, buf, len, offset);
}

// A block packed with the connection's method goes out as it is; a plain one (packed null) is
// packed by the client.
int64_t bdrv_jtsd_writez(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len,
                         const void *packed) {
    const locked_handle h(handle);
    const auto *z = static_cast<const bd_packed_block *>(packed);
    if (z == nullptr || z->zlen == 0) return jtsd_cli_pwrite(h->file, buf, len, offset);
    const int type = jtsd_cli_pack_id(h->file);
    if (z->pack_type != type) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER,
                 "packed block of pack_type=%d on a connection of pack_type=%d", z->pack_type,
                 type);
        return -1;
    }
    return jtsd_cli_pwritez(h->file, z->data, len, z->zlen, offset);
}

int64_t bdrv_jtsd_size(bd_dev *, void *handle) {
    return jtsd_cli_fsize(locked_handle(handle)->file);
}

// Offset and size from the server now; type and text as at open.
int64_t drv_info(jtsd_drv_handle *h, os_file_info *info) {
    const int64_t offset = jtsd_cli_dev_offset(h->file);
    if (offset < 0) return -1;
    const int64_t size = jtsd_cli_fsize(h->file);
    if (size < 0) return -1;
    info->offset = offset;
    info->size = size;
    info->type = h->info.type;
    std::memcpy(info->text, h->info.text, sizeof(info->text));
    return 0;
}

// A saved state handed to a job must end inside its field.
template <size_t N>
bool state_ends(bd_dev *dev, const char (&state)[N]) {
    if (std::memchr(state, '\0', N) != nullptr) return true;
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "state text unterminated");
    return false;
}

int64_t ok_or_fail(int rc) {
    return rc == 0 ? 0 : -1;
}

int64_t bdrv_jtsd_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    const locked_handle locked(handle);
    jtsd_drv_handle *h = locked.h;
    jtsd_cli_file *f = h->file;
    switch (code) {
        case BLOCK_SYNC:
            return ok_or_fail(jtsd_cli_fsync(f));
        case BLOCK_SET_OFFSET: {
            const auto *off = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return off != nullptr && jtsd_cli_seek(f, *off, 0) >= 0 ? 0 : -1;
        }
        case BLOCK_SET_SIZE: {
            const auto *n = bd_ioctl_arg<int64_t>(dev, code, arg, size);
            return n != nullptr ? ok_or_fail(jtsd_cli_ftruncate(f, *n)) : -1;
        }
        case BLOCK_FINISH:
            return 0;
        case BLOCK_GET_PACK_TYPE: {
            auto *type = bd_ioctl_arg<int32_t>(dev, code, arg, size);
            if (type == nullptr) return -1;
            *type = jtsd_cli_pack_id(f);
            return 0;
        }
        case BLOCK_CAN_CHAIN: {
            auto *can = bd_ioctl_arg<int32_t>(dev, code, arg, size);
            if (can == nullptr) return -1;
            *can = jtsd_cli_srv_ge_182(f);
            return 0;
        }
        case BLOCK_CHAIN_PREAD:
        case BLOCK_CHAIN_PWRITE: {
            const auto *a = bd_ioctl_arg<bd_chain_args>(dev, code, arg, size);
            if (a == nullptr) return -1;
            return code == BLOCK_CHAIN_PREAD
                       ? jtsd_cli_cpread(f, a->list, a->list_len, a->reply, a->reply_cap)
                       : jtsd_cli_cpwrite(f, a->list, a->list_len, a->reply, a->reply_cap);
        }
        case BLOCK_PWRITEX: {
            const auto *a = bd_ioctl_arg<bd_pwritex_arg>(dev, code, arg, size);
            if (a == nullptr) return -1;
            if (a->length < 0) {
                ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "length=%lld invalid",
                         static_cast<long long>(a->length));
                return -1;
            }
            return jtsd_cli_pwritex(f, a->value, static_cast<uint64_t>(a->length), a->offset);
        }
        case BLOCK_PWRITEX_INIT: {
            const auto *a = bd_ioctl_arg<bd_pwritex_init_arg>(dev, code, arg, size);
            if (a == nullptr) return -1;
            return ok_or_fail(
                jtsd_cli_pwritex_init(f, a->value, static_cast<uint64_t>(a->block_size)));
        }
        case BLOCK_HASH_INIT: {
            const auto *a = bd_ioctl_arg<bd_hash_init_arg>(dev, code, arg, size);
            if (a == nullptr || !state_ends(dev, a->state)) return -1;
            return ok_or_fail(jtsd_cli_hash_init(
                f, a->hash_bits, static_cast<uint64_t>(a->block_size), a->use_pool, a->state));
        }
        case BLOCK_BCOUNT_INIT: {
            const auto *a = bd_ioctl_arg<bd_bcount_init_arg>(dev, code, arg, size);
            if (a == nullptr || !state_ends(dev, a->state)) return -1;
            return ok_or_fail(jtsd_cli_bcount_init(f, static_cast<int32_t>(a->mode),
                                                   static_cast<uint64_t>(a->block_size),
                                                   a->use_pool, a->state));
        }
        case BLOCK_HASH_CAL:
        case BLOCK_BCOUNT_CAL: {
            const auto *a = bd_ioctl_arg<bd_job_cal_arg>(dev, code, arg, size);
            if (a == nullptr) return -1;
            if (a->length < 0) {
                ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "length=%lld invalid",
                         static_cast<long long>(a->length));
                return -1;
            }
            const auto len = static_cast<uint64_t>(a->length);
            const int32_t cap = a->text != nullptr ? cap32(a->text_size) : 0;
            return ok_or_fail(code == BLOCK_HASH_CAL
                                  ? jtsd_cli_hash_cal(f, a->offset, len, a->text, cap)
                                  : jtsd_cli_bcount_cal(f, a->offset, len, a->text, cap));
        }
        case BLOCK_HASH_GET: {
            const auto *a = bd_ioctl_arg<bd_hash_get_arg>(dev, code, arg, size);
            if (a == nullptr) return -1;
            return ok_or_fail(jtsd_cli_hash_get(f, a->algo, a->out, cap32(a->out_size)));
        }
        case BLOCK_HASH_BS_GET: {
            const auto *a = bd_ioctl_arg<bd_text_arg>(dev, code, arg, size);
            if (a == nullptr) return -1;
            return ok_or_fail(jtsd_cli_hash_get2(f, a->text, cap32(a->size)));
        }
        case BLOCK_GET_HASH_ALGO: {
            auto *mask = bd_ioctl_arg<uint64_t>(dev, code, arg, size);
            return mask != nullptr ? ok_or_fail(jtsd_cli_hash_algs(f, mask)) : -1;
        }
        case BLOCK_GET_DRV_INFO: {
            auto *info = bd_ioctl_arg<os_file_info>(dev, code, arg, size);
            return info != nullptr ? drv_info(h, info) : -1;
        }
        default:
            ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
            PL_LOG(LOG2_ERR, kTag, "invliad cmd_code=%d\n", code);
            return -1;
    }
}

constexpr bd_drv kJtsdDrv = {
    .type = BD_DRV_JTSD,
    .user = nullptr,
    .name = "jtsd",
    .suffix_list = nullptr,
    .open_cap = nullptr,
    .bdrv_probe = bdrv_jtsd_probe,
    .bdrv_open = bdrv_jtsd_open,
    .bdrv_close = bdrv_jtsd_close,
    .bdrv_pread = bdrv_jtsd_read,
    .bdrv_readz = bdrv_jtsd_readz,
    .bdrv_pwrite = bdrv_jtsd_write,
    .bdrv_writez = bdrv_jtsd_writez,
    .bdrv_fsize = bdrv_jtsd_size,
    .bdrv_ioctl = bdrv_jtsd_ioctl,
};

}  // namespace

const bd_drv *bdrv_jtsd_init() {
    jtsd_cli_init();
    return &kJtsdDrv;
}

void bdrv_jtsd_exit() {
    jtsd_cli_lib_exit();
}
