// The handle interface of the remote client: open, read and write in block-size chunks, seek,
// flush, set length, file controls and close, each recording its request status.
#include "libjtsd/sd_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file2.h"

namespace {

// Stores code and text in the connection's error record and returns -1, so callers can return its
// result directly as their failure value.
int fail_with(jtsd_cli_ctx *conn, int32_t code, const char *text) {
    ERRP_SET(conn->errp, code, "%s", text);
    return -1;
}

// Allocates a zeroed file handle and copies path into it, so the caller's string need not outlive
// the handle. Both time-out push flags start set only on a connection to a Windows server, so the
// first read and the first write each send one time-out. Null when either allocation fails, and
// then nothing stays allocated.
jtsd_cli_file *file_new(jtsd_cli_ctx *conn, const char *path, uint64_t flags) {
    auto *file = static_cast<jtsd_cli_file *>(os_calloc(1, sizeof(jtsd_cli_file)));
    if (file == nullptr) return nullptr;
    file->kind = JTSD_HANDLE_FILE;
    file->conn = conn;
    file->path = os_strdup(path);
    if (file->path == nullptr) {
        os_free(file);
        return nullptr;
    }
    file->flags = flags;
    file->push_read_timeout = conn->plat_windows;
    file->push_write_timeout = conn->plat_windows;
    return file;
}

// Records the open's status and hands the handle out in the connection's file list.
jtsd_cli_file *file_finish(jtsd_cli_file *file, int status) {
    jtsd_cli_ctx *conn = file->conn;
    // A failed open request frees the handle here without sending any close request.
    if (cli_record(conn, status) != 0) {
        jtsd_cli_file_free(file);
        return nullptr;
    }
    // Only a handle that made it into conn->files is handed out; jtsd_cli_close later takes it out
    // of this list.
    if (array_ptr_mt_push(&conn->files, file) != 0) {
        // The server holds the file open: give it back before reporting.
        cli_close(conn, file->fd);
        jtsd_cli_file_free(file);
        // This replaces whatever the close request recorded, so the caller sees the out-of-memory
        // code.
        ERRP_SET(conn->errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    return file;
}

// Opening needs the connection and a path; the record says why not.
bool open_args_ok(jtsd_cli_ctx *conn, const char *path) {
    // A null connection has no error record to write to, so it fails without one.
    if (conn == nullptr) return false;
    if (path == nullptr) {
        fail_with(conn, VERR_INVALID_PARAMETER, "no path");
        return false;
    }
    return true;
}

// Every open reports an allocation failure the same way through this; the handle passes through
// unchanged.
jtsd_cli_file *made_or_fail(jtsd_cli_ctx *conn, jtsd_cli_file *file) {
    if (file == nullptr) ERRP_SET(conn->errp, VERR_NO_MEMORY, nullptr);
    return file;
}

// The first read or write on a Windows server tells the server the file's time-out first.
int push_read_timeout(jtsd_cli_file *file) {
    // The flag is cleared only after a successful push, so a failed push is tried again on the
    // next read, and the read that pushed fails with it.
    if (!file->push_read_timeout) return 0;
    // The time-out sent is 1000 ms below the connection's read time-out; for example, 30000 ms
    // sends 29000.
    if (jtsd_cli_set_fd_read_timeout(file, file->conn->read_timeout - 1000) != 0) return -1;
    file->push_read_timeout = 0;
    return 0;
}

// Whether a transfer at offset goes by the positional requests (29, 30).
bool positional(const jtsd_cli_file *file, int64_t offset) {
    // Offset -1 always uses the server's position, even on a server that has positional requests.
    return offset != -1 && file->conn->ver_ge_164;
}

// Where a transfer at offset starts: a server before positional requests is moved there by a
// seek; the handle's offset follows. 0 or -1.
int position(jtsd_cli_file *file, int64_t offset) {
    // Offset -1 leaves both the server's position and the handle's offset as they are.
    if (offset == -1) return 0;
    // A newer server gets no seek, because every chunk carries its offset. The handle's offset is
    // set either way, so transfer can advance it from there.
    if (!file->conn->ver_ge_164 && jtsd_cli_seek(file, offset, 0) < 0) return -1;
    file->offset = offset;
    return 0;
}

// The chunk loop of reads and writes: each chunk of at most the block size goes out as one
// request at the handle's offset, which moves by what the reply counts (the request checks
// that the count lies within the chunk). A short reply ends the transfer.
template <typename Byte, typename Request>
int64_t transfer(jtsd_cli_file *file, Byte *buf, size_t len, int64_t offset, Request request) {
    jtsd_cli_ctx *conn = file->conn;
    // A block size of zero or less would keep the loop sending empty chunks without end, so it is
    // refused before any request goes out.
    if (conn->block_size <= 0) return fail_with(conn, VERR_INVALID_PARAMETER, "no block size");
    // This is decided once for the whole transfer. Each chunk then sends the handle's current
    // offset, or -1 to use the server's position.
    const bool at = positional(file, offset);
    const auto block = static_cast<size_t>(conn->block_size);
    int64_t total = 0;
    size_t left = len;
    for (;;) {
        // Example: block size 65536 and len 150000 give chunks of 65536, 65536 and 18928, as long
        // as every reply is full.
        const size_t chunk = std::min(block, left);
        int32_t n = 0;
        // buf + total places each chunk right after the bytes already moved, because total is
        // their count.
        const int st = request(conn, buf + total, static_cast<int32_t>(chunk), &n,
                               at ? file->offset : int64_t{-1});
        // A failure returns -1 even after earlier chunks went through; their bytes stay counted in
        // the handle's offset.
        if (cli_record(conn, st) != 0) return -1;
        file->offset += n;
        total += n;
        // The last chunk ends the loop before its reply count is compared, so a len of 0 still
        // sends one empty request.
        if (chunk == left) break;
        left -= chunk;
        // A short reply stops the transfer, and total tells the caller how far it got.
        if (static_cast<size_t>(n) < chunk) break;
    }
    return total;
}

// One-request transfers take 32-bit lengths.
bool fits_request(jtsd_cli_ctx *conn, size_t len) {
    // Rejects lengths that an int32_t request field cannot carry, such as 3 GiB, before the cast
    // would turn them negative.
    if (len <= INT32_MAX) return true;
    fail_with(conn, VERR_INVALID_PARAMETER, "length above one request");
    return false;
}

// The record a fixed-size file control code reads or fills: data, when len holds it.
template <typename T>
T *control_record(jtsd_cli_ctx *conn, void *data, int32_t len) {
    // len is the caller's stated buffer size. A null or smaller buffer is rejected, so the request
    // never reads or fills past it.
    if (data == nullptr || len < static_cast<int32_t>(sizeof(T))) {
        fail_with(conn, VERR_INVALID_PARAMETER, "control record too small");
        return nullptr;
    }
    return static_cast<T *>(data);
}

int set_fd_timeout(void *handle, int32_t code, int32_t ms) {
    // 16 bytes hold any int32_t in decimal with its sign and NUL; the longest, -2147483648, needs
    // 12.
    char text[16];
    snprintf(text, sizeof(text), "%d", ms);
    // len -1 sends the text with its NUL, as request 20 takes control texts.
    const int ret = jtsd_cli_ioctl(handle, code, text, -1);
    // Only the log line depends on the code; the status stays in the error record for the caller.
    if (ret != 0 && code == JTSD_IOCTL_SET_READ_TIMEOUT) {
        SD_LOG(LOG2_WARN, "warn: set_read_timeout %s\n", jtsd_cli_get_last_error(handle));
    } else if (ret != 0) {
        SD_LOG(LOG2_WARN, "warn: set_write_timeout %s\n", jtsd_cli_get_last_error(handle));
    }
    return ret;
}

int64_t info_field(void *handle, bool size) {
    // Each call of jtsd_cli_fsize or jtsd_cli_dev_offset sends its own request 19 and keeps one of
    // the two values. A size the ioctl refuses as negative also gives -1.
    os_file_info info{};
    if (jtsd_cli_ioctl(handle, JTSD_IOCTL_GET_INFO, &info, sizeof(info)) != 0) return -1;
    return size ? info.size : info.offset;
}

}  // namespace

int jtsd_file_info_fmt(const jtsd_file_info_rec *rec, char *out, size_t size) {
    const int n =
        snprintf(out, size, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", rec->value, rec->a, rec->b,
                 static_cast<unsigned long long>(rec->g), static_cast<unsigned long long>(rec->f),
                 static_cast<unsigned long long>(rec->e), rec->c, rec->d);
    // snprintf returns the length it wanted, so a result at or above size means the text was cut,
    // and a cut text gives -1.
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

void cli_file_push_write_timeout(jtsd_cli_file *file) {
    // The flag is cleared whatever the request's outcome, so the time-out is offered only once per
    // handle.
    if (!file->push_write_timeout) return;
    // A server that keeps its own time-out still takes the write.
    jtsd_cli_set_fd_write_timeout(file, file->conn->write_timeout);
    file->push_write_timeout = 0;
}

// ---- Handles and errors -------------------------------------------------------------------

jtsd_cli_ctx *cli_get_ctx(void *handle, int64_t *fd) {
    // Every handle kind stores its kind as its first int32_t, so that field can be read before the
    // handle's type is known.
    if (handle == nullptr) return nullptr;
    switch (*static_cast<const int32_t *>(handle)) {
        case JTSD_HANDLE_CONN:
            return static_cast<jtsd_cli_ctx *>(handle);
        case JTSD_HANDLE_FILE: {
            auto *file = static_cast<jtsd_cli_file *>(handle);
            if (fd != nullptr) *fd = file->fd;
            return file->conn;
        }
        case JTSD_HANDLE_DIR: {
            auto *dir = static_cast<cli_dir_ctx *>(handle);
            if (fd != nullptr) *fd = dir->fd;
            return dir->conn;
        }
        default:
            // Any other first value is logged and gives null; callers then return -1 without
            // touching an error record.
            SD_LOG(LOG2_ERR, "invalid handle\n");
            return nullptr;
    }
}

const char *jtsd_cli_get_last_error(void *handle) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // Without a connection no error record can be reached, so a fixed text is returned.
    if (conn == nullptr) return "invalid handle";
    // A connection without an error record gives an empty string.
    return conn->errp != nullptr ? errp_get_str(conn->errp) : "";
}

int32_t jtsd_cli_get_last_errno(void *handle) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // A missing record gives -1, which cannot be told apart from a stored code of -1.
    if (conn == nullptr || conn->errp == nullptr) return -1;
    return conn->errp->code;
}

int jtsd_cli_set_last_errno(void *handle, int32_t code) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr) return -1;
    ERRP_SET(conn->errp, code, nullptr);
    return 0;
}

