// The requests of the remote file server's protocol: one function per request, the records
// they fill, and the reply table of each request.
//
// Every function builds its attributes in the connection's request buffer, sends them with the
// request code, receives the reply, checks it against the request's reply table and copies the
// reply's fields out. The result is a request status (CLI_STATUS_*, sd_comm.h), never a
// verrno; outputs are written only on status 0. Reply values are outside input: lengths are
// checked against what was asked and texts are copied bounded into the caller's buffers.
//
// A connection is used by one thread at a time; the functions take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/blobmsg.h"
#include "libjtsd/sd_comm.h"
#include "libpal/os/os_file2.h"

// ---- Records ------------------------------------------------------------------------------

// The answer of the stat requests. A reply of the short form (servers before 1.5.3) carries
// the first ten fields (type to len and the three seconds values); the others are zero then.
struct jtsd_stat {
    int32_t type;
    int32_t attrib_mode;
    int32_t uid;
    int32_t gid;
    int64_t len;
    int64_t time_access;  // seconds
    int32_t time_access_ns;
    int64_t time_write;
    int32_t time_write_ns;
    int64_t time_create;
    int32_t time_create_ns;
    int64_t st_nlink;
    int64_t st_dev;
    int64_t st_rdev;
    int64_t st_ino;
    int64_t reserved;  // no reply fills it
    int64_t st_blksize;
    int64_t st_blocks;
};
static_assert(sizeof(jtsd_stat) == 128);
static_assert(offsetof(jtsd_stat, time_access_ns) == 32 && offsetof(jtsd_stat, st_nlink) == 72 &&
              offsetof(jtsd_stat, st_blocks) == 120);

// The answer of request 5.
struct jtsd_vol_info {
    uint32_t flags;
    uint32_t name_len;
    uint64_t avail_bytes;
    uint64_t free_bytes;
    uint64_t total_bytes;
    char fs_name[16];
    char vol_name[256];
};

// The argument of the set-times requests (22, 27).
struct jtsd_file_times {
    int64_t time_access;  // seconds
    int32_t time_access_ns;
    int64_t time_write;
    int32_t time_write_ns;
    int64_t time_create;
    int32_t time_create_ns;
};
static_assert(sizeof(jtsd_file_times) == 48);

// The argument of request 23.
struct jtsd_file_range {
    int32_t type;
    int64_t offset;
    int64_t len;
};
static_assert(sizeof(jtsd_file_range) == 24);

// Open-mode bit of request 10: the path is a NUL-separated list {path, stream kind, stream
// name} ended by two NULs, sent as one tab-escaped line.
inline constexpr uint64_t JTSD_OPEN_NAMED_STREAM = 0x80000;

// ---- Reply tables -------------------------------------------------------------------------
// Every table starts with "errno" and "errno_str"; the fields after them must all be present
// in a reply whose errno is 0.

#define JTSD_REPLY_HEAD             \
    {"errno", BLOBMSG_INT32}, {     \
        "errno_str", BLOBMSG_STRING \
    }

