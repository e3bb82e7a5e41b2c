// The copy engine's options record, filled from the command line.
#pragma once

#include <cstdint>

// Flag word of the options (and of the copy context).
enum : uint32_t {
    DD_CONV_NOTRUNC = 0x1,
    DD_CONV_SYNC = 0x2,
    DD_CONV_NOERROR = 0x4,
    DD_CONV_FSYNC = 0x8,
    DD_CONV_SWAB = 0x10,
    DD_CONV_RESUME = 0x20,
    DD_CONV_BAD_READ = 0x40,
    DD_CONV_OFF_BLOCKS = 0x80,
    DD_CONV_CAL_ONE_TASK = 0x100,
    DD_CONV_CAL_FORCE_LOCAL = 0x200,
    DD_IFLAG_SKIP_BYTES = 0x10000,
    DD_IFLAG_DIRECT = 0x20000,
    DD_IFLAG_IMAGE = 0x40000,  // open the input with image probing
    DD_IFLAG_VSS = 0x80000,
    DD_OFLAG_SEEK_BYTES = 0x100000,
    DD_OFLAG_DIRECT = 0x200000,
    DD_OFLAG_IMAGE = 0x400000,  // open the output with image probing
    DD_STATUS_NONE = 0x1000000,
    DD_STATUS_NOXFER = 0x2000000,
    DD_STATUS_MD5 = 0x4000000,
    DD_STATUS_SHA1 = 0x8000000,
    DD_F_REBLOCK = 0x10000000,  // copy context only: ibs and obs differ
    DD_F_COUNT = 0x20000000,    // a count= operand is present
    DD_F_STOP = 0x40000000,     // copy context only: stop requested
};

// Run modes.
enum : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF = 3,
    DD_MODE_DIFF_BIN = 5,
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,
};

// retry_kind values.
enum : int32_t { DD_RETRY_BY_TIME = 1, DD_RETRY_BY_OPEN = 2 };

constexpr uint32_t DD_DEFAULT_BS = 0x200000;  // bytes

// Sizes are in bytes, counts in the blocks named beside them; the time fields say their unit.
struct dd_options {
    int32_t mode;      // DD_MODE_*
    uint32_t flags;    // DD_CONV_*, DD_IFLAG_*, DD_OFLAG_*, DD_STATUS_*, DD_F_COUNT
    char *if_;         // owned (os_malloc); null means "/dev/stdin"
    char *of;          // owned; null means "/dev/stdout"
    char *proxy;       // owned
    char *proxy_url;   // owned
    uint64_t count;    // input blocks (ibs bytes each) to copy; with DD_F_COUNT only
    uint64_t seek;     // output blocks (obs bytes each) skipped; bytes with DD_OFLAG_SEEK_BYTES
    uint64_t skip;     // input blocks (ibs bytes each) skipped; bytes with DD_IFLAG_SKIP_BYTES
    int32_t ibs;       // bytes per input block
    int32_t obs;       // bytes per output block
    int32_t mbs;       // bytes per hash block of diff and sync
    int32_t bs_count;  // blocks (ibs, or mbs in diff and sync) handled as one batch
    int32_t bad_retry_count;   // retries of a bad read (kept, not used by any step)
    int32_t bad_skip_sectors;  // device sectors per unit of a bad-read refill
    char bad_fill_str[33];     // pattern of up to 32 bytes for unreadable units
    int32_t retry_kind;        // DD_RETRY_*
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;  // retries by reopening both devices, with DD_RETRY_BY_OPEN
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_down_work_ms;
    int64_t cool_down_rest_ms;
    int32_t clear_value;     // 0..0xff a byte, 0x100 random bytes
    uint32_t hash_mode;      // digest bits (hash_mode)
    int32_t diff_unit;       // 2 by byte, 4 by block
    int32_t diff_max_count;  // differences recorded at most
    void *thread_attr;       // never set by the command; handed to thread and pool creation
};

// Zero-fills the record and sets the defaults.
void dd_options_init(dd_options *opt);
// Frees the four owned strings.
void dd_options_free(dd_options *opt);
