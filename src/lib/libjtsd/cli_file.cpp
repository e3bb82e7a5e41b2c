// File requests: the three opens (10, 24, 25), close (11), flush (14), seek (15), set length
// (16), file information (19) and file ranges (23).
#include <cstring>

#include "libjtsd/cli_req.h"
#include "libjtsd/sd_request.h"
#include "libpal/string/str_escape.h"

namespace {

// The reply's descriptor: 0 with *fd set, or the status.
int fd_reply(jtsd_cli_ctx *conn, int cmd, int64_t *fd, int *stage = nullptr) {
    // The array must have as many entries as jtsd_reply_fd has fields, or the cli_call template
    // does not compile. The descriptor is read from s[2].
    blob_attr *s[3];
    const int st = cli_call(conn, cmd, jtsd_reply_fd, s, stage);
    if (st == CLI_STATUS_OK) *fd = static_cast<int64_t>(blobmsg_get_u64(s[2]));
    return st;
}

}  // namespace

int cli_open(jtsd_cli_ctx *conn, const char *path, uint64_t mode, int64_t *fd) {
    SD_LOG(LOG2_VERB, "%s mode=%d\n", path, static_cast<int>(mode));
    char line[4096];
    // With JTSD_OPEN_NAMED_STREAM the path is sent in its tab-escaped form. If the escaped line is
    // the literal text \0\0, the open returns CLI_STATUS_EMPTY_LIST before any request is built.
    if (mode & JTSD_OPEN_NAMED_STREAM) {
        // {path, kind, name} travel as one tab-escaped line.
        str_escape_tab_zz_buf(path, sizeof(line), line, sizeof(line));
        if (strcmp(line, "\\0\\0") == 0) return CLI_STATUS_EMPTY_LIST;
        // path now points into the local line, which lives until the function returns, so it stays
        // valid through cli_build.
        path = line;
    }
    const int st =
        cli_build(conn, {arg_str("path", path), arg_i64("mode", static_cast<int64_t>(mode))});
    if (st != CLI_STATUS_OK) return st;
    return fd_reply(conn, 10, fd);
}

int cli_open2(jtsd_cli_ctx *conn, const char *path, int32_t flag, int32_t mode, int64_t *fd) {
    const int st =
        cli_build(conn, {arg_str("path", path), arg_i32("flag", flag), arg_i32("mode", mode)});
    if (st != CLI_STATUS_OK) return st;
    return fd_reply(conn, 25, fd);
}

int cli_wopen(jtsd_cli_ctx *conn, const char *path, uint32_t access, uint32_t share,
              uint32_t disposition, uint32_t attributes, int64_t temp_handle, int64_t *fd) {
    // sec_attrib always goes out as an empty text. The fields appear in the message in the order
    // listed here.
    int st =
        cli_build(conn, {arg_str("path", path), arg_i32("desire_access", access),
                         arg_i32("share_mode", share), arg_str("sec_attrib", ""),
                         arg_i32("creat_disp", disposition), arg_i32("flag_attrib", attributes),
                         arg_i64("temp_handle", temp_handle)});
    if (st != CLI_STATUS_OK) return st;
    // stage starts at SEND so the caller can tell where a failure happened. Only a data error at
    // the reply stage is logged here.
    int stage = CLI_STAGE_SEND;
    st = fd_reply(conn, 24, fd, &stage);
    if (st == CLI_STATUS_NET_DATA_ERROR && stage == CLI_STAGE_REPLY) {
        SD_LOG(LOG2_ERR, "parse data error\n");
    }
    return st;
}

// Close, flush and set-length are answered by a status alone, so each is a single cli_simple call.
int cli_close(jtsd_cli_ctx *conn, int64_t fd) {
    return cli_simple(conn, 11, {arg_i64("fd", fd)});
}

int cli_fsync(jtsd_cli_ctx *conn, int64_t fd) {
    return cli_simple(conn, 14, {arg_i64("fd", fd)});
}

int cli_ftruncate(jtsd_cli_ctx *conn, int64_t fd, int64_t len) {
    return cli_simple(conn, 16, {arg_i64("fd", fd), arg_i64("len", len)});
}

int cli_seek(jtsd_cli_ctx *conn, int64_t fd, int64_t offset, int mode, int64_t *out) {
    SD_LOG(LOG2_VERB, "offset=%lu mode=%d\n", static_cast<unsigned long>(offset), mode);
    // mode is widened and sent as a 64-bit field, like offset.
    int st = cli_build(conn, {arg_i64("fd", fd), arg_i64("offset", offset), arg_i64("mode", mode)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[3];
    st = cli_call(conn, 15, jtsd_reply_seek, s);
    // *out is written only on success and holds the position from the reply's third slot.
    if (st == CLI_STATUS_OK) *out = static_cast<int64_t>(blobmsg_get_u64(s[2]));
    return st;
}

int cli_fd_info(jtsd_cli_ctx *conn, int64_t fd, os_file_info *out) {
    int st = cli_build(conn, {arg_i64("fd", fd)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[7];
    st = cli_call(conn, 19, jtsd_reply_fd_info, s);
    if (st != CLI_STATUS_OK) return st;
    // The record is built locally and copied to *out only at the end, so *out stays unchanged on
    // any failure. The {} zeroes every field the reply does not set.
    os_file_info info{};
    info.type = static_cast<int32_t>(blobmsg_get_u32(s[2]));
    info.size = static_cast<int64_t>(blobmsg_get_u64(s[3]));
    info.offset = static_cast<int64_t>(blobmsg_get_u64(s[4]));
    info.sector_size = static_cast<int32_t>(blobmsg_get_u32(s[5]));
    // The reply text is cut to fit info.text.
    cli_copy_text(info.text, sizeof(info.text), s[6]);
    *out = info;
    return CLI_STATUS_OK;
}

// range must not be null. Its type is sent as a 32-bit field, and offset and len as 64-bit fields.
int cli_file_range(jtsd_cli_ctx *conn, int64_t fd, const jtsd_file_range *range) {
    return cli_simple(conn, 23,
                      {arg_i64("fd", fd), arg_i32("type", range->type),
                       arg_i64("offset", range->offset), arg_i64("len", range->len)});
}
