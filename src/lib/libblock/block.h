// Block-device records shared by the block-device layer, the copy engine and every driver:
// the handle, the driver record and its slots, open arguments, device information, size
// types, the stop hook, and every control code with its argument record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"

// Jobs and the sector cipher a device may own; each is opened and freed by its own component.
struct cipher_bs_ctx;
struct file_hash;
struct file_bcount;
struct pwritex;

struct bd_dev;
struct bd_drv;

// ---- Driver type numbers ------------------------------------------------------------------

enum : int32_t {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_JTSD = 4,
    BD_DRV_CURL = 5,
    BD_DRV_JTZ = 6,
    BD_DRV_JTI = 7,
    BD_DRV_VDI = 8,
    BD_DRV_VMDK2 = 9,
    BD_DRV_SMIF = 10,
    BD_DRV_AFF4 = 11,
    BD_DRV_PLUGIN = 12,  // a disk plug-in loaded at run time
};

// ---- Open flags beyond the platform's (OS_FILE_O_*, which a driver passes on) ----------------

// Let the drivers probe the name for an image format instead of opening it as plain bytes.
constexpr uint32_t BD_OPEN_PROBE = 0x8000;
// Write every zero of a regular file instead of leaving holes: an overwrite must replace the
// old bytes, never deallocate them. Drivers strip it before opening a platform file.
constexpr uint32_t BD_OPEN_NO_SPARSE = 0x1000000;

// ---- Stop hook ----------------------------------------------------------------------------

// Handed by the copy engine to every device open; drivers and channels poll it while they
// wait. The stop word may be set from a signal handler or another thread.
struct user_stop_hook {
    std::atomic<uint32_t> stop;                 // non-zero: stop
    int (*cb)(void *user, int32_t timeout_ms);  // non-zero: stop; may be null
    void *user;
};

// ---- Open arguments and the driver record ----------------------------------------------------

// What bdrv_open receives besides the (expanded) path.
struct bd_open_args {
    user_stop_hook *stop;  // the caller's hook, or null
    uint32_t flags;        // open flags; a driver may add its own before opening
    int32_t vol_idx;       // partition number, 0 none
    bd_dev *dev;           // the handle being opened; failures go to its error record
    void *user;            // the driver's user data
    const char *path;      // the name exactly as the caller gave it
};

// One static record per driver, filled by its bdrv_<name>_init, never freed. An empty slot
// means the operation is not supported. Offsets handed to the I/O slots are absolute (the
// volume window already added); -1 means the current position of a driver that keeps its own.
struct bd_drv {
    int32_t type;  // BD_DRV_*
    void *user;    // handed to bdrv_probe and bdrv_open
    const char *name;
    const char *const *suffix_list;  // loaded plug-ins only
    const void *open_cap;            // loaded plug-ins only
    // 0 when the driver takes the path, else non-zero.
    int (*bdrv_probe)(const char *path, uint32_t flags, void *user);
    // The driver handle, or null with the reason in args->dev's error record.
    void *(*bdrv_open)(const char *path, bd_open_args *args);
    int (*bdrv_close)(void *handle);  // 0 or negative
    // Bytes read, 0 at the end, negative on error.
    int64_t (*bdrv_pread)(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len);
    // As bdrv_pread; may hand back the block in the device's packed form through *packed.
    int64_t (*bdrv_readz)(bd_dev *dev, void *handle, int64_t offset, void *buf, size_t len,
                          void **packed);
    int64_t (*bdrv_pwrite)(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len);
    // As bdrv_pwrite, taking the block in its packed form.
    int64_t (*bdrv_writez)(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len,
                           const void *packed);
    int64_t (*bdrv_fsize)(bd_dev *dev, void *handle);  // bytes, or negative
    // 0 or a positive answer; negative on error, VERR_NOT_SUPPORTED for a code it does not
    // serve. size is the argument's size in bytes.
    int64_t (*bdrv_ioctl)(bd_dev *dev, void *handle, int code, void *arg, size_t size);
};

// ---- The device handle ---------------------------------------------------------------------

