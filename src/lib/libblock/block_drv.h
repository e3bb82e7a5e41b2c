// What a block driver is written against besides the records every caller shares: the fields
// of the device handle, the driver record and its slots, the open arguments, registration, and
// the helpers drivers answer their slots with (argument checks, refusals, typed control
// answers, probe by file ending). The layer, its drivers and their tests include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file2.h"

// Jobs and the sector cipher a device may own; each is opened and freed by its own component.
struct cipher_bs_ctx;
struct file_hash;
struct file_bcount;
struct pwritex;

// ---- The device handle ---------------------------------------------------------------------

// One open block device, zeroed at open and owned by one thread at a time. The layer and the
// drivers read and write its fields; callers see only the handle (block.h).
struct bd_dev {
    void *handle;         // what bdrv_open returned
    int64_t size;         // bytes; set by the driver's open
    int32_t sector_size;  // 512 unless the query or the driver's open changes it
    char *path;           // owned copy of the caller's name
    uint8_t own_pos;      // the driver keeps its own file position (gets BLOCK_SET_OFFSET)
    int64_t offset;       // current offset, relative to vol_start
    int64_t vol_start;    // absolute byte offset of the volume window
    int64_t vol_size;     // 0: the whole device
    bd_partition part;    // the partition of vol_idx; number 0 when none
    cipher_bs_ctx *cipher;
    file_hash *hash;  // local hashing job
    uint8_t hash_local;
    file_bcount *bcount;  // local byte-count job
    uint8_t bcount_local;
    int64_t job_len;        // bytes the last hashing or counting range took
    int64_t job_failed_at;  // where the last failed range's reading ended it, -1 unknown
    int64_t job_read_failed_at;  // where a read of the job's own reads failed, -1 none
    bd_job_read_fn job_read;     // the jobs' reads, null: bd_pread
    void *job_read_user;
    pwritex *fill;    // fill writer
    const bd_drv *drv;
    uint8_t pack_read;
    uint8_t pack_write;
    // The plain length blocks travel in while packed transfer is on (the shorter last block
    // aside); a driver whose blocks have no length of their own reports it with them.
    int64_t pack_len;
    pl_error err;  // the last failure of the device
    // The layer's own: writes to an enciphered device are enciphered here, never in the
    // caller's buffer. Grown to the largest write, freed at close.
    uint8_t *crypt_buf;
    size_t crypt_buf_size;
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
    // Loaded plug-ins only, as the plug-in answered them; nothing in the program reads them: its
    // file suffixes (a text of the plug-in's own) and its open capability word.
    const char *suffix_list;
    const void *open_cap;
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
    // Bytes written, negative on error. An output with no room left for them (a full file
    // system, the file size limit, the end of a device of fixed size, an image's declared
    // size reached) says so with VERR_DISK_FULL (VERR_FILE_TOO_BIG for the size limit) in the
    // error record, beside a short count or a failure: a copy then ends at once as a failed
    // write, without a retry (dd_out_full_errno).
    int64_t (*bdrv_pwrite)(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len);
    // As bdrv_pwrite, taking the block in its packed form.
    int64_t (*bdrv_writez)(bd_dev *dev, void *handle, int64_t offset, const void *buf, size_t len,
                           const void *packed);
    int64_t (*bdrv_fsize)(bd_dev *dev, void *handle);  // bytes, or negative
    // 0 or a positive answer; negative on error, VERR_NOT_SUPPORTED for a code it does not
    // serve. size is the argument's size in bytes.
    int64_t (*bdrv_ioctl)(bd_dev *dev, void *handle, int code, void *arg, size_t size);
};

// Appends a driver record (static, never freed) to the registered list; drivers registered
// later are probed earlier. 0, or -1 before bd_init or for a null record.
int bd_register_drv(const bd_drv *drv);

// ---- Helpers of the drivers' slots -----------------------------------------------------------

// The flags a driver opens a file with: sparse writes (OS_FILE_O_SPARSE) unless the caller
// asked for every zero to be written, and neither of the layer's own bits.
uint32_t bd_sparse_flags(uint32_t flags);
// The probe answer of drivers that take local names by their ending: 0 when name (a path or a
// URL with its query) is a local one (scheme class "file") whose path ends in suffix, letters
// in any case; -1 otherwise.
int bd_probe_local_suffix(const char *name, const char *suffix);
// For drivers that read a device of a known size (dev->size): 1 with *len cut to the bytes
// between offset and the size; 0 when offset is at or past the size (nothing to ask); -1 with
// VERR_INVALID_PARAMETER in the device's record for a negative offset.
int bd_clip_to_size(bd_dev *dev, int64_t offset, size_t *len);

// Slots of drivers whose devices are read-only and of the fixed size their open stored in
// dev->size. bdrv_pwrite: VERR_NOT_SUPPORTED in the device's record, -1. bdrv_fsize: the
// stored size.
int64_t bd_drv_write_refused(bd_dev *dev, void *handle, int64_t offset, const void *buf,
                             size_t len);
int64_t bd_drv_stored_size(bd_dev *dev, void *handle);
// Their control answers are bd_typed_drv_ioctl's.

// GET_DEV_INFO from the driver's information as the layer has adjusted it (BLOCK_GET_DRV_INFO)
// and the device's window: an invalid sector size reads 512; an info text "bd_type=<name>"
// names the kind and leaves the info text empty; type 6 shows no info text.
void bd_dev_info_from_drv_info(const os_file_info *drv, int64_t vol_start, bd_dev_info *out);

// The control answers of a driver that shows its own kind (memory disks, images): code
// BLOCK_GET_PACK_TYPE stores 0; BLOCK_GET_DRV_INFO reports type code 6, the device's size and
// sector size and the text "bd_type=<kind>"; a missing or short argument fails with
// VERR_INVALID_PARAMETER (-1), any other code with VERR_NOT_SUPPORTED; failures fill the
// device's error record.
int64_t bd_typed_drv_ioctl(bd_dev *dev, int code, void *arg, size_t size, const char *kind);

// The argument of a control code as a T, or null with -2 in the device's error record when it
// is missing or smaller than a T: drivers check every argument before they touch it.
template <typename T>
T *bd_ioctl_arg(bd_dev *dev, int code, void *arg, size_t size) {
    if (arg != nullptr && size >= sizeof(T)) return static_cast<T *>(arg);
    ERRP_SET(&dev->err, VERR_INVALID_PARAMETER, "cmd=%d size=%zu error: invalid argument", code,
             size);
    return nullptr;
}
