// The disk plug-in loader: looks up a plug-in's entry points in a fixed order, calls the ones
// that describe it and its init, and fills a descriptor and a driver record for the adapter.
#include "libblock/bd_plug.h"

#include <cstdint>

#include "libblock/plug_comm.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char *kTag = "bd_plug";
constexpr const char *kPrefix = "jt_disk_plug_";

// The record every plug-in's init receives. Static, so a plug-in that keeps the pointer
// instead of a copy never sees it go away.
constexpr comm_plugin_init_arg kInitArg = {
    .size = sizeof(comm_plugin_init_arg),
    .log = log2_plugin_printf,
};

bool dbg_on() {
    return log2_get_level(nullptr) >= static_cast<int>(LOG2_DBG);
}

// A plug-in's text for the log: it may answer none.
const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

comm_plugin_loaded *loaded_of(const bd_drv *drv) {
    return static_cast<comm_plugin_loaded *>(drv->user);
}

// Binds jt_disk_plug_<name> of lib into *fn; false when the library lacks it.
template <typename Fn>
bool bind(void *lib, const char *name, Fn *fn) {
    char sym[64];
    str_sprintf_s(sym, sizeof(sym), "%s%s", kPrefix, name);
    *fn = reinterpret_cast<Fn>(os_dlsym(lib, sym));
    return *fn != nullptr;
}

// Binds a required entry point, logging the one that is missing.
template <typename Fn>
bool require(void *lib, const char *name, Fn *fn) {
    if (bind(lib, name, fn)) return true;
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "os_dlsym %s%s failed\n", kPrefix, name);
    return false;
}

// What a plug-in says of itself, kept in its driver record.
struct plug_desc {
    const char *exts;
    int32_t open_cap;
};

// Looks up the entry points in their fixed order, calling the describing ones and init as
// soon as each is found. false at the first required one that is missing.
bool bind_all(void *lib, const char *path, comm_plugin_loaded *p, plug_desc *d) {
    if (!bind(lib, "name", &p->plug_name)) {
        if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "os_dlsym [%s] %sname failed\n", path, kPrefix);
        return false;
    }
    p->name = p->plug_name();
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "plugin_name=[%s]\n", text_or_empty(p->name));
    if (!require(lib, "version", &p->version)) return false;
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "plugin_version=[%s]\n", text_or_empty(p->version()));
    if (!require(lib, "support_exts", &p->support_exts)) return false;
    d->exts = p->support_exts();
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "exts=[%s]\n", text_or_empty(d->exts));
    if (!require(lib, "support_open", &p->support_open)) return false;
    d->open_cap = p->support_open();
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "support_open=[%d]\n", d->open_cap);
    if (!require(lib, "init", &p->init)) return false;
    p->init(&kInitArg);
    if (!require(lib, "probe", &p->probe) || !require(lib, "open", &p->open) ||
        !require(lib, "close", &p->close) || !require(lib, "last_errno", &p->last_errno) ||
        !require(lib, "fsize", &p->fsize) || !require(lib, "sector_size", &p->sector_size) ||
        !require(lib, "is_fixed_size", &p->is_fixed_size) || !require(lib, "pread", &p->pread) ||
        !require(lib, "pwrite", &p->pwrite))
        return false;
    if (!bind(lib, "sync", &p->sync) && dbg_on())
        PL_LOG(LOG2_DBG, kTag, "os_dlsym %ssync failed\n", kPrefix);
    return true;
}

// The plug-in's answer; its first claim is logged and marks it used.
int bdrv_plugin_probe(const char *path, uint32_t flags, void *user) {
    auto *p = static_cast<comm_plugin_loaded *>(user);
    const int r = p->probe(path, flags, user);
    if (r == 0 && p->used == 0) {
        p->used = 1;
        if (dbg_on())
            PL_LOG(LOG2_DBG | LOG2_F_BSV_NET, kTag, "use plugin [%s] [%s]\n", p->lib_path,
                   text_or_empty(p->name));
    }
    return r;
}

}  // namespace

bd_drv *libplugin_init(const char *path) {
    if (path == nullptr) return nullptr;
    auto *p = static_cast<comm_plugin_loaded *>(os_malloc0(sizeof(comm_plugin_loaded)));
    if (p == nullptr) return nullptr;
    p->kind = COMM_PLUGIN_LOADED;
    if (dbg_on()) PL_LOG(LOG2_DBG, kTag, "[%s] ==>\n", path);

    void *lib = os_dlopen2(path);
    if (lib == nullptr) {
        if (dbg_on()) PL_LOG(LOG2_DBG | LOG2_F_ERRNO, kTag, "os_dlopen2 [%s] error: ", path);
        os_free(p);
        return nullptr;
    }
    // A library that fails here stays loaded: its init may have run and left state behind.
    plug_desc desc{};
    if (!bind_all(lib, path, p, &desc)) {
        os_free(p);
        return nullptr;
    }

    p->lib_path = os_strdup(path);
    auto *drv = static_cast<bd_drv *>(os_malloc0(sizeof(bd_drv)));
    if (p->lib_path == nullptr || drv == nullptr) {
        os_free(p->lib_path);
        os_free(p);
        os_free(drv);
        return nullptr;
    }
    p->used = 0;
    // A record without a name would break every caller that prints the driver's name.
    *drv = comm_plugin_drv(BD_DRV_PLUGIN, p, text_or_empty(p->name), bdrv_plugin_probe);
    drv->suffix_list = desc.exts;
    // The capability word, kept in the record's pointer-sized field; nothing reads it.
    drv->open_cap = reinterpret_cast<const void *>(static_cast<intptr_t>(desc.open_cap));
    return drv;
}

void libplugin_free(bd_drv *drv) {
    if (drv == nullptr) return;
    comm_plugin_loaded *p = loaded_of(drv);
    if (p != nullptr) os_free(p->lib_path);
    os_free(p);
    os_free(drv);
}
