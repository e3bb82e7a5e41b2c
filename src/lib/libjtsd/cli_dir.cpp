// Listing requests: open (41, 45), one block of the listing (42, 44) and close (43).
#include "libjtsd/cli_req.h"
#include "libjtsd/sd_client.h"

namespace {

// Shared tail of both listing opens. It sends the request already built in conn as cmd and, only
// on success, takes the descriptor from the third reply slot into *fd; on any other status *fd is
// left unchanged. A data error seen at the reply stage is logged with the path.
int opendir_reply(jtsd_cli_ctx *conn, int cmd, const char *path, int64_t *fd) {
    blob_attr *s[3];
    int stage = CLI_STAGE_SEND;
    const int st = cli_call(conn, cmd, jtsd_reply_fd, s, &stage);
    if (st == CLI_STATUS_NET_DATA_ERROR && stage == CLI_STAGE_REPLY) {
        SD_LOG(LOG2_ERR, "[%s] error: parse data\n", path);
    }
    if (st == CLI_STATUS_OK) *fd = static_cast<int64_t>(blobmsg_get_u64(s[2]));
    return st;
}

}  // namespace

int cli_opendir(jtsd_cli_ctx *conn, const char *path, const char *pattern, int64_t *fd) {
    const int st = cli_build(conn, {arg_str("path", path), arg_str("pattern", pattern)});
    if (st != CLI_STATUS_OK) return st;
    return opendir_reply(conn, 41, path, fd);
}

int cli_opendir2(jtsd_cli_ctx *conn, const char *path, const char *pattern, int32_t flag,
                 int64_t *fd) {
    const int st = cli_build(
        conn, {arg_str("path", path), arg_str("pattern", pattern), arg_i32("flag", flag)});
    if (st != CLI_STATUS_OK) return st;
    return opendir_reply(conn, 45, path, fd);
}

int cli_readdir(jtsd_cli_ctx *conn, int64_t fd, void *buf, int32_t len, int32_t *olen) {
    int st = cli_build(conn, {arg_i64("fd", fd), arg_i32("len", len)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[4];
    int stage = CLI_STAGE_SEND;
    // Servers at JTSD_VER_153 or later are asked with command 44, older ones with 42. Both are
    // parsed with the same jtsd_reply_readdir table.
    st = cli_call(conn, jtsd_cli_srv_ge(conn, JTSD_VER_153) ? 44 : 42, jtsd_reply_readdir, s,
                  &stage);
    // A server error logs only the connection's last_error. Other failures are logged only when
    // they happen while receiving.
    if (st == CLI_STATUS_SRV_ERROR) {
        SD_LOG(LOG2_VERB, "ctx->last_error=%d\n", conn->last_error);
    } else if (st != CLI_STATUS_OK && stage == CLI_STAGE_RECV) {
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
    }
    if (st != CLI_STATUS_OK) return st;
    // The block in s[3] is unpacked with the connection's method, so *olen is the unpacked length,
    // at most len, not the size of the reply attribute.
    return cli_unpack(conn, s[3], buf, len, olen);
}

int cli_closedir(jtsd_cli_ctx *conn, int64_t fd) {
    return cli_simple(conn, 43, {arg_i64("fd", fd)});
}