void jtsd_cli_get_error(void *handle, pl_error *out) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    if (conn == nullptr || conn->errp == nullptr || out == nullptr) return;
    errp_copy_from(out, conn->errp);
}

// ---- Open and close -----------------------------------------------------------------------

jtsd_cli_file *jtsd_cli_open(jtsd_cli_ctx *conn, const char *path, uint64_t flags) {
    // The flag checks run before any allocation or request, so an old server gets the upgrade
    // error and nothing is sent.
    if (!open_args_ok(conn, path)) return nullptr;
    if (((flags & 0x10000) && !jtsd_cli_srv_ge(conn, JTSD_VER_167)) ||
        ((flags & 0x100000) && !jtsd_cli_srv_ge(conn, JTSD_VER_182))) {
        cli_need_upgrade(conn);
        return nullptr;
    }
    jtsd_cli_file *file = made_or_fail(conn, file_new(conn, path, flags));
    if (file == nullptr) return nullptr;
    return file_finish(file, cli_open(conn, path, flags, &file->fd));
}

jtsd_cli_file *jtsd_cli_open2(jtsd_cli_ctx *conn, const char *path, int32_t flag, int32_t mode) {
    if (!open_args_ok(conn, path)) return nullptr;
    // mode is widened through uint32_t so that a negative mode keeps its 32 bits instead of
    // filling the upper half; for example, -1 becomes 0xffffffff.
    jtsd_cli_file *file = made_or_fail(
        conn, file_new(conn, path, static_cast<uint64_t>(static_cast<uint32_t>(mode))));
    if (file == nullptr) return nullptr;
    return file_finish(file, cli_open2(conn, path, flag, mode, &file->fd));
}