inline constexpr blobmsg_field jtsd_reply_status[] = {JTSD_REPLY_HEAD};
inline constexpr blobmsg_field jtsd_reply_init1[] = {JTSD_REPLY_HEAD, {"os_type", BLOBMSG_INT32}};
inline constexpr blobmsg_field jtsd_reply_lsblk[] = {JTSD_REPLY_HEAD, {"lsblk", BLOBMSG_STRING}};
inline constexpr blobmsg_field jtsd_reply_info[] = {JTSD_REPLY_HEAD, {"info", BLOBMSG_STRING}};
inline constexpr blobmsg_field jtsd_reply_vol_info[] = {
    JTSD_REPLY_HEAD,
    {"flags", BLOBMSG_INT32},
    {"name_len", BLOBMSG_INT32},
    {"avail_bytes", BLOBMSG_INT64},
    {"free_bytes", BLOBMSG_INT64},
    {"total_bytes", BLOBMSG_INT64},
    {"fs_name", BLOBMSG_STRING},
    {"vol_name", BLOBMSG_STRING},
};
// The short stat form first; the full form adds the rest in this order.
inline constexpr blobmsg_field jtsd_reply_stat[] = {
    JTSD_REPLY_HEAD,
    {"type", BLOBMSG_INT32},
    {"attrib_mode", BLOBMSG_INT32},
    {"uid", BLOBMSG_INT32},
    {"gid", BLOBMSG_INT32},
    {"len", BLOBMSG_INT64},
    {"time_access", BLOBMSG_INT64},
    {"time_write", BLOBMSG_INT64},
    {"time_create", BLOBMSG_INT64},
    {"time_access_ns", BLOBMSG_INT32},
    {"time_write_ns", BLOBMSG_INT32},
    {"time_create_ns", BLOBMSG_INT32},
    {"st_nlink", BLOBMSG_INT64},
    {"st_dev", BLOBMSG_INT64},
    {"st_rdev", BLOBMSG_INT64},
    {"st_ino", BLOBMSG_INT64},
    {"st_blksize", BLOBMSG_INT64},
    {"st_blocks", BLOBMSG_INT64},
};
inline constexpr int JTSD_STAT_SHORT_COUNT = 2 + 8;
inline constexpr int JTSD_STAT_FULL_COUNT = 2 + 17;
static_assert(sizeof(jtsd_reply_stat) / sizeof(jtsd_reply_stat[0]) == JTSD_STAT_FULL_COUNT);
inline constexpr blobmsg_field jtsd_reply_data[] = {JTSD_REPLY_HEAD, {"data", BLOBMSG_DATA}};
inline constexpr blobmsg_field jtsd_reply_len[] = {JTSD_REPLY_HEAD, {"len", BLOBMSG_INT32}};
inline constexpr blobmsg_field jtsd_reply_fd[] = {JTSD_REPLY_HEAD, {"fd", BLOBMSG_INT64}};
inline constexpr blobmsg_field jtsd_reply_read[] = {
    JTSD_REPLY_HEAD, {"len", BLOBMSG_INT32}, {"flags", BLOBMSG_INT32}, {"data", BLOBMSG_DATA}};
inline constexpr blobmsg_field jtsd_reply_seek[] = {JTSD_REPLY_HEAD, {"offset", BLOBMSG_INT64}};
inline constexpr blobmsg_field jtsd_reply_fd_info[] = {
    JTSD_REPLY_HEAD,           {"type", BLOBMSG_INT32},         {"len", BLOBMSG_INT64},
    {"offset", BLOBMSG_INT64}, {"sector_bytes", BLOBMSG_INT32}, {"info", BLOBMSG_STRING},
};
inline constexpr blobmsg_field jtsd_reply_readdir[] = {
    JTSD_REPLY_HEAD, {"len", BLOBMSG_INT32}, {"data", BLOBMSG_DATA}};
inline constexpr blobmsg_field jtsd_reply_init2[] = {
    JTSD_REPLY_HEAD, {"ver", BLOBMSG_INT32}, {"cert", BLOBMSG_STRING}};

#undef JTSD_REPLY_HEAD

// The reply table of every request that is answered (request 2 and control code 105 of
// request 8 are not), for checks that walk the whole catalogue.
struct jtsd_reply_entry {
    int cmd;
    const blobmsg_field *fields;
    int count;
};
#define JTSD_REPLY_ENTRY(cmd, table) \
    { cmd, table, static_cast<int>(sizeof(table) / sizeof(table[0])) }
inline constexpr jtsd_reply_entry jtsd_reply_tables[] = {
    JTSD_REPLY_ENTRY(1, jtsd_reply_init1),       JTSD_REPLY_ENTRY(3, jtsd_reply_lsblk),
    JTSD_REPLY_ENTRY(4, jtsd_reply_info),        JTSD_REPLY_ENTRY(5, jtsd_reply_vol_info),
    {6, jtsd_reply_stat, JTSD_STAT_SHORT_COUNT}, {7, jtsd_reply_stat, JTSD_STAT_FULL_COUNT},
    JTSD_REPLY_ENTRY(8, jtsd_reply_data),        JTSD_REPLY_ENTRY(9, jtsd_reply_len),
    JTSD_REPLY_ENTRY(10, jtsd_reply_fd),         JTSD_REPLY_ENTRY(11, jtsd_reply_status),
    JTSD_REPLY_ENTRY(12, jtsd_reply_read),       JTSD_REPLY_ENTRY(13, jtsd_reply_len),
    JTSD_REPLY_ENTRY(14, jtsd_reply_status),     JTSD_REPLY_ENTRY(15, jtsd_reply_seek),
    JTSD_REPLY_ENTRY(16, jtsd_reply_status),     JTSD_REPLY_ENTRY(19, jtsd_reply_fd_info),
    JTSD_REPLY_ENTRY(20, jtsd_reply_status),     {21, jtsd_reply_stat, JTSD_STAT_SHORT_COUNT},
    JTSD_REPLY_ENTRY(22, jtsd_reply_status),     JTSD_REPLY_ENTRY(23, jtsd_reply_status),
    JTSD_REPLY_ENTRY(24, jtsd_reply_fd),         JTSD_REPLY_ENTRY(25, jtsd_reply_fd),
    {26, jtsd_reply_stat, JTSD_STAT_FULL_COUNT}, JTSD_REPLY_ENTRY(27, jtsd_reply_status),
    {28, jtsd_reply_stat, JTSD_STAT_FULL_COUNT}, JTSD_REPLY_ENTRY(29, jtsd_reply_read),
    JTSD_REPLY_ENTRY(30, jtsd_reply_len),        JTSD_REPLY_ENTRY(41, jtsd_reply_fd),
    JTSD_REPLY_ENTRY(42, jtsd_reply_readdir),    JTSD_REPLY_ENTRY(43, jtsd_reply_status),
    JTSD_REPLY_ENTRY(44, jtsd_reply_readdir),    JTSD_REPLY_ENTRY(45, jtsd_reply_fd),
    JTSD_REPLY_ENTRY(50, jtsd_reply_len),        JTSD_REPLY_ENTRY(90, jtsd_reply_init2),
    JTSD_REPLY_ENTRY(91, jtsd_reply_status),
};
#undef JTSD_REPLY_ENTRY

