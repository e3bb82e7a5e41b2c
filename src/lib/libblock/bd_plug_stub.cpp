// Stands in for the disk plug-in loader until it is built: no plug-in loads.
#include "libblock/block.h"
#include "liblog/liblog.h"

bd_drv *libplugin_init(const char *path) {
    PL_LOG(LOG2_DBG, "bd", "[%s]: disk plug-ins are not supported\n", path);
    return nullptr;
}

void libplugin_free(bd_drv *) {}