jtsd_cli_file *jtsd_cli_wopen(jtsd_cli_ctx *conn, const char *path, uint32_t access, uint32_t share,
                              const void * /*security*/, uint32_t disposition, uint32_t attributes,
                              int64_t temp_handle) {
    if (!open_args_ok(conn, path)) return nullptr;
    // The security argument is ignored, and the handle's flags are 0.
    jtsd_cli_file *file = made_or_fail(conn, file_new(conn, path, 0));
    if (file == nullptr) return nullptr;
    return file_finish(file, cli_wopen(conn, path, access, share, disposition, attributes,
                                       temp_handle, &file->fd));
}

int jtsd_cli_close_imp(jtsd_cli_file *file, const jtsd_file_info_rec *info, int unlink, int send) {
    if (file == nullptr) return 0;
    jtsd_cli_ctx *conn = file->conn;
    int ret = 0;
    // When the channel is closed the request is skipped, but the handle is still unlinked and
    // freed.
    if (send && conn->chan.handle != nullptr) {
        int st = CLI_STATUS_OK;
        if (info != nullptr) {
            char text[4096];
            jtsd_file_info_fmt(info, text, sizeof(text));  // numbers only: always fits
            st = cli_file_ioctl(conn, file->fd, JTSD_IOCTL_CLOSE_INFO, text, -1);
        } else {
            st = cli_close(conn, file->fd);
        }
        // Only the close request's status sets the return value; unlinking and freeing follow even
        // after a failure.
        ret = cli_record(conn, st);
    }
    if (unlink) array_ptr_mt_remove(&conn->files, file);
    jtsd_cli_file_free(file);
    return ret;
}

