// The "jti" block driver: the comm-plugin adapter over a built-in table that forwards to the
// overlay's cache type.
#include "libblock/bd_jti.h"

#include "libblock/plug_comm.h"
#include "libjti/libjti.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_url.h"

namespace {

jti_handle *jti_of(void *inner) {
    return static_cast<jti_handle *>(inner);
}

void *jti_dev_open(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *errp,
                   const char *caller_path) {
    return jti_open(path, flags, stop, errp, caller_path);
}

int jti_dev_close(void *inner) {
    jti_handle *h = jti_of(inner);
    const int r = h->type->close(h->cache);
    os_free(h);
    return r;
}

int64_t jti_dev_size(void *inner) {
    return jti_of(inner)->type->size(jti_of(inner)->cache);
}

int32_t jti_dev_sector_size(void *inner) {
    return jti_of(inner)->type->sector_size(jti_of(inner)->cache);
}

int64_t jti_dev_pread(void *inner, void *buf, size_t len, int64_t offset) {
    return jti_of(inner)->type->pread(jti_of(inner)->cache, buf, len, offset);
}

int64_t jti_dev_pwrite(void *inner, const void *buf, size_t len, int64_t offset) {
    return jti_of(inner)->type->pwrite(jti_of(inner)->cache, buf, len, offset);
}

int jti_dev_sync(void *inner) {
    return jti_of(inner)->type->fsync(jti_of(inner)->cache);
}

extern const bd_drv kJtiDrv;

// No device-type function: an overlay has the fixed size of its source.
constexpr comm_plugin kJtiTable = {
    .kind = COMM_PLUGIN_BUILTIN,
    .drv = &kJtiDrv,
    .open = jti_dev_open,
    .close = jti_dev_close,
    .size = jti_dev_size,
    .sector_size = jti_dev_sector_size,
    .dev_type = nullptr,
    .pread = jti_dev_pread,
    .pwrite = jti_dev_pwrite,
    .sync = jti_dev_sync,
    .finish = nullptr,
    .zeros = nullptr,
};

constexpr bd_drv kJtiDrv =
    comm_plugin_drv(BD_DRV_JTI, const_cast<comm_plugin *>(&kJtiTable), "jti", bdrv_jti_probe);

}  // namespace

int bdrv_jti_is_proj(const char *name) {
    return name && bd_probe_local_suffix(name, ".jti") == 0;
}

int bdrv_jti_probe(const char *name, uint32_t, void *) {
    // Only an item after a '?' counts: a plain file may be named "wcache=x".
    if (url_query_has_key(name, "wcache")) return 0;
    return bdrv_jti_is_proj(name) ? 0 : -1;
}

void bdrv_jti_exit() {}

const bd_drv *bdrv_jti_init() {
    libjti_init();
    return &kJtiDrv;
}
