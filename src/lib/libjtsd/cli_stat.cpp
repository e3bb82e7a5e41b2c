// Status requests: stat by path (6, 7, 28), of an open file (21, 26), and setting a file's
// times (22, 27).
#include "libjtsd/cli_req.h"
#include "libjtsd/sd_client.h"

namespace {

// Runs every stat request the same way: the args are encoded into the connection's request buffer
// and sent as command cmd with the buffer's padded length, and the reply is then decoded by
// cli_stat_get. The first status that is not OK is returned, and out is written only when every
// step succeeded.
int stat_request(jtsd_cli_ctx *conn, int cmd, std::initializer_list<cli_arg> args, jtsd_stat *out) {
    int st = cli_build(conn, args);
    if (st != CLI_STATUS_OK) return st;
    st = jtsd_send_request(conn, cmd, conn->buf.head,
                           static_cast<int>(blob_padded_len(conn->buf.head)));
    if (st != CLI_STATUS_OK) return st;
    return cli_stat_get(conn, out);
}

}  // namespace

int cli_stat_get(jtsd_cli_ctx *conn, jtsd_stat *out) {
    int len = 0;
    int st = client_recv_response(conn, &len);
    if (st != CLI_STATUS_OK) {
        SD_LOG(LOG2_DBG, "client_recv_response ret=%d\n", st);
        return st;
    }
    // The expected field count follows the same 1.5.3 gate that cli_stat and cli_fstat use to
    // choose their command, so the request and the reply layout change together.
    const bool full = jtsd_cli_srv_ge(conn, JTSD_VER_153) != 0;
    blob_attr *s[JTSD_STAT_FULL_COUNT];
    st = jtsd_cli_check_reply(conn, jtsd_reply_stat,
                              full ? JTSD_STAT_FULL_COUNT : JTSD_STAT_SHORT_COUNT, s);
    if (st == CLI_STATUS_NET_DATA_ERROR) SD_LOG(LOG2_ERR, "cli_blobmsg_parse ret=%d\n", -1);
    if (st != CLI_STATUS_OK) return st;
    // A short reply leaves the fields it lacks at zero: a record used before must not keep
    // another file's values.
    jtsd_stat r{};
    // Slots 0 and 1 hold the error number and text that jtsd_cli_check_reply has already checked.
    // The eight basic fields therefore take slots 2 to 9, and the extended fields start at s + 10.
    cli_read_fields(s + 2, r, &jtsd_stat::type, &jtsd_stat::attrib_mode, &jtsd_stat::uid,
                    &jtsd_stat::gid, &jtsd_stat::len, &jtsd_stat::time_access,
                    &jtsd_stat::time_write, &jtsd_stat::time_create);
    if (full) {
        cli_read_fields(s + 10, r, &jtsd_stat::time_access_ns, &jtsd_stat::time_write_ns,
                        &jtsd_stat::time_create_ns, &jtsd_stat::st_nlink, &jtsd_stat::st_dev,
                        &jtsd_stat::st_rdev, &jtsd_stat::st_ino, &jtsd_stat::st_blksize,
                        &jtsd_stat::st_blocks);
    }
    *out = r;
    return CLI_STATUS_OK;
}

int cli_stat(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out) {
    // From server 1.5.3 on, request 7 asks for the extended reply; older servers get request 6.
    const int cmd = jtsd_cli_srv_ge(conn, JTSD_VER_153) ? 7 : 6;
    return stat_request(conn, cmd, {arg_str("path", path)}, out);
}

int cli_stat2(jtsd_cli_ctx *conn, const char *path, jtsd_stat *out) {
    // Request 28 is sent without a version test, but the reply is still read with the field count
    // that the gate in cli_stat_get chooses.
    return stat_request(conn, 28, {arg_str("path", path)}, out);
}

int cli_fstat(jtsd_cli_ctx *conn, int64_t fd, jtsd_stat *out) {
    const int cmd = jtsd_cli_srv_ge(conn, JTSD_VER_153) ? 26 : 21;
    return stat_request(conn, cmd, {arg_i64("fd", fd)}, out);
}

int cli_set_times(jtsd_cli_ctx *conn, int64_t fd, const jtsd_file_times *t) {
    // Older servers only take whole seconds through request 22, so the nanosecond parts of t are
    // not sent. From 1.5.3 on, request 27 adds them as 32-bit values.
    if (!jtsd_cli_srv_ge(conn, JTSD_VER_153)) {
        return cli_simple(
            conn, 22,
            {arg_i64("fd", fd), arg_i64("time_access", t->time_access),
             arg_i64("time_write", t->time_write), arg_i64("time_create", t->time_create)});
    }
    return cli_simple(
        conn, 27,
        {arg_i64("fd", fd), arg_i64("time_access", t->time_access),
         arg_i64("time_write", t->time_write), arg_i64("time_create", t->time_create),
         arg_i32("time_access_ns", t->time_access_ns), arg_i32("time_write_ns", t->time_write_ns),
         arg_i32("time_create_ns", t->time_create_ns)});
}