// ---- Login and server ---------------------------------------------------------------------

// Request 1, the password login: user and passwd as they are sent (passwd in its "{SHA}"
// form, "" for an empty password). The reply's "os_type" is stored in the connection whenever
// it is present, also with a server error.
int cli_init1(jtsd_cli_ctx *conn, const char *user, const char *passwd);
// Requests 90 and 91, the challenge login: the challenge of request 90 and the connection's
// key word give the login key (kept in conn->login_key), which request 91 sends. The
// challenge and the key reach no log line.
int cli_init2(jtsd_cli_ctx *conn, const char *user, const char *passwd);
// Request 2, the connection close: returns once it is sent; no reply is read.
int cli_exit(jtsd_cli_ctx *conn);
// Requests 3 and 4: the server's block-device list and its information text, copied into buf
// (size bytes, cut to fit).
int cli_lsblk(jtsd_cli_ctx *conn, char *buf, size_t size);
int cli_info(jtsd_cli_ctx *conn, char *buf, size_t size);
// Request 5: the volume holding path; its texts are cut to their fields.
int cli_vol_info(jtsd_cli_ctx *conn, const char *path, jtsd_vol_info *out);

// ---- Status -------------------------------------------------------------------------------

// Stat by path: request 7 on servers from 1.5.3, else 6 (short form).
int cli_stat(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out);
// The second stat by path, request 28; the reply's form follows the server's version.
int cli_stat2(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out);
// Stat of an open file: request 26 on servers from 1.5.3, else 21.
int cli_fstat(jtsd_cli_ctx *conn, int64_t fd, jtsd_stat *out);
// Receives and decodes the reply of a stat request that was sent: the full form on servers
// from 1.5.3, else the short one.
int cli_stat_get(jtsd_cli_ctx *conn, jtsd_stat *out);
// Request 27 (with the nanoseconds) on servers from 1.5.3, else 22.
int cli_set_times(jtsd_cli_ctx *conn, int64_t fd, const jtsd_file_times *times);

// ---- Files --------------------------------------------------------------------------------

// Request 10: mode is the platform's open-flag word, passed on unchanged. With
// JTSD_OPEN_NAMED_STREAM the path is a double-NUL list; an empty list gives
// CLI_STATUS_EMPTY_LIST without sending.
int cli_open(jtsd_cli_ctx *conn, const char *path, uint64_t mode, int64_t *fd);
// Request 25: open with POSIX flags and a creation mode.
int cli_open2(jtsd_cli_ctx *conn, const char *path, int32_t flag, int32_t mode, int64_t *fd);
// Request 24: open with Windows-style access, share, disposition and attribute words.
int cli_wopen(jtsd_cli_ctx *conn, const char *path, uint32_t access, uint32_t share,
              uint32_t disposition, uint32_t attributes, int64_t temp_handle, int64_t *fd);
