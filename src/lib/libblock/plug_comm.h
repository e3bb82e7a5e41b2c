// Function tables behind table-driven block drivers: the adapter's slots find the table in
// the driver record's user data, call it, and turn its answers into the layer's conventions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

// The first word of every table says which kind it is.
enum : int32_t {
    COMM_PLUGIN_LOADED = 0,   // filled from a disk plug-in loaded at run time
    COMM_PLUGIN_BUILTIN = 1,  // a table of the program's own
};

// A built-in table: plain functions over an inner handle of the driver's own. Each failing
// function fills the error record given to open itself.
struct comm_plugin {
    int32_t kind;       // COMM_PLUGIN_BUILTIN
    const bd_drv *drv;  // the driver record the table belongs to
    // The inner handle, or null with errp filled. path is the expanded name with its query,
    // caller_path the name as the caller gave it; stop is the open's stop word (may be null).
    void *(*open)(const char *path, uint32_t flags, std::atomic<uint32_t> *stop, pl_error *errp,
                  const char *caller_path);
    // Releases the inner handle: 0, or -1 when what it holds could not all be written (the
    // device's close then fails).
    int (*close)(void *inner);
    int64_t (*size)(void *inner);         // bytes
    int32_t (*sector_size)(void *inner);  // bytes
    int32_t (*dev_type)(void *inner);     // device type code; null: 6, a fixed-size device
    // Bytes moved, or negative.
    int64_t (*pread)(void *inner, void *buf, size_t len, int64_t offset);
    int64_t (*pwrite)(void *inner, const void *buf, size_t len, int64_t offset);
    int (*sync)(void *inner);  // 0 or negative; null: not supported
};
