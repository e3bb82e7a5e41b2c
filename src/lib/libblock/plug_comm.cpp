// The comm-plugin adapter: driver slots that call a built-in table or a disk plug-in's entry
// points, clip transfers to the device's size and bring failures into the device's record.
#include "libblock/plug_comm.h"

#include <cstring>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// Tag of this file's assertions and log lines.
constexpr const char *kTag = "plug";

// The built-in table of a descriptor, or null for a plug-in's.
const comm_plugin *builtin_of(const void *d) {
    // A descriptor whose kind is not COMM_PLUGIN_BUILTIN is taken for a loaded plug-in; loaded_of
    // checks nothing, so the code below asks builtin_of first.
    return comm_plugin_kind(d) == COMM_PLUGIN_BUILTIN ? static_cast<const comm_plugin *>(d)
                                                      : nullptr;
}

const comm_plugin_loaded *loaded_of(const void *d) {
    return static_cast<const comm_plugin_loaded *>(d);
}

comm_plugin_dev *handle_of(void *h) {
    return static_cast<comm_plugin_dev *>(h);
}

// A plug-in's failure: its last errno mapped into the device's record. -1.
int64_t plugin_failed(bd_dev *dev, const comm_plugin_loaded *p, void *inner, const char *op) {
    // The plug-in's errno is mapped to a VERR code; 0 means the errno mapped to nothing.
    const int eno = p->last_errno(inner);
    const int32_t code = os_verr_get(eno);
    // A plug-in that failed without an errno still failed.
    if (code == 0)
        ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "plugin [%s] %s failed", p->name, op);
    else
        ERRP_SET(&dev->err, code, nullptr);
    return -1;
}

// The result of a table's pread or pwrite: a count above what was asked would let the caller
// walk past its buffer, so it is a failure like a negative one.
int64_t io_result(bd_dev *dev, const comm_plugin_dev *h, int64_t n, size_t asked, const char *op) {
    // Example: asked 4096, n 4096 passes; n 5000 fails with VERR_IO_BAD_LENGTH. A negative n from
    // a built-in table returns -1 as is, while a plug-in's is turned into its mapped errno.
    if (n >= 0 && static_cast<uint64_t>(n) <= asked) return n;
    if (n >= 0) {
        ERRP_SET(&dev->err, VERR_IO_BAD_LENGTH, "%s returned %lld for %zu bytes", op,
                 static_cast<long long>(n), asked);
        return -1;
    }
    if (builtin_of(h->descriptor)) return -1;  // the table filled the record itself
    return plugin_failed(dev, loaded_of(h->descriptor), h->inner, op);
}

// The same record text bd_ioctl_arg writes for a missing or short argument.
int64_t bad_arg(bd_dev *dev, int code, size_t size) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
             size);
    return -1;
}

int64_t not_supported(bd_dev *dev) {
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    // Returns VERR_NOT_SUPPORTED rather than -1, as the bdrv_ioctl slot expects for a code it does
    // not serve.
    return VERR_NOT_SUPPORTED;
}

int64_t do_sync(bd_dev *dev, comm_plugin_dev *h) {
    if (const comm_plugin *b = builtin_of(h->descriptor)) {
        if (!b->sync) return not_supported(dev);
        // A built-in table's failure is left in the record as the table set it; only a plug-in's
        // errno is mapped here.
        return b->sync(h->inner) < 0 ? -1 : 0;
    }
    const comm_plugin_loaded *p = loaded_of(h->descriptor);
    if (!p->sync) return not_supported(dev);
    return p->sync(h->inner) < 0 ? plugin_failed(dev, p, h->inner, "sync") : 0;
}

int64_t drv_info(bd_dev *dev, comm_plugin_dev *h, os_file_info *out) {
    const comm_plugin *b = builtin_of(h->descriptor);
    const char *name = b ? b->drv->name : loaded_of(h->descriptor)->name;
    std::memset(out, 0, sizeof(*out));
    // The handle's own type (BDEV or FILE), not type code 6; the name is the built-in driver's or
    // the plug-in's, empty when null.
    out->type = h->dev_type;
    out->size = dev->size;
    out->sector_size = dev->sector_size;
    str_sprintf_s(out->text, sizeof(out->text), "bd_type=%s", name ? name : "");
    return 0;
}

}  // namespace