int jtsd_cli_close(jtsd_cli_file *file) {
    // The handle is freed even when the close request fails, so it must not be used after this
    // call.
    return jtsd_cli_close_imp(file, nullptr, 1, 1);
}

int jtsd_cli_close2(jtsd_cli_file *file, const jtsd_file_info_rec *info) {
    return jtsd_cli_close_imp(file, info, 1, 1);
}

// ---- Data ---------------------------------------------------------------------------------

int64_t jtsd_cli_pread(jtsd_cli_file *file, void *buf, size_t len, int64_t offset) {
    if (file == nullptr) return -1;
    // Both steps run before any read; if either fails, -1 comes back with nothing read.
    if (push_read_timeout(file) != 0 || position(file, offset) != 0) return -1;
    const int64_t fd = file->fd;
    // fd is captured by value. transfer supplies the offset, and -1 selects the request without a
    // position.
    return transfer(file, static_cast<uint8_t *>(buf), len, offset,
                    [fd](jtsd_cli_ctx *c, uint8_t *p, int32_t n, int32_t *got, int64_t at) {
                        return at == -1 ? cli_read(c, fd, p, n, got)
                                        : cli_pread(c, fd, p, n, got, at);
                    });
}

int64_t jtsd_cli_preadz(jtsd_cli_file *file, void *buf, size_t len, int64_t *zlen, int64_t offset) {
    if (file == nullptr) return -1;
    jtsd_cli_ctx *conn = file->conn;
    // This check comes first, so an oversized len fails before any time-out push or seek.
    if (!fits_request(conn, len)) return -1;
    if (push_read_timeout(file) != 0 || position(file, offset) != 0) return -1;
    int32_t n = 0;
    int32_t z = 0;
    const auto n32 = static_cast<int32_t>(len);
    // There is no chunking by block size here: the whole len goes out in a single request.
    const int st = positional(file, offset) ? cli_preadz(conn, file->fd, buf, n32, &n, &z, offset)
                                            : cli_readz(conn, file->fd, buf, n32, &n, &z);
    if (cli_record(conn, st) != 0) return -1;
    // zlen may be null when the caller does not want the packed count.
    if (zlen != nullptr) *zlen = z;
    return n;
}