// One open block device, zeroed at open and owned by one thread at a time.
struct bd_dev {
    void *handle;         // what bdrv_open returned
    int64_t size;         // bytes; set by the driver's open
    int32_t sector_size;  // 512 unless the query or the driver's open changes it
    char *path;           // owned copy of the caller's name
    uint8_t own_pos;      // the driver keeps its own file position (gets BLOCK_SET_OFFSET)
    int64_t offset;       // current offset, relative to vol_start
    int64_t vol_start;    // absolute byte offset of the volume window
    int64_t vol_size;     // 0: the whole device
    cipher_bs_ctx *cipher;
    file_hash *hash;  // local hashing job
    uint8_t hash_local;
    file_bcount *bcount;  // local byte-count job
    uint8_t bcount_local;
    pwritex *fill;  // fill writer
    const bd_drv *drv;
    uint8_t pack_read;
    uint8_t pack_write;
    pl_error err;  // the last failure of the device
};

// ---- Size types and device kinds -------------------------------------------------------------

enum : int32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// "fixed size type", "extensible size type", "unlimited size type", else "error size type".
const char *bd_size_type_name(int32_t size_type);
// Kind text and size type of a device type code (its low byte): 2 "file" extensible, 3 "dev"
// unlimited, 5 "disk" and 6 "bdev" fixed, any other "file" unlimited.
const char *bd_dev_kind(int32_t type, int32_t *size_type);
// 512, 1024, 2048 and 4096 are the sector sizes a device may have.
bool bd_sector_size_valid(int64_t sector_size);

// The parsed device information (GET_DEV_INFO).
struct bd_dev_info {
    int32_t type;  // device type code of the driver's information
    int32_t size_type;
    int32_t sector_size;
    int64_t vol_start;
    int64_t size;
    int64_t offset;              // relative to vol_start
    const char *size_type_name;  // static text
    char kind[64];
    char info[128];
};

// GET_DEV_INFO from the driver's information as the layer has adjusted it (BLOCK_GET_DRV_INFO)
// and the device's window: an invalid sector size reads 512; an info text "bd_type=<name>"
// names the kind and leaves the info text empty; type 6 shows no info text.
void bd_dev_info_from_drv_info(const os_file_info *drv, int64_t vol_start, bd_dev_info *out);

// ---- Control codes of bd_ioctl ---------------------------------------------------------------
// "layer" codes never reach a driver; the others go to bdrv_ioctl with the same argument.

enum : int {
    BLOCK_SYNC = 5,             // none
    BLOCK_SET_OFFSET = 6,       // int64_t relative (absolute to an own-position driver)
    BLOCK_GET_OFFSET = 7,       // layer; out int64_t
    BLOCK_SET_SIZE = 8,         // int64_t new size
    BLOCK_GET_SECTOR_SIZE = 9,  // layer; out int32_t
    BLOCK_GET_SIZE_TYPE = 10,   // layer; out int32_t
    BLOCK_FINISH = 11,          // none: every expected byte was written
    BLOCK_GET_PACK_TYPE = 12,   // out int32_t compression method id, 0 none
    BLOCK_GET_PACK_INFO = 13,   // out bd_pack_info
    BLOCK_SET_PACK_INFO = 14,   // bd_pack_info
    BLOCK_GET_VOLUME = 15,      // layer; out bd_volume
    BLOCK_CAN_CHAIN = 16,       // layer for local drivers; out int32_t 1 or 0
    BLOCK_CHAIN_PREAD = 17,     // bd_chain_args
    BLOCK_CHAIN_PWRITE = 18,    // bd_chain_args
    BLOCK_PWRITEX = 19,         // layer for local drivers; bd_pwritex_arg
    BLOCK_HASH_INIT = 20,       // bd_hash_init_arg
    BLOCK_HASH_CAL = 21,        // bd_job_cal_arg
    BLOCK_HASH_GET = 22,        // bd_hash_get_arg
    BLOCK_HASH_BS_GET = 23,     // bd_text_arg
    BLOCK_BCOUNT_INIT = 24,     // bd_bcount_init_arg
    BLOCK_BCOUNT_CAL = 25,      // bd_job_cal_arg
    BLOCK_PWRITEX_INIT = 26,    // layer for local drivers; bd_pwritex_init_arg
    BLOCK_GET_HASH_ALGO = 27,   // layer for local drivers; out uint64_t hash_mode mask
    BLOCK_GET_DRV_INFO = 28,    // out os_file_info; the layer adjusts the driver's answer
    GET_DEV_INFO = 29,          // layer; out bd_dev_info
    BLOCK_GET_ERROR = 30,       // layer; out pl_error
    BLOCK_GET_PATH = 31,        // layer; out const char *
    BLOCK_GET_CACHE_NAME = 32,  // layer, no device needed; bd_cache_name_arg
};

