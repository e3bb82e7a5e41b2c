// The disk plug-in loader: binds a shared library's jt_disk_plug_* entry points into a loaded
// comm-plugin descriptor and a driver record whose slots are the comm-plugin adapter's.
#pragma once

#include "libblock/block_drv.h"

// Loads the plug-in library at path and calls its init: a driver record of type
// BD_DRV_PLUGIN named after the plug-in, or null when the library does not load or lacks a
// required entry point (the reason is logged at debug level). The library is never unloaded.
bd_drv *libplugin_init(const char *path);
// Frees a record of libplugin_init with its descriptor; null is accepted.
void libplugin_free(bd_drv *drv);