int64_t jtsd_cli_pwrite(jtsd_cli_file *file, const void *buf, size_t len, int64_t offset) {
    if (file == nullptr) return -1;
    // Unlike a read, a failed time-out push does not stop the write.
    cli_file_push_write_timeout(file);
    if (position(file, offset) != 0) return -1;
    const int64_t fd = file->fd;
    return transfer(file, static_cast<const uint8_t *>(buf), len, offset,
                    [fd](jtsd_cli_ctx *c, const uint8_t *p, int32_t n, int32_t *put, int64_t at) {
                        return at == -1 ? cli_write(c, fd, p, n, put)
                                        : cli_pwrite(c, fd, p, n, put, at);
                    });
}

int64_t jtsd_cli_pwritez(jtsd_cli_file *file, const void *zbuf, size_t len, size_t zlen,
                         int64_t offset) {
    if (file == nullptr) return -1;
    jtsd_cli_ctx *conn = file->conn;
    // Both the plain length and the packed length must fit the request's int32_t fields.
    if (!fits_request(conn, len) || !fits_request(conn, zlen)) return -1;
    cli_file_push_write_timeout(file);
    if (position(file, offset) != 0) return -1;
    int32_t n = 0;
    const auto n32 = static_cast<int32_t>(len);
    const auto z32 = static_cast<int32_t>(zlen);
    const int st = positional(file, offset)
                       ? cli_pwritez(conn, file->fd, zbuf, n32, z32, &n, offset)
                       : cli_writez(conn, file->fd, zbuf, n32, z32, &n);
    if (cli_record(conn, st) != 0) return -1;
    return n;
}

int64_t jtsd_cli_seek(jtsd_cli_file *file, int64_t offset, int whence) {
    if (file == nullptr) return -1;
    int64_t to = 0;
    // whence goes to the server unchanged, and the offset the server reports, not the requested
    // one, becomes the handle's.
    if (cli_record(file->conn, cli_seek(file->conn, file->fd, offset, whence, &to)) != 0) return -1;
    file->offset = to;
    return to;
}

int jtsd_cli_fsync(jtsd_cli_file *file) {
    if (file == nullptr) return -1;
    return cli_record(file->conn, cli_fsync(file->conn, file->fd));
}

int jtsd_cli_ftruncate(jtsd_cli_file *file, int64_t size) {
    if (file == nullptr) return -1;
    if (cli_record(file->conn, cli_ftruncate(file->conn, file->fd, size)) != 0) return -1;
    // A seek by 0 from the current position (whence 1) reads the server's position back, so the
    // handle's offset matches the server's after the truncation.
    return jtsd_cli_seek(file, 0, 1) < 0 ? -1 : 0;
}

int jtsd_cli_pack_id(jtsd_cli_file *file) {
    // A null handle gives 0, the same value as no compression.
    return file != nullptr ? file->conn->pack.id : 0;
}

int jtsd_cli_srv_ge_182(void *handle) {
    jtsd_cli_ctx *conn = cli_get_ctx(handle, nullptr);
    // An invalid handle counts as an older server.
    return conn != nullptr && conn->ver_ge_182 ? 1 : 0;
}

// ---- Control ------------------------------------------------------------------------------

