// The block-device layer as its callers see it: the handle, device information, size types,
// every control code with its argument record, and the layer's functions. The handle's
// fields, the driver record, its slots and the helpers drivers answer them with are in
// block_drv.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/user_stop.h"
#include "libpal/os/os_file2.h"

// One open block device (bd_open2s to bd_close). Callers hold it as a handle and go through
// the functions below; its fields are the layer's and its drivers' (block_drv.h).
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
    BLOCK_FILLED_RANGE = 33,    // bd_fill_range; the layer answers for remote devices
    // bd_fill_query; the layer answers for remote devices
    BLOCK_GET_FILLED_RANGE = 34,
    BLOCK_SET_READ_END = 35,    // int64_t: no read goes past this offset, -1 none (a hint)
    BLOCK_GET_FILE_ID = 36,     // out bd_file_id: what identified the file at open
    BLOCK_SAME_FILE = 37,       // bd_file_id: VERR_DISK_CHANGE when the file is another one
    BLOCK_DIRECT_OPEN = 40,     // int64_t the longest read of bd_pread_direct
    BLOCK_DIRECT_PREAD = 41,    // driver only: bd_direct_read_arg, at the absolute offset
    // driver only: int64_t, in the absolute offset of a read that failed, out the end of the
    // span where its failure lies (-1 unknown)
    BLOCK_FAILED_SPAN = 42,
    BLOCK_HOLE_END = 43,        // int64_t in: an offset; out: where the hole there ends
    BLOCK_PUT_ZEROS = 44,       // bd_zero_run: zeros taken without their bytes
    // bd_retry_budget *: the run's retry limits, which the driver's own asks draw on
    BLOCK_SET_RETRY_BUDGET = 38,
    BLOCK_READ_WHOLE = 39,  // none: holes are read as data from now on (written under reads)
};

// BLOCK_DIRECT_PREAD: one read of bd_pread_direct as the driver gets it.
struct bd_direct_read_arg {
    void *buf;
    size_t len;
    int64_t offset;
};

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

