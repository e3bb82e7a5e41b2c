// The handle interface of the remote client: open a file on the server, read and write it at
// offsets in requests of at most the connection's block size, seek, flush, set its length,
// ask for its information, send file control codes, and close it.
//
// Every operation takes a handle (a connection, an open file or an open listing: all three
// begin with their handle kind), runs one or more requests, records the request status in the
// connection's error record and returns 0, a size or an offset on success and -1 on failure.
// An operation that needs a newer server fails with -12 and JTSD_UPGRADE_MSG and sends
// nothing. A handle and its connection are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libjtsd/sd_client.h"

// File control codes (request 20, or answered locally).
enum : int32_t {
    JTSD_IOCTL_GET_INFO = 0,        // out os_file_info (request 19); a size above 2^63 - 1: -466
    JTSD_IOCTL_ERR_CLASS = 1,       // out int64_t: class of the server's last errno, no request
    JTSD_IOCTL_FSTAT = 2,           // out jtsd_stat (request 21 or 26)
    JTSD_IOCTL_SET_TIMES = 6,       // in jtsd_file_times (request 22 or 27)
    JTSD_IOCTL_FILE_RANGE = 7,      // in jtsd_file_range (request 23)
    JTSD_IOCTL_CLOSE_INFO = 10043,  // closes the file with its information text
    JTSD_IOCTL_SET_READ_TIMEOUT = 10100,   // "%d" milliseconds
    JTSD_IOCTL_SET_WRITE_TIMEOUT = 10105,  // "%d" milliseconds
};

// A file's information as a close with JTSD_IOCTL_CLOSE_INFO hands it to the server; what
// the values mean is the server's.
struct jtsd_file_info_rec {
    const char *text;  // name or path
    int32_t value;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t d;
    uint64_t e;
    uint64_t f;
    uint64_t g;
};
// The values of the record as the server reads them: "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u"
// (value, a, b, g, f, e, c, d) into out. 0, or -1 when out cannot hold it.
int jtsd_file_info_fmt(const jtsd_file_info_rec *rec, char *out, size_t size);

// Before the first write on a Windows server: the file's write time-out (the connection's)
// to the server, once; a refusal is only logged.
void cli_file_push_write_timeout(jtsd_cli_file *file);

// ---- Handles and errors -------------------------------------------------------------------

// The connection of a handle: kind 0 the connection itself (*fd untouched), kind 1 a file's
// connection and descriptor, kind 2 a listing's. Null for a null handle, and for any other kind
// after the error line "invalid handle".
jtsd_cli_ctx *cli_get_ctx(void *handle, int64_t *fd);
// The message of the connection's error record, or "invalid handle".
const char *jtsd_cli_get_last_error(void *handle);
// The code of the connection's error record, or -1.
int32_t jtsd_cli_get_last_errno(void *handle);
// Stores code with an empty message: 0, or -1 for an invalid handle.
int jtsd_cli_set_last_errno(void *handle, int32_t code);
// Copies the connection's error record into out; nothing for an invalid handle.
void jtsd_cli_get_error(void *handle, pl_error *out);

// ---- Open and close -----------------------------------------------------------------------

// Request 10 with the platform's open flags, passed on unchanged (0x10000 needs a server from
// 1.6.7, 0x100000 one from 1.8.2). The handle joins the connection's file list; null on
// failure.
jtsd_cli_file *jtsd_cli_open(jtsd_cli_ctx *conn, const char *path, uint64_t flags);
// Request 25 with POSIX flags and a creation mode; the handle keeps mode as its flags.
jtsd_cli_file *jtsd_cli_open2(jtsd_cli_ctx *conn, const char *path, int32_t flag, int32_t mode);
// Request 24 with Windows-style words (security is sent empty); the handle's flags are 0.
jtsd_cli_file *jtsd_cli_wopen(jtsd_cli_ctx *conn, const char *path, uint32_t access, uint32_t share,
                              const void *security, uint32_t disposition, uint32_t attributes,
                              int64_t temp_handle);
// Closes the file on the server when send is set and the channel is open (request 11, or
// JTSD_IOCTL_CLOSE_INFO with info's text when info is given), takes it out of the connection's
// file list when unlink is set, and frees the handle in any case. -1 when the request failed
// (the status recorded), else 0. A null file gives 0.
int jtsd_cli_close_imp(jtsd_cli_file *file, const jtsd_file_info_rec *info, int unlink, int send);
int jtsd_cli_close(jtsd_cli_file *file);
int jtsd_cli_close2(jtsd_cli_file *file, const jtsd_file_info_rec *info);