int jtsd_cli_ioctl(void *handle, int32_t code, void *data, int32_t len) {
    int64_t fd = 0;
    // fd stays 0 for a connection handle, and that 0 is the descriptor that gets sent.
    jtsd_cli_ctx *conn = cli_get_ctx(handle, &fd);
    if (conn == nullptr) return -1;
    switch (code) {
        case JTSD_IOCTL_GET_INFO: {
            auto *info = control_record<os_file_info>(conn, data, len);
            // cli_fd_info fills the caller's record directly, so after a size error the record
            // already holds the server's values.
            if (info == nullptr || cli_record(conn, cli_fd_info(conn, fd, info)) != 0) return -1;
            // The size travels unsigned: -1 and anything from 2^63 up are no file's size.
            if (info->size < 0) {
                ERRP_SET(conn->errp, VERR_NET_PROTOCOL_ERROR,
                         "the server gave the file size %llu, which no file has",
                         static_cast<unsigned long long>(info->size));
                return -1;
            }
            return 0;
        }
        case JTSD_IOCTL_ERR_CLASS: {
            auto *out = control_record<int64_t>(conn, data, len);
            if (out == nullptr) return -1;
            // No request is sent: the class comes from the connection's stored last server errno
            // and its OS type.
            const int64_t cls = os_eno_2_err_class(conn->os_type, conn->last_error);
            // memcpy stores the value without depending on how data is aligned.
            memcpy(out, &cls, sizeof(cls));
            return 0;
        }
        case JTSD_IOCTL_FSTAT: {
            auto *st = control_record<jtsd_stat>(conn, data, len);
            return st != nullptr ? cli_record(conn, cli_fstat(conn, fd, st)) : -1;
        }
        case JTSD_IOCTL_SET_TIMES: {
            auto *times = control_record<jtsd_file_times>(conn, data, len);
            return times != nullptr ? cli_record(conn, cli_set_times(conn, fd, times)) : -1;
        }
        case JTSD_IOCTL_FILE_RANGE: {
            auto *range = control_record<jtsd_file_range>(conn, data, len);
            return range != nullptr ? cli_record(conn, cli_file_range(conn, fd, range)) : -1;
        }
        default:
            // Any other code goes to the server as request 20, with data and len as the caller
            // gave them.
            return cli_record(conn, cli_file_ioctl(conn, fd, code, data, len));
    }
}

int64_t jtsd_cli_fsize(void *handle) {
    return info_field(handle, true);
}

int64_t jtsd_cli_dev_offset(void *handle) {
    return info_field(handle, false);
}

int jtsd_cli_fstat(void *handle, jtsd_stat *out) {
    return jtsd_cli_ioctl(handle, JTSD_IOCTL_FSTAT, out, sizeof(*out));
}

int jtsd_cli_set_times(void *handle, const jtsd_file_times *times) {
    // Code 6 only reads the record.
    return jtsd_cli_ioctl(handle, JTSD_IOCTL_SET_TIMES, const_cast<jtsd_file_times *>(times),
                          sizeof(*times));
}

int jtsd_cli_file_range(void *handle, int32_t type, int64_t offset, int64_t len) {
    // The record lives on the stack; code 7 only reads it, so nothing comes back to the caller.
    jtsd_file_range range{type, offset, len};
    return jtsd_cli_ioctl(handle, JTSD_IOCTL_FILE_RANGE, &range, sizeof(range));
}

int jtsd_cli_set_fd_read_timeout(void *handle, int32_t ms) {
    return set_fd_timeout(handle, JTSD_IOCTL_SET_READ_TIMEOUT, ms);
}

int jtsd_cli_set_fd_write_timeout(void *handle, int32_t ms) {
    return set_fd_timeout(handle, JTSD_IOCTL_SET_WRITE_TIMEOUT, ms);
}

int jtsd_cli_ioctl2(void *handle, int32_t code, const void *data, int32_t len, void *out,
                    int32_t capacity, int32_t *olen) {
    int64_t fd = 0;
    jtsd_cli_ctx *conn = cli_get_ctx(handle, &fd);
    if (conn == nullptr) return -1;
    // The handle's descriptor goes with the request, and a connection handle sends 0.
    return cli_record(conn, cli_ioctl2(conn, fd, code, data, len, out, capacity, olen));
}

int jtsd_cli_ioctl2_ptr(void *handle, int32_t code, const void *data, int32_t len, const void **ptr,
                        int32_t capacity, int32_t *olen) {
    int64_t fd = 0;
    jtsd_cli_ctx *conn = cli_get_ctx(handle, &fd);
    if (conn == nullptr) return -1;
    return cli_record(conn, cli_ioctl2_ptr(conn, fd, code, data, len, ptr, capacity, olen));
}