// The partition a device opened by vol_idx stands for (bd_get_partition).
struct bd_partition {
    int32_t number;       // the table's number of it: the vol_idx that named it
    const char *kind;     // the table's kind ("MBR", "GPT", ...; libpart_type_name), static
    uint8_t from_backup;  // its table is the backup GPT: the main one failed its checks
    int64_t start;        // bytes from the start of the whole device
    int64_t size;         // bytes the table gives it; the window holds what of them the
                          // device has (disk_size - start when the partition runs past it)
    int64_t disk_size;    // bytes of the whole device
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
// gives a device; the layer adds the window start once, in the writes the fill writer makes,
// or in the copy of the argument it hands a remote driver.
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

// BLOCK_FILLED_RANGE: bytes of the output that a copy filled because the input could not be
// read there, for an output that keeps a record of them (an EWF image lists them as acquiry
// errors). The offset is relative to the volume window, as every offset a caller gives; the
// driver gets it absolute. Outputs that keep no record answer VERR_NOT_SUPPORTED.
struct bd_fill_range {
    int64_t offset;
    int64_t length;
};

// BLOCK_PUT_ZEROS: length zero bytes at offset, which an output that leaves runs of zeros out
// (a sparse image) takes without a buffer; driver offsets are the device's own.
struct bd_zero_run {
    int64_t offset;
    int64_t length;
};

// BLOCK_GET_FILLED_RANGE: the index-th range of bytes that an input holds without having
// read them from its medium (an EWF image's list of acquiry errors), in the order the input
// keeps them. The answer is 1 with the range, relative to the volume window and cut to it (a
// range outside the window comes back with length 0), or 0 when there is no such range.
// Inputs that keep no such list answer VERR_NOT_SUPPORTED.
struct bd_fill_query {
    int64_t index;
    bd_fill_range range;  // out
};

// BLOCK_GET_FILE_ID and BLOCK_SAME_FILE: what identifies a remote file, so that a device opened
// again for a retry can tell whether it reads the file of the first open. Texts are "" where
// the server gave none, the time -1; a file with none of the three is known by its size alone.
struct bd_file_id {
    int64_t size;
    int64_t mtime;       // seconds since the epoch, as FTP and SFTP give it
    char etag[256];      // HTTP ETag, quotes and weak mark included
    char modified[256];  // HTTP Last-Modified
    char encoding[64];   // HTTP Content-Encoding of the answer, "" identity
};

// BLOCK_SET_RETRY_BUDGET: the run's retry limits, which a driver that asks its server again
// by itself (a URL input whose transfer broke off) draws on, whatever each ask brought. The
// run keeps the record, across the reopens of its retries, for as long as the device is open;
// once it is spent the run tries no more. Only the asks are atomic: a driver may ask from a
// reader thread.
struct bd_retry_budget {
    int32_t count;                   // asks in all; -1 no bound by count
    int64_t timeout_ms;              // asks only this long after the first; -1 no bound by time
    std::atomic<int32_t> used;       // asks taken
    std::atomic<uint64_t> first_ms;  // monotonic time of the first ask, 0 none yet
};

// Takes one ask from the budget at the monotonic time now_ms: false, and nothing taken, when
// the budget allows no more.
bool bd_retry_take(bd_retry_budget *b, uint64_t now_ms);
// Whether the budget allows no more asks at now_ms: its count taken, or its time past since the
// first ask (a budget nothing was taken from is never spent).
bool bd_retry_spent(const bd_retry_budget *b, uint64_t now_ms);

// BLOCK_GET_CACHE_NAME: the default write-cache file name of a path.
struct bd_cache_name_arg {
    const char *path;
    char *out;
    int64_t out_size;
};

// ---- The layer: registry, open and close -----------------------------------------------------
// Every offset a caller gives a device is relative to its volume window; -1 means the current
// position. Results are 0 or a count, negative on failure with the device's error record
// filled (bd_last_errstr). A device is used by one thread at a time.

// Prepares the layer once per process on the main thread: platform start-up, the client
// configuration, then the drivers in their fixed order. 0.
int bd_init();
// Calls every driver's exit, frees the loaded plug-ins and both driver lists; bd_init may run
// again afterwards. Main thread, no device open.
void bd_exit();
// The driver that takes path for these open flags: the first-probed driver, the loaded
// plug-ins in load order, then the registered drivers from the last to the first; null when
// none answers (the file driver takes every path).
const bd_drv *bd_probe_drv(const char *path, uint32_t flags);
// bd_probe_drv of the name with saved connection names expanded, for reading; null when the
// name does not expand or no driver takes it.
const bd_drv *bd_find_drv(const char *path);
// Whether an open of path with these flags goes to an image writer that takes its bytes in
// order from its start (JTZ, VMDK, EWF): such an output cannot be cut at an offset.
bool bd_opens_stream_image(const char *path, uint32_t flags);
// Type number (BD_DRV_*) of the driver an open of path with these flags goes to; 0 when none.
int32_t bd_open_drv_type(const char *path, uint32_t flags);
// Whether an open of path keeps the device enciphered (its name asks for a sector cipher with
// "alg="): such a device is read and written in whole sectors only.
bool bd_opens_enciphered(const char *path);
// Type number (BD_DRV_*) and name of bd_find_drv's driver: 0 and "unkown" when none.
int32_t bd_get_drv_type(const char *path);
const char *bd_get_drv_name(const char *path);
// Loads the disk plug-ins that the numbered keys of section "bd_plugins_load" of the ini file
// name. 0, or -1 when the file does not load or a plug-in fails to load ("load [%s] failed").
int bd_load_conf_plugins(const char *ini_path);

// The setting that holds the key of an enciphered device whose name has "alg" but no "key":
// hexadecimal text, 64 zero bytes when unset or empty. Data enciphered under the all-zero key
// is not protected, and every open that uses it says so in a warning.
inline constexpr const char *BD_DEFAULT_KEY_ENV = "JT_BD_DEFAULT_KEY";

// Opens the device named by path (a path or a URL with its query): expands a saved connection
// name, applies the query keys "alg", "key", "flags", "sector_size", "vol_idx" and
// "sector_off", chooses and opens the driver, checks the sector size and sets the volume
// window. stop may be null. The handle, or null with errp filled.
bd_dev *bd_open2s(const char *path, uint32_t flags, user_stop_hook *stop, pl_error *errp);
// Wrappers: err (4096 bytes) receives the failure's text.
bd_dev *bd_open(const char *path, uint32_t flags, char *err);
bd_dev *bd_open_abort(const char *path, uint32_t flags, user_stop_hook *stop, char *err);
bd_dev *bd_open_errp(const char *path, uint32_t flags, pl_error *errp);
// Frees the device's jobs, cipher and fill writer, closes the driver handle and frees the
// device; what the driver's close returned. Null is accepted (0).
int bd_close(bd_dev *dev);

// ---- Offsets and the volume window -----------------------------------------------------------

// The driver's absolute offset of a relative one: -1 stays -1 for a driver that keeps its own
// position, else it becomes the current offset.
int64_t bd_abs_offset(bd_dev *dev, int64_t offset);
// The relative offset of an absolute one (-1 gives 0); -1 with the device's error -2 for an
// offset below the window start.
int64_t bd_offset_2_rel(bd_dev *dev, int64_t offset);
// Sets the current (relative) offset, telling a driver that keeps its own position. 0, or -1
// (error -2 for a negative offset).
int bd_set_offset(bd_dev *dev, int64_t offset);
// The window size for a start inside a device: 0 when start is at or past dev_size, else the
// smaller of len and the rest of the device.
int64_t bd_vol_clip(int64_t dev_size, int64_t start, int64_t len);
// The volume window of an open device of dev_size bytes: sector_off sectors in, inside the
// partition part when it is not null (a range read from an on-disk table, so anything). 0 with
// *win set, or -1 with errp filled: a negative or overflowing sector offset, an offset at or
// past the device's end ("dev_offset=..."), or a partition that leaves no byte of the device
// ("volume size error ...").
int bd_compute_window(int64_t dev_size, int32_t sector_size, int64_t sector_off,
                      const bd_volume *part, bd_volume *win, pl_error *errp);

// ---- I/O -------------------------------------------------------------------------------------
// Reads and writes stop at the end of a volume window: a read there gives 0, a write that
// starts there fails (VERR_DISK_FULL), one that crosses it is cut short. On an enciphered
// device the length and the absolute offset must be multiples of 512.

// Bytes read, 0 at the end, -1 on failure.
int64_t bd_pread(bd_dev *dev, void *buf, size_t len, int64_t offset);
// Bytes written or -1; a driver that cannot write fails with -12. buf is never changed.
int64_t bd_pwrite(bd_dev *dev, const void *buf, size_t len, int64_t offset);
// As bd_pread while packed transfer is off; with it on, the driver may hand back the block
// in its packed form through *packed.
int64_t bd_preadz(bd_dev *dev, void *buf, size_t len, void **packed, int64_t offset);
// As bd_pwrite while packed transfer is off; with it on, the driver takes the packed block.
int64_t bd_pwritez(bd_dev *dev, const void *buf, size_t len, const void *packed, int64_t offset);
// Where the hole of the input that holds offset ends: offset itself where data lie there, the
// hole's end (at most the device's end) inside one; -1 where the device cannot tell its holes
// (VERR_NOT_SUPPORTED: no driver support, a cipher, a volume window). A hole reads as zeros.
int64_t bd_hole_end(bd_dev *dev, int64_t offset);
// Takes len zero bytes at offset without a buffer, as an output that leaves zeros out does
// (a VMDK's absent grains): the bytes taken (short where the output is full, its error set),
// or -1 (VERR_NOT_SUPPORTED where the output has no such way: the zeros are to be written).
int64_t bd_pwrite_zeros(bd_dev *dev, int64_t len, int64_t offset);
// The same at the current position, which moves on by the count.
int64_t bd_read(bd_dev *dev, void *buf, size_t len);
int64_t bd_readz(bd_dev *dev, void *buf, size_t len, void **packed);
int64_t bd_write(bd_dev *dev, const void *buf, size_t len);
int64_t bd_writez(bd_dev *dev, const void *buf, size_t len, const void *packed);
// Reads len bytes at offset through whole sectors (for readers of on-disk tables): len, or -1
// (error -2 for offset -1; a failed or short sector read).
int64_t bd_pread_buf(bd_dev *dev, void *buf, size_t len, int64_t offset);
// As bd_pread, past the system's cache: through a second descriptor opened for direct i/o,
// whole sectors at a time, so that a read near a failing sector fails only where that sector
// lies (a cached read fails a whole page or read-ahead window). BLOCK_DIRECT_OPEN with the
// longest read to come makes the descriptor and its aligned buffer once; it fails where the
// device takes no direct i/o (VERR_NOT_SUPPORTED from a driver without one).
int64_t bd_pread_direct(bd_dev *dev, void *buf, size_t len, int64_t offset);
// After a read at offset failed: the end of the span from offset where its failure lies, as the
// driver knows it (most likely the page of a read through the cache, the whole of a direct one);
// -1 when it does not know (any other driver, or another failure). A hint: a walk reads the span
// sector by sector and the rest in larger pieces.
int64_t bd_failed_span(bd_dev *dev, int64_t offset);

// ---- Size and control ------------------------------------------------------------------------

// The window's size when one is set, else the driver's size; negative on failure.
int64_t bd_fsize(bd_dev *dev);
// BLOCK_SET_SIZE (refused on a volume window) and BLOCK_SYNC.
int bd_truncate(bd_dev *dev, int64_t size);
int bd_sync(bd_dev *dev);
// The control entry: the layer answers its own codes (see the code list) and passes the
// others to the driver. dev may be null for BLOCK_GET_CACHE_NAME only.
int64_t bd_ioctl(bd_dev *dev, int code, void *arg, size_t size);
// The current relative offset, -1 on failure.
int64_t bd_get_offset(bd_dev *dev);
int32_t bd_last_errno(bd_dev *dev);
const char *bd_last_errstr(bd_dev *dev);
// Copies the device's error record (dev is a bd_dev): the error hook of the jobs.
void bd_vperror(void *dev, pl_error *errp);
// Puts back a record bd_vperror copied, or clears it (err null): for a caller that takes back
// an attempt it then makes again another way, so the first failure leaves no trace.
void bd_set_error(bd_dev *dev, const pl_error *err);
// 1 when the layer enciphers the device's sectors (alg= in its name), else 0.
int bd_is_enciphered(const bd_dev *dev);
// 1 when chained reads and writes work on the device, else 0.
int bd_can_chain(bd_dev *dev);
int32_t bd_dev_drv_type(bd_dev *dev);
const char *bd_dev_drv_name(bd_dev *dev);
// 1 with *out set when the device was opened as one partition of its disk (vol_idx), else 0.
int bd_get_partition(const bd_dev *dev, bd_partition *out);
// BLOCK_GET_VOLUME straight from the driver, past the layer.
int64_t bd_drv_get_volume(bd_dev *dev, bd_volume *out);
// The compression method id of the device's blocks (0 none), -1 on failure.
int32_t bd_get_pack_type(bd_dev *dev);
int bd_get_pack_info(bd_dev *dev, bd_pack_info *out);

// ---- Chained I/O hooks (file_chain_list_fn) ----------------------------------------------------

int64_t bd_chain_pread(void *dev, const void *list, int64_t list_len, void *reply,
                       int64_t reply_cap);
int64_t bd_chain_pwrite(void *dev, const void *list, int64_t list_len, void *reply,
                        int64_t reply_cap);

// ---- Fill writer -------------------------------------------------------------------------------

// Prepares the fill writer: value 0..255, or 256 for random bytes, in pieces of block_size.
int bd_pwritex_init(bd_dev *dev, int32_t value, int64_t block_size);
// Fills [offset, offset + len) (relative; -1 fails with -2): the bytes written, or -1.
int64_t bd_pwritex(bd_dev *dev, int32_t value, int64_t len, int64_t offset);

// ---- Hashing and byte-count jobs -------------------------------------------------------------
// A local job reads the device through bd_pread (through its window and its cipher) over
// relative ranges; a remote device runs its jobs on its server unless the argument's
// force-local flag keeps them here. Failures land in the device's error record.

// Starts the device's hashing job from the argument (its state text resumes a saved run).
// 0 or -1.
int bd_hash_init(bd_dev *dev, const bd_hash_init_arg *arg);
// Hashes [offset, offset + len) and copies the job's state text into text (size bytes; null
// copies nothing). packed is the range's block in packed form for a remote device, or null.
// 0 or -1 (error -2 for offset -1).
int bd_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, size_t size, void *packed);
// The final digest of one hash_mode bit into out (size bytes). 0 or -1.
int bd_hash_get(bd_dev *dev, uint32_t algo, void *out, size_t size);
// The per-block digest text of the ranges hashed since the last call, after which a new list
// starts. A local job given no text does nothing. 0 or -1.
int bd_hash_bs_get(bd_dev *dev, char *text, size_t size);

