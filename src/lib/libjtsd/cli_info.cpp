// Server requests: the block-device list (3), the server information (4) and volume
// information (5).
#include "libjtsd/cli_req.h"
#include "libjtsd/sd_request.h"

int cli_lsblk(jtsd_cli_ctx *conn, char *buf, size_t size) {
    int st = cli_build(conn, {arg_str("param", "")});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *slots[3];
    int stage = CLI_STAGE_SEND;
    st = cli_call(conn, 3, jtsd_reply_lsblk, slots, &stage);
    SD_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", stage == CLI_STAGE_SEND ? st : 0);
    if (st == CLI_STATUS_OK) cli_copy_text(buf, size, slots[2]);
    return st;
}

int cli_info(jtsd_cli_ctx *conn, char *buf, size_t size) {
    int st = cli_build(conn, {arg_str("param", "")});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *slots[3];
    st = cli_call(conn, 4, jtsd_reply_info, slots);
    if (st == CLI_STATUS_OK) cli_copy_text(buf, size, slots[2]);
    return st;
}

int cli_vol_info(jtsd_cli_ctx *conn, const char *path, jtsd_vol_info *out) {
    int st = cli_build(conn, {arg_str("path", path)});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *s[9];
    st = cli_call(conn, 5, jtsd_reply_vol_info, s);
    if (st != CLI_STATUS_OK) return st;
    jtsd_vol_info v{};
    v.flags = blobmsg_get_u32(s[2]);
    v.name_len = blobmsg_get_u32(s[3]);
    v.avail_bytes = blobmsg_get_u64(s[4]);
    v.free_bytes = blobmsg_get_u64(s[5]);
    v.total_bytes = blobmsg_get_u64(s[6]);
    cli_copy_text(v.fs_name, sizeof(v.fs_name), s[7]);
    cli_copy_text(v.vol_name, sizeof(v.vol_name), s[8]);
    *out = v;
    return CLI_STATUS_OK;
}