int cli_close(jtsd_cli_ctx *conn, int64_t fd);                   // request 11
int cli_fsync(jtsd_cli_ctx *conn, int64_t fd);                   // request 14
int cli_ftruncate(jtsd_cli_ctx *conn, int64_t fd, int64_t len);  // request 16
// Request 15: mode 0 from the start, 1 from the current position, 2 from the end; the new
// offset to *out.
int cli_seek(jtsd_cli_ctx *conn, int64_t fd, int64_t offset, int mode, int64_t *out);
// Request 19: size = "len", sector size = "sector_bytes", text = "info" cut to 128 bytes.
int cli_fd_info(jtsd_cli_ctx *conn, int64_t fd, os_file_info *out);
// Request 23.
int cli_file_range(jtsd_cli_ctx *conn, int64_t fd, const jtsd_file_range *range);

// ---- Reads and writes ---------------------------------------------------------------------
// offset -1 reads or writes at the server's file position (requests 12 and 13); any other
// value is positional (29 and 30, servers from 1.6.4).

// Reads up to len bytes. Unpacking form (packed 0): the reply's data is unpacked with the
// connection's method into buf (len bytes); *olen is the length. Packed form: the packed
// bytes are copied into buf, which holds 2 x len bytes; *olen is the plain length and *zlen the
// packed one. A reply "len" above len gives 2; packed data longer than 2 x len, data that do
// not unpack, or unpack to another length than the reply's "len", give 7. Nothing is ever
// written past the caller's buffer.
int cli_read_imp(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen,
                 int32_t *zlen, int packed, int64_t offset);
int cli_read(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen);
int cli_pread(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen,
              int64_t offset);
int cli_readz(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen, int32_t *zlen);
int cli_preadz(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen, int32_t *zlen,
               int64_t offset);
// Writes len plain bytes: packed 0 packs buf with the connection's method straight into the
// request; packed 1 sends the zlen bytes of buf, already packed. *olen is the reply's "len"
// (bytes written), which may not exceed len (else 2). 5 when the request cannot be built, 7
// when packing fails.
int cli_write_imp(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen,
                  int32_t zlen, int packed, int64_t offset);
int cli_write(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen);
int cli_writez(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t zlen,
               int32_t *olen);
int cli_pwrite(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t *olen,
               int64_t offset);
int cli_pwritez(jtsd_cli_ctx *conn, int64_t fd, const void *buf, int32_t len, int32_t zlen,
                int32_t *olen, int64_t offset);
// Request 9: writes len bytes, packed here, to the object name of path; flags are the
// server's.
int cli_write_named(jtsd_cli_ctx *conn, const char *path, const char *name, int32_t flags,
                    const void *data, int32_t len);
// Request 50, the fill write of servers before 1.6.2: len bytes of the fill value mode at
// offset; *olen the bytes written (at most len).
int cli_pwritex(jtsd_cli_ctx *conn, int64_t fd, int32_t mode, int32_t len, int64_t offset,
                int32_t *olen);

// ---- Control requests ---------------------------------------------------------------------
// A data length of -1 means data is a text, sent with its NUL.

// Request 20, a file control code without reply data. After a successful 10001 (choose the
// compression method) the connection's compression context is reopened with the method named
// by data (at most 15 characters); a failure there gives 7.
int cli_file_ioctl(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len);
// Request 8, a control code with reply data. "olen" tells the server the capacity. Code 105
// returns once sent. *olen is the reply data's length cut to capacity; copy non-zero copies
// that many bytes into out (when given), copy 0 sets *ptr to the data inside the receive
// buffer, valid until the next request on the connection.
int cli_ioctl2_imp(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
                   void *out, int32_t capacity, int32_t *olen, const void **ptr, int copy);
int cli_ioctl2(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
               void *out, int32_t capacity, int32_t *olen);
int cli_ioctl2_ptr(jtsd_cli_ctx *conn, int64_t fd, int32_t code, const void *data, int32_t len,
                   const void **ptr, int32_t capacity, int32_t *olen);

// ---- Directories --------------------------------------------------------------------------

// Request 41 (pattern null or "" for none).
int cli_opendir(jtsd_cli_ctx *conn, const char *path, const char *pattern, int64_t *fd);
// Request 45, listings with flags (servers from 1.8.5).
int cli_opendir2(jtsd_cli_ctx *conn, const char *path, const char *pattern, int32_t flag,
                 int64_t *fd);
// One listing block, request 44 (extended lines) on servers from 1.5.3, else 42: unpacked into
// buf (len bytes); *olen its length.
int cli_readdir(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen);
int cli_closedir(jtsd_cli_ctx *conn, int64_t fd);  // request 43