// Starts the device's byte-count job from the argument (its state text resumes saved
// counters). 0 or -1.
int bd_count_init(bd_dev *dev, const bd_bcount_init_arg *arg);
// Counts [offset, offset + len) and copies the counter text into text (size bytes; null
// copies nothing); packed as for bd_hash_cal. 0 or -1 (error -2 for offset -1).
int bd_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, size_t size, void *packed);

// Reads of the device's local hashing and counting jobs through the caller's function instead
// of bd_pread (the copy engine's reads, which fill what a failing disk cannot give): its result
// as bd_pread's, called on the thread that calls bd_hash_cal or bd_count_cal. A job started
// while one is set reads on that thread alone (no handles of its own for other threads); null
// removes it. user is handed to fn unchanged.
using bd_job_read_fn = int64_t (*)(void *user, bd_dev *dev, void *buf, size_t len, int64_t offset);
void bd_set_job_read(bd_dev *dev, bd_job_read_fn fn, void *user);

// The bytes the last successful bd_hash_cal or bd_count_cal took: its length, or less where
// the data of a device of unknown size (a stream) ended inside the range. A remote job reads
// a file of known size: its ranges count whole.
int64_t bd_job_len(const bd_dev *dev);
// Where the last failed bd_hash_cal's reading ended it (relative, as its range): the offset of
// the read that failed, or where the data ended; -1 when unknown (another failure, a remote
// job, a counting job).
int64_t bd_job_failed_at(const bd_dev *dev);