// ---- Data ---------------------------------------------------------------------------------
// offset -1 reads or writes at the server's position (requests 12 and 13); any other offset is
// positional: requests 29 and 30 on servers from 1.6.4, a seek (request 15) and then 12 or 13
// on older ones. The handle's offset is set to offset and advanced by every chunk that went
// through, also when a later chunk fails.

// Reads up to len bytes in requests of at most the block size; a short reply ends the read.
// Bytes read, or -1 (also after earlier chunks arrived).
int64_t jtsd_cli_pread(jtsd_cli_file *file, void *buf, size_t len, int64_t offset);
// One request of len bytes (at most INT32_MAX, else -2) in packed form: buf holds 2 x len
// bytes and receives the packed bytes, *zlen their count. The plain length, or -1. The
// handle's offset is not advanced.
int64_t jtsd_cli_preadz(jtsd_cli_file *file, void *buf, size_t len, int64_t *zlen, int64_t offset);
// Writes len bytes in chunks of at most the block size, each packed with the connection's
// method; a short reply ends the write. Bytes written, or -1. A reply that counts more bytes
// than its chunk is a data error (-466).
int64_t jtsd_cli_pwrite(jtsd_cli_file *file, const void *buf, size_t len, int64_t offset);
// One request of zlen bytes already packed with the connection's method, len plain bytes (at
// most INT32_MAX, else -2). Bytes written, or -1. The handle's offset is not advanced.
int64_t jtsd_cli_pwritez(jtsd_cli_file *file, const void *zbuf, size_t len, size_t zlen,
                         int64_t offset);
// Request 15 (whence 0 from the start, 1 from the server's position, 2 from the end): the new
// offset, also kept in the handle, or -1.
int64_t jtsd_cli_seek(jtsd_cli_file *file, int64_t offset, int whence);
int jtsd_cli_fsync(jtsd_cli_file *file);  // request 14: 0 or -1
// Request 16, then the handle's offset from a seek by 0 from the server's position. 0 or -1; a
// failed request leaves the handle's offset as it was.
int jtsd_cli_ftruncate(jtsd_cli_file *file, int64_t size);
// The number of the connection's compression method (0 none, 1 lz4).
int jtsd_cli_pack_id(jtsd_cli_file *file);
// 1 when the handle's server is at least 1.8.2, else 0 (also for an invalid handle).
int jtsd_cli_srv_ge_182(void *handle);

// ---- Control ------------------------------------------------------------------------------

// A file control code on any handle (a connection sends descriptor 0): codes 0, 2, 6 and 7
// run their requests with data as the record of the table above (len at least its size, else
// -2), code 1 is answered locally from the server's last errno and OS type, every other code
// is request 20 with data (len -1: a text sent with its NUL). 0 or -1.
int jtsd_cli_ioctl(void *handle, int32_t code, void *data, int32_t len);
// The size and the server's offset of the file from a fresh request 19, or -1.
int64_t jtsd_cli_fsize(void *handle);
int64_t jtsd_cli_dev_offset(void *handle);
int jtsd_cli_fstat(void *handle, jtsd_stat *out);
int jtsd_cli_set_times(void *handle, const jtsd_file_times *times);
int jtsd_cli_file_range(void *handle, int32_t type, int64_t offset, int64_t len);
// The file's read or write time-out on the server, in ms ("%d"). A failure logs a warning with
// the last error text. 0 or -1.
int jtsd_cli_set_fd_read_timeout(void *handle, int32_t ms);
int jtsd_cli_set_fd_write_timeout(void *handle, int32_t ms);
// Request 8 with the handle's descriptor: data (len -1: a text with its NUL) goes out, the
// reply's data (at most capacity bytes) comes back into out, or through *ptr, valid until the
// next request on the connection. *olen the reply's length within capacity. 0 or -1.
int jtsd_cli_ioctl2(void *handle, int32_t code, const void *data, int32_t len, void *out,
                    int32_t capacity, int32_t *olen);
int jtsd_cli_ioctl2_ptr(void *handle, int32_t code, const void *data, int32_t len, const void **ptr,
                        int32_t capacity, int32_t *olen);