// args->user is the descriptor. A built-in table gets the stop hook, the device's error record and
// the caller's path; a plug-in gets only path and flags and reports failure as text.
void *comm_plugin_open(const char *path, bd_open_args *args) {
    PL_CHK_ASSERT_TAG(path && args && args->dev && args->user, "path&&args&&dev&&user", kTag,
                      nullptr);
    bd_dev *dev = args->dev;
    const void *desc = args->user;
    const comm_plugin *b = builtin_of(desc);
    const comm_plugin_loaded *p = b ? nullptr : loaded_of(desc);

    void *inner = nullptr;
    if (b) {
        inner = b->open(path, args->flags, args->stop, &dev->err, args->path);
        if (!inner) {
            // A table that failed without filling the record still leaves VERR_OPEN_FAILED.
            if (dev->err.code == 0) ERRP_SET(&dev->err, VERR_OPEN_FAILED, nullptr);
            return nullptr;
        }
    } else {
        char err[COMM_PLUGIN_ERR_SIZE] = {};
        inner = p->open(path, args->flags, err);
        if (!inner) {
            // The text comes from outside code: it need not end inside the buffer.
            err[sizeof(err) - 1] = '\0';
            ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", err);
            return nullptr;
        }
    }

    auto *h = static_cast<comm_plugin_dev *>(os_malloc0(sizeof(comm_plugin_dev)));
    // The inner handle is closed through whichever kind opened it, so a failed allocation does not
    // keep it open.
    if (!h) {
        if (b)
            b->close(inner);
        else
            p->close(inner);
        ERRP_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->inner = inner;
    h->descriptor = desc;
    if (b) {
        // A table without a dev_type hook counts as BDEV; a plug-in is BDEV only when fixed size.
        // The type decides whether writes are clipped.
        h->dev_type = b->dev_type ? b->dev_type(inner) : COMM_PLUGIN_TYPE_BDEV;
        dev->size = b->size(inner);
        dev->sector_size = b->sector_size(inner);
    } else {
        h->dev_type = p->is_fixed_size(inner) ? COMM_PLUGIN_TYPE_BDEV : COMM_PLUGIN_TYPE_FILE;
        dev->size = p->fsize(inner);
        dev->sector_size = p->sector_size(inner);
    }
    // Every transfer is clipped against the size: a table that cannot tell it has no device.
    if (dev->size < 0) {
        // The plug-in's reason is recorded before the close; comm_plugin_close frees h along with
        // the inner handle. A built-in gets "size error" only when its table recorded nothing.
        if (p) plugin_failed(dev, p, inner, "fsize");
        comm_plugin_close(h);
        if (b && dev->err.code == 0) ERRP_SET(&dev->err, VERR_GENERAL_FAILURE, "size error");
        dev->size = 0;
        return nullptr;
    }
    return h;
}

int comm_plugin_close(void *handle) {
    comm_plugin_dev *h = handle_of(handle);
    // Closing null is 0. A plug-in's close result is ignored, so only a built-in table can make
    // this -1.
    if (!h) return 0;
    int r = 0;
    if (const comm_plugin *b = builtin_of(h->descriptor))
        r = b->close(h->inner) < 0 ? -1 : 0;
    else
        loaded_of(h->descriptor)->close(h->inner);
    os_free(h);
    return r;
}

int64_t comm_plugin_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len) {
    comm_plugin_dev *h = handle_of(handle);
    // Negative offset: -1; at or past the size: 0. Example: size 1000, offset 900, len 512 gives
    // len 100.
    if (const int r = bd_clip_to_size(dev, offset, &len); r <= 0) return r;
    const comm_plugin *b = builtin_of(h->descriptor);
    const int64_t n = b ? b->pread(h->inner, buf, len, offset)
                        : loaded_of(h->descriptor)->pread(h->inner, buf, len, offset);
    return io_result(dev, h, n, len, "pread");
}

int64_t comm_plugin_write(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len) {
    comm_plugin_dev *h = handle_of(handle);
    if (offset < 0) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld invalid",
                 static_cast<long long>(offset));
        return -1;
    }
    // Only a fixed-size device is clipped; a FILE device may be written past its size. Example:
    // size 1000, offset 900, len 512 writes 100; offset 1000 returns 0; offset 1200 logs and
    // returns 0 without touching the record.
    if (h->dev_type == COMM_PLUGIN_TYPE_BDEV) {
        if (offset > dev->size) {
            PL_LOG(LOG2_ERR, kTag, "roffset=%ld > fsize=%ld\n", static_cast<long>(offset),
                   static_cast<long>(dev->size));
            return 0;
        }
        const uint64_t room = static_cast<uint64_t>(dev->size - offset);
        if (room == 0) return 0;
        if (len > room) len = static_cast<size_t>(room);
    }
    const comm_plugin *b = builtin_of(h->descriptor);
    const int64_t n = b ? b->pwrite(h->inner, buf, len, offset)
                        : loaded_of(h->descriptor)->pwrite(h->inner, buf, len, offset);
    return io_result(dev, h, n, len, "pwrite");
}

// The size stored at open; writes that grow a FILE device do not change it.
int64_t comm_plugin_size(bd_dev *dev, void *) {
    return dev->size;
}

int64_t comm_plugin_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
    comm_plugin_dev *h = handle_of(handle);
    switch (code) {
        case BLOCK_SYNC:
            return do_sync(dev, h);
        case BLOCK_GET_PACK_TYPE:
            if (!arg || size < sizeof(int32_t)) return bad_arg(dev, code, size);
            *static_cast<int32_t *>(arg) = 0;
            return 0;
        case BLOCK_GET_DRV_INFO:
            if (!arg || size < sizeof(os_file_info)) return bad_arg(dev, code, size);
            return drv_info(dev, h, static_cast<os_file_info *>(arg));
        case BLOCK_FINISH: {
            const comm_plugin *b = builtin_of(h->descriptor);
            // Only built-in tables can finish or put zeros; plug-ins always get
            // VERR_NOT_SUPPORTED.
            if (!b || !b->finish) return not_supported(dev);
            return b->finish(h->inner) < 0 ? -1 : 0;
        }
        case BLOCK_PUT_ZEROS: {
            const comm_plugin *b = builtin_of(h->descriptor);
            if (!b || !b->zeros) return not_supported(dev);
            const auto *z = bd_ioctl_arg<bd_zero_run>(dev, code, arg, size);
            if (!z) return -1;
            // The zero run's result is checked as a write of z->length bytes would be, so a count
            // above the length fails.
            return io_result(dev, h, b->zeros(h->inner, z->length, z->offset),
                             static_cast<size_t>(z->length), "zeros");
        }
        default:
            // BLOCK_SET_SIZE among them: a table has no way to change its size.
            return not_supported(dev);
    }
}