// The argument of a control code as a T, or null with -2 in the device's error record when it
// is missing or smaller than a T: drivers check every argument before they touch it.
template <typename T>
T *bd_ioctl_arg(bd_dev *dev, int code, void *arg, size_t size) {
    if (arg != nullptr && size >= sizeof(T)) return static_cast<T *>(arg);
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
             size);
    return nullptr;
}

// Every digest a local device computes (all hash_mode bits).
constexpr uint64_t BD_LOCAL_HASH_ALGO = 0xfff;

// BLOCK_GET_PACK_INFO and BLOCK_SET_PACK_INFO.
struct bd_pack_info {
    int32_t new_image;  // 1: a new image whose parameters may still be set
    int32_t pack_type;  // compression method id, 0 none
    int32_t sector_size;
    int64_t block_len;  // plain bytes per packed block
};

// A block in its packed form, as bdrv_readz hands it out (*packed points to one the driver
// keeps until its next call on the device) and bdrv_writez takes it (packed null: the block is
// plain and the writer packs it). The copy passes it from the read to the write of the same
// block; the writer takes it only when it was packed for its own method and block length.
struct bd_packed_block {
    const void *data;   // the packed bytes
    uint32_t zlen;      // their count
    int32_t pack_type;  // compression method id
    int64_t block_len;  // plain bytes per block of the device that packed it; the block itself
                        // (the length read or written) may be the shorter last one
};

// BLOCK_GET_VOLUME.
struct bd_volume {
    int64_t start;
    int64_t size;
};

// BLOCK_CHAIN_PREAD and BLOCK_CHAIN_PWRITE: a request list and the buffer for its reply. The
// result is the reply length.
struct bd_chain_args {
    const void *list;
    void *reply;
    int64_t list_len;
    int64_t reply_cap;
};

// BLOCK_PWRITEX. The offset is relative to the volume window like every other offset a caller
// gives a device; the layer adds the window start once, in the writes the fill writer makes.
struct bd_pwritex_arg {
    int32_t value;  // 0..255, or 256 for random bytes
    int64_t offset;
    int64_t length;
};

// BLOCK_PWRITEX_INIT.
struct bd_pwritex_init_arg {
    int32_t value;  // 0..255, or 256 for random bytes
    int64_t block_size;
};

// BLOCK_HASH_INIT: sent to the remote server as it stands, so its layout is fixed.
struct bd_hash_init_arg {
    uint32_t hash_bits;   // hash_mode
    int64_t block_size;   // per-block digests
    uint8_t use_pool;     // 0: one thread
    uint8_t force_local;  // compute here even on a remote device
    char state[8198];     // saved state in; the range digests out
};
static_assert(sizeof(bd_hash_init_arg) == 8216);
static_assert(offsetof(bd_hash_init_arg, block_size) == 8);
static_assert(offsetof(bd_hash_init_arg, use_pool) == 16);
static_assert(offsetof(bd_hash_init_arg, force_local) == 17);
static_assert(offsetof(bd_hash_init_arg, state) == 18);

// BLOCK_BCOUNT_INIT: sent to the remote server as it stands, so its layout is fixed.
struct bd_bcount_init_arg {
    uint32_t mode;  // 0
    int64_t block_size;
    uint8_t use_pool;
    uint8_t force_local;
    char state[4102];  // saved counters in
};
static_assert(sizeof(bd_bcount_init_arg) == 4120);
static_assert(offsetof(bd_bcount_init_arg, block_size) == 8);
static_assert(offsetof(bd_bcount_init_arg, use_pool) == 16);
static_assert(offsetof(bd_bcount_init_arg, force_local) == 17);
static_assert(offsetof(bd_bcount_init_arg, state) == 18);

// BLOCK_HASH_CAL and BLOCK_BCOUNT_CAL: one range of the running job; the job's state text
// comes back in text. The offset given to the driver is absolute.
struct bd_job_cal_arg {
    int64_t offset;
    int64_t length;
    char *text;
    int64_t text_size;
    void *packed;  // the block in packed form, or null
};

// BLOCK_HASH_GET: the digest of one algorithm.
struct bd_hash_get_arg {
    uint32_t algo;  // one hash_mode bit
    void *out;
    int64_t out_size;
};

// BLOCK_HASH_BS_GET: the per-block digest list text (text null: ask nothing).
struct bd_text_arg {
    char *text;
    int64_t size;
};

// BLOCK_GET_CACHE_NAME: the default write-cache file name of a path.
struct bd_cache_name_arg {
    const char *path;
    char *out;
    int64_t out_size;
};