// ---- Packed transfer -------------------------------------------------------------------------

// What the copy asks and what bd_set_best_pack_mode answers.
struct bd_pack_param {
    int32_t pack_on;      // out: blocks travel in their packed form
    int32_t sector_size;  // in: the sector size a new output image takes
    int64_t block_len;    // in: the copy's block length; out: the length blocks travel in
    uint8_t cipher;       // in: the copy enciphers or deciphers the data on the way
};
// Decides whether blocks may travel packed from the input's readz to the output's writez and
// sets the input's packed-read and the output's packed-write flag to the answer. A new output
// image takes its parameters here. Packed transfer needs the same non-zero method on both
// sides, both slots, no cipher anywhere and no volume window. 0, or -1 when a device fails.
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_param *param);
void bd_clear_pack_mode(bd_dev *in, bd_dev *out);
// 1 when the device can take blocks in their packed form: it has the packed-write slot and
// neither a cipher nor a volume window, which packed blocks would pass by; else 0.
int bd_can_write_packed(const bd_dev *dev);
// Turns the device's packed-write flag on, for a caller that packs the blocks itself (bd_pwritez
// then takes a bd_packed_block of the device's own method and block length), or off again. 0,
// or -1 (nothing changes) to turn it on where bd_can_write_packed says no.
int bd_set_pack_write(bd_dev *dev, bool on);
