// The comm-plugin adapter: one set of block-driver slots over a small table of plain functions,
// either a table built into the program or the entry points of a loaded disk plug-in.
//
// A driver built on it fills its bd_drv with its own probe and the comm_plugin_* slots below,
// and points the record's user data at its descriptor (comm_plugin or comm_plugin_loaded; both
// begin with the kind word). The layer hands that user data to bdrv_open in
// bd_open_args::user, where the adapter finds the table again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block_drv.h"

// The first word of every table says which kind it is.
enum : int32_t {
    COMM_PLUGIN_LOADED = 0,   // comm_plugin_loaded: filled from a disk plug-in loaded at run time
    COMM_PLUGIN_BUILTIN = 1,  // comm_plugin: a table of the program's own
};

// The device type codes the adapter hands out (bd_dev_kind): a fixed-size block device, whose
// writes stop at its size, and a growable file, whose writes go through whole.
enum : int32_t {
    COMM_PLUGIN_TYPE_FILE = 2,
    COMM_PLUGIN_TYPE_BDEV = 6,
};

// Size of the buffer a plug-in's open writes its error text into.
constexpr size_t COMM_PLUGIN_ERR_SIZE = 4096;

// A built-in table: plain functions over an inner handle of the driver's own. Each failing
// function fills the error record given to open itself.
struct comm_plugin {
    int32_t kind;       // COMM_PLUGIN_BUILTIN
    const bd_drv *drv;  // the driver record the table belongs to (its name is the device's kind)
    // The inner handle, or null with errp filled. path is the expanded name with its query,
    // caller_path the name as the caller gave it; stop is the open's stop hook (may be null),
    // for the devices the table opens in its turn.
    void *(*open)(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *errp,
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
    // BLOCK_FINISH, the copy has delivered every byte it expected: 0, or negative with the
    // open's error record filled (an image that still lacks bytes); null: not supported.
    int (*finish)(void *inner);
    // BLOCK_PUT_ZEROS: len zero bytes at offset taken without a buffer: bytes taken, or
    // negative with the error record filled; null: not supported (the zeros are written).
    int64_t (*zeros)(void *inner, int64_t len, int64_t offset);
};

// The record a disk plug-in's init receives: its own size (16) and the program's logging
// function (log2_plugin_printf).
struct comm_plugin_init_arg {
    uint64_t size;
    int (*log)(uint32_t flags, const char *tag, const char *file, int line, const char *func,
               const char *fmt, ...);
};
static_assert(sizeof(comm_plugin_init_arg) == 16);

// The entry points of a loaded disk plug-in (the symbols "jt_disk_plug_" + the field name) and
// what the loader keeps beside them. A plug-in reports failures through last_errno (a system
// errno value), which the adapter maps into the device's error record.
struct comm_plugin_loaded {
    int32_t kind;      // COMM_PLUGIN_LOADED
    char *lib_path;    // owned copy of the library's path
    const char *name;  // the plug-in's name, owned by the plug-in; the device's kind
    int32_t used;      // 0 until the plug-in first claimed a path
    const char *(*plug_name)();
    const char *(*version)();
    const char *(*support_exts)();  // the file suffixes it handles, as a text
    int32_t (*support_open)();      // its open capability
    int (*init)(const comm_plugin_init_arg *arg);
    int (*probe)(const char *path, uint32_t flags, void *descriptor);  // 0: claims the path
    // The plug-in's handle, or null with a text in err (COMM_PLUGIN_ERR_SIZE bytes, which the
    // plug-in need not terminate).
    void *(*open)(const char *path, uint32_t flags, char *err);
    void (*close)(void *h);
    int (*last_errno)(void *h);
    int64_t (*fsize)(void *h);
    int32_t (*sector_size)(void *h);
    int (*is_fixed_size)(void *h);  // non-zero: a fixed-size device
    int64_t (*pread)(void *h, void *buf, size_t len, int64_t offset);
    int64_t (*pwrite)(void *h, const void *buf, size_t len, int64_t offset);
    int (*sync)(void *h);  // may be null
};

// The kind word of a descriptor of either kind.
inline int32_t comm_plugin_kind(const void *descriptor) {
    return *static_cast<const int32_t *>(descriptor);
}

// The adapter's handle: owned by the device from open to close.
struct comm_plugin_dev {
    void *inner;
    int32_t dev_type;        // COMM_PLUGIN_TYPE_*, or what a built-in table's dev_type answered
    const void *descriptor;  // comm_plugin or comm_plugin_loaded
};

// ---- The slots --------------------------------------------------------------------------------

// Opens the table found in args->user: the adapter's handle, or null with the reason in
// args->dev's error record (a plug-in's own text with code -1; -8 when memory runs out). Sets
// the device's size and sector size from the table.
void *comm_plugin_open(const char *path, bd_open_args *args);
// Closes the inner handle and frees the adapter's handle. 0, or -1 when a built-in table's
// close failed.
int comm_plugin_close(void *handle);
// Reads at most up to the device's size: 0 at or past it, without asking the table. Bytes
// read, or -1 with the reason in the device's error record.
int64_t comm_plugin_read(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len);
// A fixed-size device takes bytes only up to its size (0 when no room is left); a growable
// one takes the whole length. Bytes written, or -1 as for reads.
int64_t comm_plugin_write(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len);
// The device's size recorded at open.
int64_t comm_plugin_size(bd_dev *dev, void *handle);
// BLOCK_SYNC, BLOCK_GET_PACK_TYPE (0) and BLOCK_GET_DRV_INFO (type code, "bd_type=<name>");
// every other code answers VERR_NOT_SUPPORTED, also in the device's error record.
int64_t comm_plugin_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size);

// A driver record whose slots that open, move data and answer control codes are the adapter's;
// user is the comm_plugin table (built-in) or the loaded descriptor handed to the adapter.
constexpr bd_drv comm_plugin_drv(int32_t type, void *user, const char *name,
                                 int (*probe)(const char *, uint32_t, void *)) {
    return bd_drv{
        .type = type,
        .user = user,
        .name = name,
        .suffix_list = nullptr,
        .open_cap = nullptr,
        .bdrv_probe = probe,
        .bdrv_open = comm_plugin_open,
        .bdrv_close = comm_plugin_close,
        .bdrv_pread = comm_plugin_read,
        .bdrv_readz = nullptr,
        .bdrv_pwrite = comm_plugin_write,
        .bdrv_writez = nullptr,
        .bdrv_fsize = comm_plugin_size,
        .bdrv_ioctl = comm_plugin_ioctl,
    };
}
