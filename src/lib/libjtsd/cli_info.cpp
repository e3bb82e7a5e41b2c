// Server requests: the block-device list (3), the server information (4) and volume
// information (5).
#include "libjtsd/cli_req.h"
#include "libjtsd/sd_request.h"

int cli_lsblk(jtsd_cli_ctx *conn, char *buf, size_t size) {
    // Both server-wide queries send one "param" field as an empty text.
    int st = cli_build(conn, {arg_str("param", "")});
    if (st != CLI_STATUS_OK) return st;
    blob_attr *slots[3];
    int stage = CLI_STAGE_SEND;
    st = cli_call(conn, 3, jtsd_reply_lsblk, slots, &stage);
    // The status is logged only when the call failed while still sending; a later failure logs 0.
    SD_LOG(LOG2_VERB, "client_send_reqest ret=%d\n", stage == CLI_STAGE_SEND ? st : 0);
    // buf gets the reply text cut to size, and is left unchanged on failure.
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
    // Slots 2 to 8 are read, in this order, into the seven fields, so the order of the reply table
    // must match. Each field's type picks the reader: int32, int64 or text.
    cli_read_fields(s + 2, v, &jtsd_vol_info::flags, &jtsd_vol_info::name_len,
                    &jtsd_vol_info::avail_bytes, &jtsd_vol_info::free_bytes,
                    &jtsd_vol_info::total_bytes, &jtsd_vol_info::fs_name, &jtsd_vol_info::vol_name);
    *out = v;
    return CLI_STATUS_OK;
}
